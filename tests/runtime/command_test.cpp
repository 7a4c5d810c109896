// The command convention: the argument-count check and its order of errors, the applet-version check,
// library records, every argument and option-table reader with its error code and message text, the
// never-cleared found flag, and the result writers. Readers run inside a real command frame.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/api.h"
#include "engine/aux.h"
#include "engine/engine_fixture.h"
#include "engine/errarg.h"
#include "os/qmos.h"
#include "runtime/command.h"
#include "runtime/errors.h"

namespace {

// A value to pass as an argument or to store in an option table.
struct V {
    // The tag decides which field push() reads: n for Num and Bool, s for Str, p for Ptr. The
    // other kinds carry no payload and are built fresh on each push.
    enum Kind { Nil, Num, Str, Bool, Ptr, Table, Func, Matrix } kind = Nil;
    double n = 0;
    std::string s;
    void *p = nullptr;
};
V nil() {
    return {};
}
V num(double n) {
    return {V::Num, n, {}, nullptr};
}
V str(std::string s) {
    return {V::Str, 0, std::move(s), nullptr};
}
// The flag travels in n as 1.0 or 0.0, and push() turns it back with a test against zero.
V boolean(bool b) {
    return {V::Bool, b ? 1.0 : 0.0, {}, nullptr};
}
V ptr(void *p) {
    return {V::Ptr, 0, {}, p};
}
V table() {
    return {V::Table, 0, {}, nullptr};
}
V func() {
    return {V::Func, 0, {}, nullptr};
}
V matrix() {
    return {V::Matrix, 0, {}, nullptr};
} // {[0] = 0, 1, 2, 3}

// Returns 0 results. Besides being pushed as a function value, its address is what the library
// tables hold and what the callback test compares against.
int noop_command(qmVmState *) {
    return 0;
}

// Leaves exactly one more value on the stack for each kind, nil included. command() depends on
// this when it passes args.size() as the argument count, and options() when it addresses the table
// at -3.
void push(qmVmState *L, const V &v) {
    switch (v.kind) {
    case V::Nil: vm_push_nil(L); break;
    case V::Num: vm_push_number(L, v.n); break;
    // The size is passed explicitly, so the pushed text does not depend on where a zero byte
    // occurs.
    case V::Str: vm_push_bytes(L, v.s.data(), v.s.size()); break;
    case V::Bool: vm_push_boolean(L, v.n != 0); break;
    case V::Ptr: vm_push_pointer(L, v.p); break;
    case V::Table: vm_new_table(L); break;
    case V::Func: vm_push_command(L, noop_command, 0); break;
    case V::Matrix:
        // The table stays on the stack while it is filled: after a number is pushed the table sits
        // at -2, and storing the number brings the table back to the top for the next round.
        vm_new_table(L);
        for (int k = 0; k < 4; k++) {
            vm_push_number(L, k);
            vm_direct_set_index(L, -2, k);
        }
        break;
    }
}

// The body that trampoline() runs. A command is a plain function pointer and cannot capture
// anything, so command() and options() hand the body over through this global just before the
// call. It is borrowed, not owned, and only meaningful while that call runs.
const std::function<void(qmVmState *)> *command_body = nullptr;

// Reports no results, so a body may leave any values on the stack without returning them to the
// caller.
int trampoline(qmVmState *L) {
    (*command_body)(L);
    return 0;
}

// Builds the message for a code from the error string and error number that the last failure left
// behind, so it has to be called before another failing command overwrites them. After a bad
// "width" field, for instance, the text quotes that key.
std::string error_text(int code) {
    char buf[1024];
    get_error_text(code, buf, sizeof buf);
    return buf;
}

// Gives each test a fresh command state with an empty error string and error number 0. Readers
// that raise need a protected call around them, so tests go through command() or options() and
// compare the returned code.
struct Command : EngineTest {
    void SetUp() override {
        EngineTest::SetUp();
        command_reset();
        set_error_string("");
        set_error_number(0);
    }
    // Resets in the reverse order of SetUp, while whatever the base fixture set up is still in
    // place.
    void TearDown() override {
        command_reset();
        EngineTest::TearDown();
    }

    // Runs body as a command with the arguments; returns 0 or the code it raised.
    int command(const std::vector<V> &args, const std::function<void(qmVmState *)> &body) {
        // Only the address is kept. A lambda passed by a test becomes a temporary std::function
        // that lives until the call to command() has finished, which is long enough for
        // trampoline().
        command_body = &body;
        // Stays -1 if the setup below fails before the protected call, so that case cannot pass
        // for success, which is 0.
        int code = -1;
        // An error raised by the body is caught by the inner protected call and ends up in code.
        // The outer run() must therefore report 0; anything else means that pushing the command or
        // its arguments failed.
        EXPECT_EQ(run([&] {
                      // The command goes first and the arguments after it, so args[0] becomes
                      // argument 1 inside the body.
                      vm_push_command(L, trampoline, 0);
                      for (const V &a : args)
                          push(L, a);
                      code = vm_protected_call(L, int(args.size()), 0, 0);
                  }),
                  0);
        // Clears whatever the call left behind, so that a test can run several commands in a row
        // and each starts from an empty stack.
        vm_set_top(L, 0);
        return code;
    }

