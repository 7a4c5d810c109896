// The GIF reader on files built here (composition, disposals, transparency, interlace, frames in any
// order, clipping, malformed data) and on files that netpbm's encoder compressed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "codec_test_util.h"
#include "lzw_code_writer.h"
#include "media/image/image_codec.h"
#include "os/qmos.h"

using namespace codec_test;

namespace {

constexpr int TRANSPARENCY = 0x2, PENS = 0x4, HEADER_ONLY = 0x80, PALETTE = 0x100, PALETTE_ONLY = 0x400,
              KEEP = 0x4000;

using CodeWriter = LzwCodeWriter;

// Every pixel as a literal code, with a clear code before the table would widen the codes.
Bytes lzw_literal(const Bytes &pens, int m) {
    CodeWriter w;
    const int clear = 1 << m, width = m + 1;
    int next_free = clear + 2;
    bool first = true;
    w.put(clear, width);
    for (uint8_t p : pens) {
        if (!first && next_free + 1 >= (1 << width)) {
            w.put(clear, width);
            next_free = clear + 2, first = true;
        }
        w.put(p, width);
        if (!first) next_free++;
        first = false;
    }
    w.put(clear + 1, width);
    Bytes out{uint8_t(m)};
    const Bytes b = w.blocks();
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// A flat frame as an encoder that never clears the table codes it: each code one pixel longer than the
// one before, up to the longest string the table holds, which then repeats (about 2,700 pixels a byte).
Bytes lzw_flat(int pen, int64_t count, int m) {
    CodeWriter w;
    const int clear = 1 << m;
    int width = m + 1, next_free = clear + 2, prev_len = 0;
    w.put(clear, width);
    for (int64_t left = count; left > 0;) {
        const bool adds = prev_len > 0 && next_free <= 4095; // the decoder's new entry: prev_len + 1 long
        const int64_t longest = prev_len == 0 ? 1 : adds ? prev_len + 1 : 4095 - clear;
        const int len = int(left < longest ? left : longest);
        w.put(len == 1 ? pen : clear + len, width); // entry clear + k holds k pixels
        if (adds && ++next_free >= (1 << width) && width < 12) width++;
        left -= len, prev_len = len;
    }
    w.put(clear + 1, width);
    Bytes out{uint8_t(m)};
    const Bytes b = w.blocks();
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

struct GifFile {
    Bytes b;
    GifFile(int w, int h, const std::vector<uint32_t> &global, int background = 0) {
        const char *sig = "GIF89a";
        b.assign(sig, sig + 6);
        put_le16(b, w), put_le16(b, h);
        int bits = 1;
        while ((1u << bits) < global.size())
            bits++;
        b.push_back(uint8_t(global.empty() ? 0 : 0x80 | (bits - 1)));
        b.push_back(uint8_t(background));
        b.push_back(0);
        table(global, bits);
    }
    void table(const std::vector<uint32_t> &colours, int bits) {
        if (colours.empty()) return;
        for (int i = 0; i < (1 << bits); i++) {
            const uint32_t c = size_t(i) < colours.size() ? colours[size_t(i)] : 0;
            b.push_back(uint8_t(c >> 16)), b.push_back(uint8_t(c >> 8)), b.push_back(uint8_t(c));
        }
    }
    GifFile &control(int disposal, int transparent = -1, int delay = 0, int reserved = 0) {
        b.insert(b.end(), {0x21, 0xF9, 4});
        b.push_back(uint8_t(reserved << 5 | disposal << 2 | (transparent >= 0 ? 1 : 0)));
        put_le16(b, delay);
        b.push_back(uint8_t(transparent >= 0 ? transparent : 0));
        b.push_back(0);
        return *this;
    }
    GifFile &comment(const char *text) {
        b.insert(b.end(), {0x21, 0xFE, uint8_t(std::strlen(text))});
        b.insert(b.end(), text, text + std::strlen(text));
        b.push_back(0);
        return *this;
    }
    GifFile &frame(int left, int top, int w, int h, const Bytes &pens, bool interlaced = false,
                   const std::vector<uint32_t> &local = {}, const Bytes *data = nullptr) {
        b.push_back(0x2C);
        put_le16(b, left), put_le16(b, top), put_le16(b, w), put_le16(b, h);
        int bits = 1;
        while ((1u << bits) < local.size())
            bits++;
        b.push_back(uint8_t((local.empty() ? 0 : 0x80 | (bits - 1)) | (interlaced ? 0x40 : 0)));
        table(local, bits);
        Bytes stored = pens;
        if (interlaced) { // rows in the order of the four passes
            stored.clear();
            for (int pass = 0; pass < 4; pass++) {
                static const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
                for (int y = start[pass]; y < h; y += step[pass])
                    stored.insert(stored.end(), pens.begin() + long(y) * w, pens.begin() + long(y + 1) * w);
            }
        }
        const Bytes lzw = data ? *data : lzw_literal(stored, 8);
        b.insert(b.end(), lzw.begin(), lzw.end());
        return *this;
    }
    Bytes done() const {
        Bytes out = b;
        out.push_back(0x3B);
        return out;
    }
};

struct Reader {
    MemStream stream;
    qmGifReader *r = nullptr;
    int width = -1, height = -1, bits = -1, frames = -1;
    Reader(const Bytes &file, int flags) : stream(file) {
        r = gif_reader_open(stream.get(), flags | KEEP, &width, &height, &bits, &frames);
    }
    ~Reader() { gif_reader_close(r); }
};

struct Frame {
    void *pixels = nullptr;
    uint32_t *palette = nullptr;
    int bits = -1, pen = -7;
    Frame(qmGifReader *r, int n) { pixels = gif_reader_load_frame(r, n, &palette, &bits, &pen); }
    ~Frame() {
        std::free(pixels);
        qmos_free(palette);
    }
    Bytes pens(size_t n) const {
        return pixels ? Bytes(static_cast<uint8_t *>(pixels), static_cast<uint8_t *>(pixels) + n) : Bytes();
    }
    std::vector<uint32_t> words(size_t n) const {
        const uint32_t *p = static_cast<const uint32_t *>(pixels);
        return p ? std::vector<uint32_t>(p, p + n) : std::vector<uint32_t>();
    }
};

const std::vector<uint32_t> palette16 = {0x000000, 0x102030, 0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00,
                                         0x00FFFF, 0xFF00FF, 0x808080, 0x404040, 0xC0C0C0, 0x800000,
                                         0x008000, 0x000080, 0x808000, 0xFFFFFF};

TEST(GifRead, StillPicture) {
    const Bytes pens = {1, 2, 3, 4, 5, 6};
    const Bytes file = GifFile(3, 2, palette16).frame(0, 0, 3, 2, pens).done();
    {
        Reader rd(file, PENS | PALETTE | TRANSPARENCY);
        ASSERT_NE(rd.r, nullptr);
        EXPECT_EQ(rd.width, 3);
        EXPECT_EQ(rd.height, 2);
        EXPECT_EQ(rd.bits, 4);
        EXPECT_EQ(rd.frames, 1);
        Frame f(rd.r, 0);
        EXPECT_EQ(f.pens(6), pens);
        ASSERT_NE(f.palette, nullptr);
        EXPECT_EQ(f.palette[5], palette16[5]);
        EXPECT_EQ(f.bits, 4);
        EXPECT_EQ(f.pen, -1);
        Frame beyond(rd.r, 1);
        EXPECT_EQ(beyond.pixels, nullptr);
    }
    {
        Reader rd(file, 0);
        Frame f(rd.r, 0);
        std::vector<uint32_t> want;
        for (uint8_t p : pens)
            want.push_back(0xFF000000u | palette16[p]);
        EXPECT_EQ(f.words(6), want);
        EXPECT_EQ(f.palette, nullptr);
    }
    { // header only: no reader, the facts filled, the stream closed by the reader
        MemStream s(file);
        int w = 0, h = 0, bits = 0, frames = -5;
        EXPECT_EQ(gif_reader_open(s.release(), HEADER_ONLY, &w, &h, &bits, &frames), nullptr);
        EXPECT_EQ(w, 3);
        EXPECT_EQ(h, 2);
        EXPECT_EQ(bits, 4);
    }
}

// Frame 0 covers the screen; frame 1 has a transparent pixel and disposal 2; frame 2 disposal 3;
// frame 3 draws one pixel; frame 4 (reserved bits: disposal above 7) stays.
Bytes composed_anim() {
    GifFile g(4, 4, palette16, 1);
    g.control(1, -1, 7).frame(0, 0, 4, 4, Bytes(16, 2));
    g.comment("hello").control(2, 0, 12).frame(1, 1, 2, 2, {3, 0, 3, 3});
    g.control(3).frame(0, 0, 1, 1, {4});
    g.frame(3, 3, 1, 1, {5});
    g.control(0, -1, 0, 7).frame(0, 3, 1, 1, {6});
    return g.done();
}

Bytes expected_canvas(int n) {
    Bytes c(16, 2);
    if (n == 1) {
        c[5] = 3, c[9] = 3, c[10] = 3;
        return c;
    }
    if (n >= 2) c[5] = c[6] = c[9] = c[10] = 0; // frame 1's rectangle filled with its transparent pen
    if (n == 2) c[0] = 4;
    if (n >= 3) c[15] = 5;
    if (n >= 4) c[12] = 6;
    return c;
}

TEST(GifRead, CompositionAndDisposals) {
    const Bytes file = composed_anim();
    Reader rd(file, PENS | TRANSPARENCY);
    ASSERT_NE(rd.r, nullptr);
    ASSERT_EQ(rd.frames, 5);
    for (int n = 0; n < 5; n++) {
        Frame f(rd.r, n);
        EXPECT_EQ(f.pens(16), expected_canvas(n)) << "frame " << n;
        EXPECT_EQ(f.pen, n == 1 ? 0 : -1) << n;
    }
    EXPECT_EQ(gif_reader_frame_delay(rd.r, 0), 70);
    EXPECT_EQ(gif_reader_frame_delay(rd.r, 1), 120);
    EXPECT_EQ(gif_reader_frame_delay(rd.r, 9), 0);

    Reader argb(file, TRANSPARENCY);
    for (int n = 0; n < 5; n++) {
        Frame f(argb.r, n);
        const auto got = f.words(16);
        const Bytes want = expected_canvas(n);
        ASSERT_EQ(got.size(), 16u);
        for (int i = 0; i < 16; i++) {
            // pixels that a disposal filled keep the table's alpha 0; drawn pixels have 0xFF
            const bool filled = n >= 2 && (i == 5 || i == 6 || i == 9 || i == 10);
            EXPECT_EQ(got[size_t(i)], palette16[want[size_t(i)]] | (filled ? 0 : 0xFF000000u))
                << n << " " << i;
        }
        EXPECT_EQ(f.pen, n == 1 ? -2 : -1);
    }
}

TEST(GifRead, FramesInAnyOrder) {
    // Frame 3 repaints the whole screen, so requests at or after it restart there.
    GifFile g(3, 3, palette16, 0);
    g.frame(0, 0, 3, 3, Bytes(9, 1));
    for (int i = 0; i < 6; i++) {
        if (i == 2)
            g.frame(0, 0, 3, 3, Bytes(9, 9));
        else
            g.frame(i % 3, i / 3, 1, 1, {uint8_t(10 + i)});
    }
    const Bytes file = g.done();
    std::vector<Bytes> sequential;
    {
        Reader rd(file, PENS);
        ASSERT_EQ(rd.frames, 7);
        for (int n = 0; n < 7; n++)
            sequential.push_back(Frame(rd.r, n).pens(9));
    }
    EXPECT_EQ(sequential[6], (Bytes{9, 9, 9, 13, 14, 15, 9, 9, 9}));
    Reader rd(file, PENS);
    for (int n : {5, 2, 6, 0, 4, 4, 1, 3, 6})
        EXPECT_EQ(Frame(rd.r, n).pens(9), sequential[size_t(n)]) << n;
}

// Frames lent on the reader's canvas equal the copies, in order and out of it, with lent and copied
// requests mixed: a lent frame's disposal is made before the frame after it, and dropped when the
// next request positions itself afresh.
TEST(GifRead, LentFramesEqualCopiedOnes) {
    const Bytes file = composed_anim();
    std::vector<std::vector<uint32_t>> copies;
    {
        Reader rd(file, TRANSPARENCY);
        for (int n = 0; n < 5; n++)
            copies.push_back(Frame(rd.r, n).words(16));
    }
    Reader rd(file, TRANSPARENCY);
    const int order[] = {0, 1, 2, 3, 4, 2, 3, 0, 1, 1, 2, 4, 3, 4, 0};
    for (int i = 0; i < int(std::size(order)); i++) {
        const int n = order[i];
        if (i % 3 == 1) {
            EXPECT_EQ(Frame(rd.r, n).words(16), copies[size_t(n)]) << "copied " << n << " at " << i;
            continue;
        }
        int pen = 7;
        const auto *px = static_cast<const uint32_t *>(gif_reader_view_frame(rd.r, n, &pen));
        ASSERT_NE(px, nullptr) << n;
        EXPECT_EQ(std::vector<uint32_t>(px, px + 16), copies[size_t(n)]) << "lent " << n << " at " << i;
        EXPECT_EQ(pen, n == 1 ? -2 : -1);
    }
    EXPECT_EQ(gif_reader_view_frame(rd.r, 5, nullptr), nullptr);
}

TEST(GifRead, InterlacedEqualsProgressive) {
    const int w = 5, h = 11; // every pass has rows
    Bytes pens(size_t(w) * h);
    for (size_t i = 0; i < pens.size(); i++)
        pens[i] = uint8_t(i % 16);
    const Bytes plain = GifFile(w, h, palette16).frame(0, 0, w, h, pens).done();
    const Bytes laced = GifFile(w, h, palette16).frame(0, 0, w, h, pens, true).done();
    Reader a(plain, PENS), b(laced, PENS);
    EXPECT_EQ(Frame(a.r, 0).pens(pens.size()), pens);
    EXPECT_EQ(Frame(b.r, 0).pens(pens.size()), pens);
}

TEST(GifRead, CanvasStartAndClipping) {
    { // a first frame with disposal 2 and a transparent pen starts from a canvas of that pen
        const Bytes file = GifFile(3, 1, palette16, 1).control(2, 7).frame(1, 0, 1, 1, {7}).done();
        Reader rd(file, PENS);
        EXPECT_EQ(Frame(rd.r, 0).pens(3), (Bytes{7, 7, 7}));
    }
    { // never drawn pixels show the background with alpha 0
        const Bytes file = GifFile(2, 1, palette16, 4).frame(1, 0, 1, 1, {5}).done();
        Reader rd(file, 0);
        EXPECT_EQ(Frame(rd.r, 0).words(2), (std::vector<uint32_t>{palette16[4], 0xFF000000u | palette16[5]}));
    }
    { // frames reaching beyond the screen, or starting left of it, are clipped
        Bytes big(16);
        for (size_t i = 0; i < 16; i++)
            big[i] = uint8_t(i);
        const Bytes file = GifFile(3, 3, palette16, 0)
                               .frame(1, 1, 4, 4, big)
                               .control(2)
                               .frame(0xFFFF, 0, 2, 2, {8, 9, 10, 11})
                               .frame(0, 0, 1, 1, {12})
                               .done();
        Reader rd(file, PENS);
        ASSERT_NE(rd.r, nullptr);
        EXPECT_EQ(Frame(rd.r, 0).pens(9), (Bytes{0, 0, 0, 0, 0, 1, 0, 4, 5}));
        EXPECT_EQ(Frame(rd.r, 1).pens(9), (Bytes{9, 0, 0, 11, 0, 1, 0, 4, 5}));
        EXPECT_EQ(Frame(rd.r, 2).pens(9), (Bytes{12, 0, 0, 0, 0, 1, 0, 4, 5}));
    }
}

TEST(GifRead, PaletteOnly) {
    std::vector<uint32_t> local(4, 0x123456);
    const Bytes file = GifFile(2, 2, palette16).frame(0, 0, 2, 2, {0, 1, 2, 3}, false, local).done();
    Reader rd(file, PENS | PALETTE | PALETTE_ONLY);
    ASSERT_NE(rd.r, nullptr);
    EXPECT_EQ(rd.frames, 0);
    Frame f(rd.r, 0);
    EXPECT_EQ(f.pixels, nullptr);
    ASSERT_NE(f.palette, nullptr);
    EXPECT_EQ(f.palette[3], 0x123456u);
    EXPECT_EQ(f.bits, 2);
    Frame again(rd.r, 0); // the same table on a second request
    ASSERT_NE(again.palette, nullptr);
    EXPECT_EQ(again.palette[3], 0x123456u);
}

TEST(GifRead, MalformedFiles) {
    auto codes = [](std::initializer_list<int> list, int width) {
        CodeWriter w;
        for (int c : list)
            w.put(c, width);
        Bytes out{8};
        const Bytes b = w.blocks();
        out.insert(out.end(), b.begin(), b.end());
        return out;
    };
    const Bytes after_clear = codes({256, 258, 1, 257}, 9); // a table code right after a clear
    const Bytes early_end = codes({256, 1, 257}, 9);        // the end code before the last pixel
    const Bytes huge_min = {9, 1, 0, 0};                    // minimum code size above 8
    const Bytes whole = lzw_literal(Bytes(4, 1), 8);
    const Bytes cut(whole.begin(), whole.begin() + 5);
    const Bytes good = GifFile(2, 2, palette16).frame(0, 0, 2, 2, {1, 2, 3, 4}).done();
    auto with_data = [](const Bytes &data) {
        return GifFile(2, 2, palette16).frame(0, 0, 2, 2, {}, false, {}, &data).done();
    };
    auto screen = [](int w, int h) { return GifFile(w, h, palette16).frame(0, 0, 1, 1, {1}).done(); };
    struct Case {
        const char *what;
        Bytes file;
        bool opens;
    } cases[] = {
        {"good", good, true},
        {"table code after a clear", with_data(after_clear), false},
        {"early end code", with_data(early_end), false},
        {"minimum code size 9", with_data(huge_min), false},
        {"data cut before the last pixel",
         [&] {
             Bytes b = with_data(cut);
             b.pop_back();
             return b;
         }(),
         false},
        {"zero screen", screen(0, 5), false},
        {"negative screen", screen(0x8000, 5), false},
        {"oversized screen", screen(32767, 32767), false},
        {"not a GIF", Bytes{'G', 'I', 'F', '8', '8', 'a', 1, 0, 1, 0, 0, 0, 0}, false},
        {"a sixth signature byte but a",
         [&] {
             Bytes b = good;
             b[5] = 'G';
             return b;
         }(),
         false},
        {"end behind 0x21",
         [&] {
             Bytes b(good.begin(), good.begin() + 13 + 48);
             b.push_back(0x21);
             return b;
         }(),
         false},
        {"descriptor cut",
         [&] {
             Bytes b(good.begin(), good.begin() + 13 + 48 + 4);
             return b;
         }(),
         false},
    };
    for (const Case &c : cases) {
        MemStream s(c.file);
        int w, h, bits, frames;
        qmGifReader *r =
            gif_reader_open(s.release(), PENS, &w, &h, &bits, &frames); // the reader closes the stream
        EXPECT_EQ(r != nullptr, c.opens) << c.what;
        gif_reader_close(r);
    }
}

// The canvas is the logical screen: one far larger than every frame of the file is refused when a
// frame is asked for, before anything of its size is allocated; up to 2^22 pixels any screen is taken,
// beyond that one 64 times the largest frame at most.
TEST(GifRead, ScreensFarLargerThanTheirFramesAreRefused) {
    struct Case {
        int screen_w, screen_h, frame_w, frame_h;
        bool loads;
    } cases[] = {
        {2048, 2048, 1, 1, true},   {2049, 2048, 1, 1, false},
        {4096, 2048, 256, 512, true}, {4096, 2048, 255, 512, false},
    };
    for (const Case &c : cases) {
        const Bytes file = GifFile(c.screen_w, c.screen_h, palette16)
                               .frame(0, 0, c.frame_w, c.frame_h, Bytes(size_t(c.frame_w) * c.frame_h, 1))
                               .done();
        Reader g(file, PENS);
        ASSERT_NE(g.r, nullptr) << c.screen_w << " " << c.frame_w;
        void *pixels = gif_reader_load_frame(g.r, 0, nullptr, nullptr, nullptr);
        EXPECT_EQ(pixels != nullptr, c.loads) << c.screen_w << " " << c.frame_w;
        std::free(pixels);
    }
    // 17,993 x 14,648 (a gigabyte of ARGB) in a file of a hundred bytes, with two 3 x 2 frames
    const Bytes tiny = GifFile(17993, 14648, palette16)
                           .frame(0, 0, 3, 2, Bytes(6, 1))
                           .frame(5, 5, 3, 2, Bytes(6, 2))
                           .done();
    ASSERT_LT(tiny.size(), 200u);
    const size_t before = heap_in_use();
    Reader g(tiny, TRANSPARENCY);
    ASSERT_NE(g.r, nullptr);
    EXPECT_EQ(g.frames, 2);
    for (int n : {0, 1}) {
        void *pixels = gif_reader_load_frame(g.r, n, nullptr, nullptr, nullptr);
        EXPECT_EQ(pixels, nullptr) << n;
        std::free(pixels);
        EXPECT_EQ(gif_reader_view_frame(g.r, n, nullptr), nullptr) << n;
    }
    EXPECT_LT(int64_t(heap_in_use()) - int64_t(before), int64_t(1) << 20);
}

// A screen beyond 2^22 pixels must also be paid for by the file's bytes at LZW's best compression: one
// flat 2100 x 2100 frame of a few kilobytes no longer claims a 16384 x 16384 canvas (a gigabyte of ARGB),
// while a flat frame that fills its large screen still loads.
TEST(GifRead, ScreensLargerThanTheFileCanHoldAreRefused) {
    struct Case {
        int screen, frame;
        bool loads;
    } cases[] = {{16384, 2100, false}, {4096, 512, false}, {4096, 4096, true}};
    for (const Case &c : cases) {
        const Bytes data = lzw_flat(1, int64_t(c.frame) * c.frame, 2);
        const Bytes file =
            GifFile(c.screen, c.screen, {0, 0xFFFFFF}).frame(0, 0, c.frame, c.frame, {}, false, {}, &data).done();
        if (c.frame == 2100) {
            ASSERT_LT(file.size(), 5000u);
        }
        Reader g(file, PENS);
        ASSERT_NE(g.r, nullptr) << c.frame;
        Frame f(g.r, 0);
        ASSERT_EQ(f.pixels != nullptr, c.loads) << c.frame;
        const size_t n = size_t(c.screen) * c.screen;
        if (c.loads) {
            EXPECT_EQ(f.pens(n), Bytes(n, 1));
        }
    }
}

// --- files compressed by netpbm ---// --- files compressed by netpbm ---

TEST(GifRead, NetpbmPictures) {
    if (!have_tool("ppmtogif")) GTEST_SKIP() << "netpbm missing";
    Picture pic = gradient(61, 23);
    for (auto &c : pic.pixels)
        c &= 0xE0E0C0; // at most 256 colours, long runs
    for (int x = 0; x < 61; x++)
        pic.pixels[size_t(5 * 61 + x)] = 0x202020; // a long run: codes not yet in the table
    const std::string ppm = scratch("pic.ppm");
    write_ppm(ppm, pic);
    for (const char *options : {"", "-interlace"}) {
        const std::string file = scratch("pic.gif");
        ASSERT_EQ(
            std::system(
                ("ppmtogif " + std::string(options) + " " + ppm + " > " + file + " 2>/dev/null").c_str()),
            0);
        Reader rd(read_file(file), 0);
        ASSERT_NE(rd.r, nullptr) << options;
        Frame f(rd.r, 0);
        auto got = f.words(pic.pixels.size());
        for (auto &c : got)
            c &= 0xFFFFFF;
        EXPECT_EQ(got, pic.pixels) << options;
    }
}

} // namespace
