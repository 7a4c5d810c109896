// JPEG decoding (orientations, CMYK and YCCK, cut streams, bad data) and encoding into memory, with
// libjpeg's own decoder and djpeg as the reference.
#include "image_fixtures.h"

#include "engine/errcodes.h"

namespace {

using namespace imgtest;

class JpegTest : public CodecTest {};

// A 4 x 2 picture of far-apart colours, stored at quality 100.
std::string four_by_two() {
    std::vector<uint8_t> rgb;
    for (int i = 0; i < 8; i++) {
        rgb.push_back(uint8_t(i & 1 ? 255 : 0));
        rgb.push_back(uint8_t(i & 2 ? 255 : 0));
        rgb.push_back(uint8_t(i & 4 ? 255 : 0));
    }
    return make_jpeg(4, 2, 3, JCS_RGB, rgb);
}

// The output position (column, row) of input pixel (x, y) of a W x H picture for each orientation.
void expected_place(int o, int x, int y, int W, int H, int *col, int *row) {
    switch (o) {
    case 2: *col = W - 1 - x, *row = y; break;
    case 3: *col = W - 1 - x, *row = H - 1 - y; break;
    case 4: *col = x, *row = H - 1 - y; break;
    case 5: *col = y, *row = x; break;
    case 6: *col = H - 1 - y, *row = x; break;
    case 7: *col = H - 1 - y, *row = W - 1 - x; break;
    case 8: *col = y, *row = W - 1 - x; break;
    default: *col = x, *row = y; break;
    }
}

TEST_F(JpegTest, OrientationsPlacePixels) {
    const std::string file = four_by_two();
    int w, h;
    std::vector<uint32_t> stored;
    ASSERT_EQ(jpeg(file, 1, &w, &h, &stored), 0);
    ASSERT_EQ(w, 4);
    ASSERT_EQ(h, 2);
    // the decoder's words are libjpeg's samples
    int lw, lh;
    const auto samples = libjpeg_samples(file, JCS_RGB, &lw, &lh);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(stored[size_t(i)], uint32_t(samples[size_t(i) * 3]) << 16 |
                                         uint32_t(samples[size_t(i) * 3 + 1]) << 8 |
                                         samples[size_t(i) * 3 + 2]);
    // damaged orientations (0, 9 and beyond) are taken as stored
    for (int o : {0, 2, 3, 4, 5, 6, 7, 8, 9, 200}) {
        SCOPED_TRACE(o);
        std::vector<uint32_t> turned;
        ASSERT_EQ(jpeg(file, o, &w, &h, &turned), 0);
        const bool swap = o >= 5 && o <= 8;
        ASSERT_EQ(w, swap ? 2 : 4);
        ASSERT_EQ(h, swap ? 4 : 2);
        for (int y = 0; y < 2; y++)
            for (int x = 0; x < 4; x++) {
                int col, row;
                expected_place(o, x, y, 4, 2, &col, &row);
                EXPECT_EQ(turned[size_t(row * w + col)], stored[size_t(y * 4 + x)]) << x << "," << y;
            }
    }
    // orientation 6 on 4 x 2: the first row holds (0,1) and (0,0)
    std::vector<uint32_t> six;
    ASSERT_EQ(jpeg(file, 6, &w, &h, &six), 0);
    EXPECT_EQ(six[0], stored[4]);
    EXPECT_EQ(six[1], stored[0]);
}

// Upright pictures are decoded straight into the output words: every word of every size (a row batch
// that leaves a tail of 1 to 3 words included) is libjpeg's RGB sample with a zero top byte.
TEST_F(JpegTest, UprightWordsAreLibjpegSamplesAtEverySize) {
    for (const auto &[cw, ch] : {std::pair{1, 1}, {3, 1}, {13, 11}, {7, 9}, {33, 17}}) {
        SCOPED_TRACE(std::to_string(cw) + "x" + std::to_string(ch));
        std::vector<uint8_t> rgb;
        for (int i = 0; i < cw * ch; i++)
            for (int k = 0; k < 3; k++)
                rgb.push_back(uint8_t((i * 37 + k * 91) & 255));
        const std::string file = make_jpeg(cw, ch, 3, JCS_RGB, rgb);
        int w, h, lw, lh;
        std::vector<uint32_t> words;
        ASSERT_EQ(jpeg(file, 1, &w, &h, &words), 0);
        const auto samples = libjpeg_samples(file, JCS_RGB, &lw, &lh);
        ASSERT_EQ(w, cw);
        ASSERT_EQ(h, ch);
        ASSERT_EQ(words.size(), size_t(cw) * ch);
        for (size_t i = 0; i < words.size(); i++)
            ASSERT_EQ(words[i],
                      uint32_t(samples[i * 3]) << 16 | uint32_t(samples[i * 3 + 1]) << 8 | samples[i * 3 + 2])
                << i;
    }
}

// CMYK samples become RGB by k = 255 - K; an Adobe marker means the samples are stored inverted.
TEST_F(JpegTest, CmykWithAndWithoutAdobeMarker) {
    std::vector<uint8_t> cmyk;
    for (int i = 0; i < 16 * 8; i++) {
        cmyk.push_back(uint8_t(i * 7));
        cmyk.push_back(uint8_t(200 - i));
        cmyk.push_back(uint8_t(i * 3 + 40));
        cmyk.push_back(uint8_t(i & 1 ? 30 : 220));
    }
    for (bool adobe : {true, false}) {
        SCOPED_TRACE(adobe);
        const std::string file = make_jpeg(16, 8, 4, JCS_CMYK, cmyk, 95, adobe);
        int lw, lh, w, h;
        const auto s = libjpeg_samples(file, JCS_CMYK, &lw, &lh);
        std::vector<uint32_t> px;
        // orientation 6 leaves CMYK images as stored
        ASSERT_EQ(jpeg(file, 6, &w, &h, &px), 0);
        ASSERT_EQ(w, 16);
        ASSERT_EQ(h, 8);
        for (size_t i = 0; i < 16 * 8; i++) {
            unsigned v[4];
            for (int c = 0; c < 4; c++)
                v[c] = adobe ? 255 - s[i * 4 + size_t(c)] : s[i * 4 + size_t(c)];
            const unsigned k = 255 - v[3];
            const uint32_t want =
                (255 - v[0]) * k / 255 << 16 | (255 - v[1]) * k / 255 << 8 | (255 - v[2]) * k / 255;
            ASSERT_EQ(px[i], want) << i;
        }
    }
}

TEST_F(JpegTest, CutStreamDecodesAndBadDataFails) {
    std::vector<uint8_t> rgb(64 * 64 * 3);
    for (size_t i = 0; i < rgb.size(); i++)
        rgb[i] = uint8_t(i * 13 + (i >> 7));
    const std::string file = make_jpeg(64, 64, 3, JCS_RGB, rgb, 90);
    int w = 0, h = 0;
    std::vector<uint32_t> px;
    EXPECT_EQ(jpeg(file.substr(0, file.size() * 3 / 5), 1, &w, &h, &px), 0);
    EXPECT_EQ(w, 64);
    EXPECT_EQ(px.size(), 64u * 64u);
    const std::string cases[] = {"", std::string("\xFF\xD8\xFF\xE0", 4), "not a jpeg at all",
                                 file.substr(0, 100)};
    for (const std::string &c : cases) {
        std::vector<uint32_t> none;
        EXPECT_EQ(jpeg(c, 1, &w, &h, &none), ERR_LOADPICTURE2) << c.size();
        EXPECT_TRUE(none.empty());
    }
    // a frame header that announces far more pixels than the file can hold allocates nothing
    std::string huge = file;
    const size_t sof = huge.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    huge[sof + 5] = huge[sof + 7] = char(0x3E); // 16000 x 16000
    huge[sof + 6] = huge[sof + 8] = char(0x80);
    std::vector<uint32_t> none_big;
    EXPECT_EQ(jpeg(huge, 1, &w, &h, &none_big), ERR_LOADPICTURE2);
    EXPECT_TRUE(none_big.empty());
    // the probe mode reports the turned size without decoding
    std::vector<uint32_t> none;
    ASSERT_EQ(jpeg(file, 8, &w, &h, &none, 1), 0);
    EXPECT_TRUE(none.empty());
}

TEST_F(JpegTest, EncoderByteOrdersAgreeAndGrow) {
    const int w = 7, h = 5;
    std::vector<uint32_t> words(size_t(w * h)), swapped(size_t(w * h));
    for (size_t i = 0; i < words.size(); i++) {
        words[i] = 0xFF000000u | uint32_t(100 + i) << 16 | uint32_t(50 + 2 * i) << 8 | uint32_t(200 - i);
        swapped[i] = __builtin_bswap32(words[i]); // bytes A, R, G, B in memory
    }
    std::string made[2];
    for (int order = 0; order < 2; order++) {
        qmJpegEncodeJob job = {};
        job.pixels = order ? swapped.data() : words.data();
        job.bytes_per_row = w * 4;
        job.width = w;
        job.height = h;
        job.quality = 100; // high quality on a small picture outgrows width x 3 x height bytes
        job.byte_order = order;
        jpeg_encode_memory(&job);
        ASSERT_EQ(job.result, 0);
        ASSERT_GT(job.size, w * 3 * h);
        made[order].assign(reinterpret_cast<const char *>(job.data), size_t(job.size));
        jpeg_memory_free(job.memory);
    }
    EXPECT_EQ(made[0], made[1]);
    // djpeg reads it back close to the pixels
    put("enc.jpg", made[0]);
    int pw, ph, pd;
    const auto s = pnm_samples(run_tool("djpeg -pnm " + path("enc.jpg")), &pw, &ph, &pd);
    ASSERT_EQ(pw, w);
    ASSERT_EQ(ph, h);
    ASSERT_EQ(pd, 3);
    for (size_t i = 0; i < words.size(); i++)
        for (int c = 0; c < 3; c++)
            EXPECT_NEAR(int(s[i * 3 + size_t(c)]), int(words[i] >> (16 - 8 * c) & 255), 12);
    qmJpegEncodeJob bad = {};
    bad.width = 0;
    bad.height = 3;
    jpeg_encode_memory(&bad);
    EXPECT_EQ(bad.result, ERR_MEM);
    EXPECT_EQ(bad.memory, nullptr);
}

} // namespace
