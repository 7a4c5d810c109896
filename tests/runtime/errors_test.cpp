// Error codes, messages and reports: the generated tables, the text of a code with its argument (and
// the rule that no outside text is ever a printf format), registered codes, the context captured from
// running scripts, the mapping of engine lines through include records, and both report forms.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine/api.h"
#include "engine/aux.h"
#include "engine/engine_fixture.h"
#include "engine/errarg.h"
#include "engine/vm.h"
#include "qmasm/qmasm.h"
#include "runtime/attributes.h"
#include "runtime/command.h"
#include "runtime/errors.h"

namespace {

// Allocates one byte more than it announces and fills the buffer with '#', so a write one past the
// end is caught. The size must be at least 1, because with 0 nothing is written and the returned
// text would have no terminator.
std::string text_of(int code, int size = 512) {
    std::vector<char> buf(size_t(size) + 1, '#');
    get_error_text(code, buf.data(), size);
    EXPECT_EQ(buf[size_t(size)], '#') << "wrote past the buffer";
    return buf.data();
}

// The same guard byte as in text_of, but for fill_message, which takes the format and both
// arguments directly and not from the stored error state.
std::string filled(const char *format, const char *text, int number, int size = 256) {
    std::vector<char> buf(size_t(size) + 1, '#');
    fill_message(format, text, number, buf.data(), size);
    EXPECT_EQ(buf[size_t(size)], '#') << "wrote past the buffer";
    return buf.data();
}

// Every test starts from the program's start values and leaves them so.
struct Errors : ::testing::Test {
    void SetUp() override {
        errors_reset();
        attributes_reset();
        command_reset();
    }
    void TearDown() override {
        errors_reset();
        attributes_reset();
        command_reset();
        // Failing scripts raise this global flag, and without clearing it here it would carry over
        // into the next test.
        script_end_flag = false;
    }
};

// --- the generated tables ---

TEST_F(Errors, ConstantsCoverTheBuiltInCodesInOrder) {
    std::set<std::string> names;
    // Starts below zero so that the first code, 0, passes the check for rising order.
    double last = -1;
    int n = 0;
    // The table ends with an entry whose name is null, which n does not count.
    for (const qmConstantEntry *e = error_constants; e->name; e++, n++) {
        EXPECT_TRUE(names.insert(e->name).second) << e->name;
        EXPECT_GT(e->num, last) << e->name;
        EXPECT_EQ(e->str, nullptr);
        last = e->num;
    }
    EXPECT_EQ(n, ERROR_CONSTANT_COUNT);
    EXPECT_STREQ(error_constants[0].name, "ERR_NONE");
    EXPECT_EQ(error_constants[0].num, 0);
    EXPECT_STREQ(error_constants[1].name, "ERR_MEM");
    EXPECT_STREQ(error_constants[n - 1].name, "ERR_PLAYVIDEO");
    // the codes that scripts have no constant for
    for (const qmConstantEntry *e = error_constants; e->name; e++)
        for (int code : {1660, 1661, 1662, 1670})
            EXPECT_NE(e->num, code) << e->name;
}

TEST_F(Errors, EveryBuiltInCodeHasItsOwnMessageButThree) {
    std::set<int> ids;
    for (int code = ERR_FIRST_BUILTIN; code <= ERR_LAST_BUILTIN; code++) {
        // The table of ids starts at the first built-in code, so that code has index 0.
        const int id = error_message_ids[code - ERR_FIRST_BUILTIN];
        // These codes have no entry in the message table. The first two use the stored error
        // string as their message, and the third is shown as an unknown code.
        if (code == ERR_OPENFONT || code == ERR_ERRORCALLED || code == ERR_CONFIG2) {
            EXPECT_EQ(id, -1) << code;
            continue;
        }
        // An assertion that stops the test, because the id is used as an index into message_table
        // just below.
        ASSERT_GE(id, 1) << code;
        ASSERT_LT(id, MESSAGE_COUNT) << code;
        EXPECT_NE(message_table[id], nullptr) << code;
        EXPECT_TRUE(ids.insert(id).second) << "message " << id << " shared by " << code;
    }
    // These words are parts of reports, so no error code may use one of them as its message.
    for (int word : {MSG_UNKNOWNCODE, MSG_CURRENTLINE, MSG_DONE, MSG_FAILED, MSG_FILE, MSG_SKIPPED,
                     MSG_INFUNCTION, MSG_ERROR})
        EXPECT_EQ(ids.count(word), 0u) << word;
}

TEST_F(Errors, TextsAreTheSystemsOwn) {
    struct Case {
        int id;
        const char *text;
    } cases[] = {
        {0, "No error occurred!"},
        {91, "Unknown error code!"},
        {92, "current line"},
        {95, "done"},
        {108, "failed"},
        {194, "File"},
        {195, "skipped"},
        {280, "In function"},
        {402, "Error"},
        {616, "(Reason: %s)\n"},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(message_text(c.id), c.text) << c.id;
    struct Code {
        int code;
        const char *text;
    } codes[] = {
        {ERR_MEM, "Out of memory!"},
        {ERR_USERABORT, "User abort!"},
        {ERR_WRITE, "Could not write all characters to file!\nCheck if there is enough free space!"},
        {ERR_TOOMANYARGS, "Too many arguments for this function!"},
        {ERR_OLDAPPLET,
         "This functionality is only available to applets compiled by Quillmere %s or higher!"},
        {ERR_YIELD, "This error is for internal use only."},
        {ERR_TEXTSYNTAX, "Syntax error in text format specification!"},
        {ERR_INVALIDDATE, "Invalid date format specification!"},
        {1661, "Error getting menu attributes!"},
        {1670, "Error during text conversion!"},
    };
    // Goes from the code through the id to the text, so a shifted id table fails here even if the
    // messages themselves are right.
    for (const Code &c : codes)
        EXPECT_STREQ(message_text(error_message_ids[c.code - ERR_FIRST_BUILTIN]), c.text) << c.code;
    EXPECT_EQ(message_text(-1), nullptr);
    // The count itself is already outside the table; the last valid id is one less.
    EXPECT_EQ(message_text(MESSAGE_COUNT), nullptr);
    EXPECT_EQ(message_text(MESSAGE_COUNT - 1), nullptr); // no message has this id yet
}

TEST_F(Errors, ScriptsFindTheConstantsByName) {
    qmVmState *L = vm_open();
    ASSERT_NE(L, nullptr);
    register_constants(L, error_constants, 0);
    // Starts as a non-null text, so the null found afterwards shows that find_constant wrote it.
    // The lower-case name further down shows that the lookup ignores case.
    const char *text = "x";
    double num = 0;
    EXPECT_EQ(find_constant(L, "ERR_MEM", &text, &num), 1);
    EXPECT_EQ(num, 1000);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(find_constant(L, "err_playvideo", &text, &num), 1);
    EXPECT_EQ(num, 1669);
    EXPECT_EQ(find_constant(L, "ERR_NONE", &text, &num), 1);
    EXPECT_EQ(num, 0);
    vm_close(L);
}

// --- texts of codes ---

TEST_F(Errors, TextOfACodeWithItsArgument) {
    struct Case {
        int code;
        const char *string;
        int number;
        const char *expected;
    } cases[] = {
        {0, "", 0, "No error occurred!"},
        {ERR_NUMEXPECTED, "", 3, "Number expected in argument 3!"},
        {ERR_HTTPERROR, "", -7, "HTTP error -7 occurred!"},
        {ERR_NUMTABLEARG, "x", 0, "Number expected in table argument \"x\"!"},
        // the file codes show the file part; the others the whole text
        {ERR_READFILE, "/Users/a/b.png", 0, "Cannot read file b.png !"},
        {ERR_WRITEFILE, "/Users/a/b.png", 0, "Cannot write to file /Users/a/b.png !"},
        {ERR_LOADPICTURE2, "Work:pics/c.iff", 0, "Image file \"c.iff\" is in an unknown/unsupported format!"},
        {ERR_NOPALETTE, "dir\\d.bmp", 0, "Image file \"d.bmp\" does not have a palette!"},
        // a virtual file name always shows the embedded file's own name
        {ERR_READFILE, ":::chunk1234:567*pics/logo.png?/apps/demo.qma", 0, "Cannot read file logo.png !"},
        {ERR_WRITEFILE, ":::chunkS12:0*out/x.txt?unused", 0, "Cannot write to file x.txt !"},
        {ERR_WRITEFILE, ":::chunk1:2", 0, "Cannot write to file unknown !"},
        // the message is the stored text itself
        {ERR_OPENFONT, "Cannot open font Vera with size 12!", 0, "Cannot open font Vera with size 12!"},
        {ERR_ERRORCALLED, "My own error", 0, "My own error"},
        // no message: the code is unknown
        {ERR_CONFIG2, "", 0, "Unknown error code!"},
        {999, "", 0, "Unknown error code!"},
        {-5, "", 0, "Unknown error code!"},
        {1671, "", 0, "Unknown error code!"},
    };
    // Both arguments are stored state that stays until it is replaced, so each case sets the
    // string and the number, even where its message uses only one of them.
    for (const Case &c : cases) {
        set_error_string(c.string);
        set_error_number(c.number);
        EXPECT_EQ(text_of(c.code), c.expected) << c.code << " with " << c.string;
    }
    set_error_string("/s/b.wav");
    // Searching backwards from position 0 can only match at the start, so this checks the first
    // line and leaves the rest of the message open.
    EXPECT_EQ(text_of(ERR_OPENSOUND).rfind("Cannot load sample b.wav !\n", 0), 0u);
}

TEST_F(Errors, TextIsCutToTheBuffer) {
    set_error_string("a-rather-long-file-name.png");
    // The size counts the terminating zero, so 20 characters fit: 17 for "Cannot read file " and 3
    // of the name.
    EXPECT_EQ(text_of(ERR_READFILE, 21), "Cannot read file a-r");
    // A size of 1 has room for the terminator only, and a size of 0 must not touch the buffer at
    // all.
    EXPECT_EQ(text_of(ERR_MEM, 1), "");
    char untouched = 'x';
    get_error_text(ERR_MEM, &untouched, 0);
    EXPECT_EQ(untouched, 'x');
}

// A text from a script, a plug-in or a catalog is never a printf format: the one "%s" or "%d" is
// filled and every other "%" is shown as it stands.
TEST_F(Errors, OutsideTextsAreNeverFormats) {
    struct Case {
        const char *format;
        const char *text;
        int number;
        const char *expected;
    } cases[] = {
        {"%n%s%x", "abc", 0, "%nabc%x"},
        {"%s and %s", "a", 0, "a and %s"},
        {"%d then %s", "t", 4, "%d then t"},
        {"%p%d%%", "", 5, "%p5%%"},
        {"100% sure %n", "", 0, "100% sure %n"},
        {"%s", "%n%s%x", 0, "%n%s%x"},
        {"", "x", 0, ""},
        {nullptr, "x", 0, ""},
        {"end %", "", 0, "end %"},
    };
    // One "%s" and one "%d" are filled, in either order, and a second "%s" stays as it is. A null
    // format gives an empty text.
    for (const Case &c : cases)
        EXPECT_EQ(filled(c.format, c.text, c.number), c.expected) << (c.format ? c.format : "(null)");
    // Size 5 leaves room for four characters, so the cut falls inside the inserted text.
    EXPECT_EQ(filled("ab%scd", "XYZ", 0, 5), "abXY");

    // the script's own text is the format of ERR_ERRORCALLED and is its own argument too
    set_error_string("%n%s%x");
    // The "%s" in the middle is replaced by the whole string: "%n" + "%n%s%x" + "%x". The inserted
    // "%s" is not filled again, which would otherwise never end.
    EXPECT_EQ(text_of(ERR_ERRORCALLED), "%n%n%s%x%x");
    // a plug-in's registered text
    const int code = register_error("Plugin: %n %s %x %d");
    set_error_string("why");
    EXPECT_EQ(text_of(code), "Plugin: %n why %x %d");
    // a catalog's translation
    message_catalog_hook = [](int, const char *) { return "Fehler %n %s %08x"; };
    // A translation takes the place of the format before it is filled, so its "%s" receives the
    // argument while "%n" and "%08x" remain plain text.
    set_error_string("k");
    EXPECT_EQ(text_of(ERR_NUMTABLEARG), "Fehler %n k %08x");
}

TEST_F(Errors, CatalogTranslatesByIdAndFallsBackToEnglish) {
    message_catalog_hook = [](int id, const char *english) { return id == MSG_FILE ? "Datei" : english; };
    EXPECT_STREQ(message_text(MSG_FILE), "Datei");
    EXPECT_STREQ(message_text(MSG_DONE), "done");
    EXPECT_EQ(message_text(MESSAGE_COUNT - 1), nullptr); // an id without text is not offered
    // A catalog may return null. The text of a code is then empty, with no fallback to English.
    message_catalog_hook = [](int, const char *) -> const char * { return nullptr; };
    EXPECT_EQ(text_of(ERR_MEM), "");
}

// The numbers follow directly after the last built-in code, 1670, and go up by one with each
// registration. A code that has not been registered yet is unknown.
TEST_F(Errors, RegisteredCodesCountFrom1671) {
    EXPECT_EQ(register_error("First %s"), 1671);
    EXPECT_EQ(register_error("Second"), 1672);
    set_error_string("x");
    EXPECT_EQ(text_of(1671), "First x");
    EXPECT_EQ(text_of(1672), "Second");
    EXPECT_EQ(text_of(1673), "Unknown error code!");
    // A null text still uses up a number, and its message is empty.
    EXPECT_EQ(register_error(nullptr), 1673);
    EXPECT_EQ(text_of(1673), "");
    // the text is copied
    std::string temp = "Temporary";
    const int code = register_error(temp.c_str());
    // The new text has nine characters like the old one, so the string has no need to move its
    // storage. Had only the pointer been kept, the changed text would show up here.
    temp.assign("changed!!");
    EXPECT_EQ(text_of(code), "Temporary");
    // A reset drops the registered texts and starts the numbering over, so codes obtained earlier
    // must not be used after it.
    errors_reset();
    EXPECT_EQ(register_error("Again"), 1671);
}

// --- include records ---

qmIncludeRecord include(const char *chunk, int first, int last, int offset, const char *file) {
    // Zeroed first, so next is null and a single record already forms a complete list.
    qmIncludeRecord r{};
    r.first_line = first;
    r.last_line = last;
    r.file_offset = offset;
    std::snprintf(r.chunk_name, sizeof r.chunk_name, "%s", chunk);
    std::snprintf(r.file_name, sizeof r.file_name, "%s", file);
    return r;
}

TEST_F(Errors, IncludeRecordsMapEngineLines) {
    qmIncludeRecord recs[] = {
        include("@main", 1, 50, 0, "main.qms"),
        include("@main", 51, 60, 9, "inc/lib.qms"),
        include("", 1, 10, 4, "empty.qms"),
        include("", 5, 20, 0, "later.qms"),
    };
    // Stops before the last record, whose null next ends the list.
    for (size_t i = 0; i + 1 < std::size(recs); i++)
        recs[i].next = &recs[i + 1];
    struct Case {
        const char *chunk;
        int line;
        const qmIncludeRecord *expected;
    } cases[] = {
        {"@main", 1, &recs[0]}, {"@main", 50, &recs[0]}, {"@main", 51, &recs[1]}, {"@main", 61, nullptr},
        {"@other", 5, nullptr}, {"@MAIN", 5, nullptr},   {"", 7, &recs[2]},       {"", 15, &recs[3]},
        {"@main", 0, nullptr},  {"", -1, nullptr},
    };
    // Both ends of a range belong to it: 50 is still main.qms and 51 already lib.qms. Chunk names
    // are compared with regard to case.
    for (const Case &c : cases)
        EXPECT_EQ(find_include_record(recs, c.chunk, c.line), c.expected) << c.chunk << ":" << c.line;
    EXPECT_EQ(find_include_record(nullptr, "", 1), nullptr);

    // the context's chunk is "?" at start, which compares as the empty name
    qmVmState *L = nullptr;
    // No record is set yet, so there is neither a line nor a file. The null state is enough, since
    // these answers come from the stored error line and the records.
    EXPECT_EQ(get_current_line(L), -1);
    EXPECT_STREQ(get_current_file(L), "---");
    set_include_records(recs);
    set_error_line(7);
    // The distance from the first line, plus the offset, plus one: 7 - 1 + 4 + 1 = 11. The next
    // lookup also gives 11, from 15 - 5 + 0 + 1, so it is the file name that tells the two records
    // apart.
    EXPECT_EQ(get_current_line(L), 7 - 1 + 4 + 1);
    EXPECT_STREQ(get_current_file(L), "empty.qms");
    set_error_line(15);
    EXPECT_EQ(get_current_line(L), 15 - 5 + 0 + 1);
    EXPECT_STREQ(get_current_file(L), "later.qms");
    // Beyond the last range, which ends at 20, the position is unknown again.
    set_error_line(25);
    EXPECT_EQ(get_current_line(L), -1);
    EXPECT_STREQ(get_current_file(L), "---");
}

// Ranges and offsets come from the applet file: whatever they hold, the line is computed without
// overflow, and one that is no line (beyond the int range, or negative) is reported as unknown.
TEST_F(Errors, IncludeRecordLinesOutsideTheIntRangeAreUnknown) {
    constexpr int lo = INT32_MIN, hi = INT32_MAX;
    struct Case {
        int first, offset, line, expected;
    } cases[] = {
        {lo, 0, 0, -1},           // 2^31 + 1
        {lo, 0, hi, -1},          // the whole range
        {lo, lo, 5, 6},           // the terms overflow, the sum fits
        {1, hi, 1, -1},           // 2^31
        {0, hi - 1, 0, hi},       // the last line there is
        {0, lo, 0, -1},           // near -2^31
        {hi, hi, hi, -1},
        {10, -20, 10, -1},
    };
    // The range ends at the highest int and the chunk name is empty, so each line tested below
    // falls into this record. Only then does the result depend on the arithmetic.
    qmIncludeRecord r = include("", 0, hi, 0, "big.qms");
    // The list is kept by pointer and not copied: the loop changes r in place, and the next lookup
    // sees the new values.
    set_include_records(&r);
    qmVmState *L = nullptr;
    for (const Case &c : cases) {
        r.first_line = c.first;
        r.file_offset = c.offset;
        set_error_line(c.line);
        // The last two cases worked out: hi - hi + hi + 1 is 2^31, one too many for an int, and 10
        // - 10 - 20 + 1 is -19, which is negative. Both give -1.
        EXPECT_EQ(get_current_line(L), c.expected) << c.first << " " << c.offset << " " << c.line;
    }
    char text[256];
    runtime_attrs.error_positions = 1;
    r.first_line = lo;
    r.file_offset = 0;
    set_error_line(0);
    format_requester_text(L, "Boom!", 0, text, sizeof text);
    // Even an unknown line is printed, as -1, because the file itself is known.
    EXPECT_STREQ(text, "Boom!\nFile: big.qms (current line: -1)");
}

// --- the printed report ---

TEST_F(Errors, PrintedReportForms) {
    struct Case {
        const char *message;
        const char *file;
        int line;
        int format;
        const char *expected;
    } cases[] = {
        {"Division by zero!", "/src/game.qms", 12, 0, "\n/src/game.qms:12: Division by zero!\n"},
        {"Division by zero!", nullptr, 0, 0, "\nError: Division by zero!\n"},
        {"Division by zero!", "/src/game.qms", 12, 1, "\n@_qmerror12:/src/game.qms*Division by zero!\n"},
        {"Division by zero!", nullptr, 0, 1, "\n@_qmerror0:\"\"*Division by zero!\n"},
        {"100% %n%s", "a%sb", -1, 0, "\na%sb:-1: 100% %n%s\n"},
    };
    for (const Case &c : cases) {
        char buf[256];
        format_printed_error(c.message, c.file, c.line, c.format, buf, sizeof buf);
        EXPECT_STREQ(buf, c.expected);
    }
    char small[8];
    format_printed_error("Division by zero!", nullptr, 0, 0, small, sizeof small);
    // Seven characters and the terminator fill the eight bytes; the line break at the start counts
    // as one of them.
    EXPECT_STREQ(small, "\nError:");
}

// --- errors of running scripts ---

struct ScriptErrors : Errors {
    qmVmState *L = nullptr;
    qmIncludeRecord game = include("@game", 10, 20, 100, "/src/game.qms");
    std::vector<std::string> printed;
    struct Shown {
        std::string title, text;
        int icon;
    };
    std::vector<Shown> shown;
    // The hooks are plain function pointers and cannot capture, so they reach the running test
    // through this pointer. SetUp has to set it before a hook can fire.
    static ScriptErrors *self;

    void SetUp() override {
        Errors::SetUp();
        self = this;
        // Has to follow the base set-up, whose reset takes the engine hooks out again. The print
        // and requester hooks are also set after that reset, so that it cannot undo them.
        errors_init();
        set_include_records(&game);
        error_print_hook = [](const char *text) { self->printed.push_back(text); };
        error_requester_hook = [](qmVmState *, const char *title, const char *text, int icon) {
            self->shown.push_back({title, text, icon});
        };
        L = vm_open();
        ASSERT_NE(L, nullptr);
        script_end_flag = false;
        add_command("failwith", fail_with);
        add_command("callback", callback);
    }
    // The state is closed while the error and command modules are still set up, and only then are
    // they reset. The check covers a set-up that failed to open one.
    void TearDown() override {
        if (L) vm_close(L);
        Errors::TearDown();
    }

    // failwith(code, text): stores the text and returns the code.
    static int fail_with(qmVmState *L) {
        set_error_string(vm_to_string(L, 2));
        return int(vm_to_number(L, 1));
    }
    // callback(f): runs f as a callback does, protected and with the nesting raised.
    static int callback(qmVmState *L) {
        // Raised for the length of the protected call only, so an error inside counts as one in a
        // callback. Returning the code afterwards makes this command fail as well, now at nesting
        // 0.
        set_runtime_attrs(L, RT_CALLBACK_NESTING, 1, 0);
        const int code = vm_protected_call(L, 0, 0, 0);
        set_runtime_attrs(L, RT_CALLBACK_NESTING, 0, 0);
        return code;
    }
    // Stores a command as a global under the given name: first the key is pushed, then the
    // function, then both go into the table of globals.
    void add_command(const char *name, qmCommandFunc fn) {
        vm_push_string(L, name);
        vm_push_command(L, fn, 0);
        vm_set_field(L, VM_GLOBALS_INDEX);
    }
    // Runs the assembled main function protected; returns its code.
    int run(const char *text) {
        std::string err;
        const std::string chunk = qmasm::assemble(text, &err);
        EXPECT_FALSE(chunk.empty()) << err;
        // An empty chunk means the assembler failed. The result is then -1, while load errors and
        // run-time errors come back with their own codes.
        if (chunk.empty()) return -1;
        const int code = qmasm::load(L, chunk);
        if (code) return code;
        return vm_protected_call(L, 0, 0, 0);
    }
    std::string requester_text(int plain = 0) {
        char msg[ERROR_REPORT_SIZE];
        const char *file;
        int line;
        // Works with ERR_READFILE whatever the script returned, so it fits only tests that fail
        // with this code. The file and line it yields are not used, because format_requester_text
        // finds the position itself. A plain value other than 0 leaves the position out.
        format_error_report(L, ERR_READFILE, msg, sizeof msg, &file, &line);
        char buf[ERROR_TEXT_SIZE];
        format_requester_text(L, msg, plain, buf, sizeof buf);
        return buf;
    }
};
ScriptErrors *ScriptErrors::self = nullptr;

// main, in game line 12, calls FailWith (recorded by its library) with 1045.
const char *const command_error = R"(
.function main
    .source "@game"
    .line 12
    GLOBAL_GET r0, "failwith"
    LOADCONST  r1, 1045
    LOADCONST  r2, "/data/b.png"
    CALL       r0, 3, 1
    .line 13
    LOADCONST  r0, 7
    GLOBAL_SET r0, "after"
    RETURN     r0, 1, 0
.end
)";

// Holds the same function that the fixture stores as the global "failwith". That is how the
// library can supply its own spelling of the name.
const qmCommandEntry test_library[] = {{"FailWith", ScriptErrors::fail_with}, {nullptr, nullptr}};

TEST_F(ScriptErrors, CommandErrorEndsTheScriptWithFileLineAndFunction) {
    ASSERT_EQ(record_library(test_library, "test"), 0);
    runtime_attrs.error_positions = 1;
    EXPECT_EQ(run(command_error), ERR_READFILE);
    EXPECT_EQ(get_last_error_code(), ERR_READFILE);
    EXPECT_TRUE(script_end_flag);
    EXPECT_STREQ(error_context().chunk_name, "@game");
    EXPECT_STREQ(error_context().function_name, "FailWith"); // the library's spelling
    EXPECT_EQ(get_error_line(), 12);
    // The record maps the engine line to the line in the file: 12 - 10 + 100 + 1 = 103.
    EXPECT_EQ(get_current_line(L), 12 - 10 + 100 + 1);
    EXPECT_STREQ(get_current_file(L), "/src/game.qms");

    EXPECT_EQ(requester_text(),
              "Cannot read file b.png !\nFile: game.qms (current line: 103 - In function: FailWith)");
    EXPECT_EQ(requester_text(1), "Cannot read file b.png !");

    // Each call uses a single channel: the first two print, one readable and one tagged, and the
    // third opens the requester. The printed forms carry the full path, while the requester shows
    // only the file name.
    report_error(L, ERR_READFILE, REPORT_PRINT, nullptr, 0);
    report_error(L, ERR_READFILE, REPORT_PRINT | REPORT_FORMAT, nullptr, 0);
    char message[64];
    report_error(L, ERR_READFILE, 0, message, sizeof message);
    EXPECT_EQ(printed, (std::vector<std::string>{"\n/src/game.qms:103: Cannot read file b.png !\n",
                                                 "\n@_qmerror103:/src/game.qms*Cannot read file b.png !\n"}));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "QuillmerePlayer");
    EXPECT_EQ(shown[0].text,
              "Cannot read file b.png !\nFile: game.qms (current line: 103 - In function: FailWith)");
    EXPECT_EQ(shown[0].icon, 2);
    // The caller's buffer gets the bare message without a position, although error positions are
    // on.
    EXPECT_STREQ(message, "Cannot read file b.png !");
}

