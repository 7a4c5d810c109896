// Image-set operations on adapter video bitmaps: copies into video bitmaps, scaling and transforming
// by the adapter, and the read-back path, each compared with the same operation on the image held in
// memory; refusals and read failures leave nothing made.
#include "vbm_adapter.h"

#include "engine/errcodes.h"
#include "gfx/image_set.h"
#include "os/qmos.h"

namespace {

using namespace vbm;

// rect_of takes W as its row length, so it suits only pixel vectors of the full width. A width or
// height of 0 in the copy calls below stands for W or H.
constexpr int W = 4, H = 3;

// 4 x 3 pixels whose alpha bytes run through the range.
std::vector<uint32_t> source_argb() {
    // With i from 0 to 11 the alpha runs from 3 to 234, so no pixel is fully transparent or fully
    // opaque and a lost or forced alpha byte shows. Red ends at 0xB0, green at 0x35 and blue at
    // 77, so no channel spills into its neighbour.
    std::vector<uint32_t> px;
    for (int i = 0; i < W * H; i++)
        px.push_back(uint32_t(i * 21 + 3) << 24 | uint32_t(0x10 * i) << 16 | uint32_t(0xF0 - 0x11 * i) << 8 |
                     uint32_t(i * 7));
    return px;
}

// Leaves the alpha byte at 0, which lets the mask case OR in 0xFF for the visible pixels.
std::vector<uint32_t> rgb_of(const std::vector<uint32_t> &argb) {
    std::vector<uint32_t> out;
    for (uint32_t p : argb)
        out.push_back(p & 0xFFFFFF);
    return out;
}

// Takes the vector by value, so the caller's words keep their alpha. A copy given neither mask nor
// alpha is expected to look like this.
std::vector<uint32_t> opaque(std::vector<uint32_t> argb) {
    for (uint32_t &p : argb)
        p |= 0xFF000000u;
    return argb;
}

std::vector<uint8_t> alpha_of(const std::vector<uint32_t> &argb) {
    std::vector<uint8_t> out;
    for (uint32_t p : argb)
        out.push_back(uint8_t(p >> 24));
    return out;
}

// Walks the rectangle row by row without clipping, so it has to lie inside the image. For example,
// 2 x 2 pixels at 1,1 are the words 5, 6, 9 and 10.
std::vector<uint32_t> rect_of(const std::vector<uint32_t> &px, int x, int y, int w, int h) {
    std::vector<uint32_t> out;
    for (int r = y; r < y + h; r++)
        for (int c = x; c < x + w; c++)
            out.push_back(px[size_t(r * W + c)]);
    return out;
}

// A memory image's pixels and alpha channel as ARGB words.
std::vector<uint32_t> argb_of(qmBitmap *bm, qmBitmap *alpha) {
    // The alpha is ORed in, which gives the right byte only while pixels_of leaves the top byte at
    // 0. The loop ends with the shorter vector, so words without an alpha byte stay as they were.
    std::vector<uint32_t> px = pixels_of(bm);
    const std::vector<uint8_t> a = bytes_of(alpha);
    for (size_t i = 0; i < px.size() && i < a.size(); i++)
        px[i] |= uint32_t(a[i]) << 24;
    return px;
}

// Uses EXPECT because a fatal assertion cannot leave a function that returns a value. When no
// buffer arrives, the empty vector makes the caller's comparison fail as well. The buffer is the
// caller's to release, with qmos_free, once its words are copied.
std::vector<uint32_t> read_back(qmBitmap *video) {
    uint32_t *buf = nullptr;
    EXPECT_EQ(read_bitmap_argb(video, 0, 0, video->width, video->height, nullptr, &buf), 0);
    if (!buf) return {};
    std::vector<uint32_t> out(buf, buf + size_t(video->width) * video->height);
    qmos_free(buf);
    return out;
}

// Holds the same twelve pixels in two forms: bm with a separate alpha plane, and video with the
// alpha inside it. The tests run one operation on both and compare, so both must be built from
// argb.
struct ImageSetVideo : AdapterTest {
    std::vector<uint32_t> argb = source_argb();
    qmBitmap *bm = nullptr, *alpha = nullptr, *video = nullptr;
    // The tests use the addresses of these two, not their values, to name two different displays.
    int display = 0, other_display = 0;
    void SetUp() override {
        AdapterTest::SetUp();
        bm = memory_bitmap(argb, W, H);
        alpha = alpha_plane(alpha_of(argb), W, H);
        video = video_of(argb, W, H);
        // Emptied last, so that making the fixture's own video bitmap does not count among the
        // requests a test checks.
        state.requests.clear();
    }
    void TearDown() override {
        // The images go before the base class is torn down, the reverse of the order in SetUp. The
        // null arguments are parts the fixture does not have.
        free_image_parts(&bm, nullptr, &alpha, nullptr, nullptr);
        free_image_parts(&video, nullptr, nullptr, nullptr, nullptr);
        AdapterTest::TearDown();
    }
};

TEST_F(ImageSetVideo, CopiesIntoVideoBitmaps) {
    qmBitmap *mask = mask_plane(bm, {1, 0, 1, 1, 0, 0, 1, 1, 1, 1, 1, 0}, W, H);
    std::vector<uint32_t> masked = rgb_of(argb);
    // A hidden pixel keeps its colour and gets alpha 0: pixel 1 is expected as 0x0010DF07, while
    // the visible pixel 0 becomes 0xFF00F000.
    for (size_t i = 0; i < masked.size(); i++)
        masked[i] |= (std::vector<int>{1, 0, 1, 1, 0, 0, 1, 1, 1, 1, 1, 0}[i] ? 0xFF000000u : 0);
    // want_reads is the number of times the source has to be read back: none for a whole video
    // bitmap on the target's own display, one when the display differs or when just a rectangle is
    // wanted. Memory sources need none.
    struct Case {
        const char *name;
        qmBitmap *src, *mask, *alpha;
        int x, y, w, h;
        void *src_display;
        std::vector<uint32_t> want_pixels;
        unsigned want_flags;
        int want_reads;
    } cases[] = {
        {"whole image with mask", bm, mask, nullptr, 0, 0, 0, 0, nullptr, masked, 8 | 16 | 1, 0},
        {"rectangle with alpha", bm, nullptr, alpha, 1, 1, 2, 2, nullptr, rect_of(argb, 1, 1, 2, 2),
         8 | 16 | 1, 0},
        {"rectangle, opaque", bm, nullptr, nullptr, 2, 0, 2, 3, nullptr, opaque(rect_of(argb, 2, 0, 2, 3)),
         8 | 16, 0},
        {"video bitmap of the display", video, nullptr, nullptr, 0, 0, W, H, &display, argb, 8 | 16 | 2, 0},
        {"video bitmap of another display", video, nullptr, nullptr, 0, 0, W, H, &other_display, argb,
         8 | 16 | 1, 1},
        {"rectangle of a video bitmap", video, nullptr, nullptr, 1, 0, 3, 2, &display,
         rect_of(argb, 1, 0, 3, 2), 8 | 16 | 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        state.requests.clear();
        // The counter runs on from case to case, so the check below takes the difference.
        const int reads = state.reads;
        qmBitmap *ob = nullptr, *om = nullptr, *oa = nullptr, *op = nullptr;
        uint32_t *opal = nullptr;
        ASSERT_EQ(copy_image_set(c.src, c.mask, c.alpha, nullptr, nullptr, c.x, c.y, c.w, c.h, 1, 1,
                                 c.src_display, &display, &ob, &om, &oa, &op, &opal),
                  0);
        ASSERT_NE(ob, nullptr);
        EXPECT_TRUE(!om && !oa && !op && !opal); // mask and alpha travel inside the video bitmap
        // Attribute 13 is how these tests tell the two kinds apart: 1 for a video bitmap, 0 for
        // one in memory.
        EXPECT_EQ(bitmap_attr(ob, 13), 1u);
        EXPECT_EQ(state.reads - reads, c.want_reads);
        // Fatal on a mismatch, because the lines below index the first request.
        ASSERT_EQ(state.requests.size(), 1u);
        EXPECT_EQ(state.requests[0].pixels, c.want_pixels);
        EXPECT_EQ(state.requests[0].flags, c.want_flags);
        EXPECT_EQ(state.requests[0].tags.at(6), intptr_t(display_data(&display)));
        // Flag 2 is expected just for the whole video bitmap of the same display. The request then
        // names the source's inner bitmap in tag 1, which is why no read-back is needed.
        if (c.want_flags & 2) {
            EXPECT_EQ(state.requests[0].tags.at(1), intptr_t(video->inner));
        }
        // Stands after the check of state.reads, so that this reading does not enter the count.
        EXPECT_EQ(read_back(ob), c.want_pixels);
        free_bitmap(ob);
    }
    // Freed after the loop, since the first case of the table borrows the pointer.
    free_mask(mask);
}

TEST_F(ImageSetVideo, RefusedVideoCopies) {
    state.refuse = true;
    qmBitmap *ob = nullptr, *om = nullptr, *oa = nullptr;
    // Until the other adapter is installed below, a refusal has to come out as an error, with the
    // output pointers still null.
    EXPECT_EQ(copy_image_set(bm, nullptr, alpha, nullptr, nullptr, 0, 0, 0, 0, 1, 0, nullptr, &display, &ob,
                             &om, &oa, nullptr, nullptr),
              ERR_BITMAP);
    EXPECT_TRUE(!ob && !om && !oa);
    EXPECT_EQ(state.live_videos, 1); // the fixture's source only
    // an adapter that allows memory bitmaps gets an ordinary copy
    install(DISPADAPTER_MEMORYFALLBACK);
    // The arguments are the same as in the refused call; only the adapter has changed.
    ASSERT_EQ(copy_image_set(bm, nullptr, alpha, nullptr, nullptr, 0, 0, 0, 0, 1, 0, nullptr, &display, &ob,
                             &om, &oa, nullptr, nullptr),
              0);
    // The alpha given as a plane has to come out as a plane too, since a memory copy does not
    // carry it inside. argb_of then joins the two for the comparison.
    ASSERT_TRUE(ob && oa);
    EXPECT_EQ(bitmap_attr(ob, 13), 0u);
    EXPECT_EQ(argb_of(ob, oa), argb);
    free_image_parts(&ob, &om, &oa, nullptr, nullptr);
}

TEST_F(ImageSetVideo, MemoryCopiesOfVideoBitmapsEqualTheMemoryPath) {
    // The whole image by way of zeros, a rectangle reaching the bottom right corner, and the last
    // column at full height.
    const struct { int x, y, w, h; } rects[] = {{0, 0, 0, 0}, {1, 1, 3, 2}, {3, 0, 1, 3}};
    for (const auto &r : rects) {
        SCOPED_TRACE(r.x * 10 + r.y);
        qmBitmap *mb = nullptr, *ma = nullptr, *vb = nullptr, *vm = nullptr, *va = nullptr;
        ASSERT_EQ(copy_image_set(bm, nullptr, alpha, nullptr, nullptr, r.x, r.y, r.w, r.h, 0, 0, nullptr,
                                 nullptr, &mb, nullptr, &ma, nullptr, nullptr),
                  0);
        // No alpha plane is passed in, because the video bitmap carries its own. The call has to
        // split it off into va.
        ASSERT_EQ(copy_image_set(video, nullptr, nullptr, nullptr, nullptr, r.x, r.y, r.w, r.h, 0, 0, nullptr,
                                 nullptr, &vb, &vm, &va, nullptr, nullptr),
                  0);
        ASSERT_TRUE(vb && va);
        EXPECT_EQ(vm, nullptr);
        EXPECT_EQ(bitmap_attr(vb, 13), 0u);
        EXPECT_EQ(argb_of(vb, va), argb_of(mb, ma));
        const int w = r.w ? r.w : W, h = r.h ? r.h : H;
        // Compares with the source words themselves, which catches a mistake that both copies
        // share.
        EXPECT_EQ(argb_of(vb, va), rect_of(argb, r.x, r.y, w, h));
        free_image_parts(&mb, nullptr, &ma, nullptr, nullptr);
        free_image_parts(&vb, nullptr, &va, nullptr, nullptr);
    }
}

TEST_F(ImageSetVideo, ScalingByTheAdapterOrAfterReadBack) {
    // bitmap_flags 0x1 lets the adapter scale, yet the last case has it and still expects memory:
    // its x is 1, so it scales a part of the bitmap and not the whole.
    struct Case {
        const char *name;
        uint32_t bitmap_flags;
        int x, new_w, new_h;
        bool by_adapter;
    } cases[] = {
        {"adapter scales up", 0x1, 0, 8, 6, true},
        {"adapter scales down", 0x1, 0, 2, 3, true},
        {"no scaling capability", 0, 0, 8, 6, false},
        {"a rectangle is scaled in memory", 0x1, 1, 6, 6, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        install(0, c.bitmap_flags);
        state.requests.clear();
        // The rest of the row from x on: 4 columns, or 3 in the last case, which therefore scales
        // 3 x 3 pixels to 6 x 6.
        const int w = W - c.x;
        qmBitmap *mb = nullptr, *ma = nullptr, *vb = nullptr, *vm = nullptr, *va = nullptr;
        // The reference: the same scale on the memory image, with no display.
        ASSERT_EQ(scale_image_set(bm, nullptr, alpha, nullptr, c.x, 0, nullptr, nullptr, w, H, c.new_w,
                                  c.new_h, 0, nullptr, &mb, nullptr, &ma, nullptr),
                  0);
        ASSERT_EQ(scale_image_set(video, nullptr, nullptr, nullptr, c.x, 0, nullptr, nullptr, w, H, c.new_w,
                                  c.new_h, 0, &display, &vb, &vm, &va, nullptr),
                  0);
        ASSERT_NE(vb, nullptr);
        EXPECT_EQ(vm, nullptr);
        EXPECT_EQ(bitmap_attr(vb, 13), uintptr_t(c.by_adapter));
        if (c.by_adapter) {
            ASSERT_EQ(state.requests.size(), 1u);
            const Request &q = state.requests[0];
            EXPECT_EQ(q.flags, 8u | 2);
            EXPECT_EQ(q.tags.at(2), c.new_w);
            EXPECT_EQ(q.tags.at(3), c.new_h);
            EXPECT_EQ(q.tags.at(4), 0);
            EXPECT_EQ(q.tags.at(6), intptr_t(display_data(&display)));
            // The alpha stays inside the new video bitmap, so no plane is handed out and read_back
            // delivers colour and alpha together.
            EXPECT_EQ(va, nullptr);
            EXPECT_EQ(read_back(vb), argb_of(mb, ma));
        } else {
            // The memory route must not ask the adapter at all, even though a display was passed.
            // Its result is a bitmap with a separate alpha plane.
            EXPECT_TRUE(state.requests.empty());
            ASSERT_NE(va, nullptr);
            EXPECT_EQ(argb_of(vb, va), argb_of(mb, ma));
        }
        free_image_parts(&mb, nullptr, &ma, nullptr, nullptr);
        free_image_parts(&vb, nullptr, &va, nullptr, nullptr);
    }
}

TEST_F(ImageSetVideo, TransformingByTheAdapterOrAfterReadBack) {
    // bitmap_flags 0x2 lets the adapter transform. The adapter cases turn by multiples of 90
    // degrees; the 30 degree turn is tried on the memory route alone.
    struct Case {
        const char *name;
        uint32_t bitmap_flags;
        double degrees;
        bool by_adapter;
    } cases[] = {
        {"adapter turns by 90", 0x2, 90, true},           {"adapter turns by -90", 0x2, -90, true},
        {"adapter turns by 180", 0x2, 180, true},         {"no transforming capability, 90", 0, 90, false},
        {"no transforming capability, 30", 0, 30, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        install(0, c.bitmap_flags);
        state.requests.clear();
        double m[4];
        gfx_rotation_matrix(c.degrees, 1.0, m);
        qmBitmap *mb = nullptr, *mm = nullptr, *ma = nullptr, *vb = nullptr, *vm = nullptr, *va = nullptr;
        int mw, mh, vw, vh;
        // This reference passes 0 after the matrix while the video call below passes 1. It also
        // supplies the result size that the video call has to match.
        ASSERT_EQ(transform_image_set(bm, nullptr, alpha, nullptr, 0, 0, W, H, m, 0, -1, nullptr, &mb, &mm,
                                      &ma, nullptr, &mw, &mh),
                  0);
        ASSERT_EQ(transform_image_set(video, nullptr, nullptr, nullptr, 0, 0, W, H, m, 1, -1, &display, &vb,
                                      &vm, &va, nullptr, &vw, &vh),
                  0);
        ASSERT_NE(vb, nullptr);
        EXPECT_EQ(vw, mw);
        EXPECT_EQ(vh, mh);
        EXPECT_EQ(vm, nullptr);
        EXPECT_EQ(bitmap_attr(vb, 13), uintptr_t(c.by_adapter));
        if (c.by_adapter) {
            ASSERT_EQ(state.requests.size(), 1u);
            const Request &q = state.requests[0];
            EXPECT_EQ(q.flags, 8u | 2);
            EXPECT_EQ(q.tags.at(2), mw);
            EXPECT_EQ(q.tags.at(3), mh);
            // Tag 4 carries the argument that follows the matrix, which is 1 in this call; the
            // scaling test passes 0 and expects 0.
            EXPECT_EQ(q.tags.at(4), 1);
            // Compared byte for byte, so the matrix has to reach the adapter unchanged, without
            // any rounding.
            EXPECT_EQ(std::memcmp(q.matrix, m, sizeof m), 0);
            EXPECT_EQ(read_back(vb), argb_of(mb, ma));
        } else {
            EXPECT_TRUE(state.requests.empty());
            ASSERT_NE(va, nullptr);
            // the transform kernel smooths when asked: compare with the memory path unsmoothed only
            qmBitmap *sb = nullptr, *sa = nullptr;
            // A second reference with the same argument 1 as the video call, because mb was made
            // with 0.
            ASSERT_EQ(transform_image_set(bm, nullptr, alpha, nullptr, 0, 0, W, H, m, 1, -1, nullptr, &sb,
                                          nullptr, &sa, nullptr, nullptr, nullptr),
                      0);
            EXPECT_EQ(argb_of(vb, va), argb_of(sb, sa));
            free_image_parts(&sb, nullptr, &sa, nullptr, nullptr);
        }
        free_image_parts(&mb, &mm, &ma, nullptr, nullptr);
        free_image_parts(&vb, &vm, &va, nullptr, nullptr);
    }
}

TEST_F(ImageSetVideo, FailuresLeaveNothingMade) {
    const double turn[4] = {0.5, 0.25, -0.25, 0.5};
    // With flags 0x3 the adapter can do both operations, so a request is made and refused. With
    // flags 0 the work goes through the read-back, where the other two cases fail.
    struct Case {
        const char *name;
        uint32_t adapter_flags, bitmap_flags;
        bool refuse, read_none;
        int read_format, want;
    } cases[] = {
        {"adapter refuses", 0, 0x3, true, false, PIXFMT_ARGB32, ERR_BITMAP},
        {"no pixels read back", 0, 0, false, true, PIXFMT_ARGB32, ERR_READVIDEOPIXELS},
        {"alpha in a 16-bit read-back", 0, 0, false, false, PIXFMT_RGB16, ERR_WRONGUSAGE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        install(c.adapter_flags, c.bitmap_flags);
        // All three are set in each round, so nothing carries over from the case before.
        state.refuse = c.refuse, state.read_none = c.read_none, state.read_format = c.read_format;
        qmBitmap *ob = nullptr, *om = nullptr, *oa = nullptr, *op = nullptr;
        int w = -1, h = -1;
        EXPECT_EQ(scale_image_set(video, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, W, H, 9, 9, 1,
                                  nullptr, &ob, &om, &oa, &op),
                  c.want);
        // The next call reuses the same pointers, so they must still be null here for its own
        // check to mean anything.
        EXPECT_TRUE(!ob && !om && !oa && !op);
        EXPECT_EQ(transform_image_set(video, nullptr, nullptr, nullptr, 0, 0, W, H, turn, 1, -1, nullptr, &ob,
                                      &om, &oa, &op, &w, &h),
                  c.want);
        EXPECT_TRUE(!ob && !om && !oa && !op);
        // This call makes a memory copy by reading the video bitmap, so a refused request is not
        // the error to expect from it.
        if (!c.refuse) {
            EXPECT_EQ(copy_image_set(video, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, 0, nullptr,
                                     nullptr, &ob, &om, &oa, &op, nullptr),
                      c.want);
            EXPECT_TRUE(!ob && !om && !oa && !op);
        }
        // One video bitmap is left, the fixture's own. No pixels from a read-back may stay behind,
        // even when the call failed after reading them.
        EXPECT_EQ(state.live_videos, 1);
        EXPECT_EQ(state.live_pixels, 0);
    }
    // with memory allowed, a refused scale goes on in memory
    install(DISPADAPTER_MEMORYFALLBACK, 0x1);
    // The last case left the read format at PIXFMT_RGB16, which would spoil the read-back below.
    // The reset also clears the count of live videos, so the fixture's bitmap is entered again by
    // hand.
    state = State{};
    state.live_videos = 1, state.refuse = true;
    qmBitmap *ob = nullptr, *oa = nullptr;
    // Scales to the image's own size, so the result can be compared with the source words
    // directly.
    ASSERT_EQ(scale_image_set(video, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, W, H, W, H, 0,
                              nullptr, &ob, nullptr, &oa, nullptr),
              0);
    ASSERT_TRUE(ob && oa);
    EXPECT_EQ(argb_of(ob, oa), argb);
    free_image_parts(&ob, nullptr, &oa, nullptr, nullptr);
}

TEST_F(ImageSetVideo, ArgbReadsOfVideoBitmaps) {
    // The last two cases are refused for different reasons: a 16-bit read while the source has
    // alpha, and a rectangle whose columns 2 to 4 run past the last column, 3.
    struct Case {
        int format, x, y, w, h, want;
    } cases[] = {
        {PIXFMT_ARGB32, 0, 0, W, H, 0},
        {PIXFMT_RGBA32, 1, 1, 2, 2, 0},
        {PIXFMT_RGB16, 0, 0, W, H, ERR_WRONGUSAGE},
        {PIXFMT_ARGB32, 2, 0, 3, 1, ERR_WRONGUSAGE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.format * 100 + c.x);
        state.read_format = c.format;
        uint32_t *buf = nullptr;
        int word = -1;
        EXPECT_EQ(read_bitmap_argb(video, c.x, c.y, c.w, c.h, &word, &buf), c.want);
        // The pixels read must be given back after a successful read as well as after a refused
        // one.
        EXPECT_EQ(state.live_pixels, 0);
        if (c.want) {
            EXPECT_EQ(buf, nullptr);
            continue;
        }
        ASSERT_NE(buf, nullptr);
        EXPECT_EQ(word, c.format);
        // The rows come packed, w words each, and the words are ARGB whatever format was read: the
        // RGBA case expects the same values.
        EXPECT_EQ(std::vector<uint32_t>(buf, buf + c.w * c.h), rect_of(argb, c.x, c.y, c.w, c.h));
        qmos_free(buf);
    }
    // The last case left the format at PIXFMT_ARGB32, so the missing pixels are the one reason for
    // this failure.
    state.read_none = true;
    uint32_t *buf = nullptr;
    EXPECT_EQ(read_bitmap_argb(video, 0, 0, W, H, nullptr, &buf), ERR_READVIDEOPIXELS);
}

} // namespace
