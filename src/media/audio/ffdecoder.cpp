// The "native" sound loader on FFmpeg: demuxing and decoding on the caller's thread (the feeder thread
// while a channel plays), conversion to signed 16-bit at the file's rate by libswresample, more than two
// channels mixed down to stereo. Seeks land on the exact frame of an uninterrupted decode: the first
// decoded frame's timestamp says where decoding resumed, a lossy codec resumes a margin early so that
// its warm-up is over by the target, and the frames before the target are dropped. The length is that
// of what decodes, measured when the file opens.
#include "media/audio/ffdecoder.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "engine/errcodes.h"
#include "media/audio/audio.h"
#include "native/ffapi.h"
#include "native/ffstream.h"
#include "runtime/streams.h"

namespace {

constexpr int64_t UNKNOWN = INT64_MIN;

struct FfDecoder {
    FfStreamIo io; // the file, read through FFmpeg's I/O
    AVFormatContext *fmt = nullptr;
    AVCodecContext *dec = nullptr;
    SwrContext *swr = nullptr;
    AVPacket *pkt = nullptr;
    AVFrame *frame = nullptr;
    int index = -1;
    int channels = 0, rate = 0;
    std::vector<int16_t> pending; // decoded frames not handed out yet
    size_t pending_at = 0;        // in frames
    int64_t drop = 0;             // frames still to drop after a seek
    bool eof = false, drained = false;
    // Where output frame 0 lies on the stream's clock, in frames; UNKNOWN when the first frame carried
    // no timestamp (seeks then always decode from the start).
    int64_t origin = UNKNOWN;
    // Frames decoded and thrown away ahead of a seek's target: the codec's own pre-roll, or a few packets
    // for lossy codecs whose first packets after a jump depend on what came before (MP3's bit reservoir,
    // the overlap of transform codecs).
    int64_t preroll = 0;
    bool await_stamp = false;  // the next timestamped frame tells where decoding resumed
    int64_t landing = UNKNOWN; // then: the output frame index of the first pending frame
    // The timestamp of the stream's first packet, and of the first packet read since the last jump:
    // a decode that resumed at the first packet is the uninterrupted one, warm-up included.
    int64_t first_packet = AV_NOPTS_VALUE, resumed_packet = AV_NOPTS_VALUE;
    bool await_packet = false;
    char name[65] = {};
};

void free_decoder(FfDecoder *d) {
    if (!d) return;
    ff::av_frame_free(&d->frame);
    ff::av_packet_free(&d->pkt);
    ff::swr_free(&d->swr);
    ff::avcodec_free_context(&d->dec);
    if (d->fmt) ff::avformat_close_input(&d->fmt);
    ffstream_close(&d->io);
    if (d->io.file) close_stream(d->io.file);
    delete d;
}

int64_t pending_frames(const FfDecoder *d) {
    return int64_t(d->pending.size() / size_t(d->channels)) - int64_t(d->pending_at);
}

// A decoded frame's place on the stream's clock, in frames, before it joins the pending frames.
void note_stamp(FfDecoder *d) {
    if (!d->await_stamp) return;
    int64_t ts = d->frame->pts;
    if (ts == AV_NOPTS_VALUE) ts = d->frame->best_effort_timestamp;
    if (ts == AV_NOPTS_VALUE) return;
    const AVStream *st = d->fmt->streams[d->index];
    // frames decoded since the jump without a timestamp of their own came before this one
    d->landing = ff::av_rescale_q(ts, st->time_base, AVRational{1, d->rate}) - pending_frames(d);
    d->await_stamp = false;
}

// Converts one decoded frame and appends it to the pending frames.
bool take_frame(FfDecoder *d) {
    const int most = ff::swr_get_out_samples(d->swr, d->frame->nb_samples);
    if (most <= 0) return true;
    const size_t old = d->pending.size();
    d->pending.resize(old + size_t(most) * d->channels);
    uint8_t *out = reinterpret_cast<uint8_t *>(d->pending.data() + old);
    const int got = ff::swr_convert(d->swr, &out, most, const_cast<const uint8_t **>(d->frame->extended_data),
                                    d->frame->nb_samples);
    d->pending.resize(old + size_t(std::max(got, 0)) * d->channels);
    return got >= 0;
}

// Decodes one more frame into the pending frames; false once the decoder has nothing more to give.
bool decode_frame(FfDecoder *d) {
    for (;;) {
        if (d->drained) return false;
        int rc = ff::avcodec_receive_frame(d->dec, d->frame);
        if (rc == 0) {
            note_stamp(d);
            take_frame(d);
            ff::av_frame_unref(d->frame);
            return true;
        }
        if (rc == AVERROR_EOF || rc != AVERROR(EAGAIN)) {
            d->drained = true;
            return false;
        }
        if (d->eof) {
            ff::avcodec_send_packet(d->dec, nullptr);
            continue;
        }
        rc = ff::av_read_frame(d->fmt, d->pkt);
        if (rc < 0) {
            d->eof = true;
            continue;
        }
        if (d->pkt->stream_index == d->index) {
            if (d->await_packet) {
                d->resumed_packet = d->pkt->pts != AV_NOPTS_VALUE ? d->pkt->pts : d->pkt->dts;
                d->await_packet = false;
            }
            ff::avcodec_send_packet(d->dec, d->pkt); // a bad packet is skipped
        }
        ff::av_packet_unref(d->pkt);
    }
}

// Frames before a seek's target leave the front of the pending frames.
void drop_pending(FfDecoder *d) {
    const int64_t have = pending_frames(d);
    if (d->drop <= 0 || have <= 0) return;
    const int64_t n = std::min(d->drop, have);
    d->pending_at += size_t(n);
    d->drop -= n;
}

// Decodes until some frames are pending or the file ends. Frames already handed out (or dropped after
// a seek) are let go before more are decoded, so the pending frames stay about one decoded frame's
// worth instead of growing with the file.
void decode_more(FfDecoder *d) {
    for (;;) {
        if (d->pending_at * d->channels >= d->pending.size()) {
            d->pending.clear(); // keeps the capacity
            d->pending_at = 0;
        }
        if (!d->pending.empty() || !decode_frame(d)) return;
        drop_pending(d);
    }
}

// After the demuxer jumped: a cold decoder, and the first frames decoded until one says where on the
// stream they begin. Returns the output frame index of the first pending frame, or UNKNOWN.
int64_t find_landing(FfDecoder *d) {
    ff::avcodec_flush_buffers(d->dec);
    d->pending.clear();
    d->pending_at = 0;
    d->eof = d->drained = false;
    d->drop = 0;
    d->landing = UNKNOWN;
    d->await_stamp = true;
    d->resumed_packet = AV_NOPTS_VALUE;
    d->await_packet = true;
    // some demuxers stamp only the first packet of a page: allow a few unstamped frames
    for (int n = 0; d->await_stamp && n < 64; n++)
        if (!decode_frame(d)) break;
    d->await_stamp = d->await_packet = false;
    if (d->landing == UNKNOWN || d->origin == UNKNOWN) return UNKNOWN;
    return d->landing - d->origin;
}

bool resumed_at_first_packet(const FfDecoder *d) {
    return d->first_packet != AV_NOPTS_VALUE && d->resumed_packet != AV_NOPTS_VALUE &&
           d->resumed_packet <= d->first_packet;
}

// Back to the first packet. A demuxer may or may not hand the codec's start skip (Opus pre-skip, the
// encoder delay of an MP3) to the decoder again; the landing point says which, so the dropped frames
// make up for it either way. A jump to the first frame of output is not enough: a container may start
// with packets that only prime the decoder (the encoder delay of AAC in MP4).
int64_t rewind_to_start(FfDecoder *d) {
    const AVStream *st = d->fmt->streams[d->index];
    int64_t first = d->first_packet;
    if (first == AV_NOPTS_VALUE) first = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    int64_t at = UNKNOWN;
    if (ff::av_seek_frame(d->fmt, d->index, first, AVSEEK_FLAG_BACKWARD) >= 0) at = find_landing(d);
    if (at == UNKNOWN || !resumed_at_first_packet(d)) {
        ff::avio_seek(d->fmt->pb, 0, SEEK_SET);
        ff::avformat_seek_file(d->fmt, d->index, INT64_MIN, first, first, 0);
        at = find_landing(d);
    }
    // without timestamps decoding resumed at the first frame, as far as anyone can tell
    return at == UNKNOWN ? 0 : at;
}

// The demuxer's jump to a point at or before output frame aim.
int64_t jump_before(FfDecoder *d, int64_t aim) {
    const AVStream *st = d->fmt->streams[d->index];
    const int64_t ts = ff::av_rescale_q(aim + d->origin, AVRational{1, d->rate}, st->time_base);
    if (ff::av_seek_frame(d->fmt, d->index, ts, AVSEEK_FLAG_BACKWARD) < 0) return UNKNOWN;
    return find_landing(d);
}

// Decodes everything from the first pending frame to the end of the file; the number of frames.
int64_t count_to_end(FfDecoder *d) {
    int64_t n = 0;
    for (;;) {
        n += pending_frames(d);
        d->pending.clear();
        d->pending_at = 0;
        if (!decode_frame(d)) return n;
    }
}

// The length of what decodes, in output frames. The container's duration counts the frames that the
// codec drops by the stream's skip and padding information (Opus pre-skip, the encoder delay and padding
// of MP3), which the decoder leaves out: from a jump to a little before the reported end, the frames that
// decode to the end are counted on from where the jump landed; a short file decodes whole from frame 0,
// as a seek to 0 delivers it. The read position is back at frame 0 afterwards.
int64_t decoded_length(FfDecoder *d, int64_t reported) {
    int64_t at = UNKNOWN;
    const int64_t aim = reported - d->preroll - d->rate;
    if (d->origin != UNKNOWN && aim > d->rate) {
        at = jump_before(d, aim);
        if (at != UNKNOWN && (resumed_at_first_packet(d) || at > aim)) at = UNKNOWN;
    }
    int64_t length = 0;
    if (at != UNKNOWN) {
        length = at + count_to_end(d);
    } else {
        const int64_t start = rewind_to_start(d);
        length = count_to_end(d) - std::max<int64_t>(0, -start); // frames before 0 are dropped
    }
    const int64_t start = rewind_to_start(d);
    d->drop = std::max<int64_t>(0, -start);
    drop_pending(d);
    return length;
}

const char *known_name(const char *format) {
    static const struct {
        const char *ff, *name;
    } names[] = {
        {"aiff", "AIFF"},      {"wav", "RIFF WAVE"},
        {"mp3", "MPEG Audio"}, {"mov,mp4,m4a,3gp,3g2,mj2", "MPEG Audio"},
        {"au", "NeXT"},        {"ac3", "AC-3"},
        {"aac", "AAC ADTS"},   {"caf", "Core Audio"},
        {"flac", "FLAC"},
    };
    for (const auto &n : names)
        if (std::strcmp(format, n.ff) == 0) return n.name;
    return nullptr;
}

void set_name(FfDecoder *d) {
    const char *n = known_name(d->fmt->iformat->name);
    if (!n && std::strcmp(d->fmt->iformat->name, "ogg") == 0) {
        if (d->dec->codec_id == AV_CODEC_ID_VORBIS)
            n = "Ogg Vorbis";
        else if (d->dec->codec_id == AV_CODEC_ID_OPUS)
            n = "Opus";
        else if (d->dec->codec_id == AV_CODEC_ID_FLAC)
            n = "FLAC";
    }
    if (!n && d->fmt->iformat->long_name) n = d->fmt->iformat->long_name;
    std::snprintf(d->name, sizeof d->name, "%s", n ? n : d->fmt->iformat->name);
}

// The bitrate of an MPEG audio file from its first bytes, as the file was before decoding.
int probe_bitrate(FfDecoder *d, int64_t frames, int rate) {
    std::vector<uint8_t> buf(16384);
    if (seek_stream(d->io.file, 0, STREAM_SEEK_BEGINNING) < 0) return 0;
    int64_t n = read_stream(d->io.file, buf.data(), int64_t(buf.size()));
    int bitrate = 0;
    if (n > 1024) {
        const int tag = id3v2_tag_size(buf.data(), int(n));
        int at = tag;
        if (n < int64_t(tag) + 4) {
            if (seek_stream(d->io.file, tag, STREAM_SEEK_BEGINNING) < 0) return 0;
            n = read_stream(d->io.file, buf.data(), int64_t(buf.size()));
            at = 0;
        }
        int vbr = 0;
        if (n > 0) bitrate = mpeg_frame_bitrate(buf.data(), int(n), at, &vbr);
        if (bitrate && vbr && d->io.size > 0 && frames > 0 && rate > 0) {
            const double audio = double(d->io.size - tag);
            bitrate = int(audio / (double(frames) / rate) / 128);
        }
    }
    seek_stream(d->io.file, d->io.pos, STREAM_SEEK_BEGINNING);
    return bitrate;
}

FfDecoder *decoder_of(soundstreaminfo *s) {
    return static_cast<FfDecoder *>(s->plugin_handle);
}

} // namespace

