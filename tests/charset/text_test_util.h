// Helpers of the text layer tests: switching the program-wide encoding for one test, and copies of
// byte strings into heap blocks of exactly their size, so that AddressSanitizer flags any read past them.
#pragma once
#include "charset/encoding.h"

#include <cstring>
#include <memory>
#include <string>

struct ModeGuard {
    int saved = text_utf8_mode;
    explicit ModeGuard(int utf8) { text_utf8_mode = utf8; }
    ~ModeGuard() { text_utf8_mode = saved; }
};

// The bytes without a terminating NUL, in a block of exactly their length (one byte for an empty one).
struct ExactBytes {
    std::unique_ptr<char[]> data;
    size_t size;
    explicit ExactBytes(const std::string &s) : data(new char[s.empty() ? 1 : s.size()]), size(s.size()) {
        std::memcpy(data.get(), s.data(), s.size());
    }
    const char *begin() const { return data.get(); }
    const char *end() const { return data.get() + size; }
};

// The bytes with their NUL, in a block of exactly that size.
struct ExactText {
    std::unique_ptr<char[]> data;
    explicit ExactText(const std::string &s) : data(new char[s.size() + 1]) {
        std::memcpy(data.get(), s.c_str(), s.size() + 1);
    }
    char *get() const { return data.get(); }
};
