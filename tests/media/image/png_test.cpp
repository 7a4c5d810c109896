// PNG reading of every colour type into pens or ARGB words, and writing palette and true-colour files
// that libpng's own reader and netpbm read back.
#include "image_fixtures.h"

#include <zlib.h>

#include "engine/errcodes.h"

namespace {

using namespace imgtest;

// Adds nothing to CodecTest but a suite name. The reading tests build a file with make_png and
// decode it through png(); the writing tests fill a qmPngWriteJob and inspect the file by its
// chunks, through netpbm or through the reader.
class PngTest : public CodecTest {};

// A 2-bit grey image in palette mode: one pen per sample, and a grey ramp palette.
TEST_F(PngTest, GreyInPaletteModeGivesPensAndRamp) {
    PngSpec s;
    s.width = 5;
    s.height = 1;
    s.bits = 2;
    s.type = PNG_COLOR_TYPE_GRAY;
    // 0x1B is 00 01 10 11 in bits. The fifth sample is the top two bits of 0xC0, and the rest of
    // that byte is padding.
    s.rows = {0x1B, 0xC0}; // samples 0 1 2 3 | 3
    Png p;
    png(make_png(s), IMGREAD_PALETTE | IMGREAD_PALETTE_COPY, &p);
    ASSERT_EQ(p.error, 0);
    EXPECT_EQ(p.depth, 2);
    EXPECT_EQ(p.alpha, 0);
    const uint8_t want[5] = {0, 1, 2, 3, 3};
    EXPECT_EQ(std::memcmp(p.pens(), want, 5), 0);
    ASSERT_NE(p.palette, nullptr);
    EXPECT_EQ(p.palette[0], 0x000000u);
    EXPECT_EQ(p.palette[1], 0x555555u);
    EXPECT_EQ(p.palette[2], 0xAAAAAAu);
    EXPECT_EQ(p.palette[3], 0xFFFFFFu);
    // Entries past the four steps of the ramp are zero.
    EXPECT_EQ(p.palette[4], 0u);
}

TEST_F(PngTest, RgbWithTransparentColourCarriesAlpha) {
    PngSpec s;
    s.width = 2;
    s.rows = {10, 20, 30, 1, 2, 3};
    s.trns_colour = true;
    s.colour.red = 1;
    s.colour.green = 2;
    s.colour.blue = 3;
    Png p;
    png(make_png(s), IMGREAD_TRANSPARENCY, &p);
    ASSERT_EQ(p.error, 0);
    // Pen -2 says that the transparency lies in the top bytes of the words, not in a pen. The
    // matching pixel keeps its colour with top byte 0 and the other gets 0xFF, while alpha stays 0
    // because the file has no alpha channel.
    EXPECT_EQ(p.pen, -2);
    EXPECT_EQ(p.alpha, 0);
    EXPECT_EQ(p.depth, 24);
    EXPECT_EQ(p.words()[0], 0xFF0A141Eu);
    EXPECT_EQ(p.words()[1], 0x00010203u);
    // without the transparency flag the colour is an ordinary one
    Png q;
    png(make_png(s), 0, &q);
    ASSERT_EQ(q.error, 0);
    EXPECT_EQ(q.pen, -1);
    EXPECT_EQ(q.words()[1], 0x00010203u);
    EXPECT_EQ(q.words()[0], 0x000A141Eu);
}

// Each colour type to ARGB words: the expected word per pixel, depth and alpha flag.
TEST_F(PngTest, ColourTypesToWords) {
    // Each spec leaves height at 1 and sets width to 2, so first and second cover the whole
    // picture. For grey and palette files depth is the stored one, 1 or 4, even though the pixels
    // come out as words.
    struct Case {
        const char *name;
        PngSpec spec;
        uint32_t first, second;
        int depth, alpha;
    };
    PngSpec grey_alpha;
    grey_alpha.width = 2;
    grey_alpha.type = PNG_COLOR_TYPE_GRAY_ALPHA;
    grey_alpha.rows = {0x40, 0x80, 0xFF, 0x00};
    PngSpec rgba;
    rgba.width = 2;
    rgba.type = PNG_COLOR_TYPE_RGBA;
    rgba.rows = {1, 2, 3, 4, 250, 251, 252, 253};
    PngSpec rgb16;
    rgb16.width = 2;
    rgb16.bits = 16;
    // Only the high byte of each sample is kept: 0x1299 gives 0x12 and 0x56FF gives 0x56. Scaling
    // with rounding would give 0x13 and 0x57, so these samples tell the two methods apart.
    rgb16.rows = {0x12, 0x99, 0x34, 0x00, 0x56, 0xFF, 0xFF, 0xFF, 0, 0, 0x80, 0x01};
    PngSpec grey1;
    grey1.width = 2;
    grey1.bits = 1;
    grey1.type = PNG_COLOR_TYPE_GRAY;
    grey1.rows = {0x40};
    PngSpec pal;
    pal.width = 2;
    pal.bits = 4;
    pal.type = PNG_COLOR_TYPE_PALETTE;
    pal.plte = {{9, 8, 7}, {0x10, 0x20, 0x30}};
    // The high nibble comes first, so the pens are 1 and 0 and the second palette entry supplies
    // the first word.
    pal.rows = {0x10};
    const Case cases[] = {
        {"grey+alpha", grey_alpha, 0x80404040u, 0x00FFFFFFu, 24, 1},
        {"rgba", rgba, 0x04010203u, 0xFDFAFBFCu, 32, 1},
        {"rgb16 stripped", rgb16, 0x00123456u, 0x00FF0080u, 24, 0},
        {"grey1 expanded", grey1, 0x00000000u, 0x00FFFFFFu, 1, 0},
        {"palette expanded", pal, 0x00102030u, 0x00090807u, 4, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Png p;
        png(make_png(c.spec), 0, &p);
        ASSERT_EQ(p.error, 0);
        EXPECT_EQ(p.words()[0], c.first);
        EXPECT_EQ(p.words()[1], c.second);
        EXPECT_EQ(p.depth, c.depth);
        EXPECT_EQ(p.alpha, c.alpha);
        EXPECT_EQ(p.pen, -1);
    }
}

TEST_F(PngTest, InterlacedDecodesLikeItsPlainTwin) {
    PngSpec s;
    s.width = 13;
    s.height = 11;
    s.type = PNG_COLOR_TYPE_RGBA;
    // The shifted term keeps the bytes from repeating every 256, so pixels put in the wrong place
    // show up. With 13 x 11 the 8 x 8 interlace pattern is also cut at the right and bottom edges.
    for (int i = 0; i < 13 * 11 * 4; i++)
        s.rows.push_back(uint8_t(i * 37 + (i >> 3)));
    Png plain, laced;
    png(make_png(s), 0, &plain);
    s.interlace = true;
    png(make_png(s), 0, &laced);
    ASSERT_EQ(plain.error, 0);
    ASSERT_EQ(laced.error, 0);
    EXPECT_EQ(std::memcmp(plain.pixels, laced.pixels, 13 * 11 * 4), 0);
    // and the words are the file's samples
    EXPECT_EQ(plain.words()[0],
              uint32_t(s.rows[3]) << 24 | uint32_t(s.rows[0]) << 16 | uint32_t(s.rows[1]) << 8 | s.rows[2]);
}

TEST_F(PngTest, PalettePensAndTransparentPen) {
    PngSpec s;
    s.width = 3;
    s.bits = 8;
    s.type = PNG_COLOR_TYPE_PALETTE;
    s.plte = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
    // Two entries have alpha 0, so the test can tell the first such entry from the last.
    s.trns_alpha = {255, 0, 0};
    s.rows = {2, 1, 0};
    Png p;
    png(make_png(s), IMGREAD_PALETTE | IMGREAD_TRANSPARENCY | IMGREAD_PALETTE_COPY, &p);
    ASSERT_EQ(p.error, 0);
    EXPECT_EQ(p.pen, 1); // the first entry whose alpha is 0
    EXPECT_EQ(p.pens()[0], 2);
    ASSERT_NE(p.palette, nullptr);
    EXPECT_EQ(p.palette[2], 0x070809u);
    // palette only: no pixels, the palette all the same
    Png q;
    png(make_png(s), IMGREAD_PALETTE | IMGREAD_PALETTE_ONLY | IMGREAD_PALETTE_COPY, &q);
    ASSERT_EQ(q.error, 0);
    EXPECT_EQ(q.pixels, nullptr);
    // The file still has its tRNS chunk, but without IMGREAD_TRANSPARENCY no pen is reported.
    EXPECT_EQ(q.pen, -1);
    ASSERT_NE(q.palette, nullptr);
    EXPECT_EQ(q.palette[1], 0x040506u);
}

TEST_F(PngTest, BadInputCodes) {
    PngSpec rgb;
    rgb.width = 4;
    rgb.height = 4;
    rgb.rows.assign(4 * 4 * 3, 0x5A);
    const std::string good = make_png(rgb);
    PngSpec grey16;
    grey16.bits = 16;
    grey16.type = PNG_COLOR_TYPE_GRAY;
    grey16.rows = {1, 2};
    struct Case {
        const char *name;
        std::string data;
        int flags, code;
    };
    // Cutting 20 bytes removes the 12-byte IEND chunk, the CRC of the image data and the last 4
    // bytes of the compressed stream. Keeping 20 bytes ends the file inside IHDR, right after the
    // width. The "not a PNG" case has a valid signature, so it has to fail on what follows.
    const Case cases[] = {
        {"palette mode on RGB", good, IMGREAD_PALETTE, ERR_NOPALETTE},
        {"palette mode on 16-bit grey", make_png(grey16), IMGREAD_PALETTE, ERR_NOPALETTE},
        {"cut in the image data", good.substr(0, good.size() - 20), 0, ERR_LOADPICTURE2},
        {"cut in the header", good.substr(0, 20), 0, ERR_LOADPICTURE2},
        {"not a PNG", std::string("\x89PNG\r\n\x1a\nnonsense-nonsense-nonsense"), 0, ERR_LOADPICTURE2},
        {"empty", std::string(), 0, ERR_LOADPICTURE2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Png p;
        png(c.data, c.flags, &p);
        EXPECT_EQ(p.error, c.code);
        EXPECT_EQ(p.pixels, nullptr);
    }
    // too large for the readers' limit, though libpng would take it
    PngSpec wide;
    wide.width = 40000;
    wide.rows.assign(40000 * 3, 0);
    Png p;
    png(make_png(wide), 0, &p);
    EXPECT_EQ(p.error, ERR_LOADPICTURE2);
    // a header that announces far more rows than the file can hold allocates nothing
    std::string huge = good;
    const uint8_t size[8] = {0, 0, 0x3E, 0x80, 0, 0, 0x3E, 0x80}; // 16000 x 16000
    // Width and height are the first 8 bytes of the IHDR data, which starts at 16 after the 8-byte
    // signature, the length and the chunk name.
    std::memcpy(&huge[16], size, 8);
    // The CRC covers the 4-byte name and 13 bytes of data from offset 12, and is stored big-endian
    // at 29. Without a matching CRC the header would be refused for that alone, and the announced
    // size would not be tested.
    const uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef *>(&huge[12]), 17));
    for (int i = 0; i < 4; i++)
        huge[size_t(29 + i)] = char(crc >> (24 - 8 * i));
    Png big;
    png(huge, 0, &big);
    EXPECT_EQ(big.error, ERR_LOADPICTURE2);
    EXPECT_EQ(big.pixels, nullptr);
    // the probe flag reads the header only
    Png q;
    png(good, IMGREAD_PROBE, &q);
    EXPECT_EQ(q.error, 0);
    EXPECT_EQ(q.width, 4);
    EXPECT_EQ(q.depth, 24);
    EXPECT_EQ(q.pixels, nullptr);
}

// --- writing ---

// The chunks of a PNG file: name -> data of the first one of that name.
std::string chunk(const std::string &file, const char *name) {
    // The walk starts behind the 8-byte signature, and each step adds 12 for length, name and CRC
    // to the data size: IHDR at 8 with 13 bytes puts the next chunk at 33.
    for (size_t pos = 8; pos + 8 <= file.size();) {
        const uint32_t len = uint32_t(uint8_t(file[pos])) << 24 | uint32_t(uint8_t(file[pos + 1])) << 16 |
                             uint32_t(uint8_t(file[pos + 2])) << 8 | uint8_t(file[pos + 3]);
        if (file.compare(pos + 4, 4, name) == 0) return file.substr(pos + 8, len);
        pos += 12 + len;
    }
    // This differs from the empty string that a chunk without data returns.
    return "<none>";
}

TEST_F(PngTest, PaletteDepthsAndTransparentPenOnWrite) {
    struct Case {
        int depth, pen;
        int bits, entries;
        size_t trns; // 0: no tRNS chunk
    };
    // Depths that PNG palettes lack go to the next one they have: 5 is stored as 8 bits and 3 as
    // 4. The tRNS chunk ends at the transparent pen, so pen 2 needs 3 bytes with the last one 0.
    // Neither -1 nor 300, which lies beyond the 256 entries, writes a chunk.
    const Case cases[] = {
        {5, 0, 8, 256, 1}, {3, -1, 4, 16, 0}, {1, 1, 1, 2, 2}, {2, 2, 2, 4, 3}, {8, 300, 8, 256, 0}};
    uint32_t palette[256];
    // Red equals the pen number, so the check below can read a pen from the first sample of each
    // pixel.
    for (int i = 0; i < 256; i++)
        palette[i] = 0xFF000007u | uint32_t(i) << 16 | uint32_t(255 - i) << 8;
    // Only pens 0 and 1 appear, so the same picture fits every depth in the table, down to 1 bit.
    const uint8_t pens[6] = {0, 1, 1, 0, 1, 0};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.depth);
        qmPngWriteJob job = {};
        const std::string name = path("pal.png");
        job.file = name.c_str();
        job.pens = pens;
        job.pen_bytes_per_row = 3;
        job.palette = palette;
        job.transparent_pen = c.pen;
        job.width = 3;
        job.height = 2;
        job.depth = c.depth;
        png_encode_file(&job);
        ASSERT_EQ(job.result, 0);
        const std::string file = get("pal.png");
        const std::string ihdr = chunk(file, "IHDR");
        ASSERT_EQ(ihdr.size(), 13u);
        EXPECT_EQ(int(ihdr[8]), c.bits);
        EXPECT_EQ(int(ihdr[9]), PNG_COLOR_TYPE_PALETTE);
        EXPECT_EQ(chunk(file, "PLTE").size(), size_t(3 * c.entries));
        const std::string trns = chunk(file, "tRNS");
        if (c.trns == 0) {
            EXPECT_EQ(trns, "<none>");
        } else {
            ASSERT_EQ(trns.size(), c.trns);
            EXPECT_EQ(uint8_t(trns.back()), 0);
        }
        // netpbm reads the pens back through the palette
        int w, h, d;
        const auto rgb = pnm_samples(run_tool("pngtopam " + name), &w, &h, &d);
        // When the tool fails, w is 0 and the test stops here, before it indexes an empty vector.
        ASSERT_EQ(w, 3);
        ASSERT_EQ(d, 3);
        for (int i = 0; i < 6; i++)
            EXPECT_EQ(rgb[size_t(i) * 3], pens[i]) << i;
    }
}

