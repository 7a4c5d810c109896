// Anim files opened, read frame by frame and closed through one reference-counted handle, whichever
// decoder reads them: the built-in readers that the file's first bytes select, the platform's native
// anim loader, or an anim plug-in, tried in the order of the anim loader chain.
#pragma once
#include <cstdint>

struct qmPluginInfo;
struct qmImageSource;
struct qmStream;

enum : int { ANIMDEC_GIF = 0, ANIMDEC_AVI = 1, ANIMDEC_IFF = 2, ANIMDEC_NATIVE = 3, ANIMDEC_PLUGIN = 4 };

struct animhandleinfo {
    void *state; // the reader's record, or the plug-in's handle
    int vector;
    int kind; // ANIMDEC_
    int width, height;
    int palette_wanted;
    int transparency_wanted;
    int frames;
    int refcount;
    qmPluginInfo *plugin; // kind 4; the value 1 for the native loader; null for built-in readers
};

// The readers of IFF ANIM and AVI and the native loader join here when they exist; an empty open entry
// passes the file on to the next link of the chain. Each reader that is handed the stream owns it.
struct qmAnimReaderTable {
    void *(*iff_open)(qmStream *stream, int deinterlace, int palette, int transparency, int *width,
                      int *height, int *frames);
    void *(*iff_load_frame)(void *reader, int frame, uint32_t **palette, int *depth, int *pen);
    int (*iff_frame_delay)(void *reader, int frame);
    void (*iff_close)(void *reader);
    void *(*avi_open)(qmStream *stream, int *width, int *height, int *frames);
    void *(*avi_load_frame)(void *reader, int frame);
    void (*avi_close)(void *reader);
};
extern qmAnimReaderTable anim_readers;

// 0, 1000, or 1356 / 1045 with the file name as the message argument when no link takes the file. Out
// pointers but the handle may be null; origin is the handle's plug-in field.
int anim_decoder_open(const char *file, const char *loader, const char *adapter, int deinterlace, int palette,
                      int transparency, animhandleinfo **out, int *width, int *height, int *frames,
                      int *alpha, int *vector, void **origin);
animhandleinfo *anim_decoder_retain(animhandleinfo *h);
// Null is allowed.
void anim_decoder_release(animhandleinfo *h);
// The pixels of frame n (0-based): ARGB words, or pens with the palette wanted; null when the frame
// cannot be decoded or lies beyond the frame count. Out pointers but the image source may be null.
void *anim_decoder_load_frame(animhandleinfo *h, int n, int load_alpha, uint32_t **palette, int *depth,
                              int *pen, qmImageSource **source);
void anim_decoder_free_frame(animhandleinfo *h, void *pixels);
// Whether anim_decoder_view_frame serves this decoder (a GIF without the palette wanted).
int anim_decoder_can_view(const animhandleinfo *h);
// The ARGB words of frame n, lent by the decoder until its next request and never freed by the caller;
// null as anim_decoder_load_frame.
const uint32_t *anim_decoder_view_frame(animhandleinfo *h, int n, int *pen);
// Milliseconds; 0 when the format gives none.
int anim_decoder_frame_delay(animhandleinfo *h, int n);
// The file opens as an anim that is not a one-frame GIF.
int anim_decoder_is_anim(const char *file, const char *loader, const char *adapter);
int anim_decoder_is_iff_anim(const animhandleinfo *h);
