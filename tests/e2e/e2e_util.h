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

#include "test_util/png_rgba.h"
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

// An event handler that prints its message's action, "x" and "y" with DebugPrint.
inline const char on_position_function[] = R"(.function on_position
.params 1
GLOBAL_GET r1, "debugprint"
INDEX_GET r2, r0, "action"
INDEX_GET r3, r0, "x"
INDEX_GET r4, r0, "y"
CALL r1, 4, 1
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

using test_util::png_rgba;

// Copies the player into dir as "QuillmerePlayer" with the sdlinput plug-in in its Plugins directory,
// where the player loads its plug-ins from, and the shape module beside it when the build has one.
inline void install_with_sdl_input(const std::filesystem::path &dir, const std::string &player) {
    std::filesystem::copy_file(player, dir / "QuillmerePlayer");
    const std::filesystem::path masks = std::filesystem::path(player).parent_path() / "quillmere-masks.so";
    if (std::filesystem::exists(masks)) std::filesystem::copy_file(masks, dir / "quillmere-masks.so");
    std::filesystem::create_directory(dir / "Plugins");
    std::filesystem::copy_file(QM_SDL_INPUT, dir / "Plugins/sdlinput.qmp");
}

// Runs dir's QuillmerePlayer on the applet file under the offscreen drivers, printing its errors.
inline test_util::Outcome run_installed(const std::filesystem::path &dir, const std::string &applet_file) {
    return test_util::run_program((dir / "QuillmerePlayer").string(), {"-QUIET", "-PRINTERROR", applet_file},
                                  dir, offscreen_env());
}

} // namespace e2e
