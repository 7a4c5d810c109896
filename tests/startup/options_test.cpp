// The player's options: the command line and its errors, the configuration file, user arguments, the
// numbers options are written in, SETCONSTANTS, the quiet decision and option parsing as start-up runs
// it, against a scratch directory.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/aux.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "engine/vm.h"
#include "harness/harness.h"
#include "os/qmos_locale.h"
#include "platform/qmos_platform.h"
#include "runtime/attributes.h"
#include "runtime/errors.h"
#include "runtime/services.h"
#include "startup/options.h"
#include "startup/packed.h"
#include "startup/startup.h"
#include "test_util/xvfb.h"

namespace fs = std::filesystem;

// SDL's X11 driver opens libdbus (input methods), which keeps a block for the life of the process;
// fontconfig keeps one from its first configuration load. Every other leak is still reported.
extern "C" const char *__lsan_default_suppressions() {
    // Each line of this string is one suppression pattern, and a leak is dropped when its stack
    // passes through a module matching the pattern.
    return "leak:libdbus-1.so\nleak:libfontconfig.so\n";
}

namespace {

// The text is copied from the local buffer into the returned string, so a caller may compare it
// after the buffer is gone.
std::string message_of(int code) {
    char buffer[256];
    get_error_text(code, buffer, sizeof buffer);
    return buffer;
}

// The records an option run fills, and the program-wide switches put back afterwards.
class Options : public ::testing::Test {
  protected:
    qmStartupInfo startup{};
    qmAppletInfo applet{};
    qmOptionValues values{};
    // Kept in the fixture rather than in run(), so pointers into this buffer stay usable when a
    // test reads values.text after run() has returned.
    std::vector<char> args = std::vector<char>(4096);

    // Options that a test leaves out are expected to read as defaults, such as screen_width -1 or
    // backfill.y POSITION_CENTER, so the applet record is preset before the first run.
    void SetUp() override { preset_display_options(&applet); }
    // Tests also call this halfway through to start over, so it must stand being run more than
    // once. It leaves startup, values and applet as they are, apart from the user argument list; a
    // test that needs them fresh assigns them itself.
    void TearDown() override {
        free_user_arguments(&startup);
        free_option_switches();
        vm_nodebug = vm_debug_output = false;
        console_force_flush = 0;
        qmos_set_temp_dir(nullptr);
    }

    // The command line words (after the program name) through parsing and their effects.
    int run(std::vector<std::string> words) {
        // The program name only fills slot 0, which the argument string leaves out. The other
        // pointers lead into words, a by-value copy that ends with this call.
        std::vector<char *> argv{const_cast<char *>("QuillmerePlayer")};
        for (std::string &w : words)
            argv.push_back(w.data());
        // The steps run in this order and the first non-zero code ends the run, so a failed parse
        // never reaches the applet record.
        if (int rc = build_argument_string(int(argv.size()), argv.data(), args.data(), int(args.size())))
            return rc;
        if (int rc = parse_argument_string(args.data(), &values, &startup)) return rc;
        return apply_option_values(&values, &startup, &applet);
    }
    // Works on the same values and startup records as run(), so calling it after run() shows how
    // the file adds to or replaces what the command line gave.
    int config(std::string text) {
        text_ = std::move(text);
        if (int rc = parse_config_text(text_.data(), &values, &startup)) return rc;
        return apply_option_values(&values, &startup, &applet);
    }
    std::vector<std::pair<std::string, std::string>> user_args() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (const qmUserArgument *a = startup.user_args; a; a = a->next)
            out.emplace_back(a->name, a->value ? a->value : "<none>");
        return out;
    }

