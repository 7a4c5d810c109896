// Commands that raise an argument error after part of their work: what they made before is gone (the
// process ends with nothing left over under LeakSanitizer, and the case repeats each call so that a
// leak would show however small) and the settings and objects are as they were before the call.
#include "vg_fixture.h"

namespace {

using RaisedErrors = VectorTest;

// r2 := {[0] = {id = 1}, [1] = {id = 1, <key> = <value>}}: the second entry's field is of the wrong type.
std::string entries(const std::string &key, const std::string &value) {
    return "TABLE_NEW r9, 0, 0\n"
           "TABLE_NEW r8, 0, 0\nINDEX_SET r8, \"id\", 1\nINDEX_SET r9, 0, r8\n"
           "TABLE_NEW r8, 0, 0\nINDEX_SET r8, \"id\", 1\nINDEX_SET r8, \"" +
           key + "\", " + value + "\nINDEX_SET r9, 1, r8\n";
}

std::string script_of(const std::string &name, const std::vector<std::string> &args,
                      const std::string &setup = "") {
    std::string s = ".function main\n.regs 16\n" + setup + "GLOBAL_GET r0, \"" + name + "\"\n";
    int n = 0;
    for (const std::string &a : args)
        s += (a == "r9" ? "COPY r" : "LOADCONST r") + std::to_string(++n) + ", " + a + "\n";
    return s + "CALL r0, " + std::to_string(n + 1) + ", 1\nRETURN r0, 1, 0\n.end\n";
}

TEST_F(RaisedErrors, NothingMadeBeforeTheErrorIsLeftBehind) {
    ASSERT_EQ(code("StartPath", {"1"}), 0);
    ASSERT_EQ(code("AddBoxToPath", {"1", "0", "0", "10", "10"}), 0);
    ASSERT_EQ(code("SetDash", {"1", "3", "4"}), 0);
    fontkindinfo *vera = nullptr;
    ASSERT_EQ(font_open("Bitstream Vera Sans", 20, FONTENGINE_INBUILT, 0, 0, 0, 0, &vera), 0);
    text_set_current_font(vera);
    struct Case {
        const char *what;
        std::string script;
        int code;
    } cases[] = {
        {"a dash length that is no number", script_of("setdash", {"0", "4", "\"x\""}), ERR_NUMEXPECTED},
        {"a later dash length that is no number", script_of("setdash", {"0", "4", "2", "\"x\""}),
         ERR_NUMEXPECTED},
        // the text is converted from ISO 8859-1 unless the path argument is refused first
        {"a text's path that is no number", script_of("addtexttopath", {"\"x\"", "\"abc\""}),
         ERR_NUMEXPECTED},
        {"a brush entry's position", script_of("pathtobrush", {"5", "r9"}, entries("x", "\"a\"")),
         ERR_NUMTABLEARG},
        {"a brush entry's path", script_of("pathtobrush", {"5", "r9"}, entries("id", "\"z\"")),
         ERR_NUMEXPECTED},
        {"a brush entry's colour, converted",
         script_of("converttobrush", {std::to_string(OBJ_VECTORPATH), "nil", "5", "r9"},
                   entries("color", "\"c\"")),
         ERR_NUMTABLEARG},
    };
    text_state()->encoding = 0;
    for (const Case &c : cases)
        for (int i = 0; i < 3; i++) {
            const qmh::Result r = e.run(c.script);
            EXPECT_EQ(r.code, c.code) << c.what;
        }
    // as before the calls: the dash, the path's one record, no brush
    EXPECT_EQ(run("GetDash", {}, 2).values[0], qmh::N(1));
    ASSERT_EQ(vector_settings.dashcount, 2);
    EXPECT_EQ(vector_settings.dashes[1], 4);
    items("1");
    EXPECT_EQ(next_item({"type"}), (std::vector<qmh::Value>{qmh::S("Box")}));
    EXPECT_TRUE(next_item({"type"}).empty());
    EXPECT_EQ(brush(5), nullptr);
    // and the same entries, well formed, make the brush through both commands
    EXPECT_EQ(e.run(script_of("pathtobrush", {"5", "r9"}, entries("x", "3"))).code, 0);
    EXPECT_EQ(e.run(script_of("converttobrush", {std::to_string(OBJ_VECTORPATH), "nil", "6", "r9"},
                              entries("y", "2")))
                  .code,
              0);
    ASSERT_NE(brush(6), nullptr);
    EXPECT_EQ(brush(6)->kind, BRUSHKIND_VECTOR);
    text_set_current_font(nullptr);
    free_vector_fonts();
    font_close(vera);
}

} // namespace
