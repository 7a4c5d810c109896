// The modal loop of our own dialogs and their drawing: one window per dialog, painted into a 32-bit
// surface with the embedded face, fed with SDL's events until the model leaves DIALOG_RUNNING.
#include "platform/dialog.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "charset/encoding.h"
#include "engine/errcodes.h"
#include "native/fcapi.h"
#include "os/qmos.h"
#include "os/qmos_files.h"
#include "platform/embedded_font.h"
#include "platform/qmos_platform.h"
#include "platform/x11_clipboard.h"
#include "runtime/errors.h"
#include "runtime/message_table.h"
#include "runtime/services.h"

namespace {

constexpr int TEXT_PX = DIALOG_TEXT_PX;
constexpr uint32_t BACK = 0xECECEC, INK = 0x202020, FIELD = 0xFFFFFF, EDGE = 0x9A9A9A, PICK = 0x3875D7,
                   BUTTON = 0xF8F8F8;

// Every text is drawn into the rectangle it belongs to, and only what shows there is laid out: a field,
// a row or a line of the body costs what it shows, however long its text.
struct Canvas {
    SDL_Surface *surface;
    uint32_t *px() const { return static_cast<uint32_t *>(surface->pixels); }
    void fill(const DlgRect &r, uint32_t rgb) const {
        SDL_Rect sr{r.x, r.y, r.w, r.h};
        SDL_FillRect(surface, &sr, 0xFF000000u | rgb);
    }
    void frame(const DlgRect &r, uint32_t rgb) const {
        fill({r.x, r.y, r.w, 1}, rgb);
        fill({r.x, r.y + r.h - 1, r.w, 1}, rgb);
        fill({r.x, r.y, 1, r.h}, rgb);
        fill({r.x + r.w - 1, r.y, 1, r.h}, rgb);
    }
    // n bytes of text with its top left at (x, y) of the area, cut at the area's edges
    void text_in(const DlgRect &area, int x, int y, const char *t, size_t n, uint32_t rgb = INK) const {
        const int x0 = std::max(area.x, 0), y0 = std::max(area.y, 0);
        const int x1 = std::min(area.x + area.w, surface->w), y1 = std::min(area.y + area.h, surface->h);
        if (x1 <= x0 || y1 <= y0) return;
        auto *origin = reinterpret_cast<uint32_t *>(static_cast<uint8_t *>(surface->pixels) +
                                                    size_t(y0) * size_t(surface->pitch) + size_t(x0) * 4);
        font_draw_text(origin, x1 - x0, y1 - y0, surface->pitch, x + area.x - x0, y + area.y - y0, t, n,
                       TEXT_PX, rgb);
    }
    void text(int x, int y, const std::string &t, uint32_t rgb = INK) const {
        text_in({0, 0, surface->w, surface->h}, x, y, t.data(), t.size(), rgb);
    }
    // a button with its label centred
    void button(const DlgRect &r, const std::string &label, bool focus) const {
        fill(r, BUTTON);
        frame(r, focus ? PICK : EDGE);
        const int w = font_text_width(label.data(), label.size(), TEXT_PX, r.w);
        text_in(r, std::max(0, (r.w - w) / 2), (r.h - font_line_height(TEXT_PX)) / 2, label.data(),
                label.size());
    }
    // the body's lines from the top, as many as show above the bottom
    void body(const std::string &b, int x, int y, int bottom) const {
        const DlgRect area{x, y, surface->w - x - 4, bottom - y};
        for (size_t start = 0, line = 0; start <= b.size() && int64_t(line) * 17 < area.h; line++) {
            size_t nl = b.find('\n', start);
            if (nl == std::string::npos) nl = b.size();
            text_in(area, 0, int(line) * 17, b.data() + start, nl - start);
            start = nl + 1;
        }
    }
    void field(const DlgRect &r, const DlgTextField &f, bool focus) const {
        fill(r, FIELD);
        frame(r, focus ? PICK : EDGE);
        const DlgRect inner{r.x + 4, r.y + 1, r.w - 8, r.h - 2};
        field_keep_cursor_visible(f, inner.w);
        if (f.hidden) {
            // a star for each character that shows
            const int star = std::max(1, font_text_width("*", TEXT_PX));
            const std::string stars(
                size_t(field_width_between(f, f.scroll, f.text.size(), inner.w + star) / star), '*');
            text_in(inner, 0, 2, stars.data(), stars.size());
        } else {
            text_in(inner, 0, 2, f.text.data() + f.scroll, f.text.size() - f.scroll);
        }
        if (focus)
            fill({inner.x + field_width_between(f, f.scroll, f.cursor, inner.w), r.y + 3, 1, r.h - 6}, INK);
    }
    void list(const DlgRect &r, const DlgList &l, const std::vector<bool> *marked = nullptr) const {
        fill(r, FIELD);
        frame(r, EDGE);
        for (int i = 0; i < l.visible && l.top + i < int(l.items.size()); i++) {
            const int row = l.top + i;
            const DlgRect line{r.x + 1, r.y + 1 + i * 20, r.w - 2, 20};
            const bool pick = row == l.selected || (marked && (*marked)[size_t(row)]);
            if (pick) fill(line, row == l.selected ? PICK : 0xB5CDF5);
            const std::string &item = l.items[size_t(row)];
            text_in({line.x + 4, line.y, line.w - 8, line.h}, 0, 3, item.data(), item.size(),
                    row == l.selected ? 0xFFFFFF : INK);
        }
    }
};

std::string utf8_text(const char *text, size_t max = SIZE_MAX);

// A word of the catalog (in the script's encoding) as the dialogs draw it.
std::string word(int id, const char *fallback) {
    const char *w = message_text(id);
    return w && *w ? utf8_text(w) : fallback;
}

void draw_buttons(const Canvas &c, const DlgBase &b) {
    c.button(b.ok, word(MSG_OK, "OK"), true);
    c.button(b.cancel, word(MSG_CANCEL, "Cancel"), false);
}

void draw(const Canvas &c, const DlgMessage &m) {
    c.body(m.base.body, 20, 20, m.base.body_bottom);
    for (size_t i = 0; i < m.buttons.size(); i++)
        c.button(m.buttons[i], m.labels[i], int(i) == m.focus);
}
void draw(const Canvas &c, const DlgString &s) {
    c.body(s.base.body, 20, 20, s.base.body_bottom);
    c.field(s.field_rect, s.field, true);
    draw_buttons(c, s.base);
}
void draw(const Canvas &c, const DlgListDialog &d) {
    c.body(d.base.body, 20, 20, d.base.body_bottom);
    c.list(d.list_rect, d.list);
    draw_buttons(c, d.base);
}
void draw(const Canvas &c, const DlgFile &f) {
    c.list(f.list_rect, f.list, f.multi ? &f.marked : nullptr);
    if (f.save)
        c.field(f.name_rect, f.name, f.name_focus);
    else
        c.text_in(f.name_rect, 0, 3, f.directory.data(), f.directory.size());
    draw_buttons(c, f.base);
}
void draw(const Canvas &c, const DlgFont &f) {
    c.list(f.list_rect, f.families);
    c.text(20, f.size_rect.y + 3, word(MSG_FONT_SIZE, "Size:"));
    c.field(f.size_rect, f.size, f.size_focus);
    const std::string sample = f.families.selected >= 0 ? f.families.items[size_t(f.families.selected)] : "";
    const int sample_x = f.size_rect.x + f.size_rect.w + 16;
    c.text_in({sample_x, f.size_rect.y, f.base.width - sample_x - 20, f.size_rect.h}, 0, 3, sample.data(),
              sample.size());
    draw_buttons(c, f.base);
}
void draw(const Canvas &c, const DlgColor &k) {
    static const char *names[] = {"R", "G", "B"};
    for (int i = 0; i < 3; i++) {
        const DlgRect &r = k.channel_rect[i];
        c.text(r.x - 18, r.y + 3, names[i], i == k.channel ? PICK : INK);
        for (int v = 0; v < 256; v++)
            c.fill({r.x + v, r.y, 1, r.h}, uint32_t(v) << (16 - 8 * i));
        const int v = (k.rgb >> (16 - 8 * i)) & 0xFF;
        c.fill({r.x + v - 1, r.y - 2, 3, r.h + 4}, i == k.channel ? PICK : 0xFFFFFF);
    }
    c.text(20, k.hex_rect.y + 3, "#");
    c.field(k.hex_rect, k.hex, true);
    c.fill(k.preview, uint32_t(k.rgb));
    c.frame(k.preview, EDGE);
    draw_buttons(c, k.base);
}

void (*modal_hook)() = nullptr;

// A title goes to the window system in one request, which a server refuses past its limit (and the
// player would end there). A title bar shows a few dozen characters; 1 KiB stays far within the 16 KiB
// every X server takes, whatever encoding the window manager's property is written in.
constexpr size_t TITLE_MAX = 1024;

// A text of the script, in its encoding, as the dialogs draw and edit it: UTF-8. At most max bytes of
// it are taken (cut at a character's start), so a long text costs only what is kept.
std::string utf8_text(const char *text, size_t max) {
    if (!text) return "";
    std::string out;
    if (text_utf8_mode) {
        out.assign(text, strnlen(text, max));
    } else {
        const size_t n = strnlen(text, max);
        out.resize(2 * n + 1);
        out.resize(latin1_to_utf8_into(text, out.data(), n));
    }
    if (out.size() > max) out.resize(utf8_cut(out.c_str(), max));
    return out;
}

// The window's title: the script's, as the window system takes it.
std::string window_title(const char *title) {
    std::string t = utf8_text(title, TITLE_MAX);
    return t.empty() ? "Quillmere" : t;
}

// A dialog's text as the script is handed it: in its encoding (an edited field holds only characters
// that encoding has). Null when out of memory.
char *script_copy(const std::string &utf8);

// Keeps an event of another window for after the dialog. A run of pointer motion in one window counts as
// its last position, so a requester left open under a moving pointer keeps a handful of events.
void keep_for_later(std::vector<SDL_Event> &others, const SDL_Event &e) {
    if (e.type == SDL_MOUSEMOTION && !others.empty()) {
        SDL_Event &last = others.back();
        if (last.type == SDL_MOUSEMOTION && last.motion.windowID == e.motion.windowID) {
            const int xrel = last.motion.xrel + e.motion.xrel, yrel = last.motion.yrel + e.motion.yrel;
            last = e;
            last.motion.xrel = xrel;
            last.motion.yrel = yrel;
            return;
        }
    }
    others.push_back(e);
}

// Hands the kept events back to SDL's queue, where the application's next drain finds them.
void give_back(std::vector<SDL_Event> &others) {
    for (SDL_Event &e : others)
        if (SDL_PushEvent(&e) != 1 && (e.type == SDL_DROPFILE || e.type == SDL_DROPTEXT))
            SDL_free(e.drop.file);
    others.clear();
}

// Runs a dialog in a window of its own until its model leaves DIALOG_RUNNING. Events for other windows
// wait in a list, all of them, and go back to SDL's queue afterwards, so the application sees them;
// wake-ups of the main thread have done their work once the wait ends and are not kept. Returns 0, or
// 1010 when the window cannot open.
template <class M, class F> int run_modal(const char *title, M &model, F on_event) {
    DlgBase &b = model.base;
    SDL_Window *win = SDL_CreateWindow(window_title(title).c_str(), SDL_WINDOWPOS_CENTERED,
                                       SDL_WINDOWPOS_CENTERED, b.width, b.height, SDL_WINDOW_SHOWN);
    if (!win) return ERR_WINDOW;
    SDL_Surface *canvas = SDL_CreateRGBSurfaceWithFormat(0, b.width, b.height, 32, SDL_PIXELFORMAT_ARGB8888);
    if (!canvas) {
        SDL_DestroyWindow(win);
        return ERR_WINDOW;
    }
    // closing the dialog must not read as the application's last window closing
    const char *old_hint = SDL_GetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE);
    const std::string saved_hint = old_hint ? old_hint : "";
    SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
    // a plain software frame buffer is all a dialog needs: no GL context behind its surface
    const char *old_accel = SDL_GetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION);
    const std::string saved_accel = old_accel ? old_accel : "";
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    SDL_GetWindowSurface(win);
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, saved_accel.empty() ? nullptr : saved_accel.c_str());
    const Uint32 id = SDL_GetWindowID(win);
    const uint32_t wake = qmos_wake_event_type();
    SDL_StartTextInput();
    std::vector<SDL_Event> others;
    auto for_us = [&](const SDL_Event &e) {
        Uint32 wid = 0;
        switch (e.type) {
        case SDL_WINDOWEVENT: wid = e.window.windowID; break;
        case SDL_KEYDOWN:
        case SDL_KEYUP: wid = e.key.windowID; break;
        case SDL_TEXTINPUT: wid = e.text.windowID; break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP: wid = e.button.windowID; break;
        case SDL_MOUSEMOTION: wid = e.motion.windowID; break;
        case SDL_MOUSEWHEEL: wid = e.wheel.windowID; break;
        case SDL_QUIT: return true;
        default: return false;
        }
        // events made up without a window (pushed ones) count as the dialog's
        return wid == 0 || wid == id;
    };
    bool redraw = true;
    while (b.state == DIALOG_RUNNING) {
        if (redraw) {
            SDL_FillRect(canvas, nullptr, 0xFF000000u | BACK);
            draw(Canvas{canvas}, model);
            if (SDL_Surface *screen = SDL_GetWindowSurface(win)) {
                SDL_BlitSurface(canvas, nullptr, screen, nullptr);
                SDL_UpdateWindowSurface(win);
            }
            redraw = false;
        }
        if (modal_hook) modal_hook();
        // a signal that asks the player to end ends the dialog as the session's quit request does; the
        // request stays for the event pump, which ends the script
        if (qmos_end_request_pending()) {
            b.state = DIALOG_QUIT;
            break;
        }
        SDL_Event e;
        if (!SDL_WaitEventTimeout(&e, 100)) continue;
        if (wake && e.type == wake) continue;
        if (!for_us(e)) {
            keep_for_later(others, e);
            continue;
        }
        b.beeped = false;
        on_event(model, e);
        // drawn again only when something may have changed: the pointer passing over a dialog without a
        // button held changes nothing
        redraw = e.type != SDL_MOUSEMOTION || e.motion.state != 0;
    }
    SDL_StopTextInput();
    SDL_FreeSurface(canvas);
    SDL_DestroyWindow(win);
    SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, saved_hint.empty() ? nullptr : saved_hint.c_str());
    give_back(others);
    return 0;
}

