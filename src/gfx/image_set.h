// Image sets (an RGB bitmap or palette pixels with an optional mask or alpha channel and a palette):
// copying a rectangle, scaling, transforming by a 2x2 matrix, mirroring in place, reading into ARGB
// memory, colour-key masks. New handles come back through out-parameters; on failure nothing is
// returned and everything made on the way is freed.
#pragma once
#include <cstdint>

#include "gfx/bitmap.h"

// {a, b, c, d}: (x, y) -> (a x + c y, b x + d y). Rotation by degrees (counter-clockwise on screen)
// at a scale; exact for multiples of 90 degrees, so that the quarter-turn paths recognise them.
void gfx_rotation_matrix(double degrees, double scale, double m[4]);
// Adds the drawing code's own matrix for a turn of 90, 180, 270, 360, -90, -180 or -270 degrees, so
// that transform_image_set takes its quarter-turn path for it too; other angles are ignored.
void gfx_add_reference_rotation(double degrees, const double m[4]);

int copy_image_set(qmBitmap *bitmap, qmBitmap *mask, qmBitmap *alpha, qmBitmap *pens, const uint32_t *palette,
                   int x, int y, int width, int height, int hardware, int smooth, void *src_display,
                   void *dst_display, qmBitmap **out_bitmap, qmBitmap **out_mask, qmBitmap **out_alpha,
                   qmBitmap **out_pens, uint32_t **out_palette);

int scale_image_set(qmBitmap *bitmap, qmBitmap *mask, qmBitmap *alpha, qmBitmap *pens, int x, int y,
                    qmBitmap *target_bitmap, qmBitmap *target_pens, int width, int height, int new_width,
                    int new_height, int smooth, void *display, qmBitmap **out_bitmap, qmBitmap **out_mask,
                    qmBitmap **out_alpha, qmBitmap **out_pens);

// A new buffer (row length new width) when target is null; null on memory exhaustion or bad sizes.
void *scale_pixel_rect(const void *pixels, int x, int y, int width, int height, void *target, int target_x,
                       int target_y, int new_width, int new_height, int row_length, int target_row_length,
                       int format, int smooth);

int transform_image_set(qmBitmap *bitmap, qmBitmap *mask, qmBitmap *alpha, qmBitmap *pens, int x, int y,
                        int width, int height, const double matrix[4], int smooth, int transparent_pen,
                        void *display, qmBitmap **out_bitmap, qmBitmap **out_mask, qmBitmap **out_alpha,
                        qmBitmap **out_pens, int *out_width, int *out_height);

void transformed_size(const double matrix[4], int width, int height, int *out_width, int *out_height,
                      double *corner_x, double *corner_y);

int flip_image_set(qmBitmap *bitmap, qmBitmap *mask, qmBitmap *plane, int width, int height, int horizontal);

// A new width x height buffer of 0xAARRGGBB pixels (freed with qmos_free); the bitmap's 32-bit
// pixel format goes to format_word.
int read_bitmap_argb(qmBitmap *bitmap, int x, int y, int width, int height, int *format_word, uint32_t **out);

qmBitmap *mask_from_color(qmBitmap *bitmap, int width, int height, uint32_t colour);

int scratch_buffers_reserve(int size1, int size2, int *capacity1, int *capacity2, void **buffer1,
                            void **buffer2);
