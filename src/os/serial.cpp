// Serial ports over termios, the modem-line ioctls (TIOCMGET, TIOCMSET) and the queue ioctl FIONREAD.
// The descriptor stays in blocking mode, so plain reads and writes wait for the device; every wait is
// qmos_wait_ready's, and after such a wait the one read or write takes only what is there at once.
#include "os/qmos_serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "os/qmos.h"

namespace {

constexpr speed_t baud_rates[QMOS_SERIAL_BAUD_COUNT] = {B300,   B2400,   B4800,   B9600, B19200, B38400,
                                                        B57600, B115200, B460800, B600,  B1200};
constexpr tcflag_t data_bits[QMOS_SERIAL_DATA_BITS_COUNT] = {CS5, CS6, CS7, CS8};
constexpr char default_device[] = "/dev/cua00";
constexpr int DRAIN_PIECE = 4096;

// A NUL-terminated copy in a block of the OS layer's allocator; null when out of memory.
char *copy_text(const char *text) {
    const size_t n = std::strlen(text);
    if (n >= size_t(INT_MAX)) return nullptr;
    auto *copy = static_cast<char *>(qmos_alloc(int(n + 1), 0));
    if (copy) std::memcpy(copy, text, n + 1);
    return copy;
}

constexpr int64_t WAIT_FOREVER = -1;
constexpr int WAIT_QUIT = -2;

// Waits in qmos_wait_ready until the descriptor is ready for the events or the time has passed
// (WAIT_FOREVER: no end). 1 ready (or hung up, which the following read or write reports), 0 time
// passed, -1 the wait failed, WAIT_QUIT at a quit: the script is to end, and a silent line must not hold
// it.
int wait_ready(int fd, short events, int64_t milliseconds) {
    const int ms = milliseconds < 0 ? -1 : milliseconds > INT_MAX ? INT_MAX : int(milliseconds);
    switch (qmos_wait_ready(fd, (events & POLLOUT) ? QMOS_WAIT_WRITE : QMOS_WAIT_READ, ms)) {
    case QMOS_WAIT_READY: return 1;
    case QMOS_WAIT_TIMEOUT: return 0;
    case QMOS_WAIT_QUIT: return WAIT_QUIT;
    default: return -1;
    }
}

// A line whose other end hung up (a pseudo-terminal's master closed, a USB adapter unplugged) reads as
// empty at once, for ever, and the kernel has discarded what was queued: a read of nothing after the
// device was ready is that, when poll() reports the hang-up, and not a line that is only silent.
bool hung_up(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL));
}

// A blocking read or write: the wait for the device is poll()'s, which a quit request ends, then the
// call itself, which takes what is there (a write waits until the device has taken all of it). A
// signal that cuts the call short before it moved a byte, or another reader that took the bytes first,
// sends it back to the wait; a line that hung up fails. 0 with the count, 12 (quit) or the failure given.
template <typename F> int blocking_io(int fd, short events, F io, int failure, int *count) {
    for (;;) {
        const int ready = wait_ready(fd, events, WAIT_FOREVER);
        if (ready == WAIT_QUIT) return QMOS_SERIAL_QUIT;
        if (ready < 0) return failure;
        const ssize_t n = io();
        if (n == 0 && hung_up(fd)) return failure;
        if (n > 0 || (n == 0 && events == POLLOUT)) {
            *count = int(n);
            return QMOS_SERIAL_OK;
        }
        if (n < 0 && errno != EINTR) return failure;
    }
}

// Whether data is there to read right now.
bool readable_now(int fd) {
    return wait_ready(fd, POLLIN, 0) == 1;
}

bool set_blocking(int fd, bool blocking) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    const int wanted = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
    return wanted == flags || fcntl(fd, F_SETFL, wanted) == 0;
}

