// Blit and fill primitives and pixel access: a recording display adapter checks the words and flags
// it receives and draws the same requests itself, so that the adapter path and the locked-kernel path
// can be compared pixel for pixel; clipping, tiling, mask modes, palette-pixel copies and the
// frame-rate limiter's timing with an injected clock.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gfx/blit.h"
#include "gfx/kernels.h"
#include "reference.h"

namespace {

// A bitmap as the fake adapter keeps it: one byte vector, with rows bpr bytes apart. get and put
// address four-byte pixels and copy them with memcpy, so the byte buffer is never read through a
// uint32_t pointer. Coordinates are not checked here, so callers must stay inside the bitmap.
struct Fake {
    int kind, w, h, bpr;
    std::vector<uint8_t> px;
    uint32_t get(int x, int y) const {
        uint32_t v;
        std::memcpy(&v, &px[size_t(y) * bpr + size_t(x) * 4], 4);
        return v;
    }
    void put(int x, int y, uint32_t v) { std::memcpy(&px[size_t(y) * bpr + size_t(x) * 4], &v, 4); }
    // Mask bits run from the top bit down: column 10 lies in byte 1 at shift 7 - 10 % 8 = 5, which
    // is bit 0x20.
    bool bit(int x, int y) const { return (px[size_t(y) * bpr + size_t(x) / 8] >> (7 - x % 8)) & 1; }
};

// One request as a slot function received it. blk is a copy of the words, so it can be checked
// after the call returns, but the pointers inside it still refer to the caller's objects. Requests
// other than blits leave blk zeroed.
struct Call {
    std::string what;
    qmAdapterBlit blk;
    uint32_t flags;
    uint32_t colour;
};
// The slot functions are plain functions without access to the fixture, so they share this list.
// SetUp empties it, and tests empty it again before a step whose calls they count.
std::vector<Call> calls;

void *f_alloc(int kind, int w, int h, int clear, const qmTagItem *) {
    // Mask rows are rounded up to 16-bit words: 20 columns give (20 + 15) / 16 * 2 = 4 bytes. RGB
    // rows take four bytes a pixel and other planes one.
    const int bpr = kind == BMKIND_RGB ? w * 4 : kind == BMKIND_MASK ? (w + 15) / 16 * 2 : w;
    auto *f = new Fake{kind, w, h, bpr, std::vector<uint8_t>(size_t(bpr) * h, clear ? 0 : 0)};
    return f;
}
// Both free slots lead here, so the pointer must come from the new in f_alloc. The Fakes that the
// video test keeps on its stack are never handed to a free function.
void f_free(void *b) {
    delete static_cast<Fake *>(b);
}
// Hands out a pointer straight into the vector, which is never resized, so f_unlock has nothing to
// write back. The row length is in pixels for RGB but in bytes for the other kinds. The bitmap
// itself serves as the lock token.
void *f_lock(void *b, int, qmPluginBitmapLock *out, void *) {
    auto *f = static_cast<Fake *>(b);
    *out = {f->px.data(),
            f->kind == BMKIND_RGB ? f->w : f->bpr,
            f->kind == BMKIND_RGB ? PIXFMT_ARGB32 : PIXFMT_LUT8,
            f->kind == BMKIND_RGB ? 4 : 1,
            f->w,
            f->h};
    return b;
}
void f_unlock(void *) {}
// Code 0 asks for the width and 1 for the height; every other code gets the bytes per row.
intptr_t f_attr(void *b, int code, void *) {
    auto *f = static_cast<Fake *>(b);
    return code == 0 ? f->w : code == 1 ? f->h : f->bpr;
}
// Records the request first and then draws it pixel by pixel with the reference blend, so that its
// result does not depend on the kernels it is compared with.
int f_blt(void *src, void *dst, const qmAdapterBlit *b, uint32_t flags, void *) {
    calls.push_back({"blt", *b, flags, 0});
    auto *s = static_cast<Fake *>(src), *d = static_cast<Fake *>(dst);
    for (int y = 0; y < b->height; y++)
        for (int x = 0; x < b->width; x++) {
            // Mask and alpha are looked up at the source position, not the target position: a blit
            // from 3,2 to 5,1 takes its first level from column 3 of row 2.
            const int sx = b->srcx + x, sy = b->srcy + y;
            if (b->mask && !static_cast<Fake *>(b->mask)->bit(sx, sy)) continue;
            uint32_t v = s->get(sx, sy);
            if (b->alpha) {
                const int a =
                    static_cast<Fake *>(b->alpha)->px[size_t(sy) * static_cast<Fake *>(b->alpha)->bpr + sx];
                const uint32_t o = d->get(b->dstx + x, b->dsty + y);
                // Level 255 keeps the source word as it is. Lower levels split both words into
                // channels, blend these and pack them again.
                if (a != 255) {
                    const ref::RGB sc = ref::rgb_of32(10, v), dc = ref::rgb_of32(10, o);
                    v = ref::pix32_of(10, {ref::blend(sc.r, dc.r, a), ref::blend(sc.g, dc.g, a),
                                           ref::blend(sc.b, dc.b, a)});
                }
            }
            d->put(b->dstx + x, b->dsty + y, v);
        }
    return 1;
}
// The recorded colour keeps its top byte for the tests to check, while the stored pixel drops it,
// so that the picture can be compared with one drawn by the kernels.
int f_fill(void *dst, int x, int y, int w, int h, uint32_t colour, uint32_t flags, void *) {
    calls.push_back({"fill", {}, flags, colour});
    for (int r = y; r < y + h; r++)
        for (int c = x; c < x + w; c++)
            static_cast<Fake *>(dst)->put(c, r, colour & 0xFFFFFF);
    return 1;
}
int f_pixel(void *dst, int x, int y, uint32_t colour, uint32_t flags) {
    calls.push_back({"pixel", {}, flags, colour});
    static_cast<Fake *>(dst)->put(x, y, colour & 0xFFFFFF);
    return 1;
}
// Draws nothing; method and value go into the text, so method 1 with value 1 is recorded as
// "method 1 1".
int f_method(void *, int method, intptr_t value) {
    calls.push_back({"method " + std::to_string(method) + " " + std::to_string(value), {}, 0, 0});
    return 1;
}
int f_line(void *dst, int x1, int y1, int x2, int y2, uint32_t colour, uint32_t flags) {
    calls.push_back({"line", {}, flags, colour});
    auto *f = static_cast<Fake *>(dst);
    // The callback drops points outside the bitmap because put does not check: a column past the
    // right edge would land in the next row.
    ref::thick_line(x1, y1, x2, y2, 1, INT64_MIN / 4, INT64_MAX / 4, [&](int64_t x, int64_t y) {
        if (x >= 0 && y >= 0 && x < f->w && y < f->h) f->put(int(x), int(y), colour & 0xFFFFFF);
    });
    return 1;
}

// The table holds its entries under one general function pointer type, so the compiler cannot
// check them. Each function's parameters and return type must match what the library casts the
// slot back to, or the call is undefined.
template <typename F> qmPluginFunc slot(F f) {
    return reinterpret_cast<qmPluginFunc>(f);
}

// Fills the slot table before each test but installs nothing; a test calls install with the flags
// it needs. The library is given the address of a member, so the adapter has to be removed before
// the fixture is destroyed.
struct Prims : testing::Test {
    qmPluginInfo info = {};
    void SetUp() override {
        calls.clear();
        info.AllocBitMap = slot(f_alloc);
        info.FreeBitMap = slot(f_free);
        info.FreeVideoBitMap = slot(f_free);
        info.LockBitMap = slot(f_lock);
        info.UnLockBitMap = slot(f_unlock);
        info.GetBitMapAttr = slot(f_attr);
        info.BltBitMap = slot(f_blt);
        info.RectFill = slot(f_fill);
        info.WritePixel = slot(f_pixel);
        info.Line = slot(f_line);
        info.DoVideoBitMapMethod = slot(f_method);
        info.disppixfmt = PIXFMT_ARGB32;
    }
    // Both words are set before the adapter is handed over. ops picks the drawing operations that
    // it takes for in-memory bitmaps: 0 leaves them to the kernels, and 0x3F sends all six
    // operations of the first test to the slots. A test may install again with other flags.
    void install(uint32_t flags, uint32_t ops) {
        info.dispadapterflags = flags;
        info.dispextraflags = ops;
        gfx_install_display_adapter(&info);
    }
    // Also runs after a failed ASSERT has left a test early. Without it the adapter would point
    // into a destroyed fixture, and gfx_output could keep the address of a test's local bitmap.
    void TearDown() override {
        gfx_install_display_adapter(nullptr);
        gfx_output = {};
    }
};

// Collects visible pixels only, row by row, so row padding and differing row lengths do not affect
// a comparison.
std::vector<uint32_t> pixels_of(qmBitmap *bm) {
    std::vector<uint32_t> out;
    for (int y = 0; y < bm->height; y++)
        for (int x = 0; x < bm->width; x++)
            out.push_back(read_bitmap_pixel(bm, x, y, 0));
    return out;
}

// Numbers are drawn per visible pixel, so the same seed gives the same picture whatever the row
// length. The top byte stays 0. A failed ASSERT leaves only this helper, not the calling test.
void fill_random(qmBitmap *bm, std::mt19937 &rng) {
    qmBitmapLock l;
    ASSERT_TRUE(lock_bitmap(bm, 0, &l));
    for (int y = 0; y < bm->height; y++)
        for (int x = 0; x < bm->width; x++)
            static_cast<uint32_t *>(l.base)[y * l.pixels_per_row + x] = rng() & 0xFFFFFF;
    unlock_bitmap(&l);
}

// Fills whole rows, padding included, with at least about a third of the bytes at 255, so that
// full levels occur beside partial ones. A byte uses one or two random numbers, so two runs get
// the same data only if their rows are equally long.
void fill_plane_random(qmBitmap *bm, std::mt19937 &rng) {
    uint8_t *base;
    int bpr;
    void *t = lock_plane(bm, &base, &bpr, 1);
    ASSERT_NE(t, nullptr);
    for (int i = 0; i < bpr * bm->height; i++)
        base[i] = (rng() % 3 == 0) ? 255 : uint8_t(rng());
    unlock_plane(t);
}

} // namespace

