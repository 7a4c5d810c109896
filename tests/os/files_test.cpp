// File handles and directory locks of the OS layer: size and position bookkeeping, read-write switching,
// the read-write open that must never truncate, regions of container files, the standard streams,
// "PROGDIR:", pipes of unknown size, name conversion, locks, scans and file-system operations.
#include "os/qmos.h"
#include "os/qmos_files.h"

#include "charset/encoding.h"
#include "test_util/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The last text passed to qmos_error_string_hook. Tests compare it with the path an operation
// failed on, and clear it first where an older value could match by chance.
std::string g_error_string;
void record_error(const char *text) {
    g_error_string = text;
}

// Each test works in a private directory of its own, removed with everything in it at the end.
class QmosFiles : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override {
        // A fatal failure inside a helper only leaves the helper; this wrapper makes SetUp stop as
        // well, so no further set-up runs without a directory.
        ASSERT_NO_FATAL_FAILURE(make_dir("/tmp/qmos_files_XXXXXX"));
        g_error_string.clear();
        qmos_error_string_hook = record_error;
        text_utf8_mode = 1;
    }
    void TearDown() override {
        // Several tests switch to legacy mode, and a failed ASSERT can leave them there. The mode
        // is a global, so it is put back here for the tests that follow.
        text_utf8_mode = 1;
        remove_dir();
    }
};

using QmosFilesHandles = QmosFiles;

TEST_F(QmosFilesHandles, SeeksKeepTargetsInsideTheRecordedSizeForWritersAndRegions) {
    put("ten", "0123456789");
    // Each seek starts at position 5 in a 10-byte file; mode 1 counts from the start, 0 from the
    // current position and 2 from the end. So -3 in mode 2 lands on 10 - 3 = 7, and -30 in mode 0
    // would be -25 and stops at 0. INT64_MAX added to 5 overflows, so the seek fails and the
    // position stays 5.
    struct Case {
        int flags;
        int64_t offset;
        int mode;
        int64_t position; // after the seek
    } cases[] = {
        {QMOS_OPEN_WRITE, 20, 1, 10},     // written 10 bytes: clamped to the size
        {QMOS_OPEN_READWRITE, 20, 1, 10}, // the same for read-write handles
        {QMOS_OPEN_READ, 20, 1, 20},      // readers may seek past the end
        {QMOS_OPEN_READ, -3, 2, 7},       // from the end
        {QMOS_OPEN_READ, -30, 0, 0},      // before the start: the start
        {QMOS_OPEN_READ, INT64_MAX, 0, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "flags " << c.flags << " offset " << c.offset << " mode " << c.mode);
        qmos_filehandle *h = qmos_open_file(path("ten").c_str(), c.flags);
        ASSERT_NE(h, nullptr);
        // The write handle is given its ten bytes first, so that all cases begin with a recorded
        // size of 10.
        if (c.flags == QMOS_OPEN_WRITE) {
            ASSERT_EQ(qmos_write_file(h, "abcdefghij", 10), 10);
        }
        ASSERT_EQ(qmos_file_size(h), 10);
        qmos_seek_file(h, 5, 1);
        if (c.offset == INT64_MAX) {
            EXPECT_EQ(qmos_seek_file(h, c.offset, c.mode), -1); // overflowing target: no move
        } else {
            // A successful seek returns the position before the move, not the new one; that is why
            // the result is 5 in every case here.
            EXPECT_EQ(qmos_seek_file(h, c.offset, c.mode), 5);
        }
        // Moving by 0 from the current position is the way to ask where the handle stands.
        EXPECT_EQ(qmos_seek_file(h, 0, 0), c.position);
        // A reader that went past the end, to 20, counts as being at the end too.
        EXPECT_EQ(qmos_eof_file(h), c.position >= 10);
        EXPECT_EQ(qmos_close_file(h), 1);
    }
    qmos_filehandle *h = qmos_open_file(path("ten").c_str(), QMOS_OPEN_READ);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(qmos_seek_file(h, 0, 7), -1); // no such mode
    qmos_close_file(h);
}

