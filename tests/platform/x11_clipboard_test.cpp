// Pictures on the X11 clipboard, on a private X server (Xvfb) with SDL's X11 driver: what the player
// offers reaches another program (xclip) as PNG, whole or incrementally, what another program offers
// comes back as a bitmap and alpha channel, text and pictures replace each other, and requestors and
// owners that misbehave cost a time-out and the read error, never a hang.
#include <gtest/gtest.h>

#include <SDL.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine/errcodes.h"
#include "gfx/bitmap.h"
#include "gfx/blit.h"
#include "os/qmos.h"
#include "platform/qmos_clipboard.h"
#include "platform/qmos_platform.h"
#include "platform/x11_clipboard.h"
#include "test_util/noise.h"
#include "test_util/png_rgba.h"
#include "test_util/png_words.h"
#include "test_util/tempdir.h"
#include "test_util/xclip.h"
#include "test_util/xvfb.h"

// SDL's X11 driver opens libdbus (input methods), which keeps a block for the life of the process. The
// desktop test of this program says so too; this one stands in when that file is not built.
extern "C" __attribute__((weak)) const char *__lsan_default_suppressions() {
    return "leak:libdbus-1.so\n";
}

namespace {

using Clock = std::chrono::steady_clock;

// A picture as 0xAARRGGBB words; without alpha its top bytes mean nothing.
struct Picture {
    int width = 0, height = 0;
    std::vector<uint32_t> argb;
    bool alpha = false;
};

uint32_t stripes(int x, int y) {
    return (uint32_t(x) * 29u & 0xFFu) << 16 | (uint32_t(y) * 43u & 0xFFu) << 8 |
           (uint32_t(x + y) * 7u & 0xFFu);
}

// Noise that no compression shrinks, with alpha from 1 to 255.
Picture noise(int width, int height) {
    return {width, height, test_util::noise_argb(width, height, 12345), true};
}

// How many pixels of got differ from want: colours where want shows them, alpha where want has it.
int count_wrong(const Picture &got, const Picture &want) {
    if (got.width != want.width || got.height != want.height || got.alpha != want.alpha) return -1;
    int wrong = 0;
    for (size_t i = 0; i < want.argb.size(); i++) {
        const uint32_t g = got.argb[i], w = want.argb[i];
        const bool hidden = want.alpha && (w >> 24) == 0;
        wrong += (!hidden && (g & 0xFFFFFFu) != (w & 0xFFFFFFu)) || (want.alpha && (g >> 24) != (w >> 24));
    }
    return wrong;
}

// A 24-bit BMP of the picture's colours, bottom row first.
std::string bmp24(const Picture &p) {
    const int row = (p.width * 3 + 3) & ~3;
    const uint32_t size = 54 + uint32_t(row) * uint32_t(p.height);
    auto le = [](uint32_t v, int n) {
        std::string s;
        for (int i = 0; i < n; i++)
            s += char(v >> (8 * i));
        return s;
    };
    std::string b = "BM" + le(size, 4) + le(0, 4) + le(54, 4) + le(40, 4) + le(uint32_t(p.width), 4) +
                    le(uint32_t(p.height), 4) + le(1, 2) + le(24, 2) + le(0, 4) +
                    le(uint32_t(row * p.height), 4) + le(2835, 4) + le(2835, 4) + le(0, 4) + le(0, 4);
    for (int y = p.height - 1; y >= 0; y--) {
        std::string r;
        for (int x = 0; x < p.width; x++) {
            const uint32_t c = p.argb[size_t(y) * size_t(p.width) + size_t(x)];
            r += {char(c), char(c >> 8), char(c >> 16)};
        }
        r.resize(size_t(row), '\0');
        b += r;
    }
    return b;
}

// The images of a clipboard write, freed with the object.
struct Parts {
    qmBitmap *bitmap = nullptr, *mask = nullptr, *alpha = nullptr, *chunky = nullptr;
    uint32_t palette[256] = {};
    ~Parts() { free_image_parts(&bitmap, &mask, &alpha, &chunky, nullptr); }
};

void fill_plane(qmBitmap *plane, int width, int height, bool bits, uint8_t (*value)(int, int)) {
    uint8_t *base = nullptr;
    int bpr = 0;
    void *token = lock_plane(plane, &base, &bpr, 1);
    ASSERT_NE(token, nullptr);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            uint8_t *row = base + size_t(y) * size_t(bpr);
            if (!bits)
                row[x] = value(x, y);
            else if (value(x, y))
                row[x / 8] |= uint8_t(0x80 >> (x % 8));
        }
    unlock_plane(token);
}

