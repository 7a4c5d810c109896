// Reading helpers shared by the ILBM, BMP and GIF readers: a read-ahead byte source over a stream that
// gives back what it did not use, and a check that the stream can still hold a given number of bytes
// before a buffer sized from header fields is allocated.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/streams.h"

// Reads the stream in blocks; release() (or the destructor) seeks the stream back to the first byte not
// consumed, so callers that go on reading the stream after a body find it where the body ended.
class ByteSource {
  public:
    explicit ByteSource(qmStream *stream) : stream_(stream) {}
    ByteSource(const ByteSource &) = delete;
    ByteSource &operator=(const ByteSource &) = delete;
    ~ByteSource() { release(); }

    // 0..255, or -1 at the end of the stream.
    int get() {
        if (pos_ == len_ && !fill()) return -1;
        return buffer_[pos_++];
    }
    // Copies n bytes; false when the stream ends first (what was there is consumed).
    bool read(uint8_t *out, size_t n) {
        while (n > 0) {
            if (pos_ == len_ && !fill()) return false;
            size_t k = len_ - pos_ < n ? len_ - pos_ : n;
            std::memcpy(out, buffer_ + pos_, k);
            pos_ += k, out += k, n -= k;
        }
        return true;
    }
    // Copies up to n bytes; the number copied, fewer only where the stream ends.
    size_t read_some(uint8_t *out, size_t n) {
        size_t got = 0;
        while (got < n) {
            if (pos_ == len_ && !fill()) break;
            size_t k = len_ - pos_ < n - got ? len_ - pos_ : n - got;
            std::memcpy(out + got, buffer_ + pos_, k);
            pos_ += k, got += k;
        }
        return got;
    }
    // Passes over n bytes; false when the stream ends first.
    bool skip(size_t n) {
        while (n > 0) {
            if (pos_ == len_ && !fill()) return false;
            size_t k = len_ - pos_ < n ? len_ - pos_ : n;
            pos_ += k, n -= k;
        }
        return true;
    }
    // The stream position of the next byte get() gives.
    int64_t tell() {
        const int64_t at = seek_stream(stream_, 0, STREAM_SEEK_CURRENT);
        return at < 0 ? at : at - int64_t(len_ - pos_);
    }
    // Drops what was read ahead without touching the stream (which may be closed next).
    void forget() { pos_ = len_ = 0; }
    void release() {
        if (len_ > pos_) seek_stream(stream_, -int64_t(len_ - pos_), STREAM_SEEK_CURRENT);
        pos_ = len_ = 0;
    }

  private:
    bool fill() {
        const int64_t got = read_stream(stream_, buffer_, sizeof buffer_);
        pos_ = 0;
        len_ = got > 0 ? size_t(got) : 0;
        return len_ > 0;
    }
    qmStream *stream_;
    size_t pos_ = 0, len_ = 0;
    uint8_t buffer_[16384];
};

// False when the stream's size is known and fewer than need bytes follow the current position.
inline bool stream_can_hold(qmStream *stream, uint64_t need) {
    const int64_t size = get_stream_size(stream);
    if (size < 0) return true;
    const int64_t here = seek_stream(stream, 0, STREAM_SEEK_CURRENT);
    if (here < 0) return true;
    return here <= size && uint64_t(size - here) >= need;
}

inline uint16_t be16(const uint8_t *p) {
    return uint16_t(p[0] << 8 | p[1]);
}
inline uint32_t be32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | p[2] << 8 | p[3];
}
inline uint16_t le16(const uint8_t *p) {
    return uint16_t(p[1] << 8 | p[0]);
}
inline uint32_t le32(const uint8_t *p) {
    return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | p[1] << 8 | p[0];
}
