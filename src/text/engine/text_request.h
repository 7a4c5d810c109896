// The text request that every command putting text on the screen or into a text object fills and
// hands to render_text, the 13-value style copy it carries, and the constants of alignment, bullets,
// frames and styles that scripts and the engine share.
#pragma once
#include <cstdint>

#include "layers/layers.h"
#include "text/fonts/fonts.h"

// Text style bits.
enum : int {
    TEXTSTYLE_NORMAL = 1,
    TEXTSTYLE_BOLD = 2,
    TEXTSTYLE_ITALIC = 4,
    TEXTSTYLE_UNDERLINED = 8,
    TEXTSTYLE_ANTIALIAS = 16,
    TEXTSTYLE_SHADOW = 32,
    TEXTSTYLE_BORDER = 64,
};

enum : int {
    TEXTALIGN_LEFT = -90000,
    TEXTALIGN_CENTER = -100000,
    TEXTALIGN_RIGHT = -80000,
    TEXTALIGN_JUSTIFIED = -110001,
};

enum : int { FRAMEMODE_FULL = 0, FRAMEMODE_SINGLE = 1 };

enum : int {
    BULLET_NONE = 0,
    BULLET_DASH = 1,
    BULLET_CROSS = 2,
    BULLET_CIRCLE = 3,
    BULLET_BOX = 4,
    BULLET_CHECKMARK = 5,
    BULLET_ARROW = 6,
    BULLET_DIAMOND = 7,
    BULLET_NUMERIC = 8, // 8 .. 22: numbers, letters and roman numerals (format_list_label)
    BULLET_HOLLOWCIRCLE = 23,
};

// Callers of render_text.
enum : int { TEXTCALL_OBJECT = 8, TEXTCALL_TEXTOUT = 9, TEXTCALL_PRINT = 11 };

// Flags of render_text.
enum : int {
    TEXTRENDER_RERENDER = 0x08,  // re-render of the given layer
    TEXTRENDER_TRANSFORM = 0x10, // transform by the draw options, record wrap and tab decisions
    TEXTRENDER_HAND_BACK = 0x20, // with 0x10: only hand the transformed image back
    TEXTRENDER_SCALE_CURSOR = 0x40,
};

constexpr int TEXT_MAX_TABS = 32;
constexpr int TEXT_MAX_LISTS = 32;

// The values of the text library's state that apply to one run of text.
struct qmTextStyle {
    int style;
    uint32_t color, shadow_color, border_color, bullet_color; // 0xAARRGGBB, alpha byte = transparency
    int pen, shadow_pen, border_pen, bullet_pen;
    int shadow_size, shadow_dir, border_size;
    fontkindinfo *font; // null: the built-in "topaz"
};

inline bool operator==(const qmTextStyle &a, const qmTextStyle &b) {
    return a.style == b.style && a.color == b.color && a.shadow_color == b.shadow_color &&
           a.border_color == b.border_color && a.bullet_color == b.bullet_color && a.pen == b.pen &&
           a.shadow_pen == b.shadow_pen && a.border_pen == b.border_pen && a.bullet_pen == b.bullet_pen &&
           a.shadow_size == b.shadow_size && a.shadow_dir == b.shadow_dir && a.border_size == b.border_size &&
           a.font == b.font;
}

// The request. A layer or text object that keeps it owns its text, wrap table and tab record.
struct qmTextLayerStyle {
    qmLayerState head; // given x, y and the rendered width and height
    qmTextStyle style;
    char *text; // NUL-terminated
    int align;
    int cursor_x, cursor_y; // Print
    int left_margin;        // Print: tab stops are measured from it
    int wrap_width;         // 0: no wrapping
    int tabs[TEXT_MAX_TABS];
    int tab_count;
    int *wrap_table; // word indices that begin wrapped lines (qmos_alloc)
    int wrap_count;
    int *tab_record; // per tab: the stop used, or -1 for a new line (qmos_alloc)
    int tab_record_fill;
    int encoding; // 0 ISO 8859-1, 1 UTF-8
    int listmode;
    int listindent[TEXT_MAX_LISTS];
    int listbullet[TEXT_MAX_LISTS];
    int listoffset[TEXT_MAX_LISTS];
    int listspacing[TEXT_MAX_LISTS];
    int frame, frame_count, framemode;
    int linespacing;
    int tags_seen;
    int simplelist;
};

// A request with the defaults of a new text state: left aligned, list arrays at their defaults.
void text_request_init(qmTextLayerStyle *request);
// A copy with the layer-state image fields cleared and its own text, wrap table and tab record; null
// when out of memory.
qmTextLayerStyle *text_layer_state_clone(const qmTextLayerStyle *request);
// Frees what the request owns (images, text, wrap table, tab record), not the record itself.
void text_request_free_parts(qmTextLayerStyle *request);
// Frees the parts and the record (qmos_alloc) of a clone.
void text_layer_state_free(qmTextLayerStyle *request);
