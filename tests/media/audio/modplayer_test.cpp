// The module replayer on modules the tests write: layout and refusal, row timing, panning, song
// wrap-around, the effects tick by tick through the channel records, repairs of bad files, and the
// rendered frames against the mixing formulas.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>

#include "engine/errcodes.h"
#include "media/audio/audio.h"
#include "media/audio/modplayer.h"
#include "mod_builder.h"
#include "os/qmos.h"

using modtest::Cell;
using modtest::Module;

namespace {

// Owns the module image as well as the player's memory: the samples are used in place inside
// image, and EFx changes them there, so image must live as long as m.
struct Player {
    std::vector<uint8_t> image;
    std::unique_ptr<uint8_t[]> mem;
    qmModPlayer *m = nullptr;
    explicit Player(const Module &mod) : image(mod.bytes()) {
        // A first call without memory returns the bytes needed, or 0 for a refused file, in which
        // case m stays null. The second call builds the record in that memory and returns 1.
        const int64_t need = module_init(nullptr, image.data(), int(image.size()), 48000);
        EXPECT_GT(need, 0);
        if (need <= 0) return;
        mem.reset(new uint8_t[need]);
        m = reinterpret_cast<qmModPlayer *>(mem.get());
        EXPECT_EQ(module_init(m, image.data(), int(image.size()), 48000), 1);
    }
    ~Player() {
        // The record was built in plain bytes, so its destructor has to be run by hand before mem
        // frees them.
        if (m) m->~qmModPlayer();
    }
    std::vector<int16_t> render(int frames) {
        std::vector<int16_t> out(size_t(frames) * 2);
        // Both pointers go into one interleaved buffer, hence the stride of 4 bytes, two 16-bit
        // samples.
        module_mix(m, out.data(), out.data() + 1, 4, frames);
        return out;
    }
    // Frames rendered until the shown row differs from now (at most limit).
    int frames_until_row_change(int limit = 100000) {
        // Renders single frames and counts the one on which the new row appears; -1 means the
        // limit was reached. A jump back to the same row and position goes unnoticed.
        const int row = m->shown_row.load(), pos = m->shown_pos.load();
        for (int f = 1; f <= limit; f++) {
            render(1);
            if (m->shown_row.load() != row || m->shown_pos.load() != pos) return f;
        }
        return -1;
    }
};

// Eight bytes at 100, then eight at -100, over and over. The default repeat length of 2 bytes is
// one word, which means no loop.
modtest::SampleDef square(int bytes, int volume = 64, int loop_start = 0, int loop_len = 2) {
    modtest::SampleDef s;
    for (int i = 0; i < bytes; i++) s.data.push_back(int8_t((i / 8) % 2 ? -100 : 100));
    s.volume = volume;
    s.repeat_start = loop_start;
    s.repeat_length = loop_len;
    return s;
}

Module one_sample_module() {
    Module mod;
    mod.samples.push_back(square(2000, 64, 0, 2000));
    return mod;
}

} // namespace

TEST(ModPlayer, PatternCountAndSize) {
    Module mod;
    mod.order = {0, 4, 2};
    mod.song_length = 3;
    mod.samples.push_back(square(16));
    auto bytes = mod.bytes();
    ASSERT_EQ(bytes.size(), 6204u + 16u);
    // 6204 is the 1084-byte header plus five patterns of 1024 bytes, as the order goes up to 4.
    // One byte less is refused, while the sample data may be missing altogether.
    EXPECT_EQ(module_init(nullptr, bytes.data(), 6203, 48000), 0);
    EXPECT_GT(module_init(nullptr, bytes.data(), 6204, 48000), 0);
    Player p(mod);
    EXPECT_EQ(p.m->pattern_count, 5);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(p.m->samples[0].data), p.image.data() + 6204);
    // a short file through the stream hook is refused with the unknown-format code
    audio_hooks = {};
    module_install_hooks();
    // The image is handed to module_open, and the test does not free it itself, even after the
    // refusal.
    void *image = qmos_alloc(6000, 1);
    std::memcpy(image, bytes.data(), 6000);
    void *module = nullptr;
    EXPECT_EQ(audio_hooks.module_open(image, 6000, 0, &module), ERR_OPENSOUND2);
    EXPECT_EQ(module, nullptr);
    image = qmos_alloc(int(bytes.size()), 0);
    std::memcpy(image, bytes.data(), bytes.size());
    ASSERT_EQ(audio_hooks.module_open(image, int(bytes.size()), 0, &module), 0);
    audio_hooks.module_free(module);
    audio_hooks = {};
}

