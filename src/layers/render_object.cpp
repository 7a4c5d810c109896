// One object drawn with the standard draw options: looked up, checked, then either inserted as a
// layer or transformed, filtered, made transparent and drawn at once; re-rendering a layer's images
// for a new matrix; the transformed image sets and transparency levels that other renderers reuse.
#include "layers/render_object.h"

#include <climits>
#include <cmath>
#include <cstring>

#include "display/display.h"
#include "display/geometry.h"
#include "display/positions.h"
#include "draw/draw_image.h"
#include "engine/errcodes.h"
#include "gfx/image_set.h"
#include "gfx/qmos_bitmap.h"
#include "layers/composite.h"
#include "layers/layers.h"
#include "os/qmos.h"

// the output device of drawing commands, owned by the graphics objects
extern qmBGPic *current_output_bgpic __attribute__((weak));

qmRenderLookups render_lookups = {};

namespace {

// The clip region of the output device (its picture, or the stand-in of a selected object), which
// limits every draw straight into the output.
const qmClipRegion *output_clip() {
    return &current_output_bgpic && current_output_bgpic ? current_output_bgpic->clip_region : nullptr;
}

} // namespace

namespace {

bool is_identity(const double m[4]) { return m[0] == 1 && m[1] == 0 && m[2] == 0 && m[3] == 1; }

// Bytes of a 32-bit image of that size fit in an int.
bool size_fits(int w, int h) { return w > 0 && h > 0 && int64_t(w) * h * 4 <= INT_MAX; }

int mask_get(const uint8_t *base, int bpr, int x, int y) { return base[int64_t(y) * bpr + (x >> 3)] >> (7 - (x & 7)) & 1; }

// Owned images of one render call, freed together unless taken over.
struct Owned {
    qmImageSet set = {};
    void free_all() { free_image_parts(&set.bitmap, &set.mask, &set.alpha, &set.chunky, nullptr); }
};

// A new alpha channel of width x height, from the part at (sx, sy) of an alpha channel (scaled by the
// level), of a mask (set bits become the level) or filled with the level.
qmBitmap *make_level_alpha(qmBitmap *mask, qmBitmap *alpha, int sx, int sy, int width, int height, int level) {
    qmBitmap *out = alloc_alpha(width, height, 1, nullptr, 0);
    if (!out) return nullptr;
    uint8_t *dst = nullptr;
    int dbpr = 0;
    void *dt = lock_plane(out, &dst, &dbpr, 1);
    if (!dt) {
        free_alpha(out);
        return nullptr;
    }
    const qmBitmap *src = alpha ? alpha : mask;
    uint8_t *sb = nullptr;
    int sbpr = 0;
    void *st = src ? lock_plane(const_cast<qmBitmap *>(src), &sb, &sbpr, 0) : nullptr;
    for (int y = 0; y < height; y++) {
        uint8_t *row = dst + int64_t(y) * dbpr;
        for (int x = 0; x < width; x++) {
            if (st && alpha)
                row[x] = uint8_t(sb[int64_t(sy + y) * sbpr + sx + x] * level / 255);
            else if (st)
                row[x] = mask_get(sb, sbpr, sx + x, sy + y) ? uint8_t(level) : 0;
            else
                row[x] = uint8_t(level);
        }
    }
    if (st) unlock_plane(st);
    unlock_plane(dt);
    if (src && !st) {
        free_alpha(out);
        return nullptr;
    }
    return out;
}

// Drawing is clipped to the selected object while a selection is on (its stand-in picture carries its
// size; the kernels check no bounds), else to the display.
const qmBGPic *selected_object(const displayarrayinfo *d) {
    if (!d || d->out_kind == OUTPUT_DISPLAY || d->out_kind == OUTPUT_BGPIC || !d->saved_selection.saved)
        return nullptr;
    return static_cast<const qmBGPic *>(d->selection_state);
}
// The display's picture at its logical size: a scaled display's window is larger than the buffers
// drawing goes into.
int output_width(displayarrayinfo *d) {
    if (const qmBGPic *s = selected_object(d)) return s->logical_width;
    return d ? display_geometry(d).logical_width : 0;
}
int output_height(displayarrayinfo *d) {
    if (const qmBGPic *s = selected_object(d)) return s->logical_height;
    return d ? display_geometry(d).logical_height : 0;
}

bool looked_up(int kind) {
    return kind == OBJ_BRUSH || kind == OBJ_ANIM || kind == OBJ_BRUSHPART || kind == OBJ_BGPICPART ||
           kind == OBJ_VIDEO;
}

bool is_part_kind(int kind) { return kind == OBJ_BRUSHPART || kind == OBJ_BGPICPART || kind == OBJ_VIDEO; }

// Re-rendering a layer: its source images transformed for the request's options straight into the
// given state's transformed set, placed at the state's given position about the layer's anchor.
int rerender_layer(qmRenderRequest *req) {
    qmLayer *layer = req->layer;
    qmLayerState *t = req->layer_state;
    if (!layer || !t || !layer->source_state || !req->options) return ERR_WRONGUSAGE;
    qmLayerState *src = layer->source_state;
    qmImageSet set = {};
    const uint32_t *palette = nullptr;
    int depth = 0, pen = -1, w = 0, h = 0;
    if (int err = layer_get_image(req->L, layer, src, -1, 0, &set, &palette, &depth, &pen, &w, &h)) return err;
    const int px = is_part_kind(layer->content_type) ? src->part_x : 0;
    const int py = is_part_kind(layer->content_type) ? src->part_y : 0;
    const double anchor[2] = {layer->anchor_x, layer->anchor_y};
    const int source_kind = src->image_source ? RENDER_SOURCE_VECTOR : RENDER_SOURCE_BITMAP;
    // the part must still lie in the images (a picture that changed size under the layer)
    if (source_kind == RENDER_SOURCE_BITMAP &&
        (px < 0 || py < 0 || int64_t(px) + src->width > w || int64_t(py) + src->height > h))
        return ERR_COORDSRANGE;
    qmImageSet n = {};
    int x, y, nw, nh;
    if (int err = prepare_transformed_image(req->L, source_kind, src->image_source, set.bitmap, set.mask, set.alpha,
                                            set.chunky, px, py, t->given_x, t->given_y, src->width, src->height,
                                            anchor, req->options, req->options->smoothscale, pen, palette,
                                            &n.bitmap, &n.mask, &n.alpha, &n.chunky, &x, &y, &nw, &nh))
        return err;
    uint32_t *own_palette = nullptr;
    if (n.chunky && palette) {
        own_palette = static_cast<uint32_t *>(qmos_alloc(1024, 0));
        if (!own_palette) {
            free_image_parts(&n.bitmap, &n.mask, &n.alpha, &n.chunky, nullptr);
            return ERR_MEM;
        }
        std::memcpy(own_palette, palette, 1024);
    }
    free_image_parts(&t->transformed.bitmap, &t->transformed.mask, &t->transformed.alpha, &t->transformed.chunky,
                     nullptr);
    qmos_free(t->transformed_palette);
    t->transformed = n;
    t->transformed_palette = own_palette;
    t->x = x, t->y = y, t->width = nw, t->height = nh;
    t->anchored_x = x, t->anchored_y = y;
    return 0;
}

} // namespace

