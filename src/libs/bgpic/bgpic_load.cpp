// LoadBGPic: a picture file decoded through the image loader chain into a palette picture or an RGB
// picture, with its transparent parts optionally put onto a fill of colour, gradient or texture.
#include <algorithm>
#include <cstring>

#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "gfx/blit.h"
#include "gfx/kernels.h"
#include "libs/bgpic/gradient_args.h"
#include "media/image/image_codec.h"
#include "objects/bgpic.h"
#include "objects/bgpic_images.h"
#include "os/qmos.h"
#include "plugins/image_source.h"
#include "runtime/attributes.h"
#include "runtime/command.h"
#include "runtime/errors.h"
#include "runtime/message_table.h"
#include "runtime/services.h"

namespace {

// Loads a picture file for LoadBGPic and turns it into a picture record. The command frees the old
// picture, reads the options, sends a request through the loader chain and then takes one of three
// ways: pens copied into a palette picture, pixels built into an RGB picture with its fill, or,
// while declaring, the decoded source kept for later. One owner object holds everything made on
// the way, so an early return frees it, and it is emptied once the record has taken over.
struct LoadOptions {
    int load_alpha = 0, load_transparency = 0, load_palette = 0, fill_style = 0;
    int transparent = -1;
    unsigned fill_colour = 0, fill_pen = 0;
    qmBGPicFill fill = {};
    int scale_width = 0, scale_height = 0, smooth = 0;
    char loader[256] = "", adapter[256] = "";
};

// A size option: a number, or a percentage text given to the loader as its negative.
int read_scale(qmVmState *L, int t, const char *key, int *out) {
    int v = 0;
    // An absent key is no error and leaves the default 0 in place.
    if (!opt_get_int_or_percent(L, t, key, 1, &v, nullptr)) return 0;
    *out = v;
    return 0;
}

// Reads the option table and rejects combinations that contradict each other. "transparency" is a
// colour and goes with RGB loads only, "transparentpen" is a pen and needs "loadpalette". Alpha
// excludes both a palette load and "loadtransparency".
int read_options(qmVmState *L, int t, LoadOptions *o) {
    opt_get_int(L, t, "loadalpha", &o->load_alpha, nullptr);
    opt_get_int(L, t, "loadtransparency", &o->load_transparency, nullptr);
    opt_get_int(L, t, "loadpalette", &o->load_palette, nullptr);
    opt_get_int(L, t, "fillstyle", &o->fill_style, nullptr);
    unsigned v = 0;
    int colour_given = 0, pen_given = 0;
    if (opt_get_uint(L, t, "transparency", &v, &colour_given)) o->transparent = int(v);
    if (colour_given && o->load_palette) return ERR_WRONGUSAGE;
    if (opt_get_uint(L, t, "transparentpen", &v, &pen_given)) o->transparent = int(v);
    if (pen_given && !o->load_palette) return ERR_WRONGUSAGE;
    if (o->load_alpha && (o->load_palette || o->load_transparency)) return ERR_WRONGUSAGE;
    if (o->load_transparency && colour_given) return ERR_WRONGUSAGE;
    qmBGPicFill &f = o->fill;
    switch (o->fill_style) {
    case FILL_NONE: break;
    case FILL_COLOR:
        opt_get_uint(L, t, "fillcolor", &o->fill_colour, nullptr);
        opt_get_uint(L, t, "fillpen", &o->fill_pen, nullptr);
        // The same field carries a pen number for a palette load and a colour otherwise.
        f.colour = o->load_palette ? o->fill_pen : o->fill_colour;
        break;
    case FILL_GRADIENT:
        if (int err = gradient_read_options(L, t, &f.gradient, 0, 1)) return err;
        break;
    case FILL_TEXTURE:
        opt_get_id(L, t, "texturebrush", &f.texture_brush, nullptr);
        opt_get_int(L, t, "texturex", &f.texture_x, nullptr);
        opt_get_int(L, t, "texturey", &f.texture_y, nullptr);
        break;
    default: return ERR_WRONGUSAGE;
    }
    // Set only after the switch has accepted the style, so an unknown number does not reach the
    // fill.
    f.fill_type = o->fill_style;
    if (int err = read_scale(L, t, "scalewidth", &o->scale_width)) return err;
    if (int err = read_scale(L, t, "scaleheight", &o->scale_height)) return err;
    opt_get_int(L, t, "smoothscale", &o->smooth, nullptr);
    opt_get_string(L, t, "loader", o->loader, sizeof o->loader, nullptr);
    opt_get_string(L, t, "adapter", o->adapter, sizeof o->adapter, nullptr);
    return 0;
}

// The palette list of the four-argument form: up to 256 numbers from element 0, ended early by -1.
int read_palette_list(qmVmState *L, int t, uint32_t *colours) {
    for (int i = 0; i < 256; i++) {
        vm_direct_get_index(L, t, i);
        const int type = vm_type(L, -1);
        const double v = vm_to_number(L, -1);
        // Popped before the value is judged, so the stack is level whichever way the loop ends.
        vm_set_top(L, -2);
        if (type == QM_TNIL) break;
        if (type != QM_TNUMBER) {
            set_error_string("palette");
            return ERR_NUMTABLEARG;
        }
        // Both nil and -1 end the list. Two colours followed by -1 set entries 0 and 1, and the
        // other 254 keep the caller's zeros.
        if (v == -1) break;
        colours[i] = uint32_t(number_to_int32(v));
    }
    return 0;
}

// Everything a load made, freed together unless handed over.
struct Made {
    qmImageSource *source = nullptr;
    uint32_t *palette = nullptr;
    qmImageSet set = {};
    qmCycleRange *ranges = nullptr;
    int range_count = 0;
    qmBGPicFill *fill = nullptr;
    ~Made() {
        image_source_release(source);
        qmos_free(palette);
        free_image_parts(&set.bitmap, &set.mask, &set.alpha, &set.chunky, nullptr);
        qmos_free(ranges);
        // The fill lives in the command's options, which are declared before the owner and so
        // outlast it. A null pointer here means the picture has taken over the texture.
        if (fill) bgpic_fill_free_texture(fill);
    }
};

// The decoded pens into new palette pixels: over the fill pen, all but the transparent pen.
int make_pens(const uint8_t *pens, int row, int w, int h, const LoadOptions &o, int tpen, qmBitmap **out) {
    qmBitmap *chunky = alloc_chunky(w, h, 1);
    if (!chunky) return ERR_ALLOCCHUNKY;
    uint8_t *base = nullptr;
    int bpr = 0;
    void *token = lock_plane(chunky, &base, &bpr, 1);
    // From here a failure has to give back the new pixels itself, since the caller receives them
    // only on success.
    if (!token) {
        free_chunky(chunky);
        return ERR_LOCKBMAP;
    }
    // With transparent pen 3 and fill pen 7, the pens 3 5 3 become 7 5 7. A transparent pen of -1
    // equals no byte, so nothing is replaced then.
    const bool filled = o.fill_style == FILL_COLOR;
    for (int y = 0; y < h; y++) {
        // Source and target have different row lengths, so each start is worked out separately, in
        // 64 bits so that a large picture does not overflow the product.
        uint8_t *d = base + int64_t(y) * bpr;
        const uint8_t *s = pens + int64_t(y) * row;
        for (int x = 0; x < w; x++)
            d[x] = filled && s[x] == tpen ? uint8_t(o.fill_pen) : s[x];
    }
    unlock_plane(token);
    *out = chunky;
    return 0;
}

} // namespace

