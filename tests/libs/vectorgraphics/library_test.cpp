// The vectorgraphics commands: settings and dashes, records the building commands store (read back
// through PathItems), copies and appends, queries that must not reach the engine, the engine choice,
// and the iterator surviving a path cleared or freed under it.
#include "vg_fixture.h"

using qmh::N;
using qmh::S;

TEST_F(VectorTest, DashesAndSettings) {
    EXPECT_EQ(run("GetMiterLimit", {}, 1).values, (std::vector<qmh::Value>{N(10)}));
    ASSERT_EQ(code("SetMiterLimit", {"4"}), 0);
    EXPECT_EQ(run("GetMiterLimit", {}, 1).values, (std::vector<qmh::Value>{N(4)}));
    // Fractions are cut towards zero, not rounded: 1.9 is stored as 1, and -2.5 below as -2.
    ASSERT_EQ(code("SetFillRule", {"1.9"}), 0);
    EXPECT_EQ(run("GetFillRule", {}, 1).values[0], N(1));
    ASSERT_EQ(code("SetLineCap", {"-2.5"}), 0);
    EXPECT_EQ(run("GetLineCap", {}, 1).values[0], N(-2));
    ASSERT_EQ(code("SetLineCap", {"0"}), 0);
    ASSERT_EQ(code("SetLineJoin", {"7"}), 0);
    EXPECT_EQ(run("GetLineJoin", {}, 1).values[0], N(7));
    // A first length of -1 turns dashing off, whatever the leading number is: GetDash then answers
    // -1 and nil instead of the 5 that was passed.
    ASSERT_EQ(code("SetDash", {"5", "-1"}), 0);
    EXPECT_EQ(run("GetDash", {}, 2).values, (std::vector<qmh::Value>{N(-1), qmh::NIL}));
    // The leading 2 is not a length. It comes back as GetDash's first value, while 10 and 5 are
    // the two entries that dashcount counts.
    ASSERT_EQ(code("SetDash", {"2", "10", "5"}), 0);
    const qmh::Result r = run("GetDash", {}, 2);
    ASSERT_EQ(r.values.size(), 2u);
    EXPECT_EQ(r.values[0], N(2));
    EXPECT_EQ(vector_settings.dashcount, 2);
    EXPECT_EQ(vector_settings.dashes[0], 10);
    EXPECT_EQ(vector_settings.dashes[1], 5);
    // a path started now owns a copy of the dashes
    ASSERT_EQ(code("StartPath", {"1"}), 0);
    qmPath *p = nullptr;
    const qmidinfo id = {1, nullptr};
    ASSERT_EQ(find_path(&id, &p), 0);
    // The pointers must differ: with a shared array, the SetDash below would alter or free the
    // dashes of a path already started.
    EXPECT_NE(p->style->dashes, vector_settings.dashes);
    EXPECT_EQ(p->style->linejoin, 7);
    EXPECT_EQ(code("SetDash", {"1", "nil"}), 0); // nil counts as 0: a dash of one length 0
    EXPECT_EQ(vector_settings.dashcount, 1);
}