// Every primitive that an adapter can take over gives the same pixels through the adapter's own
// drawing as through the locked kernels; the adapter receives the words and flags of the interface.
TEST_F(Prims, AdapterAndKernelPathsGiveTheSamePixels) {
    // The order matters: the checks below treat every value up to ALPHA as a blit.
    enum Op { BLIT, MASKED, ALPHA, FILL, PIXEL, LINE };
    for (Op op : {BLIT, MASKED, ALPHA, FILL, PIXEL, LINE}) {
        std::vector<uint32_t> result[2];
        for (int path = 0; path < 2; path++) {
            // Path 0 has the same adapter with no drawing operations, so the bitmaps are allocated
            // alike on both paths and only the drawing differs.
            install(DISPADAPTER_ALLBITMAPS | DISPADAPTER_REALALPHA, path ? 0x3F : 0);
            calls.clear();
            // The seed starts afresh on each path, and the bitmaps are filled in the same order,
            // so both paths begin with identical pictures, mask and levels.
            std::mt19937 rng(11);
            qmBitmap *src = alloc_bitmap(20, 12, 0, nullptr), *dst = alloc_bitmap(24, 16, 0, nullptr);
            qmBitmap *mask = alloc_mask(src, 20, 12, 1, nullptr, 0),
                     *alpha = alloc_alpha(20, 12, 1, nullptr, 0);
            ASSERT_TRUE(src && dst && mask && alpha);
            fill_random(src, rng);
            fill_random(dst, rng);
            fill_plane_random(mask, rng);
            fill_plane_random(alpha, rng);
            switch (op) {
            case BLIT: blit_bitmap(src, 3, 2, dst, 5, 1, 14, 9); break;
            case MASKED: blit_bitmap_masked(src, 3, 2, dst, 5, 1, 14, 9, mask); break;
            case ALPHA: blit_bitmap_alpha(src, 3, 2, dst, 5, 1, 14, 9, alpha); break;
            case FILL: fill_bitmap_rect(dst, 2, 3, 10, 5, 0x80112233); break;
            case PIXEL: write_pixel(dst, 7, 9, 0x00445566, 0); break;
            case LINE: draw_line_bitmap(dst, 1, 14, 22, 3, 0x00778899); break;
            }
            // Reading back goes through the lock slots, which record nothing, so the list still
            // holds just the operation under test.
            result[path] = pixels_of(dst);
            if (path == 0) {
                EXPECT_TRUE(calls.empty()) << op;
            } else {
                ASSERT_EQ(calls.size(), 1u) << op;
                const Call &c = calls[0];
                if (op <= ALPHA) {
                    EXPECT_EQ(c.flags, uint32_t(QM_BLT_DSTMEMORY)) << op;
                    // The rectangle fits both bitmaps, so its words must arrive unclipped: the
                    // source is used up to column 3 + 14 = 17 of 20 and the target up to 5 + 14 =
                    // 19 of 24.
                    EXPECT_EQ(c.blk.srcx, 3);
                    EXPECT_EQ(c.blk.srcy, 2);
                    EXPECT_EQ(c.blk.dstx, 5);
                    EXPECT_EQ(c.blk.dsty, 1);
                    EXPECT_EQ(c.blk.width, 14);
                    EXPECT_EQ(c.blk.height, 9);
                    // The adapter gets its own object from inside the library's bitmap, which is
                    // what f_blt casts to Fake. The pointer that an operation does not use must be
                    // null.
                    EXPECT_EQ(c.blk.mask, op == MASKED ? mask->inner : nullptr);
                    EXPECT_EQ(c.blk.alpha, op == ALPHA ? alpha->inner : nullptr);
                } else {
                    EXPECT_EQ(c.flags, uint32_t(QM_DRAW_ADAPTERBITMAP)) << op;
                }
                // a real-alpha adapter gets the top byte as alpha: $80 becomes $7F, none becomes $FF
                if (op == FILL) {
                    EXPECT_EQ(c.colour, 0x7F112233u);
                }
                if (op == PIXEL) {
                    EXPECT_EQ(c.colour, 0xFF445566u);
                }
            }
            free_image_parts(&src, &mask, &alpha, nullptr, nullptr);
            free_bitmap(dst);
        }
        EXPECT_EQ(result[0], result[1]) << "operation " << op;
    }
}

