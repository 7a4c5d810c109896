// Vector brushes: the table of path items read into entries, each drawn alone by draw_path into its
// own images, placed, and composited into the brush's bitmap and alpha channel; the brush's image
// source draws them again under any transform, so the brush scales without loss.
#include "vector/vector_brush.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "display/positions.h"
#include "draw/draw_image.h"
#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "gfx/bitmap_locks.h"
#include "gfx/blit.h"
#include "gfx/image_set.h"
#include "gfx/pixfmt.h"
#include "layers/render_object.h"
#include "objects/brush.h"
#include "os/qmos.h"
#include "plugins/image_source.h"
#include "runtime/command.h"

namespace {

// The comparison is exact, so a matrix even slightly off 1, 0, 0, 1 counts as a transform.
bool identity(const double *m) {
    return !m || (m[0] == 1 && m[1] == 0 && m[2] == 0 && m[3] == 1);
}

// One entry alone into its own bitmap and alpha channel.
int render_entry(qmVectorBrushPath *e, const double *matrix, qmPathImage *img) {
    // The layer state borrows the entry's buffer rather than copying it, so the entry must stay
    // alive until draw_path returns.
    qmPathLayerState s = {};
    s.buffer = e->buffer, s.capacity = e->length;
    s.style = *e->style;
    s.colour = e->colour & 0xFFFFFF;
    s.engine = e->engine;
    qmDrawOptions o = {};
    init_draw_options(&o, nullptr, 0, 0, 0, 0);
    if (matrix) std::memcpy(o.matrix, matrix, sizeof o.matrix);
    *img = {};
    if (int err = draw_path(e->state, nullptr, 0, 0, 0, &s, PALETTEMODE_REMAP, &o, nullptr, 0, img, 0))
        return err;
    // The top byte is transparency, not opacity: 0 leaves the alpha channel as drawn, 255 scales
    // it to nothing. For 0x40FF0000 the level is 64, so the alpha is scaled with 255 - 64 = 191
    // and the path is drawn in 0xFF0000.
    const int level = int(e->colour >> 24);
    if (level && img->images.alpha) {
        qmBitmap *a = img->images.alpha;
        qmBitmap *scaled = alloc_alpha(a->width, a->height, 0, nullptr, 0);
        if (scaled) {
            scale_alpha_plane(a, scaled, a->height, 255 - level);
            free_alpha(a);
            img->images.alpha = scaled;
        }
    }
    return 0;
}

void free_image(qmPathImage *img) {
    free_image_parts(&img->images.bitmap, &img->images.mask, &img->images.alpha, &img->images.chunky,
                     nullptr);
    qmos_free(img->palette);
    img->palette = nullptr;
}

// The brush's image source: the entries and the pixels of the last rendering at a transform.
struct Source {
    // Owned by the source, as is pixels: source_free releases both. Later renderings read this
    // list, so it must live as long as the source.
    qmVectorBrushPath *entries;
    uint32_t *pixels; // 0xAARRGGBB
    int width, height;
};

// Returns 1 on success and 0 on failure, the reverse of the error codes used elsewhere here. A
// failure leaves the previous pixels and size in place, because they are replaced only once the
// new rendering has been read back.
int source_transform(void *user, const qmImageTransform *t, int width, int height) {
    auto *src = static_cast<Source *>(user);
    qmBitmap *bm = nullptr, *a = nullptr;
    int w = width, h = height;
    if (render_vector_brush_paths(src->entries, t->matrix, &bm, &a, &w, &h)) return 0;
    uint32_t *argb = nullptr;
    int format = 0;
    const int err = read_bitmap_argb(bm, 0, 0, w, h, &format, &argb);
    if (!err) {
        gfxb::PlaneLock lock(a, 0);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                uint32_t &px = argb[size_t(y) * size_t(w) + size_t(x)];
                // The top byte is taken from the alpha channel, whatever the bitmap read gave: a
                // pixel 0x00112233 with level 0x80 becomes 0x80112233. Rows step by bpr, which may
                // exceed the width; without a lock the pixel counts as opaque.
                const uint32_t level = lock.ok() ? lock.base[size_t(y) * size_t(lock.bpr) + size_t(x)] : 255;
                px = (px & 0xFFFFFF) | level << 24;
            }
    }
    free_bitmap(bm);
    free_alpha(a);
    if (err) return 0;
    qmos_free(src->pixels);
    src->pixels = argb, src->width = w, src->height = h;
    return 1;
}