// The position is still captured, as the function name shows, but it is left out of each report.
// Both printed forms fall back to what they show when there is no file.
TEST_F(ScriptErrors, WithoutErrorPositionsTheMessageStandsAlone) {
    EXPECT_EQ(run(command_error), ERR_READFILE);
    EXPECT_STREQ(error_context().function_name, "failwith"); // no library names it: the called name
    EXPECT_EQ(requester_text(), "Cannot read file b.png !");
    report_error(L, ERR_READFILE, REPORT_PRINT, nullptr, 0);
    report_error(L, ERR_READFILE, REPORT_PRINT | REPORT_FORMAT, nullptr, 0);
    report_error(L, ERR_READFILE, 0, nullptr, 0);
    EXPECT_EQ(printed, (std::vector<std::string>{"\nError: Cannot read file b.png !\n",
                                                 "\n@_qmerror0:\"\"*Cannot read file b.png !\n"}));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "Cannot read file b.png !");
}

TEST_F(ScriptErrors, QuitRequestsAndSuccessAreNeverReported) {
    // Success, the user's abort and a negative code are all dropped before any output, and the
    // caller's buffer keeps its old content.
    for (int code : {0, int(ERR_USERABORT), -3}) {
        char message[16] = "unchanged";
        report_error(L, code, REPORT_PRINT, message, sizeof message);
        report_error(L, code, 0, message, sizeof message);
        EXPECT_STREQ(message, "unchanged");
    }
    EXPECT_TRUE(printed.empty());
    EXPECT_TRUE(shown.empty());
}

