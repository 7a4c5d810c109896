// Bitmap handles: plane row sizes, wrapped buffers, locks, attributes, freeing image parts, refused
// sizes, and the adapter side, through a fake display adapter that records its calls.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/errcodes.h"
#include "gfx/bitmap.h"
#include "gfx/qmos_bitmap.h"
#include "os/qmos.h"

namespace {

// The installed adapter is state shared by the whole process, so it is removed on both sides of
// each test: before, so that planes are made in memory, and after, so that nothing leaks into the
// next test.
struct Planes : testing::Test {
    void SetUp() override { gfx_install_display_adapter(nullptr); }
    void TearDown() override { gfx_install_display_adapter(nullptr); }
};

// Takes the row length from a real lock instead of reading the inner struct, so it works the same
// for alpha, mask and chunky handles. The failed-lock check is an EXPECT: the test goes on, and
// the caller then compares against 0.
int plane_bpr(qmBitmap *bm) {
    uint8_t *base = nullptr;
    int bpr = 0;
    void *token = lock_plane(bm, &base, &bpr, 1);
    EXPECT_NE(token, nullptr);
    unlock_plane(token);
    return bpr;
}

} // namespace

// In-memory rows are padded: 5 alpha bytes become 8, while 8 chunky bytes stay 8.
TEST_F(Planes, RowSizesOfAlphaMaskAndChunky) {
    qmBitmap *a = alloc_alpha(5, 3, 1, nullptr, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(plane_bpr(a), 8);
    const auto *pd = static_cast<qmPlaneData *>(a->inner);
    // The loop covers 8 bytes a row, not 5, so the clear flag must zero the padding as well as the
    // visible pixels.
    for (int i = 0; i < 8 * 3; i++)
        EXPECT_EQ(pd->pixels[i], 0) << i;
    free_alpha(a);

    qmBitmap *c = alloc_chunky(8, 1, 0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(plane_bpr(c), 8);
    free_chunky(c);

    // Mask rows hold one bit a pixel, rounded up to whole 16-bit units: 17 pixels need 32 bits, so
    // 4 bytes, and 33 pixels need 48 bits, so 6 bytes and not 8. A friend's padded row length goes
    // through the same rounding.
    struct Case {
        int width;
        int friend_width; // 0: none
        int bpr;
    } cases[] = {{17, 0, 4}, {16, 0, 2}, {1, 0, 2}, {17, 17, 4}, {20, 20, 4}, {33, 0, 6}};
    for (const Case &k : cases) {
        qmBitmap *fr = k.friend_width ? alloc_bitmap(k.friend_width, 2, 0, nullptr) : nullptr;
        qmBitmap *m = alloc_mask(fr, k.width, 2, 1, nullptr, 0);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(plane_bpr(m), k.bpr) << k.width << " friend " << k.friend_width;
        free_mask(m);
        if (fr) free_bitmap(fr);
    }
}

TEST_F(Planes, ClearedRgbBitmapsAreAllZero) {
    // a block just freed dirty is what the allocator hands out next
    for (int round = 0; round < 2; round++) {
        // Each round dirties and frees a block of exactly the size asked for next. Without this,
        // fresh memory that happens to be zero could hide a BMF_CLEAR that does nothing.
        qmBitmap *dirty = alloc_bitmap(13, 7, 0, nullptr);
        ASSERT_NE(dirty, nullptr);
        auto *os = static_cast<qmos_bitmap *>(dirty->inner);
        std::memset(os->pixels, 0xA5, size_t(os->bytes_per_row) * 7);
        free_bitmap(dirty);
        qmBitmap *bm = alloc_bitmap(13, 7, BMF_CLEAR, nullptr);
        ASSERT_NE(bm, nullptr);
        os = static_cast<qmos_bitmap *>(bm->inner);
        const auto *p = static_cast<const uint8_t *>(os->pixels);
        // Uses bytes_per_row, not 13 pixels, so the padding at the end of each row must be zero
        // too.
        for (int i = 0; i < os->bytes_per_row * 7; i++)
            ASSERT_EQ(p[i], 0) << i;
        free_bitmap(bm);
    }
}

TEST_F(Planes, FriendWithPaddedRowsGivesItsRowLength) {
    // a friend of 17 pixels has rows of 20 pixels: the mask follows them
    qmBitmap *fr = alloc_bitmap(17, 2, 0, nullptr);
    ASSERT_NE(fr, nullptr);
    EXPECT_EQ(bitmap_attr(fr, 9), 20u);
    qmBitmap *m = alloc_mask(fr, 17, 2, 0, nullptr, 0);
    // 20 pixels at one bit each round up to 32 bits, which is 4 bytes.
    EXPECT_EQ(plane_bpr(m), 4);
    free_mask(m);
    free_bitmap(fr);
}

// A plane made over the caller's memory takes the row length it is given and is marked borrowed,
// and freeing the handle must release only the handle.
TEST_F(Planes, BorrowedBuffersStayWithTheCaller) {
    std::vector<uint8_t> buf(4 * 10, 0xAB);
    qmBitmap *m = alloc_mask(nullptr, 30, 10, 0, buf.data(), 4);
    ASSERT_NE(m, nullptr);
    const auto *pd = static_cast<qmPlaneData *>(m->inner);
    EXPECT_EQ(pd->bytes_per_row, 4);
    EXPECT_EQ(pd->width, 30);
    EXPECT_EQ(pd->height, 10);
    EXPECT_EQ(pd->borrowed, 1);
    qmBitmapLock lock;
    // LOCK_INNER says that the pointer passed is the inner object and not the qmBitmap handle
    // around it; the two calls differ only in this flag.
    ASSERT_TRUE(lock_bitmap(m->inner, LOCK_INNER, &lock));
    EXPECT_EQ(lock.pixfmt, PIXFMT_MASK1);
    EXPECT_EQ(lock.width, 30);
    // For a mask this field counts bytes, not pixels: 30 pixels lie in rows of 4 bytes.
    EXPECT_EQ(lock.pixels_per_row, 4);
    unlock_bitmap(&lock);
    free_mask(m); // under ASan a free of the vector's memory would fail here
    EXPECT_EQ(buf[0], 0xAB);

    // A row length of 5 for 3 pixels is kept as it is; the padding used for the module's own
    // planes does not apply to a borrowed buffer.
    qmBitmap *a = alloc_alpha(3, 3, 0, buf.data(), 5);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(plane_bpr(a), 5);
    ASSERT_TRUE(lock_bitmap(a->inner, LOCK_INNER, &lock));
    EXPECT_EQ(lock.pixfmt, PIXFMT_LUT8);
    EXPECT_EQ(lock.bytes_per_pixel, 1);
    free_alpha(a);
}

TEST_F(Planes, WrappedBufferLocksAsArgbAndIsLeftAlone) {
    std::vector<uint32_t> px(6 * 4, 0x11223344);
    // With BMF_WRAP the last argument is the pixel memory itself. No row length can be passed, so
    // the rows must be exactly width pixels long, here 6, where a bitmap allocated in memory would
    // pad them.
    qmBitmap *bm = alloc_bitmap(6, 4, BMF_WRAP, px.data());
    ASSERT_NE(bm, nullptr);
    EXPECT_EQ(bm->wraps, 1);
    qmBitmapLock lock;
    ASSERT_TRUE(lock_bitmap(bm, 0, &lock));
    EXPECT_EQ(lock.base, px.data());
    EXPECT_EQ(lock.pixfmt, PIXFMT_ARGB32);
    EXPECT_EQ(lock.bytes_per_pixel, 4);
    EXPECT_EQ(lock.pixels_per_row, 6);
    EXPECT_EQ(lock.wrapped, 1);
    unlock_bitmap(&lock);
    EXPECT_EQ(bitmap_attr(bm, 16), uintptr_t(PIXFMT_ARGB32));
    EXPECT_EQ(bitmap_attr(bm, 9), 6u);
    EXPECT_EQ(bitmap_attr(bm, 19), 0u);
    EXPECT_EQ(bitmap_attr(bm, 18), 0u);
    free_bitmap(bm);
    EXPECT_EQ(px[0], 0x11223344u);
}

TEST_F(Planes, InMemoryRgbLocksAndAttributes) {
    qmBitmap *bm = alloc_bitmap(5, 3, BMF_TRANSPARENT, nullptr);
    ASSERT_NE(bm, nullptr);
    qmBitmapLock lock;
    ASSERT_TRUE(lock_bitmap(bm, LOCK_READONLY, &lock));
    EXPECT_EQ(lock.pixfmt, PIXFMT_ARGB32); // no display pixel format set: format 10
    EXPECT_EQ(lock.bytes_per_pixel, 4);
    // Rows of RGB bitmaps are padded to a multiple of 4 pixels: 5 becomes 8, as 17 becomes 20 for
    // the friend above.
    EXPECT_EQ(lock.pixels_per_row, 8);
    EXPECT_EQ(lock.width, 5);
    EXPECT_EQ(lock.height, 3);
    unlock_bitmap(&lock);
    // Code 9 gives the padded row length in pixels (8), not the width (5). Code 18 must match the
    // base seen under the lock even after the unlock, so the pixels of an in-memory bitmap may not
    // move. An unknown code such as 99 gives 0.
    struct Case {
        int code;
        uintptr_t want;
    } cases[] = {{0, 5},
                 {10, 3},
                 {13, 0},
                 {14, 1},
                 {16, PIXFMT_ARGB32},
                 {9, 8},
                 {19, 32},
                 {17, 0},
                 {18, uintptr_t(lock.base)},
                 {15, uintptr_t(bm->inner)},
                 {99, 0}};
    for (const Case &c : cases)
        EXPECT_EQ(bitmap_attr(bm, c.code), c.want) << c.code;
    for (int code : {0, 9, 10, 16, 19})
        EXPECT_EQ(bitmap_attr(nullptr, code), 0u);
    EXPECT_EQ(lock_bitmap(nullptr, 0, &lock), 0);
    free_bitmap(bm);
}

TEST_F(Planes, LockMaskOrAlpha) {
    // The outputs start with values that are neither null nor valid, so finding null afterwards
    // proves that the call wrote them.
    uint8_t *mb = reinterpret_cast<uint8_t *>(1), *ab = reinterpret_cast<uint8_t *>(1);
    int mbpr = -1, abpr = -1;
    void *token = reinterpret_cast<void *>(1);
    // Having neither plane counts as success, with a null token and null bases. A caller must
    // therefore test the bases, not just the return value, before reading pixels.
    EXPECT_EQ(lock_mask_or_alpha(nullptr, nullptr, &mb, &mbpr, &ab, &abpr, 1, &token), 1);
    EXPECT_EQ(token, nullptr);
    EXPECT_EQ(mb, nullptr);
    EXPECT_EQ(ab, nullptr);
    qmBitmap *m = alloc_mask(nullptr, 8, 2, 1, nullptr, 0);
    qmBitmap *a = alloc_alpha(8, 2, 1, nullptr, 0);
    ASSERT_EQ(lock_mask_or_alpha(m, a, &mb, &mbpr, &ab, &abpr, 1, &token), 1);
    EXPECT_NE(mb, nullptr);
    EXPECT_EQ(ab, nullptr); // the mask wins; the other base stays null
    EXPECT_EQ(mbpr, 2);
    unlock_plane(token);
    ASSERT_EQ(lock_mask_or_alpha(nullptr, a, &mb, &mbpr, &ab, &abpr, 1, &token), 1);
    EXPECT_EQ(mb, nullptr);
    EXPECT_NE(ab, nullptr);
    EXPECT_EQ(abpr, 8);
    unlock_plane(token);
    uint8_t *b;
    int bpr;
    qmBitmap *rgb = alloc_bitmap(2, 2, 0, nullptr);
    // Only plane handles can be locked this way; an RGB bitmap is refused with a null token.
    EXPECT_EQ(lock_plane(rgb, &b, &bpr, 0), nullptr);
    qmBitmap *pens = nullptr;
    free_image_parts(&rgb, &m, &a, &pens, nullptr);
    EXPECT_EQ(rgb, nullptr);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(a, nullptr);
}

// The function takes the address of each slot so that it can null the slot after freeing. That
// makes a repeated call harmless. Both a null slot address and a slot holding null are accepted.
TEST_F(Planes, FreeImageParts) {
    qmBitmap *rgb = alloc_bitmap(3, 3, 0, nullptr), *mask = alloc_mask(nullptr, 3, 3, 0, nullptr, 0),
             *alpha = nullptr, *pens = alloc_chunky(3, 3, 0);
    // The palette is a plain qmos_alloc block, not a bitmap handle, and is freed along with the
    // image parts.
    void *palette = qmos_alloc(1024, 1);
    free_image_parts(&rgb, &mask, &alpha, &pens, &palette);
    EXPECT_EQ(rgb, nullptr);
    EXPECT_EQ(mask, nullptr);
    EXPECT_EQ(pens, nullptr);
    EXPECT_EQ(palette, nullptr);
    free_image_parts(nullptr, nullptr, nullptr, nullptr, nullptr);
    free_image_parts(&rgb, &mask, &alpha, &pens, &palette); // all slots null: nothing happens
}

TEST_F(Planes, RefusedSizes) {
    // Besides zero and negative sides, the table covers a side of 32768 and an area that is too
    // large although each side is below that: 20000 x 20000 is 400 million pixels. INT32_MAX on
    // both sides would overflow a 32-bit product, so the sizes must be refused before such a
    // product is relied on.
    struct Case {
        int w, h;
    } cases[] = {{0, 1},     {1, 0},     {-5, 3},        {3, -1},
                 {32768, 1}, {1, 40000}, {20000, 20000}, {INT32_MAX, INT32_MAX}};
    for (const Case &c : cases) {
        EXPECT_EQ(alloc_bitmap(c.w, c.h, 0, nullptr), nullptr) << c.w << "x" << c.h;
        EXPECT_EQ(alloc_alpha(c.w, c.h, 0, nullptr, 0), nullptr) << c.w << "x" << c.h;
        EXPECT_EQ(alloc_mask(nullptr, c.w, c.h, 0, nullptr, 0), nullptr) << c.w << "x" << c.h;
        EXPECT_EQ(alloc_chunky(c.w, c.h, 0), nullptr) << c.w << "x" << c.h;
        EXPECT_EQ(qmos_alloc_bitmap(c.w, c.h, 0, nullptr, nullptr), nullptr) << c.w << "x" << c.h;
        // The buffer holds a single pixel, so a wrap that accepted one of the larger sizes would
        // describe memory that does not exist. The size check applies to wrapped buffers as well.
        uint32_t word = 0;
        EXPECT_EQ(alloc_bitmap(c.w, c.h, BMF_WRAP, &word), nullptr);
    }
    uint8_t b[4];
    EXPECT_EQ(alloc_alpha(4, 1, 0, b, 0), nullptr); // a caller's buffer needs its row length
    EXPECT_EQ(alloc_bitmap(4, 1, BMF_WRAP, nullptr), nullptr);
    qmBitmap *rgb = nullptr, *pens = nullptr;
    // The third argument picks which kind is made, and with it the error code. On success only the
    // matching slot is filled and the other is null.
    EXPECT_EQ(alloc_chunky_or_bitmap(0, 5, 1, &rgb, &pens), ERR_ALLOCCHUNKY);
    EXPECT_EQ(alloc_chunky_or_bitmap(0, 5, 0, &rgb, &pens), ERR_BITMAP);
    ASSERT_EQ(alloc_chunky_or_bitmap(4, 5, 1, &rgb, &pens), 0);
    EXPECT_EQ(rgb, nullptr);
    ASSERT_NE(pens, nullptr);
    free_chunky(pens);
}

// The alpha plane is the top byte of each ARGB pixel, and the colour is ignored: 0x7F123456 gives
// 0x7F, and 0x80FFFFFF gives 0x80.
TEST_F(Planes, ImageHookMakesAnAlphaHandle) {
    const uint32_t px[6] = {0x00000000, 0x80FFFFFF, 0xFF000000, 0x01000000, 0x7F123456, 0xFEFFFFFF};
    void *alpha = nullptr;
    ASSERT_EQ(gfx_make_alpha(px, 3, 2, 3, &alpha), 0);
    auto *bm = static_cast<qmBitmap *>(alpha);
    EXPECT_EQ(bm->kind, BMKIND_ALPHA);
    const auto *pd = static_cast<qmPlaneData *>(bm->inner);
    const uint8_t want[2][3] = {{0x00, 0x80, 0xFF}, {0x01, 0x7F, 0xFE}};
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 3; x++)
            EXPECT_EQ(pd->pixels[y * pd->bytes_per_row + x], want[y][x]);
    gfx_free_alpha(alpha);
    // The variable still holds the handle freed just above, so a failure must overwrite it with
    // null or the caller would keep a dangling pointer.
    EXPECT_EQ(gfx_make_alpha(px, 0, 2, 3, &alpha), ERR_ALLOCALPHA);
    EXPECT_EQ(alpha, nullptr);
}

// --- through a display adapter ---

namespace {

// Log shared by the fakes below, which are plain functions without a context argument. Tests
// compare it whole, so an extra, lost or reordered adapter call fails them.
std::vector<std::string> calls;
struct FakeBitmap {
    int kind, width, height;
    std::vector<uint8_t> pixels;
};
// Rows are unpadded and a mask takes one byte a pixel, unlike the in-memory layout. A mask of 6
// pixels has 6-byte rows here and 2-byte rows in memory, which shows whose layout a lock returned.
int fake_bpr(const FakeBitmap *f) {
    return f->kind == BMKIND_RGB ? f->width * 4 : f->width;
}

void *fake_alloc(int kind, int width, int height, int clear, const qmTagItem *tags) {
    std::string c = "alloc " + std::to_string(kind) + " " + std::to_string(width) + "x" +
                    std::to_string(height) + " clear " + std::to_string(clear);
    // The tag list ends at the first zero tag; the tags are logged in the order they are passed.
    for (const qmTagItem *t = tags; t && t->tag; t++)
        c += " tag" + std::to_string(t->tag);
    calls.push_back(c);
    // The call is logged before the refusal, so a test sees both that the adapter was asked and
    // that its null came through to the caller.
    if (width == 13) return nullptr; // refuses
    auto *f = new FakeBitmap{kind, width, height, {}};
    f->pixels.resize(size_t(fake_bpr(f)) * height);
    return f;
}
void fake_free(void *bm) {
    calls.push_back("free");
    delete static_cast<FakeBitmap *>(bm);
}
void fake_free_video(void *bm) {
    calls.push_back("free video");
    delete static_cast<FakeBitmap *>(bm);
}
// The row length is in pixels for RGB and in bytes for the other kinds. The token is a fixed
// value, 0x1234, which the unlock log shows in decimal as 4660.
void *fake_lock(void *bm, int readonly, qmPluginBitmapLock *out, void *) {
    calls.push_back("lock ro " + std::to_string(readonly));
    auto *f = static_cast<FakeBitmap *>(bm);
    *out = {f->pixels.data(), f->kind == BMKIND_RGB ? f->width : fake_bpr(f),
            PIXFMT_RGBA32,    f->kind == BMKIND_RGB ? 4 : 1,
            f->width,         f->height};
    return reinterpret_cast<void *>(0x1234);
}
void fake_unlock(void *token) {
    calls.push_back("unlock " + std::to_string(reinterpret_cast<uintptr_t>(token)));
}
// Answers in bytes whatever attribute is asked for, so a caller that wants pixels has to divide.
intptr_t fake_attr(void *bm, int attr, void *) {
    calls.push_back("attr " + std::to_string(attr));
    return fake_bpr(static_cast<FakeBitmap *>(bm));
}
// Reports the bitmap as transparent exactly when a request pointer arrived, which lets a test see
// that the pointer was passed through and the answer stored.
void *fake_video_alloc(int width, int height, unsigned flags, int *transparent, void *request) {
    calls.push_back("video " + std::to_string(width) + " flags " + std::to_string(flags));
    *transparent = request != nullptr;
    return new FakeBitmap{0, width, height, std::vector<uint8_t>(size_t(width) * height * 4)};
}

// The adapter table holds one generic function type. The cast removes the compiler's check, so
// each fake's signature must match the one its slot is called with.
template <typename F> qmPluginFunc slot(F f) {
    return reinterpret_cast<qmPluginFunc>(f);
}

// SetUp only fills the table; no adapter is active until a test calls install. TearDown removes
// the adapter while info still exists.
struct Adapter : testing::Test {
    qmPluginInfo info = {};
    void SetUp() override {
        calls.clear();
        info.AllocBitMap = slot(fake_alloc);
        info.FreeBitMap = slot(fake_free);
        info.FreeVideoBitMap = slot(fake_free_video);
        info.LockBitMap = slot(fake_lock);
        info.UnLockBitMap = slot(fake_unlock);
        info.GetBitMapAttr = slot(fake_attr);
        gfx_video_allocator = fake_video_alloc;
    }
    // Can be called again within a test to change the flags. Tests that need other fields of info
    // set them before this call.
    void install(uint32_t flags) {
        info.dispadapterflags = flags;
        info.disppixfmt = PIXFMT_RGBA32;
        gfx_install_display_adapter(&info);
    }
    void TearDown() override {
        gfx_install_display_adapter(nullptr);
        gfx_video_allocator = nullptr;
    }
};

} // namespace

TEST_F(Adapter, AllBitmapsGoThroughTheAdapter) {
    install(DISPADAPTER_ALLBITMAPS);
    qmBitmap *rgb = alloc_bitmap(6, 2, 0, nullptr);
    ASSERT_NE(rgb, nullptr);
    qmBitmap *m = alloc_mask(rgb, 6, 2, 1, nullptr, 0);
    uint8_t buf[8];
    // Unlike a wrapped RGB buffer, an alpha plane over the caller's memory still goes through the
    // adapter, with two tags added to the request.
    qmBitmap *a = alloc_alpha(4, 2, 0, buf, 4);
    qmBitmap *c = alloc_chunky(4, 2, 0);
    EXPECT_EQ(alloc_alpha(13, 2, 0, nullptr, 0), nullptr); // refused by the adapter
    // The mask's single tag appears because a friend bitmap was given; the plain requests carry
    // none.
    const std::vector<std::string> want_alloc = {
        "alloc 0 6x2 clear 0", "alloc 2 6x2 clear 1 tag1", "alloc 1 4x2 clear 0 tag2 tag3",
        "alloc 1 4x2 clear 0", // no palette bitmaps: a chunky bitmap is asked for as kind 1
        "alloc 1 13x2 clear 0"};
    EXPECT_EQ(calls, want_alloc);
    calls.clear();
    qmBitmap *cleared = alloc_bitmap(6, 2, BMF_CLEAR, nullptr); // the adapter clears it
    EXPECT_EQ(calls, std::vector<std::string>{"alloc 0 6x2 clear 1"});
    free_bitmap(cleared);

    calls.clear();
    qmBitmapLock lock;
    ASSERT_TRUE(lock_bitmap(rgb, LOCK_READONLY, &lock));
    EXPECT_EQ(lock.pixfmt, PIXFMT_RGBA32);
    EXPECT_EQ(lock.pixels_per_row, 6);
    EXPECT_EQ(lock.token, 0x1234u);
    unlock_bitmap(&lock);
    uint8_t *base;
    int bpr;
    void *token = lock_plane(m, &base, &bpr, 1);
    EXPECT_EQ(bpr, 6);
    unlock_plane(token);
    // The fake answers 24 bytes for a row of 6 pixels, and this is turned into pixels: 24 / 4 = 6.
    EXPECT_EQ(bitmap_attr(rgb, 9), 6u);
    EXPECT_EQ(bitmap_attr(rgb, 16), uintptr_t(PIXFMT_RGBA32));
    // The plane lock made with 1 as its last argument reaches the adapter as not read-only, the
    // opposite sense of the adapter's flag. Of the two attributes read, only the row length asks
    // the adapter; the pixel format is answered without a call.
    const std::vector<std::string> want_lock = {"lock ro 1", "unlock 4660", "lock ro 0", "unlock 4660",
                                                "attr 2"};
    EXPECT_EQ(calls, want_lock);

    calls.clear();
    free_bitmap(rgb);
    free_mask(m);
    free_alpha(a);
    free_chunky(c);
    EXPECT_EQ(calls, std::vector<std::string>(4, "free"));
}

TEST_F(Adapter, PaletteBitmapsAndWrappedBuffers) {
    install(DISPADAPTER_ALLBITMAPS | DISPADAPTER_CHUNKYBITMAPS);
    // With the palette flag set, the request carries kind 3 instead of falling back to kind 1.
    qmBitmap *c = alloc_chunky(4, 2, 1);
    EXPECT_EQ(calls, std::vector<std::string>{"alloc 3 4x2 clear 1"});
    free_chunky(c);
    calls.clear();
    uint32_t px[4] = {};
    qmBitmap *w = alloc_bitmap(2, 2, BMF_WRAP, px);
    ASSERT_NE(w, nullptr);
    qmBitmapLock lock;
    ASSERT_TRUE(lock_bitmap(w, 0, &lock));
    EXPECT_EQ(lock.pixfmt, PIXFMT_ARGB32);
    unlock_bitmap(&lock);
    free_bitmap(w);
    EXPECT_TRUE(calls.empty()); // the adapter is never asked about a caller's buffer
}

TEST_F(Adapter, VideoBitmaps) {
    install(DISPADAPTER_VIDEOBITMAPS);
    int request = 0;
    // For BMF_VIDEO the last argument is no pixel buffer but a request handed on to the video
    // allocator. Being non-null here, it makes the fake report transparency, which attribute 14
    // then returns.
    qmBitmap *v = alloc_bitmap(7, 3, BMF_VIDEO, &request);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(bitmap_attr(v, 13), 1u);
    EXPECT_EQ(bitmap_attr(v, 14), 1u);
    EXPECT_EQ(bitmap_attr(v, 17), 0u);
    // without the adapter the same bitmap is a video bitmap held nowhere else
    gfx_install_display_adapter(nullptr);
    EXPECT_EQ(bitmap_attr(v, 17), 1u);
    // The adapter is put back before the free so that the bitmap is released through
    // FreeVideoBitMap, matching the allocator it came from.
    install(DISPADAPTER_VIDEOBITMAPS);
    free_bitmap(v);
    // Only the allocation and the free are logged: the attributes read in between are answered
    // without the adapter.
    const std::vector<std::string> want = {"video 7 flags 8", "free video"};
    EXPECT_EQ(calls, want);
    // an in-memory bitmap keeps the adapter's pixel format
    qmBitmap *m = alloc_bitmap(3, 1, 0, nullptr);
    EXPECT_EQ(bitmap_attr(m, 16), uintptr_t(PIXFMT_RGBA32));
    free_bitmap(m);
}

// When the adapter does not offer video bitmaps, the request is not refused: it becomes an
// ordinary adapter bitmap, attribute 13 reads 0, and it is freed through FreeBitMap.
TEST_F(Adapter, VideoRequestWithoutVideoBitmapsStaysWithTheAdapter) {
    install(DISPADAPTER_ALLBITMAPS);
    qmBitmap *bm = alloc_bitmap(4, 4, BMF_VIDEO, nullptr);
    ASSERT_NE(bm, nullptr);
    EXPECT_EQ(bitmap_attr(bm, 13), 0u);
    qmBitmapLock lock;
    ASSERT_TRUE(lock_bitmap(bm, 0, &lock));
    unlock_bitmap(&lock);
    free_bitmap(bm);
    const std::vector<std::string> want = {"alloc 0 4x4 clear 0", "lock ro 0", "unlock 4660", "free"};
    EXPECT_EQ(calls, want);
}

TEST_F(Adapter, OperationsWordAndVideoCaps) {
    info.dispextraflags = 0x9;
    info.dispbitmapflags = 0x21;
    install(DISPADAPTER_VIDEOBITMAPS | 0x2);
    EXPECT_EQ(gfx_adapter_operations(), 0x9u);
    // The argument is a mask of wanted capabilities. Asking for everything shows the full grant,
    // and asking for 0x8 alone returns only that bit.
    EXPECT_EQ(qmos_video_bitmap_caps(0xFFFF), 0x8u | 0x20 | 0x4 | 0x400);
    EXPECT_EQ(qmos_video_bitmap_caps(0x8), 0x8u);
    install(DISPADAPTER_ALLBITMAPS); // no video bitmaps: nothing is granted
    EXPECT_EQ(qmos_video_bitmap_caps(0xFFFF), 0u);
    gfx_install_display_adapter(nullptr);
    EXPECT_EQ(gfx_adapter_operations(), 0u);
    EXPECT_EQ(qmos_video_bitmap_caps(0xFFFF), 0u);
    // With no adapter there is no display format, and -1 marks this.
    EXPECT_EQ(qmos_display_pixfmt(), -1);
}

// An adapter with foreign code must not be called through its table. The allocation then fails
// instead of falling back to memory, and the empty log proves that no slot was entered.
TEST_F(Adapter, ForeignCodeGetsNoCalls) {
    info.codekind = QM_CODEKIND_FOREIGN;
    install(DISPADAPTER_ALLBITMAPS);
    EXPECT_EQ(alloc_bitmap(4, 4, 0, nullptr), nullptr);
    EXPECT_EQ(alloc_alpha(4, 4, 0, nullptr, 0), nullptr);
    EXPECT_TRUE(calls.empty());
}