// The window keeps within the usable part of the screen it opens on (the first: it opens centred there).
void use_screen(DlgBase &b) {
    SDL_Rect r{};
    if (SDL_GetDisplayUsableBounds(0, &r) == 0 && r.w > 0 && r.h > 0) b.max_width = r.w, b.max_height = r.h;
}

char *new_text(const std::string &s) {
    char *t = static_cast<char *>(qmos_alloc(int(s.size() + 1), 0));
    if (t) std::memcpy(t, s.c_str(), s.size() + 1);
    return t;
}

char *script_copy(const std::string &utf8) {
    if (text_utf8_mode) return new_text(utf8);
    std::string narrow(utf8.size() + 1, '\0');
    narrow.resize(utf8_to_latin1_into(utf8.c_str(), narrow.data(), utf8.size()));
    return new_text(narrow);
}

std::string join(const std::string &dir, const std::string &name) {
    if (dir.empty()) return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// The browser works on the system's own names. A script's start place comes in as the system spells it
// (empty when it does not fit); what it is handed back is a name it can write, or nothing.
std::string system_text(const char *name) {
    char buffer[QMOS_PATH_SIZE];
    return name && qmos_native_path(name, buffer, sizeof buffer, 1) ? buffer : "";
}

bool script_text(const std::string &name, std::string *out) {
    std::string buffer(name.size() + 1, '\0');
    if (!qmos_script_name(name.c_str(), buffer.data(), int(buffer.size()))) return false;
    *out = buffer.c_str();
    return true;
}

} // namespace

