/*
 * Keeps one table from content type to renderer entry, which registration fills and both dispatch
 * functions read on each call. The lookup checks the range, so the dispatchers pass types on
 * unchecked.
 */
#include "layers/content_dispatch.h"
#include "layers/layers.h"
#include "runtime/objects.h"

namespace {

// Indexed by content type; the rendered kinds are all below 64.
constexpr int KIND_SLOTS = 64;
// Stores the caller's pointer, not a copy, so an entry must outlive its registration.
const qmLayerKindRenderer *kind_entries[KIND_SLOTS];

int dispatch_render(qmVmState *L, qmLayer *layer, qmLayerState *target, int x, int y, const qmDrawOptions *options,
                    qmLayerRect *rect, int flags) {
    const qmLayerKindRenderer *e = layer_kind_renderer(layer->content_type);
    if (!e || !e->render) return 0;
    return e->render(L, layer, target, x, y, options, rect, flags);
}

void dispatch_free_tail(int content_type, qmLayerState *state) {
    const qmLayerKindRenderer *e = layer_kind_renderer(content_type);
    if (e && e->free_state_tail) e->free_state_tail(content_type, state);
}

} // namespace

const qmLayerKindRenderer *layer_kind_renderer(int content_type) {
    if (content_type < 0 || content_type >= KIND_SLOTS) return nullptr;
    return kind_entries[content_type];
}

void layer_kind_register(int content_type, const qmLayerKindRenderer *entry) {
    if (content_type < 0 || content_type >= KIND_SLOTS || !layer_rendered_kind(content_type)) return;
    kind_entries[content_type] = entry;
    // Runs for a null entry too, and replaces whatever function either slot held.
    layer_content_services.render = dispatch_render;
    layer_services.free_state_tail = dispatch_free_tail;
}

bool layer_kind_render_served(int content_type) {
    if (!layer_content_services.render) return false;
    // Another function in the slot counts as serving every type, even one outside the table, since
    // the table says nothing about it.
    if (layer_content_services.render != dispatch_render) return true;
    const qmLayerKindRenderer *e = layer_kind_renderer(content_type);
    return e && e->render;
}
