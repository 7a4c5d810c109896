// Serial ports of the OS layer: terminal devices driven through termios and the modem-line and queue
// ioctls. A port keeps its line settings as small indices. The device's own settings are saved when the
// first port opens it and written back when the last port on it is freed. Ports on one device each keep
// the line they set; the device carries that of the port that set one last, and gets the line of the
// one before back when that port closes. Every wait for the device is qmos_wait_ready's, which ends at a
// quit, so a silent line never holds the script past SIGTERM. Script thread only; nothing here prints.
#pragma once
#include <termios.h>

// What every operation returns.
enum qmos_serial_result : int {
    QMOS_SERIAL_OK = 0,
    QMOS_SERIAL_UNKNOWN = 1, // an index out of range, or no memory for a copy
    QMOS_SERIAL_OPEN = 2,
    QMOS_SERIAL_CLOSE = 3,
    QMOS_SERIAL_FLUSH = 4,
    QMOS_SERIAL_SETTINGS = 5, // tcgetattr or tcsetattr failed
    QMOS_SERIAL_READ = 6,
    QMOS_SERIAL_WRITE = 7,
    QMOS_SERIAL_SELECT = 8, // the wait itself failed
    QMOS_SERIAL_TIMEOUT = 9,
    QMOS_SERIAL_IOCTL = 10,
    QMOS_SERIAL_CLOSED = 11, // the port is not open
    QMOS_SERIAL_QUIT = 12,   // a quit request came while a read or write waited for the device
};

// The index ranges. Baud indices are not in rate order: 0 300, 1 2400, 2 4800, 3 9600, 4 19200,
// 5 38400, 6 57600, 7 115200, 8 460800, 9 600, 10 1200. Data bits 0..3 are CS5..CS8; parity 0 none,
// 1 odd, 2 even; stop bits 0 one, 1 two; flow 0 off, 1 hardware (RTS/CTS), 2 XON/XOFF.
constexpr int QMOS_SERIAL_BAUD_COUNT = 11;
constexpr int QMOS_SERIAL_DATA_BITS_COUNT = 4;
constexpr int QMOS_SERIAL_PARITY_COUNT = 3;
constexpr int QMOS_SERIAL_STOP_BITS_COUNT = 2;
constexpr int QMOS_SERIAL_FLOW_COUNT = 3;

// The device side of a port.
struct qmos_serialdevice {
    int descriptor; // -1 while closed
    termios saved;  // the device's own settings, from before the first port on it opened
    termios line;   // this port's line: raw mode with its settings, as it last set them
};

// One port; made by qmos_serial_new, freed by qmos_serial_free only.
struct qmos_serialport {
    char *device; // the whole path, never cut
    qmos_serialdevice *dev;
    int baud;      // 3 (9600) when made
    int data_bits; // 3 (CS8)
    int stop_bits; // 0
    int flow;      // 0
    int parity;    // 0
    int open;      // 1 while the device is open
    int dtr;       // the last state set, 0 when made
    int rts;
};

// A closed port with the defaults and the device "/dev/cua00"; null when out of memory.
qmos_serialport *qmos_serial_new();
// Replaces the device path with a copy of the whole path: 0, or 1 when the copy cannot be made (the
// old path stays).
int qmos_serial_set_device(qmos_serialport *port, const char *path);
// Opens the device without making it the controlling terminal, back in blocking mode, saves its
// settings (the first port on the device; a later one takes those saved then) and discards its queues
// (the first port only: the bytes of one already open are its own), switches it to raw mode and
// applies the stored baud rate, data bits, parity, stop bits and flow control in that order (a setting
// the device refuses is skipped; its index stays). DTR and RTS are not driven. 0, 2 (open), 5
// (settings) or 1 (no memory); on failure nothing stays open.
int qmos_serial_open(qmos_serialport *port);
// Closes an open device, then frees the port. The last port open on the device first discards both
// queues and writes the device's own settings back; while other ports hold it open, the device gets
// back the line of the one that set its line last (when it was this port's). The descriptor is closed even
// when the device no longer takes the saved settings. Null is allowed.
void qmos_serial_free(qmos_serialport *port);

