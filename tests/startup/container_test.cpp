// The applet container: every chunk kind written by the builder and read back by the loader, malformed
// containers with the codes they fail with (cut at every byte, too), plain, packed and appended applets
// through load_applet, the header pre-read, the plug-in chunk of linked programs and the marker.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errarg.h"
#include "harness/harness.h"
#include "os/qmos.h"
#include "os/qmos_files.h"
#include "os/qmos_locale.h"
#include "qmapplet/qmapplet.h"
#include "qmasm/qmasm.h"
#include "runtime/attributes.h"
#include "runtime/errors.h"
#include "runtime/streams.h"
#include "startup/container.h"
#include "startup/marker.h"
#include "startup/options.h"
#include "startup/packed.h"
#include "startup_util.h"

namespace fs = std::filesystem;
using qmapplet::Applet;
using qmapplet::Declared;

namespace {

// Container words are stored high byte first: be32(1000) gives the bytes 00 00 03 E8. The braces
// build the string from four chars, so zero bytes count like any other and the result is 4 bytes
// long for every value.
std::string be32(uint32_t v) {
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
// Keeps the low 16 bits of v, high byte first. It mostly serves as the length in front of a text,
// so be16(50) before "abc" promises 50 bytes where three follow.
std::string be16(int v) {
    return {char(v >> 8), char(v)};
}
// The length is passed because the fourth byte is zero: from the literal alone the string would
// end after "QMA" and every container built on it would lack a byte.
const std::string MAGIC("QMA\0", 4);

// Assembles a main that returns at once. The check is EXPECT and not ASSERT because ASSERT cannot
// be used in a function that returns a value; on failure the test is marked, the assembler's
// message printed, and an empty string returned.
std::string tiny_code() {
    std::string error;
    std::string code = qmapplet::assemble(".function main\n    RETURN r0, 1, 0\n.end\n", &error);
    EXPECT_FALSE(code.empty()) << error;
    return code;
}

// The least the loader accepts. A container with only a version chunk fails with
// ERR_UNEXPECTEDEOF, as the malformed cases show, so the code has to be there before a test adds
// the chunk it is about.
Applet minimal() {
    Applet a;
    a.code = tiny_code();
    return a;
}

using startup_test::slurp;
using startup_test::TempDir;

// Takes the names the loader hands out, such as an icon's path in app_icon_table, as well as real
// files. A name that does not open yields a text of its own, so the comparison in the test fails
// and shows the reason instead of the helper stopping.
std::string read_stream_all(const char *name) {
    qmStream *s = open_stream(name, STREAM_READ, nullptr);
    if (!s) return "<cannot open>";
    std::string out;
    char buf[4096];
    int64_t n;
    // Both 0 and a negative count end the loop, so a read error shows up as a text that is too
    // short. Contents above 4096 bytes, such as the icon of 5000, take more than one round.
    while ((n = read_stream(s, buf, sizeof buf)) > 0)
        out.append(buf, size_t(n));
    close_stream(s);
    return out;
}

// Kept outside the fixture because the hook is given nothing but the VM state. SetUp sets it back
// to 0, so a count holds for one SetUp at a time.
int legacy_calls = 0;
void count_legacy(qmVmState *) {
    legacy_calls++;
}

// Holds one applet and the startup state that a read fills. A test that reads more than one
// container calls TearDown and SetUp by hand in between; that renews the applet and the global
// state, but engine and tmp are members and last for the whole test, so labels or constants
// defined in the VM are not taken back by it.
class Container : public ::testing::Test {
  protected:
    qmh::Engine engine;
    qmAppletInfo applet{};
    qmStartupInfo startup{};
    TempDir tmp{"qmcontainer"};

    void SetUp() override {
        // The version is preset because the containers put together byte by byte below have no
        // version chunk, while record() lays its words out as 9.1 does.
        applet.major = 9;
        applet.minor = 1;
        reset_display_overrides();
        startup_state.applet_flags = 0;
        startup_state.appended_offset = 0;
        startup_state.linked = 0;
        free_app_icons();
        runtime_attrs.quiet = 1;
        option_switches.nochdir = 1;
        legacy_calls = 0;
        // Set again on each SetUp because TearDown empties container_services as a whole.
        container_services.enter_legacy_mode = count_legacy;
    }
    void TearDown() override {
        // The error reports and the file redirection hold pointers to the lists freed below, so
        // they are detached first. After load_applet, include_records() is the very list in
        // applet.includes.
        set_include_records(nullptr);
        set_linked_files(nullptr, nullptr, 0, "");
        qmos_free(applet.code);
        // The head moves on to the next object before the current one is released, because o->next
        // cannot be read afterwards. The two loops below follow the same order for the same
        // reason.
        while (qmDeclaredObject *o = applet.declared) {
            applet.declared = o->next;
            release_declared_object(o);
        }
        while (qmLinkedFile *f = applet.fonts) {
            applet.fonts = f->next;
            qmos_free(f);
        }
        while (qmIncludeRecord *r = applet.includes) {
            applet.includes = r->next;
            qmos_free(r);
        }
        // Clears the pointers just freed. Tests call TearDown themselves and the framework calls
        // it once more at the end, so a second run has to find empty lists.
        applet = qmAppletInfo{};
        startup = qmStartupInfo{};
        free_app_icons();
        container_services = {};
        option_switches.nochdir = 0;
        startup_state.appended_offset = 0;
        runtime_attrs.quiet = 0;
    }

    // Reads the bytes as a container file through read_applet_container; the reader may be told that
    // the file's size is unknown, as it is for a pipe.
    int read(const std::string &bytes, bool size_known = true, const std::string &name = "a.qma") {
        // Unless a name is given, each read uses the same a.qma in the fixture's folder, and tests
        // that check a stored path expect exactly that one. The file stays after the read, since
        // fonts, icons and embedded data are only noted by offset and size and fetched from it
        // later.
        const std::string path = tmp.file(name);
        EXPECT_TRUE(qmapplet::write_file(path, bytes));
        qmStream *s = open_stream(path.c_str(), STREAM_READ, nullptr);
        EXPECT_NE(s, nullptr);
        // EXPECT_NE marks the failure but does not leave the function, so the null stream is
        // turned away here. The -1 is then compared with the code the test expects.
        if (!s) return -1;
        // A size of -1 tells the loader that the length is unknown. It then cannot compare a
        // length found in the file with the file's size beforehand and has to notice the end while
        // reading.
        const qmContainerSource source{s, 0, size_known ? get_stream_size(s) : -1, path.c_str(), nullptr, 0};
        const int rc =
            read_applet_container(engine.state(), &source, &applet, &startup.keep_declared_displays);
        close_stream(s);
        return rc;
    }
    int read(const Applet &a) { return read(qmapplet::build(a)); }

    // Collects the list in its own order, which the tests take as the order of the records in the
    // file. The pointers still belong to applet and are gone after TearDown.
    std::vector<qmDeclaredObject *> declared() {
        std::vector<qmDeclaredObject *> v;
        for (qmDeclaredObject *o = applet.declared; o; o = o->next)
            v.push_back(o);
        return v;
    }
    // A declaration alone in an applet, read back.
    qmDeclaredObject *round_trip(const Declared &d, std::pair<int, int> version = {9, 1}) {
        // The declaration is the only one, so the list's head is the record asked for. The pointer
        // and its payload belong to applet: compare them before the next TearDown, and call
        // TearDown and SetUp before the next round trip. An older version makes the builder and
        // loader use that version's shorter layouts.
        Applet a = minimal();
        a.version = version;
        a.declared = {d};
        EXPECT_EQ(read(a), 0);
        EXPECT_EQ(declared().size(), 1u);
        return applet.declared;
    }
};

// --- malformed containers ---

struct Malformed {
    const char *name;
    // The whole file, magic included, so that cases can also spoil the magic itself.
    std::string bytes;
    int code;
};

// Adds nothing but the magic: no version and no code chunk. A case whose chunk should be read
// without trouble up to its own error adds the code itself where that matters.
std::string with_chunks(const std::string &chunks) {
    return MAGIC + chunks;
}

// A declaration record of version 9.1 with no name and no data: type, id, seven words, loader, adapter.
std::string record(int type, const std::string &payload, int32_t name_offset = 0, int32_t name_length = 0) {
    // A record without payload is 37 bytes: 1 for the type, 4 for the id, 28 for the seven words,
    // and 2 each for the empty loader and adapter. The name is not part of it: its offset counts
    // from the start of the container and may point anywhere in the file, which the tests use to
    // put names behind the code or outside the file.
    return std::string(1, char(type)) + be32(1) + be32(uint32_t(name_offset)) + be32(uint32_t(name_length)) +
           be32(0) + be32(0) + be32(0xFFFFFFFF) + be32(0) + be32(0) + be16(0) + be16(0) + payload;
}
std::string declare(int type, const std::string &payload, int32_t name_offset = 0, int32_t name_length = 0) {
    // Tag 2 and a count of one stand in front of the record, 5 bytes in all. Those are the 5 that
    // the tests add between the magic and the first record when they work out a name's offset.
    return "\x02" + be32(1) + record(type, payload, name_offset, name_length);
}

std::vector<Malformed> malformed_cases() {
    // A complete code chunk: tag 1, the size in four bytes, then the code. With it behind a bad
    // chunk, the error expected can only come from that chunk and not from code that is absent.
    const std::string code = "\x01" + be32(uint32_t(tiny_code().size())) + tiny_code();
    // Literals holding a zero byte are given their length, or they would end there. The title's
    // "\x0B" and "abc" are separate literals because a hex escape takes in all hex digits that
    // follow, a, b and c among them. The counts of 0x7FFFFFFF have no entries behind them, and the
    // expected code is the end of the file: the loader must find the data missing rather than fail
    // on the count's size.
    std::vector<Malformed> v = {
        {"nothing after the magic", MAGIC, ERR_UNEXPECTEDEOF},
        {"another magic", std::string("QMX\0", 4) + code, ERR_NOAPPLET},
        {"shorter than a magic", std::string("QM", 2), ERR_NOAPPLET},
        {"tag 37", with_chunks("\x25" + code), ERR_UNKNOWNSEC},
        {"tag 255", with_chunks("\xFF"), ERR_UNKNOWNSEC},
        {"version 9.2", with_chunks(std::string("\x0A\x09\x02", 3) + code), ERR_APPLETVERSION},
        {"version 10.0", with_chunks(std::string("\x0A\x0A\x00", 3) + code), ERR_APPLETVERSION},
        {"no code chunk", with_chunks(std::string("\x0A\x09\x01", 3)), ERR_UNEXPECTEDEOF},
        {"code longer than the file", with_chunks("\x01" + be32(100) + "abc"), ERR_READ},
        {"code of 4 GB", with_chunks("\x01" + be32(0xFFFFFFFF) + "abc"), ERR_READ},
        {"skip chunk past the end", with_chunks(std::string(1, '\0') + be32(1000) + "abc"),
         ERR_UNEXPECTEDEOF},
        {"title without its end",
         with_chunks("\x0B"
                     "abc"),
         ERR_UNEXPECTEDEOF},
        {"labels cut short", with_chunks("\x09" + be32(2) + be32(7) + std::string("a\0", 2) + be32(8)),
         ERR_UNEXPECTEDEOF},
        {"labels counting 2^31", with_chunks("\x09" + be32(0x7FFFFFFF)), ERR_UNEXPECTEDEOF},
        {"declarations counting 2^31", with_chunks("\x02" + be32(0x7FFFFFFF)), ERR_UNEXPECTEDEOF},
        {"includes counting 2^31", with_chunks("\x1B" + be32(0x7FFFFFFF)), ERR_UNEXPECTEDEOF},
        {"fonts counting 2^31", with_chunks("\x1A" + be32(0x7FFFFFFF) + be32(0)), ERR_UNEXPECTEDEOF},
        {"font size word -5",
         with_chunks("\x1A" + be32(1) + be32(0) + std::string("f\0", 2) + be32(uint32_t(-5))), ERR_APPLET},
        {"inline font past the end",
         with_chunks("\x1A" + be32(1) + be32(0) + std::string("f\0", 2) + be32(99)), ERR_UNEXPECTEDEOF},
        {"constants without their end", with_chunks("\x1F" + std::string("k\0\0", 3)), ERR_UNEXPECTEDEOF},
        {"inverted include name without its end",
         with_chunks("\x21" + be32(1) + be32(1) + be32(2) + be32(0) + "ab"), ERR_UNEXPECTEDEOF},
        {"file name outside the file", with_chunks(declare(DECLARED_FILE, "", 0x10000, 4) + code), ERR_READ},
        {"file name running past the end", with_chunks(declare(DECLARED_FILE, "", 4, 1000) + code), ERR_READ},
        {"palette of 9 bits",
         with_chunks(declare(DECLARED_PALETTE, be32(uint32_t(-984)) + be32(0) + "\x09") + code),
         ERR_DEPTHRANGE},
        {"palette preset of 16 bits",
         with_chunks(declare(DECLARED_PALETTE, be32(3) + be32(0) + "\x10") + code), ERR_DEPTHRANGE},
        {"palette colours cut short",
         with_chunks(declare(DECLARED_PALETTE, be32(uint32_t(-984)) + be32(0) + "\x08" + be32(1))),
         ERR_UNEXPECTEDEOF},
        {"display with 65 drag regions",
         with_chunks(declare(DECLARED_DISPLAY, std::string(40, '\0') + be32(65)) + code), ERR_APPLET},
        {"display with -1 size regions",
         with_chunks(declare(DECLARED_DISPLAY, std::string(40, '\0') + be32(0) + be32(uint32_t(-1))) + code),
         ERR_APPLET},
        {"display title cut short",
         with_chunks(declare(DECLARED_DISPLAY, std::string(40, '\0') + be32(0) + be32(0) + be16(50) + "abc")),
         ERR_READ},
        {"background gradient of 65 stops",
         with_chunks(
             declare(DECLARED_BGPIC, std::string(23, '\0') + "\x02" + std::string(16, '\0') + "\x41") + code),
         ERR_APPLET},
        {"menu item followed by 7",
         with_chunks(declare(DECLARED_MENU, be16(1) + "a" + be16(0) + be16(0) + be32(0) + "\x07") + code),
         ERR_APPLET},
        {"icon entry of kind 5", with_chunks(declare(DECLARED_ICON, "\x05" + be32(0)) + code), ERR_APPLET},
        {"icon entries without their end", with_chunks(declare(DECLARED_ICON, "\x03" + be32(0) + be32(1))),
         ERR_UNEXPECTEDEOF},
        {"directory tree without its end",
         with_chunks(declare(DECLARED_DIRECTORY, "\x01" + be16(1) + "f" + be32(0))), ERR_UNEXPECTEDEOF},
        {"icon block cut short",
         with_chunks(code + "I" + be16(0) + be16(16) + be16(16) + "\x00" + be32(100) + "abc"),
         ERR_UNEXPECTEDEOF},
    };
    // a menu nested deeper than the loader follows
    std::string deep;
    // Each item ends in the byte 2, which opens a level of children, so no level is ever closed.
    // The loop runs DECLARED_TREE_DEPTH_MAX + 2 times; with a maximum of 64 that is the 66 of the
    // case's name. The error has to be the depth, as the code chunk behind it leaves bytes to read
    // on.
    for (int i = 0; i <= DECLARED_TREE_DEPTH_MAX + 1; i++)
        deep += be16(1) + "m" + be16(0) + be16(0) + be32(0) + "\x02";
    v.push_back({"menu nested 66 deep", with_chunks(declare(DECLARED_MENU, deep) + code), ERR_APPLET});
    std::string deep_dir;
    // The same for a directory tree: here the byte 2 comes first and starts a subdirectory, whose
    // name of one letter follows its length.
    for (int i = 0; i <= DECLARED_TREE_DEPTH_MAX + 1; i++)
        deep_dir += "\x02" + be16(1) + "d";
    v.push_back(
        {"directory nested 66 deep", with_chunks(declare(DECLARED_DIRECTORY, deep_dir) + code), ERR_APPLET});
    return v;
}

TEST_F(Container, MalformedContainersFailWithTheirCode) {
    // Both passes expect the same codes. With the size known the loader can turn a length down
    // before reading, with -1 it only finds out by running out of bytes, and a caller must not see
    // the difference.
    for (bool size_known : {true, false}) {
        for (const Malformed &m : malformed_cases()) {
            SCOPED_TRACE(std::string(m.name) + (size_known ? "" : ", size unknown"));
            EXPECT_EQ(read(m.bytes, size_known), m.code);
            // A container that fails may have left declarations, fonts or include records behind.
            // They are freed here so that the next case starts from an empty applet and the preset
            // version.
            TearDown();
            SetUp();
        }
    }
}

TEST_F(Container, Version92NamesTheVersionAndOlderOnesLoad) {
    Applet a = minimal();
    a.version = std::make_pair(9, 2);
    EXPECT_EQ(read(a), ERR_APPLETVERSION);
    // The refused version is left as the error's argument, in the form major, dot, minor.
    EXPECT_STREQ(get_error_string(), "9.2");
    // 9.1 is the newest version accepted, 9.2 having just failed. 8.5 loads without asking for
    // legacy mode, unlike the 6.5 of a later test.
    for (auto v : {std::make_pair(9, 1), std::make_pair(9, 0), std::make_pair(8, 5)}) {
        TearDown();
        SetUp();
        a.version = v;
        EXPECT_EQ(read(a), 0);
        EXPECT_EQ(applet.major, v.first);
        EXPECT_EQ(applet.minor, v.second);
        EXPECT_EQ(legacy_calls, 0);
    }
}

// Every declaration kind, cut at every byte: never a read outside the data, always an error.
TEST_F(Container, EveryPrefixOfAFullApplet) {
    // The applet carries at least one entry in each kind of list, so that the cuts below fall
    // inside names, numbers, nested trees and inline data alike.
    Applet a = minimal();
    a.title = "title";
    a.labels = {{"here", 3}};
    a.constants = {{"k", false, 2, {}}, {"t", true, 0, "text"}};
    a.includes = {{27, 1, 9, 0, "inc.qms", "main.qms"}, {33, 10, 12, 3, "x", "y"}};
    a.fonts = {{"Sans", qmapplet::Font::Inline, "data"}};
    for (int type = 0; type < DECLARED_TYPE_COUNT; type++) {
        // All the payload fields are filled for every type alike, which spares a case for each
        // type in this loop.
        Declared d(type, 1, "file");
        d.menu = {{"m", "", "", 0, {{"sub", "id", "k", 1, {}}}}};
        d.icons = {qmapplet::IconEntry{44, 1, 0, 0, {"a", "", "", ""}, {"b", "b-data", "", ""}}};
        d.tags = {{"tag", true, "v", 0, 0}};
        // These two types carry their tree in the applet when they have no file name, so the name
        // set above is taken away again. The subdirectory adds a nested level to be cut in.
        if (type == DECLARED_DIRECTORY || type == DECLARED_CATALOG) {
            d.file_name.clear();
            d.tree = {{"f", false, "x", {}}, {"d", true, "", {{"g", false, "yy", {}}}}};
        }
        d.palette.palette = PALETTE_COLORS_FOLLOW;
        d.palette.depth = 2;
        d.display.drag_count = 1;
        a.declared.push_back(d);
    }
    a.icons = {{16, 16, 0, "icon"}};
    const std::string full = qmapplet::build(a);
    // The uncut applet has to load first. Otherwise the loop below would pass just as well on an
    // applet that is wrong from the start.
    ASSERT_EQ(read(full), 0);
    // Leaves off the icon block at the end, 18 bytes: 3 for its tag and the word behind it, 9 for
    // the width, height, flag byte and size of the icon, 4 for "icon" and 2 that close it. The
    // bytes in front of it form a whole applet that would load, so n stays below that length.
    const size_t body = full.size() - (3 + 9 + 4 + 2);
    for (size_t n = 0; n < body; n++) {
        TearDown();
        SetUp();
        // Even lengths are read with the size known and odd ones without, which covers both ways
        // of noticing the end at half the cost.
        const int rc = read(full.substr(0, n), n % 2 == 0);
        // ERR_NOAPPLET belongs to the prefixes shorter than the four bytes of the magic. From
        // there on the code depends on what was cut: ERR_READ or ERR_UNEXPECTEDEOF.
        EXPECT_TRUE(rc == ERR_UNEXPECTEDEOF || rc == ERR_READ || rc == ERR_NOAPPLET) << n << ": " << rc;
    }
}

// --- round trips: builder to loader ---

TEST_F(Container, HeaderTextsAreCutToTheirFields) {
    Applet a = minimal();
    a.title = "Title";
    // The byte FF at the start comes back as a dollar sign, which is how the text is checked
    // below.
    a.version_text = "\xFF"
                     "VER: x 1.0";
    a.copyright = "(c)";
    a.author = "Author";
    // 254 letters and a character of two bytes make 256, one more than the 255 that fit beside the
    // ending zero. Cutting at 255 would keep the C3 without its A9, so the whole character goes
    // and 254 letters remain.
    a.description = std::string(254, 'd') + "\xC3\xA9"; // the two-byte character would be split
    // Only single-byte characters here, so the cut falls exactly at 255.
    a.identifier = std::string(400, 'i');
    ASSERT_EQ(read(a), 0);
    EXPECT_STREQ(applet.title, "Title");
    EXPECT_STREQ(applet.version, "$VER: x 1.0");
    EXPECT_STREQ(applet.copyright, "(c)");
    EXPECT_STREQ(applet.author, "Author");
    EXPECT_EQ(std::string(applet.description), std::string(254, 'd'));
    EXPECT_EQ(std::string(applet.identifier), std::string(255, 'i'));
}

TEST_F(Container, CodeAndFlags) {
    Applet a = minimal();
    a.flags = APPLETFLAG_QUIET | APPLETFLAG_NODEBUG;
    ASSERT_EQ(read(a), 0);
    // Compared by code_size and not as a C string, because code may hold zero bytes.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(applet.code), size_t(applet.code_size)), a.code);
    EXPECT_EQ(startup_state.applet_flags, unsigned(APPLETFLAG_QUIET | APPLETFLAG_NODEBUG));
    // The bytes are also given to the VM, which shows that they are still code it accepts.
    EXPECT_EQ(qmasm::load(engine.state(), a.code), 0);

    // the older flags chunk carries three unused values from version 6
    TearDown();
    SetUp();
    // With the newer flags unset, the applet holds the older chunk alone and the value expected
    // can only come from that one.
    a.flags.reset();
    a.old_flags = APPLETFLAG_RESTORE_DIR;
    // The label is looked up to show that reading goes on at the right place. Were the three
    // unused values not passed over, the loader would take them for the next chunk.
    a.labels = {{"after", 1}};
    ASSERT_EQ(read(a), 0);
    EXPECT_EQ(startup_state.applet_flags, unsigned(APPLETFLAG_RESTORE_DIR));
    EXPECT_EQ(label_find(engine.state(), "after"), 1);
}

TEST_F(Container, LegacyModeIsAskedForByOldVersionsAndEncodingZero) {
    Applet a = minimal();
    a.version = std::make_pair(6, 5);
    // Encoding 0 and version 6.5 each ask for legacy mode, and the hook must still be called a
    // single time.
    a.encoding = 0;
    ASSERT_EQ(read(a), 0);
    EXPECT_EQ(legacy_calls, 1); // once, though two chunks ask
    TearDown();
    SetUp();
    a.version = std::make_pair(9, 0);
    a.encoding = 1;
    ASSERT_EQ(read(a), 0);
    EXPECT_EQ(legacy_calls, 0);
}

TEST_F(Container, LabelsAndUserConstants) {
    Applet a = minimal();
    a.labels = {{"Start", 4}, {"LOOP", 17}};
    a.constants = {{"Answer", false, 42.5, {}}, {"greeting", true, 0, "hello"}};
    ASSERT_EQ(read(a), 0);
    qmVmState *L = engine.state();
    // Labels and constants are found whatever their case: "Start" is stored and "start" asked for,
    // "LOOP" is found as "Loop".
    EXPECT_EQ(label_find(L, "start"), 4);
    EXPECT_EQ(label_find(L, "Loop"), 17);
    const char *text = nullptr;
    double num = 0;
    ASSERT_TRUE(find_constant(L, "answer", &text, &num));
    // A constant is a number or a text, and the null text pointer is how the caller tells the two
    // apart.
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(num, 42.5);
    ASSERT_TRUE(find_constant(L, "GREETING", &text, &num));
    EXPECT_STREQ(text, "hello");
}

TEST_F(Container, IncludeRecordsOfAllThreeKinds) {
    Applet a = minimal();
    // The numbers are the record's kind, first line, last line and offset, then the file name and
    // the name of the chunk it was included in. Kind 8 stores no chunk name and the loader fills
    // in the applet's path; 27 and 33 are the tags 1B and 21 of the malformed cases, 33 storing
    // its names inverted.
    a.includes = {{8, 1, 10, 0, "main.qms", ""},
                  {27, 11, 20, 5, "lib.qms", "main.qms"},
                  {33, 21, 30, 7, "secret/\xC3\xA4.qms", "main.qms"}};
    ASSERT_EQ(read(a), 0);
    std::vector<const qmIncludeRecord *> r;
    for (const qmIncludeRecord *i = applet.includes; i; i = i->next)
        r.push_back(i);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_STREQ(r[0]->file_name, "main.qms");
    EXPECT_EQ(std::string(r[0]->chunk_name), tmp.file("a.qma")); // the applet path includes it
    EXPECT_EQ(r[1]->first_line, 11);
    EXPECT_EQ(r[1]->last_line, 20);
    EXPECT_EQ(r[1]->file_offset, 5);
    EXPECT_STREQ(r[1]->chunk_name, "main.qms");
    EXPECT_STREQ(r[2]->file_name, "secret/\xC3\xA4.qms"); // stored inverted, read back plain
    EXPECT_STREQ(r[2]->chunk_name, "main.qms");
    EXPECT_EQ(find_include_record(applet.includes, "main.qms", 25), r[2]);
}

TEST_F(Container, LinkedFontsPointAtTheirData) {
    Applet a = minimal();
    // Five fonts go in and three come out. The dropped one has no data and the one with the name a
    // byte too long is left out, while the others keep their order, which gives the indexes 0, 1
    // and 2 below.
    a.fonts = {{"Inline", qmapplet::Font::Inline, "inline-bytes"},
               {"Gone", qmapplet::Font::Dropped, ""},
               {"Elsewhere", qmapplet::Font::Elsewhere, "elsewhere-bytes"},
               // a name as long as a path may be is kept whole; a longer one, cut, could name
               // another font, so it is left out
               {std::string(QMOS_PATH_SIZE, 'n'), qmapplet::Font::Inline, "long"},
               {std::string(QMOS_PATH_SIZE + 1, 'n'), qmapplet::Font::Inline, "longer"}};
    // The bytes are kept because the loader stores offsets and sizes, not contents. The container
    // starts at the beginning of the file, so an offset can be used directly as a position in this
    // string.
    const std::string bytes = qmapplet::build(a);
    ASSERT_EQ(read(bytes), 0);
    std::vector<const qmLinkedFile *> f;
    for (const qmLinkedFile *i = applet.fonts; i; i = i->next)
        f.push_back(i);
    ASSERT_EQ(f.size(), 3u);
    // The prefix is added to the stored name, so a name of QMOS_PATH_SIZE bytes makes an entry 7
    // bytes longer than that, and it must still be whole.
    EXPECT_EQ(std::string(f[2]->name), "::font:" + std::string(QMOS_PATH_SIZE, 'n'));
    EXPECT_EQ(bytes.substr(f[2]->offset, f[2]->size), "long");
    EXPECT_STREQ(f[0]->name, "::font:Inline");
    EXPECT_EQ(bytes.substr(f[0]->offset, f[0]->size), "inline-bytes");
    EXPECT_STREQ(f[1]->name, "::font:Elsewhere");
    EXPECT_EQ(bytes.substr(f[1]->offset, f[1]->size), "elsewhere-bytes");
    EXPECT_EQ(std::string(f[1]->path), tmp.file("a.qma"));
}

TEST_F(Container, DisplayOverridesAndTheLegacyDisplay) {
    Applet a = minimal();
    a.desktop = true;
    a.mode = DISPMODE_FULLSCREEN;
    qmos_backfillstyle b;
    backfill_style_init(&b);
    b.type = BACKFILL_PICTURE;
    b.brush = 3;
    b.x = 10;
    b.y = 20;
    b.color = 0x112233;
    b.end_color = 0x445566;
    b.scale_picture = 1;
    b.smooth_scale = 1;
    a.backfill = b;
    // Kept in a setting apart from the backfill, yet both end up in the same backfill structure of
    // the overrides, so neither may wipe out what the other set.
    a.hide_title_bar = 1;
    a.size = std::make_pair(800, 600);
    a.depth = 24;
    a.legacy_size = std::make_pair(320, 200);
    a.legacy_title = std::string(300, 't');
    a.legacy_color = 0xFF00FF;
    a.legacy_position = std::make_pair(-5, 7);
    // The number is the setting's value. The 0 for CHUNK_LEGACY_FIXED leaves the flags expected
    // below without one for it, and the 2 for CHUNK_LEGACY_NOHIDE counts as set just like a 1.
    a.legacy_flags = {{CHUNK_LEGACY_BORDERLESS, 1}, {CHUNK_LEGACY_FIXED, 0}, {CHUNK_LEGACY_NOHIDE, 2}};
    a.legacy_scaling = qmapplet::LegacyScaling{true, 640, 400, true};
    a.keep_declared_displays = true;
    ASSERT_EQ(read(a), 0);

    // The newer settings go into the global overrides and leave the declared display alone. The
    // legacy ones go the other way, which is why both are given different sizes: 800 by 600 here
    // and 320 by 200 there.
    const dispmodeinfo &o = startup_state.display_overrides;
    EXPECT_EQ(o.desktop, 1);
    EXPECT_EQ(o.mode, DISPMODE_FULLSCREEN);
    EXPECT_EQ(o.backfill.type, BACKFILL_PICTURE);
    EXPECT_EQ(o.backfill.brush, 3);
    EXPECT_EQ(o.backfill.x, 10);
    EXPECT_EQ(o.backfill.y, 20);
    EXPECT_EQ(o.backfill.color, 0x112233u);
    EXPECT_EQ(o.backfill.end_color, 0x445566u);
    EXPECT_EQ(o.backfill.scale_picture, 1);
    EXPECT_EQ(o.backfill.smooth_scale, 1);
    EXPECT_EQ(o.backfill.hide_title_bar, 1);
    EXPECT_EQ(o.width, 800);
    EXPECT_EQ(o.height, 600);
    EXPECT_EQ(o.depth, 24);
    EXPECT_EQ(startup.keep_declared_displays, 1);

    // one default display collects every legacy setting
    ASSERT_EQ(declared().size(), 1u);
    const qmDeclaredObject *d = applet.declared;
    EXPECT_EQ(d->type, DECLARED_DISPLAY);
    EXPECT_EQ(d->id, 1);
    const auto *c = static_cast<const qmDisplayConfig *>(d->payload);
    EXPECT_EQ(c->width, 320);
    EXPECT_EQ(c->height, 200);
    // Cut from 300 letters to the 255 that fit the title.
    EXPECT_EQ(std::string(c->title), std::string(255, 't'));
    EXPECT_EQ(c->color, 0xFF00FFu);
    EXPECT_EQ(c->x, -5);
    EXPECT_EQ(c->y, 7);
    // DISPFLAG_ACTIVE is not asked for by a setting above: the default display has it from the
    // start. The two scaling flags come from the legacy scaling, along with 640 by 400.
    EXPECT_EQ(c->flags, unsigned(DISPFLAG_ACTIVE | DISPFLAG_BORDERLESS | DISPFLAG_NOHIDE |
                                 DISPFLAG_LAYERSCALE | DISPFLAG_SMOOTHSCALE));
    EXPECT_EQ(c->scale_width, 640);
    EXPECT_EQ(c->scale_height, 400);
}

TEST_F(Container, IconBlockFillsTheIconTable) {
    Applet a = minimal();
    // The third value holds flags: 1 marks the picture for the selected state and 2 the standard
    // icon, so 3 is both. The table has no place for 20 by 20, and the icons behind it show that
    // its data is passed over in full.
    a.icons = {{16, 16, 0, "sixteen"},
               {20, 20, 0, "skipped"},
               {32, 32, 0x3, "thirty-two selected"},
               {1024, 1024, 0x2, std::string(5000, 'x')}};
    ASSERT_EQ(read(a), 0);
    // The last argument chooses the selected picture, which has an entry of its own: 32 by 32 is
    // filled for 1 and stays empty for 0.
    const int i16 = app_icon_index(16, 16, 0), i32s = app_icon_index(32, 32, 1),
              i1024 = app_icon_index(1024, 1024, 0);
    ASSERT_NE(app_icon_table[i16].path, nullptr);
    EXPECT_STREQ(app_icon_table[i16].name, "ic16x16");
    EXPECT_EQ(read_stream_all(app_icon_table[i16].path), "sixteen");
    EXPECT_STREQ(app_icon_table[i32s].name, "ic32x32s");
    EXPECT_EQ(read_stream_all(app_icon_table[i32s].path), "thirty-two selected");
    EXPECT_EQ(app_icon_table[i32s].standard, 1);
    EXPECT_EQ(app_icon_table[i1024].standard, 1);
    EXPECT_EQ(read_stream_all(app_icon_table[i1024].path), std::string(5000, 'x'));
    EXPECT_EQ(app_icon_table[app_icon_index(32, 32, 0)].path, nullptr);
    // -1 means there is no such entry in the table: a size that is not kept, or one that is not
    // square. It must be ruled out before the table is indexed.
    EXPECT_EQ(app_icon_index(20, 20, 0), -1);
    EXPECT_EQ(app_icon_index(16, 32, 0), -1);
}

// --- declared objects ---

TEST_F(Container, NamedAndEmbeddedDeclarations) {
    Applet a = minimal();
    Declared named(DECLARED_FILE, 4, "data/file.txt");
    named.line = 12;
    named.loader = "inbuilt";
    named.adapter = std::string(300, 'a');
    Declared embedded(DECLARED_SAMPLE, 2, "beep.wav");
    // Having data is what makes a declaration embedded. The name then only describes the object,
    // and the contents are found by offset and size in the container.
    embedded.data = "RIFF....";
    embedded.transparency = 5;
    // Bits at both ends of the word, 07000008 in hex, show that all 32 bits come through.
    embedded.load_flags = 0x8 | (7u << 24);
    a.declared = {named, embedded};
    const std::string bytes = qmapplet::build(a);
    ASSERT_EQ(read(bytes), 0);
    const auto d = declared();
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0]->type, DECLARED_FILE);
    EXPECT_EQ(d[0]->id, 4);
    EXPECT_STREQ(d[0]->file_name, "data/file.txt");
    EXPECT_EQ(d[0]->embedded, 0);
    EXPECT_EQ(d[0]->line, 12);
    EXPECT_STREQ(d[0]->loader, "inbuilt");
    EXPECT_EQ(std::string(d[0]->adapter), std::string(255, 'a'));
    EXPECT_EQ(d[0]->container_path, nullptr); // the applet's own path
    EXPECT_EQ(d[1]->embedded, 1);
    EXPECT_STREQ(d[1]->file_name, "beep.wav");
    EXPECT_EQ(bytes.substr(size_t(d[1]->data_offset), size_t(d[1]->data_size)), "RIFF....");
    EXPECT_EQ(d[1]->transparency, 5);
    EXPECT_EQ(d[1]->load_flags, 0x8u | (7u << 24));
}

