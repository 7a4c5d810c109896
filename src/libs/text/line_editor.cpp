// The line editor's state: inserting and removing characters keeps the text, the byte offsets and the
// screen slots in step, within the fixed buffers.
#include "libs/text/line_editor.h"

#include <cctype>
#include <cstring>

#include "charset/encoding.h"

// Zeroing the whole struct sets up what the other functions rely on: terminated text, offsets[0]
// equal to bytes, and cursor and count both 0.
void line_editor_init(qmLineEditor *e, int filter, int max_length, int utf8) {
    std::memset(e, 0, sizeof *e);
    e->filter = filter;
    e->max_length = max_length;
    e->utf8 = utf8 ? 1 : 0;
}

// The space is settled before the switch, so the alphabetical and alphanumerical filters let it in
// although it is neither letter nor digit.
bool line_editor_accepts(const qmLineEditor *e, uint32_t c) {
    if (c == ' ') return e->filter != LINE_FILTER_NUMERICAL && e->filter != LINE_FILTER_HEXNUMERICAL;
    switch (e->filter) {
    case LINE_FILTER_ALPHANUMERICAL: return char_is_alnum(c) != 0;
    case LINE_FILTER_ALPHABETICAL: return char_is_alpha(c) != 0;
    case LINE_FILTER_NUMERICAL: return c >= '0' && c <= '9';
    // The range test must come first, because isxdigit is defined only for unsigned char values
    // and EOF.
    case LINE_FILTER_HEXNUMERICAL: return c <= 255 && std::isxdigit(int(c));
    default: return char_is_graph(c) != 0;
    }
}

int inkeystr_insert(uint32_t c, qmLineEditor *e) {
    if (e->max_length > 0 && e->count >= e->max_length) return INSERT_IGNORED;
    if (e->count >= LINE_EDITOR_MAX_CHARS) return INSERT_FULL;
    if (!line_editor_accepts(e, c)) return INSERT_IGNORED;
    char enc[5];
    int n = 1;
    if (e->utf8) {
        n = int(utf8_put_char(enc, c) - enc);
        if (n == 0) return INSERT_IGNORED; // beyond U+10FFFF
    } else {
        enc[0] = char(c & 0xFF);
    }
    const int i = e->cursor;
    const int at = e->offsets[i];
    // 1,024 characters of at most 4 bytes always fit the buffer
    std::memmove(e->text + at + n, e->text + at, size_t(e->bytes - at));
    std::memcpy(e->text + at, enc, size_t(n));
    e->bytes += n;
    e->text[e->bytes] = 0;
    // Runs downwards so that each entry is read before it is overwritten, and starts at count to
    // carry the end entry along. With "ab", the cursor at 1 and a 2-byte character, the offsets 0,
    // 1, 2 become 0, 1, 3, 4.
    for (int j = e->count; j >= i; j--) {
        e->offsets[j + 1] = e->offsets[j] + n;
        e->slots[j + 1] = e->slots[j];
    }
    e->slots[i].layer = nullptr;
    e->slots[i].width = 0;
    e->count++;
    e->cursor++;
    // The character that reaches the limit is already stored here, whereas the early INSERT_FULL
    // above stores nothing.
    if (e->count >= LINE_EDITOR_MAX_CHARS) return INSERT_FULL;
    return INSERT_DONE;
}

bool line_editor_remove(qmLineEditor *e, int index) {
    if (index < 0 || index >= e->count) return false;
    const int at = e->offsets[index], n = e->offsets[index + 1] - at;
    std::memmove(e->text + at, e->text + at + n, size_t(e->bytes - at - n));
    e->bytes -= n;
    e->text[e->bytes] = 0;
    // Runs upwards, the reverse of the insert, and its last step moves the end entry down to the
    // new count.
    for (int j = index; j < e->count; j++) {
        e->offsets[j] = e->offsets[j + 1] - n;
        e->slots[j] = e->slots[j + 1];
    }
    e->count--;
    if (e->cursor > index) e->cursor--;
    return true;
}

int line_editor_paste(qmLineEditor *e, const char *bytes, int length, void *ctx,
                      int (*inserted)(void *ctx, int index)) {
    for (int p = 0; p < length && e->count < LINE_EDITOR_MAX_CHARS;) {
        uint32_t c = static_cast<unsigned char>(bytes[p]);
        int n = 1;
        if (e->utf8) {
            n = utf8_read_char(bytes + p, bytes + length, &c);
            if (n <= 0 || !utf8_validate_count(bytes + p, size_t(n), nullptr)) {
                c = '?';
                // Stepping over a single byte keeps the loop moving; the bytes after it are
                // decoded afresh.
                n = 1;
            }
        }
        p += n;
        const int r = inkeystr_insert(c, e);
        // The loop condition keeps count below the limit, so INSERT_FULL here means the character
        // went in and must be reported too.
        if (r != INSERT_IGNORED && inserted)
            if (int err = inserted(ctx, e->cursor - 1)) return err;
        if (r == INSERT_FULL) break;
    }
    return 0;
}