// The alpha blit over another bitmap's pixels gives what copying them into the target and blending
// there gives: in memory, through an adapter's locks, and through an adapter that draws both steps;
// under being the target itself or null is the plain alpha blit.
TEST_F(Prims, AlphaBlitOverAnotherBitmapEqualsCopyThenBlend) {
    // 0x05 sets bits 0 and 2, which give the adapter the plain and the alpha blit; the copy and
    // the blend then make two recorded calls. With ops 0 the adapter only lends its locks and
    // records none.
    struct Setup {
        bool adapter;
        uint32_t ops;
        size_t adapter_calls;
    } setups[] = {{false, 0, 0}, {true, 0, 0}, {true, 0x05, 2}};
    for (const Setup &c : setups)
        for (int which = 0; which < 3; which++) { // under: another bitmap, the target, null
            if (c.adapter)
                install(DISPADAPTER_ALLBITMAPS, c.ops);
            else
                gfx_install_display_adapter(nullptr);
            std::vector<uint32_t> result[2];
            // Round 0 runs the two separate steps and gives the expected picture; round 1 makes
            // the single combined call on identically seeded bitmaps.
            for (int fused = 0; fused < 2; fused++) {
                std::mt19937 rng(7);
                qmBitmap *src = alloc_bitmap(20, 12, 0, nullptr), *dst = alloc_bitmap(24, 16, 0, nullptr);
                qmBitmap *back = alloc_bitmap(24, 16, 0, nullptr),
                         *alpha = alloc_alpha(20, 12, 1, nullptr, 0);
                ASSERT_TRUE(src && dst && back && alpha);
                fill_random(src, rng);
                fill_random(dst, rng);
                fill_random(back, rng);
                fill_plane_random(alpha, rng);
                qmBitmap *under = which == 0 ? back : which == 1 ? dst : nullptr;
                calls.clear();
                if (fused) {
                    blit_bitmap_alpha_over(src, 3, 2, under, dst, 5, 1, 14, 9, alpha);
                    // When under is the target or null no copy is needed, so only the blend is
                    // left: 2 / 2 = 1 call, or 0 / 2 = 0 where the kernels draw.
                    EXPECT_EQ(calls.size(), which == 0 ? c.adapter_calls : c.adapter_calls / 2) << c.ops;
                } else {
                    // The pixels beneath are taken at the target position 5,1, not at the source
                    // position 3,2. With under equal to dst this copies the target onto itself and
                    // changes nothing.
                    if (under) blit_bitmap(under, 5, 1, dst, 5, 1, 14, 9);
                    blit_bitmap_alpha(src, 3, 2, dst, 5, 1, 14, 9, alpha);
                }
                result[fused] = pixels_of(dst);
                free_image_parts(&src, nullptr, &alpha, nullptr, nullptr);
                free_bitmap(dst);
                free_bitmap(back);
            }
            EXPECT_EQ(result[0], result[1])
                << "adapter " << c.adapter << " ops " << c.ops << " under " << which;
        }
}

