// Writes "M.K." modules for the replayer tests: an order table, patterns of cells and 8-bit samples.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

namespace modtest {

struct Cell {
    int period = 0, sample = 0, effect = 0, param = 0;
};

struct SampleDef {
    std::vector<int8_t> data;
    int volume = 64, finetune = 0, repeat_start = 0, repeat_length = 2; // bytes
};

struct Module {
    int song_length = 1;
    std::vector<int> order{0};
    std::vector<std::vector<Cell>> patterns{std::vector<Cell>(256)}; // 64 rows x 4 channels
    std::vector<SampleDef> samples;

    // Empty patterns are added until the asked one exists. A row is four cells side by side, so
    // row 1 starts at index 4.
    Cell &at(int pattern, int row, int channel) {
        while (int(patterns.size()) <= pattern) patterns.emplace_back(256);
        return patterns[pattern][row * 4 + channel];
    }

    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> out(1084, 0);
        std::memcpy(out.data(), "test module", 11);
        for (size_t i = 0; i < samples.size() && i < 31; i++) {
            uint8_t *h = out.data() + 20 + i * 30;
            const auto &s = samples[i];
            // Lengths are stored in 16-bit words, so data needs an even size: an odd last byte
            // would be written below but not counted, shifting the samples after it.
            const int words = int(s.data.size() / 2);
            h[22] = uint8_t(words >> 8), h[23] = uint8_t(words);
            h[24] = uint8_t(s.finetune);
            h[25] = uint8_t(s.volume);
            h[26] = uint8_t((s.repeat_start / 2) >> 8), h[27] = uint8_t(s.repeat_start / 2);
            h[28] = uint8_t((s.repeat_length / 2) >> 8), h[29] = uint8_t(s.repeat_length / 2);
        }
        out[950] = uint8_t(song_length);
        out[951] = 127;
        for (size_t i = 0; i < order.size() && i < 128; i++) out[952 + i] = uint8_t(order[i]);
        std::memcpy(out.data() + 1080, "M.K.", 4);
        int count = 0;
        // The pattern count follows the highest of all 128 entries, whatever song_length says. {0,
        // 4, 2} writes five patterns, those never edited being empty; patterns above the highest
        // entry are left out.
        for (int i = 0; i < 128; i++) count = std::max<int>(count, out[952 + i] + 1);
        for (int p = 0; p < count; p++)
            for (int i = 0; i < 256; i++) {
                Cell c = p < int(patterns.size()) ? patterns[p][i] : Cell{};
                // The sample number is split over two bytes. Sample 1 at period 428 (0x1AC)
                // without an effect gives 01 AC 10 00.
                out.push_back(uint8_t((c.sample & 0xF0) | ((c.period >> 8) & 0x0F)));
                out.push_back(uint8_t(c.period));
                out.push_back(uint8_t(((c.sample & 0x0F) << 4) | (c.effect & 0x0F)));
                out.push_back(uint8_t(c.param));
            }
        for (const auto &s : samples) out.insert(out.end(), s.data.begin(), s.data.end());
        return out;
    }
};

} // namespace modtest
