// The standard draw options that every drawing command accepts: the geometry record (scales, size,
// rotation, matrix, anchor), the appearance record (layer name and place, transparency, shadow,
// border, filters), the two program-wide templates every parse starts from, and the parser.
#pragma once
#include <cstdint>

#include "draw/layer_filters.h"

struct qmVmState;

enum : int {
    SHDWNORTH = 0,
    SHDWNORTHEAST = 1,
    SHDWEAST = 2,
    SHDWSOUTHEAST = 3,
    SHDWSOUTH = 4,
    SHDWSOUTHWEST = 5,
    SHDWWEST = 6,
    SHDWNORTHWEST = 7,
};

struct qmShadowOptions {
    int on;
    uint32_t color; // 0xAARRGGBB
    int pen;
    int size;      // distance in pixels, 0 or more
    int direction; // SHDW*
    double radius; // 1 or more
    double sigma;  // above 0
};

struct qmBorderOptions {
    int on;
    uint32_t color; // 0xAARRGGBB
    int size;       // 1 or more when on
    int pen;
};

// Geometry. A source point (x, y), relative to the anchor, goes to (m0 x + m2 y, m1 x + m3 y).
struct qmDrawOptions {
    double matrix[4];
    double scalex, scaley;
    int width, height; // requested size in pixels, 0 = none
    double rotate;     // degrees, in the open range -360..360
    double transform[4];
    int has_transform; // the matrix is the "transform" the script gave
    int smoothscale;
    int rotated_scaled; // a rotation combined with a scale other than 1
    double anchorx, anchory;
};

constexpr int DRAW_NAME_SIZE = 256; // at most 255 bytes and a NUL

// Appearance. The tint lives in slot FILTER_TINT of the filter block.
struct qmDrawTags {
    char name[DRAW_NAME_SIZE];
    int hidden;
    int insertpos;    // 0 on top; 1 .. count a place in the layer list
    int transparency; // 0 opaque .. 255 invisible
    int globaltransparency;
    qmShadowOptions shadow;
    qmBorderOptions border;
    qmFilterBlock filters;
    int complex; // the object needs the layer path: it cannot be drawn straight on top
};

// Flags of parse_draw_options.
enum : int {
    DOPT_FROM_TEMPLATES = 0x01,
    DOPT_TABLE_REQUIRED = 0x02,
    DOPT_NO_SIZE = 0x04,
    DOPT_NO_ROTATE = 0x08,
    DOPT_SMOOTH_ON_ROTATE = 0x10,
};

// Sets the templates to their start values and points draw_defaults (runtime services) at them. The
// graphics library's opener calls it before any script runs; shutdown clears draw_defaults again.
void draw_options_module_init();
void draw_options_module_shutdown();

// The program-wide templates. Only SetDrawTagsDefault changes them (set_draw_tags_default).
const qmDrawOptions &draw_options_template();
const qmDrawTags &draw_tags_template();

// The number of layers on the current output's background picture, used for "insertpos". The layer
// code installs it; the default knows no layers.
extern int (*draw_options_layer_count)(qmVmState *L);

// {1, 0, 0, 1}.
void matrix_identity(double m[4]);

// Copies the templates (tags may be null), sets the requested size and, unless flag 0x10, the smooth
// default. Reads no options.
void init_draw_options(qmDrawOptions *options, qmDrawTags *tags, int target_width, int target_height,
                       int smooth_default, int flags);

// Fills options (and tags when given) from the option table at the stack index. Image width and height
// are the size of the object; target width and height a size the caller wants it drawn at (0 or the
// image size: none). Returns 0, 1055, 1140, 1370 or 1373 (or an error of the filter reader); the key
// readers raise their own errors. On an error the records are partly filled and must not be used.
int parse_draw_options(qmVmState *L, int index, int image_width, int image_height, int target_width,
                       int target_height, int smooth_default, qmDrawOptions *options, qmDrawTags *tags,
                       int flags);

// The shadow keys; nothing beyond "shadow" is read while the shadow is off. 0 or 1055.
int parse_shadow_options(qmVmState *L, int index, qmShadowOptions *shadow, int *found);
// "border", "bordercolor", "borderpen", "bordersize" and, with outline set, "edgecolor", "edgesize"
// and "outlinethickness". 0 or 1055 (border on with a size of 0 or less).
int parse_border_options(qmVmState *L, int index, int outline, qmBorderOptions *border, int *found);

// SetDrawTagsDefault: parses the table at the stack index over copies of the templates and, on
// success only, stores them back with the name emptied. 0 or the parse's error; the templates stay
// as they were on any error, raised ones included.
int set_draw_tags_default(qmVmState *L, int index);
