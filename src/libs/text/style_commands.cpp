// How text looks and where Print puts it: font and bullet colours, the style bits with shadow and
// border, and the current display's text cursor, margins and tab stops.
#include <algorithm>

#include "display/display.h"
#include "display/positions.h"
#include "engine/api.h"
#include "engine/errcodes.h"
#include "libs/text/text_commands.h"
#include "libs/text/text_internal.h"
#include "objects/bgpic.h"
#include "runtime/command.h"
#include "text/engine/text_layers.h"

namespace {

// Passes through a signed 32-bit value, so a negative number keeps its bit pattern: -1 becomes
// 0xFFFFFFFF.
uint32_t colour_arg(qmVmState *L, int index) {
    return uint32_t(number_to_int32(arg_check_number(L, index)));
}

// The width Print wraps against: a selected object's, else the display's picture.
int output_width(const displayarrayinfo *d) {
    int w = 0, h = 0;
    text_output_size(d, &w, &h);
    return w;
}

} // namespace

// Sizes move to the nearest limit, 0 to 1 and 100 to 64, but a direction outside 0..7 falls back
// to 3, so 9 does not become 7.
void text_style_clamp(qmTextStyle *s) {
    s->shadow_size = std::clamp(s->shadow_size, 1, 64);
    s->border_size = std::clamp(s->border_size, 1, 64);
    if (s->shadow_dir < 0 || s->shadow_dir > 7) s->shadow_dir = 3;
}

int cmd_set_font_color(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    qmTextState *s = text_state();
    // The bullets follow the font colour, so a separate bullet colour lasts only until the next
    // call of this command.
    s->style.color = s->style.bullet_color = colour_arg(L, 1);
    return 0;
}

int cmd_get_font_color(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    vm_push_number(L, text_state()->style.color);
    return 1;
}

int cmd_set_bullet_color(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    text_state()->style.bullet_color = colour_arg(L, 1);
    return 0;
}

int cmd_get_bullet_color(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    vm_push_number(L, text_state()->style.bullet_color);
    return 1;
}

// Changes are collected in a copy and stored in one step at the end, so an argument error halfway
// leaves the current style whole.
int cmd_set_font_style(qmVmState *L) {
    check_args(L, 1, 4, 0, 0);
    qmTextStyle &s = text_state()->style;
    const int style = arg_check_integer(L, 1);
    // The normal bit wins over the others in the same call. It drops the style bits but keeps the
    // stored shadow and border colours and sizes.
    if (style & TEXTSTYLE_NORMAL) {
        s.style = TEXTSTYLE_NORMAL;
        return 0;
    }
    qmTextStyle next = s;
    const int top = vm_get_top(L);
    if (top == 2 && vm_type(L, 2) == QM_TTABLE) {
        // Table fields count only for effects requested in this call; a shadow that is already on
        // is not altered by a call for the border alone.
        if (style & TEXTSTYLE_SHADOW) {
            opt_get_uint(L, 2, "shadowcolor", &next.shadow_color, nullptr);
            opt_get_int(L, 2, "shadowsize", &next.shadow_size, nullptr);
            opt_get_int(L, 2, "shadowdir", &next.shadow_dir, nullptr);
        }
        if (style & TEXTSTYLE_BORDER) {
            opt_get_uint(L, 2, "bordercolor", &next.border_color, nullptr);
            opt_get_int(L, 2, "bordersize", &next.border_size, nullptr);
        }
    } else if (style == TEXTSTYLE_BORDER) {
        // positional values serve one effect alone
        if (top >= 2) next.border_color = colour_arg(L, 2);
        if (top >= 3) next.border_size = arg_check_integer(L, 3);
    } else if (style == TEXTSTYLE_SHADOW) {
        if (top >= 2) next.shadow_color = colour_arg(L, 2);
        if (top >= 3) next.shadow_size = arg_check_integer(L, 3);
        if (top >= 4) next.shadow_dir = arg_check_integer(L, 4);
    }
    // Styles add up: bold followed by italic leaves both set. Only the normal style takes bits
    // away.
    next.style = (s.style & ~TEXTSTYLE_NORMAL) | style;
    text_style_clamp(&next);
    s = next;
    return 0;
}

