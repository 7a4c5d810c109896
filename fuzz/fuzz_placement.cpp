// Fuzz target for the reader of a remembered window placement text: 0 with every number in its range
// (and the text written back reading the same), or 1055.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/requester_placement.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::vector<char> text(data, data + size);
    qmPlacement p{};
    const int rc = parse_placement_text(text.data(), text.size(), &p);
    if (rc != 0 && rc != 1055) std::abort();
    if (rc == 0) {
        if (p.width < 1 || p.height < 1 || p.width > 32767 || p.height > 32767) std::abort();
        const std::string again = placement_text(p);
        qmPlacement q{};
        if (parse_placement_text(again.c_str(), again.size() + 1, &q) != 0 || q.x != p.x || q.y != p.y ||
            q.width != p.width || q.height != p.height || q.maximized != p.maximized)
            std::abort();
    }
    return 0;
}
