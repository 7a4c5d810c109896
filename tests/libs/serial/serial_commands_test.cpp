// The serial library through its commands, on a pseudo-terminal whose master the test holds: bytes both
// ways, timed reads, a line that hung up, settings as the device sees them, refused settings, the receive
// queue, the device's own settings written back, opening errors, long device paths and ports named by
// handle.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errarg.h"
#include "engine/vm.h"
#include "harness/harness.h"
#include "libs/serial/serial_commands.h"
#include "libs/serial/serial_ports.h"
#include "runtime/command.h"
#include "runtime/errors.h"
#include "runtime/objects.h"
#include "test_util/pty_pair.h"
#include "test_util/tempdir.h"

namespace {

using qmh::N;
using qmh::Result;
using qmh::S;
using qmh::Value;
using Clock = std::chrono::steady_clock;

long long ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

bool same_settings(const termios &a, const termios &b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && cfgetispeed(&a) == cfgetispeed(&b) &&
           cfgetospeed(&a) == cfgetospeed(&b) && std::equal(a.c_cc, a.c_cc + NCCS, b.c_cc);
}

// Settings no port would leave behind: a cooked line at 2400 bauds with odd parity.
termios cooked(termios t) {
    t.c_lflag |= ICANON | ECHO | ISIG;
    t.c_iflag |= ICRNL;
    t.c_oflag |= OPOST | ONLCR;
    t.c_cflag |= PARODD;
    cfsetispeed(&t, B2400);
    cfsetospeed(&t, B2400);
    return t;
}

class SerialLib : public ::testing::Test {
  protected:
    void SetUp() override {
        reset();
        errors_init();
        int opened = -1;
        ASSERT_EQ(vm_run_protected(
                      e.state(),
                      [](qmVmState *L, void *d) { *static_cast<int *>(d) = open_serial_library(L); },
                      &opened),
                  0);
        ASSERT_EQ(opened, 0);
    }
    void TearDown() override {
        serial_free_all(e.state());
        object_registry_reset();
        reset();
    }
    static void reset() {
        errors_reset();
        command_reset();
        script_end_flag = false;
    }

    Result call(std::string_view name, std::initializer_list<Value> args = {}) {
        script_end_flag = false;
        return e.call(name, args);
    }
    Result run(const std::string &body) {
        script_end_flag = false;
        return e.run(".function main\n" + body + ".end\n");
    }
    void open(int id, const test_util::PtyPair &line) {
        ASSERT_EQ(call("openserialport", {N(id), S(line.path())}).code, 0);
    }
    // OpenSerialPort(id, path, {options}) as a script passes it; id "nil" asks for a handle, which the
    // script keeps in the global "port".
    Result open_with(const std::string &id, const std::string &path,
                     const std::vector<std::pair<std::string, int>> &options) {
        std::string s = "GLOBAL_GET r0, \"openserialport\"\nLOADCONST r1, " + id + "\nLOADCONST r2, \"" +
                        path + "\"\nTABLE_NEW r3, 0, 0\n";
        for (const auto &[key, value] : options)
            s += "INDEX_SET r3, \"" + key + "\", " + std::to_string(value) + "\n";
        return run(s + "CALL r0, 4, 2\nGLOBAL_SET r0, \"port\"\nRETURN r0, 2, 0\n");
    }
    // command(port, args...) on the port the global "port" names, with one result.
    Result on_handle(const std::string &command, const std::string &args = {}) {
        return run("GLOBAL_GET r0, \"" + command + "\"\nGLOBAL_GET r1, \"port\"\n" + args + "CALL r0, " +
                   (args.empty() ? "2" : "3") + ", 2\nRETURN r0, 2, 0\n");
    }
    double number(std::string_view command, int id = 1) {
        const Result r = call(command, {N(id)});
        EXPECT_TRUE(r.ok() && r.values.size() == 1) << command << ": " << r;
        return r.ok() && !r.values.empty() ? r.values[0].n : -1;
    }
    // The queue count once it has reached at least expected: the pseudo-terminal hands data from the
    // master to the slave on a kernel worker, so it arrives a little later.
    double pending_after_arrival(double expected) {
        double n = -1;
        for (const auto start = Clock::now(); ms_since(start) < 10000; std::this_thread::yield())
            if ((n = number("pollserialqueue")) >= expected) break;
        return n;
    }
    // Everything the port reads until size bytes have come (each read waits at most 10 s).
    std::string read_all(size_t size) {
        std::string got;
        while (got.size() < size) {
            const Result r = call("readserialdata", {N(1), N(double(size - got.size())), N(10000)});
            if (!r.ok() || r.values.size() != 3 || r.values[2].n != 0) {
                ADD_FAILURE() << r;
                break;
            }
            got += r.values[0].s;
        }
        return got;
    }

