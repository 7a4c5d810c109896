// The editing state of InKeyStr without the display: the typed text, the byte offset and the screen
// slot of each character, the cursor, the filter and the length limits. The command prints and moves
// the characters' layers as the state changes; the fuzz target drives the state alone.
#pragma once
#include <cstdint>

constexpr int LINE_EDITOR_MAX_CHARS = 1024;
constexpr int LINE_EDITOR_BYTES = 4 * LINE_EDITOR_MAX_CHARS + 1;

enum : int {
    LINE_FILTER_ALL = 0,
    LINE_FILTER_ALPHANUMERICAL = 1,
    LINE_FILTER_ALPHABETICAL = 2,
    LINE_FILTER_NUMERICAL = 3,
    LINE_FILTER_HEXNUMERICAL = 4,
};

// Where a character is shown: its layer, the text cursor it was printed at and the width it took.
struct qmLineSlot {
    void *layer;
    int x, y;
    int width;
};

struct qmLineEditor {
    int filter;     // LINE_FILTER_
    int max_length; // 0: none
    int utf8;       // characters are stored as UTF-8, else one byte each
    char text[LINE_EDITOR_BYTES];
    int bytes;
    int offsets[LINE_EDITOR_MAX_CHARS + 1];      // byte offset of each character; offsets[count] == bytes
    qmLineSlot slots[LINE_EDITOR_MAX_CHARS + 1]; // slots[count]: the place after the last character
    int count;
    int cursor; // 0..count
};

void line_editor_init(qmLineEditor *editor, int filter, int max_length, int utf8);
// Whether the filter lets the character in (classes of the current text mode).
bool line_editor_accepts(const qmLineEditor *editor, uint32_t c);

enum : int { INSERT_DONE = 0, INSERT_IGNORED = 1, INSERT_FULL = 2 };
// Inserts the character at the cursor: the slots from the cursor on move up by one (the new character's
// slot keeps the place it takes), the cursor moves behind it. INSERT_IGNORED at the maximum length or
// for a refused character; INSERT_FULL at 1,024 characters.
int inkeystr_insert(uint32_t c, qmLineEditor *editor);
// Removes the character at index (0..count - 1): the slots above move down by one. False when there is
// no such character. The cursor stays unless it was behind the character.
bool line_editor_remove(qmLineEditor *editor, int index);

// Pasted bytes, walked within length: in UTF-8 each ill-formed sequence is a "?", else a byte is a
// character. Every character goes through inkeystr_insert until the text is full; each inserted one is
// reported to the callback with its index. 0, or the first error the callback returns.
int line_editor_paste(qmLineEditor *editor, const char *bytes, int length, void *ctx,
                      int (*inserted)(void *ctx, int index));
