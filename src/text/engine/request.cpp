// Text requests: their defaults, the copies that layers and text objects keep, and their release.
#include <cstring>

#include "layers/layers.h"
#include "os/qmos.h"
#include "text/engine/text_layers.h"
#include "text/engine/text_request.h"

// Overwrites the whole struct without freeing anything, so it is meant for a request that owns no
// text or tables yet. The zeroed pointers and counts are what the later copying and release rely
// on.
void text_request_init(qmTextLayerStyle *r) {
    std::memset(r, 0, sizeof *r);
    r->style.style = TEXTSTYLE_NORMAL;
    r->style.color = 0xFFFFFF;
    r->style.shadow_size = 1;
    r->style.shadow_dir = 3;
    r->style.border_size = 1;
    r->style.bullet_color = 0xFFFFFF;
    r->style.pen = r->style.bullet_pen = 1;
    r->align = TEXTALIGN_LEFT;
    for (int i = 0; i < TEXT_MAX_LISTS; i++) {
        r->listindent[i] = 4;
        r->listbullet[i] = BULLET_DASH;
    }
}

namespace {

template <typename T> bool copy_array(T *&to, const T *from, size_t count) {
    // A null source counts as success and leaves null. The extra byte in the allocation keeps its
    // size above zero for an empty table, so a null result can only mean a failed allocation.
    to = nullptr;
    if (!from) return true;
    if (count * sizeof(T) > size_t(INT32_MAX)) return false;
    to = static_cast<T *>(qmos_alloc(int(count * sizeof(T)) + 1, 0));
    if (to) std::memcpy(to, from, count * sizeof(T));
    return to != nullptr;
}

} // namespace

// The clone owns its own text, wrap table and tab record. It is not tracked here: a TextOut or
// Print layer's request is recognised only after text_request_track has entered it.
qmTextLayerStyle *text_layer_state_clone(const qmTextLayerStyle *r) {
    auto *c = static_cast<qmTextLayerStyle *>(qmos_alloc(sizeof(qmTextLayerStyle), 1));
    if (!c) return nullptr;
    *c = *r;
    // the layer-state part starts empty: only the placement is kept
    c->head = qmLayerState{};
    c->head.given_x = r->head.given_x, c->head.given_y = r->head.given_y;
    c->head.width = r->head.width, c->head.height = r->head.height;
    c->head.basis_width = r->head.basis_width, c->head.basis_height = r->head.basis_height;
    const bool ok = copy_array(c->text, r->text, r->text ? std::strlen(r->text) + 1 : 0) &&
                    copy_array(c->wrap_table, r->wrap_table, size_t(r->wrap_table ? r->wrap_count : 0)) &&
                    copy_array(c->tab_record, r->tab_record, size_t(r->tab_record ? r->tab_record_fill : 0));
    if (!ok) {
        text_layer_state_free(c);
        return nullptr;
    }
    return c;
}

// Releases what the request owns but not the struct, which the caller may keep and refill.
// Pointers and counts are cleared together, so no count outlives its table.
void text_request_free_parts(qmTextLayerStyle *r) {
    layer_state_free_images(&r->head);
    qmos_free(r->text);
    qmos_free(r->wrap_table);
    qmos_free(r->tab_record);
    r->text = nullptr;
    r->wrap_table = r->tab_record = nullptr;
    r->wrap_count = r->tab_record_fill = 0;
}

void text_layer_state_free(qmTextLayerStyle *r) {
    if (!r) return;
    // The address must leave the tracking set before the memory is freed. Otherwise a plain layer
    // state allocated later at the same address would be taken for a request and cast to the
    // larger struct.
    text_request_track(r, false);
    text_request_free_parts(r);
    qmos_free(r);
}
