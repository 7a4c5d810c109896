// Layers whose content a renderer draws (text objects, printed text, shapes, vector paths) reach that
// renderer by their content type: each renderer registers the kinds it serves when it starts, and the
// layer services' render and free_state_tail slots pass each call on to the kind's entry. A kind nobody
// registered answers as an empty slot does: render falls back to transforming the image, and a tail
// frees nothing.
#pragma once
#include "layers/layer_content.h"

struct qmLayerKindRenderer {
    // as layer_content_services.render
    int (*render)(qmVmState *L, qmLayer *layer, qmLayerState *target, int x, int y, const qmDrawOptions *options,
                  qmLayerRect *rect, int flags);
    // as layer_services.free_state_tail
    void (*free_state_tail)(int content_type, qmLayerState *state);
};

// Serves layers of content_type (one of the kinds layer_rendered_kind accepts) with the entry; a null
// entry removes the kind. Installs the dispatching slots on first use.
void layer_kind_register(int content_type, const qmLayerKindRenderer *entry);
// The entry a kind is served by, or null.
const qmLayerKindRenderer *layer_kind_renderer(int content_type);
// The render slot serves the kind: a renderer registered for it, or a slot filled by other means.
bool layer_kind_render_served(int content_type);