int cmd_get_font_style(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    const qmTextStyle &s = text_state()->style;
    // The normal bit is masked out, so plain text reports 0. The second result, a table, exists
    // only while shadow or border is on.
    vm_push_number(L, s.style & ~TEXTSTYLE_NORMAL);
    if (!(s.style & (TEXTSTYLE_SHADOW | TEXTSTYLE_BORDER))) return 1;
    vm_new_table(L);
    if (s.style & TEXTSTYLE_SHADOW) {
        table_put_uint(L, "shadowcolor", s.shadow_color);
        table_put_int(L, "shadowsize", s.shadow_size);
        table_put_int(L, "shadowdir", s.shadow_dir);
    }
    if (s.style & TEXTSTYLE_BORDER) {
        table_put_int(L, "bordersize", s.border_size);
        table_put_uint(L, "bordercolor", s.border_color);
    }
    return 2;
}

int cmd_locate(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    const int x = arg_check_integer(L, 1), y = arg_check_integer(L, 2);
    if (x == POS_CENTER || x == POS_LEFT || x == POS_RIGHT || y == POS_CENTER || y == POS_TOP ||
        y == POS_BOTTOM)
        return ERR_NOCOORDCST;
    displayarrayinfo *d = current_display;
    if (!d) return ERR_WRONGUSAGE;
    // Both margins count as inside: with margins 10 and 300, x 300 stays and 301 goes to 10. The y
    // value is taken unchecked.
    d->cursor_x = x < d->left_margin || x > d->right_margin ? d->left_margin : x;
    d->cursor_y = y;
    return 0;
}

int cmd_set_margins(qmVmState *L) {
    check_args(L, 2, 3, 0, 0);
    int left = arg_check_integer(L, 1), right = arg_check_integer(L, 2);
    displayarrayinfo *d = current_display;
    if (!d) return ERR_WRONGUSAGE;
    // A non-zero third argument skips the limiting. Otherwise the margins are held within the
    // output: at a width of 640 a right margin of 1000 becomes 639.
    if (!arg_opt_integer(L, 3, 0)) {
        left = std::max(left, 0);
        right = std::min(right, output_width(d) - 1);
    }
    // Tested after the limiting, so a left margin beyond the output's edge is refused as well, and
    // the old margins stay.
    if (left >= right) return ERR_WRONGUSAGE;
    d->left_margin = left, d->right_margin = right;
    // The old cursor may lie outside the new margins, so it restarts at the left one.
    d->cursor_x = left, d->cursor_y = 0;
    return 0;
}

int cmd_reset_tabs(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    // Only the count is cleared; the old positions stay in the array but are no longer used. A
    // missing display is no error here.
    if (current_display) current_display->tab_count = 0;
    return 0;
}

int cmd_add_tab(qmVmState *L) {
    check_args(L, 1, 0, 0, 0);
    displayarrayinfo *d = current_display;
    if (!d) return ERR_WRONGUSAGE;
    // every stop is checked before the display's stops change
    int stops[DISPLAY_TAB_STOPS];
    // The count is limited before it sizes the copy into the fixed local array.
    int count = std::clamp(d->tab_count, 0, DISPLAY_TAB_STOPS);
    std::copy(d->tab_stops, d->tab_stops + count, stops);
    for (int i = 1, top = vm_get_top(L); i <= top; i++) {
        const int pos = arg_check_integer(L, i);
        if (pos < 0) return ERR_NEGCOORDS;
        // Leaving here discards the stops already added in this call too, as the display is
        // written only after the loop.
        if (count >= DISPLAY_TAB_STOPS) return ERR_INTERNAL;
        // Keeps the stops in ascending order: 75 added to 50 and 100 lands between them, and a
        // duplicate goes behind its equal. The tail moves up with copy_backward because source and
        // target overlap.
        int *at = std::upper_bound(stops, stops + count, pos);
        std::copy_backward(at, stops + count, stops + count + 1);
        *at = pos;
        count++;
    }
    std::copy(stops, stops + count, d->tab_stops);
    d->tab_count = count;
    return 0;
}
