// Layers of a background picture: the layer record with its three states (source, logical, shown,
// which may be one record), the per-picture list with positions, names and groups, creation and
// freeing of layers, the deferred purge of objects layers showed, and the damage list that brings
// layer changes to the display.
#pragma once
#include <cstdint>

#include "display/display.h"
#include "display/picture.h"
#include "draw/draw_image.h"
#include "draw/draw_options.h"
#include "layers/damage.h"

struct qmImageSource;
struct qmBGPicButton;

constexpr int LAYER_NAME_MAX = 255;   // bytes, without the terminator
constexpr int LAYER_GROUP_SIZE = 256; // the group name field, terminator included

// Layer positions are ints: sums of positions and anchor offsets are made in 64 bits and held at the
// int range, so that positions near the limits cannot wrap.
inline int layer_coord(int64_t v) {
    return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : int(v);
}
// The truncated anchor offset of a size (0 for an anchor that is not a number).
inline int64_t layer_anchor_offset(int size, double anchor) {
    const double v = size * anchor;
    return v == v ? int64_t(v < -4e18 ? -4e18 : v > 4e18 ? 4e18 : v) : 0;
}

// One state of a layer: images and caches, the placement, and a tail by content type. The tails of
// text, shape and vector-path layers are records of their own libraries that begin with this head;
// every state is allocated zeroed with qmos_alloc and freed with qmos_free.
struct qmLayerState {
    qmImageSet images;      // the layer's own images; empty when they come from the source object
    qmImageSet transformed; // made by a transform or a display scale, or work images of the layer
    qmImageSet filtered;    // after the layer's filters
    qmBitmap *border_alpha, *border_chunky;
    qmBitmap *shadow_alpha, *shadow_chunky;
    qmImageSource *image_source; // a reference, released with the state
    uint32_t *palette;           // of images (256 ARGB words, owned)
    uint32_t *transformed_palette;
    uint32_t *filtered_palette;
    uint32_t *border_palette;
    int border_pen;
    qmClipRegion *clip;
    int clip_private; // clip is this state's own transformed copy
    int given_x, given_y;
    int basis_width, basis_height; // the untransformed size the anchor multiplies
    int x, y;                      // placed: top-left of the image in picture coordinates
    int anchored_x, anchored_y;
    int width, height;
    int border_x, border_y, border_width, border_height; // border image relative to x, y
    // tail of BRUSH, BRUSHPART, BGPICPART and VIDEO layers
    int part_x, part_y;
    // tail of ANIM layers
    int frame;
    int anim_words[2];
};

struct qmLayer {
    qmLayer *next, *previous; // the picture's list (a qmos_Node)
    int content_type;         // OBJ_ type id; OBJ_NOOBJECT: no content, never drawn
    qmidinfo source;          // the object whose images the layer shows
    qmidinfo creation_id;     // the id the layer was made for
    int hidden;
    int held_back;    // made while its picture was both shown and selected: not drawn yet
    int transparency; // 0 opaque .. 255 invisible
    int global_transparency;
    char *name; // owned, or null
    char group[LAYER_GROUP_SIZE];
    int whole_display_effect;
    int effect;
    int no_clip_transform;
    qmDrawOptions options;
    double anchor_x, anchor_y;
    qmShadowOptions shadow;
    int shadow_fade; // n > 0: faded to level n - 1
    qmBorderOptions border;
    int border_fade;
    qmFilterBlock filters;
    int geometric_filters;
    int has_filters; // a filter other than the geometric ones is enabled
    objectdatainfo *data;
    int palette_mode;
    int draw_pen;
    int dither_mode;
    int remap_override;
    int effect_direct;
    qmBGPicButton *button;
    uint32_t *own_palette; // 256 ARGB words, owned, or null
    int transparent_pen;
    int depth;
    qmLayerState *source_state, *logical_state, *shown_state;
};

