// What each frame of the slide, card, split, quad rectangles, up-and-down, swiss, puzzle, diagonal and
// spiral effects draws, listed from the effects' rules as pieces (new image, old picture, colour fill),
// and a canvas that applies them to the old picture for comparison with recorded frames.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fx_frames.h"

namespace slref {

enum class Op { New, Old, Fill };

// Piece (sx, sy, w, h) of a picture drawn at (dx, dy) of the area; a fill of (dx, dy, w, h).
struct Piece {
    Op op;
    int64_t sx, sy, dx, dy, w, h;
    uint32_t colour = 0;
};
using Frame = std::vector<Piece>;

inline Piece fresh(int64_t x, int64_t y, int64_t w, int64_t h) {
    return {Op::New, x, y, x, y, w, h};
}

inline int step_size(int speed, int size, int normal, int fast, int slow) {
    const int s = speed == -1 ? size / normal : speed == -2 ? size / fast : speed == -3 ? size / slow : speed;
    return s < 1 ? 1 : s;
}
inline int count(int64_t d, int64_t s, bool exact) {
    return d <= 0 ? 1 : int((d + s - 1) / s + (exact ? 0 : 1));
}

// ---- the effects' frames ----

inline std::vector<Frame> slide(int id, int speed, int W, int H, uint32_t colour) {
    const bool horizontal = id == 101 || id == 102;
    const int64_t S = horizontal ? W : H, s = std::clamp(step_size(speed, int(S), 60, 30, 120), 1, 30);
    std::vector<Frame> out;
    int64_t P = s, lx = 0, ly = 0;
    for (bool done = false; !done; P += s) {
        Frame f;
        done = P >= 2 * S;
        if (done) P = 2 * S;
        const int64_t back = P <= S ? P : 2 * S - P;
        int64_t dx = 0, dy = 0, vw = W, vh = H;
        if (id == 101) dx = back, vw = W - dx;
        if (id == 102) dx = -back, vw = P <= W ? W - P : W;
        if (id == 103) dy = back, vh = H - dy;
        if (id == 104) dy = -back, vh = P <= H ? H - P : H;
        if (done) {
            f.push_back(fresh(0, 0, W, H));
        } else if (P <= S) {
            if (id == 101) f.push_back({Op::Fill, 0, 0, lx, ly, s, H, colour});
            if (id == 102) f.push_back({Op::Fill, 0, 0, W - P, 0, s, H, colour});
            if (id == 103) f.push_back({Op::Fill, 0, 0, lx, ly, W, s, colour});
            if (id == 104) f.push_back({Op::Fill, 0, 0, 0, H - P, W, s, colour});
            if (vw > 0 && vh > 0) f.push_back({Op::Old, 0, 0, dx, dy, W, H});
        } else {
            // the frame after the old picture's last: its last place takes the colour
            if (P - s <= S) {
                if (id == 101) f.push_back({Op::Fill, 0, 0, lx, 0, W - lx, H, colour});
                if (id == 102) f.push_back({Op::Fill, 0, 0, 0, 0, W + lx, H, colour});
                if (id == 103) f.push_back({Op::Fill, 0, 0, 0, ly, W, H - ly, colour});
                if (id == 104) f.push_back({Op::Fill, 0, 0, 0, 0, W, H + ly, colour});
            }
            if (vw > 0 && vh > 0) f.push_back({Op::New, 0, 0, dx, dy, W, H});
        }
        lx = dx, ly = dy;
        out.push_back(f);
    }
    return out;
}

inline std::vector<Frame> card(int id, int speed, int W, int H) {
    const int64_t s = std::clamp(step_size(speed, std::max(W, H), 60, 30, 120), 1, 30);
    std::vector<Frame> out;
    for (int64_t P = s;; P += s) {
        const bool done = P >= H;
        if (done) P = H;
        const bool first = P < H / 2;
        const int64_t B = first ? P : H - P;
        if (id == 111)
            out.push_back(
                first ? Frame{{Op::New, 0, B, 0, 0, W, B}, {Op::Old, 0, 0, 0, B, W, H - B}}
                      : Frame{{Op::New, 0, B, 0, 0, W, H - B}, {Op::Old, 0, H - 2 * B, 0, H - B, W, B}});
        else
            out.push_back(
                first ? Frame{{Op::Old, 0, B, 0, 0, W, H - B}, {Op::New, 0, H - 2 * B, 0, H - B, W, B}}
                      : Frame{{Op::Old, 0, B, 0, 0, W, B}, {Op::New, 0, 0, 0, B, W, H - B}});
        if (done) return out;
    }
}

inline std::vector<Frame> updown(int speed, int W, int H) {
    const int64_t s = std::clamp(step_size(speed, std::max(W, H), 60, 30, 120), 1, 30), cw = W / 8 + 1;
    const auto col = [&](int64_t c, int64_t row) { return fresh(c * cw, row, cw, s + 2); };
    std::vector<Frame> out;
    int64_t last = 0;
    for (int64_t P = 0;; P += s) {
        Frame f;
        int64_t down = 0, up = 1;
        bool done = false;
        if (P >= H) {
            const int64_t r = P / H;
            if (r != last) f.push_back(col(0, P % H)), f.push_back(col(1, 0));
            if (r >= 4) {
                f.push_back(fresh(0, 0, W, H));
                done = true;
            } else {
                down = r == 1 ? 3 : r == 2 ? 4 : 7;
                up = r == 1 ? 2 : r == 2 ? 5 : 6;
                if (r != last) f.push_back(col(down, 0)), f.push_back(col(up, H - s - 1));
                last = r;
            }
        }
        const int64_t t = P % H;
        f.push_back(col(down, t));
        f.push_back(col(up, std::max<int64_t>(H - t - s, 1) - 1));
        out.push_back(f);
        if (done) return out;
    }
}

inline std::vector<Frame> split(int id, int speed, int W, int H) {
    const int64_t side = id == 108 ? W : H, Q = side / 4;
    const int64_t s = std::clamp(step_size(speed, std::max(W, H), 120, 60, 240), 1, 30);
    std::vector<Frame> out;
    int64_t A = Q + s, B = Q - s;
    for (;;) {
        A -= s, B += s;
        const bool done = A <= 0;
        if (done) A = 0;
        Frame f;
        for (int64_t off : {int64_t(0), side / 2 + side % 2})
            for (int64_t edge : {A, B})
                f.push_back(id == 108 ? fresh(edge + off, 0, s, H) : fresh(0, edge + off, W, s));
        B = std::min(B, side / 2);
        if (done) f.push_back(fresh(0, 0, W, H));
        out.push_back(f);
        if (done) return out;
    }
}

inline std::vector<Frame> quadrect(int speed, int W, int H) {
    const int64_t M = std::max(W, H), m = std::min(W, H), hw = W / 2, hh = H / 2;
    const int64_t s = std::clamp(step_size(speed, int(M), 120, 60, 240), 1, 30);
    std::vector<Frame> out;
    int64_t acc = 0, base = 0, pw = 0, ph = 0;
    bool second = false;
    for (;;) {
        acc += s;
        const int64_t u = acc - base,
                      f = std::max<int64_t>(1, int64_t(double(m) / double(M) * double(u) + 1));
        const int64_t wide = W >= H ? u : f, cw = std::min(hw, wide), ch = wide >= hw ? hh : (W < H ? u : f);
        const int64_t a = (cw - pw) / 2 + 1, b = (ch - ph) / 2 + 1;
        Frame fr;
        const auto quad = [&](int64_t F, int64_t G) {
            for (const Piece &p : {fresh(F, G, a, ch), fresh(F + a, G, pw, b), fresh(F + cw - a, G, a, ch),
                                   fresh(F + a, G + ch - b, pw, b)})
                fr.push_back(p);
        };
        const int64_t F = (hw - cw) / 2 + (second ? hw : 0), G = (hh - ch) / 2;
        quad(F, G);
        quad(second ? F - hw - W % 2 : F + hw + W % 2, G + hh + H % 2);
        bool done = false;
        if (acc >= M / 2 && !second)
            base = acc, second = true, pw = ph = 0;
        else if (acc < M)
            pw = cw, ph = ch;
        else
            done = true, fr.push_back(fresh(0, 0, W, H));
        out.push_back(fr);
        if (done) return out;
    }
}

inline std::vector<Frame> swiss(int speed, int W, int H) {
    const int64_t M = std::max(W, H), m = std::min(W, H);
    const int64_t s = std::clamp(step_size(speed, int(M), 120, 60, 240), 1, 30);
    std::vector<Frame> out;
    int64_t pv = 0, pu = 0;
    for (int64_t acc = s;; acc += s) {
        const int64_t f = std::max<int64_t>(1, int64_t(double(m) / double(M) * double(acc) + 1));
        const int64_t u = W < H ? acc : f, v = W >= H ? acc : f;
        if (acc >= M / 2) {
            out.push_back({fresh(0, 0, W, H)});
            return out;
        }
        out.push_back({fresh(pv, 0, v - pv, u), fresh(0, pu, v, u - pu), fresh(0, H - u, v, u - pu),
                       fresh(pv, H - pu, v - pv, pu), fresh(W - v, H - u, v, u - pu),
                       fresh(W - v, H - pu, v - pv, pu), fresh(W - v, 0, v - pv, u),
                       fresh(W - v, pu, v, u - pu)});
        pv = v, pu = u;
    }
}

// The puzzle's order by the rule as written: from floor(n x) down to the first free piece, else up from
// floor(n x) + 1; pieces are tried one by one.
inline std::vector<int> literal_puzzle_order(int n) {
    std::vector<int> order(size_t(n), -1);
    std::vector<char> taken(size_t(n), 0);
    for (int i = 0; i < n; ++i) {
        const int first = int(double(n) * drand48());
        int j = first, dir = -1;
        while (taken[size_t(j)]) {
            if (j == 0 && dir < 0)
                dir = 1, j = first + 1;
            else
                j += dir;
        }
        taken[size_t(j)] = 1;
        order[size_t(i)] = j;
    }
    return order;
}

// The puzzle's frames for the order drand48 gives after srand48(seed).
inline std::vector<Frame> puzzle(int speed, int W, int H, long seed) {
    const int ps = std::max(5, step_size(speed, W, 20, 10, 30)), cols = W / ps + 1, rows = H / ps + 1;
    srand48(seed);
    std::vector<Frame> out;
    for (int k : literal_puzzle_order(cols * rows))
        out.push_back({fresh(int64_t(k % cols) * ps, int64_t(k / cols) * ps, ps, ps)});
    return out;
}

inline std::vector<Frame> diagonal(int speed, int W, int H) {
    int64_t s = step_size(speed, W, 60, 20, 130);
    if (s > W / 4) s = 1;
    std::vector<Frame> out;
    int64_t k = 0;
    for (int64_t P = s;; P += s) {
        const bool done = P >= int64_t(W) + H;
        if (done) P = int64_t(W) + H;
        k = std::min(k + 1, H / s + 1);
        Frame f;
        for (int64_t i = 0; i < k; ++i)
            f.push_back(fresh(P - (i + 1) * s, i * s, s, s));
        out.push_back(f);
        if (done) return out;
    }
}

inline int spiral_step_size(int speed) {
    return speed == -1 ? 10 : speed == -2 ? 15 : speed == -3 ? 5 : std::clamp(speed, 1, 30);
}

inline std::vector<Frame> spiral(int speed, int W, int H) {
    const int64_t s = spiral_step_size(speed), G = W / 7 + 1, R = H / 6 + 1;
    // per segment: column?, fixed coordinate, start, end, ascending?
    struct Seg {
        bool column;
        int64_t fixed, start, end;
        bool up;
    };
    const Seg segs[12] = {{true, W - G, 0, H - 1, true},
                          {false, H - R, W - G - s, 0, false},
                          {true, 0, H - R - s, 0, false},
                          {false, 0, G, W - G, true},
                          {true, W - 2 * G, R, H - R, true},
                          {false, H - 2 * R, W - 2 * G - s, G, false},
                          {true, G, H - 2 * R - s, R, false},
                          {false, R, 2 * G, W - 2 * G, true},
                          {true, W - 3 * G, 2 * R, H - 2 * R, true},
                          {false, 3 * R, W - 3 * G - s, 2 * G, false},
                          {true, 2 * G, 3 * R - s, 2 * R, false},
                          {false, 2 * R, 3 * G, W - 3 * G, true}};
    std::vector<Frame> out;
    for (int g = 0; g < 12; ++g) {
        const Seg &seg = segs[g];
        for (int64_t p = seg.start;;) {
            out.push_back({seg.column ? fresh(seg.fixed, p, G, s) : fresh(p, seg.fixed, s, R)});
            if (p == seg.end) break;
            p = seg.up ? std::min(p + s, seg.end) : std::max(p - s, seg.end);
        }
    }
    return out;
}

// ---- the canvas ----

// The area as a run shows it: starts as the old picture (a show) or the new image (a hide), takes the
// frames' pieces in order. In a hide new-image pieces uncover what lies behind the layer; `opaque_hide`:
// the layer has no transparency to take away, so they leave it as it is.
struct Canvas {
    int w, h, ox, oy;
    bool hide, opaque_hide;
    std::vector<uint32_t> px;
    Canvas(int w_, int h_, int ox_, int oy_, bool hide_ = false, bool opaque_hide_ = false)
        : w(w_), h(h_), ox(ox_), oy(oy_), hide(hide_), opaque_hide(opaque_hide_),
          px(size_t(w_) * size_t(h_)) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                px[size_t(y * w + x)] = hide ? fxf::new_px(x, y) : behind(x, y);
    }
    uint32_t behind(int x, int y) const { return fxf::old_px(ox + x, oy + y); }
    void apply(const Piece &p) {
        for (int64_t j = 0; j < p.h; ++j)
            for (int64_t i = 0; i < p.w; ++i) {
                const int64_t sx = p.sx + i, sy = p.sy + j, dx = p.dx + i, dy = p.dy + j;
                if (dx < 0 || dy < 0 || dx >= w || dy >= h) continue;
                if (p.op != Op::Fill && (sx < 0 || sy < 0 || sx >= w || sy >= h)) continue;
                uint32_t &c = px[size_t(dy * w + dx)];
                if (p.op == Op::Fill)
                    c = p.colour;
                else if (p.op == Op::Old)
                    c = behind(int(sx), int(sy));
                else if (!hide)
                    c = fxf::new_px(int(sx), int(sy));
                else if (!opaque_hide)
                    c = behind(int(dx), int(dy));
            }
    }
};

