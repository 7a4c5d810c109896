// One object drawn with the standard draw options: looked up, checked, then either inserted as a
// layer or transformed, filtered, made transparent and drawn at once; re-rendering a layer's images
// for a new matrix; the transformed image sets and transparency levels that other renderers reuse.
#include "layers/render_object.h"

#include <climits>
#include <cmath>
#include <cstring>

#include "display/display.h"
#include "draw/draw_image.h"
#include "display/positions.h"
#include "engine/errcodes.h"
#include "gfx/image_set.h"
#include "layers/composite.h"
#include "layers/layers.h"
#include "os/qmos.h"
#include "gfx/qmos_bitmap.h"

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
int output_width(displayarrayinfo *d) {
    if (const qmBGPic *s = selected_object(d)) return s->logical_width;
    return d ? d->width : 0;
}
int output_height(displayarrayinfo *d) {
    if (const qmBGPic *s = selected_object(d)) return s->logical_height;
    return d ? d->height : 0;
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

int render_object(qmRenderRequest *req) {
    req->frame_taken = 0;
    req->made_layer = nullptr;
    if (req->flags & RENDER_RERENDER) return rerender_layer(req);
    qmVmState *L = req->L;
    // an object that is the drawing output itself cannot be drawn into it: the selection ends first
    if ((req->kind == OBJ_BRUSH || req->kind == OBJ_BRUSHPART || req->kind == OBJ_ANIM) &&
        render_lookups.end_selection_of) {
        if (int e = render_lookups.end_selection_of(L, req->kind, &req->id, req->frame)) return e;
    }
    displayarrayinfo *out = current_display;
    const int layers = out && out->layers_on;
    Owned owned;
    qmRenderSource src = {};
    src.transparent_pen = -1;
    int width = req->width, height = req->height;
    int err = 0;

    if (looked_up(req->kind)) {
        if (!render_lookups.find) return ERR_WRONGUSAGE;
        const int find_flags = (req->flags & (RENDER_FROM_LAYER | RENDER_FIND_PENDING)) ? 2 : 0;
        err = render_lookups.find(L, req->kind, &req->id, req->frame, find_flags, &src);
        if (err) return err;
        if (src.owned) owned.set = src.images;
        if (req->kind == OBJ_ANIM && (req->frame < 0 || req->frame >= src.frame_count)) {
            owned.free_all();
            return ERR_ANIMFRAME;
        }
        if (req->kind == OBJ_BRUSH || req->kind == OBJ_ANIM || req->kind == OBJ_VIDEO) {
            width = src.width;
            height = src.height;
        }
        if (req->kind == OBJ_VIDEO) src.images.bitmap = req->bitmap;
        // a vector object (one drawn from its image source) has no parts
        if (req->kind == OBJ_BRUSHPART && src.image_source) {
            free_image_parts(&owned.set.bitmap, &owned.set.mask, &owned.set.alpha, &owned.set.chunky, nullptr);
            return ERR_BRUSHTYPE;
        }
        // a hardware brush lives in one display's video memory and is drawn only into a hardware buffer:
        // the adapter's double buffer, a drawing buffer in video memory or a selected hardware brush
        if (src.hardware && !(out && (out->hw_double_buffer || out->out_video))) {
            free_image_parts(&owned.set.bitmap, &owned.set.mask, &owned.set.alpha, &owned.set.chunky, nullptr);
            return ERR_HWBRUSH;
        }
        if (src.hardware && src.hardware_display && src.hardware_display != out) {
            free_image_parts(&owned.set.bitmap, &owned.set.mask, &owned.set.alpha, &owned.set.chunky, nullptr);
            return ERR_INCOMPATBRUSH;
        }
    } else {
        src.images.bitmap = req->bitmap;
        src.width = req->bitmap ? req->bitmap->width : 0;
        src.height = req->bitmap ? req->bitmap->height : 0;
    }
    auto fail = [&](int code) {
        owned.free_all();
        return code;
    };
    qmImageSet img = src.images;
    if (img.chunky && draw_globals.palette_mode == 0 &&
        !palette_depth_compatible(img.chunky, render_source_depth(src)))
        return fail(ERR_DEPTHMISMATCH);
    if (width <= 0 || height <= 0) return fail(ERR_BADDIMENSIONS);

    // options
    qmDrawOptions opts;
    qmDrawTags tags;
    if (req->options) {
        opts = *req->options;
        if (req->flags & RENDER_FROM_LAYER) draw_transform_resolve(&opts, width, height);
        if (req->tags)
            tags = *req->tags;
        else
            std::memcpy(&tags, &draw_tags_template(), sizeof tags);
    } else if (req->option_index) {
        const int pflags = req->kind == OBJ_BGPICPART ? DOPT_FROM_TEMPLATES : DOPT_FROM_TEMPLATES | DOPT_TABLE_REQUIRED;
        err = parse_draw_options(L, req->option_index, width, height, src.target_width, src.target_height, 0, &opts,
                                 &tags, pflags);
        if (err) return fail(err);
    } else {
        opts = draw_options_template();
        std::memcpy(&tags, &draw_tags_template(), sizeof tags);
    }
    if (!matrix_usable(opts.matrix)) return fail(ERR_WRONGUSAGE);

    // positions: with layers the container is the picture the layer goes to, whatever the display's size
    int cw = 0, ch = 0;
    if (layers) {
        const qmBGPic *pic = layers_current_bgpic();
        if (pic && !pic->clip_region) cw = pic->logical_width, ch = pic->logical_height;
    }
    int x = resolve_x(req->x, width, cw, opts.anchorx);
    int y = resolve_y(req->y, height, ch, opts.anchory);
    int sx = req->source_x, sy = req->source_y;
    if (req->kind == OBJ_BRUSHPART || req->kind == OBJ_BGPICPART) {
        sx = resolve_x(sx, width, src.width, 0);
        sy = resolve_y(sy, height, src.height, 0);
        if (sx < 0 || sy < 0) return fail(ERR_NEGCOORDS);
        if (sx >= src.width || sy >= src.height) return fail(ERR_COORDSRANGE);
        if (sx + width > src.width) width = src.width - sx;
        if (sy + height > src.height) height = src.height - sy;
    } else {
        sx = sy = 0;
    }
    const int part_width = width, part_height = height;

    // an off-screen selection binds its images on the first draw into it
    if (out && layers_output_kind(out) != OUTPUT_DISPLAY && render_lookups.bind_output) {
        err = render_lookups.bind_output(L);
        if (err) return fail(err);
    }

    // a bgpic part together with its layers: composed into an image of the part's size
    bool composed_part = false;
    if (req->kind == OBJ_BGPICPART && req->include_layers) {
        if (!render_lookups.compose_part) return fail(ERR_WRONGUSAGE);
        qmImageSet c = {};
        int copy = 0;
        err = render_lookups.compose_part(L, &req->id, sx, sy, width, height, &c, &copy);
        if (err) return fail(err);
        owned.free_all();
        if (copy) owned.set = c;
        img = c;
        src.images = c;
        src.owned = copy;
        sx = sy = 0;
        src.width = width, src.height = height;
        composed_part = true;
    }

    // a bgpic part handed out to the caller (the transition effects) instead of being drawn
    if (req->kind == OBJ_BGPICPART && !req->include_layers && req->out_bitmap) {
        *req->out_bitmap = nullptr;
        if (req->out_chunky) *req->out_chunky = nullptr;
        if (req->out_bitmap_owned) *req->out_bitmap_owned = 0;
        if (req->out_chunky_owned) *req->out_chunky_owned = 0;
        if (req->out_palette) *req->out_palette = nullptr;
        if (req->out_transparent_pen) *req->out_transparent_pen = layers ? 0 : src.transparent_pen;
        if (!layers) {
            if (req->out_palette) *req->out_palette = const_cast<uint32_t *>(src.palette);
            if (sx == 0 && sy == 0 && width == src.width && height == src.height) {
                *req->out_bitmap = img.bitmap;
                if (req->out_chunky) *req->out_chunky = img.chunky;
            } else {
                qmImageSet c = {};
                uint32_t *pal = nullptr;
                err = copy_image_set(img.bitmap, nullptr, nullptr, img.chunky, nullptr, sx, sy, width, height, 0, 0,
                                     nullptr, nullptr, &c.bitmap, nullptr, nullptr, &c.chunky, &pal);
                qmos_free(pal);
                if (err) return fail(err);
                *req->out_bitmap = c.bitmap;
                if (req->out_bitmap_owned) *req->out_bitmap_owned = c.bitmap != nullptr;
                if (req->out_chunky) *req->out_chunky = c.chunky;
                else if (c.chunky) free_chunky(c.chunky);
                if (req->out_chunky_owned) *req->out_chunky_owned = c.chunky != nullptr && req->out_chunky;
            }
            owned.free_all();
            return 0;
        }
    }

    // layers on: a new layer for looked-up kinds; complex objects are left to the layer engine
    // a vector object transformed by its own library cannot become a layer (draw tags transform it)
    if (layers && src.transformed_vector && (req->kind == OBJ_BRUSH || req->kind == OBJ_ANIM))
        return fail(req->kind == OBJ_BRUSH ? ERR_TFVBRUSH : ERR_TFVANIM);
    if (layers) {
        if (looked_up(req->kind)) {
            if (render_lookups.insert_layer) {
                err = render_lookups.insert_layer(req, &src, &opts, &tags, x, y, width, height);
            } else {
                // the generic insertion: the layer shows the object's images (owned ones it takes over);
                // a video layer owns its frame
                qmImageSet given = src.owned ? owned.set : qmImageSet{};
                if (req->kind == OBJ_VIDEO) given.bitmap = req->bitmap;
                if (composed_part && !src.owned) {
                    // the layer keeps a private copy of a composition it cannot borrow
                    uint32_t *pal = nullptr;
                    err = copy_image_set(img.bitmap, img.mask, img.alpha, img.chunky, nullptr, 0, 0, width, height, 0,
                                         0, nullptr, nullptr, &given.bitmap, &given.mask, &given.alpha, &given.chunky,
                                         &pal);
                    qmos_free(pal);
                    if (err) return fail(err);
                }
                auto *state = static_cast<qmLayerState *>(qmos_alloc(sizeof(qmLayerState), 1));
                if (!state) return fail(ERR_MEM);
                state->given_x = x, state->given_y = y;
                state->basis_width = width, state->basis_height = height;
                state->part_x = sx, state->part_y = sy;
                state->frame = req->frame;
                int insert = tags.insertpos;
                int lflags = tags.hidden ? LAYER_HIDDEN : 0;
                if (req->flags & RENDER_FROM_LAYER) {
                    // in place of the given layer, with the caller's create flags
                    insert = layer_index_of(req->layer);
                    if (insert < 1) {
                        layer_state_free(req->kind, state);
                        return fail(ERR_WRONGUSAGE);
                    }
                    lflags |= LAYER_REPLACE | (req->flags & (LAYER_KEEP_POSITIONS | LAYER_KEEP_FILTERS));
                    if (req->flags & LAYER_HIDDEN) lflags |= LAYER_HIDDEN;
                }
                // palette pixels of the layer's own come with a copy of their palette
                uint32_t *palette = nullptr;
                if (given.chunky && src.palette) {
                    palette = static_cast<uint32_t *>(qmos_alloc(1024, 0));
                    if (!palette) {
                        if (given.bitmap == req->bitmap) given.bitmap = nullptr; // stays the caller's
                        free_image_parts(&given.bitmap, &given.mask, &given.alpha, &given.chunky, nullptr);
                        layer_state_free(req->kind, state);
                        owned.set = {};
                        return fail(ERR_MEM);
                    }
                    std::memcpy(palette, src.palette, 1024);
                }
                qmLayer *made = nullptr;
                owned.set = {};
                req->frame_taken = given.bitmap == req->bitmap && req->bitmap;
                err = create_layer(L, req->kind, &req->id, x, y, width, height, &opts, &tags, &given, palette, state,
                                   insert, lflags, given.chunky ? render_source_depth(src) : 24,
                                   src.transparent_pen, &made);
                req->made_layer = made;
            }
            if (err) return fail(err);
            owned.set = {}; // the layer took the decoded images over
        }
        if (!is_identity(opts.matrix) || (req->flags & (RENDER_COMPLEX | RENDER_FROM_LAYER)) || tags.complex ||
            tags.hidden || tags.transparency || tags.shadow.on || tags.border.on || tags.insertpos ||
            filters_any_on(&tags.filters) || !looked_up(req->kind)) {
            owned.free_all();
            return 0;
        }
    }

    // geometry without layers; an adapter that transforms video bitmaps takes a hardware brush's matrix
    qmVideoTransform vt = {nullptr, -1, opts.anchorx, opts.anchory};
    bool use_vt = false;
    if (!layers && !is_identity(opts.matrix) && src.hardware && (qmos_video_bitmap_caps(0x200) & 0x200)) {
        int bx = 0, by = 0, nw = 1, nh = 1;
        transformed_bounds(x, y, width, height, opts.anchorx, opts.anchory, opts.matrix, &bx, &by, nullptr, nullptr);
        transformed_size(opts.matrix, width, height, &nw, &nh);
        vt.matrix = opts.matrix;
        use_vt = true;
        x = bx, y = by, width = nw, height = nh;
    } else if (!layers && !is_identity(opts.matrix)) {
        const double anchor[2] = {opts.anchorx, opts.anchory};
        qmImageSet t = {};
        int nx, ny, nw, nh;
        err = prepare_transformed_image(L, RENDER_SOURCE_BITMAP, nullptr, img.bitmap, img.mask, img.alpha,
                                        img.chunky, sx, sy, x, y, width, height, anchor, &opts, opts.smoothscale,
                                        src.transparent_pen, src.palette, &t.bitmap, &t.mask, &t.alpha, &t.chunky,
                                        &nx, &ny, &nw, &nh);
        if (err) return fail(err);
        owned.free_all();
        owned.set = t;
        img = t;
        x = nx;
        y = ny;
        width = nw;
        height = nh;
        sx = sy = 0;
        src.width = nw;
        src.height = nh;
    }

    // effects without layers
    if (!layers && filters_any_on(&tags.filters)) {
        if (src.hardware) return fail(ERR_HWBRUSHFUNC);
        if (img.bitmap != owned.set.bitmap || img.chunky != owned.set.chunky || img.mask != owned.set.mask ||
            img.alpha != owned.set.alpha) {
            qmImageSet c = {};
            uint32_t *pal = nullptr;
            err = copy_image_set(img.bitmap, img.mask, img.alpha, img.chunky, nullptr, sx, sy, width, height, 0, 0,
                                 nullptr, nullptr, &c.bitmap, &c.mask, &c.alpha, &c.chunky, &pal);
            qmos_free(pal);
            if (err) return fail(err);
            owned.free_all();
            owned.set = c;
            img = c;
            sx = sy = 0;
            src.width = width;
            src.height = height;
        }
        if (render_lookups.apply_filters)
            render_lookups.apply_filters(&tags.filters, &owned.set, nullptr, width, height);
        img = owned.set;
    }
    if (!layers && tags.transparency) {
        if (img.chunky) return fail(ERR_NOPALETTEIMAGE);
        const int level = 255 - tags.transparency;
        if (src.hardware) {
            // only an adapter that blends video bitmaps can show it at a level
            if (!(qmos_video_bitmap_caps(0x400) & 0x400)) return fail(ERR_HWBRUSHFUNC);
            vt.level = level;
            use_vt = true;
        } else if (img.bitmap == owned.set.bitmap && img.bitmap) {
            err = apply_transparency_level(&owned.set.mask, &owned.set.alpha, width, height, level);
            if (err) return fail(err);
        } else {
            // borrowed: a new alpha channel of the whole image with a source offset, else of the part
            const bool whole = sx || sy;
            const int aw = whole ? src.width : width, ah = whole ? src.height : height;
            qmBitmap *a = make_level_alpha(img.mask, img.alpha, whole ? 0 : sx, whole ? 0 : sy, aw, ah, level);
            if (!a) return fail(ERR_ALLOCALPHA);
            if (owned.set.alpha) free_alpha(owned.set.alpha);
            owned.set.alpha = a;
        }
        if (!src.hardware) {
            img.mask = nullptr;
            img.alpha = owned.set.alpha;
        }
    }

    // direct draw
    if (!(req->flags & (RENDER_FROM_LAYER | RENDER_NO_DRAW)) && !req->out_bitmap && out) {
        // a transformed image already sits at its bounding box
        if (is_identity(opts.matrix) || layers) {
            x -= int(part_width * opts.anchorx);
            y -= int(part_height * opts.anchory);
        }
        const bool layer_scaled = out->layer_scale && out->scaled_width && out->scaled_height;
        const bool scaled_by_layers = layer_scaled && (out->scale_x != 1 || out->scale_y != 1);
        if (layers_output_kind(out) == OUTPUT_DISPLAY && scaled_by_layers) {
            // the layer engine brings it to the scaled display
            owned.free_all();
            return 0;
        }
        if (out->out_kind == OUTPUT_BGPIC) {
            // a picture selected with its layers is recomposed from them, never drawn straight (one
            // selected for its pixels is drawn into below)
            if (req->made_layer) layer_add_damage(L, &out->damage, req->made_layer, req->made_layer->shown_state);
            owned.free_all();
            return 0;
        }
        if (out->double_buffer && !out->hw_double_buffer && !layer_scaled) display_mark_dirty(x, y, width, height);
        // a selected object's pixels are the target (its mask, alpha channel or pens follow in draw_image);
        // the display's sprites are not on it
        const bool object = selected_object(out) != nullptr;
        // the drawing buffer of a software double buffer is the target as a selected object's pixels are
        const bool drawing_buffer = out->double_buffer && !out->hw_double_buffer;
        draw_image(L, img.bitmap, sx, sy, object || drawing_buffer ? out->out_bitmap : nullptr, nullptr, nullptr, 0, x, y, width,
                   height, src.width, src.height, output_width(out), output_height(out),
                   (use_vt ? 396 : 140) | (object ? DRAW_NOSPRITES : 0),
                   use_vt ? static_cast<void *>(&vt) : static_cast<void *>(img.mask), img.alpha, img.chunky,
                   src.palette, src.transparent_pen, -1, -1, -1, output_clip());
    }
    owned.free_all();
    return 0;
}