    // Runs body as a command whose argument 1 is an option table holding the fields (a nil value leaves
    // the key present in the list but absent from the table, as scripts see it).
    int options(const std::vector<std::pair<std::string, V>> &fields,
                const std::function<void(qmVmState *)> &body) {
        command_body = &body;
        int code = -1;
        EXPECT_EQ(run([&] {
                      vm_push_command(L, trampoline, 0);
                      // The table is the sole argument, so bodies find it at index 1, which is why
                      // the option readers below are called with 1.
                      vm_new_table(L);
                      for (const auto &[key, value] : fields) {
                          vm_push_string(L, key.c_str());
                          push(L, value);
                          // The table is at -3 here, below the key and the value. Storing the
                          // field takes both off, leaving the table on top for the next field or
                          // for the call.
                          vm_set_field(L, -3);
                      }
                      code = vm_protected_call(L, 1, 0, 0);
                  }),
                  0);
        vm_set_top(L, 0);
        return code;
    }
};

// --- check_args ---

TEST_F(Command, CheckArgsOrderAndErrors) {
    // The first four numbers are what check_args is told to require; the rest describe the actual
    // call and what it must lead to.
    struct Case {
        int min, max, major, minor;
        int nargs;
        int applet_major, applet_minor; // -1: no applet loaded
        int code;
        const char *version_text; // the error string after a 1566
    };
    // Minimum and maximum both 0 mean that no arguments are allowed. For versions the major number
    // decides first: a required 8.2 refuses applet 8.1 but accepts 9.0, although its minor number
    // 0 is below 2.
    const Case cases[] = {
        {0, 0, 0, 0, 0, -1, 0, 0, nullptr},
        {0, 0, 0, 0, 1, -1, 0, ERR_TOOMANYARGS, nullptr},
        {2, 0, 0, 0, 1, -1, 0, ERR_MISSINGPARAMTR, nullptr},
        {2, 0, 0, 0, 2, -1, 0, 0, nullptr},
        {2, 0, 0, 0, 9, -1, 0, 0, nullptr}, // max 0 with min > 0: no upper limit
        {1, 3, 0, 0, 0, -1, 0, ERR_MISSINGPARAMTR, nullptr},
        {1, 3, 0, 0, 3, -1, 0, 0, nullptr},
        {1, 3, 0, 0, 4, -1, 0, ERR_TOOMANYARGS, nullptr},
        {2, 3, 8, 0, 2, -1, 0, 0, nullptr}, // no applet: every version passes
        {2, 3, 8, 0, 2, 7, 9, ERR_OLDAPPLET, "8.0"},
        {2, 3, 8, 0, 2, 8, 0, 0, nullptr},
        {2, 3, 8, 2, 2, 8, 1, ERR_OLDAPPLET, "8.2"},
        {2, 3, 8, 2, 2, 9, 0, 0, nullptr},
        // the count errors come before the version check
        {0, 0, 8, 0, 1, 7, 0, ERR_TOOMANYARGS, nullptr},
        {2, 3, 8, 0, 1, 7, 0, ERR_MISSINGPARAMTR, nullptr},
        {2, 3, 8, 0, 4, 7, 0, ERR_TOOMANYARGS, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "check_args(" << c.min << ", " << c.max << ", " << c.major << ", "
                                        << c.minor << ") with " << c.nargs << " arguments, applet "
                                        << c.applet_major << "." << c.applet_minor);
        if (c.applet_major < 0)
            clear_applet_version();
        else
            set_applet_version(c.applet_major, c.applet_minor);
        // Cleared for every row, so that a version text left by an earlier row cannot satisfy the
        // comparison at the end.
        set_error_string("");
        const std::vector<V> args(size_t(c.nargs), num(1));
        // Remains null when check_args raises, because the error leaves the body before the
        // assignment. On success it must hold a state the command can go on using.
        qmVmState *returned = nullptr;
        const int code =
            command(args, [&](qmVmState *S) { returned = check_args(S, c.min, c.max, c.major, c.minor); });
        EXPECT_EQ(code, c.code);
        if (!c.code) {
            EXPECT_NE(returned, nullptr);
        }
        if (c.version_text) {
            EXPECT_STREQ(get_error_string(), c.version_text);
        }
    }
}

TEST_F(Command, CheckArgsMessages) {
    set_applet_version(7, 5);
    EXPECT_EQ(command({}, [](qmVmState *S) { check_args(S, 1, 1, 0, 0); }), ERR_MISSINGPARAMTR);
    EXPECT_EQ(error_text(ERR_MISSINGPARAMTR), "Not enough arguments!");
    EXPECT_EQ(command({num(1)}, [](qmVmState *S) { check_args(S, 0, 0, 0, 0); }), ERR_TOOMANYARGS);
    EXPECT_EQ(error_text(ERR_TOOMANYARGS), "Too many arguments for this function!");
    // Applet 7.5 against 10.1 also tells a numeric comparison from a textual one, in which "10"
    // would sort before "7". The two calls above ask for version 0.0 and so reach only the count
    // errors.
    EXPECT_EQ(command({num(1)}, [](qmVmState *S) { check_args(S, 1, 1, 10, 1); }), ERR_OLDAPPLET);
    EXPECT_EQ(error_text(ERR_OLDAPPLET),
              "This functionality is only available to applets compiled by Quillmere 10.1 or higher!");
}

TEST_F(Command, AppletVersionCheckLeavesErrorStringAloneOnSuccess) {
    set_error_string("untouched");
    // check_applet_version answers with 1 or 0 instead of raising, so it can be called here
    // without a command frame.
    EXPECT_EQ(check_applet_version(99, 0), 1); // no applet loaded
    set_applet_version(9, 1);
    EXPECT_EQ(check_applet_version(9, 1), 1);
    EXPECT_EQ(check_applet_version(8, 7), 1);
    EXPECT_STREQ(get_error_string(), "untouched");
    // With applet 9.1 loaded, 9.1 itself and the older 8.7 pass, while 9.2 fails and puts the
    // required version, not the loaded one, into the error string.
    EXPECT_EQ(check_applet_version(9, 2), 0);
    EXPECT_STREQ(get_error_string(), "9.2");
    command_reset(); // forgets the applet
    EXPECT_EQ(check_applet_version(99, 0), 1);
}

// --- library records ---

TEST_F(Command, LibraryRecordsKeepOrderAndCutLongNames) {
    // An empty entry closes the table. Records refer to the table itself, as the address
    // comparison below shows, so it must stay alive as long as its commands are read through a
    // record.
    const qmCommandEntry a[] = {{"A", noop_command}, {}};
    const qmCommandEntry b[] = {{"B", noop_command}, {}};
    // Longer than a record keeps: 70 characters come back as the first 63, and recording still
    // succeeds.
    const std::string long_name(70, 'x');
    ASSERT_EQ(record_library(a, "system"), 0);
    ASSERT_EQ(record_library(b, long_name.c_str()), 0);
    // The same table under a second name gets a record of its own, so records are not merged by
    // table.
    ASSERT_EQ(record_library(a, "dos"), 0);
    std::vector<std::string> names;
    std::vector<const qmCommandEntry *> tables;
    for (const qmLibraryRecord *r = library_records(); r; r = r->next) {
        names.push_back(r->name);
        tables.push_back(r->commands);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"system", std::string(63, 'x'), "dos"}));
    EXPECT_EQ(tables, (std::vector<const qmCommandEntry *>{a, b, a}));
    free_library_records();
    EXPECT_EQ(library_records(), nullptr);
    ASSERT_EQ(record_library(b, "math"), 0); // the tail starts over after freeing
    ASSERT_NE(library_records(), nullptr);
    EXPECT_STREQ(library_records()->name, "math");
    EXPECT_EQ(library_records()->next, nullptr);
}

