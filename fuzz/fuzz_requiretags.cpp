// Fuzz target for the REQUIRETAGS syntax of the command line and configuration file: every result is 0
// or 1563 (1000 only when memory runs out), nothing is read past the text, and a refused text leaves no
// tags behind.
// Input: a selector byte (the length of the plug-in name that follows, at most 15), the name, the text.
#include <cstdint>
#include <string>

#include "engine/errcodes.h"
#include "startup/declared.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const size_t name_len = data[0] % 16;
    if (size < 1 + name_len) return 0;
    const std::string name(reinterpret_cast<const char *>(data + 1), name_len);
    const std::string text(reinterpret_cast<const char *>(data + 1 + name_len), size - 1 - name_len);
    qmDeclaredTagList tags{};
    const int rc = parse_require_tags(text.c_str(), name.c_str(), &tags);
    if (rc != 0 && rc != ERR_REQUIRETAGFMT && rc != ERR_MEM) __builtin_trap();
    if (rc != 0 && (tags.count != 0 || tags.tags)) __builtin_trap();
    for (int i = 0; i < tags.count; i++)
        if (!tags.tags[i].name) __builtin_trap();
    free_declared_tags(&tags);
    return 0;
}
