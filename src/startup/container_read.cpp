// The container loader's buffered reader. Every read is bounded by the data actually there: a field
// that runs past the end yields zeros and records the short-read code once, so nothing is ever read
// from outside the file and no caller acts on a value that was not stored.
#include "startup/container_read.h"

#include <cstring>

#include "charset/encoding.h"
#include "os/qmos.h"
#include "runtime/streams.h"

namespace container {

// pos_ is the absolute file offset of the next byte to hand out, not of the stream itself. Nothing
// is sought here, so the stream must already stand at start. A negative file_size means the size
// is unknown.
Reader::Reader(qmStream *stream, int64_t start, int64_t file_size)
    : stream_(stream), pos_(start), size_(file_size) {}

// With an unknown size the answer is huge but halved, which leaves room to add it to a position
// without overflow.
int64_t Reader::remaining() const {
    if (size_ < 0) return INT64_MAX / 2;
    return size_ > pos_ ? size_ - pos_ : 0;
}

// Replaces the whole buffer, so it is called only once at_ has reached have_. pos_ stays put,
// since it counts bytes consumed, not bytes read ahead. After the end is met, eof_ stops further
// reads until a seek goes outside the buffer.
bool Reader::fill() {
    if (eof_) return false;
    int64_t n = read_stream(stream_, buf_, int64_t(sizeof buf_));
    if (n <= 0) {
        if (n < 0) fail(ERR_READ); // no end of the data: the load fails whatever it meets next
        eof_ = true;
        have_ = at_ = 0;
        return false;
    }
    have_ = int(n);
    at_ = 0;
    return true;
}

int Reader::next_byte() {
    if (at_ >= have_ && !fill()) return -1;
    pos_++;
    return buf_[at_++];
}

bool Reader::seek(int64_t absolute) {
    if (absolute < 0) return false;
    // inside the buffer: no system call
    const int64_t buffer_start = pos_ - at_;
    // With pos_ 1000, at_ 200 and have_ 500 the buffer covers 800 to 1300, and a seek to 900 just
    // sets at_ to 100. The end, 1300, counts too: the stream already stands there, so the next
    // read refills.
    if (absolute >= buffer_start && absolute <= buffer_start + have_) {
        at_ = int(absolute - buffer_start);
        pos_ = absolute;
        return true;
    }
    if (size_ >= 0 && absolute > size_) return false;
    if (seek_stream(stream_, absolute, STREAM_SEEK_BEGINNING) < 0) return false;
    pos_ = absolute;
    have_ = at_ = 0;
    eof_ = false;
    return true;
}

void Reader::skip(int64_t n) {
    if (!ok()) return;
    // The range test comes first, so that pos_ + n cannot overflow.
    if (n < 0 || n > remaining() || !seek(pos_ + n)) fail(short_code_);
}

// May refill the buffer to find out. A read error also gives true, so ok() tells a real end from a
// failure.
bool Reader::at_end() {
    if (at_ < have_) return false;
    return !fill();
}

bool Reader::bytes(void *out, int64_t n) {
    if (!ok()) return false;
    auto *p = static_cast<unsigned char *>(out);
    if (n > remaining()) {
        fail(short_code_);
        return false;
    }
    while (n > 0) {
        if (at_ >= have_ && !fill()) {
            fail(short_code_);
            return false;
        }
        const int64_t take = n < have_ - at_ ? n : have_ - at_;
        std::memcpy(p, buf_ + at_, size_t(take));
        at_ += int(take);
        pos_ += take;
        p += take;
        n -= take;
    }
    return true;
}

// On success the caller owns the block, which has a zero byte added after its n bytes; on failure
// *out stays null.
int Reader::block(int64_t n, char **out) {
    *out = nullptr;
    if (!ok()) return error_;
    if (n < 0 || n > remaining() || n > INT32_MAX - 1) {
        fail(short_code_);
        return error_;
    }
    std::string steps; // only for a file of unknown size
    // No size bounds n here, so memory grows only as data arrives: a claimed length of 1 GB with
    // 10 bytes behind it costs one 64 KB step.
    if (size_ < 0) {
        constexpr int64_t STEP = 65536;
        for (int64_t left = n; left > 0;) {
            const int64_t take = left < STEP ? left : STEP;
            const size_t at = steps.size();
            steps.resize(at + size_t(take));
            if (!bytes(&steps[at], take)) return error_;
            left -= take;
        }
    }
    auto *p = static_cast<char *>(qmos_alloc(int(n) + 1, 0));
    if (!p) {
        fail(ERR_MEM);
        return ERR_MEM;
    }
    if (size_ < 0) {
        std::memcpy(p, steps.data(), size_t(n));
    } else if (!bytes(p, n)) {
        qmos_free(p);
        return error_;
    }
    p[n] = 0;
    *out = p;
    return 0;
}

int Reader::u8() {
    unsigned char b = 0;
    return bytes(&b, 1) ? b : 0;
}

// Big-endian and signed: FF FE gives -2.
int Reader::s16() {
    unsigned char b[2] = {};
    if (!bytes(b, 2)) return 0;
    return int16_t(uint16_t(b[0] << 8 | b[1]));
}

uint32_t Reader::u32() {
    unsigned char b[4] = {};
    if (!bytes(b, 4)) return 0;
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

// The bytes are the IEEE bits, high byte first: 3F F0 and six zeros give 1.0.
double Reader::f64() {
    unsigned char b[8] = {};
    if (!bytes(b, 8)) return 0;
    uint64_t bits = 0;
    for (unsigned char c : b)
        bits = bits << 8 | c;
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

std::string Reader::text() {
    std::string s;
    if (!ok()) return s;
    for (;;) {
        if (at_ >= have_ && !fill()) {
            fail(short_code_);
            return {};
        }
        const unsigned char *start = buf_ + at_;
        const void *nul = std::memchr(start, 0, size_t(have_ - at_));
        const int n = nul ? int(static_cast<const unsigned char *>(nul) - start) : have_ - at_;
        s.append(reinterpret_cast<const char *>(start), size_t(n));
        at_ += n;
        pos_ += n;
        if (nul) {
            at_++;
            pos_++;
            return s;
        }
    }
}

// Each byte is stored as 255 minus its value, so 190 gives "A" and 255 is the terminating zero.
std::string Reader::inverted_text() {
    std::string s;
    for (;;) {
        const int c = next_byte();
        if (c < 0) {
            fail(short_code_);
            return {};
        }
        if (c == 255) return s;
        s.push_back(char(255 - c));
    }
}

std::string Reader::counted() {
    // The cast undoes the sign, so lengths run up to 65535.
    const int n = int(uint16_t(s16()));
    std::string s(size_t(n), '\0');
    if (n && !bytes(s.data(), n)) return {};
    return s;
}

void copy_cut(char *field, int size, const std::string &text) {
    if (size <= 0) return;
    size_t n = text.size() < size_t(size - 1) ? text.size() : size_t(size - 1);
    // a text stops at its first NUL, as it would in the field anyway
    if (const void *nul = std::memchr(text.data(), 0, n))
        n = size_t(static_cast<const char *>(nul) - text.data());
    if (n < text.size() && text_utf8_mode) {
        // back off to the start of the character that the cut would split
        size_t start = n;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            start--;
        if (start < n) {
            const int len = utf8_read_char(text.data() + start, text.data() + text.size(), nullptr);
            // For the bytes 61 62 C3 A9 and size 4, n is 3 and start backs off to 2; the character
            // needs 2 bytes, 4 > 3, so only "ab" is kept.
            if (start + size_t(len) > n) n = start;
        }
    }
    std::memcpy(field, text.data(), n);
    field[n] = 0;
}

} // namespace container
