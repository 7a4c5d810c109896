// The native image codecs on pictures that ffmpeg makes at test time from raw pixels the test computes:
// every format decodes to those pixels with its depth and alpha rules; damaged and oversized data give
// 1358; a header-only request reads a declared size without the picture's memory; PNG encoding
// round-trips and leaves the caller's pixels alone.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/errcodes.h"
#include "gfx/bitmap.h"
#include "native/ffapi.h"
#include "native/qmos_image.h"
#include "os/qmos.h"
#include "runtime/streams.h"
#include "test_util/run_program.h"
#include "test_util/tempdir.h"

namespace {

constexpr int W = 19, H = 13;

struct Rgba {
    int r, g, b, a;
};

// The picture every case starts from: gradients in both directions and a product, alpha by column.
Rgba formula(int x, int y) {
    // alpha never 0: encoders may drop the colour of invisible pixels
    return {x * 255 / (W - 1), y * 255 / (H - 1), (x * y * 7) & 255,
            (16 + x * 239 / (W - 1)) ^ (y & 1 ? 0x40 : 0)};
}
// Pictures of at most 8 colours with full components, which a palette keeps exactly.
Rgba formula_pal(int x, int y) {
    const int c = (x / 3 + y / 2) & 7;
    return {c & 1 ? 255 : 0, c & 2 ? 255 : 0, c & 4 ? 255 : 0, 255};
}

enum class Raw { Rgb24, Rgba, Rgb48, Gray, Ya8, Pal };

struct Case {
    const char *name;
    Raw raw;
    const char *args; // encoder options after the input
    const char *file;
    int depth;
    int tolerance; // JPEG loses a little
};

class Codec : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override { make_dir("/tmp/qm_imgcodec_XXXXXX"); }
    void TearDown() override { remove_dir(); }

    // Writes the raw input for kind and runs ffmpeg on it; "" when ffmpeg cannot make the file.
    std::string make(const Case &c) {
        std::string raw, fmt;
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                const Rgba p = c.raw == Raw::Pal ? formula_pal(x, y) : formula(x, y);
                switch (c.raw) {
                case Raw::Rgb24:
                case Raw::Pal: raw += {char(p.r), char(p.g), char(p.b)}; break;
                case Raw::Rgba: raw += {char(p.r), char(p.g), char(p.b), char(p.a)}; break;
                case Raw::Rgb48: // low bytes of 0xC0 would round up a careless 16-to-8 conversion
                    raw += {char(p.r), char(0xC0), char(p.g), char(0xC0), char(p.b), char(0xC0)};
                    break;
                case Raw::Gray: raw += char(p.r); break;
                case Raw::Ya8: raw += {char(p.r), char(p.a)}; break;
                }
            }
        static const char *fmts[] = {"rgb24", "rgba", "rgb48be", "gray", "ya8", "rgb24"};
        put("in.raw", raw);
        const std::string out = path(c.file);
        const std::string cmd = "ffmpeg -nostdin -y -loglevel error -f rawvideo -pix_fmt " +
                                std::string(fmts[int(c.raw)]) + " -s " + std::to_string(W) + "x" +
                                std::to_string(H) + " -i " + path("in.raw") + " " + c.args + " " + out +
                                " >/dev/null 2>&1";
        return std::system(cmd.c_str()) == 0 ? get(c.file) : "";
    }

    // The word the decoder must give for (x, y) of case c, alpha merged into the top byte or not.
    static uint32_t expected(const Case &c, int x, int y, bool merged) {
        const Rgba p = c.raw == Raw::Pal ? formula_pal(x, y) : formula(x, y);
        switch (c.raw) {
        case Raw::Gray: return uint32_t(p.r) * 0x010101u;
        case Raw::Ya8: {
            const uint32_t v = (uint32_t(p.r) * p.a + 127) / 255; // laid over black
            return v * 0x010101u;
        }
        case Raw::Rgba:
            return uint32_t(merged ? p.a : 0) << 24 | uint32_t(p.r) << 16 | uint32_t(p.g) << 8 | p.b;
        default: return uint32_t(p.r) << 16 | uint32_t(p.g) << 8 | uint32_t(p.b);
        }
    }
};

