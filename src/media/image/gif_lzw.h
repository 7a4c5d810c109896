// The GIF reader's LZW decoder: one frame's image data (the code size byte and the data sub-blocks) to
// rows of pens in file order, or only checked and counted. Each table code remembers where its string
// was last written, so a string is copied out in one pass rather than walked back through its prefixes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/image/codec_io.h"

// The decoder's tables and buffers, kept from frame to frame by their reader.
struct GifLzw {
    uint32_t pos[4096];        // frame offset where the code's string was written
    uint16_t len[4096];        // length of the code's string
    uint16_t prefix[4096];     // the code's string without its last byte
    uint8_t suffix[4096];      // its last byte
    uint8_t first[4096];       // its first byte
    std::vector<uint8_t> data; // compressed bytes gathered from the sub-blocks
    std::vector<uint8_t> pens; // the frame's pens decoded so far (a window of them on huge frames)
};

// Receives one row of width pens, in the order the file stores the rows.
using GifRowFn = void (*)(void *user, const uint8_t *pens);

// Bytes of decoded pens kept at most; strings that lie further back are walked through their prefixes.
constexpr size_t GIF_LZW_WINDOW = size_t(1) << 22;

// Decodes a width x height frame from the code size byte on; with row null the codes are only checked
// and the pixels counted. False when the data is broken or ends before the last pixel. Past the last
// pixel the rest of the data is passed over.
bool gif_lzw_decode(ByteSource &src, int width, int height, GifLzw &w, GifRowFn row, void *user,
                    size_t window = GIF_LZW_WINDOW);
