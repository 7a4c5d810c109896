// Reading and writing the platform's placement text of a remembered window.
#include "platform/requester_placement.h"

#include <cstdio>
#include <cstring>

#include "engine/errcodes.h"

namespace {

// One decimal int at *p (an optional "-"), ending at a blank or at end; advances p.
bool read_int(const char *&p, const char *end, long lo, long hi, int *out) {
    const bool negative = p < end && *p == '-';
    if (negative) p++;
    if (p == end || *p < '0' || *p > '9') return false;
    long v = 0;
    while (p < end && *p >= '0' && *p <= '9') {
        v = v * 10 + (*p++ - '0');
        // Checked after each digit, so v is at most 1000000 before the next multiplication and a
        // long run of digits cannot overflow it.
        if (v > 1000000) return false;
    }
    if (negative) v = -v;
    if (v < lo || v > hi) return false;
    *out = int(v);
    return true;
}

} // namespace

int parse_placement_text(const char *text, size_t size, qmPlacement *out) {
    if (!text || !out) return ERR_WRONGUSAGE;
    const size_t n = strnlen(text, size < PLACEMENT_TEXT_MAX ? size : PLACEMENT_TEXT_MAX);
    // Reaching the limit means no NUL among the first 64 bytes; the longest text accepted is
    // therefore 63 characters.
    if (n == PLACEMENT_TEXT_MAX) return ERR_WRONGUSAGE;
    const char *p = text, *end = text + n;
    // Filled in place of *out, so a failure at a late field leaves the caller's record as it was.
    qmPlacement r{};
    struct Field {
        int *value;
        long lo, hi;
    };
    const Field fields[] = {{&r.x, -131072, 131072},
                            {&r.y, -131072, 131072},
                            {&r.width, 1, 32767},
                            {&r.height, 1, 32767},
                            {&r.maximized, 0, 1}};
    for (size_t i = 0; i < 5; i++) {
        if (i > 0) {
            // Exactly one blank: after a second one read_int finds no digit and fails.
            if (p == end || *p != ' ') return ERR_WRONGUSAGE;
            p++;
        }
        if (!read_int(p, end, fields[i].lo, fields[i].hi, fields[i].value)) return ERR_WRONGUSAGE;
    }
    // Anything after the fifth number, even a blank, rejects the text.
    if (p != end) return ERR_WRONGUSAGE;
    *out = r;
    return 0;
}

std::string placement_text(const qmPlacement &p) {
    char text[PLACEMENT_TEXT_MAX];
    // At most 50 bytes: four ints of up to 11 characters, four blanks, one digit and the NUL.
    std::snprintf(text, sizeof text, "%d %d %d %d %d", p.x, p.y, p.width, p.height, p.maximized ? 1 : 0);
    return text;
}
