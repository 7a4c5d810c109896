// Bitmap handles: allocation, freeing, locking and attributes, in memory or through the installed
// display adapter. Every decision is made by the adapter installed at the time of the call.
#include "gfx/bitmap.h"

#include <cstring>
#include <type_traits>

#include "engine/errcodes.h"
#include "gfx/blit.h"
#include "gfx/kernels.h"
#include "gfx/qmos_bitmap.h"
#include "gfx/video_bitmap.h"
#include "os/qmos.h"

// Wraps each picture or plane in a qmBitmap handle whose inner pointer leads to an OS bitmap, an
// adapter bitmap, a plane record or a caller's buffer. The handle does not record which adapter
// made it: allocating, locking and freeing test the installed adapter's flags anew, so a handle
// must be used and freed under the setup that allocated it. Pixels are reached through lock_bitmap
// or lock_plane, each with its own unlock. gfx_make_alpha shows the usual order: allocate, lock,
// write, unlock, and free if the lock fails.
gfx_video_alloc_fn gfx_video_allocator = adapter_alloc_video_bitmap;

namespace {

// Only the pointer is kept, so the record must outlive its installation. Null means that no
// adapter is installed.
qmPluginInfo *adapter = nullptr;

// The adapter's bitmap slots, as this engine calls them.
using AllocBitMapFn = void *(*)(int kind, int width, int height, int clear, const qmTagItem *tags);
using FreeBitMapFn = void (*)(void *bitmap);
using LockBitMapFn = void *(*)(void *bitmap, int readonly, qmPluginBitmapLock *out, void *reserved);
using UnLockBitMapFn = void (*)(void *token);
using GetBitMapAttrFn = intptr_t (*)(void *bitmap, int attr, void *reserved);

// A plug-in whose code needs the foreign-call bridge gets no call: this platform has none.
template <typename F, typename... A> auto adapter_call(qmPluginFunc slot, A... args) {
    using R = std::invoke_result_t<F, A...>;
    // adapter is used without a null test, so calls must stand behind all_bitmaps or
    // video_bitmaps, which include one. A slot that cannot be called yields null or 0, which
    // allocation and locking treat as failure.
    if (!slot || adapter->codekind == QM_CODEKIND_FOREIGN) {
        if constexpr (std::is_void_v<R>)
            return;
        else
            return R{};
    }
    return reinterpret_cast<F>(slot)(args...);
}

bool all_bitmaps() {
    return adapter && (adapter->dispadapterflags & DISPADAPTER_ALLBITMAPS);
}
bool video_bitmaps() {
    return adapter && (adapter->dispadapterflags & DISPADAPTER_VIDEOBITMAPS);
}

// The memory comes zeroed, so wraps, video and transparent are 0 unless alloc_bitmap sets them.
qmBitmap *new_handle() {
    return static_cast<qmBitmap *>(qmos_alloc(int(sizeof(qmBitmap)), 1));
}

// Bytes per row of a plane of the kind for rows of row_pixels.
int64_t plane_row_bytes(int kind, int64_t row_pixels) {
    // Mask rows are rounded up to whole 16-bit words and byte planes to multiples of 4: 17 pixels
    // take 4 bytes in a mask and 20 in a byte plane.
    return kind == BMKIND_MASK ? (row_pixels + 15) / 16 * 2 : (row_pixels + 3) & ~int64_t(3);
}

qmBitmap *alloc_plane(int kind, qmBitmap *friend_bitmap, int width, int height, int clear, void *buffer,
                      int bytes_per_row) {
    if (!image_size_ok(width, height)) return nullptr;
    if (buffer && bytes_per_row <= 0) return nullptr;
    qmBitmap *bm = new_handle();
    if (!bm) return nullptr;
    if (all_bitmaps()) {
        // Zeroed and one longer than the three tags that can be filled, so the list ends in an
        // empty entry.
        qmTagItem tags[4] = {};
        int n = 0;
        if (friend_bitmap) tags[n++] = {1, reinterpret_cast<intptr_t>(friend_bitmap->inner)};
        if (buffer) {
            tags[n++] = {2, reinterpret_cast<intptr_t>(buffer)};
            tags[n++] = {3, bytes_per_row};
        }
        int akind = kind;
        // An adapter without chunky bitmaps gets a substitute kind, while the handle keeps the
        // kind that was asked for.
        if (kind == BMKIND_CHUNKY && !(adapter->dispadapterflags & DISPADAPTER_CHUNKYBITMAPS)) akind = 1;
        bm->inner = adapter_call<AllocBitMapFn>(adapter->AllocBitMap, akind, width, height, clear != 0,
                                                static_cast<const qmTagItem *>(tags));
    } else {
        auto *pd = static_cast<qmPlaneData *>(qmos_alloc(int(sizeof(qmPlaneData)), 1));
        if (pd) {
            pd->kind = kind;
            pd->width = width;
            pd->height = height;
            // A given buffer remains the caller's: borrowed keeps free_plane from freeing it, so
            // it must outlive the handle.
            if (buffer) {
                pd->pixels = static_cast<uint8_t *>(buffer);
                pd->bytes_per_row = bytes_per_row;
                pd->borrowed = 1;
            } else {
                int64_t row_pixels = width;
                if (friend_bitmap) {
                    // Code 9 is the friend's row length in pixels. A longer friend row widens the
                    // plane's: a mask 100 wide beside a friend of 128 gets 16 bytes per row
                    // instead of 14. Lengths below width or beyond the limit are ignored.
                    const int64_t fr = int64_t(bitmap_attr(friend_bitmap, 9));
                    if (fr >= width && fr <= QM_MAX_IMAGE_SIDE + 3) row_pixels = fr;
                }
                const int64_t row = plane_row_bytes(kind, row_pixels);
                const int64_t bytes = row * height;
                pd->bytes_per_row = int(row);
                // The size is worked out in 64 bits because qmos_alloc takes an int; one over
                // INT32_MAX fails like exhausted memory.
                pd->pixels =
                    bytes <= INT32_MAX ? static_cast<uint8_t *>(qmos_alloc(int(bytes), clear)) : nullptr;
#ifdef QM_POISON_PIXELS
                if (pd->pixels && !clear) qmos_poison_pixels(pd->pixels, size_t(bytes));
#endif
                // With pd set to null, the common test below frees the handle too.
                if (!pd->pixels) {
                    qmos_free(pd);
                    pd = nullptr;
                }
            }
        }
        bm->inner = pd;
    }
    if (!bm->inner) {
        qmos_free(bm);
        return nullptr;
    }
    bm->kind = kind;
    bm->width = width;
    bm->height = height;
    return bm;
}

void free_plane(qmBitmap *bm) {
    if (all_bitmaps()) {
        adapter_call<FreeBitMapFn>(adapter->FreeBitMap, bm->inner);
    } else if (auto *pd = static_cast<qmPlaneData *>(bm->inner)) {
        if (!pd->borrowed) qmos_free(pd->pixels);
        qmos_free(pd);
    }
    qmos_free(bm);
}

} // namespace

