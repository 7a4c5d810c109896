// Every built-in format through the loader's dispatch and the saver: files that netpbm makes from one
// picture decode to its pixels, the probe agrees with the decode, and saved files read back in netpbm.
#include "image_fixtures.h"

#include "engine/errcodes.h"
#include "media/image/image_export.h"
#include "plugins/image_source.h"

namespace {

using namespace imgtest;

// Each test goes through files on disk. SetUp installs the codecs and writes one small picture as
// a PPM, made_by turns that PPM into another format with a netpbm tool, and decode runs the bytes
// through the loader's dispatch. The save test goes the other way: our saver writes and netpbm
// reads. SetUp must finish first, since every expected pixel comes from the picture it builds.
class FormatsTest : public CodecTest {
  protected:
    static constexpr int W = 5, H = 3;
    std::vector<uint32_t> picture; // 0x00RRGGBB, six colours
    void SetUp() override {
        CodecTest::SetUp();
        install_image_codecs();
        const uint32_t colours[6] = {0xFF0000, 0x00FF00, 0x0000FF, 0x102030, 0xFFFFFF, 0x000000};
        for (int i = 0; i < W * H; i++)
            picture.push_back(colours[(i * 7 + i / W) % 6]);
        std::string ppm = "P6 " + std::to_string(W) + " " + std::to_string(H) + " 255\n";
        // Appending a character list keeps the zero bytes of a colour such as 0x00FF00; appending
        // it as a C string would stop at the first one.
        for (uint32_t c : picture)
            ppm += {char(c >> 16), char(c >> 8), char(c)};
        put("src.ppm", ppm);
    }
    std::string made_by(const std::string &tool) { return run_tool(tool + " " + path("src.ppm")); }

    // The result starts at -1, so when decode gives up before reading anything, the caller's check
    // for 0 still fails. The destructor frees the image and the palette, so a test may return
    // early without leaking them.
    struct Decoded {
        int result = -1, width = 0, height = 0;
        qmImageLoadRequest req = {};
        qmDecodedImage *image = nullptr;
        ~Decoded() {
            decoded_image_free(image);
            qmos_free(req.palette);
        }
    };
    // An ASSERT in here leaves only this helper, so callers must check the result themselves. Each
    // call overwrites f.bin.
    void decode(const std::string &data, int flags, Decoded *d) {
        put("f.bin", data);
        qmStream *s = open("f.bin");
        ASSERT_NE(s, nullptr);
        d->req.flags = flags;
        d->req.transparent_pen = -1;
        // A probe gets no place for an image but still reports width and height, which the tests
        // compare with a full decode.
        d->result = image_decode_stream(s, IMAGE_LOADER_INBUILT, &d->req,
                                        (flags & IMGREAD_PROBE) ? nullptr : &d->image, &d->width, &d->height);
        close_stream(s);
    }
};

TEST_F(FormatsTest, NetpbmFilesDecodeToThePicture) {
    struct Case {
        const char *tool;
        int format;
    };
    // The tool text goes in front of the source path in the command, so it can carry options too.
    const Case cases[] = {{"ppmtobmp", IMGFMT_BMP},   {"ppmtobmp -bpp 8", IMGFMT_BMP},
                          {"ppmtoilbm", IMGFMT_ILBM}, {"ppmtoilbm -24force", IMGFMT_ILBM},
                          {"pamtogif", IMGFMT_GIF},   {"pnmtopng", IMGFMT_PNG}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tool);
        const std::string file = made_by(c.tool);
        ASSERT_FALSE(file.empty());
        Decoded probe, full, pens;
        decode(file, IMGREAD_PROBE, &probe);
        ASSERT_EQ(probe.result, 0);
        EXPECT_EQ(probe.req.format, c.format);
        EXPECT_EQ(probe.width, W);
        EXPECT_EQ(probe.height, H);
        decode(file, 0, &full);
        ASSERT_EQ(full.result, 0);
        EXPECT_EQ(full.req.format, c.format);
        ASSERT_EQ(full.width, W);
        ASSERT_EQ(full.height, H);
        // The top byte is masked off below because these files are compared by colour alone.
        const auto *px = static_cast<const uint32_t *>(decoded_image_pixels(full.image));
        for (int i = 0; i < W * H; i++)
            EXPECT_EQ(px[i] & 0xFFFFFF, picture[size_t(i)]) << i;
        // in palette mode the pens map back to the picture through the palette copy
        decode(file, IMGREAD_PALETTE | IMGREAD_PALETTE_COPY, &pens);
        if (pens.result == ERR_NOPALETTE) continue; // a true-colour file
        ASSERT_EQ(pens.result, 0);
        ASSERT_NE(pens.req.palette, nullptr);
        const auto *p = static_cast<const uint8_t *>(decoded_image_pixels(pens.image));
        for (int i = 0; i < W * H; i++)
            EXPECT_EQ(pens.req.palette[p[i]] & 0xFFFFFF, picture[size_t(i)]) << i;
    }
}

