// Drawing into palette brushes in the draw and text tests: the standard palettes served to CreateBrush,
// the palette remapper installed as the program installs it, and the pens that drawing must give by
// the palette's distance and the mixing rule, computed here.
#pragma once
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include "gfx/blend.h"
#include "gfx/blit.h"
#include "imageops/imageops.h"
#include "objects/brush.h"
#include "objects/palette.h"
#include "objects/palette_std.h"

namespace palette_test {

// The first pen (of the first `pens`) of the smallest squared distance in red, green and blue.
inline int nearest(const uint32_t *palette, uint32_t c, int pens = 256) {
    int best = 0, best_d = INT_MAX;
    for (int p = 0; p < pens; p++) {
        int d = 0;
        for (int s = 0; s < 24; s += 8) {
            const int e = int(palette[p] >> s & 255) - int(c >> s & 255);
            d += e * e;
        }
        if (d < best_d) best = p, best_d = d;
    }
    return best;
}

// s over d at opacity w: d + floor((s - d) x w / 256) per channel; w = 255 gives s.
inline uint32_t mix(uint32_t d, uint32_t s, int w) {
    if (w == 255) return s & 0xFFFFFF;
    uint32_t out = 0;
    for (int sh = 0; sh < 24; sh += 8) {
        const int a = int(d >> sh & 255), b = int(s >> sh & 255);
        out |= uint32_t(a + ((b - a) * w >> 8)) << sh;
    }
    return out;
}

// For the length of a test: CreateBrush's palettes and the remapper, and the AGA colours.
struct PaletteDrawing {
    uint32_t aga[256] = {};
    gfx_remap_fn remap = nullptr;
    int (*blend_remap)(const qmBlendRemap *) = nullptr;
    void install() {
        int depth = 0;
        ASSERT_TRUE(standard_palette(PALETTE_AGA, aga, &depth));
        brush_hooks.palette_lookup = palette_lookup_copy;
        remap = gfx_remap_service, blend_remap = gfx_blend_remap_service;
        imageops_install();
    }
    void uninstall() {
        brush_hooks.palette_lookup = nullptr;
        gfx_remap_service = remap, gfx_blend_remap_service = blend_remap;
    }
};

} // namespace palette_test
