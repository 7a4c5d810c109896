// The system library's plugins commands.
#include "libs/system/system_parts.h"

const qmCommandEntry system_plugin_commands[] = {
    {nullptr, nullptr},
};
