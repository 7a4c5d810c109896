// The bytes SaveAnim writes as IFF ANIM, against the layout built here chunk by chunk: a picture (BMHD,
// ANHD, CMAP, BODY packed with ByteRun1) and one method-5 delta per later frame; only an anim of one
// frame carries a DPAN of one frame and a delta that changes nothing. Both load back with their count.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "anim_test_util.h"
#include "anims/anim.h"

using namespace animtest;

void install_image_codecs();

namespace {

const std::vector<uint32_t> kLayoutPalette = {0x102030, 0xFF0000, 0x00FF00, 0x0000FF};
const Bytes kFirstPens = {1, 1, 0, 2, 2, 0, 3, 3, 1, 2, 3, 0};
constexpr int W = 4, H = 3, DEPTH = 8; // a GIF's palette of 256 entries: 8 planes of rows of 2 bytes

void be16(Bytes &b, uint32_t v) {
    b.push_back(uint8_t(v >> 8)), b.push_back(uint8_t(v));
}
void be32(Bytes &b, uint32_t v) {
    be16(b, v >> 16), be16(b, v & 0xFFFF);
}
Bytes chunk(const char *id, const Bytes &data) {
    Bytes b(id, id + 4);
    be32(b, uint32_t(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    if (data.size() & 1) b.push_back(0);
    return b;
}
Bytes form(const char *type, const std::vector<Bytes> &chunks) {
    Bytes content(type, type + 4);
    for (const Bytes &c : chunks)
        content.insert(content.end(), c.begin(), c.end());
    return chunk("FORM", content);
}

Bytes bmhd() {
    Bytes d;
    be16(d, W), be16(d, H), be16(d, 0), be16(d, 0);
    d.insert(d.end(), {DEPTH, 0, 1, 0}); // planes, no mask, ByteRun1, pad
    be16(d, 0), d.push_back(1), d.push_back(1), be16(d, W), be16(d, H);
    return chunk("BMHD", d);
}
// Operation 0 or 5, the frame's size, and the delay in sixtieths of a second.
Bytes anhd(int operation, int delay_ms) {
    Bytes d = {uint8_t(operation), 0};
    be16(d, W), be16(d, H), be16(d, 0), be16(d, 0), be32(d, 0), be32(d, uint32_t(delay_ms * 60 / 1000));
    d.resize(40, 0);
    return chunk("ANHD", d);
}
Bytes cmap() {
    Bytes d;
    for (int i = 0; i < 1 << DEPTH; i++) {
        const uint32_t c = size_t(i) < kLayoutPalette.size() ? kLayoutPalette[size_t(i)] : 0;
        d.insert(d.end(), {uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)});
    }
    return chunk("CMAP", d);
}
// Plane p's byte of a row: pixel x is bit 7 - x of the first byte (a row of 4 pixels); the second byte
// of the 16-bit row is padding.
uint8_t plane_byte(const Bytes &pens, int y, int p) {
    uint8_t b = 0;
    for (int x = 0; x < W; x++)
        if (pens[size_t(y * W + x)] >> p & 1) b |= uint8_t(0x80 >> x);
    return b;
}
// Row by row, plane by plane, each 2-byte plane row packed: two equal bytes are a run (-1, byte), two
// others a literal (1, both bytes).
Bytes body(const Bytes &pens) {
    Bytes d;
    for (int y = 0; y < H; y++)
        for (int p = 0; p < DEPTH; p++) {
            const uint8_t b = plane_byte(pens, y, p);
            if (b == 0)
                d.insert(d.end(), {0xFF, 0});
            else
                d.insert(d.end(), {1, b, 0});
        }
    return chunk("BODY", d);
}
// A frame that differs from its reference in the top row only: each plane whose top byte changed has
// one op in its first column (a unique run of that byte; the equal rows below reach the bottom, so no
// skip follows) and none in the padding column.
Bytes dlta_top_row(const Bytes &pens, const Bytes &reference) {
    Bytes offsets, data;
    for (int p = 0; p < 16; p++) {
        const bool changed = p < DEPTH && plane_byte(pens, 0, p) != plane_byte(reference, 0, p);
        be32(offsets, changed ? uint32_t(64 + data.size()) : 0);
        if (changed) data.insert(data.end(), {1, 0x81, plane_byte(pens, 0, p), 0});
    }
    offsets.insert(offsets.end(), data.begin(), data.end());
    return chunk("DLTA", offsets);
}

class IffAnimSaveLayout : public AnimFixture {
  protected:
    void SetUp() override {
        AnimFixture::SetUp();
        install_image_codecs();
    }
    // SaveAnim's IFF ANIM of the GIF frames (their palette kept) and the file's bytes.
    Bytes saved(const std::vector<GifFrameSpec> &frames) {
        const std::string gif = dir.write("src.gif", make_gif(W, H, kLayoutPalette, frames));
        EXPECT_TRUE(cmd("LoadAnim", {"1", anim_str(gif)}, {{"loadpalette", "1"}}).ok());
        const std::string file = dir.path + "/saved.anim";
        const qmh::Result r = cmd("SaveAnim", {"1", anim_str(file), "2"});
        EXPECT_TRUE(r.ok()) << r;
        EXPECT_TRUE(cmd("FreeAnim", {"1"}).ok());
        std::ifstream in(file, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    int frames_read_back() {
        const qmh::Result r = cmd("LoadAnim", {"2", anim_str(dir.path + "/saved.anim")});
        EXPECT_TRUE(r.ok()) << r;
        const int n = anim(2) ? anim(2)->frame_count : -1;
        cmd("FreeAnim", {"2"});
        return n;
    }
};

TEST_F(IffAnimSaveLayout, TwoFramesTakeThePlainLayout) {
    Bytes second = kFirstPens;
    second[0] = 2; // the top row's first pixel: planes 0 and 1 change
    const Bytes got = saved({{0, 0, W, H, kFirstPens, 10}, {0, 0, W, H, second, 20}});
    const Bytes want = form("ANIM", {form("ILBM", {bmhd(), anhd(0, 100), cmap(), body(kFirstPens)}),
                                     form("ILBM", {anhd(5, 200), dlta_top_row(second, kFirstPens)})});
    EXPECT_EQ(got.size(), want.size());
    EXPECT_EQ(got, want);
    EXPECT_EQ(frames_read_back(), 2);
}

TEST_F(IffAnimSaveLayout, OneFrameCountsItselfAndCarriesAnEmptyDelta) {
    const Bytes got = saved({{0, 0, W, H, kFirstPens, 10}});
    Bytes dpan;
    be16(dpan, 4), be16(dpan, 1), be32(dpan, 0);
    const Bytes want =
        form("ANIM", {form("ILBM", {bmhd(), anhd(0, 100), cmap(), chunk("DPAN", dpan), body(kFirstPens)}),
                      form("ILBM", {anhd(5, 0), chunk("DLTA", Bytes(64, 0))})});
    EXPECT_EQ(got.size(), want.size());
    EXPECT_EQ(got, want);
    EXPECT_EQ(frames_read_back(), 1);
}

} // namespace
