// The requesters: each goes to the requester adapter when one is installed and offers it, else to the
// built-in one (our own SDL-drawn dialogs). Also the parsers of what adapters hand
// back, which trust nothing they are given. Main thread only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct qmVmState;
struct displayarrayinfo;
struct qmPluginInfo;

// Position and size hints; x and y 200000 and width and height 0 leave them to the requester.
struct qmReqGeometry {
    int x = 200000, y = 200000, width = 0, height = 0;
};

// Filled by file_request; the caller frees it with free_file_result.
struct qmFileResult {
    int chosen = 0;
    char *directory = nullptr; // qmos_alloc'd
    char *names = nullptr;     // NUL-terminated names one after another, qmos_alloc'd
    int count = 0;
};
void free_file_result(qmFileResult *result);

// Filled by font_request; the caller presets it (weight 80, slant 0).
struct qmFontResult {
    char family[256];
    int size;
    int weight;
    int slant;
    int underline;
    int strikeout;
    int bold;
    int italic;
    unsigned color;
};

// A filter of the file requester's filter list.
struct qmFileFilter {
    qmFileFilter *next;
    const char *pattern;
    const char *description;
    int flags; // 1: the default filter
};

// The requester adapter's flags: 0x1 fixed, then one bit per requester it offers.
enum : uint32_t {
    REQADAPTER_FIXED = 0x1,
    REQADAPTER_SYSTEM = 0x2,
    REQADAPTER_FILE = 0x4,
    REQADAPTER_PATH = 0x8,
    REQADAPTER_STRING = 0x10,
    REQADAPTER_LIST = 0x20,
    REQADAPTER_FONT = 0x40,
    REQADAPTER_COLOR = 0x80,
};

// The adapter's entry points as this code calls them; every call gets the display's platform data
// first and a tag list (tag 1 always) last.
extern "C" {
typedef int (*qmReqSystemFunc)(void *data, const char *title, const char *text, uint32_t flags, int *chosen,
                               const void *tags);
typedef int (*qmReqFileFunc)(void *data, const char *title, int mode, char **result, const void *tags);
typedef int (*qmReqPathFunc)(void *data, const char *title, int save, char **result, const void *tags);
typedef int (*qmReqStringFunc)(void *data, const char *title, const char *text, uint32_t type, char **result,
                               const void *tags);
typedef int (*qmReqListFunc)(void *data, const char *title, const char *text, const char *entries, int reserved,
                             int *chosen, const void *tags);
typedef int (*qmReqFontFunc)(void *data, const char *title, int reserved, char **result, uint32_t *flags,
                             const void *tags);
typedef int (*qmReqColorFunc)(void *data, const char *title, int reserved, int *colour, const void *tags);
typedef void (*qmReqFreeFunc)(int kind, void *result);
}

// Button sets of the adapter's system requester flags word.
enum : uint32_t {
    REQBUTTONS_OK = 1,
    REQBUTTONS_OKCANCEL = 2,
    REQBUTTONS_YESNO = 4,
    REQBUTTONS_YESNOCANCEL = 8,
    REQBUTTONS_OWN = 16,
};
// The button set of a button text (null: OK), compared case-insensitively with the standard sets and the
// catalog's words for them.
uint32_t button_set_of(const char *buttons);
// The icon bit of an icon kind 0..4 (0 for others).
uint32_t icon_flag_of(int icon);
// The string requester's type bits for the adapter.
uint32_t string_type_bits(int type, int hidden);

// The requesters. Each returns 0 or an error code (1003 when a quit came in; 1010 when it cannot be
// shown at all). Answers: chosen button (1 the first from the left, 0 the last); for the others a null
// text or -1 when cancelled. The tag word is passed to the adapter as tag 1.
int system_request(qmVmState *L, displayarrayinfo *d, const char *title, const char *body, const char *buttons,
                   int icon, int tagword, int *chosen);
int file_request(qmVmState *L, displayarrayinfo *d, const char *title, const char *pattern, int mode,
                 const char *path, const char *file, const qmFileFilter *filters, int hide_icons,
                 const qmReqGeometry *geometry, int tagword, qmFileResult *result);
int path_request(qmVmState *L, displayarrayinfo *d, const char *title, int mode, const char *path,
                 const qmReqGeometry *geometry, int tagword, char **result);
int string_request(qmVmState *L, displayarrayinfo *d, const char *title, const char *body, const char *initial,
                   int type, int maxlength, int hidden, const qmReqGeometry *geometry, int tagword, char **result);
int list_request(qmVmState *L, displayarrayinfo *d, const char *title, const char *body, const char *entries,
                 int active, const qmReqGeometry *geometry, int tagword, int *chosen);
int font_request(qmVmState *L, displayarrayinfo *d, const char *title, const char *name, int size,
                 const qmReqGeometry *geometry, int tagword, qmFontResult *result);
int color_request(qmVmState *L, displayarrayinfo *d, const char *title, int initial, const qmReqGeometry *geometry,
                  int tagword, int *colour);

// Empty, "*" or "#?".
bool is_all_files_pattern(const char *pattern);

// --- parsers of adapter results (fuzzed) ---

// Longest multiselect result read, and most names taken from it.
constexpr size_t MULTISELECT_MAX_BYTES = 1u << 22;
constexpr int MULTISELECT_MAX_NAMES = 65536;
// The adapter's multiselect answer: NUL-terminated paths ended by an empty one, read within size bytes.
// The directory comes from the first path; names are what follows the last "/" of each. 0, or 1055
// when the list is not ended within size, is empty, has too many names or a path without a file name.
int split_multiselect(const char *list, size_t size, std::string *directory, std::vector<std::string> *names);
// The adapter's font answer "family|size|colour" (size bytes at most, a NUL ends it earlier) and its
// flags into the record: the family is cut at 255 bytes on a UTF-8 boundary; the size must be 0 to
// 10000 and the colour 0 to 0xFFFFFF (else 1055, the record untouched).
int parse_font_result(const char *text, size_t size, uint32_t flags, qmFontResult *out);

// The length of text's first n bytes cut back so that no UTF-8 sequence is split.
size_t utf8_cut(const char *text, size_t n);

// Whether a text is a number text while it is typed: "-", ".", "-." and an optional "-" before digits
// with at most one ".".
bool is_number_text(const char *text, size_t length);
