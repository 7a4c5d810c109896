// The stream layer: OS files with the loader chain and the never-truncating read-write mode, regions of
// container files, registered memory descriptors, virtual files in memory and their growth, standard
// streams and "PROGDIR:", virtual names, linked-file redirection, seek emulation on adapter streams,
// fixed-width values, and copying and loading files of known and unknown size (through a FIFO).
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "os/qmos.h"
#include "os/qmos_locale.h"
#include "runtime/command.h"
#include "runtime/streams.h"
#include "test_util/tempdir.h"

namespace {

// Each test gets its own temporary directory and a freshly reset stream layer. The virtual files a
// test defines belong to the fixture, not to the layer.
class Streams : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override {
        // Without its directory a test would write to wrong paths, so a failure here ends the
        // set-up.
        ASSERT_NO_FATAL_FAILURE(make_dir("/tmp/qm_streams_XXXXXX"));
        streams_reset();
        // The error text is shared by the whole process; clearing it makes sure that a name read
        // later was set by the test's own calls.
        set_error_string("");
    }
    void TearDown() override {
        // The layer is reset first because it still refers to the registered files, whose memory
        // is released next. The data is freed through the field, since a growing file may have
        // moved to another block, and it comes from malloc while the record comes from new.
        streams_reset();
        for (qmVirtualFile *vf : files) {
            std::free(vf->data);
            delete vf;
        }
        remove_dir();
    }
    // A live virtual file as the dos library defines one; its ":::chunkS" name is returned.
    std::string define(const std::string &data, int writable, int reference, qmVirtualFile **out = nullptr) {
        // The record starts zeroed. The reference is the number that appears in the name and by
        // which the layer finds the file again.
        auto *vf = new qmVirtualFile{};
        vf->writable = writable;
        vf->string_ref = -1;
        vf->record_ref = reference;
        // An empty file gets 65536 bytes to start with, any other exactly its own size, so a write
        // past the end of either has to enlarge the block.
        vf->capacity = data.empty() ? 65536 : int64_t(data.size());
        vf->data = static_cast<unsigned char *>(std::malloc(size_t(vf->capacity)));
        std::memcpy(vf->data, data.data(), data.size());
        vf->size = int64_t(data.size());
        vf->name = "x.txt";
        virtual_file_add(vf);
        // The fixture keeps the pointer even if a test unregisters the file, so files.back() stays
        // readable until TearDown frees it.
        files.push_back(vf);
        if (out) *out = vf;
        char name[VIRTUAL_NAME_SIZE];
        // A first number of -1 asks for the form with an S, and the third number becomes the
        // reference: 7 gives ":::chunkS7:0*x.txt?unused". The name is returned as a string, since
        // the buffer ends with this function.
        EXPECT_EQ(make_chunk_name("x.txt", name, sizeof name, -1, 0, reference, "unused"), 1);
        return name;
    }
    static std::string read_all(qmStream *s) {
        std::string data;
        char buf[4096];
        // Reading goes on after short reads and stops at zero or a negative answer, so an error
        // looks like the end of the data here.
        for (int64_t n; (n = read_stream(s, buf, sizeof buf)) > 0;)
            data.append(buf, size_t(n));
        return data;
    }
    std::vector<qmVirtualFile *> files;
};

// --- OS files ---

