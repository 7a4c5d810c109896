// JPEG streams made in memory by libjpeg itself, for tests and benchmarks that must not make their
// inputs with the decoder under test.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <jpeglib.h>

// A JPEG of width x height samples of `comps` components in the colour space; with adobe false no
// Adobe marker is written.
inline std::string make_jpeg(int width, int height, int comps, J_COLOR_SPACE space,
                             const std::vector<uint8_t> &data, int quality = 100, bool adobe = true) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char *mem = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = JDIMENSION(width);
    c.image_height = JDIMENSION(height);
    c.input_components = comps;
    c.in_color_space = space;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    c.write_Adobe_marker = adobe ? TRUE : FALSE;
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(data.data() + size_t(c.next_scanline) * size_t(width * comps));
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::string out(reinterpret_cast<char *>(mem), size);
    std::free(mem);
    return out;
}