// The area after each frame.
inline std::vector<std::vector<uint32_t>> replay(const std::vector<Frame> &frames, Canvas c) {
    std::vector<std::vector<uint32_t>> out;
    for (const Frame &f : frames) {
        for (const Piece &p : f)
            c.apply(p);
        out.push_back(c.px);
    }
    return out;
}

} // namespace slref

// The recorder with what these effects need beyond it: slide and card are not for objects, so they run
// as picture transitions (display mode, area at the display's origin) and as layer shows on an emulated
// picture (real-time layer mode); and the comparison with the reference above.
class SlideFxFrames : public FxFrames {
  protected:
    void SetUp() override {
        FxFrames::SetUp();
        ASSERT_EQ(open_bgpic_library(e.state()), 0);
        ASSERT_TRUE(call("CreateBGPic", {qmh::N(9), qmh::N(100), qmh::N(100), qmh::N(0)}).ok());
    }
    void TearDown() override {
        d->bgpic = &pic;
        bgpics_free_all(e.state());
        FxFrames::TearDown();
    }

    // DisplayTransitionFX to a 100 x 100 picture of the new image over the old picture.
    fxf::Frames run_picture(int id, int speed, int parameter = 0) {
        fxf::Frames f;
        f.width = f.height = 100;
        ox = oy = 0;
        d->bgpic = &pic;
        d->layers_on = 0;
        reset_picture();
        EXPECT_TRUE(call("CreateBGPic", {qmh::N(2), qmh::N(100), qmh::N(100), qmh::N(0)}).ok());
        qmBGPic *p = nullptr;
        const qmidinfo pid = {2, nullptr};
        EXPECT_EQ(find_bgpic(e.state(), &pid, &p, 0), 0);
        for (qmBitmap *bm : {p->shown.bitmap, p->logical.bitmap, p->loaded.bitmap})
            if (bm) fill_new(bm, 100, 100);
        recording = &f;
        pumps = 0;
        static SlideFxFrames *self;
        self = this;
        event_builtin_handle = [](qmVmState *, int, int *code) {
            *code = 0;
            if (self->pumps++ > 0) self->capture();
            return 0;
        };
        const qmh::Result r = command("DisplayTransitionFX", {"2"},
                                      {{"type", std::to_string(id)},
                                       {"speed", std::to_string(speed)},
                                       {"parameter", std::to_string(parameter)}});
        EXPECT_TRUE(r.ok()) << "effect " << id << ": " << r;
        capture(); // the last frame (the engine then shows the new picture whole, as it is already)
        recording = nullptr;
        event_builtin_handle = fxt::pump_hook;
        d->bgpic = &pic;
        return f;
    }