// --- argument readers ---

TEST_F(Command, ArgCheckId) {
    // Its value is never used; only its address matters, as a handle to recognise.
    int object = 0;
    struct Case {
        V arg;
        int code;
        qmidinfo want;
    };
    // Fractions are cut toward zero, so -2.5 gives -2, where rounding down would give -3. A
    // pointer is returned as the handle with id 0, and a number as the id with a null handle.
    const Case cases[] = {
        {num(3.9), 0, {3, nullptr}},    {num(-2.5), 0, {-2, nullptr}},   {str("12"), 0, {12, nullptr}},
        {nil(), 0, {0, nullptr}},       {ptr(&object), 0, {0, &object}}, {str("brush"), ERR_NUMEXPECTED, {}},
        {table(), ERR_NUMEXPECTED, {}},
    };
    for (const Case &c : cases) {
        // Starts with an id that no row expects, so a reader that returned nothing useful would be
        // noticed.
        qmidinfo got = {-99, nullptr};
        // The tested value is argument 2 behind a filler, so the error number must come from the
        // index passed in and cannot be a fixed 1.
        const int code = command({num(0), c.arg}, [&](qmVmState *S) { got = arg_check_id(S, 2); });
        EXPECT_EQ(code, c.code);
        if (code) {
            EXPECT_EQ(get_error_number(), 2);
            continue;
        }
        EXPECT_EQ(got.id, c.want.id);
        EXPECT_EQ(got.handle, c.want.handle);
    }
    // an index beyond the arguments reads as no value
    EXPECT_EQ(command({num(1)}, [](qmVmState *S) { arg_check_id(S, 2); }), ERR_NUMEXPECTED);
}

TEST_F(Command, ArgCheckNewId) {
    int id = -1, automatic = -1;
    auto read = [&](qmVmState *S) { id = arg_check_new_id(S, 1, &automatic); };
    // An explicit nil asks for an automatic id: the result is 0 and the flag is set. A number such
    // as 5.7 is cut to 5 and clears the flag again.
    ASSERT_EQ(command({nil()}, read), 0);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(automatic, 1);
    ASSERT_EQ(command({num(5.7)}, read), 0);
    EXPECT_EQ(id, 5);
    EXPECT_EQ(automatic, 0);
    // Leaving the argument out is not the same as passing nil, and a boolean is not taken as a
    // number.
    EXPECT_EQ(command({}, read), ERR_NUMEXPECTED);
    EXPECT_EQ(command({boolean(true)}, read), ERR_NUMEXPECTED);
}

TEST_F(Command, ArgCheckFileNameGoesThroughRedirection) {
    const char *name = nullptr;
    int redirected = -1;
    auto read = [&](qmVmState *S) { name = arg_check_file_name(S, 1, 1, &redirected); };
    ASSERT_EQ(command({str("logo.png")}, read), 0);
    EXPECT_STREQ(name, "logo.png"); // no stream layer installed: names stay as they are
    EXPECT_EQ(redirected, 0);

    // Static, because the hook is a plain function pointer: a lambda converts to one only without
    // captures, and it can use a static variable without capturing it.
    static int seen_font;
    // Stands in for the stream layer. It records the font request it was given, replaces one known
    // name and reports that replacement as a font.
    command_redirect_linked_file = [](qmVmState *, const char *n, int font, int *as_font) -> const char * {
        seen_font = font;
        // Handing back the same name means that nothing is redirected, and the font flag is left
        // alone.
        if (std::strcmp(n, "Topaz.font") != 0) return n;
        *as_font = 1;
        return ":::chunk100:20*Topaz?applet.qma";
    };
    std::string got;
    ASSERT_EQ(
        command({str("Topaz.font")}, [&](qmVmState *S) { got = arg_check_file_name(S, 1, 1, &redirected); }),
        0);
    EXPECT_EQ(got, ":::chunk100:20*Topaz?applet.qma");
    EXPECT_EQ(redirected, 1);
    EXPECT_EQ(seen_font, 1);
    EXPECT_EQ(command({table()}, read), ERR_STREXPECTED);
    EXPECT_EQ(get_error_number(), 1);
}

TEST_F(Command, ArgCheckTextCountsByMode) {
    int length = -1, bytes = -1;
    std::string got;
    // Makes a reader for one mode. The mode is captured by value because this parameter is gone by
    // the time the command runs, while the outputs are captured by reference so the test can see
    // them.
    auto read = [&](int mode) {
        return [&, mode](qmVmState *S) { got = arg_check_text(S, 1, &length, mode, &bytes); };
    };
    // The accented letter takes two bytes, so the text has 5 characters but 6 bytes. Mode 1 sets
    // length to 5, mode 0 sets it to 6, and the byte count is 6 in both.
    ASSERT_EQ(command({str("h\xc3\xa9llo")}, read(1)), 0);
    EXPECT_EQ(got, "h\xc3\xa9llo");
    EXPECT_EQ(length, 5);
    EXPECT_EQ(bytes, 6);
    ASSERT_EQ(command({str("h\xc3\xa9llo")}, read(0)), 0);
    EXPECT_EQ(length, 6);
    EXPECT_EQ(bytes, 6);
    ASSERT_EQ(command({str("ok \xff")}, read(0)), 0); // 8-bit mode takes any bytes
    EXPECT_EQ(length, 4);

    // The byte \xc3 opens a two-byte character, but "(" cannot continue it, so mode 1 refuses the
    // text. The call also shows that the byte count output may be null.
    EXPECT_EQ(
        command({num(0), str("bad \xc3(")}, [&](qmVmState *S) { arg_check_text(S, 2, &length, 1, nullptr); }),
        ERR_INVALIDUTF8ARG);
    EXPECT_EQ(error_text(ERR_INVALIDUTF8ARG), "Invalid UTF-8 string in argument 2!");
    EXPECT_EQ(command({table()}, read(1)), ERR_STREXPECTED);
}

