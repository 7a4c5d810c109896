// What the font tests share: fontconfig pinned to copies of the DejaVu faces in a private folder, writers
// of the font files the tests need (Amiga contents and font files, one-plane and colour; SFNT files with
// just a name table; collections; '.dfont' files), and small bitmap helpers.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gfx/bitmap.h"
#include "gfx/blit.h"
#include "text/builtin_faces.h"
#include "text/fonts/font_list.h"
#include "text/fonts/fonts.h"

namespace fonts_test {

namespace fs = std::filesystem;

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
inline void write_file(const std::string &path, const std::string &data) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary).write(data.data(), std::streamsize(data.size()));
}

constexpr const char *DEJAVU = "/usr/share/fonts/truetype/dejavu/";

// A private folder for the process: fontconfig sees only copies of DejaVu Sans (regular and bold) and
// DejaVu Sans Mono, and a copy of DejaVu Serif that a scan-time rule lists as the family "topaz" (so
// that the system engine can answer a name the bitmap fonts also use). Called before fontconfig starts.
inline const std::string &pinned_dir() {
    static const std::string dir = [] {
        char pattern[] = "/tmp/qmfontsXXXXXX";
        const std::string d = mkdtemp(pattern);
        fs::create_directories(d + "/faces");
        for (const char *f :
             {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf", "DejaVuSansMono.ttf", "DejaVuSerif.ttf"})
            fs::copy_file(std::string(DEJAVU) + f, d + "/faces/" + f);
        write_file(
            d + "/fonts.conf",
            "<?xml version=\"1.0\"?><!DOCTYPE fontconfig SYSTEM \"fonts.dtd\"><fontconfig>"
            "<dir>" +
                d + "/faces</dir><cachedir>" + d +
                "/cache</cachedir>"
                "<match target=\"scan\"><test name=\"family\"><string>DejaVu Serif</string></test>"
                "<edit name=\"family\" mode=\"assign\" binding=\"same\"><string>topaz</string></edit></match>"
                "</fontconfig>");
        static const std::string *const removed_at_exit = new std::string(d); // outlives the statics
        std::atexit([] { fs::remove_all(*removed_at_exit); });
        return d;
    }();
    // set at every call: the environment a test case changes is put back when the case ends
    setenv("FONTCONFIG_FILE", (dir + "/fonts.conf").c_str(), 1);
    return dir;
}

// A fresh folder per test, removed afterwards; the font layer starts and ends with each test.
class FontTest : public ::testing::Test {
  protected:
    void SetUp() override {
        pinned_dir();
        char pattern[] = "/tmp/qmfonttestXXXXXX";
        dir = mkdtemp(pattern);
    }
    void TearDown() override {
        font_paths_free();
        font_shutdown();
        fs::remove_all(dir);
    }
    std::string path(const std::string &name) const { return dir + "/" + name; }
    std::string dir;
};

// --- big-endian building ---

inline void put16(std::string &s, int v) {
    s += char(v >> 8 & 255), s += char(v & 255);
}
inline void put32(std::string &s, uint32_t v) {
    put16(s, int(v >> 16)), put16(s, int(v & 0xFFFF));
}
inline void set16(std::string &s, size_t at, int v) {
    s[at] = char(v >> 8 & 255), s[at + 1] = char(v & 255);
}
inline void set32(std::string &s, size_t at, uint32_t v) {
    set16(s, at, int(v >> 16)), set16(s, at + 2, int(v & 0xFFFF));
}
inline uint32_t get32(const std::string &s, size_t at) {
    return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 |
           uint32_t(uint8_t(s[at + 2])) << 8 | uint8_t(s[at + 3]);
}
inline int get16(const std::string &s, size_t at) {
    return uint8_t(s[at]) << 8 | uint8_t(s[at + 1]);
}

// --- Amiga bitmap fonts ---

// A font file's content: glyph rows, location, spacing and kerning tables; a colour font also has its
// planes (each height x modulo bytes) and colours (0x0RGB).
struct AmigaFont {
    int height = 5, baseline = 4, xsize = 6, lo = 63, hi = 67, style = 0, flags = 0;
    int modulo = 5;
    std::vector<uint8_t> rows;  // height x modulo (one-plane fonts)
    std::vector<uint32_t> locs; // hi - lo + 2 entries
    std::vector<int16_t> spacing, kerning;
    int depth = 0, plane_pick = 0;
    std::vector<std::vector<uint8_t>> planes;
    std::vector<uint16_t> colours;
};

// Glyphs "?", "@", "A", "B", "C" and the last one for everything else, each 5 wide at multiples of 6,
// with rows of scattered bits.
inline AmigaFont sample_font() {
    AmigaFont f;
    for (int i = 0; i < 6; i++)
        f.locs.push_back(uint32_t(i * 6) << 16 | 5);
    for (int i = 0; i < f.height * f.modulo; i++)
        f.rows.push_back(uint8_t((i * 37 + 13) * 7));
    return f;
}

// The sample font as a colour font: two planes of scattered bits and the colours black, red, green and
// blue.
inline AmigaFont colour_sample_font() {
    AmigaFont f = sample_font();
    f.style = 0x40;
    f.depth = 2;
    f.plane_pick = 3;
    f.colours = {0x000, 0xF00, 0x0F0, 0x00F};
    f.planes = {std::vector<uint8_t>(25), std::vector<uint8_t>(25)};
    for (int i = 0; i < 25; i++) {
        f.planes[0][size_t(i)] = uint8_t(i * 29 + 3);
        f.planes[1][size_t(i)] = uint8_t(i * 53 + 7);
    }
    return f;
}

// Offsets of the fields a test may spoil.
enum : size_t {
    AF_ID = 50,
    AF_YSIZE = 110,
    AF_LO = 122,
    AF_HI = 123,
    AF_CHARDATA = 124,
    AF_CHARLOC = 130,
    AF_CHARSPACE = 134,
    AF_DEPTH = 144,
    AF_COLORS = 150,
    AF_PLANE0 = 154
};

// The hunk file: tables follow the header from offset 256; pointers count from offset 32.
inline std::string amiga_font_file(const AmigaFont &f) {
    std::string s(256, '\0');
    set16(s, AF_ID, 0x0F80);
    set16(s, AF_YSIZE, f.height);
    s[112] = char(f.style), s[113] = char(f.flags);
    set16(s, 114, f.xsize);
    set16(s, 116, f.baseline);
    s[AF_LO] = char(f.lo), s[AF_HI] = char(f.hi);
    set16(s, 128, f.modulo);
    auto append = [&](const std::string &bytes) {
        const uint32_t pointer = uint32_t(s.size() - 32);
        s += bytes;
        while (s.size() % 4)
            s += '\0';
        return pointer;
    };
    std::string t;
    for (uint32_t l : f.locs)
        put32(t, l);
    set32(s, AF_CHARLOC, append(t));
    if (!f.spacing.empty()) {
        t.clear();
        for (int16_t v : f.spacing)
            put16(t, uint16_t(v));
        set32(s, AF_CHARSPACE, append(t));
    }
    if (!f.kerning.empty()) {
        t.clear();
        for (int16_t v : f.kerning)
            put16(t, uint16_t(v));
        set32(s, 138, append(t));
    }
    if (f.style & 0x40) {
        s[AF_DEPTH] = char(f.depth);
        s[148] = char(f.plane_pick);
        t.clear();
        for (uint16_t c : f.colours)
            put16(t, c);
        const uint32_t table = append(t);
        std::string record;
        put16(record, 0), put16(record, int(f.colours.size())), put32(record, table);
        set32(s, AF_COLORS, append(record));
        for (size_t i = 0; i < f.planes.size(); i++)
            set32(s, AF_PLANE0 + i * 4, append(std::string(f.planes[i].begin(), f.planes[i].end())));
    } else {
        set32(s, AF_CHARDATA, append(std::string(f.rows.begin(), f.rows.end())));
    }
    return s;
}

// A contents file: magic 0x0F00, then one 260-byte entry per {file name, y size}.
inline std::string amiga_contents(const std::vector<std::pair<std::string, int>> &entries,
                                  int magic = 0x0F00) {
    std::string s;
    put16(s, magic);
    put16(s, int(entries.size()));
    for (const auto &[name, size] : entries) {
        std::string e(260, '\0');
        e.replace(0, std::min<size_t>(name.size(), 256), name.substr(0, 256));
        set16(e, 256, size);
        s += e;
    }
    return s;
}

// --- SFNT files ---

struct NameRecord {
    int platform, encoding, language, id;
    std::string text; // for platform 3 written as UTF-16BE of its bytes
};

// An SFNT with only a 'name' table: enough for the font list, which reads nothing else.
inline std::string sfnt_with_names(const std::vector<NameRecord> &records) {
    std::string strings, table;
    put16(table, 0);
    put16(table, int(records.size()));
    put16(table, 6 + int(records.size()) * 12);
    for (const NameRecord &r : records) {
        std::string text;
        for (char c : r.text)
            r.platform == 3 ? (text += '\0', text += c) : text += c;
        put16(table, r.platform), put16(table, r.encoding), put16(table, r.language), put16(table, r.id);
        put16(table, int(text.size())), put16(table, int(strings.size()));
        strings += text;
    }
    table += strings;
    std::string s;
    put32(s, 0x00010000);
    put16(s, 1), put16(s, 16), put16(s, 0), put16(s, 0);
    s += "name";
    put32(s, 0), put32(s, 28), put32(s, uint32_t(table.size()));
    return s + table;
}

// English family and style records, as the Windows platform writes them.
inline std::string sfnt_named(const std::string &family, const std::string &style) {
    return sfnt_with_names({{3, 1, 0x0409, 1, family}, {3, 1, 0x0409, 2, style}});
}

// A collection of whole SFNT faces: each member's table directory points (from the file's start) at
// its tables, copied unchanged.
inline std::string collection(const std::vector<std::string> &faces) {
    std::string s = "ttcf";
    put32(s, 0x00010000);
    put32(s, uint32_t(faces.size()));
    const size_t offsets = s.size();
    s.append(faces.size() * 4, '\0');
    for (size_t f = 0; f < faces.size(); f++) {
        const std::string &face = faces[f];
        const int tables = get16(face, 4);
        const size_t dir_at = s.size();
        set32(s, offsets + f * 4, uint32_t(dir_at));
        s += face.substr(0, 12 + size_t(tables) * 16);
        for (int t = 0; t < tables; t++) {
            const size_t record = 12 + size_t(t) * 16;
            while (s.size() % 4)
                s += '\0';
            set32(s, dir_at + record + 8, uint32_t(s.size()));
            s += face.substr(get32(face, record + 8), get32(face, record + 12));
        }
    }
    return s;
}

// The collection with its first member listed `times` times in all (the others follow once each), as a
// damaged or hostile file may: every offset stays where its data lies, moved by the longer list.
inline std::string first_member_listed(const std::string &ttc, int times) {
    const uint32_t count = get32(ttc, 8), shift = uint32_t(times - 1) * 4;
    std::string s = ttc.substr(0, 8);
    put32(s, count + uint32_t(times - 1));
    for (int i = 1; i < times; i++)
        put32(s, get32(ttc, 12) + shift);
    for (uint32_t m = 0; m < count; m++)
        put32(s, get32(ttc, 12 + m * 4) + shift);
    s += ttc.substr(12 + count * 4);
    for (uint32_t m = 0; m < count; m++) {
        const size_t dir = get32(ttc, 12 + m * 4) + shift;
        for (int t = 0; t < get16(s, dir + 4); t++)
            set32(s, dir + 12 + size_t(t) * 16 + 8, get32(s, dir + 12 + size_t(t) * 16 + 8) + shift);
    }
    return s;
}

// A '.dfont' file as the font list reads it: the resource data from offset 256, one {length, data}
// record per face.
inline std::string dfont(const std::vector<std::string> &faces) {
    std::string s(256, '\0');
    for (const std::string &face : faces) {
        put32(s, uint32_t(face.size()));
        s += face;
    }
    return s;
}

inline std::string builtin_face(int which) {
    size_t size = 0;
    const unsigned char *data = builtin_face_data(which, &size);
    return std::string(reinterpret_cast<const char *>(data), size);
}

// --- bitmaps ---

struct Bitmap {
    qmBitmap *bm = nullptr;
    Bitmap(int kind, int w, int h) {
        if (kind == BMKIND_MASK) bm = alloc_mask(nullptr, w, h, 1, nullptr, 0);
        if (kind == BMKIND_ALPHA) bm = alloc_alpha(w, h, 1, nullptr, 0);
        if (kind == BMKIND_RGB) {
            bm = alloc_bitmap(w, h, 0, nullptr);
            fill_bitmap_rect(bm, 0, 0, w, h, 0);
        }
    }
    ~Bitmap() {
        if (!bm) return;
        if (bm->kind == BMKIND_MASK)
            free_mask(bm);
        else if (bm->kind == BMKIND_ALPHA)
            free_alpha(bm);
        else
            free_bitmap(bm);
    }
    Bitmap(const Bitmap &) = delete;
    Bitmap &operator=(const Bitmap &) = delete;
    // A mask bit (0 or 1), an alpha byte, or an RGB pixel without its top byte.
    uint32_t at(int x, int y) const {
        if (bm->kind == BMKIND_RGB) return read_bitmap_pixel(bm, x, y, 0) & 0xFFFFFF;
        uint8_t *base;
        int bpr;
        void *token = lock_plane(bm, &base, &bpr, 0);
        const uint8_t *row = base + int64_t(y) * bpr;
        const uint32_t v = bm->kind == BMKIND_MASK ? (row[x >> 3] >> (7 - (x & 7))) & 1 : row[x];
        unlock_plane(token);
        return v;
    }
    int width() const { return bm->width; }
    int height() const { return bm->height; }
};

} // namespace fonts_test
