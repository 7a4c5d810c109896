// Fuzz target for InKeyStr's editing state without a display: inserts, deletes, cursor moves and pasted
// bytes in both text modes with every filter and length limit, checking after each step that the text,
// its byte offsets, the slots and the cursor agree.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "charset/encoding.h"
#include "libs/text/line_editor.h"

namespace {

void check(const qmLineEditor &e) {
    bool ok = e.count >= 0 && e.count <= LINE_EDITOR_MAX_CHARS && e.cursor >= 0 && e.cursor <= e.count &&
              e.bytes >= 0 && e.bytes < LINE_EDITOR_BYTES && e.offsets[0] == 0 &&
              e.offsets[e.count] == e.bytes && e.text[e.bytes] == 0 &&
              (e.max_length <= 0 || e.count <= e.max_length);
    for (int i = 0; ok && i < e.count; i++) {
        const int n = e.offsets[i + 1] - e.offsets[i];
        ok = n >= 1 && n <= (e.utf8 ? 4 : 1);
        // each character is one well-formed sequence in UTF-8 mode
        if (ok && e.utf8) ok = utf8_validate_count(e.text + e.offsets[i], size_t(n), nullptr) == 1;
    }
    if (!ok) std::abort();
}

int count_inserted(void *ctx, int index) {
    const auto *e = static_cast<const qmLineEditor *>(ctx);
    if (index < 0 || index >= e->count) std::abort();
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const int utf8 = data[0] & 1;
    text_utf8_mode = utf8;
    auto e = std::make_unique<qmLineEditor>();
    line_editor_init(e.get(), (data[0] >> 1) % 5, data[1] % 40 == 0 ? 0 : data[1], utf8);
    for (size_t p = 2; p < size;) {
        const uint8_t op = data[p++];
        switch (op % 6) {
        case 0: { // a typed character: up to three more bytes of code point
            uint32_t c = op >> 3;
            for (int k = 0; k < 3 && p < size; k++)
                c = c << 8 | data[p++];
            inkeystr_insert(c % 0x110000, e.get());
            break;
        }
        case 1:
            if (e->cursor > 0) line_editor_remove(e.get(), e->cursor - 1);
            break;
        case 2: line_editor_remove(e.get(), e->cursor); break;
        case 3:
            if (e->cursor > 0) e->cursor--;
            break;
        case 4:
            if (e->cursor < e->count) e->cursor++;
            break;
        default: { // pasted bytes, walked within their length
            const size_t n = std::min<size_t>(size - p, size_t(op >> 3) * 64 + (p < size ? data[p] : 0));
            line_editor_paste(e.get(), reinterpret_cast<const char *>(data + p), int(n), e.get(),
                              count_inserted);
            p += n;
            break;
        }
        }
        check(*e);
    }
    text_utf8_mode = 1;
    return 0;
}