TEST_F(Prims, VideoTargetsAndPaletteBlitsGoToTheAdapter) {
    // The operation word is 0 here, yet the blit and the fill below must both be recorded: for
    // video bitmaps the adapter draws without it.
    install(DISPADAPTER_VIDEOBITMAPS, 0);
    // Eight pixels of four bytes make rows of 32 bytes, and eight rows make the 256 bytes of each
    // vector.
    Fake vs{0, 8, 8, 32, std::vector<uint8_t>(256)}, vd{0, 8, 8, 32, std::vector<uint8_t>(256)};
    qmBitmap src = {BMKIND_RGB, &vs, 8, 8, 1, 0, 0, 0}, dst = {BMKIND_RGB, &vd, 8, 8, 1, 0, 0, 0};
    // With dst as the output, the flags of both calls must include the output-plane bit. The
    // structure holds the address of a local, so it has to be cleared before dst goes out of
    // scope.
    gfx_output = {&dst, 0, 28, 0};
    blit_bitmap(&src, 0, 0, &dst, 1, 1, 4, 4);
    fill_bitmap_rect(&dst, 0, 0, 2, 2, 0x40FF0000);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].flags,
              uint32_t(QM_BLT_SRCVIDEO | QM_BLT_DSTVIDEO | QM_BLT_OPAQUE | QM_BLT_OUTPUTPLANE));
    EXPECT_EQ(calls[1].flags, uint32_t(QM_DRAW_VIDEOBITMAP | QM_DRAW_OUTPUTPLANE));
    EXPECT_EQ(calls[1].colour, 0x40FF0000u); // no alpha conversion for a mask or alpha output
    // a video bitmap is prepared for drawing once; its transparency flag is left alone
    calls.clear();
    video_bitmap_begin_draw(&dst);
    video_bitmap_begin_draw(&dst);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].what, "method 1 1");
    EXPECT_EQ(bitmap_attr(&dst, 14), 0u);

    // palette pixels: only with the adapter's palette-blit flag; words 9, 17 and 18
    calls.clear();
    // Without an output set, the palette blit below must arrive without the output-plane flag.
    gfx_output = {};
    qmBitmap *pens = alloc_chunky(4, 4, 1);
    uint32_t palette[256] = {};
    blit_chunky_to_bitmap(pens, 0, 0, &dst, 0, 0, 4, 4, palette, 3, nullptr);
    EXPECT_TRUE(calls.empty());
    gfx_install_display_adapter(nullptr);
    free_chunky(pens);
    install(DISPADAPTER_VIDEOBITMAPS | DISPADAPTER_CHUNKYBLIT, 0);
    // The plane is allocated again under the new flags, so the next blit works on a plane made
    // while the palette-blit adapter was installed.
    pens = alloc_chunky(4, 4, 1);
    blit_chunky_to_bitmap(pens, 0, 0, &dst, 0, 0, 4, 4, palette, 3, nullptr);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].flags, uint32_t(QM_BLT_PALETTE | QM_BLT_DSTVIDEO));
    // This compares addresses: the caller's own table must reach the adapter, not a copy of it.
    EXPECT_EQ(calls[0].blk.palette, palette);
    EXPECT_EQ(calls[0].blk.transparentpen, 3);
    gfx_install_display_adapter(nullptr);
    free_chunky(pens);
}