    // ShowLayerFX of layer 1 on the emulated picture 9, stepped frame by frame; with `jump` >= 0 the area
    // after `ahead` frames and then a jump to frame `jump` instead (one recorded frame).
    fxf::Frames run_emulated(int id, int speed, int w, int h, int parameter = 0, int jump = -1,
                             int ahead = 0) {
        fxf::Frames f;
        f.width = w, f.height = h;
        ox = 5, oy = 7;
        qmLayer *l = new_layer(w, h, false);
        const qmh::Result r = command("ShowLayerFX", {"1"},
                                      {{"type", std::to_string(id)},
                                       {"speed", std::to_string(speed)},
                                       {"parameter", std::to_string(parameter)},
                                       {"async", "1"},
                                       {"bgpicemu", "1"},
                                       {"bgpic", "9"}});
        EXPECT_TRUE(r.ok()) << "effect " << id << ": " << r;
        recording = &f;
        if (jump >= 0) {
            for (int i = 0; i < ahead; ++i) {
                qmAsyncDraw *n = last_node();
                if (n && !n->finished) {
                    EXPECT_EQ(asyncdraw_step(e.state(), n, 0), 0);
                }
            }
            if (qmAsyncDraw *n = last_node()) {
                int frame = jump;
                EXPECT_EQ(n->query(ADQ_JUMP, &frame, n->user_data), 0);
            }
            record_jumped(l);
        }
        if (jump < 0 && r.ok()) step_recorded(id);
        recording = nullptr;
        asyncdraw_free_all(e.state());
        layers_free_all(nullptr, &pic, 0, 0);
        return f;
    }

