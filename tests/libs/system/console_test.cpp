// Console output and input of the system library: the text of every value type, the global tostring
// when there is one, line breaks and NODEBUG, and prompts reading lines from a stream.
#include <cctype>
#include <cstdio>
#include <string>

#include "engine/aux.h"
#include "system_fixture.h"

using namespace qmh;

namespace {

// values(): nil, true, false, 3.5, 1e20, "a%b", a table, a function, a light userdata, a full userdata
// and a coroutine.
int push_values(qmVmState *L) {
    vm_check_stack(L, 12);
    vm_push_nil(L);
    vm_push_boolean(L, 1);
    vm_push_boolean(L, 0);
    vm_push_number(L, 3.5);
    vm_push_number(L, 1e20);
    vm_push_string(L, "a%b");
    vm_new_table(L);
    vm_push_command(L, push_values, 0);
    vm_push_pointer(L, reinterpret_cast<void *>(0x1234));
    vm_new_userdata(L, 8);
    vm_new_thread(L);
    return 11;
}

// with_meta(): a table whose metatable has a "__tostring" that names it.
int object_text(qmVmState *L) {
    vm_push_string(L, "custom object");
    return 1;
}
int with_meta(qmVmState *L) {
    vm_new_table(L);
    vm_new_table(L);
    vm_push_string(L, "__tostring");
    vm_push_command(L, object_text, 0);
    vm_set_field(L, -3);
    vm_set_metatable(L, -2);
    return 1;
}

// A stand-in for the string library's tostring: "<" type name ">", or 1055 for the number 13.
int fake_tostring(qmVmState *L) {
    if (vm_type(L, 1) == QM_TNUMBER && vm_to_number(L, 1) == 13) return ERR_WRONGUSAGE;
    std::string s = std::string("<") + vm_type_name(L, vm_type(L, 1)) + "%>";
    vm_push_string(L, s.c_str());
    return 1;
}

// Calls the command named `printer` with every value of values() and captures what it printed.
std::string print_all(SystemLib &t, const char *printer) {
    t.e.add_command("Values", push_values);
    testing::internal::CaptureStdout();
    const Result r = t.run(std::string(R"(
.function main
    GLOBAL_GET r0, ")") + printer +
                           R"("
    GLOBAL_GET r1, "values"
    CALL       r1, 1, 0
    CALL       r0, 0, 1
    RETURN     r0, 1, 0
.end
)");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(r.ok()) << r;
    return out;
}

// The text with every "0x" and its hexadecimal digits replaced by "P".
std::string without_addresses(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text.compare(i, 2, "0x") == 0 && i + 2 < text.size() &&
            std::isxdigit((unsigned char)text[i + 2])) {
            i += 2;
            while (i + 1 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])))
                i++;
            out += 'P';
        } else {
            out += text[i];
        }
    }
    return out;
}

// A stream over a copy of the text, read by the prompt commands.
struct Input {
    std::string data;
    std::FILE *f;
    explicit Input(std::string text) : data(std::move(text)) {
        f = fmemopen(data.data(), data.size(), "r");
        console_input = f;
    }
    ~Input() {
        console_input = nullptr;
        std::fclose(f);
    }
};

} // namespace

TEST_F(SystemLib, DebugPrintShowsEveryTypeAsToStringWould) {
    const std::string out = print_all(*this, "debugprint");
    EXPECT_NE(out.find(" UserData: 0x1234 "), std::string::npos) << out;
    EXPECT_EQ(without_addresses(out),
              "Nil true false 3.5 1e+20 a%b Table: P Function: P UserData: P UserData: P "
              "Thread: P\n");

    e.add_command("WithMeta", with_meta);
    testing::internal::CaptureStdout();
    const Result r = run(R"(
.function main
    GLOBAL_GET r0, "debugprint"
    GLOBAL_GET r1, "withmeta"
    CALL       r1, 1, 2
    CALL       r0, 2, 1
    RETURN     r0, 1, 0
.end
)");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "custom object\n");
    EXPECT_TRUE(r.ok()) << r;
}

TEST_F(SystemLib, PrintUsesTheGlobalToStringWhenThereIsOne) {
    e.add_command("tostring", fake_tostring);
    EXPECT_EQ(printed("debugprint", {S("x"), N(1), NIL}), "<string%> <number%> <nil%>\n");
    // its failure is the command's failure, and nothing is printed
    int code = 0;
    EXPECT_EQ(printed("debugprint", {S("x"), N(13)}, &code), "");
    EXPECT_EQ(code, ERR_WRONGUSAGE);
}

