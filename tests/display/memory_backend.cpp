// The in-memory back end: each window keeps a presented frame that refreshes copy the screen
// bitmap's rectangles into.
#include "memory_backend.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "gfx/bitmap.h"
#include "gfx/blit.h"
#include "gfx/pixfmt.h"
#include "os/qmos.h"

namespace membackend {
namespace {

// Replaces real windows with functions that touch only memory, entered in the display_backend
// table by install(). A display's platform_data owns one Window, whose frame holds the refreshed
// pixels row after row. Refreshes, pointer moves, fades, input resets and shutdowns are logged in
// one shared state, which the accessors at the end read back. Because install() starts that state
// afresh, monitors and modes have to be set after it; open_display then gives a display its record
// and bitmap.
struct Window {
    int width = 0, height = 0;
    std::vector<uint32_t> frame;
};

struct State {
    std::vector<std::array<int, 4>> monitors{{0, 0, 1920, 1080}};
    std::vector<std::array<int, 2>> modes;
    std::vector<Refresh> refreshes;
    std::vector<std::array<int, 2>> pointer_moves;
    int fade_outs = 0, fade_ins = 0, input_resets = 0, shutdowns = 0;
};
State state;

Window *window_of(const displayarrayinfo *d) {
    // Null both for a null display and for one without a record, so callers test one pointer for
    // the two cases.
    return d ? static_cast<Window *>(d->platform_data) : nullptr;
}

int new_window_data(qmVmState *, displayarrayinfo *d) {
    // A display that already has a record keeps it, which lets open_display call this on every
    // opening.
    if (d->platform_data) return 0;
    d->platform_data = new (std::nothrow) Window;
    if (!d->platform_data) return 1000;
    d->refresh_bracketing = 1;
    d->backend_word_a = 1;
    return 0;
}

void free_window_data(displayarrayinfo *d) {
    delete window_of(d);
    d->platform_data = nullptr;
}

void refresh(displayarrayinfo *d, int x, int y, int width, int height) {
    // Logged ahead of the early returns, so a refresh of a display without a window or bitmap
    // still counts.
    state.refreshes.push_back({d, x, y, width, height});
    Window *w = window_of(d);
    if (!w || !d->screen_bitmap) return;
    const int x0 = std::max(x, 0), y0 = std::max(y, 0);
    // Widened to 64 bits so that x + width cannot overflow int. With x = -5, width = 20 and a
    // window 10 wide, columns 0 to 9 are copied.
    const int x1 = std::min<int64_t>(int64_t(x) + width, w->width);
    const int y1 = std::min<int64_t>(int64_t(y) + height, w->height);
    if (x0 >= x1 || y0 >= y1) return;
    qmBitmapLock lock{};
    if (!lock_bitmap(d->screen_bitmap, LOCK_READONLY, &lock)) return;
    // The lock's own size bounds the loops too: where the bitmap is smaller than the window, the
    // frame keeps its old pixels.
    for (int yy = y0; yy < y1 && yy < lock.height; yy++)
        for (int xx = x0; xx < x1 && xx < lock.width; xx++)
            w->frame[size_t(yy) * size_t(w->width) + size_t(xx)] = read_pixel(&lock, xx, yy) & 0xFFFFFFu;
    unlock_bitmap(&lock);
}

qmMonitorNode *monitor_list(displayarrayinfo *) {
    qmMonitorNode *head = nullptr, **tail = &head;
    for (const auto &m : state.monitors) {
        // The last node's next is not written here, so the end of the list depends on qmos_alloc
        // handing out zeroed memory.
        auto *n = static_cast<qmMonitorNode *>(qmos_alloc(int(sizeof(qmMonitorNode)), 1));
        // A failed allocation cuts the list short; the nodes linked so far are still returned.
        if (!n) break;
        n->x = m[0];
        n->y = m[1];
        n->width = m[2];
        n->height = m[3];
        *tail = n;
        tail = &n->next;
    }
    return head;
}

int display_modes(displayarrayinfo *, int *array) {
    // A null array asks for the count alone, so a caller can size its buffer first.
    if (array)
        for (size_t i = 0; i < state.modes.size(); i++) {
            // Each mode takes five ints, of which the first two are written: mode 1 fills elements
            // 5 and 6.
            array[i * 5] = state.modes[i][0];
            array[i * 5 + 1] = state.modes[i][1];
        }
    return int(state.modes.size());
}

void move_pointer(displayarrayinfo *, int x, int y) {
    state.pointer_moves.push_back({x, y});
}

// Counts the fade and hands out the address of state as a token, which fade_in ignores.
int fade_out(void **token) {
    state.fade_outs++;
    *token = &state;
    return 0;
}
void fade_in(void *) {
    state.fade_ins++;
}
void reset_input(displayarrayinfo *) {
    state.input_resets++;
}
void shutdown() {
    state.shutdowns++;
}
// The kept frame as a new bitmap.
qmBitmap *read_window(displayarrayinfo *d) {
    const Window *w = window_of(d);
    if (!w || w->width <= 0 || w->height <= 0) return nullptr;
    qmBitmap *bm = alloc_bitmap(w->width, w->height, 0, nullptr);
    if (bm) argb_to_bitmap_rect(w->frame.data(), 0, 0, w->width * 4, bm, 0, 0, w->width, w->height);
    return bm;
}

} // namespace

void install() {
    state = State{};
    // Puts slots that are not set below back to their defaults, such as open_window, which the
    // start-up tests fill themselves.
    display_backend = {};
    display_backend.new_window_data = new_window_data;
    display_backend.free_window_data = free_window_data;
    display_backend.refresh_rect = refresh;
    display_backend.monitor_list = monitor_list;
    display_backend.display_modes = display_modes;
    display_backend.move_pointer = move_pointer;
    display_backend.fade_out = fade_out;
    display_backend.fade_in = fade_in;
    display_backend.reset_input = reset_input;
    display_backend.shutdown = shutdown;
    display_backend.read_window = read_window;
}

void uninstall() {
    display_backend = {};
}

void set_monitors(const std::vector<std::array<int, 4>> &monitors) {
    state.monitors = monitors;
}
void set_modes(const std::vector<std::array<int, 2>> &modes) {
    state.modes = modes;
}

int open_display(displayarrayinfo *d, int width, int height) {
    if (!width) width = d->width;
    if (!height) height = d->height;
    if (int code = new_window_data(nullptr, d)) return code;
    Window *w = window_of(d);
    // A bitmap of the wanted size is kept with its contents; any other is freed and replaced by a
    // black one.
    if (!d->screen_bitmap || d->screen_bitmap->width != width || d->screen_bitmap->height != height) {
        if (d->screen_bitmap) free_bitmap(d->screen_bitmap);
        d->screen_bitmap = alloc_bitmap(width, height, 0, nullptr);
        if (!d->screen_bitmap) return 1522;
        fill_bitmap_rect(d->screen_bitmap, 0, 0, width, height, 0);
    }
    w->width = width;
    w->height = height;
    // Reopening blackens the presented pixels even if the bitmap was kept, so they stay 0 until
    // the next refresh.
    w->frame.assign(size_t(width) * size_t(height), 0);
    d->open = 1;
    return 0;
}

void close_display(displayarrayinfo *d) {
    d->open = 0;
    free_window_data(d);
}

uint32_t presented(const displayarrayinfo *d, int x, int y) {
    const Window *w = window_of(d);
    if (!w || x < 0 || y < 0 || x >= w->width || y >= w->height) return 0;
    return w->frame[size_t(y) * size_t(w->width) + size_t(x)];
}
int presented_width(const displayarrayinfo *d) {
    const Window *w = window_of(d);
    return w ? w->width : 0;
}
int presented_height(const displayarrayinfo *d) {
    const Window *w = window_of(d);
    return w ? w->height : 0;
}
// Refers to the live vector: clear_refreshes() and install() empty it, and a further refresh may
// move its elements.
const std::vector<Refresh> &refreshes() {
    return state.refreshes;
}
void clear_refreshes() {
    state.refreshes.clear();
}
const std::vector<std::array<int, 2>> &pointer_moves() {
    return state.pointer_moves;
}
int fade_outs() {
    return state.fade_outs;
}
int fade_ins() {
    return state.fade_ins;
}
int input_resets() {
    return state.input_resets;
}
int shutdowns() {
    return state.shutdowns;
}

} // namespace membackend
