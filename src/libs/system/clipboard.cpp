// The system library's clipboard commands on the platform's clipboard: text, and pictures to and from
// brushes where the platform passes them (the X11 selection); elsewhere writing a picture fails as a
// refused write does and none is read.
#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errcodes.h"
#include "libs/system/system_parts.h"
#include "objects/brush.h"
#include "os/qmos.h"
#include "platform/qmos_clipboard.h"
#include "platform/qmos_platform.h"
#include "runtime/command.h"

namespace {

// Moves text and pictures between script values and the platform's clipboard, with these constants
// as the script's numbers for the two kinds. Each command checks its arguments, has the
// application ensured and only then calls the platform. Writing fills a qmos_clipdata from a
// string or a brush's planes, while reading goes the other way and turns a picture into a new
// brush. An error code goes back as the command's own return value, in the place where success
// gives the number of results pushed.
constexpr int CLIPBOARD_TEXT = 1, CLIPBOARD_IMAGE = 2;

// The kind decides how argument 2 is read: as a string for text, as an object id for a picture.
// Any other kind ends in ERR_WRONGUSAGE before argument 2 is looked at.
int cmd_set_clipboard(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    const int kind = arg_check_integer(L, 1);
    if (kind == CLIPBOARD_TEXT) {
        qmos_clipdata data{};
        // The cast only fits the shared struct, whose text field is not const; the characters
        // still belong to the script's string.
        data.text = const_cast<char *>(arg_check_string(L, 2, nullptr));
        if (const int rc = qmos_ensure_application(L)) return rc;
        return qmos_set_clipboard(QMOS_CLIP_TEXT, &data);
    }
    if (kind != CLIPBOARD_IMAGE) return ERR_WRONGUSAGE;
    const qmidinfo id = arg_check_id(L, 2);
    qmBrush *brush = nullptr;
    if (const int rc = find_brush(L, &id, &brush, 0)) return rc;
    // The planes are lent, not duplicated: data holds the brush's own pointers, so nothing is
    // freed here after the call.
    qmos_clipdata data{};
    data.width = brush->width;
    data.height = brush->height;
    data.bitmap = brush->bitmap;
    data.mask = brush->mask;
    data.alpha = brush->alpha;
    data.chunky = brush->chunky;
    data.palette = brush->palette;
    // A transparent pen is passed only for a brush with chunky pixels and a transparent colour
    // set; -1 stands for no pen.
    data.pen =
        brush->chunky && brush->transparent_colour != BRUSH_NOCOLOR ? int(brush->transparent_colour) : -1;
    if (const int rc = qmos_ensure_application(L)) return rc;
    return qmos_set_clipboard(QMOS_CLIP_IMAGE, &data);
}

// The picture read becomes a brush with an automatic handle, which is the command's second result.
int push_image_brush(qmVmState *L, qmos_clipdata *data) {
    // The planes read are handed over to the new brush. They are freed here only when
    // new_brush_node fails, as no brush holds them then.
    qmBrushParts parts{};
    parts.width = data->width;
    parts.height = data->height;
    parts.bitmap = data->bitmap;
    parts.alpha = data->alpha;
    // An alpha plane makes the brush 32 bits deep, otherwise it is 24.
    parts.depth = data->alpha ? 32 : 24;
    parts.transparent_colour = BRUSH_NOCOLOR;
    static int marker;
    qmidinfo id{0, &marker};
    if (const int rc = new_brush_node(&id, &parts, nullptr)) {
        qmos_free_clipboard_image(data);
        return rc;
    }
    vm_push_number(L, CLIPBOARD_IMAGE);
    return 1 + push_object_id(L, &id);
}

// Gives the kind alone, or the kind and its content. Text without a pointer is pushed as the empty
// text, so a text kind still comes with two results.
int cmd_get_clipboard(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    if (const int rc = qmos_ensure_application(L)) return rc;
    qmos_clipdata data{};
    int kind = QMOS_CLIP_EMPTY;
    if (const int rc = qmos_get_clipboard(L, &data, &kind)) return rc;
    if (kind == QMOS_CLIP_IMAGE) return push_image_brush(L, &data);
    vm_push_number(L, kind);
    if (kind != QMOS_CLIP_TEXT) return 1;
    vm_push_string(L, data.text ? data.text : "");
    // The platform's text is the caller's to free, and only after the push has read it.
    qmos_free(data.text);
    return 2;
}

// Asks for the kind without fetching the content, so there is nothing to free. Kinds other than
// picture and text read as 0.
int cmd_peek_clipboard(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    if (const int rc = qmos_ensure_application(L)) return rc;
    int kind = QMOS_CLIP_EMPTY;
    if (const int rc = qmos_peek_clipboard(L, &kind)) return rc;
    vm_push_number(L, kind == QMOS_CLIP_IMAGE  ? CLIPBOARD_IMAGE
                      : kind == QMOS_CLIP_TEXT ? CLIPBOARD_TEXT
                                               : 0);
    return 1;
}

int cmd_clear_clipboard(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    if (const int rc = qmos_ensure_application(L)) return rc;
    return qmos_clear_clipboard();
}

} // namespace

const qmCommandEntry system_clipboard_commands[] = {
    {"SetClipboard", cmd_set_clipboard},
    {"GetClipboard", cmd_get_clipboard},
    {"PeekClipboard", cmd_peek_clipboard},
    {"ClearClipboard", cmd_clear_clipboard},
    {nullptr, nullptr},
};