    qmh::Engine e;
    test_util::PtyPair pty;
};

TEST_F(SerialLib, BytesCrossTheLineBothWaysUnchanged) {
    open(1, pty);
    std::string every_byte;
    for (int c = 0; c < 256; c++)
        every_byte += char(c);
    const std::string payloads[] = {"ping", std::string("\0\0\0", 3), "a\r\nb\n", "\x03\x1a\x11\x13\xff",
                                    every_byte};
    for (const std::string &data : payloads) {
        const Result w = call("writeserialdata", {N(1), S(data)});
        ASSERT_TRUE(w.ok()) << w;
        EXPECT_EQ(w.values, (std::vector<Value>{N(double(data.size())), N(0)}));
        EXPECT_EQ(pty.receive(data.size()), data);
        pty.send(data);
        EXPECT_EQ(read_all(data.size()), data);
    }
}

TEST_F(SerialLib, TimedReadWaitsOnASilentLineButNotWhenDataIsThere) {
    open(1, pty);
    auto start = Clock::now();
    Result r = call("readserialdata", {N(1), N(16), N(500)});
    EXPECT_GE(ms_since(start), 500);
    EXPECT_EQ(r.values, (std::vector<Value>{S(""), N(0), N(1)})) << r;

    pty.send("abc");
    ASSERT_EQ(pending_after_arrival(3), 3);
    start = Clock::now();
    r = call("readserialdata", {N(1), N(2), N(60000)});
    EXPECT_LT(ms_since(start), 30000); // nowhere near the time-out
    EXPECT_EQ(r.values, (std::vector<Value>{S("ab"), N(2), N(0)})) << r;
    // without a time-out the read blocks only until the device delivers
    r = call("readserialdata", {N(1), N(10)});
    EXPECT_EQ(r.values, (std::vector<Value>{S("c"), N(1), N(0)})) << r;
}

// A line whose other end hung up: ReadSerialData and WriteSerialData give 1622, at once and each time,
// where a read used to answer "", 0 and "not timed out" for ever; what was read before is the script's.
TEST_F(SerialLib, AHungUpLineGives1622) {
    open(1, pty);
    pty.send("abc");
    ASSERT_EQ(pending_after_arrival(3), 3);
    Result r = call("readserialdata", {N(1), N(16)});
    EXPECT_EQ(r.values, (std::vector<Value>{S("abc"), N(3), N(0)})) << r;
    pty.close_master();
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        EXPECT_EQ(call("readserialdata", {N(1), N(16)}).code, ERR_SERIALIO);
        EXPECT_EQ(call("readserialdata", {N(1), N(16), N(60000)}).code, ERR_SERIALIO);
        EXPECT_EQ(call("writeserialdata", {N(1), S("x")}).code, ERR_SERIALIO);
        EXPECT_EQ(call("writeserialdata", {N(1), S("x"), N(60000)}).code, ERR_SERIALIO);
    }
}

