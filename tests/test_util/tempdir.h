// A private directory for the tests that work on real files: made fresh for each test from a name
// template, removed with everything in it afterwards, with helpers to write and read whole files in it.
#pragma once
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <string>

namespace test_util {

// Mixed into a fixture: SetUp calls make_dir, TearDown calls remove_dir.
class TempDir {
  protected:
    // pattern ends in "XXXXXX"; dir gets the resolved path of the new directory.
    void make_dir(std::string pattern) {
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        char resolved[PATH_MAX];
        ASSERT_NE(realpath(pattern.c_str(), resolved), nullptr);
        dir = resolved;
    }
    void remove_dir() const {
        if (dir.empty()) return;
        nftw(
            dir.c_str(), [](const char *p, const struct stat *, int, FTW *) { return remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
    std::string path(const std::string &name) const { return dir + "/" + name; }
    void put(const std::string &name, const std::string &data) const {
        FILE *f = std::fopen(path(name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
    }
    // The whole file, or "" when it does not open.
    std::string get(const std::string &name) const {
        std::string data;
        if (FILE *f = std::fopen(path(name).c_str(), "rb")) {
            for (int c; (c = std::fgetc(f)) != EOF;)
                data += char(c);
            std::fclose(f);
        }
        return data;
    }
    std::string dir;
};

} // namespace test_util
