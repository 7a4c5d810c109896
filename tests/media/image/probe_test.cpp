// The header probe's facts per format (built from bytes in the test), short and cut files, and the
// loader dispatch: which reader runs, what lands in the request, TIFF probed but never loaded.
#include "image_fixtures.h"

#include "engine/errcodes.h"
#include "plugins/image_source.h"

namespace {

using namespace imgtest;

// The low n bytes of v, most significant first: be(320, 2) gives 01 40. Higher bytes are dropped
// without notice, so n must be wide enough for the value.
std::string be(uint32_t v, int n) {
    std::string s;
    for (int i = n - 1; i >= 0; i--)
        s += char(v >> (8 * i) & 255);
    return s;
}
// The same bytes in the opposite order: le(320, 2) gives 40 01.
std::string le(uint32_t v, int n) {
    std::string s;
    for (int i = 0; i < n; i++)
        s += char(v >> (8 * i) & 255);
    return s;
}

// The BMHD body must come to the 20 bytes its length field declares: 2 + 2 + 4 + 1 + 1 + 10. The
// FORM length counts from "ILBM" on, so it is 32 without CAMG and 44 with it. The file stops
// before any BODY chunk, because the probe needs only the header facts.
std::string ilbm(int planes, int masking, bool ham) {
    std::string bmhd =
        be(320, 2) + be(200, 2) + be(0, 4) + char(planes) + char(masking) + std::string(10, '\0');
    std::string body = "ILBM" + std::string("BMHD") + be(20, 4) + bmhd;
    if (ham) body += "CAMG" + be(4, 4) + be(0x800, 4);
    return "FORM" + be(uint32_t(body.size()), 4) + body;
}

// The header points to a directory at offset 8, and every number goes through u16 or u32 so that
// one layout serves both byte orders. Callers pass 3 or 4 samples; one or two SHORTs would fit
// inside the entry's value field, and the BitsPerSample list would then not be stored by offset.
std::string tiff(bool little, uint32_t samples, uint32_t photometric) {
    auto u16 = [&](uint32_t v) { return little ? le(v, 2) : be(v, 2); };
    auto u32 = [&](uint32_t v) { return little ? le(v, 4) : be(v, 4); };
    std::string s = little ? "II" : "MM";
    s += u16(42) + u32(8);
    const int entries = 5;
    // Offset just behind the directory: 8 header bytes, 2 for the count, 60 for five entries and 4
    // for the next-directory offset make 74. Adding an entry means raising the entry count too, or
    // this offset points into the directory.
    const uint32_t list = 8 + 2 + entries * 12 + 4;
    s += u16(entries);
    // A SHORT fills only the first two bytes of the four-byte value field, in either byte order,
    // so the padding follows the value.
    s += u16(256) + u16(3) + u32(1) + u16(640) + u16(0); // width, SHORT
    // 70000 does not fit in 16 bits, so a probe that reads only SHORT values cannot pass.
    s += u16(257) + u16(4) + u32(1) + u32(70000);        // height, LONG
    s += u16(258) + u16(3) + u32(samples) + u32(list);   // BitsPerSample list
    s += u16(262) + u16(3) + u32(1) + u16(photometric) + u16(0);
    s += u16(277) + u16(3) + u32(1) + u16(samples) + u16(0);
    s += u32(0);
    for (uint32_t i = 0; i < samples; i++)
        s += u16(8);
    return s;
}

// The flag byte 0x82 announces a global colour table of 2^(2+1) = 8 entries, which gives the 24
// table bytes and the expected depth of 3. The file ends after the image descriptor, with no
// picture data.
std::string gif(bool gce, bool app_first) {
    std::string s = "GIF89a" + le(10, 2) + le(20, 2) + char(0x82) + char(0) + char(0);
    s += std::string(3 * 8, '\x33');
    if (app_first)
        s += std::string("\x21\xFF\x0B", 3) + "NETSCAPE2.0" + std::string("\x03\x01\x00\x00\x00", 5);
    // The explicit length is needed because the literal holds zero bytes, where a plain C string
    // would end. The lowest bit of the flag byte 0x01 marks a transparent colour.
    if (gce) s += std::string("\x21\xF9\x04\x01\x00\x00\x05\x00", 8);
    s += std::string("\x2C", 1) + std::string(9, '\0');
    return s;
}

// Two pixels in one row, pens 0 and 1. With trns, entry 0 gets alpha 0 and so becomes the
// transparent pen.
std::string palette_png(bool trns) {
    PngSpec s;
    s.width = 2;
    s.type = PNG_COLOR_TYPE_PALETTE;
    s.plte = {{1, 2, 3}, {4, 5, 6}};
    if (trns) s.trns_alpha = {0};
    s.rows = {0, 1};
    return make_png(s);
}

std::string rgb_jpeg(int w, int h) {
    return make_jpeg(w, h, 3, JCS_RGB, std::vector<uint8_t>(size_t(w * h * 3), 0x80), 80);
}

class ProbeTest : public CodecTest {};

TEST_F(ProbeTest, FactsPerFormat) {
    PngSpec rgba;
    rgba.width = 300;
    rgba.height = 2;
    rgba.type = PNG_COLOR_TYPE_RGBA;
    rgba.rows.assign(300 * 2 * 4, 0);
    PngSpec ga;
    ga.type = PNG_COLOR_TYPE_GRAY_ALPHA;
    ga.rows = {0, 0};
    std::vector<uint8_t> cmyk(6 * 3 * 4, 0x40);
    // Width lands at offset 18, height at 22 and bit count at 28. The height of -5 marks rows
    // stored top down; the probe has to report 5.
    const std::string bmp =
        "BM" + std::string(16, '\0') + le(3, 4) + le(uint32_t(-5), 4) + le(1, 2) + le(24, 2);
    struct Case {
        const char *name;
        std::string data;
        int format, width, height, depth, alpha, transparent, orientation;
    };
    // Orientations 6 and 8 swap the reported sides, 5 x 3 becoming 3 x 5, while 3 keeps them. The
    // CMYK file keeps its stored size although its orientation is still reported as 6. A tRNS
    // palette or a GIF's transparent colour sets transparent, not alpha; alpha stands for a real
    // channel. HAM turns six planes into depth 24.
    const Case cases[] = {
        {"png rgba", make_png(rgba), IMGFMT_PNG, 300, 2, 32, 1, 0, 0},
        {"png grey+alpha", make_png(ga), IMGFMT_PNG, 1, 1, 16, 1, 0, 0},
        {"png palette with tRNS", palette_png(true), IMGFMT_PNG, 2, 1, 8, 0, 1, 0},
        {"png palette", palette_png(false), IMGFMT_PNG, 2, 1, 8, 0, 0, 0},
        {"jpeg", rgb_jpeg(5, 3), IMGFMT_JPEG, 5, 3, 24, 0, 0, 0},
        {"jpeg exif 6 big-endian", with_exif(rgb_jpeg(5, 3), 6), IMGFMT_JPEG, 3, 5, 24, 0, 0, 6},
        {"jpeg exif 8 little-endian", with_exif(rgb_jpeg(5, 3), 8, true), IMGFMT_JPEG, 3, 5, 24, 0, 0, 8},
        {"jpeg exif 3", with_exif(rgb_jpeg(5, 3), 3), IMGFMT_JPEG, 5, 3, 24, 0, 0, 3},
        {"jpeg exif 0 counts as 1", with_exif(rgb_jpeg(5, 3), 0), IMGFMT_JPEG, 5, 3, 24, 0, 0, 1},
        {"jpeg exif 9 counts as 1", with_exif(rgb_jpeg(5, 3), 9), IMGFMT_JPEG, 5, 3, 24, 0, 0, 1},
        {"cmyk jpeg exif 6 not turned", with_exif(make_jpeg(6, 3, 4, JCS_CMYK, cmyk), 6), IMGFMT_JPEG, 6, 3,
         24, 0, 0, 6},
        {"bmp", bmp, IMGFMT_BMP, 3, 5, 24, 0, 0, 0},
        {"bmp header only", "BM", IMGFMT_BMP, 0, 0, 0, 0, 0, 0},
        {"tiff big-endian", tiff(false, 3, 2), IMGFMT_TIFF, 640, 70000, 24, 0, 0, 0},
        {"tiff little-endian rgba", tiff(true, 4, 2), IMGFMT_TIFF, 640, 70000, 32, 1, 0, 0},
        {"gif with gce", gif(true, false), IMGFMT_GIF, 10, 20, 3, 0, 1, 0},
        {"gif gce after app extension", gif(true, true), IMGFMT_GIF, 10, 20, 3, 0, 1, 0},
        {"gif without gce", gif(false, true), IMGFMT_GIF, 10, 20, 3, 0, 0, 0},
        {"ilbm", ilbm(6, 0, false), IMGFMT_ILBM, 320, 200, 6, 0, 0, 0},
        {"ilbm ham masking 2", ilbm(6, 2, true), IMGFMT_ILBM, 320, 200, 24, 0, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Probe p = probe(c.data);
        ASSERT_EQ(p.result, 0);
        EXPECT_EQ(p.format, c.format);
        EXPECT_EQ(p.width, c.width);
        EXPECT_EQ(p.height, c.height);
        EXPECT_EQ(p.depth, c.depth);
        EXPECT_EQ(p.alpha, c.alpha);
        EXPECT_EQ(p.transparent, c.transparent);
        EXPECT_EQ(p.orientation, c.orientation);
    }
}

TEST_F(ProbeTest, UnrecognisedAndCutHeaders) {
    const std::string jpeg = with_exif(rgb_jpeg(5, 3), 6);
    // FF C0 is the baseline frame header marker, the place where the size is stored. Cutting just
    // before it leaves a JPEG that can be recognised but has no dimensions.
    const size_t sof = jpeg.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    const std::string png = palette_png(false);
    // The position of the chunk type; its length field takes the four bytes before, hence the cut
    // at iend - 4, which leaves the earlier chunks whole.
    const size_t iend = png.find("IEND");
    std::string no_dir = tiff(false, 3, 2);
    no_dir[8] = no_dir[9] = 0; // no directory entries
    struct Case {
        const char *name;
        std::string data;
        int format;
    };
    // The 20 bytes of the cut TIFF end inside its first directory entry, which spans offsets 10 to
    // 21.
    const Case cases[] = {
        {"empty", "", IMGFMT_UNKNOWN},
        {"text", "hello, world", IMGFMT_UNKNOWN},
        {"png signature only", "\x89PNG\r\n\x1a\n", IMGFMT_PNG},
        {"png palette cut before IEND", png.substr(0, iend - 4), IMGFMT_PNG},
        {"jpeg ends before its frame header", jpeg.substr(0, sof), IMGFMT_JPEG},
        {"jpeg soi only", "\xFF\xD8", IMGFMT_JPEG},
        {"ilbm without BMHD", "FORM" + be(4, 4) + "ILBM", IMGFMT_ILBM},
        {"pbm is left to the reader", "FORM" + be(4, 4) + "PBM ", IMGFMT_UNKNOWN},
        {"tiff without entries", no_dir, IMGFMT_TIFF},
        {"tiff cut", tiff(true, 3, 2).substr(0, 20), IMGFMT_TIFF},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Probe p = probe(c.data);
        EXPECT_EQ(p.result, ERR_LOADPICTURE2);
        // The format is reported even when the probe fails, so a damaged file of a known kind can
        // be told from an unknown one.
        EXPECT_EQ(p.format, c.format);
    }
    // a GIF without a graphic control extension leaves the caller's flag alone
    put("g.gif", gif(false, false));
    qmStream *s = open("g.gif");
    // The start value 7 is neither 0 nor 1, so any write to the flag would show.
    int f, w, h, d, a, t = 7, o = 0;
    EXPECT_EQ(image_probe_header(s, &f, &w, &h, &d, &a, &t, &o), 0);
    EXPECT_EQ(t, 7);
    close_stream(s);
}

// --- the dispatch ---

class DispatchTest : public CodecTest {
  protected:
    // Owns what one decode returns and frees it at the end of the scope, so each decode gets its
    // own Out. Both pointers may still be null there, after a failure or a probe.
    struct Out {
        int result = -1, width = 0, height = 0;
        qmImageLoadRequest req = {};
        qmDecodedImage *image = nullptr;
        ~Out() {
            decoded_image_free(image);
            qmos_free(req.palette);
        }
    };
    void decode(const std::string &data, int flags, int loader, Out *o) {
        put("d.bin", data);
        qmStream *s = open("d.bin");
        // A failed assertion leaves only this helper, not the calling test. The result then stays
        // at -1, which the caller's own check catches.
        ASSERT_NE(s, nullptr);
        o->req.flags = flags;
        o->req.transparent_pen = -1;
        // A probe passes no place for an image, but the size and the request are still filled in.
        o->result = image_decode_stream(s, loader, &o->req, (flags & IMGREAD_PROBE) ? nullptr : &o->image,
                                        &o->width, &o->height);
        close_stream(s);
    }
};

// The "native" step reaches the platform's decoder: true colour only, the same words as the built-in
// reader gives for that PNG in ARGB.
TEST_F(DispatchTest, NativeStepDecodesThroughThePlatform) {
    Out inbuilt, native;
    decode(palette_png(false), 0, IMAGE_LOADER_INBUILT, &inbuilt);
    decode(palette_png(false), 0, IMAGE_LOADER_NATIVE, &native);
    ASSERT_EQ(inbuilt.result, 0);
    ASSERT_EQ(native.result, 0);
    EXPECT_EQ(native.image->format, IMGFMT_NATIVE);
    ASSERT_EQ(native.width, inbuilt.width);
    ASSERT_EQ(native.height, inbuilt.height);
    const auto *a = static_cast<const uint32_t *>(decoded_image_pixels(inbuilt.image));
    const auto *b = static_cast<const uint32_t *>(decoded_image_pixels(native.image));
    ASSERT_NE(b, nullptr);
    // The top byte is masked off, so only the colours have to agree between the two decoders.
    for (int i = 0; i < native.width * native.height; i++)
        EXPECT_EQ(b[i] & 0xFFFFFFu, a[i] & 0xFFFFFFu) << i;
}

TEST_F(DispatchTest, ReadersFillTheRequest) {
    Out png;
    decode(palette_png(true), IMGREAD_PALETTE | IMGREAD_PALETTE_COPY | IMGREAD_TRANSPARENCY,
           IMAGE_LOADER_INBUILT, &png);
    ASSERT_EQ(png.result, 0);
    EXPECT_EQ(png.req.format, IMGFMT_PNG);
    EXPECT_EQ(png.req.depth, 8);
    // The pen comes from the tRNS chunk, whose entry 0 has alpha 0; without a transparent pen the
    // -1 set by decode would remain.
    EXPECT_EQ(png.req.transparent_pen, 0);
    ASSERT_NE(png.req.palette, nullptr);
    EXPECT_EQ(png.req.palette[1], 0x040506u);
    ASSERT_NE(png.image, nullptr);
    const auto *pens = static_cast<const uint8_t *>(decoded_image_pixels(png.image));
    // In palette mode a pixel is one byte holding the pen number, so the second pixel is 1 and not
    // a colour.
    EXPECT_EQ(pens[1], 1);

    // a JPEG is decoded upright by its Exif orientation
    std::vector<uint8_t> rgb;
    // Red rises and green falls by 30 per pixel, which keeps neighbours apart even after lossy
    // compression.
    for (int i = 0; i < 8; i++)
        rgb.insert(rgb.end(), {uint8_t(i * 30), uint8_t(255 - i * 30), 0});
    const std::string plain = make_jpeg(4, 2, 3, JCS_RGB, rgb);
    Out upright, stored;
    decode(with_exif(plain, 6), 0, IMAGE_LOADER_INBUILT, &upright);
    decode(plain, 0, IMAGE_LOADER_INBUILT, &stored);
    ASSERT_EQ(upright.result, 0);
    ASSERT_EQ(stored.result, 0);
    EXPECT_EQ(upright.req.format, IMGFMT_JPEG);
    EXPECT_EQ(upright.width, 2);
    EXPECT_EQ(upright.height, 4);
    const auto *u = static_cast<const uint32_t *>(decoded_image_pixels(upright.image));
    const auto *st = static_cast<const uint32_t *>(decoded_image_pixels(stored.image));
    // Orientation 6 turns the 4 x 2 picture a quarter clockwise. Its first row is the stored left
    // column read from the bottom: index 4 (row 1, column 0), then index 0. The comparison uses
    // the decoded stored picture, since JPEG does not return the source values exactly.
    EXPECT_EQ(u[0], st[4]);
    EXPECT_EQ(u[1], st[0]);
}

TEST_F(DispatchTest, ProbeModeAndFailures) {
    Out probed;
    decode(with_exif(rgb_jpeg(5, 3), 6), IMGREAD_PROBE, IMAGE_LOADER_INBUILT, &probed);
    ASSERT_EQ(probed.result, 0);
    EXPECT_EQ(probed.req.format, IMGFMT_JPEG);
    EXPECT_EQ(probed.width, 3);
    EXPECT_EQ(probed.height, 5);
    EXPECT_EQ(probed.req.depth, 24);

    // TIFF is only probed: a full load with the built-in readers fails
    Out tiff_probe, tiff_load;
    decode(tiff(false, 3, 2), IMGREAD_PROBE, IMAGE_LOADER_INBUILT, &tiff_probe);
    EXPECT_EQ(tiff_probe.result, 0);
    EXPECT_EQ(tiff_probe.req.format, IMGFMT_TIFF);
    EXPECT_EQ(tiff_probe.width, 640);
    decode(tiff(false, 3, 2), 0, IMAGE_LOADER_INBUILT, &tiff_load);
    EXPECT_EQ(tiff_load.result, ERR_LOADPICTURE2);
    EXPECT_EQ(tiff_load.image, nullptr);

    // the tRNS walk of a palette PNG follows chunks beyond the probe's 2,048 bytes
    const std::string junk = be(3000, 4) + "juNk" + std::string(3000, 'x') + be(0, 4);
    std::string far = palette_png(true);
    far.insert(33, junk); // behind IHDR
    Out far_probe;
    decode(far, IMGREAD_PROBE, IMAGE_LOADER_INBUILT, &far_probe);
    EXPECT_EQ(far_probe.result, 0);
    EXPECT_EQ(far_probe.req.transparency, 1);
    PngSpec s;
    s.width = 3;
    s.rows = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    std::string rgb_png = make_png(s);
    rgb_png.insert(33, junk);

    struct Case {
        const char *name;
        std::string data;
        int flags, loader, code;
    };
    // The two codes separate a file that no reader can load from a picture that loads but cannot
    // be given as pens. The native step answers ERR_NOPALETTE even for a PNG that has a palette.
    const Case cases[] = {
        {"unknown", "plain text, not a picture", 0, IMAGE_LOADER_INBUILT, ERR_LOADPICTURE2},
        {"unknown probe", "plain text, not a picture", IMGREAD_PROBE, IMAGE_LOADER_INBUILT, ERR_LOADPICTURE2},
        {"palette mode on a JPEG", rgb_jpeg(2, 2), IMGREAD_PALETTE, IMAGE_LOADER_INBUILT, ERR_NOPALETTE},
        {"native in palette mode", palette_png(false), IMGREAD_PALETTE, IMAGE_LOADER_NATIVE, ERR_NOPALETTE},
        {"native on no picture", "plain text, not a picture", 0, IMAGE_LOADER_NATIVE, ERR_LOADPICTURE2},
        {"png palette mode on rgb", rgb_png, IMGREAD_PALETTE, IMAGE_LOADER_INBUILT, ERR_NOPALETTE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Out o;
        decode(c.data, c.flags, c.loader, &o);
        EXPECT_EQ(o.result, c.code);
        // A failure must leave the request as decode set it up: no image, no palette and pen -1.
        if (c.code) {
            EXPECT_EQ(o.image, nullptr);
            EXPECT_EQ(o.req.palette, nullptr);
            EXPECT_EQ(o.req.transparent_pen, -1);
        }
    }
}

} // namespace
