// Start-up step 9 when no applet is named and the program carries none: the user picks one in the file
// requester, where a user can answer it. Without a window system (or on a driver that shows windows to
// nobody) start-up says that no applet was named instead of waiting for an answer that cannot come.
#include "engine/errcodes.h"
#include "os/qmos.h"
#include "platform/qmos_platform.h"
#include "platform/requester.h"
#include "runtime/services.h"
#include "startup/options.h"

int select_applet_in_requester(const char *title, char *path, int size) {
    if (!qmos_can_ask_user()) return SELECT_APPLET_NO_REQUESTER;
    qmFileFilter all{nullptr, "*", "All files", 0};
    qmFileFilter applets{&all, "qma", "Quillmere applets", 1};
    qmFileResult chosen;
    if (int rc = file_request(nullptr, nullptr, title, "qma", 0, nullptr, nullptr, &applets, 0, nullptr, 0,
                              &chosen))
        return rc;
    int rc = ERR_USERABORT; // cancelled
    if (chosen.chosen && chosen.count > 0 && chosen.directory && chosen.names) {
        copy_string_bounded(path, size, chosen.directory);
        rc = path_add_part(path, chosen.names, size) ? 0 : ERR_ARGS;
    }
    free_file_result(&chosen);
    return rc;
}
