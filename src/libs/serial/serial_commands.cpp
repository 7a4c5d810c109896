// The serial library's commands, their one table, the constants and the opener. Commands read their
// arguments and turn the port layer's result codes into script errors; the device work is in the OS
// layer and the object list in serial_ports.cpp.
#include "libs/serial/serial_commands.h"

#include <climits>
#include <cstring>
#include <memory>

#include "engine/api.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "libs/serial/serial_ports.h"
#include "os/qmos.h"
#include "runtime/command.h"

namespace {

// A terminal read hands over at most what its line discipline holds (a few KB), so a larger buffer
// than this would only stay empty; the rest of a large request waits for the next read.
constexpr int READ_BUFFER_MAX = 65536;

// Lets unique_ptr give a qmos_alloc block back through qmos_free, so the early returns of a
// command need no cleanup of their own.
struct BlockFree {
    void operator()(void *p) const { qmos_free(p); }
};

// On null the reason is in *code, and the commands return that code as their script error.
qmSerialPort *port_arg(qmVmState *L, int index, int *code) {
    const qmidinfo id = arg_check_id(L, index);
    return find_serial_port(&id, code);
}

// A time-out argument: 0 or less waits without limit.
unsigned timeout_arg(qmVmState *L, int index) {
    // The sign is tested before the conversion, because a negative int would turn into a huge
    // unsigned time-out. The commands take 0 as the sign to call the variant without a time-out.
    const int ms = arg_opt_integer(L, index, 0);
    return ms > 0 ? unsigned(ms) : 0;
}

// The arguments are read and the path is checked before serial_open_port runs, so a path with a
// NUL inside does not cost the script the port that already has this id.
int cmd_open_serial_port(qmVmState *L) {
    check_args(L, 2, 3, 8, 0);
    int automatic = 0;
    const int id = arg_check_new_id(L, 1, &automatic);
    size_t length = 0;
    const char *path = arg_check_string(L, 2, &length);
    qmSerialOptions o;
    // Without a table, or with nil in its place, the port opens with the defaults of
    // qmSerialOptions: 9600 baud, 8 data bits, no parity, one stop bit and no flow control.
    if (vm_type(L, 3) > QM_TNIL) {
        arg_check_table(L, 3);
        opt_get_int(L, 3, "baudrate", &o.baud, nullptr);
        opt_get_int(L, 3, "databits", &o.data_bits, nullptr);
        opt_get_int(L, 3, "parity", &o.parity, nullptr);
        opt_get_int(L, 3, "stopbits", &o.stop_bits, nullptr);
        opt_get_int(L, 3, "flowcontrol", &o.flow, nullptr);
        opt_get_int(L, 3, "dtr", &o.dtr, nullptr);
        opt_get_int(L, 3, "rts", &o.rts, nullptr);
    }
    // a NUL inside the text would make the system open a shorter path: another device
    if (std::strlen(path) != length) {
        set_error_string(path);
        return ERR_OPENSERIAL;
    }
    qmSerialPort *node = nullptr;
    if (const int code = serial_open_port(L, id, automatic, path, o, &node)) return code;
    // A script that chose a numeric id already knows it and gets no return value; the handle is
    // pushed when the script asked for an automatic id.
    return automatic ? push_object_id(L, &node->header.id) : 0;
}

// The node is freed by the close, so p must not be used after it. A second close of the same id
// ends in the lookup error.
int cmd_close_serial_port(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    int code = 0;
    qmSerialPort *p = port_arg(L, 1, &code);
    if (!p) return code;
    serial_close_port(L, p);
    return 0;
}

// Returns three values: the bytes, their count and whether the time-out ran out. The count can be
// lower than the number asked for, so a script that needs an exact length has to read in a loop.
int cmd_read_serial_data(qmVmState *L) {
    check_args(L, 2, 3, 0, 0);
    int code = 0;
    qmSerialPort *p = port_arg(L, 1, &code);
    if (!p) return code;
    const int wanted = arg_check_integer(L, 2);
    const unsigned ms = timeout_arg(L, 3);
    if (wanted <= 0) return ERR_WRONGUSAGE;
    // A request for 100000 bytes is cut to 65536 here.
    const int size = wanted < READ_BUFFER_MAX ? wanted : READ_BUFFER_MAX;
    std::unique_ptr<char, BlockFree> buffer(static_cast<char *>(qmos_alloc(size, 0)));
    if (!buffer) return ERR_MEM;
    int count = 0;
    const int rc = ms ? qmos_serial_read_timeout(p->port, buffer.get(), size, &count, ms)
                      : qmos_serial_read(p->port, buffer.get(), size, &count);
    if (rc == QMOS_SERIAL_QUIT) return ERR_USERABORT;
    // A time-out is not an error: the bytes that came in before it are still handed over, and the
    // third value tells the script why there may be fewer.
    if (rc != QMOS_SERIAL_OK && rc != QMOS_SERIAL_TIMEOUT) return ERR_SERIALIO;
    // The length is passed along, so zero bytes in the received data do not end the string.
    vm_push_bytes(L, buffer.get(), size_t(count));
    vm_push_number(L, count);
    vm_push_number(L, rc == QMOS_SERIAL_TIMEOUT);
    return 3;
}

// Returns the number of bytes written and whether the time-out ran out. After a partial write the
// script has to send the rest itself, starting behind that count.
int cmd_write_serial_data(qmVmState *L) {
    check_args(L, 2, 3, 0, 0);
    int code = 0;
    qmSerialPort *p = port_arg(L, 1, &code);
    if (!p) return code;
    size_t length = 0;
    const char *data = arg_check_string(L, 2, &length);
    const unsigned ms = timeout_arg(L, 3);
    // Empty data is refused as wrong usage and does not reach the port.
    if (length == 0) return ERR_WRONGUSAGE;
    // one write takes at most INT_MAX bytes; the count tells the script how many went
    const int size = length < size_t(INT_MAX) ? int(length) : INT_MAX;
    int count = 0;
    const int rc = ms ? qmos_serial_write_timeout(p->port, data, size, &count, ms)
                      : qmos_serial_write(p->port, data, size, &count);
    // The quit result is tested before the general failure test, which would otherwise report it
    // as an I/O error.
    if (rc == QMOS_SERIAL_QUIT) return ERR_USERABORT;
    if (rc != QMOS_SERIAL_OK && rc != QMOS_SERIAL_TIMEOUT) return ERR_SERIALIO;
    vm_push_number(L, count);
    vm_push_number(L, rc == QMOS_SERIAL_TIMEOUT);
    return 2;
}

int cmd_flush_serial_port(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    int code = 0;
    qmSerialPort *p = port_arg(L, 1, &code);
    if (!p) return code;
    qmos_serial_flush(p->port); // a failure is not reported
    return 0;
}

// One body serves the line setters. The OS function is a template argument, so each instance keeps
// the plain command signature that the table stores. A result other than QMOS_SERIAL_OK is
// reported as wrong usage, whatever the reason.
template <int (*Set)(qmos_serialport *, int)> int set_command(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    int code = 0;
    qmSerialPort *p = port_arg(L, 1, &code);
    if (!p) return code;
    return Set(p->port, arg_check_integer(L, 2)) == QMOS_SERIAL_OK ? 0 : ERR_WRONGUSAGE;
}

// The counterpart of set_command for reading a setting: the OS function's int goes to the script
// unchanged, with no error path after the port lookup.
template <int (*Get)(const qmos_serialport *)> int get_command(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    int code = 0;
    const qmSerialPort *p = port_arg(L, 1, &code);
    if (!p) return code;
    vm_push_number(L, Get(p->port));
    return 1;
}

// Gives the number of bytes waiting without taking them out, so a script can ask here first and
// then read that many. A count of 0 is a normal answer, while a failed query is an I/O error.
int cmd_poll_serial_queue(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    int code = 0;
    qmSerialPort *p = port_arg(L, 1, &code);
    if (!p) return code;
    int count = 0;
    if (qmos_serial_pending(p->port, &count) != QMOS_SERIAL_OK) return ERR_SERIALIO;
    vm_push_number(L, count);
    return 1;
}

int cmd_clear_serial_queue(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    int code = 0;
    qmSerialPort *p = port_arg(L, 1, &code);
    if (!p) return code;
    qmos_serial_drain(p->port);
    return 0;
}

} // namespace

