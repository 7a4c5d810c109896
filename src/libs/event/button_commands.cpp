// MakeButton, DeleteButton, EnableButton, DisableButton and DumpButtons: the target picture, the
// argument layouts of the two button kinds and the handler table.
#include "libs/event/button_commands.h"

#include <cmath>
#include <cstdlib>
#include <memory>

#include "display/display.h"
#include "display/positions.h"
#include "engine/api.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "engine/object.h"
#include "events/buttons.h"
#include "layers/layers.h"
#include "objects/bgpic.h"
#include "runtime/command.h"
#include "runtime/services.h"

namespace {

// The output picture of the current display, with the check every button command makes.
int output_bgpic(qmBGPic **out, int *kind) {
    *out = nullptr;
    // Without a display this returns before *kind is written, so callers set kind to 0 themselves.
    displayarrayinfo *d = current_display;
    if (!d) return ERR_BGPICBUTTON;
    *kind = layers_output_kind(d);
    // A display may exist while output goes to some other kind of target; buttons are refused
    // then.
    if (*kind != OUTPUT_DISPLAY && *kind != OUTPUT_BGPIC) return ERR_BGPICBUTTON;
    *out = layers_current_bgpic();
    return *out ? 0 : ERR_BGPICBUTTON;
}

// MakeButton's target: a double-buffered display's picture, else the output picture.
int button_target(qmBGPic **out, int *kind) {
    displayarrayinfo *d = current_display;
    *kind = 0;
    // This branch does not test the output kind, so *kind may be one that output_bgpic would
    // refuse; cmd_make_button tests it again before it looks for an old button.
    if (d && d->double_buffer && d->bgpic) {
        *out = d->bgpic;
        *kind = layers_output_kind(d);
        return 0;
    }
    return output_bgpic(out, kind);
}

// A number argument in 64 bits; values outside that range count as wrong usage.
int arg_int64(qmVmState *L, int index, int64_t *out) {
    // The fraction is dropped toward zero: 10.9 becomes 10 and -10.9 becomes -10.
    const double v = std::trunc(arg_check_number(L, index));
    // Written as a negated range test so that NaN fails too. The limit lies below 2^53, so the
    // conversion to int64_t is exact.
    if (!(v >= -9.0e15 && v <= 9.0e15)) return ERR_WRONGUSAGE;
    *out = int64_t(v);
    return 0;
}

// Reads the eight handlers of the table at index into refs (-1 for missing). 0, 1140, 1185 or 1055.
int read_handlers(qmVmState *L, int index, int refs[BUTTON_HANDLER_COUNT]) {
    // Filled before the first check, so refs holds no stale values on any return.
    for (int i = 0; i < BUTTON_HANDLER_COUNT; ++i) refs[i] = -1;
    if (vm_type(L, index) != QM_TTABLE) {
        set_error_number(index);
        return ERR_TABEXPECTED;
    }
    int any = 0;
    for (int i = 0; i < BUTTON_HANDLER_COUNT; ++i) {
        push_raw_field(L, index, button_handler_names[i]);
        const int t = vm_type(L, -1);
        if (t == QM_TNIL) {
            vm_set_top(L, -2);
            continue;
        }
        if (t != QM_TFUNCTION) {
            vm_set_top(L, -2);
            // All or nothing: the references made for earlier names are given back, and refs is
            // all -1 again.
            for (int j = 0; j < i; ++j) ref_release(L, VM_REGISTRY_INDEX, refs[j]), refs[j] = -1;
            set_error_number(index);
            return ERR_FUNCEXPECTED;
        }
        // ref_create takes the function off the stack, which is why this path has no vm_set_top.
        refs[i] = ref_create(L, VM_REGISTRY_INDEX);
        any = 1;
    }
    // A table with none of the known handler names is refused; no reference was made, so there is
    // nothing to release.
    return any ? 0 : ERR_WRONGUSAGE;
}

// A missing key gives 0, as nil counts as false. The pushed field is dropped again, so the stack
// stays as it was.
int opt_flag(qmVmState *L, int table, const char *key) {
    push_raw_field(L, table, key);
    const int v = vm_to_boolean(L, -1);
    vm_set_top(L, -2);
    return v;
}

} // namespace

