// The BMP reader on files built here (bit depths, colour tables, RLE8 with its end, delta and
// oversized codes, malformed headers) and the writer read back by our reader and by bmptopnm.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "codec_test_util.h"
#include "engine/errcodes.h"
#include "gfx/bitmap.h"
#include "media/image/image_codec.h"
#include "os/qmos.h"

using namespace codec_test;

namespace {

struct BmpSpec {
    int width = 1, height = 1, bits = 24;
    uint32_t compression = 0, colours_used = 0;
    std::vector<uint32_t> table; // 0x00RRGGBB
    Bytes data;                  // pixel rows exactly as stored
    int file_size = -1;          // -1: the real size
};

Bytes make_bmp(const BmpSpec &s) {
    Bytes b{'B', 'M'};
    const uint32_t offset = uint32_t(54 + 4 * s.table.size());
    put_le32(b, uint32_t(s.file_size >= 0 ? s.file_size : int(offset + s.data.size())));
    put_le32(b, 0);
    put_le32(b, offset);
    put_le32(b, 40);
    put_le32(b, uint32_t(s.width));
    put_le32(b, uint32_t(s.height));
    put_le16(b, 1);
    put_le16(b, s.bits);
    put_le32(b, s.compression);
    put_le32(b, uint32_t(s.data.size()));
    put_le32(b, 2835);
    put_le32(b, 2835);
    put_le32(b, s.colours_used);
    put_le32(b, 0);
    for (uint32_t c : s.table)
        put_le32(b, c); // B, G, R, 0 in memory
    b.insert(b.end(), s.data.begin(), s.data.end());
    return b;
}

struct Decoded {
    int result = -1, width = 0, height = 0, depth = 0;
    void *pixels = nullptr;
    uint32_t *palette = nullptr;
    ~Decoded() {
        std::free(pixels);
        qmos_free(palette);
    }
    const uint32_t *words() const { return static_cast<const uint32_t *>(pixels); }
    const uint8_t *pens() const { return static_cast<const uint8_t *>(pixels); }
};

void decode(const Bytes &file, int flags, Decoded *d) {
    MemStream s(file);
    d->result = bmp_decode(s.get(), flags, &d->width, &d->height, &d->depth, &d->pixels, &d->palette);
}

TEST(BmpRead, TrueColourDepths) {
    { // 16 bits are 5-6-5: all ones give F8 FC F8, the low five bits pure blue
        BmpSpec s;
        s.width = 2, s.bits = 16, s.data = {0xFF, 0xFF, 0x1F, 0x00};
        Decoded d;
        decode(make_bmp(s), 0, &d);
        ASSERT_EQ(d.result, 0);
        EXPECT_EQ(d.words()[0], 0x00F8FCF8u);
        EXPECT_EQ(d.words()[1], 0x000000F8u);
    }
    { // 32 bits drop the fourth byte: alpha 0
        BmpSpec s;
        s.width = 1, s.bits = 32, s.data = {0x11, 0x22, 0x33, 0xFF};
        Decoded d;
        decode(make_bmp(s), 0, &d);
        ASSERT_EQ(d.result, 0);
        EXPECT_EQ(d.words()[0], 0x00332211u);
    }
    { // 24 bits, bottom-up rows padded to 4 bytes
        BmpSpec s;
        s.width = 3, s.height = 2, s.bits = 24;
        s.data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0, 10, 11, 12, 13, 14, 15, 16, 17, 18, 0, 0, 0};
        Decoded d;
        decode(make_bmp(s), 0, &d);
        ASSERT_EQ(d.result, 0);
        const uint32_t want[6] = {0x0C0B0A, 0x0F0E0D, 0x121110, 0x030201, 0x060504, 0x090807};
        for (int i = 0; i < 6; i++)
            EXPECT_EQ(d.words()[i], want[i]) << i;
    }
}

