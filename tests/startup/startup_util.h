// Shared by the startup tests: a private directory removed with everything in it when the object goes,
// reading a whole file the way the applet builder does, and texts whose characters straddle a cut.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "qmapplet/qmapplet.h"

namespace startup_test {

struct TempDir {
    std::string path;
    // prefix names the directory under /tmp; a directory that cannot be made fails the test.
    explicit TempDir(const std::string &prefix) {
        std::string t = "/tmp/" + prefix + ".XXXXXX";
        if (mkdtemp(t.data()))
            path = t;
        else
            ADD_FAILURE() << "cannot make a directory from " << t;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string file(const std::string &name) const { return path + "/" + name; }
};

inline std::string slurp(const std::string &path) {
    std::string s;
    EXPECT_TRUE(qmapplet::read_file(path, &s)) << path;
    return s;
}

// Text of n bytes: "w", then three-byte characters from byte 1 on, so that every cut at 1,023, 2,047 or
// 4,095 bytes would split one; "w" fills what a whole character cannot.
inline std::string straddling_text(size_t n) {
    std::string s = "w";
    while (s.size() + 3 <= n)
        s += "\xE2\x82\xAC";
    return s + std::string(n - s.size(), 'w');
}

} // namespace startup_test
