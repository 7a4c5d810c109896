// What other subsystems reach brushes through: the render lookup and the output device's brush
// target, the layer engine's purge, the late realisation of declared brushes, cutting rectangles out
// of decoded pixels, and making brushes out of other objects.
#include <algorithm>
#include <cstring>

#include "display/display.h"
#include "display/open_display.h"
#include "engine/errcodes.h"
#include "gfx/blit.h"
#include "gfx/image_set.h"
#include "gfx/pixfmt.h"
#include "gfx/video_bitmap.h"
#include "layers/composite.h"
#include "layers/layers.h"
#include "layers/render_object.h"
#include "libs/brush/brush_commands.h"
#include "libs/brush/brush_internal.h"
#include "media/image/image_export.h"
#include "objects/brush.h"
#include "objects/output.h"
#include "os/qmos.h"
#include "plugins/image_source.h"
#include "runtime/objects.h"

namespace {

// Hands out the brush's own planes and palette as borrowed pointers, so they hold only as long as
// the brush keeps them. Any failure returns before out is written. Bit 2 of find_flags adds
// FB_PENDING to the lookup.
int render_find(qmVmState *L, int kind, const qmidinfo *id, int, int find_flags, qmRenderSource *out) {
    if (kind != OBJ_BRUSH && kind != OBJ_BRUSHPART) return ERR_WRONGUSAGE;
    qmBrush *b = nullptr;
    if (int err = find_brush(L, id, &b, FB_HARDWARE | ((find_flags & 2) ? FB_PENDING : 0))) return err;
    *out = qmRenderSource{};
    out->images = qmImageSet{b->bitmap, b->mask, b->alpha, b->chunky};
    out->palette = b->palette;
    // Only a palette brush reports a pen and a depth; with RGB planes the pen is -1 and the depth
    // 0.
    out->transparent_pen = b->chunky ? int(b->transparent_colour) : -1;
    out->depth = b->chunky ? b->depth : 0;
    out->width = b->width, out->height = b->height;
    out->hardware = b->hardware;
    // A raster brush may still carry an image source, but only a vector brush passes it on to the
    // renderer.
    out->image_source = b->kind == BRUSHKIND_VECTOR ? b->image_source : nullptr;
    return 0;
}

int output_find(qmVmState *L, const qmidinfo *id, int, int bind, qmOutputTarget *t) {
    qmBrush *b = nullptr;
    const int flags = bind ? FB_MODIFY | FB_HARDWARE : FB_MODIFY | FB_NOVECTOR | FB_HARDWARE;
    if (int err = find_brush(L, id, &b, flags)) return err;
    t->record = b;
    t->set = qmImageSet{b->bitmap, b->mask, b->alpha, b->chunky};
    // The slots are addresses of the brush's own fields, so a plane stored through them lands in
    // the brush itself, while the set above holds the pointers as they were at lookup.
    t->mask_slot = &b->mask;
    t->alpha_slot = &b->alpha;
    t->palette = b->palette;
    t->width = b->width, t->height = b->height, t->depth = b->depth;
    t->video = b->bitmap && b->bitmap->video;
    return 0;
}

// Copies one byte per pixel, so x is a plain byte offset and width a byte count. The rectangle is
// not checked here: callers must clip it to the source first. On success the caller owns the new
// plane; on failure out is null.
int copy_plane_rect(qmBitmap *src, int x, int y, int width, int height, qmBitmap **out) {
    *out = alloc_alpha(width, height, 1, nullptr, 0);
    if (!*out) return ERR_ALLOCALPHA;
    uint8_t *sb = nullptr, *db = nullptr;
    int sbpr = 0, dbpr = 0;
    void *st = lock_plane(src, &sb, &sbpr, 0);
    // The target is locked only once the source is, so a null dt covers both failures and st tells
    // whether the source still has to be unlocked.
    void *dt = st ? lock_plane(*out, &db, &dbpr, 1) : nullptr;
    if (!dt) {
        if (st) unlock_plane(st);
        free_alpha(*out);
        *out = nullptr;
        return ERR_LOCKBMAP;
    }
    // Rows advance by each plane's own bytes per row: with y 2, x 5 and a source stride of 64, row
    // 1 starts at byte 3 * 64 + 5 = 197.
    for (int r = 0; r < height; ++r)
        std::memcpy(db + int64_t(r) * dbpr, sb + int64_t(y + r) * sbpr + x, size_t(width));
    unlock_plane(dt);
    unlock_plane(st);
    return 0;
}

// The image sources' builder of brush images: destination is the qmImageSet to fill, brush_arg the
// brush whose transparent colour makes the mask (or null). The alpha channel stays the caller's.
int build_images(qmVmState *, void *brush_arg, void *destination, const uint32_t *pixels, int width,
                 int height, int rowlength, void *) {
    if (!destination) return 0;
    auto *set = static_cast<qmImageSet *>(destination);
    const auto *b = static_cast<const qmBrush *>(brush_arg);
    // -1 means no mask is built. That holds for no brush, a brush without a transparent colour,
    // and a palette brush.
    const int transparent =
        b && b->transparent_colour != BRUSH_NOCOLOR && !b->chunky ? int(b->transparent_colour) : -1;
    return argb_to_bitmap_parts(pixels, transparent, width, height, rowlength, nullptr, 0, &set->bitmap,
                                transparent != -1 ? &set->mask : nullptr, nullptr);
}

// A brush holding a private copy of what the layer at that position of the current picture shows
// now: the part of a brush or picture part layer, the frame index - 1 of an anim layer. The layer
// itself is left as it is.
int layer_picture_to_brush(qmVmState *L, int position, int index, qmidinfo *id) {
    // The target id is dealt with before the layer is looked up, so a bad position or frame is
    // reported only after this step.
    if (int err = free_brush_for_new(L, id)) return err;
    qmLayer *layer = layer_by_pos(layers_current_bgpic(), position);
    if (!layer || !layer->shown_state) return ERR_LAYERRANGE;
    // Frames count from 1 here and from 0 in the call below: index 3 asks for frame 2. Other
    // content passes -1 and ignores index.
    if (layer->content_type == OBJ_ANIM && index < 1) return ERR_ANIMFRAME;
    qmLayerState *s = layer->shown_state;
    qmImageSet set = {};
    const uint32_t *palette = nullptr;
    int depth = 0, pen = -1, w = 0, h = 0;
    const int frame = layer->content_type == OBJ_ANIM ? index - 1 : -1;
    if (int err = layer_get_image(L, layer, s, frame, LAYERIMAGE_FILTERED | LAYERIMAGE_TRANSFORMED, &set,
                                  &palette, &depth, &pen, &w, &h))
        return err;
    // the filtered cache holds just the part; every other set of a part layer is the whole object
    const bool filtered = set.bitmap == s->filtered.bitmap && set.alpha == s->filtered.alpha &&
                          set.chunky == s->filtered.chunky && set.mask == s->filtered.mask;
    const bool part = layer->content_type == OBJ_BRUSHPART || layer->content_type == OBJ_BGPICPART;
    int x = 0, y = 0;
    // The whole object was returned, so the rectangle moves to the part. A part at 32,16 of size
    // 20 by 10 reads columns 32 to 51 and rows 16 to 25.
    if (part && !filtered) x = s->part_x, y = s->part_y, w = s->width, h = s->height;
    // never read beyond the planes, whatever the state's size says
    for (const qmBitmap *p : {set.bitmap, set.mask, set.alpha, set.chunky})
        if (p) w = std::min(w, p->width - x), h = std::min(h, p->height - y);
    // The clamp above can leave nothing: in a plane 100 wide, x 90 with width 20 becomes width 10,
    // but x 120 becomes -20 and is refused.
    if (w <= 0 || h <= 0 || x < 0 || y < 0) return ERR_WRONGUSAGE;

    qmBrushParts p = {};
    // Until new_brush_node succeeds, the copied planes and palette belong to this function, so
    // each failure after the first allocation must go through here.
    auto fail = [&](int code) {
        free_image_parts(&p.bitmap, &p.mask, &p.alpha, &p.chunky, nullptr);
        qmos_free(p.palette);
        return code;
    };
    p.width = w, p.height = h, p.source_row_length = w;
    p.transparent_colour = BRUSH_NOCOLOR;
    if (!set.bitmap && !set.chunky) {
        // an alpha-only picture: its colour over the whole rectangle
        if (!set.alpha) return ERR_WRONGUSAGE;
        if (!(p.bitmap = alloc_bitmap(w, h, 0, nullptr))) return ERR_BITMAP;
        // Without colour planes the pen is itself the RGB colour; a negative pen gives black.
        fill_bitmap_rect(p.bitmap, 0, 0, w, h, pen >= 0 ? uint32_t(pen) & 0xFFFFFF : 0);
        if (int err = copy_plane_rect(set.alpha, x, y, w, h, &p.alpha)) return fail(err);
        p.depth = 32;
    } else {
        if (int err = copy_image_set(set.bitmap, set.mask, set.alpha, set.chunky, palette, x, y, w, h, 0, 0,
                                     nullptr, nullptr, &p.bitmap, &p.mask, &p.alpha, &p.chunky, &p.palette))
            return fail(err);
        if (p.chunky) {
            // A depth outside 1 to 8 cannot describe palette pixels and becomes 8.
            p.depth = depth >= 1 && depth <= 8 ? depth : 8;
            p.transparent_colour = pen >= 0 ? uint32_t(pen) : BRUSH_NOCOLOR;
        } else {
            p.depth = (p.mask || p.alpha) ? 32 : 24;
            // The mask came from the layer and not from one known colour, so a marker takes the
            // place of the transparent colour.
            if (p.mask) p.transparent_colour = BRUSH_LAYER_MASK_MARKER;
        }
    }
    if (int err = new_brush_node(id, &p, nullptr)) return fail(err);
    return 0;
}

} // namespace