// A type without a command is passed over at creation: such records are dropped as they are read, so
// that however many an applet holds, they cost no memory.
TEST_F(Container, DeclarationsOfTypesPassedOverAreDroppedAsRead) {
    Applet a = minimal();
    // One known declaration in front of the dropped ones and one behind. The last can only be
    // found if each unknown record was read to its exact end, with and without a name.
    Declared first(DECLARED_FILE, 1, "first.txt");
    Declared last(DECLARED_SAMPLE, 2, "last.wav");
    a.declared = {first};
    // i % 234 walks through 234 type numbers from DECLARED_TYPE_COUNT upwards, a little over four
    // times in 1000 rounds, and every second record has a name.
    for (int i = 0; i < 1000; i++)
        a.declared.push_back(Declared(DECLARED_TYPE_COUNT + i % 234, i, i % 2 ? "unknown type" : ""));
    a.declared.push_back(last);
    ASSERT_EQ(read(a), 0);
    const auto d = declared();
    ASSERT_EQ(d.size(), 2u);
    EXPECT_STREQ(d[0]->file_name, "first.txt");
    EXPECT_STREQ(d[1]->file_name, "last.wav");
}

// Names are held whole up to the system's limit on a path, texts of warnings too; past it a name names
// no file (refused, naming it) and a warning is cut at a character's start.
TEST_F(Container, DeclaredNamesAreHeldWholeUpToThePathLimit) {
    // Lengths on both sides of 1024 and 2048, where a smaller fixed buffer would show, and the
    // longest that fits the limit together with its ending zero.
    for (size_t n :
         {size_t(1023), size_t(1024), size_t(2047), size_t(2048), size_t(3000), size_t(QMOS_PATH_SIZE - 1)}) {
        SCOPED_TRACE(n);
        TearDown();
        SetUp();
        // The ending takes 4 bytes, so the name is n bytes long in all.
        const std::string name = std::string(n - 4, 'n') + ".txt";
        EXPECT_EQ(std::string(round_trip(Declared(DECLARED_FILE, 1, name))->file_name), name);
        TearDown();
        SetUp();
        const std::string text = startup_test::straddling_text(n);
        EXPECT_EQ(std::string(round_trip(Declared(DECLARED_WARNING, 1, text))->file_name), text);
    }
    TearDown();
    SetUp();
    const std::string past = startup_test::straddling_text(QMOS_PATH_SIZE + 100);
    // The text is one byte followed by characters of three. With a QMOS_PATH_SIZE of 4096, for
    // example, 4095 bytes can be kept: after the first byte 4094 remain, which hold 1364 whole
    // characters, so 1 + 4092 = 4093 bytes are kept.
    const size_t kept = 1 + (QMOS_PATH_SIZE - 2) / 3 * 3; // the last character that ends within the limit
    EXPECT_EQ(std::string(round_trip(Declared(DECLARED_WARNING, 1, past))->file_name), past.substr(0, kept));
    // a text just past the limit that ends the file: nothing behind it is read
    for (size_t n : {size_t(QMOS_PATH_SIZE), size_t(QMOS_PATH_SIZE + 1)}) {
        TearDown();
        SetUp();
        const std::string text = startup_test::straddling_text(n);
        const std::string code = "\x01" + be32(uint32_t(tiny_code().size())) + tiny_code();
        // The text is put behind everything else: 4 bytes of magic, 5 of chunk head, the record
        // without payload, then the code. It ends with the file, so a loader that reads past the
        // text's length has nothing there to read.
        const int32_t at = int32_t(MAGIC.size() + 5 + record(DECLARED_WARNING, "").size() + code.size());
        ASSERT_EQ(read(with_chunks(declare(DECLARED_WARNING, "", at, int32_t(n)) + code) + text), 0) << n;
        EXPECT_EQ(std::string(applet.declared->file_name), text.substr(0, kept)) << n;
    }
    // Already a byte more than a name may have, even before "more" is added. A file and a plug-in
    // are tried, as both use their name to open something.
    const std::string longer(QMOS_PATH_SIZE, 'n');
    for (int type : {DECLARED_FILE, DECLARED_PLUGIN}) {
        TearDown();
        SetUp();
        Applet a = minimal();
        a.declared = {Declared(type, 1, longer + "more")};
        EXPECT_EQ(read(a), ERR_READFILE) << type;
        // The error's argument has a buffer of its own, smaller than the name, so only its first
        // ERRARG_TEXT_SIZE - 1 bytes can be expected back.
        EXPECT_EQ(std::string(get_error_string()), longer.substr(0, ERRARG_TEXT_SIZE - 1)) << type;
    }
    // one that runs past the end of the file is cut short, as before
    TearDown();
    SetUp();
    // A record written out by hand: the name starts at offset 4 and claims 0x7FFFFFFF bytes, and
    // the 20 zero bytes are the remaining five words. The code is ERR_READ and not ERR_READFILE:
    // that the name leaves the file is decided before its length is held against the path limit.
    EXPECT_EQ(read(std::string("QMA\0", 4) + "\x02" + be32(1) + std::string(1, char(DECLARED_FILE)) +
                   be32(1) + be32(4) + be32(0x7FFFFFFF) + std::string(20, '\0') + be16(0) + be16(0)),
              ERR_READ);
    TearDown();
    SetUp();
    Applet a = minimal();
    Declared icons(DECLARED_ICON, 1);
    // The file names inside an icon declaration are read by the payload and not by the record, and
    // have to keep to the same limit.
    icons.icons = {qmapplet::IconEntry{44, 0, 0, 0, {longer, "", "", ""}, {}}};
    a.declared = {icons};
    EXPECT_EQ(read(a), ERR_READFILE);
}