TEST_F(VectorTest, RecordsReadBackThroughPathItems) {
    ASSERT_EQ(code("StartPath", {"1"}), 0);
    ASSERT_EQ(code("AddCircleToPath", {"1", "10", "20", "5"}), 0);
    ASSERT_TRUE(
        table_command("AddBoxToPath", {"1", "0", "0", "10", "10"}, {{"roundlevel", "150"}, {"cornerb", "-3"}})
            .ok());
    ASSERT_EQ(code("RelLineTo", {"1", "3", "4"}), 0);
    items("1");
    // A circle has no record type of its own. It is stored as an Arc with both radii equal to 5,
    // running clockwise from 0 to 360.
    EXPECT_EQ(next_item({"type", "xc", "yc", "ra", "rb", "start", "end", "clockwise"}),
              (std::vector<qmh::Value>{S("Arc"), N(10), N(20), N(5), N(5), N(0), N(360), N(1)}));
    EXPECT_EQ(next_item({"type"})[0], S("Box"));
    qmPath *p = nullptr;
    const qmidinfo id = {1, nullptr};
    ASSERT_EQ(find_path(&id, &p), 0);
    // The Arc record fills the first 56 bytes, so the Box record begins there. Its four corner
    // levels are the integers at offsets 36 to 48.
    const uint8_t *box = p->buffer + 56;
    // Levels are limited to 0 to 100 when stored: roundlevel 150 becomes 100 for each corner, and
    // cornerb, which overrides it for one corner, goes from -3 to 0.
    EXPECT_EQ(path_get_int(box + 36), 100);
    EXPECT_EQ(path_get_int(box + 40), 0);
    EXPECT_EQ(path_get_int(box + 44), 100);
    EXPECT_EQ(path_get_int(box + 48), 100);
    // A relative line keeps its distances as given, marked by rel = 1; building does not turn them
    // into absolute coordinates.
    EXPECT_EQ(next_item({"type", "rel", "x", "y"}), (std::vector<qmh::Value>{S("LineTo"), N(1), N(3), N(4)}));
    EXPECT_TRUE(next_item({"type"}).empty());
    // cleared under the iterator: the walk ends instead of reading freed bytes
    items("1");
    EXPECT_EQ(next_item({"type"})[0], S("Arc"));
    ASSERT_EQ(code("ClearPath", {"1"}), 0);
    EXPECT_TRUE(next_item({"type"}).empty());
    EXPECT_EQ(run("IsPathEmpty", {"1"}, 1).values[0], N(1));
    ASSERT_EQ(code("MoveTo", {"1", "1", "1"}), 0);
    // ClearPath keeps the path object itself, so p is still valid, and the next record makes a
    // buffer of 1024 bytes again.
    EXPECT_EQ(p->capacity, 1024);
    items("1");
    ASSERT_EQ(code("FreePath", {"1"}), 0);
    // Here the whole path is gone, not just its records, and the walk still has to end quietly. A
    // building command on the same number reports the missing path.
    EXPECT_TRUE(next_item({"type"}).empty());
    EXPECT_EQ(code("MoveTo", {"1", "1", "1"}), ERR_FINDPATH);
}

TEST_F(VectorTest, CopyAndAppend) {
    ASSERT_EQ(code("SetLineCap", {"2"}), 0);
    ASSERT_EQ(code("StartPath", {"1"}), 0);
    // The global cap is changed after path 1 took its settings. The copy must later show 2, which
    // proves that it takes the style of its source and not the current one.
    ASSERT_EQ(code("SetLineCap", {"0"}), 0);
    ASSERT_EQ(code("MoveTo", {"1", "1", "2"}), 0);
    EXPECT_EQ(code("CopyPath", {"1", "1"}), ERR_WRONGUSAGE);
    // With nil as the target the command makes a path identified by a handle, which is the path's
    // own address. It is found here as the second entry of path_list.
    const qmh::Result r = run("CopyPath", {"1", "nil"}, 1);
    ASSERT_TRUE(r.ok()) << r;
    qmPath *src = nullptr, *copy = nullptr;
    const qmidinfo id = {1, nullptr};
    ASSERT_EQ(find_path(&id, &src), 0);
    copy = path_list->next;
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->header.id.handle, copy);
    EXPECT_EQ(copy->style->linecap, 2);
    EXPECT_NE(copy->style, src->style);
    // 28 bytes are the 24 of the MoveTo record and the 4 of the zero that ends the records.
    EXPECT_EQ(std::memcmp(copy->buffer, src->buffer, 28), 0);
    EXPECT_EQ(code("AppendPath", {"1", "1"}), ERR_WRONGUSAGE);
    ASSERT_EQ(code("StartPath", {"2"}), 0);
    ASSERT_EQ(code("AppendPath", {"2", "1"}), 0);
    // Appending twice gives 2 x 24 = 48 used bytes. The end marker is not counted, and only one
    // remains: the second append overwrites the first one's marker and leaves a zero at the new
    // end.
    ASSERT_EQ(code("AppendPath", {"2", "1"}), 0);
    qmPath *two = nullptr;
    const qmidinfo id2 = {2, nullptr};
    ASSERT_EQ(find_path(&id2, &two), 0);
    EXPECT_EQ(path_used(two), 48);
    EXPECT_EQ(two->capacity, 1024);
    EXPECT_EQ(path_get_int(two->end), 0);
}

