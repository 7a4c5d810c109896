// The host glue of adapter video bitmaps: the ARGB words and flags the adapter receives, the tags of
// scaled, transformed and copied requests, refusals and bad sizes, the read-back into other pixel
// formats, and the capability answer.
#include "vbm_adapter.h"

#include "engine/errcodes.h"
#include "gfx/video_bitmap.h"
#include "os/qmos.h"

namespace {

using namespace vbm;

// 3 x 2 pixels in rows of 4 words; the fourth word of each row is padding the adapter must not see.
const std::vector<uint32_t> padded = {0x00000000, 0x00123456, 0xFF000000, 0xDEADBEEF,
                                      0x00FFFFFF, 0x7F000001, 0x80000000, 0xDEADBEEF};

using VideoGlue = vbm::AdapterTest;

TEST_F(VideoGlue, ArgbBuffersGetTheirAlphaBytes) {
    // i counts visible pixels 0 to 5 and skips the padding: i = 4 gives index 1 * 4 + 1 = 5, the
    // word 0x7F000001. This variant drops the high byte, while raw keeps it.
    auto rgb = [](int i) { return padded[size_t(i / 3 * 4 + i % 3)] & 0xFFFFFF; };
    auto raw = [](int i) { return padded[size_t(i / 3 * 4 + i % 3)]; };
    const uint8_t alpha_bytes[6] = {10, 20, 30, 40, 50, 60};
    struct Case {
        const char *name;
        unsigned buffer_flags;
        int transparent;
        bool with_alpha_bitmap;
        // Bit 8 is expected in every row, 1 where the words carry alpha, and 16 for smoothing. The
        // row handed over opaque expects no 1 although its transparent colour is 0, because that
        // flag takes precedence over the colour.
        unsigned want_flags;
    } cases[] = {
        {"transparent 0: exactly the black pixels", 0, 0, false, 8 | 1},
        {"transparent -1: all opaque", 0, -1, false, 8},
        {"transparent 0x123456", 0, 0x123456, false, 8 | 1},
        {"alpha channel", 0, -1, true, 8 | 1},
        {"handed over opaque", ARGB_VIDEO_OPAQUE, 0, false, 8},
        {"handed over with alpha", ARGB_VIDEO_WITH_ALPHA, -1, false, 8 | 1},
        {"smooth", ARGB_VIDEO_SMOOTH, -1, false, 8 | 16},
    };
    // Only the address matters; it is compared with what arrives in tag 6.
    int dummy_display = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case looks at requests[0], so the request of the previous case has to go first.
        state.requests.clear();
        // The expected words follow a precedence: buffers handed over ready stay untouched, then
        // an alpha bitmap supplies the high bytes, then the transparent colour decides. With
        // transparent 0, pixels 0, 2 and 5 are black once their high byte is dropped and become 0,
        // while 0x7F000001 turns into 0xFF000001.
        std::vector<uint32_t> want(6);
        for (int i = 0; i < 6; i++) {
            if (c.buffer_flags & (ARGB_VIDEO_OPAQUE | ARGB_VIDEO_WITH_ALPHA))
                want[size_t(i)] = raw(i);
            else if (c.with_alpha_bitmap)
                want[size_t(i)] = rgb(i) | uint32_t(alpha_bytes[i]) << 24;
            else if (c.transparent == -1)
                want[size_t(i)] = rgb(i) | 0xFF000000u;
            else
                want[size_t(i)] = rgb(i) | (rgb(i) == uint32_t(c.transparent) ? 0 : 0xFF000000u);
        }
        // Made anew for each case, because the call takes the plane over and clears the pointer.
        qmBitmap *alpha = c.with_alpha_bitmap ? alpha_plane({10, 20, 30, 40, 50, 60}, 3, 2) : nullptr;
        qmBitmap *out = nullptr;
        // Starts at a value the call should not leave behind, so reading 0 afterwards proves it
        // was written.
        int fallback = -1;
        ASSERT_EQ(argb_to_video_bitmap(padded.data(), c.buffer_flags, c.transparent, 3, 2, 4, &dummy_display,
                                       &out, &alpha, &fallback),
                  0);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(alpha, nullptr); // consumed
        EXPECT_EQ(fallback, 0);
        ASSERT_EQ(state.requests.size(), 1u);
        const vbm::Request &q = state.requests[0];
        EXPECT_EQ(q.pixels, want);
        EXPECT_EQ(q.flags, c.want_flags);
        EXPECT_EQ(q.width, 3);
        EXPECT_EQ(q.height, 2);
        EXPECT_EQ(q.tags.at(6), intptr_t(vbm::display_data(&dummy_display)));
        // An unscaled request carries neither a target size nor a matrix.
        EXPECT_EQ(q.tags.count(2) + q.tags.count(3) + q.tags.count(5), 0u);
        EXPECT_EQ(bitmap_attr(out, 13), 1u);
        // Attribute 14 must agree with bit 1 of the flags the adapter was given.
        EXPECT_EQ(bitmap_attr(out, 14), uintptr_t(c.want_flags & 1));
        free_bitmap(out);
    }
}