// Before the first successful source_transform the pixels are null and the size is 0 x 0, since
// paths_to_brush starts the source empty and draws the first bitmap outside it. The pixels stay
// the source's: the next successful transform frees them.
void *source_get(void *user, qmPluginImageInfo *info) {
    auto *src = static_cast<Source *>(user);
    info->width = src->width, info->height = src->height, info->rowlength = src->width;
    info->alpha = 1;
    return src->pixels;
}

void source_free(void *user) {
    auto *src = static_cast<Source *>(user);
    free_vector_brush_paths(src->entries);
    qmos_free(src->pixels);
    qmos_free(src);
}

int read_entries(qmVmState *L, int index, qmVectorBrushPath **out) {
    *out = nullptr;
    if (vm_type(L, index) != QM_TTABLE) return ERR_TABEXPECTED;
    // the entries made so far are owned here until they are handed out: the readers of a later entry's
    // fields raise on a value of the wrong type and unwind through this frame
    struct Owned {
        qmVectorBrushPath *list = nullptr;
        ~Owned() { free_vector_brush_paths(list); }
    } owned;
    qmVectorBrushPath **tail = &owned.list;
    // Entries are read from index 0 up to the first nil, so a gap ends the list: with items at 0,
    // 1 and 3 only the first two are used.
    for (int i = 0;; i++) {
        vm_direct_get_index(L, index, i);
        const int item = vm_get_top(L);
        if (vm_type(L, item) == QM_TNIL) {
            vm_set_top(L, item - 1);
            break;
        }
        if (vm_type(L, item) != QM_TTABLE) return ERR_TABEXPECTED3;
        vm_push_string(L, "id");
        vm_direct_get(L, item);
        if (vm_type(L, -1) == QM_TNIL) {
            set_error_string("id");
            return ERR_MISSINGFIELD;
        }
        const qmidinfo id = arg_check_id(L, vm_get_top(L));
        vm_set_top(L, item);
        qmPath *p = nullptr;
        if (int err = find_path(&id, &p)) return err;
        int x = 0, y = 0;
        unsigned colour = 0;
        opt_get_int(L, item, "x", &x, nullptr);
        opt_get_int(L, item, "y", &y, nullptr);
        opt_get_uint(L, item, "color", &colour, nullptr);
        vm_set_top(L, item - 1);
        // Linked into the list before its buffer and style are copied, so that a failed copy
        // further down leaves the half-filled entry to Owned's destructor. The block starts
        // zeroed, so next is null and ends the list.
        auto *e = static_cast<qmVectorBrushPath *>(qmos_alloc(sizeof(qmVectorBrushPath), 1));
        if (!e) return ERR_MEM;
        *tail = e, tail = &e->next;
        e->state = L, e->x = x, e->y = y, e->colour = colour;
        // Fixed now, so that later renderings use this engine even when another one has become
        // current.
        e->engine = current_vector_engine;
        if (p->buffer) {
            if (!(e->buffer = static_cast<uint8_t *>(qmos_alloc(size_t(p->capacity), 0)))) return ERR_MEM;
            std::memcpy(e->buffer, p->buffer, size_t(p->capacity));
            e->length = p->capacity;
        }
        if (!(e->style = copy_path_style(p->style))) return ERR_MEM;
    }
    if (!owned.list) return ERR_EMPTYTABLE;
    *out = owned.list;
    owned.list = nullptr;
    return 0;
}

int paths_to_brush(qmVmState *L, qmidinfo *id, int index) {
    qmVectorBrushPath *entries = nullptr;
    if (int err = read_entries(L, index, &entries)) return err;
    qmBitmap *bm = nullptr, *alpha = nullptr;
    int w = 0, h = 0;
    // Drawn without a matrix first: this also stores the natural size in the first entry, which
    // every later transformed rendering needs.
    if (int err = render_vector_brush_paths(entries, nullptr, &bm, &alpha, &w, &h)) {
        free_vector_brush_paths(entries);
        return err;
    }
    qmBrushParts parts = {};
    parts.kind = BRUSHKIND_VECTOR;
    parts.width = w, parts.height = h;
    parts.bitmap = bm, parts.alpha = alpha;
    parts.transparent_colour = BRUSH_NOCOLOR;
    auto *src = static_cast<Source *>(qmos_alloc(sizeof(Source), 1));
    if (src) src->entries = entries;
    parts.image_source =
        src ? image_source_new_custom(src, source_get, source_free, source_transform, nullptr, w, h, 0, 0)
            : nullptr;
    // The entries belong to the image source once it exists, and releasing it frees them through
    // source_free; freeing them here as well would free them twice. Without a source, entries and
    // src are freed directly.
    auto fail = [&](int code) {
        free_bitmap(bm);
        free_alpha(alpha);
        if (parts.image_source) {
            image_source_release(parts.image_source);
        } else {
            free_vector_brush_paths(entries);
            qmos_free(src);
        }
        return code;
    };
    if (!parts.image_source) return fail(ERR_MEM);
    if (int err = free_brush_for_new(L, id)) return fail(err);
    if (int err = new_brush_node(id, &parts, nullptr)) return fail(err);
    return 0;
}

} // namespace

