// A background-picture transition emulated on layers keeps its two pictures current: when the script
// changes the display's picture (or its layers) or the emulated picture during the effect, the old
// picture or the new image is composed again from it before the next frame is drawn.
#include <algorithm>
#include <cstdint>

#include "display/display.h"
#include "fx/transition.h"
#include "gfx/bitmap.h"
#include "gfx/blit.h"
#include "layers/composite.h"
#include "layers/layers.h"

namespace {

// A picture changed since it was last composed: its pixels were drawn into, or its layers changed.
bool picture_changed(const qmBGPic *pic) {
    return pic && (pic->modified || pic->layers_changed);
}

// The new image may be borrowed from the target layer or from a picture: it becomes the engine's own
// copy before anything is composed into it, so that the layer and the picture keep their pixels.
bool own_new_image(qmEffect *e) {
    const int w = e->width, h = e->height;
    if (e->chunky && !e->ownchunky) {
        qmBitmap *copy = alloc_chunky(w, h, 0);
        if (!copy) return false;
        blit_rect_copy(nullptr, e->chunky, 0, 0, nullptr, copy, 0, 0, w, h);
        e->chunky = copy, e->ownchunky = 1;
    }
    if (e->bitmap && !e->ownbitmap) {
        qmBitmap *copy = alloc_bitmap(w, h, 0, nullptr);
        if (!copy) return false;
        blit_rect_copy(e->bitmap, nullptr, 0, 0, copy, nullptr, 0, 0, w, h);
        e->bitmap = copy, e->ownbitmap = 1;
    }
    return true;
}

// The display's picture with its layers but without the target layer, under the effect area, into
// the old picture: the area the old picture was taken from when the effect began. False when no part
// of the area lies on the picture or memory ran out.
bool compose_behind(qmEffect *e, displayarrayinfo *d, qmBGPic *behind) {
    const int64_t gx = std::max(e->x, 0), gy = std::max(e->y, 0);
    const int64_t gw = std::min<int64_t>(int64_t(e->x) + e->width, behind->shown_width) - gx;
    const int64_t gh = std::min<int64_t>(int64_t(e->y) + e->height, behind->shown_height) - gy;
    if (gw <= 0 || gh <= 0) return false;
    // composition draws at the region's own place: a buffer reaching to the area's far corner
    qmBitmap *rgb = nullptr, *pens = nullptr;
    if (alloc_chunky_or_bitmap(int(gx + gw), int(gy + gh), e->oldchunky != nullptr, &rgb, &pens))
        return false;
    const int hidden = e->layer ? e->layer->hidden : 0;
    if (e->layer) e->layer->hidden = 1;
    const qmCompositeTarget t = {rgb, pens, behind->palette, behind->depth};
    composite_region(e->state, d, behind, &t, int(gx), int(gy), int(gw), int(gh), COMPOSE_LAYERS_ONLY);
    if (e->layer) e->layer->hidden = hidden;
    fx_blit_clipped(rgb, pens, int(gx), int(gy), rgb ? e->oldbitmap : nullptr, pens ? e->oldchunky : nullptr,
                    int(gx - e->x), int(gy - e->y), int(gw), int(gh), int(gx + gw), int(gy + gh), e->width,
                    e->height);
    free_image_parts(&rgb, nullptr, nullptr, &pens, nullptr);
    return true;
}

} // namespace

void fx_clear_changed(qmBGPic *pic) {
    if (pic) pic->modified = pic->layers_changed = 0;
}

int fx_redraw_behind(qmEffect *e, int bits) {
    displayarrayinfo *d = current_display;
    if (!d || e->width <= 0 || e->height <= 0) return 0;
    int done = 0;
    qmBGPic *behind = d->bgpic;
    if ((bits & 1) && picture_changed(behind)) {
        if ((e->oldbitmap || e->oldchunky) && compose_behind(e, d, behind)) done |= 1;
        fx_clear_changed(behind);
    }
    qmBGPic *emulated = e->bgpicemu ? e->emupic : nullptr;
    if ((bits & 2) && picture_changed(emulated)) {
        if (!e->bitmap && !e->chunky) {
            fx_clear_changed(emulated);
        } else if (own_new_image(e)) { // else tried again with the next frame
            const qmCompositeTarget t = {e->bitmap, e->chunky, e->palette, e->depth};
            composite_region(e->state, d, emulated, &t, 0, 0, e->width, e->height, COMPOSE_LAYERS_ONLY);
            fx_clear_changed(emulated);
            done |= 2;
        }
    }
    return done;
}