TEST(BmpRead, PalettePicturesAndTables) {
    BmpSpec s;
    s.width = 5, s.bits = 4, s.colours_used = 12;
    for (uint32_t i = 0; i < 12; i++)
        s.table.push_back(0x010203 * (i + 1));
    s.data = {0x01, 0xB2, 0xC0, 0x00}; // pens 0 1 11 2 12; pen 12 lies beyond the table's 12 entries
    {
        Decoded d;
        decode(make_bmp(s), IMGREAD_PALETTE | IMGREAD_PALETTE_COPY, &d);
        ASSERT_EQ(d.result, 0);
        EXPECT_EQ(d.depth, 4);
        EXPECT_EQ(Bytes(d.pens(), d.pens() + 5), (Bytes{0, 1, 11, 2, 12}));
        ASSERT_NE(d.palette, nullptr);
        EXPECT_EQ(d.palette[11], 0x010203u * 12);
        EXPECT_EQ(d.palette[12], 0u);
        EXPECT_EQ(d.palette[255], 0u);
    }
    {
        Decoded d;
        decode(make_bmp(s), 0, &d);
        ASSERT_EQ(d.result, 0);
        EXPECT_EQ(d.words()[2], 0x010203u * 12);
        EXPECT_EQ(d.words()[4], 0u);
        EXPECT_EQ(d.palette, nullptr);
    }
    { // colours used 0 with 8 bits reads 256 entries; palette only reads no pixels
        BmpSpec e;
        e.width = 1, e.bits = 8;
        for (uint32_t i = 0; i < 256; i++)
            e.table.push_back(i << 8);
        e.data = {200, 0, 0, 0};
        Decoded d;
        decode(make_bmp(e), IMGREAD_PALETTE | IMGREAD_PALETTE_COPY | IMGREAD_PALETTE_ONLY, &d);
        ASSERT_EQ(d.result, 0);
        EXPECT_EQ(d.pixels, nullptr);
        ASSERT_NE(d.palette, nullptr);
        EXPECT_EQ(d.palette[255], 0xFF00u);
    }
    { // 1 bit, a row of 9 pixels takes 2 bytes padded to 4
        BmpSpec e;
        e.width = 9, e.bits = 1, e.table = {0x000000, 0xFFFFFF};
        e.data = {0xA5, 0x80, 0, 0};
        Decoded d;
        decode(make_bmp(e), IMGREAD_PALETTE, &d);
        ASSERT_EQ(d.result, 0);
        EXPECT_EQ(Bytes(d.pens(), d.pens() + 9), (Bytes{1, 0, 1, 0, 0, 1, 0, 1, 1}));
    }
}

TEST(BmpRead, Rle8) {
    auto rle = [](int width, int height, Bytes codes) {
        BmpSpec s;
        s.width = width, s.height = height, s.bits = 8, s.compression = 1;
        for (uint32_t i = 0; i < 256; i++)
            s.table.push_back(i);
        s.data = std::move(codes);
        return make_bmp(s);
    };
    { // end of bitmap after three of ten rows: the seven others are pen 0
        Decoded d;
        decode(rle(4, 10, {4, 7, 0, 0, 4, 8, 0, 0, 2, 9, 0, 1}), IMGREAD_PALETTE, &d);
        ASSERT_EQ(d.result, 0);
        const uint8_t *p = d.pens();
        EXPECT_EQ(Bytes(p + 36, p + 40), (Bytes{7, 7, 7, 7}));
        EXPECT_EQ(Bytes(p + 32, p + 36), (Bytes{8, 8, 8, 8}));
        EXPECT_EQ(Bytes(p + 28, p + 32), (Bytes{9, 9, 0, 0}));
        for (int i = 0; i < 28; i++)
            ASSERT_EQ(p[i], 0) << i;
    }
    { // absolute run with its pad byte, a delta that keeps the row and skips pixels and rows
        Decoded d;
        decode(rle(4, 4, {0, 3, 1, 2, 3, 0, 0, 2, 0, 2, 1, 5, 0, 1}), IMGREAD_PALETTE, &d);
        ASSERT_EQ(d.result, 0);
        const uint8_t *p = d.pens();
        EXPECT_EQ(Bytes(p + 12, p + 16), (Bytes{1, 2, 3, 0})); // bottom row kept across the delta
        EXPECT_EQ(Bytes(p + 8, p + 12), (Bytes{0, 0, 0, 0}));  // the row passed over
        EXPECT_EQ(Bytes(p + 4, p + 8), (Bytes{0, 0, 0, 5}));   // x went on from 3
    }
    { // runs, absolute runs and deltas far beyond the picture stay inside it
        Decoded d;
        decode(
            rle(3, 2, {255, 1, 0, 0, 0, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 2, 200, 0, 7, 4, 0, 2, 0, 250}),
            IMGREAD_PALETTE, &d);
        ASSERT_EQ(d.result, 0);
        EXPECT_EQ(Bytes(d.pens(), d.pens() + 6), (Bytes{1, 2, 3, 1, 1, 1}));
    }
    { // the data ends inside a code
        Decoded d;
        decode(rle(4, 2, {4, 7, 0}), IMGREAD_PALETTE, &d);
        EXPECT_EQ(d.result, ERR_LOADPICTURE2);
    }
}

