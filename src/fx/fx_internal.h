// What the run, the output operations and the async callbacks of the transition engine share.
#pragma once
#include "fx/transition.h"

struct qmLayer;
struct displayarrayinfo;

// Gives the target layer's shown state the work images of real-time layer mode (first: the layer's own
// transformed set is put aside). 0, 1000, 1522, 1564, 1565 or 1648.
int fx_prepare_layer(qmEffect *effect, int first);
// Frees the new image's parts that the engine made.
void fx_free_work_images(qmEffect *effect);
// Puts the target layer back as it was before the effect; idempotent.
void fx_restore_layer(qmEffect *effect);
// Drops the target layer's shadow and filtered images, and its border when the effect shapes it.
void fx_drop_style_caches(qmEffect *effect, qmLayer *layer);
// The frame about to be drawn shows the target layer of a show.
void fx_make_visible(qmEffect *effect);
// A synchronous run abandoned for a size change: the front end runs the request again.
void fx_abandon(qmEffect *effect, qmEffect *request);
void fx_set_transition_running(int running);
// Before the set-up runs again for a new effect area: the display's size and the layer's place taken
// anew, and the old picture grabbed again at the area's size (it was taken at the size the area had).
// 0, 1522 or 1648.
int fx_retake_old_picture(qmEffect *effect);

// The display keeps palette pixels and no RGB picture.
bool fx_palette_display(const displayarrayinfo *d);
// On a palette display: an RGB new image (without alpha channel, or always for FADE) in the display's
// pens, or palette pixels of another palette remapped to them in remap mode; the results are owned.
int fx_display_pens(qmEffect *effect, displayarrayinfo *d);
// A bgpic transition's old picture as the display now keeps pictures: RGB when it keeps no palette
// pixels, the new picture's pens when it became a palette display.
int fx_bgpic_old_for_display(qmEffect *effect, displayarrayinfo *d);
// The effects that mix the two pictures' pens: a palette old picture in the new picture's palette.
int fx_remap_old_chunky(qmEffect *effect);
// The target layer's image as it is shown: a part or video layer's part, a TEXTOUT layer cut to its
// opaque bounds (`cropped`, which forces real-time layer mode on every effect but the scrolls).
int fx_get_layer_images(qmEffect *effect);
// Before the work images are made: a part layer's source offsets lent to the effect, a cut applied.
void fx_lend_source(qmEffect *effect);
// A cut layer that gets no work images (a scroll moves the layer itself): the cut images take the place
// of its transformed set and it stands at the cut's place. 0 or 1000.
int fx_show_cut_images(qmEffect *effect);
// Gives back what fx_lend_source and fx_show_cut_images took; idempotent.
void fx_restore_source(qmEffect *effect);
// A scroll of a layer with an emulated picture: the picture's images become the new image (borrowed).
void fx_take_emulated_images(qmEffect *effect);
// A scroll goes on with the layer that replaced its target.
void fx_scroll_follow(qmEffect *effect, qmLayer *to);
