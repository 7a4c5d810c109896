// libpng and libjpeg opened on first use: the program's calls under the libraries' own names reach them
// (arguments on the stack included), and a use begun without the library fails the way the callers
// already handle: libpng's creation answers null, libjpeg's creation ends through the error manager's
// error_exit, whose messages still format.
#include <gtest/gtest.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <png.h>

#include "native/jpegapi.h"
#include "native/pngapi.h"

namespace {

TEST(PngOnFirstUse, AMissingLibraryAnswersNullAndAPresentOneCreates) {
    png_pretend_missing(true);
    EXPECT_EQ(png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr), nullptr);
    EXPECT_FALSE(png_load());
    png_pretend_missing(false);
    ASSERT_TRUE(png_load());
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    ASSERT_NE(png, nullptr);
    png_destroy_read_struct(&png, nullptr, nullptr);
    EXPECT_EQ(png, nullptr);
}

// An in-memory file for both directions: writing appends to data and leaves at alone, so the same
// object can be read from its start afterwards without a rewind.
struct Bytes {
    std::vector<uint8_t> data;
    size_t at = 0;
};

// The io pointer is the one given to png_set_write_fn. libpng delivers the file in many pieces, so
// each is appended.
void write_bytes(png_structp png, png_bytep p, png_size_t n) {
    auto *b = static_cast<Bytes *>(png_get_io_ptr(png));
    b->data.insert(b->data.end(), p, p + n);
}
// Needed although it does nothing: given a null flush function, libpng falls back to its stdio
// one, which would take the Bytes object for a FILE.
void flush_nothing(png_structp) {}
// png_error does not return but jumps to the reader's setjmp, so a request past the end never
// reaches the memcpy.
void read_bytes(png_structp png, png_bytep p, png_size_t n) {
    auto *b = static_cast<Bytes *>(png_get_io_ptr(png));
    if (b->at + n > b->data.size()) png_error(png, "cut");
    std::memcpy(p, b->data.data() + b->at, n);
    b->at += n;
}

TEST(PngOnFirstUse, APictureWrittenAndReadBackThroughTheForwarders) {
    constexpr int W = 5, H = 3;
    std::vector<uint8_t> rgba(W * H * 4);
    // 37 is odd, so the 60 bytes (5 x 3 x 4) all differ, and a swapped channel, pixel or row would
    // show in the final comparison.
    for (size_t i = 0; i < rgba.size(); i++)
        rgba[i] = uint8_t(i * 37 + 11);
    Bytes file;
    {
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        ASSERT_NE(png, nullptr);
        png_infop info = png_create_info_struct(png);
        ASSERT_NE(info, nullptr);
        // With no error functions given at creation, libpng reports a failure by jumping here, so
        // this must stand before the calls that write.
        if (setjmp(png_jmpbuf(png))) FAIL() << "libpng failed while writing";
        png_set_write_fn(png, &file, write_bytes, flush_nothing);
        // eight arguments: the last two pass on the stack
        png_set_IHDR(png, info, W, H, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (int y = 0; y < H; y++)
            png_write_row(png, rgba.data() + y * W * 4);
        png_write_end(png, nullptr);
        png_destroy_write_struct(&png, &info);
    }
    // The PNG signature is 8 bytes long, with the letters in bytes 1 to 3; this check also keeps
    // the iterators below within the data.
    ASSERT_GT(file.data.size(), 8u);
    EXPECT_EQ(std::string(file.data.begin() + 1, file.data.begin() + 4), "PNG");
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    ASSERT_NE(png, nullptr);
    png_infop info = png_create_info_struct(png);
    // Built before setjmp, so that a jump back from a failed read does not skip its construction
    // or destructor.
    std::vector<uint8_t> back(rgba.size());
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        FAIL() << "libpng failed while reading";
    }
    png_set_read_fn(png, &file, read_bytes);
    png_read_info(png, info);
    png_uint_32 w = 0, h = 0;
    int depth = 0, colour = 0, interlace = 0;
    png_get_IHDR(png, info, &w, &h, &depth, &colour, &interlace, nullptr, nullptr);
    EXPECT_EQ(w, png_uint_32(W));
    EXPECT_EQ(h, png_uint_32(H));
    EXPECT_EQ(colour, PNG_COLOR_TYPE_RGB_ALPHA);
    // No transformations are set, so a row is W x 4 = 20 bytes and row 2 starts at byte 40 of
    // back.
    for (int y = 0; y < H; y++)
        png_read_row(png, back.data() + y * W * 4, nullptr);
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    EXPECT_EQ(back, rgba);
}

