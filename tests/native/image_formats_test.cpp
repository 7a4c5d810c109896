// Every pixel format that FFmpeg's image decoders hand to the native decoder comes out in its true
// colours: ffmpeg writes, at test time, a file for each from pixels the test computes (grey or colour
// gradients where the format keeps 8 bits or more, blocks of the eight full colours where it keeps fewer
// or codes in YUV, black and white for the 1-bit formats), the format the decoder gives is checked, and
// the decoded words are compared with those pixels (16-bit samples keep their high byte). (PAM files are left
// out: FFmpeg recognises them by their extension only, and the native decoder, which reads the bytes alone,
// refuses them.)
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "native/ffapi.h"
#include "native/qmos_image.h"
#include "test_util/tempdir.h"

namespace pixel_formats {

constexpr int W = 32, H = 16; // eight 8 x 8 blocks: no chroma block or DCT block straddles two colours

enum class Source {
    Colour,      // RGBA gradients, alpha by column
    Colour16,    // the same in 16-bit samples
    Grey,        // a grey gradient with the same alpha
    Grey16,      // the same in 16-bit samples
    Blocks,      // the eight full colours, opaque, one per 8 x 8 block
    BlocksAlpha, // the same, each block with an alpha of its own
    Mono,        // black and white 8 x 8 blocks
};

bool deep(Source s) {
    return s == Source::Colour16 || s == Source::Grey16;
}
bool grey(Source s) {
    return s == Source::Grey || s == Source::Grey16 || s == Source::Mono;
}

struct Rgba {
    int r, g, b, a;
};

// The true colours at 8 bits; a 16-bit sample is the value in its high byte and 0x70 below it.
Rgba pixel(Source s, int x, int y) {
    const int a = 16 + x * 239 / (W - 1); // never 0: encoders may drop the colour of invisible pixels
    const int block = x / 8 + (y / 8) * 4;
    switch (s) {
    case Source::Colour:
    case Source::Colour16: return {x * 255 / (W - 1), y * 255 / (H - 1), (x * y * 7) & 255, a};
    case Source::Grey:
    case Source::Grey16: {
        const int g = (x * 8 + y * 5) & 255;
        return {g, g, g, a};
    }
    case Source::Blocks:
    case Source::BlocksAlpha:
        return {block & 1 ? 255 : 0, block & 2 ? 255 : 0, block & 4 ? 255 : 0,
                s == Source::Blocks ? 255 : 255 - block * 32};
    case Source::Mono: {
        const int v = (x / 8 + y / 8) & 1 ? 255 : 0;
        return {v, v, v, 255};
    }
    }
    return {};
}

struct Case {
    const char *file; // its extension picks the container
    const char *args; // the encoder's options
    Source source;
    const char *decoded; // the decoder's pixel format, as ffprobe names it
    bool alpha;    // the decoded format has alpha (a colour one keeps it, a grey one is laid over black)
    int tolerance; // lossy coding and YUV rounding
    bool interior; // subsampled chroma, read between its samples: only pixels inside a block are exact
};

// clang-format off
const char kPalette[] = "-vf 'split[a][b];[a]palettegen=reserve_transparent=0[p];[b][p]paletteuse'";
const Case kCases[] = {
    // 1 bit
    {"mono.pbm",    "-pix_fmt monow",     Source::Mono,     "monow",      false, 0, false},
    {"mono.xbm",    "",                   Source::Mono,     "monow",      false, 0, false},
    {"mono.xwd",    "-pix_fmt monow",     Source::Mono,     "monow",      false, 0, false},
    {"mono.ras",    "-pix_fmt monow",     Source::Mono,     "monow",      false, 0, false},
    {"mono.tif",    "-pix_fmt monob",     Source::Mono,     "monob",      false, 0, false},
    // grey
    {"grey.pgm",    "",                   Source::Grey,     "gray",       false, 0, false},
    {"grey16.pgm",  "-pix_fmt gray16be",  Source::Grey16,   "gray16le",   false, 0, false},
    {"grey16.sgi",  "-pix_fmt gray16be",  Source::Grey16,   "gray16be",   false, 0, false},
    {"greyf.pfm",   "-pix_fmt grayf32le", Source::Grey16,   "grayf32le",  false, 1, false},
    {"greya.tif",   "-pix_fmt ya8",       Source::Grey,     "ya8",        true,  0, false},
    {"greya16.png", "-pix_fmt ya16be",    Source::Grey16,   "ya16be",     true,  0, false},
    // packed and planar RGB
    {"rgb.ppm",     "",                   Source::Colour,   "rgb24",      false, 0, false},
    {"bgr.ras",     "-pix_fmt bgr24",     Source::Colour,   "bgr24",      false, 0, false},
    {"rgba.qoi",    "",                   Source::Colour,   "rgba",       true,  0, false},
    {"bgra.xwd",    "-pix_fmt bgra",      Source::Colour,   "bgra",       true,  0, false},
    {"argb.xwd",    "-pix_fmt argb",      Source::Colour,   "argb",       true,  0, false},
    {"abgr.xwd",    "-pix_fmt abgr",      Source::Colour,   "abgr",       true,  0, false},
    {"argb.webp",   "-c:v libwebp -lossless 1", Source::Colour, "argb",   true,  0, false},
    {"rgba.jxl",    "-c:v libjxl -distance 0", Source::Colour, "rgba",    true,  0, false},
    {"rgb48.ppm",   "-pix_fmt rgb48be",   Source::Colour16, "rgb48le",    false, 0, false},
    {"rgb48.sgi",   "-pix_fmt rgb48be",   Source::Colour16, "rgb48be",    false, 0, false},
    {"rgba64.tif",  "-pix_fmt rgba64le",  Source::Colour16, "rgba64le",   true,  0, false},
    {"rgba64.sgi",  "-pix_fmt rgba64be",  Source::Colour16, "rgba64be",   true,  0, false},
    {"gbr10.dpx",   "-pix_fmt gbrp10le",  Source::Colour16, "gbrp10le",   false, 0, false},
    {"gbr12.dpx",   "-pix_fmt gbrp12le",  Source::Colour16, "gbrp12le",   false, 0, false},
    {"gbrf.pfm",    "-pix_fmt gbrpf32le", Source::Colour16, "gbrpf32le",  false, 1, false},
    {"gbrf.phm",    "-pix_fmt gbrpf32le", Source::Colour16, "gbrpf32le",  false, 1, false},
    {"gbraf.exr",   "-pix_fmt gbrapf32le", Source::Colour16, "gbrapf32le", true, 1, false},
    // fewer bits
    {"565be.xwd",   "-pix_fmt rgb565be",  Source::Blocks,   "rgb565be",   false, 0, false},
    {"565le.bmp",   "-pix_fmt rgb565le",  Source::Blocks,   "rgb565le",   false, 0, false},
    {"b565le.xwd",  "-pix_fmt bgr565le",  Source::Blocks,   "bgr565le",   false, 0, false},
    {"555be.xwd",   "-pix_fmt rgb555be",  Source::Blocks,   "rgb555be",   false, 0, false},
    {"555le.bmp",   "-pix_fmt rgb555le",  Source::Blocks,   "rgb555le",   false, 0, false},
    {"b555le.xwd",  "-pix_fmt bgr555le",  Source::Blocks,   "bgr555le",   false, 0, false},
    {"pal.tif",     kPalette,             Source::Blocks,   "pal8",       false, 0, false},
    {"pal.pcx",     kPalette,             Source::Blocks,   "pal8",       false, 0, false},
    {"pal.ras",     kPalette,             Source::Blocks,   "pal8",       false, 0, false},
    {"pal.xwd",     kPalette,             Source::Blocks,   "pal8",       false, 0, false},
    // YUV
    {"444.tif",     "-pix_fmt yuv444p",   Source::Blocks,   "yuv444p",    false, 3, false},
    {"422.tif",     "-pix_fmt yuv422p",   Source::Blocks,   "yuv422p",    false, 3, true},
    {"411.tif",     "-pix_fmt yuv411p",   Source::Blocks,   "yuv411p",    false, 3, true},
    {"444.j2k",     "-pix_fmt yuv444p -pred 1", Source::Blocks, "yuv444p", false, 3, false},
    {"420.j2k",     "-pix_fmt yuv420p -pred 1", Source::Blocks, "yuv420p", false, 8, true},
    {"420.jpg",     "-pix_fmt yuvj420p -q:v 2", Source::Blocks, "yuvj420p", false, 8, true},
    {"422.jpg",     "-pix_fmt yuvj422p -q:v 2", Source::Blocks, "yuvj422p", false, 8, true},
    {"444.jpg",     "-pix_fmt yuvj444p -q:v 2", Source::Blocks, "yuvj444p", false, 8, true},
    {"420a.webp",   "-c:v libwebp -lossless 0 -quality 100", Source::BlocksAlpha, "yuva420p", true, 8, true},
};
// clang-format on

class NativeFormats : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override { make_dir("/tmp/qm_imgformats_XXXXXX"); }
    void TearDown() override { remove_dir(); }

