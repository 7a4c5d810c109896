// Inside render_text: the positioned runs that the layout hands to the drawing, the run measurer, the
// list labels and bullets, and the layout itself. Main thread only.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "text/engine/text_request.h"

struct qmVmState;

// A run's measure: the font's extent, the placing width, and how far shadow and border reach beyond the
// ink (top and left negative).
struct qmRunExtents {
    int advance, height;
    int left, top, right, bottom; // ink box relative to the pen on the baseline
    int place;
    int effect_top, effect_bottom, effect_left, effect_right;
};

// One piece of text of one appearance on one line.
struct qmTextRun {
    std::string bytes;
    int64_t x, y; // pen start and top of the line
    int word_start;
    int label;     // the bullet or label code of a list label run, 0 otherwise
    int line;      // text line (line feeds counted from 0)
    int level;     // list nesting level
    int gap_after; // JUSTIFIED: the run ends in a space, a widened gap may follow
    int hidden;    // the list frame hides its line
    qmRunExtents ext;
    qmTextStyle style;
};

// The style bits the font engine draws itself for a run (the others are drawn by the text engine).
int text_engine_style(const qmTextStyle &style);
// A shadow direction as drawn: values outside 0..7 are south-east.
inline int shadow_direction(int d) {
    return d >= 0 && d <= 7 ? d : 3;
}
// Fills the extents of the bytes in the style; 0 or the font layer's error.
int measure_text_run(const char *bytes, int count, int encoding, const qmTextStyle &style, qmRunExtents *out);
// The label of item n (zero-based) for the numbered kinds 8 to 22 into a 64-byte buffer; other kinds
// leave it unchanged.
void format_list_label(int64_t n, int kind, char buffer[64]);
// The bytes of a bullet or label code: kinds 0 to 7 and 23 from the bullet tables, 8 to 22 numbered, a
// code above 23 that code point and a space. Cut to 64 bytes.
std::string text_label_bytes(int code, int64_t number, int encoding, const fontkindinfo *font);

// What the layout hands to the drawing.
struct qmTextLayout {
    std::vector<qmTextRun> runs;
    int font_height;
    int baseline;
    int64_t last_line_y;
    int64_t end_x;                       // pen after the last run (Print's cursor)
    int wrapped;                         // a line ended at the wrap width
    int long_tags;                       // colour, pen, shadow, edge or border tags were seen
    std::vector<int> new_wrap, new_tabs; // decisions recorded by this layout
};

// The horizontal extent of the laid-out block: left edge (0 or negative) and right edge relative to the
// text position, and the width, which word wrap cuts at the wrap width (ink beyond it is not drawn).
struct qmBlockEdges {
    int64_t left, right, width;
};
qmBlockEdges text_block_edges(const std::vector<qmTextRun> &runs, int64_t wrap_width);

// Parses, measures, breaks, numbers and aligns the request's text. raw: brackets are plain text.
// palette: output goes to pens. record: wrap and tab decisions that the request does not hold yet are
// collected for text_layout_commit. print: the wrap width is the right margin and the first line
// starts at the cursor. 0 or the code of the first error.
int text_layout(qmVmState *L, qmTextLayerStyle *request, int raw, int palette, int record, int print,
                qmTextLayout *out);
// Stores the recorded decisions in the request (after a successful rendering); 0 or 1000.
int text_layout_commit(qmTextLayerStyle *request, const qmTextLayout &layout);

// The font of a style (null means "topaz"); 0 or font_default's error.
int text_style_font(const qmTextStyle &style, fontkindinfo **out);
