// Finding and patching the linked-executable marker in a program image, for the applet builder. Kept
// apart from the marker itself so that the player never links this code: the pattern it looks for is
// assembled here at run time, and a second copy of it in the program could make the search ambiguous.
#include <cstring>

#include "startup/marker.h"

int64_t link_marker_find(const unsigned char *image, size_t size) {
    unsigned char pattern[LINK_MARKER_SIZE] = {};
    std::memcpy(pattern, LINK_MARKER_MAKER, sizeof LINK_MARKER_MAKER - 1);
    for (int i = 0; i < 4; i++)
        pattern[LINK_MARKER_MAKER_SIZE + i] = (unsigned char)(LINK_MARKER_NOTHING >> (24 - 8 * i));
    std::memcpy(pattern + LINK_MARKER_MAKER_SIZE + 4, LINK_MARKER_SIGNATURE, sizeof LINK_MARKER_SIGNATURE);
    int64_t found = -1;
    if (!image || size < size_t(LINK_MARKER_SIZE)) return found;
    const unsigned char *p = image;
    const unsigned char *end = image + size;
    while (size_t(end - p) >= size_t(LINK_MARKER_SIZE)) {
        const void *hit = std::memchr(p, pattern[0], size_t(end - p) - LINK_MARKER_SIZE + 1);
        if (!hit) break;
        p = static_cast<const unsigned char *>(hit);
        if (std::memcmp(p, pattern, LINK_MARKER_SIZE) == 0) {
            if (found >= 0) return -2;
            found = p - image;
        }
        p++;
    }
    return found;
}

void link_marker_patch(unsigned char *image, size_t at, uint32_t offset) {
    unsigned char *field = image + at + LINK_MARKER_MAKER_SIZE;
    for (int i = 0; i < 4; i++)
        field[i] = (unsigned char)(offset >> (24 - 8 * i));
}
