// The four-channel "M.K." module replayer. Patterns are decoded once into fixed cells; rendering runs
// on the audio thread, two mixing samples at twice the output rate per output frame, and touches only
// the record and the sample data. Positions are kept inside each sample whatever the file says.
#include "media/audio/modplayer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "engine/errcodes.h"
#include "media/audio/audio.h"
#include "os/qmos.h"

namespace {

// Rows are the finetune nibble: 0 to 7 tune upwards and 8 to 15 stand for -8 to -1, so row 8
// begins at 907, one note below row 0. Columns are 36 semitones with falling periods, since a
// smaller period is a higher pitch. The glissando search in tick_channel relies on that falling
// order.
const int16_t kPeriods[16][36] = {
    {856, 808, 762, 720, 678, 640, 604, 570, 538, 508, 480, 453, 428, 404, 381, 360, 339, 320, 302, 285, 269, 254, 240, 226, 214, 202, 190, 180, 170, 160, 151, 143, 135, 127, 120, 113},
    {850, 802, 757, 715, 674, 637, 601, 567, 535, 505, 477, 450, 425, 401, 379, 357, 337, 318, 300, 284, 268, 253, 239, 225, 213, 201, 189, 179, 169, 159, 150, 142, 134, 126, 119, 113},
    {844, 796, 752, 709, 670, 632, 597, 563, 532, 502, 474, 447, 422, 398, 376, 355, 335, 316, 298, 282, 266, 251, 237, 224, 211, 199, 188, 177, 167, 158, 149, 141, 133, 125, 118, 112},
    {838, 791, 746, 704, 665, 628, 592, 559, 528, 498, 470, 444, 419, 395, 373, 352, 332, 314, 296, 280, 264, 249, 235, 222, 209, 198, 187, 176, 166, 157, 148, 140, 132, 125, 118, 111},
    {832, 785, 741, 699, 660, 623, 588, 555, 524, 495, 467, 441, 416, 392, 370, 350, 330, 312, 294, 278, 262, 247, 233, 220, 208, 196, 185, 175, 165, 156, 147, 139, 131, 124, 117, 110},
    {826, 779, 736, 694, 655, 619, 584, 551, 520, 491, 463, 437, 413, 390, 368, 347, 328, 309, 292, 276, 260, 245, 232, 219, 206, 195, 184, 174, 164, 155, 146, 138, 130, 123, 116, 109},
    {820, 774, 730, 689, 651, 614, 580, 547, 516, 487, 460, 434, 410, 387, 365, 345, 325, 307, 290, 274, 258, 244, 230, 217, 205, 193, 183, 172, 163, 154, 145, 137, 129, 122, 115, 109},
    {814, 768, 725, 684, 646, 610, 575, 543, 513, 484, 457, 431, 407, 384, 363, 342, 323, 305, 288, 272, 256, 242, 228, 216, 204, 192, 181, 171, 161, 152, 144, 136, 128, 121, 114, 108},
    {907, 856, 808, 762, 720, 678, 640, 604, 570, 538, 508, 480, 453, 428, 404, 381, 360, 339, 320, 302, 285, 269, 254, 240, 226, 214, 202, 190, 180, 170, 160, 151, 143, 135, 127, 120},
    {900, 850, 802, 757, 715, 675, 636, 601, 567, 535, 505, 477, 450, 425, 401, 379, 357, 337, 318, 300, 284, 268, 253, 238, 225, 212, 200, 189, 179, 169, 159, 150, 142, 134, 126, 119},
    {894, 844, 796, 752, 709, 670, 632, 597, 563, 532, 502, 474, 447, 422, 398, 376, 355, 335, 316, 298, 282, 266, 251, 237, 223, 211, 199, 188, 177, 167, 158, 149, 141, 133, 125, 118},
    {887, 838, 791, 746, 704, 665, 628, 592, 559, 528, 498, 470, 444, 419, 395, 373, 352, 332, 314, 296, 280, 264, 249, 235, 222, 209, 198, 187, 176, 166, 157, 148, 140, 132, 125, 118},
    {881, 832, 785, 741, 699, 660, 623, 588, 555, 524, 494, 467, 441, 416, 392, 370, 350, 330, 312, 294, 278, 262, 247, 233, 220, 208, 196, 185, 175, 165, 156, 147, 139, 131, 123, 117},
    {875, 826, 779, 736, 694, 655, 619, 584, 551, 520, 491, 463, 437, 413, 390, 368, 347, 328, 309, 292, 276, 260, 245, 232, 219, 206, 195, 184, 174, 164, 155, 146, 138, 130, 123, 116},
    {868, 820, 774, 730, 689, 651, 614, 580, 547, 516, 487, 460, 434, 410, 387, 365, 345, 325, 307, 290, 274, 258, 244, 230, 217, 205, 193, 183, 172, 163, 154, 145, 137, 129, 122, 115},
    {862, 814, 768, 725, 684, 646, 610, 575, 543, 513, 484, 457, 431, 407, 384, 363, 342, 323, 305, 288, 272, 256, 242, 228, 216, 203, 192, 181, 171, 161, 152, 144, 136, 128, 121, 114},
};

// Half a wave only; wave_value negates it for the second half.
const uint8_t kSine[32] = {0,   24,  49,  74,  97,  120, 141, 161, 180, 197, 212,
                           224, 235, 244, 250, 253, 255, 253, 250, 244, 235, 224,
                           212, 197, 180, 161, 141, 120, 97,  74,  49,  24};
// Amount added to the accumulator in funk_row, indexed by the EFx speed.
const uint8_t kFunk[16] = {0, 5, 6, 7, 8, 10, 11, 13, 16, 19, 22, 26, 32, 43, 64, 128};

constexpr int kHeader = 1084;
constexpr int kPatternBytes = 1024;

int be16(const uint8_t *p) {
    return (p[0] << 8) | p[1];
}

int pattern_count(const uint8_t *image) {
    int most = 0;
    for (int i = 0; i < 128; i++) most = std::max<int>(most, image[952 + i]);
    return most + 1;
}

// The note of a period in the finetune-0 row; a period not in the table takes the nearest note.
int note_of(int period) {
    int best = 0, dist = 1 << 30;
    for (int i = 0; i < 36; i++) {
        const int d = std::abs(kPeriods[0][i] - period);
        if (d < dist) dist = d, best = i;
    }
    return best;
}

// Sample bytes to advance per mixing sample, as an 18.14 fixed-point number. With mix_rate 96000
// and period 428 the divisor is 821760 and the step 1427, about 0.087 byte. A period of zero or
// less returns 0 and so never reaches the division.
int64_t step_of(const qmModPlayer *m, int period) {
    if (period <= 0) return 0;
    return int64_t(1172874197) / (int64_t(period) * m->mix_rate / 50);
}

// The limits are the ends of the finetune-0 row. Slides, portamento and vibrato pass through here,
// while notes taken straight from the table may lie outside, such as 907 or 108.
int clamp_period(int p) {
    return std::clamp(p, 113, 856);
}

// A cycle has 64 positions. At position 40 the sine gives -kSine[8] = -180 and the ramp 320 - 512
// = -192. Only the low two bits of the waveform count, and both 1 and 3 select the ramp.
int wave_value(int waveform, int pos) {
    pos &= 63;
    switch (waveform & 3) {
    case 0: return pos < 32 ? kSine[pos] : -kSine[pos & 31];
    case 2: return pos < 32 ? 255 : -255;
    default: return pos < 32 ? pos * 8 : pos * 8 - 512;
    }
}

// A repeat of one word, 2 bytes, is how the format marks a sample without a loop. A true result
// also guarantees a nonzero repeat_length for the modulo operations that follow such a test.
bool sample_loops(const qmModSample &s) {
    return s.repeat_length > (int64_t(2) << 14);
}

// A start position (18.14) inside the sample: past the end it wraps into the loop, else silence.
int64_t place_in_sample(const qmModSample &s, int64_t pos) {
    if (s.length <= 0 || !s.data) return -1;
    if (pos < s.length) return pos;
    if (!sample_loops(s)) return -1;
    if (pos < s.repeat_end) return pos;
    return s.repeat_start + (pos - s.repeat_start) % s.repeat_length;
}

// Keeps out_period and step in agreement. A period driven to zero or below, which E1x can do
// because it does not clamp, stops the channel instead of leaving it with a meaningless step.
void set_period(qmModPlayer *m, qmModChannel *ch, int period) {
    ch->out_period = period;
    if (period <= 0) {
        ch->pos = -1;
        ch->step = 0;
    } else {
        ch->step = step_of(m, period);
    }
}

// Sample numbers count from 1 and 0 means none yet, hence the -1 when indexing.
void start_sample(qmModPlayer *m, qmModChannel *ch, int64_t offset_bytes) {
    if (ch->sample < 1) {
        ch->pos = -1;
        return;
    }
    ch->pos = place_in_sample(m->samples[ch->sample - 1], offset_bytes << 14);
}

// Runs once per row. The accumulator has to reach a multiple of 8 before a byte is inverted: speed
// 1 adds 5 and needs eight rows to reach 40, while speed 15 adds 128 and acts on each row.
void funk_row(qmModPlayer *m, qmModChannel *ch) {
    const int speed = (ch->funk_word >> 4) & 15;
    if (!speed) return;
    ch->funk_acc = (ch->funk_acc + kFunk[speed]) & 0xFF;
    if (ch->funk_acc & 7) return;
    ch->funk_acc = 0;
    if (ch->sample < 1) return;
    qmModSample &s = m->samples[ch->sample - 1];
    const int64_t rl = s.repeat_length >> 14;
    if (rl <= 0) return;
    if (++ch->invert_pos >= rl) ch->invert_pos = 0;
    const int64_t rs = s.repeat_start >> 14;
    const int64_t at = rs + ch->invert_pos;
    // This writes into the module image itself, so the inverted bytes survive hook_reset, which
    // reads the same image again. Loops that start at byte 0 are left alone, though invert_pos
    // still moves.
    if (rs != 0 && s.data && at < (s.length >> 14)) s.data[at] = int8_t(~s.data[at]);
}

void effect_e(qmModPlayer *m, qmModChannel *ch, const qmModCell &c) {
    const int x = c.param >> 4, y = c.param & 15;
    switch (x) {
    case 0:
        if (m->control & MODCTL_FILTER_CMDS) m->filter_on = y == 0;
        break;
    case 1: ch->base_period -= y; set_period(m, ch, ch->base_period); break;
    case 2: ch->base_period += y; set_period(m, ch, ch->base_period); break;
    // The low nibble of funk_word is the glissando switch and the high nibble the funk speed set
    // by EFx, so each case must preserve the other half.
    case 3: ch->funk_word = (ch->funk_word & ~15) | y; break;
    case 4: ch->vib_wave = y; break;
    case 6:
        if (y == 0) {
            ch->loop_row = m->row;
        } else {
            // The count is loaded on the first pass and lowered on later ones. E62 goes 2, 1, 0
            // and jumps on the first two, so the section plays three times. The jump itself is
            // left to the end of process_row, after all four channels have been read.
            if (ch->loop_count == 0) ch->loop_count = y;
            else ch->loop_count--;
            if (ch->loop_count > 0) {
                m->loop_jump = true;
                m->loop_jump_row = ch->loop_row;
            }
        }
        break;
    case 7: ch->trem_wave = y; break;
    case 9:
        if (y) {
            ch->retrig_interval = y;
            // One is added because tick_channel counts down on this same tick. E93 starts at 4 and
            // restarts the sample on ticks 3, 6 and so on, reloading from retrig_interval each
            // time.
            ch->retrig_count = y + 1;
        }
        break;
    case 10: ch->volume = std::min(ch->volume + y, 63); break;
    case 11: ch->volume = std::max(ch->volume - y, 0); break;
    // The extra one again covers the current tick: EC0 silences the channel at once, EC3 on tick
    // 3.
    case 12: ch->cut_count = y + 1; break;
    case 13:
        if (y && c.period) {
            // process_row has already started the note, so it is stopped here and started again by
            // the retrigger countdown. retrig_interval is 0 for this effect, which makes the
            // countdown fire only once.
            ch->retrig_count = y + 1;
            ch->pos = -1; // the note starts when the countdown runs out
        }
        break;
    case 14:
        // The first channel with a nonzero delay wins; later ones in the row are ignored.
        if (!m->pattern_delay) m->pattern_delay = y;
        break;
    case 15: ch->funk_word = (ch->funk_word & 15) | (y << 4); break;
    default: break;
    }
}

// Reads one row for the four channels, then moves row and song_pos on to the row that the next
// call will play. Jumps, breaks and loops are only noted while the channels are read, so their
// effect does not depend on which channel holds them.
void process_row(qmModPlayer *m) {
    m->break_row = -1;
    m->jump = false;
    m->loop_jump = false;
    m->shown_pos.store(m->song_pos, std::memory_order_relaxed);
    m->shown_row.store(m->row, std::memory_order_relaxed);
    // pattern_count looked at all 128 order entries, so each value in order has decoded cells
    // behind it.
    const qmModCell *cells = m->cells + (size_t(m->order[m->song_pos]) * 64 + m->row) * 4;
    for (int c = 0; c < 4; c++) {
        const qmModCell &cell = cells[c];
        qmModChannel *ch = &m->ch[c];
        const int eff = cell.effect, x = cell.x, y = cell.y, param = cell.param;
        ch->row_volume = ch->volume;
        ch->row_effect = eff;
        ch->row_param = param;
        // A note without a sample number goes back to the last number seen on the channel, even
        // one that was still waiting in pending for a loop end.
        if (cell.period && !cell.sample && (eff == 0 || eff == 0xC || eff == 0xF) && ch->remembered) {
            ch->sample = ch->remembered;
            ch->pending = 0;
            ch->finetune = m->samples[ch->sample - 1].finetune;
        }
        if (cell.period && eff != 3) ch->out_period = ch->base_period;
        // When vibrato ends, the pitch returns to the unmodulated period. This needs the vib_speed
        // of the previous row and so must come before the resets below.
        if (!cell.period && ch->vib_speed && eff != 4 && eff != 6) set_period(m, ch, ch->base_period);
        ch->flags = 0;
        ch->vib_speed = 0;
        ch->trem_speed = 0;
        ch->vol_slide = 0;
        ch->slide = 0;
        ch->arpeggio = 0;
        ch->retrig_interval = 0;
        ch->retrig_count = 0;
        ch->cut_count = 0;
        // With a note the sample changes now. Without one the volume changes at once, but a
        // different sample waits in pending until mix_span reaches the end of the current loop.
        if (cell.sample >= 1 && cell.sample <= 31) {
            const qmModSample &s = m->samples[cell.sample - 1];
            if (cell.period) {
                ch->sample = cell.sample;
                ch->pending = 0;
                ch->finetune = s.finetune;
            } else if (ch->sample == 0) {
                ch->sample = cell.sample;
            } else if (ch->sample != cell.sample) {
                ch->pending = cell.sample;
            }
            ch->volume = std::min(s.volume, 63);
            ch->remembered = cell.sample;
        }
        // Must precede the table lookup below, so that E5x tunes the note in its own cell.
        if (eff == 0xE && x == 5 && cell.period) ch->finetune = y;
        if (cell.period) {
            ch->note_period = cell.period;
            ch->vib_pos = 0;
            ch->trem_pos = 0;
            // The file's period only names a note; the pitch comes from the finetune row. Period
            // 428 is column 12, which becomes 453 for finetune 8.
            const int p = kPeriods[ch->finetune & 15][note_of(cell.period)];
            // Tone portamento only sets a target here: the sample is not restarted and keeps its
            // current position.
            if (eff != 3 && eff != 5) {
                ch->base_period = p;
                ch->porta_target = p;
                set_period(m, ch, p);
                int64_t offset = 0;
                if (eff == 9) {
                    // Offsets count in 256-byte units, so 0x10 means byte 4096. A zero parameter
                    // reuses the channel's last offset.
                    if (param) ch->offset_mem = param * 256;
                    offset = ch->offset_mem;
                }
                start_sample(m, ch, offset);
            } else {
                ch->porta_target = p;
            }
        }
        switch (eff) {
        case 0:
            if (param) ch->arpeggio = param;
            break;
        // Lowering the period raises the pitch, hence the negative sign. With the skip flag, a row
        // at speed 6 slides on five ticks.
        case 1: ch->slide = -param; ch->flags |= MODF_SKIP_FIRST; break;
        case 2: ch->slide = param; ch->flags |= MODF_SKIP_FIRST; break;
        case 3:
        case 5:
            if (eff == 3 && param) ch->porta_speed = param;
            ch->flags |= MODF_PORTA;
            if (ch->porta_speed) ch->flags |= MODF_SKIP_FIRST;
            if (eff == 5) ch->vol_slide = x ? x : -y;
            break;
        case 4:
        case 6:
            if (eff == 4) {
                if (x) ch->vib_mem_speed = x;
                if (y) ch->vib_mem_depth = y;
            } else {
                ch->vol_slide = x ? x : -y;
            }
            ch->vib_speed = ch->vib_mem_speed;
            ch->vib_depth = ch->vib_mem_depth;
            ch->flags |= MODF_SKIP_FIRST;
            break;
        case 7:
            if (x) ch->trem_mem_speed = x;
            if (y) ch->trem_depth2 = y * 2;
            ch->trem_speed = ch->trem_mem_speed;
            break;
        case 0xA: ch->vol_slide = x ? x : -y; break;
        case 0xB:
            m->jump = true;
            // A target beyond the song goes to position 0. A jump to the current or an earlier
            // position counts as the song's end, although playback carries on.
            m->jump_pos = param >= m->song_length ? 0 : param;
            if (m->jump_pos <= m->song_pos) m->control |= MODCTL_SONG_END;
            break;
        case 0xC: ch->volume = std::min(param, 63); break;
        case 0xD: {
            // The parameter is read as two decimal digits: 0x32 means row 32, and 0x64 gives 64,
            // which is out of range and becomes 0.
            const int r = x * 10 + y;
            m->break_row = r > 63 ? 0 : r;
            break;
        }
        case 0xE: effect_e(m, ch, cell); break;
        case 0xF:
            if (param == 0) m->control |= MODCTL_SONG_END;
            else if (param < 32) m->speed = param;
            else {
                m->tempo = param;
                // At tempo 125 and mix_rate 96000 this is 5760000 / 3000 = 1920 mixing samples per
                // tick, matching the start value from module_init.
                m->samples_per_tick = m->mix_rate * 60 / (param * 24);
            }
            break;
        default: break;
        }
        funk_row(m, ch);
    }
    // A position jump or pattern break in the same row overrides the loop. Returning here also
    // keeps the loop_row marks, which are cleared once the pattern is left.
    if (m->loop_jump && !m->jump && m->break_row < 0) {
        m->row = m->loop_jump_row;
        return;
    }
    const bool next = ++m->row > 63 || m->jump || m->break_row >= 0;
    if (!next) return;
    if (m->jump) {
        m->song_pos = m->jump_pos;
    } else if (++m->song_pos >= m->song_length) {
        m->song_pos = 0;
        m->control |= MODCTL_SONG_END;
        m->song_end_count++;
    }
    // With both a jump and a break in one row, the jump picks the position and the break picks the
    // row within it.
    m->row = m->break_row >= 0 ? m->break_row : 0;
    for (auto &c : m->ch) c.loop_row = 0;
}

// Applies one tick of the effects that process_row set up. Pitch effects may skip the row's first
// tick; volume slide, tremolo, cut and retrigger run on each tick, so A01 at speed 6 takes 6 off
// the volume.
void tick_channel(qmModPlayer *m, qmModChannel *ch, bool row_tick) {
    const bool skip = row_tick && (ch->flags & MODF_SKIP_FIRST);
    int step_period = -1;
    if (!skip) {
        if (ch->slide) {
            ch->base_period = clamp_period(ch->out_period + ch->slide);
            set_period(m, ch, ch->base_period);
        }
        if ((ch->flags & MODF_PORTA) && ch->porta_speed && ch->porta_target > 0) {
            int p = ch->out_period;
            // The min and max stop the slide exactly at the target: from 428 to 404 at speed 10 it
            // goes 418, 408, 404.
            if (p < ch->porta_target) p = std::min(p + ch->porta_speed, ch->porta_target);
            else p = std::max(p - ch->porta_speed, ch->porta_target);
            ch->base_period = clamp_period(p);
            set_period(m, ch, ch->base_period);
            // With glissando on, the sounding step snaps to a table note while out_period keeps
            // sliding smoothly. At 418 with finetune 0 the first entry not above it is 404. The
            // step is written last, because set_period has just computed the smooth one.
            if (ch->funk_word & 15) {
                const int16_t *row = kPeriods[ch->finetune & 15];
                for (int i = 0; i < 36; i++)
                    if (row[i] <= ch->out_period) {
                        step_period = row[i];
                        break;
                    }
            }
        }
        if (ch->arpeggio) {
            int n = note_of(ch->note_period);
            // tick counts down, so speed 6 gives 2, 1, 0, 2, 1, 0. The last tick of a row is tick
            // 0, which leaves the channel on the base note.
            const int k = m->tick % 3;
            if (k == 1) n += ch->arpeggio >> 4;
            if (k == 2) n += ch->arpeggio & 15;
            set_period(m, ch, kPeriods[ch->finetune & 15][std::min(n, 35)]);
        }
        if (ch->vib_speed) {
            const int w = wave_value(ch->vib_wave, ch->vib_pos);
            ch->vib_pos = (ch->vib_pos + ch->vib_speed) & 63;
            // Computed from base_period each time, so the swing never accumulates. A wave value of
            // 255 at depth 4 adds 1020 >> 7 = 7 to the period.
            set_period(m, ch, clamp_period(ch->base_period + ((w * ch->vib_depth) >> 7)));
        }
    }
    if (ch->vol_slide) ch->volume = std::clamp(ch->volume + ch->vol_slide, 0, 63);
    ch->out_volume = ch->volume;
    if (ch->trem_speed) {
        const int w = wave_value(ch->trem_wave, ch->trem_pos);
        ch->trem_pos = (ch->trem_pos + ch->trem_speed) & 63;
        // Tremolo changes only out_volume; the stored volume stays as the centre of the swing.
        ch->out_volume = std::clamp(ch->volume + w * ch->trem_depth2 / 256, 0, 63);
    }
    if (ch->cut_count) {
        if (ch->cut_count == 1) ch->volume = ch->out_volume = 0;
        ch->cut_count--;
    }
    if (ch->retrig_count) {
        if (ch->retrig_count == 1) {
            start_sample(m, ch, 0);
            ch->retrig_count = ch->retrig_interval;
        } else {
            ch->retrig_count--;
        }
    }
    if (step_period > 0) ch->step = step_of(m, step_period);
}

// One mixing sample of one side through the two filter stages.
float filter(qmModPlayer *m, int side, float x) {
    float *st = m->fstate[side];
    const float y1 = m->fb * (x + st[0]) + m->fa * st[1];
    st[0] = x;
    st[1] = y1;
    const float y2 = m->fb * (y1 + st[2]) + m->fa * st[3];
    st[2] = y1;
    st[3] = y2;
    return y2;
}

// Adds span mixing samples of one channel to the sums; its state only changes at ticks, so a span
// between two ticks is rendered in one go.
void mix_span(qmModPlayer *m, qmModChannel &ch, int *lsum, int *rsum, int span) {
    if (ch.pos < 0 || ch.sample < 1) return;
    const qmModSample *s = &m->samples[ch.sample - 1];
    // Panning 255 is fully left and 0 fully right.
    const int lv = ch.out_volume * ch.panning, rv = ch.out_volume * (255 - ch.panning);
    for (int k = 0; k < span; k++) {
        if (!sample_loops(*s)) {
            if (ch.pos >= s->length) {
                ch.pos = -1;
                return;
            }
        } else if (ch.pos >= s->repeat_end) {
            // The modulo keeps the fractional overshoot, so the loop's pitch stays exact, and also
            // copes with a position far beyond the loop after a sample change.
            ch.pos = s->repeat_start + (ch.pos - s->repeat_start) % s->repeat_length;
            if (ch.pending) {
                ch.sample = ch.pending;
                ch.pending = 0;
                s = &m->samples[ch.sample - 1];
                // A waiting sample enters at its loop start, not its beginning; one without a loop
                // silences the channel.
                ch.pos = sample_loops(*s) ? s->repeat_start : -1;
                if (ch.pos < 0) return;
            }
        }
        // Checked again because the sample may just have been swapped; the read below depends on
        // it.
        if (ch.pos >= s->length || !s->data) {
            ch.pos = -1;
            return;
        }
        const int v = s->data[ch.pos >> 14];
        lsum[k] += v * lv;
        rsum[k] += v * rv;
        ch.pos += ch.step;
    }
}

// One mixing sample of one side after the sums: the shift, the filter when on, the clamp.
int finish_side(qmModPlayer *m, int side, int sum) {
    // Two channels at full volume on one side reach at most 4080510 >> 7 = 31878, so the default
    // panning stays within 16 bits before filtering.
    sum >>= 7;
    if (m->filter_on) return int(std::lrint(std::clamp(filter(m, side, float(sum)), -32768.0f, 32767.0f)));
    return std::clamp(sum, -32768, 32767);
}

} // namespace

