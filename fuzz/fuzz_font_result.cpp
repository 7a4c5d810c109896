// Fuzz target for the reader of a requester adapter's font answer: the first four bytes are the flags,
// the rest the text, read within its exact size. It gives 0 or 1055, and a family that fits its field.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/requester.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    uint32_t flags = 0;
    if (size >= 4) {
        std::memcpy(&flags, data, 4);
        data += 4;
        size -= 4;
    }
    const std::vector<char> text(data, data + size); // no NUL: the bound alone ends it
    qmFontResult r{};
    const int rc = parse_font_result(text.data(), text.size(), flags, &r);
    if (rc != 0 && rc != 1055) std::abort();
    if (rc == 0 && (strnlen(r.family, sizeof r.family) >= sizeof r.family || r.size < 0 || r.color > 0xFFFFFF))
        std::abort();
    return 0;
}
