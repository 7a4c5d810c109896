// The GIF, IFF ANIM and AVI writers: the bytes their formats fix, round trips through our readers, and
// failures (refused arguments, short writes).
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "anim_files.h"
#include "engine/errcodes.h"
#include "gfx/bitmap.h"
#include "media/anim/anim_codecs.h"
#include "media/image/gif_write.h"
#include "media/image/image_codec.h"
#include "os/qmos.h"

using namespace animfiles;
using codec_test::MemStream;
using codec_test::read_file;
using codec_test::scratch;

namespace {

// --- GIF ---

struct GifBlock {
    int kind;   // 0xF9, 0xFF or 0x2C
    Bytes head; // the extension's data, or the image descriptor's 9 bytes and the local table
    Bytes data; // the image's code size byte and sub-block payload
};

// The blocks behind the header, screen descriptor and the 768-byte global table.
std::vector<GifBlock> gif_blocks(const Bytes &f, bool *trailer) {
    std::vector<GifBlock> out;
    // The 6-byte signature and the 7-byte screen descriptor make 13, and 256 entries of 3 bytes
    // make 768, so the walk assumes a full-size global table.
    size_t at = 13 + 768;
    *trailer = false;
    // Joins the payload of a sub-block chain: each block is a count byte and that many bytes, and
    // a zero count ends the chain. The last at++ steps over that zero, leaving `at` on the next
    // block's first byte.
    auto sub_blocks = [&](Bytes &into) {
        while (at < f.size() && f[at]) {
            const size_t n = f[at];
            into.insert(into.end(), f.begin() + long(at + 1), f.begin() + long(at + 1 + n));
            at += 1 + n;
        }
        at++;
    };
    while (at < f.size()) {
        // The trailer counts only when it is the file's last byte, so bytes written behind it
        // leave the flag false.
        if (f[at] == 0x3B) {
            *trailer = at + 1 == f.size();
            break;
        }
        GifBlock b;
        if (f[at] == 0x21) {
            b.kind = f[at + 1];
            at += 2;
            sub_blocks(b.head);
        } else if (f[at] == 0x2C) {
            b.kind = 0x2C;
            // The low three bits of the descriptor's flags give the table size: 0x80 has 0 there,
            // so depth 1, 2 colours and 6 table bytes. The local table is taken as present without
            // testing bit 0x80.
            const int depth = (f[at + 9] & 7) + 1;
            b.head.assign(f.begin() + long(at + 1), f.begin() + long(at + 10 + 3 * (size_t(1) << depth)));
            at += 10 + 3 * (size_t(1) << depth);
            // The code size byte stands in front of the sub-block chain, not inside it, so it is
            // taken separately before the chain is read.
            b.data.push_back(f[at++]);
            sub_blocks(b.data);
        } else {
            // An unknown block byte ends the walk with the trailer flag still false, which a test
            // sees when it checks the flag.
            break;
        }
        out.push_back(b);
    }
    return out;
}

int le16_at(const Bytes &b, size_t at) {
    return b[at] | b[at + 1] << 8;
}

TEST(GifWriter, FileLayoutOfAnImage) {
    const std::string path = scratch("one.gif");
    std::vector<uint32_t> pal(256, 0);
    pal[0] = 0x102030, pal[1] = 0xA0B0C0;
    PenBitmap b({0, 1, 1, 0, 1, 0}, 3, 2);
    ASSERT_EQ(gif_save(path.c_str(), 3, 2, b.bm, pal.data(), 1, -1), 0);
    const Bytes f = read_file(path);
    ASSERT_GT(f.size(), 800u);
    EXPECT_EQ(std::string(f.begin(), f.begin() + 6), "GIF89a");
    EXPECT_EQ(le16_at(f, 6), 3);
    EXPECT_EQ(le16_at(f, 8), 2);
    // 0xF7 is a global table (0x80), 8 bits of colour resolution (0x70) and a table of 2^(7+1) =
    // 256 entries.
    EXPECT_EQ(f[10], 0xF7);
    EXPECT_EQ(f[11], 0);
    // The global table is all black; the picture's own two colours are expected in the local table
    // further down.
    EXPECT_EQ(Bytes(f.begin() + 13, f.begin() + 13 + 768), Bytes(768, 0));
    bool trailer = false;
    const auto blocks = gif_blocks(f, &trailer);
    EXPECT_TRUE(trailer);
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0].kind, 0xF9);
    EXPECT_EQ(blocks[0].head, (Bytes{0x04, 0, 0, 1})); // no transparency, delay 0, pen 2^depth - 1
    EXPECT_EQ(blocks[1].kind, 0xFF);
    EXPECT_EQ(std::string(blocks[1].head.begin(), blocks[1].head.begin() + 11), "NETSCAPE2.0");
    // The loop sub-block: id 1, then a 16-bit count of 0, which means repeat for ever. It follows
    // the 11 identifier bytes directly because gif_blocks joins the sub-blocks.
    EXPECT_EQ(Bytes(blocks[1].head.begin() + 11, blocks[1].head.end()), (Bytes{1, 0, 0}));
    EXPECT_EQ(blocks[2].kind, 0x2C);
    EXPECT_EQ(Bytes(blocks[2].head.begin(), blocks[2].head.begin() + 9),
              (Bytes{0, 0, 0, 0, 3, 0, 2, 0, 0x80}));
    EXPECT_EQ(Bytes(blocks[2].head.begin() + 9, blocks[2].head.end()),
              (Bytes{0x10, 0x20, 0x30, 0xA0, 0xB0, 0xC0}));
    EXPECT_EQ(blocks[2].data[0], 2); // depth 1 codes with 2 bits
}

