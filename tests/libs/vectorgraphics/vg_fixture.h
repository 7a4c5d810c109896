// The vectorgraphics tests: the draw tests' 100 x 100 display (layers off unless a test turns them
// on) with the vectorgraphics library opened, commands from assembled scripts with any number of
// results, the items of PathItems read field by field, and a fake engine that counts its calls and
// hands the work on to the built-in engine.
#pragma once
#include "../draw/draw_fixture.h"

#include "engine/api.h"
#include "libs/vectorgraphics/vectorgraphics_commands.h"
#include "text/engine/text_objects.h"
#include "text/fonts/fonts.h"
#include "vector/builtin_engine.h"
#include "vector/draw_path.h"
#include "vector/vector_fonts.h"

namespace vgtest {

struct Counts {
    int extents, draw, translate, point, create, free_font;
};
inline Counts counts;

inline int fake_extents(qmPathExtentsArgs *a) {
    counts.extents++;
    return inbuilt_get_path_extents(a);
}
inline int fake_draw(qmPathDrawArgs *a) {
    counts.draw++;
    return inbuilt_draw_path(a);
}
inline int fake_translate(qmPathTranslateArgs *a) {
    counts.translate++;
    return inbuilt_translate_path(a);
}
inline int fake_point(const void *p, const qmVectorStyle *s, double *x, double *y) {
    counts.point++;
    return inbuilt_get_current_point(p, s, x, y);
}
inline int fake_font_tag;
inline void *fake_create(void *) {
    counts.create++;
    return &fake_font_tag;
}
inline void fake_free(void *) {
    counts.free_font++;
}

inline qmPluginInfo fake_engine() {
    qmPluginInfo e = {};
    e.capabilities = PLUGINCAPS_VECTOR;
    e.extflags[5] = 1;
    e.GetPathExtents = fake_extents, e.DrawPath = fake_draw, e.TranslatePath = fake_translate;
    e.GetCurrentPoint = fake_point, e.CreateVectorFont = fake_create, e.FreeVectorFont = fake_free;
    return e;
}

} // namespace vgtest

class VectorTest : public DrawTest {
  protected:
    void SetUp() override {
        DrawTest::SetUp();
        vgtest::counts = {};
        ASSERT_EQ(open_vectorgraphics_library(e.state()), 0);
    }
    void TearDown() override {
        vectorgraphics_shutdown(e.state());
        draw_state_reset();
        DrawTest::TearDown();
    }
    // name(args...) returning up to `results` values.
    qmh::Result run(const std::string &name, const std::vector<std::string> &args, int results = 4) {
        std::string s = ".function main\nGLOBAL_GET r0, \"" + lower(name) + "\"\n";
        int n = 0;
        for (const std::string &a : args)
            s += "LOADCONST r" + std::to_string(++n) + ", " + a + "\n";
        s += "CALL r0, " + std::to_string(n + 1) + ", " + std::to_string(results + 1) + "\nRETURN r0, " +
             std::to_string(results + 1) + ", 0\n.end\n";
        return e.run(s);
    }
    int code(const std::string &name, const std::vector<std::string> &args) {
        return run(name, args, 0).code;
    }
    // The iterator of PathItems(path) kept in the global "it".
    void items(const std::string &path) {
        ASSERT_TRUE(e.run(".function main\nGLOBAL_GET r0, \"pathitems\"\nLOADCONST r1, " + path +
                          "\nCALL r0, 2, 2\nGLOBAL_SET r0, \"it\"\nRETURN r0, 1, 0\n.end\n")
                        .ok());
    }
    // The next item's fields as numbers or strings; empty past the end.
    std::vector<qmh::Value> next_item(const std::vector<std::string> &keys) {
        std::vector<qmh::Value> out;
        qmVmState *L = e.state();
        const int rc = qmh::protect(L, [&] {
            const int base = vm_get_top(L);
            vm_push_copy(L, VM_GLOBALS_INDEX);
            vm_push_string(L, "it");
            vm_direct_get(L, -2);
            vm_call(L, 0, 1);
            const int item = vm_get_top(L);
            if (vm_type(L, item) == QM_TTABLE)
                for (const std::string &k : keys) {
                    vm_push_string(L, k.c_str());
                    vm_direct_get(L, item);
                    out.push_back(e.value_at(-1));
                    vm_set_top(L, item);
                }
            vm_set_top(L, base);
        });
        EXPECT_EQ(rc, 0);
        return out;
    }
};
