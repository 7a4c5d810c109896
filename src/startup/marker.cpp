// The player's linked-executable marker. It sits in writable initialised data so that the bytes are in
// the program file exactly once, where the builder finds and patches them; "used" keeps it there even
// when nothing in a program reads it.
#include "startup/marker.h"

__attribute__((used)) qmLinkMarker link_marker = {
    {'Q', 'u', 'i', 'l', 'l', 'm', 'e', 'r', 'e', ' ', 'l', 'i', 'n', 'k', ' ', 'm', 'a', 'r', 'k', 'e', 'r'},
    {0xDE, 0xAD, 0xC0, 0xDE},
    {0xC0, 0xDE, 0xCA, 0xFE, 0xC0, 0xCA, 0xC0, 0x1A},
};

uint32_t link_marker_offset(const void *marker) {
    // through volatile bytes: the compiler must not assume the initial value
    const volatile unsigned char *p =
        static_cast<const volatile unsigned char *>(marker) + LINK_MARKER_MAKER_SIZE;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