// The picture a read handed out (bitmap and alpha channel), which it then frees.
Picture take_read(qmos_clipdata *d) {
    Picture p{d->width, d->height, std::vector<uint32_t>(size_t(d->width) * size_t(d->height)),
              d->alpha != nullptr};
    uint8_t *base = nullptr;
    int bpr = 0;
    void *token = d->alpha ? lock_plane(d->alpha, &base, &bpr, 0) : nullptr;
    for (int y = 0; y < p.height; y++)
        for (int x = 0; x < p.width; x++)
            p.argb[size_t(y) * size_t(p.width) + size_t(x)] =
                (read_bitmap_pixel(d->bitmap, x, y, 0) & 0xFFFFFFu) |
                (token ? uint32_t(base[size_t(y) * size_t(bpr) + size_t(x)]) << 24 : 0);
    if (token) unlock_plane(token);
    qmos_free_clipboard_image(d);
    return p;
}

// Runs f on a thread of its own while this one, SDL's, pumps SDL's events: SDL answers requests for its
// text only then.
template <typename F> void while_pumping(F f) {
    std::atomic<bool> done{false};
    std::thread t([&] {
        f();
        done = true;
    });
    while (!done) {
        SDL_PumpEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    t.join();
}

// Another program on the selection, with a flaw for each case: it lists image/png and then gives
// nothing, junk, or an incremental transfer it never finishes, or it never answers at all.
class FaultyOwner {
  public:
    enum Fault { SILENT, REFUSES, JUNK, HUGE_INCR, STALLED_INCR, BAD_TARGETS };
    ~FaultyOwner() { stop(); }

    bool start(Fault fault) {
        fault_ = fault;
        display_ = XOpenDisplay(nullptr);
        if (!display_) return false;
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
        targets_ = XInternAtom(display_, "TARGETS", False);
        png_ = XInternAtom(display_, "image/png", False);
        incr_ = XInternAtom(display_, "INCR", False);
        XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
        XSync(display_, False);
        if (XGetSelectionOwner(display_, clipboard_) != window_) return false;
        thread_ = std::thread([this] { serve(); });
        return true;
    }
    void stop() {
        quit_ = true;
        if (thread_.joinable()) thread_.join();
        if (display_) XCloseDisplay(display_);
        display_ = nullptr;
    }

  private:
    void serve() {
        while (!quit_) {
            while (XPending(display_) > 0) {
                XEvent ev;
                XNextEvent(display_, &ev);
                if (ev.type == SelectionRequest) answer(ev.xselectionrequest);
            }
            pollfd p{ConnectionNumber(display_), POLLIN, 0};
            poll(&p, 1, 10);
        }
    }
    void answer(const XSelectionRequestEvent &r) {
        if (fault_ == SILENT) return;
        XEvent reply{};
        reply.xselection = {SelectionNotify, 0,        True, display_, r.requestor,
                            r.selection,     r.target, None, r.time};
        if (r.target == targets_) {
            if (fault_ == BAD_TARGETS) {
                XChangeProperty(display_, r.requestor, r.property, XA_ATOM, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char *>("image/png"), 9);
            } else {
                const long list[] = {long(targets_), long(png_)};
                XChangeProperty(display_, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char *>(list), 2);
            }
            reply.xselection.property = r.property;
        } else if (r.target == png_ && fault_ == JUNK) {
            XChangeProperty(display_, r.requestor, r.property, png_, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char *>("\x89PNG but not really"), 19);
            reply.xselection.property = r.property;
        } else if (r.target == png_ && (fault_ == HUGE_INCR || fault_ == STALLED_INCR)) {
            const long hint = fault_ == HUGE_INCR ? long(1) << 40 : 5000;
            XChangeProperty(display_, r.requestor, r.property, incr_, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char *>(&hint), 1);
            reply.xselection.property = r.property;
        }
        XSendEvent(display_, r.requestor, False, NoEventMask, &reply);
        XFlush(display_);
    }

    Fault fault_ = SILENT;
    Display *display_ = nullptr;
    Window window_ = 0;
    Atom clipboard_ = 0, targets_ = 0, png_ = 0, incr_ = 0;
    std::atomic<bool> quit_{false};
    std::thread thread_;
};

// A requestor of our own with one window and one property for every conversion, as some programs have.
class Requestor {
  public:
    Requestor() {
        display_ = XOpenDisplay(nullptr);
        if (!display_) return;
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(display_, window_, PropertyChangeMask);
        property_ = XInternAtom(display_, "TEST_PROPERTY", False);
        incr_ = XInternAtom(display_, "INCR", False);
    }
    ~Requestor() {
        if (display_) XCloseDisplay(display_);
    }
    Requestor(const Requestor &) = delete;
    Requestor &operator=(const Requestor &) = delete;

    // Asks for the target into the property; true once the owner has answered with it.
    bool convert(const char *target) {
        if (!display_) return false;
        const Atom t = XInternAtom(display_, target, False);
        XConvertSelection(display_, XInternAtom(display_, "CLIPBOARD", False), t, property_, window_,
                          CurrentTime);
        XEvent ev{};
        return next_event(SelectionNotify, &ev) && ev.xselection.target == t &&
               ev.xselection.property == property_;
    }
    // Reads the property and deletes it when remove: its bytes and type. False when it is missing.
    bool take(bool remove, std::string *bytes, Atom *type) {
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char *data = nullptr;
        if (XGetWindowProperty(display_, window_, property_, 0, 1 << 24, remove, AnyPropertyType, type,
                               &format, &items, &after, &data) != Success ||
            *type == None)
            return false;
        const size_t unit = format == 8 ? 1 : format == 16 ? sizeof(short) : sizeof(long);
        bytes->assign(reinterpret_cast<const char *>(data), items * unit);
        XFree(data);
        return after == 0;
    }
    // Waits for the next chunk of an incremental transfer.
    bool chunk_arrives() {
        XEvent ev{};
        while (next_event(PropertyNotify, &ev))
            if (ev.xproperty.atom == property_ && ev.xproperty.state == PropertyNewValue) return true;
        return false;
    }
    // Takes a whole incremental transfer whose INCR answer is in the property.
    bool take_incremental(std::string *all) {
        std::string chunk;
        Atom type = None;
        if (!take(true, &chunk, &type) || type != incr_) return false;
        all->clear();
        return take_chunks(all);
    }
    // Takes the chunks of an incremental transfer up to the empty one that ends it, adding them to all.
    bool take_chunks(std::string *all) {
        std::string chunk;
        Atom type = None;
        for (;;) {
            if (!chunk_arrives() || !take(true, &chunk, &type)) return false;
            if (chunk.empty()) return true;
            *all += chunk;
        }
    }

  private:
    bool next_event(int type, XEvent *ev) {
        const Clock::time_point end = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < end) {
            if (XPending(display_) > 0) {
                XNextEvent(display_, ev);
                if (ev->type == type) return true;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        return false;
    }

    Display *display_ = nullptr;
    Window window_ = 0;
    Atom property_ = 0, incr_ = 0;
};

constexpr int kPatientStepMs = 30000;

class X11Clipboard : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override {
        saved_driver_ = std::getenv("SDL_VIDEODRIVER") ? std::getenv("SDL_VIDEODRIVER") : "";
        QM_START_XVFB(server_);
        if (!test_util::xclip_installed()) GTEST_SKIP() << "xclip is not installed";
        make_dir("/tmp/qm-x11clip-XXXXXX");
        ASSERT_EQ(qmos_platform_init(), 0);
        ASSERT_EQ(qmos_start_application(nullptr), 0) << SDL_GetError();
        ASSERT_TRUE(x11_clipboard_available());
        // a loaded test machine may take seconds between the steps of a transfer; the cases
        // that want a refusal set a short step themselves
        x11_clipboard_set_step_timeout(kPatientStepMs);
    }
    void TearDown() override {
        offer_.stop();
        x11_clipboard_set_step_timeout(0);
        qmos_platform_shutdown();
        remove_dir();
        server_.stop();
        unsetenv("DISPLAY");
        if (saved_driver_.empty())
            unsetenv("SDL_VIDEODRIVER");
        else
            setenv("SDL_VIDEODRIVER", saved_driver_.c_str(), 1);
    }

    // The picture as an RGB bitmap with its mask or alpha channel, put on the clipboard.
    void set_picture(const Picture &p, Parts *parts) {
        free_image_parts(&parts->bitmap, &parts->mask, &parts->alpha, &parts->chunky, nullptr);
        parts->bitmap = alloc_bitmap(p.width, p.height, 0, nullptr);
        ASSERT_NE(parts->bitmap, nullptr);
        for (int y = 0; y < p.height; y++)
            for (int x = 0; x < p.width; x++)
                fill_bitmap_rect(parts->bitmap, x, y, 1, 1,
                                 p.argb[size_t(y) * size_t(p.width) + size_t(x)] & 0xFFFFFFu);
        if (p.alpha) {
            parts->alpha = alloc_alpha(p.width, p.height, 1, nullptr, 0);
            ASSERT_NE(parts->alpha, nullptr);
            uint8_t *base = nullptr;
            int bpr = 0;
            void *token = lock_plane(parts->alpha, &base, &bpr, 1);
            ASSERT_NE(token, nullptr);
            for (int y = 0; y < p.height; y++)
                for (int x = 0; x < p.width; x++)
                    base[size_t(y) * size_t(bpr) + size_t(x)] =
                        uint8_t(p.argb[size_t(y) * size_t(p.width) + size_t(x)] >> 24);
            unlock_plane(token);
        }
        qmos_clipdata d{};
        d.width = p.width;
        d.height = p.height;
        d.bitmap = parts->bitmap;
        d.alpha = parts->alpha;
        d.pen = -1;
        ASSERT_EQ(qmos_set_clipboard(QMOS_CLIP_IMAGE, &d), 0);
    }
    // What xclip reads as image/png, decoded by the built-in PNG reader.
    Picture xclip_png() {
        std::string bytes;
        EXPECT_TRUE(test_util::xclip_read("image/png", &bytes));
        put("from_xclip.png", bytes);
        Picture p;
        int alpha = 0;
        p.argb = test_util::png_words(path("from_xclip.png"), &p.width, &p.height, &alpha);
        p.alpha = alpha != 0;
        return p;
    }
    // Offers a picture of two chunks and the empty one, and starts its incremental transfer to the
    // requestor: the first chunk is then in the requestor's property. The whole PNG goes to want.
    void start_transfer(Requestor &requestor, std::string *want) {
        Parts parts;
        set_picture(noise(400, 300), &parts);
        ASSERT_TRUE(test_util::xclip_read("image/png", want));
        ASSERT_TRUE(requestor.convert("image/png"));
        std::string answer;
        Atom type = None;
        ASSERT_TRUE(requestor.take(true, &answer, &type)); // the INCR answer: the first chunk follows
        ASSERT_TRUE(requestor.chunk_arrives());
    }
    Picture read(int *kind, int *rc) {
        qmos_clipdata d{};
        *rc = qmos_get_clipboard(nullptr, &d, kind);
        if (*kind != QMOS_CLIP_IMAGE) {
            qmos_free(d.text);
            return {};
        }
        return take_read(&d);
    }
    int peek() {
        int kind = -1;
        EXPECT_EQ(qmos_peek_clipboard(nullptr, &kind), 0);
        return kind;
    }

    test_util::Xvfb server_;
    test_util::XclipOffer offer_;
    std::string saved_driver_;
};

// Every kind of brush picture: plain colours, a mask, an alpha channel, palette pens with a transparent
// pen. xclip lists and reads image/png; the player peeks and reads it back from its own offer.
TEST_F(X11Clipboard, PicturesOfEveryKindReachOtherProgramsAsPng) {
    const int W = 23, H = 11;
    enum Kind { PLAIN, MASK, ALPHA, PENS };
    for (Kind kind : {PLAIN, MASK, ALPHA, PENS}) {
        SCOPED_TRACE(kind);
        static const uint32_t colours[4] = {0x102030, 0xA0B0C0, 0x00FF00, 0xFEDCBA};
        Picture want{W, H, std::vector<uint32_t>(size_t(W) * H), kind != PLAIN};
        Parts parts;
        parts.bitmap = kind == PENS ? nullptr : alloc_bitmap(W, H, 0, nullptr);
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                uint32_t &w = want.argb[size_t(y) * W + size_t(x)];
                const bool shown = (x + 2 * y) % 3 != 0;
                if (kind == PENS) {
                    const int pen = (x + y) % 4;
                    w = (pen == 2 ? 0u : 0xFF000000u) | colours[pen];
                    continue;
                }
                fill_bitmap_rect(parts.bitmap, x, y, 1, 1, stripes(x, y));
                w = stripes(x, y) | (kind == MASK    ? (shown ? 0xFF000000u : 0)
                                     : kind == ALPHA ? uint32_t(x * 11 + y) << 24
                                                     : 0);
            }
        qmos_clipdata d{};
        d.width = W;
        d.height = H;
        d.bitmap = parts.bitmap;
        d.pen = -1;
        if (kind == MASK) {
            parts.mask = alloc_mask(parts.bitmap, W, H, 1, nullptr, 0);
            fill_plane(parts.mask, W, H, true, [](int x, int y) { return uint8_t((x + 2 * y) % 3 != 0); });
            d.mask = parts.mask;
        } else if (kind == ALPHA) {
            parts.alpha = alloc_alpha(W, H, 1, nullptr, 0);
            fill_plane(parts.alpha, W, H, false, [](int x, int y) { return uint8_t(x * 11 + y); });
            d.alpha = parts.alpha;
        } else if (kind == PENS) {
            parts.chunky = alloc_chunky(W, H, 1);
            fill_plane(parts.chunky, W, H, false, [](int x, int y) { return uint8_t((x + y) % 4); });
            for (int i = 0; i < 4; i++)
                parts.palette[i] = 0xFF000000u | colours[i];
            d.chunky = parts.chunky;
            d.palette = parts.palette;
            d.pen = 2;
        }
        ASSERT_EQ(qmos_set_clipboard(QMOS_CLIP_IMAGE, &d), 0);

        std::string targets;
        ASSERT_TRUE(test_util::xclip_read("TARGETS", &targets));
        EXPECT_NE(targets.find("image/png"), std::string::npos) << targets;
        EXPECT_EQ(targets.find("UTF8_STRING"), std::string::npos) << targets;
        EXPECT_EQ(count_wrong(xclip_png(), want), 0);
        EXPECT_EQ(peek(), QMOS_CLIP_IMAGE);
        int got_kind = -1, rc = -1;
        const Picture back = read(&got_kind, &rc);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(got_kind, QMOS_CLIP_IMAGE);
        EXPECT_EQ(count_wrong(back, want), 0);
    }
}

