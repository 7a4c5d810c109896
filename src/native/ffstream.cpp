// The AVIOContext over a qmStream. Positions are kept here, because a stream reports no position of its
// own and FFmpeg asks for the current one when it seeks relatively.
#include "native/ffstream.h"

#include "native/ffapi.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/streams.h"

namespace {

constexpr int kIoBuffer = 32768;

int read_cb(void *opaque, uint8_t *buf, int size) {
    auto *io = static_cast<FfStreamIo *>(opaque);
    const int64_t got = read_stream(io->file, buf, size);
    if (got < 0) return AVERROR(EIO); // no end: the decode fails (the stream counts the failure)
    if (got == 0) return AVERROR_EOF;
    io->pos += got;
    return int(got);
}

// FFmpeg's RIFF WAVE reader makes a zeroed buffer of every INFO entry's declared size before reading
// it, bounded only by the size its LIST chunk claims: a LIST claiming more than the file holds lets a
// file of a few hundred bytes cost seconds and hundreds of megabytes. Such a file is cut or forged and
// is refused before FFmpeg reads it. The stream is left at its start.
bool riff_list_overruns(qmStream *file, int64_t size) {
    uint8_t h[12];
    if (size < 12 || seek_stream(file, 0, STREAM_SEEK_BEGINNING) < 0) return false;
    bool bad = false;
    if (read_stream(file, h, 12) == 12 &&
        (!std::memcmp(h, "RIFF", 4) || !std::memcmp(h, "RF64", 4) || !std::memcmp(h, "BW64", 4)) &&
        !std::memcmp(h + 8, "WAVE", 4)) {
        int64_t pos = 12;
        for (int n = 0; n < 4096 && pos + 8 <= size && !bad; n++) {
            uint8_t c[8];
            if (seek_stream(file, pos, STREAM_SEEK_BEGINNING) < 0 || read_stream(file, c, 8) != 8) break;
            const int64_t len =
                int64_t(c[4]) | int64_t(c[5]) << 8 | int64_t(c[6]) << 16 | int64_t(c[7]) << 24;
            bad = !std::memcmp(c, "LIST", 4) && len > size - pos - 8;
            pos += 8 + len + (len & 1);
        }
    }
    seek_stream(file, 0, STREAM_SEEK_BEGINNING);
    return bad;
}

int64_t seek_cb(void *opaque, int64_t offset, int whence) {
    auto *io = static_cast<FfStreamIo *>(opaque);
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE) return io->size >= 0 ? io->size : AVERROR(ENOSYS);
    int64_t target;
    switch (whence) {
    case SEEK_SET: target = offset; break;
    case SEEK_CUR: target = io->pos + offset; break;
    case SEEK_END:
        if (io->size < 0) return AVERROR(ENOSYS);
        target = io->size + offset;
        break;
    default: return AVERROR(EINVAL);
    }
    if (target < 0) return AVERROR(EINVAL);
    if (seek_stream(io->file, target, STREAM_SEEK_BEGINNING) < 0) return AVERROR(EIO);
    io->pos = target;
    return target;
}

} // namespace

bool ffstream_open(FfStreamIo *io, qmStream *file) {
    io->file = file;
    io->size = get_stream_size(file);
    io->pos = 0;
    auto *buf = static_cast<uint8_t *>(ff::av_malloc(kIoBuffer));
    if (!buf) return false;
    io->avio = ff::avio_alloc_context(buf, kIoBuffer, 0, io, read_cb, nullptr, seek_cb);
    if (!io->avio) {
        ff::av_free(buf);
        return false;
    }
    return true;
}

void ffstream_close(FfStreamIo *io) {
    if (!io->avio) return;
    ff::av_freep(&io->avio->buffer);
    ff::avio_context_free(&io->avio);
}

int ffstream_open_input(FfStreamIo *io, AVFormatContext **fmt) {
    if (io->size > 0 && riff_list_overruns(io->file, io->size)) return -2;
    *fmt = ff::avformat_alloc_context();
    if (!*fmt) return -1;
    (*fmt)->pb = io->avio;
    (*fmt)->flags |= AVFMT_FLAG_CUSTOM_IO;
    if (ff::avformat_open_input(fmt, nullptr, nullptr, nullptr) < 0) return -2; // frees and clears *fmt
    return 0;
}
