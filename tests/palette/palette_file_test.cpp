// The palette file byte for byte against bytes built here from the file's table, the round trip, the
// palettes of GIF and PNG pictures, and the load and save errors.
#include <fstream>
#include <iterator>

#include "palette/palette_fixture.h"

namespace palette_test {
namespace {

struct FileBuilder {
    std::vector<uint8_t> b;
    void id(const char *s) { b.insert(b.end(), s, s + 4); }
    void u32(uint32_t v) {
        for (int s = 24; s >= 0; s -= 8)
            b.push_back(uint8_t(v >> s));
    }
    void u16(unsigned v) {
        b.push_back(uint8_t(v >> 8));
        b.push_back(uint8_t(v));
    }
    void u8(unsigned v) { b.push_back(uint8_t(v)); }
};

// The file as the table lays it out: d planes, colours, transparent pen (-1 none), ranges.
std::vector<uint8_t> expected_file(int d, const std::vector<uint32_t> &colours, int tpen,
                                   const std::vector<qmCycleRange> &ranges) {
    const uint32_t n = 1u << d, k = uint32_t(ranges.size());
    FileBuilder f;
    f.id("FORM");
    f.u32(40 + 3 * n + 16 * k);
    f.id("ILBM");
    f.id("BMHD");
    f.u32(20);
    for (int i = 0; i < 4; i++)
        f.u16(0);
    f.u8(unsigned(d));
    f.u8(tpen != -1 ? 2 : 0);
    f.u8(0);
    f.u8(0);
    f.u16(tpen != -1 ? unsigned(tpen) : 0);
    f.u8(0);
    f.u8(0);
    f.u16(0);
    f.u16(0);
    f.id("CMAP");
    f.u32(3 * n);
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t c = i < colours.size() ? colours[i] : 0;
        f.u8(c >> 16 & 255), f.u8(c >> 8 & 255), f.u8(c & 255);
    }
    for (const qmCycleRange &r : ranges) {
        f.id("CRNG");
        f.u32(8);
        f.u16(0);
        f.u16(r.rate);
        f.u16(r.flags);
        f.u8(r.low);
        f.u8(r.high);
    }
    return f.b;
}

std::vector<uint8_t> read_all(const std::string &file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_all(const std::string &file, const std::vector<uint8_t> &bytes) {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

using PaletteFile = PaletteLib;

TEST_F(PaletteFile, BytesOfTheTwoTableCases) {
    PaletteTempDir dir;
    // depth 1, black and white, no pen, no cycles
    ASSERT_EQ(code("CreatePalette", {N(1), L({N(0x000000), N(0xFFFFFF)}), T({{"depth", N(1)}})}), 0);
    ASSERT_EQ(code("SavePalette", {N(1), S(dir.file("mono.iff"))}), 0);
    const std::vector<uint8_t> mono = read_all(dir.file("mono.iff"));
    ASSERT_EQ(mono.size(), 54u);
    EXPECT_EQ(mono, expected_file(1, {0x000000, 0xFFFFFF}, -1, {}));
    EXPECT_EQ(mono[7], 46);
    EXPECT_EQ(mono[29], 0);
    EXPECT_EQ(mono[47], 6);

    // depth 8, transparent pen 255, two ranges
    std::vector<PalArg> colours;
    std::vector<uint32_t> want;
    for (int i = 0; i < 256; i++) {
        want.push_back(uint32_t(i) * 0x010305u & 0xFFFFFF);
        colours.push_back(N(0x7F000000 | want.back())); // the top byte is never written
    }
    ASSERT_EQ(code("CreatePalette",
                   {N(2), L(colours),
                    T({{"transparentpen", N(255)},
                       {"cycle",
                        L({T({{"rate", N(4000)}, {"low", N(2)}, {"high", N(9)}}),
                           T({{"rate", N(16384)}, {"reverse", N(1)}, {"low", N(20)}, {"high", N(40)}})})}})}),
              0);
    ASSERT_EQ(code("SavePalette", {N(2), S(dir.file("deep.iff"))}), 0);
    const std::vector<uint8_t> deep = read_all(dir.file("deep.iff"));
    ASSERT_EQ(deep.size(), 848u);
    EXPECT_EQ(deep, expected_file(8, want, 255, {{4000, 1, 2, 9}, {16384, 3, 20, 40}}));
    EXPECT_EQ((deep[4] << 24 | deep[5] << 16 | deep[6] << 8 | deep[7]), 840);
    EXPECT_EQ(deep[29], 2);
    EXPECT_EQ(deep[32], 0x00);
    EXPECT_EQ(deep[33], 0xFF);
    EXPECT_EQ(std::string(deep.begin() + 816, deep.begin() + 820), "CRNG");
    EXPECT_EQ(std::string(deep.begin() + 832, deep.begin() + 836), "CRNG");

    // and back: colours (top bytes 0), depth, pen and ranges
    ASSERT_EQ(code("LoadPalette", {N(3), S(dir.file("deep.iff"))}), 0);
    for (int round = 0; round < 2; round++) {
        const int id = round ? 4 : 3;
        qmPalette *p = palette(id);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->depth, 8);
        EXPECT_EQ(p->transparent_pen, 255);
        EXPECT_EQ(std::vector<uint32_t>(p->colours, p->colours + 256), want);
        ASSERT_EQ(p->cycle_count, 2);
        EXPECT_EQ(std::memcmp(p->cycle_ranges, palette(2)->cycle_ranges, 12), 0);
        // the copy keeps the loader
        if (!round) {
            ASSERT_EQ(code("CopyPalette", {N(3), N(4)}), 0);
        }
        EXPECT_EQ(p->loader, palette(3)->loader);
    }
    ASSERT_EQ(code("LoadPalette", {N(5), S(dir.file("mono.iff"))}), 0);
    EXPECT_EQ(palette(5)->depth, 1);
    EXPECT_EQ(palette(5)->transparent_pen, -1);
    EXPECT_EQ(palette(5)->cycle_count, 0);
    EXPECT_EQ(palette(5)->colours[1], 0xFFFFFFu);
}

// A 2 x 1 GIF with a 16-entry colour table (pens 1 and 2 in the picture).
std::vector<uint8_t> gif16(const std::vector<uint32_t> &colours) {
    std::vector<uint8_t> b = {'G', 'I', 'F', '8', '9', 'a', 2, 0, 1, 0, 0xF3, 0, 0};
    for (uint32_t c : colours)
        b.insert(b.end(), {uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)});
    // image descriptor, LZW minimum code size 4, codes clear, 1, 2, end in 5 bits each
    b.insert(b.end(), {0x2C, 0, 0, 0, 0, 2, 0, 1, 0, 0, 4, 3, 0x30, 0x88, 0x08, 0, 0x3B});
    return b;
}

TEST_F(PaletteFile, PalettesOfGifAndPngPictures) {
    PaletteTempDir dir;
    std::vector<uint32_t> colours;
    for (uint32_t i = 0; i < 16; i++)
        colours.push_back(0x110000u * i + 0x000F00u * (15 - i) + 0x11u);
    write_all(dir.file("sixteen.gif"), gif16(colours));
    const uint8_t pens[4] = {0, 5, 10, 15};
    qmPngWriteJob job = {};
    const std::string png = dir.file("sixteen.png");
    job.file = png.c_str();
    job.pens = pens;
    job.pen_bytes_per_row = 4;
    job.palette = colours.data();
    job.transparent_pen = -1;
    job.width = 4, job.height = 1, job.depth = 4;
    png_encode_file(&job);
    ASSERT_EQ(job.result, 0);
    for (const char *name : {"sixteen.gif", "sixteen.png"}) {
        ASSERT_EQ(code("LoadPalette", {N(1), S(dir.file(name))}), 0) << name;
        qmPalette *p = palette(1);
        EXPECT_EQ(p->depth, 4) << name;
        EXPECT_EQ(std::vector<uint32_t>(p->colours, p->colours + 16), colours) << name;
        EXPECT_EQ(p->transparent_pen, -1) << name;
    }
}

TEST_F(PaletteFile, LoadAndSaveErrors) {
    PaletteTempDir dir;
    // a true-colour PNG has no palette
    std::vector<uint32_t> argb(4, 0xFF112233);
    qmPngWriteJob job = {};
    const std::string rgb = dir.file("rgb.png");
    job.file = rgb.c_str();
    job.pixels = argb.data();
    job.pixel_bytes_per_row = 8;
    job.transparent_pen = -1;
    job.width = 2, job.height = 2;
    png_encode_file(&job);
    ASSERT_EQ(job.result, 0);
    Result r = call("LoadPalette", {N(1), S(rgb)});
    EXPECT_EQ(r.code, ERR_NOPALETTE);
    EXPECT_NE(r.message.find("rgb.png"), std::string::npos) << r.message;
    r = call("LoadPalette", {N(1), S(dir.file("missing.iff"))});
    EXPECT_EQ(r.code, ERR_READFILE);
    EXPECT_EQ(palette(1), nullptr);

    ASSERT_EQ(code("CreatePalette", {N(1), N(PALETTE_MONOCHROME)}), 0);
    ASSERT_EQ(chmod(dir.path.c_str(), 0500), 0);
    const std::string locked = dir.file("out.iff");
    r = call("SavePalette", {N(1), S(locked)});
    chmod(dir.path.c_str(), 0700);
    if (geteuid() != 0) { // root writes anywhere
        EXPECT_EQ(r.code, ERR_WRITEFILE);
        EXPECT_NE(r.message.find("out.iff"), std::string::npos) << r.message;
    }
    // a directory nobody can create the file in, not even root: its parent is a plain file
    write_all(dir.file("plain"), {1});
    r = call("SavePalette", {N(1), S(dir.file("plain/out.iff"))});
    EXPECT_EQ(r.code, ERR_WRITEFILE);
    EXPECT_EQ(r.message, dir.file("plain/out.iff"));
    // a full device: the bytes wait in the buffer and the close fails, with the savers' code
    r = call("SavePalette", {N(1), S("/dev/full")});
    EXPECT_EQ(r.code, ERR_CLOSEFILE);
    EXPECT_EQ(code("SavePalette", {N(9), S(dir.file("x"))}), ERR_FINDPALETTE);
}

// The palette-only read of malformed palette files: the reader's codes, never a palette.
TEST_F(PaletteFile, MalformedPaletteFiles) {
    PaletteTempDir dir;
    auto form = [](int planes, int cmap_entries, int crng, bool body) {
        FileBuilder f;
        std::vector<uint8_t> chunks;
        FileBuilder c;
        c.id("BMHD");
        c.u32(20);
        for (int i = 0; i < 4; i++)
            c.u16(0);
        c.u8(unsigned(planes));
        for (int i = 0; i < 11; i++)
            c.u8(0);
        if (cmap_entries >= 0) {
            c.id("CMAP");
            c.u32(3u * unsigned(cmap_entries));
            for (int i = 0; i < 3 * cmap_entries; i++)
                c.u8(unsigned(i));
        }
        for (int i = 0; i < crng; i++) {
            c.id("CRNG");
            c.u32(8);
            c.u32(0);
            c.u32(0x00010203);
        }
        if (body) {
            c.id("BODY");
            c.u32(0);
        }
        f.id("FORM");
        f.u32(uint32_t(c.b.size() + 4));
        f.id("ILBM");
        f.b.insert(f.b.end(), c.b.begin(), c.b.end());
        return f.b;
    };
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        int code;
    } cases[] = {
        {"no colour map, no body", form(4, -1, 0, false), ERR_LOADPICTURE2},
        {"depth 9", form(9, 16, 0, false), ERR_NOPALETTE},
        {"129 ranges", form(4, 16, 129, false), ERR_LOADPICTURE2},
        {"cut in the header", std::vector<uint8_t>{'F', 'O', 'R', 'M', 0, 0}, ERR_LOADPICTURE2},
    };
    for (const Case &c : cases) {
        write_all(dir.file("bad.iff"), c.bytes);
        EXPECT_EQ(code("LoadPalette", {N(1), S(dir.file("bad.iff"))}), c.code) << c.what;
        EXPECT_EQ(palette(1), nullptr) << c.what;
    }
    // depth 0 takes the depth that holds the colours read; 128 ranges are fine
    write_all(dir.file("ok.iff"), form(0, 6, 128, false));
    ASSERT_EQ(code("LoadPalette", {N(1), S(dir.file("ok.iff"))}), 0);
    EXPECT_EQ(palette(1)->depth, 3);
    EXPECT_EQ(palette(1)->cycle_count, 128);
}

