/* Drawing requests that the player hands to a display adapter plug-in: the parameter block of its
 * BltBitMap slot and the flag words of BltBitMap, RectFill, WritePixel and Line.
 * The block keeps the order of its twenty words; the words that hold a pointer (9 mask, 10 alpha
 * channel, 11 matrix, 17 palette) are pointer-sized here. Words that a request does not use are 0. */
#ifndef QUILLMERE_QMADAPTER_H
#define QUILLMERE_QMADAPTER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qmAdapterBlit {
    int32_t srcx, srcy;           /* 0, 1 */
    int32_t dstx, dsty;           /* 2, 3 */
    int32_t width, height;        /* 4, 5 */
    int32_t scaledwidth;          /* 6 */
    int32_t scaledheight;         /* 7 */
    int32_t smooth;               /* 8 */
    void *mask;                   /* 9 inner bitmap of the 1-bit mask, aligned with the source, or null */
    void *alpha;                  /* 10 inner bitmap of the 8-bit alpha channel, aligned with the source */
    const double *matrix;         /* 11 four doubles, or null */
    double anchorx, anchory;      /* 12 to 15 */
    int32_t level;                /* 16 */
    const uint32_t *palette;      /* 17 256 colours 0xAARRGGBB (palette sources) */
    int32_t transparentpen;       /* 18 -1 for none */
    int32_t reserved19;           /* 19 */
} qmAdapterBlit;

/* BltBitMap flags */
#define QM_BLT_SRCVIDEO 0x01        /* the source is a video bitmap (plain copies) */
#define QM_BLT_DSTMEMORY 0x02       /* the target is no video bitmap */
#define QM_BLT_DSTVIDEO 0x04        /* the target is a video bitmap of the adapter */
#define QM_BLT_OPAQUE 0x08          /* see the plug-in guide */
#define QM_BLT_OUTPUTPLANE 0x10     /* the target is the display's mask or alpha-channel output */
#define QM_BLT_PALETTE 0x40         /* the source is palette pixels drawn through word 17 */

/* RectFill, WritePixel and Line flags */
#define QM_DRAW_ADAPTERBITMAP 0x01
#define QM_DRAW_VIDEOBITMAP 0x02
#define QM_DRAW_OUTPUTPLANE 0x04

typedef int (*qmBltBitMapFunc)(void *src, void *dst, const qmAdapterBlit *blit, uint32_t flags, void *reserved);
typedef int (*qmRectFillFunc)(void *dst, int x, int y, int width, int height, uint32_t colour, uint32_t flags,
                              void *reserved);
typedef int (*qmWritePixelFunc)(void *dst, int x, int y, uint32_t colour, uint32_t flags);
typedef int (*qmLineFunc)(void *dst, int x1, int y1, int x2, int y2, uint32_t colour, uint32_t flags);

#ifdef __cplusplus
}
#endif

#endif