int render_find_object(qmVmState *L, int kind, const qmidinfo *id, int frame, int find_flags, qmRenderSource *out) {
    switch (kind) {
    case OBJ_BRUSH:
    case OBJ_BRUSHPART:
        return render_lookups.find_brush ? render_lookups.find_brush(L, kind, id, frame, find_flags, out)
                                         : ERR_WRONGUSAGE;
    case OBJ_ANIM:
        return render_lookups.find_anim ? render_lookups.find_anim(L, kind, id, frame, find_flags, out)
                                        : ERR_WRONGUSAGE;
    case OBJ_VIDEO:
        return render_lookups.find_video ? render_lookups.find_video(L, kind, id, frame, find_flags, out)
                                         : ERR_WRONGUSAGE;
    case OBJ_BGPIC:
    case OBJ_BGPICPART: break;
    default: return ERR_WRONGUSAGE;
    }
    qmBGPic *pic = nullptr;
    if (id && !id->handle && id->id == -1) {
        pic = current_display ? current_display->bgpic : nullptr;
        if (!pic) return ERR_WRONGUSAGE;
    } else if (!render_lookups.find_bgpic) {
        return ERR_WRONGUSAGE;
    } else if (int err = render_lookups.find_bgpic(L, id, (find_flags & 2) ? 1 : 0, &pic)) {
        return err;
    }
    *out = {};
    out->images = pic->logical;
    out->palette = pic->palette;
    // an RGB picture's transparent_pen is the colour its mask was made from, not a pen
    out->transparent_pen = pic->loaded.chunky ? pic->transparent_pen : -1;
    out->width = pic->logical_width, out->height = pic->logical_height;
    out->image_source = pic->image_source;
    out->depth = pic->logical.chunky ? pic->depth : 0;
    return 0;
}

void draw_transform_resolve(qmDrawOptions *options, int source_width, int source_height) {
    if (options->has_transform) {
        std::memcpy(options->matrix, options->transform, sizeof options->matrix);
        return;
    }
    make_transform(options->matrix, options->width, options->height, source_width, source_height, options->scalex,
                   options->scaley, options->rotate);
}

bool matrix_usable(const double m[4]) {
    for (int i = 0; i < 4; i++)
        if (!std::isfinite(m[i])) return false;
    const double det = m[0] * m[3] - m[1] * m[2];
    return std::isfinite(det) && det != 0;
}

void transformed_size(const double m[4], int width, int height, int *out_width, int *out_height) {
    int w, h;
    if (m[1] == 0 && m[2] == 0 && m[0] >= 0 && m[3] >= 0) {
        if (m[0] == 1 && m[3] == 1) {
            w = width;
            h = height;
        } else {
            const double fw = std::trunc(width * m[0]), fh = std::trunc(height * m[3]);
            w = fw >= INT_MAX ? INT_MAX : int(fw);
            h = fh >= INT_MAX ? INT_MAX : int(fh);
        }
    } else {
        double cx, cy;
        ::transformed_size(m, width, height, &w, &h, &cx, &cy);
    }
    *out_width = w < 1 ? 1 : w;
    *out_height = h < 1 ? 1 : h;
}

