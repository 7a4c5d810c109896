// LoadBrush and SaveBrush on real PNG files: the picture is written here as a PAM and turned into an
// RGBA PNG with netpbm's pamtopng; a saved brush is read back with pngtopam. Expected pixels come
// from the pattern below and the nearest-neighbour positions of a 50% scale.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "brush_test_util.h"
#include "display/open_display.h"
#include "engine/errcodes.h"
#include "host/host.h"
#include "libs/brush/brush_commands.h"
#include "objects/gfx_cache.h"
#include "plugins/image_source.h"
#include "runtime/attributes.h"
#include "test_util/long_paths.h"

void install_image_codecs();

using namespace qmh;

namespace {

constexpr int W = 4, H = 4;

uint32_t rgb_at(int x, int y) {
    return uint32_t(x * 60) << 16 | uint32_t(y * 60) << 8 | uint32_t(100 + x + y);
}
int alpha_at(int x, int y) {
    return 40 * x + 10 * y + 15;
}

struct Pam {
    int width = 0, height = 0, depth = 0;
    std::vector<uint8_t> samples;
};

// Reads a P7 file with 8-bit samples.
bool read_pam(const std::string &path, Pam *out) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    if (!std::getline(in, line) || line != "P7") return false;
    while (std::getline(in, line) && line != "ENDHDR") {
        std::istringstream words(line);
        std::string key;
        words >> key;
        if (key == "WIDTH") words >> out->width;
        if (key == "HEIGHT") words >> out->height;
        if (key == "DEPTH") words >> out->depth;
    }
    out->samples.resize(size_t(out->width) * out->height * out->depth);
    in.read(reinterpret_cast<char *>(out->samples.data()), std::streamsize(out->samples.size()));
    return bool(in);
}

struct BrushLoad : ::testing::Test, BrushScripts {
    std::string dir, png;

    void SetUp() override {
        runtime_attrs.quiet = 1;
        install_image_codecs();
        ASSERT_EQ(open_brush_library(e.state()), 0);
        char templ[] = "/tmp/brushXXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir = templ;
        std::ofstream pam(dir + "/in.pam", std::ios::binary);
        pam << "P7\nWIDTH " << W << "\nHEIGHT " << H << "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const uint32_t c = rgb_at(x, y);
                const char px[4] = {char(c >> 16), char(c >> 8), char(c), char(alpha_at(x, y))};
                pam.write(px, 4);
            }
        pam.close();
        png = dir + "/in.png";
        ASSERT_EQ(std::system(("pamtopng " + dir + "/in.pam > " + png).c_str()), 0);
    }
    void TearDown() override {
        free_all_brushes(e.state());
        std::system(("rm -rf " + dir).c_str());
    }
    Result load(int id, const Options &table) {
        return command("LoadBrush", {std::to_string(id), "\"" + png + "\""}, table);
    }
};

TEST_F(BrushLoad, OptionChecksAndRectangleErrors) {
    struct Case {
        Options table;
        int code;
    } cases[] = {
        {{{"x", "-1"}}, ERR_NEGCOORDS},
        {{{"y", "4"}}, ERR_COORDSRANGE},
        {{{"loadalpha", "1"}, {"transparency", "0xFF"}}, ERR_MASKNALPHA},
        {{{"globalalpha", "100"}, {"transparency", "0xFF"}}, ERR_MASKNALPHA},
        {{{"loadpalette", "1"}, {"transparency", "5"}}, ERR_WRONGUSAGE},
        {{{"transparentpen", "1"}}, ERR_WRONGUSAGE},
        {{{"loadalpha", "1"}, {"loadpalette", "1"}}, ERR_WRONGUSAGE},
        {{{"loadpalette", "1"}, {"globalalpha", "5"}}, ERR_WRONGUSAGE},
    };
    for (const Case &c : cases)
        EXPECT_EQ(load(1, c.table).code, c.code) << c.table[0].first;
    EXPECT_EQ(brush_list, nullptr);
    EXPECT_NE(command("LoadBrush", {"1", "\"" + dir + "/missing.png\""}).code, 0);
}