// One read or write that takes only what the device has or can take now: the descriptor is switched to
// non-blocking mode around it, since with a large VMIN or a stalled line a blocking call would wait on
// past the caller's time-out. The count, or -1.
template <typename F> ssize_t without_blocking(int fd, F io) {
    if (!set_blocking(fd, false)) return -1;
    ssize_t n;
    do
        n = io();
    while (n < 0 && errno == EINTR);
    const int saved = errno;
    set_blocking(fd, true);
    errno = saved;
    return n;
}

int set_modem_line(qmos_serialport *port, int line, int state, int *stored) {
    if (!port->open) return QMOS_SERIAL_CLOSED;
    int bits = 0;
    if (ioctl(port->dev->descriptor, TIOCMGET, &bits) != 0) return QMOS_SERIAL_IOCTL;
    if (state != 0 && state != 1) return QMOS_SERIAL_UNKNOWN;
    bits = state ? bits | line : bits & ~line;
    if (ioctl(port->dev->descriptor, TIOCMSET, &bits) != 0) return QMOS_SERIAL_IOCTL;
    *stored = state;
    return QMOS_SERIAL_OK;
}

void close_descriptor(qmos_serialport *port) {
    close(port->dev->descriptor); // not retried on EINTR: on Linux the descriptor is gone either way
    port->dev->descriptor = -1;
    port->open = 0;
}

// The devices that open ports hold, each with its own settings from before the first of them opened
// it. Ports on one device (one path twice, or two paths of one device) share the device but each keeps
// the line it set (raw mode with its own settings, in its device record): the device carries the line
// of the port that set one last, a setter of another port starts from that port's own line, and when
// the port whose line the device carries closes, the line of the one that set its line before comes
// back. So closing one port never changes the line under another to one it did not ask for, and only
// the last port to close gives the device its own settings back. Script thread only.
struct DeviceKey {
    dev_t file_system; // 0 for a character device, which its device number names
    uint64_t node;     // the device number, or the inode of anything else
    bool operator==(const DeviceKey &) const = default;
};
struct DeviceUse {
    DeviceKey key;
    termios own;
    std::vector<qmos_serialport *> ports; // in the order they last set their line: the device has the last's
};
std::vector<DeviceUse> devices_in_use;

DeviceKey device_key(const struct stat &st) {
    if (S_ISCHR(st.st_mode)) return {0, uint64_t(st.st_rdev)};
    return {st.st_dev, uint64_t(st.st_ino)};
}

DeviceUse *device_use(const DeviceKey &key) {
    for (DeviceUse &d : devices_in_use)
        if (d.key == key) return &d;
    return nullptr;
}

DeviceUse *device_holding(const qmos_serialport *port) {
    for (DeviceUse &d : devices_in_use)
        if (std::find(d.ports.begin(), d.ports.end(), port) != d.ports.end()) return &d;
    return nullptr;
}

using termios_edit = int (*)(termios *t, int index);

// The common path of the line setters: read the settings, edit, write them back, store the index. The
// port's line becomes the one the device carries.
int set_line(qmos_serialport *port, termios_edit edit, int index, int *stored) {
    if (!port->open) return QMOS_SERIAL_CLOSED;
    termios t;
    if (tcgetattr(port->dev->descriptor, &t) != 0) return QMOS_SERIAL_SETTINGS;
    DeviceUse *use = device_holding(port);
    // another port's line is on the device: this change is made to this port's own
    if (use && use->ports.back() != port) t = port->dev->line;
    if (const int rc = edit(&t, index)) return rc;
    if (tcsetattr(port->dev->descriptor, TCSANOW, &t) != 0) return QMOS_SERIAL_SETTINGS;
    port->dev->line = t;
    if (use) {
        const auto at = std::find(use->ports.begin(), use->ports.end(), port);
        std::rotate(at, at + 1, use->ports.end());
    }
    *stored = index;
    return QMOS_SERIAL_OK;
}

} // namespace

// --- settings records ---

int qmos_serial_edit_baud(termios *t, int index) {
    if (index < 0 || index >= QMOS_SERIAL_BAUD_COUNT) return QMOS_SERIAL_UNKNOWN;
    cfsetispeed(t, baud_rates[index]);
    cfsetospeed(t, baud_rates[index]);
    return QMOS_SERIAL_OK;
}

