// The translation of SDL events into platform events. A key makes two passes like the key events the
// scripts know: a raw pass (the physical key: a table code, else the capital of the letter or the
// digit it carries) and a character pass (a table code, else what the key types with its modifiers,
// taken from the text input that follows it in the same drain, else its keycode). The character code
// is kept per scancode so that the key-up reports the same code as the key-down.
#include "platform/input.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>

#include "charset/encoding.h"
#include "display/display.h"
#include "os/qmos_files.h"
#include "os/qmos_timer.h"
#include "platform/keymap.h"
#include "platform/menubar.h"
#include "platform/qmos_clipboard.h"
#include "platform/qmos_events_sdl.h"
#include "platform/qmos_screens.h"
#include "platform/qmos_window.h"
#include "runtime/events.h"

int (*qmos_can_switch_mode)(displayarrayinfo *display) = nullptr;

namespace {

std::unordered_map<displayarrayinfo *, qmos_input_state> g_states;

// Input the full platform queue refused, in order, posted again before anything newer at the next
// drain: a script that has not collected for a while loses none of the user's keys, clicks or closes.
// Past its own limit only a close is still held, one per display.
struct HeldInput {
    displayarrayinfo *display;
    int type, a, b, c;
    void *payload;
};
std::deque<HeldInput> g_held;
constexpr size_t HELD_INPUT_LIMIT = 4096;

void hold_input(displayarrayinfo *d, int type, int a, int b, int c, void *payload) {
    if (g_held.size() >= HELD_INPUT_LIMIT) {
        bool keep = type == PLATFORM_EVENT_CLOSE_WINDOW;
        for (const HeldInput &h : g_held)
            if (h.display == d && h.type == PLATFORM_EVENT_CLOSE_WINDOW) keep = false;
        if (!keep) {
            qmos_free(payload);
            return;
        }
    }
    g_held.push_back({d, type, a, b, c, payload});
}

// Posts the window's input, or holds it while the queue is full or older input is held. The payload
// (a heap block or null) is the queue's or ours from here.
void post_input(displayarrayinfo *d, int type, int a, int b, int c, void *payload) {
    if (g_held.empty()) {
        const int rc = post_platform_event(d, type, a, b, c, payload);
        if (rc == 1) return;
        if (rc == 0) { // left out by rule: the queue is closed, or the size is the display's scaling's
            qmos_free(payload);
            return;
        }
    }
    hold_input(d, type, a, b, c, payload);
}

// The first code point of UTF-8 text; 0 for empty or malformed text. *len receives its byte length.
uint32_t utf8_first(const char *s, int *len) {
    const auto *p = reinterpret_cast<const unsigned char *>(s);
    *len = 0;
    if (!p[0]) return 0;
    if (p[0] < 0x80) return *len = 1, p[0];
    int n = p[0] >= 0xF0 ? 4 : p[0] >= 0xE0 ? 3 : p[0] >= 0xC0 ? 2 : 0;
    if (!n || p[0] >= 0xF8) return *len = 1, 0;
    uint32_t c = p[0] & (0x7F >> n);
    for (int i = 1; i < n; i++) {
        if ((p[i] & 0xC0) != 0x80) return *len = i, 0;
        c = (c << 6) | (p[i] & 0x3F);
    }
    *len = n;
    return c;
}

// The text that the key event at index types: the next SDL_TEXTINPUT before any other key event.
const char *typed_text(const SDL_Event *events, int count, int index) {
    for (int i = index + 1; i < count; i++) {
        const uint32_t t = events[i].type;
        if (t == SDL_TEXTINPUT) return events[i].text.text;
        if (t == SDL_KEYDOWN || t == SDL_KEYUP) break;
    }
    return nullptr;
}

void set_key_state(displayarrayinfo *d, int raw, int code, int down) {
    if (code > 0 && code < DISPLAY_KEY_CODES)
        d->key_states[(raw ? DISPLAY_KEY_CODES : 0) + code] = uint8_t(down);
}

void translate_key(qmPlatformWindow *w, const SDL_KeyboardEvent &k, const char *text) {
    displayarrayinfo *d = w->display;
    qmos_input_state *st = qmos_input_of(d);
    const int down = k.state == SDL_PRESSED;
    const SDL_Scancode sc = k.keysym.scancode;
    if (unsigned(sc) >= unsigned(SDL_NUM_SCANCODES)) return; // pushed by a program, not a keyboard
    uint32_t qual = 0;
    if (const int mod = keymap_modifier(sc, &qual)) {
        w->qualifiers = down ? w->qualifiers | qual : w->qualifiers & ~qual;
        set_key_state(d, 1, mod, down);
        post_input(d, PLATFORM_EVENT_RAW_KEY, down, 0, mod, nullptr);
        return;
    }
    const uint16_t mods = k.keysym.mod;
    const bool shift = (mods & KMOD_SHIFT) || (w->qualifiers & (QMQUAL_LSHIFT | QMQUAL_RSHIFT));
    const bool ctrl = (mods & KMOD_CTRL) || (w->qualifiers & (QMQUAL_LCONTROL | QMQUAL_RCONTROL));
    const bool gui = (mods & KMOD_GUI) || (w->qualifiers & (QMQUAL_LCOMMAND | QMQUAL_RCOMMAND));

    // the character typed, when the text input of this drain says it
    int len = 0;
    const uint32_t typed = text ? utf8_first(text, &len) : 0;
    const uint32_t sym = k.keysym.sym > 0 && k.keysym.sym < 0x110000 ? uint32_t(k.keysym.sym) : 0;

    // raw pass: the key as if typed without modifiers other than shift
    int raw;
    if (down || !st->held[sc]) {
        raw = keymap_raw_key(sc);
        if (!raw) raw = keymap_raw_from_char(shift && typed ? typed : sym);
    } else {
        raw = st->raw[sc];
    }
    st->raw[sc] = down ? uint16_t(raw) : 0;
    const bool was_held = st->held[sc];
    st->held[sc] = uint8_t(down);
    if (raw) {
        post_input(d, PLATFORM_EVENT_RAW_KEY, down, 0, raw, nullptr);
        set_key_state(d, 1, raw, down);
    }

    // character pass
    int code = keymap_char_key(sc);
    if (code == QMKEY_ESC) w->escape_pressed = 1;
    if (sc == SDL_SCANCODE_C && ctrl) w->ctrl_c_pressed = 1;
    if (code == QMKEY_RETURN && gui && !(d->flags & DISPFLAG_NOMODESWITCH) && !d->requester_open &&
        (!qmos_can_switch_mode || qmos_can_switch_mode(d))) {
        if (!down) {
            w->pending_mode_switch = d->fullscreen ? 0 : 1;
            post_input(d, PLATFORM_EVENT_MODE_SWITCH, 0, 0, 0, nullptr);
        }
        return;
    }
    if (!code) {
        if (down) {
            // key events carry 8-bit character codes; wider characters arrive as typed characters only
            const uint32_t c = typed ? typed : sym;
            st->typed[sc] = c && c <= 0xFF ? uint16_t(c) : 0;
        }
        code = st->typed[sc];
        if (!down) st->typed[sc] = 0;
        // a key-up whose key-down came before this window had the focus
        if (!code && !down && !was_held && sym && sym <= 0xFF) code = int(sym);
        if (!code) return;
    }
    post_input(d, PLATFORM_EVENT_KEY, down, 0, code, nullptr);
    set_key_state(d, 0, code, down);
}

void translate_text(displayarrayinfo *d, const char *text) {
    // every printable UTF-16 unit of the text is one typed character
    for (const char *p = text; *p;) {
        int len = 0;
        const uint32_t c = utf8_first(p, &len);
        if (!len) break;
        p += len;
        if (c && c <= 0xFFFF && uni_is_print(c))
            post_input(d, PLATFORM_EVENT_VANILLA_KEY, 0, 0, int(c), nullptr);
    }
}

void post_drop(qmPlatformWindow *w, qmos_input_state *st) {
    displayarrayinfo *d = w->display;
    if (st->drop_names.empty()) return;
    st->drop_names.push_back('\0');
    char *payload = static_cast<char *>(qmos_alloc(int(st->drop_names.size()), 0));
    if (payload) {
        std::memcpy(payload, st->drop_names.data(), st->drop_names.size());
        // the drop point is where the pointer is, taken into the display as a click there is (below the
        // menu strip)
        int mx = 0, my = 0, x = 0, y = 0;
        SDL_GetMouseState(&mx, &my);
        platform_window_to_display(w, mx, my, &x, &y);
        post_input(d, PLATFORM_EVENT_DROP_FILE, x, y, 0, payload);
        qmos_wake_main_loop();
    }
    st->drop_names.clear();
}

void add_drop_name(qmPlatformWindow *w, const char *file) {
    qmos_input_state *st = qmos_input_of(w->display);
    if (!w->file_drop || !file) return;
    // the names are passed as the script writes them; one it could not write back would name another
    // object, and is left out
    std::string name(std::strlen(file) + 1, '\0');
    if (!qmos_script_name(file, name.data(), int(name.size()))) return;
    st->drop_names.insert(st->drop_names.end(), name.c_str(), name.c_str() + std::strlen(name.c_str()) + 1);
    if (!st->drop_open) post_drop(w, st);
}

void translate_window(qmPlatformWindow *w, const SDL_WindowEvent &e) {
    displayarrayinfo *d = w->display;
    const double scale = w->pixel_scale > 0 ? w->pixel_scale : 1.0;
    switch (e.event) {
    case SDL_WINDOWEVENT_MOVED:
        // our own moves arrive after the call that made them; they leave the display where it is
        if (w->programmatic_change ||
            (int(e.data1 * scale) == d->x && int((e.data2 - w->decoration_top) * scale) == d->y))
            break;
        platform_window_update_geometry(w);
        post_input(d, PLATFORM_EVENT_MOVE_WINDOW, 0, 0, 0, nullptr);
        break;
    case SDL_WINDOWEVENT_RESIZED:
        // likewise our own size changes, which leave the display's size as it is
        if (w->programmatic_change ||
            (int(e.data1 * scale) == d->width && int((e.data2 - w->menu_strip) * scale) == d->height))
            break;
        {
            // a drag of the top or left edge moves the window too; its own move event then finds the
            // display already in place
            const int old_x = d->x, old_y = d->y;
            platform_window_update_geometry(w);
            platform_window_layout(w);
            post_input(d, PLATFORM_EVENT_SIZE_WINDOW, 0, 0, 0, nullptr);
            if (d->x != old_x || d->y != old_y) post_input(d, PLATFORM_EVENT_MOVE_WINDOW, 0, 0, 0, nullptr);
        }
        w->resize_pending = 1;
        break;
    case SDL_WINDOWEVENT_MINIMIZED:
        post_input(d, PLATFORM_EVENT_HIDE_WINDOW, 0, 0, 0, nullptr);
        d->open = QMOS_DISPSTATE_MINIMIZED;
        w->hidden_by_app = 0;
        break;
    case SDL_WINDOWEVENT_RESTORED:
        if (d->open != QMOS_DISPSTATE_MINIMIZED) break;
        post_input(d, PLATFORM_EVENT_SHOW_WINDOW, 0, 0, 0, nullptr);
        d->open = QMOS_DISPSTATE_OPEN;
        w->hidden_by_app = 0;
        if (display_services.redraw_display) display_services.redraw_display(qmos_pump_state(), d, 2);
        break;
    case SDL_WINDOWEVENT_FOCUS_GAINED: post_input(d, PLATFORM_EVENT_ACTIVE_WINDOW, 0, 0, 0, nullptr); break;
    case SDL_WINDOWEVENT_ENTER:
        // SDL has one pointer for all windows: the window under it says whether and which one shows
        qmos_show_pointer_kind(w->pointer_image ? QMOS_POINTER_CUSTOM : w->pointer_kind, w->pointer_image,
                               w->pointer_hidden);
        break;
    case SDL_WINDOWEVENT_FOCUS_LOST:
        post_input(d, PLATFORM_EVENT_INACTIVE_WINDOW, 0, 0, 0, nullptr);
        qmos_clear_key_states(d);
        break;
    case SDL_WINDOWEVENT_CLOSE:
        post_input(d, PLATFORM_EVENT_CLOSE_WINDOW, 0, 0, 0, nullptr);
        w->close_requested = 1;
        break;
    default: break;
    }
}

void translate_button(qmPlatformWindow *w, const SDL_MouseButtonEvent &b) {
    displayarrayinfo *d = w->display;
    int type;
    int *flag;
    switch (b.button) {
    case SDL_BUTTON_LEFT: type = PLATFORM_EVENT_LEFT_BUTTON, flag = &d->left_button; break;
    case SDL_BUTTON_RIGHT: type = PLATFORM_EVENT_RIGHT_BUTTON, flag = &d->right_button; break;
    case SDL_BUTTON_MIDDLE: type = PLATFORM_EVENT_MIDDLE_BUTTON, flag = &d->middle_button; break;
    default: return;
    }
    const int down = b.state == SDL_PRESSED;
    int x = 0, y = 0;
    platform_window_to_display(w, b.x, b.y, &x, &y);
    *flag = down;
    post_input(d, type, x, y, down, nullptr);
}

} // namespace