// Seeds of fuzz_palette: files that SavePalette wrote, a GIF and a PNG palette, an ILBM with its chunks
// out of order (load road, first byte 0), and colour and cycle tables (create road, first byte odd).
TEST_F(PaletteFile, WriteFuzzSeeds) {
    const char *root = std::getenv("QM_WRITE_PALETTE_SEEDS");
    if (!root) GTEST_SKIP() << "set QM_WRITE_PALETTE_SEEDS=<dir> to write the seeds";
    const std::string dir = root;
    auto seed = [&](const char *name, uint8_t road, const std::vector<uint8_t> &bytes) {
        std::vector<uint8_t> b = {road};
        b.insert(b.end(), bytes.begin(), bytes.end());
        write_all(dir + "/" + name, b);
    };
    PaletteTempDir tmp;
    ASSERT_EQ(code("CreatePalette", {N(1), N(PALETTE_MONOCHROME)}), 0);
    ASSERT_EQ(code("SavePalette", {N(1), S(tmp.file("a"))}), 0);
    seed("saved_depth1", 0, read_all(tmp.file("a")));
    ASSERT_EQ(
        code("CreatePalette", {N(2), N(PALETTE_OCS),
                               T({{"transparentpen", N(31)},
                                  {"cycle", L({T({{"low", N(1)}, {"high", N(7)}, {"rate", N(5000)}}),
                                               T({{"low", N(20)}, {"high", N(31)}, {"reverse", N(1)}})})}})}),
        0);
    ASSERT_EQ(code("SavePalette", {N(2), S(tmp.file("b"))}), 0);
    const std::vector<uint8_t> ocs = read_all(tmp.file("b"));
    seed("saved_depth5_ranges", 0, ocs);
    // the CRNG chunks first, then CMAP, then BMHD
    std::vector<uint8_t> moved(ocs.begin(), ocs.begin() + 12);
    moved.insert(moved.end(), ocs.end() - 32, ocs.end());
    moved.insert(moved.end(), ocs.begin() + 40, ocs.end() - 32);
    moved.insert(moved.end(), ocs.begin() + 12, ocs.begin() + 40);
    seed("reordered", 0, moved);
    std::vector<uint32_t> colours;
    for (uint32_t i = 0; i < 16; i++)
        colours.push_back(0x0F1E2Du * i);
    seed("gif16", 0, gif16(colours));
    const uint8_t pens[4] = {0, 5, 10, 15};
    qmPngWriteJob job = {};
    const std::string png = tmp.file("c.png");
    job.file = png.c_str();
    job.pens = pens;
    job.pen_bytes_per_row = 4;
    job.palette = colours.data();
    job.transparent_pen = 3;
    job.width = 4, job.height = 1, job.depth = 4;
    png_encode_file(&job);
    ASSERT_EQ(job.result, 0);
    seed("png16", 0, read_all(png));
    // create road: bytes 0-2 split, depth and transparent pen, then colours and five-byte ranges
    seed("create_table", 1,
         {9, 0x82, 3, 0, 0, 0, 0xFF, 0, 0, 0, 0xFF, 0, 0x80, 0x10, 0x20, 8, 11, 0, 100, 3});
    seed("create_bad", 1, {6, 0x88, 0, 0xFF, 1, 2, 0xEE, 0, 0, 0, 0, 40, 50, 1, 2, 0});
}

} // namespace
} // namespace palette_test
