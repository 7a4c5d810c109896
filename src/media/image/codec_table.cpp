// The table through which the dispatch and the saver reach the readers and writers of BMP, ILBM and
// GIF, and where the request keeps its colour-cycling ranges.
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

#include "media/image/image_codec.h"
#include "plugins/image_source.h"

qmImageCodecTable image_codecs = {};

// The ranges and their count sit in the request's reserved bytes, ranges first.
static_assert(sizeof(qmImageLoadRequest::reserved) >=
              IMAGE_MAX_CYCLE_RANGES * sizeof(qmCycleRange) + sizeof(int));

qmCycleRange *image_request_cycle_ranges(qmImageLoadRequest *request) {
    return reinterpret_cast<qmCycleRange *>(request->reserved);
}

int *image_request_cycle_count(qmImageLoadRequest *request) {
    // 4-byte aligned: the array follows a pointer and 768 is a multiple of 4
    return reinterpret_cast<int *>(request->reserved + IMAGE_MAX_CYCLE_RANGES * sizeof(qmCycleRange));
}

void *image_alloc_pixels(size_t bytes) {
    constexpr size_t HUGE_PAGE = size_t(2) << 20;
    if (bytes < 4 * HUGE_PAGE) return bytes ? std::malloc(bytes) : nullptr;
    const size_t rounded = (bytes + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    void *p = std::aligned_alloc(HUGE_PAGE, rounded);
    if (p) madvise(p, rounded, MADV_HUGEPAGE); // advice only: refused advice changes nothing
    return p;
}
