// The linked-executable marker: 44 bytes in the player's initialised data that the applet builder
// patches in a copy of the program file, so that the copy knows where its appended applet starts.
// The layout and the player's own instance live here; finding and patching are for the builder.
#pragma once
#include <cstddef>
#include <cstdint>

#include "runtime/services.h" // LINK_MARKER_SIZE

constexpr int LINK_MARKER_MAKER_SIZE = 32;
// The offset field of a program that carries nothing.
constexpr uint32_t LINK_MARKER_NOTHING = 0xDEADC0DE;
constexpr unsigned char LINK_MARKER_SIGNATURE[8] = {0xC0, 0xDE, 0xCA, 0xFE, 0xC0, 0xCA, 0xC0, 0x1A};
// The maker text of this player's marker, padded with zero bytes to 32.
constexpr char LINK_MARKER_MAKER[] = "Quillmere link marker";

struct qmLinkMarker {
    char maker[LINK_MARKER_MAKER_SIZE]; // not read by the player
    unsigned char offset[4];            // big-endian; LINK_MARKER_NOTHING when nothing is appended
    unsigned char signature[8];
};
static_assert(sizeof(qmLinkMarker) == LINK_MARKER_SIZE, "the marker is 44 bytes in the file");

// The player's own marker. It is patched in the file after the build, so its offset must be read from
// memory at run time (copy_link_marker, or link_marker_offset on a copy), never folded into a constant.
extern qmLinkMarker link_marker;

// The offset field of a marker (a copy, or the bytes in a file).
uint32_t link_marker_offset(const void *marker);

// --- for the builder (marker_patch.cpp; the player itself never links it) ---

// Where the unpatched marker of this player starts in a program image: its maker text, the offset
// LINK_MARKER_NOTHING and the signature. -1 when there is none, -2 when there is more than one (the
// image cannot be patched safely then).
int64_t link_marker_find(const unsigned char *image, size_t size);
// Writes the offset into the marker that starts at image + at.
void link_marker_patch(unsigned char *image, size_t at, uint32_t offset);