TEST(ModPlayer, RowTiming) {
    Module mod = one_sample_module();
    Player p(mod);
    // speed 6, tempo 125: 6 ticks of 1920 mixing samples, two per frame
    EXPECT_EQ(p.frames_until_row_change(), 5761); // row 0 starts on the first frame
    EXPECT_EQ(p.frames_until_row_change(), 5760);

    Module fast = one_sample_module();
    // Below 0x20 the parameter sets the speed, here 3; from there up it sets the tempo, here 0x96
    // or 150. Two channels set both on one row.
    fast.at(0, 0, 0) = Cell{0, 0, 0xF, 0x03};
    fast.at(0, 0, 1) = Cell{0, 0, 0xF, 0x96};
    Player q(fast);
    q.frames_until_row_change(); // row 0: its first tick was counted at the old tempo
    // At tempo 150 a tick is 1600 mixing samples, two to a frame, so the three ticks of a row last
    // 2400 frames.
    const int per_tick = 96000 * 60 / (150 * 24);
    EXPECT_EQ(q.frames_until_row_change(), 3 * per_tick / 2);
    EXPECT_EQ(q.m->speed, 3);
    EXPECT_EQ(q.m->tempo, 150);
}

TEST(ModPlayer, ChannelPanning) {
    for (int c = 0; c < 4; c++) {
        Module mod = one_sample_module();
        mod.at(0, 0, c) = Cell{428, 1, 0, 0};
        Player p(mod);
        const auto out = p.render(2000);
        bool left = false, right = false;
        for (int f = 0; f < 2000; f++) {
            left |= out[2 * f] != 0;
            right |= out[2 * f + 1] != 0;
        }
        // The sides are hard: the second and third channels sound on the left only, the first and
        // fourth on the right only.
        const bool on_left = c == 1 || c == 2;
        EXPECT_EQ(left, on_left) << "channel " << c + 1;
        EXPECT_EQ(right, !on_left) << "channel " << c + 1;
    }
}

TEST(ModPlayer, SongWrapsAndJumps) {
    struct Case {
        const char *what;
        std::function<void(Module &)> edit;
        std::vector<int> positions; // song positions of the rows seen, in turn
    };
    // The edited cell shares its row with the D00 of channel 4, so the two effects work together:
    // Bxx picks the position, and without it D00 goes on to the next one. Position 9 lies past a
    // song of 3 and leads back to 0.
    const std::vector<Case> cases = {
        {"F00 keeps playing", [](Module &m) { m.at(1, 0, 0) = Cell{0, 0, 0xF, 0}; }, {0, 1, 2, 0, 1}},
        {"backward jump", [](Module &m) { m.at(2, 0, 0) = Cell{0, 0, 0xB, 1}; }, {0, 1, 2, 1, 2}},
        {"jump past the end", [](Module &m) { m.at(1, 0, 0) = Cell{0, 0, 0xB, 9}; }, {0, 1, 0, 1}},
    };
    for (const auto &c : cases) {
        Module mod = one_sample_module();
        mod.order = {0, 1, 2};
        mod.song_length = 3;
        for (int p = 0; p < 3; p++)
            mod.at(p, 0, 3) = Cell{0, 0, 0xD, 0}; // each pattern plays one row
        c.edit(mod);
        Player p(mod);
        std::vector<int> seen{p.m->shown_pos.load()};
        p.render(1);
        seen[0] = p.m->shown_pos.load();
        while (seen.size() < c.positions.size()) {
            ASSERT_GT(p.frames_until_row_change(), 0) << c.what;
            seen.push_back(p.m->shown_pos.load());
        }
        EXPECT_EQ(seen, c.positions) << c.what;
    }
    // the break row: D62 goes to row 62 of the next position
    Module mod = one_sample_module();
    mod.order = {0, 1};
    mod.song_length = 2;
    // The parameter is read as two decimal digits: 0x62 is row 62, not 98.
    mod.at(0, 0, 0) = Cell{0, 0, 0xD, 0x62};
    Player p(mod);
    p.render(1);
    p.frames_until_row_change();
    EXPECT_EQ(p.m->shown_pos.load(), 1);
    EXPECT_EQ(p.m->shown_row.load(), 62);
}