TEST_F(Command, ArgCheckNumberOrPercent) {
    struct Case {
        V arg;
        int base, allow_above_100;
        int code;
        double want;
        int relative;
    };
    // With a base the percentage is worked out at once: 50% of 640 is 320, and relative is 0. With
    // base 0 the fraction itself comes back, 0.5, with relative 1. Plain strings use their leading
    // number, so "12abc" gives 12, and a string without one is an error.
    const Case cases[] = {
        {str("50%"), 640, 0, 0, 320, 0},
        {str("50%"), 0, 0, 0, 0.5, 1},
        {str("100%"), 0, 0, 0, 1.0, 1},
        {str("150%"), 0, 0, ERR_PERCENTFORMAT, 0, 0},
        {str("150%"), 200, 1, 0, 300, 0},
        {str("-5%"), 0, 1, ERR_PERCENTFORMAT, 0, 0},
        {str("12abc"), 0, 0, 0, 12, 0},
        {str("2.5"), 0, 0, 0, 2.5, 0},
        {str("-7"), 640, 0, 0, -7, 0}, // negative values are refused only as percentages
        {str("abc"), 0, 0, ERR_PERCENTFORMAT, 0, 0},
        {str(""), 0, 0, ERR_PERCENTFORMAT, 0, 0},
        {str("%"), 0, 0, ERR_PERCENTFORMAT, 0, 0},
        {str("inf%"), 0, 1, ERR_PERCENTFORMAT, 0, 0}, // no digit at all
        {num(7.5), 640, 0, 0, 7.5, 0},
        {nil(), 640, 0, 0, 0, 0},
        {boolean(true), 0, 0, ERR_STRORNUM, 0, 0},
        {table(), 0, 0, ERR_STRORNUM, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "\"" << c.arg.s << "\" kind " << c.arg.kind << " base " << c.base);
        double got = -1;
        int relative = 5; // cleared first
        const int code = command({num(0), c.arg}, [&](qmVmState *S) {
            got = arg_check_number_or_percent(S, 2, c.base, c.allow_above_100, &relative);
        });
        EXPECT_EQ(code, c.code);
        if (code) {
            EXPECT_EQ(get_error_number(), 2);
            continue;
        }
        EXPECT_DOUBLE_EQ(got, c.want);
        // Plain numbers must bring this to 0 too. It is 1 in the rows where a percentage meets
        // base 0, which tells the caller that the result is still a fraction to be scaled.
        EXPECT_EQ(relative, c.relative);
    }
    // an index beyond the arguments fails as a number
    EXPECT_EQ(command({}, [](qmVmState *S) { arg_check_number_or_percent(S, 1, 0, 0, nullptr); }),
              ERR_NUMEXPECTED);
}

TEST_F(Command, NumberOrPercentMessages) {
    // Fillers move the bad value to argument 2 here and to argument 3 below, so the number in the
    // message is shown to follow the index.
    EXPECT_EQ(command({num(0), boolean(false)},
                      [](qmVmState *S) { arg_check_number_or_percent(S, 2, 0, 0, nullptr); }),
              ERR_STRORNUM);
    EXPECT_EQ(error_text(ERR_STRORNUM), "String or number expected in argument 2!");
    EXPECT_EQ(command({num(0), num(0), str("x%")},
                      [](qmVmState *S) { arg_check_number_or_percent(S, 3, 0, 0, nullptr); }),
              ERR_PERCENTFORMAT);
    EXPECT_EQ(error_text(ERR_PERCENTFORMAT), "Invalid percent format in argument 3!");
}

TEST_F(Command, PushTextRange) {
    struct Case {
        const char *text;
        int start, length, mode;
        std::string want;
    };
    // Mode 1 counts start and length in characters, mode 0 in bytes. In the first text "w" is
    // character 6 but byte 7, because the accented letter before it takes two bytes. A start of -3
    // becomes 0 and the length stays 2, giving "ab"; a negative length gives empty text.
    const Case cases[] = {
        {"h\xc3\xa9llo w\xc3\xb6rld", 1, 4, 1, "\xc3\xa9llo"},
        {"h\xc3\xa9llo w\xc3\xb6rld", 6, 5, 1, "w\xc3\xb6rld"},
        {"h\xc3\xa9llo", 0, 2, 0, "h\xc3"}, // bytes: may cut a character
        {"h\xc3\xa9llo", 3, 100, 0, "llo"},
        {"h\xc3\xa9llo", 4, 100, 1, "o"},
        {"abc", 10, 2, 0, ""}, // outside the text: clamped, nothing read past it
        {"abc", 10, 2, 1, ""},
        {"abc", -3, 2, 0, "ab"},
        {"abc", 1, -1, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.text << " " << c.start << " " << c.length << " mode " << c.mode);
        std::string got;
        ASSERT_EQ(command({},
                          [&](qmVmState *S) {
                              push_text_range(S, c.text, c.start, c.length, c.mode);
                              // Read inside the body, because the pushed text is gone from the
                              // stack once the command returns. The length is taken from the VM,
                              // so a cut character is compared byte for byte.
                              got.assign(vm_to_string(S, -1), vm_string_length(S, -1));
                          }),
                  0);
        EXPECT_EQ(got, c.want);
    }
}