// Adapters read this block by position, so moving a field would break them. Word 5 lies at 5 * 4 =
// 20 and word 8 at 32. Pointers need eight-byte alignment, which puts mask at 40 rather than 36,
// and three pointer-sized words later anchorx is at 40 + 3 * 8 = 64. The offsets hold only where
// pointers have eight bytes.
TEST(AdapterBlock, WordsKeepTheirPlaces) {
    EXPECT_EQ(offsetof(qmAdapterBlit, height), 20u);
    EXPECT_EQ(offsetof(qmAdapterBlit, smooth), 32u);
    EXPECT_EQ(sizeof(void *), 8u);
    EXPECT_EQ(offsetof(qmAdapterBlit, mask), 40u); // pointer-sized from word 9 on
    EXPECT_EQ(offsetof(qmAdapterBlit, anchorx), 64u);
}

// The top byte counts transparency, so alpha is 255 minus it: 0x40 becomes 0xBF and 0xFF becomes
// 0. The three colour bytes pass through unchanged.
TEST(AdapterColour, TopByteBecomesAlpha) {
    const struct {
        uint32_t in, out;
    } cases[] = {{0x00FF0000, 0xFFFF0000},
                 {0x40FF0000, 0xBFFF0000},
                 {0x80112233, 0x7F112233},
                 {0xFF000001, 0x00000001}};
    for (const auto &c : cases)
        EXPECT_EQ(adapter_color(c.in, 1), c.out) << std::hex << c.in;
    EXPECT_EQ(adapter_color(0x40FF0000, 0), 0x40FF0000u); // no adapter with real alpha: unchanged
}

TEST(Clip, BothSidesOfSourceAndTarget) {
    // In the last row target x plus width is 4000000000, which does not fit a 32-bit int. A
    // wrapped sum could look like a visible rectangle, so the expected width is 0.
    const struct {
        int sx, sy, dx, dy, w, h;
        int want_sx, want_sy, want_dx, want_dy, want_w, want_h;
    } cases[] = {
        {0, 0, -5, 0, 20, 4, 5, 0, 0, 0, 15, 4},    // target x -5
        {-3, -2, 4, 4, 10, 10, 0, 0, 7, 6, 7, 8},   // source left of and above its bitmap
        {0, 0, -30, 0, 100, 1, 30, 0, 0, 0, 70, 1}, // width 100 at target x -30
        {90, 0, 0, 0, 50, 1, 90, 0, 0, 0, 10, 1},   // the source holds 10 more
        {0, 0, 75, 0, 50, 1, 0, 0, 75, 0, 5, 1},    // the target holds 5 more
        {0, 0, 2000000000, 0, 2000000000, 1, 0, 0, 2000000000, 0, 0, 1},
    };
    for (const auto &c : cases) {
        int sx = c.sx, sy = c.sy, dx = c.dx, dy = c.dy, w = c.w, h = c.h;
        // The source is 100 by 20 and the target 80 by 20. Cutting one side moves the other by the
        // same amount: source x -3 becomes 0, target x goes from 4 to 7 and the width from 10 to
        // 7.
        clip_blit_rect(nullptr, &sx, &sy, &dx, &dy, &w, &h, 100, 20, 80, 20, 0);
        EXPECT_EQ(w, c.want_w) << c.sx << " " << c.dx;
        EXPECT_EQ(h, c.want_h);
        // An empty rectangle draws nothing, so its positions are left unchecked.
        if (w > 0) {
            EXPECT_EQ(sx, c.want_sx);
            EXPECT_EQ(sy, c.want_sy);
            EXPECT_EQ(dx, c.want_dx);
            EXPECT_EQ(dy, c.want_dy);
        }
    }
    // a region moves the limits
    const qmClipRect region = {10, 10, 5, 5};
    int sx = 0, sy = 0, dx = 8, dy = 12, w = 10, h = 10;
    clip_blit_rect(&region, &sx, &sy, &dx, &dy, &w, &h, 100, 100, 100, 100, 1);
    EXPECT_EQ(sx, 2);
    EXPECT_EQ(dx, 10);
    EXPECT_EQ(w, 5);
    EXPECT_EQ(sy, 0);
    EXPECT_EQ(h, 3);

    // the width-100 case drawn: source columns 30 to 99 land on target columns 0 to 69
    qmBitmap *s = alloc_chunky(100, 1, 1), *d = alloc_chunky(80, 1, 1);
    uint8_t *sb, *db;
    int sbpr, dbpr;
    void *ts = lock_plane(s, &sb, &sbpr, 1);
    // Values start at 1, so a 0 in the target can only be a column that was not written. Target
    // column 0 takes source column 30, whose value is 31.
    for (int i = 0; i < 100; i++)
        sb[i] = uint8_t(i + 1);
    unlock_plane(ts);
    blit_plane_clipped(s, 0, 0, d, -30, 0, 100, 1, 100, 1, 80, 1, 0, 0);
    blit_plane_clipped(s, -200, 0, d, 0, 0, 100, 1, 100, 1, 80, 1, 0, 0); // entirely left of the source
    void *td = lock_plane(d, &db, &dbpr, 0);
    for (int i = 0; i < 80; i++)
        EXPECT_EQ(db[i], i < 70 ? i + 31 : 0) << i;
    unlock_plane(td);
    free_chunky(s);
    free_chunky(d);
}

