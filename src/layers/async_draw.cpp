// The program-wide list of asynchronous draw objects: registration, stepping on the current output,
// retiring, cancelling and freeing, and the broadcasts through which the layer engine tells the
// objects' clients about layers that change or go away.
#include "layers/async_draw.h"

#include <new>

#include "display/display.h"
#include "display/display_size.h"
#include "draw/draw_image.h"
#include "engine/errcodes.h"
#include "gfx/blit.h"
#include "layers/layers.h"

namespace {

// The drawn layer's full bounds (shown state) go into the display's damage list.
void damage_layer(qmVmState *L, displayarrayinfo *display, void *object) {
    // A layer without a shown state has no bounds on the display, so it adds no damage.
    qmLayer *layer = static_cast<qmLayer *>(object);
    if (layer->shown_state) layer_add_damage(L, &display->damage, layer, layer->shown_state);
}

} // namespace

qmAsyncDrawServices asyncdraw_services = {damage_layer};

namespace {

// Owns the nodes, linked in order of registration because asyncdraw_register appends at the tail.
qmAsyncDraw *list_head = nullptr;

// Walks the links rather than the nodes, so the head needs no special case; a node that is not in
// the list changes nothing. The node itself is not freed.
void unlink(qmAsyncDraw *node) {
    for (qmAsyncDraw **p = &list_head; *p; p = &(*p)->next)
        if (*p == node) {
            *p = node->next;
            return;
        }
}

// An object's callbacks draw on the display it was registered for, with the drawing state of then: the
// script may have changed either since (a display with such objects cannot be freed, so it is there).
struct AsAtCall {
    // These initialisers run before the constructor's body, so they hold the caller's values when
    // the body overwrites the globals.
    displayarrayinfo *display = current_display;
    const int palette_mode = draw_globals.palette_mode, draw_pen = draw_globals.draw_pen;
    const int dither_mode = gfx_dither_mode;
    explicit AsAtCall(const qmAsyncDraw *node) {
        // An object registered without a display draws on whatever display is current now.
        if (node->output) current_display = node->output;
        draw_globals.palette_mode = node->palette_mode, draw_globals.draw_pen = node->draw_pen;
        gfx_dither_mode = node->dither_mode;
    }
    ~AsAtCall() {
        current_display = display;
        draw_globals.palette_mode = palette_mode, draw_globals.draw_pen = draw_pen;
        gfx_dither_mode = dither_mode;
    }
    // A copy would restore the globals a second time, at the wrong moment.
    AsAtCall(const AsAtCall &) = delete;
    AsAtCall &operator=(const AsAtCall &) = delete;
};

// The node must already be out of the list, so a free callback that walks or changes the list
// cannot meet it. The callback runs first because the node still carries its user data and drawing
// state; the node's memory goes last.
void release(qmVmState *L, qmAsyncDraw *node, int normal) {
    if (node->free) {
        AsAtCall own(node);
        node->free(node->user_data, normal);
    }
    free_object_data(L, node->header.data);
    delete node;
}

void free_all_slot(qmVmState *L) {
    asyncdraw_free_all(L);
}

// Null stands for both cases: no query callback, and a client that left the object unset.
void *ask_object(qmAsyncDraw *node, int code) {
    void *object = nullptr;
    if (node->query) node->query(code, &object, node->user_data);
    return object;
}

} // namespace

int asyncdraw_module_init() {
    display_services.free_async_draws = free_all_slot;
    display_size_services.async_fx_picture = [] { return static_cast<qmBGPic *>(asyncdraw_fx_object()); };
    return register_object_list(&list_head);
}

void asyncdraw_module_shutdown(qmVmState *L) {
    // The objects go while the slots are still filled; the slots are emptied afterwards.
    asyncdraw_free_all(L);
    display_services.free_async_draws = nullptr;
    display_size_services.async_fx_picture = nullptr;
}

qmAsyncDraw *asyncdraw_first() {
    return list_head;
}

int asyncdraw_register(int kind, qmAsyncStepFunc step, int, qmAsyncFinishFunc finish, qmAsyncFreeFunc free,
                       qmAsyncQueryFunc query, void *user_data, qmAsyncDraw **out) {
    // The braces zero the node, so finished starts at 0 and next is null, which makes it a proper
    // list end.
    qmAsyncDraw *node = new (std::nothrow) qmAsyncDraw{};
    if (!node) return ERR_MEM;
    node->header.type = OBJ_ASYNCDRAW;
    node->header.id = {0, node};
    node->output = current_display;
    node->palette_mode = draw_globals.palette_mode;
    node->draw_pen = draw_globals.draw_pen;
    node->dither_mode = gfx_dither_mode;
    node->kind = kind;
    node->step = step;
    node->finish = finish;
    node->free = free;
    node->query = query;
    node->user_data = user_data;
    // Ends on the null link after the last node, or on the head itself when the list is empty.
    qmAsyncDraw **tail = &list_head;
    while (*tail)
        tail = &(*tail)->next;
    *tail = node;
    if (out) *out = node;
    return 0;
}

