// The fixture of the X11 clipboard tests: a private X server (Xvfb) with SDL's X11 driver and the
// platform layer started on it, xclip as the other program, and small Xlib programs of the test's own that
// misbehave on purpose as owners (silent, refusing, junk, stalled transfers) or requestors (one window and
// one property for everything, as some programs have).
#pragma once
#include <gtest/gtest.h>

#include <SDL.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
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

inline uint32_t stripes(int x, int y) {
    return (uint32_t(x) * 29u & 0xFFu) << 16 | (uint32_t(y) * 43u & 0xFFu) << 8 |
           (uint32_t(x + y) * 7u & 0xFFu);
}

// Noise that no compression shrinks, with alpha from 1 to 255.
inline Picture noise(int width, int height) {
    return {width, height, test_util::noise_argb(width, height, 12345), true};
}

// How many pixels of got differ from want: colours where want shows them, alpha where want has it.
inline int count_wrong(const Picture &got, const Picture &want) {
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
inline std::string bmp24(const Picture &p) {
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

inline void fill_plane(qmBitmap *plane, int width, int height, bool bits, uint8_t (*value)(int, int)) {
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
inline Picture take_read(qmos_clipdata *d) {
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

// Another program on the selection, with a flaw for each case: it lists image/png and then gives
// nothing, junk, or an incremental transfer it never finishes, or it never answers at all, or it lists
// text and never gives it.
class FaultyOwner {
  public:
    enum Fault { SILENT, REFUSES, JUNK, HUGE_INCR, STALLED_INCR, BAD_TARGETS, SILENT_TEXT };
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
        utf8_ = XInternAtom(display_, "UTF8_STRING", False);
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
    Window window() const { return window_; }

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
        if (fault_ == SILENT || (fault_ == SILENT_TEXT && r.target != targets_)) return;
        XEvent reply{};
        reply.xselection = {SelectionNotify, 0,        True, display_, r.requestor,
                            r.selection,     r.target, None, r.time};
        if (r.target == targets_) {
            if (fault_ == BAD_TARGETS) {
                XChangeProperty(display_, r.requestor, r.property, XA_ATOM, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char *>("image/png"), 9);
            } else {
                const long list[] = {long(targets_), fault_ == SILENT_TEXT ? long(utf8_) : long(png_)};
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
    Atom clipboard_ = 0, targets_ = 0, png_ = 0, incr_ = 0, utf8_ = 0;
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
    // Asks for the target into the property that many times at once, without waiting for an answer.
    void ask(const char *target, int times) {
        const Atom t = XInternAtom(display_, target, False);
        for (int i = 0; i < times; i++)
            XConvertSelection(display_, XInternAtom(display_, "CLIPBOARD", False), t, property_, window_,
                              CurrentTime);
        XFlush(display_);
    }
    // The answers (SelectionNotify events) that come, up to want, in at most 10 s; *named counts those
    // that name the property.
    int answers(int want, int *named) {
        int got = 0;
        *named = 0;
        XEvent ev{};
        while (got < want && next_event(SelectionNotify, &ev)) {
            got++;
            *named += ev.xselection.property == property_;
        }
        return got;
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
    // The names of the targets the owner lists, joined by blanks; empty when it does not answer.
    std::string targets() {
        std::string bytes, names;
        Atom type = None;
        if (!convert("TARGETS") || !take(true, &bytes, &type)) return names;
        for (size_t i = 0; i + sizeof(long) <= bytes.size(); i += sizeof(long)) {
            long atom = 0;
            std::memcpy(&atom, bytes.data() + i, sizeof atom);
            char *name = XGetAtomName(display_, Atom(atom));
            names += std::string(names.empty() ? "" : " ") + (name ? name : "?");
            if (name) XFree(name);
        }
        return names;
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
        // a bound only for one that never comes
        const Clock::time_point end = Clock::now() + std::chrono::seconds(60);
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

class X11ClipboardTest : public ::testing::Test, protected test_util::TempDir {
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
        x_ = XOpenDisplay(nullptr);
        ASSERT_NE(x_, nullptr);
        clipboard_ = XInternAtom(x_, "CLIPBOARD", False);
    }
    void TearDown() override {
        x11_clipboard_hold_owner(false);
        if (x_) XCloseDisplay(x_);
        x_ = nullptr;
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
        int rc = -1;
        ASSERT_NO_FATAL_FAILURE(write_picture(p, parts, &rc));
        ASSERT_EQ(rc, 0);
    }
    // The same, with the result of the write in *rc.
    void write_picture(const Picture &p, Parts *parts, int *rc) {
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
        *rc = qmos_set_clipboard(QMOS_CLIP_IMAGE, &d);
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
    int set_text(const char *text) {
        qmos_clipdata d{};
        d.text = const_cast<char *>(text);
        return qmos_set_clipboard(QMOS_CLIP_TEXT, &d);
    }
    // The text a read gives ("" for none), with its kind and result.
    std::string read_text(int *kind, int *rc) {
        qmos_clipdata d{};
        *rc = qmos_get_clipboard(nullptr, &d, kind);
        if (*kind == QMOS_CLIP_IMAGE) qmos_free_clipboard_image(&d);
        std::string text = d.text ? d.text : "";
        qmos_free(d.text);
        return text;
    }
    // The window that owns the selection now, as the server says.
    Window selection_owner() {
        const Window w = XGetSelectionOwner(x_, clipboard_);
        return w;
    }

    test_util::Xvfb server_;
    test_util::XclipOffer offer_;
    std::string saved_driver_;
    Display *x_ = nullptr; // the test's own connection, for what it checks on the server
    Atom clipboard_ = 0;
};

} // namespace
