// The output device of drawing commands: the output fields of the current display, the program-wide
// picture that drawing treats as its own (current_output_bgpic), selecting a brush, anim frame,
// background picture or layer (or only its mask or alpha channel) as target, binding the target's
// current images before the first draw, ending a selection, and the mask mode and alpha intensity.
#pragma once
#include "objects/bgpic.h"

struct displayarrayinfo;

extern qmBGPic *current_output_bgpic;
enum : int { SELMODE_NORMAL = 0, SELMODE_COMBO = 1, SELMODE_LAYERS = 2 };
extern int select_mode;
extern int select_combo_flags;

// What a brush, an anim frame or a layer gives as output target. The owning library fills it.
struct qmOutputTarget {
    void *record;
    qmImageSet set;
    qmBitmap **mask_slot; // the object's own mask and alpha slots, for bind
    qmBitmap **alpha_slot;
    uint32_t *palette;
    int width, height, depth;
    int video; // the bitmap is a video bitmap of the display adapter
};

// The brush, anim and layer libraries' part of selecting and binding. Each hook finds the target of
// its object type (for select: with the checks its Part names; kind 3, 28 or 30; frame as given)
// and answers with its current images. An empty hook: the object is not found (brushes 1174 or
// 1041, anims 1041, layers 1081).
struct qmOutputHooks {
    int (*find_brush)(qmVmState *L, const qmidinfo *id, int kind, int bind, qmOutputTarget *out);
    int (*find_anim)(qmVmState *L, const qmidinfo *id, int kind, int frame, int bind, qmOutputTarget *out);
    int (*find_layer)(qmVmState *L, const qmidinfo *id, int kind, int frame, int bind, qmOutputTarget *out);
    // a video target is prepared once for drawing into its mask or alpha channel
    void (*prepare_video)(qmBitmap *bitmap);
    // the layer engine: a selected layer target was drawn into (it checks an anim layer's current
    // frame against the selected one); the layers drawn into while a picture with layers was
    // selected (invalidated when asked) and the list emptied; the selection words of a picture's layers
    int (*layer_invalidate)(qmVmState *L, void *layer, int frame, int mask_or_alpha);
    void (*selection_layers_done)(qmVmState *L, displayarrayinfo *display, int invalidate);
    void (*bgpic_layers_unselect)(qmBGPic *pic);
    void (*damage_flush)(qmVmState *L, displayarrayinfo *display);
    // the picture images made anew from the loaded ones after drawing into them
    int (*bgpic_update_from_loaded)(qmVmState *L, qmBGPic *pic);
    // the double buffer of a display, made the output again
    void (*select_double_buffer)(displayarrayinfo *display, int through_adapter, int video);
};
extern qmOutputHooks output_hooks;

// select_output_device: type 1, 3, 4 or 22; kind 3, 28 or 30. 0 or an error code.
int select_output_device(qmVmState *L, int type, const qmidinfo *id, int kind, int frame, int mode,
                         int combo_flags);
// SelectBGPic in layers mode, after its checks: drawing commands add layers to the picture (output kind
// 1) until the selection ends. 0 or 1000 (the display's damage list).
int output_select_picture_layers(qmVmState *L, displayarrayinfo *display, qmBGPic *pic);
// Takes the target's current images before the first draw into it. 0 or an error code.
int bind_output_device(qmVmState *L);
// A layer changed while a picture with layers is the output (kind 1): listed once on the display, and
// rebuilt when the selection ends if it is still one of the picture's layers. 0 or 1000.
int output_touch_layer(displayarrayinfo *display, const void *layer);
// Sets the output back to the display (or the double buffer a selection suspended).
int end_output_selection(qmVmState *L, displayarrayinfo *display, int keep_damage);
// The selection picture of a display (freed with the display through output_display_released).
void output_display_released(displayarrayinfo *display);

// Some display shows the picture.
bool output_display_shows(const qmBGPic *pic);
// Whether freeing the picture with this id must fail with 1378: it is the selected target.
bool output_blocks_bgpic_free(const qmidinfo *id);
// Whether a brush command must refuse the brush with 1149: it is the selected target.
bool output_is_selected_brush(const qmidinfo *id);
// Whether the anim with this id is the selected target (SelectAnim), which refuses changes with 1340.
bool output_is_selected_anim(const qmidinfo *id);
// Commands that draw straight onto the display (RefreshDisplay, PlayAnim, the sprite and move commands)
// refuse while another object is the output: 0, or 1056 (a picture), 1229 (double buffering), 1339 (an
// anim), 1082 (a brush), 1147 (a mask) or 1167 (an alpha channel).
int output_refuse_direct_draw(const displayarrayinfo *display);
// Shutdown of the pictures: nothing is the output picture any more.
void output_forget_bgpic();

// SetMaskMode (0..5) and SetAlphaIntensity (-1..255): 0 or 1055.
int set_mask_mode(int mode);
int set_alpha_intensity(int level);
int get_mask_mode();
int get_alpha_intensity();
// The graphics library's opener: mask mode 0, alpha intensity 128, output picture none.
void output_settings_reset();
