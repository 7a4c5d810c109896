// The serial library: scripts open serial devices by path, set their line parameters, read and write
// bytes with or without a time-out and inspect or empty the receive queue. Reads and writes are
// synchronous on the script thread; nothing is posted as an event.
#pragma once
#include "engine/aux.h"
#include "engine/state.h"

// The command table, ended by an entry with a null name; recorded under the name "serial".
extern const qmCommandEntry serial_commands[];
// BAUD_*, DATA_*, PARITY_*, STOP_*, FLOW_*, DTR_* and RTS_*, ended by an entry with a null name.
extern const qmConstantEntry serial_constants[];

// Called once at start-up with the main state, in a protected run: registers the commands and
// constants, records the library and registers the SERIAL list (serial_free_all in serial_ports.h
// closes its ports at shutdown). 0, or 1000.
int open_serial_library(qmVmState *L);