const qmCommandEntry serial_commands[] = {
    {"OpenSerialPort", cmd_open_serial_port},
    {"CloseSerialPort", cmd_close_serial_port},
    {"ReadSerialData", cmd_read_serial_data},
    {"WriteSerialData", cmd_write_serial_data},
    {"FlushSerialPort", cmd_flush_serial_port},
    {"SetBaudRate", set_command<qmos_serial_set_baud>},
    {"SetStopBits", set_command<qmos_serial_set_stop_bits>},
    {"SetDataBits", set_command<qmos_serial_set_data_bits>},
    {"SetParity", set_command<qmos_serial_set_parity>},
    {"SetFlowControl", set_command<qmos_serial_set_flow>},
    {"SetDTR", set_command<qmos_serial_set_dtr>},
    {"SetRTS", set_command<qmos_serial_set_rts>},
    {"GetBaudRate", get_command<qmos_serial_get_baud>},
    {"GetStopBits", get_command<qmos_serial_get_stop_bits>},
    {"GetDataBits", get_command<qmos_serial_get_data_bits>},
    {"GetParity", get_command<qmos_serial_get_parity>},
    {"GetFlowControl", get_command<qmos_serial_get_flow>},
    {"GetDTR", get_command<qmos_serial_get_dtr>},
    {"GetRTS", get_command<qmos_serial_get_rts>},
    {"PollSerialQueue", cmd_poll_serial_queue},
    {"ClearSerialQueue", cmd_clear_serial_queue},
    {nullptr, nullptr},
};