TEST_F(Command, ParseConstantRef) {
    const std::string name64(64, 'k');
    // An entry with a string is a string constant and its number is not used; one with a null
    // string is numeric. The 64-character name sits exactly at the length to which a reference is
    // cut, and the empty entry closes the list.
    const qmConstantEntry constants[] = {
        {"ERR_MEM", nullptr, 1000}, {"Greeting", "hello", 0}, {name64.c_str(), nullptr, 64}, {}};
    ASSERT_EQ(run([&] { register_constants(L, constants, 0); }), 0);
    struct Case {
        std::string text;
        int code;
        int consumed;
        double number;
        const char *string;
    };
    // The consumed count includes the "#", so "#ERR_MEM" gives 8 and parsing can go on at the "+".
    // For 70 letters it is 1 + 64 = 65, which leaves six letters unread. Names match in either
    // case. A missing "#", a bad first character and an unknown name each have their own code.
    const Case cases[] = {
        {"#ERR_MEM", 0, 8, 1000, nullptr},
        {"#err_mem+1", 0, 8, 1000, nullptr},
        {"#GREETING rest", 0, 9, 0, "hello"},
        {"#" + std::string(70, 'k'), 0, 65, 64, nullptr}, // the name is cut after 64 characters
        {"#9X", ERR_SYNTAXERROR, 0, 0, nullptr},
        {"#", ERR_SYNTAXERROR, 0, 0, nullptr},
        {"ERR_MEM", ERR_WRONGUSAGE, 0, 0, nullptr},
        {"#NOSUCH$", ERR_FINDCST, 0, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        int consumed = -1;
        const char *s = "unset";
        double n = -1;
        int code = -1;
        // The parser returns its error code instead of raising it, so run() itself must report 0
        // even for the failing rows.
        ASSERT_EQ(run([&] { code = parse_constant_ref(L, c.text.c_str(), &consumed, &s, &n); }), 0);
        EXPECT_EQ(code, c.code);
        if (code) continue;
        EXPECT_EQ(consumed, c.consumed);
        if (c.string) {
            EXPECT_STREQ(s, c.string);
        } else {
            // A numeric constant sets the string output to null, and that is how a caller tells
            // the two kinds apart. Starting from "unset" proves that the parser wrote it.
            EXPECT_EQ(s, nullptr);
            EXPECT_EQ(n, c.number);
        }
    }
    EXPECT_EQ(error_text(ERR_FINDCST), "Constant not found!");
}

// --- result writers ---

TEST_F(Command, ResultWritersFillTheTableOnTop) {
    int object = 0;
    ASSERT_EQ(run([&] {
                  vm_new_table(L);
                  // One has a handle and id 0, the other an id and no handle: a handle is stored
                  // as a pointer, otherwise the id is stored as a number.
                  const qmidinfo handle = {0, &object}, numbered = {17, nullptr};
                  table_put_int(L, "i", -5);
                  // The largest 32-bit value must come back as 4294967295; passing through a
                  // signed int would turn it into -1.
                  table_put_uint(L, "u", 0xFFFFFFFFu);
                  table_put_number(L, "n", 2.5);
                  table_put_string(L, "s", "text");
                  table_put_id(L, "h", &handle);
                  table_put_id(L, "id", &numbered);
                  // Each writer must take its key and value off again, or the next one would no
                  // longer find the table on top.
                  EXPECT_EQ(vm_get_top(L), 1);
                  // Leaves the fetched value on top for reading at -1. The values are not popped
                  // and pile up, which is harmless to the lookups because the table is addressed
                  // as index 1 and not relative to the top.
                  auto field = [&](const char *k) {
                      vm_push_string(L, k);
                      vm_get_field(L, 1);
                  };
                  field("i");
                  EXPECT_EQ(vm_to_number(L, -1), -5);
                  field("u");
                  EXPECT_EQ(vm_to_number(L, -1), 4294967295.0);
                  field("n");
                  EXPECT_EQ(vm_to_number(L, -1), 2.5);
                  field("s");
                  EXPECT_STREQ(vm_to_string(L, -1), "text");
                  field("h");
                  EXPECT_EQ(vm_type(L, -1), QM_TLIGHTUSERDATA);
                  EXPECT_EQ(vm_to_userdata(L, -1), &object);
                  field("id");
                  EXPECT_EQ(vm_type(L, -1), QM_TNUMBER);
                  EXPECT_EQ(vm_to_number(L, -1), 17);
                  // Unlike the table writers, this pushes the value itself: the pointer for a
                  // handle, the number for an id. Either way the result is 1.
                  EXPECT_EQ(push_object_id(L, &handle), 1);
                  EXPECT_EQ(vm_to_userdata(L, -1), &object);
                  EXPECT_EQ(push_object_id(L, &numbered), 1);
                  EXPECT_EQ(vm_to_number(L, -1), 17);
              }),
              0);
}

// --- option-table readers ---

// Every reader on a present key, an absent key and a nil key: return value, output, found flag, and
// the stack left as it was.
TEST_F(Command, OptionReadersFoundFlagAndStack) {
    using Reader = std::function<int(qmVmState *, const char *key, int *found)>;
    int i = 0;
    unsigned u = 0;
    double d = 0, m[4] = {};
    char buf[16] = "";
    qmidinfo id = {};
    int ref = 0, rel = 0, layer = 0, redirected = 0, length = 0;
    char *copy = nullptr;
    command_find_layer = [](qmVmState *, const char *) { return 1; };
    // Wraps every reader in the same signature, so one loop can check the rules they share. The
    // outputs are captured by reference and their contents are not compared in this test.
    const std::vector<std::pair<const char *, Reader>> readers = {
        {"int", [&](qmVmState *S, const char *k, int *f) { return opt_get_int(S, 1, k, &i, f); }},
        {"uint", [&](qmVmState *S, const char *k, int *f) { return opt_get_uint(S, 1, k, &u, f); }},
        {"number", [&](qmVmState *S, const char *k, int *f) { return opt_get_number(S, 1, k, &d, f); }},
        {"intpct",
         [&](qmVmState *S, const char *k, int *f) { return opt_get_int_or_percent(S, 1, k, 0, &i, f); }},
        {"numpct", [&](qmVmState *S, const char *k,
                       int *f) { return opt_get_number_or_percent(S, 1, k, 0, 0, &d, &rel, f); }},
        {"string", [&](qmVmState *S, const char *k, int *f) { return opt_get_string(S, 1, k, buf, 16, f); }},
        {"copy",
         [&](qmVmState *S, const char *k, int *f) {
             const int r = opt_get_string_copy(S, 1, k, 0, &redirected, &copy, &length, f);
             qmos_free(copy);
             // Without this the next call with an absent key, which leaves the output alone, would
             // free the same block a second time.
             copy = nullptr;
             return r;
         }},
        {"id", [&](qmVmState *S, const char *k, int *f) { return opt_get_id(S, 1, k, &id, f); }},
        {"layer", [&](qmVmState *S, const char *k, int *f) { return opt_get_layer(S, 1, k, &layer, f); }},
        {"ref", [&](qmVmState *S, const char *k, int *f) { return opt_get_ref(S, 1, k, &ref, f); }},
        {"callback", [&](qmVmState *S, const char *k, int *f) { return opt_get_callback(S, 1, k, &ref, f); }},
        {"matrix", [&](qmVmState *S, const char *k, int *f) { return opt_get_matrix(S, 1, k, m, f); }},
    };
    for (const auto &[name, reader] : readers) {
        SCOPED_TRACE(name);
        // a value every reader accepts under "given"; "gone" is nil; "missing" is not in the table
        const V value = std::strcmp(name, "callback") == 0 ? func()
                        : std::strcmp(name, "matrix") == 0 ? matrix()
                                                           : num(1);
        // The flag is created inside the body, so every reader starts with it at 0 and the first
        // two calls must leave it so.
        const int code = options({{"given", value}, {"gone", nil()}}, [&](qmVmState *S) {
            int found = 0;
            EXPECT_EQ(reader(S, "missing", &found), 0);
            EXPECT_EQ(reader(S, "gone", &found), 0);
            EXPECT_EQ(found, 0);
            // Only the option table may remain. The depth is checked after absent keys and again
            // after a present one, since a reader must drop the fetched value on both paths.
            EXPECT_EQ(vm_get_top(S), 1);
            EXPECT_EQ(reader(S, "given", &found), 1);
            EXPECT_EQ(found, 1);
            EXPECT_EQ(vm_get_top(S), 1);
            EXPECT_EQ(reader(S, "missing", &found), 0);
            EXPECT_EQ(found, 1);                       // never cleared
            EXPECT_EQ(reader(S, "given", nullptr), 1); // the flag is optional
        });
        EXPECT_EQ(code, 0);
    }
}

TEST_F(Command, AbsentFieldKeepsTheOutput) {
    // The starting values act as defaults: a caller can fill in its output first and let the
    // reader overwrite it only if the key is there.
    int i = 42, found = 0;
    double m[4] = {9, 9, 9, 9};
    ASSERT_EQ(options({{"x", nil()}},
                      [&](qmVmState *S) {
                          opt_get_int(S, 1, "x", &i, &found);
                          opt_get_matrix(S, 1, "x", m, &found);
                      }),
              0);
    EXPECT_EQ(i, 42);
    EXPECT_EQ(m[0], 9);
    EXPECT_EQ(found, 0);
}

TEST_F(Command, NumericOptionReaders) {
    struct Case {
        V value;
        int code;
        int want_int;
        unsigned want_uint;
        double want_number;
    };
    // Fractions are cut toward zero for the integer readers. As unsigned, -1.5 becomes -1 and
    // wraps to 0xFFFFFFFF; the other way round, 4294967295 read as int gives -1. Numeric strings
    // may have leading blanks and be hexadecimal, so " 0x10" is 16.
    const Case cases[] = {
        {num(3.9), 0, 3, 3, 3.9},
        {num(-1.5), 0, -1, 0xFFFFFFFFu, -1.5},
        {num(4294967295.0), 0, -1, 0xFFFFFFFFu, 4294967295.0},
        {str("42"), 0, 42, 42, 42},
        {str(" 0x10"), 0, 16, 16, 16},
        {str("twelve"), ERR_NUMTABLEARG, 0, 0, 0},
        {boolean(true), ERR_NUMTABLEARG, 0, 0, 0},
        {table(), ERR_NUMTABLEARG, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.value.kind << " " << c.value.n << c.value.s);
        int i = 0;
        unsigned u = 0;
        double d = 0;
        EXPECT_EQ(options({{"x", c.value}}, [&](qmVmState *S) { opt_get_int(S, 1, "x", &i, nullptr); }),
                  c.code);
        EXPECT_EQ(options({{"x", c.value}}, [&](qmVmState *S) { opt_get_uint(S, 1, "x", &u, nullptr); }),
                  c.code);
        EXPECT_EQ(options({{"x", c.value}}, [&](qmVmState *S) { opt_get_number(S, 1, "x", &d, nullptr); }),
                  c.code);
        if (c.code) {
            EXPECT_STREQ(get_error_string(), "x");
            continue;
        }
        EXPECT_EQ(i, c.want_int);
        EXPECT_EQ(u, c.want_uint);
        EXPECT_DOUBLE_EQ(d, c.want_number);
    }
    // Even false counts as a present value of the wrong type, not as an absent key. The variable
    // can stay unset because the reader raises before it would be used.
    EXPECT_EQ(options({{"width", boolean(false)}},
                      [](qmVmState *S) {
                          int w;
                          opt_get_int(S, 1, "width", &w, nullptr);
                      }),
              ERR_NUMTABLEARG);
    EXPECT_EQ(error_text(ERR_NUMTABLEARG), "Number expected in table argument \"width\"!");
}

TEST_F(Command, IntOrPercentOption) {
    struct Case {
        V value;
        int allow_above_100;
        int code;
        int want;
    };
    // A percentage comes back as a negative int, so "25%" is -25, while "30" stays 30. A plain
    // "-30" yields -30 as well, the same result as 30%. The range is checked only for percentages,
    // and a boolean fails as a number, not as a percent format.
    const Case cases[] = {
        {str("25%"), 0, 0, -25},
        {str("100%"), 0, 0, -100},
        {str("150%"), 0, ERR_PERCENTFORMATSTR, 0},
        {str("150%"), 1, 0, -150},
        {str("-5%"), 1, ERR_PERCENTFORMATSTR, 0},
        {str("30"), 0, 0, 30},
        {str("-30"), 0, 0, -30},
        {str("12.7px"), 0, 0, 12},
        {str("abc"), 0, ERR_PERCENTFORMATSTR, 0},
        {num(30.9), 0, 0, 30},
        {boolean(true), 0, ERR_NUMTABLEARG, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.value.s << " " << c.value.n);
        int got = 7;
        EXPECT_EQ(options({{"w", c.value}},
                          [&](qmVmState *S) {
                              opt_get_int_or_percent(S, 1, "w", c.allow_above_100, &got, nullptr);
                          }),
                  c.code);
        if (c.code) {
            // The error names the table key here, whereas the argument readers report an argument
            // number.
            EXPECT_STREQ(get_error_string(), "w");
        } else {
            EXPECT_EQ(got, c.want);
        }
    }
    EXPECT_EQ(options({{"w", str("x")}},
                      [](qmVmState *S) {
                          int w;
                          opt_get_int_or_percent(S, 1, "w", 0, &w, nullptr);
                      }),
              ERR_PERCENTFORMATSTR);
    EXPECT_EQ(error_text(ERR_PERCENTFORMATSTR), "Invalid percent format in table argument \"w\"!");
}

TEST_F(Command, NumberOrPercentOption) {
    struct Case {
        V value;
        int base;
        int code;
        double want;
        int relative;
    };
    // The same rules as for the argument reader, including its codes: a bad format raises
    // ERR_PERCENTFORMAT with an argument number, not the variant that quotes the key.
    const Case cases[] = {
        {str("50%"), 640, 0, 320, 0},
        {str("50%"), 0, 0, 0.5, 1},
        {str("150%"), 0, ERR_PERCENTFORMAT, 0, 0},
        {str("abc"), 0, ERR_PERCENTFORMAT, 0, 0},
        {num(-3), 100, 0, -3, 0},
        {boolean(true), 0, ERR_STRORNUM, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.value.s << " " << c.value.n);
        double got = -1;
        int relative = 5;
        const int code = options({{"x", c.value}}, [&](qmVmState *S) {
            opt_get_number_or_percent(S, 1, "x", c.base, 0, &got, &relative, nullptr);
        });
        EXPECT_EQ(code, c.code);
        if (code) {
            EXPECT_EQ(get_error_number(), 1); // the argument that holds the option table
            continue;
        }
        EXPECT_DOUBLE_EQ(got, c.want);
        EXPECT_EQ(relative, c.relative);
    }
}

TEST_F(Command, StringOptions) {
    char buf[4];
    // Filled with a marker so that bytes the reader did not write can be recognised.
    std::memset(buf, '#', sizeof buf);
    ASSERT_EQ(options({{"name", str("hello")}},
                      [&](qmVmState *S) { opt_get_string(S, 1, "name", buf, 4, nullptr); }),
              0);
    // A size of 4 leaves room for three characters and the closing zero. Both strings are built
    // with an explicit length of 4, since otherwise the comparison would stop at the zero and not
    // cover it.
    EXPECT_EQ(std::string(buf, 4), std::string("hel\0", 4));
    std::memset(buf, '#', sizeof buf);
    ASSERT_EQ(options({{"name", str("hello")}},
                      [&](qmVmState *S) { opt_get_string(S, 1, "name", buf, 0, nullptr); }),
              0);
    EXPECT_EQ(buf[0], '#'); // size 0 copies nothing
    // A number is accepted and turned into its text, whereas a table is refused.
    ASSERT_EQ(
        options({{"name", num(12)}}, [&](qmVmState *S) { opt_get_string(S, 1, "name", buf, 4, nullptr); }),
        0);
    EXPECT_STREQ(buf, "12");
    EXPECT_EQ(
        options({{"name", table()}}, [&](qmVmState *S) { opt_get_string(S, 1, "name", buf, 4, nullptr); }),
        ERR_STRTABLEARG);
    EXPECT_EQ(error_text(ERR_STRTABLEARG), "String expected in table argument \"name\"!");

    // The reader allocates this copy and the caller owns it, so each successful read needs its own
    // qmos_free.
    char *copy = nullptr;
    int length = -1, redirected = -1;
    ASSERT_EQ(options({{"file", str("pics/a.png")}},
                      [&](qmVmState *S) {
                          EXPECT_EQ(
                              opt_get_string_copy(S, 1, "file", 0, &redirected, &copy, &length, nullptr), 1);
                      }),
              0);
    // Asserted and not merely expected, so the test stops before the string comparison would read
    // a null pointer.
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "pics/a.png");
    EXPECT_EQ(length, 10);
    EXPECT_EQ(redirected, 0);
    qmos_free(copy);

    static int seen_font = -1;
    // Copies the font request into the result flag, so the value the reader passes in and the one
    // it hands back can both be checked for each flag.
    command_redirect_linked_file = [](qmVmState *, const char *n, int font, int *as_font) -> const char * {
        seen_font = font;
        *as_font = font;
        return std::strcmp(n, "Vera") == 0 ? ":::chunk1:2*Vera?x" : n;
    };
    for (unsigned flags : {unsigned(OPT_REDIRECT_FILE), unsigned(OPT_REDIRECT_FONT)}) {
        copy = nullptr;
        ASSERT_EQ(options({{"font", str("Vera")}},
                          [&](qmVmState *S) {
                              opt_get_string_copy(S, 1, "font", flags, &redirected, &copy, &length, nullptr);
                          }),
                  0);
        ASSERT_NE(copy, nullptr);
        EXPECT_STREQ(copy, ":::chunk1:2*Vera?x");
        // The length is that of the replacement, 18 characters, and not that of the requested
        // "Vera", which has 4.
        EXPECT_EQ(length, 18);
        EXPECT_EQ(seen_font, flags == OPT_REDIRECT_FONT ? 1 : 0);
        EXPECT_EQ(redirected, seen_font);
        qmos_free(copy);
    }
}