int prepare_transformed_image(qmVmState *L, int source_kind, qmImageSource *source, qmBitmap *bitmap,
                              qmBitmap *mask, qmBitmap *alpha, qmBitmap *chunky, int source_x, int source_y,
                              int x, int y, int width, int height, const double anchor[2],
                              const qmDrawOptions *options, int smooth, int transparent_pen,
                              const uint32_t *palette, qmBitmap **out_bitmap, qmBitmap **out_mask,
                              qmBitmap **out_alpha, qmBitmap **out_chunky, int *out_x, int *out_y,
                              int *out_width, int *out_height) {
    (void)L;
    (void)palette;
    const double *m = options->matrix;
    if (!matrix_usable(m)) return ERR_WRONGUSAGE;
    if (source_kind != RENDER_SOURCE_BITMAP && source_kind != RENDER_SOURCE_VECTOR) return 0;
    if (width <= 0 || height <= 0) return ERR_BADDIMENSIONS;
    int bx = 0, by = 0;
    transformed_bounds(x, y, width, height, anchor[0], anchor[1], m, &bx, &by, nullptr, nullptr);
    int nw = 1, nh = 1;
    transformed_size(m, width, height, &nw, &nh);
    if (!size_fits(nw, nh)) return ERR_BITMAP;
    qmBitmap *b = nullptr, *k = nullptr, *a = nullptr, *c = nullptr;
    int err = 0;
    if (source_kind == RENDER_SOURCE_VECTOR) {
        if (is_identity(m) && bitmap) {
            uint32_t *pal = nullptr;
            err = copy_image_set(bitmap, mask, alpha, nullptr, nullptr, source_x, source_y, width, height, 0, 0,
                                 nullptr, nullptr, &b, &k, &a, nullptr, &pal);
            qmos_free(pal);
        } else if (render_lookups.image_source_transform) {
            // the source origin sits at the anchor point inside the bounding box
            const double ox = x - bx, oy = y - by;
            err = render_lookups.image_source_transform(source, m, nw, nh, ox, oy, &b, &k, &a);
        } else {
            err = ERR_WRONGUSAGE;
        }
    } else if (m[1] != 0 || m[2] != 0 || m[0] < 0 || m[3] < 0) {
        int tw = 0, th = 0;
        err = transform_image_set(bitmap, mask, alpha, chunky, source_x, source_y, width, height, m, smooth,
                                  transparent_pen, nullptr, &b, &k, &a, &c, &tw, &th);
        if (!err) {
            nw = tw;
            nh = th;
        }
    } else if (m[0] == 1 && m[3] == 1) {
        uint32_t *pal = nullptr;
        err = copy_image_set(bitmap, mask, alpha, chunky, nullptr, source_x, source_y, width, height, 0, 0,
                             nullptr, nullptr, &b, &k, &a, &c, &pal);
        qmos_free(pal);
    } else {
        err = scale_image_set(bitmap, mask, alpha, chunky, source_x, source_y, nullptr, nullptr, width, height, nw,
                              nh, smooth, nullptr, &b, &k, &a, &c);
    }
    if (err) {
        free_image_parts(&b, &k, &a, &c, nullptr);
        return err;
    }
    *out_bitmap = b;
    *out_mask = k;
    *out_alpha = a;
    *out_chunky = c;
    *out_x = bx;
    *out_y = by;
    *out_width = nw;
    *out_height = nh;
    return 0;
}

int apply_transparency_level(qmBitmap **mask, qmBitmap **alpha, int width, int height, int level) {
    if (*alpha) {
        uint8_t *base = nullptr;
        int bpr = 0;
        void *t = lock_plane(*alpha, &base, &bpr, 1);
        if (!t) return ERR_ALLOCALPHA;
        for (int y = 0; y < height; y++) {
            uint8_t *row = base + int64_t(y) * bpr;
            for (int x = 0; x < width; x++) row[x] = uint8_t(row[x] * level / 255);
        }
        unlock_plane(t);
        return 0;
    }
    qmBitmap *a = make_level_alpha(*mask, nullptr, 0, 0, width, height, level);
    if (!a) return ERR_ALLOCALPHA;
    if (*mask) {
        free_mask(*mask);
        *mask = nullptr;
    }
    *alpha = a;
    return 0;
}

int apply_draw_tags_effects(const qmDrawTags *tags, qmBitmap **bitmap, qmBitmap **mask, qmBitmap **alpha,
                            qmBitmap *chunky, uint32_t *palette, int width, int height) {
    if (!tags || (current_display && current_display->layers_on)) return 0;
    if (filters_any_on(&tags->filters) && render_lookups.apply_filters) {
        qmImageSet set = {*bitmap, *mask, *alpha, chunky};
        render_lookups.apply_filters(&tags->filters, &set, palette, width, height);
        *bitmap = set.bitmap;
        *mask = set.mask;
        *alpha = set.alpha;
    }
    if (tags->transparency) {
        if (chunky) return ERR_NOPALETTEIMAGE;
        return apply_transparency_level(mask, alpha, width, height, 255 - tags->transparency);
    }
    return 0;
}

