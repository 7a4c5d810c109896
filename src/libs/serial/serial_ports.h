// The SERIAL objects (type 60) of the serial library: one node per open port, wrapping a port of the OS
// layer, in one list registered with the object registry. Opening, lookup and closing live here; the
// commands in serial_commands.cpp only read arguments and map results.
#pragma once
#include "engine/state.h"
#include "os/qmos_serial.h"
#include "runtime/objects.h"

struct qmSerialPort {
    objectheaderinfo header; // type OBJ_SERIAL; the handle is the node itself when the script asked for one
    qmSerialPort *next;      // new ports go to the end
    qmos_serialport *port;   // open as long as the node exists
};

// The line settings a port is opened with, as the library's constants number them. Stored as given;
// a value the device cannot take is simply not applied.
struct qmSerialOptions {
    int baud = 3;      // BAUD_9600
    int data_bits = 3; // DATA_8
    int parity = 0;
    int stop_bits = 0;
    int flow = 0;
    int dtr = 0; // recorded, not driven at open
    int rts = 0;
};

extern qmSerialPort *serial_list;

// Registers the list with the object registry (the opener calls it): 0 or 1000.
int register_serial_list();

// Opens the device at path as a new port (a numeric id replaces a port of that id, which is closed
// first) and appends it. 0 with *made set, or 1620 (no port record), 1000 (no memory) or 1621 (the
// device does not open; the path is the error text).
int serial_open_port(qmVmState *L, int id, int automatic, const char *path, const qmSerialOptions &options,
                     qmSerialPort **made);
// The port that both members of id name; null when none, with 1041 for a handle or 1619 (the id as the
// message's number) in *code.
qmSerialPort *find_serial_port(const qmidinfo *id, int *code);
// Unlinks the node, frees its object data and closes the port.
void serial_close_port(qmVmState *L, qmSerialPort *node);
// Closes every port and empties the list (shutdown).
void serial_free_all(qmVmState *L);
