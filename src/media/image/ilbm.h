// IFF ILBM and PBM pictures: the reader, the writer and the building blocks that the anim and video
// readers share (BODY decoders, planar conversion, HAM decoding, palette expansion). Planar buffers
// hold plane rows of ((width + 15) / 16) * 2 bytes: plane-major for 1 to 8 planes (plane p starts at
// p * height * row bytes), row-interleaved for 24 planes (each image row holds its 24 plane rows).
#pragma once
#include <cstddef>
#include <cstdint>

#include "media/image/image_codec.h"

struct qmStream;
struct qmBitmap;

constexpr int ilbm_plane_row_bytes(int width) {
    return ((width + 15) / 16) * 2;
}

// The BODY decoders read height rows into buffer: pens (pbm nonzero, rows of width bytes) or planar
// rows. Masking 1 skips the mask plane after each row's planes. 1, or 0 on a short read.
int ilbm_body_read_raw(qmStream *stream, uint8_t *buffer, int width, int height, int planes, int masking,
                       int pbm);
int ilbm_body_read_byterun1(qmStream *stream, uint8_t *buffer, int width, int height, int planes, int masking,
                            int pbm);
// The 24-plane ByteRun1 body: each image row is one sequence of 24 plane rows (then the mask's, with
// masking 1). 1, or 0 on a short read.
int ilbm_body_read_byterun1_24(qmStream *stream, uint8_t *buffer, int width, int height, int masking);

// 1 to 8 planes give one pen per pixel (rows of width bytes, output_row_bytes ignored); 24 planes give
// 32-bit pixels as the bytes 0, R, G, B in memory order (planes 0-7 red), rows output_row_bytes apart.
// Other plane counts write nothing.
void planar_to_chunky(const uint8_t *planar, int width, int height, int planes, int plane_row_bytes,
                      void *output, int output_row_bytes);
void ham6_decode(const uint8_t *pens, uint32_t *output, const uint32_t *palette, int width, int height);
void ham8_decode(const uint8_t *pens, uint32_t *output, const uint32_t *palette, int width, int height);
void chunky_to_argb(const uint8_t *pens, uint32_t *output, const uint32_t *palette, int width, int height);
// Extra-half-brite: entries n/2 .. n-1 (n = 2^depth, at most 256) become entries 0 .. n/2-1 halved.
void ilbm_expand_ehb(uint32_t *palette, int depth);

// The writer's blocks: pens of the chunky bitmap into plane-major planes (nothing when it cannot be
// locked; 1 when done, 0 then), and the ByteRun1 BODY chunk at the stream position (0, 1000, 1005).
int chunky_to_planar(qmBitmap *chunky, uint8_t *planar, int width, int height, int planes);
// The same from a pen buffer of width bytes per row.
void pens_to_planar(const uint8_t *pens, int pens_row_bytes, uint8_t *planar, int width, int height,
                    int planes);
int ilbm_body_write_byterun1(qmStream *stream, const uint8_t *planar, int width, int height, int planes);