TEST(ModPlayer, PositionRequest) {
    Module mod = one_sample_module();
    mod.order = {0, 1, 2};
    mod.song_length = 3;
    Player p(mod);
    p.render(100);
    // Query 0 only stores a request, and the next mixing call applies it. Query 2 therefore reads
    // the old position until a frame has been rendered.
    EXPECT_EQ(module_player_position(p.m, 0, 2), 0);
    EXPECT_EQ(module_player_position(p.m, 2, 0), 0); // applied before the next render
    p.render(1);
    EXPECT_EQ(module_player_position(p.m, 2, 0), 2);
    EXPECT_EQ(module_player_position(p.m, 1, 0), 0);
    module_player_position(p.m, 0, 77); // past the song: back to its start
    p.render(1);
    EXPECT_EQ(module_player_position(p.m, 2, 0), 0);
}

// Each effect on channel 1, tick by tick through the channel record.
TEST(ModPlayer, EffectsPerTick) {
    enum Field { PERIOD, VOLUME, OUT_VOLUME, RESTARTED };
    struct Case {
        const char *what;
        Cell before; // row 0
        Cell cell;   // row 1, whose six ticks are watched
        Field field;
        std::vector<int> expect;
    };
    // Ticks count from 0. Pitch slides start on tick 1, so 1xx by 2 reads 428, 426, 424, while Axy
    // moves on tick 0 already: the volume of 64 is capped at 63, and 4 less is 59. Arpeggio 0x47
    // plays 7 semitones up first, then 4, then the note itself. Vibrato adds 0, 0, 6, 11, 14, 15,
    // but tremolo is 6 up by tick 1. The fine slides act once, on tick 0. E92 restarts on ticks 2
    // and 4.
    const std::vector<Case> cases = {
        {"1xx slide up", {428, 1, 0, 0}, {0, 0, 1, 2}, PERIOD, {428, 426, 424, 422, 420, 418}},
        {"2xx slide down", {428, 1, 0, 0}, {0, 0, 2, 3}, PERIOD, {428, 431, 434, 437, 440, 443}},
        {"1xx clamps", {120, 1, 0, 0}, {0, 0, 1, 5}, PERIOD, {120, 115, 113, 113, 113, 113}},
        {"3xx portamento", {428, 1, 0, 0}, {404, 0, 3, 4}, PERIOD, {428, 424, 420, 416, 412, 408}},
        {"3xx reaches", {428, 1, 0, 0}, {404, 0, 3, 10}, PERIOD, {428, 418, 408, 404, 404, 404}},
        {"0xy arpeggio", {428, 1, 0, 0}, {0, 0, 0, 0x47}, PERIOD, {285, 339, 428, 285, 339, 428}},
        {"4xy vibrato", {428, 1, 0, 0}, {0, 0, 4, 0x48}, PERIOD, {428, 428, 434, 439, 442, 443}},
        {"E1x fine slide", {428, 1, 0, 0}, {0, 0, 0xE, 0x12}, PERIOD, {426, 426, 426, 426, 426, 426}},
        {"E2x fine slide", {428, 1, 0, 0}, {0, 0, 0xE, 0x23}, PERIOD, {431, 431, 431, 431, 431, 431}},
        {"unknown period takes the nearest note", {0, 1, 0, 0}, {430, 1, 0, 0}, PERIOD, {428, 428, 428, 428, 428, 428}},
        {"E5x finetune", {0, 1, 0, 0}, {428, 0, 0xE, 0x51}, PERIOD, {425, 425, 425, 425, 425, 425}},
        {"Axy slide down", {428, 1, 0, 0}, {0, 0, 0xA, 0x04}, VOLUME, {59, 55, 51, 47, 43, 39}},
        {"Axy slide up", {428, 1, 0xC, 10}, {0, 0, 0xA, 0x20}, VOLUME, {12, 14, 16, 18, 20, 22}},
        {"Axy floor", {428, 1, 0xC, 5}, {0, 0, 0xA, 0x03}, VOLUME, {2, 0, 0, 0, 0, 0}},
        {"Cxx", {428, 1, 0, 0}, {0, 0, 0xC, 0x50}, VOLUME, {63, 63, 63, 63, 63, 63}},
        {"EAx", {428, 1, 0xC, 10}, {0, 0, 0xE, 0xA3}, VOLUME, {13, 13, 13, 13, 13, 13}},
        {"EBx", {428, 1, 0xC, 10}, {0, 0, 0xE, 0xB3}, VOLUME, {7, 7, 7, 7, 7, 7}},
        {"ECx cut", {428, 1, 0, 0}, {0, 0, 0xE, 0xC3}, VOLUME, {63, 63, 63, 0, 0, 0}},
        {"7xy tremolo", {428, 1, 0xC, 32}, {0, 0, 7, 0x48}, OUT_VOLUME, {32, 38, 43, 46, 47, 46}},
        {"E9x retrigger", {428, 1, 0, 0}, {0, 0, 0xE, 0x92}, RESTARTED, {0, 0, 1, 0, 1, 0}},
        {"EDx delay", {0, 1, 0, 0}, {428, 0, 0xE, 0xD2}, RESTARTED, {0, 0, 1, 0, 0, 0}},
        {"note restarts", {428, 1, 0, 0}, {428, 0, 0, 0}, RESTARTED, {1, 0, 0, 0, 0, 0}},
        {"note with portamento keeps going", {428, 1, 0, 0}, {404, 0, 3, 1}, RESTARTED, {0, 0, 0, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        Module mod = one_sample_module();
        mod.at(0, 0, 0) = c.before;
        mod.at(0, 1, 0) = c.cell;
        Player p(mod);
        // At speed 6 these ticks use up row 0, so the next one starts row 1.
        for (int t = 0; t < 6; t++) module_tick(p.m);
        std::vector<int> seen;
        qmModChannel &ch = p.m->ch[0];
        for (int t = 0; t < 6; t++) {
            // A position planted before each tick: reading 0 afterwards means that this very tick
            // restarted the sample. The low 14 bits are the fraction.
            if (c.field == RESTARTED) ch.pos = int64_t(999) << 14;
            module_tick(p.m);
            switch (c.field) {
            case PERIOD: seen.push_back(ch.out_period); break;
            case VOLUME: seen.push_back(ch.volume); break;
            case OUT_VOLUME: seen.push_back(ch.out_volume); break;
            case RESTARTED: seen.push_back(ch.pos == 0); break;
            }
        }
        EXPECT_EQ(seen, c.expect) << c.what;
    }
}

TEST(ModPlayer, SampleOffsetAndPlayPositionStayInside) {
    struct Case {
        const char *what;
        modtest::SampleDef sample;
        Cell cell;
        int64_t pos; // bytes; -1 silent
    };
    // 9xx with 2 means 2 x 256 = 512 bytes. Past a one-shot of 400 bytes that is silence; in a
    // loop from 100 to 300 it wraps to 100 + 412 % 200 = 112. A loop from 300 to 700 is cut to end
    // at 400, which gives 312.
    const std::vector<Case> cases = {
        {"9xx inside", square(2000), {428, 1, 9, 2}, 512},
        {"9xx past a one-shot sample", square(400), {428, 1, 9, 2}, -1},
        {"9xx past a looped sample wraps", square(400, 64, 100, 200), {428, 1, 9, 2}, 100 + (512 - 100) % 200},
        {"sample number above 31 reads as none", square(400), {428, 32 + 1, 0, 0}, -1},
        {"loop past the end is clamped", square(400, 64, 300, 400), {428, 1, 9, 2}, 300 + (512 - 300) % 100},
        {"loop start past the end: no loop", square(400, 64, 1000, 20), {428, 1, 9, 2}, -1},
    };
    for (const auto &c : cases) {
        Module mod;
        mod.samples.push_back(c.sample);
        mod.at(0, 0, 0) = c.cell;
        Player p(mod);
        module_tick(p.m);
        const int64_t pos = p.m->ch[0].pos;
        EXPECT_EQ(pos < 0 ? -1 : pos >> 14, c.pos) << c.what;
        const qmModSample &s = p.m->samples[0];
        EXPECT_LE(s.repeat_end, s.length) << c.what;
        p.render(48000); // rendering any while never reads outside (sanitizers watch)
        // A one-shot that has ended may rest past its last byte, but by less than one step.
        EXPECT_LT(p.m->ch[0].pos, s.length + p.m->ch[0].step) << c.what;
    }
}

TEST(ModPlayer, RepairsOfBadFiles) {
    Module mod = one_sample_module();
    mod.song_length = 0;
    Player p(mod);
    EXPECT_EQ(p.m->song_length, 1);
    mod.song_length = 200;
    Player q(mod);
    EXPECT_EQ(q.m->song_length, 128);

    // a fine slide down to period 0 or less silences the channel
    Module slide = one_sample_module();
    slide.at(0, 0, 0) = Cell{113, 1, 0, 0};
    // E1x does not stop at 113 as 1xx does: 15 less on each row takes 113 to 8 after seven rows
    // and to -7 on the eighth, which silences the channel.
    for (int r = 1; r < 10; r++) slide.at(0, r, 0) = Cell{0, 0, 0xE, 0x1F};
    Player s(slide);
    for (int t = 0; t < 6 * 10; t++) module_tick(s.m);
    EXPECT_EQ(s.m->ch[0].pos, -1);
    s.render(4000);

    // a sample cut short by the end of the file
    Module cut = one_sample_module();
    auto bytes = cut.bytes();
    // 2000 sample bytes less 1500 leave 500, and the loop, which covered all 2000, has to shrink
    // with them.
    const int size = int(bytes.size()) - 1500;
    const int64_t need = module_init(nullptr, bytes.data(), size, 48000);
    std::vector<uint8_t> mem(need);
    auto *m = reinterpret_cast<qmModPlayer *>(mem.data());
    ASSERT_EQ(module_init(m, bytes.data(), size, 48000), 1);
    EXPECT_EQ(m->samples[0].length >> 14, 500);
    EXPECT_LE(m->samples[0].repeat_end >> 14, 500);
    m->~qmModPlayer();
}

TEST(ModPlayer, FunkInvertsInsideTheLoop) {
    Module mod;
    auto s = square(64, 64, 16, 32);
    mod.samples.push_back(s);
    mod.at(0, 0, 0) = Cell{428, 1, 0xE, 0xFF}; // funk speed 15: every row
    for (int r = 1; r < 64; r++) mod.at(0, r, 0) = Cell{0, 0, 0xE, 0xFF};
    Player p(mod);
    // Copied before the first tick, because the inversion changes the image's own bytes.
    std::vector<int8_t> before(p.m->samples[0].data, p.m->samples[0].data + 64);
    for (int t = 0; t < 6 * 40; t++) module_tick(p.m);
    const int8_t *now = p.m->samples[0].data;
    for (int i = 0; i < 64; i++) {
        const bool in_loop = i >= 16 && i < 48;
        if (!in_loop) {
            EXPECT_EQ(now[i], before[i]) << i;
        }
    }
    // 40 rows: the invert position went round the 32-byte loop once, starting at 1
    int inverted = 0;
    // A byte inverted twice is back at its old value and does not count here.
    for (int i = 16; i < 48; i++) inverted += now[i] != before[i];
    EXPECT_GT(inverted, 0);
}

// One note on channel 2 (left only) against the mixing formulas, the filter off and on.
TEST(ModPlayer, FramesFollowTheMixingFormulas) {
    for (bool filter : {false, true}) {
        Module mod;
        modtest::SampleDef s;
        for (int i = 0; i < 4000; i++) s.data.push_back(int8_t((i * 37) % 256 - 128));
        s.volume = 40;
        mod.samples.push_back(s);
        // E00 switches the filter on, and does so from the first tick.
        mod.at(0, 0, 1) = Cell{428, 1, filter ? 0xE : 0, 0};
        Player p(mod);
        const int frames = 3000;
        const auto out = p.render(frames);

        // The advance per mixing sample, with 14 fraction bits: 1172874197 / 821760 is 1427, about
        // 0.087 byte. The 3000 frames take 6000 such steps, so they stay within the first 523
        // bytes and within row 0.
        const int64_t step = 1172874197LL / (428LL * 96000 / 50);
        const double w = std::atan(12566.370614359172 / 48000);
        // b is half of 1 - a, so a steady input passes at its own level.
        const float a = float((1 - w) / (1 + w)), b = float((1 - a) * 0.5);
        float st[2][4] = {};
        // Two equal one-pole sections, the second fed by the first. Each side keeps the last input
        // and output of both, so calls must follow the order of the samples.
        auto stage = [&](int side, float x) {
            float *q = st[side];
            const float y1 = b * (x + q[0]) + a * q[1];
            q[0] = x, q[1] = y1;
            const float y2 = b * (y1 + q[2]) + a * q[3];
            q[2] = y1, q[3] = y2;
            return y2;
        };
        int64_t pos = 0;
        auto one = [&](int *l, int *r) {
            const int v = (pos >> 14) < 4000 ? s.data[pos >> 14] * 40 : 0;
            pos += step;
            // Channel 2 weighs 255 on the left and 0 on the right. A byte of 100 at volume 40 is
            // 4000, and 4000 x 255 >> 7 is 7968; the shift rounds negative values down.
            int lv = (v * 255) >> 7, rv = (v * 0) >> 7;
            if (filter) {
                lv = int(std::lrint(std::clamp(stage(0, float(lv)), -32768.0f, 32767.0f)));
                rv = int(std::lrint(std::clamp(stage(1, float(rv)), -32768.0f, 32767.0f)));
            }
            *l = std::clamp(lv, -32768, 32767);
            *r = std::clamp(rv, -32768, 32767);
        };
        int mismatches = 0;
        for (int f = 0; f < frames; f++) {
            int l1, r1, l2, r2;
            one(&l1, &r1);
            one(&l2, &r2);
            // A frame is the mean of two mixing samples, cut toward zero: 7 and 8 give 7, -7 and
            // -8 give -7.
            mismatches += out[2 * f] != int16_t((l1 + l2) * 256 / 512);
            mismatches += out[2 * f + 1] != int16_t((r1 + r2) * 256 / 512);
        }
        EXPECT_EQ(mismatches, 0) << (filter ? "filter on" : "filter off");
    }
}
