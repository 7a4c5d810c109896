// The scene of every fill style, border, shadow and arrow line that the whole-applet shape tests draw,
// and its reference: outlines computed here by the rules of the outline generator, rasterised with
// OpenCV and painted in drawing order, never taken from the player's own output.
#pragma once

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "e2e/captured_applet.h"
#include "e2e/shadow_reference.h"

namespace e2e::shapes {

// The reference canvas: shapes are rasterised with OpenCV from outlines computed here by the rules of
// the outline generator (16.16 vertices, pixel rounding ties to even), then painted in drawing order.
struct Canvas {
    int w, h;
    std::vector<uint32_t> px;
    Canvas(int width, int height) : w(width), h(height), px(size_t(width) * size_t(height), 0) {}
    // Coverage of a closed outline (pixels) placed at (ox, oy): filled, or its outline of the thickness.
    cv::Mat cover(const std::vector<cv::Point2d> &pts, int ox, int oy, bool filled, int thickness = 1) const {
        cv::Mat m = cv::Mat::zeros(h, w, CV_8UC1);
        std::vector<cv::Point> q;
        for (const cv::Point2d &p : pts)
            q.emplace_back(int(std::lrint((p.x + ox) * 65536)), int(std::lrint((p.y + oy) * 65536)));
        const cv::Point *list = q.data();
        const int n = int(q.size());
        if (filled)
            cv::fillPoly(m, &list, &n, 1, cv::Scalar(255), cv::LINE_8, 16);
        else
            cv::polylines(m, &list, &n, 1, true, cv::Scalar(255), thickness, cv::LINE_8, 16);
        return m;
    }
    template <typename F> void paint(const cv::Mat &m, F colour) {
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                if (m.at<uint8_t>(y, x)) px[size_t(y) * size_t(w) + size_t(x)] = colour(x, y);
    }
    // The shadow of a shape whose coverage m lies inside its box, cast by the offset: hard as the renderer
    // draws it without layers, or blurred as the compositor casts a layer's (the default radius and sigma
    // of a layer's shadow, grown around the box, blended in the colour).
    void cast_shadow(const cv::Mat &m, const cv::Rect &box, cv::Point off, uint32_t colour, bool blurred) {
        if (!blurred) {
            cv::Mat moved = cv::Mat::zeros(h, w, CV_8UC1);
            m(cv::Rect(0, 0, w - off.x, h - off.y))
                .copyTo(moved(cv::Rect(off.x, off.y, w - off.x, h - off.y)));
            paint(moved, [colour](int, int) { return colour; });
            return;
        }
        std::vector<uint8_t> cov(size_t(box.width) * size_t(box.height));
        for (int y = 0; y < box.height; y++)
            for (int x = 0; x < box.width; x++)
                cov[size_t(y) * size_t(box.width) + size_t(x)] = m.at<uint8_t>(box.y + y, box.x + x);
        const int r = int(shadow::kLayerRadius);
        shadow::blend_shadow(
            px, w, h,
            shadow::shadow_alpha(cov, box.width, box.height, shadow::kLayerRadius, shadow::kLayerSigma),
            box.x - r + off.x, box.y - r + off.y, colour);
    }
    void rect(int x0, int y0, int rw, int rh, uint32_t c) {
        for (int y = std::max(y0, 0); y < std::min(y0 + rh, h); y++)
            for (int x = std::max(x0, 0); x < std::min(x0 + rw, w); x++)
                px[size_t(y) * size_t(w) + size_t(x)] = c;
    }
};

// A full ellipse of radii rx, ry in its (2 rx + 1) x (2 ry + 1) box: points every step degrees from the
// angle tables (entry i holds the sine and cosine of 360 - i degrees), rounded ties to even, repeated
// points dropped, closed.
inline std::vector<cv::Point2d> ellipse_points(int rx, int ry) {
    const double R = std::nearbyint((std::max(rx, ry) * 65536.0 + 32768) / 65536);
    const int step = R < 3 ? 90 : R < 10 ? 30 : R < 15 ? 18 : 5;
    std::vector<cv::Point2d> out;
    for (int a = 0; a < 360 + step; a += step) {
        const int t = std::min(a, 360);
        const double rad = (360 - t) * 0.017453292519943295;
        const cv::Point2d p(std::nearbyint(rx + rx * std::cos(rad)), std::nearbyint(ry + ry * std::sin(rad)));
        if (out.empty() || out.back() != p) out.push_back(p);
        if (t == 360) break;
    }
    if (out.back() != out.front()) out.push_back(out.front());
    return out;
}

// The linear gradient of two colours over a w x h box at 0 degrees (top to bottom) or 90 (left to right).
inline uint32_t linear_gradient(int x, int y, int w, int h, int angle, uint32_t c0, uint32_t c1) {
    const double dx = angle == 90 ? w : 0, dy = angle == 90 ? 0 : h;
    const double l2 = dx * dx + dy * dy;
    // t is accumulated along the row from its first pixel, one step per pixel
    double acc = (32768 * dx + (y * 65536.0 + 32768) * dy) / l2;
    for (int i = 0; i < x; i++)
        acc += 65536 * dx / l2;
    const int64_t t = int64_t(acc);
    if (t >= 0x10000) return c1;
    const int64_t recip = (0x10000 / 2 + 0x1000000) / 0x10000, wgt = (t * recip) >> 16;
    uint32_t out = 0;
    for (int shift = 0; shift <= 16; shift += 8) {
        const int64_t a = c0 >> shift & 255, b = c1 >> shift & 255;
        out |= uint32_t(((256 - wgt) * a + wgt * b) >> 8) << shift;
    }
    return out;
}

// The filled outline of a thick line with one arrowhead at its end (wings at +-0.3 rad, 3t / sin 0.3
// behind the tip, truncated; the band t either side up to where the line meets the wings).
inline std::vector<cv::Point2d> thick_arrow(double x1, double y1, double x2, double y2, int t) {
    const double a = std::atan2(y2 - y1, x2 - x1), len = 3.0 * t / std::sin(0.3);
    const cv::Point2d w1(std::trunc(x2 - std::cos(a + 0.3) * len), std::trunc(y2 - std::sin(a + 0.3) * len));
    const cv::Point2d w2(std::trunc(x2 - std::cos(a - 0.3) * len), std::trunc(y2 - std::sin(a - 0.3) * len));
    // the line (x1, y1) + s (x2 - x1, y2 - y1) meets the wing segment
    const double rx = x2 - x1, ry = y2 - y1, sx = w2.x - w1.x, sy = w2.y - w1.y;
    const double s = ((w1.x - x1) * sy - (w1.y - y1) * sx) / (rx * sy - ry * sx);
    const cv::Point2d base(x1 + s * rx, y1 + s * ry), start(x1, y1);
    const double bl = std::hypot(base.x - x1, base.y - y1);
    const cv::Point2d n(std::trunc(t * (base.y - y1) / bl), std::trunc(-t * (base.x - x1) / bl));
    return {start + n, base + n, w1, {x2, y2}, w2, base - n, start - n, start + n};
}

// A gradient box in a border, a textured box with a shadow, a polygon, a circle with a shadow, an
// unfilled ellipse, a gradient ellipse, a thick and a thin line with arrowheads.
struct FillStyleScene {
    static constexpr int W = 160, H = 120;
    // a 3 x 2 texture whose every pixel differs
    static constexpr uint32_t tex[2][3] = {{0xFF00FF, 0x00FF00, 0x0080FF}, {0xFFFF00, 0x804000, 0x00FFFF}};