void requester_beep() {
    if (x11_ring_bell()) return;
    // no display of ours to ring: the terminal's bell, when there is one
    if (isatty(STDERR_FILENO)) (void)!write(STDERR_FILENO, "\a", 1);
}

void dialog_set_modal_hook(void (*hook)()) {
    modal_hook = hook;
}

int message_box(const char *title, const char *body, int icon, const std::vector<std::string> &labels,
                const std::vector<int> &results, int *chosen) {
    DlgMessage m;
    m.base.title = utf8_text(title);
    m.base.body = utf8_text(body);
    use_screen(m.base);
    std::vector<std::string> shown;
    for (const std::string &label : labels)
        shown.push_back(utf8_text(label.c_str()));
    message_init(m, shown, results);
    const int rc = run_modal(title, m, message_event);
    if (rc == ERR_WINDOW) {
        // no window of ours: SDL's message box, if it has one here
        std::vector<SDL_MessageBoxButtonData> buttons(shown.size());
        for (size_t i = 0; i < shown.size(); i++)
            buttons[i] = {0, results[i], shown[i].c_str()};
        // SDL's box draws each line of the body in one request of the window system, as it sends the
        // title: both within what every server takes
        const std::string box_title = window_title(title), box_body = utf8_text(body, 4 * TITLE_MAX);
        // SDL lays buttons out right to left unless told otherwise
        SDL_MessageBoxData data{};
        data.flags = (icon == 2   ? SDL_MESSAGEBOX_ERROR
                      : icon == 3 ? SDL_MESSAGEBOX_WARNING
                                  : SDL_MESSAGEBOX_INFORMATION) |
                     SDL_MESSAGEBOX_BUTTONS_LEFT_TO_RIGHT;
        data.title = box_title.c_str();
        data.message = box_body.c_str();
        data.numbuttons = int(buttons.size());
        data.buttons = buttons.data();
        int hit = -1;
        if (SDL_ShowMessageBox(&data, &hit) != 0) return rc;
        *chosen = hit < 0 ? 0 : hit; // closed without a button: as the last one
        return 0;
    }
    if (rc) return rc;
    if (m.base.state == DIALOG_QUIT) return ERR_USERABORT;
    *chosen = m.chosen;
    return 0;
}

