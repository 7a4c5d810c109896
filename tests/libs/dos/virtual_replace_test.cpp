// Writable virtual files written whole: one virtual file is refused as both source and target of
// CompressFile and DecompressFile, as one disk file is, a whole-file write that fails leaves the file's
// old content, since the new content takes its place only once it is complete, and a file that a handle
// writes is written in place, its bytes as a disk file's after the same steps.
#include "dos_fixture.h"
#include "engine/errcodes.h"
#include "libs/dos/programs.h"
#include "startup/packed.h"

namespace dos_test {
namespace {

const std::string TEXT = [] {
    std::string s;
    for (int i = 0; i < 2000; i++)
        s += "line " + std::to_string(i) + " of the text\n";
    return s;
}();

class VirtualReplace : public DosTest {
  protected:
    void SetUp() override {
        DosTest::SetUp();
        dos_pack_hooks = {pack_file, unpack_file};
        put("text.txt", TEXT);
        ASSERT_EQ(code("compressfile", {S(path("text.txt")), S(path("text.pak"))}), 0);
        packed = get("text.pak");
    }
    void TearDown() override {
        dos_pack_hooks = {};
        DosTest::TearDown();
    }
    // A writable virtual file holding data: its name.
    std::string writable(const std::string &data, const char *name) {
        const Value v = one("definevirtualfilefromstring", {S(data), S(name), N(1)});
        EXPECT_EQ(v.kind, Value::String);
        return v.s;
    }
    std::string content(const std::string &virtual_name) { return one("filetostring", {S(virtual_name)}).s; }
    std::string packed;
};

TEST_F(VirtualReplace, OneVirtualFileIsNotSourceAndTargetAtOnce) {
    const std::string plain = writable(TEXT, "plain.txt"), pak = writable(packed, "text.pak");
    EXPECT_EQ(code("compressfile", {S(plain), S(plain)}), ERR_WRONGUSAGE);
    EXPECT_EQ(content(plain), TEXT);
    EXPECT_EQ(code("decompressfile", {S(pak), S(pak)}), ERR_WRONGUSAGE);
    EXPECT_EQ(content(pak), packed);
    // between two virtual files, and a virtual file and a disk file, both go as ever
    const std::string target = writable("old", "target");
    EXPECT_EQ(one("decompressfile", {S(pak), S(target)}), N(double(TEXT.size())));
    EXPECT_EQ(content(target), TEXT);
    EXPECT_EQ(code("compressfile", {S(target), S(path("again.pak"))}), 0);
    EXPECT_EQ(get("again.pak"), packed);
}

TEST_F(VirtualReplace, AFailedWholeWriteLeavesTheOldContent) {
    const std::string old = "the old content\n", target = writable(old, "target.txt");
    const std::string damaged = packed.substr(0, packed.size() / 2) + std::string(64, 'x');
    put("damaged.pak", damaged);
    const int failed = code("decompressfile", {S(path("damaged.pak")), S(target)});
    EXPECT_NE(failed, 0);
    EXPECT_EQ(content(target), old);
    // the same write whole takes the old content's place; an empty one leaves the file empty
    EXPECT_EQ(one("decompressfile", {S(path("text.pak")), S(target)}), N(double(TEXT.size())));
    EXPECT_EQ(content(target), TEXT);
    EXPECT_EQ(code("stringtofile", {S(""), S(target)}), 0);
    EXPECT_EQ(content(target), "");
    EXPECT_EQ(code("stringtofile", {S("NEW TEXT\n"), S(target)}), 0);
    EXPECT_EQ(content(target), "NEW TEXT\n");
}

// The same steps on a disk file and on a writable virtual file leave the same bytes: a whole new content
// while a handle writes the file goes in place, and the handle's next write past the new end leaves
// zeros between, as a file's hole reads.
TEST_F(VirtualReplace, AFileAHandleWritesIsWrittenInPlaceAsOnDisk) {
    const Value name = S("@"), write = N(1006);
    struct Steps {
        const char *what;
        std::vector<std::pair<const char *, Values>> calls; // S("@") stands for the file's name
    };
    const Steps cases[] = {
        {"a whole new content while a handle writes",
         {{"openfile", {N(1), name, write}},
          {"writestring", {N(1), S("0123456789")}},
          {"flushfile", {N(1)}},
          {"stringtofile", {S("xy"), name}},
          {"writestring", {N(1), S("AB")}},
          {"closefile", {N(1)}}}},
        {"a second handle opened for writing",
         {{"openfile", {N(1), name, write}},
          {"writestring", {N(1), S("0123456789")}},
          {"flushfile", {N(1)}},
          {"openfile", {N(2), name, write}},
          {"writestring", {N(2), S("xyz")}},
          {"closefile", {N(2)}},
          {"writestring", {N(1), S("AB")}},
          {"closefile", {N(1)}}}},
        {"a longer whole content, the handle sought back, then one after the close",
         {{"openfile", {N(1), name, write}},
          {"writestring", {N(1), S("0123456789")}},
          {"flushfile", {N(1)}},
          {"stringtofile", {S("abcdefghijklmnop"), name}},
          {"seek", {N(1), N(4)}},
          {"writestring", {N(1), S("AB")}},
          {"closefile", {N(1)}},
          {"stringtofile", {S("more"), name}}}},
    };
    for (const Steps &c : cases) {
        put("disk.txt", "old content of the file");
        const std::string names[2] = {path("disk.txt"), writable("old content of the file", "held.txt")};
        std::string got[2];
        for (int i = 0; i < 2; i++) {
            for (const auto &[command, args] : c.calls) {
                Values a = args;
                for (Value &v : a)
                    if (v == name) v = S(names[i]);
                const Result r = a.size() == 1   ? call(command, {a[0]})
                                 : a.size() == 2 ? call(command, {a[0], a[1]})
                                                 : call(command, {a[0], a[1], a[2]});
                ASSERT_TRUE(r.ok()) << c.what << ": " << command << " on " << (i ? "virtual" : "disk") << ": "
                                    << r;
            }
            got[i] = i ? content(names[i]) : get("disk.txt");
        }
        EXPECT_EQ(got[1], got[0]) << c.what;
        EXPECT_EQ(got[1].find("old"), std::string::npos) << c.what;
    }
}

} // namespace
} // namespace dos_test
