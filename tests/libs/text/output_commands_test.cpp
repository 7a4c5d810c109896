// The text library's state and output: styles with shadow and border, colours, the text cursor,
// margins and tab stops, Print and NPrint into a selected brush checked against the topaz glyph bits,
// TextOut's option errors, text objects and the constants.
#include "text_lib_fixture.h"

namespace {

// Runs the text commands through scripts and checks what they return, the state they leave in the
// display (cursor, margins, tab stops) and the pixels they draw. The class only republishes
// inherited helpers, so that the free function expect_topaz_text can reach them through a
// reference. That function also compares the background around the glyphs, so a stray pixel fails
// as surely as a missing one. Within a test the state carries over from one command to the next,
// so the order of the calls matters.
class TextOutput : public TextLibTest {
  public:
    using DrawTest::at;
    using DrawTest::brush;
    using LayerTest::d;
};

// The output as it must look after the text was drawn at x0, y0 in the colour: the selected brush
// over black, or the display over its background.
void expect_topaz_text(TextOutput &t, const std::string &text, uint32_t colour, int x0 = 0, int y0 = 0) {
    // The output kind decides which surface is read: brush 1 in its full size, or the top 20 rows
    // of the display's back bitmap.
    const bool on_brush = t.d->out_kind != OUTPUT_DISPLAY;
    const int w = on_brush ? t.brush(1)->width : 100, h = on_brush ? t.brush(1)->height : 20;
    const uint32_t background = on_brush ? 0 : layerfx::BG;
    auto pixel = [&](int x, int y) {
        // The display's pixels are masked to 24 bits, since the expected colours carry nothing in
        // the top byte.
        return on_brush ? t.at(x, y) : layerfx::px(t.d->back_bitmap, x, y) & 0xFFFFFF;
    };
    int wrong = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            // Position relative to the text, split into a character cell and a column. With x0 =
            // 8, the pixel x = 17 gives tx = 9: character 1, column 1.
            const int tx = x - x0, ty = y - y0;
            const size_t i = size_t(tx / 8);
            const bool on = tx >= 0 && ty >= 0 && ty < 8 && i < text.size() &&
                            textlib_test::topaz_bit(static_cast<unsigned char>(text[i]), tx % 8, ty);
            // The count goes up only for a pixel that differs, and for each of them; the first
            // five are reported one by one and the rest only show in the final total.
            if (pixel(x, y) != (on ? colour : background) && wrong++ < 5)
                ADD_FAILURE() << "pixel " << x << "," << y << " of \"" << text << "\": " << std::hex
                              << pixel(x, y);
        }
    EXPECT_EQ(wrong, 0);
}

// A value whose __tostring gives "[b][/b]" 14,285 times and "ZZZZZ": 100,000 characters of which
// only the last five show.
int long_value(qmVmState *L) {
    vm_new_table(L);
    vm_new_table(L);
    vm_push_string(L, "__tostring");
    vm_push_command(
        L,
        [](qmVmState *S) {
            std::string s;
            // The tag pair has 7 characters, so the loop gives 14,285 * 7 = 99,995 and the five
            // letters make it 100,000.
            for (int i = 0; i < 14285; i++)
                s += "[b][/b]";
            s += "ZZZZZ";
            vm_push_bytes(S, s.data(), s.size());
            return 1;
        },
        0);
    // The stack holds the value, its metatable, the key and the function; this stores the function
    // in the metatable, which then goes onto the value. The value stays on top as the single
    // result.
    vm_direct_set(L, -3);
    vm_set_metatable(L, -2);
    return 1;
}