// Opens a GIF from memory and closes it again. The destructor body runs before the members are
// destroyed, so the MemStream object outlives the reader that was given its stream.
struct GifRead {
    std::unique_ptr<MemStream> s;
    qmGifReader *r = nullptr;
    int w = 0, h = 0, frames = 0;
    explicit GifRead(const Bytes &f) : s(std::make_unique<MemStream>(f)) {
        int bits = 0;
        r = gif_reader_open(s->release(), 0x104 | 0x2, &w, &h, &bits, &frames);
    }
    ~GifRead() { gif_reader_close(r); }
    // Gives frame n as one byte a pixel; an empty result means that the load failed. The palette
    // is copied out only when the caller asks for it and the reader supplied one.
    Bytes pens(int n, std::vector<uint32_t> *palette = nullptr) {
        uint32_t *pal = nullptr;
        int bits = 0, pen = 0;
        void *px = gif_reader_load_frame(r, n, &pal, &bits, &pen);
        if (!px) return {};
        Bytes out(static_cast<uint8_t *>(px), static_cast<uint8_t *>(px) + size_t(w) * h);
        if (palette && pal) palette->assign(pal, pal + 256);
        // The pixels go back through std::free but the palette through qmos_free; the two calls
        // must not be swapped. The IFF reader's pixels, by contrast, are freed with qmos_free.
        std::free(px);
        qmos_free(pal);
        return out;
    }
};

// Four frames cover the cases of the optimizer: a first picture, an identical one, a single
// changed pixel and a mostly changed picture. The blocks are checked first, then the decoded
// pictures.
TEST(GifWriter, OptimizedFramesAndRoundTrip) {
    const int w = 20, h = 9;
    std::mt19937 rng(3);
    std::vector<uint32_t> pal(256);
    for (int i = 0; i < 16; i++)
        pal[size_t(i)] = uint32_t(i * 16) << 16 | uint32_t(255 - i * 16) << 8 | uint32_t(i * 7);
    std::vector<Bytes> frames;
    frames.push_back(random_pens(rng, w, h, 4));
    for (auto &p : frames[0])
        p = uint8_t(p % 15);     // pen 15 stays free for transparency
    frames.push_back(frames[0]); // identical
    frames.push_back(frames[0]); // one pixel changed
    // The pixel at x 7, y 4. Adding 1 modulo 15 is sure to change it and keeps it off pen 15.
    frames[2][size_t(4 * w + 7)] = uint8_t((frames[0][size_t(4 * w + 7)] + 1) % 15);
    frames.push_back(random_pens(rng, w, h, 4)); // mostly changed
    for (auto &p : frames[3])
        p = uint8_t(p % 15);
    const std::string path = scratch("opt.gif");
    qmGifWriter *g = nullptr;
    ASSERT_EQ(gif_writer_open(path.c_str(), w, h, &g), 0);
    // Milliseconds. GIF stores hundredths of a second, so 25 is written as 2 and reads back as 20,
    // while the other three survive unchanged.
    const int delays[] = {25, 100, 0, 990};
    for (size_t i = 0; i < frames.size(); i++) {
        PenBitmap b(frames[i], w, h);
        ASSERT_EQ(gif_writer_add_frame(g, b.bm, delays[i], pal.data(), 4, -1, 1, 1), 0);
        EXPECT_EQ(b.pens(w, h), frames[i]) << "the caller's bitmap is left as it was";
    }
    ASSERT_EQ(gif_writer_close(g), 0);
    const Bytes f = read_file(path);
    bool trailer = false;
    const auto blocks = gif_blocks(f, &trailer);
    ASSERT_TRUE(trailer);
    // These point into `blocks`, which must stay alive and unresized while they are used.
    std::vector<const GifBlock *> images;
    for (const auto &b : blocks)
        if (b.kind == 0x2C) images.push_back(&b);
    ASSERT_EQ(images.size(), 4u);
    EXPECT_EQ(le16_at(blocks[0].head, 1), 2); // 25 ms
    EXPECT_EQ(blocks[0].head[0], 0x05);       // optimized: leave in place, transparent flag
    EXPECT_EQ(blocks[0].head[3], 15);
    auto rect = [](const GifBlock *b) {
        return std::vector<int>{le16_at(b->head, 0), le16_at(b->head, 2), le16_at(b->head, 4),
                                le16_at(b->head, 6)};
    };
    EXPECT_EQ(rect(images[0]), (std::vector<int>{0, 0, w, h}));
    EXPECT_EQ(rect(images[1]), (std::vector<int>{0, 0, 2, 1}));
    // The rectangle shrinks to the one changed pixel: left 7, top 4, size 1 x 1.
    EXPECT_EQ(rect(images[2]), (std::vector<int>{7, 4, 1, 1}));
    // the identical frame's two pixels are the transparent pen: they decode to the previous picture
    GifRead rd(f);
    ASSERT_NE(rd.r, nullptr);
    ASSERT_EQ(rd.frames, 4);
    // The final 1 steps back from frame 3, so the reader must also rebuild an earlier picture, not
    // just carry on from the last one.
    for (int n : {0, 1, 2, 3, 1}) {
        std::vector<uint32_t> got_pal;
        const Bytes got = rd.pens(n, &got_pal);
        ASSERT_EQ(got.size(), size_t(w * h));
        // Pixels are compared as colours through both palettes, not as pen numbers: an optimized
        // pixel may be stored as any pen that shows the right colour.
        for (size_t i = 0; i < got.size(); i++)
            ASSERT_EQ(got_pal[got[i]], pal[frames[size_t(n)][i]]) << "frame " << n << " pixel " << i;
        EXPECT_EQ(gif_reader_frame_delay(rd.r, n), delays[n] / 10 * 10);
    }
}

