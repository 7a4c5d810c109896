// Helpers shared by the encoding tests: protected runs on an engine, in-memory streams with an optional
// write limit, running a shell command with its output captured, temporary files and random bytes.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/vm.h"
#include "libs/encodings/images.h"

namespace enc {

// Runs fn protected on L; 0 or the error thrown.
inline int protect(qmVmState *L, const std::function<void()> &fn) {
    auto thunk = [](qmVmState *, void *d) { (*static_cast<const std::function<void()> *>(d))(); };
    return vm_run_protected(L, thunk, const_cast<std::function<void()> *>(&fn));
}

// A stream over a string: reads from pos, appends on write, and takes at most `limit` bytes in all.
struct MemStream {
    std::string data;
    size_t pos = 0;
    size_t limit = SIZE_MAX;
    qmImageStream io{read, write, this};

    MemStream() = default;
    explicit MemStream(std::string d) : data(std::move(d)) {}
    MemStream(const MemStream &) = delete;

    static size_t read(void *u, void *buf, size_t n) {
        auto *m = static_cast<MemStream *>(u);
        const size_t left = m->data.size() - m->pos;
        if (n > left) n = left;
        std::memcpy(buf, m->data.data() + m->pos, n);
        m->pos += n;
        return n;
    }
    static size_t write(void *u, const void *p, size_t n) {
        auto *m = static_cast<MemStream *>(u);
        if (n > m->limit - m->data.size()) n = m->limit - m->data.size();
        m->data.append(static_cast<const char *>(p), n);
        return n;
    }
};

// The standard output of a shell command; *status gets its exit status.
inline std::string shell(const std::string &cmd, int *status = nullptr) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    const int rc = pclose(p);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// Writes one seed of a fuzzer's corpus: the fuzzer's switch byte, then the input.
inline void write_seed(const std::string &path, char mode, const std::string &bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f) << path;
    std::fputc(mode, f);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// A private temporary file removed with the object.
struct TempFile {
    std::string path;
    TempFile() {
        char tmpl[] = "/tmp/qm-enc-XXXXXX";
        const int fd = mkstemp(tmpl);
        if (fd >= 0) close(fd);
        path = tmpl;
    }
    ~TempFile() { std::remove(path.c_str()); }
    void write(const std::string &bytes) const {
        FILE *f = std::fopen(path.c_str(), "wb");
        ASSERT_TRUE(f);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    std::string read() const {
        std::string out;
        FILE *f = std::fopen(path.c_str(), "rb");
        if (!f) return out;
        char buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        std::fclose(f);
        return out;
    }
};

inline std::string random_bytes(std::mt19937 &rng, size_t n) {
    std::string s(n, '\0');
    for (char &c : s)
        c = char(rng());
    return s;
}

} // namespace enc