TEST_F(SerialLib, SettingsReachTheDevice) {
    open(1, pty);
    struct Row {
        const char *set, *get;
        int value;
        bool (*device)(const termios &);
    };
    const Row rows[] = {
        // one port, so the rows build on each other
        {"setbaudrate", "getbaudrate", 9, [](const termios &t) { return cfgetospeed(&t) == B600; }},
        {"setbaudrate", "getbaudrate", 10, [](const termios &t) { return cfgetispeed(&t) == B1200; }},
        {"setbaudrate", "getbaudrate", 7, [](const termios &t) { return cfgetospeed(&t) == B115200; }},
        {"setparity", "getparity", 1, [](const termios &t) { return (t.c_cflag & PARODD) != 0; }},
        {"setparity", "getparity", 0,
         [](const termios &t) { return (t.c_cflag & PARODD) && !(t.c_cflag & PARENB); }},
        {"setdatabits", "getdatabits", 3, [](const termios &t) { return (t.c_cflag & CSIZE) == CS8; }},
        {"setstopbits", "getstopbits", 1, [](const termios &t) { return (t.c_cflag & CSTOPB) != 0; }},
        {"setstopbits", "getstopbits", 0, [](const termios &t) { return !(t.c_cflag & CSTOPB); }},
        {"setflowcontrol", "getflowcontrol", 1,
         [](const termios &t) { return (t.c_cflag & CRTSCTS) && !(t.c_iflag & (IXON | IXOFF | IXANY)); }},
        {"setflowcontrol", "getflowcontrol", 2,
         [](const termios &t) {
             return !(t.c_cflag & CRTSCTS) && (t.c_iflag & (IXON | IXOFF | IXANY)) == (IXON | IXOFF | IXANY);
         }},
        {"setflowcontrol", "getflowcontrol", 0,
         [](const termios &t) { return !(t.c_cflag & CRTSCTS) && !(t.c_iflag & (IXON | IXOFF | IXANY)); }},
    };
    for (const Row &r : rows) {
        ASSERT_EQ(call(r.set, {N(1), N(r.value)}).code, 0) << r.set << " " << r.value;
        EXPECT_EQ(number(r.get), r.value) << r.set;
        if (r.device) {
            EXPECT_TRUE(r.device(pty.settings())) << r.set << " " << r.value;
        }
    }
}

TEST_F(SerialLib, RefusedSettingsKeepTheStoredValue) {
    open(1, pty);
    const std::pair<const char *, int> refused[] = {
        {"setbaudrate", 11}, {"setbaudrate", -1},   {"setdatabits", 4}, {"setparity", 3},
        {"setstopbits", 2},  {"setflowcontrol", 3}, {"setdtr", 1},      {"setrts", 1}, // no modem lines here
        {"setdatabits", 2}, // a pseudo-terminal only carries 8 data bits and says so
    };
    const char *getters[] = {"getbaudrate",    "getdatabits", "getparity", "getstopbits",
                             "getflowcontrol", "getdtr",      "getrts"};
    std::vector<double> before;
    for (const char *g : getters)
        before.push_back(number(g));
    EXPECT_EQ(before, (std::vector<double>{3, 3, 0, 0, 0, 0, 0}));
    const termios device = pty.settings();
    for (const auto &[command, value] : refused)
        EXPECT_EQ(call(command, {N(1), N(value)}).code, ERR_WRONGUSAGE) << command << " " << value;
    for (size_t i = 0; i < std::size(getters); i++)
        EXPECT_EQ(number(getters[i]), before[i]) << getters[i];
    EXPECT_TRUE(same_settings(pty.settings(), device));
}

TEST_F(SerialLib, OptionsAreStoredAsGivenAndAppliedAtOpen) {
    double baud_1200 = -1;
    const char *text = nullptr;
    ASSERT_TRUE(find_constant(e.state(), "BAUD_1200", &text, &baud_1200));
    ASSERT_TRUE(open_with("1", pty.path(), {{"baudrate", int(baud_1200)}, {"stopbits", 1}, {"dtr", 1}}).ok());
    EXPECT_EQ(number("getbaudrate"), 10);
    EXPECT_EQ(number("getstopbits"), 1);
    EXPECT_EQ(number("getdtr"), 1); // recorded, not driven at open
    const termios t = pty.settings();
    EXPECT_EQ(cfgetospeed(&t), speed_t(B1200));
    EXPECT_TRUE(t.c_cflag & CSTOPB);

    // a value out of range is kept as given and simply not applied
    test_util::PtyPair other;
    ASSERT_TRUE(open_with("2", other.path(), {{"baudrate", 42}, {"parity", 1}}).ok());
    EXPECT_EQ(number("getbaudrate", 2), 42);
    EXPECT_TRUE(other.settings().c_cflag & PARODD);
}

