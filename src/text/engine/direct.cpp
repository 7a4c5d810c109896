// Plain one-colour text drawn line by line by the font straight into the output's pixels: no runs, no
// block image, no compositing. Everything this path cannot draw exactly as the full path would goes
// the full way.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "display/display.h"
#include "display/positions.h"
#include "display/refresh.h"
#include "engine/errcodes.h"
#include "gfx/blit.h"
#include "shapes/pens.h"
#include "text/engine/text_engine.h"
#include "text/engine/text_layers.h"

namespace {

bool is_identity(const double m[4]) {
    return m[0] == 1 && m[1] == 0 && m[2] == 0 && m[3] == 1;
}

// Within the offset range of a special position, on either axis.
bool near_special(int v) {
    return is_special_x(v) || is_special_y(v);
}

// The text holds nothing but characters, doubled brackets and line feeds (carriage returns dropped):
// no tag, no lone "]", no tab, no soft hyphen and no zero-width space.
bool plain_text(const char *p, const char *end, int encoding, int raw, int *lines) {
    *lines = 1;
    for (; p < end; p++) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '\n') ++*lines;
        if (c == '\t') return false;
        if (!raw && (c == '[' || c == ']')) {
            if (p + 1 >= end || p[1] != char(c)) return false;
            p++;
        }
        if (encoding && c == 0xC2 && p + 1 < end && static_cast<unsigned char>(p[1]) == 0xAD) return false;
        if (encoding && c == 0xE2 && end - p >= 3 && static_cast<unsigned char>(p[1]) == 0x80 &&
            static_cast<unsigned char>(p[2]) == 0x8B)
            return false;
    }
    return true;
}

// The pixels the text goes into: a true-colour display without layers, sprites in the way, double
// buffering or a scaled copy of its own pens, or a brush without mask, alpha channel or pens.
qmBitmap *direct_target(const displayarrayinfo *d) {
    if (d->out_mask || d->out_alpha || d->out_pens) return nullptr; // planes that follow what is drawn
    if (d->out_kind == OUTPUT_DISPLAY) {
        if (d->layers_on || d->double_buffer || d->hw_double_buffer || d->back_pens || d->work_pens)
            return nullptr;
        return d->back_bitmap;
    }
    return d->out_kind == OUTPUT_BRUSH && d->saved_selection.saved ? d->out_bitmap : nullptr;
}

struct Line {
    std::string bytes;
    qmTextExtent ext;
    int64_t x, y;
};