TEST_F(ScriptErrors, ErrorOfTheMainChunkNamesNoFunction) {
    runtime_attrs.error_positions = 1;
    EXPECT_EQ(run(R"(
.function main
    .source "@game"
    .line 15
    DIV     r0, 1, 0
    RETURN  r0, 1, 0
.end
)"),
              ERR_ZERODIVISION);
    EXPECT_STREQ(error_context().function_name, "----");
    char message[256];
    get_error_text(ERR_ZERODIVISION, message, sizeof message);
    char buf[ERROR_TEXT_SIZE];
    format_requester_text(L, message, 0, buf, sizeof buf);
    EXPECT_STREQ(buf, "Division by zero!\nFile: game.qms (current line: 106)");
}

TEST_F(ScriptErrors, ScriptFunctionsAreNamedAsCalled) {
    EXPECT_EQ(run(R"(
.function main
    .source "@game"
    .line 11
    MAKECLOSURE r0, inner
    GLOBAL_SET  r0, "helper"
    GLOBAL_GET  r1, "helper"
    CALL        r1, 1, 1
    RETURN      r0, 1, 0
    .function inner
        .linedefined 11
        .line 18
        DIV     r0, 1, 0
        RETURN  r0, 1, 0
    .end
.end
)"),
              ERR_ZERODIVISION);
    // The name comes from the global that the caller read, not from the label "inner" in the
    // assembly. The line is the one inside the called function.
    EXPECT_STREQ(error_context().function_name, "helper");
    EXPECT_EQ(get_error_line(), 18);

    // the same function called from a register that no name describes
    clear_error_context();
    // Copying the closure from register to register leaves the call without a name to show. The
    // context had to be cleared before this run, or the earlier capture would have stayed.
    EXPECT_EQ(run(R"(
.function main
    .source "@game"
    MAKECLOSURE r0, inner
    COPY        r1, r0
    CALL        r1, 1, 1
    RETURN      r0, 1, 0
    .function inner
        .linedefined 11
        .line 18
        DIV     r0, 1, 0
        RETURN  r0, 1, 0
    .end
.end
)"),
              ERR_ZERODIVISION);
    EXPECT_STREQ(error_context().function_name, "<<unnamed>>");
}

