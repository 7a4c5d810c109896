// The system library's clipboard commands on the platform's clipboard, which holds text only here:
// writing an image fails as a refused write does, and no image is ever read or reported.
#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errcodes.h"
#include "libs/system/system_parts.h"
#include "os/qmos.h"
#include "platform/qmos_clipboard.h"
#include "platform/qmos_platform.h"
#include "runtime/command.h"

namespace {

constexpr int CLIPBOARD_TEXT = 1, CLIPBOARD_IMAGE = 2;

int cmd_set_clipboard(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    const int kind = arg_check_integer(L, 1);
    if (kind == CLIPBOARD_TEXT) {
        qmos_clipdata data{};
        data.text = const_cast<char *>(arg_check_string(L, 2, nullptr));
        if (const int rc = qmos_ensure_application(L)) return rc;
        return qmos_set_clipboard(QMOS_CLIP_TEXT, &data);
    }
    if (kind == CLIPBOARD_IMAGE) return ERR_CLIPWRITE; // no image passes between programs here
    return ERR_WRONGUSAGE;
}

int cmd_get_clipboard(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    if (const int rc = qmos_ensure_application(L)) return rc;
    qmos_clipdata data{};
    int kind = QMOS_CLIP_EMPTY;
    if (const int rc = qmos_get_clipboard(L, &data, &kind)) return rc;
    vm_push_number(L, kind);
    if (kind != QMOS_CLIP_TEXT) return 1;
    vm_push_string(L, data.text ? data.text : "");
    qmos_free(data.text);
    return 2;
}

int cmd_peek_clipboard(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    if (const int rc = qmos_ensure_application(L)) return rc;
    int kind = QMOS_CLIP_EMPTY;
    if (const int rc = qmos_peek_clipboard(L, &kind)) return rc;
    vm_push_number(L, kind == QMOS_CLIP_TEXT ? CLIPBOARD_TEXT : 0);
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