int render_vector_brush_paths(qmVectorBrushPath *entries, const double *matrix, qmBitmap **out_bitmap,
                              qmBitmap **out_alpha, int *width, int *height) {
    *out_bitmap = *out_alpha = nullptr;
    if (!entries) return ERR_EMPTYTABLE;
    const double *m = identity(matrix) ? nullptr : matrix;
    struct Placed {
        qmPathImage img;
        int x, y;
    };
    const int count = [&] {
        int n = 0;
        for (qmVectorBrushPath *e = entries; e; e = e->next)
            n++;
        return n;
    }();
    // Zeroed, so that the clean-up can run over all count slots even when drawing stops at the
    // first one.
    auto *placed = static_cast<Placed *>(qmos_alloc(sizeof(Placed) * size_t(count), 1));
    if (!placed) return ERR_MEM;
    int err = 0, n = 0;
    int64_t bw = 0, bh = 0;
    for (qmVectorBrushPath *e = entries; e && !err; e = e->next, n++) {
        Placed &p = placed[n];
        if ((err = render_entry(e, m, &p.img))) break;
        e->width = p.img.width, e->height = p.img.height;
        const int x = resolve_x(e->x, e->width, 1000, 0), y = resolve_y(e->y, e->height, 1000, 0);
        p.x = x, p.y = y;
        // The brush reaches from 0 to the furthest right edge: entries at x 20, width 100 and x
        // 50, width 40 give max(120, 90) = 120. A negative x adds no room on the left; that part
        // is clipped below. Special positions count as 0 here. The sum is 64-bit because x plus
        // width may pass the int range.
        bw = std::max<int64_t>(bw, (is_special_x(e->x) ? 0 : int64_t(x)) + e->width);
        bh = std::max<int64_t>(bh, (is_special_y(e->y) ? 0 : int64_t(y)) + e->height);
    }
    if (!err && !m) {
        entries->natural_width = int(std::min<int64_t>(bw, INT32_MAX));
        entries->natural_height = int(std::min<int64_t>(bh, INT32_MAX));
    }
    if (!err && m) {
        // the brush's own box under the transform: each path keeps its place inside it
        const double nw = entries->natural_width, nh = entries->natural_height;
        double bx = 0, by = 0, tw = 0, th = 0;
        transformed_box_bounds(0, 0, nw, nh, 0, 0, m, &bx, &by, &tw, &th);
        bw = int64_t(tw + 0.5), bh = int64_t(th + 0.5);
        n = 0;
        for (qmVectorBrushPath *e = entries; e; e = e->next, n++) {
            Placed &p = placed[n];
            // The matrix maps x to m[0]x + m[2]y and y to m[1]x + m[3]y. With {0, 1, -1, 0} a path
            // at (20, 30) goes to (-30, 20); if the turned box starts at bx = -100, its new x is
            // 70 plus the image's own origin.
            const double px = m[0] * p.x + m[2] * p.y, py = m[1] * p.x + m[3] * p.y;
            p.x = int(std::floor(px - bx + p.img.origin_x + 0.5));
            p.y = int(std::floor(py - by + p.img.origin_y + 0.5));
        }
        // A size asked for changes only the canvas: the entries keep the places computed above, a
        // larger canvas stays transparent at the right and bottom, and a smaller one cuts them.
        if (width && *width > 0) bw = *width;
        if (height && *height > 0) bh = *height;
    }
    qmBitmap *bm = nullptr, *alpha = nullptr;
    if (!err && (bw <= 0 || bh <= 0 || !image_size_ok(bw, bh))) err = ERR_BITMAP;
    if (!err && !(bm = alloc_bitmap(int(bw), int(bh), 1 | BMF_CLEAR, nullptr))) err = ERR_BITMAP;
    if (!err && !(alpha = alloc_alpha(int(bw), int(bh), 1, nullptr, 0))) err = ERR_ALLOCALPHA;
    for (int i = 0; i < n && !err; i++) {
        Placed &p = placed[i];
        int sx = 0, sy = 0, dx = p.x, dy = p.y, w = p.img.width, h = p.img.height;
        // Cuts the rectangle to the image and the canvas, moving source and destination together:
        // placed at dx -10, an entry 50 wide is drawn from sx 10 with w 40. Both blits below must
        // use the same result, or colour and alpha would part.
        clip_blit_rect(nullptr, &sx, &sy, &dx, &dy, &w, &h, p.img.width, p.img.height, int(bw), int(bh), 0);
        if (w <= 0 || h <= 0 || !p.img.images.alpha || !p.img.images.bitmap) continue;
        blit_bitmap_alpha(p.img.images.bitmap, sx, sy, bm, dx, dy, w, h, p.img.images.alpha);
        blit_plane_clipped(p.img.images.alpha, sx, sy, alpha, dx, dy, w, h, p.img.width, p.img.height,
                           int(bw), int(bh), 9, 0);
    }
    for (int i = 0; i < count; i++)
        free_image(&placed[i].img);
    qmos_free(placed);
    for (qmVectorBrushPath *e = entries; e; e = e->next)
        e->bitmap = e->alpha = nullptr;
    if (err) {
        if (bm) free_bitmap(bm);
        if (alpha) free_alpha(alpha);
        return err;
    }
    *out_bitmap = bm, *out_alpha = alpha;
    if (width) *width = int(bw);
    if (height) *height = int(bh);
    return 0;
}

