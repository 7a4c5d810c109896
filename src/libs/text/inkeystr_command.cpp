// InKeyStr: a modal one-line input at the text cursor. While it runs it pumps the platform itself and
// reads the key, character and qualified-key events; each character is a layer of its own while the
// text is edited, and the whole text is printed once as plain output at the end.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "charset/encoding.h"
#include "display/display.h"
#include "display/display_backend.h"
#include "draw/draw_image.h"
#include "draw/draw_options.h"
#include "engine/api.h"
#include "engine/errcodes.h"
#include "events/event_loop.h"
#include "layers/damage.h"
#include "layers/layers.h"
#include "libs/event/event_waits.h"
#include "libs/text/line_editor.h"
#include "libs/text/text_internal.h"
#include "os/qmos.h"
#include "platform/dialog.h"
#include "platform/keymap.h"
#include "platform/qmos_clipboard.h"
#include "platform/qmos_screens.h"
#include "runtime/command.h"
#include "runtime/events.h"
#include "shapes/renderer.h"
#include "text/engine/text_engine.h"

namespace {

constexpr int CURSOR_MARGIN = 32768; // the right margin while the cursor keys edit

// The state of one run. The editor's slots hold a place for each character and one more behind the
// text, so slots[count] is where an appended character goes.
struct Session {
    qmVmState *L;
    displayarrayinfo *d;
    qmLineEditor editor;
    int password, cursor_keys;
    // Null when the cursor keys are off, and again after remove_layers.
    qmLayer *bar;
    int bar_width, bar_height;
    // The display's settings from before the input, which cmd_inkeystr puts back on each way out
    // after the session is set up.
    int saved_layers, saved_right;
};

// The refusals by the output device and the display's state, before anything is shown.
int refusal(const displayarrayinfo *d) {
    switch (layers_output_kind(d)) {
    case 1: return ERR_SELECTBG;
    case 3: return ERR_SELECTBRUSH;
    case 4: return ERR_SELECTANIM;
    case 28: return ERR_SELECTMASK;
    case 30: return ERR_SELECTALPHACHANNEL;
    default: break;
    }
    if (d->double_buffer) return ERR_ENDDOUBLEBUFFER;
    if (int err = modal_locked()) return err;
    if (d->refresh_bracket) return ERR_BEGINREFRESH;
    return 0;
}

qmLayer *newest_layer() {
    qmBGPic *pic = layers_current_bgpic();
    // The newest layer is taken to be the one at the highest position, so this must be called
    // right after the print or drawing that made it.
    return pic ? layer_by_pos(pic, layer_count(pic)) : nullptr;
}

void move_layer(Session &s, qmLayer *layer, int dx) {
    if (layer && dx) layer_set_position(s.L, layer, nullptr, dx, 0, LAYERPOS_XREL | LAYERPOS_YREL, nullptr);
}

// The bar and the display's text cursor at the slot of the cursor index.
void place_cursor(Session &s) {
    // The cursor index may equal the count, so the slot behind the text must hold a valid place
    // too.
    const qmLineSlot &slot = s.editor.slots[s.editor.cursor];
    s.d->cursor_x = slot.x, s.d->cursor_y = slot.y;
    if (s.bar) layer_set_position(s.L, s.bar, nullptr, slot.x, slot.y, 0, nullptr);
}

// Prints the character just inserted at index and moves the ones behind it right by its width.
int show_inserted(Session &s, int index) {
    qmLineEditor &e = s.editor;
    qmLineSlot &slot = e.slots[index];
    s.d->cursor_x = slot.x, s.d->cursor_y = slot.y;
    const char *bytes = s.password ? "*" : e.text + e.offsets[index];
    // offsets holds the start of each character and the end of the last, so the difference is the
    // byte length. UTF-8 needs at most 4 bytes, which leaves room in one for the closing zero.
    const int n = s.password ? 1 : e.offsets[index + 1] - e.offsets[index];
    char one[5] = {};
    std::copy(bytes, bytes + n, one);
    qmRunExtents ext{};
    // The advance measured here is how far the characters behind have to move.
    if (int err = measure_text_run(one, n, e.utf8, text_state()->style, &ext)) return err;
    if (int err = text_print(s.L, one, 1)) return err;
    const int width = ext.advance;
    if (s.d->cursor_y != slot.y) {
        // the character went onto the next line
        slot.x = s.d->cursor_x - width, slot.y = s.d->cursor_y;
    }
    slot.width = width;
    // Must follow the print directly, while the layer of this character is still the newest.
    slot.layer = s.d->layers_on ? newest_layer() : nullptr;
    if (index + 1 == e.count) {
        // appended: the place after the text is where printing left the cursor
        e.slots[e.count].x = s.d->cursor_x, e.slots[e.count].y = s.d->cursor_y;
    } else {
        // Runs up to and including count, because the slot behind the text moves as well; it has
        // no layer, hence the check. A character 8 wide put before others at 20 and 28 moves them
        // to 28 and 36.
        for (int j = index + 1; j <= e.count; j++) {
            e.slots[j].x += width;
            if (j < e.count) move_layer(s, static_cast<qmLayer *>(e.slots[j].layer), width);
        }
    }
    place_cursor(s);
    return 0;
}

int insert_typed(Session &s, uint32_t c) {
    const int before = s.editor.count;
    inkeystr_insert(c, &s.editor);
    // An unchanged count means that the editor refused the character, so there is nothing to show.
    // Otherwise the cursor already stands behind the new one, which is at cursor - 1.
    if (s.editor.count == before) return 0;
    return show_inserted(s, s.editor.cursor - 1);
}

void remove_at(Session &s, int index) {
    qmLineEditor &e = s.editor;
    if (index < 0 || index >= e.count) return;
    // Copied, because line_editor_remove changes the slots while the layer and width are still
    // needed.
    const qmLineSlot gone = e.slots[index];
    int bounds[4] = {0, 0, 0, 0};
    if (gone.layer) layer_free(s.L, static_cast<qmLayer *>(gone.layer), 0, bounds, nullptr, 0);
    line_editor_remove(&e, index);
    // After the removal, the slots from index on belong to the characters that stood behind; these
    // and the place after the text close the gap.
    for (int j = index; j <= e.count; j++) {
        e.slots[j].x -= gone.width;
        if (j < e.count) move_layer(s, static_cast<qmLayer *>(e.slots[j].layer), -gone.width);
    }
    if (gone.layer && bounds[2] > 0 && bounds[3] > 0)
        add_damage_rect(s.L, bounds[0], bounds[1], bounds[2], bounds[3]);
    place_cursor(s);
}

int paste(Session &s) {
    qmos_clipdata data{};
    int kind = 0;
    if (int err = qmos_get_clipboard(s.L, &data, &kind)) {
        requester_beep();
        return err;
    }
    // Takes ownership of the text, so that each return below frees it.
    std::unique_ptr<char, void (*)(void *)> text(data.text, qmos_free);
    qmos_free_clipboard_image(&data); // a picture on the clipboard is nothing to type
    const int length = text ? int(std::strlen(text.get())) : 0;
    // A clipboard without text only beeps and the input goes on, while a failed read above returns
    // an error, which ends the input.
    if (kind != QMOS_CLIP_TEXT || length == 0) {
        requester_beep();
        return 0;
    }
    // The callback shows each pasted character as a typed one is shown. It captures nothing, so
    // that it can be passed as a plain function, and gets the session through ctx.
    return line_editor_paste(&s.editor, text.get(), length, &s, [](void *ctx, int index) {
        return show_inserted(*static_cast<Session *>(ctx), index);
    });
}

enum Outcome { GOING, ENTERED };

int handle_event(Session &s, const qmPlatformEventRecord &r, Outcome *outcome) {
    qmLineEditor &e = s.editor;
    switch (r.type) {
    case PLATFORM_EVENT_KEY:
        // Acts on presses only; the release of a key is ignored.
        if (!r.state) return 0;
        switch (r.key_code) {
        case QMKEY_RIGHT:
        case QMKEY_LEFT:
            if (!s.cursor_keys) return 0;
            e.cursor = std::clamp(e.cursor + (r.key_code == QMKEY_RIGHT ? 1 : -1), 0, e.count);
            place_cursor(s);
            return 0;
        case QMKEY_BACKSPACE:
            if (e.cursor > 0) remove_at(s, e.cursor - 1);
            return 0;
        case QMKEY_DEL:
            if (e.cursor < e.count) remove_at(s, e.cursor);
            return 0;
        // Tab types a space, which passes through the same checks as any typed character.
        case QMKEY_TAB: return insert_typed(s, ' ');
        case QMKEY_RETURN:
        case QMKEY_ENTER: {
            fontkindinfo *font = nullptr;
            if (int err = text_style_font(text_state()->style, &font)) return err;
            // Puts the cursor at the start of the line below the text. The height comes from the
            // slot behind the last character, as the cursor index may stand further back.
            // cmd_inkeystr uses this place when the text is empty.
            s.d->cursor_x = s.d->left_margin;
            s.d->cursor_y = e.slots[e.count].y + font->height;
            *outcome = ENTERED;
            return 0;
        }
        default: return 0;
        }
    case PLATFORM_EVENT_VANILLA_KEY: return insert_typed(s, uint32_t(r.key_code));
    case PLATFORM_EVENT_RAW_KEY: {
        const uint32_t command = QMQUAL_LCOMMAND | QMQUAL_RCOMMAND | QMQUAL_LCONTROL | QMQUAL_RCONTROL;
        // The V must be a press together with a command or control key, left or right.
        if (r.state && r.key_code == 'V' && (display_qualifiers(s.d) & command)) return paste(s);
        return 0;
    }
    default: return 0;
    }
}

// Pumps, examines and drops the queued events, and waits, until Return or Enter, a quit or an error.
int edit_loop(Session &s, bool *quit) {
    Outcome outcome = GOING;
    for (;;) {
        int code = 0;
        if (pump_events(s.L, 2 | 8, &code)) {
            // Code 0 and a user abort both count as a quit: the end flag is set and the result is
            // 0, so the caller must look at quit as well as at the error.
            if (code == 0 || code == ERR_USERABORT) {
                event_set_end_flag(1);
                *quit = true;
                return 0;
            }
            return code;
        }
        int err = 0, n = 0, last = -1;
        // The queue stays locked from the first read to the drop, so that the indices still name
        // the same events when they are dropped.
        lock_platform_events();
        qmPlatformEventRecord r{};
        // Index 0 as the next one means that no event is left. The loop also stops at Return, and
        // last then names that event, so keys typed after it are not examined here.
        for (int next; !err && outcome == GOING && (next = get_platform_event(s.L, n, &r, 0)) != 0;
             n = next) {
            err = handle_event(s, r, &outcome);
            last = n;
        }
        if (last >= 0) drop_platform_events(s.L, last, 1);
        // Unlocked before any of the returns below, so that no way out leaves the queue locked.
        unlock_platform_events();
        if (err) return err;
        if (outcome == ENTERED) return 0;
        if (int rc = wait_platform_event(s.L, 1)) return rc;
    }
}

// Takes the character layers and the bar off again; the joined rectangle is redrawn when the display
// had no layers of its own.
void remove_layers(Session &s) {
    // Held as x, y, width and height; a width of 0 means that nothing has been joined yet.
    int joined[4] = {0, 0, 0, 0};
    auto take = [&](void *layer) {
        if (!layer) return;
        int b[4] = {0, 0, 0, 0};
        layer_free(s.L, static_cast<qmLayer *>(layer), 0, b, nullptr, 0);
        if (b[2] <= 0 || b[3] <= 0) return;
        if (joined[2] <= 0) {
            std::copy(b, b + 4, joined);
            return;
        }
        // The right and bottom edges are worked out before x and y are overwritten. Joining 10,
        // 20, 8, 16 with 18, 20, 8, 16 gives 10, 20, 16, 16.
        const int x2 = std::max(joined[0] + joined[2], b[0] + b[2]),
                  y2 = std::max(joined[1] + joined[3], b[1] + b[3]);
        joined[0] = std::min(joined[0], b[0]), joined[1] = std::min(joined[1], b[1]);
        joined[2] = x2 - joined[0], joined[3] = y2 - joined[1];
    };
    for (int i = 0; i < s.editor.count; i++) {
        take(s.editor.slots[i].layer);
        // Cleared so that the freed layer cannot be reached through the slot again.
        s.editor.slots[i].layer = nullptr;
    }
    take(s.bar);
    s.bar = nullptr;
    if (!s.saved_layers && joined[2] > 0) add_damage_rect(s.L, joined[0], joined[1], joined[2], joined[3]);
}

int draw_bar(Session &s) {
    fontkindinfo *font = nullptr;
    if (int err = text_style_font(text_state()->style, &font)) return err;
    // A backing scale of 2 gives a bar 2 wide; the lower bound keeps it visible for a scale below
    // 1.
    const int width = std::max(1, int(qmos_backing_scale()));
    // Changes a copy, so that the fill and form style set by the script stay as they are.
    qmDrawState state = draw_state;
    state.fillstyle = FILL_COLOR;
    state.formstyle = 0;
    state.drawpen = text_state()->style.pen;
    qmDrawOptions o;
    qmDrawTags tags;
    init_draw_options(&o, &tags, 0, 0, 0, 0);
    int corners[4] = {0, 0, 0, 0};
    if (int err = render_box(s.L, 0, nullptr, &state, s.d->cursor_x, s.d->cursor_y, width, font->height,
                             text_state()->style.color, corners, draw_globals.palette_mode, &o, &tags, 0))
        return err;
    s.bar = newest_layer();
    return 0;
}

} // namespace