// Builds the record privately, checks the arguments for its kind, and links it into the picture
// only when nothing can be refused any more. Argument 1 is the id, 2 the kind; the rest depends on
// the kind.
int cmd_make_button(qmVmState *L) {
    check_args(L, 4, 8, 0, 0);
    const int nargs = vm_get_top(L);
    int automatic = 0;
    const int number = arg_check_new_id(L, 1, &automatic);
    qmBGPic *pic = nullptr;
    int kind = 0;
    if (int rc = button_target(&pic, &kind)) return rc;
    // A chosen number replaces the button that has it; an automatic id has no earlier owner to
    // look for. The old button goes before the remaining arguments are read, so it is gone even if
    // one of them is then refused.
    if (!automatic && (kind == OUTPUT_DISPLAY || kind == OUTPUT_BGPIC)) {
        qmBGPic *out = layers_current_bgpic();
        qmBGPicButton *old = nullptr;
        if (out && button_find(out, qmidinfo{number, nullptr}, &old) == 0) button_free(L, out, old);
    }
    // held until it is linked, so that an argument error raised on the way frees it
    std::unique_ptr<qmBGPicButton, void (*)(void *)> holder(
        static_cast<qmBGPicButton *>(std::calloc(1, sizeof(qmBGPicButton))), std::free);
    qmBGPicButton *b = holder.get();
    if (!b) return ERR_MEM;
    // calloc left zeros here, but -1 is the mark for "no reference".
    b->user_data = -1;
    for (int &h : b->handlers) h = -1;
    // Stack index of the handler table. It differs with the layout, and optional user data follows
    // directly after it.
    int table = 0;
    const int type = arg_check_integer(L, 2);
    int rc = 0;
    if (type == LAYERBUTTON) {
        int pos = 0;
        rc = get_layer_arg(L, 3, pic, &pos);
        qmLayer *layer = rc ? nullptr : layer_by_pos(pic, pos);
        if (!rc && !layer) rc = ERR_LAYERRANGE;
        // A layer carries one button at most.
        if (!rc && layer->button) rc = ERR_WRONGUSAGE;
        if (!rc) {
            b->kind = LAYERBUTTON;
            b->layer = layer;
            // An empty rectangle (right edge before left); the layer stands for the area instead.
            b->x1 = b->y1 = 0, b->x2 = b->y2 = -1;
            // Two layouts: an options table at 4 puts the handlers at 5, while separate flags at 4
            // and 5 put them at 6. The flags have no place for zorder, which stays 0.
            if (vm_type(L, 4) == QM_TTABLE) {
                b->pixel_exact = opt_flag(L, 4, "pixelexact");
                b->no_auto_hide = opt_flag(L, 4, "noautohide");
                b->zorder = opt_flag(L, 4, "zorder");
                table = 5;
            } else {
                b->pixel_exact = vm_to_boolean(L, 4);
                b->no_auto_hide = nargs >= 5 ? vm_to_boolean(L, 5) : 0;
                table = 6;
            }
        }
    } else if (type == SIMPLEBUTTON) {
        int64_t x = 0, y = 0, w = 0, h = 0;
        if (nargs < 6) rc = ERR_WRONGUSAGE;
        if (!rc) rc = arg_int64(L, 3, &x);
        if (!rc) rc = arg_int64(L, 4, &y);
        if (!rc) rc = arg_int64(L, 5, &w);
        if (!rc) rc = arg_int64(L, 6, &h);
        // Checked in 64 bits, because the int casts further down would otherwise cut large values.
        if (!rc && (w <= 0 || h <= 0 || w > INT32_MAX || h > INT32_MAX)) rc = ERR_WRONGUSAGE;
        if (!rc && (x < INT32_MIN || x > INT32_MAX || y < INT32_MIN || y > INT32_MAX)) rc = ERR_WRONGUSAGE;
        if (!rc) {
            // the button's rectangle is on the picture, where clicks are tested: special positions
            // against its size, not its layer-scaled images
            const int pw = pic->logical_width, ph = pic->logical_height;
            if (is_special_x(int(x))) x = resolve_x(int(x), int(w), pw, 0);
            if (is_special_y(int(y))) y = resolve_y(int(y), int(h), ph, 0);
            int r[4];
            rc = button_rect(x, y, w, h, r);
            if (!rc) b->kind = SIMPLEBUTTON, b->x1 = r[0], b->y1 = r[1], b->x2 = r[2], b->y2 = r[3];
        }
        table = 7;
    } else {
        rc = ERR_WRONGUSAGE;
    }
    // Read after the other checks: the holder frees only the record, not registry references, and
    // read_handlers releases its own on failure.
    if (!rc) rc = read_handlers(L, table, b->handlers);
    if (rc) return rc;
    // User data is argument 8 for a simple button, and 6 or 7 for a layer button.
    if (nargs > table) {
        vm_push_copy(L, table + 1);
        b->user_data = ref_create(L, VM_REGISTRY_INDEX);
    }
    b->enabled = 1;
    // An automatic id uses the record's own address as its handle, which is unique while the
    // button lives. A numbered button has a null handle.
    b->id = automatic ? qmidinfo{0, b} : qmidinfo{number, nullptr};
    // New buttons go to the head of the list, so a walk meets the newest first.
    b->next = pic->buttons;
    pic->buttons = holder.release();
    // The layer points back only once the button is linked, so a refused call leaves no dangling
    // pointer in it.
    if (b->layer) b->layer->button = b;
    return automatic ? push_object_id(L, &b->id) : 0;
}