    // The raw input of a source, as ffmpeg reads it with the format named in *fmt.
    std::string raw(Source s, std::string *fmt) {
        static const char *const fmts[] = {"rgba", "rgba64le", "ya8", "ya16le", "rgba", "rgba", "gray"};
        *fmt = fmts[int(s)];
        std::string out;
        auto put_sample = [&](int v) {
            if (deep(s)) out += char(0x70);
            out += char(v);
        };
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                const Rgba p = pixel(s, x, y);
                put_sample(p.r);
                if (s == Source::Mono) continue;
                if (!grey(s)) put_sample(p.g), put_sample(p.b);
                put_sample(p.a);
            }
        return out;
    }

    // The word the decoder must give, alpha merged into the top byte where the picture keeps it.
    static uint32_t expected(const Case &c, int x, int y) {
        const Rgba p = pixel(c.source, x, y);
        if (!c.alpha || !grey(c.source)) {
            const uint32_t a = c.alpha ? uint32_t(p.a) << 24 : 0;
            return a | uint32_t(p.r) << 16 | uint32_t(p.g) << 8 | uint32_t(p.b);
        }
        return uint32_t((p.r * p.a + 127) / 255) * 0x010101u; // grey with alpha: laid over black
    }
};

// The pixel format the file's decoder gives, as FFmpeg names it.
std::string decoded_format(const std::string &file) {
    AVFormatContext *fmt = nullptr;
    if (ff::avformat_open_input(&fmt, file.c_str(), nullptr, nullptr) < 0) return "";
    std::string name;
    if (ff::avformat_find_stream_info(fmt, nullptr) >= 0 && fmt->nb_streams > 0)
        if (const AVPixFmtDescriptor *d =
                ff::av_pix_fmt_desc_get(AVPixelFormat(fmt->streams[0]->codecpar->format)))
            name = d->name;
    ff::avformat_close_input(&fmt);
    return name;
}