const Case kCases[] = {
    {"png24", Raw::Rgb24, "", "a.png", 24, 0},
    {"png32", Raw::Rgba, "", "b.png", 32, 0},
    {"png48", Raw::Rgb48, "-pix_fmt rgb48be", "c.png", 24, 0},
    {"png_grey", Raw::Gray, "", "d.png", 24, 0},
    {"png_grey_alpha", Raw::Ya8, "", "e.png", 24, 0},
    {"bmp", Raw::Rgb24, "", "f.bmp", 24, 0},
    {"tiff", Raw::Rgb24, "", "g.tif", 24, 0},
    {"tiff_alpha", Raw::Rgba, "", "h.tif", 32, 0},
    {"gif", Raw::Pal, "-vf 'split[a][b];[a]palettegen[p];[b][p]paletteuse'", "i.gif", 24, 0},
    {"webp_lossless_alpha", Raw::Rgba, "-c:v libwebp -lossless 1", "j.webp", 32, 0},
    {"jpeg", Raw::Rgb24, "-q:v 2", "k.jpg", 24, 40},
};

TEST_F(Codec, DecodesEveryFormatWithItsDepthAndAlpha) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = make(c);
        if (bytes.empty()) {
            ADD_FAILURE() << "ffmpeg could not make " << c.file;
            continue;
        }
        const qmos_data data{bytes.data(), int64_t(bytes.size())};
        // header only
        int w = 0, h = 0, depth = 0, has_alpha = -1;
        uint32_t *pixels = nullptr;
        ASSERT_EQ(qmos_decode_image(nullptr, &data, nullptr, QMOS_DECODE_HEADER_ONLY, 0, 0, &pixels, &w, &h,
                                    &depth, &has_alpha, nullptr, nullptr, nullptr),
                  0);
        EXPECT_EQ(pixels, nullptr);
        EXPECT_EQ(w, W);
        EXPECT_EQ(h, H);
        EXPECT_EQ(depth, c.depth);
        EXPECT_EQ(has_alpha, c.depth == 32);
        // merged alpha, then a separate alpha plane
        for (bool plane : {false, true}) {
            SCOPED_TRACE(plane ? "alpha plane" : "merged");
            uint32_t *palette = reinterpret_cast<uint32_t *>(1);
            int pen = 0;
            qmBitmap *alpha = nullptr;
            ASSERT_EQ(qmos_decode_image(nullptr, &data, nullptr, 0, 0, 0, &pixels, &w, &h, &depth, &has_alpha,
                                        &palette, &pen, plane ? &alpha : nullptr),
                      0);
            EXPECT_EQ(palette, nullptr);
            EXPECT_EQ(pen, -1);
            EXPECT_EQ(alpha != nullptr, plane && c.depth == 32);
            uint8_t *abase = nullptr;
            int abpr = 0;
            void *token = alpha ? lock_plane(alpha, &abase, &abpr, 0) : nullptr;
            int worst = 0, wrong = 0;
            for (int y = 0; y < H; y++)
                for (int x = 0; x < W; x++) {
                    const uint32_t want = expected(c, x, y, !plane), got = pixels[y * W + x];
                    if ((got >> 24) != (want >> 24)) wrong++;
                    for (int s = 0; s < 24; s += 8)
                        worst = std::max(worst, std::abs(int((got >> s) & 255) - int((want >> s) & 255)));
                    if (abase && abase[y * abpr + x] != formula(x, y).a) wrong++;
                }
            if (token) unlock_plane(token);
            EXPECT_LE(worst, c.tolerance);
            EXPECT_EQ(wrong, 0);
            qmos_free_decoded_image(pixels);
            if (alpha) free_alpha(alpha);
        }
        // a palette is never available
        EXPECT_EQ(qmos_decode_image(nullptr, &data, nullptr, QMOS_DECODE_PALETTE, 0, 0, &pixels, &w, &h,
                                    nullptr, nullptr, nullptr, nullptr, nullptr),
                  ERR_NOPALETTE);
    }
}