// RLE8 codes must be able to hold the picture they declare: rows they leave blank cost a 2-byte end of
// line each, so "00 01" alone (end of bitmap) is no 16384 x 16384 picture, nor one of 1000 x 1000.
TEST(BmpRead, Rle8CodesTooFewForTheirPictureAreRefused) {
    auto rle = [](int width, int height, Bytes codes) {
        BmpSpec s;
        s.width = width, s.height = height, s.bits = 8, s.compression = 1, s.colours_used = 2;
        s.table = {0x000000, 0xFFFFFF};
        s.data = std::move(codes);
        return make_bmp(s);
    };
    const Bytes hostile = rle(16384, 16384, {0, 1});
    ASSERT_EQ(hostile.size(), 64u);
    for (const Bytes &file : {hostile, rle(1000, 1000, {0, 1})})
        for (int flags : {0, int(IMGREAD_PALETTE)}) {
            Decoded d;
            decode(file, flags, &d);
            EXPECT_EQ(d.result, ERR_LOADPICTURE2) << d.width;
            EXPECT_EQ(d.pixels, nullptr);
        }
    // 2,000 rows of 32,767 pixels, each left blank by an end of line, then the end of bitmap
    Bytes blank;
    for (int y = 0; y < 2000; y++)
        blank.insert(blank.end(), {0, 0});
    blank.insert(blank.end(), {0, 1});
    Decoded d;
    decode(rle(32767, 2000, blank), IMGREAD_PALETTE, &d);
    ASSERT_EQ(d.result, 0);
    EXPECT_EQ(d.pens()[size_t(32767) * 2000 - 1], 0);
}

TEST(BmpRead, MalformedFiles) {
    BmpSpec good;
    good.width = 2, good.height = 2, good.bits = 24, good.data = Bytes(16, 0x40);
    const Bytes ok = make_bmp(good);
    auto with = [&](auto change) {
        BmpSpec s = good;
        change(s);
        return make_bmp(s);
    };
    struct Case {
        const char *what;
        Bytes file;
        int flags, result;
    } cases[] = {
        {"one byte", {'B'}, 0, ERR_READ},
        {"not BM",
         [] {
             Bytes b(62, 0);
             b[0] = 'B', b[1] = 'N';
             return b;
         }(),
         0, ERR_LOADPICTURE2},
        {"header cut", Bytes(ok.begin(), ok.begin() + 30), 0, ERR_LOADPICTURE2},
        {"rows cut", Bytes(ok.begin(), ok.end() - 1), 0, ERR_LOADPICTURE2},
        {"top-down", with([](BmpSpec &s) { s.height = -2; }), 0, ERR_LOADPICTURE2},
        {"zero width", with([](BmpSpec &s) { s.width = 0; }), 0, ERR_LOADPICTURE2},
        {"huge", with([](BmpSpec &s) { s.width = 40000; }), 0, ERR_LOADPICTURE2},
        {"2^28 pixels passed", with([](BmpSpec &s) { s.width = s.height = 16385; }), 0, ERR_LOADPICTURE2},
        {"2 bits", with([](BmpSpec &s) { s.bits = 2; }), 0, ERR_LOADPICTURE2},
        {"true colour as pens", ok, IMGREAD_PALETTE, ERR_NOPALETTE},
        {"table cut", with([](BmpSpec &s) { s.bits = 8, s.data.clear(); }), 0, ERR_LOADPICTURE2},
    };
    for (const Case &c : cases) {
        Decoded d;
        decode(c.file, c.flags, &d);
        EXPECT_EQ(d.result, c.result) << c.what;
        EXPECT_EQ(d.pixels, nullptr) << c.what;
    }
    Decoded probe; // the probe reports the height as stored
    decode(with([](BmpSpec &s) { s.height = -2; }), IMGREAD_PROBE, &probe);
    EXPECT_EQ(probe.result, 0);
    EXPECT_EQ(probe.height, -2);
    EXPECT_EQ(probe.depth, 24);
}

// --- writing ---

