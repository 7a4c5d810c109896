// Saving a true-colour image set in a format that keeps palette images only: the set is reduced to
// 1 << depth colours by the quantizer and the palette image saved with the pen it chose.
#include "engine/errcodes.h"
#include "gfx/image_set.h"
#include "imageops/imageops.h"
#include "media/image/image_codec.h"
#include "media/image/image_export.h"
#include "os/qmos.h"

int quantize_and_save(const qmSaveRequest *q) {
    if (!q || !q->bitmap) return ERR_WRONGUSAGE;
    const int depth = q->depth >= 1 && q->depth <= 8 ? q->depth : 8;
    qmBitmap *pens = nullptr;
    uint32_t *palette = nullptr, *argb = nullptr;
    int pen = -1;
    qmQuantizeRequest r = {};
    r.width = q->width, r.height = q->height, r.count = 1 << depth, r.dither = q->dither;
    r.transparent_colour = q->transparent_colour, r.src_transparent_pen = -1, r.wanted_pen = -1;
    r.alpha_threshold = -1, r.out_pens = &pens, r.out_palette = &palette, r.out_transparent_pen = &pen;
    if (q->video) {
        // a video bitmap is read as ARGB pixels, whose alpha bytes serve as its alpha channel
        int word = 0;
        if (int rc = read_bitmap_argb(q->bitmap, 0, 0, q->width, q->height, &word, &argb)) return rc;
        r.raw = argb, r.raw_depth = 32;
    } else {
        r.bitmap = q->bitmap, r.mask = q->mask, r.alpha = q->alpha;
    }
    int rc = quantize_to_palette_bitmap(&r);
    qmos_free(argb);
    if (!rc)
        rc = save_image(q->format, nullptr, q->width, q->height, q->file, pen, pens, palette, depth, 0,
                        q->quality);
    if (pens) free_chunky(pens);
    qmos_free(palette);
    return rc;
}
