// render_text: the one entry through which every command puts formatted text into an image, onto the
// output device or into a layer, and the pixel routines that layer borders share with it.
#pragma once
#include <cstdint>

#include "draw/draw_options.h"
#include "text/engine/text_request.h"

struct displayarrayinfo;
struct qmBGPic;
struct qmVmState;

// The rendered block: an RGB bitmap (true colour), or palette pixels with their palette, or, for
// single-colour text, no colour part at all (fill_colour then gives it); with a 1-bit mask or an
// alpha channel of the coverage.
struct qmTextImage {
    qmBitmap *bitmap, *mask, *alpha, *chunky;
    uint32_t *palette; // 256 words (qmos_alloc) with chunky
    int transparent_pen;
    int width, height;
    int origin_x, origin_y; // where the block starts relative to the text position (0 or negative)
    uint32_t fill_colour;   // single-colour text
    int64_t end_x, end_y;   // Print: the pen after the last run, relative to the text position
};
void text_image_free(qmTextImage *image);

// Where the pixels go: the palette output (pens) when the display or picture has one.
struct qmTextTarget {
    displayarrayinfo *display; // or null
    const qmBGPic *picture;    // or null
    int palette;               // output goes to pens
    int single_colour_ok;      // the result may be the coverage alone
};

// Lays the request out and draws it into a new block. 0 or an error code; nothing is left allocated on
// an error. The recorded wrap and tab decisions are committed on success when record is set.
int text_render_block(qmVmState *L, qmTextLayerStyle *request, int raw, const qmTextTarget &target,
                      int record, int print, qmTextImage *out);

// render_text of the text engine: caller TEXTCALL_OBJECT renders into *result; TEXTCALL_TEXTOUT and
// TEXTCALL_PRINT draw onto the output device or make a layer. 0 or an error code.
int render_text(qmVmState *L, qmLayer *layer, qmTextLayerStyle *request, int caller, int raw,
                int palette_mode, const qmDrawOptions *options, qmDrawTags *tags, int flags,
                qmTextImage *result);

// Bytes of work planes that drawing text blocks has made and cleared so far (glyph, bold and border
// planes, the scratch plane the font draws into): tests see that the work follows the block's size.
extern int64_t text_render_work;

// --- pixel routines of the border effect ---

// Adds the plane (width x height) into the 32-bit buffer (buffer_width wide) at x, y, clipped.
void accumulate_plane(uint32_t *buffer, int buffer_width, int buffer_height, const uint8_t *plane, int width,
                      int height, int x, int y);
// Writes the buffer into the plane, each value limited to 255 and, with opacity o > 0, scaled by
// (255 - o) / 255.
void store_accumulated_plane(uint8_t *plane, const uint32_t *buffer, int count, int opacity);
// The anti-aliased border of a coverage plane (rows of stride bytes): a (width + 2b) x (height + 2b)
// plane whose pixels are the coverage sums over the (2b + 1)-square box divided by 2b + 1 and limited to
// 255. Every pixel of out is written; the work beside it is a few rows' worth.
void stamp_edge_image(const uint8_t *coverage, int width, int height, int stride, int b, int opacity,
                      uint8_t *out);
// The plain border: the coverage stamped as 255 at every offset 0..2b each way, into out of the same
// grown size (0 elsewhere).
void stamp_dilated(const uint8_t *coverage, int width, int height, int stride, int b, uint8_t *out);
