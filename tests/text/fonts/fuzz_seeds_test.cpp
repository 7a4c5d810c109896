// Writes the seed corpora of the font fuzz targets when QM_WRITE_FONT_SEEDS names the corpus folder
// (see fuzz/corpus/README.md); skipped otherwise.
#include "fonts_fixture.h"

using namespace fonts_test;

TEST(FontSeeds, WriteFuzzSeeds) {
    const char *root = std::getenv("QM_WRITE_FONT_SEEDS");
    if (!root) GTEST_SKIP() << "set QM_WRITE_FONT_SEEDS=<corpus folder> to write the seeds";
    const std::string dir = root;
    auto seed = [&](const std::string &name, const std::string &data) { write_file(dir + "/" + name, data); };
    auto header = [](uint32_t flags) {
        std::string s;
        put32(s, flags);
        return s;
    };

    // font_bitmap: 0 and a font file, or a size and a contents file
    AmigaFont spaced = sample_font();
    spaced.spacing = {4, 5, 6, 7, 8, 9};
    spaced.kerning = {0, -1, 1, 0, 2, -2};
    spaced.flags = 0x20;
    AmigaFont colour = sample_font();
    colour.style = 0x40, colour.depth = 2, colour.plane_pick = 3, colour.colours = {0, 0xF00, 0x0F0, 0x00F};
    colour.planes = {std::vector<uint8_t>(25, 0x5A), std::vector<uint8_t>(25, 0xC3)};
    AmigaFont reversed = sample_font();
    reversed.lo = 70;
    seed("font_bitmap/plain", std::string(1, '\0') + amiga_font_file(sample_font()));
    seed("font_bitmap/spaced", std::string(1, '\0') + amiga_font_file(spaced));
    seed("font_bitmap/colour", std::string(1, '\0') + amiga_font_file(colour));
    seed("font_bitmap/reversed", std::string(1, '\0') + amiga_font_file(reversed));
    AmigaFont backwards = sample_font(); // a damaged spacing table: the pen steps back
    backwards.spacing = {-20, -20, -9, -1, -7, -20};
    seed("font_bitmap/backwards", std::string(1, '\0') + amiga_font_file(backwards));
    seed("font_bitmap/contents", "\x08" + amiga_contents({{"::incomplete", 8},
                                                          {"::linkedfont300:500*tiny", 8},
                                                          {":::chunk10:20*own/8?path", 9},
                                                          {"tiny/8", 8},
                                                          {std::string(256, 'n'), 8}}));
    seed("font_bitmap/contents_short", "\x0B" + amiga_contents({{"a/11", 11}, {"b/11", 11}}).substr(0, 200));

    // font_sfnt: 0 ".ttf", 1 ".ttc", 2 ".dfont", 3 ".font", then the file
    const std::string f = sfnt_named("F", "Bold Italic"),
                      g = sfnt_with_names({{1, 0, 0, 1, "G"}, {0, 3, 7, 2, "Regular"}});
    seed("font_sfnt/face", std::string(1, '\0') + f);
    seed("font_sfnt/german",
         std::string(1, '\0') + sfnt_with_names({{3, 1, 0x0407, 1, "D"}, {3, 1, 0x0409, 1, "E"}}));
    seed("font_sfnt/collection", "\x01" + collection({f, g}));
    const std::vector<NameRecord> japanese(300, {3, 1, 0x0411, 1, ""});
    seed("font_sfnt/listed_again",
         "\x01" + first_member_listed(collection({sfnt_with_names(japanese), f}), 40));
    seed("font_sfnt/dfont", "\x02" + dfont({f, g}));
    seed("font_sfnt/contents", "\x03" + amiga_contents({{"x/8", 8}, {"x/11", 11}, {"x/8b", 8}}));

    // font_linked: the chunk, its header first
    std::string skip = header(6);
    put32(skip, 3);
    seed("font_linked/scalable", header(2) + f);
    seed("font_linked/skipped", skip + "abc" + f);
    // the fuzzer puts 8 bytes before the chunk: the font file follows the header and one entry
    const std::string file = amiga_font_file(sample_font());
    const std::string entry =
        "::linkedfont" + std::to_string(8 + 4 + 264) + ":" + std::to_string(file.size()) + "*tiny";
    seed("font_linked/bitmap", header(0) + amiga_contents({{entry, 8}}) + file);
    std::string long_header = header(6);
    put32(long_header, 1000);
    seed("font_linked/long_header", long_header);
    seed("font_linked/utf8", "\xC3\xA9\xE2\x82\xAC\x80");
}
