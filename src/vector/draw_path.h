// Drawing paths: measuring through the vector engine, coverage passes for fill, border and shadow,
// colouring, and drawing onto the output device, into a new vector-path layer, into the layer being
// re-rendered, or into images for a caller; the choice of engine; shapes drawn as temporary paths.
#pragma once
#include <cstdint>

#include "layers/layer_content.h"
#include "quillmere/qmplugin.h"
#include "vector/paths.h"

struct displayarrayinfo;
struct qmBGPic;
struct qmDrawOptions;
struct qmDrawTags;
struct qmVmState;

// The state a vector-path layer keeps, and the unit draw_path draws.
struct qmPathLayerState {
    qmLayerState head;
    uint8_t *buffer; // borrowed by DrawPath; owned by layers
    int64_t capacity;
    qmPathStyle style;
    uint32_t colour;            // 0xAARRGGBB, top byte a transparency level
    const qmPluginInfo *engine; // null: the built-in engine
};

// The images draw_path hands back instead of drawing.
struct qmPathImage {
    // the output the images are made for (its pens and palette for a palette target, else RGB with an
    // alpha channel); ignored when use_current_output is set
    displayarrayinfo *target_display = nullptr;
    const qmBGPic *target_picture = nullptr;
    qmImageSet images = {}; // bitmap and alpha, or palette pixels
    uint32_t *palette = nullptr;
    int transparent_pen = -1;
    int offset_x = 0, offset_y = 0; // of the fill box inside the image
    int width = 0, height = 0;
    int outline_only = 0;              // in: the path was not filled
    int use_current_output = 0;        // in: make the images for the current output device instead
    double origin_x = 0, origin_y = 0; // with a transform: the top-left of the transformed extents
};

// Layer-engine flags of draw_path.
enum : int {
    DRAWPATH_NO_DRAW = 0x1,
    DRAWPATH_INSERTED = 0x2,
    DRAWPATH_RECREATE = 0x8,
    DRAWPATH_REDRAW = 0x10,
    DRAWPATH_SCALED_OFFSET = 0x40, // the image's offset from the position is in display pixels
    DRAWPATH_EFFECTS = 0x400,
};

// The current engine of new paths, text and queries.
extern const qmPluginInfo *current_vector_engine;
// ForcePathUse: nonzero while the draw library's shapes go through temporary paths.
extern int force_path_use;

// "default" (any case) is the built-in engine; another name (".qmp" added unless it ends so) the
// first loaded plug-in of that file name with the VECTOR capability. Null when none.
const qmPluginInfo *find_vector_engine(const char *name);
bool is_inbuilt_vector_engine(const qmPluginInfo *engine);
// The engine (null: the built-in one) measures and draws in pixel boxes with the offsets of the
// built-in engine (its VECTOR extension flag 1).
bool measures_in_layout1(const qmPluginInfo *engine);

// The style record an engine reads.
qmVectorStyle vector_style_of(const qmPathStyle *style, int antialias);

// 0 or an error code (1394, 1396, 1000, 1646, 1648, 1522, 1564, 1152, 1470, and the errors of the
// output binding, option parsing and layer creation). layer and position: the layer re-rendered
// (DRAWPATH_REDRAW) or the insert position (DRAWPATH_RECREATE).
int draw_path(qmVmState *L, qmLayer *layer, int position, int x, int y, qmPathLayerState *state,
              int palette_mode, const qmDrawOptions *options, qmDrawTags *tags, int flags, qmPathImage *image,
              int options_index);

// One DrawPath of the engine into the plane (cleared by the caller), with the first and second
// offset pairs: 1 on success, 0 on the engine's failure, or -1152 when the plane cannot be locked.
int render_path_coverage(const qmPathLayerState *state, int filled, int line_width, const double *matrix,
                         const double offsets[4], qmBitmap *plane, int width, int height, int antialias);

// What DrawPath draws: the path's buffer (borrowed) with the current vector settings, the current draw
// state, the colour and the current engine.
qmPathLayerState path_state_now(const qmPath *path, uint32_t colour);

// The draw library's shape (kind 14, 15, 16, 27, 31) as a temporary path (draw_hooks.shape_as_path).
int draw_shape_as_path(qmVmState *L, int kind, int x, int y, uint32_t colour, int options_index,
                       const int *ints, int int_count, const qmOutlinePoint *points, int point_count);

// GetPathExtents of the state's buffer through its engine, no offset: left, top, right, bottom (left
// as they were when the engine measures nothing).
void path_extents(const qmPathLayerState *state, int filled, int line_width, const double *matrix,
                  double out[4]);

// The border (edge) image of a vector-path layer: the path stroked at twice the border size in the
// colour (level 255 - the given level), with its offset against the layer's image, made for the
// layer's output (display and picture) and for the layer's state (layer_state: on a layer-scaled
// display a shown state of its own is at the display's scale, the others and null at the picture's).
// 0 or draw_path's error; out->outline_only tells whether the path was unfilled.
int path_layer_border(qmVmState *L, const qmLayer *layer, const qmPathLayerState *state, uint32_t colour,
                      int pen, int level, int border_size, displayarrayinfo *display, const qmBGPic *picture,
                      qmPathImage *out, const qmLayerState *layer_state = nullptr);

// The corners of the box about its anchor through the matrix; any out pointer may be null.
void transformed_box_bounds(double x, double y, double width, double height, double anchor_x, double anchor_y,
                            const double m[4], double *ox, double *oy, double *ow, double *oh);

// Serves vector-path layers through the layer engine's tables and the composition's path slots.
void path_layers_install();
// A new layer's path state: its tail (buffer and dashes) is this module's to free.
void path_tail_adopt(qmPathLayerState *state);