TEST(Tile, PiecesStartByTrueModulo) {
    std::vector<uint32_t> tex(16 * 4);
    // Every texel holds its own index, so an output word tells which row and column it came from.
    for (int i = 0; i < 16 * 4; i++)
        tex[size_t(i)] = uint32_t(i);
    const struct {
        int start_x, start_y, tile_w;
    } cases[] = {{-1, 0, 16}, {16, 0, 16}, {-16, 0, 16}, {-33, -5, 16}, {5, 9, 16}, {0, 0, 0}, {0, 0, -4}};
    for (const auto &c : cases) {
        // The filler lies outside the texel values 0 to 63, so untouched pixels can be told from
        // tiled ones.
        std::vector<uint32_t> out(40 * 6, 0xDEAD);
        qmTileJob j = {};
        j.target = out.data(), j.width = 40, j.height = 6, j.texture = tex.data(), j.texture_ppr = 16;
        j.start_x = c.start_x, j.start_y = c.start_y, j.tile_width = c.tile_w, j.tile_height = 4, j.raw = 1;
        tile_texture(&j);
        for (int y = 0; y < 6; y++)
            for (int x = 0; x < 40; x++) {
                // A tile width of 0 cannot be used as a divisor, so both it and a negative width
                // must leave the target untouched.
                if (c.tile_w <= 0) {
                    ASSERT_EQ(out[size_t(y) * 40 + x], 0xDEADu);
                    continue;
                }
                // The C++ remainder keeps the sign of the dividend, hence the added size and
                // second remainder. For start -33,-5 the first pixel has -33 % 16 = -1, giving
                // column 15, and -5 % 4 = -1, giving row 3: texel 3 * 16 + 15 = 63.
                const int tx = (((c.start_x + x) % 16) + 16) % 16, ty = (((c.start_y + y) % 4) + 4) % 4;
                ASSERT_EQ(out[size_t(y) * 40 + x], uint32_t(ty * 16 + tx))
                    << c.start_x << " at " << x << "," << y;
            }
    }
}

// Palette pixels tiled into palette pixels: the job has a target plane and no RGB target.
TEST(Tile, PensIntoAPlane) {
    qmBitmap *tex = alloc_chunky(3, 2, 1), *out = alloc_chunky(7, 3, 1);
    fill_plane_rect(tex, 0, 0, 3, 1, 4);
    // This overlaps the first fill: columns 1 and 2 of both rows become 9, column 0 of row 0 keeps
    // 4, and column 0 of row 1 was never filled and stays 0.
    fill_plane_rect(tex, 1, 0, 2, 2, 9);
    const uint8_t pens[2][3] = {{4, 9, 9}, {0, 9, 9}};
    qmTileJob j = {};
    j.target_plane = out, j.width = 7, j.height = 3, j.texture_pens = tex;
    // Output starts at texture column 2, row 1, so its first row reads 9, 0, 9, 9, 0 and so on.
    j.start_x = 2, j.start_y = 1, j.tile_width = 3, j.tile_height = 2;
    tile_texture(&j);
    uint8_t *base = nullptr;
    int bpr = 0;
    void *token = lock_plane(out, &base, &bpr, 0);
    ASSERT_NE(token, nullptr);
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 7; x++)
            EXPECT_EQ(base[y * bpr + x], pens[(y + 1) % 2][(x + 2) % 3]) << x << "," << y;
    unlock_plane(token);
    free_chunky(tex);
    free_chunky(out);
}

TEST(MaskModes, FillsBlitsAndPixels) {
    // 0 visible, 1 invisible, 2 vanilla copy, 3 xor, 4 and, 5 or, 6 nothing; the target byte starts
    // 0b11001100 and the source 0b10101010
    const struct {
        int mode;
        uint8_t fill, blit;
    } cases[] = {{0, 0xFF, 0xEE}, {1, 0x00, 0x44}, {2, 0xFF, 0xAA}, {3, 0x33, 0x66},
                 {4, 0xCC, 0x88}, {5, 0xFF, 0xEE}, {6, 0xCC, 0xCC}};
    for (const auto &c : cases) {
        qmBitmap *m = alloc_mask(nullptr, 8, 1, 1, nullptr, 0), *s = alloc_mask(nullptr, 8, 1, 1, nullptr, 0);
        uint8_t *mb, *sb;
        int bpr;
        // Both planes stay locked during the operations, so mb shows every result directly.
        void *tm = lock_plane(m, &mb, &bpr, 1), *ts = lock_plane(s, &sb, &bpr, 1);
        mb[0] = 0xCC, sb[0] = 0xAA;
        fill_mask_rect(m, 0, 0, 8, 1, c.mode);
        EXPECT_EQ(mb[0], c.fill) << "fill " << c.mode;
        mb[0] = 0xCC;
        blit_mask(s, 0, 0, m, 0, 0, 8, 1, c.mode, nullptr, 0);
        EXPECT_EQ(mb[0], c.blit) << "blit " << c.mode;
        mb[0] = 0xCC;
        for (int x = 0; x < 8; x++)
            write_pixel(m, x, 0, uint32_t(c.mode), 1);
        EXPECT_EQ(mb[0], c.fill) << "write_pixel " << c.mode; // every pixel once: as a fill
        // Column 0 is the top bit of the byte, hence the shift by 7.
        EXPECT_EQ(read_bitmap_pixel(m, 0, 0, 1), uint32_t(c.fill >> 7));
        unlock_plane(tm), unlock_plane(ts);
        free_mask(m), free_mask(s);
    }
}

