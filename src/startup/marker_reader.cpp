// Reading the running program's linked-executable marker: when the builder has patched an offset into
// it, the program file carries its own applet there and start-up runs that one.
#include "engine/errcodes.h"
#include "os/qmos.h"
#include "runtime/services.h"
#include "startup/marker.h"
#include "startup/options.h"
#include "startup/startup.h"

int read_link_marker() {
    // The marker is read through a copy made at run time: the offset is patched in the file after the
    // build, so no value the compiler saw may stand in for it.
    void *copy = copy_link_marker(&link_marker);
    if (!copy) return ERR_MEM;
    const uint32_t offset = link_marker_offset(copy);
    qmos_free(copy);
    if (offset != LINK_MARKER_NOTHING) {
        startup_state.linked = 1;
        startup_state.appended_offset = offset;
    }
    return 0;
}
