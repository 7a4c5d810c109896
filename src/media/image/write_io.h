// Checked output for the anim writers: every write and seek is checked, and the first failure is kept,
// so a writer reports a short write (1005) instead of a truncated file that looks finished.
#pragma once
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "gfx/pixfmt.h"
#include "runtime/streams.h"

// A frame size that 16-bit header fields hold, within the image limit.
inline bool anim_frame_size_ok(int width, int height) {
    return width > 0 && height > 0 && width <= 65535 && height <= 65535 && image_size_ok(width, height);
}

// Output goes through a buffer of its own: the writers put headers and indexes a field at a time, and a
// stream call per field cost more than the data they frame.
struct AnimOut {
    static constexpr int64_t BUFFER = 65536;
    qmStream *stream = nullptr;
    int error = 0; // the first failure: ERR_WRITE
    std::unique_ptr<uint8_t[]> buffer;
    int64_t used = 0;

    // 0, or 1052 with the file name as the message argument.
    int open(const char *file, int mode) {
        buffer.reset(new (std::nothrow) uint8_t[BUFFER]);
        if (!buffer) return ERR_MEM;
        stream = open_stream(file, mode, nullptr);
        if (stream) return 0;
        set_error_string(file);
        return ERR_WRITEFILE;
    }

    // Hands the buffered bytes to the stream.
    bool flush() {
        if (used > 0 && !error && write_stream(stream, buffer.get(), used) != used) error = ERR_WRITE;
        used = 0;
        return !error;
    }
    bool put(const void *data, int64_t n) {
        if (error) return false;
        if (n <= 0) return true;
        if (used + n <= BUFFER) {
            std::memcpy(buffer.get() + used, data, size_t(n));
            used += n;
            return true;
        }
        if (!flush()) return false;
        if (n < BUFFER) return put(data, n);
        if (write_stream(stream, data, n) != n) error = ERR_WRITE;
        return !error;
    }
    bool byte(int b) {
        const uint8_t c = uint8_t(b);
        return put(&c, 1);
    }
    bool le16(uint32_t v) {
        const uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
        return put(b, 2);
    }
    bool le32(uint32_t v) {
        const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        return put(b, 4);
    }
    bool le64(uint64_t v) { return le32(uint32_t(v)) && le32(uint32_t(v >> 32)); }
    bool be16(uint32_t v) {
        const uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
        return put(b, 2);
    }
    bool be32(uint32_t v) {
        const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
        return put(b, 4);
    }
    bool id(const char *four) { return put(four, 4); }
    int64_t tell() {
        if (error) return -1;
        const int64_t at = seek_stream(stream, 0, STREAM_SEEK_CURRENT);
        if (at < 0) error = ERR_WRITE;
        return at < 0 ? -1 : at + used;
    }
    bool seek(int64_t at) {
        if (!flush()) return false;
        if (seek_stream(stream, at, STREAM_SEEK_BEGINNING) < 0) error = ERR_WRITE;
        return !error;
    }
    bool seek_end() {
        if (!flush()) return false;
        if (seek_stream(stream, 0, STREAM_SEEK_END) < 0) error = ERR_WRITE;
        return !error;
    }
    // Closes the stream: the kept failure (a file being replaced then stays as it was), else 1530 when
    // only the close fails, else 0.
    int close() {
        if (!stream) return error;
        flush();
        error = finish_saved_stream(stream, error);
        stream = nullptr;
        return error;
    }
    // Closes a stream whose file the writer gave up: a file being replaced stays as it was.
    void discard() {
        discard_stream(stream);
        stream = nullptr;
    }
};