TEST(PalettePixels, ChunkyToChunkyAndAlphaTargets) {
    qmBitmap *src = alloc_chunky(4, 1, 1), *dst = alloc_chunky(4, 1, 1),
             *alpha = alloc_alpha(4, 1, 1, nullptr, 0);
    uint8_t *sb, *db, *ab;
    int bpr;
    void *ts = lock_plane(src, &sb, &bpr, 1), *td = lock_plane(dst, &db, &bpr, 1),
         *ta = lock_plane(alpha, &ab, &bpr, 1);
    const uint8_t pens[4] = {1, 2, 7, 3};
    std::memcpy(sb, pens, 4);
    uint32_t pal_a[256] = {}, pal_b[256] = {};
    // One differing entry is enough to make the palettes unequal, even though pen 5 does not occur
    // in the source.
    pal_b[5] = 1;
    int out_pen = 0;
    // unset alpha intensity writes 255 where the source is not the transparent pen
    gfx_alpha_intensity = -1;
    draw_chunky_to_chunky(src, 0, 0, alpha, 0, 0, 4, 1, pal_a, pal_a, 8, 7, 1, PALETTEMODE_PEN, 0, nullptr,
                          &out_pen);
    EXPECT_EQ(out_pen, 7);
    EXPECT_EQ(std::vector<uint8_t>(ab, ab + 4), (std::vector<uint8_t>{255, 255, 0, 255}));
    // With an intensity set, that value is written instead of 255. A transparent pen of -1
    // excludes nothing, so the column with pen 7 gets 90 as well.
    gfx_alpha_intensity = 90;
    draw_chunky_to_chunky(src, 0, 0, alpha, 0, 0, 4, 1, pal_a, pal_a, 8, -1, 1, PALETTEMODE_PEN, 0, nullptr,
                          nullptr);
    EXPECT_EQ(std::vector<uint8_t>(ab, ab + 4), (std::vector<uint8_t>{90, 90, 90, 90}));
    gfx_alpha_intensity = -1;
    // pen mode copies, skipping the transparent pen; identical palettes copy in remap mode; other
    // palettes go to the remapper, and with its slot empty nothing is drawn
    draw_chunky_to_chunky(src, 0, 0, dst, 0, 0, 4, 1, pal_a, pal_b, 8, 2, 0, PALETTEMODE_PEN, 0, nullptr,
                          nullptr);
    // Column 1 holds pen 2, the transparent one, so it keeps the 0 it had before.
    EXPECT_EQ(std::vector<uint8_t>(db, db + 4), (std::vector<uint8_t>{1, 0, 7, 3}));
    std::memset(db, 0, 4);
    draw_chunky_to_chunky(src, 0, 0, dst, 0, 0, 4, 1, pal_a, pal_a, 8, -1, 0, PALETTEMODE_REMAP, 0, nullptr,
                          nullptr);
    EXPECT_EQ(std::vector<uint8_t>(db, db + 4), (std::vector<uint8_t>{1, 2, 7, 3}));
    std::memset(db, 0, 4);
    draw_chunky_to_chunky(src, 0, 0, dst, 0, 0, 4, 1, pal_a, pal_b, 8, -1, 0, PALETTEMODE_REMAP, 0, nullptr,
                          nullptr);
    EXPECT_EQ(std::vector<uint8_t>(db, db + 4), (std::vector<uint8_t>{0, 0, 0, 0}));
    // A lambda converts to a plain function pointer only if it captures nothing; a static local
    // can be used in it without a capture. It keeps its value between runs of the test, so it is
    // reset before use.
    static int remapped;
    remapped = 0;
    gfx_remap_service = [](const qmRemapRequest *r) {
        remapped = r->width;
        return 0;
    };
    draw_chunky_to_chunky(src, 0, 0, dst, 0, 0, 4, 1, pal_a, pal_b, 8, -1, 0, PALETTEMODE_REMAP, 0, nullptr,
                          nullptr);
    EXPECT_EQ(remapped, 4);
    // The service is global, so a handler left in place would also run for later tests.
    gfx_remap_service = nullptr;
    // with a mask, pixels under clear bits keep their value
    qmBitmap *mask = alloc_mask(nullptr, 4, 1, 1, nullptr, 0);
    uint8_t *mb;
    void *tm = lock_plane(mask, &mb, &bpr, 1);
    mb[0] = 0xA0; // columns 0 and 2
    std::memset(db, 9, 4);
    draw_chunky_to_chunky(src, 0, 0, dst, 0, 0, 4, 1, pal_a, pal_a, 8, -1, 0, PALETTEMODE_PEN, 0, mask,
                          nullptr);
    EXPECT_EQ(std::vector<uint8_t>(db, db + 4), (std::vector<uint8_t>{1, 9, 7, 9}));
    unlock_plane(tm), unlock_plane(ts), unlock_plane(td), unlock_plane(ta);
    free_mask(mask), free_chunky(src), free_chunky(dst), free_alpha(alpha);
}

