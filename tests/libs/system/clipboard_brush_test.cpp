// The clipboard commands with brushes: SetClipboard looks the brush up first (its errors come before the
// platform's), GetClipboard makes a new brush with an automatic handle from a picture (on a private X
// server with SDL's X11 driver), and under the offscreen driver no picture passes.
#include <cctype>
#include <cstdlib>

#include "engine/errcodes.h"
#include "gfx/blit.h"
#include "objects/brush.h"
#include "platform/qmos_platform.h"
#include "platform/x11_clipboard.h"
#include "tables_fixture.h"
#include "test_util/xvfb.h"

// SDL's X11 driver opens libdbus (input methods), which keeps a block for the life of the process.
extern "C" const char *__lsan_default_suppressions() {
    return "leak:libdbus-1.so\n";
}

using qmh::N;
using qmh::S;
using qmh::Value;

namespace {

constexpr int W = 9, H = 5;

uint32_t colour(int x, int y) {
    return uint32_t(x * 25) << 16 | uint32_t(y * 50) << 8 | 0x40;
}

uint8_t opacity(int x, int y) {
    return uint8_t(1 + x * 20 + y * 3);
}

struct ClipboardBrushes : TablesLib {
    void SetUp() override {
        TablesLib::SetUp();
        for (int i = 0; i < 2; i++) {
            const char *v = std::getenv(kSaved[i]);
            saved[i] = v ? v : "";
            had[i] = v != nullptr;
        }
        x11_clipboard_set_step_timeout(30000); // a loaded test machine may answer slowly
    }
    void TearDown() override {
        x11_clipboard_set_step_timeout(0);
        free_all_brushes(L());
        qmos_platform_shutdown(); // before the server goes with the fixture
        for (int i = 0; i < 2; i++)
            if (had[i])
                setenv(kSaved[i], saved[i].c_str(), 1);
            else
                unsetenv(kSaved[i]);
        TablesLib::TearDown();
    }
    static constexpr const char *kSaved[2] = {"DISPLAY", "SDL_VIDEODRIVER"};
    std::string saved[2];
    bool had[2] = {};
    test_util::Xvfb server;

    void start(const char *driver) {
        setenv("SDL_VIDEODRIVER", driver, 1);
        ASSERT_EQ(qmos_platform_init(), 0);
    }
    qmh::Result cmd(std::string name, const std::vector<Value> &args = {}) {
        for (char &c : name)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        return tcall(name, args);
    }
    // Brush 7: the colours with an alpha channel of the opacities.
    qmBrush *make_brush() {
        qmidinfo id{7, nullptr};
        qmBrushCreate request{};
        request.width = W;
        request.height = H;
        request.alpha = 1;
        qmBrush *b = nullptr;
        EXPECT_EQ(create_brush(&id, &request, &b), 0);
        if (!b) return nullptr;
        uint8_t *base = nullptr;
        int bpr = 0;
        void *token = lock_plane(b->alpha, &base, &bpr, 1);
        EXPECT_NE(token, nullptr);
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                fill_bitmap_rect(b->bitmap, x, y, 1, 1, colour(x, y));
                base[size_t(y) * size_t(bpr) + size_t(x)] = opacity(x, y);
            }
        unlock_plane(token);
        return b;
    }
};

TEST_F(ClipboardBrushes, OffscreenLooksTheBrushUpThenRefusesThePicture) {
    start("offscreen");
    EXPECT_EQ(cmd("SetClipboard", {N(2), N(7)}).code, ERR_FINDBRUSH);
    ASSERT_NE(make_brush(), nullptr);
    EXPECT_EQ(cmd("SetClipboard", {N(2), N(7)}).code, ERR_CLIPWRITE);
    ASSERT_TRUE(cmd("SetClipboard", {N(1), S("kept")}).ok());
    EXPECT_EQ(cmd("PeekClipboard").values, std::vector<Value>{N(1)});
    EXPECT_EQ(cmd("GetClipboard").values, (std::vector<Value>{N(1), S("kept")}));
}

TEST_F(ClipboardBrushes, PictureReadBecomesANewBrushWithItsAlphaChannel) {
    QM_START_XVFB(server);
    start("x11");
    ASSERT_NE(make_brush(), nullptr);
    ASSERT_TRUE(cmd("SetClipboard", {N(2), N(7)}).ok());
    EXPECT_EQ(cmd("PeekClipboard").values, std::vector<Value>{N(2)});
    const qmh::Result r = cmd("GetClipboard");
    ASSERT_TRUE(r.ok()) << r;
    ASSERT_EQ(r.values.size(), 2u);
    EXPECT_EQ(r.values[0], N(2));
    EXPECT_EQ(r.values[1].type, QM_TLIGHTUSERDATA);
    // the new brush is the last of the list, under the handle handed out
    qmBrush *got = brush_list;
    while (got && got->next)
        got = got->next;
    ASSERT_NE(got, nullptr);
    ASSERT_NE(got->header.id.handle, nullptr);
    EXPECT_EQ(got->header.id.handle, static_cast<void *>(got));
    EXPECT_EQ(got->width, W);
    EXPECT_EQ(got->height, H);
    EXPECT_EQ(got->depth, 32);
    ASSERT_NE(got->alpha, nullptr);
    EXPECT_EQ(got->mask, nullptr);
    uint8_t *base = nullptr;
    int bpr = 0;
    void *token = lock_plane(got->alpha, &base, &bpr, 0);
    ASSERT_NE(token, nullptr);
    int wrong = 0;
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            wrong += (read_bitmap_pixel(got->bitmap, x, y, 0) & 0xFFFFFFu) != colour(x, y) ||
                     base[size_t(y) * size_t(bpr) + size_t(x)] != opacity(x, y);
    unlock_plane(token);
    EXPECT_EQ(wrong, 0);
    // text takes the clipboard back
    ASSERT_TRUE(cmd("SetClipboard", {N(1), S("words")}).ok());
    EXPECT_EQ(cmd("GetClipboard").values, (std::vector<Value>{N(1), S("words")}));
}

} // namespace
