// Pictures whose header declares more pixels than their bytes can hold: the native decoder refuses them
// before FFmpeg is asked for their memory, from memory and from a stream alike, while the flat pictures
// that encoders make (the most compressible real files) still load.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/errcodes.h"
#include "native/ffapi.h"
#include "native/qmos_image.h"
#include "runtime/streams.h"
#include "test_util/run_program.h"
#include "test_util/tempdir.h"

namespace {

void put_be32(std::string &b, uint32_t v) {
    for (int i = 3; i >= 0; i--)
        b += char(v >> (8 * i));
}
void put_le16(std::string &b, int v) {
    b += char(v), b += char(v >> 8);
}

// A whole QOI file: one RGB op, sixteen runs of 62 pixels and the end marker (42 bytes).
std::string qoi(uint32_t w, uint32_t h) {
    std::string b = "qoif";
    put_be32(b, w), put_be32(b, h);
    b += char(3), b += char(0);
    b += "\xFE\x10\x20\x30";
    b += std::string(16, '\xFD');
    b += std::string(7, '\0') + "\x01";
    return b;
}

// A GIF of a two-colour screen with one frame at its corner; data null: one pixel of pen 1.
std::string gif(int screen_w, int screen_h, int frame_w, int frame_h, const std::string *data = nullptr) {
    std::string b = "GIF89a";
    put_le16(b, screen_w), put_le16(b, screen_h);
    b += "\x80";
    b += std::string(2, '\0') + "\xFF\xFF\xFF" + std::string(3, '\0');
    b += "\x2C";
    put_le16(b, 0), put_le16(b, 0), put_le16(b, frame_w), put_le16(b, frame_h);
    b += char(0);
    b += char(2); // codes of 3 bits: clear 4, pen 1, end 5
    b += data ? *data : std::string("\x02\x4C\x01\x00", 4);
    return b + ";";
}

int decode(const std::string &file, bool through_stream, int *w, int *h) {
    const qmos_data data{file.data(), int64_t(file.size())};
    qmMemoryName name{};
    qmStream *stream = nullptr;
    if (through_stream) {
        if (!make_memory_name(&name, file.data(), uint32_t(file.size()))) return -1;
        stream = open_stream(name.text, STREAM_READ, nullptr);
    }
    uint32_t *pixels = nullptr;
    const int rc = qmos_decode_image(stream, through_stream ? nullptr : &data, nullptr, 0, 0, 0, &pixels, w,
                                     h, nullptr, nullptr, nullptr, nullptr, nullptr);
    qmos_free_decoded_image(pixels);
    if (stream) {
        close_stream(stream);
        release_memory_name(&name);
    }
    return rc;
}

TEST(NativeImageBounds, PicturesTheirBytesCannotHoldAreRefused) {
    ASSERT_TRUE(ff_load());
    // 66 bytes of codes that no LZW decoder takes
    const std::string broken = "\x42" + std::string(66, '\xFF') + std::string(1, '\0');
    const struct {
        const char *what;
        std::string file;
    } cases[] = {
        {"42-byte QOI of 16000 x 16000", qoi(16000, 16000)},
        {"42-byte QOI of 1000 x 1000", qoi(1000, 1000)},
        {"99-byte broken GIF of 16000 x 12900", gif(16000, 12900, 16000, 12900, &broken)},
        {"35-byte GIF of a 2000 x 2000 screen", gif(2000, 2000, 1, 1)},
        {"damaged 286-byte lossless WebP of 16152 x 6144",
         test_util::read_whole_file(QM_FIXTURES_DIR "/webp-huge-declared.webp")},
    };
    ASSERT_EQ(cases[0].file.size(), 42u);
    ASSERT_EQ(cases[2].file.size(), 99u);
    for (const auto &c : cases)
        for (bool through_stream : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (through_stream ? ", stream" : ", memory"));
            int w = -1, h = -1;
            EXPECT_EQ(decode(c.file, through_stream, &w, &h), ERR_LOADPICTURE2);
            EXPECT_EQ(w, -1);
        }
    // within the bounds the same files are pictures, even where their data runs out early
    for (const std::string &file : {qoi(40, 40), gif(20, 20, 1, 1)}) {
        int w = 0, h = 0;
        EXPECT_EQ(decode(file, false, &w, &h), 0);
        EXPECT_EQ(w * h, file[0] == 'q' ? 1600 : 400);
    }
}

class FlatPictures : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override { make_dir("/tmp/qm_imgbounds_XXXXXX"); }
    void TearDown() override { remove_dir(); }
};

// One colour all over, as compressible as pictures get, written by ffmpeg's encoders.
TEST_F(FlatPictures, LoadWhateverTheirEncoder) {
    constexpr int kSide = 2048;
    const struct {
        const char *file, *args;
    } cases[] = {
        {"flat.qoi", ""},
        {"flat.webp", "-c:v libwebp -lossless 1"},
        {"flat.png", "-pix_fmt monob"},
        {"flat.tif", "-pix_fmt monob -compression_algo deflate"},
        {"flat.gif", "-pix_fmt pal8"},
        {"flat.jls", "-c:v jpegls -pix_fmt gray"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const std::string cmd =
            "ffmpeg -nostdin -y -loglevel error -f lavfi -i color=c=black:size=" + std::to_string(kSide) +
            "x" + std::to_string(kSide) + " -frames:v 1 " + c.args + " " + path(c.file) + " >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) {
            ADD_FAILURE() << "ffmpeg could not make " << c.file;
            continue;
        }
        const std::string file = get(c.file);
        const qmos_data data{file.data(), int64_t(file.size())};
        uint32_t *pixels = nullptr;
        int w = 0, h = 0;
        ASSERT_EQ(qmos_decode_image(nullptr, &data, nullptr, 0, 0, 0, &pixels, &w, &h, nullptr, nullptr,
                                    nullptr, nullptr, nullptr),
                  0)
            << file.size() << " bytes";
        EXPECT_EQ(w, kSide);
        EXPECT_EQ(h, kSide);
        EXPECT_EQ(pixels[size_t(kSide) * kSide - 1] & 0xFFFFFF, 0u);
        qmos_free_decoded_image(pixels);
    }
}

} // namespace