TEST_F(VideoGlue, RefusedAndBadRequestsLeaveNothing) {
    struct Case {
        const char *name;
        bool refuse;
        uint32_t adapter_flags;
        int width, height, row_length;
        bool null_buffer;
        int want, want_fallback;
        // Only the two refusal rows reach the adapter. The others must be rejected beforehand, and
        // the oversized ones before a pixel is read, since padded holds just 8 words. 32767 x
        // 32767 words come to 4294705156 bytes, beyond a signed 32-bit int.
        size_t want_requests;
    } cases[] = {
        {"adapter refuses", true, 0, 3, 2, 4, false, ERR_BITMAP, 0, 1},
        {"adapter refuses, memory allowed", true, DISPADAPTER_MEMORYFALLBACK, 3, 2, 4, false, 0, 1, 1},
        {"row length below the width", false, 0, 3, 2, 2, false, ERR_WRONGUSAGE, 0, 0},
        {"width beyond the maximum", false, 0, 40000, 1, 40000, false, ERR_BITMAP, 0, 0},
        {"byte count beyond the maximum", false, 0, 32767, 32767, 32767, false, ERR_BITMAP, 0, 0},
        {"no buffer", false, 0, 3, 2, 4, true, ERR_WRONGUSAGE, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        install(c.adapter_flags);
        state.requests.clear();
        state.refuse = c.refuse;
        // A non-null marker, so the null check below shows that the call itself cleared the
        // result. It must never be dereferenced.
        qmBitmap *out = reinterpret_cast<qmBitmap *>(1);
        int fallback = -1;
        EXPECT_EQ(argb_to_video_bitmap(c.null_buffer ? nullptr : padded.data(), 0, -1, c.width, c.height,
                                       c.row_length, nullptr, &out, nullptr, &fallback),
                  c.want);
        EXPECT_EQ(out, nullptr);
        // With memory fallback allowed, a refusal returns 0 together with a null bitmap and
        // fallback 1, so a caller cannot rely on the return code alone.
        EXPECT_EQ(fallback, c.want_fallback);
        EXPECT_EQ(state.requests.size(), c.want_requests);
        EXPECT_EQ(state.live_videos, 0);
    }
    // without video bitmaps nothing is asked and no empty memory bitmap is handed out
    info.dispadapterflags = 0;
    // Installed directly, because install() would add the video bitmap flag again.
    gfx_install_display_adapter(&info);
    state.requests.clear();
    qmBitmap *out = nullptr;
    // The last row left refuse false, so this error comes from the missing capability and not from
    // a refusal. The fallback pointer may be null, too.
    EXPECT_EQ(argb_to_video_bitmap(padded.data(), 0, -1, 3, 2, 4, nullptr, &out, nullptr, nullptr),
              ERR_BITMAP);
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(state.requests.empty());
}

TEST_F(VideoGlue, RequestsFromImagesAndVideoBitmaps) {
    const std::vector<uint32_t> colours = {0x102030, 0x405060, 0x708090, 0xA0B0C0, 0xD0E0F0, 0x010203};
    qmBitmap *bm = memory_bitmap(colours, 3, 2);
    // Set mask bits are expected as alpha 255 and clear ones as 0, so these six bits match the
    // want_alpha lists below.
    qmBitmap *mask = mask_plane(bm, {1, 0, 1, 0, 1, 1}, 3, 2);
    qmBitmap *alpha = alpha_plane({0, 1, 127, 128, 254, 255}, 3, 2);
    // A quarter turn: a 3 x 2 source fills a box 2 wide and 3 high, which is where the transformed
    // target size comes from.
    const double matrix[4] = {0, -1, 1, 0};
    struct Case {
        const char *name;
        qmBitmap *mask, *alpha;
        int scaled, transformed;
        std::vector<uint8_t> want_alpha;
        // Listed in ascending order and without tag 6, which is checked on its own.
        std::vector<int> want_tags;
    } cases[] = {
        {"plain", nullptr, nullptr, 0, 0, {255, 255, 255, 255, 255, 255}, {1}},
        {"mask", mask, nullptr, 0, 0, {255, 0, 255, 0, 255, 255}, {1}},
        {"alpha channel", nullptr, alpha, 0, 0, {0, 1, 127, 128, 254, 255}, {1}},
        {"scaled", nullptr, nullptr, 1, 0, {255, 255, 255, 255, 255, 255}, {1, 2, 3, 4}},
        {"transformed", mask, nullptr, 0, 1, {255, 0, 255, 0, 255, 255}, {1, 2, 3, 4, 5}},
    };
    int display = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        state.requests.clear();
        qmVideoBitmapRequest q = {};
        // smooth is set in each case, yet the flags expected below lack 16; for these requests the
        // setting travels as tag 4, and only when the bitmap is scaled or transformed.
        q.source = bm, q.mask = c.mask, q.alpha = c.alpha, q.smooth = 1, q.display = &display;
        q.scaled = c.scaled, q.transformed = c.transformed, q.matrix = matrix;
        q.target_width = c.transformed ? 2 : 6, q.target_height = c.transformed ? 3 : 4;
        const bool resized = c.scaled || c.transformed;
        // The size passed here has to agree with the request: the target size when resizing,
        // otherwise the 3 x 2 of the source.
        qmBitmap *v =
            alloc_bitmap(resized ? q.target_width : 3, resized ? q.target_height : 2, BMF_VIDEO, &q);
        ASSERT_NE(v, nullptr);
        const vbm::Request &r = state.requests.at(0);
        std::vector<uint32_t> want;
        // Colour survives under full transparency: the second pixel of the mask case is expected
        // as 0x00405060, not as 0.
        for (size_t i = 0; i < 6; i++)
            want.push_back(colours[i] | uint32_t(c.want_alpha[i]) << 24);
        // The adapter receives the source pixels at their original size even for scaled requests,
        // since the resizing is its own job.
        EXPECT_EQ(r.pixels, want);
        const bool alpha_made = c.mask || c.alpha;
        EXPECT_EQ(r.flags, 8u | (alpha_made ? 1 : 0));
        EXPECT_EQ(bitmap_attr(v, 14), uintptr_t(alpha_made));
        // The map iterates in key order, so the collected tags can be compared directly with the
        // ascending list.
        std::vector<int> tags;
        for (const auto &t : r.tags)
            if (t.first != 6) tags.push_back(t.first);
        EXPECT_EQ(tags, c.want_tags);
        EXPECT_EQ(r.tags.at(6), intptr_t(vbm::display_data(&display)));
        if (c.scaled || c.transformed) {
            EXPECT_EQ(r.tags.at(2), q.target_width);
            EXPECT_EQ(r.tags.at(3), q.target_height);
            EXPECT_EQ(r.tags.at(4), 1);
        }
        if (c.transformed) {
            EXPECT_NE(r.tags.at(5), intptr_t(matrix)); // a copy of the caller's matrix
            // Compares the values captured during the request, as the pointer in tag 5 need not be
            // valid any more.
            EXPECT_EQ(std::memcmp(r.matrix, matrix, sizeof matrix), 0);
        }
        // a video bitmap as the source goes to the adapter as its own handle with flag 2
        state.requests.clear();
        // No display is set here, which is why tag 6 must be absent below.
        qmVideoBitmapRequest again = {};
        again.source = v, again.scaled = 1, again.target_width = 1, again.target_height = 1;
        qmBitmap *v2 = alloc_bitmap(1, 1, BMF_VIDEO, &again);
        ASSERT_NE(v2, nullptr);
        // The alpha bit is not expected even where v was made with a mask or an alpha channel.
        EXPECT_EQ(state.requests.at(0).flags, 8u | 2);
        EXPECT_EQ(state.requests.at(0).tags.at(1), intptr_t(v->inner));
        EXPECT_EQ(state.requests.at(0).tags.count(6), 0u);
        free_bitmap(v2);
        free_bitmap(v);
    }
    // a plain copy of another size is refused without asking; a refused request frees its ARGB copy
    // (the sanitizer build checks the leak) and makes nothing
    state.requests.clear();
    qmVideoBitmapRequest q = {};
    q.source = bm, q.alpha = alpha;
    EXPECT_EQ(alloc_bitmap(4, 2, BMF_VIDEO, &q), nullptr);
    EXPECT_TRUE(state.requests.empty());
    state.refuse = true;
    EXPECT_EQ(alloc_bitmap(3, 2, BMF_VIDEO, &q), nullptr);
    // Exactly one request shows that this allocation did reach the adapter before it failed.
    EXPECT_EQ(state.requests.size(), 1u);
    // Video bitmap requests only borrow the image, mask and alpha plane, which the cases above
    // share, so they are released here once.
    free_image_parts(&bm, &mask, &alpha, nullptr, nullptr);
}