namespace {
// Time in whole microseconds, moved only by the test and by fake_sleep. It starts at 1000 seconds,
// so a zeroed last time lies far in the past and the first call has nothing to wait for.
struct FakeClock {
    int64_t now_us = 1000000000;
    std::vector<int> sleeps;
};
void fake_now(void *u, qmos_timeval *tv) {
    auto *c = static_cast<FakeClock *>(u);
    tv->seconds = unsigned(c->now_us / 1000000), tv->microseconds = unsigned(c->now_us % 1000000);
}
// Sleeping must advance the clock, or the limiter would see no time pass while it waits.
void fake_sleep(void *u, int ms) {
    auto *c = static_cast<FakeClock *>(u);
    c->sleeps.push_back(ms);
    c->now_us += int64_t(ms) * 1000;
}
} // namespace

TEST(Limiter, SleepsTheRestOfTheFrame) {
    FakeClock clock;
    const qmLimiterClock lc = {fake_now, fake_sleep, &clock};
    gfx_set_limiter_clock(&lc);
    // 50 frames a second make a frame of 20 ms. After 5 ms of work the limiter has 15 ms left to
    // sleep; after 25 ms the frame is already over and no sleep is added.
    gfx_set_fps_limit(50);
    qmos_timeval last = {};
    limit_fps_timing(&last); // the first call after a long pause does not sleep
    EXPECT_TRUE(clock.sleeps.empty());
    clock.now_us += 5000;
    limit_fps_timing(&last);
    ASSERT_EQ(clock.sleeps.size(), 1u);
    EXPECT_EQ(clock.sleeps[0], 15);
    clock.now_us += 25000;
    limit_fps_timing(&last);
    EXPECT_EQ(clock.sleeps.size(), 1u);
    clock.now_us += 20000; // exactly one frame: no sleep
    limit_fps_timing(&last);
    EXPECT_EQ(clock.sleeps.size(), 1u);
    // Zero and negative limits are replaced by 60 rather than kept, as a limit of 0 has no frame
    // length.
    gfx_set_fps_limit(0);
    EXPECT_EQ(gfx_fps_limit(), 60);
    gfx_set_fps_limit(-3);
    EXPECT_EQ(gfx_fps_limit(), 60);
    // lc and clock are locals, so the limiter must not keep using them once the test ends.
    gfx_set_limiter_clock(nullptr);
}

TEST(PixelAccess, WritesReadsAndRawFills) {
    const int formats[] = {PIXFMT_RGB15,  PIXFMT_BGR16_SWAPPED, PIXFMT_ARGB32,
                           PIXFMT_BGRA32, PIXFMT_RGBA32,        PIXFMT_ABGR32};
    for (int f : formats) {
        std::vector<uint32_t> buf(8 * 4, 0);
        const int bpp = pixfmt_bytes(f);
        // A row is 32 bytes in every format: 8 pixels of four bytes or 16 of two.
        const int ppr = 8 * 4 / bpp;
        fill_pixels_rect(buf.data(), 1, 1, 3, 2, 0xFF804020, 255, ppr, f);
        // The first fill covers columns 1 to 3 of rows 1 and 2, this one columns 2 to 4 of row 1.
        // So 1,2 shows the first alone, 2,1 the blend of both, 4,1 the second over 0, and 5,1
        // neither.
        fill_pixels_rect(buf.data(), 2, 1, 3, 1, 0x00FFFFFF, 128, ppr, f);
        qmBitmapLock l = {};
        l.base = buf.data(), l.pixfmt = f, l.bytes_per_pixel = bpp, l.pixels_per_row = ppr;
        // The expected colour makes the round trip through the format, so the bits lost in 16-bit
        // pixels are missing from both sides.
        const uint32_t full = pixel_to_rgb(rgb_to_pixel(0x804020, f, 0), f, 0);
        EXPECT_EQ(read_pixel(&l, 1, 2), full) << f;
        EXPECT_EQ(read_pixel(&l, 0, 0), 0u) << f;
        // level 128 blends the colour over the pixel: d + floor((s - d) * 128 / 256) on the format's fields
        const uint32_t got = read_pixel(&l, 2, 1);
        if (bpp == 4) {
            EXPECT_EQ(got, uint32_t(ref::blend(255, 0x80, 128) << 16 | ref::blend(255, 0x40, 128) << 8 |
                                    ref::blend(255, 0x20, 128)))
                << f;
        }
        if (bpp == 4) {
            EXPECT_EQ(read_pixel(&l, 4, 1), 0x7F7F7Fu) << f; // blended over 0
        }
        EXPECT_EQ(read_pixel(&l, 5, 1), 0u) << f;
    }
    // write_pixel on an in-memory bitmap, and unsupported 24-bit pixels left alone by fills
    qmBitmap *bm = alloc_bitmap(4, 4, 0, nullptr);
    write_pixel(bm, 3, 2, 0xFF123456, 0);
    EXPECT_EQ(read_bitmap_pixel(bm, 3, 2, 0), 0x123456u);
    free_bitmap(bm);
    uint8_t rgb24[12] = {};
    // The colour is returned even though no pixel is written for this format.
    EXPECT_EQ(fill_pixels_rect(rgb24, 0, 0, 4, 1, 0x112233, 255, 4, PIXFMT_RGB24), 0x112233u);
    EXPECT_EQ(rgb24[0], 0);
}