// Records whose names point at the same bytes share one copy, however long the name: 10,000 records
// naming one name of the system's longest cost one name, and each is freed once.
TEST_F(Container, RecordsNamingTheSameBytesShareOneName) {
    constexpr int kRecords = 10000;
    // The longest name that is accepted, so that 10,000 copies of it would be noticed.
    const std::string name(QMOS_PATH_SIZE - 1, 'n');
    const std::string other = "other.txt";
    const size_t record_size = record(DECLARED_FILE, "").size();
    const std::string code = "\x01" + be32(uint32_t(tiny_code().size())) + tiny_code();
    // the names lie behind the code, where nothing else is read
    const int32_t at = int32_t(MAGIC.size() + 5 + (kRecords + 1) * record_size + code.size());
    std::string chunk = "\x02" + be32(kRecords + 1);
    for (int i = 0; i < kRecords; i++)
        chunk += record(DECLARED_FILE, "", at, int32_t(name.size()));
    // Its name begins directly behind the long one. It shares no bytes with it and must get a copy
    // of its own, though the 10,000 records before it all shared.
    chunk += record(DECLARED_FILE, "", at + int32_t(name.size()), int32_t(other.size()));
    ASSERT_EQ(read(with_chunks(chunk + code) + name + other), 0);
    const auto d = declared();
    ASSERT_EQ(d.size(), size_t(kRecords + 1));
    EXPECT_EQ(std::string(d[0]->file_name), name);
    // The first record owns the copy and the rest only borrow it. name_shared tells the release
    // which is which, so the name is freed with its owner alone.
    EXPECT_EQ(d[0]->name_shared, 0);
    for (int i = 1; i < kRecords; i++) {
        // Compares the pointers, not the texts: equal copies would fail here. ASSERT stops at the
        // first mismatch instead of reporting up to 10,000 of them.
        ASSERT_EQ(d[size_t(i)]->file_name, d[0]->file_name) << i;
        ASSERT_EQ(d[size_t(i)]->name_shared, 1) << i;
    }
    EXPECT_STREQ(d[kRecords]->file_name, "other.txt");
    EXPECT_EQ(d[kRecords]->name_shared, 0);
}