bool palette_depth_compatible(const qmBitmap *chunky, int depth) {
    if (!chunky || draw_globals.palette_mode == 1 /* remap */) return true;
    const int out = render_lookups.output_palette_depth ? render_lookups.output_palette_depth() : 0;
    return out == 0 || out >= depth;
}

namespace {

// One render call as its steps pass it on: the object's images (owned ones freed by fail and done
// unless a layer took them over), the part of them drawn and where, and the resolved options.
struct Render {
    qmRenderRequest *req;
    qmVmState *L;
    displayarrayinfo *out;
    bool layers;
    Owned owned;
    qmRenderSource src = {};
    qmImageSet img = {};                 // the images drawn: the source's, or owned ones made from them
    int width, height;                   // of the part drawn
    int x = 0, y = 0;                    // where it goes
    int sx = 0, sy = 0;                  // the part's corner in img
    int part_width = 0, part_height = 0; // the size the anchor applies to, before any transform
    bool composed_part = false;          // img is a bgpic part composed with its layers
    qmDrawOptions opts = {};
    qmDrawTags tags = {};
    qmVideoTransform vt = {}; // a hardware brush's matrix and level, for an adapter that applies them
    bool use_vt = false;

    explicit Render(qmRenderRequest *r)
        : req(r), L(r->L), out(current_display), layers(out && out->layers_on), width(r->width),
          height(r->height) {
        src.transparent_pen = -1;
    }
    Render(const Render &) = delete;
    Render &operator=(const Render &) = delete;

