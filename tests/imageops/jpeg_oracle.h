// libjpeg-turbo as the quantizer's oracle: a picture compressed in memory, then decoded either to RGB
// samples or through libjpeg's own two-pass quantizer (no dithering) into pens and its colour map. The
// quantizer test and the image-operations benchmark share it.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

#include "test_util/jpeg_encode.h"

namespace jpeg_oracle {

inline std::vector<uint8_t> encode(const std::vector<uint8_t> &rgb, int w, int h) {
    const std::string file = make_jpeg(w, h, 3, JCS_RGB, rgb, 90, false);
    return std::vector<uint8_t>(file.begin(), file.end());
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
