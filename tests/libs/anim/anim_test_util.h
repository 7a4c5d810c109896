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

#include "draw/async_draw.h"
#include "draw/draw_options.h"
#include "harness/harness.h"
#include "layers/layer_fixture.h"
#include "layers/render_object.h"
#include "libs/anim/anim_commands.h"
#include "libs/anim/gif_maker.h"
#include "libs/brush/brush_commands.h"
#include "libs/brush/brush_test_util.h"
#include "objects/anim/anim.h"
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