TEST_F(Container, ImageDeclarationsByVersion) {
    Declared brush(DECLARED_BRUSH, 1, "b.png");
    brush.image = {10, 20, 30, 40, 0, 0, 128, 0, 0, 0, 0, 1, 0, 0, 640, 480, 1, 3};
    Declared anim(DECLARED_ANIM, 2, "a.gif");
    anim.image = {11, 21, 31, 41, 5, 3, -1, 0, 0, 0, 1, 0, 1, 1, 0, 0, 0, 0};
    Declared sprite(DECLARED_SPRITE, 3, "s.png");
    sprite.image = {12, 22, 32, 42, 6, 2, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Each kind gets a container of its own. The same fields are compared with what was written
    // for all three, so a field that one kind does not store has to be declared with the value the
    // loader fills in.
    for (const Declared &d : {brush, anim, sprite}) {
        const auto *p = static_cast<const qmDeclaredImage *>(round_trip(d)->payload);
        const qmDeclaredImage &e = d.image;
        EXPECT_EQ(std::vector<int>({p->width, p->height, p->x, p->y, p->frames, p->fpr, p->global_alpha,
                                    p->from_disk, p->hardware, p->skip_loop_frames, p->deinterlace,
                                    p->scale_width, p->scale_height, p->smooth_scale, p->display}),
                  std::vector<int>({e.width, e.height, e.x, e.y, e.frames, e.fpr, e.global_alpha, e.from_disk,
                                    e.hardware, e.skip_loop_frames, e.deinterlace, e.scale_width,
                                    e.scale_height, e.smooth_scale, e.display}))
            << d.type;
        TearDown();
        SetUp();
    }
    // a 5.0 brush has the hardware flag but no scaling, display, loader or adapter
    brush.loader = "plugin";
    const qmDeclaredObject *o = round_trip(brush, {5, 0});
    const auto *p = static_cast<const qmDeclaredImage *>(o->payload);
    EXPECT_EQ(p->hardware, 1);
    EXPECT_EQ(p->scale_width, 0);
    EXPECT_EQ(p->display, 0);
    EXPECT_STREQ(o->loader, "");
    EXPECT_STREQ(o->file_name, "b.png");
}

TEST_F(Container, BackgroundPictureWithGradient) {
    Declared d(DECLARED_BGPIC, 1, "bg.jpg");
    qmDeclaredBGPic &b = d.bgpic;
    b.fill_style = 2;
    // Stored once but used twice: the loader also takes the fill colour as the start colour of the
    // gradient, which is not set here and is still expected below.
    b.fill_color = 0x102030;
    b.gradient.end_color = 0x405060;
    b.gradient.angle = -45;
    b.gradient.style = 3;
    b.gradient.center_x = 0.25;
    b.gradient.balance = 0.75;
    b.gradient.border = 0.125;
    // Two of the stops count. The malformed cases refuse 65 of them.
    b.gradient.stop_count = 2;
    b.gradient.stops[0] = {0xFF0000, 0.0};
    b.gradient.stops[1] = {0x00FF00, 0.5};
    b.texture_brush = 7;
    b.scale_width = 100;
    b.smooth_scale = 1;
    b.fill_pen = 9;
    const auto *p = static_cast<const qmDeclaredBGPic *>(round_trip(d)->payload);
    EXPECT_EQ(p->fill_style, 2);
    EXPECT_EQ(p->fill_color, 0x102030u);
    EXPECT_EQ(p->gradient.start_color, 0x102030u);
    EXPECT_EQ(p->gradient.end_color, 0x405060u);
    EXPECT_EQ(p->gradient.angle, -45);
    EXPECT_EQ(p->gradient.style, 3);
    EXPECT_DOUBLE_EQ(p->gradient.center_x, 0.25);
    EXPECT_DOUBLE_EQ(p->gradient.balance, 0.75);
    EXPECT_DOUBLE_EQ(p->gradient.border, 0.125);
    ASSERT_EQ(p->gradient.stop_count, 2);
    EXPECT_EQ(p->gradient.stops[1].color, 0x00FF00u);
    EXPECT_DOUBLE_EQ(p->gradient.stops[1].position, 0.5);
    EXPECT_EQ(p->texture_brush, 7);
    EXPECT_EQ(p->scale_width, 100);
    EXPECT_EQ(p->smooth_scale, 1);
    EXPECT_EQ(p->fill_pen, 9);

    // before 4.7 a background picture has no payload at all
    TearDown();
    SetUp();
    // The record is written from the same d, but the values are the loader's defaults: fill style
    // 0 instead of 2 and gradient style 2 instead of 3. The payload exists even so, and callers
    // need not expect a null one.
    const auto *old = static_cast<const qmDeclaredBGPic *>(round_trip(d, {4, 6})->payload);
    EXPECT_EQ(old->fill_style, 0);
    EXPECT_EQ(old->gradient.style, 2);
}

TEST_F(Container, DisplayDeclaration) {
    Declared d(DECLARED_DISPLAY, 2);
    qmDisplayConfig &c = d.display;
    std::snprintf(c.title, sizeof c.title, "My display");
    c.bgpic = 3;
    c.x = 10;
    c.y = 20;
    c.width = 800;
    c.height = 600;
    c.color = 0xABCDEF;
    c.flags = DISPFLAG_SIZEABLE | DISPFLAG_HIDDEN;
    c.scale_width = 1600;
    c.scale_height = 1200;
    // The fullest list allowed; one region more is refused with ERR_APPLET, as the malformed cases
    // show.
    c.drag_count = DISPLAY_REGION_MAX;
    for (int i = 0; i < DISPLAY_REGION_MAX; i++)
        c.drag_regions[i] = {i, i + 1, i + 2, i + 3, i + 4};
    c.size_count = 1;
    c.size_regions[0] = {9, 8, 7, 6, 5};
    c.fill_style = 3;
    c.texture_brush = 4;
    c.orientation = 2;
    c.monitor = 1;
    c.menu = 5;
    c.mode.mode = DISPMODE_FULLSCREENSCALE;
    c.mode.desktop = 1;
    c.mode.width = 1920;
    c.mode.height = 1080;
    c.mode.depth = 32;
    c.mode.backfill.type = BACKFILL_GRADIENT;
    c.mode.backfill.color = 1;
    c.mode.backfill.end_color = 2;
    c.mode.backfill.hide_title_bar = 1;
    c.scale_factor = 1.5;
    c.flags2 = DISPFLAG2_VSYNC;
    c.immersive = 1;
    c.palette = 6;
    c.fill_pen = 7;
    const auto *p = static_cast<const qmDisplayConfig *>(round_trip(d)->payload);
    EXPECT_STREQ(p->title, "My display");
    // The values stand in the same order in both lists, so a mismatch is found by its position.
    // Colours and flags are cast to int only to fit in one vector.
    EXPECT_EQ(
        std::vector<int>({p->bgpic, p->x, p->y, p->width, p->height, int(p->color), int(p->flags),
                          p->scale_width, p->scale_height, p->fill_style, p->texture_brush, p->orientation,
                          p->monitor, p->menu, p->immersive, p->palette, p->fill_pen, int(p->flags2)}),
        std::vector<int>({3, 10, 20, 800, 600, 0xABCDEF, int(DISPFLAG_SIZEABLE | DISPFLAG_HIDDEN), 1600, 1200,
                          3, 4, 2, 1, 5, 1, 6, 7, int(DISPFLAG2_VSYNC)}));
    ASSERT_EQ(p->drag_count, DISPLAY_REGION_MAX);
    // The last region was written as 63, 64, 65, 66, 67 with the height at the end, so a 67 here
    // means the whole list was read in step.
    EXPECT_EQ(p->drag_regions[63].height, 67);
    ASSERT_EQ(p->size_count, 1);
    EXPECT_EQ(p->size_regions[0].type, 9);
    EXPECT_EQ(p->mode.mode, DISPMODE_FULLSCREENSCALE);
    EXPECT_EQ(p->mode.width, 1920);
    EXPECT_EQ(p->mode.depth, 32);
    EXPECT_EQ(p->mode.desktop, 1);
    EXPECT_EQ(p->mode.backfill.type, BACKFILL_GRADIENT);
    EXPECT_EQ(p->mode.backfill.end_color, 2u);
    EXPECT_EQ(p->mode.backfill.hide_title_bar, 1);
    EXPECT_DOUBLE_EQ(p->scale_factor, 1.5);

    // no menu is -1 whatever id the file holds
    TearDown();
    SetUp();
    c.menu = -1;
    // The config that c refers to is still the one written before, with just the menu changed, so
    // this is a second round trip of the same display.
    EXPECT_EQ(static_cast<const qmDisplayConfig *>(round_trip(d)->payload)->menu, -1);
}

TEST_F(Container, PluginMenuIconDirectoryPaletteAndButton) {
    Applet a = minimal();
    Declared plugin(DECLARED_PLUGIN, 0, "imageplugin");
    // Plug-ins have no transparency and use that word for the version they need.
    plugin.transparency = 2; // required version
    // The second value says whether a tag is a text. The number of the first and the text of the
    // second are not used, and the loader gives a null text for a tag that is a number.
    plugin.tags = {{"mode", true, "fast", 0, 4}, {"level", false, {}, 3.5, 0}};
    Declared menu(DECLARED_MENU, 1);
    menu.menu = {{"File", "file", "", 0, {{"Open", "open", "O", 0, {}}, {"Quit", "quit", "Q", 4, {}}}},
                 {"Help", "", "", 1, {}}};
    Declared icons(DECLARED_ICON, 1);
    // The two kinds of entry side by side: kind 3 names brushes by id, 5 and 6 here, and kind 44
    // names files. Of the files one has its data in the applet and one only a name, which reads
    // back with a size of 0.
    icons.icons = {
        qmapplet::IconEntry{3, 0x1 | 0x2, 5, 6, {}, {}},
        qmapplet::IconEntry{44, 0x1, 0, 0, {"n.png", "normal-bytes", "", ""}, {"s.png", "", "", ""}}};
    Declared dir(DECLARED_DIRECTORY, 1);
    dir.tree = {{"readme", false, "hello", {}},
                {"sub", true, "", {{"deep", false, "x", {}}}},
                {"empty", true, "", {}}};
    Declared palette(DECLARED_PALETTE, 1);
    palette.palette.palette = PALETTE_COLORS_FOLLOW;
    palette.palette.trans_pen = 3;
    // Eight bits mean 256 colours in the file. The ramp ends at 255 * 010101, which is FFFFFF, so
    // the check of the last entry shows that all were read.
    palette.palette.depth = 8;
    for (int i = 0; i < 256; i++)
        palette.palette.colors[i] = uint32_t(i * 0x010101);
    Declared marker(DECLARED_PALETTE, 2);
    marker.palette.palette = PALETTE_COLORS_FOLLOW;
    // Unlike 9 or 12 this depth is not an error, and the button behind it shows that no colours
    // were looked for.
    marker.palette.depth = 31; // no colours follow
    Declared button(DECLARED_BUTTON, 3);
    button.button = {1, 2, 3, 4};
    a.declared = {plugin, menu, icons, dir, palette, marker, button};
    const std::string bytes = qmapplet::build(a);
    ASSERT_EQ(read(bytes), 0);
    const auto d = declared();
    ASSERT_EQ(d.size(), 7u);

    const auto *tags = static_cast<const qmDeclaredTagList *>(d[0]->payload);
    EXPECT_STREQ(d[0]->file_name, "imageplugin");
    EXPECT_EQ(d[0]->transparency, 2);
    ASSERT_EQ(tags->count, 2);
    EXPECT_STREQ(tags->tags[0].name, "mode");
    EXPECT_STREQ(tags->tags[0].text, "fast");
    EXPECT_EQ(tags->tags[1].text, nullptr);
    EXPECT_EQ(tags->tags[1].number, 3.5);

    const auto *m = static_cast<const qmDeclaredMenu *>(d[1]->payload);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->name, "File");
    EXPECT_STREQ(m->id, "file");
    // An empty text in a menu item is read as a null pointer and not as "", for the hotkey here
    // and for the id of "Help" below.
    EXPECT_EQ(m->hotkey, nullptr);
    ASSERT_NE(m->child, nullptr);
    // Reached without a check of child->next: the item "Quit" was written as the second child, and
    // the order of items is kept.
    EXPECT_STREQ(m->child->next->name, "Quit");
    EXPECT_STREQ(m->child->next->hotkey, "Q");
    EXPECT_EQ(m->child->next->flags, 4);
    ASSERT_NE(m->next, nullptr);
    EXPECT_STREQ(m->next->name, "Help");
    EXPECT_EQ(m->next->id, nullptr);
    EXPECT_EQ(m->next->next, nullptr);

    const auto *e = static_cast<const qmDeclaredIconEntry *>(d[2]->payload);
    EXPECT_EQ(e->kind, 3);
    EXPECT_EQ(e->brush, 5);
    EXPECT_EQ(e->selected_brush, 6);
    ASSERT_NE(e->next, nullptr);
    EXPECT_STREQ(e->next->file, "n.png");
    EXPECT_EQ(bytes.substr(size_t(e->next->file_offset), size_t(e->next->file_size)), "normal-bytes");
    EXPECT_STREQ(e->next->selected_file, "s.png");
    EXPECT_EQ(e->next->selected_size, 0);

    EXPECT_EQ(d[3]->embedded, 1); // a directory without a name
    const auto *t = static_cast<const qmDirTreeNode *>(d[3]->payload);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->name, "readme");
    EXPECT_EQ(bytes.substr(t->offset, t->size), "hello");
    EXPECT_EQ(t->next->is_dir, 1);
    EXPECT_STREQ(t->next->child->name, "deep");
    // An empty directory has no child, and neither has a file; is_dir is what tells them apart.
    EXPECT_EQ(t->next->next->child, nullptr);

    const auto *p = static_cast<const qmDeclaredPalette *>(d[4]->payload);
    EXPECT_EQ(p->depth, 8);
    EXPECT_EQ(p->trans_pen, 3);
    EXPECT_EQ(p->colors[255], 0xFFFFFFu);
    EXPECT_EQ(static_cast<const qmDeclaredPalette *>(d[5]->payload)->depth, 31);
    const auto *b = static_cast<const qmDeclaredButton *>(d[6]->payload);
    EXPECT_EQ(std::vector<int>({b->x, b->y, b->width, b->height}), std::vector<int>({1, 2, 3, 4}));
}