TEST_F(QmosFilesHandles, ReadWriteHandlesSwitchDirectionAtTheHandlesPosition) {
    put("rw", "0123456789");
    qmos_filehandle *h = qmos_open_file(path("rw").c_str(), QMOS_OPEN_READWRITE);
    ASSERT_NE(h, nullptr);
    // The handle keeps one position for both directions, and the caller makes no seek between
    // them. Writing "ab" moves it to 2, reading three bytes gives "234" and moves it to 5, "XY"
    // replaces bytes 5 and 6, and the next byte read is '7'.
    EXPECT_EQ(qmos_write_file(h, "ab", 2), 2);
    char buf[4] = {};
    EXPECT_EQ(qmos_read_file(h, buf, 3), 3);
    EXPECT_STREQ(buf, "234");
    EXPECT_EQ(qmos_write_file(h, "XY", 2), 2);
    EXPECT_EQ(qmos_getc_file(h), '7');
    qmos_seek_file(h, 0, 2);
    EXPECT_EQ(qmos_putc_file(h, '!'), 1); // at the end: the size grows by one
    EXPECT_EQ(qmos_file_size(h), 11);
    EXPECT_EQ(qmos_getc_file(h), -1);
    EXPECT_EQ(qmos_close_file(h), 1);
    EXPECT_EQ(get("rw"), "ab234XY789!");

    // A reader cannot write, and says so by the count.
    h = qmos_open_file(path("rw").c_str(), QMOS_OPEN_READ);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(qmos_write_file(h, "zz", 2), 0);
    EXPECT_EQ(qmos_putc_file(h, 'z'), 0);
    qmos_close_file(h);
    EXPECT_EQ(get("rw"), "ab234XY789!");
}

