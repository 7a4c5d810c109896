// The palette library's core, which knows nothing of the VM: the palette file, the changes to the
// colours of palette objects, and the library's program-wide settings.
#pragma once
#include <cstdint>
#include <vector>

#include "objects/palette.h"

// --- settings ---

struct qmPaletteSettings {
    int target_type; // SelectPalette: default OBJ_DISPLAY
    qmidinfo target_id;
};
extern qmPaletteSettings palette_settings;
void palette_settings_reset();

// The pens that live in other libraries' state (the text library's pen, shadow, border and bullet
// pens); the library that keeps them fills the slot. Kinds: 0 draw pen (and bullet pen), 1 shadow,
// 2 border, 3 bullet only.
extern void (*palette_text_pen_hook)(int kind, int pen);

// --- the palette file ---

std::vector<uint8_t> palette_file_bytes(const qmPalette *palette);
// 0, or 1052 with the file name when it cannot be opened, a write falls short or the close fails.
int palette_save_file(const qmPalette *palette, const char *file);

struct qmLoadedPalette {
    uint32_t colours[256];
    int depth;
    int transparent_pen;
    std::vector<qmCycleRange> ranges;
    const void *loader;
};
// The palette of a picture or palette file through the loader chain: 0, 1643 (no palette), 1045,
// 1358 or the chain's other codes, with the file name.
int palette_load_file(const char *file, const char *loader, const char *adapter, qmLoadedPalette *out);

// --- colours of palette objects ---

// Rotates pens a .. b count times towards b (count taken modulo the range). 0, 1055 or 1646.
int palette_cycle(qmPalette *palette, int64_t a, int64_t b, int64_t count);
// 0, 1055 (negative count) or 1646; nothing changes on failure.
int palette_copy_pens(const qmPalette *source, qmPalette *target, int64_t first, int64_t count,
                      int64_t first_target);
// Pens 0 .. 2^depth - 1 as a linear gradient at angle 90 from start to end.
void palette_gradient(qmPalette *palette, uint32_t start, uint32_t end);
// 0 or 1652.
int palette_set_standard(qmPalette *palette, int standard);
