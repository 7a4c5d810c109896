// The program-wide list of cached pictures, appended at the tail and emptied at shutdown.
#include "objects/gfx_cache.h"

#include <cstring>

#include "charset/encoding.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "os/qmos.h"
#include "plugins/image_source.h"
#include "runtime/command.h"

namespace {

// Keeps pictures under a name and hands them out again, with nothing shared but the image source,
// which is reference counted. gfxcache_put stores its own copies of the alpha channel, palette and
// cycle ranges, and gfxcache_get gives the caller fresh copies, so either side can free its data
// independently. Both make their copies first and change the list or the outputs last, so a
// failure leaves no trace.
qmGfxCacheEntry *cache_head = nullptr;

// A new alpha channel with the rows of the old one; null when either cannot be reached.
qmBitmap *copy_alpha(qmBitmap *alpha) {
    qmBitmap *copy = alloc_alpha(alpha->width, alpha->height, 0, nullptr, 0);
    if (!copy) return nullptr;
    uint8_t *src, *dst;
    int sbpr, dbpr;
    void *ts = lock_plane(alpha, &src, &sbpr, 0);
    // The copy is locked just when the source lock succeeded, and each lock is released on its
    // own, so a failure of either one leaves nothing locked.
    void *td = ts ? lock_plane(copy, &dst, &dbpr, 1) : nullptr;
    if (ts && td)
        for (int y = 0; y < alpha->height; y++)
            std::memcpy(dst + int64_t(y) * dbpr, src + int64_t(y) * sbpr, size_t(alpha->width));
    if (td) unlock_plane(td);
    if (ts) unlock_plane(ts);
    if (!ts || !td) {
        free_alpha(copy);
        return nullptr;
    }
    return copy;
}

// The count must be above zero: gfxcache_put checks it, and a stored entry has ranges only with a
// positive count.
qmCycleRange *copy_ranges(const qmCycleRange *ranges, int count) {
    auto *out = static_cast<qmCycleRange *>(qmos_alloc(sizeof(qmCycleRange) * size_t(count), 0));
    if (out) std::memcpy(out, ranges, sizeof(qmCycleRange) * size_t(count));
    return out;
}

} // namespace

int gfxcache_option_name(qmVmState *L, int t, const char *key, char *buffer) {
    if (!opt_get_string(L, t, key, buffer, GFXCACHE_NAME_SIZE, nullptr)) return 0;
    if (std::strlen(buffer) <= size_t(GFXCACHE_NAME_MAX)) return 0;
    // The error text takes the name before the buffer is emptied; the caller then sees an empty
    // name along with the error.
    set_error_string(buffer);
    buffer[0] = 0;
    return ERR_NAMETOOLONG;
}

// Names are not checked for duplicates. Entries go to the tail and gfxcache_get searches from the
// head, so the first picture stored under a name is the one found, with case ignored.
int gfxcache_put(const char *name, int width, int height, int depth, qmImageSource *source, qmBitmap *alpha,
                 const uint32_t *palette, int word1, int word2, int word3, const qmCycleRange *ranges,
                 int range_count, int word4) {
    if (!name || std::strlen(name) > size_t(GFXCACHE_NAME_MAX)) return ERR_CACHEERROR;
    qmBitmap *a = nullptr;
    if (alpha && !(a = copy_alpha(alpha))) return ERR_ALLOCALPHA;
    qmCycleRange *r = nullptr;
    if (ranges && range_count > 0 && !(r = copy_ranges(ranges, range_count))) {
        if (a) free_alpha(a);
        return ERR_MEM;
    }
    auto *e = static_cast<qmGfxCacheEntry *>(qmos_alloc(sizeof(qmGfxCacheEntry), 1));
    if (!e) {
        if (a) free_alpha(a);
        qmos_free(r);
        return ERR_MEM;
    }
    std::memcpy(e->name, name, std::strlen(name) + 1);
    e->width = width, e->height = height, e->depth = depth;
    e->words[0] = word1, e->words[1] = word2, e->words[2] = word3, e->words[3] = word4;
    e->source = source ? image_source_addref(source) : nullptr;
    e->alpha = a;
    if (palette) {
        std::memcpy(e->palette, palette, sizeof e->palette);
        e->palette_present = 1;
    }
    // A null list or a count of zero or less was passed over above and is stored as no ranges with
    // count 0.
    e->ranges = r, e->range_count = r ? range_count : 0;
    qmGfxCacheEntry **tail = &cache_head;
    while (*tail)
        tail = &(*tail)->next;
    *tail = e;
    return 0;
}

int gfxcache_get(const char *name, int alpha_wanted, int *width, int *height, int *depth,
                 qmImageSource **source, qmBitmap **alpha, uint32_t **palette, int *word1, int *word2,
                 int *word3, qmCycleRange **ranges, int *range_count, int *word4) {
    const qmGfxCacheEntry *e = cache_head;
    // A null name skips through to the end and so counts as not found.
    while (e && (!name || text_compare_nocase(e->name, name) != 0))
        e = e->next;
    // An entry without alpha is a miss for a caller that wants alpha, even though the name
    // matches.
    if (!e || (alpha_wanted && !e->alpha)) return ERR_CACHEERROR;
    qmBitmap *a = nullptr;
    uint32_t *p = nullptr;
    qmCycleRange *r = nullptr;
    if (alpha_wanted && !(a = copy_alpha(e->alpha))) return ERR_MEM;
    // The palette is copied whether or not the caller asked for it, and freed again below if there
    // is nowhere to put it.
    if (e->palette_present && !(p = static_cast<uint32_t *>(qmos_alloc(sizeof e->palette, 0)))) {
        if (a) free_alpha(a);
        return ERR_MEM;
    }
    if (p) std::memcpy(p, e->palette, sizeof e->palette);
    if (ranges && e->ranges && !(r = copy_ranges(e->ranges, e->range_count))) {
        if (a) free_alpha(a);
        qmos_free(p);
        return ERR_MEM;
    }
    // Nothing can fail from here on, so the outputs are written together or not at all.
    if (width) *width = e->width;
    if (height) *height = e->height;
    if (depth) *depth = e->depth;
    // The caller gets a reference of its own and has to release it; the alpha channel, palette and
    // ranges handed out are likewise the caller's to free.
    if (source) *source = e->source ? image_source_addref(e->source) : nullptr;
    if (alpha)
        *alpha = a;
    else if (a)
        free_alpha(a);
    if (palette)
        *palette = p;
    else
        qmos_free(p);
    if (word1) *word1 = e->words[0];
    if (word2) *word2 = e->words[1];
    if (word3) *word3 = e->words[2];
    if (word4) *word4 = e->words[3];
    if (ranges) *ranges = r;
    if (range_count) *range_count = r ? e->range_count : 0;
    return 0;
}

void gfxcache_free() {
    while (cache_head) {
        qmGfxCacheEntry *e = cache_head;
        // The head moves on before the entry is freed, since the link lives inside it. The list
        // ends up empty and can be filled again.
        cache_head = e->next;
        image_source_release(e->source);
        if (e->alpha) free_alpha(e->alpha);
        qmos_free(e->ranges);
        qmos_free(e);
    }
}

void gfxcache_free_all(qmVmState *) {
    gfxcache_free();
}