int file_dialog(const char *title, const char *pattern, int mode, const char *path, const char *file,
                const qmReqGeometry *, qmFileResult *result) {
    DlgFile f;
    f.base.title = utf8_text(title);
    // the extensions are matched against the system's names
    const std::string start = system_text(path), initial = system_text(file), filter = utf8_text(pattern);
    file_init(f, pattern ? filter.c_str() : nullptr, mode, path ? start.c_str() : nullptr,
              file ? initial.c_str() : nullptr, false);
    const int rc = run_modal(title, f, file_event);
    if (rc) return rc;
    if (f.base.state == DIALOG_QUIT) return ERR_USERABORT;
    if (f.base.state != DIALOG_OK) return 0;
    const std::vector<std::string> chosen = file_chosen(f);
    if (chosen.empty()) return 0;
    // a pick the script could not write back is refused, not answered as a cancel, and one name of a
    // multiple pick that it could not is not dropped from the others
    std::string directory;
    std::vector<std::string> names;
    if (!script_text(f.directory, &directory)) return ERR_TEXTCONVERT;
    for (const std::string &n : chosen) {
        std::string name;
        if (!script_text(n, &name)) return ERR_TEXTCONVERT;
        names.push_back(name);
    }
    size_t total = 1;
    for (const std::string &n : names)
        total += n.size() + 1;
    result->directory = new_text(directory);
    result->names = static_cast<char *>(qmos_alloc(int(total), 1));
    if (!result->directory || !result->names) {
        free_file_result(result);
        return ERR_MEM;
    }
    char *w = result->names;
    for (const std::string &n : names) {
        std::memcpy(w, n.c_str(), n.size() + 1);
        w += n.size() + 1;
    }
    result->count = int(names.size());
    result->chosen = 1;
    return 0;
}

