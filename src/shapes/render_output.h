// Shared by the shape and line renderers: the work images of one rendering and the step that draws
// them, inserts them as a new layer or stores them in the layer being redrawn.
#pragma once
#include <cstdint>

#include "layers/layer_content.h"
#include "shapes/coverage.h"
#include "shapes/renderer.h"

struct qmShapeWork {
    qmImageSet set = {};
    uint32_t *palette = nullptr;
    int transparent_pen = -1;
    int depth = 8; // of palette pixels
    // what a pen plane's pens are drawn with instead of levels
    int shape_level = 0, shadow_level = 0, border_level = 0;
    ~qmShapeWork() { release(); }
    void release();
    void hand_over() { set = {}, palette = nullptr; }
};

// Pens, or an RGB bitmap with an alpha channel, or (alpha_only) an alpha channel alone, of width x
// height. 0, 1000, 1522, 1564, 1646, 1648 or the texture lookup's error.
int make_shape_work(qmVmState *L, const qmShapeRequest *r, int width, int height, int alpha_only, int flags,
                    qmShapeWork *work);
// The same for the given target display and picture instead of the current output device.
int make_shape_work_for(qmVmState *L, const qmShapeRequest *r, int width, int height, int alpha_only,
                        int flags, displayarrayinfo *display, const qmBGPic *picture, qmShapeWork *work);

// Opaque hard-edged images drawn into RGB pixels with an alpha channel keep a 1-bit mask instead.
// 0 or 1565.
int shape_work_to_mask(qmShapeWork *work);

// The output step: r's shapex, shapey, area size and layer fields say where. deferred: no images, the
// layer engine renders the transformed shape. 0 or an error code.
int shape_output(qmVmState *L, qmShapeRequest *r, qmShapeWork *work, int deferred, int flags);

// A part of a drawn area: its top-left in the area and its size.
struct Cut {
    int x, y, w, h;
};
// Whether an area of w x h pixels is cut to the target when it is drawn straight into the output
// device (see shape_cut_area).
bool cut_area_large(int64_t w, int64_t h);
// The part of an area of area->w x area->h, drawn with its top-left at (x, y) of the current output
// device, that lies on the device's target (16 pixels wider on each side, so that the edges of the cut
// masks stay clear of what shows); false when none of it does.
bool on_target(const displayarrayinfo *display, int64_t x, int64_t y, Cut *area);
// The part of a plane of w x h, laid at (x, y) of a drawn area whose work images hold only the part
// cut (cut_down: the area was cut), that can land on those images at its place or up to reach pixels
// from it (a shadow's offset): in the plane's own pixels. The whole plane when the area was not cut;
// a 1 x 1 corner when nothing of it lands.
Cut plane_part(const Cut &cut, bool cut_down, int x, int y, int w, int h, int reach);

// How far a shadow lies from its shape in each SHDW* direction.
void shape_shadow_offset(int direction, int size, int *dx, int *dy);

// The plain-box shortcut: the prepared box r whose area starts at (x, y) on the target, drawn as
// rectangles straight into the output device. -1 when it cannot be taken here (the general route
// draws it), else 0 or an error code.
int plain_box_direct(qmVmState *L, const qmShapeRequest *r, int x, int y, int flags);
// A direct one-pixel line job of the line clipped to the rectangle (x, y, width, height); false when
// nothing of it is left.
bool thin_line_job(int x1, int y1, int x2, int y2, int x, int y, int width, int height, uint32_t colour,
                   qmCoverageJob *job);
// A thin plain opaque line straight into a plain display's back buffer and onto its screen. -1 when
// the display needs the general route, else 0.
int thin_line_on_display(int x1, int y1, int x2, int y2, uint32_t colour);

// While the layer engine redraws a shape layer: the state the images go to and the rectangle the
// layer covered before.
void shape_redraw_begin(qmLayerState *target, qmLayerRect *rect);
void shape_redraw_end();
// A new layer's shape state: its tail is this library's to free.
void shape_tail_adopt(qmShapeLayerState *state);