TEST_F(TextOutput, FontStylesAccumulateClampAndReadBack) {
    struct Step {
        std::vector<std::string> args;
        Options table;
        std::string expect; // GetFontStyle's number and table
    };
    // The steps run in order on one style state, so each expectation depends on those before it:
    // shadow (32) set earlier and border (64) added later read back as 96. Sizes are held within 1
    // to 64, so 100 becomes 64 and 0 becomes 1, while the directions 9 and -2 both leave 3.
    const Step steps[] = {
        {{"2"}, {}, "2"},
        {{"4"}, {}, "6"}, // bold then italic: both
        {{"1"}, {}, "0"}, // NORMAL clears everything
        {{"32", "0xFF0000", "100"}, {}, "32 {shadowcolor=16711680,shadowdir=3,shadowsize=64}"},
        {{"32", "0xFF0000", "0", "9"}, {}, "32 {shadowcolor=16711680,shadowdir=3,shadowsize=1}"},
        {{"32", "0x00FF00", "5", "-2"}, {}, "32 {shadowcolor=65280,shadowdir=3,shadowsize=5}"},
        {{"1"}, {}, "0"}, // NORMAL keeps the colours and sizes
        // one colour with shadow and border together changes no colour
        {{"96", "0x123456"},
         {},
         "96 {bordercolor=37853,bordersize=2,shadowcolor=65280,shadowdir=3,shadowsize=5}"},
        {{"64", "0xABCDEF", "70"},
         {},
         "96 {bordercolor=11259375,bordersize=64,shadowcolor=65280,shadowdir=3,shadowsize=5}"},
        {{"96"},
         {{"shadowcolor", "7"},
          {"shadowsize", "2"},
          {"shadowdir", "6"},
          {"bordercolor", "9"},
          {"bordersize", "0"}},
         "96 {bordercolor=9,bordersize=1,shadowcolor=7,shadowdir=6,shadowsize=2}"},
    };
    // Joins GetFontStyle's two results into one string, leaving out a nil table, so a style
    // without shadow or border reads as the bare number. The fields come out sorted by key, which
    // makes the text comparable.
    e.add_command("both", [](qmVmState *L) {
        const int n = vm_get_top(L);
        std::string s = textlib_test::value_text(L, 1);
        if (n > 1 && vm_type(L, 2) != QM_TNIL) s += " " + textlib_test::value_text(L, 2);
        vm_push_bytes(L, s.data(), s.size());
        return 1;
    });
    for (const Step &st : steps) {
        ASSERT_EQ(code("SetFontStyle", st.args, st.table), 0) << st.expect;
        // The counts in CALL are one higher than the real ones: no arguments and two results here.
        // The results land in r0 and r1 and are copied behind r2 as the arguments of "both".
        const qmh::Result r = e.run(R"(
.function main
    GLOBAL_GET r0, "getfontstyle"
    CALL r0, 1, 3
    GLOBAL_GET r2, "both"
    COPY r3, r0
    COPY r4, r1
    CALL r2, 3, 2
    RETURN r2, 2, 0
.end
)");
        ASSERT_TRUE(r.ok()) << r;
        EXPECT_EQ(r.values[0].s, st.expect);
    }
}

TEST_F(TextOutput, ColoursOfFontAndBullets) {
    // The font colour must be set first: it overwrites the bullet colour, whereas the later
    // SetBulletColor leaves the font colour alone.
    ASSERT_EQ(code("SetFontColor", {"0x80FF0000"}), 0);
    EXPECT_EQ(uint32_t(number("GetFontColor")), 0x80FF0000u);
    EXPECT_EQ(uint32_t(number("GetBulletColor")), 0x80FF0000u) << "the font colour sets the bullets' too";
    ASSERT_EQ(code("SetBulletColor", {"0x00FF00"}), 0);
    EXPECT_EQ(number("GetBulletColor"), 0x00FF00);
    EXPECT_EQ(uint32_t(number("GetFontColor")), 0x80FF0000u);
}

