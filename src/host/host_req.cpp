// Table 5 of the host functions: the requesters for plug-ins (no display, tag word 0) and the switch
// that makes a plug-in the requester adapter.
#include <cstring>

#include "display/display_backend.h"
#include "os/qmos.h"
#include "platform/requester.h"
#include "host/host.h"
#include "runtime/services.h"

namespace {

// The chosen button: 1 the first from the left, 0 the last (also when the requester cannot show).
int req_system(const char *title, const char *text, const char *buttons) {
    int chosen = 0;
    system_request(program_main_state, nullptr, title ? title : "", text ? text : "", buttons, 0, 0, &chosen);
    return chosen;
}

// The chosen file's path into the buffer: 1, or 0 when cancelled, failed or too long for it.
int req_file(const char *title, char *buffer, int size) {
    if (!buffer || size <= 0) return 0;
    qmFileResult r;
    const int rc = file_request(program_main_state, nullptr, title ? title : "", nullptr, 0, nullptr, nullptr,
                                nullptr, 0, nullptr, 0, &r);
    int ok = 0;
    if (rc == 0 && r.chosen && r.names) {
        buffer[0] = 0;
        ok = copy_string_bounded(buffer, size, r.directory ? r.directory : "") &&
             path_add_part(buffer, r.names, size) && std::strlen(buffer) + 1 < size_t(size);
    }
    free_file_result(&r);
    return ok;
}

int req_path(const char *title, char *buffer, int size) {
    if (!buffer || size <= 0) return 0;
    char *path = nullptr;
    const int rc = path_request(program_main_state, nullptr, title ? title : "", 0, nullptr, nullptr, 0, &path);
    const int ok = rc == 0 && path && copy_string_bounded(buffer, size, path);
    qmos_free(path);
    return ok;
}

int set_requester_adapter(qmPluginInfo *info, uint32_t flags) {
    return install_requester_adapter(info, flags);
}

} // namespace

const qmReqAPI host_req_table = {
    reinterpret_cast<qmPluginFunc>(req_system),
    reinterpret_cast<qmPluginFunc>(req_file),
    reinterpret_cast<qmPluginFunc>(req_path),
    reinterpret_cast<qmPluginFunc>(set_requester_adapter),
};
