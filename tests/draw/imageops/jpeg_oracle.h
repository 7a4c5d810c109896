// libjpeg-turbo as the quantizer's oracle: a picture compressed in memory, then decoded either to RGB
// samples or through libjpeg's own two-pass quantizer (no dithering) into pens and its colour map. The
// quantizer test and the image-operations benchmark share it.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

namespace jpeg_oracle {

inline std::vector<uint8_t> encode(const std::vector<uint8_t> &rgb, int w, int h) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char *mem = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = JDIMENSION(w), c.image_height = JDIMENSION(h), c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(&rgb[size_t(c.next_scanline) * size_t(w) * 3]);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    std::vector<uint8_t> out(mem, mem + size);
    jpeg_destroy_compress(&c);
    std::free(mem);
    return out;
}

// RGB samples, or with quantize the pens of 256 colours and the colour map as 0x00RRGGBB words.
inline void decode(const std::vector<uint8_t> &data, bool quantize, std::vector<uint8_t> &out,
                   std::vector<uint32_t> *colormap = nullptr) {
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, data.data(), (unsigned long)data.size());
    jpeg_read_header(&d, TRUE);
    d.out_color_space = JCS_RGB;
    if (quantize) {
        d.quantize_colors = TRUE, d.two_pass_quantize = TRUE, d.dither_mode = JDITHER_NONE;
        d.desired_number_of_colors = 256;
    }
    jpeg_start_decompress(&d);
    const int stride = int(d.output_width) * d.output_components;
    out.resize(size_t(stride) * d.output_height);
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = &out[size_t(d.output_scanline) * size_t(stride)];
        jpeg_read_scanlines(&d, &row, 1);
    }
    if (quantize && colormap)
        for (int i = 0; i < d.actual_number_of_colors; i++)
            colormap->push_back(uint32_t(d.colormap[0][i]) << 16 | uint32_t(d.colormap[1][i]) << 8 |
                                d.colormap[2][i]);
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
}

} // namespace jpeg_oracle