TEST_F(TextOutput, CursorMarginsAndTabStops) {
    // Each special coordinate is paired with a plain 0 on the other axis, so the error can only
    // come from the one under test.
    for (const char *x : {"-100000", "-90000", "-80000"})
        EXPECT_EQ(code("Locate", {x, "0"}), ERR_NOCOORDCST) << x;
    for (const char *y : {"-100000", "-70000", "-60000"})
        EXPECT_EQ(code("Locate", {"0", y}), ERR_NOCOORDCST) << y;
    ASSERT_EQ(code("SetMargins", {"10", "60"}), 0);
    // Setting the margins also moves the cursor to the new left margin, here from 0 to 10.
    EXPECT_EQ(d->cursor_x, 10);
    EXPECT_EQ(d->cursor_y, 0);
    ASSERT_EQ(code("Locate", {"30", "40"}), 0);
    EXPECT_EQ(d->cursor_x, 30);
    EXPECT_EQ(d->cursor_y, 40);
    ASSERT_EQ(code("Locate", {"70", "5"}), 0);
    EXPECT_EQ(d->cursor_x, 10) << "past the right margin: the left margin";
    ASSERT_EQ(code("Locate", {"3", "5"}), 0);
    EXPECT_EQ(d->cursor_x, 10);

    // clamped to the display unless asked not to; left must stay below right
    ASSERT_EQ(code("SetMargins", {"-5", "500"}), 0);
    // The display is 100 pixels wide, so the clamped range is 0 to 99. The third argument of the
    // next call switches the clamping off and both values are stored as given.
    EXPECT_EQ(d->left_margin, 0);
    EXPECT_EQ(d->right_margin, 99);
    ASSERT_EQ(code("SetMargins", {"-5", "500", "1"}), 0);
    EXPECT_EQ(d->left_margin, -5);
    EXPECT_EQ(d->right_margin, 500);
    EXPECT_EQ(code("SetMargins", {"50", "50"}), ERR_WRONGUSAGE);
    EXPECT_EQ(code("SetMargins", {"150", "200"}), ERR_WRONGUSAGE) << "200 becomes 99";

    // Stops may arrive in any order and over several calls; the list is kept ascending, so 75
    // lands between 50 and 100.
    ASSERT_EQ(code("AddTab", {"100", "50"}), 0);
    ASSERT_EQ(code("AddTab", {"75"}), 0);
    EXPECT_EQ(std::vector<int>(d->tab_stops, d->tab_stops + d->tab_count), (std::vector<int>{50, 75, 100}));
    EXPECT_EQ(code("AddTab", {"-1"}), ERR_NEGCOORDS);
    ASSERT_EQ(code("ResetTabs", {}), 0);
    EXPECT_EQ(d->tab_count, 0);
    // Fills the list with its 32 stops from 320 down to 10, so each new one has to go in at the
    // front. A further stop is refused and the list stays as it was: 5 would otherwise have become
    // the first entry.
    for (int i = 0; i < 32; i++)
        ASSERT_EQ(code("AddTab", {std::to_string(320 - i * 10)}), 0) << i;
    EXPECT_EQ(code("AddTab", {"5"}), ERR_INTERNAL);
    EXPECT_EQ(d->tab_count, 32);
    EXPECT_EQ(d->tab_stops[0], 10);
    EXPECT_EQ(d->tab_stops[31], 320);
}

TEST_F(TextOutput, PrintJoinsTheConvertedValuesWithSpaces) {
    ASSERT_EQ(code("SetFontColor", {"0xFF0000"}), 0);
    ASSERT_EQ(code("Print", {"1", "\"a\"", "nil"}), 0);
    expect_topaz_text(*this, "1 a Nil", 0xFF0000);
    // Seven characters of 8 pixels: "1 a Nil" ends at 56, and the next output would go on from
    // there.
    EXPECT_EQ(d->cursor_x, 56);
    EXPECT_EQ(d->cursor_y, 0);
    // NPrint ends the line: the cursor goes to the left margin one line down
    ASSERT_EQ(code("NPrint", {"\"x\""}), 0);
    EXPECT_EQ(d->cursor_x, 0);
    EXPECT_EQ(d->cursor_y, 8);
}

TEST_F(TextOutput, PrintGoesOnAtTheNextLineWhenTheMarginIsReached) {
    for (int layers : {0, 1}) {
        // The same wrapping has to come out whether the text is drawn at once or goes into layers.
        d->layers_on = layers;
        d->cursor_x = d->cursor_y = 0;
        // twelve characters fit in 100 pixels; the thirteenth starts the next line
        for (int i = 0; i < 30; i++)
            ASSERT_EQ(code("Print", {"\"p\""}), 0) << i;
        // Twelve characters take 96 pixels and a thirteenth would need 104. Thirty prints thus
        // fill two lines and leave six characters on the third, at y = 2 * 8.
        EXPECT_EQ(d->cursor_x, 6 * 8);
        EXPECT_EQ(d->cursor_y, 16);
        layers_free_all(nullptr, &pic, 0, 0);
    }
}

