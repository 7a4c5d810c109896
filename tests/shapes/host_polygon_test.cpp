// Slot 31 of the graphics host table: a test plug-in fills a polygon into its own buffer through the
// host, and the pixels equal OpenCV's rasterisation of the same polygon; bad input is refused.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>

#include "engine/errcodes.h"
#include "host/host.h"
#include "plugins/plugins.h"
#include "shape_fixture.h"
#include "shapes/border_image.h"

using namespace shapes_test;

namespace {

using RunFn = int (*)(uint32_t *, int, int, const qmPluginPoint *, int, uint32_t, int);

struct Plugin {
    void *lib = nullptr;
    RunFn run = nullptr;
    Plugin() {
        lib = dlopen(QM_FILLPOLY_PLUGIN, RTLD_NOW | RTLD_LOCAL);
        if (!lib) return;
        auto init = reinterpret_cast<int (*)(qmPluginInfo *, const qmPluginAPI *, const char *)>(
            dlsym(lib, "InitPlugin"));
        qmPluginInfo info = {};
        if (init && init(&info, plugin_host_api(), QM_FILLPOLY_PLUGIN))
            run = reinterpret_cast<RunFn>(dlsym(lib, "fillpoly_run"));
    }
    ~Plugin() {
        if (lib) dlclose(lib);
    }
};

} // namespace

TEST(HostFillPolygon, PluginPixelsEqualTheReference) {
    shapes_install();
    Plugin p;
    ASSERT_NE(p.run, nullptr) << dlerror();
    // a star of five points with fractional vertices
    std::vector<qmPluginPoint> star;
    std::vector<qmOutlinePoint> fixed;
    for (int i = 0; i < 10; i++) {
        const double r = i % 2 ? 12.25 : 30.5, a = i * M_PI / 5;
        star.push_back({40 + r * std::sin(a), 35 - r * std::cos(a)});
        fixed.push_back({star.back().x * 65536, star.back().y * 65536});
    }
    for (int aa : {0, 1}) {
        std::vector<uint32_t> px(80 * 70, 0xFF000000);
        ASSERT_EQ(p.run(px.data(), 80, 70, star.data(), 10, 0x00FF8000, aa), 0);
        const std::vector<uint8_t> cover = reference_fill(fixed.data(), 10, 80, 70, aa);
        for (size_t i = 0; i < px.size(); i++) {
            // the colour blended over black by the coverage: d + floor((s - d) c / 256) per channel
            const int c = cover[i];
            const uint32_t want =
                c == 255 ? 0xFF8000u : uint32_t((255 * c) >> 8) << 16 | uint32_t((128 * c) >> 8) << 8;
            ASSERT_EQ(px[i] & 0xFFFFFF, want) << i % 80 << "," << i / 80 << " aa " << aa;
        }
    }
    // non-finite vertices and vertices past 32,767 pixels are refused, the buffer untouched
    std::vector<uint32_t> px(80 * 70, 0);
    star[3].x = NAN;
    EXPECT_EQ(p.run(px.data(), 80, 70, star.data(), 10, 0xFFFFFF, 0), ERR_WRONGUSAGE);
    star[3].x = 40000;
    EXPECT_EQ(p.run(px.data(), 80, 70, star.data(), 10, 0xFFFFFF, 0), ERR_WRONGUSAGE);
    EXPECT_EQ(p.run(nullptr, 80, 70, star.data(), 10, 0xFFFFFF, 0), ERR_WRONGUSAGE);
    EXPECT_EQ(px, std::vector<uint32_t>(80 * 70, 0));
}
