// Text output: Print and NPrint at the display's text cursor, TextOut at a position, and the text-object
// commands. Each fills a text request from the text state and its arguments and hands it to render_text;
// every check that can fail comes before anything is drawn.
#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "display/display.h"
#include "display/positions.h"
#include "draw/draw_image.h"
#include "draw/draw_options.h"
#include "engine/api.h"
#include "engine/errcodes.h"
#include "libs/system/console.h"
#include "libs/text/text_commands.h"
#include "libs/text/text_internal.h"
#include "os/qmos.h"
#include "runtime/command.h"
#include "text/engine/text_render.h"

namespace {

// A request on the stack of a command: it borrows the script's text and owns what rendering adds.
struct CommandRequest {
    qmTextLayerStyle r;
    CommandRequest() {
        // The current style is in place before text_request_defaults runs; cmd_create_text_object
        // repeats the same three steps for a request that outlives the command.
        text_request_init(&r);
        r.style = text_state()->style;
        text_request_defaults(&r);
    }
    ~CommandRequest() {
        // Clearing the pointer first keeps the cleanup away from a string this request does not
        // own.
        r.text = nullptr; // the script's
        text_request_free_parts(&r);
    }
    // A copy would share the parts that rendering added, and both destructors would release them.
    CommandRequest(const CommandRequest &) = delete;
    CommandRequest &operator=(const CommandRequest &) = delete;
};

int palette_mode() {
    return draw_globals.palette_mode;
}

// The options TextOut and CreateTextObject share: align, wordwrap, encoding, colour and pen.
int read_basic_options(qmVmState *L, int t, qmTextLayerStyle *r) {
    opt_get_int(L, t, "align", &r->align, nullptr);
    opt_get_int(L, t, "wordwrap", &r->wrap_width, nullptr);
    opt_get_int(L, t, "encoding", &r->encoding, nullptr);
    if (r->encoding < 0 || r->encoding > 1) return ERR_WRONGUSAGE;
    opt_get_uint(L, t, "color", &r->style.color, nullptr);
    opt_get_int(L, t, "pen", &r->style.pen, nullptr);
    return 0;
}

// Reads the shared options first, then those TextOut has alone. An error may leave the request
// partly filled; the CommandRequest in cmd_text_out releases what was attached by then.
int read_text_out_options(qmVmState *L, int t, qmTextLayerStyle *r) {
    if (int err = read_basic_options(L, t, r)) return err;
    opt_get_int(L, t, "linespacing", &r->linespacing, nullptr);
    opt_get_int(L, t, "listmode", &r->listmode, nullptr);
    opt_get_int(L, t, "framemode", &r->framemode, nullptr);
    opt_get_int(L, t, "simplelist", &r->simplelist, nullptr);
    int frame = 0, has_frame = 0;
    opt_get_int(L, t, "frame", &frame, &has_frame);
    // The flag tells an absent frame from a given one: without the option the default stays, while
    // an explicit 0 is refused.
    if (has_frame) {
        if (frame < 1) return ERR_ANIMFRAME;
        r->frame = frame;
    }
    if (int err = parse_list_options(L, t, r, 1, nullptr)) return err;
    if (int err = parse_tabs_option(L, t, r, nullptr)) return err;
    std::vector<int> words;
    int has_wrap = 0;
    if (int err = read_number_list(L, t, "wraptable", INT32_MAX / 8, &words, &has_wrap)) return err;
    // The vector ends with this function, so the table is copied into memory the request can keep.
    // An absent or empty list leaves the request's wrap table as it was.
    if (has_wrap && !words.empty()) {
        r->wrap_table = static_cast<int *>(qmos_alloc(int(words.size() * sizeof(int)), 0));
        if (!r->wrap_table) return ERR_MEM;
        std::memcpy(r->wrap_table, words.data(), words.size() * sizeof(int));
        r->wrap_count = int(words.size());
    }
    return 0;
}

int print_text(qmVmState *L, int line_feed) {
    // the buffer grows with what tostring gives, however long
    std::string text;
    // The string can run out of memory while it grows; the exception becomes an error code here
    // and does not travel on into the caller.
    try {
        if (int err = join_values_text(L, text)) return err;
        if (line_feed) text += '\n';
    } catch (const std::bad_alloc &) {
        return ERR_MEM;
    }
    // The string must live until this call returns, because text_print borrows its characters
    // instead of copying them.
    return text_print(L, text.c_str(), 0);
}

int find_object(qmVmState *L, int index, qmTextObject **out) {
    const qmidinfo id = arg_check_id(L, index);
    return find_text_object(L, &id, 0, out);
}

} // namespace