TEST_F(VideoGlue, VideoPixelsCannotBeLocked) {
    qmBitmap *v = video_of({1, 2, 3, 4}, 2, 2);
    ASSERT_NE(v, nullptr);
    qmBitmapLock l;
    EXPECT_FALSE(lock_bitmap(v, LOCK_READONLY, &l));
    // Attributes 18 and 9 answer 0 for a bitmap without lockable pixels, while 16 still reports a
    // pixel format.
    EXPECT_EQ(bitmap_attr(v, 18), 0u);
    EXPECT_EQ(bitmap_attr(v, 9), 0u);
    EXPECT_EQ(bitmap_attr(v, 16), uintptr_t(PIXFMT_ARGB32));
    free_bitmap(v);
}

TEST_F(VideoGlue, ReadBackConvertsAndChecks) {
    const std::vector<uint32_t> argb = {0x80FF0000, 0xFF00FF00, 0x000000FF,
                                        0x40123456, 0xC0FFFFFF, 0x01808080};
    struct Case {
        const char *name;
        int format, alpha;
        bool none;
        // The 16-bit format spends 5 + 6 + 5 bits on colour and has no room for alpha, so an
        // adapter claiming both is answered with an error.
        int want;
    } cases[] = {
        {"ARGB with alpha", PIXFMT_ARGB32, 1, false, 0},
        {"RGBA with alpha", PIXFMT_RGBA32, 1, false, 0},
        {"RGBA without alpha", PIXFMT_RGBA32, 0, false, 0},
        {"16-bit without alpha", PIXFMT_RGB16, 0, false, 0},
        {"16-bit with alpha", PIXFMT_RGB16, 1, false, ERR_WRONGUSAGE},
        {"no pixels", PIXFMT_ARGB32, 1, true, ERR_READVIDEOPIXELS},
    };
    qmBitmap *v = video_of(argb, 3, 2);
    ASSERT_NE(v, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // These fields steer read_pixels, which reports the chosen format and alpha answer through
        // its tags.
        state.read_format = c.format, state.read_alpha = c.alpha, state.read_none = c.none;
        const int reads = state.reads;
        // alpha starts as a non-null marker, so the null checks below prove that the call resets
        // it on failure and when there is no alpha.
        qmBitmap *target = alloc_bitmap(3, 2, 0, nullptr), *alpha = reinterpret_cast<qmBitmap *>(1);
        EXPECT_EQ(read_video_pixels(v, target, 3, 2, &alpha), c.want);
        // Failing cases count as well: the adapter is asked once, and its answer is judged
        // afterwards.
        EXPECT_EQ(state.reads, reads + 1);
        EXPECT_EQ(state.live_pixels, 0); // released on every path
        if (c.want == 0) {
            std::vector<uint32_t> want_rgb;
            std::vector<uint8_t> want_alpha;
            for (uint32_t p : argb) {
                uint32_t rgb = p & 0xFFFFFF;
                if (c.format == PIXFMT_RGB16) {
                    // 5, 6, 5 bits widened by shifting
                    const uint32_t r = (p >> 19) & 31, g = (p >> 10) & 63, b = (p >> 3) & 31;
                    // The lost low bits come back as zeros, not as copies of the high bits:
                    // 0x123456 returns as 0x103450 and white as 0xF8FCF8.
                    rgb = r << 19 | g << 10 | b << 3;
                }
                want_rgb.push_back(rgb);
                want_alpha.push_back(uint8_t(p >> 24));
            }
            EXPECT_EQ(pixels_of(target), want_rgb);
            if (c.alpha) {
                ASSERT_NE(alpha, nullptr);
                EXPECT_EQ(bytes_of(alpha), want_alpha);
                // The plane returned by the read-back belongs to the caller.
                free_alpha(alpha);
            } else {
                EXPECT_EQ(alpha, nullptr);
            }
        } else {
            EXPECT_EQ(alpha, nullptr);
        }
        free_bitmap(target);
    }
    // a rectangle inside the video bitmap lands at the target's top left; one outside is refused
    const int live = state.live_videos;
    // Restores the default format and alpha answer and zeroes reads for the check below. v is
    // still alive, so its count is carried over; otherwise freeing it would take live_videos to -1
    // and TearDown would fail.
    state = State{};
    state.live_videos = live;
    qmBitmap *target = alloc_bitmap(2, 1, 0, nullptr);
    // The rectangle starts at (1, 1), index 1 * 3 + 1 = 4, so it covers 0xC0FFFFFF and 0x01808080.
    // A null alpha pointer is allowed, and the alpha bytes are then dropped.
    EXPECT_EQ(read_video_pixels_at(v, 1, 1, target, 2, 1, nullptr), 0);
    EXPECT_EQ(pixels_of(target), (std::vector<uint32_t>{0xFFFFFF, 0x808080}));
    // Columns 2 and 3 are requested, but the bitmap is only 3 wide.
    EXPECT_EQ(read_video_pixels_at(v, 2, 1, target, 2, 1, nullptr), ERR_WRONGUSAGE);
    EXPECT_EQ(read_video_pixels(v, target, 3, 2, nullptr), ERR_WRONGUSAGE); // larger than the target
    // Only the first read reached the adapter; both bad rectangles were refused before asking.
    EXPECT_EQ(state.reads, 1);
    free_bitmap(target);
    free_bitmap(v);
}

