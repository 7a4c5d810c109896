// Picture conversions shared by the player, the dump and the grabs: YUV 4:2:0 planes into pixels of
// a given size and format, 32-bit pictures (bytes A, R, G, B in memory) into any 15- to 32-bit format,
// and scaling of display words.
#pragma once
#include <cstdint>

// YUV 4:2:0 planes into destination pixels of the format: the same size straight, another size by
// nearest neighbour, or smoothed through *buffer (the player's conversion buffer, made at its first use
// and freed by the owner; null: no smoothing).
void video_frame_convert(const uint8_t *const *planes, const int *pitches, void *dst, int src_w, int src_h,
                         int dst_w, int dst_h, int dst_ppr, int format, int bytes_per_pixel, int smooth,
                         uint32_t **buffer);
// Rows of bytes A, R, G, B into words 0xAARRGGBB (src may equal dst).
void argb_bytes_to_words(const uint32_t *src, uint32_t *dst, int width, int height, int src_ppr, int dst_ppr);
// Words scaled to another size, nearest or smoothed.
void scale_words(const uint32_t *src, int sw, int sh, int sppr, uint32_t *dst, int dw, int dh, int dppr,
                 int smooth);
// The part at x0, y0 of w x h of that scaling to dw x dh, each pixel sampled as the whole scaling samples
// it, without the whole ever being made (a picture scaled far beyond what is shown of it). Nothing is
// written when the part lies outside dw x dh or its tables cannot be had.
void scale_words_part(const uint32_t *src, int sw, int sh, int sppr, int dw, int dh, int x0, int y0,
                      uint32_t *dst, int w, int h, int dppr, int smooth);
// Rows of 32-bit source pixels (bytes A, R, G, B in memory) into a pixel format (formats 0 to 12;
// others write nothing).
void pixels_from_bgra32(int width, void *dst, const uint32_t *src, int src_ppr, int rows, int dst_ppr,
                        int format);
