// Test programs that bind plug-ins hand binding the root table of host functions, as start-up does.
#include "host/host.h"

namespace {

[[maybe_unused]] const bool handed = (host_root_table = plugin_host_api(), true);

} // namespace
