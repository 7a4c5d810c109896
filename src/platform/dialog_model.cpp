// The dialogs' models: what each SDL event does to a dialog, with its layout in window pixels. Nothing
// here draws or opens a window.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "charset/encoding.h"
#include "os/qmos.h"
#include "os/qmos_files.h"
#include "platform/dialog.h"
#include "platform/embedded_font.h"
#include "platform/qmos_clipboard.h"

namespace {

// Layout measures in window pixels. ROW is both the step by which list heights become row counts
// and the divisor in list_row_at, so rows must be drawn at this pitch for a click to hit the row
// it shows on.
constexpr int MARGIN = 20;
constexpr int ROW = 20;
constexpr int BUTTON_W = 82, BUTTON_H = 32;
constexpr int FIELD_H = 22;

// UTF-8 continuation bytes have the bits 10xxxxxx; the byte that starts a character never matches.
// Counting and cursor movement both rest on this test.
bool is_cont(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// Steps over one whole character: the lead byte, then the continuation bytes behind it. In "aé" (3
// bytes) offset 1 goes to 3. At or past the end it gives the size, so loops may call it without a
// check of their own.
size_t next_char(const std::string &t, size_t i) {
    if (i >= t.size()) return t.size();
    i++;
    while (i < t.size() && is_cont(static_cast<unsigned char>(t[i])))
        i++;
    return i;
}

// The reverse of next_char: back one byte, then on to the lead byte. In "aé" offset 3 goes to 1,
// and 0 stays 0.
size_t prev_char(const std::string &t, size_t i) {
    if (i == 0) return 0;
    i--;
    while (i > 0 && is_cont(static_cast<unsigned char>(t[i])))
        i--;
    return i;
}

constexpr int LINE = 17;        // the height of a line of the body
constexpr int HINT_MAX = 32767; // size hints are clamped to this before anything is added to them

// The height of the body's lines (at least one), in 64 bits: a body of many lines is no reason to wrap.
int64_t body_height(const std::string &body) {
    // Counts line breaks, so an empty body still takes one line: "a\nb" gives 2 * 17 = 34.
    return LINE * (1 + int64_t(std::count(body.begin(), body.end(), '\n')));
}

// The width of the body's longest line in the dialog's face among the first lines (those a window of
// the screen's height shows), measured up to the limit (a longer line is as good as the limit).
int body_width(const std::string &body, int limit, int64_t lines) {
    int widest = 0;
    // The <= lets an empty body or an empty last line through once. The loop still ends, because a
    // missing line break sets start to size + 1.
    for (size_t start = 0; start <= body.size() && lines-- > 0;) {
        size_t nl = body.find('\n', start);
        if (nl == std::string::npos) nl = body.size();
        widest = std::max(widest, font_text_width(body.data() + start, nl - start, DIALOG_TEXT_PX, limit));
        if (widest > limit) return limit;
        start = nl + 1;
    }
    return widest;
}

// The window's size within the screen's.
int fit(int64_t size, int most) {
    if (most > 0 && size > most) return most;
    return int(std::min<int64_t>(size, INT_MAX));
}

// The width of a dialog with a body: at least 320, its longest line with the margins, and the hint.
int body_dialog_width(const DlgBase &b, int margins, int hint) {
    const int most = b.max_width > 0 ? b.max_width : INT_MAX;
    const int widest = body_width(b.body, most, b.max_height > 0 ? b.max_height / LINE + 1 : INT64_MAX);
    return fit(std::max<int64_t>({320, int64_t(widest) + margins, std::clamp(hint, 0, HINT_MAX)}),
               b.max_width);
}

// OK at the right, Cancel left of it, both at the bottom.
void place_buttons(DlgBase &b) {
    // Cancel spans width - 178 up to width - 96, exactly where OK begins. The buttons touch, but
    // DlgRect::contains leaves out the right edge, so no click belongs to both.
    b.ok = {b.width - 96, b.height - 12 - BUTTON_H, BUTTON_W, BUTTON_H};
    b.cancel = {b.width - 178, b.height - 12 - BUTTON_H, BUTTON_W, BUTTON_H};
}

bool ctrl_down(const SDL_Event &e) {
    return (e.key.keysym.mod & KMOD_CTRL) != 0;
}

// What every dialog does alike: quit, closing the window, Escape, Return and the two buttons. True when
// the event was taken.
bool base_event(DlgBase &b, const SDL_Event &e, int close_state = DIALOG_CANCEL) {
    switch (e.type) {
    case SDL_QUIT: b.state = DIALOG_QUIT; return true;
    case SDL_WINDOWEVENT:
        if (e.window.event == SDL_WINDOWEVENT_CLOSE) b.state = close_state;
        // Every window event counts as taken, though only a close changes the state. A true result
        // therefore doesn't mean that the dialog has ended.
        return true;
    case SDL_KEYDOWN:
        if (e.key.keysym.sym == SDLK_ESCAPE) {
            b.state = DIALOG_CANCEL;
            return true;
        }
        return false;
    case SDL_MOUSEBUTTONDOWN:
        if (e.button.button != SDL_BUTTON_LEFT) return false;
        if (b.ok.contains(e.button.x, e.button.y)) {
            b.state = DIALOG_OK;
            return true;
        }
        if (b.cancel.contains(e.button.x, e.button.y)) {
            b.state = DIALOG_CANCEL;
            return true;
        }
        return false;
    default: return false;
    }
}

bool is_return(const SDL_Event &e) {
    return e.type == SDL_KEYDOWN && (e.key.keysym.sym == SDLK_RETURN || e.key.keysym.sym == SDLK_KP_ENTER);
}

// The clipboard's first line into the field; false when there is no text to paste or none of it fits.
// The one reader of the clipboard reads it, as it does for the script.
bool field_paste(DlgTextField &f) {
    char *clip = nullptr;
    // a latin1 field takes what GetClipboard gives the script, so that it shows what it hands back
    if (qmos_get_clipboard_text(&clip, f.latin1 ? 0 : 1) != 0 || !clip) return false;
    // one line: the field holds no line breaks (the reader has made every line end LF)
    if (char *end = std::strchr(clip, '\n')) *end = 0;
    std::string line;
    if (f.latin1) {
        // A Latin-1 byte needs at most two bytes in UTF-8, and the extra one leaves room for a
        // terminator. The second resize cuts the string to the length actually written.
        line.resize(2 * std::strlen(clip) + 1);
        line.resize(latin1_to_utf8_into(clip, line.data(), 0));
    } else {
        line = clip;
    }
    // By now line holds its own copy, so the clipboard's buffer can go before the field is
    // changed.
    qmos_free(clip);
    return !line.empty() && field_insert(f, line.c_str());
}

// Whether the field takes every character of the text (its hex and encoding rules; number texts and the
// length are field_insert's).
bool field_takes(const DlgTextField &f, const std::string &add) {
    if (f.hex)
        for (unsigned char c : add)
            if (!std::isxdigit(c)) return false;
    return !f.latin1 || utf8_fits_latin1(add.data(), add.size());
}

// Text typed or pasted into a field; a refusal is remembered for the beep.
void field_event(DlgBase &b, DlgTextField &f, const SDL_Event &e) {
    if (e.type == SDL_TEXTINPUT) {
        b.beeped = !field_insert(f, e.text.text);
    } else if (e.type == SDL_KEYDOWN) {
        if (e.key.keysym.sym == SDLK_v && ctrl_down(e)) {
            b.beeped = !field_paste(f);
        } else {
            field_key(f, e.key.keysym.sym);
        }
    }
}

// Gives -2 outside the list and -1 on the blank space below the last row; otherwise the item's
// index, with the scrolled-off rows added. With top 3, a click 45 pixels down is row 3 + 45 / 20 =
// 5.
int list_row_at(const DlgList &l, const DlgRect &r, int x, int y) {
    if (!r.contains(x, y)) return -2;
    const int row = l.top + (y - r.y) / ROW;
    return row < int(l.items.size()) ? row : -1;
}

// Clicks into a list select a row; a second click on the selected row (or a double click) reports true.
bool list_mouse(DlgList &l, const DlgRect &r, const SDL_Event &e) {
    if (e.type == SDL_MOUSEWHEEL) {
        // The furthest top that still fills the view: 30 items with 10 visible stop at 20, and a
        // list shorter than its view stays at 0. The wheel moves the view only and leaves the
        // selection alone.
        const int most = std::max(0, int(l.items.size()) - l.visible);
        l.top = std::clamp(l.top - e.wheel.y, 0, most);
        return false;
    }
    if (e.type != SDL_MOUSEBUTTONDOWN || e.button.button != SDL_BUTTON_LEFT) return false;
    const int row = list_row_at(l, r, e.button.x, e.button.y);
    if (row < 0) return false;
    // Compared before list_select changes the selection. A double click counts only if its first
    // click had already selected this same row, so two quick clicks on different rows don't accept
    // anything.
    const bool again = e.button.clicks >= 2 && row == l.selected;
    list_select(l, row);
    return again;
}

} // namespace

// --- text field ---

size_t utf8_chars(const std::string &t) {
    // Each character has exactly one byte that is not a continuation byte, so counting those
    // counts characters: "aé" is 3 bytes but 2 characters.
    size_t n = 0;
    for (unsigned char c : t)
        if (!is_cont(c)) n++;
    return n;
}

// Replaces the text and puts the cursor at its end. The field's numeric and maxlength must be set
// beforehand, as they are applied here. An empty text stays empty even in a numeric field. A null
// text counts as empty.
void field_set(DlgTextField &f, const char *text) {
    f.text = text ? text : "";
    if (f.numeric && !f.text.empty() && !is_number_text(f.text.c_str(), f.text.size())) f.text = "0";
    if (f.maxlength > 0 && int(utf8_chars(f.text)) > f.maxlength) {
        // Finds the byte offset after maxlength whole characters, so the cut never splits one.
        size_t i = 0;
        for (int k = 0; k < f.maxlength; k++)
            i = next_char(f.text, i);
        f.text.resize(i);
    }
    f.cursor = f.text.size();
}

// All checks come before the first change, so a refusal leaves text and cursor untouched.
// Inserting nothing counts as success and causes no beep.
bool field_insert(DlgTextField &f, const char *utf8) {
    std::string add(utf8 ? utf8 : "");
    if (add.empty()) return true;
    if (!field_takes(f, add)) return false;
    if (f.maxlength > 0) {
        // Text past the room is dropped without a refusal: with maxlength 5 and three characters
        // present, inserting "abcd" adds "ab" and gives true. Only a field already full refuses.
        const int room = f.maxlength - int(utf8_chars(f.text));
        if (room <= 0) return false;
        size_t i = 0;
        for (int k = 0; k < room && i < add.size(); k++)
            i = next_char(add, i);
        add.resize(i);
    }
    // A number is judged as the whole text would read after the insertion, because the same
    // character can be fine in one place and wrong in another.
    std::string candidate = f.text.substr(0, f.cursor) + add + f.text.substr(f.cursor);
    if (f.numeric && !is_number_text(candidate.c_str(), candidate.size())) return false;
    f.text = std::move(candidate);
    f.cursor += add.size();
    return true;
}

// The cursor moves by whole characters, which keeps it on a character boundary as the edits need.
// A key it knows gives true even when there is nothing to do, such as backspace at the start.
bool field_key(DlgTextField &f, SDL_Keycode key) {
    switch (key) {
    case SDLK_BACKSPACE:
        if (f.cursor > 0) {
            const size_t p = prev_char(f.text, f.cursor);
            f.text.erase(p, f.cursor - p);
            f.cursor = p;
        }
        return true;
    case SDLK_DELETE:
        // The cursor stays where it is, as the character behind it closes the gap.
        if (f.cursor < f.text.size()) f.text.erase(f.cursor, next_char(f.text, f.cursor) - f.cursor);
        return true;
    case SDLK_LEFT: f.cursor = prev_char(f.text, f.cursor); return true;
    case SDLK_RIGHT: f.cursor = next_char(f.text, f.cursor); return true;
    case SDLK_HOME: f.cursor = 0; return true;
    case SDLK_END: f.cursor = f.text.size(); return true;
    default: return false;
    }
}

int field_width_between(const DlgTextField &f, size_t from, size_t to, int limit) {
    to = std::min(to, f.text.size());
    if (from >= to) return 0;
    if (!f.hidden) return font_text_width(f.text.data() + from, to - from, DIALOG_TEXT_PX, limit);
    // At least one pixel per star, so that the width keeps growing and the loop can pass its limit
    // even if the font reports no width.
    const int star = std::max(1, font_text_width("*", DIALOG_TEXT_PX));
    int w = 0;
    // The loop stops just after the limit is passed, so a result above the limit means "too wide"
    // and is not the full width.
    for (size_t i = from; i < to && w <= limit; i++)
        if (!is_cont(static_cast<unsigned char>(f.text[i]))) w += star;
    return w;
}

void field_keep_cursor_visible(const DlgTextField &f, int width) {
    // The cursor is left of the view, or the text became shorter than the old scroll offset.
    // Either way the view starts at the cursor.
    if (f.cursor <= f.scroll || f.scroll > f.text.size()) {
        f.scroll = std::min(f.cursor, f.text.size());
        return;
    }
    if (field_width_between(f, f.scroll, f.cursor, width) <= width) return;
    // the cursor is past the right edge: the view ends at it, as full as the width allows
    size_t s = f.cursor;
    int w = 0;
    // Walks back from the cursor, adding characters while they fit. With 7-pixel stars and a width
    // of 100, 14 stars (98) fit and a 15th (105) would not, so the view starts 14 characters
    // before the cursor.
    while (s > 0) {
        const size_t p = prev_char(f.text, s);
        const int cw = field_width_between(f, p, s, INT_MAX);
        if (w + cw > width) break;
        w += cw;
        s = p;
    }
    f.scroll = s;
}

// --- list ---

void list_select(DlgList &l, int row) {
    const int n = int(l.items.size());
    if (row < 0 || n == 0) {
        l.selected = -1;
        return;
    }
    l.selected = std::min(row, n - 1);
    if (l.selected < l.top) l.top = l.selected;
    // Scrolls just far enough to make the row the last one shown: with 10 visible and top 0, row
    // 12 gives top 3, showing rows 3 to 12.
    if (l.selected >= l.top + l.visible) l.top = l.selected - l.visible + 1;
}

// With no selection, cur is -1, and up, down and page up all land on row 0. The max calls matter
// because list_select takes a negative row as "clear the selection". Moves past the end are
// clamped there.
bool list_key(DlgList &l, SDL_Keycode key) {
    const int n = int(l.items.size());
    if (n == 0) return false;
    const int cur = l.selected;
    switch (key) {
    case SDLK_UP: list_select(l, cur <= 0 ? 0 : cur - 1); return true;
    case SDLK_DOWN: list_select(l, cur + 1); return true;
    case SDLK_PAGEUP: list_select(l, std::max(0, cur - l.visible)); return true;
    case SDLK_PAGEDOWN: list_select(l, std::max(0, cur) + l.visible); return true;
    case SDLK_HOME: list_select(l, 0); return true;
    case SDLK_END: list_select(l, n - 1); return true;
    default: return false;
    }
}

// --- message ---

void message_init(DlgMessage &m, const std::vector<std::string> &labels, const std::vector<int> &results) {
    m.labels = labels;
    m.results = results;
    const int n = int(labels.size());
    m.base.width = std::max(body_dialog_width(m.base, 2 * MARGIN, 0),
                            fit(MARGIN * 2 + int64_t(n) * (BUTTON_W + 8), m.base.max_width));
    m.base.height = fit(body_height(m.base.body) + 98, m.base.max_height);
    m.base.body_bottom = m.base.height - 12 - BUTTON_H - 8;
    m.buttons.clear();
    // left to right in the list's order, ending at the right margin
    int x = m.base.width - MARGIN - n * (BUTTON_W + 8) + 8;
    for (int i = 0; i < n; i++, x += BUTTON_W + 8)
        m.buttons.push_back({x, m.base.height - 12 - BUTTON_H, BUTTON_W, BUTTON_H});
    // Return or Space without moving the focus picks the last button.
    m.focus = n - 1;
}

// Does not go through base_event, as a message has its own row of buttons instead of OK and
// Cancel. Every choice ends as DIALOG_OK with the button's result in chosen; only a quit request
// ends otherwise and leaves chosen alone.
void message_event(DlgMessage &m, const SDL_Event &e) {
    const int n = int(m.buttons.size());
    auto choose = [&](int i) {
        m.chosen = m.results[size_t(i)];
        m.base.state = DIALOG_OK;
    };
    if (e.type == SDL_QUIT) {
        m.base.state = DIALOG_QUIT;
    } else if (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE) {
        choose(n - 1); // as the last button: the one that answers 0
    } else if (e.type == SDL_MOUSEBUTTONDOWN && e.button.button == SDL_BUTTON_LEFT) {
        for (int i = 0; i < n; i++)
            if (m.buttons[size_t(i)].contains(e.button.x, e.button.y)) choose(i);
    } else if (e.type == SDL_KEYDOWN) {
        switch (e.key.keysym.sym) {
        case SDLK_LEFT: m.focus = std::max(0, m.focus - 1); break;
        case SDLK_RIGHT:
        case SDLK_TAB: m.focus = std::min(n - 1, m.focus + 1); break;
        case SDLK_RETURN:
        case SDLK_KP_ENTER:
        case SDLK_SPACE: choose(m.focus); break;
        case SDLK_ESCAPE: choose(n - 1); break;
        default: break;
        }
    }
}

// --- string ---

void string_init(DlgString &s, const char *initial, int type, int maxlength, int hidden, int width_hint) {
    // The field's rules have to be in place before field_set, which applies the number and length
    // rules to the initial text. Hiding works with type 0 only.
    s.field.numeric = type == 3;
    s.field.latin1 = !text_utf8_mode;
    s.field.maxlength = maxlength > 0 ? maxlength : 0;
    s.field.hidden = hidden && type == 0;
    field_set(s.field, initial);
    s.base.width = body_dialog_width(s.base, 44, width_hint);
    s.base.height = fit(body_height(s.base.body) + 98, s.base.max_height);
    // Laid out from the bottom up. A one-line body gives height 17 + 98 = 115, the field at y 45
    // to 67 and the buttons at 71, with the body ending at 41.
    s.field_rect = {MARGIN, s.base.height - 48 - FIELD_H, s.base.width - 40, FIELD_H};
    s.base.body_bottom = s.field_rect.y - 4;
    place_buttons(s.base);
}

void string_event(DlgString &s, const SDL_Event &e) {
    if (base_event(s.base, e)) return;
    if (is_return(e)) {
        s.base.state = DIALOG_OK;
        return;
    }
    field_event(s.base, s.field, e);
}

// --- list dialog ---

void listdlg_init(DlgListDialog &d, const std::vector<std::string> &items, int active, int width_hint,
                  int height_hint) {
    d.list.items = items;
    const int64_t label = body_height(d.base.body);
    d.base.width = body_dialog_width(d.base, 44, width_hint);
    d.base.height = fit(std::max(298, std::clamp(height_hint, 0, HINT_MAX)) + label, d.base.max_height);
    // the list ends above the buttons; on a screen too low for the whole body it keeps a few rows and
    // the body shows what fits above it
    const int bottom = d.base.height - 76;
    // For a one-line body and no height hint the dialog is 298 + 17 = 315 high, bottom is 239, and
    // the list gets 315 - 17 - 104 = 194 pixels, which is 9 rows from y 45. The next line keeps
    // the list's top off the upper margin while leaving at least one row.
    int list_h = int(std::max<int64_t>(5 * ROW + 2, d.base.height - label - 104));
    list_h = std::max(std::min(list_h, bottom - MARGIN), ROW + 2);
    d.list_rect = {MARGIN, bottom - list_h, d.base.width - 40, list_h};
    d.base.body_bottom = d.list_rect.y - 8;
    d.list.visible = std::max(1, d.list_rect.h / ROW);
    // An index out of range means no selection. This comes after visible is set, so that the
    // active row is scrolled into view.
    list_select(d.list, active >= 0 && active < int(items.size()) ? active : -1);
    place_buttons(d.base);
}

void listdlg_event(DlgListDialog &d, const SDL_Event &e) {
    if (base_event(d.base, e)) return;
    if (is_return(e)) {
        d.base.state = DIALOG_OK;
    } else if (e.type == SDL_KEYDOWN) {
        list_key(d.list, e.key.keysym.sym);
    } else if (list_mouse(d.list, d.list_rect, e)) {
        d.base.state = DIALOG_OK;
    }
}

int listdlg_result(const DlgListDialog &d) {
    // OK with nothing selected also gives -1, the same answer as a cancel.
    return d.base.state == DIALOG_OK ? d.list.selected : -1;
}

// --- file and directory browser ---

std::vector<std::string> split_extensions(const char *pattern) {
    std::vector<std::string> out;
    if (is_all_files_pattern(pattern)) return out;
    std::string p(pattern);
    size_t start = 0;
    for (;;) {
        const size_t bar = p.find('|', start);
        // substr takes a length here, not an end position; without a further bar the part runs to
        // the end of the pattern.
        std::string ext = p.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        // "*.png" and ".png" name the extension as "png" does
        if (ext.rfind("*.", 0) == 0)
            ext.erase(0, 2);
        else if (!ext.empty() && ext[0] == '.')
            ext.erase(0, 1);
        if (!ext.empty()) out.push_back(ext);
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    return out;
}

bool extension_allowed(const std::vector<std::string> &exts, const std::string &name) {
    if (exts.empty()) return true;
    // Only what follows the last dot counts, so "a.tar.gz" has the extension "gz". A name whose
    // only dot comes first, like ".profile", has none. The comparison ignores case.
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    const std::string ext = name.substr(dot + 1);
    for (const std::string &e : exts)
        if (strcasecmp(e.c_str(), ext.c_str()) == 0) return true;
    return false;
}

// Builds the new rows aside and touches f only once the directory has been read, so a failed open
// leaves the browser where it was. Uses f.extensions and f.dirs_only, which must be set before the
// call.
bool file_read_dir(DlgFile &f, const std::string &directory) {
    DIR *dir = opendir(directory.empty() ? "." : directory.c_str());
    if (!dir) return false;
    std::vector<std::string> dirs, files;
    while (const dirent *ent = readdir(dir)) {
        const std::string name = ent->d_name;
        if (name == "." || name == ".." || name[0] == '.') continue; // hidden entries stay hidden
        // a name the script could not write back would name another object: not offered
        char shown[512];
        if (!qmos_script_name(name.c_str(), shown, sizeof shown)) continue;
        bool is_dir = ent->d_type == DT_DIR;
        // A link's own type doesn't tell what it points to, and some file systems report no type
        // at all, so stat, which follows links, decides. A link with a missing target fails the
        // stat and counts as a file.
        if (ent->d_type == DT_UNKNOWN || ent->d_type == DT_LNK) {
            struct stat st;
            const std::string full = directory + "/" + name;
            is_dir = stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (is_dir)
            dirs.push_back(name + "/");
        else if (!f.dirs_only && extension_allowed(f.extensions, name))
            files.push_back(name);
    }
    closedir(dir);
    // Sorted apart, so that directories stay ahead of files.
    std::sort(dirs.begin(), dirs.end());
    std::sort(files.begin(), files.end());
    f.directory = directory;
    f.list.items.clear();
    if (directory != "/") f.list.items.push_back("../");
    f.list.items.insert(f.list.items.end(), dirs.begin(), dirs.end());
    f.list.items.insert(f.list.items.end(), files.begin(), files.end());
    f.list.top = 0;
    f.list.selected = -1;
    // marked is indexed by row and must be rebuilt together with the items; marks therefore do not
    // survive a change of directory.
    f.marked.assign(f.list.items.size(), false);
    return true;
}

namespace {

// The trailing slash that file_read_dir adds is what tells a directory row from a file; "../"
// counts as one too. No selection (-1) gives false.
bool row_is_dir(const DlgFile &f, int row) {
    return row >= 0 && row < int(f.list.items.size()) && f.list.items[size_t(row)].back() == '/';
}

// Into the selected subdirectory, or up for "../".
void enter_row(DlgFile &f, int row) {
    const std::string &item = f.list.items[size_t(row)];
    // The path is built in a string of its own, since item refers into the list that file_read_dir
    // clears. "../" cuts at the last slash, so "/home/a" goes to "/home" and "/home" to "/".
    std::string next;
    if (item == "../") {
        const size_t slash = f.directory.find_last_of('/');
        next = slash == std::string::npos || slash == 0 ? "/" : f.directory.substr(0, slash);
    } else {
        // The root adds no prefix, which avoids "//etc", and the row's trailing slash is dropped:
        // "etc/" in "/" becomes "/etc".
        next = (f.directory == "/" ? "" : f.directory) + "/" + item.substr(0, item.size() - 1);
    }
    file_read_dir(f, next);
}

} // namespace

// Mode 1 picks several files, mode 2 saves. The filter and dirs_only are stored first because
// reading the directory uses them.
void file_init(DlgFile &f, const char *pattern, int mode, const char *path, const char *file, bool dirs_only) {
    f.extensions = split_extensions(pattern);
    f.dirs_only = dirs_only;
    f.save = mode == 2;
    f.multi = mode == 1;
    f.name_focus = f.save;
    f.name.latin1 = !text_utf8_mode; // a name typed for saving is one the script can be handed
    std::string start = path && *path ? path : "";
    // enter_row goes up by cutting at the last slash, so with "/tmp/" kept as it is, "../" would
    // lead to "/tmp" again. A lone "/" is kept.
    while (start.size() > 1 && start.back() == '/')
        start.pop_back();
    // A start directory that is missing or unreadable falls back to the working directory, and to
    // the root if that cannot be determined.
    if (start.empty() || !file_read_dir(f, start)) {
        char cwd[4096];
        file_read_dir(f, getcwd(cwd, sizeof cwd) ? cwd : "/");
    }
    field_set(f.name, file);
    if (file && *file)
        for (size_t i = 0; i < f.list.items.size(); i++)
            if (f.list.items[i] == file) list_select(f.list, int(i));
    f.base.width = 480;
    f.base.height = 400;
    f.list_rect = {MARGIN, MARGIN, f.base.width - 40, f.save ? 250 : 290};
    f.list.visible = f.list_rect.h / ROW;
    f.name_rect = {MARGIN, f.list_rect.y + f.list_rect.h + 12, f.base.width - 40, FIELD_H};
    place_buttons(f.base);
}

void file_event(DlgFile &f, const SDL_Event &e) {
    if (base_event(f.base, e)) {
        // a directory row chosen with OK is entered, not answered (except by the directory browser)
        if (f.base.state == DIALOG_OK && !f.dirs_only && row_is_dir(f, f.list.selected) && !f.save) {
            enter_row(f, f.list.selected);
            // base_event has already set DIALOG_OK for the click on the button; putting the state
            // back keeps the dialog open in the new directory.
            f.base.state = DIALOG_RUNNING;
        }
        return;
    }
    if (e.type == SDL_KEYDOWN) {
        const SDL_Keycode k = e.key.keysym.sym;
        if (k == SDLK_TAB && f.save) {
            f.name_focus = !f.name_focus;
        } else if (k == SDLK_RETURN || k == SDLK_KP_ENTER) {
            const int row = f.list.selected;
            // Ctrl+Return accepts without entering, which lets the directory browser answer with
            // the selected subdirectory from the keyboard. Plain Return on a directory row goes
            // into it.
            if (ctrl_down(e) || (f.save && f.name_focus)) {
                f.base.state = DIALOG_OK;
            } else if (row_is_dir(f, row)) {
                enter_row(f, row);
            } else if (row >= 0 || f.dirs_only) {
                f.base.state = DIALOG_OK;
            }
        } else if (k == SDLK_SPACE && f.multi && f.list.selected >= 0 && !row_is_dir(f, f.list.selected)) {
            f.marked[size_t(f.list.selected)] = !f.marked[size_t(f.list.selected)];
        } else if (f.name_focus) {
            // field_event would pass ordinary keys to field_key a second time, so it is called for
            // the paste alone.
            field_key(f.name, k);
            if (k == SDLK_v && ctrl_down(e)) field_event(f.base, f.name, e);
        } else if (k == SDLK_BACKSPACE && !f.list.items.empty() && f.list.items[0] == "../") {
            enter_row(f, 0);
        } else {
            list_key(f.list, k);
        }
    } else if (e.type == SDL_TEXTINPUT) {
        if (f.name_focus) field_event(f.base, f.name, e);
    } else if (e.type == SDL_MOUSEBUTTONDOWN && f.name_rect.contains(e.button.x, e.button.y) && f.save) {
        f.name_focus = true;
    } else {
        const bool again = list_mouse(f.list, f.list_rect, e);
        const int row = f.list.selected;
        if (e.type == SDL_MOUSEBUTTONDOWN && row >= 0) {
            if (f.multi && (SDL_GetModState() & KMOD_CTRL) && !row_is_dir(f, row)) f.marked[size_t(row)] = !f.marked[size_t(row)];
            if (!row_is_dir(f, row) && f.save) field_set(f.name, f.list.items[size_t(row)].c_str());
        }
        if (again) {
            if (row_is_dir(f, row))
                enter_row(f, row);
            else
                f.base.state = DIALOG_OK;
        }
    }
}

// For dirs_only an empty result stands for f.directory itself; otherwise it holds the selected
// subdirectory's name without its slash. "../" is not counted as a pick. Names come without their
// directory.
std::vector<std::string> file_chosen(const DlgFile &f) {
    std::vector<std::string> out;
    if (f.save) {
        if (!f.name.text.empty()) out.push_back(f.name.text);
        return out;
    }
    if (f.dirs_only) {
        const int row = f.list.selected;
        if (row_is_dir(f, row) && f.list.items[size_t(row)] != "../") {
            const std::string &item = f.list.items[size_t(row)];
            out.push_back(item.substr(0, item.size() - 1));
        }
        return out;
    }
    if (f.multi)
        for (size_t i = 0; i < f.marked.size(); i++)
            if (f.marked[i]) out.push_back(f.list.items[i]);
    // The selected row counts only when no row is marked, so marked files are returned without the
    // one that merely has the selection.
    if (out.empty() && f.list.selected >= 0 && !row_is_dir(f, f.list.selected))
        out.push_back(f.list.items[size_t(f.list.selected)]);
    return out;
}

// --- font ---

void font_init(DlgFont &f, const char *name, int size, const std::vector<std::string> *families) {
    f.families.items = families ? *families : font_families();
    f.size.numeric = true;
    f.size.maxlength = 5;
    field_set(f.size, std::to_string(size > 0 ? size : 12).c_str());
    f.base.width = 400;
    f.base.height = 380;
    f.list_rect = {MARGIN, MARGIN, f.base.width - 40, 260};
    f.families.visible = f.list_rect.h / ROW;
    f.size_rect = {MARGIN + 60, f.list_rect.y + f.list_rect.h + 12, 80, FIELD_H};
    // The first family is selected unless the given name is found, compared without regard to
    // case; an empty list has no selection.
    int sel = f.families.items.empty() ? -1 : 0;
    if (name && *name)
        for (size_t i = 0; i < f.families.items.size(); i++)
            if (strcasecmp(f.families.items[i].c_str(), name) == 0) sel = int(i);
    // Comes after visible is set to 260 / 20 = 13 rows, so the current family is scrolled into
    // view.
    list_select(f.families, sel);
    place_buttons(f.base);
}

// The order of the tests decides who gets a key: Return and Tab work wherever the focus is, then
// the size field takes keys and text while it has the focus, and otherwise the keys move the list.
void font_event(DlgFont &f, const SDL_Event &e) {
    // closing the window reports the current font, as there is nothing to undo
    if (base_event(f.base, e, DIALOG_OK)) return;
    if (is_return(e)) {
        f.base.state = DIALOG_OK;
    } else if (e.type == SDL_KEYDOWN && e.key.keysym.sym == SDLK_TAB) {
        f.size_focus = !f.size_focus;
    } else if (f.size_focus && (e.type == SDL_KEYDOWN || e.type == SDL_TEXTINPUT)) {
        field_event(f.base, f.size, e);
    } else if (e.type == SDL_KEYDOWN) {
        list_key(f.families, e.key.keysym.sym);
    } else if (e.type == SDL_MOUSEBUTTONDOWN && f.size_rect.contains(e.button.x, e.button.y)) {
        f.size_focus = true;
    } else if (list_mouse(f.families, f.list_rect, e)) {
        f.base.state = DIALOG_OK;
    } else if (e.type == SDL_MOUSEBUTTONDOWN && f.list_rect.contains(e.button.x, e.button.y)) {
        f.size_focus = false;
    }
}

// --- colour ---

namespace {

// Writes the text directly, past field_insert, which would refuse it in a field that is already
// full. The mask keeps it to six digits, so it fits the buffer with its terminator.
void color_sync_hex(DlgColor &c) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%06X", c.rgb & 0xFFFFFF);
    c.hex.text = hex;
    c.hex.cursor = c.hex.text.size();
}

int channel_value(const DlgColor &c, int ch) {
    // Channels 0, 1 and 2 shift by 16, 8 and 0 bits: in 0x336699 channel 1 is 0x66, or 102.
    return (c.rgb >> (16 - 8 * ch)) & 0xFF;
}

// Clears the channel's eight bits, then puts the new value in: channel 1 of 0x336699 set to 255
// gives 0x33FF99. The clamp keeps a value from spilling into the neighbouring channels. The hex
// field follows each change made here.
void set_channel(DlgColor &c, int ch, int value) {
    value = std::clamp(value, 0, 255);
    const int shift = 16 - 8 * ch;
    c.rgb = (c.rgb & ~(0xFF << shift)) | (value << shift);
    color_sync_hex(c);
}

} // namespace

void color_init(DlgColor &c, int initial) {
    // -1 starts with white; of other values only the low 24 bits are kept.
    c.rgb = initial == -1 ? 0xFFFFFF : initial & 0xFFFFFF;
    c.hex.maxlength = 6;
    c.hex.hex = true;
    color_sync_hex(c);
    c.base.width = 360;
    c.base.height = 240;
    // Each bar is 256 pixels wide, one pixel per value, so color_event can use the offset from its
    // left edge as the value.
    for (int i = 0; i < 3; i++)
        c.channel_rect[i] = {MARGIN + 20, MARGIN + i * 30, 256, FIELD_H};
    c.hex_rect = {MARGIN + 60, MARGIN + 100, 80, FIELD_H};
    c.preview = {MARGIN + 290, MARGIN, 30, 112};
    place_buttons(c.base);
}

void color_event(DlgColor &c, const SDL_Event &e) {
    if (base_event(c.base, e, DIALOG_OK)) return;
    if (is_return(e)) {
        c.base.state = DIALOG_OK;
        return;
    }
    if (e.type == SDL_KEYDOWN) {
        // Page up and page down change the channel by 1, or by 16 with Shift, and set_channel
        // stops them at 0 and 255.
        const int step = (e.key.keysym.mod & KMOD_SHIFT) ? 16 : 1;
        switch (e.key.keysym.sym) {
        case SDLK_UP: c.channel = std::max(0, c.channel - 1); return;
        case SDLK_DOWN: c.channel = std::min(2, c.channel + 1); return;
        case SDLK_PAGEUP: set_channel(c, c.channel, channel_value(c, c.channel) + step); return;
        case SDLK_PAGEDOWN: set_channel(c, c.channel, channel_value(c, c.channel) - step); return;
        default: break;
        }
    }
    if (e.type == SDL_MOUSEBUTTONDOWN || (e.type == SDL_MOUSEMOTION && (e.motion.state & SDL_BUTTON_LMASK))) {
        const int x = e.type == SDL_MOUSEBUTTONDOWN ? e.button.x : e.motion.x;
        const int y = e.type == SDL_MOUSEBUTTONDOWN ? e.button.y : e.motion.y;
        for (int i = 0; i < 3; i++) {
            const DlgRect &r = c.channel_rect[i];
            // a drag past either end of the bar holds the end value
            if (y >= r.y && y < r.y + r.h) {
                c.channel = i;
                // The bar starts at x 40, so the pointer at 168 sets 128, while one at 30 gives
                // -10, which set_channel raises to 0.
                set_channel(c, i, x - r.x);
            }
        }
        return;
    }
    if (e.type == SDL_TEXTINPUT || e.type == SDL_KEYDOWN) {
        // the field takes hex digits alone, typed or pasted: six of them are the colour
        field_event(c.base, c.hex, e);
        // Fewer than six digits leave rgb at the last complete colour, which is then what OK
        // returns. The text is not rewritten here, so the user can delete and retype digits
        // undisturbed.
        if (c.hex.text.size() == 6) c.rgb = int(std::strtol(c.hex.text.c_str(), nullptr, 16));
    }
}