TEST_F(VectorTest, QueriesOfEmptyPathsCallNoEngine) {
    qmPluginInfo fake = vgtest::fake_engine();
    current_vector_engine = &fake;
    ASSERT_EQ(code("StartPath", {"1"}), 0);
    EXPECT_EQ(run("GetPathExtents", {"1"}).values, (std::vector<qmh::Value>{N(0), N(0), N(0), N(0)}));
    EXPECT_EQ(run("GetCurrentPoint", {"1"}, 2).values, (std::vector<qmh::Value>{N(0), N(0)}));
    EXPECT_EQ(code("TranslatePath", {"1", "3", "4"}), 0);
    EXPECT_EQ(code("NormalizePath", {"1"}), 0);
    ASSERT_EQ(code("MoveTo", {"1", "5", "5"}), 0);
    EXPECT_EQ(code("TranslatePath", {"1", "0", "0"}), 0);
    // Nothing so far needed an engine: a path without records, or with a lone MoveTo moved by (0,
    // 0), is answered by the host itself.
    EXPECT_EQ(vgtest::counts.extents + vgtest::counts.point + vgtest::counts.translate, 0);
    ASSERT_EQ(code("LineTo", {"1", "15", "25"}), 0);
    ASSERT_EQ(code("LineTo", {"1", "5", "25"}), 0);
    ASSERT_EQ(code("ClosePath", {"1"}), 0);
    draw_state.fillstyle = FILL_COLOR;
    EXPECT_EQ(run("GetPathExtents", {"1"}).values, (std::vector<qmh::Value>{N(5), N(5), N(15), N(25)}));
    // Closing the path brings the current point back to where the outline began, (5, 5), and not
    // to the last line's end at (5, 25).
    EXPECT_EQ(run("GetCurrentPoint", {"1"}, 2).values, (std::vector<qmh::Value>{N(5), N(5)}));
    ASSERT_EQ(code("NormalizePath", {"1"}), 0);
    EXPECT_EQ(run("GetPathExtents", {"1"}).values, (std::vector<qmh::Value>{N(0), N(0), N(10), N(20)}));
    // The two GetPathExtents calls on the filled shape make two of these; NormalizePath makes the
    // third, as it measures the box before shifting it by (-5, -5). That shift is the single
    // translate.
    EXPECT_EQ(vgtest::counts.extents, 3);
    EXPECT_EQ(vgtest::counts.translate, 1);
}

TEST_F(VectorTest, EngineChoice) {
    const qmh::Result r = run("SetVectorEngine", {"\"nosuch\""}, 0);
    EXPECT_EQ(r.code, ERR_FINDPLUGIN);
    EXPECT_EQ(r.message, "nosuch");
    // A failed choice leaves the current engine in place, and the error message carries the name
    // that was not found.
    EXPECT_EQ(current_vector_engine, builtin_vector_engine());
    // Engine names are matched without regard to case, and "default" stands for the built-in
    // engine.
    EXPECT_EQ(code("SetVectorEngine", {"\"DEFAULT\""}), 0);
    EXPECT_EQ(find_vector_engine("default"), builtin_vector_engine());
    EXPECT_TRUE(is_inbuilt_vector_engine(nullptr));
}