// Text through SDL and a picture through our owner take the selection from each other: after a picture
// SDL finds no text, after text no program finds a picture, and emptying drops either.
TEST_F(X11Clipboard, TextAndPictureReplaceEachOther) {
    Parts parts;
    const Picture small{3, 2, {0x112233, 0x445566, 0x778899, 0xAABBCC, 0xDDEEFF, 0x010203}, false};
    set_picture(small, &parts);
    EXPECT_FALSE(SDL_HasClipboardText());
    EXPECT_EQ(peek(), QMOS_CLIP_IMAGE);

    qmos_clipdata text{};
    text.text = const_cast<char *>("words");
    ASSERT_EQ(qmos_set_clipboard(QMOS_CLIP_TEXT, &text), 0);
    EXPECT_EQ(peek(), QMOS_CLIP_TEXT);
    while_pumping([] {
        std::string got;
        EXPECT_TRUE(test_util::xclip_read("UTF8_STRING", &got));
        EXPECT_EQ(got, "words");
        EXPECT_FALSE(test_util::xclip_read("image/png", &got));
    });
    int kind = -1, rc = -1;
    qmos_clipdata d{};
    ASSERT_EQ(qmos_get_clipboard(nullptr, &d, &kind), 0);
    EXPECT_EQ(kind, QMOS_CLIP_TEXT);
    EXPECT_STREQ(d.text, "words");
    qmos_free(d.text);

    set_picture(small, &parts);
    EXPECT_EQ(peek(), QMOS_CLIP_IMAGE);
    EXPECT_EQ(count_wrong(read(&kind, &rc), small), 0);
    EXPECT_EQ(qmos_clear_clipboard(), 0);
    EXPECT_EQ(peek(), QMOS_CLIP_EMPTY);
    read(&kind, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(kind, QMOS_CLIP_EMPTY);
}

// Another program offers a PNG with alpha, or only a BMP: each becomes a bitmap with the right size and
// colours, with an alpha channel exactly when the picture has one.
TEST_F(X11Clipboard, PicturesOfAnotherProgramAreRead) {
    const Picture with_alpha = noise(13, 9);
    Picture opaque = noise(7, 5);
    opaque.alpha = false;
    put("a.png", test_util::png_rgba(with_alpha.width, with_alpha.height, with_alpha.argb));
    put("o.bmp", bmp24(opaque));
    for (const auto &[target, file, want] :
         {std::tuple{"image/png", "a.png", with_alpha}, std::tuple{"image/bmp", "o.bmp", opaque}}) {
        SCOPED_TRACE(target);
        ASSERT_TRUE(offer_.start(target, path(file)));
        EXPECT_EQ(peek(), QMOS_CLIP_IMAGE);
        int kind = -1, rc = -1;
        const Picture got = read(&kind, &rc);
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(kind, QMOS_CLIP_IMAGE);
        EXPECT_EQ(count_wrong(got, want), 0);
        offer_.stop();
    }
}

// A picture larger than a request may carry passes both ways: xclip gives it in INCR chunks, and the
// player, offering it back, gives it to xclip incrementally too.
TEST_F(X11Clipboard, LargePicturesPassIncrementallyBothWays) {
    const Picture big = noise(640, 480); // 1.2 MB as a stored PNG: beyond xclip's chunk and ours
    put("big.png", test_util::png_rgba(big.width, big.height, big.argb));
    ASSERT_TRUE(offer_.start("image/png", path("big.png")));
    int kind = -1, rc = -1;
    const Picture got = read(&kind, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(count_wrong(got, big), 0);
    offer_.stop();

    Parts parts;
    set_picture(big, &parts);
    EXPECT_EQ(count_wrong(xclip_png(), big), 0);
    EXPECT_EQ(x11_clipboard_transfers_under_way(), 0);
}

// A requestor of our own that takes the INCR answer and then stops reading, and one that then vanishes:
// the owner drops each transfer (at the time-out, or when the window goes) and serves the next program.
TEST_F(X11Clipboard, RequestorsThatStopOrVanishMidTransferAreDropped) {
    const Picture big = noise(400, 300);
    Parts parts;
    set_picture(big, &parts);
    x11_clipboard_set_step_timeout(400);
    for (bool vanish : {false, true}) {
        SCOPED_TRACE(vanish ? "vanishes" : "stops reading");
        Display *d = XOpenDisplay(nullptr);
        ASSERT_NE(d, nullptr);
        const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(d, w, PropertyChangeMask);
        const Atom property = XInternAtom(d, "TEST_PROPERTY", False);
        XConvertSelection(d, XInternAtom(d, "CLIPBOARD", False), XInternAtom(d, "image/png", False), property,
                          w, CurrentTime);
        XFlush(d);
        XEvent ev{};
        const Clock::time_point end = Clock::now() + std::chrono::seconds(5);
        while (ev.type != SelectionNotify && Clock::now() < end) {
            if (XPending(d) > 0)
                XNextEvent(d, &ev);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_EQ(ev.type, SelectionNotify);
        ASSERT_EQ(ev.xselection.property, property);
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char *data = nullptr;
        ASSERT_EQ(XGetWindowProperty(d, w, property, 0, 16, False, AnyPropertyType, &type, &format, &items,
                                     &after, &data),
                  Success);
        EXPECT_EQ(type, XInternAtom(d, "INCR", False));
        EXPECT_EQ(format, 32);
        ASSERT_EQ(items, 1u);
        EXPECT_GT(*reinterpret_cast<long *>(data),
                  262144); // more than a request of the core protocol carries
        XFree(data);
        EXPECT_EQ(x11_clipboard_transfers_under_way(), 1);
        if (vanish) XCloseDisplay(d);
        while (x11_clipboard_transfers_under_way() != 0 && Clock::now() < end + std::chrono::seconds(5))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(x11_clipboard_transfers_under_way(), 0);
        if (!vanish) XCloseDisplay(d);
    }
    x11_clipboard_set_step_timeout(kPatientStepMs);
    EXPECT_EQ(count_wrong(xclip_png(), big), 0);
}

// A requestor that takes part of an incremental transfer and then asks again into the same property gets
// the whole picture from its start: the new answer replaces the transfer under way there.
TEST_F(X11Clipboard, ARequestorThatAsksAgainMidTransferGetsTheWholePicture) {
    Requestor requestor;
    std::string want, bytes;
    ASSERT_NO_FATAL_FAILURE(start_transfer(requestor, &want));
    Atom type = None;
    ASSERT_TRUE(requestor.take(false, &bytes, &type)); // read, not taken: the transfer waits
    ASSERT_FALSE(bytes.empty());
    ASSERT_TRUE(requestor.convert("image/png"));
    ASSERT_TRUE(requestor.take_incremental(&bytes));
    EXPECT_EQ(bytes.size(), want.size());
    EXPECT_TRUE(bytes == want);
    EXPECT_EQ(x11_clipboard_transfers_under_way(), 0);
}

// A new picture offered while a requestor is in the middle of the old one's incremental transfer: the
// transfer finishes with the old picture's bytes, and the next request gets the new picture.
TEST_F(X11Clipboard, ATransferUnderWayFinishesWithItsPictureAfterANewOffer) {
    Requestor requestor;
    std::string want, got;
    ASSERT_NO_FATAL_FAILURE(start_transfer(requestor, &want));
    const Picture other = noise(300, 200);
    Parts parts;
    set_picture(other, &parts);
    Atom type = None;
    ASSERT_TRUE(requestor.take(true, &got, &type));
    ASSERT_TRUE(requestor.take_chunks(&got));
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    EXPECT_EQ(x11_clipboard_transfers_under_way(), 0);
    EXPECT_EQ(count_wrong(xclip_png(), other), 0);
}

// Owners that never answer, refuse what they list, give junk or an incremental transfer that is too
// large or never ends: reads end with the read error (or the decoder's for junk) after at most the
// step time-out; an owner whose list is no list of atoms offers no picture.
TEST_F(X11Clipboard, OwnersThatMisbehaveEndInTheReadError) {
    struct Case {
        FaultyOwner::Fault fault;
        int get_rc;
    };
    const Case cases[] = {
        {FaultyOwner::SILENT, ERR_CLIPREAD},       {FaultyOwner::REFUSES, ERR_CLIPREAD},
        {FaultyOwner::JUNK, ERR_LOADPICTURE2},     {FaultyOwner::HUGE_INCR, ERR_CLIPREAD},
        {FaultyOwner::STALLED_INCR, ERR_CLIPREAD}, {FaultyOwner::BAD_TARGETS, 0},
    };
    x11_clipboard_set_step_timeout(400);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        FaultyOwner owner;
        ASSERT_TRUE(owner.start(c.fault));
        int kind = -1, rc = -1;
        read(&kind, &rc);
        EXPECT_EQ(rc, c.get_rc);
        if (c.fault == FaultyOwner::REFUSES) {
            EXPECT_EQ(peek(), QMOS_CLIP_IMAGE);
        }
        if (c.fault == FaultyOwner::BAD_TARGETS) {
            EXPECT_EQ(kind, QMOS_CLIP_EMPTY);
            EXPECT_EQ(peek(), QMOS_CLIP_EMPTY);
        }
    }
}

} // namespace
