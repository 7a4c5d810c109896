// Helpers shared by the whole-applet tests: the capture player's pixel file, an uncompressed RGBA PNG
// writer, and running a player beside its sdlinput plug-in under SDL's offscreen driver.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "test_util/run_program.h"

namespace e2e {

// SDL's offscreen video driver and the dummy audio driver: no window system or sound device needed.
inline const std::vector<std::string> &offscreen_env() {
    static const std::vector<std::string> env = {"SDL_VIDEODRIVER=offscreen", "SDL_AUDIODRIVER=dummy"};
    return env;
}

// An event handler that prints its message's action with DebugPrint and ends the script.
inline const char on_end_function[] = R"(.function on_end
.params 1
GLOBAL_GET r1, "debugprint"
INDEX_GET r2, r0, "action"
CALL r1, 2, 1
GLOBAL_GET r1, "end"
CALL r1, 1, 1
RETURN r0, 1, 0
.end
)";

// One window of the capture file.
struct Window {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;
    uint32_t at(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)] & 0xFFFFFFu; }
    // How many pixels differ from want(x, y), an RGB colour.
    template <typename F> int count_wrong(F want) const {
        int wrong = 0;
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++)
                wrong += at(x, y) != want(x, y);
        return wrong;
    }
};

// The capture file: a count of windows, then per window its size and its 0xAARRGGBB words.
inline std::vector<Window> read_capture(const std::filesystem::path &file) {
    std::vector<Window> out;
    std::ifstream in(file, std::ios::binary);
    int32_t count = -1;
    if (!in.read(reinterpret_cast<char *>(&count), 4) || count < 0) return out;
    for (int i = 0; i < count; i++) {
        int32_t size[2];
        if (!in.read(reinterpret_cast<char *>(size), 8)) break;
        Window w;
        w.width = size[0];
        w.height = size[1];
        w.pixels.resize(size_t(w.width) * size_t(w.height));
        in.read(reinterpret_cast<char *>(w.pixels.data()), std::streamsize(w.pixels.size() * 4));
        out.push_back(std::move(w));
    }
    return out;
}

// An RGBA PNG of 8 bits per channel from 0xAARRGGBB pixels, its pixel data in stored (uncompressed)
// deflate blocks, so that the tests need no encoder of the program's.
inline std::string png_rgba(int width, int height, const std::vector<uint32_t> &argb) {
    auto crc32 = [](const std::string &bytes) {
        uint32_t c = 0xFFFFFFFFu;
        for (unsigned char b : bytes) {
            c ^= b;
            for (int k = 0; k < 8; k++)
                c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
        }
        return ~c;
    };
    auto be32 = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
    auto chunk = [&](const char *type, const std::string &data) {
        const std::string body = type + data;
        return be32(uint32_t(data.size())) + body + be32(crc32(body));
    };
    std::string raw;
    for (int y = 0; y < height; y++) {
        raw += '\0'; // no filter
        for (int x = 0; x < width; x++) {
            const uint32_t p = argb[size_t(y) * size_t(width) + size_t(x)];
            raw += {char(p >> 16), char(p >> 8), char(p), char(p >> 24)};
        }
    }
    std::string z = "\x78\x01";
    for (size_t at = 0; at == 0 || at < raw.size(); at += 65535) {
        const size_t n = std::min<size_t>(65535, raw.size() - at);
        z += char(at + n == raw.size() ? 1 : 0);
        z += {char(n), char(n >> 8), char(~n), char(~n >> 8)};
        z += raw.substr(at, n);
    }
    uint32_t a = 1, b = 0;
    for (unsigned char c : raw)
        a = (a + c) % 65521, b = (b + a) % 65521;
    z += be32((b << 16) | a);
    const std::string ihdr =
        be32(uint32_t(width)) + be32(uint32_t(height)) + std::string("\x08\x06\0\0\0", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", z) + chunk("IEND", "");
}

// Copies the player into dir as "QuillmerePlayer" with the sdlinput plug-in in its Plugins directory,
// where the player loads its plug-ins from.
inline void install_with_sdl_input(const std::filesystem::path &dir, const std::string &player) {
    std::filesystem::copy_file(player, dir / "QuillmerePlayer");
    std::filesystem::create_directory(dir / "Plugins");
    std::filesystem::copy_file(QM_SDL_INPUT, dir / "Plugins/sdlinput.qmp");
}

// Runs dir's QuillmerePlayer on the applet file under the offscreen drivers, printing its errors.
inline test_util::Outcome run_installed(const std::filesystem::path &dir, const std::string &applet_file) {
    return test_util::run_program((dir / "QuillmerePlayer").string(), {"-QUIET", "-PRINTERROR", applet_file},
                                  dir, offscreen_env());
}

} // namespace e2e