// The numbers are codes and not rates or bit counts: 9600 baud is 3 and 8 data bits are also 3.
// The baud codes do not rise with the rate, since 600 is 9 and 1200 is 10, so they must not be
// compared to find the faster one. The defaults in qmSerialOptions use the same codes and have to
// change with them.
const qmConstantEntry serial_constants[] = {
    {"BAUD_300", nullptr, 0},      {"BAUD_600", nullptr, 9},      {"BAUD_1200", nullptr, 10},
    {"BAUD_2400", nullptr, 1},     {"BAUD_4800", nullptr, 2},     {"BAUD_9600", nullptr, 3},
    {"BAUD_19200", nullptr, 4},    {"BAUD_38400", nullptr, 5},    {"BAUD_57600", nullptr, 6},
    {"BAUD_115200", nullptr, 7},   {"BAUD_460800", nullptr, 8},   {"DATA_5", nullptr, 0},
    {"DATA_6", nullptr, 1},        {"DATA_7", nullptr, 2},        {"DATA_8", nullptr, 3},
    {"PARITY_NONE", nullptr, 0},   {"PARITY_ODD", nullptr, 1},    {"PARITY_EVEN", nullptr, 2},
    {"STOP_1", nullptr, 0},        {"STOP_2", nullptr, 1},        {"FLOW_OFF", nullptr, 0},
    {"FLOW_HARDWARE", nullptr, 1}, {"FLOW_XON_XOFF", nullptr, 2}, {"DTR_OFF", nullptr, 0},
    {"DTR_ON", nullptr, 1},        {"RTS_OFF", nullptr, 0},       {"RTS_ON", nullptr, 1},
    {nullptr, nullptr, 0},
};

int open_serial_library(qmVmState *L) {
    vm_push_copy(L, VM_GLOBALS_INDEX); // commands become globals
    register_library(L, nullptr, serial_commands, 0);
    // Takes the copy of the globals table off again, so the stack is as it was before the
    // registration.
    vm_set_top(L, -2);
    register_constants(L, serial_constants, 0);
    // The library is recorded last, so a failed list registration returns before that.
    if (const int rc = register_serial_list()) return rc;
    return record_library(serial_commands, "serial");
}