TEST_F(SerialLib, QueueCountAndClear) {
    open(1, pty);
    EXPECT_EQ(number("pollserialqueue"), 0);
    pty.send("12345");
    EXPECT_EQ(pending_after_arrival(5), 5);
    ASSERT_TRUE(call("clearserialqueue", {N(1)}).ok());
    EXPECT_EQ(number("pollserialqueue"), 0);
    pty.send("6");
    EXPECT_EQ(read_all(1), "6");
    EXPECT_TRUE(call("flushserialport", {N(1)}).ok());
}

TEST_F(SerialLib, ReopeningAnIdAndClosingWriteTheSavedSettingsBack) {
    test_util::PtyPair second;
    const termios first_own = cooked(pty.settings()), second_own = cooked(second.settings());
    pty.set_settings(first_own);
    second.set_settings(second_own);
    ASSERT_TRUE(open_with("1", pty.path(), {{"baudrate", 7}}).ok());
    EXPECT_FALSE(same_settings(pty.settings(), first_own));
    // the same id on another device: the first port is closed before the new one opens
    ASSERT_TRUE(open_with("1", second.path(), {{"baudrate", 7}}).ok());
    EXPECT_TRUE(same_settings(pty.settings(), first_own));
    EXPECT_FALSE(same_settings(second.settings(), second_own));
    ASSERT_TRUE(call("closeserialport", {N(1)}).ok());
    EXPECT_TRUE(same_settings(second.settings(), second_own));
    EXPECT_EQ(serial_list, nullptr);
    const Result r = call("closeserialport", {N(1)});
    EXPECT_EQ(r.code, ERR_FINDSERIAL);
    EXPECT_EQ(get_error_number(), 1);

    // shutdown closes every port the same way
    open(3, pty);
    open(4, second);
    serial_free_all(e.state());
    EXPECT_EQ(serial_list, nullptr);
    EXPECT_TRUE(same_settings(pty.settings(), first_own));
    EXPECT_TRUE(same_settings(second.settings(), second_own));
}

// Two ports on one device share its line: closing the first leaves the second in raw mode (its CR
// stays CR, nothing waits for a line end, nothing is echoed to the peer), and the device's own settings
// come back when the last port closes, whether the script closes them or shutdown does.
TEST_F(SerialLib, PortsOnOneDeviceShareItsLine) {
    const termios own = cooked(pty.settings());
    pty.set_settings(own);
    static const char bytes[] = "data\rwith\0binary\x7f";
    const std::string data(bytes, sizeof bytes - 1);
    for (const bool at_shutdown : {false, true}) {
        SCOPED_TRACE(at_shutdown ? "freed at shutdown" : "closed by the script");
        open(1, pty);
        open(2, pty);
        if (at_shutdown) {
            serial_free_all(e.state());
        } else {
            ASSERT_TRUE(call("closeserialport", {N(1)}).ok());
            EXPECT_FALSE(same_settings(pty.settings(), own));
            pty.send(data);
            std::string got;
            while (got.size() < data.size()) {
                const Result r =
                    call("readserialdata", {N(2), N(double(data.size() - got.size())), N(10000)});
                ASSERT_TRUE(r.ok() && r.values.size() == 3 && r.values[2].n == 0) << r;
                got += r.values[0].s;
            }
            EXPECT_EQ(got, data);
            EXPECT_EQ(pty.receive(1, 300), "") << "echoed";
            ASSERT_TRUE(call("closeserialport", {N(2)}).ok());
        }
        EXPECT_TRUE(same_settings(pty.settings(), own));
    }
}

