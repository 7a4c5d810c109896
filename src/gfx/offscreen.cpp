// Offscreen bitmaps in plain memory and the program-wide display pixel format. This platform keeps
// no offscreen pixels in video memory, so a request for it (flags bit 3) gets plain memory.
#include "gfx/qmos_bitmap.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "gfx/pixfmt.h"
#include "os/qmos.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define QM_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define QM_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define QM_POISON(p, n) ((void)(p), (void)(n))
#define QM_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

#ifdef QM_POISON_PIXELS
// QM_PIXEL_POISON chooses the byte for a whole program (tests of whole applets run one under two bytes)
uint8_t first_poison() {
    const char *v = std::getenv("QM_PIXEL_POISON");
    return v && *v ? uint8_t(std::strtoul(v, nullptr, 0)) : 0xA5;
}
std::atomic<uint8_t> poison_byte{first_poison()};
#endif

// Set while the plug-ins load at start-up, before any video thread reads it.
std::atomic<int> display_pixfmt{-1};
std::atomic<bool> adapter_installed{false};
std::atomic<uint32_t> adapter_flags{0}, bitmap_flags{0};

// Large pixel buffers come from regions advised for transparent huge pages. Filling a fresh bitmap
// costs mostly the faults of its pages, and one 2 MB fault costs far less than the 512 faults of 4 KB
// it replaces (most of all on a virtual machine). A buffer in a mapping of its own cannot hold a whole
// aligned 2 MB page unless it is larger than 4 MB, so buffers share regions, first fit, with freed
// ranges joined again. One emptied region is kept
// for the next buffers, so a bitmap made and freed over and over does not fault its pages in each time.
// A region takes the advice only once its buffers reach HUGE_FROM: a huge page is resident whole as
// soon as one byte of it is, and the few display-sized buffers of a small program would otherwise
// hold up to 2 MB more each than they use (most of a start-up's memory).
namespace pixel_pages {

constexpr size_t HUGE_PAGE = size_t(2) << 20, REGION = size_t(64) << 20, GRAIN = size_t(64) << 10;
constexpr size_t LARGE = size_t(1) << 20; // smaller buffers stay with the C library
constexpr size_t HUGE_FROM = size_t(8) << 20;

struct Region {
    uint8_t *base;
    size_t size;
    std::map<size_t, size_t> used_at; // offset -> length of the buffers handed out
    size_t touched = 0;               // bytes below this may hold old pixels; above are still zero
    bool huge = false;                // advised for huge pages
    std::map<size_t, size_t> free_at; // offset -> length, never adjacent
};

std::mutex lock;
// never destroyed: the kept spare region must stay reachable until the process ends
std::vector<Region *> &regions = *new std::vector<Region *>;

Region *map_region(size_t size) {
    // aligned to a huge page, so every whole 2 MB of the region can be one
    const size_t span = size + HUGE_PAGE;
    void *m = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    auto *raw = static_cast<uint8_t *>(m);
    auto *base = reinterpret_cast<uint8_t *>((reinterpret_cast<uintptr_t>(raw) + HUGE_PAGE - 1) &
                                             ~uintptr_t(HUGE_PAGE - 1));
    if (base > raw) munmap(raw, size_t(base - raw));
    if (raw + span > base + size) munmap(base + size, size_t(raw + span - (base + size)));
    auto *r = new (std::nothrow) Region{base, size, {}, 0, false, {}};
    if (!r) {
        munmap(base, size);
        return nullptr;
    }
    r->free_at[0] = size;
    QM_POISON(base, size);
    return r;
}

void *take(Region *r, std::map<size_t, size_t>::iterator at, size_t n, bool clear) {
    const size_t off = at->first, len = at->second;
    r->used_at[off] = n; // first, so that a failure leaves the free list whole
    r->free_at.erase(at);
    if (len > n) r->free_at[off + n] = len - n;
    uint8_t *p = r->base + off;
    QM_UNPOISON(p, n);
    if (clear && off < r->touched) std::memset(p, 0, std::min(n, r->touched - off));
    r->touched = std::max(r->touched, off + n);
    // before the caller writes the buffer, so that its untouched 2 MB spans fault in whole
    if (!r->huge && r->touched >= HUGE_FROM) {
        madvise(r->base, r->size, MADV_HUGEPAGE);
        r->huge = true;
    }
    return p;
}

void *alloc(size_t bytes, bool clear) {
    const size_t n = (bytes + GRAIN - 1) & ~(GRAIN - 1);
    std::lock_guard<std::mutex> hold(lock);
    try {
        for (Region *r : regions)
            for (auto it = r->free_at.begin(); it != r->free_at.end(); ++it)
                if (it->second >= n) return take(r, it, n, clear);
        Region *r = map_region(std::max(REGION, (n + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1)));
        if (!r) return nullptr;
        try {
            regions.push_back(r);
        } catch (...) {
            munmap(r->base, r->size);
            delete r;
            throw;
        }
        return take(r, r->free_at.begin(), n, clear);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

// False when the block is not from a region.
bool release(void *block) {
    auto *p = static_cast<uint8_t *>(block);
    std::lock_guard<std::mutex> hold(lock);
    for (size_t i = 0; i < regions.size(); i++) {
        Region *r = regions[i];
        if (p < r->base || p >= r->base + r->size) continue;
        auto used = r->used_at.find(size_t(p - r->base));
        if (used == r->used_at.end()) return true; // not a buffer start: nothing sound to free
        size_t off = used->first, n = used->second;
        r->used_at.erase(used);
        QM_POISON(p, n);
        // joined with its free neighbours; the map's nodes are reused, so nothing here allocates
        auto next = r->free_at.lower_bound(off);
        if (next != r->free_at.end() && next->first == off + n)
            n += next->second, next = r->free_at.erase(next);
        if (next != r->free_at.begin()) {
            auto prev = std::prev(next);
            if (prev->first + prev->second == off) {
                prev->second += n;
                n = 0;
            }
        }
        if (n) {
            try {
                r->free_at.emplace_hint(next, off, n);
            } catch (const std::bad_alloc &) {
                // the range stays lost to this region until the region goes
            }
        }
        if (r->used_at.empty()) {
            // keep one empty region of the standard size; let the others go
            const bool spare =
                r->size == REGION && std::none_of(regions.begin(), regions.end(), [r](const Region *o) {
                    return o != r && o->used_at.empty() && o->size == REGION;
                });
            if (!spare) {
                munmap(r->base, r->size);
                delete r;
                regions.erase(regions.begin() + std::ptrdiff_t(i));
            } else {
                r->free_at.clear();
                try {
                    r->free_at[0] = r->size;
                } catch (const std::bad_alloc &) {
                }
            }
        }
        return true;
    }
    return false;
}

// Whether none of the pages under [p, p + n) has been written: the range lies in a region (private
// anonymous memory, whose pages read as zero until written) and the kernel's page map shows each of
// them neither in memory nor in swap. False when the map cannot be read.
bool untouched(const void *p, size_t n) {
    const auto at = reinterpret_cast<uintptr_t>(p);
    {
        std::lock_guard<std::mutex> hold(lock);
        if (std::none_of(regions.begin(), regions.end(), [&](const Region *r) {
                const auto base = reinterpret_cast<uintptr_t>(r->base);
                return at >= base && at + n <= base + r->size;
            }))
            return false;
    }
    constexpr uintptr_t PAGE = 4096;
    constexpr uint64_t PRESENT = uint64_t(1) << 63, SWAPPED = uint64_t(1) << 62;
    const int fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool clean = true;
    uint64_t entries[512];
    for (uintptr_t page = at / PAGE, end = (at + n + PAGE - 1) / PAGE; clean && page < end;) {
        const size_t count = std::min<uintptr_t>(end - page, std::size(entries));
        const ssize_t got = pread(fd, entries, count * sizeof entries[0], off_t(page * sizeof entries[0]));
        if (got != ssize_t(count * sizeof entries[0])) {
            clean = false;
            break;
        }
        for (size_t i = 0; i < count && clean; i++)
            clean = !(entries[i] & (PRESENT | SWAPPED));
        page += count;
    }
    close(fd);
    return clean;
}

} // namespace pixel_pages

} // namespace

int qmos_display_pixfmt() {
    return display_pixfmt.load(std::memory_order_relaxed);
}

void qmos_set_display_pixfmt(int format) {
    display_pixfmt.store(format, std::memory_order_relaxed);
}

void qmos_set_display_adapter(int pixfmt, uint32_t adapter, uint32_t bitmaps) {
    qmos_set_display_pixfmt(pixfmt);
    adapter_installed.store(pixfmt >= 0, std::memory_order_relaxed);
    adapter_flags.store(adapter, std::memory_order_relaxed);
    bitmap_flags.store(bitmaps, std::memory_order_relaxed);
}

uint32_t qmos_video_bitmap_caps(uint32_t requested) {
    const uint32_t a = adapter_flags.load(std::memory_order_relaxed);
    if (!adapter_installed.load(std::memory_order_relaxed) || !(a & 0x10)) return 0;
    const uint32_t b = bitmap_flags.load(std::memory_order_relaxed);
    uint32_t granted = 0;
    if (a & 0x10) granted |= 0x8;
    if (a & 0x2) granted |= 0x20;
    const uint32_t from_bitmap[6][2] = {{0x1, 0x4},  {0x2, 0x10},   {0x4, 0x40},
                                        {0x8, 0x80}, {0x10, 0x200}, {0x20, 0x400}};
    for (const auto &m : from_bitmap)
        if (b & m[0]) granted |= m[1];
    return requested & granted;
}

int qmos_screen_depth() {
    const int f = qmos_display_pixfmt();
    return f < 0 ? 32 : pixfmt_depth(f);
}

qmos_bitmap *qmos_alloc_bitmap(int width, int height, unsigned flags, int *flag_out, int *video_out) {
    if (!image_size_ok(width, height)) return nullptr;
    const int set = qmos_display_pixfmt();
    const int format = set < 0 ? PIXFMT_ARGB32 : set;
    const int bpp = pixfmt_bytes(format);
    if (bpp == 0) return nullptr;
    const int64_t row = ((int64_t(width) + 3) & ~int64_t(3)) * bpp;
    const int64_t bytes = row * height;
    if (bytes > INT32_MAX) return nullptr;
    auto *bm = static_cast<qmos_bitmap *>(qmos_alloc(int(sizeof(qmos_bitmap)), 1));
    if (!bm) return nullptr;
    const bool clear = flags & 0x40;
    bm->pixels = size_t(bytes) >= pixel_pages::LARGE ? pixel_pages::alloc(size_t(bytes), clear)
                                                     : qmos_alloc(int(bytes), clear ? 1 : 0);
    if (!bm->pixels) {
        qmos_free(bm);
        return nullptr;
    }
#ifdef QM_POISON_PIXELS
    if (!clear) qmos_poison_pixels(bm->pixels, size_t(bytes));
#endif
    bm->bytes_per_row = int(row);
    bm->bytes_per_pixel = bpp;
    bm->pixfmt = format;
    bm->width = width;
    bm->height = height;
    if (flag_out) *flag_out = int(flags & 1);
    if (video_out) *video_out = 0;
    return bm;
}

void qmos_free_bitmap(qmos_bitmap *bitmap) {
    if (!bitmap) return;
    if (!pixel_pages::release(bitmap->pixels)) qmos_free(bitmap->pixels);
    qmos_free(bitmap);
}

void qmos_set_pixel_poison(uint8_t byte) {
#ifdef QM_POISON_PIXELS
    poison_byte = byte;
#else
    (void)byte;
#endif
}

bool qmos_pixel_poison(uint8_t *byte) {
#ifdef QM_POISON_PIXELS
    *byte = poison_byte;
    return true;
#else
    (void)byte;
    return false;
#endif
}

void qmos_poison_pixels(void *p, size_t n) {
#ifdef QM_POISON_PIXELS
    if (p) std::memset(p, poison_byte, n);
#else
    (void)p, (void)n;
#endif
}

int qmos_bitmap_untouched(const qmos_bitmap *bm) {
    if (!bm || bm->video || !bm->pixels) return 0;
    return pixel_pages::untouched(bm->pixels, size_t(bm->bytes_per_row) * size_t(bm->height)) ? 1 : 0;
}

int qmos_lock_bitmap(qmos_bitmap *bm, qmos_bitmap_lock *lock) {
    if (!bm || bm->video) {
        lock->ok = 0;
        return 0;
    }
    lock->base = bm->pixels;
    lock->bytes_per_pixel = bm->bytes_per_pixel;
    lock->pixels_per_row = bm->bytes_per_row / bm->bytes_per_pixel;
    lock->width = bm->width;
    lock->height = bm->height;
    lock->pixfmt = bm->pixfmt;
    lock->ok = 1;
    return 1;
}

void qmos_unlock_bitmap(qmos_bitmap_lock *) {}

uintptr_t qmos_bitmap_attr(const qmos_bitmap *bm, int attribute) {
    if (!bm) return 0;
    switch (attribute) {
    case 9: return uintptr_t(bm->bytes_per_row / bm->bytes_per_pixel);
    case 16: return uintptr_t(bm->pixfmt);
    case 18: return reinterpret_cast<uintptr_t>(bm->pixels);
    default: return 0;
    }
}

int qmos_begin_double_buffer(void *) {
    return 0;
}
int qmos_end_double_buffer(void *) {
    return 0;
}
int qmos_flip(void *) {
    return 0;
}
void qmos_display_reset_hook(void *) {}
