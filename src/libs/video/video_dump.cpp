// DumpVideo: a stopped video decoded as fast as it goes, each picture drawn on the display and, with a
// prefix, written as a numbered image file (the prefix, the number, "." and the extension), its sound,
// where it has any, into a RIFF WAVE file (the prefix and ".wav"). The decoder is rewound before and
// after, so that the dump and a later PlayVideo both start at the beginning.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "display/geometry.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "events/event_loop.h"
#include "gfx/pixfmt.h"
#include "libs/video/video_objects.h"
#include "media/image/image_export.h"
#include "media/video/video_frames.h"
#include "runtime/kept_names.h"
#include "runtime/streams.h"

namespace {

void put_le(uint8_t *at, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; i++)
        at[i] = uint8_t(v >> (8 * i));
}

// The 44-byte header with both sizes given.
void wave_header(uint8_t *h, int channels, int rate, uint32_t data_size, uint32_t riff_size) {
    const int bpf = channels == 2 ? 4 : 2;
    std::memcpy(h, "RIFF", 4);
    put_le(h + 4, riff_size, 4);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put_le(h + 16, 16, 4);
    put_le(h + 20, 1, 2);
    put_le(h + 22, uint32_t(channels), 2);
    put_le(h + 24, uint32_t(rate), 4);
    put_le(h + 28, uint32_t(bpf * rate), 4);
    put_le(h + 32, uint32_t(bpf), 2);
    put_le(h + 34, 16, 2);
    std::memcpy(h + 36, "data", 4);
    put_le(h + 40, data_size, 4);
}

} // namespace