// A record that cannot be completed is freed; the ones before it stay for shutdown to free.
TEST_F(Container, RecordsBeforeAFailingOneStay) {
    Applet a = minimal();
    Declared ok(DECLARED_FILE, 1, "ok");
    Declared bad(DECLARED_PALETTE, 2);
    // Not a depth a palette may have, so the payload fails after the record's own words were
    // already read and the record allocated. "ok" was linked into the list before that and is
    // freed by TearDown.
    bad.palette.depth = 12;
    a.declared = {ok, bad};
    EXPECT_EQ(read(a), ERR_DEPTHRANGE);
    ASSERT_EQ(declared().size(), 1u);
    EXPECT_STREQ(applet.declared->file_name, "ok");
}

// --- load_applet: plain, packed, appended ---

class LoadApplet : public Container {
  protected:
    int load(const std::string &path) {
        // The path goes into startup because load_applet reads it there and also answers there:
        // after a packed applet it names the unpacked file.
        std::snprintf(startup.applet_path, sizeof startup.applet_path, "%s", path.c_str());
        return load_applet(&startup, engine.state(), &applet);
    }
    std::string registry_string(const char *key) {
        qmVmState *L = engine.state();
        vm_push_string(L, key);
        vm_direct_get(L, VM_REGISTRY_INDEX);
        // The text is copied into s while its value is still on the stack. The pointer belongs to
        // the VM and should not be used after the value is popped.
        std::string s = vm_type(L, -1) == QM_TSTRING ? vm_to_string(L, -1) : "<none>";
        // -2 leaves everything below the top, so the one value that took the key's place is
        // removed and the stack is as it was.
        vm_set_top(L, -2);
        return s;
    }
};