// A rectangle covering the whole source returns the input pointers themselves, with the source's
// row length. Any other returns a new buffer, packed at width pixels per row, for the caller to
// free with qmos_free. The caller must therefore compare the result with its input before freeing
// it or choosing a row length.
int crop_argb(void *alpha, const uint32_t *argb, int x, int y, int width, int height, int source_width,
              int source_height, int source_row_length, uint32_t **out_argb, void **out_alpha) {
    *out_argb = const_cast<uint32_t *>(argb);
    if (out_alpha) *out_alpha = alpha;
    if (x == 0 && y == 0 && width == source_width && height == source_height) return 0;
    // The sums are made in 64 bits so that a huge x cannot wrap past the test. With a source 100
    // wide, x 90 and width 20 give 110 and fail.
    if (x < 0 || y < 0 || width <= 0 || height <= 0 || int64_t(x) + width > source_width ||
        int64_t(y) + height > source_height || !image_size_ok(width, height))
        return ERR_MEM;
    auto *buf = static_cast<uint32_t *>(qmos_alloc(int(int64_t(width) * height * 4), 0));
    if (!buf) return ERR_MEM;
    for (int r = 0; r < height; ++r)
        std::memcpy(buf + int64_t(r) * width, argb + int64_t(y + r) * source_row_length + x,
                    size_t(width) * 4);
    qmBitmap *cut = nullptr;
    if (alpha) {
        if (int err = copy_plane_rect(static_cast<qmBitmap *>(alpha), x, y, width, height, &cut)) {
            qmos_free(buf);
            return err;
        }
    }
    *out_argb = buf;
    if (out_alpha) *out_alpha = cut;
    return 0;
}

