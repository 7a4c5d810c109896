// The small runtime services: CRC-32 against the table algorithm, hexadecimal digits, bounded copies and
// path pieces, the doubly linked list, loading lines on the console, the developer exports, the records
// of the registry, templates and the order of a whole-display redraw.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "charset/encoding.h"
#include "engine/api.h"
#include "engine/aux.h"
#include "engine/engine_fixture.h"
#include "engine/errarg.h"
#include "os/qmos.h"
#include "runtime/attributes.h"
#include "runtime/command.h"
#include "runtime/services.h"

namespace {

// --- checksums and numbers ---

// The table algorithm the checksum is specified with, to compare the library's values against.
uint32_t table_crc(const std::string &s) {
    // The table is built on the first call and kept for later ones, so a comparison over thousands
    // of bytes pays for the 256 entries once.
    static uint32_t table[256];
    static bool made = false;
    if (!made) {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            // Eight steps run one byte value through the register, lowest bit first. For i = 128
            // seven plain shifts bring the bit down to 1, and the eighth shifts it out and leaves
            // 0xEDB88320, which becomes table[128].
            for (int k = 0; k < 8; k++)
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
        made = true;
    }
    // Starting from all ones makes leading zero bytes count: four NUL bytes give 0x2144DF1C, where
    // a register starting at 0 would stay 0 throughout the loop.
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : s)
        c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    // For an empty text the loop leaves 0xFFFFFFFF and the closing exclusive-or would give 0 as
    // well, so the special case agrees with the formula.
    return s.empty() ? 0 : c ^ 0xFFFFFFFFu;
}

