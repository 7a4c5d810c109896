/* The records of a VIDEO plug-in's eleven entries (slots 63-73 of the information record): the host
 * opens a file, reads packets, and hands picture and sound packets back to be decoded. Entries are
 * called from the player's own threads, never two of one kind at once for one handle; a plug-in must
 * not call host functions from them. */
#ifndef QUILLMERE_QMVIDEO_H
#define QUILLMERE_QMVIDEO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qmVideoFormat {
    int width, height; /* out: pixels */
    int duration;      /* out: milliseconds */
    int samplerate;    /* out: Hz, 0 without sound */
    int channels;      /* out: 0 without sound, 1 or 2 */
    int seekbybytes;   /* out: SeekVideo takes a byte offset */
    int byterate;      /* out: bytes per second (with seekbybytes) */
    int argbframes;    /* out: pictures are 32-bit pixels A, R, G, B in memory, written to planes[0] */
    int flags;         /* out: bit 0 seekable */
    int reserved;
    double frameduration; /* out: seconds per frame, 0 when unknown */
    int64_t filesize;     /* in -2; out: bytes, -1 unknown, -2 left to the host */
    const char *adapter;  /* in: the file-adapter loader string */
} qmVideoFormat;

typedef struct qmVideoPacket {
    void *data; /* the plug-in's until FreePacket */
    int audio;  /* nonzero: a sound packet */
    int size;   /* bytes, counted against the host's queue limits */
    int reserved;
    double pts; /* seconds, -1.0 unknown */
} qmVideoPacket;

typedef struct qmVideoFrameOut {
    void **planes;       /* 4: ARGB pictures go into the host's planes[0]; YUV 4:2:0 pictures set Y, U, V */
    int *pitches;        /* 4: bytes per row, set by the plug-in */
    int repeat;          /* extra half frame durations */
    int bytepos;         /* position in the file */
    double pts_a, pts_b; /* -1.0 unknown; pts_b wins */
} qmVideoFrameOut;

typedef struct qmAudioDecodeOut {
    void *buffer; /* signed 16-bit interleaved PCM goes here */
    int capacity; /* bytes */
    int length;   /* out: bytes produced, negative on error */
    int done;     /* out: nonzero when the packet is used up */
} qmAudioDecodeOut;

typedef void *(*qmOpenVideoFunc)(const char *name, qmVideoFormat *format);
typedef void (*qmCloseVideoFunc)(void *handle);
typedef int (*qmNextPacketFunc)(void *handle, qmVideoPacket *packet); /* 0, -1 end, <0 error */
typedef void (*qmFreePacketFunc)(void *data);
typedef int (*qmDecodeVideoFrameFunc)(void *handle, void *data, qmVideoFrameOut *out); /* 0: a picture */
typedef void (*qmDecodeAudioFrameFunc)(void *handle, void *data, qmAudioDecodeOut *out);
typedef int (*qmSeekVideoFunc)(void *handle, int64_t position, int bybytes); /* 0 ok */
typedef void (*qmFlushVideoFunc)(void *handle);
typedef int (*qmGetVideoFramesFunc)(void *handle);
typedef const char *(*qmGetVideoFormatFunc)(void *handle);

#ifdef __cplusplus
}
#endif
#endif
