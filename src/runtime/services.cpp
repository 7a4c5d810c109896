// The shared small services: checksums, hexadecimal digits, bounded copies, path pieces, the OS layer's
// lists, the start-up records, default templates and display redraws. Console output and the developer
// exports are in services_console.cpp.
#include "services.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <zlib.h>

#include "engine/api.h"
#include "engine/aux.h"
#include "os/qmos.h"
#include "os/qmos_files.h"

// Holds the small helpers and the shared slots through which separately started parts of the
// program reach one another. The slots begin empty and are filled by their owners at start-up; the
// template copies and the redraw below test each slot before using it. The bounded path helpers
// build on the bounded string copy, and the list functions treat the list's own words as nodes, so
// list_init must run first. The start-up records are looked up in a script state's registry.
qmVmState *program_main_state = nullptr;
int (*user_argument_at)(int, const char **, const char **) = nullptr;
int (*started_from_shell)() = nullptr;
void (*install_line_hook)(qmVmState *L) = nullptr;

namespace {
// Relaxed order is enough because the flag stands alone: no other data is published through it.
std::atomic<int> line_hook_off{0};
}

void set_line_hook_off(int off) {
    line_hook_off.store(off != 0, std::memory_order_relaxed);
}

int line_hook_is_off() {
    return line_hook_off.load(std::memory_order_relaxed);
}
const char *(*applet_text)(int which) = nullptr;
void (*platform_housekeeping_hook)() = nullptr;
qmDrawDefaults draw_defaults = {};
qmRedrawServices redraw_services = {};
qmNetworkEventServices network_event_services = {};
qmRunServices run_services = {};

// --- checksums and numbers ---

void crc32_make_table() {
    // zlib builds (or holds) its table itself; asking for it here keeps the first checksum cheap
    (void)get_crc_table();
}

uint32_t crc32_buffer(const void *data, int length) {
    // Zero is also the CRC-32 of no bytes, so empty input needs no zlib call. The test also keeps
    // a negative length from turning into a huge uInt.
    if (length <= 0 || !data) return 0;
    return uint32_t(crc32(0L, static_cast<const Bytef *>(data), uInt(length)));
}

int format_hex(double value, char *buffer) {
    static const char digits[] = "0123456789ABCDEF";
    int64_t v = number_to_int64(value); // saturating; NaN 0
    char tmp[16];
    int n = 0;
    // Digits come out lowest first and are reversed below: 300 yields C, 2, 1 and prints as 12C.
    // Testing at the end gives 0 its single digit. The shift keeps the sign, so -1 stays negative
    // and the loop ends after one F.
    do {
        tmp[n++] = digits[uint64_t(v) & 15];
        v >>= 4;
    } while (v > 0);
    for (int i = 0; i < n; i++)
        buffer[i] = tmp[n - 1 - i];
    buffer[n] = 0;
    return n;
}

int lowest_set_bit(unsigned value) {
    // __builtin_ctz is undefined for 0, hence the test. 12 (binary 1100) gives 2.
    return value ? __builtin_ctz(value) : -1;
}

// --- strings and paths ---

static bool is_separator(char c) {
    return c == '/' || c == '\\';
}

int copy_string_bounded(char *buffer, int size, const char *text) {
    if (size <= 0) return 0;
    if (!text) text = "";
    // The scan stops at size, so n equal to size means no NUL was found within the bound. With
    // size 4, "abc" fits with its NUL, while "abcd" is cut to "abc" and gives 0.
    const size_t n = strnlen(text, size_t(size));
    if (n >= size_t(size)) {
        std::memcpy(buffer, text, size_t(size) - 1);
        buffer[size - 1] = 0;
        return 0;
    }
    std::memcpy(buffer, text, n + 1);
    return 1;
}

int append_string_bounded(char *buffer, int size, const char *text) {
    if (size <= 0) return 0;
    const size_t used = strnlen(buffer, size_t(size));
    if (used >= size_t(size)) return 0; // not terminated within the bound: leave it alone
    // The remaining room counts the NUL: size 8 with 3 bytes used leaves 5, that is four
    // characters and the NUL.
    return copy_string_bounded(buffer + used, size - int(used), text);
}

