// The platform of the command targets (commands_platform.h): displays whose windows live in memory, or
// the player's SDL back end; a requester adapter whose answers, and the events of the player's own
// dialogs, are drawn from the input as commands_input.h describes; input posted as a display adapter
// posts it, or as SDL events into SDL's queue on the SDL back end; the console's fixed text; waits and
// pumps with budgets.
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
#include "platform/qmos_events_sdl.h"
#include "platform/qmos_window.h"
#include "platform/requester.h"

namespace cmdfuzz {

namespace {

constexpr int kWaits = 20;        // waits of one call before it is ended
constexpr int kPumps = 2000;      // event pumps of one call before it is ended
constexpr int kDialogPasses = 64; // passes of a dialog after its events before a quit request ends it

Drawer *drawer = nullptr;
int waits = 0, pumps = 0;
bool sdl_windows = false; // the player's SDL back end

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

bool window_of_display(const SDL_Window *w) {
    for (const qmPlatformWindow *p = platform_window_list(); p; p = p->next)
        if (p->window == w) return true;
    return false;
}

// The newest SDL window that is no display's: the dialog.
SDL_Window *newest_window(Uint32 *id) {
    for (Uint32 probe = dialog_window + 1; probe < dialog_window + 1024; probe++)
        if (SDL_Window *w = SDL_GetWindowFromID(probe); w && !window_of_display(w)) {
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

// The SDL back end's own pump, within the same budget.
int (*sdl_pump)(qmVmState *, int, int *) = nullptr;

int budgeted_sdl_pump(qmVmState *L, int flags, int *code) {
    if (++pumps > kPumps) {
        *code = 0;
        return 1;
    }
    return sdl_pump(L, flags, code);
}

// --- input as SDL events (the SDL back end) ---

// The special keys (codes from 256) as the keys of a keyboard.
const SDL_Scancode special_keys[] = {SDL_SCANCODE_F1,
                                     SDL_SCANCODE_F2,
                                     SDL_SCANCODE_F3,
                                     SDL_SCANCODE_F4,
                                     SDL_SCANCODE_F5,
                                     SDL_SCANCODE_F6,
                                     SDL_SCANCODE_F7,
                                     SDL_SCANCODE_F8,
                                     SDL_SCANCODE_F9,
                                     SDL_SCANCODE_F10,
                                     SDL_SCANCODE_F11,
                                     SDL_SCANCODE_F12,
                                     SDL_SCANCODE_UP,
                                     SDL_SCANCODE_DOWN,
                                     SDL_SCANCODE_LEFT,
                                     SDL_SCANCODE_RIGHT,
                                     SDL_SCANCODE_HOME,
                                     SDL_SCANCODE_END,
                                     SDL_SCANCODE_PAGEUP,
                                     SDL_SCANCODE_PAGEDOWN,
                                     SDL_SCANCODE_INSERT,
                                     SDL_SCANCODE_DELETE,
                                     SDL_SCANCODE_BACKSPACE,
                                     SDL_SCANCODE_TAB,
                                     SDL_SCANCODE_RETURN,
                                     SDL_SCANCODE_ESCAPE,
                                     SDL_SCANCODE_SPACE,
                                     SDL_SCANCODE_KP_ENTER,
                                     SDL_SCANCODE_KP_0,
                                     SDL_SCANCODE_KP_5,
                                     SDL_SCANCODE_KP_9,
                                     SDL_SCANCODE_KP_PLUS,
                                     SDL_SCANCODE_KP_MINUS,
                                     SDL_SCANCODE_KP_MULTIPLY,
                                     SDL_SCANCODE_KP_DIVIDE,
                                     SDL_SCANCODE_LSHIFT,
                                     SDL_SCANCODE_RSHIFT,
                                     SDL_SCANCODE_LCTRL,
                                     SDL_SCANCODE_RCTRL,
                                     SDL_SCANCODE_LALT,
                                     SDL_SCANCODE_RALT,
                                     SDL_SCANCODE_LGUI,
                                     SDL_SCANCODE_RGUI,
                                     SDL_SCANCODE_CAPSLOCK,
                                     SDL_SCANCODE_HELP,
                                     SDL_SCANCODE_PAUSE,
                                     SDL_SCANCODE_PRINTSCREEN,
                                     SDL_SCANCODE_MENU,
                                     SDL_SCANCODE_F13,
                                     SDL_SCANCODE_NUMLOCKCLEAR,
                                     SDL_SCANCODE_SCROLLLOCK,
                                     SDL_SCANCODE_GRAVE,
                                     SDL_SCANCODE_NONUSBACKSLASH,
                                     SDL_SCANCODE_APPLICATION,
                                     SDL_SCANCODE_POWER,
                                     SDL_SCANCODE_MUTE,
                                     SDL_SCANCODE_VOLUMEUP,
                                     SDL_SCANCODE_STOP};

void push_window_event(Uint32 window, Uint8 what, int a = 0, int b = 0) {
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.windowID = window;
    e.window.event = what;
    e.window.data1 = a;
    e.window.data2 = b;
    SDL_PushEvent(&e);
}

void push_sdl_key(Uint32 window, int code, int down) {
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.windowID = window;
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    const SDL_Scancode sc = code >= 256 ? special_keys[size_t(code - 256) % std::size(special_keys)]
                                        : SDL_GetScancodeFromKey(SDL_Keycode(code));
    e.key.keysym.scancode = sc;
    e.key.keysym.sym = code >= 256 ? SDL_GetKeyFromScancode(sc) : SDL_Keycode(code);
    SDL_PushEvent(&e);
}

// A code point below 256 as UTF-8 text input.
void push_typed(Uint32 window, int c) {
    SDL_Event e{};
    e.type = SDL_TEXTINPUT;
    e.text.windowID = window;
    if (c < 0x80) {
        e.text.text[0] = char(c);
    } else {
        e.text.text[0] = char(0xC0 | (c >> 6));
        e.text.text[1] = char(0x80 | (c & 0x3F));
    }
    SDL_PushEvent(&e);
}

void push_button(Uint32 window, int x, int y, int button, int down) {
    SDL_Event e{};
    e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    e.button.windowID = window;
    e.button.button = Uint8(button == 1   ? SDL_BUTTON_LEFT
                            : button == 2 ? SDL_BUTTON_RIGHT
                                          : SDL_BUTTON_MIDDLE);
    e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.button.clicks = 1;
    e.button.x = x;
    e.button.y = y;
    SDL_PushEvent(&e);
}

// An event of the input as SDL would deliver it for the display's window; messages go as a plug-in
// posts them.
void post_sdl(qmVmState *L, Uint32 window, const InputEvent &in) {
    SDL_Event e{};
    switch (in.code) {
    case ADAPTER_MOUSE:
        if (!in.c) {
            e.type = SDL_MOUSEMOTION;
            e.motion.windowID = window;
            e.motion.x = in.a, e.motion.y = in.b;
            SDL_PushEvent(&e);
        } else {
            push_button(window, in.a, in.b, in.c, in.d);
        }
        break;
    case ADAPTER_WHEEL:
        e.type = SDL_MOUSEWHEEL;
        e.wheel.windowID = window;
        e.wheel.y = in.c ? 1 : -1;
        SDL_PushEvent(&e);
        break;
    case ADAPTER_KEY:
    case ADAPTER_RAW_KEY:
        push_sdl_key(window, in.a, in.b);
        if (in.b && in.a >= 32 && in.a < 256 && in.a != 127) push_typed(window, in.a);
        break;
    case ADAPTER_CHARACTER: push_typed(window, in.a); break;
    case ADAPTER_MENU: {
        // a click into the drawn menu bar, then one below it where a pulled-down menu lies
        unsigned hash = 0;
        for (const char c : in.bytes)
            hash = hash * 31 + static_cast<unsigned char>(c);
        const int x = int(hash % 64);
        push_button(window, x, 4, 1, 1);
        push_button(window, x, 4, 1, 0);
        push_button(window, x, 8 + int(hash / 64 % 40), 1, 1);
        push_button(window, x, 8 + int(hash / 64 % 40), 1, 0);
        break;
    }
    case ADAPTER_DROP:
        e.type = SDL_DROPBEGIN;
        e.drop.windowID = window;
        SDL_PushEvent(&e);
        for (size_t at = 0; at < in.bytes.size() && in.bytes[at];) {
            const std::string name = in.bytes.c_str() + at;
            at += name.size() + 1;
            SDL_Event f{};
            f.type = SDL_DROPFILE;
            f.drop.windowID = window;
            f.drop.file = SDL_strdup(name.c_str()); // the pump frees it
            SDL_PushEvent(&f);
        }
        e.type = SDL_DROPCOMPLETE;
        SDL_PushEvent(&e);
        break;
    case ADAPTER_RESIZED:
        push_window_event(window, SDL_WINDOWEVENT_RESIZED, in.a, in.b);
        push_window_event(window, SDL_WINDOWEVENT_SIZE_CHANGED, in.a, in.b);
        break;
    case ADAPTER_MOVED: push_window_event(window, SDL_WINDOWEVENT_MOVED, in.a, in.b); break;
    case ADAPTER_SHOWN:
        push_window_event(window, in.a ? SDL_WINDOWEVENT_RESTORED : SDL_WINDOWEVENT_MINIMIZED);
        break;
    case ADAPTER_ACTIVATED:
        push_window_event(window, in.a ? SDL_WINDOWEVENT_FOCUS_GAINED : SDL_WINDOWEVENT_FOCUS_LOST);
        break;
    case ADAPTER_CLOSE: push_window_event(window, SDL_WINDOWEVENT_CLOSE); break;
    default: {
        qmPostedEvent p{};
        p.bytes = in.bytes.empty() ? nullptr : in.bytes.data();
        p.length = in.bytes.size();
        post_adapter_event(L, in.code, &p);
        break;
    }
    }
}

// The console's input: lines of shared names, an empty one, ill-formed UTF-8 and one longer than a
// line may be.
std::FILE *console = nullptr;

} // namespace

void platform_start(bool window) {
    sdl_windows = window;
    if (!window) install_windows(); // else the display library installs SDL's when it first opens
    static std::string text = [] {
        std::string t = "a.txt\nsub/a.txt\n\n\xC3\x28\xFF line\n";
        t += std::string(5000, 'x') + "\n";
        return t;
    }();
    console = fmemopen(text.data(), text.size(), "r");
    if (!console) std::abort();
    console_input = console;
    dialog_set_modal_hook(modal_pass);
    if (window) {
        if (qmos_install_event_glue()) std::abort();
        sdl_pump = event_builtin_handle;
        event_builtin_handle = budgeted_sdl_pump;
    } else {
        event_builtin_handle = pump;
    }
    // the SDL back end's wait blocks in SDL's queue for up to half a second: the short one serves both
    event_builtin_wait = wait;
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
    if (sdl_windows) {
        const qmPlatformWindow *w = d ? platform_window_of(d) : nullptr;
        const Uint32 id = w && w->window ? SDL_GetWindowID(w->window) : 0;
        for (const InputEvent &e : events)
            post_sdl(L, id, e);
        return;
    }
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