// Handles that exist already are not converted to the new adapter.
void gfx_install_display_adapter(qmPluginInfo *info) {
    adapter = info;
    if (info)
        qmos_set_display_adapter(info->disppixfmt, info->dispadapterflags, info->dispbitmapflags);
    else
        qmos_set_display_adapter(-1, 0, 0);
}

qmPluginInfo *gfx_display_adapter() {
    return adapter;
}

uint32_t gfx_adapter_operations() {
    return adapter ? adapter->dispextraflags : 0;
}

qmBitmap *alloc_bitmap(int width, int height, unsigned flags, void *extra) {
    if (!image_size_ok(width, height)) return nullptr;
    qmBitmap *bm = new_handle();
    if (!bm) return nullptr;
    // A wrapped buffer is neither cleared nor freed with the handle. lock_bitmap presents it as
    // tightly packed ARGB32, so it must hold width * height 4-byte pixels.
    if (flags & BMF_WRAP) {
        if (!extra) {
            qmos_free(bm);
            return nullptr;
        }
        bm->inner = extra;
        bm->wraps = 1;
    } else if ((flags & BMF_VIDEO) && video_bitmaps()) {
        int transparent = 0;
        // The clear flag is withheld because clearing is done at the end with fill_bitmap_rect,
        // once the handle is complete. Without an allocator inner stays null and the call fails.
        bm->inner = gfx_video_allocator
                        ? gfx_video_allocator(width, height, flags & ~BMF_CLEAR, &transparent, extra)
                        : nullptr;
        bm->transparent = transparent;
        bm->video = 1;
    } else if (all_bitmaps()) {
        // also for a video request that the adapter cannot serve: with this adapter every later lock
        // and free of the handle goes to the adapter, so the pixels must be the adapter's
        bm->inner =
            adapter_call<AllocBitMapFn>(adapter->AllocBitMap, int(BMKIND_RGB), width, height,
                                        (flags & BMF_CLEAR) ? 1 : 0, static_cast<const qmTagItem *>(nullptr));
    } else {
        // The OS layer reports whether it gave video memory, so video can be set without an
        // adapter that serves video bitmaps. That is why free_bitmap tests for both.
        int transparent = 0, video = 0;
        bm->inner = qmos_alloc_bitmap(width, height, flags, &transparent, &video);
        bm->transparent = transparent;
        bm->video = video;
    }
    if (!bm->inner) {
        qmos_free(bm);
        return nullptr;
    }
    bm->kind = BMKIND_RGB;
    bm->width = width;
    bm->height = height;
    // memory and the adapter's bitmaps come cleared; a video bitmap is filled
    if ((flags & BMF_CLEAR) && bm->video) fill_bitmap_rect(bm, 0, 0, width, height, 0);
    return bm;
}

