// Start-up step 9 when no applet is named and the program carries none: the user picks one in the file
// requester, where a user can answer it. Without a window system (or on a driver that shows windows to
// nobody) start-up says that no applet was named instead of waiting for an answer that cannot come.
#include <string>

#include "engine/errarg.h"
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
        std::string joined = chosen.directory;
        if (!joined.empty() && joined.back() != '/' && joined.back() != '\\') joined += '/';
        joined += chosen.names;
        // whole or refused: cut, the path would run another file
        rc = 0;
        if (!copy_string_bounded(path, size, joined.c_str())) {
            path[0] = 0;
            set_error_string(joined.c_str());
            rc = ERR_READFILE;
        }
    }
    free_file_result(&chosen);
    return rc;
}
