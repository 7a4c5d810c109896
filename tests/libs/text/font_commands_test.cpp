// The text library's font commands: opening fonts by name and as font objects, font directories and
// the font list, kerning and character maps, the two default encodings, and measuring.
#include "libs/dos/files.h"
#include "test_util/long_paths.h"
#include "text_lib_fixture.h"

namespace {

using FontCommands = TextLibTest;

TEST_F(FontCommands, DefaultNamesOpenTheBuiltInFacesWhateverTheEngine) {
    // Both engine values have to end at the same face, so kind and opened_by are compared with
    // fixed values rather than with each other. The name found in opened_by is the real face's,
    // not the ":::" alias passed to SetFont.
    for (const char *engine : {"0", "4"}) {
        ASSERT_EQ(code("SetFont", {"\":::default_sans\"", "20"}, {{"engine", engine}}), 0) << engine;
        EXPECT_EQ(number("TextHeight", {"\"anything\""}), 20);
        EXPECT_EQ(text_current_font()->kind, unsigned(FONTKIND_TRUETYPE));
        EXPECT_STREQ(text_current_font()->opened_by, "Bitstream Vera Sans");
    }
    // the built-in bitmap font: 8 pixels to a character and a line
    ASSERT_EQ(code("SetFont", {"\":::default_bitmap\"", "8"}), 0);
    EXPECT_EQ(number("TextWidth", {"\"abc\""}), 24);
    EXPECT_EQ(number("TextWidth", {"\"\""}), 0);
    EXPECT_EQ(number("TextHeight", {"\"abc\""}), 8);
    // Point sizes are refused for the bitmap face. This refusal and the next one both happen while
    // the 8-pixel font is current, so the height of 8 read at the end covers the two of them.
    EXPECT_EQ(code("SetFont", {"\":::default_bitmap\"", "8"}, {{"usepoints", "1"}}), ERR_WRONGUSAGE);
    EXPECT_EQ(code("SetFont", {"\"/no/such/face.ttf\"", "8"}), ERR_FONTPATH2);
    EXPECT_EQ(number("TextHeight", {"\"x\""}), 8) << "a failed open keeps the current font";
}

TEST_F(FontCommands, SetFontAndUseFontResetTheStyle) {
    // A style other than 0 is set before each font change, so the 0 read back afterwards can only
    // come from SetFont or UseFont.
    ASSERT_EQ(code("SetFontStyle", {"2"}), 0);
    ASSERT_EQ(code("SetFont", {"\":::default_bitmap\"", "8"}), 0);
    EXPECT_EQ(number("GetFontStyle"), 0);
    // OpenFont only stores the object under id 1 here. Style 4 is set after it, so that the reset
    // seen below belongs to UseFont and not to OpenFont.
    ASSERT_EQ(code("OpenFont", {"1", "\":::default_mono\"", "12"}), 0);
    ASSERT_EQ(code("SetFontStyle", {"4"}), 0);
    ASSERT_EQ(code("UseFont", {"1"}), 0);
    EXPECT_EQ(number("GetFontStyle"), 0);
    // An empty string still has the font's line height. The answer 12 instead of 8 shows that
    // UseFont also switched away from the bitmap font.
    EXPECT_EQ(number("TextHeight", {"\"\""}), 12);
}

TEST_F(FontCommands, FontObjectsAreReplacedClosedAndLookedUp) {
    // The sizes serve as markers: once id 1 is replaced, a height of 24 means the new serif object
    // and 16 means object 2, which was opened with the same name and size as the replaced one.
    ASSERT_EQ(code("OpenFont", {"1", "\":::default_sans\"", "16"}), 0);
    ASSERT_EQ(code("OpenFont", {"2", "\":::default_sans\"", "16"}), 0);
    ASSERT_EQ(code("OpenFont", {"1", "\":::default_serif\"", "24"}), 0);
    int n = 0;
    for (qmFontObject *f = font_object_list; f; f = f->next)
        n++;
    EXPECT_EQ(n, 2) << "the second OpenFont with id 1 replaced the first object";
    ASSERT_EQ(code("UseFont", {"1"}), 0);
    EXPECT_EQ(number("TextHeight", {"\"\""}), 24);
    // the font the replaced object used stays open for the objects that share it
    ASSERT_EQ(code("UseFont", {"2"}), 0);
    EXPECT_EQ(number("TextHeight", {"\"\""}), 16);
    ASSERT_EQ(code("CloseFont", {"2"}), 0);
    EXPECT_EQ(number("TextHeight", {"\"\""}), 16) << "closing an object leaves the current font";
    // A closed id gives the same error as id 7, which was never opened.
    EXPECT_EQ(code("CloseFont", {"2"}), ERR_FINDFONT2);
    EXPECT_EQ(code("UseFont", {"7"}), ERR_FINDFONT2);
    // With 1 as the first argument the second is looked up as a font id, so the unknown 7 fails
    // and the open 1 succeeds. With 0 the command is accepted without an id.
    EXPECT_EQ(code("FreeGlyphCache", {"1", "7"}), ERR_FINDFONT2);
    EXPECT_EQ(code("FreeGlyphCache", {"1", "1"}), 0);
    EXPECT_EQ(code("FreeGlyphCache", {"0"}), 0);

    // a Nil id hands out the object as its own handle
    const qmh::Result r = command("OpenFont", {"nil", "\":::default_mono\"", "10"});
    ASSERT_TRUE(r.ok()) << r;
    // This stops the test before values[0] is read from an empty result.
    ASSERT_GE(r.values.size(), 1u);
    EXPECT_EQ(r.values[0].type, QM_TLIGHTUSERDATA);
}

TEST_F(FontCommands, AddFontPathKeepsOneEntryAndNamesAMissingDirectory) {
    ASSERT_EQ(code("AddFontPath", {"\"" + path("") + "\""}), 0);
    ASSERT_EQ(code("AddFontPath", {"\"" + path("") + "\""}), 0);
    // The same directory was added twice, so a filled entry 0 followed by a null entry 1 means
    // that the second call added nothing.
    EXPECT_NE(font_path_at(0), nullptr);
    EXPECT_EQ(font_path_at(1), nullptr);
    const qmh::Result r = command("AddFontPath", {"\"" + path("missing") + "\""});
    EXPECT_EQ(r.code, ERR_LOCK2);
    EXPECT_NE(r.message.find("missing"), std::string::npos) << r.message;
}

// Font folders and font files are held whole up to the system's limit: each folder added is scanned,
// each file opens under its own name; a name past every limit is refused naming it.
TEST_F(FontCommands, LongFolderAndFileNamesAreUsedWhole) {
    std::vector<std::string> files;
    for (size_t n : test_util::kLongPathLengths) {
        // Each length gets its own root, so the folder trees do not overlap and each scan finds
        // its own pair of files.
        const std::string root = path("L" + std::to_string(n));
        ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
        const std::string folder = test_util::make_folders(root, n);
        // The two files test different routes: list.ttf carries a family name unique to this
        // length, which only the folder scan can bring into the font list, while v.ttf holds a
        // built-in face that is opened by its full path.
        fonts_test::write_file(folder + "/list.ttf", fonts_test::sfnt_named("Quill" + std::to_string(n), ""));
        fonts_test::write_file(folder + "/v.ttf", fonts_test::builtin_face(0));
        ASSERT_EQ(code("AddFontPath", {"\"" + folder + "\""}), 0) << n;
        files.push_back(folder + "/v.ttf");
    }
    const std::string list = dumped("GetAvailableFonts", {});
    for (size_t n : test_util::kLongPathLengths)
        EXPECT_NE(list.find("family=\"Quill" + std::to_string(n) + "\""), std::string::npos) << n;
    for (const std::string &file : files) {
        ASSERT_EQ(code("SetFont", {"\"" + file + "\"", "20"}, {{"engine", "4"}}), 0) << file.size();
        EXPECT_EQ(text_current_font()->kind, unsigned(FONTKIND_TRUETYPE));
        // Comparing the whole path would expose a name cut on its way into the font, even if the
        // open itself had succeeded.
        EXPECT_EQ(std::string(text_current_font()->opened_by), file);
    }
    // The name is FONT_NAME_SIZE + 5 characters long: the slash, the run of p and the four
    // characters of ".ttf".
    const std::string past = "/" + std::string(FONT_NAME_SIZE, 'p') + ".ttf";
    const qmh::Result r = command("SetFont", {"\"" + past + "\"", "20"}, {{"engine", "4"}});
    EXPECT_EQ(r.code, ERR_OPENFONT);
    // The fixed text "Cannot open font " is 17 characters, which leaves 13 of the 30 compared for
    // the start of the path. The rest of the message is left unchecked.
    EXPECT_EQ(r.message.substr(0, 30), "Cannot open font " + past.substr(0, 13));
}

TEST_F(FontCommands, AvailableFontsListAnAddedFaceAndABitmapFontsSizes) {
    fonts_test::write_file(path("quill.ttf"), fonts_test::sfnt_named("Quillface", "Bold"));
    // The contents file names sizes 5 and 9, but only tiny/5 is written. The list is still
    // expected to show both, so the sizes must come from the contents file and not from the size
    // files present.
    fonts_test::write_file(path("tiny.font"), fonts_test::amiga_contents({{"tiny/5", 5}, {"tiny/9", 9}}));
    fonts_test::write_file(path("tiny/5"), fonts_test::amiga_font_file(fonts_test::sample_font()));
    ASSERT_EQ(code("AddFontPath", {"\"" + path("") + "\""}), 0);
    const std::string list = dumped("GetAvailableFonts", {});
    EXPECT_NE(
        list.find("{bitmap=0,family=\"Quillface\",name=\"Quillface Bold\",sizes={},slant=0,weight=200}"),
        std::string::npos)
        << list;
    EXPECT_NE(list.find("family=\"tiny\""), std::string::npos) << list;
    EXPECT_NE(list.find("bitmap=1,family=\"tiny\",name=\"tiny\",sizes={0=5,1=9}"), std::string::npos) << list;
    EXPECT_EQ(font_list_first(), nullptr) << "the list is freed after the answer";
}

TEST_F(FontCommands, MeasuringTablesFollowTheStyle) {
    ASSERT_EQ(code("SetFont", {"\":::default_bitmap\"", "8"}), 0);
    // The extent of an empty string is zero in every field, height included, whereas TextHeight
    // gives the line height for an empty string.
    EXPECT_EQ(dumped("TextExtent", {"\"\""}), "{height=0,maxx=0,maxy=0,minx=0,miny=0,width=0}");
    const std::string plain = dumped("TextExtent", {"\"ab\""});
    EXPECT_NE(plain.find("width=16"), std::string::npos) << plain;
    EXPECT_NE(plain.find("height=8"), std::string::npos) << plain;
    // a shadow of 3 to the south-east widens the box right and down by 3
    ASSERT_EQ(code("SetFontStyle", {"32", "0", "3", "3"}), 0);
    const std::string shadowed = dumped("TextExtent", {"\"ab\""});
    // Reads the integer behind the first "key=" in the dumped table; stoi stops at the comma or
    // brace that follows. A key that is absent gives -999.
    auto field = [](const std::string &t, const std::string &key) {
        const size_t at = t.find(key + "=");
        return at == std::string::npos ? -999 : std::stoi(t.substr(at + key.size() + 1));
    };
    EXPECT_EQ(field(shadowed, "maxx"), field(plain, "maxx") + 3);
    EXPECT_EQ(field(shadowed, "maxy"), field(plain, "maxy") + 3);
    EXPECT_EQ(field(shadowed, "minx"), field(plain, "minx"));
    // The shadow enlarges only the ink box. The width stays at two cells of 8 pixels, 16, so text
    // placed after this one would not move.
    EXPECT_EQ(field(shadowed, "width"), 16);
    EXPECT_EQ(code("TextWidth", {"\"a\"", "2"}), ERR_WRONGUSAGE);
    EXPECT_EQ(code("TextExtent", {"\"a\"", "5"}), ERR_WRONGUSAGE);
}

// measure_text_run's bold column: "ink right + 1" only when the engine does not draw bold itself and
// ANTIALIAS is off ("topaz": three 8-pixel cells, ink right 23).
TEST_F(FontCommands, BoldWidensTheInkOnlyWithoutAntiAliasing) {
    ASSERT_EQ(code("SetFont", {"\":::default_bitmap\"", "8"}), 0);
    // Three 8-pixel cells cover columns 0 to 23, so the plain maxx is 23. Style 2 adds one column
    // and gives 24; 2 | 16 is 18, where the added column is gone and maxx is 23 again.
    struct Case {
        int style, maxx;
    } cases[] = {{1, 23}, {2, 24}, {2 | 16, 23}, {16, 23}};
    for (const Case &c : cases) {
        // Style 1 is set between the cases so that each starts from the same state instead of from
        // the bits of the case before.
        ASSERT_EQ(code("SetFontStyle", {"1"}), 0);
        ASSERT_EQ(code("SetFontStyle", {std::to_string(c.style)}), 0);
        const std::string e = dumped("TextExtent", {"\"abc\""});
        // The comma belongs to the searched text, so "maxx=24," cannot match a longer number such
        // as 240.
        EXPECT_NE(e.find("maxx=" + std::to_string(c.maxx) + ","), std::string::npos) << c.style << ": " << e;
        EXPECT_NE(e.find("width=24"), std::string::npos) << c.style << ": " << e;
    }
}

// An encoding above 1 is 1055 returned as the command's result: a catching call gets it as its first
// result instead of the error ending the script.
TEST_F(FontCommands, AnEncodingAbove1IsReturnedToCatchingCalls) {
    // The last row shows that createtextobject refuses -1 as well, although SetDefaultEncoding
    // accepts it as "leave unchanged" for its second argument.
    struct Case {
        const char *command;
        std::vector<std::string> args;
    } cases[] = {
        {"textwidth", {"\"a\"", "2"}},
        {"textextent", {"\"a\"", "2"}},
        {"getkerningpair", {"\"A\"", "\"V\"", "2"}},
        {"createtextobject", {"1", "\"a\"", "-90000", "0", "2"}},
        {"createtextobject", {"1", "\"a\"", "-90000", "0", "-1"}},
    };
    for (const Case &c : cases) {
        // Builds a small assembly program: r0 holds the command and the arguments follow from r1.
        // For textwidth with two arguments this loads r1 and r2 and then writes "CALL_CATCH r0, 3,
        // 2", the 3 being the argument count plus one.
        std::string text = ".function main\n    GLOBAL_GET r0, \"" + std::string(c.command) + "\"\n";
        for (size_t i = 0; i < c.args.size(); i++)
            text += "    LOADCONST r" + std::to_string(i + 1) + ", " + c.args[i] + "\n";
        text +=
            "    CALL_CATCH r0, " + std::to_string(c.args.size() + 1) + ", 2\n    RETURN r0, 2, 0\n.end\n";
        const qmh::Result r = e.run(text);
        // The end flag is shared between runs, so it is cleared before the next case starts.
        event_set_end_flag(0);
        // The whole result list is compared, so the error code has to be the only value returned.
        EXPECT_EQ(r.values, std::vector<qmh::Value>{qmh::N(ERR_WRONGUSAGE)}) << c.command << ": " << r;
    }
}

TEST_F(FontCommands, KerningPairsAndCharacterMaps) {
    EXPECT_EQ(number("GetKerningPair", {"\"\"", "\"V\""}), 0);
    EXPECT_EQ(number("GetKerningPair", {"\"A\"", "\"\""}), 0);
    EXPECT_EQ(code("GetKerningPair", {"\"A\"", "\"V\"", "2"}), ERR_WRONGUSAGE);
    ASSERT_EQ(code("SetFont", {"\":::default_sans\"", "40"}), 0);
    EXPECT_LT(number("GetKerningPair", {"\"A\"", "\"V\""}), 0) << "Vera kerns A and V together";
    // long strings are joined within 255 bytes, cut at a character boundary: still no fault
    const std::string wide = "\"" + std::string(200, 'A') + "\"";
    // The doubled backslashes leave the escapes for the script to read. Each pair is one two-byte
    // character, so this string is 200 bytes and the two together are 400. After the 200 bytes of
    // the first, 55 remain up to 255, an odd number that would split a character.
    std::string accents;
    for (int i = 0; i < 100; i++)
        accents += "\\xC3\\xA9";
    EXPECT_EQ(code("GetKerningPair", {wide, "\"" + accents + "\""}), 0);
    // Vera has a Unicode and an Apple Roman map
    const std::string maps = dumped("GetCharMaps", {});
    EXPECT_NE(maps.find("=2"), std::string::npos) << maps;
    EXPECT_NE(maps.find("=12"), std::string::npos) << maps;
    ASSERT_EQ(code("SetFont", {"\":::default_bitmap\"", "8"}), 0);
    // A bitmap font has no character maps, and the command answers with an empty table rather than
    // an error.
    EXPECT_EQ(dumped("GetCharMaps", {}), "{}");
}

TEST_F(FontCommands, DefaultEncodingsAndTheStringSwitch) {
    const qmh::Result start = command("GetDefaultEncoding", {});
    EXPECT_EQ(start.values, (std::vector<qmh::Value>{qmh::N(1), qmh::N(1)}));
    ASSERT_EQ(code("SetDefaultEncoding", {"0"}), 0);
    // With one argument only the first encoding changes; the second keeps its 1.
    EXPECT_EQ(command("GetDefaultEncoding", {}).values, (std::vector<qmh::Value>{qmh::N(0), qmh::N(1)}));
    EXPECT_EQ(code("SetDefaultEncoding", {"1", "0"}), 0);
    EXPECT_EQ(string_default_encoding(), ENCODING_ISO8859_1);
    EXPECT_EQ(dos_io_encoding(), ENCODING_ISO8859_1) << "the dos library reads the same switch";
    // The string encoding is already 0 from the call before, so -1 must neither reset it to its
    // starting value of 1 nor be refused.
    EXPECT_EQ(code("SetDefaultEncoding", {"0", "-1"}), 0);
    EXPECT_EQ(string_default_encoding(), ENCODING_ISO8859_1) << "-1 leaves the string encoding";
    // the text encoding is set before the string encoding is refused
    ASSERT_EQ(code("SetDefaultEncoding", {"1"}), 0);
    // The pair is 1, 0 before this call. The command fails on the 2, yet the next check reads 0,
    // 0: the first argument took effect and is not rolled back.
    EXPECT_EQ(code("SetDefaultEncoding", {"0", "2"}), ERR_WRONGUSAGE);
    EXPECT_EQ(command("GetDefaultEncoding", {}).values, (std::vector<qmh::Value>{qmh::N(0), qmh::N(0)}));
    EXPECT_EQ(code("SetDefaultEncoding", {"2"}), ERR_WRONGUSAGE);
}

} // namespace
