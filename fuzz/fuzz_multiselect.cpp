// Fuzz target for the splitter of a requester adapter's multiselect answer, read within the exact size
// of the input: 0 with at least one name and no name holding a separator, or 1055.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/requester.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::vector<char> list(data, data + size);
    std::string dir;
    std::vector<std::string> names;
    const int rc = split_multiselect(list.data(), list.size(), &dir, &names);
    if (rc != 0 && rc != 1055) std::abort();
    if (rc == 0) {
        if (names.empty()) std::abort();
        for (const std::string &n : names)
            if (n.find('/') != std::string::npos) std::abort();
    }
    return 0;
}