qmBitmap *alloc_alpha(int width, int height, int clear, void *buffer, int bytes_per_row) {
    return alloc_plane(BMKIND_ALPHA, nullptr, width, height, clear, buffer, bytes_per_row);
}

qmBitmap *alloc_mask(qmBitmap *friend_bitmap, int width, int height, int clear, void *buffer,
                     int bytes_per_row) {
    return alloc_plane(BMKIND_MASK, friend_bitmap, width, height, clear, buffer, bytes_per_row);
}

qmBitmap *alloc_chunky(int width, int height, int clear) {
    return alloc_plane(BMKIND_CHUNKY, nullptr, width, height, clear, nullptr, 0);
}

// Both results are cleared first, so at most one is set on return, and it tells the caller which
// form was made.
int alloc_chunky_or_bitmap(int width, int height, int chunky, qmBitmap **rgb, qmBitmap **pens) {
    *rgb = nullptr;
    *pens = nullptr;
    if (chunky) {
        *pens = alloc_chunky(width, height, 0);
        return *pens ? 0 : ERR_ALLOCCHUNKY;
    }
    *rgb = alloc_bitmap(width, height, 0, nullptr);
    return *rgb ? 0 : ERR_BITMAP;
}

void free_bitmap(qmBitmap *bm) {
    // The tests follow the order of the branches in alloc_bitmap, so that each inner pointer
    // returns to the allocator it came from. A wrapped buffer is left to its owner.
    if (!bm->wraps) {
        if (bm->video && video_bitmaps())
            adapter_call<FreeBitMapFn>(adapter->FreeVideoBitMap, bm->inner);
        else if (all_bitmaps())
            adapter_call<FreeBitMapFn>(adapter->FreeBitMap, bm->inner);
        else
            qmos_free_bitmap(static_cast<qmos_bitmap *>(bm->inner));
    }
    qmos_free(bm);
}

void free_mask(qmBitmap *bm) {
    free_plane(bm);
}
void free_alpha(qmBitmap *bm) {
    free_plane(bm);
}
void free_chunky(qmBitmap *bm) {
    free_plane(bm);
}

// Each address may be null, as may the pointer behind it. Pointers are set to null after freeing,
// so a second call does nothing.
void free_image_parts(qmBitmap **rgb, qmBitmap **mask, qmBitmap **alpha, qmBitmap **pens, void **buffer) {
    if (rgb && *rgb) free_bitmap(*rgb), *rgb = nullptr;
    if (mask && *mask) free_mask(*mask), *mask = nullptr;
    if (alpha && *alpha) free_alpha(*alpha), *alpha = nullptr;
    if (pens && *pens) free_chunky(*pens), *pens = nullptr;
    if (buffer && *buffer) qmos_free(*buffer), *buffer = nullptr;
}

