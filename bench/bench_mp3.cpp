// A 60 s stereo MP3 (made with ffmpeg at the start of the run) decoded whole through sndstream_read, in
// blocks of one second as the feeder thread reads them and in small blocks, against a bare loop of
// libavformat, libavcodec and libswresample producing the same interleaved 16-bit frames. The realtime
// counter is seconds of sound per second of work; the ratio of the times is the glue's cost.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "media/audio/sndstream.h"

namespace {

constexpr int SECONDS = 60;
constexpr int RATE = 44100;

// The file, made once; removed with its directory at exit.
const std::string &mp3_path() {
    static const std::string path = [] {
        char templ[] = "/tmp/qm-bench-mp3-XXXXXX";
        if (!mkdtemp(templ)) std::abort();
        const std::string dir = templ, file = dir + "/60s.mp3";
        const std::string cmd = "ffmpeg -nostdin -y -loglevel error -f lavfi -i "
                                "\"aevalsrc=0.4*sin(2*PI*440*t)+0.1*sin(2*PI*3100*t)|0.4*sin(2*PI*660*t)+0.1*"
                                "sin(2*PI*5200*t):d=" +
                                std::to_string(SECONDS) + ":s=" + std::to_string(RATE) +
                                "\" -c:a libmp3lame -b:a 192k " + file;
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "ffmpeg could not make the MP3\n");
            std::abort();
        }
        static std::string remove_dir;
        remove_dir = dir;
        std::atexit([] { std::system(("rm -rf " + remove_dir).c_str()); });
        return file;
    }();
    return path;
}

void ours(benchmark::State &state) {
    const int block = int(state.range(0));
    std::vector<int16_t> buffer(size_t(block) * 2);
    int64_t frames = 0;
    for (auto _ : state) {
        soundstreaminfo *s = nullptr;
        if (sndstream_open(nullptr, mp3_path().c_str(), nullptr, 0, 0, &s, nullptr) != 0) {
            state.SkipWithError("the MP3 does not open");
            return;
        }
        frames = 0;
        for (;;) {
            int end = 0;
            const int got = sndstream_read(s, buffer.data(), block, &end);
            frames += got;
            benchmark::DoNotOptimize(buffer.data());
            if (got == 0 || end) break;
        }
        sndstream_close(s);
    }
    state.counters["frames"] = double(frames);
    state.counters["realtime"] =
        benchmark::Counter(double(frames) / RATE, benchmark::Counter::kIsIterationInvariantRate);
}

// The bare decode: the same steps any FFmpeg program takes, into one reused buffer.
void bare(benchmark::State &state) {
    av_log_set_level(AV_LOG_QUIET); // as our decoder does
    int64_t frames = 0;
    std::vector<int16_t> buffer;
    for (auto _ : state) {
        AVFormatContext *fmt = nullptr;
        if (avformat_open_input(&fmt, mp3_path().c_str(), nullptr, nullptr) < 0 ||
            avformat_find_stream_info(fmt, nullptr) < 0) {
            state.SkipWithError("the MP3 does not open");
            return;
        }
        const AVCodec *codec = nullptr;
        const int index = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
        AVCodecContext *dec = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(dec, fmt->streams[index]->codecpar);
        avcodec_open2(dec, codec, nullptr);
        const int channels = dec->ch_layout.nb_channels;
        SwrContext *swr = nullptr;
        swr_alloc_set_opts2(&swr, &dec->ch_layout, AV_SAMPLE_FMT_S16, dec->sample_rate, &dec->ch_layout,
                            dec->sample_fmt, dec->sample_rate, 0, nullptr);
        swr_init(swr);
        AVPacket *pkt = av_packet_alloc();
        AVFrame *frame = av_frame_alloc();
        frames = 0;
        auto drain = [&] {
            while (avcodec_receive_frame(dec, frame) == 0) {
                const int most = swr_get_out_samples(swr, frame->nb_samples);
                if (buffer.size() < size_t(most) * channels) buffer.resize(size_t(most) * channels);
                uint8_t *out = reinterpret_cast<uint8_t *>(buffer.data());
                frames += swr_convert(swr, &out, most, const_cast<const uint8_t **>(frame->extended_data),
                                      frame->nb_samples);
                benchmark::DoNotOptimize(buffer.data());
                av_frame_unref(frame);
            }
        };
        while (av_read_frame(fmt, pkt) >= 0) {
            if (pkt->stream_index == index) avcodec_send_packet(dec, pkt);
            av_packet_unref(pkt);
            drain();
        }
        avcodec_send_packet(dec, nullptr);
        drain();
        av_frame_free(&frame);
        av_packet_free(&pkt);
        swr_free(&swr);
        avcodec_free_context(&dec);
        avformat_close_input(&fmt);
    }
    state.counters["frames"] = double(frames);
    state.counters["realtime"] =
        benchmark::Counter(double(frames) / RATE, benchmark::Counter::kIsIterationInvariantRate);
}

} // namespace

BENCHMARK(bare)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(ours)->Arg(RATE)->Arg(1024)->Unit(benchmark::kMillisecond)->MinTime(2.0);
