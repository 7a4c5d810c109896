// The gradient description shared by displays, declared objects, pictures and the draw state, and its
// renderer: linear, radial and conical colour gradients over up to 64 colour stops, written into a
// rectangle of 16-bit or 32-bit pixels.
#pragma once
#include <cstdint>

enum : int { GRADIENT_LINEAR = 2, GRADIENT_RADIAL = 3, GRADIENT_CONICAL = 4 };
constexpr int GRADIENT_STOP_MAX = 64;

struct qmgradientcolorinfo {
    uint32_t color;  // 0x00RRGGBB
    double position; // 0..1
};

struct qmgradientinfo {
    int style;
    uint32_t start_color;
    uint32_t end_color;
    int stop_count; // 0: start and end colour (and balance for conical)
    int angle;      // degrees
    qmgradientcolorinfo stops[GRADIENT_STOP_MAX];
    double center_x, center_y; // fractions of width and height
    double balance;
    double border;
};

struct qmGradientJob {
    void *pixels;
    int bytes_per_pixel; // 2 or 4; others draw nothing
    int format;
    int x, y;
    int width, height;
    int pixels_per_row;
    const qmgradientinfo *gradient;
};

void make_gradient(const qmGradientJob *job);

// Style LINEAR, centre and balance 0.5, border 0; unless keep, stop count and angle 0. Colours stay.
void gradient_init(qmgradientinfo *g, int keep);

// The colour lookup state kept across the pixels of a row; positions are 16.16.
struct qmGradientStop {
    int position;
    uint16_t red, green, blue; // c * 257
};
struct qmGradientSegment {
    uint32_t start_green, start_rb; // rb: 0x00RR00BB
    uint32_t end_green, end_rb;
    int64_t start, end;
    int64_t recip;
    const qmGradientStop *stops;
    int count;
    int reflect;
    int stale;
};
void gradient_find_segment(qmGradientSegment *seg, int t);
