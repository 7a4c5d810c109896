// Our own modal dialogs, drawn with SDL: a model per dialog that SDL events change (kept apart from its
// drawing, so tests drive it with pushed events), and the modal loop that shows one in its own window.
// The models' texts are UTF-8; lengths and cursors of text fields count characters. The requesters on
// them take and give texts in the script's encoding and convert at their edge. Main thread only.
#pragma once
#include <SDL.h>

#include <string>
#include <vector>

#include "platform/requester.h"

struct DlgRect {
    int x = 0, y = 0, w = 0, h = 0;
    bool contains(int px, int py) const { return px >= x && py >= y && px < x + w && py < y + h; }
};

// How a dialog ended; the modal loop runs while the state is DIALOG_RUNNING.
enum : int { DIALOG_RUNNING = 0, DIALOG_OK = 1, DIALOG_CANCEL = 2, DIALOG_QUIT = 3 };

// The pixel size of the dialogs' text (the built-in sans face), by which layouts measure it too.
constexpr int DIALOG_TEXT_PX = 13;

// --- text field: the string requester's rules ---

struct DlgTextField {
    std::string text;
    size_t cursor = 0;  // byte offset, always on a character boundary
    int maxlength = 0;  // characters; 0 none
    bool numeric = false; // only number texts are accepted while typing
    bool hex = false;     // only hexadecimal digits are accepted, typed or pasted
    // the script's encoding is ISO 8859-1: a character it cannot hold is refused, and a paste is read
    // as GetClipboard reads it there
    bool latin1 = false;
    bool hidden = false;
    // the view: the byte offset of the first character shown, which the drawing moves so that the
    // cursor shows (a field shows what fits from there, however long its text)
    mutable size_t scroll = 0;
};
size_t utf8_chars(const std::string &text);
// Sets the text, cut to the maximum length (a numeric field takes "0" for a text that is no number).
void field_set(DlgTextField &f, const char *text);
// Inserts at the cursor as many characters as fit; false (the caller beeps) when the result would be no
// number in a numeric field, the text holds what the field does not take (no hex digit in a hex field,
// a character past ISO 8859-1 in a latin1 one) or nothing fitted.
bool field_insert(DlgTextField &f, const char *utf8);
// Editing keys: backspace, delete, left, right, home, end. True when the key was one of them.
bool field_key(DlgTextField &f, SDL_Keycode key);
// Moves the view as little as it takes for the cursor to show in a field of that inner width (pixels).
// Costs what the width holds, not the text's length.
void field_keep_cursor_visible(const DlgTextField &f, int width);
// Width in pixels of the field's characters between two byte offsets (each a "*" when hidden), counted
// only until it passes the limit.
int field_width_between(const DlgTextField &f, size_t from, size_t to, int limit);

// --- list: one selected row, scrolled to keep it visible ---

struct DlgList {
    std::vector<std::string> items;
    int selected = -1;
    int top = 0;
    int visible = 10; // rows shown
};
void list_select(DlgList &l, int row); // clamped; -1 clears
// Up, down, page up, page down, home, end. True when the key was one of them.
bool list_key(DlgList &l, SDL_Keycode key);

// --- the dialogs ---

// The common part of every dialog: its size, its OK and Cancel buttons and how it ended.
struct DlgBase {
    int width = 0, height = 0;
    int max_width = 0, max_height = 0; // the screen's usable size, which the window keeps within; 0: none
    int body_bottom = 0;               // the body's lines show above this height
    int state = DIALOG_RUNNING;
    DlgRect ok, cancel;
    std::string title, body;
    bool beeped = false; // the last event was refused
};

struct DlgMessage {
    DlgBase base;
    std::vector<std::string> labels;
    std::vector<int> results;
    std::vector<DlgRect> buttons;
    int focus = 0;
    int chosen = 0;
};
void message_init(DlgMessage &m, const std::vector<std::string> &labels, const std::vector<int> &results);
void message_event(DlgMessage &m, const SDL_Event &e);