    static std::string texture_png() {
        std::vector<uint32_t> argb;
        for (const auto &row : tex)
            for (uint32_t c : row)
                argb.push_back(0xFF000000u | c);
        return png_rgba(3, 2, argb);
    }

    // The applet's code; the texture brush loads from tex_file.
    static std::string code(const std::string &tex_file) {
        const std::string poly =
            "TABLE_NEW r3, 0, 0\n"
            "INDEX_SET r3, 0, 0\nINDEX_SET r3, 1, 0\nINDEX_SET r3, 2, 30\nINDEX_SET r3, 3, 5\n"
            "INDEX_SET r3, 4, 10\nINDEX_SET r3, 5, 25\n"
            "GLOBAL_GET r0, \"polygon\"\nLOADCONST r1, 100\nLOADCONST r2, 10\nLOADCONST r4, 3\n"
            "LOADCONST r5, 0x00FFFF\nCALL r0, 6, 1\n";
        const std::string thin_arrow =
            "TABLE_NEW r6, 0, 0\nINDEX_SET r6, \"arrowhead\", 1\n"
            "GLOBAL_GET r0, \"line\"\nLOADCONST r1, 90\nLOADCONST r2, 100\n"
            "LOADCONST r3, 150\nLOADCONST r4, 90\nLOADCONST r5, 0x00FF00\nCALL r0, 7, 1\n";
        const std::string arrow =
            "TABLE_NEW r6, 0, 0\nINDEX_SET r6, \"thickness\", 3\n"
            "INDEX_SET r6, \"arrowhead\", 1\n"
            "GLOBAL_GET r0, \"line\"\nLOADCONST r1, 10\nLOADCONST r2, 100\n"
            "LOADCONST r3, 70\nLOADCONST r4, 100\nLOADCONST r5, 0xFFFFFF\nCALL r0, 7, 1\n";
        return
            // a gradient box, left to right, in an opaque border
            qasm_call("setfillstyle", {"2", "1", "0xFF0000", "0x0000FF"}) +
            qasm_call("setformstyle", {"64", "0xFFFFFF", "2"}) + qasm_call("box", {"10", "10", "40", "20"}) +
            qasm_call("setformstyle", {"1"}) +
            // a textured box starting one texel in, with an opaque south-east shadow
            qasm_call("loadbrush", {"2", "\"" + tex_file + "\""}) +
            qasm_call("setfillstyle", {"3", "2", "1", "0"}) +
            qasm_call("setformstyle", {"32", "0x404040", "3", "3"}) +
            qasm_call("box", {"60", "10", "20", "15"}) + qasm_call("setformstyle", {"1"}) +
            // a filled polygon, then a filled circle with a shadow to the south
            qasm_call("setfillstyle", {"1"}) + poly +
            qasm_call("setformstyle", {"32", "0x808080", "2", "4"}) +
            qasm_call("circle", {"10", "50", "12", "0xFFFF00"}) + qasm_call("setformstyle", {"1"}) +
            // an unfilled ellipse, a gradient ellipse from top to bottom
            qasm_call("setfillstyle", {"0"}) + qasm_call("ellipse", {"50", "50", "15", "8", "0xFF8000"}) +
            qasm_call("setfillstyle", {"2", "0", "0x00FF00", "0xFF00FF"}) +
            qasm_call("ellipse", {"90", "50", "15", "10"}) +
            // a thick line with an arrowhead, and a thin one with an arrowhead
            arrow + thin_arrow;
    }

