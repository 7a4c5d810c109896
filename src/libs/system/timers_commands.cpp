// The system library's timers commands.
#include "libs/system/system_parts.h"

const qmCommandEntry system_time_commands[] = {
    {nullptr, nullptr},
};