int id3v2_tag_size(const uint8_t *p, int n) {
    if (n < 10 || std::memcmp(p, "ID3", 3) != 0 || p[3] == 0xFF || p[4] == 0xFF) return 0;
    for (int i = 6; i < 10; i++)
        if (p[i] >= 0x80) return 0;
    const int size = (p[6] << 21) | (p[7] << 14) | (p[8] << 7) | p[9];
    return 10 + size + ((p[5] & 0x10) ? 10 : 0);
}

int mpeg_frame_bitrate(const uint8_t *p, int n, int at, int *vbr) {
    static const int16_t rates[5][15] = {
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448}, // MPEG-1 layer I
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},    // MPEG-1 layer II
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},     // MPEG-1 layer III
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},    // MPEG-2 layer I
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},         // MPEG-2 layers II, III
    };
    if (vbr) *vbr = 0;
    if (at < 0 || n < 4 || at > n - 4) return 0;
    const uint8_t *h = p + at;
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return 0;
    const int version = (h[1] >> 3) & 3, layer = (h[1] >> 1) & 3, index = h[2] >> 4;
    if ((version != 3 && version != 2) || layer == 0 || index == 15) return 0;
    const int row = version == 3 ? 3 - layer : (layer == 3 ? 3 : 4);
    const int bitrate = rates[row][index];
    if (vbr)
        for (int i = at; i + 4 <= n - 32 + 4 && i + 4 <= n; i++)
            if (std::memcmp(p + i, "Xing", 4) == 0 || std::memcmp(p + i, "VBRI", 4) == 0) {
                *vbr = 1;
                break;
            }
    return bitrate;
}