    // With layers on, the compositor blurs each shape's shadow.
    static Canvas reference(bool blurred_shadows = false) {
        Canvas ref(W, H);
        ref.rect(8, 8, 44, 24, 0xFFFFFF);
        ref.rect(10, 10, 40, 20, 0);
        for (int y = 10; y < 30; y++)
            for (int x = 10; x < 50; x++)
                ref.px[size_t(y) * W + size_t(x)] =
                    linear_gradient(x - 10, y - 10, 40, 20, 90, 0xFF0000, 0x0000FF);
        cv::Mat textured = cv::Mat::zeros(H, W, CV_8UC1);
        textured(cv::Rect(60, 10, 20, 15)) = 255;
        ref.cast_shadow(textured, {60, 10, 20, 15}, {3, 3}, 0x404040, blurred_shadows);
        for (int y = 10; y < 25; y++)
            for (int x = 60; x < 80; x++)
                ref.px[size_t(y) * W + size_t(x)] = tex[(y - 10) % 2][(x - 60 + 1) % 3];
        ref.paint(ref.cover({{0, 0}, {30, 5}, {10, 25}, {0, 0}}, 100, 10, true),
                  [](int, int) { return 0x00FFFFu; });
        const auto circle = ellipse_points(12, 12);
        const cv::Mat disc = ref.cover(circle, 10, 50, true);
        ref.cast_shadow(disc, {10, 50, 25, 25}, {0, 2}, 0x808080, blurred_shadows);
        ref.paint(disc, [](int, int) { return 0xFFFF00u; });
        ref.paint(ref.cover(ellipse_points(15, 8), 50, 50, false), [](int, int) { return 0xFF8000u; });
        ref.paint(ref.cover(ellipse_points(15, 10), 90, 50, true), [](int x, int y) {
            return linear_gradient(x - 90, y - 50, 31, 21, 0, 0x00FF00, 0xFF00FF);
        });
        ref.paint(ref.cover(thick_arrow(10, 100, 70, 100, 3), 0, 0, true),
                  [](int, int) { return 0xFFFFFFu; });
        cv::Mat m = cv::Mat::zeros(H, W, CV_8UC1);
        cv::line(m, {90, 100}, {150, 90}, cv::Scalar(255), 1, cv::LINE_8);
        const double a = std::atan2(90 - 100, 150 - 90), len = 3 / std::sin(0.25);
        const cv::Point2d w1(std::trunc(150 - std::cos(a + 0.25) * len),
                             std::trunc(90 - std::sin(a + 0.25) * len));
        const cv::Point2d w2(std::trunc(150 - std::cos(a - 0.25) * len),
                             std::trunc(90 - std::sin(a - 0.25) * len));
        m |= ref.cover({{150, 90}, w1, w2, {150, 90}}, 0, 0, true);
        ref.paint(m, [](int, int) { return 0x00FF00u; });
        return ref;
    }
};

// A fixture base that runs the scene in a captured applet.
class FillStyleApplet : protected CapturedApplet {
  protected:
    // The scene's one window; empty after a reported failure.
    std::vector<Window> run_fill_style_scene() {
        put("tex.png", FillStyleScene::texture_png());
        const test_util::Outcome r =
            run(FillStyleScene::code(path("tex.png")), FillStyleScene::W, FillStyleScene::H);
        EXPECT_EQ(r.status, 0) << r;
        std::vector<Window> w = windows();
        EXPECT_EQ(w.size(), 1u);
        if (r.status != 0 || w.size() != 1) return {};
        return w;
    }
};

// The window's pixels against the canvas: the number of differing pixels, the first few reported.
inline int count_off_reference(const Window &w, const Canvas &ref, const char *what) {
    int wrong = 0;
    for (int y = 0; y < ref.h; y++)
        for (int x = 0; x < ref.w; x++) {
            const uint32_t want = ref.px[size_t(y) * size_t(ref.w) + size_t(x)];
            if (w.at(x, y) != want && wrong++ < 10)
                ADD_FAILURE() << what << x << ", " << y << ": " << std::hex << w.at(x, y) << " instead of "
                              << want;
        }
    return wrong;
}

} // namespace e2e::shapes
