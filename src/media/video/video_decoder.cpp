// Opening a video walks the loader chain: VIDEO plug-ins, the built-in CDXL reader, and FFmpeg as the
// "native" link. Every decoder ends up as the same table of eleven operations.
#include "media/video/video_decoder.h"

#include <cstring>

#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "plugins/plugins.h"
#include "quillmere/qmplugin.h"
#include "runtime/streams.h"

namespace {

const qmVideoDecoderOps *test_ops = nullptr;

// A plug-in's exports as a decoder table; false when it lacks one of the entries that playing needs,
// or when its code is foreign (this platform calls no foreign code).
bool plugin_ops(const qmPluginInfo *p, qmVideoDecoderOps *ops) {
    if (p->codekind == 2 || !p->OpenVideo || !p->CloseVideo || !p->NextPacket || !p->FreePacket ||
        !p->DecodeVideoFrame)
        return false;
    ops->open = reinterpret_cast<qmOpenVideoFunc>(p->OpenVideo);
    ops->close = reinterpret_cast<qmCloseVideoFunc>(p->CloseVideo);
    ops->next_packet = reinterpret_cast<qmNextPacketFunc>(p->NextPacket);
    ops->free_packet = reinterpret_cast<qmFreePacketFunc>(p->FreePacket);
    ops->decode_video = reinterpret_cast<qmDecodeVideoFrameFunc>(p->DecodeVideoFrame);
    ops->decode_audio = reinterpret_cast<qmDecodeAudioFrameFunc>(p->DecodeAudioFrame);
    ops->seek = reinterpret_cast<qmSeekVideoFunc>(p->SeekVideo);
    ops->flush_audio = reinterpret_cast<qmFlushVideoFunc>(p->FlushAudio);
    ops->flush_video = reinterpret_cast<qmFlushVideoFunc>(p->FlushVideo);
    ops->frame_count = reinterpret_cast<qmGetVideoFramesFunc>(p->GetVideoFrames);
    ops->format_name = reinterpret_cast<qmGetVideoFormatFunc>(p->GetVideoFormat);
    return true;
}

bool try_ops(const qmVideoDecoderOps *ops, const char *name, qmVideoFormat *format, const char *adapter,
             qmVideoDecoder *out, int kind) {
    std::memset(format, 0, sizeof *format);
    format->filesize = -2;
    format->adapter = adapter;
    void *h = ops->open(name, format);
    if (!h) return false;
    // a picture size that no bitmap can have, or sound that no channel can play, is not a video here
    if (!video_format_playable(format)) {
        ops->close(h);
        return false;
    }
    out->ops = *ops;
    out->handle = h;
    out->kind = kind;
    return true;
}

} // namespace

bool video_format_playable(const qmVideoFormat *format) {
    const int64_t w = format->width, hgt = format->height;
    return w > 0 && hgt > 0 && w <= 32767 && hgt <= 32767 && (w + 64) * hgt <= (int64_t(1) << 28) &&
           format->channels >= 0 && format->channels <= 2 && (!format->channels || format->samplerate > 0);
}

void video_decoder_set_test_ops(const qmVideoDecoderOps *ops) {
    test_ops = ops;
}

int video_decoder_open(const char *name, const char *loader, const char *adapter, qmVideoFormat *format,
                       qmVideoDecoder *out) {
    std::memset(out, 0, sizeof *out);
    if (test_ops && try_ops(test_ops, name, format, adapter, out, VIDDEC_TEST)) return 0;
    qmLoaderIter it;
    init_loader_iter(&it, loader, PLUGINCAPS_VIDEO, LOADER_MODE_DEFAULT);
    for (int l; (l = next_loader(&it)) != LOADER_NONE;) {
        if (l == LOADER_INBUILT) {
            if (try_ops(cdxl_decoder_ops(), name, format, adapter, out, VIDDEC_CDXL)) return 0;
        } else if (l == LOADER_NATIVE) {
            const qmVideoDecoderOps *ff = ffmpeg_video_decoder_ops();
            if (ff && try_ops(ff, name, format, adapter, out, VIDDEC_FFMPEG)) return 0;
        } else if (l == LOADER_PLUGIN && it.current) {
            qmVideoDecoderOps ops;
            if (plugin_ops(it.current->info, &ops) &&
                try_ops(&ops, name, format, adapter, out, VIDDEC_PLUGIN)) {
                out->plugin = it.current->info;
                return 0;
            }
        }
    }
    set_error_string(name);
    return file_readable(name, adapter) ? ERR_LOADVIDEO : ERR_READFILE;
}

void video_decoder_close(qmVideoDecoder *d) {
    if (d->handle && d->ops.close) d->ops.close(d->handle);
    d->handle = nullptr;
}
