// The system library's tables commands.
#include "libs/system/system_parts.h"

const qmCommandEntry system_table_commands[] = {
    {nullptr, nullptr},
};