int path_add_part(char *path, const char *name, int size) {
    if (size <= 0) return 0;
    size_t len = strnlen(path, size_t(size));
    if (len >= size_t(size)) return 0;
    if (len > 0 && !is_separator(path[len - 1])) {
        if (len + 1 >= size_t(size)) return 0;
        path[len++] = '/';
        // The NUL must be back in place before the append, which measures the path again to find
        // its end.
        path[len] = 0;
    }
    append_string_bounded(path, size, name);
    return 1;
}

const char *path_part(const char *path) {
    const char *start = path;
    // Leading separators are stepped over first, so "/file" ends after the slash and keeps its
    // root.
    while (is_separator(*start))
        start++;
    const char *end = start;
    for (const char *p = start; *p; p++) {
        // A separator is cut off with the name, but a colon stays with the directory:
        // "vol:dir/file" gives "vol:dir".
        if (is_separator(*p))
            end = p;
        else if (*p == ':')
            end = p + 1;
    }
    return end;
}

char *path_part(char *path) {
    // The result points into the caller's own writable path, so dropping the const is legitimate.
    return const_cast<char *>(path_part(static_cast<const char *>(path)));
}

const char *file_part(const char *path) {
    static char embedded[QMOS_PATH_SIZE]; // an embedded name is a file's name, within the system's limit
    if (!path) return path;
    if (std::strncmp(path, ":::chunk", 8) == 0) {
        // ":::chunk<where>*<embedded name>?<container path>"
        if (const char *star = std::strchr(path, '*')) {
            const char *name = star + 1;
            const char *q = std::strchr(name, '?');
            const size_t n = q ? size_t(q - name) : std::strlen(name);
            const size_t keep = n < sizeof embedded ? n : sizeof embedded - 1;
            std::memcpy(embedded, name, keep);
            embedded[keep] = 0;
            path = embedded;
        }
    }
    // A one-character path is returned whole, so "/" gives "/" and not an empty name.
    if (path[0] && !path[1]) return path;
    const char *last = nullptr;
    for (const char *p = path; *p; p++)
        if (is_separator(*p)) last = p;
    if (last) return last + 1;
    // The colon counts only when there is no separator: "vol:x" gives "x". A path that ends in a
    // separator has already returned an empty name.
    if (const char *colon = std::strchr(path, ':')) return colon + 1;
    return path;
}

int is_absolute_path(const char *path) {
    return path && path[0] == '/';
}

char *escape_percent(const char *text) {
    if (!text) return nullptr;
    size_t len = 0, percents = 0;
    for (const char *p = text; *p; p++, len++)
        percents += *p == '%';
    // Null also means nothing needed doubling, so a caller goes on with its own text. The bound
    // keeps the block size, NUL included, within an int.
    if (!percents || len + percents >= size_t(INT32_MAX)) return nullptr;
    char *out = static_cast<char *>(qmos_alloc(int(len + percents + 1), 0));
    if (!out) return nullptr;
    char *w = out;
    for (const char *p = text; *p; p++) {
        *w++ = *p;
        if (*p == '%') *w++ = '%';
    }
    *w = 0;
    return out;
}

// --- lists: the head slot is the predecessor of the first node, the tail slot the successor of the last

static qmos_Node *head_slot(qmos_List *list) {
    // Seen as a node, this slot has list->head as its succ; the tail slot has the null tail as
    // succ and tailpred as pred. End nodes therefore always have a neighbour to write to.
    return reinterpret_cast<qmos_Node *>(&list->head);
}

void list_init(qmos_List *list) {
    list->head = list_end(list);
    list->tail = nullptr;
    list->tailpred = head_slot(list);
}

void list_add_head(qmos_List *list, qmos_Node *node) {
    node->succ = list->head;
    node->pred = head_slot(list);
    // In an empty list head is the tail slot, so this write sets tailpred.
    list->head->pred = node;
    list->head = node;
}