// The distinct states of a layer, each once: source, logical when apart, shown when apart from both.
inline int layer_distinct_states(qmLayer *layer, qmLayerState *out[3]) {
    int n = 0;
    qmLayerState *s = layer->source_state, *l = layer->logical_state, *v = layer->shown_state;
    if (s) out[n++] = s;
    if (l && l != s) out[n++] = l;
    if (v && v != s && v != l) out[n++] = v;
    return n;
}

// The picture's layers from the back (head) to the front (tail).
// Content taken from an image object's pixels (brushes, their parts, anims, picture parts, videos).
inline bool layer_image_kind(int content_type) {
    return content_type == OBJ_BRUSH || content_type == OBJ_BRUSHPART || content_type == OBJ_BGPICPART ||
           content_type == OBJ_VIDEO || content_type == OBJ_ANIM;
}

// Content that a renderer draws (text objects, printed text, shapes and vector paths) rather than an
// image object's own pixels.
inline bool layer_rendered_kind(int content_type) {
    switch (content_type) {
    case OBJ_TEXTOBJECT:
    case OBJ_TEXTOUT:
    case OBJ_PRINT:
    case OBJ_BOX:
    case OBJ_CIRCLE:
    case OBJ_ELLIPSE:
    case OBJ_LINE:
    case OBJ_POLYGON:
    case OBJ_ARC:
    case OBJ_VECTORPATH: return true;
    default: return false;
    }
}

inline qmLayer *layer_first(qmBGPic *pic) {
    qmLayer *l = reinterpret_cast<qmLayer *>(pic->layers.head);
    return l && l->next ? l : nullptr;
}
inline qmLayer *layer_following(qmLayer *layer) {
    qmLayer *n = layer->next;
    return n && n->next ? n : nullptr;
}
inline qmLayer *layer_last(qmBGPic *pic) {
    qmLayer *l = reinterpret_cast<qmLayer *>(pic->layers.tailpred);
    return l && l->previous ? l : nullptr;
}
inline qmLayer *layer_preceding(qmLayer *layer) {
    qmLayer *p = layer->previous;
    return p && p->previous ? p : nullptr;
}
// The picture whose list holds the layer, which need not be the current output's.
qmBGPic *layer_picture(qmLayer *layer);

// --- what other parts of the layer engine supply; an empty slot is passed over ---

enum : int { PURGE_BRUSHES = 1, PURGE_ANIMS = 2, PURGE_TEXTOBJECTS = 4, PURGE_BGPICS = 8, PURGE_VIDEOS = 16 };
enum : int { LAYER_PASS_LOGICAL = 0, LAYER_PASS_SHOWN = 1 };
enum : int {
    LAYER_VIDEO_PLAY,
    LAYER_VIDEO_STOP,
    LAYER_VIDEO_PAUSE,
    LAYER_VIDEO_RESUME,
    LAYER_VIDEO_SEEK,
    LAYER_VIDEO_VOLUME
};