TEST(Crc32, KnownValues) {
    crc32_make_table();
    // The data is a std::string because one case consists of four NUL bytes; as a plain C string
    // it would have length 0.
    struct Case {
        std::string data;
        uint32_t crc;
    };
    const Case cases[] = {
        {"123456789", 0xCBF43926u},
        {"a", 0xE8B7BE43u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
        {std::string("\0\0\0\0", 4), 0x2144DF1Cu},
    };
    // The library and the reference function are both held against the literal values, so the next
    // test can rely on table_crc where no literal is at hand.
    for (const Case &c : cases) {
        EXPECT_EQ(crc32_buffer(c.data.data(), int(c.data.size())), c.crc) << c.data;
        EXPECT_EQ(table_crc(c.data), c.crc) << c.data;
    }
    // A length of zero or below reads nothing and gives 0, the checksum of empty data.
    EXPECT_EQ(crc32_buffer("abc", 0), 0u);
    EXPECT_EQ(crc32_buffer("abc", -3), 0u);
}

TEST(Crc32, SameAsTheTableAlgorithm) {
    // The fixed seed yields the same bytes on every run, so a failing length can be reproduced.
    std::mt19937 rng(7);
    // The lengths lie just below and at 8, 16 and 64, and 4099 is three more than 4096, so code
    // that works in blocks is also tested on its leftover bytes.
    for (int len : {1, 2, 3, 7, 8, 15, 16, 63, 64, 1000, 4099}) {
        std::string s(size_t(len), '\0');
        for (char &ch : s)
            ch = char(rng());
        EXPECT_EQ(crc32_buffer(s.data(), len), table_crc(s)) << len;
    }
}

TEST(FormatHex, Digits) {
    struct Case {
        double value;
        const char *text;
    };
    // The fraction is dropped, so 255.9 gives FF and 0.99 gives 0. 1e30 ends at the largest signed
    // 64-bit number and NaN at 0. The negative cases show one digit, the lowest of the two's
    // complement: -1 ends in F, -255 is ...FF01 and gives 1.
    const Case cases[] = {
        {255.9, "FF"},
        {0, "0"},
        {-1, "F"},
        {-255, "1"},
        {4096, "1000"},
        {0xABCDEF, "ABCDEF"},
        {1e30, "7FFFFFFFFFFFFFFF"},
        {-1e30, "0"},
        {NAN, "0"},
        {0.99, "0"},
    };
    for (const Case &c : cases) {
        char buf[FORMAT_HEX_SIZE];
        // The result is the number of digits without the terminating NUL, which lets a caller
        // append behind the text without measuring it.
        const int n = format_hex(c.value, buf);
        EXPECT_STREQ(buf, c.text) << c.value;
        EXPECT_EQ(n, int(std::strlen(c.text)));
    }
}

TEST(LowestSetBit, Values) {
    // Zero has no set bit and answers -1, which no real position can be. 12 is 1100 in binary, so
    // its lowest set bit is number 2.
    EXPECT_EQ(lowest_set_bit(0), -1);
    EXPECT_EQ(lowest_set_bit(1), 0);
    EXPECT_EQ(lowest_set_bit(12), 2);
    EXPECT_EQ(lowest_set_bit(0x80000000u), 31);
}

// --- strings and paths ---

TEST(BoundedStrings, BoundedCopyAndAppend) {
    // The size counts the terminating NUL, and a result of 0 means that the text was cut. The
    // start is what the buffer holds before the append; the copy ignores it.
    struct Case {
        const char *start, *text;
        int size;
        int copy_ok, append_ok;
        const char *copied, *appended;
    };
    // With size 5, "cde" and its NUL take 4 bytes and fit, but "ab" plus "cde" needs 6, so the
    // append keeps "abcd" and reports 0. Size 3 is filled by "ab" alone, and appending leaves it
    // unchanged.
    const Case cases[] = {
        {"ab", "cd", 8, 1, 1, "cd", "abcd"}, {"ab", "cde", 5, 1, 0, "cde", "abcd"},
        {"ab", "cd", 3, 1, 0, "cd", "ab"},   {"", "", 1, 1, 1, "", ""},
        {"ab", "xyz", 2, 0, 0, "x", "a"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << " + " << c.text << " in " << c.size);
        char buf[16];
        // The fill leaves no NUL in the buffer, so a matching text proves that the call wrote its
        // own terminator.
        std::memset(buf, '#', sizeof buf);
        EXPECT_EQ(copy_string_bounded(buf, c.size, c.text), c.copy_ok);
        EXPECT_STREQ(buf, c.copied);
        std::memset(buf, '#', sizeof buf);
        // The start is copied with the full 16 bytes, and the next line alone shortens it: for
        // size 2, "ab" becomes "a".
        copy_string_bounded(buf, int(sizeof buf), c.start);
        buf[c.size > 0 ? c.size - 1 : 0] = 0; // the start as it would sit in a buffer of that size
        EXPECT_EQ(append_string_bounded(buf, c.size, c.text), c.append_ok);
        EXPECT_STREQ(buf, c.appended);
    }
    // This array has no NUL at all. A size of 0 must not even write a terminator, and an append
    // that finds no end within its bound has nowhere to start, so both answer 0 and change
    // nothing. The final check passes a length for the same reason.
    char untouched[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(copy_string_bounded(untouched, 0, "x"), 0);
    EXPECT_EQ(append_string_bounded(untouched, 4, "x"), 0); // not terminated within the bound
    EXPECT_EQ(std::string(untouched, 4), "abcd");
}

TEST(PathPieces, AddPart) {
    struct Case {
        const char *path, *name;
        int size, result;
        const char *expected;
    };
    // A separator is added only after a path that is not empty and does not already end in a slash
    // or backslash. The result is 1 even when the name is cut: size 7 leaves room for "dir/fi" and
    // size 5 for "dir/". Size 4 has no room for the separator, so the path stays as it was and the
    // result is 0.
    const Case cases[] = {
        {"", "file", 32, 1, "file"},         {"dir", "file", 32, 1, "dir/file"},
        {"dir/", "file", 32, 1, "dir/file"}, {"dir\\", "file", 32, 1, "dir\\file"},
        {"dir", "file", 7, 1, "dir/fi"},     {"dir", "file", 4, 0, "dir"},
        {"dir", "file", 5, 1, "dir/"},
    };
    for (const Case &c : cases) {
        char buf[32];
        copy_string_bounded(buf, sizeof buf, c.path);
        EXPECT_EQ(path_add_part(buf, c.name, c.size), c.result) << c.path << " " << c.size;
        EXPECT_STREQ(buf, c.expected);
    }
}

TEST(PathPieces, DirectoryPart) {
    struct Case {
        const char *path;
        int end;         // offset path_part returns
        const char *dir; // what is left with a NUL there
    };
    // The separator before the last piece is cut off, but a colon belongs to the volume and stays,
    // as in "vol:". Slashes at the very start stay too, so "/file" ends at 1 and "//x" at 2 and a
    // path from the root does not turn into a relative one.
    const Case cases[] = {
        {"dir/file", 3, "dir"}, {"vol:file", 4, "vol:"},        {"/file", 1, "/"},      {"file", 0, ""},
        {"a/b/", 3, "a/b"},     {"vol:dir/file", 7, "vol:dir"}, {"a\\b:c", 4, "a\\b:"}, {"//x", 2, "//"},
    };
    for (const Case &c : cases) {
        char buf[32];
        copy_string_bounded(buf, sizeof buf, c.path);
        // The answer points into the given buffer, which is why the path is first copied to
        // writable memory: the caller cuts the path by storing a NUL there.
        char *end = path_part(buf);
        EXPECT_EQ(end - buf, c.end) << c.path;
        *end = 0;
        EXPECT_STREQ(buf, c.dir);
    }
}

TEST(PathPieces, FilePart) {
    struct Case {
        const char *path, *file;
    };
    // In a chunk name the file lies between the star and the question mark, so the slashes of the
    // container path behind it must not be taken for the last separator. A lone "/" is its own
    // name, while "dir/" has an empty one.
    const Case cases[] = {
        {"dir/file.png", "file.png"},
        {"a\\b", "b"},
        {"vol:file", "file"},
        {"vol:a/b", "b"},
        {"file", "file"},
        {"/", "/"},
        {"dir/", ""},
        {":::chunk1024:300*pics/logo.png?/home/u/game.qma", "logo.png"},
        {":::chunkS5:0*data.txt?unused", "data.txt"},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(file_part(c.path), c.file) << c.path;
    EXPECT_TRUE(is_absolute_path("/a"));
    EXPECT_FALSE(is_absolute_path("a/b"));
    EXPECT_FALSE(is_absolute_path(""));
}

TEST(BoundedStrings, EscapePercent) {
    // A text with percent signs comes back as a new block, which the caller frees with qmos_free.
    // A text without any gives a null pointer, and the caller goes on using its own string.
    char *e = escape_percent("100% of %s");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e, "100%% of %%s");
    qmos_free(e);
    EXPECT_EQ(escape_percent("none"), nullptr);
}

// --- lists ---

struct Item {
    // The node has to stay the first member: the walks below cast a node pointer straight to an
    // Item pointer, which holds only at offset 0.
    qmos_Node node;
    int value;
};

std::vector<int> forward(qmos_List *list) {
    std::vector<int> v;
    // The walk stops at the node without a successor. That is the end marker within the list
    // header and no Item, so its value must not be read.
    for (qmos_Node *n = list->head; n->succ; n = n->succ)
        v.push_back(reinterpret_cast<Item *>(n)->value);
    return v;
}
std::vector<int> backward(qmos_List *list) {
    std::vector<int> v;
    // This walk follows the pred links and stops at the header, then turns the result round. It
    // equals forward() only when both chains of links agree, which a walk in one direction could
    // not show.
    for (qmos_Node *n = list->tailpred; n->pred; n = n->pred)
        v.push_back(reinterpret_cast<Item *>(n)->value);
    return std::vector<int>(v.rbegin(), v.rend());
}

TEST(OsLists, EmptyAndOneNode) {
    qmos_List list;
    list_init(&list);
    EXPECT_TRUE(list_is_empty(&list));
    // In an empty list the head leads to the end marker and tailpred back to the header, so
    // inserting and removing need no null checks for their neighbours. The tail field is always
    // null, and both walks end on it.
    EXPECT_EQ(list.head, list_end(&list));
    EXPECT_EQ(list.tail, nullptr);
    EXPECT_EQ(list.tailpred, reinterpret_cast<qmos_Node *>(&list));
    EXPECT_EQ(list_rem_head(&list), nullptr);
    Item a{{}, 1};
    list_add_tail(&list, &a.node);
    EXPECT_EQ(list.head, &a.node);
    EXPECT_EQ(list.tailpred, &a.node);
    EXPECT_EQ(a.node.succ, list_end(&list));
    EXPECT_EQ(a.node.pred, reinterpret_cast<qmos_Node *>(&list.head));
}

TEST(OsLists, Operations) {
    qmos_List list;
    list_init(&list);
    Item n[6];
    for (int i = 0; i < 6; i++)
        n[i].value = i;
    // The values are the final positions. The list grows as 2, then 1 2, then 1 2 4; 3 goes in
    // after node 2, a null predecessor puts 0 at the front, and the end marker as predecessor puts
    // 5 at the back.
    list_add_tail(&list, &n[2].node);
    list_add_head(&list, &n[1].node);
    list_add_tail(&list, &n[4].node);
    list_insert(&list, &n[3].node, &n[2].node);
    list_insert(&list, &n[0].node, nullptr);
    list_insert(&list, &n[5].node, list_end(&list));
    EXPECT_EQ(forward(&list), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(backward(&list), forward(&list));

    // Removal takes only the node, with no list given, so the neighbours' links have to be enough.
    // A middle, a last and a first node cover both ends, where a neighbour is part of the header.
    list_remove(&n[3].node);
    list_remove(&n[5].node); // the last
    list_remove(&n[0].node); // the first
    EXPECT_EQ(forward(&list), (std::vector<int>{1, 2, 4}));
    EXPECT_EQ(backward(&list), forward(&list));

    EXPECT_EQ(list_rem_head(&list), &n[1].node);
    EXPECT_EQ(list_rem_head(&list), &n[2].node);
    EXPECT_EQ(list_rem_head(&list), &n[4].node);
    EXPECT_EQ(list_rem_head(&list), nullptr);
    EXPECT_TRUE(list_is_empty(&list));
    EXPECT_EQ(list.tailpred, reinterpret_cast<qmos_Node *>(&list));
}

// --- console ---

struct ConsoleOutput : ::testing::Test {
    void SetUp() override {
        attributes_reset();
        services_reset();
    }
    void TearDown() override {
        // The mode is a global that one of the tests below switches off; restoring it here also
        // covers a test that ends early.
        text_utf8_mode = 1;
        attributes_reset();
        services_reset();
    }
    // Runs the callable with standard output captured and returns what was printed. Only one
    // capture can be active at a time, so these calls must not be nested.
    template <class F> std::string output(F f) {
        testing::internal::CaptureStdout();
        f();
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(ConsoleOutput, ProgressLines) {
    struct Case {
        const char *format, *name;
        int dots;
        const char *expected;
    };
    // The name is reduced to its file part and replaces the first %s only. Everything else is
    // plain text: percent signs in the name, a second %s and a %d are printed as they stand, so a
    // file called "%s%d.wav" cannot act as a format.
    const Case cases[] = {
        {"Loading plugin %s", "/usr/lib/100%.png", 1, "Loading plugin 100%.png..."},
        {"Loading sample %s", "snd/%s%d.wav", 0, "Loading sample %s%d.wav"},
        {"50% loaded %d", nullptr, 1, "50% loaded %d..."},
        {"Laden %s %s", "x", 0, "Laden x %s"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(output([&] { print_progress(c.format, c.name, c.dots); }), c.expected);
    // the filled line is cut to 511 bytes before the dots
    const std::string long_name(600, 'n');
    EXPECT_EQ(output([&] { print_progress("%s", long_name.c_str(), 1); }), std::string(511, 'n') + "...");
}

TEST_F(ConsoleOutput, DoneAndFailedWords) {
    // The progress text ends without a line break; the word that follows completes the line and
    // breaks it.
    EXPECT_EQ(output([] {
                  print_progress("Loading plugin %s", "a.qmp", 1);
                  print_done();
                  print_progress("Loading plugin %s", "b.qmp", 1);
                  print_failed();
              }),
              "Loading plugin a.qmp...done\nLoading plugin b.qmp...failed\n");
}

TEST_F(ConsoleOutput, QuietModePrintsNoLoadingLines) {
    set_runtime_attrs(nullptr, RT_QUIET, 1, 0);
    EXPECT_EQ(output([] {
                  print_progress("Loading %s", "a", 1);
                  print_done();
                  print_failed();
              }),
              "");
    // Quiet mode holds back the loading lines and their closing words only; a direct print still
    // comes through.
    EXPECT_EQ(output([] { console_printf("%d%%\n", 5); }), "5%\n");
}

TEST_F(ConsoleOutput, Latin1TextIsConvertedOutsideUtf8Mode) {
    text_utf8_mode = 0;
    // Each byte above 0x7F becomes two: 0xE9 is 11101001, split into 110-00011 and 10-101001,
    // which is C3 A9. The format and the inserted text are both converted.
    EXPECT_EQ(output([] { console_printf("caf\xE9 %s", "\xFC"); }), "caf\xC3\xA9 \xC3\xBC");
    EXPECT_EQ(output([] { print_progress("Lade %s", "m\xFC.wav", 0); }), "Lade m\xC3\xBC.wav");
    text_utf8_mode = 1;
    EXPECT_EQ(output([] { console_printf("caf\xC3\xA9"); }), "caf\xC3\xA9");
    // Unlike a progress line, which is cut at 511 bytes, a console print of 3001 bytes arrives
    // whole.
    const std::string big(3000, 'b');
    EXPECT_EQ(output([&] { console_printf("%s!", big.c_str()); }), big + "!");
}

// --- developer exports ---

struct DeveloperExports : EngineTest {
    std::string dir;
    void SetUp() override {
        EngineTest::SetUp();
        // mkdtemp writes the final name over the X characters, so the template must be a writable
        // array.
        char tmpl[] = "/tmp/qm-services-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // Library records outlast a single test, so they are dropped here and again in TearDown to
        // keep foreign entries out of an export.
        free_library_records();
    }
    void TearDown() override {
        free_library_records();
        // The file goes first, since rmdir removes only an empty directory.
        for (const char *f : {"/out.txt"})
            std::remove((dir + f).c_str());
        rmdir(dir.c_str());
        EngineTest::TearDown();
    }
    std::string path() const { return dir + "/out.txt"; }
    std::string read() const {
        std::ifstream in(path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> v;
        std::stringstream ss(read());
        // getline drops the line breaks, and the break that ends the file adds no empty entry, so
        // the size of the vector is the number of lines.
        for (std::string l; std::getline(ss, l);)
            v.push_back(l);
        return v;
    }
};

int dummy(qmVmState *) {
    return 0;
}

TEST_F(DeveloperExports, Commands) {
    static const std::string long_name(140, 'k');
    static const qmCommandEntry system[] = {{"Print", dummy}, {"Wait", dummy}, {nullptr, nullptr}};
    static const qmCommandEntry math[] = {{"Abs", dummy}, {long_name.c_str(), dummy}, {nullptr, nullptr}};
    static const qmCommandEntry none[] = {{nullptr, nullptr}};
    // Each library is written as its name behind two colons, its number of commands and then the
    // commands, in the order of recording. The entry with null pointers ends a table and is not
    // counted, so the empty library shows 0.
    ASSERT_EQ(record_library(system, "system"), 0);
    ASSERT_EQ(record_library(none, "empty"), 0);
    ASSERT_EQ(record_library(math, "math"), 0);
    ASSERT_EQ(export_commands(path().c_str()), 0);
    // a name too long for the line buffer is cut but keeps its line break
    EXPECT_EQ(read(),
              "::system\n2\nPrint\nWait\n::empty\n0\n::math\n2\nAbs\n" + std::string(126, 'k') + "\n::end\n");
}

TEST_F(DeveloperExports, ConstantsEndWithThePlatformConstants) {
    static const qmConstantEntry entries[] = {{"COLOR_RED", nullptr, 1}, {"ERR_MEM", nullptr, 1000},
                                              {"QM_LINUX", nullptr, 1},  {"QM_AMIGA", nullptr, 1},
                                              {"GREETING", "hello", 0},  {nullptr, nullptr, 0}};
    // Two of the five registered constants are platform names. They are removed from the state
    // first and then return in the fixed list at the end of the export, which leaves 3 names
    // followed by 13.
    ASSERT_EQ(run([&] {
                  register_constants(L, entries, 0);
                  remove_platform_constants(L);
              }),
              0);
    ASSERT_EQ(export_constants(L, path().c_str()), 0);
    EXPECT_EQ(vm_get_top(L), 0);
    const std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 3u + 13u);
    // The first three names are compared as a set, because their order is not part of the format.
    // The platform names that follow are compared in order.
    EXPECT_EQ(std::set<std::string>(got.begin(), got.begin() + 3),
              (std::set<std::string>{"color_red", "err_mem", "greeting"}));
    const std::vector<std::string> platform(got.begin() + 3, got.end());
    const std::vector<std::string> expected = {
        "qm_amiga", "qm_macos",    "qm_linux",   "qm_windows", "qm_android", "qm_ios",     "qm_little_endian",
        "qm_64bit", "qm_amigaos4", "qm_morphos", "qm_aros",    "qm_warpos",  "qm_amigaos3"};
    EXPECT_EQ(platform, expected);
}

TEST_F(DeveloperExports, PreprocessorCommands) {
    ASSERT_EQ(export_preprocessor_commands(path().c_str()), 0);
    const std::vector<std::string> got = lines();
    // The total and three positions pin the list: a command inserted before place 19 would shift
    // INCLUDE, and one added anywhere changes the 35.
    ASSERT_EQ(got.size(), 35u);
    EXPECT_EQ(got.front(), "BGPIC");
    EXPECT_EQ(got[19], "INCLUDE");
    EXPECT_EQ(got.back(), "CATALOG");
}

TEST_F(DeveloperExports, UnwritableFile) {
    // The folders on the way do not exist, so opening fails for any user, root included. The
    // failed constant export must still leave the stack balanced.
    const std::string bad = dir + "/missing/dir/out.txt";
    EXPECT_EQ(export_preprocessor_commands(bad.c_str()), 1052);
    EXPECT_EQ(std::string(get_error_string()), bad);
    EXPECT_EQ(export_commands(bad.c_str()), 1052);
    EXPECT_EQ(export_constants(L, bad.c_str()), 1052);
    EXPECT_EQ(vm_get_top(L), 0);
}

// --- records and templates ---

struct ServiceRecords : EngineTest {
    void TearDown() override {
        services_reset();
        EngineTest::TearDown();
    }
};

TEST_F(ServiceRecords, StartupRecordsComeFromTheRegistry) {
    // Plain integers can stand for the records because only their addresses are compared.
    int clargs = 0, applet = 0;
    EXPECT_EQ(get_clargs(L), nullptr);
    EXPECT_EQ(get_applet_record(L), nullptr);
    EXPECT_EQ(get_applet_record(nullptr), nullptr); // no main state published
    reg_set_pointer(L, "clargs", &clargs);
    reg_set_pointer(L, "applet", &applet);
    EXPECT_EQ(static_cast<void *>(get_clargs(L)), &clargs);
    EXPECT_EQ(static_cast<void *>(get_applet_record(L)), &applet);
    // A null state means the published main state. The record is already registered in L, yet it
    // is not found this way until program_main_state is set.
    EXPECT_EQ(get_applet_record(nullptr), nullptr);
    program_main_state = L;
    EXPECT_EQ(static_cast<void *>(get_applet_record(nullptr)), &applet);
    // A registry value of another type counts as no record, so a string is not handed out as a
    // pointer.
    reg_set_string(L, "applet", "not a record");
    EXPECT_EQ(get_applet_record(L), nullptr);
    EXPECT_EQ(vm_get_top(L), 0);
}

TEST_F(ServiceRecords, LinkMarkerCopy) {
    unsigned char marker[LINK_MARKER_SIZE];
    // Multiplying by 7 gives 256 different byte values before the pattern repeats, so a shifted or
    // partial copy shows up in the comparison.
    for (int i = 0; i < LINK_MARKER_SIZE; i++)
        marker[i] = static_cast<unsigned char>(i * 7);
    void *copy = copy_link_marker(marker);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, static_cast<void *>(marker));
    EXPECT_EQ(std::memcmp(copy, marker, LINK_MARKER_SIZE), 0);
    qmos_free(copy);
    EXPECT_EQ(copy_link_marker(nullptr), nullptr);
}

TEST_F(ServiceRecords, DrawTemplates) {
    int geometry[3] = {1, 2, 3};
    double attrs[2] = {0.5, 1.5};
    int g[3] = {9, 9, 9};
    double a[2] = {9, 9};
    copy_default_draw_geometry(g); // nothing registered: the record stays
    EXPECT_EQ(g[0], 9);
    // The sizes are in bytes, not in elements, and decide how much the two copy functions write
    // into the caller's arrays.
    draw_defaults = {geometry, sizeof geometry, attrs, sizeof attrs};
    copy_default_draw_geometry(g);
    copy_default_draw_attrs(a);
    EXPECT_EQ(std::vector<int>(g, g + 3), std::vector<int>(geometry, geometry + 3));
    EXPECT_EQ(a[1], 1.5);
}

// --- redraw ---

std::vector<std::string> redraw_log;
// The hooks below are lambdas without captures, so the switches they answer with and the log they
// write to have to live outside the test.
bool direct = false, transition = false;

void log_call(const std::string &what, int flags) {
    char hex[16];
    // This format prints zero as a bare "0" without the prefix, which is why the expected list has
    // "compose 0" beside "rect 0x1009".
    std::snprintf(hex, sizeof hex, "%#x", unsigned(flags));
    redraw_log.push_back(what + " " + hex);
}

TEST_F(ServiceRecords, RedrawOrder) {
    redraw_services.refresh_hook = [](void *) { redraw_log.push_back("hook"); };
    redraw_services.refreshes_directly = [](void *) { return int(direct); };
    redraw_services.refresh_display = [](void *, int full, int flags) {
        log_call("refresh full=" + std::to_string(full), flags);
    };
    redraw_services.composite_full = [](qmVmState *, void *, int flags) { log_call("compose", flags); };
    redraw_services.refresh_full_rect = [](void *, int flags) { log_call("rect", flags); };
    redraw_services.transition_in_progress = [] { return int(transition); };
    redraw_services.video_refresh_frames = [](void *) { redraw_log.push_back("videos"); };
    int display = 0;
    struct Case {
        bool direct, transition;
        int flags;
        std::vector<std::string> expected;
    };
    // The hook comes first and the videos last on either path. A display that refreshes directly
    // gets one call, with 0x1000 added to the flags. Otherwise the picture is composed and then
    // shown, with 0x1009 added: 0x40 becomes 0x1049. Composing does not see the caller's flags,
    // only 0x20 while a transition runs.
    const Case cases[] = {
        {true, false, 0x2, {"hook", "refresh full=1 0x1002", "videos"}},
        {false, false, 0x0, {"hook", "compose 0", "rect 0x1009", "videos"}},
        {false, true, 0x40, {"hook", "compose 0x20", "rect 0x1049", "videos"}},
    };
    for (const Case &c : cases) {
        redraw_log.clear();
        direct = c.direct;
        transition = c.transition;
        redraw_display(L, &display, c.flags);
        EXPECT_EQ(redraw_log, c.expected);
    }
    // a subsystem that has not started yet leaves its slots empty
    redraw_services = {};
    // There is nothing to compare here: the call has to return without calling through an empty
    // slot.
    redraw_display(L, &display, 0);
}

} // namespace