TEST_F(ScriptErrors, TheFirstCaptureAfterAClearWins) {
    // an error inside a callback is captured there; the command that ran the callback fails with it
    // and the report keeps the callback's position
    runtime_attrs.error_positions = 1;
    EXPECT_EQ(run(R"(
.function main
    .source "@game"
    .line 11
    MAKECLOSURE r0, inner
    GLOBAL_GET  r1, "callback"
    COPY        r2, r0
    CALL        r1, 2, 1
    RETURN      r0, 1, 0
    .function inner
        .linedefined 11
        .line 17
        GLOBAL_GET r0, "failwith"
        LOADCONST  r1, 1052
        LOADCONST  r2, "x.txt"
        CALL       r0, 3, 1
        RETURN     r0, 1, 0
    .end
.end
)"),
              ERR_WRITEFILE);
    // The failure happens twice, first in the inner command and then in the command that ran the
    // callback. The name is that of the inner one, so the second failure did not overwrite the
    // capture.
    EXPECT_STREQ(error_context().function_name, "failwith");
    EXPECT_EQ(get_current_line(L), 17 - 10 + 101);
    // The inner error alone would not have set this, as it happened at nesting 1. The outer
    // command fails after the nesting is back at 0, and that ends the script.
    EXPECT_TRUE(script_end_flag);
    clear_error_context();
    EXPECT_STREQ(error_context().function_name, "----");
    EXPECT_EQ(get_error_line(), -1);
}

