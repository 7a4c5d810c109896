// Whole-file commands, virtual files, and table and function images in open files.
#include "dos_fixture.h"

#include "engine/errcodes.h"

namespace dos_test {
namespace {

// Drives the file commands through the fixture and checks either their values or the error code
// they answer. Files are made with put and read back with get, so what a command wrote is checked
// without another command. Plain arguments go through code, one and call; iterators, tables and
// functions need short register scripts given to run. Numbered handles and virtual file names
// carry state from one command to the next, so the order of steps within a test matters.
class WholeFile : public DosTest {};

TEST_F(WholeFile, ChecksumsAndWholeFiles) {
    put("n.txt", "123456789");
    put("e.txt", "");
    // 0xCBF43926 is the standard CRC-32 check value for the nine digits.
    EXPECT_EQ(one("crc32", {S(path("n.txt"))}), N(0xCBF43926u));
    EXPECT_EQ(one("crc32", {S(path("e.txt"))}), N(0));
    EXPECT_EQ(one("md5", {S(path("e.txt"))}), S("d41d8cd98f00b204e9800998ecf8427e"));
    EXPECT_EQ(one("md5", {S(path("n.txt"))}), S("25f9e794323b453885f5181f1b624d0b"));
    EXPECT_EQ(code("crc32", {S("")}), ERR_WRONGUSAGE);
    EXPECT_EQ(code("md5", {S(path("missing"))}), ERR_READFILE);
    const std::string big(16384, 'q');
    put("big.txt", big);
    const Result r = call("filetostring", {S(path("big.txt"))});
    ASSERT_TRUE(r.ok()) << r;
    // FileToString gives two values, the content and its length in bytes.
    EXPECT_EQ(r.values, (Values{S(big), N(16384)}));
    // The explicit length 3 keeps the zero byte and the b after it; built from the bare literal,
    // the string would end after the a.
    EXPECT_EQ(code("stringtofile", {S(std::string("a\0b", 3)), S(path("out.bin"))}), 0);
    EXPECT_EQ(get("out.bin"), std::string("a\0b", 3));
    EXPECT_EQ(code("stringtofile", {S("x"), S(path("no/such/dir"))}), ERR_WRITEFILE);
}

TEST_F(WholeFile, FileLinesIteratorEndsCleanly) {
    put("l.txt", "a\r\n\nb");
    // The script keeps the iterator in r0 and calls a fresh copy of it five times, into r1 to r5.
    // The file has three lines: a without its CR LF, an empty one, and b without a line end. The
    // last two calls go past the end and must both give nil.
    const Result r =
        run("GLOBAL_GET r0, \"filelines\"\nLOADCONST r1, \"" + path("l.txt") +
            "\"\nCALL r0, 2, 2\n"
            "COPY r1, r0\nCALL r1, 1, 2\nCOPY r2, r0\nCALL r2, 1, 2\nCOPY r3, r0\nCALL r3, 1, 2\n"
            "COPY r4, r0\nCALL r4, 1, 2\nCOPY r5, r0\nCALL r5, 1, 2\nRETURN r1, 6, 0\n");
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(r.values, (Values{S("a"), S(""), S("b"), NIL, NIL}));
}

// A file whose read fails (EIO: /proc/self/mem read at address 0, where nothing is mapped) is no empty
// file: the whole-file commands answer that it cannot be read, the commands on an open file 1009, Eof
// says it is not at its end.
TEST_F(WholeFile, AFailedReadIsNoEndOfTheFile) {
    const std::string mem = "/proc/self/mem";
    for (const char *command : {"filetostring", "md5", "crc32"}) {
        SCOPED_TRACE(command);
        const Result r = call(command, {S(mem)});
        EXPECT_EQ(r.code, ERR_READFILE);
        EXPECT_EQ(r.message, mem);
    }
    // Opening succeeds, so the failure first shows when a command reads.
    ASSERT_EQ(code("openfile", {N(1), S(mem)}), 0);
    for (const char *command : {"readbytes", "readline", "readchr", "readstring"}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(code(command, {N(1)}), ERR_READ);
        EXPECT_EQ(one("eof", {N(1)}), B(false));
    }
    EXPECT_EQ(code("closefile", {N(1)}), 0);
}

TEST_F(WholeFile, VirtualFilesFromStrings) {
    const Value name = one("definevirtualfilefromstring", {S("abc"), S("x.txt")});
    ASSERT_EQ(name.kind, Value::String);
    // Only the prefix of the made name is fixed here, so later steps use the returned value.
    EXPECT_EQ(name.s.rfind(":::chunkS", 0), 0u);
    EXPECT_EQ(one("filetostring", {name}), S("abc"));
    EXPECT_EQ(code("openfile", {N(1), name, N(1006)}), ERR_WRITEFILE); // not writable
    EXPECT_EQ(code("undefinevirtualstringfile", {name}), 0);
    // Undefining a name twice is an error of usage, while reading the undefined name is a failed
    // read.
    EXPECT_EQ(code("undefinevirtualstringfile", {name}), ERR_WRONGUSAGE);
    EXPECT_EQ(code("filetostring", {name}), ERR_READFILE);

    // a writable copy grows past its first 64 KB
    const Value w = one("definevirtualfilefromstring", {S(""), S("w.bin"), N(1)});
    ASSERT_EQ(code("openfile", {N(2), w, N(1006)}), 0);
    const std::string block(50000, 'z');
    // Three blocks make 150000 bytes; the second one, ending at 100000, already crosses the 65536
    // mark.
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(code("writebytes", {N(2), S(block)}), 0);
    EXPECT_EQ(code("closefile", {N(2)}), 0);
    const Result r = call("filetostring", {w});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.values[1], N(150000));
    EXPECT_EQ(code("definevirtualfilefromstring", {S("a"), S("")}), ERR_WRONGUSAGE);
}

TEST_F(WholeFile, AnUndefinedFilesOpenStreamReadsCleanly) {
    const Value name = one("definevirtualfilefromstring", {S("line one\nline two\n"), S("v.txt")});
    ASSERT_EQ(code("openfile", {N(1), name}), 0);
    EXPECT_EQ(one("readline", {N(1)}), S("line one"));
    EXPECT_EQ(code("undefinevirtualstringfile", {name}), 0);
    // the collector may take the string now; the stream keeps its own copy
    vm_gc_collect(e.state());
    EXPECT_EQ(one("readline", {N(1)}), S("line two"));
    EXPECT_EQ(code("closefile", {N(1)}), 0);
    // The name is gone for a new open, although the handle opened before the undefine could read
    // on to the next line.
    EXPECT_EQ(code("openfile", {N(1), name}), ERR_READFILE);
}

TEST_F(WholeFile, RegionsOfFiles) {
    put("r.bin", "0123456789abcdefghijklmnopqrstuvwxyz");
    // Offset 10 skips the digits and 25 bytes run from a to y. The file's last byte, z, stays
    // outside, which shows that the length is kept.
    const Value region = one("definevirtualfile", {S(path("r.bin")), N(10), N(25), S("part.txt")});
    EXPECT_EQ(one("filetostring", {region}), S("abcdefghijklmnopqrstuvwxy"));
    // Offsets in a region of a region count from the outer region: 2 there is byte 12 of the file,
    // the c.
    const Value inner = one("definevirtualfile", {region, N(2), N(3), S("in.txt")});
    EXPECT_EQ(one("filetostring", {inner}), S("cde"));
    // 10 + 20 = 30 goes past the region's 25 bytes, and is refused rather than cut short.
    EXPECT_EQ(code("definevirtualfile", {region, N(10), N(20), S("x")}), ERR_WRONGUSAGE);
    EXPECT_EQ(code("definevirtualfile", {S(path("r.bin")), N(-1), N(3), S("x")}), ERR_WRONGUSAGE);
    EXPECT_EQ(code("definevirtualfile", {S(path("r.bin")), N(1), N(-3), S("x")}), ERR_WRONGUSAGE);
    EXPECT_EQ(code("definevirtualfile", {S(path("r.bin")), N(1), N(0), S("x")}), ERR_WRONGUSAGE);
    EXPECT_EQ(one("getasset", {S("a/b")}), S("a/b"));
    // The path of a virtual file is its virtual name, and the size is the region's 25 bytes, not
    // the 36 of the file below it.
    const Result attrs = run("GLOBAL_GET r0, \"getfileattributes\"\nLOADCONST r1, \"" + region.s +
                             "\"\nCALL r0, 2, 2\nINDEX_GET r1, r0, \"virtual\"\nINDEX_GET r2, r0, \"path\"\n"
                             "INDEX_GET r3, r0, \"size\"\nRETURN r1, 4, 0\n");
    ASSERT_TRUE(attrs.ok()) << attrs;
    EXPECT_EQ(attrs.values, (Values{N(1), region, N(25)}));
}

TEST_F(WholeFile, TableImagesBinaryAndText) {
    // The same number picks the image format and switches carriage returns, so CR LF is looked for
    // in the text round only.
    for (int text : {0, 1}) {
        ASSERT_EQ(code("usecarriagereturn", {N(text)}), 0);
        open(1, "t.img", 1006);
        // The table is built in the script with a string key and an integer key; r3 carries the
        // text flag as the third argument.
        const Result w = run("GLOBAL_GET r0, \"writetable\"\nLOADCONST r1, 1\nTABLE_NEW r2, 0, 0\n"
                             "INDEX_SET r2, \"k\", \"" +
                             std::string(100, 'v') +
                             "\"\nINDEX_SET r2, 1, 2\n"
                             "LOADCONST r3, " +
                             std::to_string(text) + "\nCALL r0, 4, 1\nRETURN r0, 1, 0\n");
        ASSERT_TRUE(w.ok()) << w;
        EXPECT_EQ(code("closefile", {N(1)}), 0);
        const std::string image = get("t.img");
        EXPECT_EQ(image.substr(0, 4), text ? "QMT1" : "QMT0");
        if (text) {
            EXPECT_NE(image.find("\r\n"), std::string::npos); // lines end in CR LF
        }
        open(1, "t.img");
        // ReadTable gets the handle alone in both rounds, so the format has to come from the image
        // itself.
        const Result r = run("GLOBAL_GET r0, \"readtable\"\nLOADCONST r1, 1\nCALL r0, 2, 2\n"
                             "INDEX_GET r1, r0, 1\nINDEX_GET r2, r0, \"k\"\nRETURN r1, 3, 0\n");
        ASSERT_TRUE(r.ok()) << r;
        EXPECT_EQ(r.values, (Values{N(2), S(std::string(100, 'v'))}));
        EXPECT_EQ(code("closefile", {N(1)}), 0);
    }
    open(1, "t.img", 1006);
    // Here the third argument is a table of options instead of a number, and text mode together
    // with an adapter is refused.
    EXPECT_EQ(run("GLOBAL_GET r0, \"writetable\"\nLOADCONST r1, 1\nTABLE_NEW r2, 0, 0\nTABLE_NEW r3, 0, 0\n"
                  "INDEX_SET r3, \"textmode\", 1\nINDEX_SET r3, \"adapter\", \"default\"\nCALL r0, 4, 1\n"
                  "RETURN r0, 1, 0\n")
                  .code,
              ERR_WRONGUSAGE);
    put("bad.img", "QMT1zzzzzzzz");
    open(2, "bad.img");
    EXPECT_EQ(code("readtable", {N(2)}), ERR_FILEFORMAT);
    // The length field 00000100 is followed by just four bytes of data.
    put("short.img", "QMT100000100AAAA");
    open(3, "short.img");
    EXPECT_EQ(code("readtable", {N(3)}), ERR_READ); // a length beyond the data allocates nothing
}

TEST_F(WholeFile, FunctionImages) {
    open(1, "f.img", 1006);
    // f goes into the image as a closure and is not called here; its 42 shows up only when the
    // function read back is run.
    const Result w =
        run("GLOBAL_GET r0, \"writefunction\"\nLOADCONST r1, 1\nMAKECLOSURE r2, f\n"
            "CALL r0, 3, 1\nRETURN r0, 1, 0\n.function f\nLOADCONST r0, 42\nRETURN r0, 2, 0\n.end\n");
    ASSERT_TRUE(w.ok()) << w;
    EXPECT_EQ(code("closefile", {N(1)}), 0);
    EXPECT_EQ(get("f.img").substr(0, 4), "QMF0");
    open(1, "f.img");
    const Result r = run("GLOBAL_GET r0, \"readfunction\"\nLOADCONST r1, 1\nCALL r0, 2, 2\nCALL r0, 1, 2\n"
                         "RETURN r0, 2, 0\n");
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(r.values, (Values{N(42)}));
    put("bad.img", "QMF2....");
    open(2, "bad.img");
    EXPECT_EQ(code("readfunction", {N(2)}), ERR_READFUNC);
    // A number stands where the function belongs, and the answer names that argument's type.
    EXPECT_EQ(code("writefunction", {N(2), N(1)}), ERR_FUNCEXPECTED);
}

} // namespace
} // namespace dos_test

