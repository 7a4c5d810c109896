// The IFF ANIM reader on files built here: every delta method against the frames it should give, in
// order and out of order, palettes, frame counts, HAM, interlaced fields, and deltas that point outside
// their planes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "anim_files.h"
#include "media/anim/anim_codecs.h"
#include "media/image/ilbm.h"
#include "os/qmos.h"

using namespace animfiles;
using codec_test::MemStream;

namespace {

// Describes one ANIM for make_iff, which stores frames[0] whole and asks delta_of for each later
// frame. A frame is w * h pens, one byte a pixel. The defaults alone make no file: frames and
// palettes need at least their first entry, since make_iff reads both without checking.
struct IffSpec {
    int w = 24, h = 6, planes = 3;
    int method = 5;
    bool wide = false;
    int interleave = 0;
    std::vector<Bytes> frames;
    std::vector<std::vector<uint32_t>> palettes; // per frame; an empty one writes no CMAP
    int dpan = -1;                               // a DPAN chunk with this count
    // Frame k is written with reltime + k, so each frame has a delay of its own and a mix-up
    // shows.
    uint32_t reltime = 6;
    bool wrong_form_size = false;
    uint32_t camg = 0;
    int masking = 0, tcolour = 0;
};

// Encodes frame k as a DLTA chunk, plane by plane, against the frame it will be applied to. k must
// be at least 1. With interleave 0 the reference is two frames back, as for a player with two
// buffers: k = 1 and k = 2 use frame 0, k = 3 uses frame 1. Any other interleave uses the frame
// just before, and interleave 1 also switches method 5 to exclusive-or.
Bytes delta_of(const IffSpec &s, int k) {
    const Bytes &ref = s.interleave == 0 ? s.frames[size_t(k >= 2 ? k - 2 : 0)] : s.frames[size_t(k - 1)];
    const Bytes cur = to_planes(s.frames[size_t(k)], s.w, s.h, s.planes);
    const Bytes old = to_planes(ref, s.w, s.h, s.planes);
    const size_t pb = size_t(row_bytes(s.w)) * s.h;
    std::vector<Bytes> lists(16);
    for (int p = 0; p < s.planes; p++) {
        // The view only points into cur and old, so both must stay alive and unchanged while the
        // encoder runs.
        const PlaneView v = {&cur[p * pb], &old[p * pb], row_bytes(s.w), s.h};
        switch (s.method) {
        case 5: lists[size_t(p)] = method5(v, s.interleave == 1); break;
        case 7: {
            // Method 7 gives two lists for a plane: the opcodes go to slot p and the data to slot
            // 8 + p, hence 16 slots for at most 8 planes.
            auto [ops, data] = method7(v, s.wide ? 4 : 2);
            lists[size_t(p)] = ops, lists[size_t(8 + p)] = data;
            break;
        }
        case 8: lists[size_t(p)] = method8(v, s.wide); break;
        // Methods 100 and 101 start at row 0 and step by 1 here, so whole frames are encoded;
        // make_field_file covers the fields.
        default: lists[size_t(p)] = method_offsets(v, s.method == 100, 0, 1); break;
        }
    }
    return dlta(lists);
}

Bytes make_iff(const IffSpec &s) {
    Bytes first;
    append(first, bmhd(s.w, s.h, s.planes, s.masking, 0, s.tcolour));
    if (s.camg) append(first, camg(s.camg));
    append(first, anhd(0, s.reltime));
    if (s.dpan >= 0) append(first, dpan(s.dpan));
    append(first, cmap(s.palettes[0], 1 << s.planes));
    append(first, body_raw(to_planes(s.frames[0], s.w, s.h, s.planes), s.w, s.h, s.planes));
    Bytes content = iff_form("ILBM", first);
    // Byte 7 is the low byte of the first FORM's big-endian size, so the size is off by 64 while
    // the enclosing ANIM size and the later FORMs stay right.
    if (s.wrong_form_size) content[7] ^= 0x40;
    for (size_t k = 1; k < s.frames.size(); k++) {
        Bytes f;
        append(f, anhd(s.method, s.reltime + uint32_t(k), s.interleave, s.wide ? 1 : 0));
        // The palette list may be shorter than the frame list; a frame without an entry writes no
        // CMAP and keeps the palette before it.
        if (k < s.palettes.size() && !s.palettes[k].empty()) append(f, cmap(s.palettes[k], 1 << s.planes));
        append(f, delta_of(s, int(k)));
        append(content, iff_form("ILBM", f));
    }
    return iff_form("ANIM", content);
}

// The seed fixes the pictures and the palette, so a failing case can be repeated exactly. Only
// frame 0 gets a palette; the method and the other fields keep their defaults until the caller
// sets them.
IffSpec random_spec(int w, int h, int planes, int frames, uint32_t seed) {
    std::mt19937 rng(seed);
    IffSpec s;
    s.w = w, s.h = h, s.planes = planes;
    for (int i = 0; i < frames; i++)
        s.frames.push_back(random_pens(rng, w, h, planes));
    s.palettes.push_back(random_palette(rng));
    return s;
}

// The destructor's body runs before the members are destroyed, so the reader is closed while its
// stream object still exists. After a refused open r is null, and the close is called with that.
struct Opened {
    std::unique_ptr<MemStream> bytes;
    qmAnimIffReader *r = nullptr;
    int w = 0, h = 0, frames = 0;
    ~Opened() { anim_iff_reader_close(r); }
};

// Mind the order of the flags: palette comes first here, but the reader takes deinterlace first.
// With palette 1 the frames come as pens, with 0 as ARGB.
void open_iff(const Bytes &file, Opened *o, int palette = 1, int deinterlace = 0, int transparency = 0) {
    o->bytes = std::make_unique<MemStream>(file);
    o->r = anim_iff_reader_open(o->bytes->release(), deinterlace, palette, transparency, &o->w, &o->h,
                                &o->frames);
}

// Copies frame n into a Bytes and frees the reader's buffers, so callers own nothing but the copy.
// An empty result means that the frame failed, and palette and pen are then left as they were. Use
// it only on a reader opened for pens: it takes one byte a pixel, which would be a quarter of an
// ARGB frame.
Bytes load_pens(qmAnimIffReader *r, int n, int w, int h, std::vector<uint32_t> *palette = nullptr,
                int *pen = nullptr) {
    uint32_t *pal = nullptr;
    int depth = 0, p = 0;
    void *px = anim_iff_reader_load_frame(r, n, &pal, &depth, &p);
    if (!px) return {};
    Bytes out(static_cast<uint8_t *>(px), static_cast<uint8_t *>(px) + size_t(w) * h);
    // All 256 entries are read whatever the depth, so the reader has to hand out a full table even
    // for a picture of two planes.
    if (palette && pal) palette->assign(pal, pal + 256);
    if (pen) *pen = p;
    qmos_free(px);
    qmos_free(pal);
    return out;
}

struct MethodCase {
    const char *name;
    int method;
    bool wide;
    int interleave;
    int w;
};

class IffAnimMethods : public ::testing::TestWithParam<MethodCase> {};

// Frame 3 equals frame 1, so with interleave 0 its delta holds no change at all, while with
// interleave 1 it is taken against frame 2 and does. The height of 7 gives columns with an odd
// number of rows.
TEST_P(IffAnimMethods, FramesDecodeInOrderAndOutOfOrder) {
    const MethodCase c = GetParam();
    IffSpec s = random_spec(c.w, 7, 3, 6, 11);
    s.method = c.method, s.wide = c.wide, s.interleave = c.interleave;
    // some frames repeat earlier ones, so that columns without change occur
    s.frames[3] = s.frames[1];
    Opened o;
    open_iff(make_iff(s), &o);
    ASSERT_NE(o.r, nullptr);
    EXPECT_EQ(o.w, c.w);
    // methods 100 and 101 end in two loop frames, which the count leaves out
    const int frames = c.method >= 100 ? 4 : 6;
    EXPECT_EQ(o.frames, frames);
    for (int n = 0; n < frames; n++)
        EXPECT_EQ(load_pens(o.r, n, o.w, o.h), s.frames[size_t(n)]) << c.name << " frame " << n;
    // Steps back, such as 4 to 1, cannot be reached by applying further deltas to the current
    // picture, and 2 after 2 must not apply a delta twice. With four frames, 4 and 5 are left out
    // and the order is 1, 0, 2, 2, 3.
    for (int n : {4, 1, 5, 0, 2, 2, 3})
        if (n < frames) {
            EXPECT_EQ(load_pens(o.r, n, o.w, o.h), s.frames[size_t(n)]) << c.name << " again " << n;
        }
}

// The widths pick the column layouts. ILBM rows are padded to 16 bits, so 40 pixels take 48 bits:
// one 32-bit column and a 16-bit one left over for the long form of method 8. 17 pixels are padded
// to 32 bits, a single long column, and 64 pixels fill two.
INSTANTIATE_TEST_SUITE_P(
    AllMethods, IffAnimMethods,
    ::testing::Values(MethodCase{"5 stored", 5, false, 0, 24}, MethodCase{"5 exclusive-or", 5, false, 1, 24},
                      MethodCase{"7 short", 7, false, 0, 40}, MethodCase{"7 long", 7, true, 0, 64},
                      MethodCase{"8 short odd width", 8, false, 0, 21},
                      MethodCase{"8 long, a 16-bit column", 8, true, 0, 40},
                      MethodCase{"8 long odd width", 8, true, 0, 17}, MethodCase{"100", 100, false, 0, 64},
                      MethodCase{"101", 101, false, 0, 20}),
    [](const auto &info) {
        // GoogleTest refuses spaces and punctuation in these names, so each such character becomes
        // an underscore: "8 long odd width" turns into 8_long_odd_width. The names must stay
        // different from each other after that.
        std::string n = info.param.name;
        for (char &ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

// Only frames 0 and 2 carry a CMAP, since resize leaves the entries for 1 and 3 empty. Frame 3
// must therefore keep the palette of frame 2, and going from 3 back to 0 must bring the first one
// back. Two planes use four entries, so only those are compared.
TEST(IffAnimReader, PaletteChangesAndFirstPaletteAtFrameZero) {
    IffSpec s = random_spec(16, 4, 2, 4, 5);
    std::mt19937 rng(9);
    s.palettes.resize(4);
    s.palettes[2] = random_palette(rng);
    Opened o;
    open_iff(make_iff(s), &o);
    ASSERT_NE(o.r, nullptr);
    std::vector<uint32_t> pal;
    for (int n : {0, 1, 2, 3, 0, 3}) {
        load_pens(o.r, n, o.w, o.h, &pal);
        const auto &want = n >= 2 ? s.palettes[2] : s.palettes[0];
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(pal[size_t(i)], want[size_t(i)]) << "frame " << n << " entry " << i;
    }
    // ARGB frames use the same palettes
    Opened a;
    open_iff(make_iff(s), &a, 0);
    int depth = 0, pen = 0;
    auto *px = static_cast<uint32_t *>(anim_iff_reader_load_frame(a.r, 0, nullptr, &depth, &pen));
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(depth, 2);
    // Without a request for transparency the pen comes back as -1.
    EXPECT_EQ(pen, -1);
    for (int i = 0; i < 16 * 4; i++)
        EXPECT_EQ(px[i], s.palettes[0][s.frames[0][size_t(i)]]);
    qmos_free(px);
}

// A reltime counts sixtieths of a second and the delay is in whole milliseconds: 6 gives 100, and
// frame 2 with 6 + 2 = 8 gives 133, rounded down. The delay of a later frame is 0 until its header
// has been reached by loading.
TEST(IffAnimReader, DelaysFromReltimeAsTheyAreRead) {
    IffSpec s = random_spec(16, 2, 1, 3, 2);
    Opened o;
    open_iff(make_iff(s), &o);
    ASSERT_NE(o.r, nullptr);
    EXPECT_EQ(anim_iff_reader_frame_delay(o.r, 0), 100); // reltime 6
    EXPECT_EQ(anim_iff_reader_frame_delay(o.r, 2), 0);   // not read yet
    load_pens(o.r, 2, o.w, o.h);
    EXPECT_EQ(anim_iff_reader_frame_delay(o.r, 2), 8 * 1000 / 60);
}

// The file has four FORMs both times, so the 3 shows that a DPAN count goes before counting.
TEST(IffAnimReader, FrameCountFromDpanOrCountedForms) {
    IffSpec s = random_spec(16, 2, 1, 4, 3);
    Opened counted;
    open_iff(make_iff(s), &counted);
    ASSERT_NE(counted.r, nullptr);
    EXPECT_EQ(counted.frames, 4);
    s.dpan = 3;
    Opened declared;
    open_iff(make_iff(s), &declared);
    ASSERT_NE(declared.r, nullptr);
    EXPECT_EQ(declared.frames, 3);
}

// An ANIM is its first picture and at least one delta FORM: one made of the picture alone is refused,
// whether or not a DPAN counts one frame, and so is a two-frame file cut right after its first FORM, or
// with something else behind the picture (a file that ended with its first FORM once loaded as one frame).
TEST(IffAnimReader, WrongFirstFormSizeStillOpensAndAPictureAloneIsRefused) {
    IffSpec s = random_spec(16, 3, 2, 3, 4);
    s.wrong_form_size = true;
    Opened o;
    open_iff(make_iff(s), &o);
    ASSERT_NE(o.r, nullptr);
    EXPECT_EQ(load_pens(o.r, 2, o.w, o.h), s.frames[2]);
    IffSpec one = random_spec(16, 3, 2, 1, 4);
    for (int dpan : {-1, 1}) {
        one.dpan = dpan;
        Opened p;
        open_iff(make_iff(one), &p);
        EXPECT_EQ(p.r, nullptr) << dpan;
    }
    IffSpec two = random_spec(16, 3, 2, 2, 4);
    for (int dpan : {-1, 2}) {
        two.dpan = dpan;
        const Bytes whole = make_iff(two);
        // The first FORM starts at byte 12, behind the ANIM's own header, and its size stands at
        // byte 16. It ends 8 bytes of id and size plus that many bytes further on.
        Bytes cut(whole.begin(), whole.begin() + long(12 + 8 + get_be32(whole, 16)));
        // The outer size is made to fit the cut file, so the refusal comes from the lack of a
        // delta and not from a size that is too large. The file is far below 64 KB, so two bytes
        // are enough.
        cut[4] = 0, cut[5] = 0, cut[6] = uint8_t((cut.size() - 8) >> 8), cut[7] = uint8_t(cut.size() - 8);
        Opened p;
        open_iff(cut, &p);
        EXPECT_EQ(p.r, nullptr) << dpan;
        Bytes junk = cut;
        append(junk, Bytes{'J', 'U', 'N', 'K', 0, 0, 0, 0});
        Opened q;
        open_iff(junk, &q);
        EXPECT_EQ(q.r, nullptr) << dpan;
    }
}

// Each round asks for frame 0 right after frame 2, so the reader must return to the stored first
// picture; a delta applied to the buffers left from the last round would give wrong pixels.
TEST(IffAnimReader, PlayingPastTheLastFrameWrapsToTheFirst) {
    IffSpec s = random_spec(16, 3, 2, 3, 8);
    Opened o;
    open_iff(make_iff(s), &o);
    ASSERT_NE(o.r, nullptr);
    for (int round = 0; round < 3; round++)
        for (int n = 0; n < 3; n++)
            EXPECT_EQ(load_pens(o.r, n, o.w, o.h), s.frames[size_t(n)]) << round << ":" << n;
}

TEST(IffAnimReader, FiveThousandFrames) {
    std::mt19937 rng(1);
    IffSpec s;
    s.w = 16, s.h = 2, s.planes = 1;
    for (int i = 0; i < 5000; i++) {
        Bytes f(32);
        // Pixel x shows bit x % 13 of the frame number. 13 bits reach 8191, so all 5000 pictures
        // differ and a frame delivered one too early or too late is noticed.
        for (int x = 0; x < 32; x++)
            f[size_t(x)] = uint8_t((i >> (x % 13)) & 1);
        s.frames.push_back(f);
    }
    s.palettes.push_back(random_palette(rng));
    Opened o;
    open_iff(make_iff(s), &o);
    ASSERT_NE(o.r, nullptr);
    ASSERT_EQ(o.frames, 5000);
    // ASSERT stops at the first wrong frame; as later deltas build on earlier ones, EXPECT could
    // print thousands of failures for one cause.
    for (int n = 0; n < 5000; n++)
        ASSERT_EQ(load_pens(o.r, n, o.w, o.h), s.frames[size_t(n)]) << n;
    EXPECT_EQ(anim_iff_reader_frame_delay(o.r, 4999), int((6 + 4999) * 1000 / 60));
}

// A HAM pixel can change one component of its left neighbour's colour, so its value is no plain
// palette index. The reader refuses to open such a file for pens, and as ARGB it reports depth 24
// although the file has 6 planes.
TEST(IffAnimReader, HamDeliversArgbAndRefusesPens) {
    IffSpec s = random_spec(16, 3, 6, 3, 12);
    s.camg = 0x800;
    Opened pens;
    open_iff(make_iff(s), &pens, 1);
    EXPECT_EQ(pens.r, nullptr);
    Opened argb;
    open_iff(make_iff(s), &argb, 0);
    ASSERT_NE(argb.r, nullptr);
    for (int n = 0; n < 3; n++) {
        int depth = 0, pen = 0;
        auto *px = static_cast<uint32_t *>(anim_iff_reader_load_frame(argb.r, n, nullptr, &depth, &pen));
        ASSERT_NE(px, nullptr);
        EXPECT_EQ(depth, 24);
        std::vector<uint32_t> want(16 * 3);
        ham6_decode(s.frames[size_t(n)].data(), want.data(), s.palettes[0].data(), 16, 3);
        EXPECT_EQ(std::vector<uint32_t>(px, px + 48), want);
        qmos_free(px);
    }
}

// Masking 2 makes tcolour the transparent pen. A pens reader reports that pen, 3. An ARGB reader
// reports -2 instead and puts the transparency into the pixels: alpha 0 where the pen was 3, 0xFF
// elsewhere.
TEST(IffAnimReader, TransparentColourAsPenOrAlpha) {
    IffSpec s = random_spec(16, 2, 2, 2, 13);
    s.masking = 2, s.tcolour = 3;
    Opened pens;
    open_iff(make_iff(s), &pens, 1, 0, 1);
    ASSERT_NE(pens.r, nullptr);
    int pen = 0;
    load_pens(pens.r, 1, 16, 2, nullptr, &pen);
    EXPECT_EQ(pen, 3);
    Opened argb;
    open_iff(make_iff(s), &argb, 0, 0, 1);
    ASSERT_NE(argb.r, nullptr);
    auto *px = static_cast<uint32_t *>(anim_iff_reader_load_frame(argb.r, 1, nullptr, nullptr, &pen));
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(pen, -2);
    for (int i = 0; i < 32; i++)
        EXPECT_EQ(px[i] >> 24, s.frames[1][size_t(i)] == 3 ? 0u : 0xFFu);
    qmos_free(px);
}

// Fields: delta k writes the rows of parity k % 2 (odd rows first), method 101 or 100 with bit 0x40.
struct Fields {
    IffSpec s;
    std::vector<Bytes> field; // the rows each delta wrote, as a whole picture (other rows 0)
};

// Entry 0 of field is the whole first picture; entry k belongs to delta k, of which only the rows
// of parity k % 2 are encoded and compared. Flipping the lowest bit of row 1 against the first
// picture makes sure that the first delta changes something in its own field.
Fields make_fields(int method, int h, int deltas) {
    Fields f;
    std::mt19937 rng(21);
    f.s.w = 32, f.s.h = h, f.s.planes = 2, f.s.method = method;
    f.s.palettes.push_back(random_palette(rng));
    f.s.frames.push_back(random_pens(rng, 32, h, 2));
    f.field.push_back(f.s.frames[0]);
    for (int k = 1; k <= deltas; k++) {
        Bytes pic = random_pens(rng, 32, h, 2);
        for (int x = 0; x < 32; x++)
            if (h > 1)
                pic[size_t(32 + x)] = uint8_t(f.s.frames[0][size_t(32 + x)] ^ 1); // row 1 always changes
        f.field.push_back(pic);
    }
    return f;
}

// Writes the first picture whole and each later field as a delta that starts at row 0 or 1 and
// steps by 2. The 0x40 bit in the ANHD goes with that row step.
Bytes make_field_file(const Fields &f) {
    const IffSpec &s = f.s;
    Bytes first;
    append(first, bmhd(s.w, s.h, s.planes));
    append(first, anhd(0, 6));
    append(first, cmap(s.palettes[0], 4));
    append(first, body_raw(to_planes(s.frames[0], s.w, s.h, s.planes), s.w, s.h, s.planes));
    Bytes content = iff_form("ILBM", first);
    const size_t pb = size_t(row_bytes(s.w)) * s.h;
    for (size_t k = 1; k < f.field.size(); k++) {
        const Bytes cur = to_planes(f.field[k], s.w, s.h, s.planes);
        const int parity = k % 2 ? 1 : 0;
        std::vector<Bytes> lists(16);
        for (int p = 0; p < s.planes; p++) {
            // every word of the field's rows is written, whatever the buffer held
            Bytes flipped(cur.begin() + long(p * pb), cur.begin() + long((p + 1) * pb));
            for (auto &b : flipped)
                b = uint8_t(~b);
            // As flipped differs from cur in every bit, the encoder finds a change in each word
            // and stores them all. The expected rows then do not depend on which earlier picture
            // the reader applies the delta to.
            const PlaneView v = {&cur[p * pb], flipped.data(), row_bytes(s.w), s.h};
            lists[size_t(p)] = method_offsets(v, s.method == 100, parity, 2);
        }
        Bytes fr;
        append(fr, anhd(s.method, 6, 0, 0x40));
        append(fr, dlta(lists));
        append(content, iff_form("ILBM", fr));
    }
    return iff_form("ANIM", content);
}

class IffAnimFields : public ::testing::TestWithParam<int> {};

TEST_P(IffAnimFields, LineDoubledAndWoven) {
    // An even and an odd height are both needed, because with 7 rows an odd field has no row below
    // the last one to double from.
    for (int h : {6, 7}) {
        const Fields f = make_fields(GetParam(), h, 6);
        const Bytes file = make_field_file(f);
        const int w = 32;
        auto row = [&](const Bytes &pic, int y) {
            return Bytes(pic.begin() + y * w, pic.begin() + (y + 1) * w);
        };
        Opened doubled;
        open_iff(file, &doubled, 1, 1);
        ASSERT_NE(doubled.r, nullptr);
        EXPECT_EQ(doubled.frames, 5); // seven FORMs, less the two loop frames of fields
        Opened woven;
        open_iff(file, &woven, 1, 0);
        ASSERT_NE(woven.r, nullptr);
        // Frame 0 is a whole picture and not a field, so the comparison starts at 1.
        for (int n = 1; n < 5; n++) {
            const int own = n % 2; // the parity of the rows this field wrote
            const Bytes d = load_pens(doubled.r, n, w, h), v = load_pens(woven.r, n, w, h);
            ASSERT_EQ(d.size(), size_t(w * h));
            ASSERT_EQ(v.size(), size_t(w * h));
            for (int y = 0; y < h; y++) {
                int from = y;
                // Rows missing from an odd field come from the row below: row 0 shows row 1. At
                // height 7 row 6 has none below and shows row 5. Rows missing from an even field
                // come from the row above, so row 1 shows row 0.
                if (y % 2 != own) from = own == 1 ? (y + 1 < h ? y + 1 : y - 1) : y - 1;
                EXPECT_EQ(row(d, y), row(f.field[size_t(n)], from)) << "doubled " << n << " row " << y;
                // Woven frames keep the other parity from the field before; for n = 1 that is the
                // whole first picture.
                const Bytes &other = y % 2 == own ? f.field[size_t(n)] : f.field[size_t(n - 1)];
                EXPECT_EQ(row(v, y), row(other, y)) << "woven " << n << " row " << y;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Methods, IffAnimFields, ::testing::Values(100, 101));

// Deltas that point outside their buffers fail their frame; the anim stays usable.
TEST(IffAnimReader, DeltasOutsideTheirPlanesFailTheFrame) {
    // The picture is 16 x 4 in one plane: 2 bytes a row, 8 bytes in all, and a column of method 5
    // has 4 bytes. The lists are measured against that.
    IffSpec s = random_spec(16, 4, 1, 3, 30);
    const Bytes good = make_iff(s);
    struct Case {
        const char *name;
        int method;
        Bytes data; // plane 0's list
    };
    // In method 5 the first byte counts the ops. 0x7F then skips 127 rows of a column of 4, 0x85
    // copies 5 bytes into it, and 0, 9, 0xAA repeats a byte 9 times. The list that starts with 3
    // ends within its first op.
    const Case cases[] = {
        {"5: skip past the column", 5, {1, 0x7F, 0}},
        {"5: copy past the column", 5, {1, 0x85, 1, 2, 3, 4, 5, 0}},
        {"5: same op past the column", 5, {1, 0, 9, 0xAA, 0}},
        {"5: ops cut short", 5, {3, 0x81}},
        {"8: copy past the column", 8, {0, 1, 0x80, 9, 0, 1}},
        {"100: offset past the plane", 100, {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 8, 1, 2, 3, 4}},
        {"101: offset past the plane", 101, {0, 1, 0xFF, 0xFF, 0x12, 0, 0, 7, 1, 2}},
        {"101: rows running off the plane", 101, {0, 1, 0, 9, 0, 0, 0, 0, 1, 2}},
    };
    for (const Case &c : cases) {
        // the first FORM of the good file, then a bad delta, then a good one
        const size_t first_end = 12 + 8 + get_be32(good, 16);
        Bytes file(good.begin(), good.begin() + long(first_end));
        Bytes fr;
        append(fr, anhd(c.method, 6));
        std::vector<Bytes> lists(16);
        lists[0] = c.data;
        append(fr, dlta(lists));
        append(file, iff_form("ILBM", fr));
        Bytes fine;
        append(fine, anhd(5, 6));
        append(fine, dlta({}));
        append(file, iff_form("ILBM", fine));
        // The FORMs were appended by hand, so the outer size, big-endian at bytes 4 to 7, is set
        // again to take them in.
        const uint32_t size = uint32_t(file.size() - 8);
        for (int i = 0; i < 4; i++)
            file[4 + size_t(i)] = uint8_t(size >> (24 - 8 * i));
        Opened o;
        open_iff(file, &o);
        ASSERT_NE(o.r, nullptr) << c.name;
        EXPECT_TRUE(load_pens(o.r, 1, o.w, o.h).empty()) << c.name;
        // Frame 0 is loaded after the failure on purpose: a failed delta must not leave the reader
        // unable to go back.
        EXPECT_EQ(load_pens(o.r, 0, o.w, o.h), s.frames[0]) << c.name;
    }
    // a plane offset beyond the DLTA
    Bytes file(good.begin(), good.begin() + long(12 + 8 + get_be32(good, 16)));
    Bytes fr;
    append(fr, anhd(5, 6));
    Bytes d = dlta({Bytes{0}});
    // Behind the chunk's 8-byte header come 16 offsets of 4 bytes, and this is the low byte of
    // plane 0's. It becomes 240, while the table and a list of one byte end long before that.
    d[8 + 3] = 0xF0;
    append(fr, d);
    append(file, iff_form("ILBM", fr));
    append(file, iff_form("ILBM", fr));
    Opened o;
    open_iff(file, &o);
    ASSERT_NE(o.r, nullptr);
    EXPECT_TRUE(load_pens(o.r, 1, o.w, o.h).empty());
}

// The offsets follow from the layout: 12 bytes of ANIM header, 12 of the inner FORM and 8 of the
// BMHD header put the width at byte 32, the height at 34 and the number of planes at 40.
TEST(IffAnimReader, MalformedHeadersAreRefused) {
    IffSpec s = random_spec(16, 2, 1, 2, 31);
    const Bytes good = make_iff(s);
    auto refused = [](Bytes file) {
        Opened o;
        open_iff(file, &o);
        return o.r == nullptr;
    };
    Bytes zero_width = good;
    zero_width[32] = zero_width[33] = 0;
    EXPECT_TRUE(refused(zero_width));
    Bytes nine_planes = good;
    nine_planes[40] = 9;
    EXPECT_TRUE(refused(nine_planes));
    // The BMHD ends at byte 52, so 60 bytes stop right behind the id and size of the ANHD.
    Bytes cut(good.begin(), good.begin() + 60);
    EXPECT_TRUE(refused(cut));
    Bytes huge = good; // a huge picture whose BODY cannot hold it
    // This makes 16384 x 4096 pixels, 8 MB even in one plane, while the BODY was written for 16 x
    // 2.
    huge[32] = 0x40, huge[33] = 0, huge[34] = 0x10, huge[35] = 0;
    EXPECT_TRUE(refused(huge));
}

} // namespace