TEST_F(BrushLoad, AlphaChannelCropAndGlobalAlpha) {
    ASSERT_TRUE(load(1, {{"loadalpha", "1"}}).ok());
    qmBrush *b = brush(1);
    ASSERT_NE(b->alpha, nullptr);
    EXPECT_EQ(b->depth, 32);
    const std::vector<uint32_t> px = argb_of(b);
    const std::vector<int> alpha = plane_bytes(b->alpha);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            EXPECT_EQ(px[y * W + x] & 0xFFFFFF, rgb_at(x, y));
            EXPECT_EQ(alpha[y * W + x], alpha_at(x, y));
        }

    // a rectangle past the edge is cut to the picture
    ASSERT_TRUE(load(2, {{"x", "1"}, {"y", "2"}, {"width", "10"}, {"height", "10"}}).ok());
    ASSERT_EQ(brush(2)->width, 3);
    ASSERT_EQ(brush(2)->height, 2);
    EXPECT_EQ(brush(2)->alpha, nullptr);
    const std::vector<uint32_t> cut = argb_of(brush(2));
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            EXPECT_EQ(cut[y * 3 + x] & 0xFFFFFF, rgb_at(1 + x, 2 + y));

    // a global level scales the picture's alpha channel, or becomes one
    ASSERT_TRUE(load(3, {{"loadalpha", "1"}, {"globalalpha", "128"}}).ok());
    const std::vector<int> scaled = plane_bytes(brush(3)->alpha);
    for (int i = 0; i < W * H; ++i)
        EXPECT_NEAR(scaled[i], alpha_at(i % W, i / W) * 128 / 255.0, 0.5 + 1e-9);
    ASSERT_TRUE(load(4, {{"globalalpha", "300"}}).ok());
    EXPECT_EQ(plane_bytes(brush(4)->alpha), std::vector<int>(W * H, 255));
}

TEST_F(BrushLoad, LoadScaleHalfAndSaveAsPng) {
    ASSERT_TRUE(load(1, {{"loadalpha", "1"}}).ok());
    ASSERT_TRUE(call("ScaleBrush", {N(1), S("50%"), S("50%")}).ok());
    const std::string out = dir + "/out.png";
    ASSERT_TRUE(command("SaveBrush", {"1", "\"" + out + "\""}, {{"format", "1"}}).ok());
    ASSERT_EQ(std::system(("pngtopam -alphapam " + out + " > " + dir + "/out.pam").c_str()), 0);
    Pam pam;
    ASSERT_TRUE(read_pam(dir + "/out.pam", &pam));
    ASSERT_EQ(pam.width, W / 2);
    ASSERT_EQ(pam.height, H / 2);
    ASSERT_EQ(pam.depth, 4);
    for (int y = 0; y < H / 2; ++y)
        for (int x = 0; x < W / 2; ++x) {
            const uint8_t *s = &pam.samples[size_t(y * pam.width + x) * 4];
            const uint32_t want = rgb_at(2 * x, 2 * y);
            EXPECT_EQ(uint32_t(s[0]) << 16 | uint32_t(s[1]) << 8 | s[2], want) << x << "," << y;
            EXPECT_EQ(s[3], alpha_at(2 * x, 2 * y)) << x << "," << y;
        }
}

// Brushes declared before any display keep their decoded picture and are made when the first display
// opens, with their rectangle and alpha channel.
TEST_F(BrushLoad, DeclaredBrushesAreMadeAfterTheFirstDisplayOpens) {
    runtime_attrs.declaring = 1;
    const Result r = load(1, {{"loadalpha", "1"}, {"x", "2"}, {"y", "1"}, {"width", "2"}, {"height", "2"}});
    runtime_attrs.declaring = 0;
    ASSERT_TRUE(r.ok()) << r;
    qmBrush *b = brush(1);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->bitmap, nullptr);
    EXPECT_NE(b->image_source, nullptr);
    ASSERT_NE(open_display_services.realize_brushes, nullptr);
    ASSERT_EQ(open_display_services.realize_brushes(e.state(), 0, 0), 0);
    ASSERT_EQ(b->width, 2);
    ASSERT_EQ(b->height, 2);
    EXPECT_EQ(b->image_source, nullptr);
    EXPECT_EQ(b->depth, 32);
    const std::vector<uint32_t> px = argb_of(b);
    const std::vector<int> alpha = plane_bytes(b->alpha);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x) {
            EXPECT_EQ(px[y * 2 + x] & 0xFFFFFF, rgb_at(2 + x, 1 + y));
            EXPECT_EQ(alpha[y * 2 + x], alpha_at(2 + x, 1 + y));
        }
}

} // namespace

