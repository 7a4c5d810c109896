// A brush that a plug-in has locked through the graphics host table is locked for the script too: every
// command that would change, replace or free it fails with 1314 until the last lock is released, and the
// plug-in's pixels land in the brush. Freeing all brushes at shutdown leaves a held lock harmless.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "engine/errcodes.h"
#include "host/host.h"
#include "libs/brush/brush_commands.h"
#include "libs/brush/brush_test_util.h"
#include "plugins/plugins.h"
#include "runtime/attributes.h"

namespace {

class PluginBrushLock : public ::testing::Test, protected BrushScripts {
  protected:
    pluginhandleinfo *handle = nullptr;
    void *(*lock)(int id, qmPluginBrushLock *lock) = nullptr;
    void (*fill)(const qmPluginBrushLock *lock, uint32_t colour) = nullptr;
    void (*unlock)(void *handle) = nullptr;

    void SetUp() override {
        runtime_attrs.quiet = 1;
        ASSERT_EQ(open_brush_library(e.state()), 0);
        uint32_t mask = 0;
        ASSERT_EQ(plugin_load_file(QM_TEST_PLUGIN_DIR "/brushlock.qmp", &mask, &handle), 0);
        lock = reinterpret_cast<decltype(lock)>(dlsym(handle->library, "brushlock_lock"));
        fill = reinterpret_cast<decltype(fill)>(dlsym(handle->library, "brushlock_fill"));
        unlock = reinterpret_cast<decltype(unlock)>(dlsym(handle->library, "brushlock_unlock"));
        ASSERT_TRUE(lock && fill && unlock);
    }
    void TearDown() override {
        free_all_brushes(e.state());
        plugin_unload_file(handle);
    }
};

TEST_F(PluginBrushLock, ChangesWaitForTheLastUnlock) {
    ASSERT_TRUE(command("CreateBrush", {"1", "4", "3", "0x102030"}).ok());
    ASSERT_TRUE(command("CreateBrush", {"2", "2", "2"}).ok());
    qmPluginBrushLock first = {}, second = {};
    void *h1 = lock(1, &first);
    void *h2 = lock(1, &second); // locks nest
    ASSERT_TRUE(h1 && h2);

    const struct {
        const char *name;
        std::vector<std::string> args;
    } changes[] = {
        {"FreeBrush", {"1"}},
        {"ScaleBrush", {"1", "40", "30"}},
        {"SetBrushTransparency", {"1", "0x102030"}},
        {"CropBrush", {"1", "0", "0", "2", "2"}},
        {"InvertMask", {"1"}},
        {"TrimBrush", {"1"}},
        // a new brush under the id would have to free the locked one first
        {"CreateBrush", {"1", "8", "8"}},
        {"CopyBrush", {"2", "1"}},
        {"LoadBrush", {"1", "\"no such file\""}},
    };
    for (int unlocked = 0; unlocked < 2; unlocked++) {
        for (const auto &c : changes)
            EXPECT_EQ(command(c.name, c.args).code, ERR_LOCKEDOBJ) << c.name;
        EXPECT_EQ(reinterpret_cast<int (*)(qmPluginId)>(host_gfx_table.FreeBrush)(qmPluginId{1, nullptr}),
                  ERR_LOCKEDOBJ);
        EXPECT_EQ(count_brushes(), 2);
        if (!unlocked) unlock(h2);
    }

    // the brush is the one the plug-in locked: what it writes is the brush's picture
    fill(&first, 0xFFC0FFEE);
    unlock(h1);
    for (uint32_t px : argb_of(brush(1)))
        EXPECT_EQ(px & 0xFFFFFF, 0xC0FFEEu);
    EXPECT_TRUE(command("ScaleBrush", {"1", "8", "6"}).ok());
    EXPECT_TRUE(command("FreeBrush", {"1"}).ok());
}

TEST_F(PluginBrushLock, ALockHeldAtShutdownIsReleasedWithTheBrush) {
    ASSERT_TRUE(command("CreateBrush", {"1", "4", "3"}, {{"alphachannel", "1"}}).ok());
    qmPluginBrushLock planes = {};
    void *h = lock(1, &planes);
    ASSERT_NE(h, nullptr);
    free_all_brushes(e.state());
    unlock(h); // after the brush is gone: nothing left to touch
    EXPECT_EQ(count_brushes(), 0);
}

} // namespace