int cmd_inkeystr(qmVmState *L) {
    check_args(L, 1, 4, 0, 0);
    const int filter = arg_check_integer(L, 1);
    const int max_length = arg_opt_integer(L, 2, 0);
    const int password = arg_opt_integer(L, 3, 0);
    const int cursor_keys = arg_opt_integer(L, 4, 0);
    if (filter < LINE_FILTER_ALL || filter > LINE_FILTER_HEXNUMERICAL) return ERR_WRONGUSAGE;
    displayarrayinfo *d = current_display;
    if (!d) return ERR_WRONGUSAGE;
    if (int err = refusal(d)) return err;
    std::unique_ptr<Session> s(new (std::nothrow) Session{});
    if (!s) return ERR_MEM;
    s->L = L, s->d = d;
    s->password = password, s->cursor_keys = cursor_keys;
    line_editor_init(&s->editor, filter, max_length, text_utf8_mode);
    s->editor.slots[0].x = d->cursor_x, s->editor.slots[0].y = d->cursor_y;
    s->saved_layers = d->layers_on, s->saved_right = d->right_margin;
    // With layers on, each printed character becomes a layer that can be moved and freed on its
    // own; show_inserted and remove_at rely on this.
    d->layers_on = 1;

    bool quit = false;
    int err = 0;
    if (cursor_keys) {
        err = draw_bar(*s);
        // A far margin keeps the text on one line, which inserting and removing need because they
        // shift the slots in x only.
        d->right_margin = CURSOR_MARGIN;
    }
    // A failed bar skips the input but not the cleanup below.
    if (!err) err = edit_loop(*s, &quit);
    const int after_x = d->cursor_x, after_y = d->cursor_y;
    remove_layers(*s);
    // Put back before the final print, so that the text goes out in the mode the script had
    // chosen.
    d->layers_on = s->saved_layers;
    if (err || quit) {
        d->right_margin = s->saved_right;
        return err;
    }
    // printed once as plain output; the cursor ends behind it, or where Return put it
    qmLineEditor &e = s->editor;
    if (e.count > 0) {
        d->cursor_x = e.slots[0].x, d->cursor_y = e.slots[0].y;
        // One star per character, not per byte: three characters of two bytes each show three
        // stars.
        std::string shown =
            s->password ? std::string(size_t(e.count), '*') : std::string(e.text, size_t(e.bytes));
        err = text_print(L, shown.c_str(), 1);
    } else {
        d->cursor_x = after_x, d->cursor_y = after_y;
    }
    // Only now, so that the final print still has the margin used during the input.
    d->right_margin = s->saved_right;
    if (err) return err;
    // The script gets the text itself even when stars were shown, and an empty string when nothing
    // was typed.
    vm_push_bytes(L, e.text, size_t(e.bytes));
    return 1;
}