    // The recorded frames are the reference's, as many and equal at the chosen frames.
    void expect_reference(const fxf::Frames &f, const std::vector<slref::Frame> &frames, bool hide,
                          const std::string &what, bool opaque_hide = false) {
        const auto ref = slref::replay(frames, slref::Canvas(f.width, f.height, ox, oy, hide, opaque_hide));
        EXPECT_EQ(f.count(), int(ref.size())) << what;
        if (f.count() != int(ref.size())) return;
        expect_frames(
            f, [&](int frame, int x, int y) { return ref[size_t(frame - 1)][size_t(y * f.width + x)]; },
            what);
    }

    // Any speed on areas from 1 x 1 ends with the whole new image, and nothing outside the area changes.
    void expect_finishes_inside(int id, bool emulated = false) {
        for (const auto &[w, h] :
             {std::pair{1, 1}, std::pair{1, 9}, std::pair{9, 1}, std::pair{2, 3}, std::pair{8, 6}})
            for (int speed : {0, -1, -2, -3, -5, 1, 1000000, INT32_MAX}) {
                const std::string what = std::to_string(id) + " " + std::to_string(w) + "x" +
                                         std::to_string(h) + " speed " + std::to_string(speed);
                const fxf::Frames f = emulated ? run_emulated(id, speed, w, h) : run_display(id, speed, w, h);
                ASSERT_GT(f.count(), 0) << what;
                int wrong = 0;
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x)
                        wrong += f.at(f.count(), x, y) != fxf::new_px(x, y);
                // the ring around the area keeps the old picture
                for (int y = oy - 1; y <= oy + h; ++y)
                    for (int x = ox - 1; x <= ox + w; ++x)
                        if (x < ox || y < oy || x >= ox + w || y >= oy + h)
                            wrong += shown(x, y) != fxf::old_px(x, y);
                EXPECT_EQ(wrong, 0) << what;
            }
    }

    using Reference = std::function<std::vector<slref::Frame>(int speed, int w, int h)>;

    // An effect for objects in display mode and shown and hidden in real-time layer mode, on areas wider
    // and taller than high, at the three named speeds, 1 and one above the area.
    void expect_every_mode(int id, const Reference &ref, long seed = 0) {
        for (const auto &[w, h] : {std::pair{37, 23}, std::pair{23, 37}})
            for (int speed : {-1, -2, -3, 1, std::max(w, h) + 1}) {
                const std::string what = std::to_string(id) + " " + std::to_string(w) + "x" +
                                         std::to_string(h) + " speed " + std::to_string(speed);
                ox = 5, oy = 7;
                // the run first: the reference may draw from the same seed
                srand48(seed);
                const fxf::Frames shown = run_display(id, speed, w, h);
                expect_reference(shown, ref(speed, w, h), false, what + " display");
                for (bool hide : {false, true}) {
                    srand48(seed);
                    const fxf::Frames layer = run_layer(id, speed, w, h, hide);
                    expect_reference(layer, ref(speed, w, h), hide, what + (hide ? " hidden" : " shown"));
                }
            }
    }
};