// The second frame equals the first, which in the optimized test above shrinks to 2 x 1. With a
// transparent pen passed, it must still cover the full 4 x 4.
TEST(GifWriter, TransparentPenWritesTheWholeFrame) {
    const std::string path = scratch("pen.gif");
    std::vector<uint32_t> pal(256, 0x808080);
    qmGifWriter *g = nullptr;
    ASSERT_EQ(gif_writer_open(path.c_str(), 4, 4, &g), 0);
    PenBitmap b(Bytes(16, 1), 4, 4);
    ASSERT_EQ(gif_writer_add_frame(g, b.bm, 0, pal.data(), 2, -1, 1, 1), 0);
    ASSERT_EQ(gif_writer_add_frame(g, b.bm, 0, pal.data(), 2, 3, 1, 1), 0);
    ASSERT_EQ(gif_writer_close(g), 0);
    bool trailer = false;
    const auto blocks = gif_blocks(read_file(path), &trailer);
    // A control extension, the loop extension and an image for the first frame, then a control
    // extension and an image for the second: indexes 3 and 4 belong to the second frame.
    ASSERT_EQ(blocks.size(), 5u);
    // 0x09 is the transparent flag (1) plus disposal method 2 shifted left by two (8), restore to
    // background, where the optimized frames have method 1.
    EXPECT_EQ(blocks[3].head[0], 0x09);
    EXPECT_EQ(blocks[3].head[3], 3);
    EXPECT_EQ(le16_at(blocks[4].head, 4), 4);
    EXPECT_EQ(le16_at(blocks[4].head, 6), 4);
}

TEST(GifWriter, LongRunsPassTheCodeTableLimit) {
    // enough varied pixels that the table fills and clears more than once
    const int w = 300, h = 200;
    std::mt19937 rng(5);
    Bytes pens = random_pens(rng, w, h, 8);
    // The first 30,000 pixels are runs of 7 equal pens, which compress well; the other 30,000 stay
    // random and use up table entries quickly. GIF codes end at 12 bits, so the table holds at
    // most 4,096 entries.
    for (int i = 0; i < w * h / 2; i++)
        pens[size_t(i)] = uint8_t(i / 7 % 256);
    std::vector<uint32_t> pal(256);
    for (int i = 0; i < 256; i++)
        pal[size_t(i)] = uint32_t(i) * 0x010101;
    const std::string path = scratch("big.gif");
    PenBitmap b(pens, w, h);
    ASSERT_EQ(gif_save(path.c_str(), w, h, b.bm, pal.data(), 8, -1), 0);
    GifRead rd(read_file(path));
    ASSERT_NE(rd.r, nullptr);
    EXPECT_EQ(rd.pens(0), pens);
}