// The lock is zeroed first, so after a failure its token is 0 and unlock_bitmap does nothing.
// LOCK_INNER says that the pointer is a bare inner object instead of a handle.
int lock_bitmap(void *bitmap, int flags, qmBitmapLock *lock) {
    std::memset(lock, 0, sizeof(*lock));
    if (!bitmap) return 0;
    void *inner;
    int kind;
    const qmBitmap *bm = nullptr;
    if (flags & LOCK_INNER) {
        inner = bitmap;
    } else {
        bm = static_cast<const qmBitmap *>(bitmap);
        // the pixels of a video bitmap in the adapter's memory are reached only by reading them back
        if (bm->video && video_bitmaps()) return 0;
        // This has to come before the adapter test: inner is the caller's raw buffer here, not
        // something the adapter could lock.
        if (bm->wraps) {
            lock->base = bm->inner;
            lock->pixfmt = PIXFMT_ARGB32;
            lock->bytes_per_pixel = 4;
            lock->pixels_per_row = bm->width;
            lock->width = bm->width;
            lock->height = bm->height;
            lock->token = 1;
            lock->wrapped = 1;
            return 1;
        }
        inner = bm->inner;
    }
    if (all_bitmaps()) {
        qmPluginBitmapLock out = {};
        void *token = adapter_call<LockBitMapFn>(adapter->LockBitMap, inner, (flags & LOCK_READONLY) ? 1 : 0,
                                                 &out, static_cast<void *>(nullptr));
        if (!token) return 0;
        lock->token = reinterpret_cast<uintptr_t>(token);
        lock->base = out.base;
        lock->pixels_per_row = out.modulo;
        lock->pixfmt = out.pixfmt;
        lock->bytes_per_pixel = out.bytesperpixel;
        lock->width = out.width;
        lock->height = out.height;
        return 1;
    }
    // Without a handle the next step reads the object's first int, so null must be ruled out.
    if (!inner) return 0;
    // an OS bitmap's first int is 0, a plane record's its kind
    kind = bm ? bm->kind : *static_cast<const int *>(inner);
    if (kind == BMKIND_RGB) {
        qmos_bitmap_lock ol = {};
        if (!qmos_lock_bitmap(static_cast<qmos_bitmap *>(inner), &ol)) return 0;
        lock->base = ol.base;
        lock->bytes_per_pixel = ol.bytes_per_pixel;
        lock->pixels_per_row = ol.pixels_per_row;
        lock->width = ol.width;
        lock->height = ol.height;
        lock->pixfmt = ol.pixfmt;
        lock->token = 1;
        return 1;
    }
    if (kind >= BMKIND_ALPHA && kind <= BMKIND_CHUNKY) {
        const auto *pd = static_cast<const qmPlaneData *>(inner);
        lock->base = pd->pixels;
        // For planes this field holds bytes, even for masks, which pack eight pixels into each.
        lock->pixels_per_row = pd->bytes_per_row;
        lock->token = 1;
        lock->no_release = 1;
        // Through a handle these fields stay 0, so the caller has to take size and kind from the
        // handle; only a bare inner object gets them filled in.
        if (flags & LOCK_INNER) {
            lock->width = pd->width;
            lock->height = pd->height;
            lock->bytes_per_pixel = 1;
            lock->pixfmt = kind == BMKIND_MASK ? PIXFMT_MASK1 : PIXFMT_LUT8;
        }
        return 1;
    }
    return 0;
}

// 0 means not known to be clear, not that something was drawn. The tests also make sure that inner
// is an OS bitmap before the cast.
int bitmap_known_clear(const qmBitmap *bm) {
    if (!bm || bm->kind != BMKIND_RGB || bm->wraps || bm->video || all_bitmaps() || !bm->inner) return 0;
    return qmos_bitmap_untouched(static_cast<const qmos_bitmap *>(bm->inner));
}

void unlock_bitmap(qmBitmapLock *lock) {
    // A token of 0 means never locked or already released; it is reset at the end, so a second
    // unlock does nothing. A wrapped buffer was never really locked.
    if (!lock->token || lock->wrapped) return;
    if (all_bitmaps()) {
        adapter_call<UnLockBitMapFn>(adapter->UnLockBitMap, reinterpret_cast<void *>(lock->token));
    } else if (!lock->no_release) {
        qmos_bitmap_lock ol = {};
        qmos_unlock_bitmap(&ol);
    }
    lock->token = 0;
}

// Returns a token for unlock_plane, or null, in which case base and row length are not set.
// Without an adapter the handle itself serves as the token, as there is nothing to release.
void *lock_plane(qmBitmap *bm, uint8_t **base, int *bytes_per_row, int write) {
    if (!bm) return nullptr;
    if (all_bitmaps()) {
        qmPluginBitmapLock out = {};
        // The adapter expects a read-only flag, the reverse of write.
        void *token = adapter_call<LockBitMapFn>(adapter->LockBitMap, bm->inner, write ? 0 : 1, &out,
                                                 static_cast<void *>(nullptr));
        if (!token) return nullptr;
        *base = static_cast<uint8_t *>(out.base);
        *bytes_per_row = out.modulo;
        return token;
    }
    if (bm->kind < BMKIND_ALPHA || bm->kind > BMKIND_CHUNKY || !bm->inner) return nullptr;
    const auto *pd = static_cast<const qmPlaneData *>(bm->inner);
    *base = pd->pixels;
    *bytes_per_row = pd->bytes_per_row;
    return bm;
}

