// The requester commands answered through the test requester adapter (tests/plugins/req_adapter): what
// each command hands the adapter (texts, flags and tags, as the adapter records them), how answers
// become script values, the argument errors, and the paths the requesters remember.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "display/display_backend.h"
#include "engine/errcodes.h"
#include "libs/system/requesters.h"
#include "platform/requester.h"
#include "os/qmos_files.h"
#include "plugins/plugins.h"
#include "runtime/services.h"
#include "tables_fixture.h"

using qmh::N;
using qmh::S;
using qmh::Value;

namespace {

// Gives a text for the title only and "" for everything else. Requests called with an empty title
// show "My applet" in the log, which is how the tests see the fallback at work.
const char *applet_title(int which) {
    return which == APPLET_TEXT_TITLE ? "My applet" : "";
}

// Base of the requester tests. It talks to the loaded adapter through two files: answers holds the
// replies the adapter is to give, log receives one line for each call it gets. Both live in a
// fresh folder for each test, so no test reads another's records.
struct Requesters : TablesLib {
    pluginhandleinfo *plugin = nullptr;
    std::string answers, log;

    void SetUp() override {
        TablesLib::SetUp();
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char dir[] = "/tmp/qmreqXXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        answers = std::string(dir) + "/answers";
        log = std::string(dir) + "/log";
        setenv("QMT_REQ_ANSWERS", answers.c_str(), 1);
        setenv("QMT_REQ_LOG", log.c_str(), 1);
        uint32_t mask = 0;
        ASSERT_EQ(plugin_load_file(QM_REQ_ADAPTER, &mask, &plugin), 0);
        // The adapter is installed between the two display_adapter_window calls, opened with 1 and
        // closed with 0. Keep the three calls together and in this order.
        display_adapter_window(1);
        ASSERT_EQ(install_requester_adapter(plugin_get_info(plugin), 0xFE), 0);
        display_adapter_window(0);
        applet_text = applet_title;
    }
    void TearDown() override {
        applet_text = nullptr;
        // The reset comes before the plugin is unloaded, so that it runs while the adapter's code
        // is still in memory.
        display_adapters_reset();
        plugin_unload_file(plugin);
        std::remove(answers.c_str());
        std::remove(log.c_str());
        // rmdir takes only an empty folder, so both files go first. The folder's name is the
        // answers path up to its last slash: "/tmp/qmreqab12cd/answers" gives "/tmp/qmreqab12cd".
        rmdir(answers.substr(0, answers.rfind('/')).c_str());
        TablesLib::TearDown();
    }
    // Commands are registered lower-cased.
    qmh::Result tcall(std::string name, const std::vector<Value> &args = {}) {
        // tolower is undefined for negative values, which a plain char can hold, hence the cast.
        for (char &c : name)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        // The class name is needed: a bare tcall would find this override again and recurse
        // without end.
        return TablesLib::tcall(name, args);
    }
    // The adapter's answers for the next requesters, one line each.
    void answer(const std::string &lines) {
        // The unnamed stream is closed at the end of the statement, so the lines are on disk
        // before the next command runs. Emptying the log as well makes recorded() and
        // first_record() start at the first call after the latest answer().
        std::ofstream(answers, std::ios::trunc) << lines;
        std::ofstream(log, std::ios::trunc);
    }
    // A log that can't be opened gives an empty vector, the same as a log without lines.
    std::vector<std::string> recorded() {
        std::ifstream in(log);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
    // With nothing recorded this returns "", so the test fails on the comparison instead of
    // reading past the end of the vector.
    std::string first_record() {
        const auto r = recorded();
        return r.empty() ? "" : r[0];
    }
    // A global table of string fields.
    void make_table(const std::string &name, const std::vector<std::pair<std::string, Value>> &fields) {
        make_list(name, {});
        for (const auto &[k, v] : fields)
            put(name, S(k), v);
    }
};

// The known button sets are matched without regard to case and travel as a flag alone. Other
// labels travel as text in tag 2 as well. The number answered comes back to the script unchanged.
TEST_F(Requesters, SystemRequestSendsTheButtonSetAndIconAsFlags) {
    struct Case {
        const char *buttons;
        int icon;
        const char *record; // what the adapter saw after the title
    };
    // The flags are the sum of a button part and an icon part, and the icon part here fits 0x20
    // shifted left by the icon number. Icon 1 gives 0x40, so 80 in the last case is 64 plus 16 for
    // the custom labels. Icon 9 is out of range and adds nothing, which leaves the 8 of
    // Yes|No|Cancel.
    const Case cases[] = {
        {"ok|cancel", 0, "text=Body flags=34 tags=1:1"}, // set 2, icon none 0x20
        {"OK", 2, "text=Body flags=129 tags=1:1"},       // set 1, icon error 0x80
        {"YES|no", 4, "text=Body flags=516 tags=1:1"},   // set 4, question 0x200
        {"Yes|No|Cancel", 9, "text=Body flags=8 tags=1:1"},
        {"Save|Discard|Cancel", 1, "text=Body flags=80 tags=1:1,2:Save|Discard|Cancel"},
    };
    for (const Case &c : cases) {
        answer("number 2\n");
        const qmh::Result r = tcall("SystemRequest", {S("T"), S("Body"), S(c.buttons), N(c.icon)});
        ASSERT_TRUE(r.ok()) << r;
        EXPECT_EQ(r.values, std::vector<Value>{N(2)});
        EXPECT_EQ(first_record(), std::string("SystemRequest title=T ") + c.record) << c.buttons;
    }
}

TEST_F(Requesters, SystemRequestTitleAndErrors) {
    answer("number 0\n");
    EXPECT_TRUE(tcall("SystemRequest", {S(""), S("b"), S("OK")}).ok());
    // rfind with position 0 is a test for a prefix: only the title and the start of the text
    // matter here, not the flags after them.
    EXPECT_EQ(first_record().rfind("SystemRequest title=My applet text=b", 0), 0u) << first_record();
    // a quit during the requester is no error; other codes are passed on
    answer("error 1003\n");
    EXPECT_EQ(tcall("SystemRequest", {S("t"), S("b"), S("OK")}).values, std::vector<Value>{N(0)});
    answer("error 1010\n");
    EXPECT_EQ(tcall("SystemRequest", {S("t"), S("b"), S("OK")}).code, ERR_WINDOW);
}

// Tag 2 carries the preset colour and is left out when the script gives none. The log prints it in
// decimal, so 0xFF0000 shows as 16711680.
TEST_F(Requesters, ColourAndListSendOnlyTheTagsTheyHave) {
    answer("number 255\nnumber 65280\n");
    EXPECT_EQ(tcall("ColorRequest", {S("c")}).values, std::vector<Value>{N(255)});
    make_table("opts", {{"color", N(0xFF0000)}});
    EXPECT_EQ(tcall("ColorRequest", {S("c"), G("opts")}).values, std::vector<Value>{N(65280)});
    EXPECT_EQ(recorded(), (std::vector<std::string>{"ColorRequest title=c tags=1:1",
                                                    "ColorRequest title=c tags=1:1,2:16711680"}));
    // a cancelled colour requester keeps the preset
    answer("cancel\n");
    // No preset was passed, so the cancelled call returns -1, which lies outside the range of
    // colours.
    EXPECT_EQ(tcall("ColorRequest", {S("")}).values, std::vector<Value>{N(-1)});
    EXPECT_EQ(first_record(), "ColorRequest title=My applet tags=1:1");
}

// The active entry goes out as tag 2 only when it lies within the list: 1 is sent, while 99 and -5
// are dropped without an error. The empty entry reaches the adapter as a single space, and an
// answer of -1 is handed to the script as it is.
TEST_F(Requesters, ListRequestEntriesAndActiveIndex) {
    make_list("choices", {S("one"), S(""), S("three")});
    answer("number 2\nnumber -1\nnumber 0\n");
    EXPECT_EQ(tcall("ListRequest", {S("t"), S("b"), G("choices"), N(1)}).values, std::vector<Value>{N(2)});
    // beyond the last entry: none is preselected
    EXPECT_EQ(tcall("ListRequest", {S("t"), S("b"), G("choices"), N(99)}).values, std::vector<Value>{N(-1)});
    make_table("opts", {{"active", N(-5)}});
    EXPECT_TRUE(tcall("ListRequest", {S("t"), S("b"), G("choices"), G("opts")}).ok());
    EXPECT_EQ(recorded(), (std::vector<std::string>{
                              "ListRequest title=t text=b entries=one| |three tags=1:1,2:1",
                              "ListRequest title=t text=b entries=one| |three tags=1:1",
                              "ListRequest title=t text=b entries=one| |three tags=1:1",
                          }));
    // A list without entries is refused before any requester opens, so no answer is prepared for
    // it.
    make_list("none", {});
    EXPECT_EQ(tcall("ListRequest", {S("t"), S("b"), G("none")}).code, ERR_WRONGUSAGE);
}

TEST_F(Requesters, StringRequestArgumentRules) {
    make_table("opts", {{"type", N(3)}});
    struct Case {
        std::vector<Value> args;
        int code;
    };
    // The arguments after the body are the default text, the type and the maximum length. An
    // options table in third place stands for all of them, so a further argument is one too many.
    const Case cases[] = {
        {{S("t"), S("b"), S("x"), N(1)}, ERR_WRONGUSAGE},           // only ALL and NUMERICAL
        {{S("t"), S("b"), S("12a"), N(3)}, ERR_WRONGUSAGE},         // no whole number
        {{S("t"), S("b"), S("x"), N(0), N(-1)}, ERR_WRONGUSAGE},    // negative maximum
        {{S("t"), S("b"), G("opts"), N(1)}, ERR_TOOMANYARGS},       // nothing after options
        {{S("t"), S("b"), S(""), N(3)}, 0},                         // empty is a number text
        {{S("t"), S("b"), S("-1.5"), N(3)}, 0},
    };
    for (const Case &c : cases) {
        // The cases that pass the checks do open a requester, and this gives them an answer to
        // take. The refused ones leave it unused, and the next round overwrites it.
        answer("cancel\n");
        EXPECT_EQ(tcall("StringRequest", c.args).code, c.code);
    }
}

// Tag 2 is the default text and tag 3 the maximum length. The command returns two values, the text
// and 1, or "" and 0 after a cancel.
TEST_F(Requesters, StringRequestTagsAndAnswers) {
    answer("text hello\ncancel\n");
    qmh::Result r = tcall("StringRequest", {S("t"), S("Name?"), S("Jürgen Müller"), N(0), N(5), N(1)});
    EXPECT_EQ(r.values, (std::vector<Value>{S("hello"), N(1)}));
    // the default text is cut to five characters, not bytes; hidden input adds 0x10
    EXPECT_EQ(first_record(), "StringRequest title=t text=Name? type=16 tags=1:1,2:Jürge,3:5");
    // An answered request is followed by FreeRequest, which hands the adapter's result back. A
    // cancelled one has nothing to free. The kind differs by requester: 0 for files, 1 for paths,
    // 2 for strings and 3 for fonts.
    EXPECT_EQ(recorded().at(1), "FreeRequest kind=2");
    make_table("opts", {{"type", N(3)}, {"text", S("42")}});
    r = tcall("StringRequest", {S("t"), S("b"), G("opts")});
    EXPECT_EQ(r.values, (std::vector<Value>{S(""), N(0)}));
    // The script's type 3 is sent as 4. No maximum was given, so tag 3 is missing. Index 2 is
    // right because the first call left two lines, the request and its FreeRequest.
    EXPECT_EQ(recorded().at(2), "StringRequest title=t text=b type=4 tags=1:1,2:42");
}

TEST_F(Requesters, FileRequestMultiselectSplitsThePaths) {
    answer("text /data/pics/a.png|/data/pics/b.png\ncancel\n");
    qmh::Result r = tcall("FileRequest", {S("Pick"), S("png|jpg"), N(1), S("/data"), S("a.png")});
    ASSERT_TRUE(r.ok()) << r;
    // The table closes with an empty text after the last path, so two chosen files make three
    // entries.
    EXPECT_EQ(items("r1", 3), (std::vector<Value>{S("/data/pics/a.png"), S("/data/pics/b.png"), S("")}));
    EXPECT_EQ(recorded(), (std::vector<std::string>{
                              "FileRequest title=Pick mode=1 tags=1:1,2:png|jpg,3:/data,4:a.png",
                              "FreeRequest kind=0",
                          }));
    // cancelled: a table holding only the empty text
    r = tcall("FileRequest", {S("Pick"), S(""), N(1), S("/x"), S("y")});
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(items("r1", 2), (std::vector<Value>{S(""), qmh::NIL}));
}

TEST_F(Requesters, FileRequestFilters) {
    // the filter texts joined; all-files filters are left out
    make_table("f1", {{"description", S("Pictures")}, {"filter", S("png")}});
    make_table("f2", {{"description", S("All")}, {"filter", S("*")}, {"hidefilter", N(1)}});
    make_table("f3", {{"description", S("JPEG")}, {"filter", S("jpg")}});
    make_list("filters", {G("f1"), G("f2"), G("f3")});
    // Tag 2 becomes "png|jpg": f1 and f3 joined in list order with f2 skipped. The backslash in
    // the path is sent as a slash, so "C:\dir" arrives as "C:/dir".
    make_table("opts", {{"filters", G("filters")}, {"path", S("C:\\dir")}});
    answer("text /dir/x.png\n");
    EXPECT_EQ(tcall("FileRequest", {S("t"), G("opts")}).values, std::vector<Value>{S("/dir/x.png")});
    EXPECT_EQ(first_record(), "FileRequest title=t mode=0 tags=1:1,2:png|jpg,3:C:/dir");

    make_list("filters", {G("f2")});
    make_table("opts", {{"filters", G("filters")}, {"path", S("/p")}});
    answer("cancel\n");
    EXPECT_EQ(tcall("FileRequest", {S("t"), G("opts")}).values, std::vector<Value>{S("")});
    EXPECT_EQ(first_record(), "FileRequest title=t mode=0 tags=1:1,3:/p"); // "*" alone: no pattern

    // The calls from here on fail on their arguments before the adapter is asked, so no answers
    // are set up. A filter needs its description, and the error message names the missing field. A
    // list item that is a plain string is refused with a different code.
    make_table("bad", {{"filter", S("png")}});
    make_list("filters", {G("bad")});
    make_table("opts", {{"filters", G("filters")}});
    qmh::Result r = tcall("FileRequest", {S("t"), G("opts")});
    EXPECT_EQ(r.code, ERR_MISSINGFIELD);
    EXPECT_EQ(r.message, "Description");
    make_list("filters", {S("png")});
    make_table("opts", {{"filters", G("filters")}});
    EXPECT_EQ(tcall("FileRequest", {S("t"), G("opts")}).code, ERR_TABLEORNIL);
    EXPECT_EQ(tcall("FileRequest", {S("t"), S(""), N(3)}).code, ERR_WRONGUSAGE);
    EXPECT_EQ(tcall("FileRequest", {S("t"), G("opts"), N(1)}).code, ERR_TOOMANYARGS);
}

// The file and path requesters remember separately: the first PathRequest has no tag 2 although a
// file was chosen before it. A remembered file is split at its last slash into the folder, tag 3,
// and the name, tag 4. The later calls give no place of their own, so the remembered one is sent.
TEST_F(Requesters, RequestersRememberWhereTheyEnded) {
    answer("text /home/u/docs/one.txt\ncancel\ntext /srv/data\ncancel\n");
    EXPECT_EQ(tcall("FileRequest", {S("t"), S(""), N(65536)}).values, std::vector<Value>{S("/home/u/docs/one.txt")});
    EXPECT_TRUE(tcall("FileRequest", {S("t")}).ok());
    EXPECT_EQ(tcall("PathRequest", {S("t"), N(2)}).values, std::vector<Value>{S("/srv/data")});
    EXPECT_TRUE(tcall("PathRequest", {S("t")}).ok());
    EXPECT_EQ(recorded(), (std::vector<std::string>{
                              "FileRequest title=t mode=0 tags=1:1",
                              "FreeRequest kind=0",
                              "FileRequest title=t mode=0 tags=1:1,3:/home/u/docs,4:one.txt",
                              "PathRequest title=t save=1 tags=1:1",
                              "FreeRequest kind=1",
                              "PathRequest title=t save=0 tags=1:1,2:/srv/data",
                          }));
    // Mode 1 means multiselect for FileRequest, but PathRequest has no such mode and refuses it.
    // Its mode 2 is the one logged as save=1.
    EXPECT_EQ(tcall("PathRequest", {S("t"), N(1)}).code, ERR_WRONGUSAGE);
}

// Start places and remembered places of any length up to the longest path reach the requester whole; one
// past it names no place (cut, it would name another).
TEST_F(Requesters, LongPathsAreHandedOnWhole) {
    // dir is 3000 characters long with its slash, and past is one character longer than
    // QMOS_PATH_SIZE.
    const std::string dir = "/" + std::string(2999, 'd');
    const std::string past = "/" + std::string(QMOS_PATH_SIZE, 'p');
    make_table("opts", {{"path", S(dir)}, {"file", S("f.txt")}});
    // Seven answers for the seven calls below, in the same order. answer() is not called again in
    // this test, since that would empty the log that is compared as a whole at the end.
    answer("cancel\ntext " + dir + "/g.txt\ncancel\ntext " + dir + "\ncancel\ncancel\ncancel\n");
    EXPECT_TRUE(tcall("FileRequest", {S("t"), G("opts")}).ok());
    EXPECT_EQ(first_record(), "FileRequest title=t mode=0 tags=1:1,3:" + dir + ",4:f.txt");
    // The call before this was cancelled, so its start place was not remembered: the second wanted
    // line has neither tag 3 nor tag 4.
    EXPECT_EQ(tcall("FileRequest", {S("t")}).values, std::vector<Value>{S(dir + "/g.txt")});
    EXPECT_TRUE(tcall("FileRequest", {S("t")}).ok()); // the remembered file, whole
    EXPECT_EQ(tcall("PathRequest", {S("t")}).values, std::vector<Value>{S(dir)});
    EXPECT_TRUE(tcall("PathRequest", {S("t")}).ok());
    make_table("opts", {{"path", S(past)}});
    EXPECT_TRUE(tcall("PathRequest", {S("t"), G("opts")}).ok()); // past the limit: the remembered place
    // Here the file name is given, so the overlong folder is dropped without the remembered one
    // taking its place, and only tag 4 with "x" is sent.
    EXPECT_TRUE(tcall("FileRequest", {S("t"), S(""), N(0), S(past), S("x")}).ok());
    const std::vector<std::string> r = recorded();
    const std::vector<std::string> wanted = {
        "FileRequest title=t mode=0 tags=1:1,3:" + dir + ",4:f.txt",
        "FileRequest title=t mode=0 tags=1:1",
        "FreeRequest kind=0",
        "FileRequest title=t mode=0 tags=1:1,3:" + dir + ",4:g.txt",
        "PathRequest title=t save=0 tags=1:1",
        "FreeRequest kind=1",
        "PathRequest title=t save=0 tags=1:1,2:" + dir,
        "PathRequest title=t save=0 tags=1:1,2:" + dir,
        "FileRequest title=t mode=0 tags=1:1,4:x",
    };
    EXPECT_EQ(r, wanted);
}

// A place answered by a name relative to the current folder is remembered where it was chosen: after a
// change of folder the next requesters start there, not in a folder of that name beside the new one.
TEST_F(Requesters, RememberedPlacesStayWhereTheyWereChosen) {
    char pattern[] = "/tmp/qmreqdirXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    char real[PATH_MAX];
    // The temporary folder may be reached through a symbolic link, while a path built from the
    // current folder has its links resolved. The expected texts are therefore built from the
    // resolved name.
    ASSERT_NE(realpath(pattern, real), nullptr);
    const std::string root = real;
    // Parents come before their children, as mkdir makes only the last folder of a path. Both A
    // and B get a "pics", so a place wrongly resolved against B would be an existing folder and
    // only the comparison would show it.
    for (const char *d : {"/A", "/A/pics", "/B", "/B/pics"})
        ASSERT_EQ(mkdir((root + d).c_str(), 0700), 0);
    ASSERT_EQ(chdir((root + "/A").c_str()), 0);
    answer("text pics/a.png\ntext pics\ncancel\ncancel\n");
    // The script gets the answer as the adapter gave it, still relative. Only the remembered place
    // is made absolute.
    EXPECT_EQ(tcall("FileRequest", {S("t")}).values, std::vector<Value>{S("pics/a.png")});
    EXPECT_EQ(tcall("PathRequest", {S("t")}).values, std::vector<Value>{S("pics")});
    ASSERT_EQ(chdir((root + "/B").c_str()), 0);
    EXPECT_TRUE(tcall("FileRequest", {S("t")}).ok());
    EXPECT_TRUE(tcall("PathRequest", {S("t")}).ok());
    const std::vector<std::string> r = recorded();
    // The size is unsigned, so with fewer than two lines the index r.size() - 2 would wrap round
    // to a huge number.
    ASSERT_GE(r.size(), 2u);
    // The last two lines belong to the two cancelled calls, which add no FreeRequest of their own.
    EXPECT_EQ(r[r.size() - 2], "FileRequest title=t mode=0 tags=1:1,3:" + root + "/A/pics,4:a.png");
    EXPECT_EQ(r[r.size() - 1], "PathRequest title=t save=0 tags=1:1,2:" + root + "/A/pics");
    // Children before parents, since rmdir refuses a folder that still has entries. The empty text
    // at the end stands for root itself.
    for (const char *d : {"/A/pics", "/A", "/B/pics", "/B", ""})
        rmdir((root + d).c_str());
}

TEST_F(Requesters, FontRequestReadsTheFontText) {
    // flags: bold weight (0x80), italic slant (0x1000), underline (0x4000)
    answer("font 0x5080 Times|12|16711680\n");
    qmh::Result r = tcall("FontRequest", {S("f"), S("Helvetica"), N(14)});
    ASSERT_TRUE(r.ok()) << r;
    // The name is put together from the family and the styles found in the flags, while family
    // keeps the bare text.
    EXPECT_EQ(get("r1", S("name")), S("Times Bold Italic"));
    EXPECT_EQ(get("r1", S("family")), S("Times"));
    EXPECT_EQ(get("r1", S("size")), N(12));
    EXPECT_EQ(get("r1", S("color")), N(0xFF0000));
    EXPECT_EQ(get("r1", S("weight")), N(200));
    EXPECT_EQ(get("r1", S("slant")), N(100));
    EXPECT_EQ(get("r1", S("underline")), N(1));
    EXPECT_EQ(recorded(), (std::vector<std::string>{"FontRequest title=f tags=1:1,2:Helvetica,3:14",
                                                    "FreeRequest kind=3"}));
    // cancelled: the preset record; a size out of range is refused and still handed back
    answer("cancel\nfont 0 Times|99999|0\n");
    r = tcall("FontRequest", {S("f"), S("Helvetica"), N(14)});
    EXPECT_EQ(get("r1", S("name")), S("Helvetica"));
    EXPECT_EQ(get("r1", S("size")), N(14));
    // The size 99999 is what makes this fail. FreeRequest must still follow, as the adapter did
    // give a result.
    EXPECT_EQ(tcall("FontRequest", {S("f")}).code, ERR_WRONGUSAGE);
    EXPECT_EQ(recorded().back(), "FreeRequest kind=3");
}

// --- the parsers of adapter answers ---

TEST(AdapterAnswers, FontTextIsBoundedAndRangeChecked) {
    struct Case {
        std::string text;
        int code;
        const char *family;
    };
    const std::string long_family = std::string(254, 'a') + "é"; // the last character would pass 255 bytes
    // A null family means the loop does not check it; the long one is checked after the loop.
    // 16777216 is 0x1000000, one more than the largest colour 0xFFFFFF.
    const Case cases[] = {
        {"Times|12|16711680", 0, "Times"},
        {"|0|0", 0, ""},
        {long_family + "|10|1", 0, nullptr},
        {"Times|12", ERR_WRONGUSAGE, nullptr},
        {"Times|-1|0", ERR_WRONGUSAGE, nullptr},
        {"Times|12|16777216", ERR_WRONGUSAGE, nullptr},
        {"Times|1x|0", ERR_WRONGUSAGE, nullptr},
        {"Times||0", ERR_WRONGUSAGE, nullptr},
    };
    for (const Case &c : cases) {
        qmFontResult r{};
        // A marker that shows whether a refused text has changed the result: on an error the
        // family must still read "before".
        std::strcpy(r.family, "before");
        // The bound counts the closing NUL, hence the + 1.
        EXPECT_EQ(parse_font_result(c.text.c_str(), c.text.size() + 1, 0, &r), c.code) << c.text;
        if (c.code) {
            EXPECT_STREQ(r.family, "before");
        }
        if (c.family) {
            EXPECT_STREQ(r.family, c.family);
        }
    }
    qmFontResult r{};
    // The bound may be larger than the text: reading stops at the NUL long before 1000 bytes.
    ASSERT_EQ(parse_font_result((long_family + "|10|1").c_str(), 1000, 0, &r), 0);
    EXPECT_EQ(std::string(r.family), std::string(254, 'a')); // cut before the split character
    // a text without its end inside the bound is read only up to the bound
    const char unended[5] = {'A', '|', '1', '|', '2'};
    EXPECT_EQ(parse_font_result(unended, sizeof unended, 0, &r), 0);
    // The colour's only digit is the last byte inside the bound, so 2 shows that it was read and
    // that nothing after it was.
    EXPECT_EQ(r.color, 2u);
}

TEST(AdapterAnswers, MultiselectListMustEndWithinItsBound) {
    std::string dir;
    std::vector<std::string> names;
    // The list is a row of full paths, each ended by a NUL, with one more NUL after the last. The
    // folder they share is returned once and the names without it.
    const char good[] = "/a/b/x.png\0/a/b/y.png\0"; // and the array's own NUL ends the list
    ASSERT_EQ(split_multiselect(good, sizeof good, &dir, &names), 0);
    EXPECT_EQ(dir, "/a/b");
    EXPECT_EQ(names, (std::vector<std::string>{"x.png", "y.png"}));
    // The first entry is ended but the second is not, so the list runs into its bound and is
    // refused.
    const char unended[] = {'/', 'x', 0, 'y'};
    EXPECT_EQ(split_multiselect(unended, sizeof unended, &dir, &names), ERR_WRONGUSAGE);
    // A list that ends at once holds no path, which counts as an error and not as an empty choice.
    const char empty[] = {0};
    EXPECT_EQ(split_multiselect(empty, sizeof empty, &dir, &names), ERR_WRONGUSAGE);
}

} // namespace