TEST_F(QmosFilesHandles, ReadWriteOpenCreatesMissingFilesAndNeverTruncates) {
    qmos_filehandle *h = qmos_open_file(path("new").c_str(), QMOS_OPEN_READWRITE);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(qmos_file_size(h), 0);
    qmos_close_file(h);

    put("kept", "precious");
    // An open that falls back to creating the file would cut it to nothing; the size of 8 shows
    // that the content is still there.
    h = qmos_open_file(path("kept").c_str(), QMOS_OPEN_READWRITE);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(qmos_file_size(h), 8);
    qmos_close_file(h);

    // An existing file that can be written but not read must come through untouched. Root reads anything,
    // so the check runs as an unprivileged user in a child then.
    put("writeonly", "precious");
    ASSERT_EQ(chmod(path("writeonly").c_str(), 0200), 0);
    if (geteuid() == 0) {
        // The private directory is closed to other users, so the unprivileged child needs the
        // search bit to reach the file. The next line makes user 65534 the owner, to whom the
        // write-only mode then applies.
        ASSERT_EQ(chmod(dir.c_str(), 0711), 0);
        ASSERT_EQ(chown(path("writeonly").c_str(), 65534, 65534), 0);
        // Dropping root cannot be undone in a process, hence the child. It leaves through _exit so
        // that it runs none of the parent's exit handlers and flushes none of its buffered output
        // a second time.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The group goes first, because after setuid the process no longer has the right to
            // change it. Exit code 2 means the drop failed, 1 that the open wrongly succeeded, and
            // 0 that it was refused.
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
            _exit(qmos_open_file(path("writeonly").c_str(), QMOS_OPEN_READWRITE) == nullptr ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    } else {
        EXPECT_EQ(qmos_open_file(path("writeonly").c_str(), QMOS_OPEN_READWRITE), nullptr);
    }
    // Reading is allowed again so that get can check the content when the test does not run as
    // root.
    ASSERT_EQ(chmod(path("writeonly").c_str(), 0600), 0);
    EXPECT_EQ(get("writeonly"), "precious");
}

TEST_F(QmosFilesHandles, OpeningFailsForMissingFilesDirectoriesAndUnfittingNames) {
    EXPECT_EQ(qmos_open_file(path("missing").c_str(), QMOS_OPEN_READ), nullptr);
    // Linux lets a directory be opened for reading, so a plain open would succeed here and the
    // refusal has to be made explicitly.
    EXPECT_EQ(qmos_open_file(dir.c_str(), QMOS_OPEN_READ), nullptr);
    EXPECT_EQ(qmos_open_file(dir.c_str(), QMOS_OPEN_READWRITE), nullptr);
    EXPECT_EQ(qmos_open_file(nullptr, QMOS_OPEN_READ), nullptr);
    // A name cut to fit would open or create another file: refused instead.
    std::string long_name = dir + "/" + std::string(PATH_MAX, 'x');
    EXPECT_EQ(qmos_open_file(long_name.c_str(), QMOS_OPEN_WRITE), nullptr);
}

TEST_F(QmosFilesHandles, RegionsOfContainerFilesAreClippedAndReadOnly) {
    // Each byte's value is its own offset, so a byte read through the region tells where in the
    // container it came from.
    std::string container;
    for (int i = 0; i < 200; i++)
        container += char(i);
    put("applet.qma", container);
    // The name gives offset 100 and length 50, then a file name, then the container after the
    // question mark. Reading 80 bytes therefore yields 50, with the values 100 to 149.
    const std::string name = ":::chunk100:50*logo.png?" + path("applet.qma");
    qmos_filehandle *h = qmos_open_file(name.c_str(), QMOS_OPEN_READ);
    ASSERT_NE(h, nullptr);
    unsigned char buf[80];
    EXPECT_EQ(qmos_read_file(h, buf, 80), 50);
    EXPECT_EQ(buf[0], 100);
    EXPECT_EQ(buf[49], 149);
    EXPECT_EQ(qmos_getc_file(h), -1);
    EXPECT_EQ(qmos_eof_file(h), 1);
    // A region clamps even a reader: the seek to 60 stops at 50, as the old position returned by
    // the next seek shows. A plain file opened for reading would have gone past its end.
    EXPECT_EQ(qmos_seek_file(h, 60, 1), 50);
    EXPECT_EQ(qmos_seek_file(h, 10, 1), 50); // clamped to the region
    // Offset 10 inside the region is byte 100 + 10 of the container.
    EXPECT_EQ(qmos_getc_file(h), 110);
    EXPECT_EQ(qmos_write_file(h, "x", 1), 0);
    qmFileInfo info;
    // The handle is described as the region, not as the container: size 50 and the complete
    // ":::chunk" name.
    EXPECT_EQ(qmos_examine_file(h, &info), 1);
    EXPECT_EQ(info.size, 50);
    EXPECT_EQ(info.is_directory, 0);
    EXPECT_STREQ(info.full_path, name.c_str());
    EXPECT_EQ(qmos_close_file(h), 1);

    // A region without a container holds nothing.
    h = qmos_open_file(":::chunk0:10*a.png?", QMOS_OPEN_READ);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(qmos_read_file(h, buf, 10), 0);
    EXPECT_EQ(qmos_getc_file(h), -1);
    qmos_close_file(h);

    // Besides the writing case, these names lack a number or a separator, carry an offset too
    // large for 32 bits, or name a container that does not exist.
    const std::string bad[] = {
        ":::chunk100:50*logo.png?" + path("applet.qma") + "|write", // writing a region
        ":::chunk",
        ":::chunkx:1*a?" + path("applet.qma"),
        ":::chunk1*a?" + path("applet.qma"),
        ":::chunk1:*a?" + path("applet.qma"),
        ":::chunk99999999999:1*a?" + path("applet.qma"),
        ":::chunkS3:10*a?unused", // memory data: served by the stream layer, never a file
        ":::chunk0:10*a?" + path("missing"),
    };
    for (const std::string &b : bad) {
        SCOPED_TRACE(b);
        // The "|write" ending is a marker of this table, not part of the name. It is cut off
        // before the open and selects the two writing modes instead of reading.
        const bool write = b.size() > 6 && b.compare(b.size() - 6, 6, "|write") == 0;
        const std::string n = write ? b.substr(0, b.size() - 6) : b;
        EXPECT_EQ(qmos_open_file(n.c_str(), write ? QMOS_OPEN_WRITE : QMOS_OPEN_READ), nullptr);
        if (write) {
            EXPECT_EQ(qmos_open_file(n.c_str(), QMOS_OPEN_READWRITE), nullptr);
        }
    }
    // The refused write opens must not have created, cut or changed the container.
    EXPECT_EQ(get("applet.qma"), container);
}

TEST_F(QmosFilesHandles, StandardStreamsNeedTheirDirectionAndStayOpen) {
    const struct {
        const char *name;
        int flags;
        bool opens;
    } cases[] = {
        {"::stdin", QMOS_OPEN_READ, true},
        {"::stdin", QMOS_OPEN_WRITE, false},
        {"::stdout", QMOS_OPEN_WRITE, true},
        {"::stdout", QMOS_OPEN_READ, false},
        {"::stderr", QMOS_OPEN_WRITE, true},
        {"::stderr", QMOS_OPEN_READWRITE, false},
        {"::stdfoo", 3, false},
        {"::stdoutx", QMOS_OPEN_WRITE, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each stream opens in its own direction only, and the name has to match completely:
        // "::stdoutx" is refused although it begins like a valid one.
        qmos_filehandle *h = qmos_open_file(c.name, c.flags);
        EXPECT_EQ(h != nullptr, c.opens);
        if (!h) continue;
        EXPECT_EQ(h->standard_stream, 1);
        EXPECT_STREQ(h->name, c.name);
        // A standard stream has no size to report; -1 stands for unknown, as it does for pipes.
        EXPECT_EQ(qmos_file_size(h), -1);
        EXPECT_EQ(qmos_close_file(h), 1);
    }
    // fcntl fails with -1 on a closed descriptor, so these checks show that closing the handles
    // above left the process's own streams open.
    EXPECT_NE(fcntl(STDIN_FILENO, F_GETFD), -1);
    EXPECT_NE(fcntl(STDOUT_FILENO, F_GETFD), -1);
    EXPECT_NE(fcntl(STDERR_FILENO, F_GETFD), -1);
    qmos_filehandle *h = qmos_open_file("::stderr", QMOS_OPEN_WRITE);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(qmos_write_file(h, "", 0), 0);
    EXPECT_EQ(qmos_seek_file(h, 0, 1), 0); // staying put is the one seek it takes
    EXPECT_EQ(qmos_seek_file(h, 5, 1), -1);
    qmos_close_file(h);
}

TEST_F(QmosFilesHandles, ProgdirNamesTheExecutablesDirectory) {
    char exe[PATH_MAX] = {};
    // readlink writes no terminating zero. The zeroed array and the size reduced by one make sure
    // that one follows.
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    // Built from the two pointers, the string ends just before the last slash, which matches the
    // form qmos_resources_dir returns.
    std::string exe_dir(exe, std::strrchr(exe, '/'));
    char resources[PATH_MAX];
    ASSERT_EQ(qmos_resources_dir(resources, sizeof resources, 1), 1);
    EXPECT_EQ(resources, exe_dir);
    // Four bytes cannot hold the path, so the call fails.
    EXPECT_EQ(qmos_resources_dir(resources, 4, 1), 0);

    // The process id keeps test runs that share the executable's directory from using the same
    // file.
    const std::string leaf = "qmos_progdir_" + std::to_string(getpid()) + ".txt";
    const std::string full = exe_dir + "/" + leaf;
    FILE *f = std::fopen(full.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("beside the program", f);
    std::fclose(f);
    qmos_filehandle *h = qmos_open_file(("PROGDIR:" + leaf).c_str(), QMOS_OPEN_READ);
    // Removed before the ASSERT, so that a failed open leaves nothing beside the executable. A
    // file that is already open stays readable after its name is gone.
    std::remove(full.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(qmos_file_size(h), 18);
    EXPECT_EQ(h->name, full);
    qmos_close_file(h);
}

TEST_F(QmosFilesHandles, PipesOfUnknownSizeAreReadUntilTheyEnd) {
    const std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // 100000 bytes are more than a pipe holds by default, so the writer has to wait for the reader
    // in between. That is why it runs in a thread, which also lets each open of the FIFO wait for
    // the other side.
    std::string sent;
    for (int i = 0; i < 100000; i++)
        sent += char('a' + i % 26);
    std::thread writer([&] {
        qmos_filehandle *w = qmos_open_file(fifo.c_str(), QMOS_OPEN_WRITE);
        if (!w) return;
        // Pieces of 7000 bytes do not line up with the reader's steps of 16384, so one full step
        // has to be gathered from several writes.
        for (size_t at = 0; at < sent.size(); at += 7000)
            qmos_write_file(w, sent.data() + at, int64_t(std::min<size_t>(7000, sent.size() - at)));
        qmos_close_file(w);
    });
    qmos_filehandle *h = qmos_open_file(fifo.c_str(), QMOS_OPEN_READ);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(qmos_file_size(h), -1);
    EXPECT_EQ(qmos_seek_file(h, 0, 1), 0); // a rewind at the start is no move
    EXPECT_EQ(qmos_seek_file(h, 0, 2), -1);
    // Loading as the stream layer does for an unknown size: steps until one comes up short.
    std::string got;
    char step[16384];
    for (;;) {
        // A full step means that more may follow; a short one means the end. 100000 bytes make six
        // full steps, 98304 bytes, and a last one of 1696.
        int64_t n = qmos_read_file(h, step, sizeof step);
        got.append(step, size_t(n));
        if (n < int64_t(sizeof step)) break;
        EXPECT_EQ(qmos_eof_file(h), 0);
    }
    EXPECT_EQ(qmos_eof_file(h), 1);
    EXPECT_EQ(qmos_getc_file(h), -1);
    // Bytes already taken from a pipe cannot be had again, so a real move is refused.
    EXPECT_EQ(qmos_seek_file(h, 10, 1), -1);
    qmos_close_file(h);
    // The thread must be joined before its object is destroyed, or the program would be
    // terminated.
    writer.join();
    EXPECT_EQ(got, sent);
}

// A pipe is at its end once no byte is left, before any read has come up short: the byte after is read
// ahead (the wait for it is a read's) and stays for the next read.
TEST_F(QmosFilesHandles, APipeIsAtItsEndOnceNoByteIsLeft) {
    const std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // the test's own end opened first, so that neither open waits for the other
    const int w = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(w, 0);
    qmos_filehandle *h = qmos_open_file(fifo.c_str(), QMOS_OPEN_READ);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(write(w, "a\nb", 3), 3);
    // This was the one writing end. The three bytes stay in the pipe, but once they are read the
    // reader meets the end instead of waiting.
    close(w);
    std::string got;
    // The loop relies on qmos_eof_file turning true directly after the 'b'. If it waited for a
    // failed read, qmos_getc_file would return -1 inside the loop.
    while (!qmos_eof_file(h)) {
        const int c = qmos_getc_file(h);
        ASSERT_GE(c, 0) << "a byte the look-ahead saw is there for the read";
        got += char(c);
    }
    EXPECT_EQ(got, "a\nb");
    EXPECT_EQ(h->read_error, 0);
    // Reading at the end gives 0, which keeps it apart from the -1 of a failed read.
    EXPECT_EQ(qmos_read_file(h, &got[0], 1), 0);
    qmos_close_file(h);
}

// A read the system fails is an error, never the end: -1, the handle keeps the error until it is
// moved, and qmos_eof_file stays 0. /proc/self/mem stands in for a failing disk: a read of an address
// that nothing maps fails with EIO, and a read that runs from a mapped page into an unmapped one
// delivers the first page, then fails.
TEST_F(QmosFilesHandles, AFailedReadIsAnErrorAndNeverTheEnd) {
    const long page = sysconf(_SC_PAGESIZE);
    // Two pages are mapped together and the second is given back, so the address after the first
    // page is known to be unmapped at that point.
    auto *pages = static_cast<char *>(
        mmap(nullptr, size_t(2 * page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    std::memset(pages, 'm', size_t(page));
    ASSERT_EQ(munmap(pages + page, size_t(page)), 0);
    struct Case {
        const char *what;
        // For /proc/self/mem the file offset is a memory address, so the page's own address serves
        // as the position to read from.
        int64_t at;
        bool byte; // qmos_getc_file rather than qmos_read_file
    } cases[] = {
        {"nothing mapped", 0, false},
        {"a mapped page, then none", int64_t(reinterpret_cast<uintptr_t>(pages)), false},
        {"one byte where nothing is mapped", 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        qmos_filehandle *h = qmos_open_file("/proc/self/mem", QMOS_OPEN_READ);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(qmos_seek_file(h, c.at, 1), 0);
        std::vector<char> buffer(size_t(2 * page));
        if (c.byte)
            EXPECT_EQ(qmos_getc_file(h), -1);
        else
            EXPECT_EQ(qmos_read_file(h, buffer.data(), 2 * page), -1);
        // Both calls return -1, and for qmos_getc_file that is also the answer at the end of a
        // file. The stored error and qmos_eof_file are what tell the two apart.
        EXPECT_EQ(h->read_error, EIO);
        EXPECT_EQ(qmos_eof_file(h), 0);
        // moved, the handle reads again: the mapped page comes whole
        if (c.at) {
            // The failed read still moved the handle past the one page it delivered, as the
            // returned old position shows. The seek also clears read_error.
            ASSERT_EQ(qmos_seek_file(h, c.at, 1), c.at + page);
            EXPECT_EQ(h->read_error, 0);
            ASSERT_EQ(qmos_read_file(h, buffer.data(), page), page);
            EXPECT_EQ(std::string(buffer.data(), size_t(page)), std::string(size_t(page), 'm'));
        }
        qmos_close_file(h);
    }
    munmap(pages, size_t(page));
}

TEST_F(QmosFilesHandles, NamesAreConvertedAtTheSystemBoundaryInLegacyMode) {
    const struct {
        const char *name;
        int convert;
        int utf8_mode;
        const char *expected; // null: refused
    } cases[] = {
        {"a\\b\\c", 1, 1, "a/b/c"},
        {"caf\xE9", 1, 1, "caf\xE9"}, // UTF-8 mode: taken as it is
        {"caf\xE9", 1, 0, "caf\xC3\xA9"},
        {"caf\xE9", 0, 0, "caf\xE9"},
        {":::chunk1:2*a\\b?c\xE9", 1, 0, ":::chunk1:2*a\\b?c\xE9"},
        {"\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9", 1, 0, nullptr}, // 24 bytes do not fit 24
        {"12345678901234567890123", 0, 1, "12345678901234567890123"},
        {"123456789012345678901234", 0, 1, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        text_utf8_mode = c.utf8_mode;
        char buf[24];
        char *r = qmos_native_path(c.name, buf, sizeof buf, c.convert);
        if (c.expected) {
            ASSERT_EQ(r, buf);
            EXPECT_STREQ(buf, c.expected);
        } else {
            // A refusal also empties the buffer, so a caller that overlooks the null result finds
            // no cut-off path in it.
            EXPECT_EQ(r, nullptr);
            EXPECT_STREQ(buf, "");
        }
    }

    // A file named in UTF-8 on disk opens by its ISO 8859-1 name, and reports it in ISO 8859-1 too.
    text_utf8_mode = 1;
    // Created while UTF-8 mode is on, so the name on disk has the two-byte form, which the legacy
    // opens below must arrive at by conversion.
    put("caf\xC3\xA9", "x");
    text_utf8_mode = 0;
    qmos_filehandle *h = qmos_open_file((dir + "/caf\xE9").c_str(), QMOS_OPEN_READ);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(std::string(h->name), dir + "/caf\xE9");
    qmos_close_file(h);
    // QMOS_OPEN_UTF8 marks the name as UTF-8 whatever the mode is. It is not converted a second
    // time, and the handle reports it in the same form.
    h = qmos_open_file((dir + "/caf\xC3\xA9").c_str(), QMOS_OPEN_READ | QMOS_OPEN_UTF8);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(std::string(h->name), dir + "/caf\xC3\xA9");
    qmos_close_file(h);
    // The copy belongs to the caller and is released with qmos_free.
    char *copy = qmos_utf8_copy("\xE9", 0);
    EXPECT_STREQ(copy, "\xC3\xA9");
    qmos_free(copy);
    FILE *f = qmos_fopen((dir + "/caf\xE9").c_str(), "rb", 0);
    ASSERT_NE(f, nullptr);
    std::fclose(f);
}

// ---------------------------------------------------------------------------------------------------

using QmosFilesDirs = QmosFiles;

TEST_F(QmosFilesDirs, LocksHoldDirectoriesAndRegularFilesOnly) {
    put("file", "12345");
    ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink(path("sub").c_str(), path("link").c_str()), 0);
    // A link is followed, so the lock reports the directory it leads to rather than the link's own
    // path. The device is neither a directory nor a regular file and gets no lock.
    const struct {
        std::string name;
        int mode;
        int kind; // 0 none, 1 directory, 2 file
        std::string full_path;
    } cases[] = {
        {path("sub"), 1, 1, path("sub")},   {path("link"), 1, 1, path("sub")},
        {path("file"), 1, 2, path("file")}, {"/dev/null", 1, 0, ""},
        {path("missing"), 1, 0, ""},        {path("sub"), 2, 0, ""}, // a write lock is not supported
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qmos_dirlock *lock = qmos_lock_dir(c.name.c_str(), c.mode);
        EXPECT_EQ(lock != nullptr, c.kind != 0);
        if (!lock) continue;
        EXPECT_EQ(lock->full_path, c.full_path);
        const char *out = nullptr;
        g_error_string.clear();
        // For a directory the path comes back through out; for a file the call fails and hands the
        // path to the error hook instead. The string was cleared above, so a match can come only
        // from this call.
        EXPECT_EQ(qmos_lock_is_dir(lock, &out), c.kind == 1 ? 0 : qmos_err::ERR_NOTADIR);
        if (c.kind == 1)
            EXPECT_STREQ(out, c.full_path.c_str());
        else
            EXPECT_EQ(g_error_string, c.full_path);
        qmFileInfo info;
        // Success is 0 here, whereas qmos_examine_file reports it with 1.
        EXPECT_EQ(qmos_examine_lock(lock, &info), 0);
        EXPECT_EQ(info.is_directory, c.kind == 1);
        if (c.kind == 2) {
            EXPECT_EQ(info.size, 5);
        }
        EXPECT_STREQ(info.full_path, c.full_path.c_str());
        char buf[8]; // too small: nothing rather than a cut path
        EXPECT_EQ(qmos_lock_path(lock, buf, sizeof buf), 0);
        EXPECT_EQ(std::string(buf), "");
        qmos_unlock_dir(lock);
    }
    // An empty name is the current directory.
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    qmos_dirlock *lock = qmos_lock_dir("", 1);
    ASSERT_NE(lock, nullptr);
    EXPECT_STREQ(lock->full_path, cwd);
    qmos_unlock_dir(lock);
}

TEST_F(QmosFilesDirs, ScansSkipDotsAndUnreadableEntriesAndRewind) {
    put("a", "12345");
    ASSERT_EQ(mkdir(path("b").c_str(), 0755), 0);
    // The link's target does not exist, so the entry cannot be examined and the scan passes over
    // it without ending.
    ASSERT_EQ(symlink(path("gone").c_str(), path("dangling").c_str()), 0);
    text_utf8_mode = 1;
    put("\xC3\xA9t\xC3\xA9", "");
    text_utf8_mode = 0; // entry names come back in ISO 8859-1

    qmos_dirlock *lock = qmos_lock_dir(dir.c_str(), 1);
    ASSERT_NE(lock, nullptr);
    // The second pass has to find the same entries, which shows that qmos_rewind_dir really starts
    // the scan over.
    for (int pass = 0; pass < 2; pass++) {
        std::vector<std::string> seen;
        const char *name;
        int is_dir;
        qmFileInfo info;
        while (qmos_next_dir_entry(lock, &name, &is_dir, &info)) {
            seen.push_back(name);
            if (seen.back() == "a") {
                EXPECT_EQ(info.size, 5);
            }
            EXPECT_EQ(is_dir, seen.back() == "b");
            EXPECT_EQ(info.is_directory, is_dir);
        }
        // A directory returns its entries in no fixed order, so they are sorted before the
        // comparison.
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "\xE9t\xE9"}));
        // A finished scan stays finished until it is rewound.
        EXPECT_EQ(qmos_next_dir_entry(lock, &name, &is_dir, &info), 0);
        EXPECT_EQ(qmos_rewind_dir(lock), 1);
    }
    EXPECT_STREQ(lock->full_path, dir.c_str()); // the scan leaves the path as it was
    qmos_unlock_dir(lock);

    lock = qmos_lock_dir(path("a").c_str(), 1);
    ASSERT_NE(lock, nullptr);
    const char *name;
    // The type and info pointers may be null when the caller wants nothing but the names.
    EXPECT_EQ(qmos_next_dir_entry(lock, &name, nullptr, nullptr), 0); // a file has no entries
    qmos_unlock_dir(lock);
}

TEST_F(QmosFilesDirs, ProtectionFlagsMapToPermissionBitsBothWays) {
    put("p", "");
    // Flags without a permission bit are dropped, so what is read back can be less than what was
    // set. In the third row group read gives 0040 and execute for others 0001, together 0041,
    // while FILEATTR_HIDDEN leaves no trace.
    const struct {
        int flags;
        mode_t mode;
        int back; // the flags read back
    } cases[] = {
        {FILEATTR_READ_USR | FILEATTR_WRITE_USR, 0600, FILEATTR_READ_USR | FILEATTR_WRITE_USR},
        {FILEATTR_NORMAL, 0644,
         FILEATTR_READ_USR | FILEATTR_WRITE_USR | FILEATTR_READ_GRP | FILEATTR_READ_OTH},
        {FILEATTR_READ_GRP | FILEATTR_EXECUTE_OTH | FILEATTR_HIDDEN, 0041,
         FILEATTR_READ_GRP | FILEATTR_EXECUTE_OTH},
        {0x7FFF & ~(FILEATTR_DELETE_USR | 0x1F0), 0777,
         FILEATTR_READ_USR | FILEATTR_WRITE_USR | FILEATTR_EXECUTE_USR | FILEATTR_READ_GRP |
             FILEATTR_WRITE_GRP | FILEATTR_EXECUTE_GRP | FILEATTR_READ_OTH | FILEATTR_WRITE_OTH |
             FILEATTR_EXECUTE_OTH},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flags);
        ASSERT_EQ(qmos_set_protection(path("p").c_str(), c.flags), 1);
        struct stat st;
        ASSERT_EQ(stat(path("p").c_str(), &st), 0);
        // The mask 07777 takes in the set-id and sticky bits as well, so one set by mistake would
        // show.
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        qmFileInfo info;
        qmos_stat_info(&st, &info);
        EXPECT_EQ(info.flags, c.back);
    }
    EXPECT_EQ(qmos_set_protection(path("missing").c_str(), FILEATTR_NORMAL), 0);
}

TEST_F(QmosFilesDirs, FileSystemOperations) {
    put("f", "data");
    ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);

    EXPECT_EQ(qmos_make_dir(path("new").c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(path("new").c_str(), &st), 0);
    // The new directory gets 0755 less the process's umask. The mask can be read only by setting
    // one, so the lambda sets 0 and puts the old value back at once; a umask of 022 leaves 0755 as
    // it is.
    EXPECT_EQ(
        st.st_mode & 0777, mode_t(0755) & ~[] {
            mode_t m = umask(0);
            umask(m);
            return m;
        }());
    EXPECT_EQ(qmos_make_dir(path("new").c_str()), qmos_err::ERR_CREATEDIR);
    EXPECT_EQ(g_error_string, path("new"));

    // Moves: 0, or 1600 for a missing source or destination directory.
    EXPECT_EQ(qmos_move_file(path("missing").c_str(), path("d/x").c_str()), qmos_err::ERR_MOVEFILE);
    EXPECT_EQ(qmos_move_file(path("f").c_str(), path("nodir/x").c_str()), qmos_err::ERR_MOVEFILE);
    EXPECT_EQ(qmos_move_file(path("f").c_str(), path("d/f").c_str()), 0);
    EXPECT_EQ(get("d/f"), "data");
    // qmos_rename answers 1 for success and 0 for failure, the reverse of qmos_move_file, where 0
    // is success. The repeated call fails because its source has just moved away.
    EXPECT_EQ(qmos_rename(path("d/f").c_str(), path("g").c_str()), 1);
    EXPECT_EQ(qmos_rename(path("d/f").c_str(), path("g").c_str()), 0);

    // The access time comes first and the modification time second; they differ so that a swap
    // would be noticed.
    const int times[2] = {1000000000, 1100000000};
    EXPECT_EQ(qmos_set_file_date(path("g").c_str(), times), 1);
    ASSERT_EQ(stat(path("g").c_str(), &st), 0);
    EXPECT_EQ(st.st_atime, 1000000000);
    EXPECT_EQ(st.st_mtime, 1100000000);
    EXPECT_EQ(qmos_set_file_date(path("missing").c_str(), times), 0);

    // qmos_delete_file removes directories too, provided they are empty: "d" lost its one file to
    // the rename above, while "new" is refused below because of "inner".
    EXPECT_EQ(qmos_delete_file(path("d").c_str()), 1); // empty by now
    EXPECT_EQ(qmos_delete_file(path("g").c_str()), 1);
    EXPECT_EQ(qmos_delete_file(path("g").c_str()), 0);
    put("new/inner", "");
    EXPECT_EQ(qmos_delete_file(path("new").c_str()), 0); // not empty

    EXPECT_EQ(qmos_other_volume(dir.c_str()), 0);
    EXPECT_EQ(qmos_other_volume("/proc"), 1);
    // A path that cannot be examined counts as lying on another volume.
    EXPECT_EQ(qmos_other_volume(path("missing").c_str()), 1);

    char buf[32];
    // The remaining calls report 0 but still leave defined output: the volume name is a fixed
    // text, cut to three characters and a terminator when the buffer has 4 bytes, and the sizes go
    // from 1 each to a sum of 0.
    EXPECT_EQ(qmos_set_comment(path("new").c_str(), "c"), 0);
    EXPECT_EQ(qmos_volume_name("/", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "unimplemented");
    EXPECT_EQ(qmos_volume_name("/", buf, 4), 0);
    EXPECT_STREQ(buf, "uni");
    int64_t sizes[2] = {1, 1};
    EXPECT_EQ(qmos_volume_info("/", sizes), 0);
    EXPECT_EQ(sizes[0] + sizes[1], 0);
}

TEST_F(QmosFilesDirs, ChangingDirectoryAndFullPaths) {
    ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink(path("sub").c_str(), path("link").c_str()), 0);
    char *previous = nullptr;
    char start[PATH_MAX];
    ASSERT_NE(getcwd(start, sizeof start), nullptr);
    // The directory is entered through the link, which lets the "." case below check that the full
    // path names the real directory.
    ASSERT_EQ(qmos_change_dir(path("link").c_str(), &previous), 0);
    ASSERT_NE(previous, nullptr);
    EXPECT_STREQ(previous, start);
    // The previous directory is handed over as an allocated string, which the caller has to free.
    qmos_free(previous);

    // Names are made absolute even if nothing exists under them, so "missing" becomes a path
    // inside the current directory. Links are resolved and backslashes count as separators.
    const struct {
        std::string name;
        std::string full;
    } cases[] = {
        {".", path("sub")},          {"missing", path("sub/missing")}, {"/no/such/place", "/no/such/place"},
        {path("link"), path("sub")}, {"..\\sub", path("sub")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        char buf[PATH_MAX];
        EXPECT_EQ(qmos_full_path(c.name.c_str(), buf, sizeof buf), 1);
        EXPECT_EQ(std::string(buf), c.full);
    }
    char small[6];
    EXPECT_EQ(qmos_full_path(".", small, sizeof small), 0); // nothing rather than a cut path
    EXPECT_EQ(std::string(small), "");

    // Starts as a value that is not null, to prove that a failed change resets the pointer and
    // leaves the caller nothing to free by mistake.
    previous = reinterpret_cast<char *>(1);
    EXPECT_EQ(qmos_change_dir(path("missing").c_str(), &previous), qmos_err::ERR_CHANGEDIR);
    EXPECT_EQ(previous, nullptr);
    EXPECT_EQ(g_error_string, path("missing"));
    // The working directory belongs to the whole process, so the test returns to the old one
    // before its own directory is removed. Null is accepted when the previous path is not wanted.
    EXPECT_EQ(qmos_change_dir(start, nullptr), 0);
}

TEST_F(QmosFilesDirs, Environment) {
    EXPECT_EQ(qmos_setenv("QMOS_TEST_VAR", "value"), 0);
    char *v = qmos_getenv("QMOS_TEST_VAR");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "value");
    // The value is an allocated copy, so the test frees it before it removes the variable.
    qmos_free(v);
    EXPECT_EQ(qmos_unsetenv("QMOS_TEST_VAR"), 0);
    EXPECT_EQ(qmos_getenv("QMOS_TEST_VAR"), nullptr);
    // An equals sign would end the name inside an environment entry, so such a name is refused,
    // and an empty one likewise.
    EXPECT_EQ(qmos_setenv("BAD=NAME", "x"), qmos_err::ERR_SETENV);
    EXPECT_EQ(qmos_setenv("", "x"), qmos_err::ERR_SETENV);
}

} // namespace