TEST_F(TextOutput, PrintTakesAConvertedTextOfAnyLength) {
    select_brush(100, 10);
    e.add_command("longvalue", long_value);
    const qmh::Result r = e.run(R"(
.function main
    GLOBAL_GET r0, "print"
    GLOBAL_GET r1, "longvalue"
    CALL r1, 1, 2
    CALL r0, 2, 1
    RETURN r0, 1, 0
.end
)");
    ASSERT_TRUE(r.ok()) << r;
    expect_topaz_text(*this, "ZZZZZ", 0xFFFFFF);
    // The tags take up no width, so only the five visible letters move the cursor.
    EXPECT_EQ(d->cursor_x, 40);
}

// A word wider than the largest image keeps its own line under word wrap and is cut at the wrap
// width, with layers and without.
TEST_F(TextOutput, AWordWiderThanTheLargestImageIsCutAtTheWrapWidth) {
    // At 8 pixels a character this word is 40,000 pixels wide, and the 4,200 letters built next
    // come to 33,600.
    const std::string xs = "\"" + std::string(5000, 'x') + "\"";
    std::string abs = "\"";
    for (int i = 0; i < 2100; i++)
        abs += "ab";
    abs += "\"";
    for (int layers : {0, 1}) {
        d->layers_on = layers;
        d->cursor_x = d->cursor_y = 0;
        EXPECT_EQ(code("Print", {xs}), 0) << layers;
        EXPECT_EQ(code("NPrint", {abs}), 0) << layers;
        EXPECT_EQ(code("TextOut", {"0", "0", xs}, {{"wordwrap", "400"}}), 0) << layers;
        layers_free_all(nullptr, &pic, 0, 0);
    }
    d->layers_on = 0;
    ASSERT_EQ(code("CreateTextObject", {"1", xs, "-90000", "400"}), 0);
    qmTextObject *t = nullptr;
    const qmidinfo id{1, nullptr};
    ASSERT_EQ(find_text_object(e.state(), &id, 0, &t), 0);
    EXPECT_EQ(t->width, 400);
    // One line of 8 pixels and the row under it: the word was cut at 400 and not continued on
    // further lines.
    EXPECT_EQ(t->height, 9);
}

TEST_F(TextOutput, TextOutRefusesBadOptionsBeforeDrawing) {
    // A fresh black brush is the evidence for the check further down that no refused call has
    // drawn anything.
    select_brush(40, 10);
    struct Case {
        Options table;
        int code;
    };
    const Case cases[] = {
        {{{"tabs", "3"}}, ERR_TABEXPECTED3},       {{{"wraptable", "\"x\""}}, ERR_TABEXPECTED3},
        {{{"listbullet", "1"}}, ERR_TABEXPECTED3}, {{{"frame", "0"}}, ERR_ANIMFRAME},
        {{{"encoding", "2"}}, ERR_WRONGUSAGE},     {{{"deflistindent", "-1"}}, ERR_WRONGUSAGE},
    };
    for (const Case &c : cases)
        EXPECT_EQ(code("TextOut", {"0", "0", "\"ab\""}, c.table), c.code) << c.table[0].first;
    // tables whose entries are no numbers name their key
    for (const char *key : {"tabs", "wraptable", "listindent"}) {
        // The script nests two tables: r4 holds the options and r5 is the value under the key,
        // with the string "x" as its entry 0.
        const std::string s = std::string(".function main\nGLOBAL_GET r0, \"textout\"\nLOADNUM r1, 0, 0\n"
                                          "LOADNUM r2, 0, 0\nLOADCONST r3, \"ab\"\nTABLE_NEW r4, 0, 0\n"
                                          "TABLE_NEW r5, 0, 0\nINDEX_SET r5, 0, \"x\"\nINDEX_SET r4, \"") +
                              key + "\", r5\nCALL r0, 5, 1\nRETURN r0, 1, 0\n.end\n";
        const qmh::Result r = e.run(s);
        // An error sets the flag that ends the script. The fixture's code() clears it after each
        // command, but a direct run has to do so itself.
        event_set_end_flag(0);
        EXPECT_EQ(r.code, ERR_NUMTABLEARG) << key;
        EXPECT_EQ(r.message, key);
    }
    // 32 tab positions are one too many
    std::string s = ".function main\nGLOBAL_GET r0, \"textout\"\nLOADNUM r1, 0, 0\nLOADNUM r2, 0, 0\n"
                    "LOADCONST r3, \"ab\"\nTABLE_NEW r4, 0, 0\nTABLE_NEW r5, 0, 0\n";
    for (int i = 0; i < 32; i++)
        s += "INDEX_SET r5, " + std::to_string(i) + ", " + std::to_string(i * 8) + "\n";
    s += "INDEX_SET r4, \"tabs\", r5\nCALL r0, 5, 1\nRETURN r0, 1, 0\n.end\n";
    EXPECT_EQ(e.run(s).code, ERR_INTERNAL);
    event_set_end_flag(0);
    EXPECT_EQ(rgb_of(brush(1)), std::vector<uint32_t>(400, 0u)) << "nothing was drawn";

    ASSERT_EQ(code("TextOut", {"8", "1", "\"ab\""}, {{"color", "0x00FF00"}}), 0);
    expect_topaz_text(*this, "ab", 0x00FF00, 8, 1);
}