TEST(GifWriter, FailuresAreReported) {
    std::vector<uint32_t> pal(256, 0);
    qmGifWriter *g = nullptr;
    EXPECT_EQ(gif_writer_open("/nonexistent-dir/x.gif", 4, 4, &g), ERR_WRITEFILE);
    // a device that takes nothing: the frame's bytes or the close report the failure
    ASSERT_EQ(gif_writer_open("/dev/full", 64, 64, &g), 0);
    std::mt19937 rng(1);
    PenBitmap b(random_pens(rng, 64, 64, 8), 64, 64);
    const int added = gif_writer_add_frame(g, b.bm, 0, pal.data(), 8, -1, 0, 1);
    // Close is called whatever adding the frame returned. Buffered output may not meet the full
    // device until it is flushed, so the error can surface in either call.
    const int closed = gif_writer_close(g);
    EXPECT_TRUE(added == ERR_WRITE || closed == ERR_WRITE || closed == ERR_CLOSEFILE)
        << added << " " << closed;
}

// --- IFF ANIM ---

using IffForms = std::vector<std::vector<std::pair<std::string, Bytes>>>;

// The chunks of each FORM in a FORM ANIM file (whose own size must be the file's).
IffForms iff_forms(const Bytes &f) {
    // ASSERT macros cannot be used in a function that returns a value, so the checks are EXPECTs
    // and the size test below returns by itself before any fixed offset is read.
    IffForms forms;
    EXPECT_GT(f.size(), 12u);
    if (f.size() <= 12) return forms;
    EXPECT_EQ(std::string(f.begin(), f.begin() + 4), "FORM");
    EXPECT_EQ(get_be32(f, 4), f.size() - 8);
    EXPECT_EQ(std::string(f.begin() + 8, f.begin() + 12), "ANIM");
    for (size_t at = 12; at + 8 <= f.size();) {
        const uint32_t size = get_be32(f, at + 4);
        std::vector<std::pair<std::string, Bytes>> chunks;
        // Starts behind the inner FORM's id, size and type (12 bytes) and ends at 8 + size, since
        // the size field counts the type but not the id or itself.
        for (size_t c = at + 12; c + 8 <= at + 8 + size;) {
            const uint32_t cs = get_be32(f, c + 4);
            chunks.push_back({std::string(f.begin() + long(c), f.begin() + long(c + 4)),
                              Bytes(f.begin() + long(c + 8), f.begin() + long(c + 8 + cs))});
            // Chunks are padded to even length and the pad is not in the size: 21 data bytes
            // advance by 8 + 21 + 1 = 30.
            c += 8 + cs + (cs & 1);
        }
        forms.push_back(chunks);
        at += 8 + size + (size & 1);
    }
    return forms;
}

// Each name is followed by a space, the last one too, so the expected strings in the tests end
// with a space.
std::string chunk_names(const std::vector<std::pair<std::string, Bytes>> &c) {
    std::string s;
    for (auto &x : c)
        s += x.first + " ";
    return s;
}