TEST(VideoCaps, GrantedBitByBit) {
    // This test runs without the fixture, so it clears the installed adapter itself.
    gfx_install_display_adapter(nullptr);
    EXPECT_EQ(video_bitmap_caps(0xFFFFFFFF), 0u); // no display adapter
    qmPluginInfo info = {};
    struct Case {
        // The answer is limited to the requested bits. In the fifth row adapter flags 0x12 grant
        // 0x8 and 0x20, bitmap flags 0x21 grant 0x4 and 0x400, and together they make 0x42C.
        uint32_t adapter, bitmaps, requested, want;
    } cases[] = {
        {0x10, 0, 0x8, 0x8},
        {0, 0, 0x8, 0},
        {0x2, 0, 0x20, 0x20},
        {0, 0x3F, 0xFFFFFFFF, 0x4 | 0x10 | 0x40 | 0x80 | 0x200 | 0x400},
        {0x12, 0x21, 0xFFFFFFFF, 0x8 | 0x20 | 0x4 | 0x400},
        {0x12, 0x3F, 0x1 | 0x2 | 0x100 | 0x800, 0}, // never granted
        {0x12, 0x3F, 0, 0},
    };
    for (const Case &c : cases) {
        info.dispadapterflags = c.adapter, info.dispbitmapflags = c.bitmaps, info.disppixfmt = PIXFMT_ARGB32;
        gfx_install_display_adapter(&info);
        EXPECT_EQ(video_bitmap_caps(c.requested), c.want) << std::hex << c.adapter << " " << c.bitmaps;
    }
    // info is a local variable, so the adapter is uninstalled before it goes out of scope.
    gfx_install_display_adapter(nullptr);
}

} // namespace