TEST_F(LoadApplet, PlainApplet) {
    Applet a = minimal();
    a.labels = {{"l", 1}};
    a.includes = {{8, 1, 5, 0, "main.qms", ""}};
    const std::string path = tmp.file("plain.qma");
    ASSERT_TRUE(qmapplet::write_file(path, qmapplet::build(a)));
    ASSERT_EQ(load(path), 0);
    EXPECT_EQ(startup.is_applet, 1);
    EXPECT_EQ(applet.loaded, 1);
    EXPECT_EQ(label_find(engine.state(), "l"), 1);
    EXPECT_EQ(registry_string("script"), ":none:");
    EXPECT_EQ(include_records(), applet.includes); // handed to the error reports
}

TEST_F(LoadApplet, FailuresNameTheFile) {
    EXPECT_EQ(load(tmp.file("missing.qma")), ERR_FILEEXIST);
    EXPECT_EQ(std::string(get_error_string()), tmp.file("missing.qma"));
    const std::string junk = tmp.file("junk.qma");
    ASSERT_TRUE(qmapplet::write_file(junk, "not an applet at all"));
    EXPECT_EQ(load(junk), ERR_NOAPPLET);
    // Only the file's name and not the path, unlike the missing file above, which is reported with
    // its full path.
    EXPECT_STREQ(get_error_string(), "junk.qma");
    EXPECT_EQ(startup.is_applet, 0);
    // fewer than 5 bytes behind the offset are no applet, even with the right magic
    ASSERT_TRUE(qmapplet::write_file(junk, MAGIC));
    // The same four bytes give ERR_UNEXPECTEDEOF when they go directly to the container reader.
    // load_applet looks at the length first and so answers differently.
    EXPECT_EQ(load(junk), ERR_NOAPPLET);
}

TEST_F(LoadApplet, PackedAppletUnpacksToATemporaryFileAndFindsItsIcons) {
    Applet a = minimal();
    a.declared = {Declared(DECLARED_FILE, 1, "named.txt")};
    a.icons = {{48, 48, 0, "icon-data"}};
    const std::string path = tmp.file("packed.qma");
    const std::string bytes = qmapplet::build_packed(a);
    // Compared by length because the magic ends in a zero byte.
    ASSERT_EQ(bytes.compare(0, 4, std::string("QMZ\0", 4)), 0);
    ASSERT_TRUE(qmapplet::write_file(path, bytes));
    ASSERT_EQ(load(path), 0);
    // load_applet has replaced the path by that of the unpacked file. Everything given by offset
    // is read from there, the icons excepted.
    const std::string temp = startup.applet_path;
    EXPECT_NE(temp, path);
    Applet without_icons = a;
    without_icons.icons.clear(); // the icon block stays behind the packed stream
    EXPECT_EQ(slurp(temp), qmapplet::build(without_icons));
    EXPECT_STREQ(applet.declared->file_name, "named.txt");
    const int i = app_icon_index(48, 48, 0);
    ASSERT_NE(app_icon_table[i].path, nullptr);
    EXPECT_EQ(read_stream_all(app_icon_table[i].path), "icon-data"); // in the packed file itself
    EXPECT_EQ(startup_state.appended_offset, 0u);
    struct stat st {};
    ASSERT_EQ(stat(temp.c_str(), &st), 0);
    // Readable and writable by the owner alone, as it lies in a folder that others may use.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The file has to outlast load_applet, since data is read from it later, so the test removes
    // it itself.
    std::remove(temp.c_str());
}

// An applet appended to another file: offsets count from the applet's start.
TEST_F(LoadApplet, AppendedAppletCountsFromItsOrigin) {
    Applet a = minimal();
    Declared d(DECLARED_SAMPLE, 1, "embedded.wav");
    d.data = "sample-bytes";
    a.declared = {d};
    a.fonts = {{"Font", qmapplet::Font::Inline, "font-bytes"}};
    a.icons = {{16, 16, 0, "icon"}};
    // Long enough that an offset counted from the start of the file instead of the applet's lands
    // in the filler and returns bytes of 7F.
    const std::string prefix(1000, '\x7F');
    const std::string path = tmp.file("program");
    ASSERT_TRUE(qmapplet::write_file(path, prefix + qmapplet::build(a)));
    startup_state.appended_offset = uint32_t(prefix.size());
    ASSERT_EQ(load(path), 0);
    EXPECT_STREQ(applet.declared->file_name, "embedded.wav");
    char vname[VIRTUAL_NAME_SIZE];
    // Makes the virtual name under which the embedded data can be opened like a file. The offset
    // behind it has to include the 1000 bytes of the prefix.
    ASSERT_TRUE(declared_object_chunk_name(&startup, applet.declared, vname, sizeof vname));
    EXPECT_EQ(read_stream_all(vname), "sample-bytes");
    int as_font = 0;
    // The script asks for "Font.font" while the applet lists the font as "Font". The redirection
    // matches the two and reports through as_font that it was found as a font.
    const char *font = redirect_linked_file(engine.state(), "Font.font", 1, &as_font);
    EXPECT_EQ(as_font, 1);
    EXPECT_EQ(read_stream_all(font), "font-bytes");
    EXPECT_EQ(read_stream_all(app_icon_table[app_icon_index(16, 16, 0)].path), "icon");
}