int qmos_serial_edit_data_bits(termios *t, int index) {
    if (index < 0 || index >= QMOS_SERIAL_DATA_BITS_COUNT) return QMOS_SERIAL_UNKNOWN;
    t->c_cflag = (t->c_cflag & ~CSIZE) | data_bits[index];
    return QMOS_SERIAL_OK;
}

int qmos_serial_edit_parity(termios *t, int index) {
    switch (index) {
    case 0: t->c_cflag &= ~PARENB; break;
    case 1: t->c_cflag |= PARENB | PARODD; break;
    case 2: t->c_cflag = (t->c_cflag | PARENB) & ~PARODD; break;
    default: return QMOS_SERIAL_UNKNOWN;
    }
    return QMOS_SERIAL_OK;
}

int qmos_serial_edit_stop_bits(termios *t, int index) {
    switch (index) {
    case 0: t->c_cflag &= ~CSTOPB; break;
    case 1: t->c_cflag |= CSTOPB; break;
    default: return QMOS_SERIAL_UNKNOWN;
    }
    return QMOS_SERIAL_OK;
}

int qmos_serial_edit_flow(termios *t, int index) {
    constexpr tcflag_t soft = IXON | IXOFF | IXANY;
    switch (index) {
    case 0:
        t->c_cflag &= ~CRTSCTS;
        t->c_iflag &= ~soft;
        break;
    case 1:
        t->c_cflag |= CRTSCTS;
        t->c_iflag &= ~soft;
        break;
    case 2:
        t->c_cflag &= ~CRTSCTS;
        t->c_iflag |= soft;
        break;
    default: return QMOS_SERIAL_UNKNOWN;
    }
    return QMOS_SERIAL_OK;
}

void qmos_serial_make_raw(termios *t) {
    t->c_iflag = IGNPAR;
    t->c_oflag = 0;
    t->c_lflag = 0;
    t->c_cflag |= CREAD | CLOCAL;
    for (int c : {VEOF, VEOL, VERASE, VKILL, VINTR, VQUIT, VSUSP})
        t->c_cc[c] = _POSIX_VDISABLE;
    // Linux cannot switch the flow characters off while XON/XOFF flow is on: a disabled value would make
    // NUL bytes stop the output. They are the usual DC1 and DC3, which that flow control speaks.
    t->c_cc[VSTART] = 0x11;
    t->c_cc[VSTOP] = 0x13;
}

// --- ports ---

qmos_serialport *qmos_serial_new() {
    auto *port = static_cast<qmos_serialport *>(qmos_alloc(int(sizeof(qmos_serialport)), 1));
    auto *dev = static_cast<qmos_serialdevice *>(qmos_alloc(int(sizeof(qmos_serialdevice)), 1));
    char *device = copy_text(default_device);
    if (!port || !dev || !device) {
        qmos_free(port);
        qmos_free(dev);
        qmos_free(device);
        return nullptr;
    }
    dev->descriptor = -1;
    port->device = device;
    port->dev = dev;
    port->baud = 3;
    port->data_bits = 3;
    return port;
}

int qmos_serial_set_device(qmos_serialport *port, const char *path) {
    char *copy = copy_text(path);
    if (!copy) return QMOS_SERIAL_UNKNOWN;
    qmos_free(port->device);
    port->device = copy;
    return QMOS_SERIAL_OK;
}