void list_add_tail(qmos_List *list, qmos_Node *node) {
    node->succ = list_end(list);
    node->pred = list->tailpred;
    // In an empty list tailpred is the head slot, so this write sets head.
    list->tailpred->succ = node;
    list->tailpred = node;
}

qmos_Node *list_rem_head(qmos_List *list) {
    qmos_Node *node = list->head;
    if (!node->succ) return nullptr; // the head is the tail slot: empty
    list->head = node->succ;
    // When the last node leaves, its successor is the tail slot, and this restores the empty
    // state.
    node->succ->pred = head_slot(list);
    return node;
}

// Needs no list, since the slots stand in as neighbours at both ends. The node must be linked; its
// own pointers are left unchanged.
void list_remove(qmos_Node *node) {
    node->pred->succ = node->succ;
    node->succ->pred = node->pred;
}

void list_insert(qmos_List *list, qmos_Node *node, qmos_Node *pred) {
    if (!pred) {
        list_add_head(list, node);
    } else if (!pred->succ) {
        list_add_tail(list, node); // the tail slot
    } else {
        node->succ = pred->succ;
        node->pred = pred;
        // The old successor must be updated before pred->succ is overwritten, as it is reached
        // through it.
        pred->succ->pred = node;
        pred->succ = node;
    }
}

// --- start-up records and templates ---

static void *registry_pointer(qmVmState *L, const char *name) {
    if (!L) return nullptr;
    vm_push_string(L, name);
    vm_direct_get(L, VM_REGISTRY_INDEX);
    // Any other kind of value, including an absent entry, gives null. The stack is then put back
    // as it was.
    void *p = vm_type(L, -1) == QM_TLIGHTUSERDATA ? vm_to_userdata(L, -1) : nullptr;
    vm_set_top(L, -2);
    return p;
}

qmStartupInfo *get_clargs(qmVmState *L) {
    return static_cast<qmStartupInfo *>(registry_pointer(L, "clargs"));
}

qmAppletInfo *get_applet_record(qmVmState *L) {
    // With neither a given state nor a main state, the lookup gives null.
    return static_cast<qmAppletInfo *>(registry_pointer(L ? L : program_main_state, "applet"));
}

void *copy_link_marker(const void *marker) {
    if (!marker) return nullptr;
    void *copy = qmos_alloc(LINK_MARKER_SIZE, 0);
    if (copy) std::memcpy(copy, marker, LINK_MARKER_SIZE);
    return copy;
}

void copy_default_draw_geometry(void *record) {
    if (record && draw_defaults.geometry)
        std::memcpy(record, draw_defaults.geometry, draw_defaults.geometry_size);
}

void copy_default_draw_attrs(void *record) {
    if (record && draw_defaults.attrs) std::memcpy(record, draw_defaults.attrs, draw_defaults.attrs_size);
}

// --- whole-display redraw ---

void redraw_display(qmVmState *L, void *display, int flags) {
    const qmRedrawServices &s = redraw_services;
    if (!display) return;
    if (s.refresh_hook) s.refresh_hook(display);
    // With this slot empty the display takes the composing path.
    if (s.refreshes_directly && s.refreshes_directly(display)) {
        if (s.refresh_display) s.refresh_display(display, 1, flags | 0x1000);
    } else {
        const int compose_flags = s.transition_in_progress && s.transition_in_progress() ? 32 : 0;
        // The composition must come before the rectangle is brought to the screen, which would
        // otherwise show the old contents.
        if (s.composite_full) s.composite_full(L, display, compose_flags);
        if (s.refresh_full_rect) s.refresh_full_rect(display, flags | 0x1009);
    }
    if (s.video_refresh_frames) s.video_refresh_frames(display);
}

// --- program-wide state ---

void services_reset() {
    console_force_flush = 0;
    program_main_state = nullptr;
    draw_defaults = {};
    run_services = {};
    redraw_services = {};
}
