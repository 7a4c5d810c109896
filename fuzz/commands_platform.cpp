// The platform of fuzz_commands (commands_platform.h): displays whose windows live in memory; a
// requester adapter whose answers, and the events of the player's own dialogs, are drawn from the input
// as commands_input.h describes; input posted as a display adapter posts it; the console's fixed text;
// waits and pumps with budgets.
#include "commands_platform.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <quillmere/qmplugin.h>

#include "commands_input.h"
#include "display/display.h"
#include "display/display_backend.h"
#include "engine/errcodes.h"
#include "events/event_loop.h"
#include "events/event_posting.h"
#include "gfx/bitmap.h"
#include "gfx/blit.h"
#include "libs/system/console.h"
#include "os/qmos.h"
#include "platform/dialog.h"
#include "platform/qmos_window.h"
#include "platform/requester.h"

namespace cmdfuzz {

namespace {

constexpr int kWaits = 20;        // waits of one call before it is ended
constexpr int kPumps = 2000;      // event pumps of one call before it is ended
constexpr int kDialogPasses = 64; // passes of a dialog after its events before a quit request ends it

Drawer *drawer = nullptr;
int waits = 0, pumps = 0;

// --- windows in memory ---
// A display's platform data is the record the platform's window code expects, without an SDL window:
// the code that reaches it directly (the file-drop switch of InstallEventHandler) sees a closed window,
// and the back end's slots below are all a display needs besides its screen bitmap. Nothing is
// presented.

qmPlatformWindow *window_of(const displayarrayinfo *d) {
    return d ? static_cast<qmPlatformWindow *>(d->platform_data) : nullptr;
}

int new_window_data(qmVmState *L, displayarrayinfo *d) {
    if (d->platform_data) return 0;
    auto *w = static_cast<qmPlatformWindow *>(std::calloc(1, sizeof(qmPlatformWindow)));
    if (!w) return ERR_MEM;
    w->display = d;
    w->state = L;
    w->pixel_scale = 1.0;
    d->platform_data = w;
    d->refresh_bracketing = 1;
    d->backend_word_a = 1;
    return 0;
}

void free_window_data(displayarrayinfo *d) {
    std::free(window_of(d));
    d->platform_data = nullptr;
}

int open_window(displayarrayinfo *d, int, qmBitmap *, qmBitmap *) {
    if (const int rc = new_window_data(nullptr, d)) return rc;
    if (!d->screen_bitmap || d->screen_bitmap->width != d->width || d->screen_bitmap->height != d->height) {
        if (d->screen_bitmap) free_bitmap(d->screen_bitmap);
        d->screen_bitmap = alloc_bitmap(d->width, d->height, BMF_CLEAR, nullptr);
        if (!d->screen_bitmap) return ERR_MEM;
    }
    d->open = 1;
    return 0;
}

void close_window(displayarrayinfo *d) {
    d->open = 0;
    free_window_data(d);
}

qmMonitorNode *monitor_list(displayarrayinfo *) {
    auto *n = static_cast<qmMonitorNode *>(qmos_alloc(int(sizeof(qmMonitorNode)), 1));
    if (n) n->width = 1920, n->height = 1080;
    return n;
}

// The window's frame as the screen bitmap holds it.
qmBitmap *read_window(displayarrayinfo *d) {
    qmBitmap *screen = d->screen_bitmap;
    if (!screen || screen->width <= 0 || screen->height <= 0) return nullptr;
    qmBitmap *copy = alloc_bitmap(screen->width, screen->height, 0, nullptr);
    if (copy) blit_bitmap(screen, 0, 0, copy, 0, 0, screen->width, screen->height);
    return copy;
}

void install_windows() {
    display_backend = {};
    display_backend.new_window_data = new_window_data;
    display_backend.free_window_data = free_window_data;
    display_backend.open_window = open_window;
    display_backend.close_window = close_window;
    display_backend.monitor_list = monitor_list;
    display_backend.read_window = read_window;
    display_backend.fade_out = [](void **token) {
        *token = nullptr;
        return 0;
    };
}

// --- the requester adapter ---

qmPluginInfo adapter{};
constexpr uint32_t kAllRequesters = REQADAPTER_SYSTEM | REQADAPTER_FILE | REQADAPTER_PATH |
                                    REQADAPTER_STRING | REQADAPTER_LIST | REQADAPTER_FONT | REQADAPTER_COLOR;

enum Answer { Cancelled, Number, Text, Failed };

// The kind of the next answer; a failure's code in *code.
Answer next_answer(int *code) {
    const int sel = drawer ? drawer->byte() : 0;
    static const int codes[] = {ERR_MEM, ERR_WINDOW, ERR_WRONGUSAGE};
    *code = codes[sel / 4 % 3];
    return Answer(sel % 4);
}

char *copy_text(const std::string &s) {
    char *t = static_cast<char *>(std::malloc(s.size() + 1));
    if (t) std::memcpy(t, s.c_str(), s.size() + 1);
    return t;
}

// A number answer as the adapter's int word (NaN and far-out numbers become 0).
int number_answer() {
    const double v = drawer->number();
    return v >= -2147483648.0 && v <= 2147483647.0 ? int(v) : 0;
}

// Button, row and colour requesters.
int number_request(int *out) {
    int code = 0;
    switch (next_answer(&code)) {
    case Number: *out = number_answer(); return 0;
    case Failed: return code;
    default: return 0;
    }
}

// Path, string and font requesters; a file requester in multiselect mode (1) answers with a list.
int text_request(char **result, bool font, int multiselect) {
    int code = 0;
    switch (next_answer(&code)) {
    case Text: {
        std::string t = drawer->text();
        if (font) t += "|" + std::to_string(number_answer()) + "|" + std::to_string(number_answer());
        if (multiselect) {
            t += '\0';
            for (int i = drawer->byte() % 3; i > 0; i--)
                t += drawer->text() + '\0';
            t += '\0';
            char *list = static_cast<char *>(std::malloc(t.size()));
            if (list) std::memcpy(list, t.data(), t.size());
            *result = list;
            return 0;
        }
        *result = copy_text(t);
        return 0;
    }
    case Failed: return code;
    default: return 0;
    }
}

extern "C" {
int system_request(void *, const char *, const char *, uint32_t, int *chosen, const void *) {
    return number_request(chosen);
}
int file_request(void *, const char *, int mode, char **result, const void *) {
    return text_request(result, false, mode == 1);
}
int path_request(void *, const char *, int, char **result, const void *) {
    return text_request(result, false, 0);
}
int string_request(void *, const char *, const char *, uint32_t, char **result, const void *) {
    return text_request(result, false, 0);
}
int list_request(void *, const char *, const char *, const char *, int, int *chosen, const void *) {
    return number_request(chosen);
}
int font_request(void *, const char *, int, char **result, uint32_t *flags, const void *) {
    *flags = drawer ? uint32_t(drawer->byte()) << 10 : 0; // weight, slant and style bits
    return text_request(result, true, 0);
}
int color_request(void *, const char *, int, int *colour, const void *) {
    return number_request(colour);
}
void free_request(int, void *result) {
    std::free(result);
}
}

template <class F> qmPluginFunc slot(F f) {
    return reinterpret_cast<qmPluginFunc>(f);
}

void install_adapter() {
    if (requester_adapter() == &adapter) return;
    adapter.capabilities = PLUGINCAPS_REQUESTERADAPTER;
    adapter.name = adapter.modulename = "fuzz_requesters";
    adapter.SystemRequest = slot(system_request);
    adapter.FileRequest = slot(file_request);
    adapter.PathRequest = slot(path_request);
    adapter.StringRequest = slot(string_request);
    adapter.ListRequest = slot(list_request);
    adapter.FontRequest = slot(font_request);
    adapter.ColorRequest = slot(color_request);
    adapter.FreeRequest = slot(free_request);
    display_adapter_window(1);
    install_requester_adapter(&adapter, kAllRequesters);
    display_adapter_window(0);
}

// --- the player's own dialogs ---

Uint32 dialog_window = 0; // the SDL window of the dialog being driven
int dialog_passes = 0;

void push_key(SDL_Keycode key) {
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.state = SDL_PRESSED;
    e.key.keysym.sym = key;
    e.key.keysym.scancode = SDL_GetScancodeFromKey(key);
    SDL_PushEvent(&e);
    e.type = SDL_KEYUP;
    e.key.state = SDL_RELEASED;
    SDL_PushEvent(&e);
}

void push_text(const std::string &text) {
    SDL_Event e{};
    e.type = SDL_TEXTINPUT;
    std::snprintf(e.text.text, sizeof e.text.text, "%s", text.c_str());
    SDL_PushEvent(&e);
}

void push_click(SDL_Window *window, int x, int y) {
    int w = 0, h = 0;
    SDL_GetWindowSize(window, &w, &h);
    SDL_Event e{};
    e.type = SDL_MOUSEBUTTONDOWN;
    e.button.button = SDL_BUTTON_LEFT;
    e.button.state = SDL_PRESSED;
    e.button.clicks = 1;
    e.button.x = x * w / 256;
    e.button.y = y * h / 256;
    SDL_PushEvent(&e);
    e.type = SDL_MOUSEBUTTONUP;
    e.button.state = SDL_RELEASED;
    SDL_PushEvent(&e);
}

// The newest SDL window: the dialog (displays live in memory and have none).
SDL_Window *newest_window(Uint32 *id) {
    for (Uint32 probe = dialog_window + 1; probe < dialog_window + 1024; probe++)
        if (SDL_Window *w = SDL_GetWindowFromID(probe)) {
            *id = probe;
            return w;
        }
    return nullptr;
}

void modal_pass() {
    if (!SDL_GetWindowFromID(dialog_window)) { // a new dialog: its events, then Escape
        Uint32 id = 0;
        SDL_Window *w = newest_window(&id);
        if (!w || !drawer) return;
        dialog_window = id;
        dialog_passes = 0;
        static const SDL_Keycode keys[] = {SDLK_RETURN,   SDLK_ESCAPE, SDLK_TAB,   SDLK_UP,
                                           SDLK_DOWN,     SDLK_LEFT,   SDLK_RIGHT, SDLK_BACKSPACE,
                                           SDLK_DELETE,   SDLK_HOME,   SDLK_END,   SDLK_PAGEUP,
                                           SDLK_PAGEDOWN, SDLK_SPACE,  SDLK_a,     SDLK_KP_ENTER};
        for (int n = drawer->byte() % 8; n > 0; n--) {
            const int sel = drawer->byte();
            if (sel % 4 == 3) {
                const int x = drawer->byte();
                push_click(w, x, drawer->byte());
            } else if (sel % 4 == 2) {
                push_text(drawer->text());
            } else {
                push_key(keys[sel / 4 % 16]);
            }
        }
        push_key(SDLK_ESCAPE);
        return;
    }
    if (++dialog_passes > kDialogPasses) {
        SDL_Event e{};
        e.type = SDL_QUIT;
        SDL_PushEvent(&e);
    }
}

// --- waits and pumps ---

int wait(qmVmState *, int) {
    if (++waits > kWaits) return ERR_USERABORT;
    timespec ts{0, 1000 * 1000}; // time for the timer thread's events to come in
    nanosleep(&ts, nullptr);
    return 0;
}

int pump(qmVmState *, int, int *code) {
    *code = 0;
    return ++pumps > kPumps ? 1 : 0; // a quit request
}

// The console's input: lines of shared names, an empty one, ill-formed UTF-8 and one longer than a
// line may be.
std::FILE *console = nullptr;

} // namespace

void platform_start() {
    install_windows();
    static std::string text = [] {
        std::string t = "a.txt\nsub/a.txt\n\n\xC3\x28\xFF line\n";
        t += std::string(5000, 'x') + "\n";
        return t;
    }();
    console = fmemopen(text.data(), text.size(), "r");
    if (!console) std::abort();
    console_input = console;
    dialog_set_modal_hook(modal_pass);
    event_builtin_wait = wait;
    event_builtin_handle = pump;
}

void platform_begin_input(Drawer *d) {
    drawer = d;
    std::rewind(console);
    install_adapter();
}

void platform_begin_call(bool dialogs) {
    waits = pumps = 0;
    network_begin_call();
    adapter.reqadapterflags = dialogs ? 0 : kAllRequesters;
}

void platform_post(qmVmState *L, const std::vector<InputEvent> &events) {
    displayarrayinfo *d = current_display;
    for (const InputEvent &e : events) {
        qmPostedEvent p{};
        p.display = d ? d->platform_data : nullptr;
        p.a = e.a, p.b = e.b, p.c = e.c, p.d = e.d;
        p.bytes = e.bytes.empty() ? nullptr : e.bytes.data();
        p.length = e.bytes.size();
        post_adapter_event(L, e.code, &p);
    }
}

} // namespace cmdfuzz
