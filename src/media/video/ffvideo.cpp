// The "native" video link on FFmpeg: libavformat demuxes through an AVIOContext over our own stream
// (files embedded in an applet or served by a file adapter open like any other, with no copy),
// libavcodec decodes, libswscale turns pictures that are not studio-range 4:2:0 into ARGB, and
// libswresample makes signed 16-bit sound of at most two channels. The built-in player runs it like
// any other decoder: packets are read on its demultiplexer thread, pictures decoded on its video
// server, sound on the audio side; each side owns its own codec context.
#include <atomic>
#include <cstring>
#include <new>

#include "media/video/video_decoder.h"
#include "native/ffapi.h"
#include "native/ffstream.h"
#include "runtime/streams.h"

namespace {

// After the end of the file the video decoder still holds the pictures of its delay: the demultiplexer
// hands out this many drain packets at most, which the video server turns into those pictures.
constexpr int MAX_DRAINS = 64;

struct FfVideo {
    FfStreamIo io;
    AVFormatContext *fmt = nullptr;
    AVCodecContext *vdec = nullptr, *adec = nullptr;
    int vindex = -1, aindex = -1;
    int width = 0, height = 0, argb = 0, channels = 0, rate = 0;
    SwsContext *sws = nullptr;
    int sws_format = -1, sws_w = 0, sws_h = 0;
    SwrContext *swr = nullptr;
    AVFrame *vframe = nullptr, *aframe = nullptr;
    bool aframe_held = false;
    bool drain_sent = false;
    std::atomic<bool> eof{false}, vdrained{false};
    std::atomic<int> drains_out{0};
    // After a seek the demuxer stands on a key frame at or before the target: pictures and sound
    // before the target (seconds) are decoded but not handed out, so that a seek lands where it asked.
    std::atomic<double> skip_until{-1.0};
    double frame_seconds = 0;
    int64_t frames = 0;
};

struct FfPacket {
    AVPacket *pkt; // null: a drain packet
    int audio;
    bool sent;
};

void ff_free_packet(void *data);

void free_video(FfVideo *v) {
    if (!v) return;
    ff::av_frame_free(&v->vframe);
    ff::av_frame_free(&v->aframe);
    if (v->sws) ff::sws_freeContext(v->sws);
    ff::swr_free(&v->swr);
    ff::avcodec_free_context(&v->vdec);
    ff::avcodec_free_context(&v->adec);
    if (v->fmt) ff::avformat_close_input(&v->fmt);
    ffstream_close(&v->io);
    if (v->io.file) close_stream(v->io.file);
    delete v;
}

AVCodecContext *open_codec(AVFormatContext *fmt, int index, const AVCodec *codec, int threads) {
    AVCodecContext *c = ff::avcodec_alloc_context3(codec);
    if (!c) return nullptr;
    c->thread_count = threads;
    if (ff::avcodec_parameters_to_context(c, fmt->streams[index]->codecpar) < 0 ||
        ff::avcodec_open2(c, codec, nullptr) < 0)
        ff::avcodec_free_context(&c);
    return c;
}

bool open_sound(FfVideo *v) {
    const AVCodec *codec = nullptr;
    v->aindex = ff::av_find_best_stream(v->fmt, AVMEDIA_TYPE_AUDIO, -1, v->vindex, &codec, 0);
    if (v->aindex < 0 || !codec) return false;
    v->adec = open_codec(v->fmt, v->aindex, codec, 1);
    if (!v->adec || v->adec->sample_rate <= 0 || v->adec->ch_layout.nb_channels <= 0) return false;
    v->channels = v->adec->ch_layout.nb_channels >= 2 ? 2 : 1;
    v->rate = v->adec->sample_rate;
    AVChannelLayout out;
    ff::av_channel_layout_default(&out, v->channels);
    const bool ok = ff::swr_alloc_set_opts2(&v->swr, &out, AV_SAMPLE_FMT_S16, v->rate, &v->adec->ch_layout,
                                            v->adec->sample_fmt, v->rate, 0, nullptr) >= 0 &&
                    ff::swr_init(v->swr) >= 0 && (v->aframe = ff::av_frame_alloc());
    ff::av_channel_layout_uninit(&out);
    return ok;
}

double seconds(int64_t ts, AVRational tb) {
    return ts == AV_NOPTS_VALUE ? -1.0 : double(ts) * tb.num / tb.den;
}

void *ff_open(const char *name, qmVideoFormat *format) {
    if (!ff_load()) return nullptr;
    qmStream *file = open_stream(name, STREAM_READ | STREAM_ADAPTERS, format->adapter);
    if (!file) return nullptr;
    auto *v = new (std::nothrow) FfVideo;
    if (!v) {
        close_stream(file);
        return nullptr;
    }
    v->io.file = file;
    const AVCodec *codec = nullptr;
    if (!ffstream_open(&v->io, file) || ffstream_open_input(&v->io, &v->fmt) != 0 ||
        ff::avformat_find_stream_info(v->fmt, nullptr) < 0 ||
        (v->vindex = ff::av_find_best_stream(v->fmt, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0)) < 0 || !codec ||
        !(v->vdec = open_codec(v->fmt, v->vindex, codec, 0)) || !(v->vframe = ff::av_frame_alloc())) {
        free_video(v);
        return nullptr;
    }
    v->width = v->vdec->width;
    v->height = v->vdec->height;
    v->argb = !(v->vdec->pix_fmt == AV_PIX_FMT_YUV420P && v->vdec->color_range != AVCOL_RANGE_JPEG);
    if (!open_sound(v)) {
        // a sound track we cannot decode leaves a silent video
        ff::avcodec_free_context(&v->adec);
        ff::swr_free(&v->swr);
        ff::av_frame_free(&v->aframe);
        v->aindex = -1;
        v->channels = v->rate = 0;
    }
    const AVStream *st = v->fmt->streams[v->vindex];
    double secs = v->fmt->duration != AV_NOPTS_VALUE ? double(v->fmt->duration) / AV_TIME_BASE
                                                     : seconds(st->duration, st->time_base);
    if (secs < 0) secs = 0;
    AVRational fr = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
    const double fps = fr.num > 0 && fr.den > 0 ? double(fr.num) / fr.den : 0.0;
    v->frames = st->nb_frames > 0 ? st->nb_frames : int64_t(secs * fps + 0.5);
    format->width = v->width;
    format->height = v->height;
    format->duration = secs * 1000.0 > 2e9 ? 2000000000 : int(secs * 1000.0);
    format->samplerate = v->rate;
    format->channels = v->channels;
    format->argbframes = v->argb;
    format->flags =
        (v->fmt->pb && (v->fmt->pb->seekable & AVIO_SEEKABLE_NORMAL) && !stream_is_noseek(file)) ? 1 : 0;
    format->frameduration = fps > 0 ? 1.0 / fps : 0.0;
    v->frame_seconds = format->frameduration;
    // a stream whose decoder knows no picture size (or one beyond any bitmap) is no video we can play
    if (!video_format_playable(format)) {
        free_video(v);
        return nullptr;
    }
    return v;
}

void ff_close(void *h) {
    free_video(static_cast<FfVideo *>(h));
}

int ff_next_packet(void *h, qmVideoPacket *out) {
    auto *v = static_cast<FfVideo *>(h);
    for (;;) {
        if (v->eof.load()) {
            if (v->vdrained.load() || v->drains_out.load() >= MAX_DRAINS) return -1;
            auto *p = new (std::nothrow) FfPacket{nullptr, 0, false};
            if (!p) return -2;
            v->drains_out.fetch_add(1);
            *out = {p, 0, 1, 0, -1.0};
            return 0;
        }
        AVPacket *pkt = ff::av_packet_alloc();
        if (!pkt) return -2;
        const int rc = ff::av_read_frame(v->fmt, pkt);
        if (rc < 0) {
            ff::av_packet_free(&pkt);
            if (rc == AVERROR_EOF || (v->fmt->pb && v->fmt->pb->eof_reached)) {
                v->eof.store(true);
                continue;
            }
            return -3;
        }
        if (pkt->stream_index != v->vindex && pkt->stream_index != v->aindex) {
            ff::av_packet_free(&pkt);
            continue;
        }
        const int audio = pkt->stream_index == v->aindex;
        auto *p = new (std::nothrow) FfPacket{pkt, audio, false};
        if (!p) {
            ff::av_packet_free(&pkt);
            return -2;
        }
        const AVStream *st = v->fmt->streams[pkt->stream_index];
        const double until = v->skip_until.load();
        if (audio && until >= 0) {
            const double t = seconds(pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts, st->time_base);
            if (t >= 0 && t + double(pkt->duration) * st->time_base.num / st->time_base.den <= until) {
                ff_free_packet(p); // sound wholly before the target
                continue;
            }
        }
        *out = {p, audio, pkt->size > 0 ? pkt->size : 1, 0,
                seconds(pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts, st->time_base)};
        return 0;
    }
}

void ff_free_packet(void *data) {
    auto *p = static_cast<FfPacket *>(data);
    if (!p) return;
    ff::av_packet_free(&p->pkt);
    delete p;
}

// The picture into the host's buffer as bytes A, R, G, B, at the size given at open.
bool to_argb(FfVideo *v, qmVideoFrameOut *out) {
    const AVFrame *f = v->vframe;
    if (f->width <= 0 || f->height <= 0) return false;
    if (!v->sws || v->sws_format != f->format || v->sws_w != f->width || v->sws_h != f->height) {
        if (v->sws) ff::sws_freeContext(v->sws);
        v->sws = ff::sws_getContext(f->width, f->height, AVPixelFormat(f->format), v->width, v->height,
                                    AV_PIX_FMT_ARGB, SWS_BILINEAR, nullptr, nullptr, nullptr);
        v->sws_format = f->format, v->sws_w = f->width, v->sws_h = f->height;
        if (!v->sws) return false;
    }
    uint8_t *dst[4] = {static_cast<uint8_t *>(out->planes[0]), nullptr, nullptr, nullptr};
    int pitch[4] = {v->width * 4, 0, 0, 0};
    if (ff::sws_scale(v->sws, f->data, f->linesize, 0, f->height, dst, pitch) <= 0) return false;
    out->pitches[0] = pitch[0];
    return true;
}

int ff_decode_video(void *h, void *data, qmVideoFrameOut *out) {
    auto *v = static_cast<FfVideo *>(h);
    auto *p = static_cast<FfPacket *>(data);
    if (p->audio) return 1;
    ff::av_frame_unref(v->vframe);
    if (!p->pkt) {
        if (!v->drain_sent) ff::avcodec_send_packet(v->vdec, nullptr);
        v->drain_sent = true;
    } else if (!p->sent) {
        p->sent = true;
        if (ff::avcodec_send_packet(v->vdec, p->pkt) == AVERROR(EAGAIN)) {
            // a picture waits: it comes out now and the packet goes in behind it
            const int rc = ff::avcodec_receive_frame(v->vdec, v->vframe);
            ff::avcodec_send_packet(v->vdec, p->pkt);
            if (rc != 0) return 1;
            goto have_frame;
        }
    }
    {
        const int rc = ff::avcodec_receive_frame(v->vdec, v->vframe);
        if (rc == AVERROR_EOF) v->vdrained.store(true);
        if (rc != 0) return 1;
    }
have_frame:
    const AVFrame *f = v->vframe;
    if (v->argb) {
        if (!to_argb(v, out)) return 1;
    } else {
        // planes go out as they are; a picture of another size or layout is passed over
        if (f->format != AV_PIX_FMT_YUV420P || f->width != v->width || f->height != v->height) return 1;
        for (int i = 0; i < 3; i++) {
            out->planes[i] = f->data[i];
            out->pitches[i] = f->linesize[i];
        }
    }
    const AVStream *st = v->fmt->streams[v->vindex];
    const double pts = seconds(f->best_effort_timestamp, st->time_base);
    const double until = v->skip_until.load();
    if (until >= 0) {
        if (pts >= 0 && pts < until - 0.5 * v->frame_seconds) return 1; // before the target
        v->skip_until.store(-1.0);
    }
    out->repeat = f->repeat_pict;
    out->bytepos = 0;
    out->pts_a = pts;
    out->pts_b = -1.0;
    return 0;
}

void ff_decode_audio(void *h, void *data, qmAudioDecodeOut *out) {
    auto *v = static_cast<FfVideo *>(h);
    auto *p = static_cast<FfPacket *>(data);
    out->length = 0;
    out->done = 1;
    if (!p->audio || !v->adec || !p->pkt) return;
    if (!p->sent) {
        p->sent = true;
        if (ff::avcodec_send_packet(v->adec, p->pkt) < 0) return;
    }
    const int bpf = 2 * v->channels;
    int used = 0;
    for (;;) {
        if (!v->aframe_held) {
            if (ff::avcodec_receive_frame(v->adec, v->aframe) != 0) break; // the packet is used up
            v->aframe_held = true;
        }
        const int room = (out->capacity - used) / bpf;
        const int most = ff::swr_get_out_samples(v->swr, v->aframe->nb_samples);
        if (most > room) {
            if (used > 0 || room <= 0) {
                out->done = 0; // the rest comes with the next call
                break;
            }
        }
        uint8_t *dst = static_cast<uint8_t *>(out->buffer) + used;
        const int got =
            ff::swr_convert(v->swr, &dst, room, const_cast<const uint8_t **>(v->aframe->extended_data),
                            v->aframe->nb_samples);
        ff::av_frame_unref(v->aframe);
        v->aframe_held = false;
        if (got < 0) {
            out->length = -1;
            return;
        }
        used += got * bpf;
    }
    out->length = used;
}

int ff_seek(void *h, int64_t position, int bybytes) {
    auto *v = static_cast<FfVideo *>(h);
    int rc;
    if (bybytes)
        rc = ff::av_seek_frame(v->fmt, -1, position, AVSEEK_FLAG_BYTE | AVSEEK_FLAG_BACKWARD);
    else
        rc = ff::av_seek_frame(v->fmt, -1, position * (AV_TIME_BASE / 1000), AVSEEK_FLAG_BACKWARD);
    v->eof.store(false);
    v->drains_out.store(0);
    v->skip_until.store(bybytes || rc < 0 || position <= 0 ? -1.0 : position / 1000.0);
    return rc < 0 ? 1 : 0;
}

void ff_flush_video(void *h) {
    auto *v = static_cast<FfVideo *>(h);
    ff::avcodec_flush_buffers(v->vdec);
    ff::av_frame_unref(v->vframe);
    v->drain_sent = false;
    v->vdrained.store(false);
}

void ff_flush_audio(void *h) {
    auto *v = static_cast<FfVideo *>(h);
    if (!v->adec) return;
    ff::avcodec_flush_buffers(v->adec);
    if (v->aframe_held) ff::av_frame_unref(v->aframe);
    v->aframe_held = false;
}

int ff_frame_count(void *h) {
    const int64_t n = static_cast<FfVideo *>(h)->frames;
    return n > 0x7FFFFFFF ? 0x7FFFFFFF : int(n);
}

const char *ff_format_name(void *h) {
    const AVFormatContext *fmt = static_cast<FfVideo *>(h)->fmt;
    return fmt->iformat && fmt->iformat->long_name ? fmt->iformat->long_name : "";
}

} // namespace

const qmVideoDecoderOps *ffmpeg_video_decoder_ops() {
    static const qmVideoDecoderOps ops = {ff_open,         ff_close,        ff_next_packet, ff_free_packet,
                                          ff_decode_video, ff_decode_audio, ff_seek,        ff_flush_audio,
                                          ff_flush_video,  ff_frame_count,  ff_format_name};
    return &ops;
}