// Builds the planes of brushes that so far have only an image source. An error ends the walk, but
// brushes already built stay built and are skipped by the first test when it is called again.
int realize_pending_brushes(qmVmState *, int forget_hardware, int defer_hardware) {
    const bool video_memory = video_bitmap_caps(0x8) & 0x8;
    for (qmBrush *b = brush_list; b; b = b->next) {
        if (b->bitmap || b->chunky || !b->image_source) continue;
        // Without video memory, or when told to forget it, the brush goes on as an ordinary memory
        // brush.
        if (b->hardware && (forget_hardware || !video_memory)) b->hardware = 0;
        // an adapter that keeps video bitmaps across display changes gets the brush later
        if (b->hardware && defer_hardware && (video_bitmap_caps(0x20) & 0x20)) continue;
        const auto *pixels = static_cast<const uint32_t *>(image_source_pixels(b->image_source));
        int sw = 0, sh = 0;
        image_source_size(b->image_source, &sw, &sh);
        if (!pixels) return ERR_MEM;
        const int transparent = b->transparent_colour == BRUSH_NOCOLOR ? -1 : int(b->transparent_colour);
        displayarrayinfo *display = nullptr;
        if (b->hardware) {
            // Bit 1 records a transparent colour and bit 2 an alpha channel, so both give 3. The
            // depth below and a later restore rely on this, since a video bitmap has no separate
            // mask or alpha plane here.
            b->hardware_parts = (transparent != -1 ? 1 : 0) | (b->pending_alpha ? 2 : 0);
            if (int err = display_for_hardware(b->display_id, &display)) return err;
        }
        // A crop size of 0 means the full side of the source: crop_width 0 on a source 640 wide
        // gives 640.
        const int cw = b->crop_width ? b->crop_width : sw, ch = b->crop_height ? b->crop_height : sh;
        uint32_t *cut = nullptr;
        if (int err = crop_argb(nullptr, pixels, b->crop_x, b->crop_y, cw, ch, sw, sh, b->source_row_length,
                                &cut, nullptr))
            return err;
        qmBitmap *bm = nullptr, *mask = nullptr, *alpha = nullptr;
        // A cut buffer is packed at cw pixels per row; uncut pixels keep the source's row length.
        const int ppr = cut == pixels ? b->source_row_length : cw;
        int err = 0;
        if (display) {
            unsigned flags = b->pending_alpha ? unsigned(ARGB_VIDEO_HANDED) : 0u;
            if (b->smooth_scale) flags |= ARGB_VIDEO_SMOOTH;
            int fallback = 0;
            err = argb_to_video_bitmap(cut, flags, b->pending_alpha ? -1 : transparent, cw, ch, ppr, display,
                                       &bm, nullptr, &fallback);
        }
        // Also reached when the video attempt reports no error but yields no bitmap, so the brush
        // then falls back to memory.
        if (!err && !bm)
            err = argb_to_bitmap_parts(cut, transparent, cw, ch, ppr, nullptr,
                                       b->pending_alpha ? ARGB_PARTS_ALPHA : 0, &bm, &mask, &alpha);
        // Freed before the error test, so a failed conversion does not leak the cut copy.
        if (cut != pixels) qmos_free(cut);
        if (err) return err;
        b->bitmap = bm, b->mask = mask, b->alpha = alpha;
        b->width = cw, b->height = ch;
        b->source_row_length = cw;
        // The bitmap actually made decides, not the one asked for: a memory bitmap clears the
        // hardware state.
        if (bm->video) {
            b->display = display;
            b->display_id = display->header.id;
        } else {
            b->hardware = 0, b->hardware_parts = 0;
        }
        b->depth = (mask || alpha || b->hardware_parts) ? 32 : 24;
        // A vector brush in memory keeps its source, which render_find hands out. The others need
        // only their pixels from now on, and a vector brush in video memory becomes a raster one.
        if (b->kind == BRUSHKIND_RASTER || b->hardware) {
            b->kind = BRUSHKIND_RASTER;
            image_source_release(b->image_source);
            b->image_source = nullptr;
        }
    }
    return 0;
}