// The mask lets signed finetunes work as well: -1 selects row 15.
const int16_t *module_period_row(int finetune) {
    return kPeriods[finetune & 15];
}

// Works in two passes. With a null m it only checks the image and returns the bytes needed for the
// record plus its cells; with a block of that size it builds the player and returns 1. Both return
// 0 for an image they reject.
int64_t module_init(qmModPlayer *m, uint8_t *image, int size, int output_rate) {
    if (!image || size < kHeader || std::memcmp(image + 1080, "M.K.", 4) != 0 || output_rate <= 0) return 0;
    const int patterns = pattern_count(image);
    const int64_t data_at = kHeader + int64_t(kPatternBytes) * patterns;
    if (size < data_at) return 0;
    if (!m) return int64_t(sizeof(qmModPlayer)) + int64_t(patterns) * 256 * sizeof(qmModCell);
    new (m) qmModPlayer();
    // The cells lie directly behind the record in the same allocation, so they are freed with it.
    m->cells = reinterpret_cast<qmModCell *>(m + 1);
    m->image = image;
    m->image_size = size;
    m->output_rate = output_rate;
    std::memcpy(m->title, image, 20);
    m->pattern_count = patterns;
    m->ch[0].pos = -1;
    for (auto &c : m->ch) c.pos = -1;
    const int pans[4] = {0, 255, 255, 0};
    for (int c = 0; c < 4; c++) m->ch[c].panning = pans[c];
    m->master_volume = 256;
    // Positions and tick lengths all count mixing samples, two per output frame.
    m->mix_rate = 2 * output_rate;
    m->control = MODCTL_FILTER_CMDS;
    const double w = std::atan(12566.370614359172 / output_rate);
    m->fa = float((1 - w) / (1 + w));
    m->fb = float((1 - m->fa) * 0.5);
    m->song_length = std::clamp<int>(image[950], 1, 128);
    std::memcpy(m->order, image + 952, 128);
    for (int p = 0; p < patterns; p++)
        for (int i = 0; i < 256; i++) {
            const uint8_t *b = image + kHeader + p * kPatternBytes + i * 4;
            qmModCell &c = m->cells[p * 256 + i];
            c.period = (b[0] & 0x0F) * 256 + b[1];
            // The sample number is split over two bytes. The cell 01 AC 1C 20 decodes to period
            // 428, sample 1, effect C, parameter 32.
            const int n = (b[0] & 0xF0) + (b[2] >> 4);
            c.sample = n <= 31 ? n : 0;
            c.effect = b[2] & 0x0F;
            c.param = b[3];
            c.x = b[3] >> 4;
            c.y = b[3] & 0x0F;
        }
    int64_t at = data_at;
    for (int i = 0; i < 31; i++) {
        const uint8_t *h = image + 20 + i * 30;
        qmModSample &s = m->samples[i];
        std::memcpy(s.name, h, 22);
        int64_t len = int64_t(be16(h + 22)) * 2;
        s.finetune = h[24] & 15;
        s.volume = std::min<int>(h[25], 64);
        int64_t rs = int64_t(be16(h + 26)) * 2, rl = int64_t(be16(h + 28)) * 2;
        // Sample data follows the patterns in header order. In a truncated file the sample that
        // crosses the end is shortened and later ones become empty with null data.
        len = std::min<int64_t>(len, size - at);
        s.data = len > 0 ? reinterpret_cast<int8_t *>(image + at) : nullptr;
        at += std::max<int64_t>(len, 0);
        // The start is limited first, then the length to what remains: 1000 bytes with a repeat at
        // 900 for 400 keeps 100. Hence repeat_end never exceeds length, on which the mixer relies.
        rs = std::min(rs, len);
        rl = std::min(rl, len - rs);
        s.length = len << 14;
        s.repeat_start = rs << 14;
        s.repeat_length = rl << 14;
        s.repeat_end = (rs + rl) << 14;
    }
    m->tempo = 125;
    m->speed = 6;
    m->samples_per_tick = m->mix_rate / 50;
    return 1;
}

