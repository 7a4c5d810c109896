// What the convolution's generic passes and its passes on lanes share: the channel planes, their copies
// with replicated edges, the counter that asks the stop hook, and the clamp of a sum to a byte.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "gfx/fx_kernels.h"

namespace gfx_convolve {

// Counts a pass's work and asks the job's stop hook after every 2^22 multiply-adds; once it has said
// stop, it keeps saying so.
class StopCheck {
  public:
    explicit StopCheck(const qmKernelStop *hook) : hook_(hook) {}
    bool done(int64_t work) {
        if (!hook_ || stopped_) return stopped_;
        if ((count_ += work) < STEP) return false;
        count_ = 0;
        return stopped_ = hook_->stop(hook_->data) != 0;
    }

  private:
    static constexpr int64_t STEP = int64_t(1) << 22;
    const qmKernelStop *hook_;
    int64_t count_ = 0;
    bool stopped_ = false;
};

// One channel of the rectangle, w x h bytes, and the copy of it with replicated edges.
struct Plane {
    std::unique_ptr<uint8_t[]> v;
    int w = 0, h = 0;
    // not cleared: whoever makes a plane fills every byte before it is read
    void make(int width, int height) {
        w = width, h = height;
        v.reset(new uint8_t[size_t(width) * size_t(height)]);
    }
    uint8_t &at(int x, int y) { return v[size_t(y) * w + x]; }
};

// Copies p into a buffer with l columns left, r right, t rows above and b below, each a copy of the
// nearest edge byte; stride is the buffer's row length, a multiple of 4.
void pad(const Plane &p, int l, int r, int t, int b, std::vector<uint8_t> &out, int &stride);

inline uint8_t clamp_byte(double v) {
    if (!(v > 0)) return 0;
    if (v >= 255) return 255;
    return uint8_t(int(v));
}

// A pass over one plane with n taps (n x n for the square kernels); false when it was stopped.
using plane_pass = bool (*)(Plane &p, const std::vector<double> &wt, int n, StopCheck &stop);
// The passes on lanes for this processor's fast-path level, or null when it has none.
plane_pass blur_pass_lanes();
plane_pass square_pass_lanes();

} // namespace gfx_convolve