TEST(IffAnimWriter, LayoutAndRoundTrip) {
    const int w = 21, h = 5;
    std::mt19937 rng(8);
    std::vector<uint32_t> pal = random_palette(rng), pal2 = random_palette(rng);
    std::vector<Bytes> frames = {random_pens(rng, w, h, 3), random_pens(rng, w, h, 3)};
    frames.push_back(frames[0]); // equal to the frame two back: an empty DLTA
    frames.push_back(frames[1]); // equal to the one two back, with another palette
    frames.push_back(random_pens(rng, w, h, 3));
    // Puts pen 7, a set bit in all three planes, at x 3 in rows 0 to 3.
    frames[4][3] = 7, frames[4][3 + w] = 7, frames[4][3 + 2 * w] = 7, frames[4][3 + 3 * w] = 7;
    const std::string path = scratch("a.anim");
    qmAnimIffWriter *iw = nullptr;
    ASSERT_EQ(anim_iff_writer_open(path.c_str(), w, h, &iw), 0);
    for (size_t i = 0; i < frames.size(); i++) {
        PenBitmap b(frames[i], w, h);
        ASSERT_EQ(anim_iff_writer_add_frame(iw, b.bm, 100, (i == 3 ? pal2 : pal).data(), 3, -1), 0) << i;
    }
    PenBitmap deeper(frames[0], w, h);
    // A frame of 4 planes is refused after frames of 3. The count of five forms below shows that
    // the refused frame left nothing in the file.
    EXPECT_EQ(anim_iff_writer_add_frame(iw, deeper.bm, 100, pal.data(), 4, -1), ERR_WRONGUSAGE);
    ASSERT_EQ(anim_iff_writer_close(iw), 0);
    const Bytes f = read_file(path);
    const IffForms forms = iff_forms(f);
    ASSERT_EQ(forms.size(), 5u);
    EXPECT_EQ(chunk_names(forms[0]), "BMHD ANHD CMAP BODY "); // a DPAN only in an anim of one frame
    EXPECT_EQ(chunk_names(forms[1]), "ANHD DLTA ");
    EXPECT_EQ(chunk_names(forms[3]), "ANHD CMAP DLTA ");
    EXPECT_EQ(chunk_names(forms[4]), "ANHD CMAP DLTA "); // back to the first palette
    EXPECT_EQ(forms[0][1].second[0], 0);
    // The first ANHD byte is the compression method: 0 for the opening picture, 5 for the
    // byte-wise vertical delta.
    EXPECT_EQ(forms[1][0].second[0], 5);
    // The relative time sits at offset 14, behind method, mask, four 16-bit fields and the
    // absolute time. It counts sixtieths of a second: 100 * 60 / 1000 = 6.
    EXPECT_EQ(get_be32(forms[0][1].second, 14), 6u); // 100 ms
    EXPECT_EQ(forms[0][2].second.size(), 24u);
    EXPECT_EQ(forms[2][1].second, Bytes(64, 0));
    // Only the palette changed, so the DLTA is 16 zero offsets again; it is at index 2 here
    // because a CMAP comes before it.
    EXPECT_EQ(forms[3][2].second, Bytes(64, 0));
    // our reader gives every frame back
    MemStream s(f);
    int rw = 0, rh = 0, count = 0;
    qmAnimIffReader *r = anim_iff_reader_open(s.release(), 0, 1, 0, &rw, &rh, &count);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(count, 5);
    // Going from frame 4 back to 2 needs a rebuild, as each delta applies to an earlier picture.
    for (int n : {0, 1, 2, 3, 4, 2}) {
        uint32_t *got_pal = nullptr;
        int depth = 0, pen = 0;
        auto *px = static_cast<uint8_t *>(anim_iff_reader_load_frame(r, n, &got_pal, &depth, &pen));
        ASSERT_NE(px, nullptr);
        EXPECT_EQ(Bytes(px, px + w * h), frames[size_t(n)]) << n;
        EXPECT_EQ(depth, 3);
        const auto &want = n == 3 ? pal2 : pal;
        // Three planes can address 8 pens, and the file's CMAP holds just those (24 bytes), so
        // later entries are not compared.
        for (int i = 0; i < 8; i++)
            EXPECT_EQ(got_pal[i], want[size_t(i)]);
        EXPECT_EQ(anim_iff_reader_frame_delay(r, n), 100);
        qmos_free(px);
        qmos_free(got_pal);
    }
    anim_iff_reader_close(r);
}

TEST(IffAnimWriter, TallColumnsAndTransparentPen) {
    // a column whose changes alternate every row needs more ops than a byte counts
    const int w = 8, h = 600;
    Bytes a(size_t(w) * h, 0), b2(size_t(w) * h, 0);
    // Sets x 0 in every third row: 200 single set rows and 200 gaps of two clear rows, 400 runs in
    // one column against a byte's limit of 255.
    for (int y = 0; y < h; y++)
        b2[size_t(y) * w] = uint8_t(y % 3 == 0);
    std::vector<uint32_t> pal(256, 0x123456);
    const std::string path = scratch("tall.anim");
    qmAnimIffWriter *iw = nullptr;
    ASSERT_EQ(anim_iff_writer_open(path.c_str(), w, h, &iw), 0);
    // The changed picture comes third because a delta is taken against the frame two back, here
    // the first blank one.
    for (const Bytes *p : {&a, &a, &b2}) {
        PenBitmap b(*p, w, h);
        ASSERT_EQ(anim_iff_writer_add_frame(iw, b.bm, 0, pal.data(), 1, 0), 0);
    }
    ASSERT_EQ(anim_iff_writer_close(iw), 0);
    const Bytes f = read_file(path);
    // Offset 41: 12 bytes of outer FORM header, 12 of the inner one, 8 of BMHD header, then byte 9
    // of its data.
    EXPECT_EQ(f[12 + 12 + 8 + 9], 2); // masking 2 with a transparent pen
    MemStream s(f);
    int rw = 0, rh = 0, count = 0;
    qmAnimIffReader *r = anim_iff_reader_open(s.release(), 0, 1, 1, &rw, &rh, &count);
    ASSERT_NE(r, nullptr);
    int pen = 0;
    auto *px = static_cast<uint8_t *>(anim_iff_reader_load_frame(r, 2, nullptr, nullptr, &pen));
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(Bytes(px, px + w * h), b2);
    EXPECT_EQ(pen, 0);
    qmos_free(px);
    anim_iff_reader_close(r);
}

