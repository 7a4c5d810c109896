// Paths, patterns, dates, existence and attributes, directory objects, linked trees and counts.
#include "dos_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "engine/errcodes.h"
#include "libs/dos/dirs.h"
#include "libs/dos/patterns.h"
#include "os/qmos.h"
#include "startup/declared.h"

namespace dos_test {
namespace {

// Commands are run through the script machine and their values or error codes compared with what a
// script would see; date parsing and the search for a linked catalog are called straight from C++.
// Plain arguments go through the call helpers, while a command whose tables must be filled or read
// needs a short program that moves the fields into registers and returns them. Steps within a test
// build on each other: a directory object stays open under its number from one call to the next,
// and files made or renamed early are expected later.
class Paths : public DosTest {};

TEST_F(Paths, PathAndFileParts) {
    const std::pair<const char *, const char *> parts[] = {
        {"dir/file", "dir/"}, {"vol:file", "vol:"}, {"file", ""}, {"/file", "/"}, {"a/b\\c", "a/b\\"}};
    for (const auto &[p, want] : parts)
        EXPECT_EQ(one("pathpart", {S(p)}), S(want)) << p;
    // Among slashes the last one splits, but among colons the first does: a:b:c leaves b:c, not c.
    const std::pair<const char *, const char *> files[] = {
        {"a/b\\c", "c"}, {"vol:file", "file"}, {"a:b:c", "b:c"}, {"plain", "plain"}};
    for (const auto &[p, want] : files)
        EXPECT_EQ(one("filepart", {S(p)}), S(want)) << p;
    EXPECT_EQ(one("fullpath", {S("a"), S("b"), S("c")}), S("a/b/c"));
    // A separator is added only where the part before lacks one, so a/ and b do not give a double
    // slash.
    EXPECT_EQ(one("fullpath", {S("a/"), S("b")}), S("a/b"));
    EXPECT_EQ(code("fullpath", {S("a")}), ERR_MISSINGPARAMTR);
    EXPECT_EQ(one("makehostpath", {S("a\\b\\c")}), S("a/b/c"));
    EXPECT_EQ(one("isabsolutepath", {S("/x")}), B(true));
    EXPECT_EQ(one("isabsolutepath", {S("x")}), B(false));
    EXPECT_EQ(code("isabsolutepath", {S("")}), ERR_WRONGUSAGE);
    // The name of a linked chunk has no path part: it is refused rather than split at one of its
    // colons.
    EXPECT_EQ(code("pathpart", {S(":::chunk1:2*x?y")}), ERR_WRONGUSAGE);
}

TEST_F(Paths, CanonizePath) {
    mkdir((dir + "/d").c_str(), 0755);
    // Relative names are resolved against the process's current directory, so the expected paths
    // below hold only after this change.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    EXPECT_EQ(one("canonizepath", {S("d")}), S(dir + "/d"));
    // The d/.. pair cancels out, and the tail new/file.txt is kept although neither of its names
    // exists.
    EXPECT_EQ(one("canonizepath", {S("d/../d/new/file.txt")}), S(dir + "/d/new/file.txt"));
    EXPECT_EQ(one("canonizepath", {S("d\\x")}), S(dir + "/d/x"));
    EXPECT_EQ(one("canonizepath", {S("/nonexistent_qm/x")}), S("/nonexistent_qm/x"));
    EXPECT_EQ(one("canonizepath", {S("none")}), S(dir + "/none"));
    EXPECT_EQ(code("canonizepath", {S("")}), ERR_WRONGUSAGE);
    EXPECT_EQ(one("getcurrentdirectory"), S(dir));
}

TEST_F(Paths, Patterns) {
    // A star takes a run of characters, even an empty one, a question mark exactly one, and # a
    // digit such as the 7 of a7. Semicolons part alternatives, but an empty one ends the list:
    // x.doc fails against *.txt;;*.doc because *.doc is not reached.
    struct Case {
        const char *text, *pattern;
        bool match;
    } cases[] = {
        {"file.txt", "*.txt;*.doc", true},
        {"abc", "a?c", true},
        {"a7", "a#", true},
        {"b", "[a-c]", true},
        {"b", "[!a-c]", false},
        {"abc1", "*#", true},
        {"ABC", "abc", false},
        {"", "*", true},
        {"x", "", false},
        {"]", "[]a]", true},
        {"a", "[]a]", true},
        {"-", "[a-]", true},
        {"b", "[c-a]", false},
        {"[ab", "[ab", true},
        {"x", "[ab", false},
        {"ab", "*?", true},
        {"", "*?", false},
        {"x.doc", "*.txt;;*.doc", false},
        {"aab", "*a*b", true},
        {"abc", "*b", false},
        {"abc", "a**c", true},
    };
    // In brackets, a ] placed first and a - placed last stand for themselves, and a reversed range
    // such as c-a holds nothing. A bracket that is not closed is plain text, so [ab matches only
    // itself.
    for (const Case &c : cases)
        EXPECT_EQ(one("matchpattern", {S(c.text), S(c.pattern)}), B(c.match)) << c.text << " ~ " << c.pattern;
    // long inputs stay linear enough to answer at once, and have no length limit
    const std::string as(10000, 'a');
    // The text has no b, so a matcher that went back over each star would try every placement of
    // the six a's before failing.
    EXPECT_EQ(one("matchpattern", {S(as), S("*a*a*a*a*a*a*b")}), B(false));
    // The question marks take the first 2,000 characters, the star the other 8,000 and the b the
    // last one.
    EXPECT_EQ(one("matchpattern", {S(as + "b"), S(std::string(2000, '?') + "*b")}), B(true));
}

TEST_F(Paths, ParseDate) {
    struct tm t;
    // The month's case does not matter, a one-digit day may be padded with a space, and text after
    // the 20 characters of the date, here the x, is ignored.
    const char *good[] = {"01-jan-2020 10:00:00", "31-Dec-1999 23:59:59", " 1-Feb-2020 00:00:00x"};
    for (const char *g : good)
        EXPECT_EQ(parse_date(g, std::strlen(g), &t), 1) << g;
    // Each entry breaks one field and leaves the others valid, so a failure points at the check
    // that went missing.
    const char *bad[] = {"32-Jan-2020 10:00:00", "01-Foo-2020 10:00:00", "01-Jan-2020 24:00:00",
                         "01-Jan-2020 10:60:00", "01-Jan-2020 10:00:60", "01/Jan/2020 10:00:00",
                         "01-Jan-2020 10:00:0",  "00-Jan-2020 10:00:00"};
    for (const char *b : bad)
        EXPECT_EQ(parse_date(b, std::strlen(b), &t), 0) << b;
}

TEST_F(Paths, ExistenceAttributesAndDates) {
    put("f.txt", "12345");
    EXPECT_EQ(one("exists", {S(path("f.txt"))}), B(true));
    EXPECT_EQ(one("exists", {S(path("none"))}), B(false));
    EXPECT_EQ(one("exists", {S("")}), B(false));
    EXPECT_EQ(one("filesize", {S(path("f.txt"))}), N(5));
    EXPECT_EQ(one("filesize", {S(path("none"))}), N(-1));
    // A directory answers -1 just as a missing path does, so the size alone cannot tell them
    // apart.
    EXPECT_EQ(one("filesize", {S(dir)}), N(-1));
    EXPECT_EQ(one("isdirectory", {S(dir)}), B(true));
    // A missing path is an error here, where exists simply answers false.
    EXPECT_EQ(code("isdirectory", {S(path("none"))}), ERR_STAT);
    // The counts in CALL and RETURN are one above the real ones: 3, 1 passes two arguments and
    // keeps no result, and RETURN with 1 returns no value.
    const Result bad = run("GLOBAL_GET r0, \"setfileattributes\"\nLOADCONST r1, \"" + path("f.txt") +
                           "\"\nTABLE_NEW r2, 0, 0\nINDEX_SET r2, \"time\", \"32-Jan-2020 10:00:00\"\n"
                           "CALL r0, 3, 1\nRETURN r0, 1, 0\n");
    EXPECT_EQ(bad.code, ERR_INVALIDDATE);
    const Result good = run("GLOBAL_GET r0, \"setfileattributes\"\nLOADCONST r1, \"" + path("f.txt") +
                            "\"\nTABLE_NEW r2, 0, 0\nINDEX_SET r2, \"time\", \"01-jan-2020 10:00:00\"\n"
                            "INDEX_SET r2, \"flags\", 1\nCALL r0, 3, 1\n"
                            "GLOBAL_GET r0, \"getfileattributes\"\nLOADCONST r1, \"" +
                            path("f.txt") +
                            "\"\nCALL r0, 2, 2\nINDEX_GET r1, r0, \"time\"\nINDEX_GET r2, r0, \"flags\"\n"
                            "INDEX_GET r3, r0, \"path\"\nINDEX_GET r4, r0, \"virtual\"\nRETURN r1, 5, 0\n");
    ASSERT_TRUE(good.ok()) << good;
    // The date was set with a lower-case month and comes back capitalised: the answer is formatted
    // from the file's time, not echoed.
    EXPECT_EQ(good.values[0], S("01-Jan-2020 10:00:00"));
    EXPECT_EQ(int(good.values[1].n) & 3, 1); // read-only for the owner
    EXPECT_EQ(good.values[2], S(path("f.txt")));
    EXPECT_EQ(good.values[3], N(0));
    chmod(path("f.txt").c_str(), 0644);
    // Only the file part of the new name counts: the file stays in its folder as g.txt, and no
    // folder named other is needed.
    EXPECT_EQ(code("rename", {S(path("f.txt")), S("other/g.txt")}), 0);
    EXPECT_EQ(get("g.txt"), "12345");
    // a name the system refuses (past its limit of 255 bytes for one name) fails the rename
    EXPECT_EQ(code("rename", {S(path("g.txt")), S(std::string(600, 'x'))}), ERR_RENAME);
    EXPECT_EQ(get("g.txt"), "12345");
    EXPECT_EQ(code("rename", {S(path("none")), S("y")}), ERR_RENAME);
}

TEST_F(Paths, EnvironmentAndVolumes) {
    EXPECT_EQ(code("setenv", {S("QM_DOS_TEST"), S("v")}), 0);
    // The second value tells whether the variable is set, which an empty string alone would leave
    // open.
    EXPECT_EQ(call("getenv", {S("QM_DOS_TEST")}).values, (Values{S("v"), B(true)}));
    EXPECT_EQ(code("unsetenv", {S("QM_DOS_TEST")}), 0);
    EXPECT_EQ(call("getenv", {S("QM_DOS_TEST")}).values, (Values{S(""), B(false)}));
    EXPECT_EQ(one("getvolumename", {S("/")}), S("unimplemented"));
    EXPECT_EQ(one("getvolumeinfo", {S("/"), N(1)}), N(0));
    EXPECT_EQ(code("getvolumename", {S("")}), ERR_WRONGUSAGE);
}

TEST_F(Paths, MakeDirectoryWithParents) {
    EXPECT_EQ(code("makedirectory", {S(path("a/b/c"))}), 0);
    EXPECT_EQ(one("isdirectory", {S(path("a/b/c"))}), B(true));
    put("file", "x");
    // A plain file stands where a parent is needed, so the folder cannot be made.
    EXPECT_EQ(code("makedirectory", {S(path("file/sub"))}), ERR_CREATEDIR);
    EXPECT_EQ(code("makedirectory", {S("")}), ERR_WRONGUSAGE);
}

class Directories : public DosTest {};

TEST_F(Directories, ScansCountsAndListings) {
    mkdir(path("d").c_str(), 0755);
    mkdir(path("d/s1").c_str(), 0755);
    mkdir(path("d/s1/s2").c_str(), 0755);
    put("d/a", "1");
    put("d/b", "22");
    put("d/s1/c", "3");
    put("d/s1/s2/e", "4");
    // The link leads back to the top of the tree, so a recursive count that followed links would
    // never finish.
    ASSERT_EQ(symlink(path("d").c_str(), path("d/s1/loop").c_str()), 0);
    ASSERT_EQ(code("opendirectory", {N(1), S(path("d"))}), 0);
    int entries = 0;
    for (;;) {
        const Result r = call("nextdirectoryentry", {N(1)});
        ASSERT_TRUE(r.ok()) << r;
        // The end of the scan is a successful call without values, not an error.
        if (r.values.empty()) break;
        entries++;
    }
    EXPECT_EQ(entries, 3);
    EXPECT_TRUE(call("nextdirectoryentry", {N(1)}).values.empty()); // until rewound
    EXPECT_EQ(code("rewinddirectory", {N(1)}), 0);
    EXPECT_FALSE(call("nextdirectoryentry", {N(1)}).values.empty());
    // The 3 asks for both counts, files first and then directories. One entry has already been
    // read since the rewind, yet the count covers the whole directory.
    EXPECT_EQ(call("countdirectoryentries", {N(1), N(3)}).values, (Values{N(2), N(1)}));
    // the loop back to d is counted as an entry but never entered
    EXPECT_EQ(call("countdirectoryentries", {N(1), N(3), N(1)}).values, (Values{N(4), N(3)}));
    EXPECT_EQ(code("countdirectoryentries", {N(1), N(4)}), ERR_WRONGUSAGE);
    EXPECT_EQ(one("getdirectoryentry", {N(1), S("a")}), S(path("d/a")));
    EXPECT_EQ(code("closedirectory", {N(1)}), 0);
    EXPECT_EQ(code("closedirectory", {N(1)}), ERR_FINDDIR);
    EXPECT_EQ(code("opendirectory", {N(1), S(path("d/a"))}), ERR_NOTADIR);
    EXPECT_EQ(code("opendirectory", {N(1), S(path("none"))}), ERR_LOCK2);
    EXPECT_EQ(code("monitordirectory", {N(2), S(path("d"))}), ERR_MONITORDIR);
}

TEST_F(Directories, ReadDirectoryAndItems) {
    mkdir(path("e").c_str(), 0755);
    // The command fills the two tables it is given, files and then directories, and answers how
    // many of each. With nothing to list, index 0 of both still receives an empty string.
    const Result empty = run("GLOBAL_GET r0, \"readdirectory\"\nLOADCONST r1, \"" + path("e") +
                             "\"\nTABLE_NEW r2, 0, 0\nTABLE_NEW r3, 0, 0\nCALL r0, 4, 3\n"
                             "INDEX_GET r2, r2, 0\nINDEX_GET r3, r3, 0\nRETURN r0, 5, 0\n");
    ASSERT_TRUE(empty.ok()) << empty;
    EXPECT_EQ(empty.values, (Values{N(0), N(0), S(""), S("")}));
    put("e/z", "");
    put("e/a", "");
    mkdir(path("e/m").c_str(), 0755);
    // The file z is made before a but listed after it, as names come sorted. The fields are read
    // into r4 to r6 before the copies, because these overwrite the tables in r2 and r3 to line up
    // five values for RETURN.
    const Result full = run("GLOBAL_GET r0, \"readdirectory\"\nLOADCONST r1, \"" + path("e") +
                            "\"\nTABLE_NEW r2, 0, 0\nTABLE_NEW r3, 0, 0\nCALL r0, 4, 3\n"
                            "INDEX_GET r4, r2, 0\nINDEX_GET r5, r2, 1\nINDEX_GET r6, r3, 0\n"
                            "COPY r2, r4\nCOPY r3, r5\nCOPY r4, r6\nRETURN r0, 6, 0\n");
    ASSERT_TRUE(full.ok()) << full;
    EXPECT_EQ(full.values, (Values{N(2), N(1), S("a"), S("z"), S("m")}));
    // The command answers an iterator. A call overwrites the register it is made from, so each
    // uses a fresh copy of r0; the copies share one position, and after the three entries the
    // fourth call gives nil.
    const Result items = run("GLOBAL_GET r0, \"directoryitems\"\nLOADCONST r1, \"" + path("e") +
                             "\"\nCALL r0, 2, 2\nCOPY r1, r0\nCALL r1, 1, 3\nCOPY r3, r0\nCALL r3, 1, 2\n"
                             "COPY r4, r0\nCALL r4, 1, 2\nCOPY r5, r0\nCALL r5, 1, 2\nRETURN r5, 2, 0\n");
    ASSERT_TRUE(items.ok()) << items;
    EXPECT_EQ(items.values, (Values{NIL}));
}

// A linked tree as the declared objects hand it over: root/{cat.catalog, sub/{x.txt}}.
qmDirTreeNode *node(const char *name, int is_dir, unsigned offset, unsigned size) {
    // The links child and next are not set here, so the block must come back cleared for a leaf to
    // end its lists.
    auto *n = static_cast<qmDirTreeNode *>(qmos_alloc(int(sizeof(qmDirTreeNode)), 1));
    const size_t len = std::strlen(name) + 1;
    n->name = static_cast<char *>(qmos_alloc(int(len), 0));
    std::memcpy(n->name, name, len);
    n->is_dir = is_dir;
    n->offset = offset;
    n->size = size;
    return n;
}

TEST_F(Directories, LinkedTrees) {
    // This is the first entry of the top level, not a node for the root itself: next leads to its
    // sibling, child into the folder.
    qmDirTreeNode *root = node("sub", 1, 0, 0);
    root->child = node("x.txt", 0, 100, 7);
    root->next = node("Cat.Catalog", 0, 10, 20);
    EXPECT_STREQ(find_linked_catalog(root), "Cat.Catalog");
    declared_tree = root; // as the declared objects hand it over; the directory owns it once open
    const Result r = call("opendirectory", {N(5), S("")});
    // Cleared before the assertion, which may leave the test: the directory owns the nodes now,
    // and the global would keep pointing at them after they are freed.
    declared_tree = nullptr;
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(call("countdirectoryentries", {N(5), N(3), N(1)}).values, (Values{N(2), N(1)}));
    // Names are found whatever their case. A linked folder answers with the number of its
    // directory object and the path as asked, a form that opendirectory takes below.
    EXPECT_EQ(one("getdirectoryentry", {N(5), S("SUB")}), S(":::5,SUB"));
    const Value chunk = one("getdirectoryentry", {N(5), S("sub\\x.txt")});
    ASSERT_EQ(chunk.kind, Value::String);
    // A linked file answers a chunk name with its offset 100, size 7 and name. Searching backwards
    // from position 0 tests the prefix alone, leaving open what follows the question mark.
    EXPECT_EQ(chunk.s.rfind(":::chunk100:7*x.txt?", 0), 0u) << chunk.s;
    EXPECT_EQ(code("getdirectoryentry", {N(5), S("nope")}), ERR_READFILE);
    // Directory 6 borrows the nodes under sub from directory 5, which still owns them.
    ASSERT_EQ(code("opendirectory", {N(6), S(":::5,sub")}), 0);
    const Result entry =
        run("GLOBAL_GET r0, \"nextdirectoryentry\"\nLOADCONST r1, 6\nCALL r0, 2, 2\n"
            "INDEX_GET r1, r0, \"name\"\nINDEX_GET r2, r0, \"size\"\nINDEX_GET r3, r0, \"flags\"\n"
            "RETURN r1, 4, 0\n");
    ASSERT_TRUE(entry.ok()) << entry;
    EXPECT_EQ(entry.values, (Values{S("x.txt"), N(7), N(15)}));
    // No directory is open as 9, which is a different error from a name not found in the open
    // directory 5.
    EXPECT_EQ(code("opendirectory", {N(7), S(":::9,sub")}), ERR_FINDDIR);
    EXPECT_EQ(code("opendirectory", {N(7), S(":::5,nothing")}), ERR_READFILE);
    EXPECT_EQ(code("opendirectory", {N(7), S(":::5,sub/x.txt")}), ERR_READFILE); // a file, no directory
    EXPECT_EQ(code("opendirectory", {N(7), S(":::x")}), ERR_READFILE);
    // a borrower outlives its owner: it is empty then, never reading freed nodes
    ASSERT_EQ(code("rewinddirectory", {N(6)}), 0);
    EXPECT_EQ(code("closedirectory", {N(5)}), 0);
    EXPECT_TRUE(call("nextdirectoryentry", {N(6)}).values.empty());
    EXPECT_EQ(call("countdirectoryentries", {N(6), N(2), N(1)}).values, (Values{N(0)}));
}

} // namespace
} // namespace dos_test
