// The heap's use as the sanitizers' allocator sees it: the bytes held by all threads together, and the
// most they came to since the last reset, for tests that bound what an operation costs. Available only
// in a build with a sanitizer allocator (heap_watched() says so).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

extern "C" {
__attribute__((weak)) int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void *, size_t),
                                                                    void (*)(const volatile void *));
__attribute__((weak)) size_t __sanitizer_get_allocated_size(const volatile void *);
}

namespace test_util {

inline std::atomic<int64_t> heap_live{0}, heap_peak{0};

inline void heap_on_malloc(const volatile void *, size_t size) {
    const int64_t now = heap_live += int64_t(size);
    int64_t peak = heap_peak.load();
    while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
    }
}

inline void heap_on_free(const volatile void *p) {
    heap_live -= int64_t(__sanitizer_get_allocated_size(p));
}

// Installed once for the process; false where the build has no sanitizer allocator.
inline bool heap_watched() {
    static const bool installed =
        __sanitizer_install_malloc_and_free_hooks && __sanitizer_get_allocated_size &&
        __sanitizer_install_malloc_and_free_hooks(heap_on_malloc, heap_on_free) != 0;
    return installed;
}

// The peak starts again from what is held now; the bytes held now.
inline int64_t heap_reset_peak() {
    heap_peak = heap_live.load();
    return heap_live.load();
}

} // namespace test_util