// Takes a snapshot of the display's cursor, margins and tab stops into a request. Without a
// current display it fails before the request is built.
int text_print(qmVmState *L, const char *text, int raw) {
    displayarrayinfo *d = current_display;
    if (!d) return ERR_WRONGUSAGE;
    CommandRequest q;
    qmTextLayerStyle &r = q.r;
    r.text = const_cast<char *>(text);
    r.head.given_x = POS_CENTER; // the cursor marks the place
    r.cursor_x = d->cursor_x, r.cursor_y = d->cursor_y;
    r.left_margin = d->left_margin;
    // The wrap limit is the right margin itself, not the distance between the margins: with
    // margins 20 and 300 it is 300.
    r.wrap_width = d->right_margin;
    // The count is forced into 0..TEXT_MAX_TABS, since it may not exceed the array it describes;
    // -1 becomes 0. The copy below moves the whole array whatever the count, so tab_stops has to
    // be at least as large as r.tabs.
    r.tab_count = d->tab_count < 0 ? 0 : d->tab_count > TEXT_MAX_TABS ? TEXT_MAX_TABS : d->tab_count;
    std::memcpy(r.tabs, d->tab_stops, sizeof r.tabs);
    return render_text(L, nullptr, &r, TEXTCALL_PRINT, raw, palette_mode(), nullptr, nullptr, 0, nullptr);
}

int cmd_print(qmVmState *L) {
    check_args(L, 1, 0, 0, 0);
    return print_text(L, 0);
}

int cmd_nprint(qmVmState *L) {
    check_args(L, 1, 0, 0, 0);
    return print_text(L, 1);
}

// Accepts two forms: a table of options as fourth argument, or align and wrap width as plain
// numbers. Draw options and text options are read from the same table by two separate parsers.
int cmd_text_out(qmVmState *L) {
    check_args(L, 3, 5, 0, 0);
    // The index doubles as a flag: 4 means the table form, 0 the positional one.
    const int options = vm_get_top(L) >= 4 && vm_type(L, 4) == QM_TTABLE ? 4 : 0;
    qmDrawOptions o;
    qmDrawTags tags;
    const int smooth = (text_state()->style.style & TEXTSTYLE_ANTIALIAS) ? 1 : 0;
    // In the positional form the index lies one past the last argument, so the parser finds no
    // table there and a number in place 4 is not taken for options.
    if (int err = parse_draw_options(L, options ? options : vm_get_top(L) + 1, 0, 0, 0, 0, smooth, &o, &tags,
                                     DOPT_FROM_TEMPLATES))
        return err;
    CommandRequest q;
    qmTextLayerStyle &r = q.r;
    if (options) {
        if (int err = read_text_out_options(L, options, &r)) return err;
    } else {
        r.align = arg_opt_integer(L, 4, TEXTALIGN_LEFT);
        r.wrap_width = arg_opt_integer(L, 5, 0);
    }
    r.head.given_x = arg_check_integer(L, 1);
    r.head.given_y = arg_check_integer(L, 2);
    r.text = const_cast<char *>(arg_check_string(L, 3, nullptr));
    return render_text(L, nullptr, &r, TEXTCALL_TEXTOUT, 0, palette_mode(), &o, &tags, 0, nullptr);
}