TEST_F(Streams, OsFilesFollowTheModeAndTheLoaderChain) {
    put("keep.txt", "precious");
    // Read-write creates a missing file and never truncates an existing one.
    qmStream *s = open_stream(path("keep.txt").c_str(), STREAM_READWRITE, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(get_stream_size(s), 8);
    // A read-write stream starts at position 0, so one byte replaces the first letter and the
    // other seven remain.
    EXPECT_EQ(write_stream(s, "P", 1), 1);
    EXPECT_EQ(close_stream(s), 1);
    EXPECT_EQ(get("keep.txt"), "Precious");
    s = open_stream(path("new.txt").c_str(), STREAM_READWRITE, nullptr);
    ASSERT_NE(s, nullptr);
    close_stream(s);
    EXPECT_EQ(get("new.txt"), "");

    // Write mode replaces.
    s = open_stream(path("keep.txt").c_str(), STREAM_WRITE, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(write_stream_text(s, "new"), 3);
    EXPECT_EQ(flush_stream(s), 1);
    close_stream(s);
    EXPECT_EQ(get("keep.txt"), "new");
    EXPECT_EQ(open_stream(path("missing").c_str(), STREAM_READ, nullptr), nullptr);

    // The loader is a list separated by bars, matched by whole words and without regard to case.
    // The file opens only where the list includes the built-in reader, by "inbuilt" or "default"
    // or by being empty or null; "inbuiltx" is another word and does not count.
    const struct {
        const char *loader;
        bool opens;
    } chains[] = {
        {nullptr, true},          {"", true},
        {"default", true},        {"DEFAULT", true},
        {"plugin", false},        {"native", false},
        {"plugin|inbuilt", true}, {"Inbuilt|plugin", true},
        {"inbuiltx", false},      {"xinbuilt|plugin", false},
    };
    for (const auto &c : chains) {
        SCOPED_TRACE(c.loader ? c.loader : "(null)");
        s = open_stream(path("keep.txt").c_str(), STREAM_READ | STREAM_ADAPTERS, c.loader);
        EXPECT_EQ(s != nullptr, c.opens);
        if (s) {
            // A null name shows that the built-in reader took the file and no adapter did.
            EXPECT_EQ(stream_adapter_name(s), nullptr);
            close_stream(s);
        }
    }
}

TEST_F(Streams, StandardStreamsAndProgdir) {
    // Each standard stream opens in its own direction only, so read-write is refused as well. An
    // unknown name behind the two colons fails and is not tried as a file.
    const struct {
        const char *name;
        int mode;
        bool opens;
    } cases[] = {
        {"::stdin", STREAM_READ, true},   {"::stdin", STREAM_WRITE, false},
        {"::stdout", STREAM_WRITE, true}, {"::stdout", STREAM_READ, false},
        {"::stderr", STREAM_WRITE, true}, {"::stderr", STREAM_READWRITE, false},
        {"::stdfoo", STREAM_READ, false}, {"::stdin", STREAM_READ | STREAM_ADAPTERS, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qmStream *s = open_stream(c.name, c.mode, nullptr);
        EXPECT_EQ(s != nullptr, c.opens);
        if (!s) continue;
        // A standard stream has no size to report, and -1 keeps that apart from an empty file.
        EXPECT_EQ(get_stream_size(s), -1);
        EXPECT_EQ(close_stream(s), 1);
    }
    EXPECT_NE(fcntl(STDOUT_FILENO, F_GETFD), -1); // closing never closes the process's streams

    char exe[PATH_MAX] = {};
    // readlink adds no terminator. The array is zeroed and one byte is held back, so the path
    // always ends in a NUL.
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    // The process number keeps test runs that share the program's folder from using the same file.
    const std::string leaf = "qm_streams_progdir_" + std::to_string(getpid());
    // The two pointers are the start and end of a range, which leaves the folder of the program
    // without its last slash.
    const std::string full = std::string(exe, std::strrchr(exe, '/')) + "/" + leaf;
    FILE *f = std::fopen(full.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("beside", f);
    std::fclose(f);
    qmStream *s = open_stream(("PROGDIR:" + leaf).c_str(), STREAM_READ, nullptr);
    // The file is removed before the first check, so a failure leaves nothing beside the program.
    // The open stream can still read it, as the system keeps an unlinked file until it is closed.
    std::remove(full.c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(read_all(s), "beside");
    close_stream(s);
}

// --- regions and memory ---

TEST_F(Streams, RegionsOfContainerFilesAreClippedAndReadOnly) {
    std::string container;
    // Each byte holds its own offset, so a value read later tells where in the container it came
    // from.
    for (int i = 0; i < 200; i++)
        container += char(i);
    put("applet.qma", container);
    char name[VIRTUAL_NAME_SIZE];
    // The region's start is the sum of two numbers, 60 + 40 = 100, and the 50 between them is its
    // size.
    ASSERT_EQ(make_chunk_name("logo.png", name, sizeof name, 60, 50, 40, path("applet.qma").c_str()), 1);
    EXPECT_EQ(std::string(name), ":::chunk100:50*logo.png?" + path("applet.qma"));

    qmStream *s = open_stream(name, STREAM_READ | STREAM_ADAPTERS, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->virtual_name, 1);
    EXPECT_EQ(get_stream_size(s), 50);
    unsigned char buf[80];
    // Asking for 80 bytes gives the 50 of the region, the last being 149 = 100 + 50 - 1. The
    // container goes on to 199, but nothing of that may show.
    EXPECT_EQ(read_stream(s, buf, 80), 50);
    EXPECT_EQ(buf[0], 100);
    EXPECT_EQ(buf[49], 149);
    EXPECT_EQ(read_stream_byte(s), -1);
    EXPECT_NE(stream_at_end(s), 0);
    // A seek answers with the position before it. The stream stands at 50 after the read, 60 is
    // cut back to 50, and one byte before the end is then position 49, where the container holds
    // 149.
    EXPECT_EQ(seek_stream(s, 60, STREAM_SEEK_BEGINNING), 50);
    EXPECT_EQ(seek_stream(s, -1, STREAM_SEEK_END), 50); // clamped to the region before
    EXPECT_EQ(read_stream_byte(s), 149);
    EXPECT_EQ(write_stream(s, "x", 1), 0);
    close_stream(s);
    // A region can't be opened for writing at all, not even in the mode that keeps existing data,
    // because a write would change the container.
    EXPECT_EQ(open_stream(name, STREAM_WRITE, nullptr), nullptr);
    EXPECT_EQ(open_stream(name, STREAM_READWRITE, nullptr), nullptr);
    EXPECT_EQ(get("applet.qma"), container);
}

TEST_F(Streams, MemoryDescriptorsOpenOnlyWhenRegisteredAtTheirAddress) {
    const char block[] = "0123456789";
    qmMemoryName d;
    ASSERT_EQ(make_memory_name(&d, block, 10), 1);
    // The descriptor starts with its text, so its address can be passed wherever a file name is
    // expected.
    const char *name = reinterpret_cast<const char *>(&d);
    EXPECT_STREQ(name, ":::memory");
    for (int mode : {int(STREAM_WRITE), int(STREAM_READWRITE), STREAM_WRITE | STREAM_ADAPTERS})
        EXPECT_EQ(open_stream(name, mode, nullptr), nullptr) << mode;

    qmStream *s = open_stream(name, STREAM_READ, "plugin"); // memory needs no built-in reader
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(get_stream_size(s), 10);
    EXPECT_STREQ(s->memory->name, "Unnamed");
    // Each answer is the position before the seek: 0, then 3, then 10, then 0. The last valid seek
    // goes to 10 - 2 = 8. An unknown mode answers -1 and does not move, so the read that follows
    // finds "89".
    EXPECT_EQ(seek_stream(s, 3, STREAM_SEEK_BEGINNING), 0);
    EXPECT_EQ(seek_stream(s, 20, STREAM_SEEK_BEGINNING), 3); // clamped to the size
    EXPECT_EQ(seek_stream(s, -30, STREAM_SEEK_CURRENT), 10); // and to the start
    EXPECT_EQ(seek_stream(s, -2, STREAM_SEEK_END), 0);
    EXPECT_EQ(seek_stream(s, 0, 7), -1);
    EXPECT_EQ(read_all(s), "89");
    EXPECT_EQ(write_stream(s, "x", 1), 0);
    EXPECT_EQ(write_stream_byte(s, 'x'), 0);
    EXPECT_EQ(close_stream(s), 1);
    EXPECT_STREQ(block, "0123456789"); // never freed, never written

    // A script cannot forge one: the same bytes elsewhere, another id, a bare text, a stale descriptor.
    qmMemoryName copy = d;
    EXPECT_EQ(open_stream(reinterpret_cast<const char *>(&copy), STREAM_READ, nullptr), nullptr);
    // The id is checked along with the address: one changed field closes the name, and the next
    // step restores it so that the later refusals have a different cause.
    d.id++;
    EXPECT_EQ(open_stream(name, STREAM_READ, nullptr), nullptr);
    d.id--;
    std::string bare = ":::memory";
    EXPECT_EQ(open_stream(bare.c_str(), STREAM_READ, nullptr), nullptr);
    // The descriptor still stands in memory with its contents, yet its name no longer opens once
    // it is released.
    release_memory_name(&d);
    EXPECT_EQ(open_stream(name, STREAM_READ, nullptr), nullptr);
    // A null block is accepted only together with size 0; with a size of 4 there would be nothing
    // to read from.
    EXPECT_EQ(make_memory_name(&d, nullptr, 4), 0);
    ASSERT_EQ(make_memory_name(&d, nullptr, 0), 1); // an empty block
    s = open_stream(name, STREAM_READ, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(read_stream_byte(s), -1);
    close_stream(s);
    // The descriptor is a local variable, so it has to be released before its address goes out of
    // use.
    release_memory_name(&d);
}

TEST_F(Streams, VirtualFilesInMemoryGrowAndKeepTheirOwnersRules) {
    qmVirtualFile *vf;
    const std::string name = define("", 1, 7, &vf);
    EXPECT_EQ(name, ":::chunkS7:0*x.txt?unused");
    qmStream *s = open_stream(name.c_str(), STREAM_WRITE, nullptr);
    ASSERT_NE(s, nullptr);
    std::string data(70000, 'a');
    // The letters repeat every 23 bytes. As 23 does not divide the block size, data moved by a
    // wrong amount while the file grows would not match.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = char('a' + i % 23);
    EXPECT_EQ(write_stream(s, data.data(), int64_t(data.size())), 70000);
    // 70000 bytes do not fit into the first 65536, and the capacity has doubled once to 131072.
    // The size counts only what was written.
    EXPECT_EQ(vf->capacity, 131072);
    EXPECT_EQ(vf->size, 70000);
    // Writing inside the file replaces a byte and leaves the size alone, so the expected text
    // changes at index 10 only.
    EXPECT_EQ(seek_stream(s, 10, STREAM_SEEK_BEGINNING), 70000);
    EXPECT_EQ(write_stream_byte(s, 'Z'), 1);
    close_stream(s);
    data[10] = 'Z';

    s = open_stream(name.c_str(), STREAM_READ, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(get_stream_size(s), 70000);
    EXPECT_EQ(read_all(s), data);
    EXPECT_EQ(write_stream(s, "x", 1), 0); // opened for reading
    close_stream(s);

    // Read-write keeps the data; write replaces it.
    s = open_stream(name.c_str(), STREAM_READWRITE, nullptr);
    ASSERT_NE(s, nullptr);
    // Two bytes overwrite "ab" at the start and the old "c" follows them, so the size stays 70000.
    // The write mode below starts from nothing and leaves just 3 bytes.
    EXPECT_EQ(write_stream(s, "AB", 2), 2);
    close_stream(s);
    EXPECT_EQ(vf->size, 70000);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(vf->data), 3), "ABc");
    s = open_stream(name.c_str(), STREAM_WRITE, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(write_stream_text(s, "abc"), 3);
    close_stream(s);
    EXPECT_EQ(vf->size, 3);

    // A record that holds the script's own string is read-only.
    const std::string ro = define("abc", 0, 8);
    EXPECT_EQ(open_stream(ro.c_str(), STREAM_WRITE, nullptr), nullptr);
    EXPECT_EQ(open_stream(ro.c_str(), STREAM_READWRITE, nullptr), nullptr);
    s = open_stream(ro.c_str(), STREAM_READ, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(read_all(s), "abc");
    close_stream(s);

    // Once undefined, its name leads nowhere; so does a reference never defined.
    EXPECT_EQ(virtual_file_remove(files.back()), 1);
    EXPECT_EQ(virtual_file_remove(files.back()), 0);
    EXPECT_EQ(open_stream(ro.c_str(), STREAM_READ, nullptr), nullptr);
    EXPECT_EQ(open_stream(":::chunkS9:0*y?unused", STREAM_READ, nullptr), nullptr);
    EXPECT_EQ(is_virtual_file(vf), 1);
    EXPECT_EQ(is_virtual_file(files.back()), 0);
    EXPECT_EQ(find_virtual_file(7), vf);
}

// --- virtual names ---

TEST_F(Streams, VirtualNamesAreSplitStrictly) {
    // Gives reference 5 a file of five bytes, which the names with S5 below resolve to.
    define("hello", 0, 5);
    // Numbers need at least one digit, nothing but digits, and must fit 32 bits: 4294967295 is
    // taken and 4294967296 refused. The first question mark divides the embedded name from the
    // path, so later ones belong to the path. The extension starts at the last dot of the last
    // piece. An S name takes its size from the record, so the 999 is ignored.
    const struct {
        const char *name;
        int ok;
        unsigned offset, size;
        const char *embedded, *path, *extension;
    } cases[] = {
        {":::chunk100:50*dir.d/logo.PNG?/a/b.qma", 1, 100, 50, "dir.d/logo.PNG", "/a/b.qma", ".PNG"},
        {":::chunk0:4294967295*a?p?q", 1, 0, 4294967295u, "a", "p?q", ""},
        {":::chunk7:8", 1, 7, 8, "", "", ""},
        {":::chunk7:8*noquery", 1, 7, 8, "noquery", "", ""},
        {":::chunk7:8*archive.tar.gz?", 1, 7, 8, "archive.tar.gz", "", ".gz"},
        {":::chunkS5:999*s.txt?unused", 1, 0, 5, "s.txt", "", ".txt"}, // the record's size
        {":::chunkS6:0*s.txt?unused", 0, 0, 0, "", "", ""},            // no such record
        {":::chunkS-5:0*s?unused", 0, 0, 0, "", "", ""},
        {":::chunkS99999999999:0*s?unused", 0, 0, 0, "", "", ""},
        {":::chunk4294967296:1*a?p", 0, 0, 0, "", "", ""},
        {":::chunk1:4294967296*a?p", 0, 0, 0, "", "", ""},
        {":::chunk", 0, 0, 0, "", "", ""},
        {":::chunk:1*a?p", 0, 0, 0, "", "", ""},
        {":::chunk1*a?p", 0, 0, 0, "", "", ""},
        {":::chunk1:*a?p", 0, 0, 0, "", "", ""},
        {":::chunk1:2x*a?p", 0, 0, 0, "", "", ""},
        {":::chunkx1:2*a?p", 0, 0, 0, "", "", ""},
        {"::chunk1:2*a?p", 0, 0, 0, "", "", ""},
        {"plain.txt", 0, 0, 0, "", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The odd starting values would fail the comparison if a successful split left an output
        // unwritten.
        unsigned offset = 1234, size = 1234;
        char embedded[64], path[64], extension[16];
        // This pointer is deliberately not null and not a virtual file. Only a call that stores
        // its own answer can pass the check for null after a plain region name.
        qmVirtualFile *vf = reinterpret_cast<qmVirtualFile *>(this);
        const int ok = parse_chunk_name(c.name, &offset, &size, embedded, sizeof embedded, path, sizeof path,
                                        extension, sizeof extension, &vf);
        EXPECT_EQ(ok, c.ok);
        if (!ok) continue;
        EXPECT_EQ(offset, c.offset);
        EXPECT_EQ(size, c.size);
        EXPECT_STREQ(embedded, c.embedded);
        EXPECT_STREQ(path, c.path);
        EXPECT_STREQ(extension, c.extension);
        // The prefix is eight characters long, so index 8 is the first one behind it, and an S
        // there marks a file in memory.
        EXPECT_EQ(vf != nullptr, c.name[8] == 'S');
    }
    // Every output is optional; one that does not fit fails the split.
    EXPECT_EQ(parse_chunk_name(":::chunk1:2*name?path", nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, 0,
                               nullptr),
              1);
    // Four bytes hold three letters and the NUL. "name" and "path" are one too long and fail the
    // whole split, while "abc" and "pat" just fit. The outputs may share a buffer here because
    // only the result is checked.
    char small[4];
    EXPECT_EQ(
        parse_chunk_name(":::chunk1:2*name?p", nullptr, nullptr, small, 4, nullptr, 0, nullptr, 0, nullptr),
        0);
    EXPECT_EQ(
        parse_chunk_name(":::chunk1:2*abc?path", nullptr, nullptr, small, 4, small, 4, nullptr, 0, nullptr),
        0);
    EXPECT_EQ(
        parse_chunk_name(":::chunk1:2*abc?pat", nullptr, nullptr, small, 4, small, 4, nullptr, 0, nullptr),
        1);

    char buf[64];
    EXPECT_EQ(make_chunk_name("a?b", buf, sizeof buf, 0, 1, 0, "p"), 0); // would split early
    EXPECT_EQ(make_chunk_name("a", buf, sizeof buf, 1, 1, -1, "p"), 0);  // past 4 GiB
    // Of the negative first numbers, -1 selects the form for files in memory; -2 is refused.
    EXPECT_EQ(make_chunk_name("a", buf, sizeof buf, -2, 1, 0, "p"), 0);
    // The name has 20 characters and needs 21 bytes with its NUL. One byte less fails and leaves
    // an empty string, so a cut name that might lead to another region is never left behind.
    EXPECT_EQ(make_chunk_name("a", buf, 20, 10, 20, 0, "path"), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(make_chunk_name("a", buf, 21, 10, 20, 0, "path"), 1);
    EXPECT_STREQ(buf, ":::chunk10:20*a?path");
    EXPECT_EQ(is_chunk_name(buf), 1);
    EXPECT_EQ(is_chunk_name(":::chun"), 0);
}

TEST_F(Streams, MessagesShowTheEmbeddedFilesOwnName) {
    qmMemoryName d;
    ASSERT_EQ(make_memory_name(&d, "x", 1), 1);
    // Only the last piece of the embedded name is shown, after a slash or a backslash. A region
    // without an embedded name and an ordinary path come back as they are, and a memory descriptor
    // shows its stored name.
    const struct {
        const char *name, *shown;
    } cases[] = {
        {":::chunk10:20*gfx/logo.png?/home/u/applet.qma", "logo.png"},
        {":::chunkS4:0*data\\x.txt?unused", "x.txt"},
        {":::chunk10:20", ":::chunk10:20"},
        {":::chunk1:2*no-query", "no-query"},
        {reinterpret_cast<const char *>(&d), "Unnamed"},
        {"/plain/path.txt", "/plain/path.txt"},
    };
    for (const auto &c : cases) {
        char buf[64];
        EXPECT_STREQ(virtual_name_shown(c.name, buf, sizeof buf), c.shown);
    }
    char tiny[4];
    // For display a long name is cut to fit, three letters and the NUL, where the split of the
    // same name would fail.
    EXPECT_STREQ(virtual_name_shown(":::chunk1:2*abcdef?p", tiny, sizeof tiny), "abc");
    release_memory_name(&d);
}

TEST_F(Streams, LinkedFilesAndFontsBecomeRegionsOfTheirContainer) {
    // The records start zeroed: an empty path means the container given at registration, and a
    // null next ends the chain.
    qmLinkedFile logo{}, other{}, ttf{}, topaz{};
    std::strcpy(logo.name, "Gfx\\Logo.png");
    logo.offset = 100;
    logo.size = 30;
    std::strcpy(other.name, "data.bin");
    std::strcpy(other.path, "/elsewhere/pack.dat");
    other.offset = 1;
    other.size = 2;
    std::strcpy(ttf.name, "Arial.ttf");
    ttf.offset = 7;
    ttf.size = 8;
    std::strcpy(topaz.name, "::font:Topaz");
    topaz.offset = 9;
    topaz.size = 10;
    logo.next = &other;
    other.next = &ttf;
    // Files and fonts are separate lists. The 5000 is added to the offset of each record, so 100
    // becomes 5100; this also holds for data.bin, which names a container of its own. The path
    // given here serves the records without one.
    set_linked_files(&logo, &topaz, 5000, "/apps/game.qma");

    // Names match without regard to case, and a slash equals a backslash, but the result carries
    // the spelling of the record. A font is found with or without ".font" and loses its "::font:"
    // prefix. as_font is 1 only for a hit in the font list, so Arial.ttf gives 0 either way. A
    // name that matches nothing comes back unchanged.
    const struct {
        const char *name;
        int font;
        const char *result;
        int as_font;
    } cases[] = {
        {"gfx/logo.PNG", 0, ":::chunk5100:30*Gfx\\Logo.png?/apps/game.qma", 0},
        {"data.bin", 0, ":::chunk5001:2*data.bin?/elsewhere/pack.dat", 0},
        {"Topaz.font", 1, ":::chunk5009:10*Topaz?/apps/game.qma", 1},
        {"topaz", 1, ":::chunk5009:10*Topaz?/apps/game.qma", 1},
        {"Arial.ttf", 1, ":::chunk5007:8*Arial.ttf?/apps/game.qma", 0},
        {"Arial.ttf", 0, ":::chunk5007:8*Arial.ttf?/apps/game.qma", 0},
        {"Topaz.font", 0, "Topaz.font", 0}, // fonts only when a font is asked for
        {"data.bin", 1, "data.bin", 0},     // and then only fonts, unless .ttf/.otf
        {"::font:Topaz", 0, "::font:Topaz", 0},
        {"missing.png", 0, "missing.png", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Starting at -1 shows that the flag is written even when the answer is 0.
        int as_font = -1;
        EXPECT_STREQ(redirect_linked_file(nullptr, c.name, c.font, &as_font), c.result);
        EXPECT_EQ(as_font, c.as_font);
    }
    // A container path as long as the system takes is named whole.
    std::memset(logo.path, 'p', sizeof logo.path - 1);
    logo.path[sizeof logo.path - 1] = 0;
    EXPECT_EQ(redirect_linked_file(nullptr, "gfx/logo.png", 0, nullptr),
              ":::chunk5100:30*Gfx\\Logo.png?" + std::string(logo.path));

    // The command interface's readers reach it once the layer starts.
    int as_font = -1;
    EXPECT_STREQ(command_redirect_linked_file(nullptr, "data.bin", 0, &as_font), "data.bin");
    streams_init();
    EXPECT_STREQ(command_redirect_linked_file(nullptr, "data.bin", 0, &as_font),
                 ":::chunk5001:2*data.bin?/elsewhere/pack.dat");
    // The reset also takes the connection away, and the command interface hands the name back
    // unchanged again.
    streams_reset();
    EXPECT_STREQ(command_redirect_linked_file(nullptr, "data.bin", 0, &as_font), "data.bin");
}

// --- file adapters ---

struct FakeFile {
    std::string data;
    int64_t pos = 0;
    // Counts the bytes of block reads only; single bytes go through getc and do not show here.
    int64_t bytes_read = 0;
    // Counts the seeks that reach the adapter, which tells a refusal by the stream layer from one
    // by the adapter.
    int seeks = 0;
    bool tell_size = true;
};
struct FakeAdapter {
    // The pointers stay in this list after a close has deleted their files, so an entry may be
    // used only while its stream is open.
    std::vector<FakeFile *> open;
    std::vector<std::vector<qmTagItem>> tags;
    std::vector<std::string> names;
    std::string region_path; // the tags point into the opener's frame: kept while FOpen runs
    std::vector<int> modes;
    int flags = 0;
} fake;
// A handle with a recognisable address for the layer to pass back; the calls below ignore it and
// work on the shared record.
pluginhandleinfo *const FAKE = reinterpret_cast<pluginhandleinfo *>(&fake);

FakeFile *ff(void *h) {
    return static_cast<FakeFile *>(h);
}

void install_fake_adapter() {
    stream_adapter_calls.open = [](const char *, const char *name, int mode, const qmTagItem *tags, int,
                                   void **handle) -> pluginhandleinfo * {
        // The name and mode are noted before the adapter decides, so files it declines are counted
        // too.
        fake.names.push_back(name);
        fake.modes.push_back(mode);
        std::vector<qmTagItem> list;
        // A tag of zero ends the list and is not copied, so the stored size is the number of real
        // tags.
        for (const qmTagItem *t = tags; t->tag; t++) {
            list.push_back(*t);
            if (t->tag == STREAMTAG_PATH) fake.region_path = reinterpret_cast<const char *>(t->value);
        }
        fake.tags.push_back(list);
        // Declining a name lets the layer go on to its built-in reader. For an accepted name the
        // first tag holds the address of an integer, where the adapter leaves its flags.
        if (std::strncmp(name, "fake:", 5) != 0) return nullptr;
        *reinterpret_cast<int *>(tags[0].value) = fake.flags;
        auto *f = new FakeFile;
        // The content is 5000 bytes that count up to 250 and start again, so a byte near the start
        // equals its offset.
        for (int i = 0; i < 5000; i++)
            f->data += char(i % 251);
        f->tell_size = std::strcmp(name, "fake:nosize") != 0;
        fake.open.push_back(f);
        *handle = f;
        return FAKE;
    };
    stream_adapter_calls.close = [](pluginhandleinfo *, void *h) {
        delete ff(h);
        // An unusual answer, so the test can see that close_stream passes on the adapter's own
        // result.
        return 7;
    };
    stream_adapter_calls.read = [](pluginhandleinfo *, void *h, void *buf, int64_t n) -> int64_t {
        FakeFile *f = ff(h);
        // A request that goes beyond the data gets what is left. Such a short read is how the end
        // is recognised when the size is unknown.
        const int64_t got = std::min<int64_t>(n, int64_t(f->data.size()) - f->pos);
        std::memcpy(buf, f->data.data() + f->pos, size_t(got));
        f->pos += got;
        f->bytes_read += got;
        return got;
    };
    stream_adapter_calls.getc = [](pluginhandleinfo *, void *h) {
        FakeFile *f = ff(h);
        // The cast to an unsigned byte keeps values from 128 up positive, so none of them can be
        // taken for the -1 that means the end.
        return f->pos < int64_t(f->data.size()) ? int(uint8_t(f->data[size_t(f->pos++)])) : -1;
    };
    // The answer is the position before the move, as the stream layer itself answers. A seek from
    // the end is not carried out and leaves the position alone.
    stream_adapter_calls.seek = [](pluginhandleinfo *, void *h, int64_t offset, int mode) -> int64_t {
        FakeFile *f = ff(h);
        f->seeks++;
        const int64_t previous = f->pos;
        if (mode == STREAM_SEEK_BEGINNING) f->pos = offset;
        if (mode == STREAM_SEEK_CURRENT) f->pos += offset;
        return previous;
    };
    stream_adapter_calls.eof = [](pluginhandleinfo *, void *h) {
        return int(ff(h)->pos >= int64_t(ff(h)->data.size()));
    };
    stream_adapter_calls.stat = [](pluginhandleinfo *, void *h, qmFileInfo *info) {
        // Answering 0 tells the layer that the size is not known, which "fake:nosize" uses to
        // reach the code for such streams.
        if (!ff(h)->tell_size) return 0;
        info->size = int64_t(ff(h)->data.size());
        return 1;
    };
    stream_adapter_calls.module_name = [](pluginhandleinfo *) { return "fakefs"; };
}

TEST_F(Streams, AdapterStreamsThatCannotSeekEmulateItByReading) {
    // Assigning a new record clears the lists and counters but keeps the address, so the handle
    // made from it stays valid.
    fake = FakeAdapter{};
    install_fake_adapter();
    fake.flags = STREAM_ADAPTER_NOSEEK;
    qmStream *s = open_stream("fake:a", STREAM_READ | STREAM_ADAPTERS | STREAM_EMULATE_SEEK, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(fake.modes.back(), int(ADAPTER_MODE_READ) | STREAM_EMULATE_SEEK);
    EXPECT_STREQ(stream_adapter_name(s), "fakefs");
    EXPECT_EQ(stream_is_noseek(s), 1);
    FakeFile *f = fake.open.back();
    // Moving forward is done by reading and dropping 1000 bytes, which the adapter's counter
    // confirms. Going back to 10 rewinds to the start and reads 10 more, so the count reaches 1010
    // and the next byte is the one with value 10.
    EXPECT_EQ(seek_stream(s, 1000, STREAM_SEEK_CURRENT), 0);
    EXPECT_EQ(f->bytes_read, 1000);
    EXPECT_EQ(f->pos, 1000);
    EXPECT_EQ(seek_stream(s, 10, STREAM_SEEK_BEGINNING), 1000);
    EXPECT_EQ(f->bytes_read, 1010); // rewound, then 10 bytes read
    EXPECT_EQ(read_stream_byte(s), 10);
    // A seek from the end can't be emulated by reading here. After the single byte the position is
    // 11, so 100 back would be before the start, and 9000 is more than the 5000 bytes there are.
    EXPECT_EQ(seek_stream(s, -5, STREAM_SEEK_END), -1);
    EXPECT_EQ(seek_stream(s, -100, STREAM_SEEK_CURRENT), -1);   // before the start
    EXPECT_EQ(seek_stream(s, 9000, STREAM_SEEK_BEGINNING), -1); // past the end: a short read
    EXPECT_EQ(close_stream(s), 7);

    // Without emulation only staying put and rewinding reach the adapter.
    s = open_stream("fake:b", STREAM_READ | STREAM_ADAPTERS, nullptr);
    ASSERT_NE(s, nullptr);
    f = fake.open.back();
    EXPECT_EQ(seek_stream(s, 0, STREAM_SEEK_CURRENT), 0);
    EXPECT_EQ(seek_stream(s, 0, STREAM_SEEK_BEGINNING), 0);
    EXPECT_EQ(f->seeks, 2);
    // The count stays at 2, so the layer itself refuses this seek and the adapter is not asked.
    EXPECT_EQ(seek_stream(s, 5, STREAM_SEEK_BEGINNING), -1);
    EXPECT_EQ(f->seeks, 2);
    close_stream(s);

    // Adapters are asked only with the mode bit, and see what is behind a virtual name.
    EXPECT_EQ(open_stream("fake:c", STREAM_READ, nullptr), nullptr);
    const size_t asked = fake.names.size();
    put("c.bin", "c");
    char region[VIRTUAL_NAME_SIZE];
    make_chunk_name("inner.bin", region, sizeof region, 0, 1, 0, path("c.bin").c_str());
    s = open_stream(region, STREAM_READ | STREAM_ADAPTERS, nullptr);
    ASSERT_NE(s, nullptr);
    close_stream(s);
    // One more name was noted, so the adapter was asked once. It saw the embedded name, with the
    // container's path in a tag, and declined; the stream then came from the built-in reader.
    ASSERT_EQ(fake.names.size(), asked + 1);
    EXPECT_EQ(fake.names.back(), "inner.bin");
    ASSERT_EQ(fake.tags.back().size(), 4u);
    EXPECT_EQ(fake.tags.back()[1].tag, STREAMTAG_PATH);
    EXPECT_EQ(fake.region_path, path("c.bin"));
    EXPECT_EQ(fake.tags.back()[3].value, 1);
    const std::string vname = define("abc", 1, 3);
    s = open_stream(vname.c_str(), STREAM_WRITE | STREAM_ADAPTERS, nullptr);
    ASSERT_NE(s, nullptr);
    close_stream(s);
    EXPECT_EQ(fake.modes.back(), ADAPTER_MODE_WRITE);
    // A file in memory has no container on disk, so the adapter gets a tag for its data in place
    // of a path.
    EXPECT_EQ(fake.tags.back()[1].tag, STREAMTAG_DATA);
    EXPECT_EQ(fake.tags.back()[2].value, 3);
}

// --- fixed-width values ---

TEST_F(Streams, FixedWidthValuesInBothOrders) {
    const std::string bytes("\x12\x34\x56\x78\xFE\xDC", 6);
    // Missing bytes at the end count as 0xFF: from offset 4 the 32-bit read finds FE DC and
    // becomes 0xFEDCFFFF. The signed forms subtract 65536 from values with the top bit set: 0xFEDC
    // is 65244 and gives -292, and in the other order 0xDCFE is 56574 and gives -8962.
    const struct {
        const char *what;
        int skip;
        int64_t value;
    } cases[] = {
        {"be32", 0, 0x12345678}, {"le32", 0, 0x78563412}, {"be16", 4, 0xFEDC},
        {"be16s", 4, -292},      {"le16s", 4, -8962},     {"be32", 4, 0xFEDCFFFF}, // ends inside
        {"le32", 5, 0xFFFFFFDC}, {"be16", 6, 0xFFFF},     {"le16s", 6, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(c.skip));
        const std::string name = define(bytes, 0, 100);
        qmStream *s = open_stream(name.c_str(), STREAM_READ, nullptr);
        ASSERT_NE(s, nullptr);
        seek_stream(s, c.skip, STREAM_SEEK_BEGINNING);
        const std::string w = c.what;
        // The 32-bit results are widened so that a value such as 0xFFFFFFDC stays positive next to
        // the signed 16-bit ones.
        const int64_t v = w == "be32"    ? int64_t(read_stream_be32(s))
                          : w == "le32"  ? int64_t(read_stream_le32(s))
                          : w == "be16"  ? read_stream_be16(s)
                          : w == "be16s" ? read_stream_be16s(s)
                                         : read_stream_le16s(s);
        EXPECT_EQ(v, c.value);
        close_stream(s);
        // The reference 100 is used again in the next round, so the old file has to be
        // unregistered before another takes the number.
        virtual_file_remove(files.back());
    }
    const std::string name = define("", 1, 101);
    qmStream *s = open_stream(name.c_str(), STREAM_WRITE, nullptr);
    ASSERT_NE(s, nullptr);
    write_stream_be32(s, 0x12345678);
    write_stream_le32(s, 0x12345678);
    // Only the low 16 bits are written: 0x1ABCD gives AB CD in one order and CD AB in the other.
    // Together with the two 32-bit values that makes 12 bytes.
    write_stream_be16(s, 0x1ABCD);
    write_stream_le16(s, 0x1ABCD);
    close_stream(s);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(files.back()->data), size_t(files.back()->size)),
              std::string("\x12\x34\x56\x78\x78\x56\x34\x12\xAB\xCD\xCD\xAB", 12));
}

// --- whole files ---

TEST_F(Streams, CopyAndLoadFilesOfKnownSize) {
    std::string data(40000, 0);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = char(i * 7);
    put("src.bin", data);
    EXPECT_EQ(copy_file(path("src.bin").c_str(), nullptr, path("dst.bin").c_str(), nullptr), 0);
    EXPECT_EQ(get("dst.bin"), data);

    void *block = nullptr;
    int length = -1;
    EXPECT_EQ(load_file(path("src.bin").c_str(), nullptr, nullptr, &block, &length, 1, 3), 0);
    ASSERT_EQ(length, 40000);
    EXPECT_EQ(std::memcmp(block, data.data(), data.size()), 0);
    qmos_free(block);

    // A given stream is rewound and stays open.
    qmStream *s = open_stream(path("src.bin").c_str(), STREAM_READ, nullptr);
    ASSERT_NE(s, nullptr);
    // One byte is read first, so the stream stands at 1 and a copy that did not rewind would lack
    // its first byte. The copy then leaves it at the end, and the load has to rewind once more.
    read_stream_byte(s);
    EXPECT_EQ(copy_file(nullptr, nullptr, path("dst2.bin").c_str(), s), 0);
    EXPECT_EQ(get("dst2.bin"), data);
    EXPECT_EQ(load_file(nullptr, nullptr, s, &block, &length, 0, 0), 0);
    EXPECT_EQ(length, 40000);
    qmos_free(block);
    close_stream(s);

    // An empty file loads as an empty block, not as a failure.
    put("empty", "");
    // The pointer is cleared so that a block from the call before can't pass for the result. The
    // new block must be released even though its length is 0.
    block = nullptr;
    EXPECT_EQ(load_file(path("empty").c_str(), nullptr, nullptr, &block, &length, 0, 0), 0);
    EXPECT_EQ(length, 0);
    EXPECT_NE(block, nullptr);
    qmos_free(block);

    // Virtual files load and copy like files.
    const std::string vname = define("virtual", 0, 3);
    EXPECT_EQ(copy_file(vname.c_str(), nullptr, path("v.txt").c_str(), nullptr), 0);
    EXPECT_EQ(get("v.txt"), "virtual");

    // Errors name the file that failed.
    EXPECT_EQ(copy_file(path("missing").c_str(), nullptr, path("x").c_str(), nullptr), ERR_READFILE);
    EXPECT_EQ(std::string(get_error_string()), path("missing"));
    EXPECT_EQ(copy_file(path("src.bin").c_str(), nullptr, path("no/dir/x").c_str(), nullptr), ERR_WRITEFILE);
    EXPECT_EQ(std::string(get_error_string()), path("no/dir/x"));
    EXPECT_EQ(load_file(path("missing").c_str(), nullptr, nullptr, &block, &length, 1, 0), ERR_READFILE);
    // Copying a file onto itself would truncate it first.
    EXPECT_EQ(copy_file(path("src.bin").c_str(), nullptr, path("./src.bin").c_str(), nullptr), ERR_WRITEFILE);
    // The two names differ as text but lead to one file, so comparing strings would not notice it.
    // The source must still have all its bytes after the refusal.
    EXPECT_EQ(get("src.bin"), data);
}

TEST_F(Streams, CopyAndLoadFilesOfUnknownSizeThroughAFifo) {
    const std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string sent;
    for (int i = 0; i < 100000; i++)
        sent += char('a' + i % 26);
    // Opening a FIFO waits until its other end is opened, so the writer needs a thread of its own.
    // 100000 bytes also exceed what a Linux pipe holds by default, which means both sides have to
    // run at once. The pieces are 7000 bytes, the last one 2000, and closing the stream tells the
    // reader that the data has ended.
    auto feed = [&] {
        return std::thread([&] {
            qmStream *w = open_stream(fifo.c_str(), STREAM_WRITE, nullptr);
            if (!w) return;
            for (size_t at = 0; at < sent.size(); at += 7000)
                write_stream(w, sent.data() + at, int64_t(std::min<size_t>(7000, sent.size() - at)));
            close_stream(w);
        });
    };

    std::thread writer = feed();
    EXPECT_EQ(copy_file(fifo.c_str(), nullptr, path("copy").c_str(), nullptr), 0);
    // The thread is joined before the results are checked, because a std::thread destroyed while
    // still joinable ends the program.
    writer.join();
    EXPECT_EQ(get("copy"), sent);

    // What has been read from a FIFO is gone, so every further reader needs a new writer.
    writer = feed();
    void *block = nullptr;
    int length = -1;
    EXPECT_EQ(load_file(fifo.c_str(), nullptr, nullptr, &block, &length, 1, 5), 0);
    writer.join();
    ASSERT_EQ(length, int(sent.size()));
    EXPECT_EQ(std::memcmp(block, sent.data(), sent.size()), 0);
    qmos_free(block);

    // A pipe already read from cannot be rewound: refusing keeps a copy from silently losing its start.
    writer = feed();
    qmStream *s = open_stream(fifo.c_str(), STREAM_READ, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(get_stream_size(s), -1);
    EXPECT_EQ(read_stream_byte(s), 'a');
    EXPECT_EQ(copy_file(nullptr, nullptr, path("partial").c_str(), s), ERR_READ);
    EXPECT_EQ(load_file(nullptr, nullptr, s, &block, &length, 0, 0), ERR_READ);
    // The refused calls leave most of the data unread. Draining the pipe lets the writer finish;
    // otherwise it would stay blocked in a write or lose its reader, and the join could not
    // complete normally.
    read_all(s);
    close_stream(s);
    writer.join();

    // An adapter that cannot tell the size is copied until its first short read.
    fake = FakeAdapter{};
    install_fake_adapter();
    EXPECT_EQ(copy_file("fake:nosize", nullptr, path("adapted").c_str(), nullptr), 0);
    EXPECT_EQ(get("adapted").size(), 5000u);
    EXPECT_EQ(load_file("fake:nosize", nullptr, nullptr, &block, &length, 1, 0), 0);
    EXPECT_EQ(length, 5000);
    qmos_free(block);
}

TEST_F(Streams, ProbingAndTemporaryNames) {
    put("here.txt", "x");
    int not_plain = -1;
    // The flag tells an ordinary file, 0, from a name that leads into a container or memory, 1. It
    // starts at -1 so that the first answer is seen to be written.
    EXPECT_EQ(probe_file(path("here.txt").c_str(), nullptr, &not_plain), 0);
    EXPECT_EQ(not_plain, 0);
    EXPECT_EQ(probe_file(":::chunk0:1*a?/nowhere", nullptr, &not_plain), 0); // accepted unopened
    EXPECT_EQ(not_plain, 1);
    const std::string vname = define("v", 0, 3);
    qmMemoryName d;
    ASSERT_EQ(make_memory_name(&d, "m", 1), 1);
    EXPECT_EQ(probe_file(reinterpret_cast<const char *>(&d), nullptr, &not_plain), 0);
    EXPECT_EQ(not_plain, 1);
    release_memory_name(&d);
    EXPECT_EQ(probe_file(path("gone").c_str(), nullptr, &not_plain), ERR_READFILE);
    EXPECT_EQ(std::string(get_error_string()), path("gone"));
    EXPECT_EQ(file_readable(path("here.txt").c_str(), nullptr), 1);
    EXPECT_EQ(file_readable(vname.c_str(), nullptr), 1);
    EXPECT_EQ(file_readable(path("gone").c_str(), nullptr), 0);

    // Temporary names are made in the test's own directory, so their beginning is known. The
    // setting holds for the whole process and is taken back at the end.
    qmos_set_temp_dir(dir.c_str());
    // The extension comes from the embedded name, not from the container, and keeps its case. A
    // dot in a folder name does not count, whether a slash or a backslash follows it.
    const struct {
        const char *name, *extension;
    } cases[] = {
        {":::chunk0:1*gfx/logo.png?/a.qma", ".png"},
        {"/x/archive.d/file", ""},
        {"song.Mod", ".Mod"},
        {"noext", ""},
        {"C:\\dir.x\\file.txt", ".txt"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        char buf[PATH_MAX];
        ASSERT_EQ(make_temp_name_like(buf, sizeof buf, c.name), 1);
        const std::string got = buf, ext = c.extension;
        // The new name lies directly in the temporary directory: it starts with that path and has
        // no further slash, so no folders of the source name are carried over.
        EXPECT_EQ(got.compare(0, dir.size() + 1, dir + "/"), 0);
        EXPECT_EQ(got.find('/', dir.size() + 1), std::string::npos);
        EXPECT_EQ(got.substr(got.size() - ext.size()), ext);
        struct stat st;
        EXPECT_NE(stat(buf, &st), 0); // the made file is gone again
    }
    // Eight bytes can't hold the directory and a name. The call fails and leaves an empty string,
    // not a cut path.
    char tiny[8];
    EXPECT_EQ(make_temp_name_like(tiny, sizeof tiny, "a.png"), 0);
    EXPECT_STREQ(tiny, "");
    qmos_set_temp_dir(nullptr);
}

} // namespace