TEST_F(VectorTest, TextNeedsATrueTypeFont) {
    ASSERT_EQ(code("StartPath", {"1"}), 0);
    fontkindinfo *topaz = nullptr;
    ASSERT_EQ(font_default(&topaz), 0);
    text_set_current_font(topaz);
    EXPECT_EQ(code("AddTextToPath", {"1", "\"Hi\""}), ERR_VFONTTYPE);
    fontkindinfo *vera = nullptr;
    ASSERT_EQ(font_open("Bitstream Vera Sans", 20, FONTENGINE_INBUILT, 0, 0, 0, 0, &vera), 0);
    text_set_current_font(vera);
    // The encoding is checked before a record is stored, so the walk below finds the Text record
    // of the next call as the first item.
    EXPECT_EQ(table_command("AddTextToPath", {"1", "\"Hi\""}, {{"encoding", "7"}}).code, ERR_WRONGUSAGE);
    ASSERT_EQ(code("AddTextToPath", {"1", "\"Hi\""}), 0);
    items("1");
    EXPECT_EQ(next_item({"type", "size", "text"}), (std::vector<qmh::Value>{S("Text"), N(20), S("Hi")}));
    // the font is bound to the built-in engine once
    ASSERT_NE(vera->vector_fonts, nullptr);
    EXPECT_EQ(vera->vector_fonts->next, nullptr);
    EXPECT_EQ(code("AddTextToPath", {"7", "\"Hi\""}), ERR_FINDPATH);
    text_set_current_font(nullptr);
    free_vector_fonts();
    font_close(vera);
}

// A missing path is the command's returned code: a catching call receives it as its first result (and
// no error ends the run). By number 1393, by a handle no path has 1041.
TEST_F(VectorTest, UnknownPathsAreReturnedCodes) {
    // The table gives the count of numbers that each command takes after the path. AppendPath is
    // marked with -1 because its second argument is another path and not a plain number.
    struct Case {
        const char *name;
        int extra; // numbers after the path
    } cases[] = {{"MoveTo", 2},        {"LineTo", 2},          {"CurveTo", 6},          {"RelMoveTo", 2},
                 {"RelLineTo", 2},     {"RelCurveTo", 6},      {"ClosePath", 0},        {"StartSubPath", 0},
                 {"AddArcToPath", 6},  {"AddCircleToPath", 3}, {"AddEllipseToPath", 4}, {"AddBoxToPath", 4},
                 {"IsPathEmpty", 0},   {"FreePath", 0},        {"ClearPath", 0},        {"TranslatePath", 2},
                 {"NormalizePath", 0}, {"GetCurrentPoint", 0}, {"GetPathExtents", 0},   {"PathItems", 0},
                 {"DrawPath", 2},      {"AppendPath", -1}};
    for (const Case &c : cases) {
        // r20 holds the handle of a freed path; the call by the number 7 and the one by that handle are
        // both caught
        std::string s = ".function main\n.regs 24\nGLOBAL_GET r0, \"startpath\"\nLOADCONST r1, nil\n"
                        "CALL r0, 2, 2\nCOPY r20, r0\nGLOBAL_GET r0, \"freepath\"\nCOPY r1, r20\n"
                        "CALL r0, 2, 1\n";
        // Form 0 passes the number 7 and form 1 the stale handle in r20; their results go to r21
        // and r22, so the second call does not overwrite the first.
        for (int form = 0; form < 2; form++) {
            s += std::string("GLOBAL_GET r0, \"") + lower(c.name) + "\"\n";
            s += form ? "COPY r1, r20\n" : "LOADCONST r1, 7\n";
            const int extra = c.extra < 0 ? 1 : c.extra; // AppendPath: the source is path 7 as well
            for (int i = 0; i < extra; i++)
                s += "LOADCONST r" + std::to_string(2 + i) + (c.extra < 0 ? ", 7\n" : ", 1\n");
            // The call's count includes the function and the path, hence extra + 2: MoveTo with
            // two numbers gives 4. The result count is likewise one more than the single value
            // wanted.
            s += "CALL_CATCH r0, " + std::to_string(extra + 2) + ", 2\nCOPY r" + std::to_string(21 + form) +
                 ", r0\n";
        }
        // The count 3 returns two registers, r21 and r22, in the order in which the forms ran.
        s += "RETURN r21, 3, 0\n.end\n";
        const qmh::Result caught = e.run(s);
        ASSERT_TRUE(caught.ok()) << c.name << " " << caught;
        EXPECT_EQ(caught.values, (std::vector<qmh::Value>{N(ERR_FINDPATH), N(ERR_FINDARRAY)})) << c.name;
    }
}