void unlock_plane(void *token) {
    if (token && all_bitmaps()) adapter_call<UnLockBitMapFn>(adapter->UnLockBitMap, token);
}

// The mask wins if both are given. With neither, the call succeeds with null bases, so callers
// must test those; a row length is set only for the plane that was locked.
int lock_mask_or_alpha(qmBitmap *mask, qmBitmap *alpha, uint8_t **mask_base, int *mask_bpr,
                       uint8_t **alpha_base, int *alpha_bpr, int write, void **token) {
    *token = nullptr;
    *mask_base = nullptr;
    *alpha_base = nullptr;
    if (mask) {
        *token = lock_plane(mask, mask_base, mask_bpr, write);
        return *token != nullptr;
    }
    if (alpha) {
        *token = lock_plane(alpha, alpha_base, alpha_bpr, write);
        return *token != nullptr;
    }
    return 1;
}

uintptr_t bitmap_attr(const qmBitmap *bm, int code) {
    if (!bm) return 0;
    // The codes with a return here need only the handle and the adapter's flags; 9, 16, 18 and 19
    // depend on who holds the pixels and are settled below. Code 9 is pixels per row, 16 the pixel
    // format.
    switch (code) {
    case 0: return uintptr_t(bm->width);
    case 10: return uintptr_t(bm->height);
    case 13: return uintptr_t(bm->video);
    case 14: return uintptr_t(bm->transparent);
    case 15: return reinterpret_cast<uintptr_t>(bm->inner);
    case 17: return bm->video && !video_bitmaps() ? 1 : 0;
    case 9:
    case 16:
    case 18:
    case 19: break;
    default: return 0; // the platform's display attribute query is not part of this engine yet
    }
    if (bm->video && video_bitmaps()) return code == 16 ? uintptr_t(adapter->disppixfmt) : 0;
    if (bm->wraps) {
        if (code == 16) return PIXFMT_ARGB32;
        if (code == 9) return uintptr_t(bm->width);
        return 0;
    }
    if (all_bitmaps()) {
        const int bpp = pixfmt_bytes(adapter->disppixfmt);
        if (code == 9) {
            const intptr_t bpr = adapter_call<GetBitMapAttrFn>(adapter->GetBitMapAttr, bm->inner, 2,
                                                               static_cast<void *>(nullptr));
            // The adapter's row length is divided by the pixel size, and a size of 0 gives 0
            // instead of a division by zero.
            return bpp ? uintptr_t(bpr / bpp) : 0;
        }
        if (code == 16) return uintptr_t(adapter->disppixfmt);
        return 0;
    }
    if (bm->kind != BMKIND_RGB) {
        // planes: their row length in bytes serves as pixels per row
        const auto *pd = static_cast<const qmPlaneData *>(bm->inner);
        if (code == 9 || code == 19) return uintptr_t(pd->bytes_per_row);
        if (code == 16) return bm->kind == BMKIND_MASK ? PIXFMT_MASK1 : PIXFMT_LUT8;
        // Only code 18 is left here: the address of the pixels.
        return reinterpret_cast<uintptr_t>(pd->pixels);
    }
    const auto *ob = static_cast<const qmos_bitmap *>(bm->inner);
    if (code == 19) return uintptr_t(ob->bytes_per_row);
    return qmos_bitmap_attr(ob, code);
}

void *bitmap_inner(const qmBitmap *bm) {
    return bm ? bm->inner : nullptr;
}

// On success the plane belongs to the caller, who releases it with gfx_free_alpha; after an error
// alpha is null. The plane is allocated uncleared because the kernel writes each of its pixels.
int gfx_make_alpha(const uint32_t *pixels, int width, int height, int rowlength, void **alpha) {
    *alpha = nullptr;
    qmBitmap *bm = alloc_alpha(width, height, 0, nullptr, 0);
    if (!bm) return ERR_ALLOCALPHA;
    uint8_t *base;
    int bpr;
    void *token = lock_plane(bm, &base, &bpr, 1);
    if (!token) {
        free_alpha(bm);
        return ERR_LOCKBMAP;
    }
    argb_alpha_to_plane(pixels, width, height, rowlength, base, bpr);
    unlock_plane(token);
    *alpha = bm;
    return 0;
}

void gfx_free_alpha(void *alpha) {
    if (alpha) free_alpha(static_cast<qmBitmap *>(alpha));
}