int qmos_serial_open(qmos_serialport *port) {
    if (port->open) return QMOS_SERIAL_OPEN;
    const int fd = open(port->device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return QMOS_SERIAL_OPEN;
    // the non-blocking open only keeps a device that waits for a carrier from hanging the open
    if (!set_blocking(fd, true)) {
        close(fd);
        return QMOS_SERIAL_OPEN;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return QMOS_SERIAL_OPEN;
    }
    const DeviceKey key = device_key(st);
    DeviceUse *shared = device_use(key);
    termios work;
    // another port's unread bytes are its own: only the first port on a device starts with empty queues
    if ((!shared && tcflush(fd, TCIOFLUSH) != 0) || tcgetattr(fd, &work) != 0) {
        close(fd); // not a terminal
        return QMOS_SERIAL_SETTINGS;
    }
    port->dev->saved = shared ? shared->own : work;
    // what a failed open leaves on the device: the line of the port it carries, or its own settings
    const termios &before = shared ? shared->ports.back()->dev->line : port->dev->saved;
    qmos_serial_make_raw(&work);
    if (tcsetattr(fd, TCSANOW, &work) != 0) {
        tcsetattr(fd, TCSANOW, &before); // in case part of the change was taken
        close(fd);
        return QMOS_SERIAL_SETTINGS;
    }
    try {
        if (shared)
            shared->ports.push_back(port);
        else
            devices_in_use.push_back({key, port->dev->saved, {port}});
    } catch (const std::bad_alloc &) {
        tcsetattr(fd, TCSANOW, &before);
        close(fd);
        return QMOS_SERIAL_UNKNOWN;
    }
    port->dev->line = work;
    port->dev->descriptor = fd;
    port->open = 1;
    // each setter stores its index only on success, so the stored values are put back afterwards
    const int wanted[] = {port->baud, port->data_bits, port->parity, port->stop_bits, port->flow};
    qmos_serial_set_baud(port, wanted[0]);
    qmos_serial_set_data_bits(port, wanted[1]);
    qmos_serial_set_parity(port, wanted[2]);
    qmos_serial_set_stop_bits(port, wanted[3]);
    qmos_serial_set_flow(port, wanted[4]);
    port->baud = wanted[0];
    port->data_bits = wanted[1];
    port->parity = wanted[2];
    port->stop_bits = wanted[3];
    port->flow = wanted[4];
    return QMOS_SERIAL_OK;
}

void qmos_serial_free(qmos_serialport *port) {
    if (!port) return;
    if (port->open) {
        const int fd = port->dev->descriptor;
        DeviceUse *use = device_holding(port);
        if (!use || use->ports.size() == 1) {
            tcflush(fd, TCIOFLUSH);
            // a device that is gone no longer takes its settings; the descriptor is closed all the same
            tcsetattr(fd, TCSANOW, use ? &use->own : &port->dev->saved);
            if (use) devices_in_use.erase(devices_in_use.begin() + (use - devices_in_use.data()));
        } else {
            const bool carried = use->ports.back() == port;
            use->ports.erase(std::find(use->ports.begin(), use->ports.end(), port));
            if (carried) tcsetattr(fd, TCSANOW, &use->ports.back()->dev->line);
        }
        close_descriptor(port);
    }
    qmos_free(port->device);
    qmos_free(port->dev);
    qmos_free(port);
}

int qmos_serial_set_baud(qmos_serialport *port, int index) {
    return set_line(port, qmos_serial_edit_baud, index, &port->baud);
}
int qmos_serial_set_data_bits(qmos_serialport *port, int index) {
    return set_line(port, qmos_serial_edit_data_bits, index, &port->data_bits);
}
int qmos_serial_set_parity(qmos_serialport *port, int index) {
    return set_line(port, qmos_serial_edit_parity, index, &port->parity);
}
int qmos_serial_set_stop_bits(qmos_serialport *port, int index) {
    return set_line(port, qmos_serial_edit_stop_bits, index, &port->stop_bits);
}
int qmos_serial_set_flow(qmos_serialport *port, int index) {
    return set_line(port, qmos_serial_edit_flow, index, &port->flow);
}
int qmos_serial_set_dtr(qmos_serialport *port, int state) {
    return set_modem_line(port, TIOCM_DTR, state, &port->dtr);
}
int qmos_serial_set_rts(qmos_serialport *port, int state) {
    return set_modem_line(port, TIOCM_RTS, state, &port->rts);
}

// --- queues ---

int qmos_serial_flush(qmos_serialport *port) {
    if (!port->open) return QMOS_SERIAL_CLOSED;
    return tcflush(port->dev->descriptor, TCIOFLUSH) == 0 ? QMOS_SERIAL_OK : QMOS_SERIAL_FLUSH;
}

int qmos_serial_pending(qmos_serialport *port, int *count) {
    *count = 0;
    if (!port->open) return QMOS_SERIAL_CLOSED;
    int n = 0;
    if (ioctl(port->dev->descriptor, FIONREAD, &n) != 0) return QMOS_SERIAL_IOCTL;
    *count = n;
    return QMOS_SERIAL_OK;
}

void qmos_serial_drain(qmos_serialport *port) {
    int waiting = 0;
    if (qmos_serial_pending(port, &waiting) != QMOS_SERIAL_OK) return;
    // only what was reported is taken, in pieces, so data that arrives meanwhile stays for the script
    char piece[DRAIN_PIECE];
    const int fd = port->dev->descriptor;
    while (waiting > 0 && readable_now(fd)) {
        const int size = waiting < DRAIN_PIECE ? waiting : DRAIN_PIECE;
        const ssize_t n = without_blocking(fd, [&] { return read(fd, piece, size_t(size)); });
        if (n <= 0) break;
        waiting -= int(n);
    }
}

// --- reads and writes ---

int qmos_serial_read(qmos_serialport *port, void *buffer, int size, int *count) {
    *count = 0;
    if (!port->open) return QMOS_SERIAL_CLOSED;
    if (size <= 0) return QMOS_SERIAL_READ;
    const int fd = port->dev->descriptor;
    return blocking_io(
        fd, POLLIN, [&] { return read(fd, buffer, size_t(size)); }, QMOS_SERIAL_READ, count);
}

int qmos_serial_read_timeout(qmos_serialport *port, void *buffer, int size, int *count,
                             unsigned milliseconds) {
    *count = 0;
    if (!port->open) return QMOS_SERIAL_CLOSED;
    if (size <= 0) return QMOS_SERIAL_READ;
    const int fd = port->dev->descriptor;
    const int ready = wait_ready(fd, POLLIN, milliseconds);
    if (ready == 0) return QMOS_SERIAL_TIMEOUT;
    if (ready == WAIT_QUIT) return QMOS_SERIAL_QUIT;
    if (ready < 0) return QMOS_SERIAL_SELECT;
    const ssize_t n = without_blocking(fd, [&] { return read(fd, buffer, size_t(size)); });
    if (n < 0 || (n == 0 && hung_up(fd))) return QMOS_SERIAL_READ;
    *count = int(n);
    return QMOS_SERIAL_OK;
}

int qmos_serial_write(qmos_serialport *port, const void *data, int size, int *count) {
    *count = 0;
    if (!port->open) return QMOS_SERIAL_CLOSED;
    if (size <= 0) return QMOS_SERIAL_WRITE;
    const int fd = port->dev->descriptor;
    return blocking_io(
        fd, POLLOUT, [&] { return write(fd, data, size_t(size)); }, QMOS_SERIAL_WRITE, count);
}

int qmos_serial_write_timeout(qmos_serialport *port, const void *data, int size, int *count,
                              unsigned milliseconds) {
    *count = 0;
    if (!port->open) return QMOS_SERIAL_CLOSED;
    if (size <= 0) return QMOS_SERIAL_WRITE;
    const int fd = port->dev->descriptor;
    const int ready = wait_ready(fd, POLLOUT, milliseconds);
    if (ready == 0) return QMOS_SERIAL_TIMEOUT;
    if (ready == WAIT_QUIT) return QMOS_SERIAL_QUIT;
    if (ready < 0) return QMOS_SERIAL_SELECT;
    const ssize_t n = without_blocking(fd, [&] { return write(fd, data, size_t(size)); });
    if (n < 0) return QMOS_SERIAL_WRITE;
    *count = int(n);
    return QMOS_SERIAL_OK;
}