TEST_F(Command, IdLayerRefCallbackOptions) {
    int object = 0;
    qmidinfo id = {-1, nullptr};
    ASSERT_EQ(options({{"id", ptr(&object)}}, [&](qmVmState *S) { opt_get_id(S, 1, "id", &id, nullptr); }),
              0);
    EXPECT_EQ(id.id, 0);
    EXPECT_EQ(id.handle, &object);
    // Reuses the id filled by the pointer case on purpose: a numeric id must also clear the handle
    // left from before.
    ASSERT_EQ(options({{"id", num(7)}}, [&](qmVmState *S) { opt_get_id(S, 1, "id", &id, nullptr); }), 0);
    EXPECT_EQ(id.id, 7);
    EXPECT_EQ(id.handle, nullptr);
    EXPECT_EQ(options({{"id", str("seven")}}, [&](qmVmState *S) { opt_get_id(S, 1, "id", &id, nullptr); }),
              ERR_NUMTABLEARG);

    // The hook returns a layer number, with 0 meaning that no layer has that name.
    command_find_layer = [](qmVmState *, const char *name) { return std::strcmp(name, "Sky") == 0 ? 2 : 0; };
    int layer = 0;
    ASSERT_EQ(
        options({{"layer", num(3)}}, [&](qmVmState *S) { opt_get_layer(S, 1, "layer", &layer, nullptr); }),
        0);
    // A number is taken as it is, without the name lookup: the hook above could not have returned
    // 3.
    EXPECT_EQ(layer, 3);
    ASSERT_EQ(options({{"layer", str("Sky")}},
                      [&](qmVmState *S) { opt_get_layer(S, 1, "layer", &layer, nullptr); }),
              0);
    EXPECT_EQ(layer, 2);
    // The lookup gives 0, which the reader turns into an error whose message quotes the layer name
    // and not the table key.
    EXPECT_EQ(options({{"layer", str("Nope")}},
                      [&](qmVmState *S) { opt_get_layer(S, 1, "layer", &layer, nullptr); }),
              ERR_FINDLAYER);
    EXPECT_EQ(error_text(ERR_FINDLAYER), "Cannot find layer \"Nope\" in current BGPic!");
    EXPECT_EQ(options({{"layer", boolean(true)}},
                      [&](qmVmState *S) { opt_get_layer(S, 1, "layer", &layer, nullptr); }),
              ERR_WRONGUSAGE);

    // a reference keeps the very value alive in the registry until it is released
    ASSERT_EQ(options({{"data", table()}},
                      [&](qmVmState *S) {
                          int ref = -1;
                          ASSERT_EQ(opt_get_ref(S, 1, "data", &ref, nullptr), 1);
                          EXPECT_GE(ref, AUX_FIRST_REF);
                          vm_direct_get_index(S, VM_REGISTRY_INDEX, ref);
                          vm_push_string(S, "data");
                          vm_get_field(S, 1);
                          // Compares the value fetched through the reference with the field
                          // itself. Two separate tables would not be equal even with the same
                          // contents, so this shows that no copy was made.
                          EXPECT_TRUE(vm_direct_equal(S, -1, -2));
                          ref_release(S, VM_REGISTRY_INDEX, ref);
                      }),
              0);
    ASSERT_EQ(options({{"callback", func()}},
                      [&](qmVmState *S) {
                          int ref = -1;
                          ASSERT_EQ(opt_get_callback(S, 1, "callback", &ref, nullptr), 1);
                          vm_direct_get_index(S, VM_REGISTRY_INDEX, ref);
                          EXPECT_EQ(vm_to_command(S, -1), noop_command);
                      }),
              0);
    EXPECT_EQ(options({{"callback", num(1)}},
                      [&](qmVmState *S) {
                          int ref;
                          opt_get_callback(S, 1, "callback", &ref, nullptr);
                      }),
              ERR_FUNCTABLEARG);
    EXPECT_EQ(error_text(ERR_FUNCTABLEARG), "Function expected in table argument \"callback\"!");
}

