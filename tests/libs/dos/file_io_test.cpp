// FILE objects: line ends and byte-order marks, characters in UTF-8, typed binary values in both byte
// orders, strings with and without conversion, positions, modes and the errors of each.
#include "dos_fixture.h"

#include <unistd.h>

#include "engine/errcodes.h"
#include "libs/dos/files.h"

namespace dos_test {
namespace {

// Adds nothing to DosTest but the suite's name. In the tests below, code() gives a command's error
// number, 0 for success, and one() gives its single result.
class FileIO : public DosTest {};

TEST_F(FileIO, LineEndsAreLfCrLfAndLoneCr) {
    struct Case {
        std::string bytes;
        int keep;
        // One readline call is made for each entry, so the last S("") is a read with nothing left:
        // it must give an empty line and no error.
        Values lines;
    } cases[] = {
        {"a\r\nb\rc\n", 0, {S("a"), S("b"), S("c"), S("")}},
        {"a\r\nb\rc\n", 1, {S("a\r\n"), S("b\r"), S("c\n"), S("")}},
        {"x\r", 1, {S("x\r"), S("")}},
        {"x\r", 0, {S("x"), S("")}},
        {"last", 0, {S("last"), S("")}},
        {"\xEF\xBB\xBF\n\xEF\xBB\xBFz\n", 0, {S(""), S("z"), S("")}}, // marks go on every line
    };
    for (const Case &c : cases) {
        put("l.txt", c.bytes);
        open(1, "l.txt");
        Values got;
        for (size_t i = 0; i < c.lines.size(); i++)
            got.push_back(one("readline", {N(1), N(c.keep)}));
        EXPECT_EQ(got, c.lines) << testing::PrintToString(c.bytes);
        EXPECT_EQ(one("eof", {N(1)}), B(true));
        EXPECT_EQ(code("closefile", {N(1)}), 0);
    }
}

TEST_F(FileIO, LatinFileLinesAreConvertedToUtf8) {
    put("l.txt", "\xE4\n");
    open(1, "l.txt");
    // Encoding 0 makes the file ISO 8859-1: the byte E4 is character 228, which the script
    // receives as the UTF-8 bytes C3 A4.
    EXPECT_EQ(code("setfileencoding", {N(1), N(0)}), 0);
    EXPECT_EQ(one("readline", {N(1)}), S("\xC3\xA4"));
}

TEST_F(FileIO, Utf8Characters) {
    // The literal is split before "b" because a hex escape takes as many hex digits as follow, and
    // b is one.
    put("c.txt", "\xC3\xA4\xEF\xBB\xBF"
                 "b\x80");
    open(1, "c.txt");
    EXPECT_EQ(one("readchr", {N(1)}), N(228));
    EXPECT_EQ(one("readchr", {N(1)}), N('b')); // the mark before it is dropped
    // The lone continuation byte 80 is refused yet consumed, which is why the next read meets the
    // end of the file and gives ERR_READ instead.
    EXPECT_EQ(code("readchr", {N(1)}), ERR_INVALIDUTF8);
    EXPECT_EQ(code("readchr", {N(1)}), ERR_READ);
    put("t.txt", "\xC3");
    open(2, "t.txt");
    EXPECT_EQ(code("readchr", {N(2)}), ERR_READ); // a missing continuation byte
    open(3, "c.txt");
    EXPECT_EQ(one("readchr", {N(3), N(0)}), N(0xC3)); // as a byte
}

// With no extra argument values are big-endian: FF FE is 0xFFFE, 65534. For the integers the extra
// is a set of flags: 1 swaps the byte order (0xFEFF, 65279), 2 makes a short or byte signed (65534
// - 65536 = -2), 4 makes an int unsigned and 8 makes it eight bytes wide. For readfloat it is the
// width in bytes.
TEST_F(FileIO, TypedValues) {
    struct Case {
        std::string bytes;
        const char *command;
        std::initializer_list<Value> extra;
        Value expected;
    } cases[] = {
        {"\xFF\xFE", "readshort", {}, N(65534)},
        {"\xFF\xFE", "readshort", {N(2)}, N(-2)},
        {"\xFF\xFE", "readshort", {N(1)}, N(65279)},
        {"\xFF\xFF\xFF\xFF", "readint", {}, N(-1)},
        {"\xFF\xFF\xFF\xFF", "readint", {N(4)}, N(4294967295.0)},
        {"\x01\x02\x03\x04", "readint", {N(1)}, N(0x04030201)},
        {std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFE", 8), "readint", {N(8)}, N(-2)},
        {"\x80", "readbyte", {}, N(128)},
        {"\x80", "readbyte", {N(2)}, N(-128)},
        {std::string("\x3F\x80\x00\x00", 4), "readfloat", {N(4)}, N(1.0)},
    };
    for (const Case &c : cases) {
        put("v.bin", c.bytes);
        open(1, "v.bin");
        std::vector<Value> args{N(1)};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        Result r;
        // At most args[1] is passed on, so a case with two extras would need a branch of its own.
        switch (args.size()) {
        case 1: r = call(c.command, {args[0]}); break;
        default: r = call(c.command, {args[0], args[1]}); break;
        }
        ASSERT_TRUE(r.ok()) << c.command << " " << r;
        EXPECT_EQ(r.values[0], c.expected) << c.command << " " << testing::PrintToString(c.bytes);
        EXPECT_EQ(code("readbyte", {N(1)}), ERR_READ); // every byte was taken
    }
    // Eight bytes are there to read, so the two refusals come from the arguments and not from a
    // short file: an unsigned eight-byte integer (8 | 4) and a float of 5 bytes.
    put("v.bin", "12345678");
    open(1, "v.bin");
    EXPECT_EQ(code("readint", {N(1), N(8 | 4)}), ERR_WRONGUSAGE);
    EXPECT_EQ(code("readfloat", {N(1), N(5)}), ERR_WRONGUSAGE);
}

// The file is compared as raw bytes, so a mistake made alike in reading and writing cannot hide.
// writefloat takes the width and then the byte order as separate arguments, where writeint
// combines them in one.
TEST_F(FileIO, WrittenValuesReadBack) {
    open(1, "w.bin", 1006);
    EXPECT_EQ(code("writeshort", {N(1), N(-2)}), 0);
    EXPECT_EQ(code("writeint", {N(1), N(4294967295.0), N(4)}), 0);
    EXPECT_EQ(code("writeint", {N(1), N(5e9)}), 0); // outside the signed range: 0x80000000
    EXPECT_EQ(code("writeint", {N(1), N(-3), N(8 | 1)}), 0);
    EXPECT_EQ(code("writefloat", {N(1), N(0.1)}), 0);
    EXPECT_EQ(code("writefloat", {N(1), N(0.5), N(4), N(1)}), 0);
    // A refused write must leave no bytes behind: the expected text goes straight from the float
    // before it to the end, 2 + 4 + 4 + 8 + 8 + 4 = 30 bytes.
    EXPECT_EQ(code("writeint", {N(1), N(1), N(12)}), ERR_WRONGUSAGE);
    EXPECT_EQ(code("closefile", {N(1)}), 0);
    // Lengths are spelled out because the pieces contain NULs. The first piece holds the short and
    // both four-byte integers.
    std::string expected("\xFF\xFE\xFF\xFF\xFF\xFF\x80\x00\x00\x00", 10);
    expected += std::string("\xFD\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8);
    expected += std::string("\x3F\xB9\x99\x99\x99\x99\x99\x9A", 8);
    expected += std::string("\x00\x00\x00\x3F", 4);
    EXPECT_EQ(get("w.bin"), expected);
}

// File 1 is opened without a mode and can just be read; file 2 has mode 1006 and can just be
// written. Asking for the position works on a file opened for writing too.
TEST_F(FileIO, ModesAndTheirErrors) {
    put("r.txt", "abc");
    open(1, "r.txt");
    open(2, "w.txt", 1006);
    EXPECT_EQ(code("writeline", {N(1), S("x")}), ERR_READONLY);
    EXPECT_EQ(code("writebytes", {N(1), S("x")}), ERR_READONLY);
    EXPECT_EQ(code("readline", {N(2)}), ERR_WRITEONLY);
    EXPECT_EQ(code("readbytes", {N(2)}), ERR_WRITEONLY);
    EXPECT_EQ(code("filepos", {N(2)}), 0);
    // Four characters are asked of a text of three. Id 99 is not open, so getting this error and
    // not ERR_FINDFILE shows which check comes first.
    EXPECT_EQ(code("writestring", {N(99), S("abc"), N(4)}), ERR_STRTOOSHORT); // before the lookup
    EXPECT_EQ(code("readline", {N(99)}), ERR_FINDFILE);
    EXPECT_EQ(code("setiomode", {N(2)}), ERR_WRONGUSAGE);
    EXPECT_EQ(code("openfile", {N(3), S(path("r.txt")), N(7)}), ERR_WRONGUSAGE);
    EXPECT_EQ(code("openfile", {N(3), S(path("missing"))}), ERR_READFILE);
    EXPECT_EQ(code("openfile", {N(3), S(path("no/dir/x")), N(1006)}), ERR_WRITEFILE);
    EXPECT_EQ(code("openfile", {N(3), S("")}), ERR_WRONGUSAGE);
}

// OpenFile over an id closes the old file as CloseFile does: the bytes it lost fail the command, and the
// new file is then not opened.
TEST_F(FileIO, OpenFileOverAnIdFailsWithTheOldFilesLostBytes) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "/dev/full is not there to write to";
    ASSERT_EQ(code("openfile", {N(1), S("/dev/full"), N(1006)}), 0);
    // Succeeds because the text is still in the buffer; the device refuses it when the buffer is
    // written out, which the next openfile brings about by closing the file.
    ASSERT_EQ(code("writeline", {N(1), S("waits in the buffer")}), 0);
    EXPECT_EQ(code("openfile", {N(1), S(path("next.txt")), N(1006)}), ERR_WRITE);
    // The new file must not even be created, and the id is left free, as the ERR_FINDFILE below
    // shows.
    EXPECT_NE(access(path("next.txt").c_str(), F_OK), 0);
    EXPECT_EQ(code("closefile", {N(1)}), ERR_FINDFILE);
    // a file read, or written without loss, is replaced as before
    put("r.txt", "abc");
    open(2, "w.txt", 1006);
    ASSERT_EQ(code("writeline", {N(2), S("kept")}), 0);
    // Reusing the id is what closes w.txt and writes its buffer out, so the text can be checked
    // without a closefile.
    open(2, "r.txt");
    EXPECT_EQ(get("w.txt"), "kept\n");
    open(2, "w.txt", 1006);
    // Mode 1006 forbids reading, so this error shows that id 2 now stands for w.txt and no longer
    // for r.txt.
    EXPECT_EQ(call("readline", {N(2)}).code, ERR_WRITEONLY);
}

TEST_F(FileIO, WriteBomAndCharacters) {
    // Encoding -1 gives the same bytes as 1, the mark and then C3 A4. With 0 no mark is written
    // although "writebom" is set, and character 228 is the one byte E4.
    for (int encoding : {-1, 1, 0}) {
        ASSERT_EQ(run("GLOBAL_GET r0, \"openfile\"\nLOADCONST r1, 1\nLOADCONST r2, \"" + path("b.txt") +
                      "\"\nLOADCONST r3, 1006\nTABLE_NEW r4, 0, 0\nINDEX_SET r4, \"writebom\", 1\n"
                      "INDEX_SET r4, \"encoding\", " +
                      std::to_string(encoding) + "\nCALL r0, 5, 1\nRETURN r0, 1, 0\n")
                      .code,
                  0);
        EXPECT_EQ(code("writechr", {N(1), N(228)}), 0);
        EXPECT_EQ(code("closefile", {N(1)}), 0);
        EXPECT_EQ(get("b.txt"), encoding == 0 ? "\xE4" : "\xEF\xBB\xBF\xC3\xA4") << encoding;
    }
    open(1, "z.bin", 1006);
    EXPECT_EQ(code("writechr", {N(1), N(0)}), ERR_WRONGUSAGE);
    EXPECT_EQ(code("writechr", {N(1), N(0x110000)}), ERR_WRONGUSAGE);
    // The third argument 0 writes a byte instead of a character, so the 0 refused above is
    // accepted. The file ends up with this one byte, so the refused calls wrote nothing.
    EXPECT_EQ(code("writechr", {N(1), N(0), N(0)}), 0);
    EXPECT_EQ(code("closefile", {N(1)}), 0);
    EXPECT_EQ(get("z.bin"), std::string(1, '\0'));
}

TEST_F(FileIO, SeekPositionsAndLengths) {
    put("s.txt", "abcdef");
    open(1, "s.txt");
    EXPECT_EQ(code("seek", {N(1), N(-1)}), 0); // EOF: the end
    EXPECT_EQ(one("filepos", {N(1)}), N(6));
    // A third argument turns -1 from the mark for the end into an offset. The position and the end
    // are both 6 here, so the next read starts at 6 - 1 = 5, the "f"; that read returns to 6, and
    // -2 then leads to 4, leaving "ef".
    EXPECT_EQ(code("seek", {N(1), N(-1), N(0)}), 0);
    EXPECT_EQ(one("readchr", {N(1)}), N('f'));
    EXPECT_EQ(code("seek", {N(1), N(-2), N(2)}), 0);
    EXPECT_EQ(one("readbytes", {N(1)}), S("ef"));
    EXPECT_EQ(one("filelength", {N(1)}), N(6));
    EXPECT_EQ(one("eof", {N(1)}), B(true));
}

TEST_F(FileIO, StringsAndBytes) {
    put("s.txt", "\xC3\xA4\xC3\xB6xyz");
    open(1, "s.txt");
    // The count is in characters, so 2 takes four bytes here; without a count the rest of the file
    // is read.
    EXPECT_EQ(one("readstring", {N(1), N(2)}), S("\xC3\xA4\xC3\xB6")); // two characters
    EXPECT_EQ(one("readstring", {N(1)}), S("xyz"));
    EXPECT_EQ(code("readbytes", {N(1), N(1e12)}), ERR_READ); // allocates nothing first
    EXPECT_EQ(code("seek", {N(1), N(0)}), 0);
    EXPECT_EQ(code("setfileencoding", {N(1), N(0)}), 0);
    // Under encoding 0 the same count takes two bytes, C3 and A4, and each becomes a character of
    // two UTF-8 bytes.
    EXPECT_EQ(one("readstring", {N(1), N(2)}), S("\xC3\x83\xC2\xA4")); // Latin-1 bytes made UTF-8
    EXPECT_EQ(code("seek", {N(1), N(0)}), 0);
    EXPECT_EQ(one("readbytes", {N(1), N(2)}), S("\xC3\xA4")); // bytes stay bytes

    open(2, "o.txt", 1006);
    EXPECT_EQ(code("writestring", {N(2), S("\xC3\xA4\xC3\xB6z"), N(1)}), 0);
    EXPECT_EQ(code("setfileencoding", {N(2), N(0)}), 0);
    EXPECT_EQ(code("writestring", {N(2), S("\xC3\xB6")}), 0); // converted to Latin-1
    // The count of writebytes is in bytes and nothing is converted, so just the first half of the
    // character, C3, is written.
    EXPECT_EQ(code("writebytes", {N(2), S("\xC3\xB6"), N(1)}), 0);
    EXPECT_EQ(code("usecarriagereturn", {N(0)}), 0);
    EXPECT_EQ(code("writeline", {N(2), S("")}), 0);
    EXPECT_EQ(code("usecarriagereturn", {N(1)}), 0);
    EXPECT_EQ(code("writeline", {N(2), S("")}), 0);
    // usecarriagereturn takes no file id, so the setting outlives this file and is put back for
    // whatever runs next.
    EXPECT_EQ(code("usecarriagereturn", {N(0)}), 0);
    EXPECT_EQ(code("closefile", {N(2)}), 0);
    // In order: C3 A4 from the one character written as UTF-8, F6 from the converted text, C3 from
    // writebytes, then the line ends without and with the carriage return.
    EXPECT_EQ(get("o.txt"), "\xC3\xA4\xF6\xC3\n\r\n");
}

TEST_F(FileIO, HandlesAndAttributes) {
    put("h.txt", "12345");
    // With nil as the id, openfile returns a handle, kept in r0 and passed where a number would
    // go. "RETURN r2, 4" hands back three values, the size, type and noseek.
    const Result r =
        run("GLOBAL_GET r0, \"openfile\"\nLOADCONST r1, nil\nLOADCONST r2, \"" + path("h.txt") +
            "\"\nCALL r0, 3, 2\nGLOBAL_GET r1, \"fileattributes\"\nCOPY r2, r0\nCALL r1, 2, 2\n"
            "INDEX_GET r2, r1, \"size\"\nINDEX_GET r3, r1, \"type\"\nINDEX_GET r4, r1, \"noseek\"\n"
            "GLOBAL_GET r5, \"closefile\"\nCOPY r6, r0\nCALL r5, 2, 1\nRETURN r2, 4, 0\n");
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(r.values, (Values{N(5), N(0), N(0)}));
    // Closing through the handle must take the file off the list as closing by number does; an
    // entry left here would be a file still open.
    EXPECT_EQ(file_list, nullptr);
}

} // namespace
} // namespace dos_test