  private:
    // Owns the text that config() hands to the parser, so it outlives the call and values.text can
    // still be read afterwards.
    std::string text_;
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The table ends at an entry with a null name, and each index is one more than the entry's
// position. Adding or moving an option means keeping both the OPT_ numbers and these counts in
// step.
TEST_F(Options, TableHoldsTheSeventyFourOptions) {
    int count = 0, with_argument = 0;
    for (const qmOption *o = option_table; o->name; o++, count++) {
        EXPECT_EQ(o->index, count + 1) << o->name;
        // Adding the field up counts the options with an argument only if it holds exactly 0 or 1.
        with_argument += o->takes_argument;
    }
    EXPECT_EQ(count, 74);
    EXPECT_EQ(with_argument, 25);
    // Lookup ignores case but needs the whole name: "winWidth" finds the entry, while one extra
    // letter finds nothing. The -1 turns the one-based option number into a table position.
    EXPECT_EQ(find_option("winWidth"), &option_table[OPT_WINWIDTH - 1]);
    EXPECT_EQ(find_option("WINWIDTHX"), nullptr);
}

struct CommandLineError {
    std::vector<std::string> words;
    int code;
    const char *message;
};

TEST_F(Options, CommandLineErrorsAndTheirTexts) {
    // Failures of both parsing and applying are listed, as run() returns whichever comes first.
    // "-WINWIDTH -FULLSCREEN" shows that a word starting with a dash is not taken as the missing
    // argument, and "wide" against "$" separates text that is no number from a number prefix
    // without digits.
    const CommandLineError cases[] = {
        {{"-FULLSCREEN", "-WINDOW"}, ERR_CONSOLEARG, "Invalid parameter for console argument!"},
        {{"-AUTOSCALE", "-LAYERSCALE"}, ERR_CONSOLEARG, "Invalid parameter for console argument!"},
        {{"-NUMCHANNELS", "0"}, ERR_CONSOLEARG, "Invalid parameter for console argument!"},
        {{"-MONITOR", "0"}, ERR_MONITORRANGE, "Specified monitor is out of range!"},
        {{"one.qma", "two.qma"}, ERR_ARGS, "Wrong arguments specified!"},
        {{"-WINWIDTH"}, ERR_ARGS, "Wrong arguments specified!"},
        {{"-WINWIDTH", "-FULLSCREEN"}, ERR_ARGS, "Wrong arguments specified!"},
        {{"-ENCODING", "latin1"}, ERR_BADENCODING, "Encoding not recognized!"},
        {{"-BACKFILL", "stripes"}, ERR_BACKFILL, "Wrong backfill configuration!"},
        {{"-BACKFILL", "color"}, ERR_BACKFILL, "Wrong backfill configuration!"},
        {{"-BACKFILL", "gradient", "-STARTCOLOR", "$ff"}, ERR_BACKFILL, "Wrong backfill configuration!"},
        {{"-BACKFILL", "texture"}, ERR_BACKFILL, "Wrong backfill configuration!"},
        {{"-BACKFILL", "picture", "-BRUSH", "1", "-BRUSHFILE", "b.png"},
         ERR_BACKFILL,
         "Wrong backfill configuration!"},
        {{"-WINWIDTH", "wide"}, ERR_VALUEEXPECTED, "Value expected!"},
        {{"-SCRWIDTH", "$"}, ERR_SYNTAXERROR, "General syntax error!"},
    };
    for (const CommandLineError &c : cases) {
        // One fixture serves all rows, so each starts from clean records. The user argument list
        // has to be freed before startup is overwritten, or the only pointer to it would be lost.
        TearDown();
        startup = qmStartupInfo{};
        values = qmOptionValues{};
        preset_display_options(&applet);
        std::string shown;
        for (const std::string &w : c.words)
            shown += w + " ";
        EXPECT_EQ(run(c.words), c.code) << shown;
        EXPECT_EQ(message_of(c.code), c.message);
    }
}

TEST_F(Options, DisplayOptionValues) {
    // Mixes the accepted spellings: a value joined with "=", a value as the next word, lower-case
    // names, percentages and "$" hexadecimal.
    ASSERT_EQ(run({"game.qma", "-WINWIDTH=640", "-winheight", "50%", "-MONITOR", "2", "-SCRDEPTH", "$10",
                   "-BORDERLESS", "-KEEPPROPORTIONS", "-NOKEEPPROPORTIONS", "-SCALESWITCH", "-NOSCALESWITCH",
                   "-HIDETITLEBAR", "-FULLSCREEN", "-SCALEWIDTH", "200%"}),
              0);
    EXPECT_STREQ(values.text[OPT_APPLET], "game.qma");
    EXPECT_EQ(applet.win_width, 640);
    // Percentages share the field with pixel sizes and are told apart by sign: "50%" is stored as
    // -50, while "640" stays 640.
    EXPECT_EQ(applet.win_height, -50); // a percentage
    // Monitors count from 1 on the command line and from 0 in the record, so 2 becomes 1. That is
    // why 0 is refused as out of range in the error cases.
    EXPECT_EQ(applet.monitor, 1);
    // "$10" is hexadecimal, so the depth is 16 and not 10.
    EXPECT_EQ(applet.screen_depth, 16);
    EXPECT_EQ(applet.screen_width, -1);
    EXPECT_EQ(applet.scale_width, -200);
    // Both flag words are compared whole rather than masked, so a stray bit from -KEEPPROPORTIONS
    // or -SCALESWITCH would fail here. When an option and its NO form are both given, only the bit
    // of the NO form is expected.
    EXPECT_EQ(applet.display_flags, unsigned(DISPFLAG_BORDERLESS));
    EXPECT_EQ(applet.display_flags2, unsigned(DISPFLAG2_NOSCALESWITCH | DISPFLAG2_NOKEEPPROPORTIONS));
    EXPECT_EQ(applet.backfill.hide_title_bar, 1);
    EXPECT_EQ(applet.display_mode, DISPMODE_FULLSCREEN);
}

TEST_F(Options, ScaleFactorOnlyWithAutoOrLayerScaling) {
    // No scaling mode is given here, so the factor 2.5 is ignored and stays 1.0, while the scale
    // width from the same line is still applied.
    ASSERT_EQ(run({"-SCALEFACTOR", "2.5", "-SCALEWIDTH", "800"}), 0);
    EXPECT_EQ(applet.scale_factor, 1.0);
    EXPECT_EQ(applet.scale_width, 800);
    TearDown();
    // Without this the -SCALEWIDTH of the first run would still count as given in the second.
    values = qmOptionValues{};
    ASSERT_EQ(run({"-AUTOSCALE", "-SCALEFACTOR", "2.5"}), 0);
    EXPECT_EQ(applet.scale_factor, 2.5);
    EXPECT_EQ(applet.display_flags & DISPFLAG_AUTOSCALE, unsigned(DISPFLAG_AUTOSCALE));
}

TEST_F(Options, BackfillPicture) {
    // The type word is matched without regard to case, and the file name with a space has to
    // survive being joined into one string and split again.
    ASSERT_EQ(run({"-BACKFILL", "Picture", "-BRUSHFILE", "my pic.png", "-PICXPOS", "10", "-PICTRANS",
                   "$FF00FF", "-SCALEPICTURE"}),
              0);
    EXPECT_EQ(applet.backfill.type, BACKFILL_PICTURE);
    EXPECT_STREQ(applet.backfill.brush_file, "my pic.png");
    EXPECT_EQ(applet.backfill.x, 10);
    // Only the horizontal position was given; the vertical one falls back to centring.
    EXPECT_EQ(applet.backfill.y, POSITION_CENTER);
    EXPECT_EQ(applet.backfill.trans_color, 0xFF00FFu);
    EXPECT_EQ(applet.backfill.scale_picture, 1);
}

TEST_F(Options, SwitchesListsAndKeptTexts) {
    ASSERT_EQ(run({"-NODEBUG",
                   "-DEBUGOUTPUT",
                   "-FORCEFLUSH",
                   "-PRINTERROR",
                   "-FORMATERROR",
                   "-NOCHDIR",
                   "-SKIPPLUGINS",
                   "a.qmp|b.qmp",
                   "-REQUIRETAGS",
                   "x|y",
                   "-SETCONSTANTS",
                   "a=1|b",
                   "-ENCODING",
                   "ISO8859_1",
                   "-TEMPDIR",
                   "/var/tmp",
                   "-NOSOUND",
                   "-NUMCHANNELS",
                   "8",
                   "-HELP",
                   "-SOFTTIMER",
                   "-GLOBALPLUGINS"}),
              0);
    EXPECT_TRUE(vm_nodebug);
    EXPECT_TRUE(vm_debug_output);
    EXPECT_EQ(console_force_flush, 1);
    EXPECT_EQ(option_switches.print_error, 1);
    EXPECT_EQ(option_switches.format_error, 1);
    EXPECT_EQ(option_switches.nochdir, 1);
    EXPECT_EQ(option_switches.iso8859_request, 1);
    EXPECT_EQ(option_switches.started_from_shell, 1);
    // The "|" list becomes names that each end in a zero byte, with one more zero closing the
    // list: 6 + 6 + 1 = 13 bytes. A string comparison would stop after "a.qmp", hence memcmp.
    EXPECT_EQ(std::memcmp(option_switches.skip_plugins, "a.qmp\0b.qmp\0\0", 13), 0);
    // Unlike the plugin list, this one and the constants below are kept as written, separators
    // included.
    EXPECT_STREQ(option_switches.require_tags, "x|y");
    EXPECT_STREQ(option_switches.set_constants, "a=1|b");
    EXPECT_STREQ(qmos_get_temp_dir(), "/var/tmp");
    EXPECT_EQ(startup.no_sound, 1);
    EXPECT_EQ(startup.channels, 8);
}

TEST_F(Options, UserArguments) {
    // A dash word that is no known option becomes a user argument. "-other" gets no value because
    // a dash word follows it, and -QUIET, being known, is recorded as an option and stays out of
    // the list.
    ASSERT_EQ(run({"-myflag", "value", "-other", "-QUIET", "-level=3", "-last"}), 0);
    EXPECT_EQ(user_args(),
              (Pairs{{"myflag", "value"}, {"other", "<none>"}, {"level", "3"}, {"last", "<none>"}}));
    EXPECT_TRUE(values.given[OPT_QUIET]);
    // "value" was the only free word and -myflag took it, so no applet name is left.
    EXPECT_EQ(values.text[OPT_APPLET], nullptr);
    // a user argument takes a free word that follows it, and the applet name then comes after
    TearDown();
    values = qmOptionValues{};
    // With the applet named first, the later free word belongs to -name. The quoting done while
    // building the string keeps "two words" in one piece.
    ASSERT_EQ(run({"app.qma", "-name", "two words"}), 0);
    EXPECT_STREQ(values.text[OPT_APPLET], "app.qma");
    EXPECT_EQ(user_args(), (Pairs{{"name", "two words"}}));
}

TEST_F(Options, ArgumentStringIsBuiltAndParsedAsWords) {
    char buffer[64];
    char *argv[] = {const_cast<char *>("prog"), const_cast<char *>("my game.qma"),
                    const_cast<char *>("-WINWIDTH"), const_cast<char *>("640")};
    ASSERT_EQ(build_argument_string(4, argv, buffer, sizeof buffer), 0);
    // The program name is dropped, words without a dash are quoted and dash words stay bare. The
    // result has 29 characters plus the ending zero, so it fits in 64 bytes but not in the 20
    // offered next.
    EXPECT_STREQ(buffer, "\"my game.qma\" -WINWIDTH \"640\"");
    // a command line that does not fit is refused rather than cut
    EXPECT_EQ(build_argument_string(4, argv, buffer, 20), ERR_ARGS);
    // The quote never closes, so -QUIET cannot be told from the name; the whole line is refused.
    char unclosed[] = "\"open.qma -QUIET";
    EXPECT_EQ(parse_argument_string(unclosed, &values, &startup), ERR_ARGS);
}

struct ConfigCase {
    const char *text;
    int code;
};

TEST_F(Options, ConfigurationSyntax) {
    // The longest key has 127 characters; one more is a syntax error. Both strings are named
    // locals because the table below keeps only their c_str() pointers.
    const std::string longest_key = std::string(127, 'K') + "=1";
    const std::string too_long_key = std::string(128, 'K') + "=1";
    // Blank lines, comments, section headings and either line ending are accepted. A quoted value
    // has to close on its own line and may be followed by blanks only, and a key may not start
    // with a digit, be empty or lack its "=".
    const ConfigCase cases[] = {
        {"", 0},
        {"\n\r\n\t  \n", 0},
        {"# comment\n[Section]\nQUIET = yes\n", 0},
        {"WINWIDTH=640 # no comment here\n", 0}, // the number is read, the rest ignored
        {"Title = \"quoted value\"  \r\n", 0},
        {longest_key.c_str(), 0},
        {too_long_key.c_str(), ERR_INISYNTAX},
        {"1key=5\n", ERR_INISYNTAX},
        {"key value\n", ERR_INISYNTAX},
        {"key = \"unterminated\nnext=1\n", ERR_INISYNTAX},
        {"key = \"unterminated", ERR_INISYNTAX},
        {"key = \"quoted\" tail\n", ERR_INISYNTAX},
        {"  =5\n", ERR_INISYNTAX},
        {"WINWIDTH = wide\n", ERR_VALUEEXPECTED},
    };
    for (const ConfigCase &c : cases) {
        TearDown();
        startup = qmStartupInfo{};
        values = qmOptionValues{};
        EXPECT_EQ(config(c.text), c.code) << c.text;
    }
    EXPECT_EQ(message_of(ERR_INISYNTAX), "Syntax error in configuration file!");
}

TEST_F(Options, ConfigurationValues) {
    // The command line goes first, so the file below meets a FULLSCREEN that is already given and
    // a list that already holds one user argument.
    ASSERT_EQ(run({"-FULLSCREEN", "-clflag", "1"}), 0);
    ASSERT_EQ(config("FULLSCREEN = off\r\n"
                     "QUIET=1\n"
                     "BORDERLESS = On\n"
                     "SIZEABLE = 0\n"
                     "WINWIDTH=\t800   \n"
                     "BrushFile = \"C:/with # hash\"\n"
                     "Greeting = Hello world  \n"
                     "Empty =\n"),
              0);
    EXPECT_EQ(applet.display_mode, DISPMODE_FULLSCREEN); // applied by the first run
    // "given" records that an option was mentioned and "on" which way it was set. An explicit off
    // therefore leaves given true and on false, which differs from an option never named.
    EXPECT_TRUE(values.given[OPT_FULLSCREEN]);
    EXPECT_FALSE(values.on[OPT_FULLSCREEN]);
    EXPECT_TRUE(values.given[OPT_QUIET] && values.on[OPT_QUIET]);
    EXPECT_TRUE(values.on[OPT_BORDERLESS]);
    EXPECT_FALSE(values.on[OPT_SIZEABLE]);
    // Blanks and tabs around an unquoted value are trimmed, so the tab before 800 and the spaces
    // after it are gone.
    EXPECT_STREQ(values.text[OPT_WINWIDTH], "800");
    // Inside quotes "#" is ordinary text, and the quotes themselves are not part of the value.
    EXPECT_STREQ(values.text[OPT_BRUSHFILE], "C:/with # hash");
    // Keys from the file that are no options join the list behind those of the command line and
    // keep their own spelling.
    EXPECT_EQ(user_args(), (Pairs{{"clflag", "1"}, {"Greeting", "Hello world"}, {"Empty", ""}}));
    // applied to fresh records, the file's FULLSCREEN = off leaves no display mode
    qmAppletInfo fresh{};
    preset_display_options(&fresh);
    ASSERT_EQ(apply_option_values(&values, &startup, &fresh), 0);
    EXPECT_EQ(fresh.display_mode, 0);
    EXPECT_EQ(fresh.win_width, 800);
}

TEST_F(Options, ConfigurationBytesBecomeUtf8) {
    // The converter hands over an allocated text, which the caller releases with free() after each
    // call.
    char *text = nullptr;
    // The length counts the three bytes of the byte order mark: 3 + 7 = 10. The mark is dropped
    // from the result.
    ASSERT_EQ(config_text_from_bytes("\xEF\xBB\xBFQUIET=1", 10, &text), 0);
    EXPECT_STREQ(text, "QUIET=1");
    std::free(text);
    // FC and DF do not form valid UTF-8, so the bytes are read as Latin-1 and each becomes two
    // bytes: FC gives C3 BC and DF gives C3 9F.
    ASSERT_EQ(config_text_from_bytes("Name=Gr\xFC\xDF", 9, &text), 0);
    EXPECT_STREQ(text, "Name=Gr\xC3\xBC\xC3\x9F");
    std::free(text);
    // C3 A9 is already valid UTF-8 and must pass unchanged; converting it again would turn one
    // letter into two.
    ASSERT_EQ(config_text_from_bytes("A=\xC3\xA9", 4, &text), 0);
    EXPECT_STREQ(text, "A=\xC3\xA9");
    std::free(text);
}

struct NumberCase {
    const char *text;
    double value;
    int consumed;
    int error;
};

TEST(OptionNumbers, ParseNumber) {
    // A sign may stand before or after "$", so "$-10" and "-$10" both give -16. A leading "%"
    // means binary, but in "50%" the parser stops after two characters and leaves the sign to the
    // caller. A prefix without a valid digit is a syntax error; text that does not start a number
    // at all, a leading blank included, is "value expected".
    const NumberCase cases[] = {
        {"640", 640, 3, 0},
        {"-12.5x", -12.5, 5, 0},
        {".5", 0.5, 2, 0},
        {"0x1F", 31, 4, 0},
        {"0XffG", 255, 4, 0},
        {"$FF0000", 0xFF0000, 7, 0},
        {"$-10", -16, 4, 0},
        {"-$10", -16, 4, 0},
        {"%1010", 10, 5, 0},
        {"50%", 50, 2, 0},
        {"1e3", 1000, 3, 0},
        {"0x", 0, 0, ERR_SYNTAXERROR},
        {"$g", 0, 0, ERR_SYNTAXERROR},
        {"%2", 0, 0, ERR_SYNTAXERROR},
        {"abc", 0, 0, ERR_VALUEEXPECTED},
        {".", 0, 0, ERR_VALUEEXPECTED},
        {"", 0, 0, ERR_VALUEEXPECTED},
        {" 5", 0, 0, ERR_VALUEEXPECTED},
    };
    for (const NumberCase &c : cases) {
        // Both start at -1, which no row expects, so a result the parser failed to write shows up
        // as a mismatch.
        int consumed = -1, error = -1;
        const double v = parse_number(c.text, &consumed, &error);
        EXPECT_EQ(error, c.error) << c.text;
        // After an error only the code is checked; value and length are left open.
        if (c.error) continue;
        // Exact comparison works because each expected number, such as -12.5 or 0.5, has an exact
        // binary form.
        EXPECT_EQ(v, c.value) << c.text;
        EXPECT_EQ(consumed, c.consumed) << c.text;
    }
}

// --- SETCONSTANTS ---

struct ConstantCase {
    const char *text;
    int code;
};

TEST(UserConstants, ErrorsOfTheList) {
    // Constant names may have up to 63 characters, so the pair tests both sides of the limit.
    const std::string name63 = std::string(63, 'n');
    const std::string name64 = std::string(64, 'n');
    const ConstantCase cases[] = {
        {"", ERR_ARGS},           {"a|", ERR_ARGS},           {"|a", ERR_ARGS},
        {"1a", ERR_ARGS},         {"a=[x", ERR_ARGS},         {"a=[x[y]", ERR_ARGS},
        {"a b", ERR_ARGS},        {"a=1 2", ERR_ARGS},        {"a=b", ERR_VALUEEXPECTED},
        {"a=$", ERR_SYNTAXERROR}, {"a|a", ERR_CSTDOUBLEDEF},  {"taken=2", ERR_CSTDOUBLEDEF},
        {name63.c_str(), 0},      {name64.c_str(), ERR_ARGS},
    };
    for (const ConstantCase &c : cases) {
        // A new engine for each row, since a constant left from an earlier one would turn a good
        // name into a double definition.
        qmh::Engine e;
        // Registers one built-in name, so that "taken=2" must collide with it although the case
        // differs. The null name ends the table.
        const qmConstantEntry builtin[] = {{"TAKEN", nullptr, 1}, {nullptr, nullptr, 0}};
        register_constants(e.state(), builtin, 0);
        EXPECT_EQ(apply_user_constants(e.state(), c.text), c.code) << c.text;
    }
    qmh::Engine e;
    EXPECT_EQ(apply_user_constants(e.state(), "Twice|TWICE"), ERR_CSTDOUBLEDEF);
    // get_error_text() receives only the code, so the name in the message comes from state left by
    // the failing call; another error in between could change it.
    EXPECT_EQ(message_of(ERR_CSTDOUBLEDEF), "Constant #TWICE was already declared!");
}

TEST(UserConstants, NumbersAndTexts) {
    qmh::Engine e;
    // A name without "=" gets the value 1, blanks around names and signs are skipped, and "$280"
    // is 640. Text in brackets may hold commas and spaces, and a doubled bracket stands for a
    // single one: "a]]b[[c" becomes "a]b[c".
    ASSERT_EQ(apply_user_constants(e.state(), " Flag | Size = $280|\tName=[Hello, World] |Br=[a]]b[[c]|"
                                              "Neg=-2.5|Bits=%101|Odd!$_1=[]"),
              0);
    struct Expect {
        const char *name;
        const char *text; // null: a number
        double number;
    };
    const Expect expected[] = {
        {"flag", nullptr, 1},   {"SIZE", nullptr, 640}, {"name", "Hello, World", 0}, {"br", "a]b[c", 0},
        {"neg", nullptr, -2.5}, {"bits", nullptr, 5},   {"odd!$_1", "", 0},
    };
    for (const Expect &x : expected) {
        // find_constant() sets the text only for text constants, so a pointer still null
        // afterwards marks a number. Both are reset for each lookup to keep an earlier result from
        // passing as this one.
        const char *text = nullptr;
        double number = 0;
        ASSERT_TRUE(find_constant(e.state(), x.name, &text, &number)) << x.name;
        if (x.text) {
            ASSERT_NE(text, nullptr) << x.name;
            EXPECT_STREQ(text, x.text);
        } else {
            EXPECT_EQ(text, nullptr) << x.name;
            EXPECT_EQ(number, x.number) << x.name;
        }
    }
}

// --- quiet mode ---

TEST(QuietMode, AppletHeaderBytes) {
    const unsigned char quiet[] = {'Q', 'M', 'A', 0, 10, 9, 1, 36, 0, 0, 0x01, 0x00};
    unsigned char loud[sizeof quiet];
    std::memcpy(loud, quiet, sizeof quiet);
    // Only byte 10 differs from the quiet header, which ties the quiet answer to that byte.
    loud[10] = 0;
    unsigned char old[sizeof quiet];
    std::memcpy(old, quiet, sizeof quiet);
    // The quiet byte is still set here, yet with byte 5 lowered from 9 to 8 it no longer counts.
    old[5] = 8;
    EXPECT_TRUE(applet_bytes_quiet(quiet, sizeof quiet));
    EXPECT_FALSE(applet_bytes_quiet(loud, sizeof loud));
    EXPECT_FALSE(applet_bytes_quiet(old, sizeof old));
    // Nine bytes end before byte 10, so the answer is no without reading past the given size.
    EXPECT_FALSE(applet_bytes_quiet(quiet, 9));
}

TEST(QuietMode, ScriptSourceOptionsBlock) {
    struct Case {
        const char *text;
        int quiet;
    };
    // Case and white space do not matter, and any non-zero number or True counts. A "}" inside a
    // string does not close the block, and a setting after ";" is a comment, so the third row is
    // still quiet. The name must match whole, and blocks within comments or strings are ignored.
    const Case cases[] = {
        {"@OPTIONS {Quiet = True}", 1},
        {"@options\t{quiet=1, other=2}", 1},
        {"@Options\n{\n  title = \"a } b\", ; quiet = 0\n  QUIET = $1\n}\n", 1},
        {"@options {quiet=0x10}", 1},
        {"@options {quiet=0}", 0},
        {"@options {quiet=False}", 0},
        {"@options {notquiet=1}", 0},
        {"@optionsx {quiet=1}", 0},
        {"/* @options {quiet=true} */", 0},
        {"; @options {quiet=true}", 0},
        {"Print(\"@options {quiet=true}\")", 0},
        {"@options {a=1}\nquiet = 1", 0},
        {"@options {quiet", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(script_text_quiet(c.text, int(std::strlen(c.text))), c.quiet) << c.text;
}

class QuietFiles : public ::testing::Test {
  protected:
    fs::path dir;
    void SetUp() override {
        // The process number keeps test programs running side by side apart. Tests within one
        // process reuse the name, so TearDown has to remove the folder each time.
        dir = fs::temp_directory_path() / ("qm_quiet_" + std::to_string(::getpid()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string write(const char *name, const std::string &bytes) {
        const fs::path p = dir / name;
        // Binary mode keeps zero bytes and line endings as given. The stream is a temporary and
        // closes at the end of this statement, so the file is complete before anything reads it.
        std::ofstream(p, std::ios::binary) << bytes;
        return p.string();
    }
};

TEST_F(QuietFiles, DecidedByLinkOptionOrFile) {
    // The length is passed because the header holds zero bytes; built from the literal alone, the
    // string would end after "QMA".
    const std::string quiet_applet =
        write("q.qma", std::string("QMA\0\x0a\x09\x01\x24\0\0\x01\0\x01rest", 16));
    const std::string short_file = write("s.qma", "QMA");
    qmOptionValues none{};
    EXPECT_EQ(decide_quiet(&none, quiet_applet.c_str(), 0), 1);
    EXPECT_EQ(decide_quiet(&none, short_file.c_str(), 0), 0);
    EXPECT_EQ(decide_quiet(&none, (dir / "missing.qma").c_str(), 0), 0);
    // The same short file gave 0 above, so the linked argument alone decides here.
    EXPECT_EQ(decide_quiet(&none, short_file.c_str(), 1), 1); // linked
    qmOptionValues off{};
    // Only given is set while on stays 0, which means an explicit no. It outranks the quiet byte
    // in the applet's own header.
    off.given[OPT_QUIET] = 1; // QUIET=0 from the configuration file
    EXPECT_EQ(decide_quiet(&off, quiet_applet.c_str(), 0), 0);

    const std::string packed = (dir / "p.qma").string();
    // Packs the quiet applet, so the header can only be found by looking through the packing.
    ASSERT_EQ(pack_file(PACKED_MAGIC_APPLET, quiet_applet.c_str(), packed.c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(decide_quiet(&none, packed.c_str(), 0), 1);
    // Starts like a packed file but cannot be unpacked; the decision is then "not quiet" instead
    // of an error.
    const std::string broken = write("b.qma", std::string("QMZ\0\0\0\0\0garbage!", 16));
    EXPECT_EQ(decide_quiet(&none, broken.c_str(), 0), 0);
    const std::string script = write("s.qms", "; demo\n@OPTIONS {quiet = true}\nPrint(1)\n");
    EXPECT_EQ(decide_quiet(&none, script.c_str(), 0), 1);
}

// --- option parsing as start-up runs it ---

class ParseOptions : public QuietFiles {
  protected:
    qmh::Engine engine;
    qmStartupInfo startup{};
    qmAppletInfo applet{};
    // Read while the fixture is constructed, before SetUp() moves into the scratch folder.
    std::string saved_cwd = fs::current_path().string();
    void SetUp() override {
        // The base class creates the folder, so it has to run before the change of directory
        // below.
        QuietFiles::SetUp();
        startup_state = qmStartupState{};
        fs::current_path(dir);
    }
    void TearDown() override {
        // Leaves the scratch folder first, as the base class deletes it at the end.
        fs::current_path(saved_cwd);
        free_user_arguments(&startup);
        free_option_switches();
        set_runtime_attrs(engine.state(), RT_QUIET, 0, 0);
        QuietFiles::TearDown();
    }
    // words and argv end with this call, so whatever tests read from startup afterwards must not
    // point into them.
    int parse(std::vector<std::string> words) {
        std::vector<char *> argv{const_cast<char *>("QuillmerePlayer")};
        for (std::string &w : words)
            argv.push_back(w.data());
        return parse_options(engine.state(), &startup, &applet, int(argv.size()), argv.data());
    }
};

TEST_F(ParseOptions, ReadsTheConfigurationBesideTheApplet) {
    // The name has two dots: only the last extension is swapped, giving game.v2.ini and not
    // game.ini.
    write("game.v2.qma", "QMA");
    write("game.v2.ini", "# settings\nQUIET=1\nWINWIDTH = 320\nSpeed = fast\n");
    ASSERT_EQ(parse({"game.v2.qma", "-WINWIDTH", "640", "-speed", "slow"}), 0);
    EXPECT_STREQ(startup.applet_path, "game.v2.qma");
    EXPECT_STREQ(startup.applet_arg, "game.v2.qma");
    // Compared with the canonical path, since the temporary folder may itself be reached through a
    // symbolic link.
    EXPECT_EQ(fs::path(startup.abs_applet_arg), fs::canonical(dir / "game.v2.qma"));
    EXPECT_EQ(fs::path(startup_state.start_dir), fs::canonical(dir));
    EXPECT_EQ(startup.quiet, 1);
    EXPECT_EQ(runtime_attrs.quiet, 1);
    EXPECT_EQ(applet.win_width, 320); // the file replaces the command line
    EXPECT_EQ(startup.audio_value, 30);
    EXPECT_EQ(startup_state.linked, 0); // this test program carries no applet
    // User arguments are collected rather than replaced: "slow" from the command line comes first
    // and "fast" from the file follows, although the names differ only in case.
    ASSERT_NE(startup.user_args, nullptr);
    EXPECT_STREQ(startup.user_args->value, "slow");
    ASSERT_NE(startup.user_args->next, nullptr);
    EXPECT_STREQ(startup.user_args->next->value, "fast");
}

TEST_F(ParseOptions, MissingOrEmptyConfigurationChangesNothing) {
    write("plain.qma", "QMA");
    ASSERT_EQ(parse({"plain.qma", "-QUIET", "-WINWIDTH", "100"}), 0);
    EXPECT_EQ(applet.win_width, 100);
    // startup is used again without a reset, so the list is emptied first and the null check at
    // the end speaks for the second parse alone.
    free_user_arguments(&startup);
    write("plain.ini", "");
    ASSERT_EQ(parse({"plain.qma", "-QUIET", "-WINWIDTH", "100"}), 0);
    EXPECT_EQ(applet.win_width, 100);
    EXPECT_EQ(startup.user_args, nullptr);
}

// Words of any length up to the system's limit on a path are held whole, on a command line longer than
// any fixed buffer; the configuration file is found beside an applet named by such a path. Paths past
// what the player can hold are refused, naming them, never cut.
TEST_F(ParseOptions, LongWordsAreHeldWholeOrRefused) {
    std::string folder;
    // Each round adds 200 characters, so 15 rounds reach 3000. A single folder name stays at 199
    // because Linux file systems commonly allow no more than 255 bytes in one name.
    while (folder.size() < 3000)
        folder += std::string(199, 'd') + "/";
    fs::create_directories(dir / folder);
    const std::string applet_name = folder + "game.qma";
    write(applet_name.c_str(), "QMA");
    write((folder + "game.ini").c_str(), "QUIET=1\n");
    const std::string note(2000, 'n');
    ASSERT_EQ(parse({"-WINWIDTH", "640", applet_name, "-note", note}), 0);
    EXPECT_EQ(std::string(startup.applet_path), applet_name);
    EXPECT_EQ(fs::path(startup.abs_applet_arg), fs::canonical(dir / applet_name));
    EXPECT_EQ(startup.quiet, 1); // its configuration file was read
    ASSERT_NE(startup.user_args, nullptr);
    EXPECT_EQ(std::string(startup.user_args->value), note);

    // As many characters as the path size itself, which leaves no room for the ending zero.
    const std::string past(QMOS_PATH_SIZE, 'p');
    const struct {
        std::vector<std::string> words;
        int code;
        std::string named;
    } refused[] = {
        {{past}, ERR_READFILE, past},
        {{"plain.qma", "-BACKFILL", "PICTURE", "-BRUSHFILE", past}, ERR_READFILE, past},
        {{"plain.qma", "-TEMPDIR", "/" + past}, ERR_WRITEFILE, "/" + past},
        // relative, the folder is made absolute: past the limit there
        {{"plain.qma", "-TEMPDIR", past.substr(0, 4090)}, ERR_WRITEFILE, past.substr(0, 4090)},
    };
    // The applet exists, so the refusals that name it come from the option under test and not from
    // a missing file.
    write("plain.qma", "QMA");
    for (const auto &c : refused) {
        free_user_arguments(&startup);
        startup = qmStartupInfo{};
        applet = qmAppletInfo{};
        EXPECT_EQ(parse(c.words), c.code) << c.words.back().size();
        // The stored error argument has a fixed size, so a long path is compared only up to the
        // part that fits.
        EXPECT_EQ(std::string(get_error_string()), c.named.substr(0, ERRARG_TEXT_SIZE - 1));
    }
    EXPECT_STREQ(qmos_get_temp_dir(), "/tmp"); // a refused folder leaves the one there was
    // Lengths on both sides of 1024 and 2048, where a smaller fixed buffer would cut. n includes
    // the leading slash. Such long single names cannot exist on the usual file systems, so the
    // option is accepted without the folder being there.
    for (size_t n : {1023, 1024, 2047, 2048, 3000}) {
        const std::string temp = "/" + std::string(n - 1, 't');
        free_user_arguments(&startup);
        startup = qmStartupInfo{};
        applet = qmAppletInfo{};
        EXPECT_EQ(parse({"plain.qma", "-TEMPDIR", temp}), 0) << n;
        EXPECT_EQ(qmos_get_temp_dir(), temp) << n;
    }
    // TearDown() of this fixture does not reset the temporary folder, so the test does it.
    qmos_set_temp_dir(nullptr);
}

TEST_F(ParseOptions, ErrorsOfTheConfigurationAndTheCommandLine) {
    write("bad.qma", "QMA");
    write("bad.ini", "QUIET=1\nnot an entry\n");
    EXPECT_EQ(parse({"bad.qma"}), ERR_INISYNTAX);
    // The broken bad.ini is still there, but two applet names fail as ERR_ARGS: the command line
    // is judged before the file.
    EXPECT_EQ(parse({"bad.qma", "other.qma"}), ERR_ARGS);
    // without a name and without a requester start-up cannot go on
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse({"-QUIET"}), ERR_ARGS);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("no applet named"), std::string::npos);
}

// Without an applet named, start-up asks in the file requester where a user can answer it (a window
// system; here a private X server, answered by keys queued before it opens): the chosen applet runs,
// Escape cancels (1003). Where nobody can answer (SDL's offscreen driver) it says so and fails.
class AppletRequester : public ParseOptions {
  protected:
    void SetUp() override {
        ParseOptions::SetUp();
        // Installs the requester that parse_options() turns to when no applet is named.
        select_applet_hook = select_applet_in_requester;
    }
    void TearDown() override {
        select_applet_hook = nullptr;
        // The platform shuts down while the X server still runs, because the server member is
        // destroyed only after TearDown().
        qmos_platform_shutdown();
        ParseOptions::TearDown();
    }
    // Queues the answers in advance, since the requester runs inside parse() and the test cannot
    // act meanwhile. Call it after the platform is initialised, when SDL's event queue exists.
    static void keys(std::initializer_list<SDL_Keycode> codes) {
        for (SDL_Keycode k : codes) {
            SDL_Event e{};
            e.type = SDL_KEYDOWN;
            e.key.keysym.sym = k;
            ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
        }
    }
    test_util::Xvfb server;
};

TEST_F(AppletRequester, ChosenInTheRequesterUnderAWindowSystem) {
    // The server has to be up before the platform starts, or SDL would find no display to connect
    // to.
    QM_START_XVFB(server);
    ASSERT_EQ(qmos_platform_init(), 0);
    write("b.qma", "QMA");
    write("notes.txt", "not an applet");
    // the list: "../", then the applets only; the second row is b.qma
    keys({SDLK_DOWN, SDLK_DOWN, SDLK_RETURN});
    ASSERT_EQ(parse({"-QUIET"}), 0);
    EXPECT_EQ(fs::path(startup.applet_path), fs::canonical(dir / "b.qma"));
    keys({SDLK_ESCAPE});
    // startup still holds the applet path of the first parse, yet the requester opens again: only
    // the command line counts as naming an applet.
    EXPECT_EQ(parse({"-QUIET"}), ERR_USERABORT);
}

TEST_F(AppletRequester, NobodyToAskWithoutAWindowSystem) {
    // SDL reads this variable when its video part starts, so it has to be set before the platform
    // is initialised.
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    ASSERT_EQ(qmos_platform_init(), 0);
    testing::internal::CaptureStderr();
    // The requester hook is installed here too; it is the driver without a user that makes
    // start-up give up.
    EXPECT_EQ(parse({"-QUIET"}), ERR_ARGS);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("no applet named"), std::string::npos);
}

TEST_F(ParseOptions, ErrorsAreReportedInTheFormAskedFor) {
    // the report switches hold even when the command line or another option fails
    EXPECT_EQ(parse({"-PRINTERROR", "one.qma", "two.qma"}), ERR_ARGS);
    EXPECT_EQ(option_switches.print_error, 1);
    // Clears the switch, so the next check cannot pass on what the first parse left behind.
    free_option_switches();
    write("m.qma", "QMA");
    // The failing -MONITOR stands before the report switches, which must take effect all the same.
    EXPECT_EQ(parse({"m.qma", "-MONITOR", "0", "-FORMATERROR", "-PRINTERROR"}), ERR_MONITORRANGE);
    EXPECT_EQ(option_switches.print_error, 1);
    EXPECT_EQ(option_switches.format_error, 1);
}

TEST_F(ParseOptions, BannerUnlessQuiet) {
    write("loud.qma", "QMA");
    // Empties the buffer before the capture, so that earlier output is not counted as part of the
    // banner.
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    ASSERT_EQ(parse({"loud.qma"}), 0);
    // Pushes the banner out of stdio's buffer while the capture is still running.
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "QuillmerePlayer 9.1 [Linux] [64-bit]\n \n");
    EXPECT_EQ(startup.quiet, 0);
}

} // namespace
