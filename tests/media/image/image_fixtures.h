// Image fixtures made in memory with libpng and libjpeg themselves (so the codecs under test never make
// their own inputs), Exif segments spliced into JPEG streams, netpbm read-backs, and a temp directory
// fixture that decodes files through the codecs.
#pragma once
#include <gtest/gtest.h>

#include <png.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "media/image/image_codec.h"
#include "os/qmos.h"
#include "runtime/streams.h"
#include "test_util/jpeg_encode.h"
#include "test_util/tempdir.h"

namespace imgtest {

// The defaults describe a 1 x 1 picture of 8-bit RGB, so a test sets only the fields that differ.
// make_png points into rows without checking its length, so rows must hold height times the packed
// row size.
struct PngSpec {
    int width = 1, height = 1, bits = 8, type = PNG_COLOR_TYPE_RGB;
    bool interlace = false;
    std::vector<uint8_t> rows; // packed rows as the file stores them, height x rowbytes
    std::vector<png_color> plte;
    std::vector<uint8_t> trns_alpha; // palette tRNS
    bool trns_colour = false;        // grey or RGB tRNS
    png_color_16 colour = {};
};

// libpng hands over one file in many pieces, so each piece is appended. The io pointer is the
// address of the string that make_png registers.
inline void png_to_string(png_structp png, png_bytep data, size_t n) {
    static_cast<std::string *>(png_get_io_ptr(png))->append(reinterpret_cast<char *>(data), n);
}

inline std::string make_png(const PngSpec &s) {
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports a fatal error by jumping back here, so a spec that it rejects gives an empty
    // string.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &out, png_to_string, nullptr);
    png_set_IHDR(png, info, s.width, s.height, s.bits, s.type,
                 s.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (!s.plte.empty()) png_set_PLTE(png, info, s.plte.data(), int(s.plte.size()));
    // Palette alphas win when both kinds of transparency are set; colour is then ignored.
    if (!s.trns_alpha.empty())
        png_set_tRNS(png, info, s.trns_alpha.data(), int(s.trns_alpha.size()), nullptr);
    else if (s.trns_colour)
        png_set_tRNS(png, info, nullptr, 1, &s.colour);
    png_write_info(png, info);
    // Packed rows are rounded up to whole bytes: five 2-bit grey pixels take 10 bits, hence 2
    // bytes.
    const size_t rb = png_get_rowbytes(png, info);
    std::vector<png_bytep> ptrs(size_t(s.height));
    for (int y = 0; y < s.height; y++)
        ptrs[size_t(y)] = const_cast<png_bytep>(s.rows.data() + rb * size_t(y));
    // This call runs the Adam7 passes itself and takes full rows either way, so the same rows
    // serve an interlaced file and a plain one.
    png_write_image(png, ptrs.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// The samples libjpeg itself decodes from a stream in an output colour space.
inline std::vector<uint8_t> libjpeg_samples(const std::string &file, J_COLOR_SPACE space, int *w, int *h) {
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    // The standard handler ends the process on a fatal error, so pass only streams that libjpeg
    // can decode.
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, reinterpret_cast<const unsigned char *>(file.data()), file.size());
    jpeg_read_header(&d, TRUE);
    // Reading the header picks a default output space, so the choice has to come after it, and
    // before the start call, which fixes the output size and component count.
    d.out_color_space = space;
    jpeg_start_decompress(&d);
    *w = int(d.output_width);
    *h = int(d.output_height);
    std::vector<uint8_t> out(size_t(*w) * size_t(*h) * size_t(d.output_components));
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = out.data() + size_t(d.output_scanline) * size_t(*w * d.output_components);
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return out;
}

// An APP1 Exif segment holding one orientation entry, spliced in behind SOI.
inline std::string with_exif(const std::string &jpeg, int orientation, bool little = false) {
    auto u16 = [&](std::string &s, unsigned v) {
        if (little) {
            s += char(v & 255);
            s += char(v >> 8);
        } else {
            s += char(v >> 8);
            s += char(v & 255);
        }
    };
    auto u32 = [&](std::string &s, uint32_t v) {
        if (little) {
            u16(s, v & 0xFFFF);
            u16(s, v >> 16);
        } else {
            u16(s, v >> 16);
            u16(s, v & 0xFFFF);
        }
    };
    // The mark must agree with the order u16 and u32 write in, since readers take the byte order
    // of all later fields from it.
    std::string tiff = little ? "II" : "MM";
    u16(tiff, 42);
    // The directory offset counts from the byte order mark: 2 bytes of mark, 2 of the number 42
    // and 4 of this field make 8.
    u32(tiff, 8);
    u16(tiff, 1);                     // one entry
    u16(tiff, 0x112);                 // orientation
    u16(tiff, 3);                     // SHORT
    u32(tiff, 1);                     // count
    u16(tiff, unsigned(orientation)); // value, left-justified in the field
    u16(tiff, 0);
    u32(tiff, 0); // no next directory
    // The explicit length keeps the two zero bytes; without it the string would end after "Exif".
    std::string seg = std::string("Exif\0\0", 6) + tiff;
    std::string app1 = "\xFF\xE1";
    // The segment length is big-endian whatever the TIFF order, and counts its own two bytes but
    // not the marker: 6 + 26 + 2 = 34.
    app1 += char((seg.size() + 2) >> 8);
    app1 += char((seg.size() + 2) & 255);
    return jpeg.substr(0, 2) + app1 + seg + jpeg.substr(2);
}

// Runs a netpbm or libjpeg tool on a file and returns its standard output ("" when it failed).
inline std::string run_tool(const std::string &command) {
    std::string out;
    if (FILE *p = popen((command + " 2>/dev/null").c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        // A failing exit status drops what was already read, so a partial picture is not taken for
        // a whole one.
        if (pclose(p) != 0) out.clear();
    }
    return out;
}

// The samples of a binary PNM/PAM (P5, P6 or P7) of 8-bit samples; depth gets the samples per pixel.
inline std::vector<uint8_t> pnm_samples(const std::string &pnm, int *w, int *h, int *depth) {
    *w = *h = *depth = 0;
    if (pnm.size() < 2 || pnm[0] != 'P') return {};
    size_t pos = 0;
    if (pnm[1] == '7') {
        // header lines up to ENDHDR
        const size_t end = pnm.find("ENDHDR\n");
        if (end == std::string::npos) return {};
        std::sscanf(pnm.c_str() + pnm.find("WIDTH"), "WIDTH %d", w);
        std::sscanf(pnm.c_str() + pnm.find("HEIGHT"), "HEIGHT %d", h);
        std::sscanf(pnm.c_str() + pnm.find("DEPTH"), "DEPTH %d", depth);
        pos = end + 7;
    } else {
        int maxval = 0, consumed = 0;
        // %n is not counted in the result, hence 3. For "P6\n3 2\n255\n" consumed is 8, counted
        // from offset 2, and one whitespace byte follows maxval, so the samples start at 2 + 8 + 1
        // = 11.
        if (std::sscanf(pnm.c_str() + 2, " %d %d %d%n", w, h, &maxval, &consumed) != 3) return {};
        *depth = pnm[1] == '6' ? 3 : 1;
        pos = 2 + size_t(consumed) + 1;
    }
    const size_t n = size_t(*w) * size_t(*h) * size_t(*depth);
    // A short file gives no samples, though the sizes from its header stay set; bytes after the
    // last sample are ignored.
    if (pnm.size() < pos + n) return {};
    return std::vector<uint8_t>(pnm.begin() + long(pos), pnm.begin() + long(pos + n));
}

// Takes the results of one decode and owns both buffers, which are released by different
// functions. Use a new object for each decode and do not copy one, or a buffer leaks or is freed
// twice. The fields start at values other than a successful result, so one that was never filled
// shows up.
struct Png {
    int error = -1, width = 0, height = 0, depth = 0, pen = -7, alpha = -7;
    void *pixels = nullptr;
    uint32_t *palette = nullptr;
    ~Png() {
        std::free(pixels);
        qmos_free(palette);
    }
    // Both accessors view the same buffer: use words() for a decode without IMGREAD_PALETTE and
    // pens(), one byte per pixel, for one with it.
    const uint32_t *words() const { return static_cast<const uint32_t *>(pixels); }
    const uint8_t *pens() const { return static_cast<const uint8_t *>(pixels); }
};

class CodecTest : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override { make_dir("/tmp/qm-image-XXXXXX"); }
    void TearDown() override { remove_dir(); }

    qmStream *open(const std::string &name) { return open_stream(path(name).c_str(), STREAM_READ, nullptr); }

    // Returns nothing because ASSERT_NE needs a void function; callers check out->error, which
    // stays -1 when the stream did not open.
    void png(const std::string &data, int flags, Png *out) {
        put("in.png", data);
        qmStream *s = open("in.png");
        ASSERT_NE(s, nullptr);
        png_decode(s, flags, &out->width, &out->height, &out->depth, &out->pixels, &out->palette, &out->pen,
                   &out->alpha, &out->error);
        close_stream(s);
    }

    int jpeg(const std::string &data, int orientation, int *w, int *h, std::vector<uint32_t> *pixels,
             int probe = 0) {
        put("in.jpg", data);
        qmStream *s = open("in.jpg");
        if (!s) return -1;
        uint32_t *p = nullptr;
        const int r = jpeg_decode(s, probe, orientation, w, h, &p);
        close_stream(s);
        // The size is the one the decoder reports, so already turned for orientations that swap
        // the sides. Without a buffer, as on failure or in probe mode, the caller's vector stays
        // untouched.
        if (p) pixels->assign(p, p + size_t(*w) * size_t(*h));
        std::free(p);
        return r;
    }

    struct Probe {
        int result = -1, format = -1, width = 0, height = 0, depth = 0, alpha = 0, transparent = 0,
            orientation = 0;
    };
    Probe probe(const std::string &data) {
        put("probe.bin", data);
        Probe p;
        qmStream *s = open("probe.bin");
        if (!s) return p;
        p.result = image_probe_header(s, &p.format, &p.width, &p.height, &p.depth, &p.alpha, &p.transparent,
                                      &p.orientation);
        close_stream(s);
        return p;
    }
};

} // namespace imgtest
