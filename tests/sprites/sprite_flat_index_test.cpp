// The open-addressed table behind the sprite lookups against std::map: random adds, replacements and
// erases, with hashes that crowd keys into long probe runs that wrap around the array's end, so that
// closing a gap after an erase must keep every other key findable.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "sprites/flat_index.h"

namespace {

struct CrowdedHash {
    uint64_t operator()(int k) const { return uint64_t(k % 3); } // three homes for every key
};
// the table's multiplier undone, so that these keys' home is the array's last slot
constexpr uint64_t inverse_of(uint64_t a) {
    uint64_t x = a; // Newton's iteration for the inverse modulo 2^64 (a is odd)
    for (int i = 0; i < 6; i++)
        x *= 2 - a * x;
    return x;
}
struct WrappingHash {
    uint64_t operator()(int k) const {
        constexpr uint64_t inverse = inverse_of(0x9E3779B97F4A7C15ull);
        return inverse * (k % 4 == 0 ? ~0ull >> 1 : ~0ull);
    }
};
struct SpreadHash {
    uint64_t operator()(int k) const { return uint64_t(uint32_t(k)); }
};

template <class Hash> void check_against_map(unsigned seed) {
    FlatIndex<int, int, Hash> index;
    std::map<int, int *> want;
    static int values[64];
    std::mt19937 rng(seed);
    for (int step = 0; step < 20000; step++) {
        const int key = int(rng() % 64) - 20;
        int *value = &values[rng() % 64];
        switch (rng() % 4) {
        case 0:
        case 1:
            ASSERT_TRUE(index.add(key, value));
            want.emplace(key, value); // an existing value stays in both
            break;
        case 2:
            if (int **slot = index.lookup(key)) *slot = want[key] = value;
            break;
        default: index.erase(key); want.erase(key);
        }
        if (step % 97 == 0 || step > 19900)
            for (int k = -20; k < 44; k++) {
                auto it = want.find(k);
                ASSERT_EQ(index.find(k), it == want.end() ? nullptr : it->second)
                    << "step " << step << " key " << k;
            }
    }
    index.clear();
    for (int k = -20; k < 44; k++)
        ASSERT_EQ(index.find(k), nullptr);
}

TEST(SpriteFlatIndex, AgreesWithAMapThroughAddsReplacementsAndErases) {
    for (unsigned seed : {1u, 2u, 3u}) {
        check_against_map<CrowdedHash>(seed);
        check_against_map<WrappingHash>(seed);
        check_against_map<SpreadHash>(seed);
    }
}

} // namespace