int osaudio_open(const char *name, const char *adapter, soundstreaminfo *s) {
    if (audio_adapter_installed()) return ERR_OPENSOUND2;
    qmStream *file = open_stream(name, STREAM_READ | STREAM_ADAPTERS, adapter);
    if (!file) return ERR_READFILE;
    return osaudio_open_file(file, s);
}

int osaudio_open_file(qmStream *file, soundstreaminfo *s) {
    if (!ff_load()) { // without FFmpeg no sound file is native
        close_stream(file);
        return ERR_OPENSOUND2;
    }
    auto *d = new (std::nothrow) FfDecoder;
    if (!d) {
        close_stream(file);
        return ERR_MEM;
    }
    d->io.file = file;
    if (stream_is_noseek(file)) {
        free_decoder(d);
        return ERR_SEEKFILE;
    }
    auto fail = [&](int rc) {
        free_decoder(d);
        return rc;
    };
    if (!ffstream_open(&d->io, file)) return fail(ERR_MEM);
    if (const int rc = ffstream_open_input(&d->io, &d->fmt)) return fail(rc == -1 ? ERR_MEM : ERR_OPENSOUND2);
    if (ff::avformat_find_stream_info(d->fmt, nullptr) < 0) return fail(ERR_AFILEPROP);
    const AVCodec *codec = nullptr;
    d->index = ff::av_find_best_stream(d->fmt, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (d->index < 0 || !codec) return fail(ERR_OPENSOUND2);
    AVStream *st = d->fmt->streams[d->index];
    d->dec = ff::avcodec_alloc_context3(codec);
    if (!d->dec) return fail(ERR_MEM);
    d->dec->pkt_timebase = st->time_base; // so that frames cut by the codec's start skip are stamped right
    if (ff::avcodec_parameters_to_context(d->dec, st->codecpar) < 0 ||
        ff::avcodec_open2(d->dec, codec, nullptr) < 0)
        return fail(ERR_OPENSOUND2);
    d->rate = d->dec->sample_rate;
    const int in_channels = d->dec->ch_layout.nb_channels;
    if (d->rate <= 0 || in_channels <= 0) return fail(ERR_AFILEPROP);
    d->channels = in_channels == 1 ? 1 : 2;
    AVChannelLayout in{}, out{};
    if (d->dec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
        ff::av_channel_layout_default(&in, in_channels);
    else
        ff::av_channel_layout_copy(&in, &d->dec->ch_layout);
    ff::av_channel_layout_default(&out, d->channels);
    const int rc = ff::swr_alloc_set_opts2(&d->swr, &out, AV_SAMPLE_FMT_S16, d->rate, &in, d->dec->sample_fmt,
                                           d->rate, 0, nullptr);
    ff::av_channel_layout_uninit(&in);
    ff::av_channel_layout_uninit(&out);
    if (rc < 0 || ff::swr_init(d->swr) < 0) return fail(ERR_AFILEPROP);
    d->pkt = ff::av_packet_alloc();
    d->frame = ff::av_frame_alloc();
    if (!d->pkt || !d->frame) return fail(ERR_MEM);
    d->preroll = st->codecpar->seek_preroll > 0 ? st->codecpar->seek_preroll : 0;
    const AVCodecDescriptor *desc = d->dec->codec_descriptor;
    if (desc && (desc->props & AV_CODEC_PROP_LOSSY))
        d->preroll =
            std::max<int64_t>(d->preroll, 6 * int64_t(d->dec->frame_size > 0 ? d->dec->frame_size : 1024));
    d->await_stamp = d->await_packet = true;
    d->origin = 0;
    try {
        decode_more(d);
    } catch (const std::bad_alloc &) {
        return fail(ERR_MEM);
    }
    if (d->pending.empty()) return fail(ERR_AFILEPROP); // no audio frame decodes
    d->origin = d->await_stamp ? UNKNOWN : d->landing;
    d->first_packet = d->resumed_packet;
    d->await_stamp = d->await_packet = false;
    int64_t frames = 0;
    if (st->duration > 0 && st->duration != AV_NOPTS_VALUE)
        frames = ff::av_rescale_q(st->duration, st->time_base, AVRational{1, d->rate});
    else if (d->fmt->duration > 0)
        frames = ff::av_rescale(d->fmt->duration, d->rate, AV_TIME_BASE);
    if (frames > 0) {
        try {
            const int64_t decoded = decoded_length(d, frames);
            if (decoded > 0) frames = decoded;
        } catch (const std::bad_alloc &) {
            return fail(ERR_MEM);
        }
    }
    frames = std::clamp<int64_t>(frames, 0, INT_MAX / 4);
    set_name(d);
    s->kind = SNDKIND_NATIVE;
    s->plugin_handle = d;
    s->source = nullptr; // the decoder owns the file
    s->frequency = d->rate;
    s->channels = d->channels;
    s->bits = 16;
    s->bytes_per_frame = 2 * d->channels;
    s->flags = SNDFLAG_SIGNED;
    s->length = int(frames);
    s->length_packets = int(frames);
    s->frames_per_packet = 1;
    s->byte_length = int(frames * s->bytes_per_frame);
    s->position = 0;
    s->seekable = 1;
    s->bitrate = probe_bitrate(d, frames, d->rate);
    if (!s->bitrate && d->fmt->bit_rate > 0) s->bitrate = int(d->fmt->bit_rate / 1000);
    return 0;
}

int osaudio_read(soundstreaminfo *s, void *buffer, int frames, int *end) {
    FfDecoder *d = decoder_of(s);
    if (end) *end = 0;
    if (!d || frames <= 0) return 0;
    int done = 0;
    auto *out = static_cast<int16_t *>(buffer);
    try {
        while (done < frames) {
            decode_more(d);
            const size_t have = d->pending.size() / d->channels - d->pending_at;
            if (have == 0) break;
            const int n = int(std::min<size_t>(have, size_t(frames - done)));
            std::memcpy(out + size_t(done) * d->channels, d->pending.data() + d->pending_at * d->channels,
                        size_t(n) * d->channels * 2);
            d->pending_at += size_t(n);
            done += n;
        }
    } catch (const std::bad_alloc &) {
    }
    s->position += done;
    if (end && done < frames) *end = 1;
    return done;
}

int osaudio_read_failures(soundstreaminfo *s) {
    FfDecoder *d = decoder_of(s);
    return d && d->io.file ? d->io.file->read_failures : 0;
}

void osaudio_seek(soundstreaminfo *s, int frame) {
    FfDecoder *d = decoder_of(s);
    if (!d || frame < 0 || (s->length > 0 && frame >= s->length)) return;
    try {
        // up to a second in, decoding from the start costs little and is exact for every container;
        // further in, the demuxer jumps to a point early enough for the decoder to warm up, and a
        // landing past that point (an estimated jump) is tried again further back
        int64_t at = UNKNOWN;
        if (d->origin != UNKNOWN && frame > d->rate) {
            int64_t margin = d->preroll;
            for (int tries = 0; tries < 3 && frame - margin > 0; tries++) {
                at = jump_before(d, frame - margin);
                if (at == UNKNOWN || resumed_at_first_packet(d) || at + d->preroll <= frame) break;
                margin += at + d->preroll - frame + d->rate;
                at = UNKNOWN;
            }
        }
        if (at == UNKNOWN) at = rewind_to_start(d);
        d->drop = std::max<int64_t>(0, frame - at);
        drop_pending(d);
    } catch (const std::bad_alloc &) {
        // what decoded stays pending; the next read goes on from there
    }
    s->position = frame;
}

const char *osaudio_format_name(soundstreaminfo *s) {
    FfDecoder *d = decoder_of(s);
    return d ? d->name : "";
}

void osaudio_close(soundstreaminfo *s) {
    free_decoder(decoder_of(s));
    s->plugin_handle = nullptr;
}