// The setters: 11 when the port is not open, 5 when the settings cannot be read or written, 1 for an
// index out of range; the device and the stored index change only on success (0). A setter edits the
// port's own line, which the device then carries.
int qmos_serial_set_baud(qmos_serialport *port, int index);
int qmos_serial_set_data_bits(qmos_serialport *port, int index);
int qmos_serial_set_parity(qmos_serialport *port, int index);
int qmos_serial_set_stop_bits(qmos_serialport *port, int index);
int qmos_serial_set_flow(qmos_serialport *port, int index);
// The modem lines, state 0 or 1: 11, 10 (the device has no modem lines) or 1; the state is stored on
// success.
int qmos_serial_set_dtr(qmos_serialport *port, int state);
int qmos_serial_set_rts(qmos_serialport *port, int state);

// The same edits on a settings record without a device (the setters use them): 0, or 1 for an index
// out of range with the record untouched. Parity none clears PARENB only; PARODD stays as it was.
int qmos_serial_edit_baud(termios *t, int index);
int qmos_serial_edit_data_bits(termios *t, int index);
int qmos_serial_edit_parity(termios *t, int index);
int qmos_serial_edit_stop_bits(termios *t, int index);
int qmos_serial_edit_flow(termios *t, int index);
// Raw mode: input flags IGNPAR only, no output or local processing, receiver on and modem status lines
// ignored; the line-editing and signal characters disabled.
void qmos_serial_make_raw(termios *t);

// Discards both queues of the device: 0, 4 or 11.
int qmos_serial_flush(qmos_serialport *port);
// The number of bytes waiting to be read: 0, 10 (with *count 0) or 11.
int qmos_serial_pending(qmos_serialport *port, int *count);
// Reads and throws away what is waiting, without blocking. Nothing is reported.
void qmos_serial_drain(qmos_serialport *port);

// One read of at most size bytes; blocks until the device delivers. 0, 6, 11 or 12 (a quit request);
// *count is the number read (0 on failure). On a line that hung up (its other end closed, the device
// gone) this read and every later one give 6.
int qmos_serial_read(qmos_serialport *port, void *buffer, int size, int *count);
// Waits at most milliseconds for data, then takes what is there without blocking: 0, 6 (the line hung
// up, as for qmos_serial_read), 8, 9 (nothing came; *count 0), 11 or 12.
int qmos_serial_read_timeout(qmos_serialport *port, void *buffer, int size, int *count,
                             unsigned milliseconds);
// One write of size bytes; blocks until the device has taken them. 0, 7 (also on a line that hung
// up), 11 or 12; *count as for reads.
int qmos_serial_write(qmos_serialport *port, const void *data, int size, int *count);
// Waits at most milliseconds until the device can take data, then writes what it takes at once: 0, 7,
// 8, 9 (*count 0), 11 or 12.
int qmos_serial_write_timeout(qmos_serialport *port, const void *data, int size, int *count,
                              unsigned milliseconds);

// The stored settings.
inline int qmos_serial_get_baud(const qmos_serialport *p) {
    return p->baud;
}
inline int qmos_serial_get_data_bits(const qmos_serialport *p) {
    return p->data_bits;
}
inline int qmos_serial_get_stop_bits(const qmos_serialport *p) {
    return p->stop_bits;
}
inline int qmos_serial_get_flow(const qmos_serialport *p) {
    return p->flow;
}
inline int qmos_serial_get_parity(const qmos_serialport *p) {
    return p->parity;
}
inline int qmos_serial_get_dtr(const qmos_serialport *p) {
    return p->dtr;
}
inline int qmos_serial_get_rts(const qmos_serialport *p) {
    return p->rts;
}
