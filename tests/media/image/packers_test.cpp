// The ByteRun1 packer against the codes other IFF writers produce, and the pen row packer.
#include <gtest/gtest.h>

#include <random>

#include "media/image/byterun1.h"
#include "media/image/image_codec.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes pack(const Bytes &in) {
    Bytes out(byterun1_max_packed(in.size()));
    out.resize(byterun1_pack(in.data(), in.size(), out.data()));
    return out;
}

TEST(ByteRun1, PacksAsTheClassicPacker) {
    struct Case {
        Bytes in, out;
    } cases[] = {
        {Bytes(16, 0x5A), {0xF1, 0x5A}},                      // one run of 16
        {{1, 2, 2, 3}, {0x03, 1, 2, 2, 3}},                   // a pair inside a literal starts no run
        {{2, 2, 3}, {0xFF, 2, 0x00, 3}},                      // a pair at the start is a run of two
        {{7}, {0x00, 7}},                                     // a single byte
        {{1, 2, 3, 3, 3, 4}, {0x01, 1, 2, 0xFE, 3, 0x00, 4}}, // three equal bytes end a literal
    };
    for (const Case &c : cases)
        EXPECT_EQ(pack(c.in), c.out);
}

TEST(ByteRun1, LongRowsSplitAt128AndNeverUseMinus128) {
    Bytes run(300, 9);
    EXPECT_EQ(pack(run), (Bytes{0x81, 9, 0x81, 9, 0xD5, 9})); // 128 + 128 + 44

    Bytes literal(300);
    for (size_t i = 0; i < literal.size(); i++)
        literal[i] = uint8_t(i * 7 % 251);
    const Bytes packed = pack(literal);
    ASSERT_EQ(packed.size(), byterun1_max_packed(300)); // the worst case: one code byte per 128
    EXPECT_EQ(packed[0], 127);
    EXPECT_EQ(packed[129], 127);
    EXPECT_EQ(packed[258], 300 - 256 - 1);
}

TEST(ByteRun1, RandomRowsRoundTripWithinTheBound) {
    std::mt19937 rng(7);
    for (int round = 0; round < 300; round++) {
        Bytes in(1 + rng() % 700);
        const int alphabet = 1 + int(rng() % 4); // few values: many runs of every length
        for (auto &b : in)
            b = uint8_t(rng() % alphabet);
        const Bytes packed = pack(in);
        ASSERT_LE(packed.size(), byterun1_max_packed(in.size()));
        for (size_t i = 0; i < packed.size(); i++)
            ASSERT_NE(packed[i], 0x80) << "control byte -128";
        Bytes back(in.size());
        ASSERT_EQ(byterun1_unpack(packed.data(), packed.size(), back.data(), back.size()), packed.size());
        ASSERT_EQ(back, in);
    }
}

TEST(PackIndexRow, PacksMostSignificantBitsFirst) {
    struct Case {
        Bytes pens;
        int depth;
        Bytes out;
    } cases[] = {
        {{1, 0, 1}, 1, {0xA0}},       {{3, 1, 2}, 2, {0xD8}},
        {{5, 7, 9}, 4, {0x57, 0x90}}, {{1, 1, 1, 1, 1, 1, 1, 1, 1}, 1, {0xFF, 0x80}},
        {{200, 3}, 8, {200, 3}},
    };
    for (const Case &c : cases) {
        Bytes out(c.out.size() + 1, 0xEE);
        pack_index_row(c.pens.data(), out.data(), int(c.pens.size()), c.depth);
        EXPECT_EQ(Bytes(out.begin(), out.end() - 1), c.out) << "depth " << c.depth;
        EXPECT_EQ(out.back(), 0xEE) << "wrote past the row";
    }
    Bytes untouched(2, 0xEE);
    pack_index_row(Bytes{1, 2}.data(), untouched.data(), 2, 3); // other depths write nothing
    EXPECT_EQ(untouched, Bytes(2, 0xEE));
}

} // namespace