int path_dialog(const char *title, const char *path, const qmReqGeometry *, char **result) {
    DlgFile f;
    const std::string start = system_text(path);
    file_init(f, nullptr, 0, path ? start.c_str() : nullptr, nullptr, true);
    const int rc = run_modal(title, f, file_event);
    if (rc) return rc;
    if (f.base.state == DIALOG_QUIT) return ERR_USERABORT;
    if (f.base.state != DIALOG_OK) return 0;
    const std::vector<std::string> sub = file_chosen(f);
    std::string chosen;
    if (!script_text(sub.empty() ? f.directory : join(f.directory, sub[0]), &chosen)) return ERR_TEXTCONVERT;
    *result = new_text(chosen);
    return *result ? 0 : ERR_MEM;
}

int string_dialog(const char *title, const char *body, const char *initial, int type, int maxlength,
                  int hidden, const qmReqGeometry *geometry, char **result) {
    DlgString s;
    s.base.body = utf8_text(body);
    use_screen(s.base);
    const std::string start = utf8_text(initial);
    string_init(s, initial ? start.c_str() : nullptr, type, maxlength, hidden,
                geometry ? geometry->width : 0);
    const int rc = run_modal(title, s, [](DlgString &m, const SDL_Event &e) {
        string_event(m, e);
        if (m.base.beeped) requester_beep();
    });
    if (rc) return rc;
    if (s.base.state == DIALOG_QUIT) return ERR_USERABORT;
    if (s.base.state == DIALOG_OK)
        *result = script_copy(s.field.text); // null when out of memory, as cancelled
    return 0;
}