TEST_F(Codec, ReadsTheWholeStreamWhereverItStands) {
    const std::string bytes = make(kCases[5]); // BMP
    ASSERT_FALSE(bytes.empty());
    qmStream *s = open_stream(path("f.bmp").c_str(), STREAM_READ, nullptr);
    ASSERT_NE(s, nullptr);
    char head[20];
    ASSERT_EQ(read_stream(s, head, sizeof head), int64_t(sizeof head)); // a reader looked before us
    uint32_t *pixels = nullptr;
    int w = 0, h = 0;
    ASSERT_EQ(qmos_decode_image(s, nullptr, nullptr, 0, 0, 0, &pixels, &w, &h, nullptr, nullptr, nullptr,
                                nullptr, nullptr),
              0);
    EXPECT_EQ(w, W);
    EXPECT_EQ(h, H);
    EXPECT_EQ(pixels[W + 1], expected(kCases[5], 1, 1, true));
    qmos_free_decoded_image(pixels);
    close_stream(s);
}

TEST_F(Codec, DamagedAndOversizedDataGive1358) {
    const std::string png = make(kCases[0]), jpg = make(kCases[10]), gif = make(kCases[8]),
                      tif = make(kCases[6]);
    ASSERT_FALSE(png.empty());
    ASSERT_FALSE(jpg.empty());
    ASSERT_FALSE(gif.empty());
    std::string big = png;  // IHDR width and height 40000 x 40000, its CRC made right
    std::string huge = png; // 20000 x 20000: within each side, past 2^28 pixels
    auto set_size = [](std::string &s, uint32_t w, uint32_t h) {
        for (int i = 0; i < 4; i++) {
            s[16 + i] = char(w >> (24 - 8 * i));
            s[20 + i] = char(h >> (24 - 8 * i));
        }
        uint32_t crc = 0xffffffffu; // CRC-32 of "IHDR" and its 13 data bytes
        for (int i = 12; i < 29; i++) {
            crc ^= uint8_t(s[i]);
            for (int k = 0; k < 8; k++)
                crc = crc & 1 ? (crc >> 1) ^ 0xedb88320u : crc >> 1;
        }
        crc ^= 0xffffffffu;
        for (int i = 0; i < 4; i++)
            s[29 + i] = char(crc >> (24 - 8 * i));
    };
    set_size(big, 40000, 40000);
    set_size(huge, 20000, 20000);
    std::string flipped = png;
    flipped[flipped.size() / 2] ^= 0x55;
    const std::string cases[] = {
        png.substr(0, png.size() / 2),
        jpg.substr(0, jpg.size() / 2),
        gif.substr(0, gif.size() / 2),
        tif.substr(0, tif.size() / 2),
        png.substr(0, 8),
        "not a picture at all",
        std::string(64, '\0'),
        big,
        huge,
        flipped,
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(i);
        const qmos_data data{cases[i].data(), int64_t(cases[i].size())};
        // a size beyond the limit is refused when only the size is asked for, too
        const bool oversized = cases[i] == big || cases[i] == huge;
        for (int flags : {0, int(QMOS_DECODE_HEADER_ONLY)}) {
            if (flags && !oversized) continue;
            uint32_t *pixels = nullptr;
            int w = -1, h = -1;
            EXPECT_EQ(qmos_decode_image(nullptr, &data, nullptr, flags, 0, 0, &pixels, &w, &h, nullptr,
                                        nullptr, nullptr, nullptr, nullptr),
                      ERR_LOADPICTURE2);
            EXPECT_EQ(pixels, nullptr);
            EXPECT_EQ(w, -1);
        }
    }
    uint32_t *pixels = nullptr;
    EXPECT_EQ(qmos_decode_image_memory(nullptr, 0, &pixels), ERR_LOADPICTURE2);
}

// 286 bytes of a damaged lossless WebP declare 16152 x 6144 pixels: a header-only request gives that
// size without the picture's 400 MB (FFmpeg refuses any block above 16 MiB meanwhile), which decoding
// the picture first would ask for.
TEST_F(Codec, HeaderOnlyReadsTheDeclaredSizeWithoutThePicturesMemory) {
    const std::string webp = test_util::read_whole_file(QM_FIXTURES_DIR "/webp-huge-declared.webp");
    ASSERT_EQ(webp.size(), 286u);
    ASSERT_TRUE(ff_load());
    struct AllocLimit {
        AllocLimit() { ff::av_max_alloc(16 << 20); }
        ~AllocLimit() { ff::av_max_alloc(INT_MAX); }
    } limit;
    const qmos_data data{webp.data(), int64_t(webp.size())};
    uint32_t *pixels = nullptr;
    int w = 0, h = 0, depth = 0, alpha = -1;
    ASSERT_EQ(qmos_decode_image(nullptr, &data, nullptr, QMOS_DECODE_HEADER_ONLY, 0, 0, &pixels, &w, &h,
                                &depth, &alpha, nullptr, nullptr, nullptr),
              0);
    EXPECT_EQ(w, 16152);
    EXPECT_EQ(h, 6144);
    EXPECT_EQ(depth == 32, alpha == 1);
    EXPECT_EQ(pixels, nullptr);
}