namespace {

// The button named by argument 1 in the output picture. 0, 1191, 1041 or 1188.
int find_arg_button(qmVmState *L, qmBGPic **pic_out, qmBGPicButton **out) {
    check_args(L, 1, 1, 0, 0);
    *out = nullptr;
    qmBGPic *pic = nullptr;
    int kind = 0;
    if (int rc = output_bgpic(&pic, &kind)) return rc;
    const qmidinfo id = arg_check_id(L, 1);
    if (int rc = button_find(pic, id, out)) return rc;
    // Callers that do not need the picture pass null for pic_out.
    if (pic_out) *pic_out = pic;
    return 0;
}

} // namespace

int cmd_delete_button(qmVmState *L) {
    qmBGPic *pic = nullptr;
    qmBGPicButton *b = nullptr;
    if (int rc = find_arg_button(L, &pic, &b)) return rc;
    return button_free(L, pic, b);
}

// Both directions clear the three pressed marks, so a press begun before the switch is not
// completed after it.
static int set_enabled(qmVmState *L, int on) {
    qmBGPicButton *b = nullptr;
    if (int rc = find_arg_button(L, nullptr, &b)) return rc;
    b->enabled = on;
    b->pressed[0] = b->pressed[1] = b->pressed[2] = 0;
    return 0;
}
int cmd_enable_button(qmVmState *L) { return set_enabled(L, 1); }
int cmd_disable_button(qmVmState *L) { return set_enabled(L, 0); }

int cmd_dump_buttons(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    qmBGPic *pic = nullptr;
    int kind = 0;
    if (int rc = output_bgpic(&pic, &kind)) return rc;
    int count = 0;
    // Counted in a walk of its own, because the total is printed ahead of the list.
    for (qmBGPicButton *b = pic->buttons; b; b = b->next) ++count;
    console_printf("BUTTON SYSTEM INFO - BGPIC: %d (%p)\nsizeof(qmBGPicButton): %d\nButtons: %d\n",
                   pic->header.id.id, static_cast<void *>(pic), int(sizeof(qmBGPicButton)), count);
    int n = 1;
    for (qmBGPicButton *b = pic->buttons; b; b = b->next, ++n)
        console_printf("(%d) Type: %d - X1: %d - Y1: %d - X2: %d - Y2: %d\n", n, b->kind, b->x1, b->y1, b->x2,
                       b->y2);
    return 0;
}

void each_button_handle(qmHandleVisitor visit, void *context) {
    const auto of_picture = [&](const qmBGPic *pic) {
        // Only automatic ids have a handle to report; numbered buttons are skipped. The next link
        // is read after the visit, so a visitor must not free the button it is given.
        for (const qmBGPicButton *b = pic ? pic->buttons : nullptr; b; b = b->next)
            if (b->id.handle) visit(b->id.handle, context);
    };
    for (const qmBGPic *pic = bgpic_list; pic; pic = pic->next)
        of_picture(pic);
    // a display's own picture and its double buffer's are in no list (one shown twice is listed twice)
    for (const displayarrayinfo *d = display_list; d; d = d->next) {
        of_picture(d->bgpic);
        of_picture(d->double_buffer_bgpic);
    }
}