struct qmLayerServices {
    // builds the logical or shown state of a layer; 0 or an error code
    int (*build_state)(qmVmState *L, qmLayer *layer, int pass, int has_filters, int no_damage);
    void (*rebuild_filter_cache)(qmVmState *L, qmLayer *layer);
    // builds the border cache of the state when missing; 1 with the border rectangle, 0 when none
    int (*border_image)(qmVmState *L, displayarrayinfo *display, qmBGPic *pic, qmLayer *layer,
                        qmLayerState *state, int *x, int *y, int *width, int *height);
    // the shadow of the layer is hard-edged palette pixels (it does not grow by the radius)
    int (*shadow_hard_edged)(qmVmState *L, displayarrayinfo *display, qmLayer *layer, qmLayerState *state);
    // the layer's image as composition draws it (Part of the composite redraw); 0 or an error code
    int (*get_image)(qmVmState *L, qmLayer *layer, qmLayerState *state, int frame, int flags, qmImageSet *set,
                     const uint32_t **palette, int *depth, int *transparent_pen, int *width, int *height);
    void (*stop_video)(qmVmState *L, qmLayer *layer);
    // PlayLayer and the other video commands on a video layer (a LAYER_VIDEO_ command, its value); 0 or
    // an error code
    int (*video_command)(qmVmState *L, qmLayer *layer, int command, int value);
    // InsertLayer of a video: its first picture as a new layer with the tags' insert position; 0 or an
    // error code
    int (*video_insert)(qmVmState *L, const qmidinfo *id, int x, int y, const qmDrawTags *tags);
    // a video layer was made again as a new record (old only names the gone one): its video's pictures
    // go to the new record
    void (*video_layer_replaced)(const qmLayer *old_layer, qmLayer *now);
    void (*delete_button)(qmVmState *L, qmBGPic *pic, qmLayer *layer);
    // the picture's layer buttons that point at from point at to
    void (*retarget_buttons)(qmBGPic *pic, qmLayer *from, qmLayer *to);
    // an async draw object draws into the layer; the layer is going
    int (*async_uses)(const qmLayer *layer);
    void (*async_layer_gone)(qmVmState *L, qmLayer *layer);
    int (*async_active)();
    // frees what a text, shape or path tail owns (not the record)
    void (*free_state_tail)(int content_type, qmLayerState *state);
    void (*free_clip_region)(qmClipRegion *clip);
    void (*release_image_source)(qmImageSource *source);
    // deferred objects of one PURGE_ kind freed when no layer shows them any more
    void (*purge[5])(qmVmState *L);
    void (*sweep_clip_regions)(qmVmState *L);
    // applies a style table (at the index) to a layer, adding PURGE_ kinds; 0 or an error code
    int (*apply_style)(qmVmState *L, qmLayer *layer, int table_index, int *purge_kinds);
    // resolves a special position (CENTER and the others) of an object of that size and anchor on the
    // current picture; a plain value comes back as it is
    int (*resolve_position)(int value, int size, double anchor, int vertical);
    // moves the end points of a LINE layer's state by the change of its given position
    void (*move_line)(qmLayer *layer, qmLayerState *state, int dx, int dy);
    // the picture's sprites count
    int (*has_sprites)(const qmBGPic *pic);
};
extern qmLayerServices layer_services;
// Points the runtime's and the draw options' layer lookups (by name, count) at this code.
void layers_install_lookups();

// --- the list ---

int layer_count(qmBGPic *pic);
// 1-based position from the back of the first layer named so (case-insensitive); 0 when none.
int layer_find_by_name(qmBGPic *pic, const char *name);
qmLayer *layer_by_pos(qmBGPic *pic, int n);
// Position in the current picture's list, -1 when not there.
int layer_index_of(const qmLayer *layer);
// The output kind as layers see it: 21 the display, 1 a selected picture, 3 a brush, 4 an anim frame,
// 22 a layer, 28 a mask, 30 an alpha channel; 0 without a current display.
int layers_output_kind(const displayarrayinfo *display);
// The picture drawing goes to: a selected picture, else the current display's; null when none.
qmBGPic *layers_current_bgpic();
// Some layer of the picture has one of the content types (a bit per type id below 64) and this source.
bool bgpic_layers_show(qmBGPic *pic, uint64_t type_bits, const qmidinfo *id);
// Layers of the picture with one of the content types that show from now show to.
void bgpic_layers_retarget(qmBGPic *pic, uint64_t type_bits, const qmidinfo *from, const qmidinfo *to);
// A layer position from a script argument: 0 or 1369, 1183.
int get_layer_arg(qmVmState *L, int index, qmBGPic *pic, int *position);
// One member per call of a layer or group argument; callers loop until the cursor is -1.
int layer_arg_next(int index, qmVmState *L, qmBGPic *pic, qmLayer **layer, int *cursor, int *group);
// The order of checks of every layer command: 1167, 1147, 1082, 1339, 1078 or 0.
int layer_precondition(const displayarrayinfo *display);
int layers_enable_check(displayarrayinfo *display);