TEST_F(Codec, PngRoundTripKeepsTheCallersPixels) {
    std::vector<uint32_t> argb(W * H);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            const Rgba p = formula(x, y);
            argb[y * W + x] = uint32_t(p.a) << 24 | uint32_t(p.r) << 16 | uint32_t(p.g) << 8 | uint32_t(p.b);
        }
    // the same picture as words whose bytes lie as A, R, G, B
    std::vector<uint32_t> swapped(argb.size());
    for (size_t i = 0; i < argb.size(); i++)
        swapped[i] = __builtin_bswap32(argb[i]);
    for (int alpha : {0, 1})
        for (int is_swapped : {0, 1}) {
            SCOPED_TRACE(alpha * 2 + is_swapped);
            const std::vector<uint32_t> &in = is_swapped ? swapped : argb;
            const std::vector<uint32_t> before = in;
            void *png = nullptr;
            int size = 0;
            ASSERT_EQ(qmos_encode_image(nullptr, in.data(), W, H, W * 4, QMOS_IMAGE_PNG, alpha, 100,
                                        is_swapped, &png, &size),
                      0);
            EXPECT_EQ(in, before);
            uint32_t *pixels = nullptr;
            int w = 0, h = 0, depth = 0;
            const qmos_data data{png, size};
            ASSERT_EQ(qmos_decode_image(nullptr, &data, nullptr, 0, 0, 0, &pixels, &w, &h, &depth, nullptr,
                                        nullptr, nullptr, nullptr),
                      0);
            EXPECT_EQ(depth, alpha ? 32 : 24);
            int wrong = 0;
            for (size_t i = 0; i < argb.size(); i++)
                wrong += pixels[i] != (alpha ? argb[i] : argb[i] & 0xffffffu);
            EXPECT_EQ(wrong, 0);
            qmos_free_decoded_image(pixels);
            qmos_free(png);
        }
    void *png = nullptr;
    EXPECT_EQ(qmos_encode_image(nullptr, argb.data(), W, H, W * 4, QMOS_IMAGE_JPEG, 0, 90, 0, &png, nullptr),
              ERR_WRITEJPEG);
    EXPECT_EQ(
        qmos_encode_image(nullptr, argb.data(), W, H, W * 4 - 1, QMOS_IMAGE_PNG, 0, 90, 0, &png, nullptr),
        ERR_SAVEPNG);
}

// FFmpeg is opened on the first native decode; where its libraries are missing, a picture that it would
// decode is an unknown format (1358), and the decoder works once they are there.
TEST_F(Codec, WithoutFfmpegANativePictureIsAnUnknownFormat) {
    std::vector<uint32_t> argb(W * H, 0xff336699u);
    void *png = nullptr;
    int size = 0;
    ASSERT_EQ(qmos_encode_image(nullptr, argb.data(), W, H, W * 4, QMOS_IMAGE_PNG, 0, 100, 0, &png, &size),
              0);
    const qmos_data data{png, size};
    uint32_t *pixels = nullptr;
    int w = 0, h = 0;
    ff_pretend_missing(true);
    EXPECT_EQ(qmos_decode_image(nullptr, &data, nullptr, 0, 0, 0, &pixels, &w, &h, nullptr, nullptr, nullptr,
                                nullptr, nullptr),
              ERR_LOADPICTURE2);
    EXPECT_EQ(pixels, nullptr);
    ff_pretend_missing(false);
    ASSERT_EQ(qmos_decode_image(nullptr, &data, nullptr, 0, 0, 0, &pixels, &w, &h, nullptr, nullptr, nullptr,
                                nullptr, nullptr),
              0);
    EXPECT_EQ(w, W);
    EXPECT_EQ(pixels[0], 0x336699u);
    qmos_free_decoded_image(pixels);
    qmos_free(png);
}

} // namespace