qmos_input_state *qmos_input_of(displayarrayinfo *display) {
    if (!display) return nullptr;
    auto it = g_states.find(display);
    if (it == g_states.end()) it = g_states.emplace(display, qmos_input_state{}).first;
    return &it->second;
}

void qmos_input_forget(displayarrayinfo *display) {
    g_states.erase(display);
    for (auto it = g_held.begin(); it != g_held.end();) {
        if (it->display != display) {
            ++it;
            continue;
        }
        qmos_free(it->payload);
        it = g_held.erase(it);
    }
}

void qmos_post_input(displayarrayinfo *display, int type, int a, int b, int c, void *payload) {
    post_input(display, type, a, b, c, payload);
}

void qmos_post_held_input() {
    while (!g_held.empty()) {
        const HeldInput &h = g_held.front();
        const int rc = post_platform_event(h.display, h.type, h.a, h.b, h.c, h.payload);
        if (rc < 0) return;
        if (rc == 0) qmos_free(h.payload);
        g_held.pop_front();
    }
}

int qmos_input_held() {
    return int(g_held.size());
}

void qmos_clear_key_states(displayarrayinfo *display) {
    std::memset(display->key_states, 0, sizeof display->key_states);
    qmos_input_state *st = qmos_input_of(display);
    std::memset(st->typed, 0, sizeof st->typed);
    std::memset(st->raw, 0, sizeof st->raw);
    std::memset(st->held, 0, sizeof st->held);
    if (qmPlatformWindow *w = platform_window_of(display)) w->qualifiers = 0;
}