int asyncdraw_step(qmVmState *L, qmAsyncDraw *node, int retire) {
    if (retire) {
        // The finish callback runs while the node is still listed; only then is it unlinked and
        // released, with 1 for a normal end.
        if (node->finish) {
            AsAtCall own(node);
            node->finish(node->user_data, 1);
        }
        unlink(node);
        release(L, node, 1);
        return 0;
    }
    displayarrayinfo *display = current_display;
    const bool bgpic = display && display->out_kind == OUTPUT_BGPIC;
    // Only its address matters to the query: non-null says that a step begins, null further down
    // that it ended.
    int begins = 1;
    if (bgpic && node->query) node->query(ADQ_BGPIC_STEP, &begins, node->user_data);
    int error;
    {
        // The block ends the switch of display and state right after the step, so the queries
        // below run with the caller's display current again.
        AsAtCall own(node);
        error = node->step(node->user_data, &node->finished);
    }
    if (!bgpic) return error;
    // the end of the step is told on failure as well, so a client never stays inside a step
    if (node->query) node->query(ADQ_BGPIC_STEP, nullptr, node->user_data);
    if (error) return error;
    // The damage goes to the display that was current on entry, and only after a step without
    // error.
    void *layer = ask_object(node, ADQ_DRAWN_OBJECT);
    if (layer && asyncdraw_services.add_layer_damage) asyncdraw_services.add_layer_damage(L, display, layer);
    return 0;
}

void asyncdraw_finish(qmVmState *L, qmAsyncDraw *node) {
    // Read once, so the finish and free callbacks are told the same even if the first one changes
    // the node.
    const int finished = node->finished;
    if (node->finish) {
        AsAtCall own(node);
        node->finish(node->user_data, finished);
    }
    unlink(node);
    release(L, node, finished);
}

void asyncdraw_cancel(qmVmState *L, qmAsyncDraw *node) {
    unlink(node);
    release(L, node, 0);
}

void asyncdraw_free_all(qmVmState *L) {
    // Takes the head off before releasing it and then reads the head afresh, so a free callback
    // may itself add or remove objects; added ones are freed too.
    while (qmAsyncDraw *node = list_head) {
        list_head = node->next;
        release(L, node, 0);
    }
}

bool asyncdraw_on_output(const displayarrayinfo *display) {
    for (const qmAsyncDraw *n = list_head; n; n = n->next)
        if (n->output == display) return true;
    return false;
}

void *asyncdraw_fx_object() {
    for (qmAsyncDraw *n = list_head; n; n = n->next)
        if (n->kind == ADF_FX)
            if (void *object = ask_object(n, ADQ_FX_OBJECT)) return object;
    return nullptr;
}

int asyncdraw_broadcast(int code, void *argument) {
    // The mark alone frees nothing: the node stays listed until a later asyncdraw_frame sees it
    // and retires it.
    for (qmAsyncDraw *n = list_head; n; n = n->next)
        if (asyncdraw_ask(n, code, argument) == ERR_INTERNAL) n->finished = 1;
    return 0;
}

int asyncdraw_ask(qmAsyncDraw *node, int code, void *argument) {
    if (!node->query) return -1;
    AsAtCall own(node);
    return node->query(code, argument, node->user_data);
}

bool asyncdraw_uses(const void *object) {
    // Without this test a null argument would match any object that answers null.
    if (!object) return false;
    for (qmAsyncDraw *n = list_head; n; n = n->next)
        if (n->query && ask_object(n, ADQ_DRAWN_OBJECT) == object) return true;
    return false;
}

qmAsyncDraw *asyncdraw_find(const void *handle) {
    // The handle is only compared, not dereferenced, so it need not point to a live node.
    for (qmAsyncDraw *n = list_head; n; n = n->next)
        if (n == handle) return n;
    return nullptr;
}

int asyncdraw_frame(qmVmState *L, qmAsyncDraw *node, int *done) {
    *done = 0;
    if (node->output != current_display) return ERR_ADFWRONGDISP;
    // The step that sets finished still returns with *done 0; the next call retires the object and
    // reports 1.
    if (node->finished) {
        *done = 1;
        return asyncdraw_step(L, node, 1);
    }
    return asyncdraw_step(L, node, 0);
}