// An anim of one frame is its picture with a DPAN of one frame, then a delta that changes nothing (16
// zero offsets): a reader that wants a delta behind the picture takes it, and counts one frame.
TEST(IffAnimWriter, OneFrameGetsAnEmptyDelta) {
    const int w = 9, h = 4;
    std::mt19937 rng(3);
    const std::vector<uint32_t> pal = random_palette(rng);
    const Bytes pens = random_pens(rng, w, h, 2);
    const std::string path = scratch("one.anim");
    qmAnimIffWriter *iw = nullptr;
    ASSERT_EQ(anim_iff_writer_open(path.c_str(), w, h, &iw), 0);
    PenBitmap b(pens, w, h);
    ASSERT_EQ(anim_iff_writer_add_frame(iw, b.bm, 100, pal.data(), 2, -1), 0);
    ASSERT_EQ(anim_iff_writer_close(iw), 0);
    const Bytes f = read_file(path);
    const IffForms forms = iff_forms(f);
    // Two forms for one frame: the second is the empty delta, and the reader's count of 1 below
    // shows that it is not taken for a picture.
    ASSERT_EQ(forms.size(), 2u);
    EXPECT_EQ(chunk_names(forms[0]), "BMHD ANHD CMAP DPAN BODY ");
    EXPECT_EQ(get_be16(forms[0][3].second, 2), 1u);
    EXPECT_EQ(chunk_names(forms[1]), "ANHD DLTA ");
    EXPECT_EQ(forms[1][0].second[0], 5);
    EXPECT_EQ(forms[1][1].second, Bytes(64, 0));
    MemStream s(f);
    int rw = 0, rh = 0, count = 0;
    qmAnimIffReader *r = anim_iff_reader_open(s.release(), 0, 1, 0, &rw, &rh, &count);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(count, 1);
    // The second load must return the same picture, whatever state the first one left in the
    // reader.
    for (int round = 0; round < 2; round++) {
        auto *px = static_cast<uint8_t *>(anim_iff_reader_load_frame(r, 0, nullptr, nullptr, nullptr));
        ASSERT_NE(px, nullptr);
        EXPECT_EQ(Bytes(px, px + w * h), pens);
        qmos_free(px);
    }
    anim_iff_reader_close(r);
}

// --- AVI ---

struct AviFile {
    Bytes f;
    // the first chunk with this id at or after `from`
    size_t find(const char *id, size_t from = 0) const {
        // A plain byte search that does not walk the chunks, so an id inside an index or payload
        // matches too. Callers pass `from` to get past such places.
        for (size_t i = from; i + 4 <= f.size(); i++)
            if (!std::memcmp(&f[i], id, 4)) return i;
        return std::string::npos;
    }
};

// A smooth picture that JPEG keeps close.
uint32_t avi_test_pixel(int x, int y, int frame) {
    // Red rises by 6 a column and 20 a frame, green by 12 a row, blue is fixed. In the 32 x 16
    // round trip red peaks at 31 * 6 + 3 * 20 = 246, so no wrap puts a hard edge into the picture.
    return uint32_t((x * 6 + frame * 20) & 0xFF) << 16 | uint32_t((y * 12) & 0xFF) << 8 | 0x40;
}

// Returns the file's bytes, or none if opening or writing a frame failed. The result of closing
// goes to close_result, and the file is read back even if that is an error.
Bytes write_avi(int fps, int frames, int w = 16, int h = 8, int *close_result = nullptr) {
    const std::string path = scratch("w.avi");
    qmAviWriter *a = nullptr;
    if (avi_open(path.c_str(), fps, w, h, 90, "w.avi", &a)) return {};
    std::vector<uint32_t> px(size_t(w) * h);
    for (int i = 0; i < frames; i++) {
        for (size_t k = 0; k < px.size(); k++)
            px[k] = avi_test_pixel(int(k) % w, int(k) / w, i);
        if (avi_write_frame(a, px.data(), w)) return {};
    }
    const int r = avi_close(a);
    if (close_result) *close_result = r;
    return read_file(path);
}