// An applet packed by python3's zlib (the same container as the player writes) loads.
TEST_F(LoadApplet, AppletPackedByPython) {
    if (std::system("python3 -c 'import zlib' 2>/dev/null") != 0) GTEST_SKIP() << "no python3";
    Applet a = minimal();
    a.title = "from python";
    const std::string plain = tmp.file("plain.qma"), packed = tmp.file("python.qma");
    ASSERT_TRUE(qmapplet::write_file(plain, qmapplet::build(a)));
    // The head is the magic with its zero byte and four zero bytes, 8 in all, then a plain zlib
    // stream. The backslash is doubled so that Python and not the C++ compiler turns it into the
    // zero byte.
    const std::string cmd = "python3 -c \"import sys,zlib; d=open(sys.argv[1],'rb').read(); "
                            "open(sys.argv[2],'wb').write(b'QMZ\\0'+bytes(4)+zlib.compress(d))\" " +
                            plain + " " + packed;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ASSERT_EQ(load(packed), 0);
    EXPECT_STREQ(applet.title, "from python");
    // applet_path is the unpacked file by now, so this leaves packed alone.
    std::remove(startup.applet_path);
}

// --- the header pre-read ---

TEST(AppletHeader, TextsUntilAnUnknownChunk) {
    Applet a;
    // The single byte E4 is expected back as C3 A4, the same letter in UTF-8.
    a.title = "T\xE4tel"; // ISO 8859-1 until an encoding chunk says UTF-8
    a.version_text = "\xFFVER";
    a.flags = APPLETFLAG_QUIET;
    a.keep_declared_displays = true;
    // Not code the VM could run, which does not matter here: the pre-read works on a buffer in
    // memory, without an engine, and only takes the texts.
    a.code = "x";
    std::string bytes = qmapplet::build(a);
    qmAppletInfo info{};
    read_applet_header(reinterpret_cast<const unsigned char *>(bytes.data()), int(bytes.size()), &info);
    EXPECT_STREQ(info.title, "T\xC3\xA4tel");
    EXPECT_STREQ(info.version, "$VER");

    // With the encoding given, the title is already UTF-8 and must come back unchanged. Converting
    // it a second time would turn each of its two bytes for the umlaut into a character.
    a.encoding = 1;
    a.title = "T\xC3\xA4tel";
    a.author = "stops here";
    bytes = qmapplet::build(a);
    info = qmAppletInfo{};
    read_applet_header(reinterpret_cast<const unsigned char *>(bytes.data()), int(bytes.size()), &info);
    EXPECT_STREQ(info.title, "T\xC3\xA4tel");
    EXPECT_STREQ(info.author, "stops here");

    // a text cut off by the end of the buffer is not taken
    info = qmAppletInfo{};
    // Ends the buffer after "sto". The author has no ending zero then and stays empty, while the
    // title in front of it is complete and is kept.
    const size_t cut = bytes.find("stops") + 3;
    read_applet_header(reinterpret_cast<const unsigned char *>(bytes.data()), int(cut), &info);
    EXPECT_STREQ(info.title, "T\xC3\xA4tel");
    EXPECT_STREQ(info.author, "");

    // an unknown chunk ends the reading
    const std::string odd = MAGIC + "\x02" + "\x0B" + std::string("title\0", 6);
    info = qmAppletInfo{};
    // Tag 2 starts the declarations, which the pre-read does not look into. It cannot tell where
    // they end, so the title behind them is not reached.
    read_applet_header(reinterpret_cast<const unsigned char *>(odd.data()), int(odd.size()), &info);
    EXPECT_STREQ(info.title, "");
}

// --- the plug-in chunk of linked programs ---