TEST_F(TextOutput, TextObjectsAreCreatedCopiedAndFreed) {
    ASSERT_EQ(code("CreateTextObject", {"1", "\"Hi\""}), 0);
    ASSERT_NE(text_object_list, nullptr);
    EXPECT_EQ(text_object_list->width, 16);
    EXPECT_GE(text_object_list->height, 8);
    EXPECT_EQ(code("CopyTextObject", {"1", "1"}), ERR_WRONGUSAGE);
    ASSERT_EQ(code("CopyTextObject", {"1", "2"}), 0);
    // With nil as the new id the command picks the identity itself and returns it as a light
    // userdata handle.
    const qmh::Result r = command("CopyTextObject", {"2", "nil"});
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(r.values[0].type, QM_TLIGHTUSERDATA);
    EXPECT_EQ(code("CopyTextObject", {"9", "3"}), ERR_FINDTEXTOBJECT);
    ASSERT_EQ(code("ScaleTextObject", {"2", "32", "16"}), 0);
    // Object 1 still heads the list and its copy follows, so next is object 2; scaling it must not
    // need a new entry.
    EXPECT_EQ(text_object_list->next->width, 32);
    ASSERT_EQ(code("FreeTextObject", {"2"}), 0);
    EXPECT_EQ(code("FreeTextObject", {"2"}), ERR_FINDTEXTOBJECT);
    EXPECT_EQ(code("CreateTextObject", {"4", "\"x\"", "-90000", "0", "3"}), ERR_WRONGUSAGE);
    EXPECT_EQ(code("CreateTextObject", {"4", "\"x\""}, {{"encoding", "7"}}), ERR_WRONGUSAGE);

    // shown without layers: drawn at once, the text's pixels in the font colour
    select_brush(40, 10);
    ASSERT_EQ(code("DisplayTextObject", {"1", "0", "0"}), 0);
    expect_topaz_text(*this, "Hi", 0xFFFFFF);
}

TEST_F(TextOutput, ConstantsOfTheLibrary) {
    // A null text marks a numeric constant; for the string constants the number is not looked at.
    struct Constant {
        const char *name;
        double number;
        const char *text;
    };
    const Constant table[] = {
        {"edge", 64, nullptr},
        {"hexnumerical", 4, nullptr},
        {"shdwnorthwest", 7, nullptr},
        {"sans", 0, ":::default_sans"},
        {"bitmap_default", 0, ":::default_bitmap"},
        {"monospace", 0, ":::default_mono"},
        {"fontengine_inbuilt", 4, nullptr},
        {"fontweight_extrablack", 215, nullptr},
        {"fontslant_oblique", 110, nullptr},
        {"encoding_amiga", 2, nullptr},
        {"bullet_hollowcircle", 23, nullptr},
        {"framemode_single", 1, nullptr},
        {"fonttype_vector", 2, nullptr},
        {"charmap_appleroman", 12, nullptr},
    };
    for (const Constant &c : table) {
        const char *text = nullptr;
        // Both results are reset for each constant, so a value left from the one before cannot
        // pass the check.
        double num = -1;
        ASSERT_TRUE(find_constant(e.state(), c.name, &text, &num)) << c.name;
        if (c.text) {
            ASSERT_NE(text, nullptr) << c.name;
            EXPECT_STREQ(text, c.text);
        } else {
            EXPECT_EQ(text, nullptr) << c.name;
            EXPECT_EQ(num, c.number) << c.name;
        }
    }
}

} // namespace
