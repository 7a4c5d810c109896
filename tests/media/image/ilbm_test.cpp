// The ILBM/PBM reader on files built here (view modes, body layouts, transparency, cycling ranges,
// malformed files) and on netpbm's, and the writer read back by our reader and by ilbmtoppm.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "codec_test_util.h"
#include "engine/errcodes.h"
#include "gfx/bitmap.h"
#include "media/image/byterun1.h"
#include "media/image/ilbm.h"
#include "os/qmos.h"

using namespace codec_test;

namespace {

constexpr int TRANSPARENCY = IMGREAD_TRANSPARENCY, PALETTE = IMGREAD_PALETTE, COPY = IMGREAD_PALETTE_COPY;

// Builds an IFF file in memory. Chunks land in the file in the order of the chunk() calls, so a
// test sets the order the reader meets them, such as CAMG before BMHD. file() leaves the chunks as
// they are, so one Form can yield its file more than once or under another type.
struct Form {
    Bytes chunks;
    Form &chunk(const char *id, const Bytes &data) {
        chunks.insert(chunks.end(), id, id + 4);
        // The size field holds the length without the pad byte: a CMAP of 3 colours stores 9 but
        // takes up 10 bytes after its header. chunk_of steps over chunks by the same rule.
        put_be32(chunks, uint32_t(data.size()));
        chunks.insert(chunks.end(), data.begin(), data.end());
        if (data.size() & 1) chunks.push_back(0);
        return *this;
    }
    Bytes file(const char *type = "ILBM") const {
        Bytes b{'F', 'O', 'R', 'M'};
        // The FORM size covers the 4-byte type and the chunks but not "FORM" or the size field
        // itself, so the file is 8 bytes longer than the number stored here.
        put_be32(b, uint32_t(chunks.size() + 4));
        b.insert(b.end(), type, type + 4);
        b.insert(b.end(), chunks.begin(), chunks.end());
        return b;
    }
};

// Lays out the 20-byte header. The tests on written files index into the same layout: planes at
// byte 8, masking at 9, compression at 10 and the transparent colour as a big-endian word at 12.
Bytes bmhd(int w, int h, int planes, int masking = 0, int compression = 0, int transparent = 0) {
    Bytes b;
    put_be16(b, w), put_be16(b, h), put_be16(b, 0), put_be16(b, 0);
    b.push_back(uint8_t(planes)), b.push_back(uint8_t(masking)), b.push_back(uint8_t(compression)),
        b.push_back(0);
    put_be16(b, transparent);
    b.push_back(1), b.push_back(1);
    put_be16(b, w), put_be16(b, h);
    return b;
}

// Stores red, green, blue for each colour and drops the top byte of the word, so an entry takes 3
// bytes.
Bytes cmap(const std::vector<uint32_t> &colours) {
    Bytes b;
    for (uint32_t c : colours)
        b.push_back(uint8_t(c >> 16)), b.push_back(uint8_t(c >> 8)), b.push_back(uint8_t(c));
    return b;
}

Bytes be32_bytes(uint32_t v) {
    Bytes b;
    put_be32(b, v);
    return b;
}

// Uncompressed planar rows of the values: bit p of value x in plane p, pixel x at bit 7 - x % 8.
Bytes planar_rows(const std::vector<uint32_t> &values, int w, int h, int planes, bool mask_plane = false) {
    // A plane row is padded to whole 16-bit words: 5 pixels take 2 bytes, 19 pixels take 4. The
    // padding bits stay 0 in the picture planes.
    const int rb = ((w + 15) / 16) * 2;
    Bytes out;
    for (int y = 0; y < h; y++)
        for (int p = 0; p < planes + (mask_plane ? 1 : 0); p++) {
            Bytes row(size_t(rb), 0);
            // The p < planes test leaves the mask row out of the bit loop, since the values hold
            // no bit for it.
            for (int x = 0; x < w && p < planes; x++)
                if ((values[size_t(y) * w + x] >> p) & 1) row[size_t(x / 8)] |= uint8_t(0x80 >> (x % 8));
            if (p == planes) std::fill(row.begin(), row.end(), 0xFF); // a mask plane of all ones
            out.insert(out.end(), row.begin(), row.end());
        }
    return out;
}

// ByteRun1 rows: each group of row_bytes packed on its own.
Bytes packed_rows(const Bytes &raw, size_t row_bytes) {
    Bytes out;
    // The raw data must be a whole number of groups, because row_bytes are read from every start
    // position. The caller picks the group: a whole image row of 24 planes, a single plane row, or
    // a padded PBM row.
    for (size_t at = 0; at < raw.size(); at += row_bytes) {
        // The buffer is sized for the worst case first, as packing can make data longer, and then
        // cut to the length that was written.
        Bytes tmp(byterun1_max_packed(row_bytes));
        tmp.resize(byterun1_pack(raw.data() + at, row_bytes, tmp.data()));
        out.insert(out.end(), tmp.begin(), tmp.end());
    }
    return out;
}

// Receives the results of one decode and frees them. Pixels and palette come from different
// allocators, hence the two free calls. Use a new object for each decode and don't copy one: a
// second decode would overwrite the pointers, and a copy would free them twice. The pen starts at
// -7 so that a pen left unset can't pass for -1, the result for no transparent pen.
struct Decoded {
    int result = -1, width = 0, height = 0, depth = 0, pen = -7;
    void *pixels = nullptr;
    uint32_t *palette = nullptr;
    ~Decoded() {
        std::free(pixels);
        qmos_free(palette);
    }
    // Which view fits depends on the flags of the decode: 32-bit colours by default, one byte per
    // pixel with PALETTE. all_words reads width * height words, so it suits colour decodes that
    // succeeded.
    const uint32_t *words() const { return static_cast<const uint32_t *>(pixels); }
    const uint8_t *pens() const { return static_cast<const uint8_t *>(pixels); }
    std::vector<uint32_t> all_words() const { return {words(), words() + size_t(width) * height}; }
};

void decode(const Bytes &file, int flags, Decoded *d, const uint32_t *caller = nullptr, int key = -1,
            qmCycleRange *ranges = nullptr, int *count = nullptr) {
    MemStream s(file);
    // The form type at bytes 8 to 11 selects the PBM layout, so the file passed in needs at least
    // 12 bytes, which the "only the header" case has exactly.
    const int pbm = std::memcmp(file.data() + 8, "PBM ", 4) == 0;
    d->result = ilbm_decode(s.get(), flags, pbm, caller, key, &d->pen, &d->width, &d->height, &d->depth,
                            &d->pixels, &d->palette, ranges, count);
}

// A fixed seed gives the same colours on each run. The top byte is cleared so that the values
// compare equal to decoded words, which carry 0 there.
std::vector<uint32_t> some_colours(int n, uint32_t seed) {
    std::vector<uint32_t> c(static_cast<size_t>(n));
    std::mt19937 rng(seed);
    for (auto &v : c)
        v = rng() & 0xFFFFFF;
    return c;
}

TEST(IlbmRead, ExtraHalfBriteDoublesThePalette) {
    const auto colours = some_colours(32, 1);
    std::vector<uint32_t> pens(64);
    for (int i = 0; i < 64; i++)
        pens[size_t(i)] = uint32_t(i);
    // The CMAP holds 32 entries for 64 possible pens; CAMG bit 0x80 tells the reader to derive the
    // upper 32 from them.
    const Bytes file = Form()
                           .chunk("BMHD", bmhd(64, 1, 6))
                           .chunk("CMAP", cmap(colours))
                           .chunk("CAMG", be32_bytes(0x80))
                           .chunk("BODY", planar_rows(pens, 64, 1, 6))
                           .file();
    Decoded d;
    decode(file, 0, &d);
    ASSERT_EQ(d.result, 0);
    EXPECT_EQ(d.depth, 6);
    for (int i = 0; i < 64; i++) {
        // The mask removes the low bit of one channel that the shift moves into the top of the
        // next. For 0xFF01FF the shift gives 0x7F80FF, and the mask makes it 0x7F007F, each
        // channel halved.
        const uint32_t want = i < 32 ? colours[size_t(i)] : (colours[size_t(i - 32)] >> 1) & 0x7F7F7F;
        ASSERT_EQ(d.words()[i], want) << i;
    }
    Decoded p;
    decode(file, PALETTE | COPY, &p);
    ASSERT_EQ(p.result, 0);
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(p.pens()[i], i);
    // Pen 40 is the half-bright partner of entry 40 - 32 = 8. Entry 64 lies past the 2^6 pens and
    // must read as 0.
    EXPECT_EQ(p.palette[40], (colours[8] >> 1) & 0x7F7F7F);
    EXPECT_EQ(p.palette[64], 0u);
}

// The running colour of HAM, computed here from the pens.
std::vector<uint32_t> ham_expected(const std::vector<uint32_t> &pens, const std::vector<uint32_t> &pal, int w,
                                   int bits) {
    std::vector<uint32_t> out;
    // The two top bits of a pen are the control, the other vb bits the data. HAM6 has 4 data bits
    // and HAM8 has 6.
    const int vb = bits - 2, mask = (1 << vb) - 1;
    uint32_t c = 0;
    for (size_t i = 0; i < pens.size(); i++) {
        // Every row starts again from black, so a row that opens with a modifying pen takes
        // nothing from the row above.
        if (i % size_t(w) == 0) c = 0;
        // The data bits become the top bits of an 8-bit channel. In HAM6 pen 0x1A has control 1
        // and data 0xA, giving blue 0xA0; in HAM8 pen 0x7F has data 0x3F, giving blue 0xFC.
        const uint32_t v = pens[i], part = (v & uint32_t(mask)) << (8 - vb);
        // Control 0 loads a palette entry; 1, 2 and 3 replace blue, red and green and hold the
        // other two channels. A larger value matches no case, so the colour carries over.
        switch (v >> vb) {
        case 0: c = pal[v]; break;
        case 1: c = (c & 0xFFFF00) | part; break;
        case 2: c = (c & 0x00FFFF) | part << 16; break;
        case 3: c = (c & 0xFF00FF) | part << 8; break;
        }
        out.push_back(c);
    }
    return out;
}

TEST(IlbmRead, HoldAndModify) {
    const auto pal = some_colours(64, 2);
    { // HAM6: 6 planes
        // The second row begins with 0x2C, control 2 and data 0xC, so its first pixel must be
        // 0xC00000. A reader that kept the colour of the previous row would show other green and
        // blue values.
        const std::vector<uint32_t> pens = {0x03, 0x1A, 0x25, 0x3F, 0x07, 0x2C, 0x1F, 0x31, 0x00, 0x3A};
        const Bytes file = Form()
                               .chunk("BMHD", bmhd(5, 2, 6))
                               .chunk("CMAP", cmap({pal.begin(), pal.begin() + 16}))
                               .chunk("CAMG", be32_bytes(0x800))
                               .chunk("BODY", planar_rows(pens, 5, 2, 6))
                               .file();
        Decoded d;
        decode(file, 0, &d);
        ASSERT_EQ(d.result, 0);
        EXPECT_EQ(d.depth, 24);
        EXPECT_EQ(d.pen, -1);
        EXPECT_EQ(d.all_words(), ham_expected(pens, pal, 5, 6));
        Decoded p;
        // A HAM pixel can depend on its left neighbour, so the pens with a palette don't describe
        // the picture and the palette view is refused.
        decode(file, PALETTE, &p);
        EXPECT_EQ(p.result, ERR_NOPALETTE);
    }
    { // HAM8: 8 planes, with a mask plane after each row
        // Each image row takes 9 plane rows of 2 bytes here. If the reader didn't step over the
        // mask row, the second image row would start 2 bytes early and come out wrong.
        const std::vector<uint32_t> pens = {0x05, 0x7F, 0x81, 0xC0, 0x3F, 0xBE, 0x41, 0xFF};
        const Bytes file = Form()
                               .chunk("BMHD", bmhd(4, 2, 8, 1))
                               .chunk("CMAP", cmap(pal))
                               .chunk("CAMG", be32_bytes(0x800))
                               .chunk("BODY", planar_rows(pens, 4, 2, 8, true))
                               .file();
        Decoded d;
        decode(file, 0, &d);
        ASSERT_EQ(d.result, 0);
        EXPECT_EQ(d.all_words(), ham_expected(pens, pal, 4, 8));
    }
    { // CAMG before BMHD: HAM6 whatever the plane count; pens of 64 and up keep the colour
        const std::vector<uint32_t> pens = {0x02, 0x1F, 0x45, 0xFF};
        const Bytes file = Form()
                               .chunk("CAMG", be32_bytes(0x800))
                               .chunk("BMHD", bmhd(4, 1, 8))
                               .chunk("CMAP", cmap({pal.begin(), pal.begin() + 16}))
                               .chunk("BODY", planar_rows(pens, 4, 1, 8))
                               .file();
        Decoded d;
        decode(file, 0, &d);
        ASSERT_EQ(d.result, 0);
        // Pen 0x1F sets blue to 0xF0 on top of entry 2. The next two, 0x45 and 0xFF, have 4 and 15
        // above their data bits, which is no control value, so they repeat that colour.
        const uint32_t blue = (pal[2] & 0xFFFF00) | 0xF0;
        EXPECT_EQ(d.all_words(), (std::vector<uint32_t>{pal[2], blue, blue, blue}));
    }
}

TEST(IlbmRead, TwentyFourPlanesRawAndPacked) {
    // A width of 19 isn't a multiple of 16, so plane rows carry padding: 4 bytes per plane row, 96
    // per image row.
    const int w = 19, h = 3;
    const auto colours = some_colours(w * h, 3);
    std::vector<uint32_t> planes_value; // red in planes 0-7, green in 8-15, blue in 16-23
    // Swaps red and blue, because plane 0 is the lowest bit of the value and red comes first in
    // the file: 0x112233 becomes 0x332211.
    for (uint32_t c : colours)
        planes_value.push_back((c >> 16) | (c & 0xFF00) | (c & 0xFF) << 16);
    const Bytes raw = planar_rows(planes_value, w, h, 24);
    for (int compression : {0, 1}) {
        const size_t row = size_t(24) * ((w + 15) / 16) * 2; // one ByteRun1 sequence per image row
        const Bytes body = compression ? packed_rows(raw, row) : raw;
        Form f;
        f.chunk("BMHD", bmhd(w, h, 24, 0, compression));
        if (compression) f.chunk("CAMG", be32_bytes(0x80)); // half-brite on 2^24 pens: no entry to make
        const Bytes file = f.chunk("BODY", body).file();
        Decoded d;
        // Asks for transparency and a palette copy on purpose: a true-colour picture must answer
        // with pen -1 and a null palette and still load.
        decode(file, TRANSPARENCY | COPY, &d);
        ASSERT_EQ(d.result, 0) << compression;
        EXPECT_EQ(d.depth, 24);
        EXPECT_EQ(d.pen, -1);
        EXPECT_EQ(d.palette, nullptr);
        EXPECT_EQ(d.all_words(), colours) << compression;
    }
}

TEST(IlbmRead, PbmChunkyBodies) {
    const int w = 3, h = 2; // odd width: rows are stored padded to 4 bytes
    const auto pal = some_colours(256, 4);
    const Bytes pens = {7, 200, 3, 9, 9, 255};
    Bytes raw;
    for (int y = 0; y < h; y++) {
        raw.insert(raw.end(), pens.begin() + y * w, pens.begin() + (y + 1) * w);
        // The pad byte has a value that doesn't occur among the pens, so a reader that took it for
        // a pixel would fail the comparison.
        raw.push_back(0xAB);
    }
    for (int compression : {0, 1}) {
        // The pad byte is packed along with its row, so the unpacked row length is 4 and not the
        // width of 3.
        const Bytes body = compression ? packed_rows(raw, 4) : raw;
        const Bytes file = Form()
                               .chunk("BMHD", bmhd(w, h, 8, 0, compression))
                               .chunk("CMAP", cmap(pal))
                               .chunk("BODY", body)
                               .file("PBM ");
        Decoded p;
        decode(file, PALETTE, &p);
        ASSERT_EQ(p.result, 0) << compression;
        EXPECT_EQ(Bytes(p.pens(), p.pens() + 6), pens);
        Decoded d;
        decode(file, 0, &d);
        ASSERT_EQ(d.result, 0);
        for (int i = 0; i < 6; i++)
            EXPECT_EQ(d.words()[i], pal[pens[size_t(i)]]);
    }
}

TEST(IlbmRead, CyclingRanges) {
    Form f;
    f.chunk("BMHD", bmhd(1, 1, 1));
    // Two unused bytes, then rate, flags as big-endian words, then the low and high pen. Changing
    // byte 3 below alters the low half of the rate, 0x0A00 to 0x0A22, which tells the second range
    // from the first.
    Bytes crng = {0, 0, 0x0A, 0x00, 0, 1, 4, 9};
    f.chunk("CRNG", crng);
    crng[3] = 0x22;
    f.chunk("CRNG", crng);
    // One pixel in one plane still takes a full 16-bit word.
    f.chunk("BODY", Bytes(2, 0));
    f.chunk("CRNG", crng); // after BODY: never seen
    qmCycleRange ranges[IMAGE_MAX_CYCLE_RANGES] = {};
    int count = 1; // appended from the caller's count on
    Decoded d;
    decode(f.file(), 0, &d, nullptr, -1, ranges, &count);
    ASSERT_EQ(d.result, 0);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(ranges[1].rate, 0x0A00);
    EXPECT_EQ(ranges[1].flags, 1);
    EXPECT_EQ(ranges[1].low, 4);
    EXPECT_EQ(ranges[1].high, 9);
    EXPECT_EQ(ranges[2].rate, 0x0A22);

    Form many;
    many.chunk("BMHD", bmhd(1, 1, 1));
    // One range more than the 128 that fit, so the load fails on the last one.
    for (int i = 0; i < 129; i++)
        many.chunk("CRNG", crng);
    many.chunk("BODY", Bytes(2, 0));
    count = 0;
    Decoded e;
    decode(many.file(), 0, &e, nullptr, -1, ranges, &count);
    EXPECT_EQ(e.result, ERR_LOADPICTURE2);
    EXPECT_EQ(count, 128); // the ranges stored before the failure stay
    Decoded without;       // without a range array CRNG chunks are only passed over
    decode(many.file(), 0, &without);
    EXPECT_EQ(without.result, 0);
}

TEST(IlbmRead, PaletteOnlyNeedsNoBody) {
    const auto pal = some_colours(5, 5);
    for (bool with_bmhd : {true, false}) {
        Form f;
        if (with_bmhd) f.chunk("BMHD", bmhd(8, 8, 4));
        f.chunk("CMAP", cmap(pal));
        Decoded d;
        decode(f.file(), PALETTE | COPY | IMGREAD_PALETTE_ONLY, &d);
        ASSERT_EQ(d.result, 0);
        EXPECT_EQ(d.pixels, nullptr);
        // Two bits hold 4 entries and three hold 8, so 5 entries give depth 3.
        EXPECT_EQ(d.depth, with_bmhd ? 4 : 3); // without BMHD the depth that holds 5 entries
        ASSERT_NE(d.palette, nullptr);
        for (int i = 0; i < 5; i++)
            EXPECT_EQ(d.palette[i], pal[size_t(i)]);
        Decoded full; // a full load of the same file has no body to read
        decode(f.file(), 0, &full);
        EXPECT_EQ(full.result, ERR_LOADPICTURE2);
    }
}

TEST(IlbmRead, Transparency) {
    const auto pal = some_colours(16, 6);
    const std::vector<uint32_t> pens = {3, 1, 3, 0};
    // Builds a 4x1 picture with a CMAP of exactly 2^planes entries, so the limit for a valid
    // transparent colour follows from the plane count.
    auto file = [&](int planes, int masking, int tc) {
        return Form()
            .chunk("BMHD", bmhd(4, 1, planes, masking, 0, tc))
            .chunk("CMAP", cmap({pal.begin(), pal.begin() + (1 << planes)}))
            .chunk("BODY", planar_rows(pens, 4, 1, planes))
            .file();
    };
    { // masking 2: the transparent pen's entry gets a colour that no entry holds, reported as the pen
        Decoded d;
        decode(file(4, 2, 3), TRANSPARENCY, &d);
        ASSERT_EQ(d.result, 0);
        ASSERT_NE(d.pen, -1);
        const uint32_t key = uint32_t(d.pen);
        // Entry 3 is left out because it is the one being replaced. If the key equalled another
        // entry, opaque pixels of that colour would turn transparent too.
        for (int i = 0; i < 16; i++)
            if (i != 3) {
                EXPECT_NE(pal[size_t(i)], key);
            }
        EXPECT_EQ(d.all_words(), (std::vector<uint32_t>{key, pal[1], key, pal[0]}));
        Decoded p;
        // In the palette view the pen number itself is reported, as the pixels are pens; in the
        // colour view above it is the substitute colour.
        decode(file(4, 2, 3), PALETTE | TRANSPARENCY, &p);
        EXPECT_EQ(p.pen, 3);
    }
    // With 4 planes the entries run from 0 to 15, so 16 is the first number out of range. 300 also
    // needs both bytes of the header word.
    for (int tc : {16, 300}) { // a transparent colour that no entry of the palette has is ignored
        Decoded d;
        decode(file(4, 2, tc), TRANSPARENCY, &d);
        ASSERT_EQ(d.result, 0);
        EXPECT_EQ(d.pen, -1);
        EXPECT_EQ(d.all_words(), (std::vector<uint32_t>{pal[3], pal[1], pal[3], pal[0]}));
        Decoded p;
        decode(file(4, 2, tc), PALETTE | TRANSPARENCY, &p);
        EXPECT_EQ(p.pen, -1);
    }
    { // one plane with a colour key and without 0x2: pen 0's colour is reported, pen 1 is painted
        const std::vector<uint32_t> bits = {1, 0, 1, 1};
        const Bytes one = Form()
                              .chunk("BMHD", bmhd(4, 1, 1))
                              .chunk("CMAP", cmap({0x102030, 0x405060}))
                              .chunk("BODY", planar_rows(bits, 4, 1, 1))
                              .file();
        Decoded d;
        // The caller's key replaces the colour of pen 1, so pixels 0, 2 and 3 become 0xABCDEF,
        // while pixel 1 keeps the file's entry 0, which is returned as the pen.
        decode(one, IMGREAD_KEY_PEN, &d, nullptr, 0x00ABCDEF);
        ASSERT_EQ(d.result, 0);
        EXPECT_EQ(d.pen, 0x102030);
        EXPECT_EQ(d.all_words(), (std::vector<uint32_t>{0xABCDEF, 0x102030, 0xABCDEF, 0xABCDEF}));
    }
    { // a caller palette replaces the entries up to its first 0xFFFFFFFF and receives the rest
        uint32_t caller[256];
        // The filler makes untouched entries visible: after the load, entries 2 to 15 must come
        // from the file and entry 16, past the 4-bit palette, must be 0 and not 0x111111.
        std::fill(caller, caller + 256, 0x111111u);
        caller[0] = 0xAAAAAA, caller[1] = 0xBBBBBB, caller[2] = 0xFFFFFFFFu;
        Decoded d;
        decode(file(4, 0, 0), 0, &d, caller);
        ASSERT_EQ(d.result, 0);
        EXPECT_EQ(d.pen, -1);
        // Pens 0 and 1 use the caller's colours from before the end marker; pen 3 lies behind it
        // and uses the file's.
        EXPECT_EQ(d.all_words(), (std::vector<uint32_t>{pal[3], 0xBBBBBB, pal[3], 0xAAAAAA}));
        EXPECT_EQ(caller[2], pal[2]);
        EXPECT_EQ(caller[15], pal[15]);
        EXPECT_EQ(caller[16], 0u);
    }
}

TEST(IlbmRead, MalformedFiles) {
    // Every pen is 1 in a 16x4 picture of 2 planes, so the raw body is 4 * 2 * 2 = 16 bytes.
    const std::vector<uint32_t> pens(16 * 4, 1);
    const Bytes body = planar_rows(pens, 16, 4, 2);
    auto ilbm = [&](Bytes header, Bytes b) { return Form().chunk("BMHD", header).chunk("BODY", b).file(); };
    const Bytes good = ilbm(bmhd(16, 4, 2), body);
    Bytes truncated_packed = ilbm(bmhd(16, 4, 2, 0, 1), packed_rows(body, 2));
    // Cutting three bytes removes packed data even if the last of them were a pad byte.
    truncated_packed.resize(truncated_packed.size() - 3);
    Form big_cmap; // 300 entries: 256 are kept and the walk goes on behind the chunk
    big_cmap.chunk("BMHD", bmhd(16, 4, 2)).chunk("CMAP", cmap(some_colours(300, 7))).chunk("BODY", body);
    Form odd_cmap; // 3 entries: an odd size whose pad byte must not shift the walk
    odd_cmap.chunk("BMHD", bmhd(16, 4, 2)).chunk("CMAP", cmap({1, 2, 3})).chunk("BODY", body);
    // The bodies for wrong plane counts are longer than such a picture needs, so the failure can't
    // be blamed on missing data. "many rows promised" would need 30000 * 8 * 2 = 480000 unpacked
    // bytes, but its 64 zero bytes are 32 one-byte literals. "huge" has 1.6 billion pixels, whose
    // 4-byte words exceed a 32-bit size.
    struct Case {
        const char *what;
        Bytes file;
        int flags, result;
    } cases[] = {
        {"good", good, 0, 0},
        {"body cut", Bytes(good.begin(), good.end() - 1), 0, ERR_LOADPICTURE2},
        {"packed body cut", truncated_packed, 0, ERR_LOADPICTURE2},
        {"no body", Form().chunk("BMHD", bmhd(16, 4, 2)).file(), 0, ERR_LOADPICTURE2},
        {"only the header", Bytes(good.begin(), good.begin() + 12), 0, ERR_LOADPICTURE2},
        {"12 planes", ilbm(bmhd(16, 4, 12), Bytes(16 * 4 * 12, 0)), 0, ERR_LOADPICTURE2},
        {"25 planes", ilbm(bmhd(16, 4, 25), Bytes(16 * 4 * 25, 0)), 0, ERR_LOADPICTURE2},
        {"24 planes as pens", ilbm(bmhd(16, 4, 24), Bytes(16 * 4 * 24, 0)), PALETTE, ERR_NOPALETTE},
        {"zero width", ilbm(bmhd(0, 4, 2), body), 0, ERR_LOADPICTURE2},
        {"huge", ilbm(bmhd(40000, 40000, 1, 0, 1), Bytes(64, 0x81)), 0, ERR_LOADPICTURE2},
        {"many rows promised", ilbm(bmhd(16, 30000, 8, 0, 1), Bytes(64, 0)), 0, ERR_LOADPICTURE2},
        {"300 colours", big_cmap.file(), 0, 0},
        {"odd CMAP", odd_cmap.file(), 0, 0},
    };
    for (const Case &c : cases) {
        Decoded d;
        decode(c.file, c.flags, &d);
        EXPECT_EQ(d.result, c.result) << c.what;
        // A failed load must hand out no pixel buffer, whether it fails at the header or in the
        // middle of the body.
        if (c.result) {
            EXPECT_EQ(d.pixels, nullptr) << c.what;
        }
    }
}

// --- pictures made by netpbm ---

Bytes chunk_of(const Bytes &file, const char *id) {
    // Starts behind "FORM", the size and the type. The first chunk with the id is returned without
    // header and pad byte.
    for (size_t at = 12; at + 8 <= file.size();) {
        const uint32_t size =
            uint32_t(file[at + 4]) << 24 | file[at + 5] << 16 | file[at + 6] << 8 | file[at + 7];
        if (std::memcmp(file.data() + at, id, 4) == 0)
            return Bytes(file.begin() + long(at) + 8, file.begin() + long(at + 8 + size));
        // Odd chunks are followed by a pad byte that their size leaves out: size 9 moves on by 8 +
        // 9 + 1 = 18.
        at += 8 + size + (size & 1);
    }
    // An empty result stands for a missing chunk, which is how the true-colour test checks that no
    // CMAP was written.
    return {};
}

TEST(IlbmRead, NetpbmPictures) {
    if (!have_tool("ppmtoilbm")) GTEST_SKIP() << "netpbm missing";
    const Picture pic = gradient(21, 9);
    const std::string ppm = scratch("grad.ppm");
    write_ppm(ppm, pic);
    // Runs the same picture with packed and raw bodies; 24 planes lose nothing, so the pixels must
    // match exactly.
    for (const char *options : {"-24force", "-24force -nocompress"}) {
        const std::string file = scratch("grad.ilbm");
        ASSERT_EQ(
            std::system(
                ("ppmtoilbm " + std::string(options) + " " + ppm + " > " + file + " 2>/dev/null").c_str()),
            0);
        Decoded d;
        decode(read_file(file), 0, &d);
        ASSERT_EQ(d.result, 0) << options;
        EXPECT_EQ(d.all_words(), pic.pixels) << options;
    }
    // HAM is lossy: the expected colours come from the file's own pens and CMAP through the HAM rule.
    for (int bits : {6, 8}) {
        const std::string file = scratch("ham.ilbm");
        // The option counts the data bits of a pen, two fewer than the planes: 4 gives HAM6, 6
        // gives HAM8. The plane count in the header is checked below.
        const std::string cmd =
            "ppmtoilbm -hamforce -hambits " + std::to_string(bits - 2) + " " + ppm + " > " + file;
        ASSERT_EQ(std::system((cmd + " 2>/dev/null").c_str()), 0);
        const Bytes bytes = read_file(file);
        const Bytes header = chunk_of(bytes, "BMHD"), colours = chunk_of(bytes, "CMAP"),
                    body = chunk_of(bytes, "BODY");
        ASSERT_EQ(header[8], bits);
        const int rb = ((pic.width + 15) / 16) * 2;
        Bytes raw(size_t(rb) * bits * pic.height);
        size_t used = 0;
        // Takes the body one plane row at a time, adding up the bytes consumed, because the start
        // of a packed row is known only once the row before it is unpacked.
        for (size_t row = 0; row < raw.size(); row += size_t(rb)) {
            // Both branches yield the bytes consumed from the body; the comma expression copies a
            // raw row and then gives its length. Zero means that unpacking failed.
            const size_t n =
                header[10]
                    ? byterun1_unpack(body.data() + used, body.size() - used, raw.data() + row, size_t(rb))
                    : (std::memcpy(raw.data() + row, body.data() + used, size_t(rb)), size_t(rb));
            ASSERT_NE(n, 0u);
            used += n;
        }
        // The pens start at 0 and collect one bit per plane, the reverse of planar_rows. Plane p
        // of row y starts at (y * bits + p) * rb; with 6 planes and 4-byte rows, plane 2 of row 1
        // starts at byte 32.
        std::vector<uint32_t> pens(size_t(pic.width) * pic.height), pal(256);
        for (int y = 0; y < pic.height; y++)
            for (int x = 0; x < pic.width; x++)
                for (int p = 0; p < bits; p++)
                    if (raw[(size_t(y) * bits + p) * rb + x / 8] & (0x80 >> (x % 8)))
                        pens[size_t(y) * pic.width + x] |= 1u << p;
        for (size_t i = 0; i < colours.size() / 3 && i < 256; i++)
            pal[i] = uint32_t(colours[3 * i]) << 16 | colours[3 * i + 1] << 8 | colours[3 * i + 2];
        Decoded d;
        decode(bytes, 0, &d);
        ASSERT_EQ(d.result, 0) << bits;
        EXPECT_EQ(d.all_words(), ham_expected(pens, pal, pic.width, bits)) << bits;
    }
    { // netpbm's HAM with 8 colour bits has 10 planes: not a picture the player shows
        const std::string file = scratch("ham10.ilbm");
        ASSERT_EQ(
            std::system(("ppmtoilbm -hamforce -hambits 8 " + ppm + " > " + file + " 2>/dev/null").c_str()),
            0);
        Decoded d;
        decode(read_file(file), 0, &d);
        EXPECT_EQ(d.result, ERR_LOADPICTURE2);
    }
    // A picture of few colours becomes a palette picture.
    Picture few{13, 5, std::vector<uint32_t>(65)};
    const uint32_t colours[5] = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
    // Since 7 and 5 share no factor, the index runs 0, 2, 4, 1, 3 and repeats, so all five colours
    // occur.
    for (size_t i = 0; i < few.pixels.size(); i++)
        few.pixels[i] = colours[i * 7 % 5];
    // Overwrites the gradient's PPM, so this has to come after the conversions that read it.
    write_ppm(ppm, few);
    const std::string file = scratch("few.ilbm");
    ASSERT_EQ(std::system(("ppmtoilbm " + ppm + " > " + file + " 2>/dev/null").c_str()), 0);
    Decoded d;
    decode(read_file(file), 0, &d);
    ASSERT_EQ(d.result, 0);
    // The plane count is the tool's choice, so the test only asks that it be a palette depth.
    EXPECT_LE(d.depth, 8);
    EXPECT_EQ(d.all_words(), few.pixels);
}

// --- writing ---

void expect_form_sizes(const Bytes &file) {
    // A failed ASSERT here returns from this helper only; it keeps the size bytes below from being
    // read out of a short file, but the calling test goes on.
    ASSERT_GE(file.size(), 12u);
    EXPECT_EQ(file.size() % 2, 0u);
    const uint32_t size = uint32_t(file[4]) << 24 | file[5] << 16 | file[6] << 8 | file[7];
    EXPECT_EQ(size, file.size() - 8);
}

TEST(IlbmWrite, TrueColourAs24Planes) {
    const Picture pic = gradient(37, 6);
    const std::string file = scratch("true.ilbm");
    // Pixels with a null bitmap select the 24-plane form; PenPictures does the reverse, passing
    // null pixels with a bitmap and palette.
    ASSERT_EQ(ilbm_save(file.c_str(), pic.pixels.data(), 37, 6, nullptr, nullptr, 0, -1), 0);
    const Bytes bytes = read_file(file);
    expect_form_sizes(bytes);
    const Bytes header = chunk_of(bytes, "BMHD");
    ASSERT_EQ(header.size(), 20u);
    EXPECT_EQ(header[8], 24);
    EXPECT_EQ(header[9], 0);  // masking
    EXPECT_EQ(header[10], 1); // ByteRun1
    EXPECT_TRUE(chunk_of(bytes, "CMAP").empty());
    Decoded d;
    decode(bytes, 0, &d);
    ASSERT_EQ(d.result, 0);
    EXPECT_EQ(d.all_words(), pic.pixels);
    // The skip comes after the checks with our own reader, so those run even where netpbm is
    // missing.
    if (!have_tool("ilbmtoppm")) GTEST_SKIP() << "netpbm missing";
    Picture back;
    ASSERT_TRUE(run_to_ppm("ilbmtoppm " + file, &back));
    EXPECT_EQ(back.pixels, pic.pixels);
}

TEST(IlbmWrite, WidthOneWrites24PlaneRowsOfTwoBytes) {
    const uint32_t px[2] = {0x00FF00FF, 0x0000FF00};
    const std::string file = scratch("thin.ilbm");
    ASSERT_EQ(ilbm_save(file.c_str(), px, 1, 2, nullptr, nullptr, 0, -1), 0);
    const Bytes body = chunk_of(read_file(file), "BODY");
    // Two image rows of 24 planes with 2 bytes each, 96 bytes in all; the second row starts at
    // byte 48.
    Bytes raw(2 * 24 * 2);
    ASSERT_NE(byterun1_unpack(body.data(), body.size(), raw.data(), raw.size()), 0u);
    // Row 0: red 0xFF sets bit 7 of the first byte of planes 0-7, blue of planes 16-23.
    for (int p = 0; p < 24; p++) {
        // The single pixel is the top bit of the first byte, 0x80, and the second byte is padding
        // that must be 0. Row 0 is red plus blue and row 1 pure green, so the two rows set
        // opposite planes.
        EXPECT_EQ(raw[size_t(2 * p)], (p < 8 || p >= 16) ? 0x80 : 0) << p;
        EXPECT_EQ(raw[size_t(2 * p + 1)], 0);
        EXPECT_EQ(raw[size_t(48 + 2 * p)], (p >= 8 && p < 16) ? 0x80 : 0) << p;
    }
}

// Owns a bitmap filled with pens. Rows are copied one by one because the bitmap's row stride may
// differ from the width, and the lock is released before the constructor ends, so ilbm_save gets
// an unlocked bitmap. Don't copy the object, as both copies would free the bitmap.
struct Chunky {
    qmBitmap *bm;
    Chunky(int w, int h, const Bytes &pens) : bm(alloc_chunky(w, h, 1)) {
        uint8_t *base;
        int bpr;
        void *lock = lock_plane(bm, &base, &bpr, 1);
        for (int y = 0; y < h; y++)
            std::memcpy(base + size_t(y) * bpr, pens.data() + size_t(y) * w, size_t(w));
        unlock_plane(lock);
    }
    ~Chunky() { free_chunky(bm); }
};

TEST(IlbmWrite, PenPictures) {
    const int w = 23, h = 4;
    for (int depth : {1, 3, 8}) {
        Bytes pens(size_t(w) * h);
        // The modulo keeps each pen below 2^depth, so it fits the planes written.
        for (size_t i = 0; i < pens.size(); i++)
            pens[i] = uint8_t((i * 13 + i / 7) % (1u << depth));
        // The top byte is set to 0xFF so that the checks show it is dropped on the way through the
        // CMAP, hence the 0xFFFFFF masks below.
        std::vector<uint32_t> palette(256);
        for (int i = 0; i < 256; i++)
            palette[size_t(i)] = 0xFF000000u | uint32_t(i * 0x030507 + 0x102030) % 0x1000000;
        Chunky chunky(w, h, pens);
        // Depth 3 carries a transparent pen, which must appear in the header as masking 2 and
        // colour 5; the other depths check that both fields stay 0.
        const int pen = depth == 3 ? 5 : -1;
        const std::string file = scratch("pens" + std::to_string(depth) + ".ilbm");
        ASSERT_EQ(ilbm_save(file.c_str(), nullptr, w, h, chunky.bm, palette.data(), depth, pen), 0);
        const Bytes bytes = read_file(file);
        expect_form_sizes(bytes);
        const Bytes header = chunk_of(bytes, "BMHD");
        EXPECT_EQ(header[8], depth);
        EXPECT_EQ(header[9], pen >= 0 ? 2 : 0);
        EXPECT_EQ(header[12] << 8 | header[13], pen >= 0 ? pen : 0);
        // Three bytes for each of the 2^depth pens: 24 bytes at depth 3, although the palette
        // passed in has 256 entries.
        EXPECT_EQ(chunk_of(bytes, "CMAP").size(), size_t(3) << depth);
        Decoded d;
        decode(bytes, PALETTE | COPY | TRANSPARENCY, &d);
        ASSERT_EQ(d.result, 0) << depth;
        EXPECT_EQ(d.pen, pen);
        EXPECT_EQ(Bytes(d.pens(), d.pens() + pens.size()), pens) << depth;
        for (int i = 0; i < (1 << depth); i++)
            EXPECT_EQ(d.palette[i], palette[size_t(i)] & 0xFFFFFF);
        // Continues instead of skipping, so the remaining depths are still checked by our own
        // reader.
        if (!have_tool("ilbmtoppm")) continue;
        Picture back;
        ASSERT_TRUE(run_to_ppm("ilbmtoppm " + file, &back)) << depth;
        for (size_t i = 0; i < pens.size(); i++)
            ASSERT_EQ(back.pixels[i], palette[pens[i]] & 0xFFFFFF) << depth;
    }
}

TEST(IlbmWrite, Failures) {
    qmBitmap rgb{};
    rgb.kind = BMKIND_RGB; // cannot be locked as pens
    const uint32_t palette[256] = {};
    EXPECT_EQ(ilbm_save(scratch("lock.ilbm").c_str(), nullptr, 2, 2, &rgb, palette, 4, -1), ERR_LOCKBMAP);
    const uint32_t px[4] = {};
    EXPECT_EQ(ilbm_save("/nonexistent-dir/x.ilbm", px, 2, 2, nullptr, nullptr, 0, -1), ERR_WRITEFILE);
    // This device opens normally and then refuses the data, which separates ERR_WRITE from the
    // ERR_WRITEFILE of a path that can't be opened. The check leaves the case out on systems
    // without the device.
    if (access("/dev/full", W_OK) == 0) { // every write fails: the header write already reports it
        EXPECT_EQ(ilbm_save("/dev/full", px, 2, 2, nullptr, nullptr, 0, -1), ERR_WRITE);
    }
}

} // namespace
