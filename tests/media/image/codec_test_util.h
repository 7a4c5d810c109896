// Helpers of the codec tests: files in memory as streams, a private scratch directory, and netpbm's
// tools run on our files (their PPM output parsed) or used to make fixtures.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <malloc.h>
#include <unistd.h>

#include "runtime/streams.h"

// The sanitizers' count of the bytes the program holds, where a sanitizer runs.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace codec_test {

// Heap bytes in use now: a reader that keeps a buffer it was asked for shows in it.
inline size_t heap_in_use() {
    if (__sanitizer_get_current_allocated_bytes) return __sanitizer_get_current_allocated_bytes();
    return mallinfo2().uordblks;
}

using Bytes = std::vector<uint8_t>;

// A read-only stream over a copy of the bytes.
class MemStream {
  public:
    explicit MemStream(Bytes bytes) : data_(std::move(bytes)) {
        if (data_.empty()) data_.reserve(1);
        make_memory_name(&name_, data_.data(), uint32_t(data_.size()));
        stream_ = open_stream(name_.text, STREAM_READ, nullptr);
    }
    ~MemStream() {
        close_stream(stream_);
        release_memory_name(&name_);
    }
    MemStream(const MemStream &) = delete;
    MemStream &operator=(const MemStream &) = delete;
    qmStream *get() const { return stream_; }
    // Hands the stream over (to a reader that closes it); the bytes stay until this object goes.
    qmStream *release() {
        qmStream *s = stream_;
        stream_ = nullptr;
        return s;
    }

  private:
    Bytes data_;
    qmMemoryName name_{};
    qmStream *stream_ = nullptr;
};

// A private directory for the files of one test program, removed when the program ends.
inline const std::string &scratch_dir() {
    struct Dir {
        std::string path;
        Dir() {
            char tmpl[] = "/tmp/qm-codec-XXXXXX";
            const char *d = mkdtemp(tmpl);
            path = d ? d : "";
        }
        ~Dir() {
            std::error_code ignored;
            if (!path.empty()) std::filesystem::remove_all(path, ignored);
        }
    };
    static Dir dir;
    return dir.path;
}

inline std::string scratch(const std::string &name) {
    return scratch_dir() + "/" + name;
}

inline bool have_tool(const char *name) {
    const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

inline Bytes read_file(const std::string &path) {
    Bytes out;
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        uint8_t buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            out.insert(out.end(), buf, buf + n);
        std::fclose(f);
    }
    return out;
}

inline void write_file(const std::string &path, const Bytes &bytes) {
    if (FILE *f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
}

// An RGB picture as 0x00RRGGBB words.
struct Picture {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;
};

// Runs a shell command whose standard output is a binary PPM (P6, maxval 255).
inline bool run_to_ppm(const std::string &command, Picture *out) {
    FILE *p = popen(("(" + command + ") 2>/dev/null").c_str(), "r");
    if (!p) return false;
    Bytes data;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        data.insert(data.end(), buf, buf + n);
    if (pclose(p) != 0) return false;
    int w = 0, h = 0, maxval = 0, consumed = 0;
    if (std::sscanf(reinterpret_cast<const char *>(data.data()), "P6 %d %d %d%n", &w, &h, &maxval,
                    &consumed) != 3 ||
        maxval != 255)
        return false;
    size_t at = size_t(consumed) + 1;
    if (data.size() < at + size_t(w) * h * 3) return false;
    out->width = w, out->height = h;
    out->pixels.resize(size_t(w) * h);
    for (size_t i = 0; i < out->pixels.size(); i++, at += 3)
        out->pixels[i] = uint32_t(data[at]) << 16 | data[at + 1] << 8 | data[at + 2];
    return true;
}

inline void write_ppm(const std::string &path, const Picture &pic) {
    std::string head = "P6\n" + std::to_string(pic.width) + " " + std::to_string(pic.height) + "\n255\n";
    Bytes out(head.begin(), head.end());
    for (uint32_t c : pic.pixels) {
        out.push_back(uint8_t(c >> 16));
        out.push_back(uint8_t(c >> 8));
        out.push_back(uint8_t(c));
    }
    write_file(path, out);
}

// A picture of distinct-looking colours that spans every channel value range.
inline Picture gradient(int width, int height) {
    Picture p{width, height, std::vector<uint32_t>(size_t(width) * height)};
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            p.pixels[size_t(y) * width + x] =
                uint32_t((x * 37) & 255) << 16 | uint32_t((y * 91) & 255) << 8 | uint32_t((x * y + 7) & 255);
    return p;
}

inline void put_be16(Bytes &b, int v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
inline void put_be32(Bytes &b, uint32_t v) {
    put_be16(b, int(v >> 16));
    put_be16(b, int(v & 0xFFFF));
}
inline void put_le16(Bytes &b, int v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
inline void put_le32(Bytes &b, uint32_t v) {
    put_le16(b, int(v & 0xFFFF));
    put_le16(b, int(v >> 16));
}

} // namespace codec_test