int cmd_load_bgpic(qmVmState *L) {
    check_args(L, 2, 4, 0, 0);
    const int nargs = vm_get_top(L);
    int automatic = 0;
    const int id = arg_check_new_id(L, 1, &automatic);
    const char *file = arg_check_file_name(L, 2, 0, nullptr);
    if (!automatic) {
        const qmidinfo old = {id, nullptr};
        // The picture under this number goes before the options and the file are read, so the
        // number is free even if the load then fails.
        if (int err = bgpic_free(L, &old, 0)) return err;
    }
    print_progress(message_text(MSG_LOADINGBGPIC), file, 1);
    LoadOptions o;
    uint32_t list[256] = {};
    bool have_list = false;
    // A third argument alone is an option table or the transparent colour; the form with four
    // arguments takes its palette list from the fourth.
    if (nargs == 3) {
        if (vm_type(L, 3) == QM_TTABLE) {
            if (int err = read_options(L, 3, &o)) return err;
        } else {
            o.transparent = arg_opt_integer(L, 3, -1);
        }
    } else if (nargs == 4) {
        if (vm_type(L, 4) != QM_TTABLE) return ERR_TABEXPECTED;
        if (int err = read_palette_list(L, 4, list)) return err;
        have_list = true;
    }
    // read_options lets "loadalpha" pass together with "transparency"; that pair is caught here.
    if (o.load_alpha && o.transparent != -1) return ERR_MASKNALPHA;
    const bool declaring = runtime_attrs.declaring != 0;

    Made m;
    m.fill = &o.fill;
    qmImageLoadRequest req = {};
    req.flags = 0x120 | (o.load_alpha ? IMGREQ_ALPHA : 0) | (o.load_transparency ? IMGREQ_TRANSPARENCY : 0) |
                (o.load_palette ? IMGREQ_PALETTE : 0);
    // Only an RGB load hands its transparent colour to the loader. In a palette load the value is
    // a pen and is applied through tpen below.
    if (o.transparent != -1 && !o.load_palette) {
        req.flags |= IMGREQ_USE_COLOUR;
        req.transparent_colour = o.transparent;
    }
    req.palette = have_list ? list : nullptr;
    req.loader = o.loader[0] ? o.loader : nullptr;
    req.adapter = o.adapter[0] ? o.adapter : nullptr;
    req.width = o.scale_width, req.height = o.scale_height, req.smooth = o.smooth;
    int w = 0, h = 0, row = 0, vector = 0;
    if (int err = load_image_chain(file, &req, &m.source, &w, &h, &row, &vector)) return err;
    image_free_alpha(req.alpha_plane); // the alpha channel is made anew from the pixels below
    req.alpha_plane = nullptr;
    // The list is a local array. If the request still points to it, the pointer is dropped, or the
    // owner would free stack memory.
    if (req.palette == list) req.palette = nullptr;
    m.palette = req.palette; // ours to free from here on
    // an alpha load (the readers turn pictures with an alpha channel into one), or a picture whose
    // transparent parts go onto its fill: those parts are known from the alpha channel
    const bool want_alpha = req.alpha && ((req.flags & IMGREQ_ALPHA) || o.fill_style != FILL_NONE);
    int tpen = o.transparent;
    // A pen reported by the request replaces the script's: with 5 asked for and 2 reported, 2 is
    // used. A vector picture has none at all.
    if (req.transparent_pen != -1) tpen = req.transparent_pen;
    if (vector) tpen = -1;
    uint32_t *file_palette = nullptr;
    if (o.load_palette) {
        const int n = std::min(*image_request_cycle_count(&req), int(IMAGE_MAX_CYCLE_RANGES));
        if (int err = cycle_ranges_copy(image_request_cycle_ranges(&req), n, &m.ranges, &m.range_count))
            return err;
    } else {
        // In an RGB load a palette that came with the file is passed along for reference only; the
        // owner still holds it until the record exists.
        file_palette = m.palette;
    }
    int depth = 24;
    if (o.load_palette) {
        depth = req.depth;
        // Depth 4 gives 16 pens, so pen 16 is out of range while 15 is accepted. A depth outside 1
        // to 8 counts as 256 here and gets its own error below.
        const int pens = depth >= 1 && depth <= 8 ? 1 << depth : 256;
        if ((o.fill_style == FILL_COLOR && int(o.fill_pen) >= pens) ||
            (tpen != -1 && (tpen < 0 || tpen >= pens)))
            return ERR_PENRANGE;
        if (depth < 1 || depth > 8 || !m.palette) {
            set_error_string(file);
            return ERR_NOPALETTE;
        }
        // Relies on the gradient and texture styles being numbered above FILL_COLOR; neither can
        // be drawn with pens.
        if (o.fill_style > FILL_COLOR) return ERR_PALETTEFILL;
        const auto *pens_in = static_cast<const uint8_t *>(image_source_pixels(m.source));
        if (int err = make_pens(pens_in, row, w, h, o, tpen, &m.set.chunky)) return err;
        // The pens are copied, so the decoded source can go. The row length becomes the width, as
        // the loader's row length described the old buffer.
        image_source_release(m.source);
        m.source = nullptr;
        row = w;
        // The fill has replaced the transparent pens, so none is left to declare.
        if (o.fill_style == FILL_COLOR) tpen = -1;
    } else if (!declaring) {
        const auto *pixels = static_cast<const uint32_t *>(image_source_pixels(m.source));
        if (int err = fill_image_build(L, pixels, &o.fill, tpen, w, h, row, &m.set.bitmap, &m.set.mask,
                                       &m.set.alpha, nullptr, want_alpha))
            return err;
        // A vector picture keeps its source for later redrawing; a raster one now has all it needs
        // in the built images.
        if (!vector) {
            image_source_release(m.source);
            m.source = nullptr;
        }
        depth = m.set.mask || m.set.alpha ? 32 : 24;
    } else if (want_alpha) {
        // the pixels wait for bgpics_realize; the alpha channel is made now, while the request knows it
        qmBitmap *bm = nullptr;
        const auto *pixels = static_cast<const uint32_t *>(image_source_pixels(m.source));
        // Called without a fill or transparent pen, as only the mask and alpha channel are wanted.
        // The bitmap it also makes is thrown away.
        if (int err = fill_image_build(L, pixels, nullptr, -1, w, h, row, &bm, &m.set.mask, &m.set.alpha,
                                       nullptr, 1))
            return err;
        free_bitmap(bm);
        depth = 32;
    }
    qmBGPicImages im = {};
    im.set = m.set;
    im.width = w, im.height = h, im.source_row_length = row;
    im.depth = depth, im.transparent_pen = tpen;
    im.palette = o.load_palette ? m.palette : nullptr;
    im.file_palette = file_palette;
    im.cycle_ranges = m.ranges, im.cycle_count = m.range_count;
    qmidinfo nid = automatic ? qmidinfo{0, reinterpret_cast<void *>(1)} : qmidinfo{id, nullptr};
    qmBGPic *pic = nullptr;
    // The record gets a fill only when a style was chosen. If creation fails, the owner still
    // holds everything and frees it on return.
    if (int err = bgpic_create(&nid, vector ? IMAGETYPE_VECTOR : IMAGETYPE_RASTER, &im, m.source,
                               o.fill.fill_type ? &o.fill : nullptr, &pic))
        return err;
    pic->loader = const_cast<void *>(req.identity);
    // everything belongs to the record now
    m.source = nullptr, m.palette = nullptr, m.set = {}, m.ranges = nullptr, m.fill = nullptr;
    print_done();
    return automatic ? push_object_id(L, &nid) : 0;
}