TEST_F(ScriptErrors, InsideACallbackOnlyTheCallbackEnds) {
    // Set by hand, so that the main function itself runs as if it were a callback. The code still
    // reaches the caller of the protected call, but the flag for ending the script stays off.
    runtime_attrs.callback_nesting = 1;
    EXPECT_EQ(run(command_error), ERR_READFILE);
    EXPECT_FALSE(script_end_flag);
    EXPECT_STREQ(error_context().function_name, "failwith");
}

TEST_F(ScriptErrors, WithExitOnErrorOffTheScriptGoesOn) {
    runtime_attrs.exit_on_error = 0;
    // The protected call succeeds although the command failed, so the error can be seen only
    // through the last error code.
    EXPECT_EQ(run(command_error), 0);
    EXPECT_EQ(get_last_error_code(), ERR_READFILE);
    EXPECT_FALSE(script_end_flag);
    // the statement after the failing command ran
    vm_push_string(L, "after");
    vm_get_field(L, VM_GLOBALS_INDEX);
    // The assembled function stores 7 in this global right after the failing call.
    EXPECT_EQ(vm_to_number(L, -1), 7);
    vm_set_top(L, 0);
    // at nesting 0 the context is cleared
    EXPECT_STREQ(error_context().function_name, "----");
    EXPECT_EQ(get_error_line(), -1);
}

