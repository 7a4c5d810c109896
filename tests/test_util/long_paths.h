// Folders whose full paths have an exact length, for the tests that hold paths past the 1,024 and
// 2,048-byte buffers that once cut them, and the lengths on either side of those buffers.
#pragma once
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <string>

namespace test_util {

// Either side of the 1,024 and 2,048-byte buffers, and one beyond both.
inline constexpr size_t kLongPathLengths[] = {1023, 1024, 2047, 2048, 3000};

// Makes folders below an existing one so that the result's path has exactly length bytes (components
// of at most 200 bytes, never one of a single byte at the end); returns that path.
inline std::string make_folders(std::string at, size_t length) {
    while (at.size() < length) {
        const size_t room = length - at.size() - 1;
        size_t n = std::min<size_t>(200, room);
        if (room - n == 1) n--;
        at += "/" + std::string(n, 'd');
        EXPECT_EQ(::mkdir(at.c_str(), 0755), 0) << at.size();
    }
    EXPECT_EQ(at.size(), length);
    return at;
}

} // namespace test_util
