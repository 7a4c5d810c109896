// FFmpeg, opened on first use: the native image decoder, the native sound loader and its MPEG probe
// reach libavformat, libavcodec, libswscale, libswresample and libavutil through one table filled with
// dlsym, so that a start-up that decodes nothing maps none of them (nor their codecs' dependencies).
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "native/lazy_lib.h"

// clang-format off
#define QM_FF_AVUTIL(X)                                                                                    \
    X(av_malloc) X(av_free) X(av_freep) X(av_max_alloc) X(av_log_set_level) X(av_frame_alloc)              \
    X(av_frame_free) X(av_frame_unref) X(av_pix_fmt_desc_get) X(av_read_image_line2) X(av_rescale)         \
    X(av_rescale_q) X(av_channel_layout_copy) X(av_channel_layout_default) X(av_channel_layout_uninit)
#define QM_FF_AVCODEC(X)                                                                                   \
    X(av_packet_alloc) X(av_packet_free) X(av_packet_unref) X(avcodec_alloc_context3)                      \
    X(avcodec_default_get_buffer2) X(avcodec_flush_buffers) X(avcodec_free_context) X(avcodec_open2)       \
    X(avcodec_parameters_to_context) X(avcodec_receive_frame) X(avcodec_send_packet)
#define QM_FF_AVFORMAT(X)                                                                                  \
    X(av_find_best_stream) X(av_read_frame) X(av_seek_frame) X(avformat_alloc_context)                     \
    X(avformat_close_input) X(avformat_find_stream_info) X(avformat_open_input) X(avformat_seek_file)      \
    X(avio_alloc_context) X(avio_context_free) X(avio_seek)
#define QM_FF_SWSCALE(X) X(sws_getContext) X(sws_freeContext) X(sws_scale)
#define QM_FF_SWRESAMPLE(X) X(swr_alloc_set_opts2) X(swr_convert) X(swr_free) X(swr_get_out_samples) X(swr_init)
// clang-format on

struct FfApi {
    QM_FF_AVUTIL(QM_LAZY_SLOT)
    QM_FF_AVCODEC(QM_LAZY_SLOT)
    QM_FF_AVFORMAT(QM_LAZY_SLOT)
    QM_FF_SWSCALE(QM_LAZY_SLOT)
    QM_FF_SWRESAMPLE(QM_LAZY_SLOT)
};

// Opens the libraries once (FFmpeg's remarks on odd files then stay out of the console): false when one
// of them, or one of the functions, is missing. Every path into FFmpeg asks this first.
bool ff_load();
// The table after a successful ff_load.
const FfApi *ff_table();
// Tests: makes ff_load answer as if the libraries were missing (true) or as it would (false).
void ff_pretend_missing(bool missing);

namespace ff {
#define QM_FF_FORWARD(name) QM_LAZY_FORWARD(ff_table, name)
QM_FF_AVUTIL(QM_FF_FORWARD)
QM_FF_AVCODEC(QM_FF_FORWARD)
QM_FF_AVFORMAT(QM_FF_FORWARD)
QM_FF_SWSCALE(QM_FF_FORWARD)
QM_FF_SWRESAMPLE(QM_FF_FORWARD)
#undef QM_FF_FORWARD
} // namespace ff
