// The display library's command and constant tables (display_commands.cpp).
#pragma once
#include "engine/aux.h"

const qmCommandEntry *display_command_table();
const qmConstantEntry *display_constant_table();
// The size and option services that CreateDisplay's code serves (display_create.cpp).
void display_create_install();
