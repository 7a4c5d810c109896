// What the dos library's files share: the command functions each file defines for the one table, and
// the program-wide settings of the library.
#pragma once
#include "engine/state.h"

struct qmDosSettings {
    int io_mode;          // 1: unbuffered stream operations
    int carriage_return;  // line ends written as CR LF
};
extern qmDosSettings dos_settings;

#define DOS_COMMAND(name) int name(qmVmState *L)

// async_commands.cpp
DOS_COMMAND(cmd_continue_async_operation);
DOS_COMMAND(cmd_cancel_async_operation);