TEST_F(SystemLib, PrintVariants) {
    const struct {
        const char *command;
        bool nodebug;
        const char *out;
    } cases[] = {
        {"debugprint", false, "1 two\n"},
        {"debugstr", false, "1 two\n"},
        {"debugval", false, "1 two\n"},
        {"debugprintnr", false, "1 two"},
        {"consoleprint", false, "1 two\n"},
        {"consoleprintnr", false, "1 two"},
        {"debugprint", true, ""},
        {"debugstr", true, ""},
        {"debugval", true, ""},
        {"debugprintnr", true, ""},
        {"consoleprint", true, "1 two\n"},
        {"consoleprintnr", true, "1 two"},
    };
    for (const auto &c : cases) {
        vm_nodebug = c.nodebug;
        EXPECT_EQ(printed(c.command, {N(1), S("two")}), c.out) << c.command << " nodebug " << c.nodebug;
    }
    vm_nodebug = false;
    int code = 0;
    printed("debugprint", {}, &code);
    EXPECT_EQ(code, ERR_MISSINGPARAMTR);
}

TEST_F(SystemLib, PrintConvertsIn8BitMode) {
    text_utf8_mode = 0;
    EXPECT_EQ(printed("consoleprint", {S("caf\xe9")}), "caf\xc3\xa9\n");
}

TEST_F(SystemLib, PromptReadsLinesWithoutTheirBreaks) {
    Input in("hello\r\nworld\n" + std::string(20000, 'a') + "\nlast");
    testing::internal::CaptureStdout();
    const Result first = call("debugprompt", {S("Name? ")});
    const Result second = call("consoleprompt", {S("")});
    const Result cut = call("consoleprompt", {S("")});
    const Result rest = call("consoleprompt", {S("")});
    const Result unterminated = call("consoleprompt", {S("")});
    const Result at_end = call("consoleprompt", {S("More? ")});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Name? More? ");
    EXPECT_EQ(first.values, std::vector<Value>{S("hello")});
    EXPECT_EQ(second.values, std::vector<Value>{S("world")});
    // a line longer than the buffer comes in pieces
    EXPECT_EQ(cut.values, std::vector<Value>{S(std::string(CONSOLE_LINE_MAX, 'a'))});
    EXPECT_EQ(rest.values, std::vector<Value>{S(std::string(20000 - CONSOLE_LINE_MAX, 'a'))});
    EXPECT_EQ(unterminated.values, std::vector<Value>{S("last")});
    EXPECT_EQ(at_end.values, std::vector<Value>{S("")});
}

TEST_F(SystemLib, DebugPromptUnderNoDebugReadsNothing) {
    Input in("kept\n");
    vm_nodebug = true;
    EXPECT_EQ(printed("debugprompt", {S("Prompt> ")}), "");
    EXPECT_EQ(call("debugprompt", {S("Prompt> ")}).values, std::vector<Value>{S("")});
    EXPECT_EQ(call("consoleprompt", {S("")}).values, std::vector<Value>{S("kept")});
}

TEST_F(SystemLib, PromptConvertsTo8Bit) {
    Input in("caf\xc3\xa9 \xe2\x82\xac\n");
    text_utf8_mode = 0;
    EXPECT_EQ(call("consoleprompt", {S("")}).values, std::vector<Value>{S("caf\xe9 ?")});
}

TEST_F(SystemLib, DebugOutputSwitchesTheCallTrace) {
    const std::string script = R"(
.function main
    GLOBAL_GET r0, "debugoutput"
    GLOBAL_GET r1, "flag"
    CALL       r0, 2, 1
    GLOBAL_GET r0, "isnil"
    LOADCONST  r1, 2
    CALL       r0, 2, 1
    RETURN     r0, 1, 0
.end
)";
    e.set_global("flag", N(1));
    testing::internal::CaptureStdout();
    ASSERT_TRUE(run(script).ok());
    EXPECT_NE(
        testing::internal::GetCapturedStdout().find("Now calling isnil() with arguments #1=(NUMBER)2 \n"),
        std::string::npos);
    e.set_global("flag", N(0));
    testing::internal::CaptureStdout();
    ASSERT_TRUE(run(script).ok());
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("isnil"), std::string::npos);
}
