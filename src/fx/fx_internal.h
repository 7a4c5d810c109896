// What the run, the output operations and the async callbacks of the transition engine share.
#pragma once
#include "fx/transition.h"

struct qmLayer;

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