struct DlgString {
    DlgBase base;
    DlgTextField field;
    DlgRect field_rect;
};
// The width hint widens the dialog (at least 320).
void string_init(DlgString &s, const char *initial, int type, int maxlength, int hidden, int width_hint);
void string_event(DlgString &s, const SDL_Event &e);

struct DlgListDialog {
    DlgBase base;
    DlgList list;
    DlgRect list_rect;
};
void listdlg_init(DlgListDialog &d, const std::vector<std::string> &items, int active, int width_hint,
                  int height_hint);
void listdlg_event(DlgListDialog &d, const SDL_Event &e);
// The chosen row after OK, else -1.
int listdlg_result(const DlgListDialog &d);

// File and directory browser. Rows are "../", then subdirectories ("name/"), then (unless dirs_only)
// the files whose extension is in the filter ("a|b"; empty: all), each sorted by name.
struct DlgFile {
    DlgBase base;
    std::string directory;
    std::vector<std::string> extensions;
    bool dirs_only = false;
    bool save = false;
    bool multi = false;
    DlgList list;
    std::vector<bool> marked; // multiselect: rows picked with Ctrl or Space
    DlgTextField name;        // the file name (save mode; also the picked row)
    DlgRect list_rect, name_rect;
    bool name_focus = false;
};
std::vector<std::string> split_extensions(const char *pattern);
bool extension_allowed(const std::vector<std::string> &extensions, const std::string &name);
// Reads a directory with opendir; false when it cannot be read (the rows stay as they were).
bool file_read_dir(DlgFile &f, const std::string &directory);
void file_init(DlgFile &f, const char *pattern, int mode, const char *path, const char *file, bool dirs_only);
void file_event(DlgFile &f, const SDL_Event &e);
// After OK: the chosen names (files; for dirs_only the directory itself is the answer).
std::vector<std::string> file_chosen(const DlgFile &f);

struct DlgFont {
    DlgBase base;
    DlgList families;
    DlgTextField size;
    DlgRect list_rect, size_rect;
    bool size_focus = false;
};
// The families come from fontconfig unless given (tests).
void font_init(DlgFont &f, const char *name, int size, const std::vector<std::string> *families);
void font_event(DlgFont &f, const SDL_Event &e);
std::vector<std::string> font_families();

struct DlgColor {
    DlgBase base;
    int rgb = 0;       // 0xRRGGBB
    int channel = 0;   // 0 red, 1 green, 2 blue: the channel the arrow keys change
    DlgTextField hex;  // six hex digits
    DlgRect channel_rect[3], hex_rect, preview;
};
void color_init(DlgColor &c, int initial);
void color_event(DlgColor &c, const SDL_Event &e);

// --- built-in requesters on the dialogs (the requester dispatch calls these) ---

// Our own message dialog (SDL's message box only where no window of ours opens: its loop would not end
// on a quit request). Results as the requester gives them.
int message_box(const char *title, const char *body, int icon, const std::vector<std::string> &labels,
                const std::vector<int> &results, int *chosen);
// The file and folder browsers answer ERR_TEXTCONVERT for a pick whose path the script could not write
// back (a folder whose name the ISO 8859-1 mode cannot spell): empty text would read as a cancel.
int file_dialog(const char *title, const char *pattern, int mode, const char *path, const char *file,
                const qmReqGeometry *geometry, qmFileResult *result);
int path_dialog(const char *title, const char *path, const qmReqGeometry *geometry, char **result);
int string_dialog(const char *title, const char *body, const char *initial, int type, int maxlength, int hidden,
                  const qmReqGeometry *geometry, char **result);
int list_dialog(const char *title, const char *body, const std::vector<std::string> &items, int active,
                const qmReqGeometry *geometry, int *chosen);
int font_dialog(const char *title, const char *name, int size, const qmReqGeometry *geometry, qmFontResult *result);
int color_dialog(const char *title, int initial, const qmReqGeometry *geometry, int *colour);

// The system beep: the display's bell where SDL runs on X11, else the terminal's bell when standard
// error is one.
void requester_beep();

// Tests: called on every pass of the modal loop, before it waits for the next event (null: none).
void dialog_set_modal_hook(void (*hook)());
