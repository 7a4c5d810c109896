// A vector plug-in as the engine: SetVectorEngine finds it by its file name (with or without ".qmp",
// in any case), DrawPath, GetPathExtents, GetCurrentPoint and TranslatePath go to its entry points with
// the path buffer itself, and text bound to the built-in engine gets a node of the plug-in's own.
#include <dlfcn.h>

#include "plugins/plugins.h"
#include "vg_fixture.h"

using qmh::N;

namespace {

class PluginEngine : public VectorTest {
  protected:
    pluginhandleinfo *handle = nullptr;
    void *lib = nullptr;
    int *calls = nullptr;
    void SetUp() override {
        VectorTest::SetUp();
        const std::string file = std::string(QM_TEST_PLUGIN_DIR) + "/vecrec.qmp";
        uint32_t mask = 0;
        ASSERT_EQ(plugin_load_file(file.c_str(), &mask, &handle), 0);
        ASSERT_TRUE(mask & PLUGINCAPS_VECTOR);
        qmPluginNode *node = nullptr;
        ASSERT_EQ(adopt_bound_plugin(handle, "vecrec.qmp", file.c_str(), &node), 0);
        node->mask = mask;
        lib = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(lib, nullptr);
        calls = static_cast<int *>(dlsym(lib, "vecrec_calls"));
        ASSERT_NE(calls, nullptr);
        std::fill(calls, calls + 8, 0);
    }
    void TearDown() override {
        vectorgraphics_shutdown(e.state());
        if (lib) dlclose(lib);
        unload_all_plugins();
        VectorTest::TearDown();
    }
};

} // namespace

TEST_F(PluginEngine, EntryPointsReceiveThePath) {
    select_brush(40, 40);
    draw_state.fillstyle = FILL_COLOR;
    const qmPluginInfo *builtin = builtin_vector_engine();
    EXPECT_EQ(code("SetVectorEngine", {"\"VecRec\""}), 0);
    EXPECT_NE(current_vector_engine, builtin);
    EXPECT_EQ(code("SetVectorEngine", {"\"vecrec.QMP\""}), 0);
    ASSERT_EQ(code("StartPath", {"1"}), 0);
    ASSERT_EQ(code("MoveTo", {"1", "3", "3"}), 0);
    ASSERT_EQ(code("DrawPath", {"1", "5", "6", "0xFFFFFF"}), 0);
    EXPECT_EQ(calls[1], 1);
    EXPECT_GE(calls[0], 1);
    // the plug-in's 10 x 10 box, covered wholly, at the position
    EXPECT_EQ(at(5, 6), 0xFFFFFFu);
    EXPECT_EQ(at(14, 15), 0xFFFFFFu);
    EXPECT_EQ(at(15, 15), 0u);
    EXPECT_EQ(run("GetCurrentPoint", {"1"}, 2).values, (std::vector<qmh::Value>{N(1), N(2)}));
    EXPECT_EQ(code("TranslatePath", {"1", "1", "0"}), 0);
    EXPECT_EQ(calls[2], 1);
    EXPECT_EQ(calls[3], 1);
    qmPath *p = nullptr;
    const qmidinfo id = {1, nullptr};
    ASSERT_EQ(find_path(&id, &p), 0);
    EXPECT_EQ(*static_cast<void **>(dlsym(lib, "vecrec_last_path")), p->buffer);
}
