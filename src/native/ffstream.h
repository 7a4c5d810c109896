// FFmpeg reads our streams through one piece of glue: an AVIOContext whose callbacks read and seek a
// qmStream, so files embedded in an applet or served by a file adapter open like any other. The sound
// loader and the native image decoder share it.
#pragma once
#include <cstdint>

struct AVIOContext;
struct AVFormatContext;
struct qmStream;

struct FfStreamIo {
    qmStream *file = nullptr;
    int64_t pos = 0, size = -1;
    AVIOContext *avio = nullptr;
};

// Callers have opened FFmpeg (ff_load).
// Sets up io->avio over file (read from its current position taken as 0); false when out of memory.
bool ffstream_open(FfStreamIo *io, qmStream *file);
// Frees the context and its buffer (not the stream); safe on a record never opened.
void ffstream_close(FfStreamIo *io);
// Opens a format context reading through io (custom I/O) into *fmt: 0, -1 when out of memory, -2 when
// no demuxer takes the data. The caller closes it with avformat_close_input before ffstream_close.
int ffstream_open_input(FfStreamIo *io, AVFormatContext **fmt);
