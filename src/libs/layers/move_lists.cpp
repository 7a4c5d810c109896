// Move lists: layer operations collected by AddMove and carried out together by DoMove in three passes
// (operations on layers, operations on the back-most layer of an object, insertions), whose changed
// areas are merged and redrawn once.
#include <algorithm>
#include <cstdint>

#include "anims/anim.h"
#include "display/positions.h"
#include "draw/draw_options.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "layers/render_object.h"
#include "libs/layers/layers_core.h"
#include "os/qmos.h"
#include "text/engine/text_objects.h"

// Queues layer operations in parallel arrays, one index per operation, and replays them on the
// current picture as one batch. move_list_add appends to a list in this global chain and
// move_list_run carries it out; a list keeps its operations until it is cleared, so it can run
// again. The passes of a run share the done flags, and an operation finished by one pass is
// skipped by the later ones. Changed areas on the picture are kept in x1 to y2 by record, and
// merge_and_redraw turns them into damage at the end.
qmMoveList *move_lists = nullptr;

namespace {

bool same_id(const qmidinfo &a, const qmidinfo &b) {
    return a.id == b.id && a.handle == b.handle;
}

// 64 bits wide so that sums of position and size in on_picture and unite cannot overflow an int.
struct Rect64 {
    int64_t x, y, w, h;
};

Rect64 bounds64(qmVmState *L, qmLayer *l) {
    int b[4];
    layer_bounds(L, l, l->shown_state, &b[0], &b[1], &b[2], &b[3]);
    return {b[0], b[1], b[2], b[3]};
}

// True if at least one pixel is inside the picture. With x -10, a width of 10 ends at 0 and
// misses; a width of 11 shows one column.
bool on_picture(const qmBGPic *pic, const Rect64 &r) {
    return r.w > 0 && r.h > 0 && r.x + r.w > 0 && r.y + r.h > 0 && r.x < pic->shown_width &&
           r.y < pic->shown_height;
}

int clamp_int(int64_t v) {
    return int(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// The operation's damage rectangle, kept from an earlier run when the area is not on the picture.
void record(qmMoveList *m, int i, const qmBGPic *pic, const Rect64 &r) {
    if (!on_picture(pic, r)) return;
    // Corners are stored inclusive, hence the - 1: x 10 with width 5 is kept as 10 to 14, and
    // merge_and_redraw adds the 1 back.
    m->x1[i] = clamp_int(r.x), m->y1[i] = clamp_int(r.y);
    m->x2[i] = clamp_int(r.x + r.w - 1), m->y2[i] = clamp_int(r.y + r.h - 1);
}

// Smallest rectangle around both, gap included: x 0 width 10 and x 20 width 5 give x 0 width 25.
Rect64 unite(const Rect64 &a, const Rect64 &b) {
    const int64_t x = std::min(a.x, b.x), y = std::min(a.y, b.y);
    return {x, y, std::max(a.x + a.w, b.x + b.w) - x, std::max(a.y + a.h, b.y + b.h) - y};
}

// Moves the layer to the operation's position (special positions resolved for its size and anchor);
// LAYER operations set the visibility from the extra value, the others show the layer.
void move_layer(qmVmState *L, qmBGPic *pic, qmLayer *l, qmMoveList *m, int i, int set_visibility,
                const Rect64 *before) {
    // A caller that has already changed the frame passes the area from before that change, as the
    // layer's present bounds may differ.
    const Rect64 old = before ? *before : bounds64(L, l);
    const qmLayerState *s = l->source_state;
    const int x = resolve_x(m->x[i], s ? s->basis_width : 0, 0, l->anchor_x);
    const int y = resolve_y(m->y[i], s ? s->basis_height : 0, 0, l->anchor_y);
    layer_set_position(L, l, nullptr, x, y, LAYERPOS_NODAMAGE, nullptr);
    // For a LAYER operation extra 0 shows the layer, 1 hides it, and another value leaves hidden
    // as it was.
    if (!set_visibility || m->extra[i] == 0)
        l->hidden = 0;
    else if (m->extra[i] == 1)
        l->hidden = 1;
    const Rect64 now = bounds64(L, l);
    // A layer that ends up hidden or off the picture only uncovers its old area; otherwise old and
    // new place are joined into the operation's single rectangle.
    if (on_picture(pic, now) && !l->hidden)
        record(m, i, pic, unite(old, now));
    else
        record(m, i, pic, old);
    m->done[i] = 1;
}

// The object's id is a list position here, looked up when the operation runs. An earlier operation
// that inserted or removed a layer therefore shifts what later positions mean.
int layer_of(qmBGPic *pic, const qmMoveList *m, int i, qmLayer **out) {
    *out = layer_by_pos(pic, m->object[i].id);
    return *out ? 0 : ERR_LAYERRANGE;
}

// Pass 1: the operations that name a layer, or remove or insert one.
int pass_layer_op(qmVmState *L, qmBGPic *pic, qmMoveList *m, int i) {
    qmLayer *l = nullptr;
    switch (m->kind[i]) {
    case OBJ_UNDO: {
        int b[4] = {0, 0, 0, 0};
        // For undo, x holds the object type and y the level, where 0 counts as 1.
        const int level = m->y[i] == 0 ? 1 : m->y[i];
        if (int err = layer_remove_object(L, m->x[i], &m->object[i], level, 1, b)) return err;
        record(m, i, pic, {b[0], b[1], b[2], b[3]});
        return 0;
    }
    case OBJ_LAYER:
        if (int err = layer_of(pic, m, i, &l)) return err;
        move_layer(L, pic, l, m, i, 1, nullptr);
        return 0;
    case OBJ_INSERTBRUSH: {
        if (int err =
                insert_object_layer(L, m->extra[i], OBJ_BRUSH, &m->object[i], m->x[i], m->y[i], 1, 0, 0, &l))
            return err;
        record(m, i, pic, bounds64(L, l));
        return 0;
    }
    case OBJ_HIDELAYER: {
        if (int err = layer_of(pic, m, i, &l)) return err;
        const Rect64 b = bounds64(L, l);
        l->hidden = 1;
        record(m, i, pic, b);
        return 0;
    }
    case OBJ_REMOVELAYER: {
        if (int err = layer_of(pic, m, i, &l)) return err;
        // A layer that the async_uses hook reports as in use is refused before anything is freed;
        // with no hook set the test is skipped.
        if (layer_services.async_uses && layer_services.async_uses(l)) return ERR_REMADLAYER;
        int b[4] = {0, 0, 0, 0};
        layer_free(L, l, 1, b, nullptr, 1);
        record(m, i, pic, {b[0], b[1], b[2], b[3]});
        return 0;
    }
    case OBJ_NEXTFRAME2: {
        if (int err = layer_of(pic, m, i, &l)) return err;
        if (l->content_type != OBJ_ANIM && l->content_type != OBJ_TEXTOUT) return ERR_WRONGUSAGE;
        const Rect64 before = bounds64(L, l);
        if (int err = layer_set_pos_frame(L, l, LAYER_KEEP_PLACE, LAYER_KEEP_PLACE, m->extra[i], 1))
            return err;
        // a new frame may have put a new record in the layer's place
        if (int err = layer_of(pic, m, i, &l)) return err;
        move_layer(L, pic, l, m, i, 0, &before);
        return 0;
    }
    default: return 0;
    }
}

// Pass 2: an operation on the back-most layer made for its object.
int pass_object_op(qmVmState *L, qmBGPic *pic, qmMoveList *m, int i, qmLayer *l) {
    if (m->kind[i] == OBJ_HIDEBRUSH) {
        const Rect64 b = bounds64(L, l);
        l->hidden = 1;
        record(m, i, pic, b);
        m->done[i] = 1;
        return 0;
    }
    Rect64 before = bounds64(L, l);
    if (m->kind[i] == OBJ_NEXTFRAME) {
        // The position outlives the frame change, the pointer may not: the layer is looked up
        // again by pos before it is moved.
        const int pos = layer_index_of(l);
        if (int err = layer_set_pos_frame(L, l, LAYER_KEEP_PLACE, LAYER_KEEP_PLACE, m->extra[i], 1))
            return err;
        l = layer_by_pos(pic, pos);
        if (!l) return ERR_LAYERRANGE;
    }
    move_layer(L, pic, l, m, i, 0, &before);
    return 0;
}

// The layer content type pass 2 looks for; -1 is for kinds that pass 2 does not handle.
int matching_type(int kind) {
    switch (kind) {
    case OBJ_BRUSH:
    case OBJ_HIDEBRUSH: return OBJ_BRUSH;
    case OBJ_TEXTOBJECT: return OBJ_TEXTOBJECT;
    case OBJ_NEXTFRAME: return OBJ_ANIM;
    default: return -1;
    }
}

// Pass 3: an object that no layer shows becomes a new front layer.
int pass_insert(qmVmState *L, qmBGPic *pic, qmMoveList *m, int i) {
    const int kind = m->kind[i];
    qmRenderRequest req = {};
    req.L = L;
    req.id = m->object[i];
    req.x = m->x[i], req.y = m->y[i];
    req.options = &draw_options_template();
    req.flags = RENDER_NO_DRAW;
    switch (kind) {
    case OBJ_NEXTFRAME: {
        qmAnim *a = nullptr;
        if (int err = find_anim(L, &m->object[i], &a, 0)) return err;
        // extra counts frames from 1, req.frame from 0. With 5 frames, -1 gives 4 (the last), 0
        // gives 1 (the one after the first), 3 gives 2, and 6 is ERR_ANIMFRAME.
        const int f = m->extra[i], n = a->frame_count;
        if (f == -1)
            req.frame = n - 1;
        else if (f == 0)
            req.frame = n > 1 ? 1 : 0;
        else if (f >= 1 && f <= n)
            req.frame = f - 1;
        else
            return ERR_ANIMFRAME;
        req.kind = OBJ_ANIM;
        if (int err = render_object(&req)) return err;
        break;
    }
    case OBJ_BRUSH:
        req.kind = OBJ_BRUSH;
        if (int err = render_object(&req)) return err;
        break;
    case OBJ_TEXTOBJECT: {
        qmDrawTags tags = draw_tags_template();
        tags.name[0] = 0;
        tags.insertpos = 0;
        if (int err = text_object_display(L, 0, nullptr, &m->object[i], m->x[i], m->y[i], &tags, 0, 0))
            return err;
        break;
    }
    default: return ERR_WRONGUSAGE;
    }
    if (qmLayer *made = layer_last(pic)) record(m, i, pic, bounds64(L, made));
    m->done[i] = 1;
    return 0;
}

// Every pair of overlapping rectangles becomes one; the others are redrawn as they are.
void merge_and_redraw(qmVmState *L, qmMoveList *m) {
    for (int j = 0; j < m->count; ++j)
        for (int k = 0; k < m->count; ++k) {
            // x1 alone marks an empty slot; the other three corners may hold leftovers then.
            if (j == k || m->x1[j] == MOVE_NO_DAMAGE || m->x1[k] == MOVE_NO_DAMAGE) continue;
            if (m->x1[j] <= m->x2[k] && m->x1[k] <= m->x2[j] && m->y1[j] <= m->y2[k] &&
                m->y1[k] <= m->y2[j]) {
                // j grows to cover k and k is emptied, so the shared area is redrawn once: 0 to 9
                // and 5 to 14 become 0 to 14. The grown rectangle is what the following k are
                // tested against.
                m->x1[j] = std::min(m->x1[j], m->x1[k]), m->y1[j] = std::min(m->y1[j], m->y1[k]);
                m->x2[j] = std::max(m->x2[j], m->x2[k]), m->y2[j] = std::max(m->y2[j], m->y2[k]);
                m->x1[k] = MOVE_NO_DAMAGE;
            }
        }
    for (int i = 0; i < m->count; ++i) {
        if (m->x1[i] == MOVE_NO_DAMAGE) continue;
        const int64_t w = int64_t(m->x2[i]) - m->x1[i] + 1, h = int64_t(m->y2[i]) - m->y1[i] + 1;
        if (w > 0 && h > 0) add_damage_rect(L, m->x1[i], m->y1[i], clamp_int(w), clamp_int(h));
    }
}

} // namespace

int move_list_find(const qmidinfo *id, qmMoveList **out) {
    for (qmMoveList *m = move_lists; m; m = m->next)
        if (same_id(m->header.id, *id)) {
            *out = m;
            return 0;
        }
    *out = nullptr;
    if (id->handle) return ERR_FINDARRAY;
    set_error_number(id->id);
    return ERR_FINDMOVE;
}

int move_list_add(const qmidinfo *id, int nil_id, int kind, const qmidinfo *object, int x, int y, int extra,
                  qmMoveList **made) {
    if (made) *made = nullptr;
    qmMoveList *m = nullptr;
    if (!nil_id) {
        const int err = move_list_find(id, &m);
        // a handle names a list that exists; only numbers make new lists
        if (err == ERR_FINDARRAY) return err;
    }
    if (!m) {
        // count and next are not set below, so the list depends on this allocation being zeroed.
        m = static_cast<qmMoveList *>(qmos_alloc(sizeof(qmMoveList), 1));
        if (!m) return ERR_MEM;
        m->header.type = OBJ_MOVELIST;
        // A list made without an id is known by its own address, unique for as long as it lives.
        m->header.id = nil_id ? qmidinfo{0, m} : qmidinfo{id->id, nullptr};
        qmMoveList **tail = &move_lists;
        while (*tail)
            tail = &(*tail)->next;
        *tail = m;
        if (made && nil_id) *made = m;
    }
    if (m->count == MOVELIST_MAX) return ERR_INTERNAL;
    const int i = m->count++;
    m->kind[i] = kind;
    m->object[i] = *object;
    m->x[i] = x, m->y[i] = y;
    m->extra[i] = extra;
    m->done[i] = 0;
    // Marks the operation as having no area yet, so merge_and_redraw passes over it until record
    // fills the corners.
    m->x1[i] = MOVE_NO_DAMAGE;
    return 0;
}

int move_list_clear(const qmidinfo *id) {
    qmMoveList *m = nullptr;
    if (int err = move_list_find(id, &m)) return err;
    for (qmMoveList **p = &move_lists; *p; p = &(*p)->next)
        if (*p == m) {
            *p = m->next;
            break;
        }
    free_object_data(nullptr, m->header.data);
    qmos_free(m);
    return 0;
}

void move_lists_free_all() {
    while (qmMoveList *m = move_lists) {
        move_lists = m->next;
        free_object_data(nullptr, m->header.data);
        qmos_free(m);
    }
}

int move_list_run(qmVmState *L, const qmidinfo *id) {
    displayarrayinfo *d = current_display;
    if (!d || !d->layers_on) return ERR_NOLAYERS;
    if (int err = layer_precondition(d)) return err;
    qmMoveList *m = nullptr;
    if (int err = move_list_find(id, &m)) return err;
    qmBGPic *pic = layers_current_bgpic();
    if (!pic) return ERR_NOLAYERS;
    pic->layers_changed = 1;
    for (int i = 0; i < m->count; ++i) {
        // Clears the flag of an earlier run; without this a second run would skip passes 2 and 3.
        m->done[i] = 0;
        switch (m->kind[i]) {
        case OBJ_UNDO:
        case OBJ_LAYER:
        case OBJ_INSERTBRUSH:
        case OBJ_HIDELAYER:
        case OBJ_REMOVELAYER:
        case OBJ_NEXTFRAME2:
            if (int err = pass_layer_op(L, pic, m, i)) return err;
            m->done[i] = 1;
            break;
        default: break;
        }
    }
    // by position: a new frame may replace a layer's record
    for (int pos = 1; qmLayer *l = layer_by_pos(pic, pos); ++pos)
        for (int i = 0; i < m->count; ++i) {
            // Positions rise from the back, so the first match is the back-most layer, and done
            // keeps the operation from reaching further layers made for the same object.
            if (m->done[i] || matching_type(m->kind[i]) != l->content_type) continue;
            if (!same_id(l->creation_id, m->object[i])) continue;
            if (int err = pass_object_op(L, pic, m, i, l)) return err;
            // The operation may have replaced the record at this position, so the next one must
            // not use the old pointer.
            l = layer_by_pos(pic, pos);
            if (!l) break;
        }
    for (int i = 0; i < m->count; ++i)
        if (!m->done[i])
            if (int err = pass_insert(L, pic, m, i)) return err;
    merge_and_redraw(L, m);
    return 0;
}