// A BMHD beyond the probe's 2,048 bytes: the ILBM reader answers the probe itself.
TEST_F(FormatsTest, IlbmHeaderBeyondTheProbeBuffer) {
    // The first 12 bytes are FORM, its length and ILBM, so the insertion goes just before the
    // first chunk. ANNO adds 4 + 4 + 3000 = 3008 bytes, which moves a chunk from offset 12 to
    // 3020.
    std::string file = made_by("ppmtoilbm");
    ASSERT_GT(file.size(), 12u);
    // 0x0BB8 is 3000, and being even it needs no pad byte. The explicit length 4 keeps the two
    // leading zeros in the string.
    const std::string anno = std::string("ANNO") + std::string("\0\0\x0b\xb8", 4) + std::string(3000, 'a');
    file.insert(12, anno);
    // The FORM length leaves out its own 8-byte header and must be rewritten big-endian after the
    // insertion, or it would still give the old size.
    const uint32_t form = uint32_t(file.size() - 8);
    for (int i = 0; i < 4; i++)
        file[size_t(4 + i)] = char(form >> (24 - 8 * i));
    // The probe on its own fails here, while the same bytes succeed through the dispatch below.
    const Probe p = probe(file);
    EXPECT_EQ(p.result, ERR_LOADPICTURE2);
    Decoded d;
    decode(file, IMGREAD_PROBE, &d);
    ASSERT_EQ(d.result, 0);
    EXPECT_EQ(d.req.format, IMGFMT_ILBM);
    EXPECT_EQ(d.width, W);
    EXPECT_EQ(d.height, H);
}

TEST_F(FormatsTest, SavedFilesReadBackInNetpbm) {
    std::vector<uint32_t> argb;
    for (uint32_t c : picture)
        argb.push_back(0xFF000000u | c);
    struct Case {
        int format;
        const char *name, *reader;
    };
    const Case cases[] = {{IMGFMT_BMP, "s.bmp", "bmptopnm"},
                          {IMGFMT_ILBM, "s.iff", "ilbmtoppm"},
                          {IMGFMT_PNG, "s.png", "pngtopam"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = path(c.name);
        ASSERT_EQ(save_image(c.format, argb.data(), W, H, file.c_str(), -1, nullptr, nullptr, 8, 0, 90), 0);
        int w, h, d;
        const auto s = pnm_samples(run_tool(std::string(c.reader) + " " + file), &w, &h, &d);
        // These checks come before the loop because it reads three samples for each of the W * H
        // pixels.
        ASSERT_EQ(w, W);
        ASSERT_EQ(h, H);
        ASSERT_EQ(d, 3);
        for (int i = 0; i < W * H; i++)
            EXPECT_EQ(uint32_t(s[size_t(i) * 3]) << 16 | uint32_t(s[size_t(i) * 3 + 1]) << 8 |
                          s[size_t(i) * 3 + 2],
                      picture[size_t(i)])
                << i;
    }
}

} // namespace