// create_layer flags
enum : int {
    LAYER_HIDDEN = 1,
    LAYER_MAKE_SHOWN = 2,
    LAYER_CALLER_DAMAGE = 4,
    LAYER_REPLACE = 8,
    LAYER_KEEP_POSITIONS = 0x100,
    LAYER_KEEP_FILTERS = 0x200,
};

// Ownership of images and state passes to the call in every case: on failure they are freed.
int create_layer(qmVmState *L, int content_type, const qmidinfo *id, int x, int y, int width, int height,
                 const qmDrawOptions *options, qmDrawTags *tags, const qmImageSet *images, uint32_t *palette,
                 qmLayerState *state, int insert_pos, int flags, int depth, int transparent_pen,
                 qmLayer **out);
void layer_free(qmVmState *L, qmLayer *layer, int no_damage, int bounds[4], rectctrlinfo *list,
                int stop_video);
void layers_free_all(qmVmState *L, qmBGPic *pic, int purge, int delete_buttons);
int layer_remove_object(qmVmState *L, int content_type, const qmidinfo *id, int n, int no_damage,
                        int bounds[4]);
void layer_free_states(qmVmState *L, qmLayer *layer);
void layer_state_free(int content_type, qmLayerState *state);
void layer_state_free_images(qmLayerState *state);
void objects_purge_freed(qmVmState *L, int kinds);

// --- geometry ---

// The layer factors a state's images and places lie under: the display's for a shown state of its own
// (the layer-scaled images), 1 for the source and logical states, which are on the picture (what a
// snapshot of the display composes). The matrix form is the layer's transform followed by them.
void layer_state_factors(const displayarrayinfo *display, const qmLayer *layer, const qmLayerState *state,
                         double *sx, double *sy);
void layer_state_matrix(const displayarrayinfo *display, const qmLayer *layer, const qmLayerState *state,
                        double out[4]);
// Horizontal distance between the left edges of a w x h rectangle and of the same rectangle grown
// by the border on every side, both transformed about their centres.
int border_transform_offset(const double m[4], int width, int height, int border_size);
void layer_border_rect(qmVmState *L, displayarrayinfo *display, qmBGPic *pic, qmLayer *layer,
                       qmLayerState *state, int *x, int *y, int *width, int *height);
void layer_shadow_rect(qmVmState *L, displayarrayinfo *display, qmBGPic *pic, qmLayer *layer,
                       qmLayerState *state, int *x, int *y, int *width, int *height);
// The shown rectangle united with border and shadow.
void layer_bounds(qmVmState *L, qmLayer *layer, qmLayerState *state, int *x, int *y, int *width, int *height);
int layer_is_topmost(qmBGPic *pic, qmLayer *layer);

// --- damage of layers ---

void layer_add_damage(qmVmState *L, rectctrlinfo *list, qmLayer *layer, qmLayerState *state);
int layer_refresh(qmVmState *L, qmLayer *layer, int content_only);
// A drawing command made a plain top layer of the output picture: it appears at once, drawn straight
// onto a display that is the output, or with its bounds in the display's damage list while a picture
// is the output.
void layer_show_new_top(qmVmState *L, displayarrayinfo *display, qmBGPic *pic);

enum : int { LAYERPOS_NODAMAGE = 1, LAYERPOS_XREL = 2, LAYERPOS_YREL = 4, LAYERPOS_DIRECT = 8 };
// acc, when given, is {x, y, width, height} with width 0 for empty.
void layer_set_position(qmVmState *L, qmLayer *layer, int acc[4], int x, int y, int flags,
                        rectctrlinfo *list);
int layers_show_hide(qmVmState *L, int x, int y, int hide);
int layers_set_style_args(int count, qmVmState *L, int no_flush);
// x and y are picture coordinates as a script gives them; LAYER_KEEP_PLACE keeps the place.
enum : int { LAYER_KEEP_PLACE = 100000 };
int layer_set_pos_frame(qmVmState *L, qmLayer *layer, int x, int y, int frame, int no_flush);