    int fail(int code) {
        owned.free_all();
        return code;
    }
    int done() { return fail(0); }
};

// An object that is the drawing output itself cannot be drawn into it: the selection ends first.
int end_selection(const qmRenderRequest *req) {
    if (!render_lookups.end_selection_of) return 0;
    return render_lookups.end_selection_of(req->L, req->kind, &req->id, req->frame);
}

// The looked-up kinds' images and what they are; owned ones go to r.owned. 0 or the lookup's error,
// with nothing to free.
int find_source(Render &r) {
    if (!render_lookups.find) return ERR_WRONGUSAGE;
    const int find_flags = (r.req->flags & (RENDER_FROM_LAYER | RENDER_FIND_PENDING)) ? 2 : 0;
    if (int err = render_lookups.find(r.L, r.req->kind, &r.req->id, r.req->frame, find_flags, &r.src))
        return err;
    if (r.src.owned) r.owned.set = r.src.images;
    return 0;
}

// A hardware brush lives in one display's video memory and is drawn only into a hardware buffer: the
// adapter's double buffer, a drawing buffer in video memory or a selected hardware brush.
int check_hardware(const Render &r) {
    if (!r.src.hardware) return 0;
    if (!(r.out && (r.out->hw_double_buffer || r.out->out_video))) return ERR_HWBRUSH;
    if (r.src.hardware_display && r.src.hardware_display != r.out) return ERR_INCOMPATBRUSH;
    return 0;
}

// The request's draw options and tags, the given ones or parsed from its option table, else the
// templates.
int read_options(Render &r) {
    const qmRenderRequest *req = r.req;
    if (req->options) {
        r.opts = *req->options;
        if (req->flags & RENDER_FROM_LAYER) draw_transform_resolve(&r.opts, r.width, r.height);
        if (req->tags)
            r.tags = *req->tags;
        else
            std::memcpy(&r.tags, &draw_tags_template(), sizeof r.tags);
    } else if (req->option_index) {
        const int pflags =
            req->kind == OBJ_BGPICPART ? DOPT_FROM_TEMPLATES : DOPT_FROM_TEMPLATES | DOPT_TABLE_REQUIRED;
        if (int err = parse_draw_options(r.L, req->option_index, r.width, r.height, r.src.target_width,
                                         r.src.target_height, 0, &r.opts, &r.tags, pflags))
            return err;
    } else {
        r.opts = draw_options_template();
        std::memcpy(&r.tags, &draw_tags_template(), sizeof r.tags);
    }
    if (!matrix_usable(r.opts.matrix)) return ERR_WRONGUSAGE;
    return 0;
}

// The position on the output and, for the part kinds, the part of the source, cut to fit in it.
int place(Render &r) {
    const qmRenderRequest *req = r.req;
    // with layers the container is the picture the layer goes to, whatever the display's size
    int cw = 0, ch = 0;
    if (r.layers) {
        const qmBGPic *pic = layers_current_bgpic();
        if (pic && !pic->clip_region) cw = pic->logical_width, ch = pic->logical_height;
    }
    r.x = resolve_x(req->x, r.width, cw, r.opts.anchorx);
    r.y = resolve_y(req->y, r.height, ch, r.opts.anchory);
    if (req->kind == OBJ_BRUSHPART || req->kind == OBJ_BGPICPART) {
        r.sx = resolve_x(req->source_x, r.width, r.src.width, 0);
        r.sy = resolve_y(req->source_y, r.height, r.src.height, 0);
        if (r.sx < 0 || r.sy < 0) return ERR_NEGCOORDS;
        if (r.sx >= r.src.width || r.sy >= r.src.height) return ERR_COORDSRANGE;
        if (r.sx + r.width > r.src.width) r.width = r.src.width - r.sx;
        if (r.sy + r.height > r.src.height) r.height = r.src.height - r.sy;
    }
    r.part_width = r.width, r.part_height = r.height;
    return 0;
}

// The steps every kind takes once its images are found: they are checked against the output, the
// options read, the object placed and an off-screen selection bound on the first draw into it.
int setup(Render &r) {
    r.img = r.src.images;
    if (r.img.chunky && draw_globals.palette_mode == 0 &&
        !palette_depth_compatible(r.img.chunky, render_source_depth(r.src)))
        return ERR_DEPTHMISMATCH;
    if (r.width <= 0 || r.height <= 0) return ERR_BADDIMENSIONS;
    if (int err = read_options(r)) return err;
    if (int err = place(r)) return err;
    if (r.out && layers_output_kind(r.out) != OUTPUT_DISPLAY && render_lookups.bind_output)
        return render_lookups.bind_output(r.L);
    return 0;
}

// The layer's own state: the given position and size and the part and frame shown.
qmLayerState *new_layer_state(const Render &r) {
    auto *state = static_cast<qmLayerState *>(qmos_alloc(sizeof(qmLayerState), 1));
    if (!state) return nullptr;
    state->given_x = r.x, state->given_y = r.y;
    state->basis_width = r.width, state->basis_height = r.height;
    state->part_x = r.sx, state->part_y = r.sy;
    state->frame = r.req->frame;
    return state;
}

// Where the new layer goes and its create flags: at the tags' insert position, or in place of the
// given layer with the caller's create flags. 0 or 1055 when the given layer is in no list.
int layer_insertion(const Render &r, int *insert, int *lflags) {
    const qmRenderRequest *req = r.req;
    *insert = r.tags.insertpos;
    // on a layer-scaled display the new layer is placed for the display's scale at once
    *lflags = LAYER_MAKE_SHOWN | (r.tags.hidden ? LAYER_HIDDEN : 0);
    if (req->flags & RENDER_FROM_LAYER) {
        *insert = layer_index_of(req->layer);
        if (*insert < 1) return ERR_WRONGUSAGE;
        *lflags |= LAYER_REPLACE | (req->flags & (LAYER_KEEP_POSITIONS | LAYER_KEEP_FILTERS));
        if (req->flags & LAYER_HIDDEN) *lflags |= LAYER_HIDDEN;
    }
    return 0;
}

// The generic insertion: the layer shows the object's images (owned ones it takes over); a video layer
// owns its frame.
int create_object_layer(Render &r) {
    qmRenderRequest *req = r.req;
    qmImageSet given = r.src.owned ? r.owned.set : qmImageSet{};
    if (req->kind == OBJ_VIDEO) given.bitmap = req->bitmap;
    const bool copied = r.composed_part && !r.src.owned;
    if (copied) {
        // the layer keeps a private copy of a composition it cannot borrow
        uint32_t *pal = nullptr;
        int err = copy_image_set(r.img.bitmap, r.img.mask, r.img.alpha, r.img.chunky, nullptr, 0, 0, r.width,
                                 r.height, 0, 0, nullptr, nullptr, &given.bitmap, &given.mask, &given.alpha,
                                 &given.chunky, &pal);
        qmos_free(pal);
        if (err) return err;
    }
    // Refused before the layer takes them, a private copy goes with the refusal (owned images stay with
    // the render, which frees them).
    auto refuse = [&](int err) {
        if (copied) free_image_parts(&given.bitmap, &given.mask, &given.alpha, &given.chunky, nullptr);
        return err;
    };
    qmLayerState *state = new_layer_state(r);
    if (!state) return refuse(ERR_MEM);
    int insert = 0, lflags = 0;
    if (int err = layer_insertion(r, &insert, &lflags)) {
        layer_state_free(req->kind, state);
        return refuse(err);
    }
    // palette pixels of the layer's own come with a copy of their palette
    uint32_t *palette = nullptr;
    if (given.chunky && r.src.palette) {
        palette = static_cast<uint32_t *>(qmos_alloc(1024, 0));
        if (!palette) {
            if (given.bitmap == req->bitmap) given.bitmap = nullptr; // stays the caller's
            free_image_parts(&given.bitmap, &given.mask, &given.alpha, &given.chunky, nullptr);
            layer_state_free(req->kind, state);
            r.owned.set = {};
            return ERR_MEM;
        }
        std::memcpy(palette, r.src.palette, 1024);
    }
    qmLayer *made = nullptr;
    r.owned.set = {};
    req->frame_taken = given.bitmap == req->bitmap && req->bitmap;
    const int err = create_layer(
        r.L, req->kind, &req->id, r.x, r.y, r.width, r.height, &r.opts, &r.tags, &given, palette, state,
        insert, lflags, given.chunky ? render_source_depth(r.src) : 24, r.src.transparent_pen, &made);
    req->made_layer = made;
    return err;
}

// A new layer for a looked-up object, through the kind's own insertion when one is installed.
int insert_layer(Render &r) {
    int err = render_lookups.insert_layer
                  ? render_lookups.insert_layer(r.req, &r.src, &r.opts, &r.tags, r.x, r.y, r.width, r.height)
                  : create_object_layer(r);
    if (!err) r.owned.set = {}; // the layer took the decoded images over
    return err;
}

// With layers only a plain looked-up object is also drawn at once; the layer engine shows the rest
// (transformed, with effects, hidden, inserted below the top or a caller's own images).
bool left_to_layers(const Render &r) {
    const qmDrawTags &t = r.tags;
    return !is_identity(r.opts.matrix) || (r.req->flags & (RENDER_COMPLEX | RENDER_FROM_LAYER)) ||
           t.complex || t.hidden || t.transparency || t.shadow.on || t.border.on || t.insertpos ||
           filters_any_on(&t.filters) || !looked_up(r.req->kind);
}

// Without layers the images are transformed at once, into owned images at their bounding box; an
// adapter that transforms video bitmaps takes a hardware brush's matrix instead.
int transform_images(Render &r) {
    if (is_identity(r.opts.matrix)) return 0;
    if (r.src.hardware && (qmos_video_bitmap_caps(0x200) & 0x200)) {
        int bx = 0, by = 0, nw = 1, nh = 1;
        transformed_bounds(r.x, r.y, r.width, r.height, r.opts.anchorx, r.opts.anchory, r.opts.matrix, &bx,
                           &by, nullptr, nullptr);
        transformed_size(r.opts.matrix, r.width, r.height, &nw, &nh);
        r.vt.matrix = r.opts.matrix;
        r.use_vt = true;
        r.x = bx, r.y = by, r.width = nw, r.height = nh;
        return 0;
    }
    const double anchor[2] = {r.opts.anchorx, r.opts.anchory};
    qmImageSet t = {};
    int nx, ny, nw, nh;
    if (int err = prepare_transformed_image(
            r.L, RENDER_SOURCE_BITMAP, nullptr, r.img.bitmap, r.img.mask, r.img.alpha, r.img.chunky, r.sx,
            r.sy, r.x, r.y, r.width, r.height, anchor, &r.opts, r.opts.smoothscale, r.src.transparent_pen,
            r.src.palette, &t.bitmap, &t.mask, &t.alpha, &t.chunky, &nx, &ny, &nw, &nh))
        return err;
    r.owned.free_all();
    r.owned.set = t;
    r.img = t;
    r.x = nx, r.y = ny;
    r.width = nw, r.height = nh;
    r.sx = r.sy = 0;
    r.src.width = nw, r.src.height = nh;
    return 0;
}

// Without layers the tags' filters run on owned images: borrowed ones are copied first.
int filter_images(Render &r) {
    if (!filters_any_on(&r.tags.filters)) return 0;
    if (r.src.hardware) return ERR_HWBRUSHFUNC;
    const qmImageSet &o = r.owned.set;
    if (r.img.bitmap != o.bitmap || r.img.chunky != o.chunky || r.img.mask != o.mask ||
        r.img.alpha != o.alpha) {
        qmImageSet c = {};
        uint32_t *pal = nullptr;
        int err =
            copy_image_set(r.img.bitmap, r.img.mask, r.img.alpha, r.img.chunky, nullptr, r.sx, r.sy, r.width,
                           r.height, 0, 0, nullptr, nullptr, &c.bitmap, &c.mask, &c.alpha, &c.chunky, &pal);
        qmos_free(pal);
        if (err) return err;
        r.owned.free_all();
        r.owned.set = c;
        r.img = c;
        r.sx = r.sy = 0;
        r.src.width = r.width, r.src.height = r.height;
    }
    if (render_lookups.apply_filters)
        render_lookups.apply_filters(&r.tags.filters, &r.owned.set, nullptr, r.width, r.height);
    r.img = r.owned.set;
    return 0;
}

// Without layers the tags' transparency becomes an owned alpha channel at the level, or the level of a
// hardware brush on an adapter that blends video bitmaps.
int make_transparent(Render &r) {
    if (!r.tags.transparency) return 0;
    if (r.img.chunky) return ERR_NOPALETTEIMAGE;
    const int level = 255 - r.tags.transparency;
    if (r.src.hardware) {
        if (!(qmos_video_bitmap_caps(0x400) & 0x400)) return ERR_HWBRUSHFUNC;
        r.vt.level = level;
        r.use_vt = true;
        return 0;
    }
    if (r.img.bitmap == r.owned.set.bitmap && r.img.bitmap) {
        if (int err =
                apply_transparency_level(&r.owned.set.mask, &r.owned.set.alpha, r.width, r.height, level))
            return err;
    } else {
        // borrowed: a new alpha channel of the whole image with a source offset, else of the part
        const bool whole = r.sx || r.sy;
        const int aw = whole ? r.src.width : r.width, ah = whole ? r.src.height : r.height;
        qmBitmap *a =
            make_level_alpha(r.img.mask, r.img.alpha, whole ? 0 : r.sx, whole ? 0 : r.sy, aw, ah, level);
        if (!a) return ERR_ALLOCALPHA;
        if (r.owned.set.alpha) free_alpha(r.owned.set.alpha);
        r.owned.set.alpha = a;
    }
    r.img.mask = nullptr;
    r.img.alpha = r.owned.set.alpha;
    return 0;
}

// The images drawn straight into the output, unless the caller only wanted a layer or the images, or
// the layer engine brings them to the output itself.
void draw_straight(Render &r) {
    const qmRenderRequest *req = r.req;
    displayarrayinfo *out = r.out;
    if ((req->flags & (RENDER_FROM_LAYER | RENDER_NO_DRAW)) || req->out_bitmap || !out) return;
    // a transformed image already sits at its bounding box
    if (is_identity(r.opts.matrix) || r.layers) {
        r.x -= int(r.part_width * r.opts.anchorx);
        r.y -= int(r.part_height * r.opts.anchory);
    }
    const bool layer_scaled = display_geometry(out).mode == SCALEMODE_LAYER;
    double lx = 1, ly = 1;
    display_layer_factors(out, &lx, &ly);
    const bool scaled_by_layers = lx != 1 || ly != 1;
    // the new layer's shown state is at the display's scale: the layer engine brings it to the display
    if (layers_output_kind(out) == OUTPUT_DISPLAY && scaled_by_layers) {
        if (r.layers) layer_show_new_top(r.L, out, layers_current_bgpic());
        return;
    }
    if (out->out_kind == OUTPUT_BGPIC) {
        // a picture selected with its layers is recomposed from them, never drawn straight (one
        // selected for its pixels is drawn into below)
        if (req->made_layer)
            layer_add_damage(r.L, &out->damage, req->made_layer, req->made_layer->shown_state);
        return;
    }
    if (out->double_buffer && !out->hw_double_buffer && !layer_scaled)
        display_mark_dirty(r.x, r.y, r.width, r.height);
    // a selected object's pixels are the target (its mask, alpha channel or pens follow in draw_image);
    // the display's sprites are not on it
    const bool object = selected_object(out) != nullptr;
    // the drawing buffer of a software double buffer is the target as a selected object's pixels are
    const bool drawing_buffer = out->double_buffer && !out->hw_double_buffer;
    draw_image(r.L, r.img.bitmap, r.sx, r.sy, object || drawing_buffer ? out->out_bitmap : nullptr, nullptr,
               nullptr, 0, r.x, r.y, r.width, r.height, r.src.width, r.src.height, output_width(out),
               output_height(out), (r.use_vt ? 396 : 140) | (object ? DRAW_NOSPRITES : 0),
               r.use_vt ? static_cast<void *>(&r.vt) : static_cast<void *>(r.img.mask), r.img.alpha,
               r.img.chunky, r.src.palette, r.src.transparent_pen, -1, -1, -1, output_clip());
}

// The steps every kind ends with: with layers a new layer for a looked-up object, drawn straight too
// when it is plain; without, the images transformed, filtered, made transparent and drawn at once.
int finish(Render &r) {
    if (r.layers) {
        if (looked_up(r.req->kind))
            if (int err = insert_layer(r)) return r.fail(err);
        if (left_to_layers(r)) return r.done();
    } else {
        r.vt = {nullptr, -1, r.opts.anchorx, r.opts.anchory};
        if (int err = transform_images(r)) return r.fail(err);
        if (int err = filter_images(r)) return r.fail(err);
        if (int err = make_transparent(r)) return r.fail(err);
    }
    draw_straight(r);
    return r.done();
}

// A brush at its own size; with layers a vector brush its library transformed cannot become a layer.
int render_brush(qmRenderRequest *req) {
    if (int err = end_selection(req)) return err;
    Render r(req);
    if (int err = find_source(r)) return err;
    r.width = r.src.width, r.height = r.src.height;
    if (int err = check_hardware(r)) return r.fail(err);
    if (int err = setup(r)) return r.fail(err);
    if (r.layers && r.src.transformed_vector) return r.fail(ERR_TFVBRUSH);
    return finish(r);
}

// A part of a brush; a vector brush (one drawn from its image source) has no parts.
int render_brush_part(qmRenderRequest *req) {
    if (int err = end_selection(req)) return err;
    Render r(req);
    if (int err = find_source(r)) return err;
    if (r.src.image_source) return r.fail(ERR_BRUSHTYPE);
    if (int err = check_hardware(r)) return r.fail(err);
    if (int err = setup(r)) return r.fail(err);
    return finish(r);
}

// An anim frame at the anim's size; with layers a vector anim its library transformed cannot become a
// layer.
int render_anim(qmRenderRequest *req) {
    if (int err = end_selection(req)) return err;
    Render r(req);
    if (int err = find_source(r)) return err;
    if (req->frame < 0 || req->frame >= r.src.frame_count) return r.fail(ERR_ANIMFRAME);
    r.width = r.src.width, r.height = r.src.height;
    if (int err = check_hardware(r)) return r.fail(err);
    if (int err = setup(r)) return r.fail(err);
    if (r.layers && r.src.transformed_vector) return r.fail(ERR_TFVANIM);
    return finish(r);
}

// A bgpic part together with its layers: composed into owned or borrowed images of the part's size,
// which are then the whole source.
int compose_with_layers(Render &r) {
    if (!render_lookups.compose_part) return ERR_WRONGUSAGE;
    qmImageSet c = {};
    int copy = 0;
    if (int err = render_lookups.compose_part(r.L, &r.req->id, r.sx, r.sy, r.width, r.height, &c, &copy))
        return err;
    r.owned.free_all();
    if (copy) r.owned.set = c;
    r.img = c;
    r.src.images = c;
    r.src.owned = copy;
    r.sx = r.sy = 0;
    r.src.width = r.width, r.src.height = r.height;
    r.composed_part = true;
    return 0;
}

// Empty answers for a caller that takes a bgpic part's images; with layers that is all it gets.
void clear_handed_out(const Render &r) {
    const qmRenderRequest *req = r.req;
    *req->out_bitmap = nullptr;
    if (req->out_chunky) *req->out_chunky = nullptr;
    if (req->out_bitmap_owned) *req->out_bitmap_owned = 0;
    if (req->out_chunky_owned) *req->out_chunky_owned = 0;
    if (req->out_palette) *req->out_palette = nullptr;
    if (req->out_transparent_pen) *req->out_transparent_pen = r.layers ? 0 : r.src.transparent_pen;
}

// A bgpic part handed out to the caller instead of being drawn: the picture's own images when the part
// is all of it, else a copy the caller owns.
int hand_out_part(Render &r) {
    const qmRenderRequest *req = r.req;
    if (req->out_palette) *req->out_palette = const_cast<uint32_t *>(r.src.palette);
    if (r.sx == 0 && r.sy == 0 && r.width == r.src.width && r.height == r.src.height) {
        *req->out_bitmap = r.img.bitmap;
        if (req->out_chunky) *req->out_chunky = r.img.chunky;
        return r.done();
    }
    qmImageSet c = {};
    uint32_t *pal = nullptr;
    int err = copy_image_set(r.img.bitmap, nullptr, nullptr, r.img.chunky, nullptr, r.sx, r.sy, r.width,
                             r.height, 0, 0, nullptr, nullptr, &c.bitmap, nullptr, nullptr, &c.chunky, &pal);
    qmos_free(pal);
    if (err) return r.fail(err);
    *req->out_bitmap = c.bitmap;
    if (req->out_bitmap_owned) *req->out_bitmap_owned = c.bitmap != nullptr;
    if (req->out_chunky)
        *req->out_chunky = c.chunky;
    else if (c.chunky)
        free_chunky(c.chunky);
    if (req->out_chunky_owned) *req->out_chunky_owned = c.chunky != nullptr && req->out_chunky;
    return r.done();
}

// A part of a bgpic: composed with its layers when asked, handed out to the caller (the transition
// effects) when it wants the images, else drawn like the other kinds.
int render_bgpic_part(qmRenderRequest *req) {
    Render r(req);
    if (int err = find_source(r)) return err;
    if (int err = check_hardware(r)) return r.fail(err);
    if (int err = setup(r)) return r.fail(err);
    if (req->include_layers) {
        if (int err = compose_with_layers(r)) return r.fail(err);
    } else if (req->out_bitmap) {
        clear_handed_out(r);
        if (!r.layers) return hand_out_part(r);
    }
    return finish(r);
}

// A video's current frame, which the caller brings, at the video's size.
int render_video(qmRenderRequest *req) {
    Render r(req);
    if (int err = find_source(r)) return err;
    r.width = r.src.width, r.height = r.src.height;
    r.src.images.bitmap = req->bitmap;
    if (int err = check_hardware(r)) return r.fail(err);
    if (int err = setup(r)) return r.fail(err);
    return finish(r);
}

// An image the caller made itself: nothing is looked up, and with layers it is left to the layer engine.
int render_given_image(qmRenderRequest *req) {
    Render r(req);
    r.src.images.bitmap = req->bitmap;
    r.src.width = req->bitmap ? req->bitmap->width : 0;
    r.src.height = req->bitmap ? req->bitmap->height : 0;
    if (int err = setup(r)) return r.fail(err);
    return finish(r);
}

} // namespace

int render_object(qmRenderRequest *req) {
    req->frame_taken = 0;
    req->made_layer = nullptr;
    if (req->flags & RENDER_RERENDER) return rerender_layer(req);
    switch (req->kind) {
    case OBJ_BRUSH: return render_brush(req);
    case OBJ_BRUSHPART: return render_brush_part(req);
    case OBJ_ANIM: return render_anim(req);
    case OBJ_BGPICPART: return render_bgpic_part(req);
    case OBJ_VIDEO: return render_video(req);
    default: return render_given_image(req);
    }
}
