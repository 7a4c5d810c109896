// The built-in anim readers (IFF ANIM, AVI) that the decoder dispatch opens, and the anim writers (GIF,
// AVI, IFF ANIM) behind SaveAnim and the anim streams. Readers own the stream they are handed and close
// it on every failure; pixel buffers they hand out are freed with qmos_free.
#pragma once
#include <cstdint>

struct qmStream;
struct qmBitmap;

// --- IFF ANIM reader ---
struct qmAnimIffReader;
qmAnimIffReader *anim_iff_reader_open(qmStream *stream, int deinterlace, int palette, int transparency,
                                      int *width, int *height, int *frames);
// Pens (palette wanted) or ARGB words of frame n; null when its delta cannot be applied.
void *anim_iff_reader_load_frame(qmAnimIffReader *r, int n, uint32_t **palette, int *depth, int *pen);
int anim_iff_reader_frame_delay(qmAnimIffReader *r, int n);
void anim_iff_reader_close(qmAnimIffReader *r);

// --- AVI reader ---
struct qmAviReader;
qmAviReader *avi_reader_open(qmStream *stream, int *width, int *height, int *frames);
uint32_t *avi_reader_load_frame(qmAviReader *r, int n);
int avi_reader_frame_delay(qmAviReader *r, int n);
void avi_reader_close(qmAviReader *r);

// The GIF writer is the image codecs' (media/image/gif_write.h).

// --- AVI writer ---
struct qmAviWriter;
int avi_open(const char *file, int fps, int width, int height, int quality, const char *title,
             qmAviWriter **out);
int avi_write_frame(qmAviWriter *w, const uint32_t *argb, int pixels_per_row);
// 0, or the first write, seek or close failure met while finishing the file.
int avi_close(qmAviWriter *w);
// Frees a writer whose file is given up: a file being replaced stays as it was. Null is allowed.
void avi_discard(qmAviWriter *w);
// Tests only: the size at which a RIFF is closed (0 restores 1,000,000,000 and 2,000,000,000).
void avi_writer_set_riff_limit(int64_t first, int64_t later);

// --- IFF ANIM writer ---
struct qmAnimIffWriter;
int anim_iff_writer_open(const char *file, int width, int height, qmAnimIffWriter **out);
int anim_iff_writer_add_frame(qmAnimIffWriter *w, qmBitmap *pens, int delay, const uint32_t *palette,
                              int depth, int pen);
int anim_iff_writer_close(qmAnimIffWriter *w);
// Frees a writer whose file is given up: a file being replaced stays as it was. Null is allowed.
void anim_iff_writer_discard(qmAnimIffWriter *w);

// --- the rows of SaveAnim and the anim streams (formats 0 GIF, 1 AVI, 2 IFF ANIM) ---
int anim_gif_row_open(const char *file, int width, int height, int quality, int fps, void **out);
int anim_gif_row_add(void *w, qmBitmap *pens, const uint32_t *palette, int depth, int pen, int delay,
                     int optimize);
int anim_gif_row_close(void *w);
void anim_gif_row_discard(void *w);
int anim_avi_row_open(const char *file, int width, int height, int quality, int fps, void **out);
int anim_avi_row_add(void *w, const uint32_t *argb, int width, int height, int delay);
int anim_avi_row_close(void *w);
void anim_avi_row_discard(void *w);
int anim_iff_row_open(const char *file, int width, int height, int quality, int fps, void **out);
int anim_iff_row_add(void *w, qmBitmap *pens, const uint32_t *palette, int depth, int pen, int delay,
                     int optimize);
int anim_iff_row_close(void *w);
void anim_iff_row_discard(void *w);