TEST_F(NativeFormats, EveryDecodedPixelFormatComesOutInItsTrueColours) {
    ASSERT_TRUE(ff_load());
    // one ffmpeg run per source writes all of its files
    for (Source s : {Source::Colour, Source::Colour16, Source::Grey, Source::Grey16, Source::Blocks,
                     Source::BlocksAlpha, Source::Mono}) {
        std::string fmt;
        put("in.raw", raw(s, &fmt));
        std::string cmd = "ffmpeg -nostdin -y -loglevel error -f rawvideo -pix_fmt " + fmt + " -s " +
                          std::to_string(W) + "x" + std::to_string(H) + " -i " + path("in.raw");
        for (const Case &c : kCases)
            if (c.source == s) // subsampled chroma taken whole from its group: no block leaks into the next
                cmd += std::string(" -sws_flags neighbor ") + c.args + " -frames:v 1 " + path(c.file);
        EXPECT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
    }
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(decoded_format(path(c.file)), c.decoded);
        const std::string bytes = get(c.file);
        if (bytes.empty()) continue;
        uint32_t *pixels = nullptr;
        int w = 0, h = 0;
        ASSERT_EQ(qmos_decode_image_memory(bytes.data(), int64_t(bytes.size()), &pixels, &w, &h), 0);
        ASSERT_EQ(w, W);
        ASSERT_EQ(h, H);
        int worst = 0, worst_x = 0, worst_y = 0;
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                if (c.interior && (x % 8 < 2 || x % 8 > 4 || y % 8 < 2 || y % 8 > 5)) continue;
                const uint32_t want = expected(c, x, y), got = pixels[y * W + x];
                for (int s = 0; s < 32; s += 8) {
                    const int d = std::abs(int((got >> s) & 255) - int((want >> s) & 255));
                    if (d > worst) worst = d, worst_x = x, worst_y = y;
                }
            }
        EXPECT_LE(worst, c.tolerance)
            << "at " << worst_x << "," << worst_y << ": got " << std::hex << pixels[worst_y * W + worst_x]
            << ", want " << expected(c, worst_x, worst_y);
        qmos_free_decoded_image(pixels);
    }
}

} // namespace pixel_formats