class AppendedPlugins : public ::testing::Test {
  protected:
    TempDir tmp{"qmcontainer"};
    void SetUp() override {
        // Sends the plug-in folder into the test's own folder, where files that land in the wrong
        // place can be seen and counted.
        qmos_set_temp_dir(tmp.path.c_str());
        startup_state.plugin_dir[0] = 0;
        startup_state.appended_offset = 0;
    }
    void TearDown() override {
        qmos_set_temp_dir(nullptr);
        startup_state.plugin_dir[0] = 0;
        startup_state.appended_offset = 0;
        // One test lowers the bound, and it is global, so it is put back for those that follow.
        appended_unpack_limit = PACKED_APPLET_MAX;
    }
    // The chunk behind a prefix, with something after it; the stream stands behind its magic.
    int extract(const std::string &chunk, size_t *end = nullptr, bool modules = false) {
        const std::string path = tmp.file("program");
        const std::string prefix = "PROGRAM";
        EXPECT_TRUE(qmapplet::write_file(path, prefix + chunk + "QMA"));
        qmStream *s = open_stream(path.c_str(), STREAM_READ, nullptr);
        // The loader's caller has already read the magic when it calls the extraction. Here that
        // means 7 bytes of prefix and 4 of magic, so reading starts at 11.
        seek_stream(s, int64_t(prefix.size() + 4), STREAM_SEEK_BEGINNING);
        const int rc = modules ? extract_appended_modules(s) : extract_appended_plugins(s);
        close_stream(s);
        // Worked out from the lengths and not from the stream, so that the tests can hold
        // appended_offset against it: the applet behind the chunk has to be found exactly there.
        if (end) *end = prefix.size() + chunk.size();
        return rc;
    }
    std::vector<std::string> extracted() {
        std::vector<std::string> names;
        if (startup_state.plugin_dir[0])
            for (const auto &e : fs::directory_iterator(startup_state.plugin_dir))
                names.push_back(e.path().filename().string());
        // A directory is listed in no fixed order, so the names are sorted to be comparable.
        // Without a plug-in folder the list is empty.
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(AppendedPlugins, PlainAndPackedEntries) {
    for (bool packed : {false, true}) {
        SCOPED_TRACE(packed);
        const std::string big(40000, 'p'); // more than one copy block
        size_t end = 0;
        ASSERT_EQ(extract(qmapplet::plugin_chunk({{"one", "first"}, {"two", big}}, packed), &end), 0);
        EXPECT_EQ(startup_state.appended_offset, end);
        EXPECT_EQ(extracted(), std::vector<std::string>({"one.qmp", "two.qmp"}));
        EXPECT_EQ(slurp(std::string(startup_state.plugin_dir) + "/one.qmp"), "first");
        EXPECT_EQ(slurp(std::string(startup_state.plugin_dir) + "/two.qmp"), big);
        struct stat st {};
        ASSERT_EQ(stat(startup_state.plugin_dir, &st), 0);
        // The folder is closed to everyone else, so the 0755 of the files in it does not open them
        // to other users.
        EXPECT_EQ(st.st_mode & 0777, 0700u); // private
        ASSERT_EQ(stat((std::string(startup_state.plugin_dir) + "/one.qmp").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u);
        fs::remove_all(startup_state.plugin_dir);
        // An empty name makes the next round create a folder of its own. In the old one the files
        // would already exist and be left as they are, and the packed round would prove nothing.
        startup_state.plugin_dir[0] = 0;
    }
}

TEST_F(AppendedPlugins, OnlyPlainNamesBecomeFiles) {
    const std::vector<qmapplet::Plugin> plugins = {
        {"../escape", "x"},           {"a/b", "x"},     {"a\\b", "x"},          {".hidden", "x"}, {"..", "x"},
        {std::string(300, 'n'), "x"}, {"good", "kept"}, {"good", "second copy"}};
    size_t end = 0;
    // A name that is refused is no error: its entry is skipped, the rest is read on, and the
    // offset still ends up behind the whole chunk.
    ASSERT_EQ(extract(qmapplet::plugin_chunk(plugins, false), &end), 0);
    EXPECT_EQ(startup_state.appended_offset, end);
    // nothing but the plain name, and a file that exists is left unchanged
    EXPECT_EQ(extracted(), std::vector<std::string>({"good.qmp"}));
    EXPECT_EQ(slurp(std::string(startup_state.plugin_dir) + "/good.qmp"), "kept");
    std::vector<std::string> beside;
    for (const auto &e : fs::directory_iterator(tmp.path))
        beside.push_back(e.path().filename().string());
    // "../escape" would have landed here, next to the plug-in folder, and made it three.
    EXPECT_EQ(beside.size(), 2u); // the program and the plug-in directory
    fs::remove_all(startup_state.plugin_dir);
}

// The first entry of a name is the one kept, packed or not, and reading goes on behind the others.
TEST_F(AppendedPlugins, AFileThatExistsIsLeftUnchangedInBothForms) {
    for (bool packed : {false, true}) {
        SCOPED_TRACE(packed);
        size_t end = 0;
        const std::vector<qmapplet::Plugin> plugins = {
            {"one", "first"}, {"one", "second copy"}, {"two", "after"}};
        // "two" lies behind the repeated "one", so it is only found whole if the skipped data was
        // passed over by its exact length, packed or plain.
        ASSERT_EQ(extract(qmapplet::plugin_chunk(plugins, packed), &end), 0);
        EXPECT_EQ(startup_state.appended_offset, end);
        EXPECT_EQ(extracted(), std::vector<std::string>({"one.qmp", "two.qmp"}));
        EXPECT_EQ(slurp(std::string(startup_state.plugin_dir) + "/one.qmp"), "first");
        EXPECT_EQ(slurp(std::string(startup_state.plugin_dir) + "/two.qmp"), "after");
        fs::remove_all(startup_state.plugin_dir);
        startup_state.plugin_dir[0] = 0;
    }
}

// Modules keep their names beside the plug-ins; only names that end in ".so" are written, so that the
// plug-in scan never takes a module for a plug-in.
TEST_F(AppendedPlugins, ModulesKeepTheirNamesBesideThePlugins) {
    // The plug-ins come first and create the folder. plugin_dir is not cleared before the modules
    // are extracted, so both go into the same one.
    ASSERT_EQ(extract(qmapplet::plugin_chunk({{"one", "plug-in"}}, false)), 0);
    size_t end = 0;
    // Four of the five are left out: two do not end in ".so", one of them posing as a plug-in, one
    // leads out of the folder, and ".so" has nothing in front of its ending.
    const std::vector<qmapplet::Plugin> modules = {{"quillmere-masks.so", "module"},
                                                   {"plain", "x"},
                                                   {"sneak.qmp", "x"},
                                                   {"../up.so", "x"},
                                                   {".so", "x"}};
    ASSERT_EQ(extract(qmapplet::module_chunk(modules), &end, true), 0);
    EXPECT_EQ(startup_state.appended_offset, end);
    EXPECT_EQ(extracted(), std::vector<std::string>({"one.qmp", "quillmere-masks.so"}));
    EXPECT_EQ(slurp(std::string(startup_state.plugin_dir) + "/quillmere-masks.so"), "module");
    fs::remove_all(startup_state.plugin_dir);
}

TEST_F(AppendedPlugins, CutShortAndBadPackedEntries) {
    // extract() puts "QMA" behind whatever it is given, so three more bytes can be read as part of
    // a cut entry. Each cut has to take away more than that for the end to come too early.
    const std::string chunk = qmapplet::plugin_chunk({{"one", "0123456789"}}, false);
    // the entry's data runs into the end of the file
    EXPECT_EQ(extract(chunk.substr(0, chunk.size() - 6)), ERR_READ);
    EXPECT_EQ(extract(chunk.substr(0, 9)), ERR_UNEXPECTEDEOF); // inside the name
    EXPECT_EQ(extract(chunk.substr(0, 6)), ERR_UNEXPECTEDEOF); // inside the flags
    std::string bad = qmapplet::plugin_chunk({{"bad", "0123456789"}}, true);
    // Changes the second letter of the mark at the start of the packed data, so it is refused for
    // its format before it is unpacked.
    bad[bad.find("PLPK") + 1] = 'X';
    EXPECT_EQ(extract(bad), ERR_PAKFORMAT);
    if (startup_state.plugin_dir[0]) fs::remove_all(startup_state.plugin_dir);
}

// What the packed entries of a program unpack to is bounded all together: an entry that would pass the
// bound, alone or with what the entries before it took (modules after plug-ins too), stops the start
// with 1212 before its file is made; up to the bound everything is whole. Plain entries are the
// program's own bytes and are not counted.
TEST_F(AppendedPlugins, PackedEntriesUnpackToNoMoreThanTheirBoundTogether) {
    appended_unpack_limit = 100000;
    // Chosen around the bound of 100,000: 60,000 and 40,000 meet it exactly and pass, twice 60,000
    // is 120,000 and fails at the second entry, and 100,001 is too much by a single byte.
    const std::string k40(40000, 'f'), k60(60000, 's'), over(100001, 'o');
    struct Case {
        std::vector<qmapplet::Plugin> plugins;
        bool packed;
        int rc;
        std::vector<std::string> files;
    };
    const Case cases[] = {
        {{{"big", over}}, true, ERR_PLAYERCOMP, {}},
        {{{"one", k60}, {"two", k60}}, true, ERR_PLAYERCOMP, {"one.qmp"}},
        {{{"one", k60}, {"two", k40}}, true, 0, {"one.qmp", "two.qmp"}},
        {{{"one", k60}, {"two", k60}}, false, 0, {"one.qmp", "two.qmp"}},
    };
    for (const Case &c : cases) {
        // The trace shows the number of entries times ten, plus one if packed: 11, 21, 21 and 20.
        SCOPED_TRACE(c.plugins.size() * 10 + c.packed);
        EXPECT_EQ(extract(qmapplet::plugin_chunk(c.plugins, c.packed)), c.rc);
        // In the failing case of two entries the first file is there, complete, and the second was
        // not even begun. Where a single entry is too large there are no files at all.
        EXPECT_EQ(extracted(), c.files);
        if (c.rc == 0) {
            for (const qmapplet::Plugin &p : c.plugins)
                EXPECT_EQ(slurp(std::string(startup_state.plugin_dir) + "/" + p.name + ".qmp"), p.data);
        }
        if (startup_state.plugin_dir[0]) fs::remove_all(startup_state.plugin_dir);
        // Each case starts with a new folder. The third needs the full 100,000 again after the
        // second used 60,000, so what one chunk of plug-ins took must not count against the next.
        startup_state.plugin_dir[0] = 0;
    }

    // the modules written after the plug-ins draw on what is left
    std::string modules = qmapplet::plugin_chunk({{"m.so", k60}}, true);
    // module_chunk has no packed form, so a packed plug-in chunk is built and its magic of four
    // bytes exchanged for that of the modules. The entries behind it are left as they are.
    modules.replace(0, 4, "QMM!");
    ASSERT_EQ(extract(qmapplet::plugin_chunk({{"one", k60}}, true)), 0);
    // The plug-in took 60,000 and left 40,000, too little for the module's 60,000, although the
    // module alone would fit the bound.
    EXPECT_EQ(extract(modules, nullptr, true), ERR_PLAYERCOMP);
    EXPECT_EQ(extracted(), std::vector<std::string>({"one.qmp"}));
    fs::remove_all(startup_state.plugin_dir);
}

// --- the linked-executable marker and linking ---

TEST(LinkMarker, FoundOncePatchedAndReadBack) {
    std::string image(5000, '\0');
    // Copies the marker of the test program itself, which is not linked and therefore still says
    // LINK_MARKER_NOTHING.
    std::memcpy(&image[1234], &link_marker, sizeof link_marker);
    auto *data = reinterpret_cast<unsigned char *>(image.data());
    EXPECT_EQ(link_marker_offset(&link_marker), LINK_MARKER_NOTHING);
    EXPECT_EQ(link_marker_find(data, image.size()), 1234);
    std::string linked, error;
    ASSERT_TRUE(qmapplet::link(image, "APPLET", &linked, &error)) << error;
    // Linking writes the length of the old image, 5000, into the marker, and that is where the
    // applet now begins. A program that finds its own marker so changed knows where to read.
    EXPECT_EQ(link_marker_offset(linked.data() + 1234), 5000u);
    EXPECT_EQ(linked.substr(5000), "APPLET");
    // a linked program is not linked again, and two markers are refused
    EXPECT_FALSE(qmapplet::link(linked, "X", &linked, &error));
    std::memcpy(&image[3000], &link_marker, sizeof link_marker);
    // -2 tells of more than one marker and -1 of none. In the first 40 bytes there are only zeros,
    // as the first marker starts at 1234.
    EXPECT_EQ(link_marker_find(data, image.size()), -2);
    EXPECT_EQ(link_marker_find(data, 40), -1);
}

} // namespace

namespace {

// Writes the seed corpora of fuzz_container and fuzz_packed (see fuzz/corpus/README.md) when
// QM_WRITE_CONTAINER_SEEDS names the fuzz/corpus folder.
TEST(ContainerSeeds, WriteFuzzSeeds) {
    const char *root = std::getenv("QM_WRITE_CONTAINER_SEEDS");
    // An ordinary run skips this, so the files of the corpus change only when someone asks for it.
    if (!root) GTEST_SKIP() << "QM_WRITE_CONTAINER_SEEDS not set";
    const std::string container = std::string(root) + "/container/", packed = std::string(root) + "/packed/";
    Applet full = minimal();
    full.title = "full";
    full.version_text = "\xFF"
                        "VER";
    full.flags = APPLETFLAG_QUIET;
    full.encoding = 1;
    full.labels = {{"start", 1}};
    full.constants = {{"n", false, 1.5, {}}, {"t", true, 0, "text"}};
    full.includes = {{8, 1, 2, 0, "a", ""}, {27, 3, 4, 1, "b", "c"}, {33, 5, 6, 2, "d", "e"}};
    full.fonts = {{"in", qmapplet::Font::Inline, "i"},
                  {"out", qmapplet::Font::Elsewhere, "o"},
                  {"gone", qmapplet::Font::Dropped, ""}};
    full.desktop = true;
    full.mode = 2;
    full.size = std::make_pair(640, 480);
    full.depth = 24;
    full.hide_title_bar = 1;
    full.legacy_title = "legacy";
    full.legacy_flags = {{CHUNK_LEGACY_BORDERLESS, 1}};
    full.legacy_scaling = qmapplet::LegacyScaling{false, 320, 240, true};
    full.keep_declared_displays = true;
    // One record of each type with small payloads, so that a seed stays short and yet leads into
    // the reader of every kind of declaration.
    for (int type = 0; type < DECLARED_TYPE_COUNT; type++) {
        Declared d(type, 1, "f");
        d.menu = {{"m", "", "", 0, {{"s", "i", "k", 0, {}}}}};
        d.icons = {qmapplet::IconEntry{3, 1, 1, 2, {}, {}},
                   qmapplet::IconEntry{44, 0, 0, 0, {"n", "d", "", ""}, {}}};
        d.tags = {{"t", false, {}, 2, 0}};
        if (type == DECLARED_DIRECTORY || type == DECLARED_CATALOG) {
            d.file_name.clear();
            d.tree = {{"f", false, "x", {}}, {"d", true, "", {{"g", false, "y", {}}}}};
        }
        d.palette.palette = PALETTE_COLORS_FOLLOW;
        d.palette.depth = 1;
        d.display.drag_count = 1;
        d.bgpic.gradient.stop_count = 1;
        full.declared.push_back(d);
    }
    full.icons = {{16, 16, 0, "i"}, {32, 32, 1, "s"}};
    // The same contents in an older version, which leads the fuzzer into the shorter record
    // layouts as well.
    Applet old = full;
    old.version = std::make_pair(5, 2);
    // The first four bytes, the magic, are taken off, because the extraction starts behind it, as
    // in extract() above. The names include ones that are refused.
    const std::string plugins = qmapplet::plugin_chunk({{"one", "1"}, {"../bad", "2"}}, false).substr(4);
    const std::string packed_plugins = qmapplet::plugin_chunk({{"one", "1"}}, true).substr(4);
    const std::string modules =
        qmapplet::module_chunk({{"m.so", "1"}, {"plain", "2"}, {"../m.so", "3"}}).substr(4);
    // Each seed has one byte in front of its data that differs with what follows: for the
    // container seeds 0 for whole applets, 1 for the header, 2 for plug-ins and 41 in hex for
    // modules. The zero is built as std::string(1, '\0') because a literal would end in front of
    // it and add nothing.
    const struct {
        std::string file, bytes;
    } seeds[] = {
        {container + "minimal", std::string(1, '\0') + qmapplet::build(minimal())},
        {container + "full", std::string(1, '\0') + qmapplet::build(full)},
        {container + "version_5_2", std::string(1, '\0') + qmapplet::build(old)},
        {container + "header", "\x01" + qmapplet::build(full)},
        {container + "plugins", "\x02" + plugins},
        {container + "plugins_packed", "\x02" + packed_plugins},
        {container + "modules", "\x41" + modules},
        {packed + "container",
         std::string(1, '\0') + qmapplet::pack(PACKED_MAGIC_FILE, qmapplet::build(full))},
        {packed + "stream",
         "\x01" + qmapplet::pack(PACKED_MAGIC_FILE, "some text some text some text").substr(8)},
        {packed + "round_trip", "\x02" + std::string("data to pack and unpack again")},
    };
    for (const auto &s : seeds)
        ASSERT_TRUE(qmapplet::write_file(s.file, s.bytes)) << s.file;
}

} // namespace
