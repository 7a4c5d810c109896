// Plug-ins made in process for the loader-chain, image-source and adapter tests: a zero-filled record
// with a module name and capabilities, whose entry points the test sets, adopted into the plug-in list
// (unload_all_plugins frees record and handle).
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "os/qmos.h"
#include "plugins/plugins.h"

namespace chains_test {

constexpr uint32_t kLoaderCaps[] = {PLUGINCAPS_FILEADAPTER,    PLUGINCAPS_DIRADAPTER, PLUGINCAPS_IMAGE,
                                    PLUGINCAPS_ANIM,           PLUGINCAPS_SOUND,      PLUGINCAPS_VIDEO,
                                    PLUGINCAPS_NETWORKADAPTER, PLUGINCAPS_ICON};

// join: the plug-in joins the lists of its loader capabilities, as binding does for a plug-in without
// extension flag 1. The module name must outlive the plug-in.
inline qmPluginInfo *fake_plugin(const char *module, uint32_t caps, bool join = true) {
    auto *info = static_cast<qmPluginInfo *>(qmos_alloc(int(sizeof(qmPluginInfo)), 1));
    auto *handle = static_cast<pluginhandleinfo *>(qmos_alloc(int(sizeof(pluginhandleinfo)), 1));
    EXPECT_TRUE(info && handle);
    info->capabilities = caps;
    info->name = module;
    info->modulename = module;
    info->version = 1;
    handle->mask = caps;
    handle->info = info;
    const std::string file = std::string(module) + ".qmp";
    EXPECT_EQ(adopt_bound_plugin(handle, file.c_str(), "", nullptr), 0);
    if (join) {
        for (uint32_t cap : kLoaderCaps) {
            if (caps & cap) {
                EXPECT_EQ(loader_list_add(info, cap), 0);
            }
        }
    }
    return info;
}

} // namespace chains_test