// pub must stay the first member: libjpeg knows only a pointer to it, and jump_out casts that
// pointer back to the whole struct.
struct JpegJump {
    jpeg_error_mgr pub;
    jmp_buf jump;
};

// libjpeg requires that error_exit does not return; the jump goes back to the setjmp of the test
// that owns the struct.
[[noreturn]] void jump_out(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<JpegJump *>(cinfo->err)->jump, 1);
}

TEST(JpegOnFirstUse, AMissingLibraryEndsTheCreationThroughTheErrorExit) {
    jpeg_pretend_missing(true);
    JpegJump err;
    jpeg_decompress_struct cinfo;
    // Creation ends early here, so the zeros are what the later jpeg_destroy_decompress finds.
    std::memset(&cinfo, 0, sizeof cinfo);
    cinfo.err = jpeg_std_error(&err.pub);
    ASSERT_NE(err.pub.format_message, nullptr);
    // Set after jpeg_std_error, which fills in the whole manager and would overwrite it; the
    // standard handler ends the process.
    err.pub.error_exit = jump_out;
    bool ended = false;
    if (setjmp(err.jump))
        ended = true;
    else
        jpeg_create_decompress(&cinfo);
    EXPECT_TRUE(ended);
    char text[JMSG_LENGTH_MAX];
    err.pub.format_message(reinterpret_cast<j_common_ptr>(&cinfo), text);
    EXPECT_STREQ(text, "libjpeg (libjpeg.so.62) cannot be opened");
    jpeg_destroy_decompress(&cinfo); // nothing to free
    EXPECT_FALSE(jpeg_load());
    jpeg_pretend_missing(false);
    ASSERT_TRUE(jpeg_load());
}

TEST(JpegOnFirstUse, CompressionSettingsReachTheLibrary) {
    JpegJump err;
    jpeg_compress_struct cinfo;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = jump_out;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        FAIL() << "libjpeg failed";
    }
    jpeg_create_compress(&cinfo);
    // jpeg_set_defaults chooses its settings by the input colour space, so this has to be set
    // first.
    cinfo.in_color_space = JCS_GRAYSCALE;
    cinfo.input_components = 1;
    jpeg_set_defaults(&cinfo);
    // the first entries of the standard luminance table are 16 and 11; quality q < 50 scales them by
    // 5000 / q percent, rounded half up and kept at least 1
    for (int q : {10, 25, 50}) {
        jpeg_set_quality(&cinfo, q, TRUE);
        // Quality 10 gives scale 500 and entries 80 and 55, quality 25 gives 200 with 32 and 22,
        // and quality 50 gives 100, which leaves 16 and 11 as they are.
        const int scale = q < 50 ? 5000 / q : 200 - 2 * q;
        auto want = [&](int base) { return std::max(1, (base * scale + 50) / 100); };
        ASSERT_NE(cinfo.quant_tbl_ptrs[0], nullptr);
        EXPECT_EQ(cinfo.quant_tbl_ptrs[0]->quantval[0], want(16)) << q;
        EXPECT_EQ(cinfo.quant_tbl_ptrs[0]->quantval[1], want(11)) << q;
    }
    jpeg_destroy_compress(&cinfo);
}

} // namespace