TEST_F(PngTest, TrueColourWritesReadBack) {
    // The third pixel has alpha 0 but a blue of 0xFF, which must survive: colours are neither
    // cleared nor multiplied by alpha.
    const uint32_t pixels[6] = {0x80FF0000u, 0xFF00FF00u, 0x000000FFu, 0x10203040u, 0xFFFFFFFFu, 0x7F010203u};
    for (int alpha : {0, 1}) {
        SCOPED_TRACE(alpha);
        qmPngWriteJob job = {};
        const std::string name = path("tc.png");
        job.file = name.c_str();
        job.pixels = pixels;
        job.pixel_bytes_per_row = 12;
        // Set by hand because a zeroed job would hold 0, which is a valid pen number.
        job.transparent_pen = -1;
        job.width = 3;
        job.height = 2;
        job.alpha = alpha;
        png_encode_file(&job);
        ASSERT_EQ(job.result, 0);
        int w, h, d;
        // With -alphapam the tool writes four samples per pixel, alpha last; without it three, so
        // d must follow the alpha flag.
        const auto s =
            pnm_samples(run_tool((alpha ? "pngtopam -alphapam " : "pngtopam ") + name), &w, &h, &d);
        ASSERT_EQ(w, 3);
        ASSERT_EQ(h, 2);
        ASSERT_EQ(d, alpha ? 4 : 3);
        for (int i = 0; i < 6; i++) {
            const uint8_t *p = s.data() + size_t(i * d);
            EXPECT_EQ(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2], pixels[i] & 0xFFFFFF) << i;
            if (alpha) {
                EXPECT_EQ(p[3], pixels[i] >> 24) << i;
            }
        }
        // and our reader agrees
        Png back;
        png(get("tc.png"), 0, &back);
        ASSERT_EQ(back.error, 0);
        // A file written without alpha reads back with a zero top byte: 0x80FF0000 becomes
        // 0x00FF0000.
        for (int i = 0; i < 6; i++)
            EXPECT_EQ(back.words()[i], alpha ? pixels[i] : pixels[i] & 0xFFFFFF) << i;
    }
}

TEST_F(PngTest, WriteToUnopenableFile) {
    const uint32_t pixel = 0;
    qmPngWriteJob job = {};
    // The parent directories do not exist, so the file cannot be created, and the failure must
    // arrive in job.result.
    const std::string name = path("no/such/dir.png");
    job.file = name.c_str();
    job.pixels = &pixel;
    job.pixel_bytes_per_row = 4;
    job.width = job.height = 1;
    job.transparent_pen = -1;
    png_encode_file(&job);
    EXPECT_EQ(job.result, ERR_WRITEFILE);
}

} // namespace