TEST(AviWriter, AudioRateFollowsTheFrameRate) {
    struct Case {
        int fps;
        uint32_t rate, chunk;
    };
    // Each frame gets a whole number of samples, 44100 / fps rounded down, and the rate is that
    // number times fps. At 24 fps: 1837 samples, 1837 * 24 = 44088, and at 4 bytes a sample 7348
    // bytes a chunk.
    for (const Case c :
         {Case{25, 44100, 7056}, Case{24, 44088, 7348}, Case{1000, 44000, 176}, Case{60, 44100, 2940}}) {
        AviFile a{write_avi(c.fps, 2)};
        ASSERT_FALSE(a.f.empty());
        // The first strf belongs to the audio, which is stream 0; the rate follows the 8-byte
        // chunk header and the 16-bit tag and channel count.
        const size_t strf = a.find("strf");
        EXPECT_EQ(get_le32(a.f, strf + 12), c.rate) << c.fps;
        // The search starts behind the ix01 chunk's 16,376 bytes (a 24-byte header and 2,044
        // entries of 8), so that it finds an audio chunk and not an id named in an index.
        const size_t wb = a.find("00wb", a.find("ix01") + 8 + 16376);
        EXPECT_EQ(get_le32(a.f, wb + 4), c.chunk) << c.fps;
    }
}

TEST(AviWriter, LayoutOfASmallFile) {
    int closed = -1;
    AviFile a{write_avi(25, 3, 16, 8, &closed)};
    ASSERT_EQ(closed, 0);
    const Bytes &f = a.f;
    EXPECT_EQ(std::string(f.begin(), f.begin() + 4), "RIFF");
    EXPECT_EQ(get_le32(f, 4), f.size() - 8);
    EXPECT_EQ(std::string(f.begin() + 8, f.begin() + 12), "AVI ");
    const size_t avih = a.find("avih");
    // Microseconds a frame: 1,000,000 / 25. The frame count follows at offset 16 and the stream
    // count at 24.
    EXPECT_EQ(get_le32(f, avih + 8), 40000u);
    EXPECT_EQ(get_le32(f, avih + 8 + 16), 3u);
    EXPECT_EQ(get_le32(f, avih + 8 + 24), 2u);
    EXPECT_NE(a.find("odml"), std::string::npos);
    EXPECT_EQ(get_le32(f, a.find("dmlh") + 8), 3u);
    const size_t info = a.find("INFO");
    ASSERT_NE(info, std::string::npos);
    EXPECT_EQ(std::string(f.begin() + long(a.find("INAM") + 8), f.begin() + long(a.find("INAM") + 13)),
              "w.avi");
    EXPECT_NE(a.find("ISFT"), std::string::npos);
    EXPECT_EQ(get_le32(f, a.find("ICMT") + 4), 32u);
    // the super index of the video stream: one entry
    const size_t indx = a.find("indx", a.find("vids"));
    EXPECT_EQ(get_le32(f, indx + 12), 1u);
    EXPECT_EQ(std::string(f.begin() + long(indx + 16), f.begin() + long(indx + 20)), "01dc");
    // every frame carries "AVI1"
    int frames = 0;
    for (size_t at = a.find("01dc", a.find("movi")); at != std::string::npos; at = a.find("01dc", at + 4)) {
        // The legacy index repeats the chunk ids, so the scan must stop where it begins.
        if (at > a.find("idx1")) break;
        if (f[at + 8] != 0xFF || f[at + 9] != 0xD8) continue; // an index's chunk id, not a frame
        // The tag is 14 bytes in: the 8-byte chunk header, the JPEG start marker, the APP0 marker
        // and its length.
        EXPECT_EQ(std::string(f.begin() + long(at + 14), f.begin() + long(at + 18)), "AVI1");
        frames++;
    }
    EXPECT_EQ(frames, 3);
    const size_t idx1 = a.find("idx1");
    ASSERT_NE(idx1, std::string::npos);
    // Two 16-byte entries a frame, one for its audio chunk and one for its video chunk.
    EXPECT_EQ(get_le32(f, idx1 + 4), 3u * 32);
    const size_t movi = a.find("movi");
    // The size field in front of "movi" counts from the type itself up to the end of the list,
    // where idx1 follows directly.
    EXPECT_EQ(get_le32(f, movi - 4), idx1 - movi);
}

TEST(AviWriter, RoundTripWithinJpegTolerance) {
    const int w = 32, h = 16;
    AviFile a{write_avi(25, 4, w, h)};
    MemStream s(a.f);
    int rw = 0, rh = 0, count = 0;
    qmAviReader *r = avi_reader_open(s.release(), &rw, &rh, &count);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(rw, w);
    EXPECT_EQ(count, 4);
    // quality 90 on a smooth picture: every channel within 16 of what was written, 3 on average
    for (int n : {0, 3, 1, 2}) {
        uint32_t *px = avi_reader_load_frame(r, n);
        ASSERT_NE(px, nullptr);
        double total = 0;
        int worst = 0;
        for (size_t k = 0; k < size_t(w * h); k++) {
            const uint32_t want = avi_test_pixel(int(k) % w, int(k) / w, n);
            // Compares blue, green and red; the top byte is left out because the test picture
            // leaves it 0.
            for (int sh : {0, 8, 16}) {
                const int d = std::abs(int((px[k] >> sh) & 0xFF) - int((want >> sh) & 0xFF));
                total += d;
                worst = std::max(worst, d);
            }
        }
        EXPECT_LE(worst, 16) << n;
        EXPECT_LE(total / (w * h * 3), 3.0) << n;
        qmos_free(px);
    }
    avi_reader_close(r);
}