// Moves the pixels of this display's video brushes into memory the brush owns. The hardware flag
// and hardware_parts stay set, because restore_hardware_brushes reads them to rebuild the brush.
int save_display_hardware_brushes(void *display) {
    for (qmBrush *b = brush_list; b; b = b->next) {
        if (!b->hardware || b->display != display || !b->bitmap || b->saved_pixels) continue;
        int format = 0;
        uint32_t *argb = nullptr;
        if (int err = read_bitmap_argb(b->bitmap, 0, 0, b->width, b->height, &format, &argb)) return err;
        b->saved_pixels = argb;
        free_bitmap(b->bitmap);
        b->bitmap = nullptr;
        // With the display cleared, free_display_hardware_brushes no longer matches this brush, so
        // it outlives its display.
        b->display = nullptr;
    }
    return 0;
}

// Rebuilds every saved brush on the given display, whichever display it came from. A null display
// or missing video memory turns them into memory brushes.
int restore_hardware_brushes(void *display) {
    for (qmBrush *b = brush_list; b; b = b->next) {
        if (!b->saved_pixels) continue;
        // the transparency went into the words' alpha bytes when the pixels were saved
        const bool see_through = b->hardware_parts != 0;
        qmBitmap *bm = nullptr, *alpha = nullptr;
        int err = 0;
        if (b->hardware && display && (video_bitmap_caps(0x8) & 0x8)) {
            unsigned flags = see_through ? unsigned(ARGB_VIDEO_HANDED) : unsigned(ARGB_VIDEO_OPAQUE);
            if (b->smooth_scale) flags |= ARGB_VIDEO_SMOOTH;
            int fallback = 0;
            err = argb_to_video_bitmap(b->saved_pixels, flags, -1, b->width, b->height, b->width, display,
                                       &bm, nullptr, &fallback);
        }
        if (!err && !bm)
            err = argb_to_bitmap_parts(b->saved_pixels, -1, b->width, b->height, b->width, nullptr,
                                       see_through ? ARGB_PARTS_ALPHA : 0, &bm, nullptr, &alpha);
        if (err) return err;
        b->bitmap = bm, b->alpha = alpha;
        if (bm->video) {
            b->display = display;
            b->display_id = static_cast<displayarrayinfo *>(display)->header.id;
        } else {
            // a memory brush keeps a mask as an alpha channel of 0 and 255
            b->hardware = 0, b->hardware_parts = 0, b->display = nullptr, b->display_id = {};
            if (alpha && b->transparent_colour == BRUSH_MASK_MARKER) b->transparent_colour = BRUSH_NOCOLOR;
        }
        // Released only once the new bitmap is in place; after an error the saved pixels remain
        // for another attempt.
        qmos_free(b->saved_pixels);
        b->saved_pixels = nullptr;
    }
    return 0;
}

