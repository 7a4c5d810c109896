// Scoped locks of bitmaps and planes: a lock taken is released when its holder goes out of scope.
#pragma once
#include "gfx/bitmap.h"

namespace gfxb {

struct RgbLock {
    qmBitmapLock l = {};
    bool ok = false;
    RgbLock(qmBitmap *bm, int flags) { ok = bm && lock_bitmap(bm, flags, &l); }
    ~RgbLock() {
        if (ok) unlock_bitmap(&l);
    }
    RgbLock(const RgbLock &) = delete;
    RgbLock &operator=(const RgbLock &) = delete;
};

struct PlaneLock {
    uint8_t *base = nullptr;
    int bpr = 0;
    void *token = nullptr;
    PlaneLock(qmBitmap *bm, int write) {
        if (bm) token = lock_plane(bm, &base, &bpr, write);
        if (!token) base = nullptr;
    }
    ~PlaneLock() {
        if (token) unlock_plane(token);
    }
    bool ok() const { return token != nullptr; }
    PlaneLock(const PlaneLock &) = delete;
    PlaneLock &operator=(const PlaneLock &) = delete;
};

} // namespace gfxb