TEST_F(SerialLib, OpeningErrorsNameThePath) {
    const std::string too_long = "/tmp/" + std::string(5000, 'a');
    const std::pair<std::string, std::string> paths[] = {
        {"/dev/nonexistent", "/dev/nonexistent"},
        {"/dev/null", "/dev/null"},                            // no terminal
        {pty.path() + std::string(1, '\0') + "x", pty.path()}, // would open a shorter path
        {too_long, too_long.substr(0, 1023)},                  // the error text keeps 1023 bytes
    };
    for (const auto &[path, shown] : paths) {
        const Result r = call("openserialport", {N(1), S(path)});
        EXPECT_EQ(r.code, ERR_OPENSERIAL) << path.size();
        EXPECT_EQ(r.message, shown);
    }
    char text[ERROR_TEXT_SIZE];
    call("openserialport", {N(1), S("/dev/nonexistent")});
    get_error_text(ERR_OPENSERIAL, text, sizeof text);
    EXPECT_STREQ(text, "Error opening serial port /dev/nonexistent!");
    EXPECT_EQ(serial_list, nullptr);

    set_applet_version(7, 9);
    Result r = call("openserialport", {N(1), S(pty.path())});
    EXPECT_EQ(r.code, ERR_OLDAPPLET);
    EXPECT_EQ(r.message, "8.0");
    set_applet_version(8, 0);
    open(1, pty);

    EXPECT_EQ(call("readserialdata", {N(1), N(0)}).code, ERR_WRONGUSAGE);
    EXPECT_EQ(call("readserialdata", {N(1), N(-5), N(100)}).code, ERR_WRONGUSAGE);
    EXPECT_EQ(call("writeserialdata", {N(1), S("")}).code, ERR_WRONGUSAGE);
    r = call("getbaudrate", {N(9)});
    EXPECT_EQ(r.code, ERR_FINDSERIAL);
    EXPECT_EQ(get_error_number(), 9);
}

class SerialLibFiles : public SerialLib, protected test_util::TempDir {
  protected:
    void SetUp() override {
        SerialLib::SetUp();
        ASSERT_NO_FATAL_FAILURE(make_dir("/tmp/qm-serial-XXXXXX"));
    }
    void TearDown() override {
        SerialLib::TearDown();
        remove_dir();
    }
};

TEST_F(SerialLibFiles, ALongPathOpensThatVeryDevice) {
    const std::filesystem::path deep = path("a/rather/deeply/nested/set/of/folders");
    std::filesystem::create_directories(deep);
    const std::string link = (deep / "line").string();
    std::filesystem::create_symlink(pty.path(), link);
    ASSERT_GT(link.size(), 40u); // its first 29 characters name no device
    ASSERT_TRUE(call("openserialport", {N(1), S(link)}).ok());
    ASSERT_TRUE(call("writeserialdata", {N(1), S("far")}).ok());
    EXPECT_EQ(pty.receive(3), "far");
    ASSERT_TRUE(call("setbaudrate", {N(1), N(8)}).ok());
    const termios t = pty.settings();
    EXPECT_EQ(cfgetospeed(&t), speed_t(B460800));
}

TEST_F(SerialLib, HandlesNameTheirPort) {
    const Result opened = open_with("nil", pty.path(), {{"baudrate", 6}});
    ASSERT_TRUE(opened.ok()) << opened;
    ASSERT_EQ(opened.values.size(), 1u);
    EXPECT_EQ(opened.values[0].type, QM_TLIGHTUSERDATA);
    ASSERT_NE(serial_list, nullptr);
    EXPECT_EQ(serial_list->header.id.handle, serial_list);
    EXPECT_EQ(serial_list->header.type, OBJ_SERIAL);
    EXPECT_EQ(on_handle("getbaudrate").values, std::vector<Value>{N(6)});
    EXPECT_EQ(on_handle("writeserialdata", "LOADCONST r2, \"h\"\n").values, std::vector<Value>{N(1)});
    EXPECT_EQ(pty.receive(1), "h");
    EXPECT_EQ(count_objects_of_type(OBJ_SERIAL), 1);
    ASSERT_TRUE(on_handle("closeserialport").ok());
    EXPECT_EQ(on_handle("getbaudrate").code, ERR_FINDARRAY);
    EXPECT_EQ(count_objects_of_type(OBJ_SERIAL), 0);
}

} // namespace