namespace {

// The image cache serves and keeps pictures while the declared objects are made; later loads read the
// file they name and leave the cache alone.
TEST_F(BrushLoad, GfxCacheSkipsTheSecondDecodingWhileDeclaring) {
    install_gfx_image_hooks(); // loaded alpha channels are bitmap handles, as at start-up
    runtime_attrs.declaring = 1;
    ASSERT_TRUE(load(1, {{"cache", "\"Pic\""}, {"cachealpha", "1"}}).ok());
    // the file is gone: only the cache can serve the second load, under a name in other letter case
    std::remove(png.c_str());
    const Result cached = load(2, {{"cachedload", "\"PIC\""}});
    const Result missing = load(3, {{"cachedload", "\"other\""}});
    runtime_attrs.declaring = 0;
    ASSERT_TRUE(cached.ok()) << cached;
    EXPECT_EQ(missing.code, ERR_CACHEERROR);
    ASSERT_EQ(open_display_services.realize_brushes(e.state(), 0, 0), 0);
    EXPECT_EQ(rgb_of(brush(2)), rgb_of(brush(1)));
    // "cachealpha" gave the alpha channel to the cache only
    EXPECT_EQ(brush(1)->alpha, nullptr);
    // outside the declaration the name is a file again, and nothing goes into the cache
    EXPECT_NE(load(4, {{"cachedload", "\"pic\""}}).code, 0);
    gfxcache_free_all(e.state());
    runtime_attrs.declaring = 1;
    EXPECT_EQ(load(5, {{"cachedload", "\"pic\""}}).code, ERR_CACHEERROR);
    runtime_attrs.declaring = 0;
    image_host_hooks.make_alpha = nullptr;
    image_host_hooks.free_alpha = nullptr;
}

// Cache names are kept whole up to the longest path: a name that agrees with a cached one up to a
// buffer's end is another name. A longer one is refused, never cut.
TEST_F(BrushLoad, CacheNamesAreHeldWholeOrRefused) {
    runtime_attrs.declaring = 1;
    int id = 1;
    for (size_t n : test_util::kLongPathLengths) {
        SCOPED_TRACE(n);
        const std::string common(n - 1, 'c');
        ASSERT_TRUE(load(id++, {{"cache", "\"" + common + "a\""}}).ok());
        EXPECT_TRUE(load(id++, {{"cachedload", "\"" + common + "a\""}}).ok());
        EXPECT_EQ(load(id++, {{"cachedload", "\"" + common + "b\""}}).code, ERR_CACHEERROR);
    }
    const std::string past(QMOS_PATH_SIZE, 'p');
    for (const char *key : {"cache", "cachedload"}) {
        const Result r = load(id++, {{key, "\"" + past + "\""}});
        EXPECT_EQ(r.code, ERR_NAMETOOLONG) << key;
    }
    runtime_attrs.declaring = 0;
    EXPECT_EQ(gfxcache_put(past.c_str(), 1, 1, 8, nullptr, nullptr, nullptr, 0, 0, 0, nullptr, 0, 0),
              ERR_CACHEERROR);
    gfxcache_free();
}

TEST(GfxCache, FirstOfEqualNamesAndMissingAlpha) {
    const uint32_t pal_a[256] = {0x112233}, pal_b[256] = {0x445566};
    ASSERT_EQ(gfxcache_put("Name", 3, 2, 8, nullptr, nullptr, pal_a, 1, 2, 3, nullptr, 0, 4), 0);
    ASSERT_EQ(gfxcache_put("name", 5, 5, 8, nullptr, nullptr, pal_b, 9, 9, 9, nullptr, 0, 9), 0);
    int w = 0, h = 0, d = 0, w1 = 0, w2 = 0, w3 = 0, w4 = 0;
    uint32_t *pal = nullptr;
    ASSERT_EQ(
        gfxcache_get("NAME", 0, &w, &h, &d, nullptr, nullptr, &pal, &w1, &w2, &w3, nullptr, nullptr, &w4), 0);
    EXPECT_EQ(std::vector<int>({w, h, d, w1, w2, w3, w4}), std::vector<int>({3, 2, 8, 1, 2, 3, 4}));
    ASSERT_NE(pal, nullptr);
    EXPECT_EQ(pal[0], 0x112233u);
    qmos_free(pal);
    qmBitmap *alpha = nullptr;
    EXPECT_EQ(gfxcache_get("name", 1, &w, &h, &d, nullptr, &alpha, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr),
              ERR_CACHEERROR);
    EXPECT_EQ(alpha, nullptr);
    // an alpha channel is kept as a private copy, ranges too
    qmBitmap *a = alloc_alpha(2, 1, 0, nullptr, 0);
    uint8_t *base;
    int bpr;
    void *t = lock_plane(a, &base, &bpr, 1);
    base[0] = 7, base[1] = 9;
    unlock_plane(t);
    const qmCycleRange r[2] = {{1, 1, 2, 5}, {3, 0, 7, 9}};
    ASSERT_EQ(gfxcache_put("withalpha", 2, 1, 32, nullptr, a, nullptr, 0, 0, 0, r, 2, 0), 0);
    free_alpha(a);
    qmCycleRange *got = nullptr;
    int count = 0;
    ASSERT_EQ(gfxcache_get("WithAlpha", 1, &w, &h, &d, nullptr, &alpha, &pal, nullptr, nullptr, nullptr, &got,
                           &count, nullptr),
              0);
    EXPECT_EQ(pal, nullptr);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(got[1].high, 9);
    EXPECT_EQ(BrushScripts::plane_bytes(alpha), std::vector<int>({7, 9}));
    free_alpha(alpha);
    qmos_free(got);
    gfxcache_free();
    EXPECT_EQ(gfxcache_get("name", 0, &w, &h, &d, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr),
              ERR_CACHEERROR);
}

} // namespace