TEST_F(ScriptErrors, WithExitOnErrorOffACallbackKeepsTheContext) {
    runtime_attrs.exit_on_error = 1;
    // A first run with a normal failure fills the context, so there is something that could be
    // lost below.
    EXPECT_EQ(run(command_error), ERR_READFILE);
    script_end_flag = false;
    runtime_attrs.exit_on_error = 0;
    runtime_attrs.callback_nesting = 1;
    // Called directly, as the engine does through its handler. The new code is remembered, but at
    // nesting 1 the context of the earlier error survives, where nesting 0 would have cleared it.
    raise_command_error(L, ERR_MEM);
    EXPECT_EQ(get_last_error_code(), ERR_MEM);
    EXPECT_STREQ(error_context().function_name, "failwith");
    EXPECT_EQ(get_error_line(), 12);
}

TEST_F(ScriptErrors, ResetRestoresTheEngineHooks) {
    EXPECT_EQ(vm_command_error_handler, raise_command_error);
    EXPECT_EQ(vm_capture_error_context, capture_error_context);
    errors_reset();
    // Only the difference is checked, because the handler that the engine starts with has no name
    // here.
    EXPECT_NE(vm_command_error_handler, raise_command_error);
    EXPECT_EQ(vm_capture_error_context, nullptr);
    errors_init();
    errors_init(); // a second call changes nothing
    // One reset has to undo both calls. Had the second errors_init saved the handler that was
    // already installed as the original, this reset would put raise_command_error back.
    errors_reset();
    EXPECT_NE(vm_command_error_handler, raise_command_error);
}

} // namespace
