// Fuzz target for message filling: texts from scripts, plug-ins and catalogs are never printf formats,
// so any bytes as template or argument must give a bounded, terminated message.
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/errarg.h"
#include "runtime/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // first half: the template, second half: the argument text; the first byte picks sizes
    std::string in(reinterpret_cast<const char *>(data), size);
    size_t half = size / 2;
    std::string format = in.substr(0, half), text = in.substr(half);
    int sizes[] = {1, 2, 7, 64, 1024};
    int bufsize = sizes[(size ? data[0] : 0) % 5];
    char buf[1024];
    fill_message(format.c_str(), text.c_str(), int(size), buf, bufsize);
    if (std::memchr(buf, 0, size_t(bufsize)) == nullptr) __builtin_trap();
    set_error_string(text.c_str());
    for (int code : {1000, 1064, 1138, 1239, 1247, 1671, 99999, -5}) {
        get_error_text(code, buf, bufsize);
        if (std::memchr(buf, 0, size_t(bufsize)) == nullptr) __builtin_trap();
    }
    return 0;
}