void free_vector_brush_paths(qmVectorBrushPath *entries) {
    while (qmVectorBrushPath *e = entries) {
        entries = e->next;
        if (e->bitmap) free_bitmap(e->bitmap);
        if (e->alpha) free_alpha(e->alpha);
        qmos_free(e->buffer);
        free_path_style(e->style);
        qmos_free(e);
    }
}

int transform_vector_source(qmImageSource *source, const double m[4], int width, int height, double offset_x,
                            double offset_y, qmBitmap **bitmap, qmBitmap **mask, qmBitmap **alpha) {
    *bitmap = *mask = *alpha = nullptr;
    if (width <= 0 || height <= 0 || !image_size_ok(width, height)) return ERR_BITMAP;
    int w = width, h = height, drawn = 0, row = 0;
    void *pixels = nullptr;
    if (int err = image_source_transform(nullptr, source, m, offset_x, offset_y, &w, &h, nullptr, &pixels,
                                         nullptr, &drawn, nullptr, &row))
        return err;
    if (!pixels) return ERR_TFIMAGE;
    // the rendering fills the images from their top-left; what it does not reach stays transparent
    qmBitmap *b = alloc_bitmap(width, height, 1 | BMF_CLEAR, nullptr);
    if (!b) return ERR_BITMAP;
    qmBitmap *a = alloc_alpha(width, height, 1, nullptr, 0);
    if (!a) {
        free_bitmap(b);
        return ERR_ALLOCALPHA;
    }
    // The source may return another size than asked, such as its natural size under an identity
    // matrix, so only the part both share is copied.
    const int cw = std::min(w, width), ch = std::min(h, height);
    const auto *argb = static_cast<const uint32_t *>(pixels);
    // row counts pixels, not bytes, hence the factor 4 here and none when argb is indexed below.
    argb_to_bitmap_rect(argb, 0, 0, row * 4, b, 0, 0, cw, ch);
    gfxb::PlaneLock lock(a, 1);
    if (!lock.ok()) {
        free_bitmap(b);
        free_alpha(a);
        return ERR_LOCKBMAP;
    }
    for (int y = 0; y < ch; y++)
        for (int x = 0; x < cw; x++)
            lock.base[size_t(y) * size_t(lock.bpr) + size_t(x)] =
                uint8_t(argb[size_t(y) * size_t(row) + size_t(x)] >> 24);
    *bitmap = b, *alpha = a;
    return 0;
}

void vector_brush_install() {
    brush_hooks.paths_convert_to_brush = paths_to_brush;
    render_lookups.image_source_transform = transform_vector_source;
}