// Advances the song by one tick. The speed is loaded after process_row, so a speed command already
// governs its own row. A pattern delay repeats the row's ticks without reading it again: EE2 at
// speed 6 lasts 18 ticks.
void module_tick(qmModPlayer *m) {
    bool row_tick = false;
    if (m->tick == 0) {
        if (m->pattern_delay) {
            m->pattern_delay--;
        } else {
            process_row(m);
            row_tick = true;
        }
        m->tick = m->speed;
    }
    m->tick--;
    for (auto &ch : m->ch) tick_channel(m, &ch, row_tick);
}

// Renders frames into two outputs whose samples lie step bytes apart. counter holds the mixing
// samples left before the next tick and carries over between calls, so timing does not depend on
// the buffer size.
void module_mix(qmModPlayer *m, int16_t *left, int16_t *right, int step, int frames) {
    // The exchange takes a seek request exactly once. Bit 31 marks it as present, bits 8 to 15
    // hold the position and the low byte the row. Clearing counter and tick makes the new row
    // start with the first sample.
    const uint32_t req = m->request.exchange(0, std::memory_order_acq_rel);
    if (req & 0x80000000u) {
        const int pos = (req >> 8) & 0xFF;
        m->song_pos = pos < m->song_length ? pos : 0;
        m->row = req & 0xFF;
        m->tick = 0;
        m->pattern_delay = 0;
        m->counter = 0;
    }
    auto *lb = reinterpret_cast<uint8_t *>(left);
    auto *rb = reinterpret_cast<uint8_t *>(right);
    constexpr int kBlock = 256; // frames per pass: two mixing samples each
    int lsum[2 * kBlock], rsum[2 * kBlock];
    for (int f0 = 0; f0 < frames; f0 += kBlock) {
        const int nf = std::min(kBlock, frames - f0), n = 2 * nf;
        std::fill(lsum, lsum + n, 0);
        std::fill(rsum, rsum + n, 0);
        // the filter setting may change at a tick, so each span's samples are finished before the next
        int done = 0;
        for (int i = 0; i < n;) {
            if (m->counter <= 0) {
                for (; done < i; done++) {
                    lsum[done] = finish_side(m, 0, lsum[done]);
                    rsum[done] = finish_side(m, 1, rsum[done]);
                }
                m->counter += m->samples_per_tick;
                module_tick(m);
            }
            // A span stops at the next tick or at the block's end, whichever comes first.
            const int span = std::min(n - i, m->counter);
            for (auto &ch : m->ch) mix_span(m, ch, lsum + i, rsum + i, span);
            m->counter -= span;
            i += span;
        }
        for (; done < n; done++) {
            lsum[done] = finish_side(m, 0, lsum[done]);
            rsum[done] = finish_side(m, 1, rsum[done]);
        }
        for (int k = 0; k < nf; k++) {
            const int16_t l =
                int16_t(std::clamp((lsum[2 * k] + lsum[2 * k + 1]) * m->master_volume / 512, -32768, 32767));
            const int16_t r =
                int16_t(std::clamp((rsum[2 * k] + rsum[2 * k + 1]) * m->master_volume / 512, -32768, 32767));
            std::memcpy(lb + size_t(f0 + k) * step, &l, 2);
            std::memcpy(rb + size_t(f0 + k) * step, &r, 2);
        }
    }
}