TEST(AviWriter, IndexPairsAndFurtherRiffs) {
    // 2,045 frames: the 2,045th starts a second pair of standard index chunks
    AviFile a{write_avi(25, 2045, 8, 8)};
    ASSERT_FALSE(a.f.empty());
    const size_t indx = a.find("indx", a.find("vids"));
    EXPECT_EQ(get_le32(a.f, indx + 12), 2u);
    // Behind the chunk header (8) and the super index header (24) come 16-byte entries: a 64-bit
    // offset, a size, then the duration at 12.
    EXPECT_EQ(get_le32(a.f, indx + 8 + 24 + 12), 2044u); // the first pair's duration in frames
    EXPECT_EQ(get_le32(a.f, indx + 8 + 24 + 16 + 12), 1u);
    // a small limit: every RIFF past it continues as "AVIX", and the legacy index covers the first
    avi_writer_set_riff_limit(60000, 60000);
    AviFile b{write_avi(25, 20, 8, 8)};
    // The limit is set without naming a writer and so outlasts this one. It is reset before the
    // first ASSERT that could leave the test, or later tests would inherit it.
    avi_writer_set_riff_limit(0, 0);
    ASSERT_FALSE(b.f.empty());
    const size_t avix = b.find("AVIX");
    ASSERT_NE(avix, std::string::npos);
    // "AVIX" stands 8 bytes into the second RIFF, so the first one is avix - 8 bytes long, and its
    // size field leaves out another 8.
    EXPECT_EQ(get_le32(b.f, 4), avix - 16);
    const size_t idx1 = b.find("idx1");
    ASSERT_LT(idx1, avix);
    const uint32_t first_riff_frames = get_le32(b.f, idx1 + 4) / 32;
    EXPECT_GE(first_riff_frames, 1u);
    EXPECT_LT(first_riff_frames, 20u);
    // our reader still finds every frame by scanning
    MemStream s(b.f);
    int rw = 0, rh = 0, count = 0;
    qmAviReader *r = avi_reader_open(s.release(), &rw, &rh, &count);
    ASSERT_NE(r, nullptr);
    // All 20 frames count, although the legacy index covers fewer: the reader must look past the
    // first RIFF.
    EXPECT_EQ(count, 20);
    for (int n = 0; n < 20; n++) {
        uint32_t *px = avi_reader_load_frame(r, n);
        EXPECT_NE(px, nullptr) << n;
        qmos_free(px);
    }
    avi_reader_close(r);
}

TEST(AviWriter, RefusedAndFailingWrites) {
    qmAviWriter *a = nullptr;
    const std::string path = scratch("bad.avi");
    EXPECT_EQ(avi_open(path.c_str(), 0, 8, 8, 90, "", &a), ERR_WRONGUSAGE);
    // At 1,000,001 frames a second a frame would last 0 whole microseconds.
    EXPECT_EQ(avi_open(path.c_str(), 1000001, 8, 8, 90, "", &a), ERR_WRONGUSAGE);
    EXPECT_EQ(avi_open("/nonexistent-dir/x.avi", 25, 8, 8, 90, "", &a), ERR_WRITEFILE);
    // Unlike the GIF writer, which opens on the full device, avi_open already reports the failed
    // write itself.
    EXPECT_EQ(avi_open("/dev/full", 25, 8, 8, 90, "", &a), ERR_WRITE);
    // past 1,022 super index entries: every frame in a RIFF of its own
    avi_writer_set_riff_limit(1, 1);
    ASSERT_EQ(avi_open(path.c_str(), 25, 8, 8, 90, "", &a), 0);
    std::vector<uint32_t> px(64, 0x808080);
    int err = 0, n = 0;
    // n counts the accepted frames only, and the bound of 1,100 ends the loop even if no error
    // ever comes.
    while (!err && n < 1100)
        err = avi_write_frame(a, px.data(), 8), n += !err;
    avi_writer_set_riff_limit(0, 0);
    EXPECT_EQ(err, ERR_INTERNAL);
    // 1,022 entries of 16 bytes and the 24-byte header fill 16,376 bytes of super index; the frame
    // after them is refused.
    EXPECT_EQ(n, 1022);
    avi_close(a);
}

} // namespace
