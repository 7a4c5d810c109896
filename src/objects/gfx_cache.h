// The gfx cache: decoded pictures kept under a name, so that a later load with "cachedload" skips the
// decoding. Entries hold a reference to the picture's image source, an optional private copy of its
// alpha channel, its palette, colour-cycling ranges and the loader's words; they live until the
// graphics library shuts down. Names compare case-insensitively; the first of equal names is found.
#pragma once
#include <cstdint>

#include "gfx/bitmap.h"
#include "gfx/cycle_range.h"
#include "os/qmos_files.h"

struct qmImageSource;
struct qmVmState;

// The longest cache name: a path as long as the system takes. Cut, a longer one could be taken for
// another picture's.
constexpr int GFXCACHE_NAME_MAX = QMOS_PATH_SIZE - 1;
// A buffer an option's cache name is read into: one byte past the longest, so that a longer one shows.
constexpr int GFXCACHE_NAME_SIZE = GFXCACHE_NAME_MAX + 2;
// Reads the option key of the table at index t into a buffer of GFXCACHE_NAME_SIZE bytes: 0, or 1373
// (the name as error string) for a name longer than GFXCACHE_NAME_MAX. An absent key leaves it as it was.
int gfxcache_option_name(qmVmState *L, int t, const char *key, char *buffer);

struct qmGfxCacheEntry {
    qmGfxCacheEntry *next;
    char name[GFXCACHE_NAME_MAX + 1];
    int width, height, depth;
    int words[4];
    int palette_present;
    qmImageSource *source;
    qmBitmap *alpha;
    uint32_t palette[256];
    qmCycleRange *ranges;
    int range_count;
};

// 0, 1564 (the alpha copy), 1246 (no name, or one longer than GFXCACHE_NAME_MAX) or 1000.
int gfxcache_put(const char *name, int width, int height, int depth, qmImageSource *source, qmBitmap *alpha,
                 const uint32_t *palette, int word1, int word2, int word3, const qmCycleRange *ranges,
                 int range_count, int word4);
// The caller owns what it receives: a new reference to the source, a new alpha copy when asked, a new
// 1,024-byte palette (null when the entry has none) and, when asked, a copy of the ranges. 0, 1246 (no
// entry, or an alpha channel asked of an entry without one) or 1000; nothing is handed out on failure.
int gfxcache_get(const char *name, int alpha_wanted, int *width, int *height, int *depth,
                 qmImageSource **source, qmBitmap **alpha, uint32_t **palette, int *word1, int *word2,
                 int *word3, qmCycleRange **ranges, int *range_count, int *word4);
void gfxcache_free();
// gfxcache_free as one of the shutdown's object freers.
void gfxcache_free_all(qmVmState *L);