#include "host/host.h"
#include "runtime/services.h"

namespace dos_test {
namespace {

TEST_F(WholeFile, PluginHostSlotsDefineReadAndFreeVirtualFiles) {
    // The host slots take no state argument, so the fixture's state is set here for the test and
    // cleared at its end.
    program_main_state = e.state();
    char name[VIRTUAL_NAME_SIZE];
    // The slot returns a handle for the other host calls and fills name with the virtual name that
    // the commands use.
    void *file = host_dos_table.DefineVirtualFile("p.txt", 0, "plug", 4, name);
    ASSERT_NE(file, nullptr);
    int64_t size = 0;
    const void *data = nullptr;
    EXPECT_EQ(host_dos_table.VirtualFileInfo(file, &size, &data), 1);
    EXPECT_EQ(size, 4);
    EXPECT_EQ(one("filetostring", {S(name)}), S("plug"));
    host_dos_table.FreeVirtualFile(file);
    // The freed handle is passed once more on purpose: it must be answered with 0, and the name
    // must no longer lead to a file.
    EXPECT_EQ(host_dos_table.VirtualFileInfo(file, &size, &data), 0);
    EXPECT_EQ(code("filetostring", {S(name)}), ERR_READFILE);
    program_main_state = nullptr;
}

} // namespace
} // namespace dos_test
