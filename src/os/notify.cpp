// The object notification queue: audio, video and runner threads and plug-ins post what happened to an
// object; the main thread takes the notifications in posting order while it collects events. One FIFO
// list under one recursive mutex.
#include "os/qmos.h"
#include "os/qmos_locale.h"
#include "os/qmos_timer.h"

#include "qmos_id.h"
#include <cstddef>
#include <cstdint>

namespace {

struct qmos_eventnode {
    qmos_eventnode *next;
    int type;
    qmidinfo object;
    int value;
    int count;
    int64_t bytes; // a plug-in message's block
};

// Set up and torn down on the main thread while no poster exists; only the list is shared.
qmos_mutex *g_mutex = nullptr;
qmos_eventnode *g_head = nullptr;
qmos_eventnode *g_tail = nullptr;
int g_count = 0;            // nodes in the list
int g_plugin_count = 0;     // of which plug-in messages
int64_t g_plugin_bytes = 0; // held by their blocks

bool owns_payload(int type) {
    return type >= 12 && type <= 15;
}

bool is_plugin_message(int type) {
    return type == QMOS_EVENT_PLUGIN_MESSAGE;
}

} // namespace

int qmos_init_event_queue() {
    if (!g_mutex) g_mutex = qmos_new_mutex();
    return g_mutex ? 0 : qmos_err::ERR_SEMAPHORE;
}

namespace {

int append(int type, const qmidinfo *object, int value, int count, int64_t bytes, int wake) {
    if (!g_mutex) return 0;
    auto *node = static_cast<qmos_eventnode *>(qmos_alloc(int(sizeof(qmos_eventnode)), 1));
    if (!node) return 0;
    node->type = type;
    if (object) node->object = *object;
    node->value = value;
    node->count = count;
    node->bytes = bytes;
    qmos_lock_mutex(g_mutex);
    // plug-in messages stop short of the whole limit, so that a flood of them leaves room for what the
    // player's own threads report (a sample's end, a program's exit); their bytes stop a flood of large
    // ones long before the memory is gone
    const bool plugin = is_plugin_message(type);
    if (g_count >= QMOS_EVENT_QUEUE_LIMIT ||
        (plugin && (g_plugin_count >= QMOS_PLUGIN_MESSAGE_LIMIT ||
                    (g_plugin_count > 0 && bytes > QMOS_PLUGIN_MESSAGE_BYTES - g_plugin_bytes)))) {
        qmos_unlock_mutex(g_mutex);
        qmos_free(node);
        return 0;
    }
    if (g_tail)
        g_tail->next = node;
    else
        g_head = node;
    g_tail = node;
    g_count++;
    if (plugin) {
        g_plugin_count++;
        g_plugin_bytes += bytes;
    }
    qmos_unlock_mutex(g_mutex);
    if (wake) qmos_wake_main_loop();
    return 1;
}

} // namespace

int qmos_post_event(int type, const qmidinfo *object, int a, int count, int extra, int wake) {
    // Positions of long sounds may pass the int range: wrap as the int arithmetic of the posters would,
    // without its undefined overflow.
    int64_t value = int64_t(a) * (int64_t(count) - 1);
    if (type == QMOS_EVENT_SAMPLE_END) value += extra;
    return append(type, object, int(uint32_t(uint64_t(value))), count, 0, wake);
}

int qmos_post_plugin_message(const qmidinfo *object, int64_t bytes, int wake) {
    return append(QMOS_EVENT_PLUGIN_MESSAGE, object, 0, 1, bytes < 0 ? 0 : bytes, wake);
}

int qmos_next_event(int *type, qmidinfo *object, int *value, int *count) {
    if (!g_mutex) return 0;
    qmos_lock_mutex(g_mutex);
    qmos_eventnode *node = g_head;
    if (node) {
        g_head = node->next;
        if (!g_head) g_tail = nullptr;
        g_count--;
        if (is_plugin_message(node->type)) {
            g_plugin_count--;
            g_plugin_bytes -= node->bytes;
        }
    }
    qmos_unlock_mutex(g_mutex);
    if (!node) return 0;
    if (type) *type = node->type;
    if (object) *object = node->object;
    if (value) *value = node->value;
    if (count) *count = node->count;
    qmos_free(node);
    return 1;
}

int qmos_event_queued(int type, const void *handle) {
    if (!g_mutex) return 0;
    int found = 0;
    qmos_lock_mutex(g_mutex);
    for (const qmos_eventnode *node = g_head; node && !found; node = node->next)
        found = node->type == type && node->object.handle == handle;
    qmos_unlock_mutex(g_mutex);
    return found;
}

int qmos_event_queue_length(int type) {
    if (!g_mutex) return 0;
    qmos_lock_mutex(g_mutex);
    const int n = type == QMOS_EVENT_PLUGIN_MESSAGE ? g_plugin_count : g_count;
    qmos_unlock_mutex(g_mutex);
    return n;
}

void qmos_free_event_queue() {
    if (!g_mutex) return;
    qmos_lock_mutex(g_mutex);
    qmos_eventnode *node = g_head;
    g_head = g_tail = nullptr;
    g_count = g_plugin_count = 0;
    g_plugin_bytes = 0;
    qmos_unlock_mutex(g_mutex);
    while (node) {
        qmos_eventnode *next = node->next;
        if (owns_payload(node->type)) qmos_free(node->object.handle);
        qmos_free(node);
        node = next;
    }
    qmos_free_mutex(g_mutex);
    g_mutex = nullptr;
}
