// The GIF89a writer: images saved as GIF and the frames of GIF anims.
#pragma once
#include <cstdint>

struct qmBitmap;

struct qmGifWriter;
int gif_writer_open(const char *file, int width, int height, qmGifWriter **out);
// The pens of the bitmap (at least width x height) with the palette's first 2^depth entries.
int gif_writer_add_frame(qmGifWriter *w, qmBitmap *pens, int delay, const uint32_t *palette, int depth,
                         int pen, int optimize, int anim);
// 0, or 1005 / 1530 when the trailer or the close fails.
int gif_writer_close(qmGifWriter *w);
// Frees a writer whose file is given up: a file being replaced stays as it was. Null is allowed.
void gif_writer_discard(qmGifWriter *w);
// The image saver's one-frame GIF (image_codecs.gif_save).
int gif_save(const char *file, int width, int height, qmBitmap *pens, const uint32_t *palette, int depth,
             int pen);