uint32_t qmos_input_qualifiers(displayarrayinfo *display) {
    const qmPlatformWindow *w = platform_window_of(display);
    return QMQUAL_VALID | (w ? w->qualifiers : 0);
}

void qmos_translate_event(const SDL_Event *events, int count, int index) {
    const SDL_Event &e = events[index];
    switch (e.type) {
    case SDL_QUIT:
        // a quit request of the session asks every display to close; SDL also makes one of the close
        // request of the last window, which has asked its display already in this drain
        for (displayarrayinfo *d = display_list; d; d = d->next) {
            qmPlatformWindow *w = platform_window_of(d);
            if (w && w->close_requested) continue;
            post_input(d, PLATFORM_EVENT_CLOSE_WINDOW, 0, 0, 0, nullptr);
            if (w) w->close_requested = 1;
        }
        return;
    case SDL_CLIPBOARDUPDATE: qmos_clipboard_change_seen(); return;
    default: break;
    }
    uint32_t window_id = 0;
    switch (e.type) {
    case SDL_WINDOWEVENT: window_id = e.window.windowID; break;
    case SDL_KEYDOWN:
    case SDL_KEYUP: window_id = e.key.windowID; break;
    case SDL_TEXTINPUT: window_id = e.text.windowID; break;
    case SDL_MOUSEMOTION: window_id = e.motion.windowID; break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: window_id = e.button.windowID; break;
    case SDL_MOUSEWHEEL: window_id = e.wheel.windowID; break;
    case SDL_DROPBEGIN:
    case SDL_DROPFILE:
    case SDL_DROPTEXT:
    case SDL_DROPCOMPLETE: window_id = e.drop.windowID; break;
    default: return;
    }
    qmPlatformWindow *w = platform_window_from_id(window_id);
    // A key released while its display's window was made anew (a switch between window and full
    // screen) comes for the window that went: SDL releases the held keys when it destroys a window, and
    // the new one never hears of the key again. It is the display's key-up all the same.
    if (!w && e.type == SDL_KEYUP) w = platform_window_from_former_id(window_id);
    displayarrayinfo *d = w ? w->display : nullptr;
    if (!d) {
        if (e.type == SDL_DROPFILE || e.type == SDL_DROPTEXT) SDL_free(e.drop.file);
        return;
    }
    if (qmos_menubar_event(w, e)) return;
    switch (e.type) {
    case SDL_WINDOWEVENT: translate_window(w, e.window); break;
    case SDL_KEYDOWN:
    case SDL_KEYUP:
        translate_key(w, e.key, e.type == SDL_KEYDOWN ? typed_text(events, count, index) : nullptr);
        break;
    case SDL_TEXTINPUT: translate_text(d, e.text.text); break;
    case SDL_MOUSEMOTION:
        d->mouse_moved = 1;
        qmos_time_now(&d->last_move_time);
        break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: translate_button(w, e.button); break;
    case SDL_MOUSEWHEEL: {
        // only the vertical part counts; a horizontal-only scroll posts nothing
        const int dy = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -e.wheel.y : e.wheel.y;
        if (dy) post_input(d, dy > 0 ? PLATFORM_EVENT_WHEEL_UP : PLATFORM_EVENT_WHEEL_DOWN, 0, 0, 0, nullptr);
        break;
    }
    case SDL_DROPBEGIN: qmos_input_of(d)->drop_open = 1; break;
    case SDL_DROPFILE:
        add_drop_name(w, e.drop.file);
        SDL_free(e.drop.file);
        break;
    case SDL_DROPTEXT: SDL_free(e.drop.file); break;
    case SDL_DROPCOMPLETE: {
        qmos_input_state *st = qmos_input_of(d);
        st->drop_open = 0;
        post_drop(w, st);
        break;
    }
    default: break;
    }
}
