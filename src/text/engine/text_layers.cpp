// What text serves in the layer engine: layers of text objects, TextOut and Print rendered again into
// a state at the layer's options (so that scaled displays get sharp text at their size), the tails of
// the requests those layers own, a text object's images for conversion, the border images of text
// layers, and the purge of text objects freed while layers showed them.
#include <cstring>
#include <unordered_set>
#include <vector>

#include "display/display.h"
#include "engine/errcodes.h"
#include "gfx/blit.h"
#include "gfx/image_set.h"
#include "layers/composite.h"
#include "layers/content_dispatch.h"
#include "layers/layer_content.h"
#include "layers/layer_state.h"
#include "objects/output.h"
#include "os/qmos.h"
#include "text/engine/text_layers.h"
#include "text/engine/text_objects.h"

namespace {

// The requests that layer states of TextOut and Print are: only these carry a tail (the logical and
// shown states the layer engine derives are plain states of the same content type).
std::unordered_set<const qmLayerState *> &request_states() {
    // Holds addresses only and owns nothing, so each entry must be erased before its state is
    // freed. The local static is built on first use, whatever the start-up order.
    static std::unordered_set<const qmLayerState *> states;
    return states;
}

qmTextLayerStyle *request_of(qmLayer *layer) {
    // Text objects are looked up by the layer's source on each call, not cached in the layer, so
    // an object that can no longer be found yields null.
    if (layer->content_type == OBJ_TEXTOBJECT) {
        qmTextObject *t = nullptr;
        return find_text_object(nullptr, &layer->source, FTO_PENDING, &t) ? nullptr : t->request;
    }
    qmLayerState *s = layer->source_state;
    // The cast is valid only for tracked states, and it needs head to be the first member of
    // qmTextLayerStyle. A plain state has no request fields behind it, so reading them would run
    // past its end.
    return s && request_states().count(s) ? reinterpret_cast<qmTextLayerStyle *>(s) : nullptr;
}

// Lays out the layer's own request again at the given options and moves the resulting planes into
// the target state. Print layers use the print layout, with the wrap width as right margin. The
// request itself keeps its unscaled metrics.
int render_into_state(qmVmState *L, qmLayer *layer, qmLayerState *target, int x, int y,
                      const qmDrawOptions *options, qmLayerRect *, int) {
    qmTextLayerStyle *r = request_of(layer);
    if (!r) return ERR_WRONGUSAGE;
    // Pens or true colour follow the depth of the layer, not the current output, so a layer keeps
    // its kind of pixels when it is rendered again.
    qmTextTarget where{current_display, current_output_bgpic, layer->depth == 8, 0};
    qmTextImage img{};
    int scaled = 0;
    int err =
        text_render_scaled(L, r, 0, where, 1, layer->content_type == OBJ_PRINT, options, 0, &img, &scaled);
    if (!err) err = text_transform_image(&img, options, scaled, options ? options->smoothscale : 0);
    if (err) {
        text_image_free(&img);
        return err;
    }
    // The old images go only once the new ones are complete; after an error the target still shows
    // its previous content. From here on the state owns the planes and the palette.
    layer_state_free_images(target);
    target->images = {img.bitmap, img.mask, img.alpha, img.chunky};
    qmos_free(target->palette);
    target->palette = img.palette;
    target->width = img.width, target->height = img.height;
    // The image's place includes its origin, while the anchor stays at the text position: x 50
    // with origin_x -2 gives x 48 and anchored_x 50.
    target->x = x + img.origin_x, target->y = y + img.origin_y;
    target->anchored_x = x, target->anchored_y = y;
    return 0;
}

void free_tail(int, qmLayerState *state) {
    // States that were never tracked have no tail and are left alone. Erasing the entry first also
    // makes a second call for the same state do nothing.
    if (!request_states().erase(state)) return;
    auto *r = reinterpret_cast<qmTextLayerStyle *>(state);
    // Only the text and the tables are freed here; the state's images and its memory block are
    // not, unlike in text_layer_state_free.
    qmos_free(r->text);
    qmos_free(r->wrap_table);
    qmos_free(r->tab_record);
    r->text = nullptr;
    r->wrap_table = r->tab_record = nullptr;
}

// New copies of a text object's images at its size; palette pixels become RGB with a mask.
int object_images(qmVmState *L, qmLayer *layer, qmImageSet *out, int *width, int *height) {
    *out = {};
    qmTextObject *t = nullptr;
    if (int err = find_text_object(L, &layer->source, FTO_PENDING, &t)) return err;
    const int w = t->width, h = t->height;
    if (!t->images.chunky) {
        uint32_t *palette = nullptr;
        if (int err = copy_image_set(t->images.bitmap, t->images.mask, t->images.alpha, nullptr, nullptr, 0,
                                     0, w, h, 0, 0, nullptr, nullptr, &out->bitmap, &out->mask, &out->alpha,
                                     nullptr, &palette))
            return err;
    } else {
        // Palette pixels are converted through the object's palette. Transparency cannot survive
        // as a pen in RGB, so it moves into a new mask.
        out->bitmap = alloc_bitmap(w, h, 0, nullptr);
        if (!out->bitmap) return ERR_BITMAP;
        blit_chunky_to_bitmap(t->images.chunky, 0, 0, out->bitmap, 0, 0, w, h, t->palette, -1, nullptr);
        out->mask = alloc_mask(out->bitmap, w, h, 1, nullptr, 0);
        if (!out->mask) {
            free_image_parts(&out->bitmap, nullptr, nullptr, nullptr, nullptr);
            return ERR_MEM;
        }
        // The object's own mask takes precedence; without one, the transparent pen decides which
        // pixels are covered.
        if (t->images.mask)
            blit_mask(t->images.mask, 0, 0, out->mask, 0, 0, w, h, 0, nullptr, 0);
        else
            plane_to_mask(t->images.chunky, 0, 0, out->mask, 0, 0, w, h, 0, 0, t->transparent_pen);
    }
    *width = w, *height = h;
    return 0;
}

// Hands out the object's own planes and palette without copying, in contrast to object_images.
// They remain the object's property and must not be freed by the receiver.
int object_source(qmVmState *L, qmLayer *layer, qmImageSet *set, const uint32_t **palette, int *depth,
                  int *pen, int *width, int *height) {
    qmTextObject *t = nullptr;
    if (int err = find_text_object(L, &layer->source, FTO_PENDING, &t)) return err;
    *set = t->images;
    *palette = t->palette;
    *pen = t->images.chunky ? t->transparent_pen : -1;
    *depth = t->images.chunky ? 8 : 24;
    *width = t->width, *height = t->height;
    return 0;
}

// The coverage of an image set as bytes: a mask's bits as 255, an alpha channel's values, palette
// pixels other than the transparent pen as 255.
bool coverage_of(const qmImageSet &set, int pen, int w, int h, std::vector<uint8_t> &out) {
    out.assign(size_t(w) * size_t(h), 0);
    // Mask before alpha before palette pixels: an image with both mask and alpha counts as covered
    // by its mask alone. With none of them, the whole rectangle is covered.
    qmBitmap *plane = set.mask ? set.mask : set.alpha ? set.alpha : set.chunky;
    if (!plane) {
        std::fill(out.begin(), out.end(), 255);
        return true;
    }
    uint8_t *base;
    int bpr;
    void *token = lock_plane(plane, &base, &bpr, 0);
    if (!token) return false;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const uint8_t *row = base + int64_t(y) * bpr;
            // Mask bits run from the left, highest bit first: x 10 reads byte 1 with bit 0x20.
            uint8_t v = plane == set.mask    ? ((row[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0)
                        : plane == set.alpha ? row[x]
                                             : (row[x] != pen ? 255 : 0);
            out[size_t(y) * size_t(w) + size_t(x)] = v;
        }
    unlock_plane(token);
    return true;
}

// Draws with the layer's own border colour and size; without a display the border is made as an
// alpha channel.
int text_border(qmVmState *L, displayarrayinfo *display, qmLayer *layer, qmLayerState *state) {
    return layer_make_border_image(L, layer, state, layer->border.color, layer->border.size,
                                   display && display->work_pens);
}

} // namespace

// Takes the filtered and transformed image of the layer, grows its coverage by b on each side and
// stores the result in the state. Errors return before the state's old border is dropped.
int layer_make_border_image(qmVmState *L, qmLayer *layer, qmLayerState *state, uint32_t colour, int b,
                            int palette) {
    if (b <= 0 || b > 64) return ERR_WRONGUSAGE;
    qmImageSet set;
    const uint32_t *source_palette;
    int depth, pen, w, h;
    if (int err = layer_get_image(L, layer, state, -1, LAYERIMAGE_FILTERED | LAYERIMAGE_TRANSFORMED, &set,
                                  &source_palette, &depth, &pen, &w, &h))
        return err;
    // Computed in 64 bits, so the sum and the product cannot overflow before they are tested. A
    // width of 100 with b 3 gives 106. The product has its own limit: 20000 by 20000 passes both
    // side limits but is refused for exceeding 2^28 pixels.
    const int64_t bw = int64_t(w) + 2 * b, bh = int64_t(h) + 2 * b;
    if (w <= 0 || h <= 0 || bw > 32767 || bh > 32767 || bw * bh > (int64_t(1) << 28))
        return palette ? ERR_ALLOCCHUNKY : ERR_ALLOCALPHA;
    std::vector<uint8_t> cover, grown(size_t(bw) * size_t(bh));
    if (!coverage_of(set, pen, w, h, cover)) return ERR_MEM;
    // Soft edges are kept only where the output can hold them. A mask or palette output has no
    // partial coverage, so the hard square dilation is used.
    if (set.alpha && !set.mask && !palette)
        stamp_edge_image(cover.data(), w, h, w, b, 0, grown.data());
    else
        stamp_dilated(cover.data(), w, h, w, b, grown.data());
    qmBitmap *plane =
        palette ? alloc_chunky(int(bw), int(bh), 1) : alloc_alpha(int(bw), int(bh), 1, nullptr, 0);
    uint32_t *colours = palette ? static_cast<uint32_t *>(qmos_alloc(256 * sizeof(uint32_t), 1)) : nullptr;
    // Either allocation may have failed alone, so whichever succeeded is released here.
    if (!plane || (palette && !colours)) {
        if (plane) palette ? free_chunky(plane) : free_alpha(plane);
        qmos_free(colours);
        return palette ? ERR_ALLOCCHUNKY : ERR_ALLOCALPHA;
    }
    uint8_t *base;
    int bpr;
    void *token = lock_plane(plane, &base, &bpr, 1);
    if (!token) {
        palette ? free_chunky(plane) : free_alpha(plane);
        qmos_free(colours);
        return ERR_MEM;
    }
    const int border_pen = layer->border.pen & 255;
    for (int64_t y = 0; y < bh; y++)
        for (int64_t x = 0; x < bw; x++) {
            const uint8_t v = grown[size_t(y * bw + x)];
            base[y * bpr + x] = palette ? (v ? uint8_t(border_pen) : 0) : v;
        }
    unlock_plane(token);
    // Everything that can fail lies behind, so the old border is given up only when its
    // replacement is ready.
    layer_state_drop_border(state);
    if (palette) {
        colours[border_pen] = colour & 0xFFFFFF;
        state->border_chunky = plane;
        qmos_free(state->border_palette);
        state->border_palette = colours;
        state->border_pen = border_pen;
    } else {
        state->border_alpha = plane;
    }
    // The grown image reaches b pixels beyond the source on each side, so the source's top left
    // pixel lies at b, b inside it.
    state->border_x = b, state->border_y = b;
    state->border_width = int(bw), state->border_height = int(bh);
    return 0;
}

qmTextLayerStyle *text_layer_request(qmLayer *layer) {
    return layer ? request_of(layer) : nullptr;
}

// The key is the address of the head, the same pointer under which the layer engine knows the
// state. Tracking twice is harmless, as the set holds an address once.
void text_request_track(qmTextLayerStyle *request, bool owned) {
    if (owned)
        request_states().insert(&request->head);
    else
        request_states().erase(&request->head);
}

void text_layers_install() {
    // Static because its address is handed to the registry and must stay valid after this function
    // returns. All three kinds share the entry; request_of and free_tail tell them apart.
    static const qmLayerKindRenderer entry = {render_into_state, free_tail};
    for (int kind : {OBJ_TEXTOBJECT, OBJ_TEXTOUT, OBJ_PRINT})
        layer_kind_register(kind, &entry);
    layer_content_services.text_object_images = object_images;
    layer_content_services.text_object_source = object_source;
    layer_services.purge[2] = text_objects_purge_freed;
    composite_services.text_border = text_border;
}
