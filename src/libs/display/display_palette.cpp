// Palette-mode displays: CreateDisplay's `palette` and `fillpen` options make the display's own
// picture an 8-bit pen image with the palette's colours, filled with the pen.
#include "libs/display/display_lib.h"
#include "engine/errcodes.h"
#include "objects/bgpic.h"
#include "objects/palette_std.h"
#include "runtime/command.h"

int display_read_palette_options(qmVmState *L, int table, qmDisplayPaletteOptions *out) {
    *out = {};
    int found = 0;
    opt_get_int(L, table, "fillpen", &out->fill_pen, nullptr);
    opt_get_id(L, table, "palette", &out->palette, &found);
    out->given = found != 0;
    return 0;
}

int display_make_palette_bgpic(displayarrayinfo *d, qmidinfo id, const qmDisplayPaletteOptions *p) {
    if (d->mode.desktop) return ERR_DISPLAYDESKTOPPAL;
    // pens hold no gradient or texture
    if (d->fill_style != FILL_COLOR) return ERR_PALETTEFILL;
    if (!image_size_ok(d->width, d->height)) return ERR_ALLOCCHUNKY;
    uint32_t colours[256];
    int depth = 0, pen = 0, transparent = -1, range_count = 0;
    const qmCycleRange *ranges = nullptr;
    if (int rc = palette_lookup(&p->palette, colours, p->fill_pen, 1, &depth, &pen, &transparent, &ranges,
                                &range_count))
        return rc;
    qmBGPic *pic = nullptr;
    if (int rc = bgpic_create_filled(&id, d->width, d->height, uint32_t(pen), colours, depth, -1, ranges,
                                     range_count, &pic))
        return rc;
    pic->fill.fill_type = FILL_COLOR;
    pic->fill.colour = uint32_t(pen);
    pic->fill.made_from_fill = 1;
    d->fill_color = uint32_t(pen);
    d->bgpic = pic;
    d->own_bgpic = 1;
    return 0;
}
