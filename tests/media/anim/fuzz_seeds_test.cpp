// Writes the seed files of the anim reader fuzz targets when QM_WRITE_ANIM_SEEDS names a folder (see
// fuzz/corpus/README.md); otherwise skipped.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "anim_files.h"
#include "gfx/bitmap.h"
#include "media/anim/anim_codecs.h"

using namespace animfiles;

namespace {

// Builds an IFF ANIM of four random pictures, 4 rows high: the first is stored whole and the other
// three are deltas by the given method. The random seed comes from method and w alone, so the same
// arguments give the same bytes on each run. A nonzero camg_mode adds a CAMG chunk and raises the
// planes from 2 to 6, the depth that HAM6 needs.
Bytes seed_iff(int method, int w, int wide, int interleave, uint32_t camg_mode) {
    std::mt19937 rng(uint32_t(method * 7 + w));
    const int h = 4, planes = camg_mode ? 6 : 2;
    std::vector<Bytes> frames;
    for (int i = 0; i < 4; i++)
        frames.push_back(random_pens(rng, w, h, planes));
    const auto pal = random_palette(rng);
    Bytes first;
    append(first, bmhd(w, h, planes, 2, 0, 1));
    if (camg_mode) append(first, camg(camg_mode));
    append(first, anhd(0, 5));
    append(first, cmap(pal, 1 << planes));
    append(first, body_raw(to_planes(frames[0], w, h, planes), w, h, planes));
    Bytes content = iff_form("ILBM", first);
    // The planes lie one behind the other, so plane p starts at p * pb; 16 pixels by 4 rows make 8
    // bytes a plane.
    const size_t pb = size_t(row_bytes(w)) * h;
    for (int k = 1; k < 4; k++) {
        const Bytes cur = to_planes(frames[size_t(k)], w, h, planes);
        // A delta has to be taken against the picture that it will be applied to. With interleave
        // 0 that is two pictures back, so k = 1 and k = 2 both start from picture 0 and k = 3 from
        // picture 1; otherwise it is the one just before.
        const Bytes old = to_planes(frames[size_t(interleave ? k - 1 : (k >= 2 ? k - 2 : 0))], w, h, planes);
        std::vector<Bytes> lists(16);
        for (int p = 0; p < planes; p++) {
            const PlaneView v = {&cur[p * pb], &old[p * pb], row_bytes(w), h};
            if (method == 5) lists[size_t(p)] = method5(v, interleave == 1);
            if (method == 7) {
                // Method 7 keeps its opcodes apart from its data, so plane p fills slot p with the
                // one and slot 8 + p with the other.
                auto [ops, data] = method7(v, wide ? 4 : 2);
                lists[size_t(p)] = ops, lists[size_t(8 + p)] = data;
            }
            if (method == 8) lists[size_t(p)] = method8(v, wide);
            if (method >= 100) lists[size_t(p)] = method_offsets(v, method == 100, k % 2, 2);
        }
        Bytes f;
        append(f, anhd(method, 3, interleave, uint32_t(wide) | (method >= 100 ? 0x40 : 0)));
        if (k == 2) append(f, cmap(random_palette(rng), 1 << planes));
        append(f, dlta(lists));
        append(content, iff_form("ILBM", f));
    }
    return iff_form("ANIM", content);
}

TEST(AnimFuzzSeeds, WrittenWhenAsked) {
    const char *dir = std::getenv("QM_WRITE_ANIM_SEEDS");
    if (!dir) GTEST_SKIP() << "QM_WRITE_ANIM_SEEDS not set";
    // A std::string must not be made from a null pointer, so the skip above, which leaves the
    // test, has to come first.
    const std::string d = dir;
    struct S {
        const char *name;
        int mode, method, w, wide, interleave;
        uint32_t camg;
    };
    for (const S &s :
         {S{"m5", 1, 5, 24, 0, 0, 0}, S{"m5_xor_argb", 4, 5, 24, 0, 1, 0}, S{"m7", 1, 7, 40, 0, 0, 0},
          S{"m7_long", 1, 7, 64, 1, 0, 0}, S{"m8_long", 5, 8, 40, 1, 0, 0}, S{"m8", 1, 8, 21, 0, 0, 0},
          S{"m100_fields_doubled", 3, 100, 64, 0, 0, 0}, S{"m101_fields_woven", 1, 101, 32, 0, 0, 0},
          S{"ham6", 4, 5, 16, 0, 0, 0x800}}) {
        // The mode stands as a single byte in front of the ANIM, so these seeds are not bare IFF
        // files.
        Bytes f = {uint8_t(s.mode)};
        append(f, seed_iff(s.method, s.w, s.wide, s.interleave, s.camg));
        codec_test::write_file(d + "/iffanim_" + s.name, f);
    }
    std::mt19937 rng(2);
    AviSpec dib;
    for (int i = 0; i < 3; i++) {
        std::vector<uint32_t> px(32);
        for (auto &c : px)
            c = rng() & 0xFFFFFF;
        dib.frames.push_back(to_dib(px, 8, 4));
    }
    dib.audio = true;
    codec_test::write_file(d + "/avi_dib_index", make_avi(dib));
    // One spec is altered step by step: the audio stays on in all three files, and the palette
    // change set here is still on in the file without an index.
    dib.index = 2, dib.palette_change = true;
    codec_test::write_file(d + "/avi_dib_absolute_pc", make_avi(dib));
    dib.index = 0, dib.extra_streams = 4;
    codec_test::write_file(d + "/avi_dib_noindex_streams", make_avi(dib));
    codec_test::write_file(d + "/avi_chunk_beyond_file", avi_chunk_beyond_file());
    // a GIF signature but for its sixth byte, with a header that makes a gigabyte screen: for LoadAnim
    // (five option bytes, none set) and LoadSprite (the same)
    for (const auto &[name, sig] : {std::pair{"anim_gif89g_screen", "GIF89G"}, {"sprite_gif87g_screen", "GIF87G"}}) {
        Bytes g(5, 0);
        append(g, gif_screen_beyond_frames(sig));
        codec_test::write_file(d + "/" + name, g);
    }
    // our writers' files: an IFF ANIM of three frames, an AVI of two
    qmBitmap *bm = alloc_chunky(12, 5, 1);
    const auto pal = random_palette(rng);
    qmAnimIffWriter *iw = nullptr;
    qmAviWriter *aw = nullptr;
    ASSERT_EQ(anim_iff_writer_open((d + "/writer.anim").c_str(), 12, 5, &iw), 0);
    ASSERT_EQ(avi_open((d + "/avi_writer").c_str(), 25, 8, 8, 50, "seed", &aw), 0);
    std::vector<uint32_t> px(64);
    for (int i = 0; i < 3; i++) {
        uint8_t *base = nullptr;
        int bpr = 0;
        void *t = lock_plane(bm, &base, &bpr, 1);
        // Rows are bpr bytes apart, which need not be 12. With i = 1, k = 13 lands in row 1,
        // column 1 and gets pen 26 & 7 = 2; the mask keeps the pens within three planes.
        for (int k = 0; k < 12 * 5; k++)
            base[(k / 12) * bpr + k % 12] = uint8_t((k * (i + 1)) & 7);
        unlock_plane(t);
        ASSERT_EQ(anim_iff_writer_add_frame(iw, bm, 40 * i, pal.data(), 3, -1), 0);
        for (auto &c : px)
            c = rng() & 0xFFFFFF;
        if (i < 2) {
            ASSERT_EQ(avi_write_frame(aw, px.data(), 8), 0);
        }
    }
    anim_iff_writer_close(iw);
    avi_close(aw);
    // and an IFF ANIM of one frame: its picture and a delta that changes nothing
    ASSERT_EQ(anim_iff_writer_open((d + "/one.anim").c_str(), 12, 5, &iw), 0);
    // The bitmap still holds the picture drawn for i = 2, so it may be freed only after this frame
    // is added.
    ASSERT_EQ(anim_iff_writer_add_frame(iw, bm, 40, pal.data(), 3, -1), 0);
    anim_iff_writer_close(iw);
    free_chunky(bm);
    // The ANIM writer leaves bare files, so each is read back, given the leading mode byte 1 and
    // removed. This must wait until the writers are closed; the AVI needs no such byte and stays
    // as written.
    for (const char *name : {"writer", "one"}) {
        Bytes f = {1};
        append(f, codec_test::read_file(d + "/" + name + ".anim"));
        codec_test::write_file(d + "/iffanim_" + (std::string(name) == "one" ? "writer_one_frame" : name), f);
        std::remove((d + "/" + name + ".anim").c_str());
    }
}

} // namespace