// Builds the request on the stack first and moves it to the heap once all arguments are read. A
// plain qmTextLayerStyle is used instead of CommandRequest, because the finished request is handed
// on and must not be cleaned up at the end.
int cmd_create_text_object(qmVmState *L) {
    check_args(L, 2, 5, 0, 0);
    int automatic = 0;
    const int number = arg_check_new_id(L, 1, &automatic);
    size_t length = 0;
    const char *text = arg_check_string(L, 2, &length);
    // everything that can raise is read before anything is allocated
    qmTextLayerStyle q;
    text_request_init(&q);
    q.style = text_state()->style;
    text_request_defaults(&q);
    // The table form needs exactly three arguments; with more, the third is read as the align
    // number.
    if (vm_get_top(L) == 3 && vm_type(L, 3) == QM_TTABLE) {
        if (int err = read_basic_options(L, 3, &q)) return err;
    } else {
        q.align = arg_opt_integer(L, 3, TEXTALIGN_LEFT);
        q.wrap_width = arg_opt_integer(L, 4, 0);
        if (int err = text_encoding_arg(L, 5, &q.encoding)) return err;
    }
    auto *r = static_cast<qmTextLayerStyle *>(qmos_alloc(sizeof(qmTextLayerStyle), 1));
    if (!r) return ERR_MEM;
    *r = q;
    // The object gets its own copy of the text, with one extra byte for the terminator that the
    // memcpy below includes.
    r->text = static_cast<char *>(qmos_alloc(int(length + 1), 0));
    if (!r->text) {
        // The request was already allocated, so it has to be released before leaving.
        text_layer_state_free(r);
        return ERR_MEM;
    }
    std::memcpy(r->text, text, length + 1);
    // For an automatic id the number is 0 and the handle is only a non-null marker, not an address
    // to follow. The real id is read from the created object afterwards.
    qmidinfo id{automatic ? 0 : number, automatic ? reinterpret_cast<void *>(1) : nullptr};
    qmTextObject *t = nullptr;
    // The request is given away with this call: nothing is freed here afterwards, not even on an
    // error.
    if (int e = text_object_create(L, &id, r, palette_mode(), nullptr, &t)) return e;
    return automatic ? push_object_id(L, &t->header.id) : 0;
}

int cmd_display_text_object(qmVmState *L) {
    check_args(L, 3, 4, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    const int x = arg_check_integer(L, 2), y = arg_check_integer(L, 3);
    return text_object_display(L, 0, nullptr, &id, x, y, nullptr, 0, 4);
}

int cmd_free_text_object(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    return text_object_remove(L, &id, 1);
}

// The object is looked up before the sizes are read, because percentages refer to its rendered
// size: at a rendered width of 200, 50% gives 100.
int cmd_scale_text_object(qmVmState *L) {
    check_args(L, 3, 4, 0, 0);
    qmTextObject *t = nullptr;
    if (int err = find_object(L, 1, &t)) return err;
    const qmidinfo id = t->header.id;
    const int w = number_to_int32(arg_check_number_or_percent(L, 2, t->rendered_width, 1, nullptr));
    const int h = number_to_int32(arg_check_number_or_percent(L, 3, t->rendered_height, 1, nullptr));
    return text_object_transform(L, &id, 0, 0, w, h, arg_opt_integer(L, 4, 0));
}

// Shares text_object_transform with scaling: the flag 1 selects the rotation, and the two zeros
// stand where scaling passes width and height.
int cmd_rotate_text_object(qmVmState *L) {
    check_args(L, 2, 3, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    return text_object_transform(L, &id, 1, arg_check_number(L, 2), 0, 0, arg_opt_integer(L, 3, 0));
}

// The order matters: check the ids, find the source, clear the target number, then copy.
int cmd_copy_text_object(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    const qmidinfo source_id = arg_check_id(L, 1);
    int automatic = 0;
    const int number = arg_check_new_id(L, 2, &automatic);
    // The target is removed before the copy is made, so copying object 5 to 5 would destroy its
    // own source. Automatic ids cannot clash with a number and skip the test.
    if (!automatic && !source_id.handle && number == source_id.id) return ERR_WRONGUSAGE;
    qmTextObject *source = nullptr;
    // Looking up the source first means that a wrong source id leaves an existing target object
    // untouched.
    if (int err = find_text_object(L, &source_id, 0, &source)) return err;
    qmidinfo target{automatic ? 0 : number, automatic ? reinterpret_cast<void *>(1) : nullptr};
    if (!automatic)
        if (int err = text_object_remove(L, &target, 0)) return err;
    qmTextObject *copy = nullptr;
    if (int err = text_object_copy(L, source, &target, &copy)) return err;
    return automatic ? push_object_id(L, &copy->header.id) : 0;
}
