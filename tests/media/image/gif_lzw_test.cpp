// The GIF LZW decoder against a plain one that walks every string back through its prefixes: the same
// pens, the same verdict and the same stream position after the data, on encoder output at the table
// limit (clear at once, clear deferred, no clear), codes past the next free entry, data cut short,
// random code streams, and a window small enough that strings slide out of it.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

#include "codec_test_util.h"
#include "lzw_code_writer.h"
#include "media/image/codec_io.h"
#include "media/image/gif_lzw.h"

using codec_test::Bytes;
using codec_test::MemStream;

namespace {

// The plain decoder: each string written backwards from its last byte through the prefix chain.
bool plain_lzw_decode(ByteSource &src, int width, int height, Bytes *pens) {
    auto skip_rest = [&] {
        for (;;) {
            const int n = src.get();
            if (n <= 0) return n == 0;
            if (!src.skip(size_t(n))) return false;
        }
    };
    const int m = src.get();
    if (m < 0 || m > 8) return false;
    const int64_t total = int64_t(width) * height;
    if (total == 0) return skip_rest();
    static uint16_t prefix[4096], length[4096];
    static uint8_t suffix[4096], first[4096];
    const int clear = 1 << m, end = clear + 1;
    int code_width = m + 1, next_free = clear + 2, prev = -1;
    for (int c = 0; c < clear; c++) {
        suffix[c] = first[c] = uint8_t(c);
        length[c] = 1;
    }
    uint64_t acc = 0;
    int bits = 0, left = 0;
    int64_t done = 0;
    while (done < total) {
        while (bits < code_width) {
            if (left == 0) {
                left = src.get();
                if (left <= 0) return false;
            }
            const int b = src.get();
            if (b < 0) return false;
            left--;
            acc |= uint64_t(b) << bits;
            bits += 8;
        }
        const int code = int(acc & ((1u << code_width) - 1));
        acc >>= code_width;
        bits -= code_width;
        if (code == clear) {
            code_width = m + 1, next_free = clear + 2, prev = -1;
            continue;
        }
        if (code == end) return false;
        int out;
        if (prev < 0) {
            if (code >= clear) return false;
            out = code;
        } else {
            const bool fresh = code >= next_free;
            if (next_free <= 4095) {
                prefix[next_free] = uint16_t(prev);
                suffix[next_free] = fresh ? first[prev] : first[code];
                first[next_free] = first[prev];
                length[next_free] = uint16_t(length[prev] + 1);
                next_free++;
                if (next_free >= (1 << code_width) && code_width < 12) code_width++;
            } else if (fresh) {
                return false;
            }
            out = fresh ? next_free - 1 : code;
        }
        prev = out;
        const int len = length[out];
        if (pens) {
            Bytes s(size_t(len), 0);
            int c = out;
            for (int k = len - 1; k > 0; k--, c = prefix[c])
                s[size_t(k)] = suffix[c];
            s[0] = uint8_t(c);
            const int64_t n = total - done < len ? total - done : len;
            pens->insert(pens->end(), s.begin(), s.begin() + long(n));
        }
        done += len;
    }
    if (left > 0 && !src.skip(size_t(left))) return true;
    skip_rest();
    return true;
}

struct Outcome {
    bool ok;
    Bytes pens;
    int64_t next; // where the stream stands after the data
    bool operator==(const Outcome &o) const = default;
};

// Both decoders on the frame data followed by a trailer byte, with and without pens; the verdict.
bool expect_same_outcomes(const Bytes &data, int width, int height, const char *what,
                          size_t window = GIF_LZW_WINDOW) {
    Bytes file = data;
    file.push_back(0x3B);
    for (bool compose : {true, false}) {
        Outcome plain{}, fast{};
        {
            MemStream s(file);
            ByteSource src(s.get());
            plain.ok = plain_lzw_decode(src, width, height, compose ? &plain.pens : nullptr);
            plain.next = src.tell();
        }
        {
            MemStream s(file);
            ByteSource src(s.get());
            static GifLzw w;
            auto take = [](void *user, const uint8_t *row) {
                auto *o = static_cast<std::pair<Bytes *, int> *>(user);
                o->first->insert(o->first->end(), row, row + o->second);
            };
            std::pair<Bytes *, int> sink{&fast.pens, width};
            fast.ok = gif_lzw_decode(src, width, height, w, compose ? +take : nullptr, &sink, window);
            fast.next = src.tell();
        }
        if (!plain.ok) plain.pens.clear(), fast.pens.clear(); // a broken frame's pens are not used
        EXPECT_EQ(fast.ok, plain.ok) << what << (compose ? " composed" : " counted");
        // a broken frame fails its file: where the stream stands after it does not matter
        if (plain.ok) {
            EXPECT_EQ(fast.next, plain.next) << what << (compose ? " composed" : " counted");
        }
        EXPECT_TRUE(fast.pens == plain.pens)
            << what << ": " << fast.pens.size() << " pens against " << plain.pens.size();
        if (!compose) return plain.ok;
    }
    return false;
}

// The frame data: the minimum code size, then the codes in sub-blocks.
struct LzwCodes : codec_test::LzwCodeWriter {
    Bytes frame_data(int m, size_t block = 255, bool terminated = true) {
        Bytes out{uint8_t(m)};
        const Bytes b = blocks(block, terminated);
        out.insert(out.end(), b.begin(), b.end());
        return out;
    }
};

// What an encoder does once its table holds code 4095.
enum class Full { ClearAtOnce, ClearLater, NeverClear };

// A real LZW encoder; with ClearLater it goes on with the full table for 300 codes before its clear.
LzwCodes lzw_encode(const Bytes &pens, int m, Full policy) {
    const int clear = 1 << m, eoi = clear + 1;
    std::unordered_map<uint32_t, int> table;
    LzwCodes w;
    int width = m + 1, last = eoi, since_full = 0;
    w.put(clear, width);
    int current = -1;
    auto restart = [&] {
        w.put(clear, width);
        table.clear();
        width = m + 1, last = eoi, since_full = 0;
    };
    for (uint8_t p : pens) {
        if (current < 0) {
            current = p;
            continue;
        }
        const auto it = table.find(uint32_t(current) << 8 | p);
        if (it != table.end()) {
            current = it->second;
            continue;
        }
        w.put(current, width);
        if (last < 4095) {
            table[uint32_t(current) << 8 | p] = ++last;
            if (last >= (1 << width) && width < 12) width++;
            if (last == 4095 && policy == Full::ClearAtOnce) restart();
        } else if (policy == Full::ClearLater && ++since_full == 300) {
            restart();
        }
        current = p;
    }
    if (current >= 0) w.put(current, width);
    w.put(eoi, width);
    return w;
}

// Pens with runs and repeats, so that strings grow long and the table fills.
Bytes patterned_pens(size_t n, int colours, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out;
    while (out.size() < n) {
        const int kind = int(rng() % 4);
        if (kind == 0) { // a run
            out.insert(out.end(), 1 + rng() % 300, uint8_t(rng() % unsigned(colours)));
        } else if (kind == 1 && out.size() > 64) { // a repeat of something earlier
            const size_t len = 1 + rng() % 64, from = rng() % (out.size() - len);
            for (size_t i = 0; i < len; i++)
                out.push_back(out[from + i]);
        } else {
            for (int i = 0; i < 8; i++)
                out.push_back(uint8_t(rng() % unsigned(colours)));
        }
    }
    out.resize(n);
    return out;
}

TEST(GifLzw, EncoderOutputAtTheTableLimit) {
    struct Case {
        const char *what;
        int m, colours, width, height;
        Full policy;
        size_t block;
    } cases[] = {
        {"clear at once", 8, 256, 311, 207, Full::ClearAtOnce, 255},
        {"deferred clear", 8, 200, 311, 207, Full::ClearLater, 255},
        {"no clear", 8, 256, 311, 207, Full::NeverClear, 255},
        {"no clear, few colours", 2, 4, 640, 160, Full::NeverClear, 255},
        {"deferred clear, two colours", 2, 2, 97, 601, Full::ClearLater, 17},
        {"short sub-blocks", 5, 32, 101, 103, Full::ClearAtOnce, 1},
    };
    for (const Case &c : cases) {
        const Bytes pens = patterned_pens(size_t(c.width) * c.height, c.colours, uint32_t(c.width));
        const Bytes data = lzw_encode(pens, c.m, c.policy).frame_data(c.m, c.block);
        EXPECT_TRUE(expect_same_outcomes(data, c.width, c.height, c.what)) << c.what;
        // strings slide out of a window a fraction of the frame, and are walked through their prefixes
        EXPECT_TRUE(expect_same_outcomes(data, c.width, c.height, c.what, 0)) << c.what;
        // more pixels in the data than the frame holds: the rest is passed over
        EXPECT_TRUE(expect_same_outcomes(data, c.width, c.height / 2, c.what)) << c.what;
        // a frame larger than the data: it ends at the end code
        EXPECT_FALSE(expect_same_outcomes(data, c.width, c.height + 1, c.what)) << c.what;
    }
}

TEST(GifLzw, CutDataAndOddCodes) {
    const Bytes pens = patterned_pens(64 * 64, 16, 7);
    const Bytes whole = lzw_encode(pens, 4, Full::NeverClear).frame_data(4, 255);
    for (size_t cut : {size_t(1), size_t(2), size_t(3), size_t(200), size_t(256), size_t(257),
                       whole.size() - 2, whole.size() - 1}) {
        const Bytes part(whole.begin(), whole.begin() + long(cut));
        expect_same_outcomes(part, 64, 64, "cut");
    }
    // hand-written codes at minimum code size 2 (clear 4, end 5, first table code 6)
    struct Case {
        const char *what;
        std::vector<int> codes; // at the widths the table gives them
        int pixels;
        bool ok;
    } cases[] = {
        {"a code past the next free entry: taken as the next free one", {4, 1, 7, 2, 5}, 4, true},
        {"the next free entry itself", {4, 1, 6, 6, 5}, 5, true},
        {"a table code right after a clear", {4, 1, 4, 6, 5}, 3, false},
        {"the end code before the last pixel", {4, 1, 2, 5}, 3, false},
        {"codes after the end code", {4, 1, 2, 3, 5, 1, 1}, 3, true},
        {"only clears", {4, 4, 4, 4}, 2, false},
        {"no clear first", {1, 2, 6, 5}, 4, true},
    };
    for (const Case &c : cases) {
        LzwCodes w;
        int width = 3, next_free = 6, prev = -1;
        for (int code : c.codes) {
            w.put(code, width);
            if (code == 4) {
                width = 3, next_free = 6, prev = -1;
                continue;
            }
            if (prev >= 0 && next_free <= 4095 && ++next_free >= (1 << width) && width < 12) width++;
            prev = code;
        }
        EXPECT_EQ(expect_same_outcomes(w.frame_data(2), c.pixels, 1, c.what), c.ok) << c.what;
    }
    const Bytes empty_frame = {8, 0};
    expect_same_outcomes(empty_frame, 0, 5, "no pixels");
    expect_same_outcomes(Bytes{9, 1, 0, 0}, 1, 1, "minimum code size 9");
    expect_same_outcomes(Bytes{}, 1, 1, "nothing at all");
}

// Random codes that mostly follow the table (roots, entries, the next free one, clears) and now and
// then do not (past the next free entry, the end code), cut at random places.
TEST(GifLzw, RandomCodeStreams) {
    std::mt19937 rng(20261215);
    int good = 0;
    for (int round = 0; round < 300; round++) {
        const int m = 1 + int(rng() % 8), clear = 1 << m;
        LzwCodes w;
        int width = m + 1, next_free = clear + 2;
        bool after_clear = true;
        w.put(clear, width);
        const int count = int(rng() % 6000);
        for (int i = 0; i < count; i++) {
            const unsigned pick = rng() % 1000;
            int code;
            if (pick < 2)
                code = clear;
            else if (pick < 3)
                code = clear + 1;
            else if (pick < 6)
                code = int(rng() % (1u << width));
            else if (pick < 300 || after_clear)
                code = int(rng() % unsigned(clear));
            else if (pick < 330)
                code = next_free > 4095 ? 4095 : next_free;
            else
                code =
                    clear + 2 + int(rng() % unsigned(next_free - clear - 1 > 0 ? next_free - clear - 1 : 1));
            if (code >= next_free && code != clear && !after_clear && next_free > 4095) code = 4095;
            w.put(code, width);
            if (code == clear) {
                width = m + 1, next_free = clear + 2, after_clear = true;
                continue;
            }
            if (!after_clear && next_free <= 4095 && ++next_free >= (1 << width) && width < 12) width++;
            after_clear = false;
        }
        Bytes data = w.frame_data(m, 1 + rng() % 255, rng() % 4 != 0);
        if (rng() % 3 == 0) data.resize(1 + rng() % data.size());
        const int fw = 1 + int(rng() % 300), fh = 1 + int(rng() % 200);
        good += expect_same_outcomes(data, fw, fh, "random", rng() % 2 ? GIF_LZW_WINDOW : 0);
        if (HasFailure()) {
            ADD_FAILURE() << "round " << round;
            return;
        }
    }
    EXPECT_GT(good, 30); // the streams decode often enough to compare pens
    EXPECT_LT(good, 270);
}

} // namespace