int list_dialog(const char *title, const char *body, const std::vector<std::string> &items, int active,
                const qmReqGeometry *geometry, int *chosen) {
    DlgListDialog d;
    d.base.body = utf8_text(body);
    use_screen(d.base);
    std::vector<std::string> shown;
    for (const std::string &item : items)
        shown.push_back(utf8_text(item.c_str()));
    listdlg_init(d, shown, active, geometry ? geometry->width : 0, geometry ? geometry->height : 0);
    const int rc = run_modal(title, d, listdlg_event);
    if (rc) return rc;
    if (d.base.state == DIALOG_QUIT) return ERR_USERABORT;
    *chosen = listdlg_result(d);
    return 0;
}

int font_dialog(const char *title, const char *name, int size, const qmReqGeometry *, qmFontResult *result) {
    DlgFont f;
    // a family the script's encoding cannot spell would come back naming none
    std::vector<std::string> families = font_families();
    if (!text_utf8_mode)
        families.erase(
            std::remove_if(families.begin(), families.end(),
                           [](const std::string &n) { return !utf8_fits_latin1(n.data(), n.size()); }),
            families.end());
    font_init(f, utf8_text(name).c_str(), size, &families);
    const int rc = run_modal(title, f, font_event);
    if (rc) return rc;
    if (f.base.state == DIALOG_QUIT) return ERR_USERABORT;
    if (f.base.state != DIALOG_OK || f.families.selected < 0) return 0;
    std::string family = f.families.items[size_t(f.families.selected)];
    if (!text_utf8_mode) {
        std::string narrow(family.size() + 1, '\0');
        narrow.resize(utf8_to_latin1_into(family.c_str(), narrow.data(), family.size()));
        family = narrow;
    }
    const size_t n = text_utf8_mode
                         ? utf8_cut(family.c_str(), std::min(family.size(), sizeof result->family - 1))
                         : std::min(family.size(), sizeof result->family - 1);
    std::memcpy(result->family, family.c_str(), n);
    result->family[n] = 0;
    result->size = std::atoi(f.size.text.c_str());
    result->color = 0;
    return 0;
}

int color_dialog(const char *title, int initial, const qmReqGeometry *, int *colour) {
    DlgColor c;
    color_init(c, initial);
    const int rc = run_modal(title, c, [](DlgColor &m, const SDL_Event &e) {
        color_event(m, e);
        if (m.base.beeped) requester_beep();
    });
    if (rc) return rc;
    if (c.base.state == DIALOG_QUIT) return ERR_USERABORT;
    if (c.base.state == DIALOG_OK) *colour = c.rgb;
    return 0;
}

std::vector<std::string> font_families() {
    std::set<std::string> names;
    if (FcConfig *config = fc_load() ? fc::FcInitLoadConfigAndFonts() : nullptr) {
        FcPattern *pattern = fc::FcPatternCreate();
        FcObjectSet *objects = fc::FcObjectSetBuild(FC_FAMILY, nullptr);
        if (FcFontSet *set = pattern && objects ? fc::FcFontList(config, pattern, objects) : nullptr) {
            for (int i = 0; i < set->nfont; i++) {
                FcChar8 *family = nullptr;
                if (fc::FcPatternGetString(set->fonts[i], FC_FAMILY, 0, &family) == FcResultMatch && family)
                    names.insert(reinterpret_cast<const char *>(family));
            }
            fc::FcFontSetDestroy(set);
        }
        if (objects) fc::FcObjectSetDestroy(objects);
        if (pattern) fc::FcPatternDestroy(pattern);
        fc::FcConfigDestroy(config);
    }
    return {names.begin(), names.end()};
}