TEST_F(Command, MatrixOption) {
    // builds options {transform = {[0] = a, b, c, d}} with the given elements (nil leaves a gap)
    auto run_matrix = [&](const std::vector<V> &elements, double out[4]) {
        // Called without arguments, so the stack starts empty and the option table built here
        // lands at index 1, where the reader expects it. options() does not fit, as its values
        // cannot describe a table with chosen elements.
        return command({}, [&](qmVmState *S) {
            vm_new_table(S);
            vm_push_string(S, "transform");
            vm_new_table(S);
            for (size_t k = 0; k < elements.size(); k++) {
                push(S, elements[k]);
                // The inner table is at -2 below the element, and the first element goes to index
                // 0, not 1.
                vm_direct_set_index(S, -2, int(k));
            }
            vm_set_field(S, -3);
            opt_get_matrix(S, 1, "transform", out, nullptr);
        });
    };
    double m[4] = {};
    ASSERT_EQ(run_matrix({num(1), num(0.5), str("-2"), num(3)}, m), 0);
    EXPECT_EQ(std::vector<double>(m, m + 4), (std::vector<double>{1, 0.5, -2, 3}));

    double kept[4] = {9, 9, 9, 9};
    // Index 3 is absent. The three valid elements before it must not show up in the output, so the
    // reader writes either the whole matrix or nothing.
    EXPECT_EQ(run_matrix({num(1), num(2), num(3)}, kept), ERR_MISSINGPARAMTR);
    EXPECT_EQ(std::vector<double>(kept, kept + 4), (std::vector<double>{9, 9, 9, 9}));
    // A wrong element is reported under the key of the whole matrix, with no hint of its index.
    EXPECT_EQ(run_matrix({num(1), boolean(true), num(3), num(4)}, kept), ERR_NUMTABLEARG);
    EXPECT_STREQ(get_error_string(), "transform");

    // A value that is no table fails with both pieces of context set: the key in the error string
    // and the number of the argument holding the options.
    EXPECT_EQ(options({{"transform", num(1)}},
                      [&](qmVmState *S) { opt_get_matrix(S, 1, "transform", m, nullptr); }),
              ERR_TABEXPECTED);
    EXPECT_STREQ(get_error_string(), "transform");
    EXPECT_EQ(get_error_number(), 1);
}

} // namespace