int draw_plain(qmTextLayerStyle *r, int caller, int raw, const qmDrawOptions *options, qmDrawTags *tags,
               const qmTextTarget &target, bool *drawn) {
    displayarrayinfo *d = current_display;
    const qmTextStyle &s = r->style;
    const int style = s.style & ~TEXTSTYLE_ANTIALIAS;
    if (!d || target.palette || (style != TEXTSTYLE_NORMAL && style != 0) || (s.color >> 24)) return 0;
    if (r->align != TEXTALIGN_LEFT || r->listmode || (r->wrap_table && r->wrap_count > 0)) return 0;
    if (options && (!is_identity(options->matrix) || options->anchorx != 0 || options->anchory != 0))
        return 0;
    if (tags_need_compositing(tags) || (target.picture && target.picture->clip_region)) return 0;
    const bool print = caller == TEXTCALL_PRINT;
    if (!print && (near_special(r->head.given_x) || near_special(r->head.given_y))) return 0;
    qmBitmap *pixels = direct_target(d);
    if (!pixels) return 0;
    fontkindinfo *font;
    if (int err = text_style_font(s, &font)) return err;
    if (font->kind == FONTKIND_COLOR) return 0; // its own colours: the full path keeps them
    const char *text = r->text ? r->text : "";
    const char *end = text + std::strlen(text);
    int count = 0;
    if (!plain_text(text, end, r->encoding, raw, &count)) return 0;
    int64_t wrap = r->wrap_width;
    const int64_t start_x = print ? r->cursor_x : r->head.given_x;
    if (print) wrap = int64_t(r->wrap_width) - r->left_margin + 1;

    // the lines, measured
    const int engine = text_engine_style(s);
    std::vector<Line> lines(static_cast<size_t>(count));
    size_t n = 0;
    for (const char *p = text; p <= end; p++) {
        if (p == end || *p == '\n') {
            n++;
            continue;
        }
        if (*p == '\r') continue;
        lines[n].bytes += *p;
        if (!raw && (*p == '[' || *p == ']')) p++;
    }
    const int64_t step = int64_t(font->height) + r->linespacing;
    const int64_t base_y = print ? r->cursor_y : r->head.given_y;
    for (size_t i = 0; i < lines.size(); i++) {
        Line &l = lines[i];
        if (int err = font_extent(font, l.bytes.data(), int(l.bytes.size()), engine, r->encoding, &l.ext))
            return err;
        l.x = i == 0 ? start_x : print ? r->left_margin : r->head.given_x;
        l.y = base_y + int64_t(i) * step;
    }
    // under word wrap only one line whose ink ends left of the wrap width
    if (wrap > 0 &&
        (lines.size() > 1 || (print ? r->cursor_x - r->left_margin : 0) + lines[0].ext.right >= wrap))
        return 0;
    const int64_t limit = int64_t(1) << 30;
    for (const Line &l : lines)
        if (l.x < -limit || l.x > limit || l.y < -limit || l.y > limit) return 0;
    // the union of the line boxes, inside the target
    int64_t x0 = INT64_MAX, y0 = INT64_MAX, x1 = INT64_MIN, y1 = INT64_MIN;
    for (const Line &l : lines) {
        x0 = std::min(x0, l.x + std::min(0, l.ext.left));
        x1 = std::max(x1, l.x + std::max(l.ext.advance, l.ext.right + 1));
        y0 = std::min(y0, l.y);
        y1 = std::max(y1, l.y + font->height + 1);
    }
    x0 = std::max<int64_t>(x0, 0), y0 = std::max<int64_t>(y0, 0);
    x1 = std::min<int64_t>(x1, pixels->width), y1 = std::min<int64_t>(y1, pixels->height);
    const bool visible = x1 > x0 && y1 > y0;
    const bool screen = d->out_kind == OUTPUT_DISPLAY;
    if (screen && visible && d->bgpic && display_services.bgpic_overlaps_sprite &&
        display_services.bgpic_overlaps_sprite(d->bgpic, int(x0), int(y0), int(x1 - x0), int(y1 - y0)))
        return 0; // sprites stay on top: the full path draws under them

    *drawn = true;
    const uint32_t colour = s.color & 0xFFFFFF;
    auto draw_into = [&](qmBitmap *bm) -> int {
        const qmClipRect clip{0, 0, bm->width, bm->height};
        for (const Line &l : lines)
            if (!l.bytes.empty())
                if (int err = font_render(font, bm, int(l.x), int(l.y), l.bytes.data(), int(l.bytes.size()),
                                          engine, r->encoding, &clip, colour))
                    return err;
        return 0;
    };
    if (int err = draw_into(pixels)) return err;
    const bool scaled_copy = screen && d->auto_scale && d->work_bitmap && d->work_bitmap != pixels;
    if (scaled_copy)
        if (int err = draw_into(d->work_bitmap)) return err;
    if (screen && visible)
        refresh_rect(scaled_copy ? d->work_bitmap : pixels, int(x0), int(y0), d, int(x0), int(y0),
                     int(x1 - x0), int(y1 - y0), nullptr, nullptr, 1);
    if (print) {
        const Line &last = lines.back();
        d->cursor_x = int(last.x + last.ext.advance);
        d->cursor_y = int(last.y);
    }
    return 0;
}

} // namespace

int text_draw_plain(qmVmState *, qmTextLayerStyle *r, int caller, int raw, const qmDrawOptions *options,
                    qmDrawTags *tags, const qmTextTarget &target, bool *drawn) {
    *drawn = false;
    try {
        return draw_plain(r, caller, raw, options, tags, target, drawn);
    } catch (const std::bad_alloc &) {
        return ERR_MEM;
    }
}
