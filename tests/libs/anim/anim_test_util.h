// Helpers of the anim tests: a private directory for the GIFs they write, and the fixture with the
// libraries open.
#pragma once
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "anims/anim.h"
#include "draw/draw_options.h"
#include "harness/harness.h"
#include "layers/async_draw.h"
#include "layers/layer_fixture.h"
#include "layers/render_object.h"
#include "libs/anim/anim_commands.h"
#include "libs/anim/gif_maker.h"
#include "libs/brush/brush_commands.h"
#include "libs/brush/brush_test_util.h"
#include "objects/output.h"
#include "os/qmos.h"
#include "runtime/attributes.h"

namespace animtest {

// A private directory removed with its files.
struct AnimTempDir {
    std::string path;
    AnimTempDir() {
        char tmpl[] = "/tmp/qm_anim_XXXXXX";
        const char *p = mkdtemp(tmpl);
        path = p ? p : "";
    }
    ~AnimTempDir() {
        if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
    }
    std::string write(const std::string &name, const Bytes &bytes) const {
        const std::string file = path + "/" + name;
        FILE *f = std::fopen(file.c_str(), "wb");
        if (f) {
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }
        return file;
    }
};

inline std::string anim_str(const std::string &s) {
    return "\"" + s + "\"";
}

inline const std::vector<uint32_t> kAnimPalette = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00};

// 4 x 3 frames: a full first frame whose pen 0 is transparent, a 2 x 1 patch whose pen 0 lets the
// first frame show through, and a full third frame.
inline std::vector<GifFrameSpec> three_frames() {
    return {
        {0, 0, 4, 3, {1, 1, 0, 2, 2, 0, 3, 3, 4, 4, 0, 1}, 10, 1, 0},
        {1, 1, 2, 1, {3, 0}, 20, 1, 0},
        {0, 0, 4, 3, {2, 2, 2, 2, 0, 3, 3, 0, 1, 1, 1, 1}, 30, 1, 0},
    };
}

// The screen after each frame as the GIF composition defines it: -1 where nothing was drawn.
inline std::vector<std::vector<int>> composed_pens(const std::vector<GifFrameSpec> &frames, int w, int h) {
    std::vector<int> canvas(size_t(w * h), -1);
    std::vector<std::vector<int>> out;
    for (const GifFrameSpec &f : frames) {
        for (int y = 0; y < f.height; y++)
            for (int x = 0; x < f.width; x++) {
                const int p = f.pens[size_t(y * f.width + x)];
                if (p != f.transparent) canvas[size_t((f.top + y) * w + f.left + x)] = p;
            }
        out.push_back(canvas);
    }
    return out;
}

// The playback clock of the tests: time stands still but for the pauses, which it records.
struct FakeClock {
    static inline int64_t now_ms = 0;
    static inline std::vector<int> sleeps;
    static void now(qmos_timeval *tv) {
        tv->seconds = unsigned(now_ms / 1000);
        tv->microseconds = unsigned(now_ms % 1000 * 1000);
    }
    static int sleep(qmVmState *, int ms) {
        sleeps.push_back(ms);
        now_ms += ms;
        return 0;
    }
};

} // namespace animtest

// The fixture of the anim tests: a 100 x 100 display of the in-memory back end with layers off, the
// brush and anim libraries open, commands run from assembled scripts, and a private directory.
class AnimFixture : public LayerTest, public BrushScripts {
  protected:
    animtest::AnimTempDir dir;

    void SetUp() override {
        LayerTest::SetUp();
        d->layers_on = 0;
        runtime_attrs.quiet = 1;
        render_lookups = {};
        render_lookups.find = render_find_object;
        draw_options_module_init();
        ASSERT_EQ(asyncdraw_module_init(), 0);
        ASSERT_EQ(open_brush_library(e.state()), 0);
        ASSERT_EQ(open_anim_library(e.state()), 0);
    }
    void TearDown() override {
        asyncdraw_module_shutdown(e.state());
        anim_library_shutdown(e.state());
        free_all_brushes(e.state());
        render_lookups = {};
        draw_options_module_shutdown();
        LayerTest::TearDown();
        current_output_bgpic = nullptr; // an ended selection leaves the display's picture, which goes
    }
    qmh::Result cmd(const std::string &name, const std::vector<std::string> &args, const Options &t = {}) {
        return command(name, args, t);
    }
    static qmAnim *anim(int id) {
        qmAnim *a = nullptr;
        const qmidinfo i = {id, nullptr};
        find_anim(nullptr, &i, &a, FA_PENDING);
        return a;
    }
};