// Lets other threads talk to the renderer through atomics alone. A seek is only posted and takes
// effect at the next module_mix; a second one before then replaces the first.
int module_player_position(qmModPlayer *m, int query, int value) {
    switch (query) {
    case 0: m->request.store(0x80000000u | (uint32_t(value & 0xFF) << 8), std::memory_order_release); return 0;
    case 1: return m->shown_row.load(std::memory_order_relaxed);
    case 2: return m->shown_pos.load(std::memory_order_relaxed);
    default: return -1;
    }
}

namespace {

void hook_render(void *module, int16_t *out, int frames) {
    // Interleaved stereo: the right channel starts one sample later, and a frame is 4 bytes.
    module_mix(static_cast<qmModPlayer *>(module), out, out + 1, 4, frames);
}

// Rebuilds the player in place. The image, size and rate are passed by value, so they survive the
// clearing of the record.
void hook_reset(void *module) {
    auto *m = static_cast<qmModPlayer *>(module);
    module_init(m, m->image, m->image_size, m->output_rate);
}

// Takes ownership of image: it is freed here on each failure and otherwise kept for hook_free,
// because the samples point into it.
int hook_open(void *image, int size, int, void **module) {
    *module = nullptr;
    auto *bytes = static_cast<uint8_t *>(image);
    const int64_t need = module_init(nullptr, bytes, size, 48000);
    if (need <= 0) {
        qmos_free(image);
        return ERR_OPENSOUND2;
    }
    // The size is checked before it is narrowed to int; too large a need ends as ERR_MEM.
    auto *m = static_cast<qmModPlayer *>(need <= 0x7FFFFFFF ? qmos_alloc(int(need), 0) : nullptr);
    if (!m) {
        qmos_free(image);
        return ERR_MEM;
    }
    module_init(m, bytes, size, 48000);
    *module = m;
    return 0;
}

void hook_free(void *module) {
    if (!module) return;
    auto *m = static_cast<qmModPlayer *>(module);
    // The image pointer is read from the record, so this must come before the record is destroyed.
    qmos_free(m->image);
    m->~qmModPlayer();
    qmos_free(m);
}

int hook_position(void *module, int query, int value) {
    return module_player_position(static_cast<qmModPlayer *>(module), query, value);
}

} // namespace

void module_install_hooks() {
    audio_hooks.module_render = hook_render;
    audio_hooks.module_reset = hook_reset;
    audio_hooks.module_open = hook_open;
    audio_hooks.module_free = hook_free;
    audio_hooks.module_position = hook_position;
}