int video_dump(qmVmState *L, qmVideo *v, displayarrayinfo *display, int x, int y, const char *prefix,
               int format, const char *ext) {
    videoplayerinfo *p = v->player->player;
    const int w = p->width, h = p->height;
    // the pictures shown on the display are placed as a video played straight: the picture's place and
    // size on the shown images, times the factors of a layer-scaled display. Only the part of that
    // scaled picture that lands on the shown images is made: scaled whole, a small picture on a display
    // shown far larger would need more memory than there is.
    const qmDisplayGeometry g = display_geometry(display);
    const int sx = geometry_to_shown(x, g.layer_x), sy = geometry_to_shown(y, g.layer_y);
    const int sw = std::max(1, geometry_to_shown(w, g.layer_x)),
              sh = std::max(1, geometry_to_shown(h, g.layer_y));
    const bool scaled = display && (sw != w || sh != h);
    const int64_t left = std::max(0, sx), top = std::max(0, sy);
    const int64_t part_w = std::max<int64_t>(0, std::min<int64_t>(g.shown_width, int64_t(sx) + sw) - left),
                  part_h = std::max<int64_t>(0, std::min<int64_t>(g.shown_height, int64_t(sy) + sh) - top);
    const bool files = prefix && *prefix;
    // a video without sound has none to write: a header of no channels at no rate is no sound file
    const bool sound = files && p->channels > 0 && p->rate > 0;
    // the files go into the folder the prefix's text names now (up to its last "/"): callbacks run
    // between the frames, and whatever they do to the folder's path, the frames stay together in that
    // folder
    HeldFileName held;
    std::vector<uint32_t> words, argb, shown;
    std::string name;   // of a frame's file: the prefix whole, the frame's number, "." and the extension
    std::string failed; // the first frame's file that was not written, as the applet names it
    try {
        words.resize(size_t(w) * h);
        if (p->argb) argb.resize(size_t(w + 64) * h);
        if (scaled) shown.resize(size_t(part_w) * size_t(part_h));
        if (files) held.hold(L, prefix, true);
        // room for every frame's name, so that naming one never allocates in the loop
        if (files) name.reserve(held.name().size() + 16 + std::strlen(ext));
    } catch (const std::bad_alloc &) {
        return ERR_MEM;
    }
    qmStream *wav = nullptr;
    uint32_t data_size = 0;
    // a file that did not take all it was given is the dump's error once the dump is done
    bool wav_ok = true;
    int save_error = 0;
    if (sound) {
        wav = open_stream((held.name() + ".wav").c_str(), STREAM_WRITE | STREAM_REPLACE, nullptr);
        if (!wav) {
            set_error_string((std::string(prefix) + ".wav").c_str());
            return ERR_WRITEFILE;
        }
        uint8_t header[44];
        wave_header(header, p->channels, p->rate, 0, 0);
        wav_ok = write_stream(wav, header, 44) == 44;
    }
    // a dump starts at the video's start, wherever a grab or an earlier play left the decoder
    video_player_rewind(p);
    int rc = 0, n = 0, errors = 0;
    for (;;) {
        qmVideoPacket pkt = {};
        const int got = p->decoder.ops.next_packet(p->decoder.handle, &pkt);
        if (got == -1 || (got < 0 && ++errors >= 64)) break;
        if (got < 0) continue;
        errors = 0;
        if (!pkt.audio) {
            if (p->argb) p->planes[0] = argb.data();
            qmVideoFrameOut out = {p->planes, p->pitches, 0, 0, -1.0, -1.0};
            if (p->decoder.ops.decode_video(p->decoder.handle, pkt.data, &out) == 0) {
                if (p->argb)
                    argb_bytes_to_words(argb.data(), words.data(), w, h, p->pitches[0] / 4, w);
                else
                    video_frame_convert(
                        const_cast<const uint8_t *const *>(reinterpret_cast<uint8_t *const *>(p->planes)),
                        p->pitches, words.data(), w, h, w, h, w, PIXFMT_ARGB32, 4, 0, nullptr);
                if (scaled && !shown.empty()) {
                    const int pw = int(part_w), ph = int(part_h);
                    scale_words_part(words.data(), w, h, w, sw, sh, int(left - sx), int(top - sy),
                                     shown.data(), pw, ph, pw, display->smooth_scale);
                    video_draw_words(display, shown.data(), pw, int(left), int(top), pw, ph, nullptr);
                } else if (display && !scaled) {
                    video_draw_words(display, words.data(), w, sx, sy, w, h, nullptr);
                }
                if (files) {
                    name.assign(held.name()).append(std::to_string(n)).append(".").append(ext);
                    const int saved =
                        save_image(format, words.data(), w, h, name.c_str(), -1, nullptr, nullptr, 0, 0, 90);
                    if (saved && !save_error) {
                        save_error = saved;
                        failed.assign(prefix).append(std::to_string(n)).append(".").append(ext);
                    }
                }
                n++;
            }
        } else if (wav && p->decoder.ops.decode_audio) {
            for (int k = 0; k < 4096; k++) {
                qmAudioDecodeOut out = {p->sound_buffer, VIDEO_SOUND_CAPACITY, 0, 0};
                p->decoder.ops.decode_audio(p->decoder.handle, pkt.data, &out);
                if (out.length > 0) {
                    if (write_stream(wav, p->sound_buffer, out.length) != out.length) wav_ok = false;
                    data_size += uint32_t(out.length);
                }
                if (out.done || out.length < 0) break;
            }
        }
        p->decoder.ops.free_packet(pkt.data);
        int code = 0;
        if (L && pump_events(L, 2, &code)) {
            rc = code ? code : ERR_USERABORT; // a quit leaves only the flag: the dump is cut, not done
            break;
        }
    }
    if (wav) {
        const uint32_t pad = (4 - data_size % 4) % 4;
        const uint8_t zeros[4] = {};
        if (pad && write_stream(wav, zeros, pad) != pad) wav_ok = false;
        uint8_t header[44];
        wave_header(header, p->channels, p->rate, data_size, data_size + pad + 36);
        if (seek_stream(wav, 0, STREAM_SEEK_BEGINNING) < 0 || write_stream(wav, header, 44) != 44)
            wav_ok = false;
        // a dump that was stopped leaves no cut sound file (and an older one whole)
        const int ended = finish_written_stream(wav, rc ? rc : wav_ok ? 0 : ERR_WRITE);
        if (!rc) rc = ended;
    }
    if (!rc && save_error) {
        rc = save_error;
        set_error_string(failed.c_str());
    }
    video_player_rewind(p);
    p->grab_count = 0;
    p->rewind_needed = 0;
    return rc;
}
