// The system library's prefs commands.
#include "libs/system/system_parts.h"

const qmCommandEntry system_prefs_commands[] = {
    {nullptr, nullptr},
};