struct Chunky {
    qmBitmap *bm;
    explicit Chunky(int w, int h, const Bytes &pens) : bm(alloc_chunky(w, h, 1)) {
        uint8_t *base;
        int bpr;
        void *lock = lock_plane(bm, &base, &bpr, 1);
        for (int y = 0; y < h; y++)
            std::memcpy(base + size_t(y) * bpr, pens.data() + size_t(y) * w, size_t(w));
        unlock_plane(lock);
    }
    ~Chunky() { free_chunky(bm); }
};

TEST(BmpWrite, TrueColourReadsBack) {
    const Picture pic = gradient(3, 5);
    const std::string file = scratch("true.bmp");
    ASSERT_EQ(bmp_save(file.c_str(), pic.pixels.data(), 3, 5, nullptr, nullptr, 24), 0);
    const Bytes bytes = read_file(file);
    ASSERT_EQ(bytes.size(), 54u + 5 * 12 + 2); // stride 12; file size rounded up to 4
    EXPECT_EQ(bytes[28], 24);
    Decoded d;
    decode(bytes, 0, &d);
    ASSERT_EQ(d.result, 0);
    EXPECT_EQ(std::vector<uint32_t>(d.words(), d.words() + 15), pic.pixels);
    if (!have_tool("bmptopnm")) GTEST_SKIP() << "netpbm missing";
    Picture back;
    ASSERT_TRUE(run_to_ppm("bmptopnm " + file, &back));
    EXPECT_EQ(back.pixels, pic.pixels);
}

TEST(BmpWrite, PenPicturesAtEachDepth) {
    const int w = 7, h = 3;
    for (int depth : {1, 3, 8}) {
        Bytes pens(size_t(w) * h);
        for (size_t i = 0; i < pens.size(); i++)
            pens[i] = uint8_t((i * 5 + 1) % (1u << depth));
        std::vector<uint32_t> palette(256);
        for (int i = 0; i < 256; i++)
            palette[size_t(i)] = 0xFF000000u | uint32_t(i * 0x010307);
        Chunky chunky(w, h, pens);
        const std::string file = scratch("pens" + std::to_string(depth) + ".bmp");
        ASSERT_EQ(bmp_save(file.c_str(), nullptr, w, h, chunky.bm, palette.data(), depth), 0);
        const Bytes bytes = read_file(file);
        const int bits = depth == 1 ? 1 : depth <= 4 ? 4 : 8;
        EXPECT_EQ(bytes[28], bits);
        Decoded d;
        decode(bytes, IMGREAD_PALETTE | IMGREAD_PALETTE_COPY, &d);
        ASSERT_EQ(d.result, 0) << depth;
        EXPECT_EQ(Bytes(d.pens(), d.pens() + pens.size()), pens) << depth;
        for (int i = 0; i < (1 << bits); i++)
            EXPECT_EQ(d.palette[i], palette[size_t(i)] & 0xFFFFFF);
        if (!have_tool("bmptopnm")) continue;
        Picture back;
        ASSERT_TRUE(run_to_ppm("bmptopnm " + file + " | ppmtoppm", &back)) << depth;
        for (size_t i = 0; i < pens.size(); i++)
            ASSERT_EQ(back.pixels[i], palette[pens[i]] & 0xFFFFFF) << depth;
    }
    { // a 1-pixel 1-bit picture: a stride of 4 and a table of 2 entries
        Chunky one(1, 1, {1});
        const uint32_t palette[2] = {0, 0xFFFFFF};
        const std::string file = scratch("one.bmp");
        ASSERT_EQ(bmp_save(file.c_str(), nullptr, 1, 1, one.bm, palette, 1), 0);
        EXPECT_EQ(read_file(file).size(), 54u + 8 + 4 + 2);
    }
}

TEST(BmpWrite, Failures) {
    qmBitmap rgb{}; // not a plane: cannot be locked as pens
    rgb.kind = BMKIND_RGB;
    const uint32_t palette[256] = {};
    EXPECT_EQ(bmp_save(scratch("lock.bmp").c_str(), nullptr, 2, 2, &rgb, palette, 8), ERR_LOCKBMAP);
    const uint32_t px[4] = {};
    EXPECT_EQ(bmp_save("/nonexistent-dir/x.bmp", px, 2, 2, nullptr, nullptr, 24), ERR_WRITEFILE);
    if (access("/dev/full", W_OK) == 0) { // the writes are buffered: the close reports the loss
        EXPECT_EQ(bmp_save("/dev/full", px, 2, 2, nullptr, nullptr, 24), ERR_CLOSEFILE);
    }
}

} // namespace
