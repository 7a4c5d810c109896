// The built-in writers as the rows that SaveAnim and the anim streams call: GIF and IFF ANIM take pen
// frames with their palette, AVI takes ARGB frames.
#include <cstring>

#include "media/anim/anim_codecs.h"
#include "media/image/gif_write.h"

// Adapts three typed writers to plain functions that pass the writer as an opaque void pointer, so
// a caller can drive any format alike. Open yields the handle, add takes frames in order, and
// either close or discard ends it. Each cast relies on the handle coming from the same format's
// open.
int anim_gif_row_open(const char *file, int width, int height, int, int, void **out) {
    qmGifWriter *w = nullptr;
    const int err = gif_writer_open(file, width, height, &w);
    *out = w;
    return err;
}

int anim_gif_row_add(void *w, qmBitmap *pens, const uint32_t *palette, int depth, int pen, int delay,
                     int optimize) {
    // The row takes palette, depth and pen before delay, while the writer wants delay first.
    return gif_writer_add_frame(static_cast<qmGifWriter *>(w), pens, delay, palette, depth, pen, optimize, 1);
}

int anim_gif_row_close(void *w) {
    return gif_writer_close(static_cast<qmGifWriter *>(w));
}

void anim_gif_row_discard(void *w) {
    gif_writer_discard(static_cast<qmGifWriter *>(w));
}

int anim_avi_row_open(const char *file, int width, int height, int quality, int fps, void **out) {
    // The writer also gets the bare file name: "work/clip.avi" yields "clip.avi", and a path
    // without a slash goes whole.
    const char *slash = std::strrchr(file, '/');
    qmAviWriter *w = nullptr;
    const int err = avi_open(file, fps, width, height, quality, slash ? slash + 1 : file, &w);
    *out = w;
    return err;
}

int anim_avi_row_add(void *w, const uint32_t *argb, int width, int, int) {
    return avi_write_frame(static_cast<qmAviWriter *>(w), argb, width);
}

int anim_avi_row_close(void *w) {
    return avi_close(static_cast<qmAviWriter *>(w));
}

void anim_avi_row_discard(void *w) {
    avi_discard(static_cast<qmAviWriter *>(w));
}

int anim_iff_row_open(const char *file, int width, int height, int, int, void **out) {
    // Stays null when the open fails, so the caller never receives a half-made writer.
    qmAnimIffWriter *w = nullptr;
    const int err = anim_iff_writer_open(file, width, height, &w);
    *out = w;
    return err;
}

int anim_iff_row_add(void *w, qmBitmap *pens, const uint32_t *palette, int depth, int pen, int delay, int) {
    // Depth must match the first frame's, or the frame is refused with ERR_WRONGUSAGE.
    return anim_iff_writer_add_frame(static_cast<qmAnimIffWriter *>(w), pens, delay, palette, depth, pen);
}

// Frees the writer even when it returns an error, so no discard may follow.
int anim_iff_row_close(void *w) {
    return anim_iff_writer_close(static_cast<qmAnimIffWriter *>(w));
}

void anim_iff_row_discard(void *w) {
    anim_iff_writer_discard(static_cast<qmAnimIffWriter *>(w));
}