void free_display_hardware_brushes(qmVmState *L, void *display) {
    for (qmBrush *b = brush_list, *next; b; b = next) {
        next = b->next;
        if (!b->hardware || b->display != display) continue;
        // The id is copied because the original lies inside the record being freed, just as next
        // is read beforehand.
        const qmidinfo id = b->header.id;
        free_brush(L, &id, 0);
    }
}

int convert_to_brush(qmVmState *L, int type, const qmidinfo *source, qmidinfo *id, int index, int flag) {
    // The target id is cleared for the new brush before the source is copied, so a brush cannot be
    // converted onto its own number.
    if (type == OBJ_BRUSH && !id->handle && source->id == id->id && !source->handle) return ERR_WRONGUSAGE;
    if (type == OBJ_BRUSH) {
        qmBrush *src = nullptr;
        if (int err = find_brush(L, source, &src, FB_HARDWARE)) return err;
        // The lookup accepts hardware brushes so that they get this error of their own. It comes
        // before the target is touched.
        if (src->hardware) return ERR_HWBRUSH;
        if (int err = free_brush_for_new(L, id)) return err;
        return copy_brush(src, L, id, 0, 0, nullptr, nullptr);
    }
    if (type == OBJ_BGPIC) {
        qmBGPic *pic = nullptr;
        if (int err = find_bgpic(L, source, &pic, 0)) return err;
        if (int err = free_brush_for_new(L, id)) return err;
        qmBrushParts p = {};
        auto fail = [&](int code) {
            free_image_parts(&p.bitmap, &p.mask, &p.alpha, &p.chunky, nullptr);
            qmos_free(p.palette);
            qmos_free(p.cycle_ranges);
            return code;
        };
        // The logical picture is copied, with its logical size, along with private copies of the
        // palette and colour cycling ranges.
        const qmImageSet &s = pic->logical;
        int err = copy_image_set(s.bitmap, s.mask, s.alpha, s.chunky, pic->palette, 0, 0, pic->logical_width,
                                 pic->logical_height, 0, 0, nullptr, nullptr, &p.bitmap, &p.mask, &p.alpha,
                                 &p.chunky, &p.palette);
        if (err) return fail(err);
        if ((err = cycle_ranges_copy(pic->cycle_ranges, pic->cycle_count, &p.cycle_ranges, &p.cycle_count)))
            return fail(err);
        p.width = pic->logical_width, p.height = pic->logical_height;
        p.depth = pic->depth;
        p.transparent_colour = uint32_t(pic->transparent_pen);
        if ((err = new_brush_node(id, &p, nullptr))) return fail(err);
        return 0;
    }
    if (type == OBJ_ANIM) {
        if (!brush_hooks.anim_convert_to_brush) return ERR_WRONGUSAGE;
        return brush_hooks.anim_convert_to_brush(L, source, id, index);
    }
    if (type == OBJ_SPRITE) {
        if (!brush_hooks.sprite_convert_to_brush) return ERR_WRONGUSAGE;
        return brush_hooks.sprite_convert_to_brush(L, source, id, index);
    }
    if (type == OBJ_VECTORPATH) {
        if (!brush_hooks.paths_convert_to_brush) return ERR_WRONGUSAGE;
        return brush_hooks.paths_convert_to_brush(L, id, index);
    }
    if (type == OBJ_LAYER) {
        if (!brush_hooks.layer_convert_to_brush) return ERR_WRONGUSAGE;
        // Only the number of the source id is passed on; the hook takes it as the layer's
        // position.
        return brush_hooks.layer_convert_to_brush(L, source->id, index, id);
    }
    if (type == OBJ_TEXTOBJECT) return text_object_to_brush(L, source, id);
    if (type == OBJ_ICON) return icon_to_brush(L, source, id, index, flag);
    return ERR_WRONGUSAGE;
}

// Until this has run, the other subsystems cannot reach these functions through their hooks, and
// converting a layer fails with ERR_WRONGUSAGE unless something else has set that hook.
void brush_install_services() {
    brush_install_host_services();
    render_lookups.find_brush = render_find;
    output_hooks.find_brush = output_find;
    layer_services.purge[0] = sweep_freed_brushes; // PURGE_BRUSHES
    open_display_services.realize_brushes = realize_pending_brushes;
    open_display_services.save_hardware_brushes = save_display_hardware_brushes;
    open_display_services.restore_hardware_brushes = restore_hardware_brushes;
    open_display_services.free_hardware_brushes = free_display_hardware_brushes;
    image_host_hooks.build_images = build_images;
    brush_hooks.layer_convert_to_brush = layer_picture_to_brush;
}
