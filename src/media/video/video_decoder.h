// The video decoders behind one table of eleven operations: a VIDEO plug-in's entries, the built-in
// CDXL reader and the FFmpeg decoder of the "native" link. The player reaches a decoder only through
// this table, so a test can script one of its own.
#pragma once
#include <cstdint>

#include "quillmere/qmvideo.h"

struct qmPluginInfo;

struct qmVideoDecoderOps {
    qmOpenVideoFunc open;
    qmCloseVideoFunc close;
    qmNextPacketFunc next_packet;
    qmFreePacketFunc free_packet;
    qmDecodeVideoFrameFunc decode_video;
    qmDecodeAudioFrameFunc decode_audio;
    qmSeekVideoFunc seek;
    qmFlushVideoFunc flush_audio;
    qmFlushVideoFunc flush_video;
    qmGetVideoFramesFunc frame_count;
    qmGetVideoFormatFunc format_name;
};

enum : int { VIDDEC_PLUGIN = 1, VIDDEC_CDXL = 2, VIDDEC_FFMPEG = 3, VIDDEC_TEST = 4 };

struct qmVideoDecoder {
    qmVideoDecoderOps ops;
    qmPluginInfo *plugin; // null for the built-in decoders
    void *handle;
    int kind;
};

// The size of a sound decode call's buffer.
constexpr int VIDEO_SOUND_CAPACITY = 0x40000;

// Whether an opened video describes a picture that a bitmap can hold and sound that a channel can play.
bool video_format_playable(const qmVideoFormat *format);

const qmVideoDecoderOps *cdxl_decoder_ops();
// Null when FFmpeg's libraries cannot be opened.
const qmVideoDecoderOps *ffmpeg_video_decoder_ops();

// Walks the loader chain (empty or "default": "plugin|inbuilt|native") and opens the first decoder
// that takes the file; format is cleared, its file size preset to -2 and its adapter set. 0, or 1450
// (not a video; the name is stored as error text), 1045 (unreadable), 1000.
int video_decoder_open(const char *name, const char *loader, const char *adapter, qmVideoFormat *format,
                       qmVideoDecoder *out);
void video_decoder_close(qmVideoDecoder *d);

// Tests: a decoder table tried before the chain for every open (null: none).
void video_decoder_set_test_ops(const qmVideoDecoderOps *ops);
