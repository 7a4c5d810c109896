// The effect kernels: colour filters, convolution and oil paint, the water ripple and the swirl, and the
// YUV 4:2:0 frame conversion. They follow the kernel rules of kernels.h (no locks, no clipping, caller's
// memory); 32-bit results get a fourth byte of 0 except from oil paint, which copies whole pixels.
#pragma once
#include <cstdint>

// --- colour filters (16-bit pixels through R5G6B5, 32-bit through 0x00RRGGBB) ---

void solarize_pixels32(uint32_t *pixels, int width, int height, int pixels_per_row, int format,
                       int threshold);
void solarize_pixels16(uint16_t *pixels, int width, int height, int pixels_per_row, int format,
                       int threshold);

struct qmGammaJob {
    void *pixels;
    int width, height;
    int pixels_per_row;
    int format;
    int flags; // 1 red, 2 green, 4 blue: the table is there
    const uint8_t *red, *green, *blue;
};
void gamma_pixels32(const qmGammaJob *job);
void gamma_pixels16(const qmGammaJob *job);

// One HSV contrast step on 0..255 channels; direction +1 more, -1 less.
void contrast_pixel(int *r, int *g, int *b, int direction);
void contrast_pixels32(uint32_t *pixels, int width, int height, int pixels_per_row, int format,
                       int direction);
void contrast_pixels16(uint16_t *pixels, int width, int height, int pixels_per_row, int format,
                       int direction);

struct qmModulateJob {
    void *pixels;
    int width, height;
    int pixels_per_row;
    int format;
    int brightness, saturation, hue; // percentages, 100 unchanged
};
void rgb_to_hsl(int r, int g, int b, double *hue, double *saturation, double *lightness);
void modulate_pixel(int *r, int *g, int *b, int hue, int saturation, int brightness);
void modulate_pixels32(const qmModulateJob *job);
void modulate_pixels16(const qmModulateJob *job);

void sepia_pixels32(uint32_t *pixels, int width, int height, int pixels_per_row, int format, int threshold);
void sepia_pixels16(uint16_t *pixels, int width, int height, int pixels_per_row, int format, int threshold);

struct qmLevelsJob {
    void *pixels;
    int width, height;
    int pixels_per_row;
    int64_t black_point, white_point; // pixel counts
    int format;
    int bytes_per_pixel; // 2 or 4; others leave the pixels alone
};
void levels_stretch(const qmLevelsJob *job);

// Index byte 0 gives black, any other white; pens has width bytes per row.
void mono_expand32(uint32_t *pixels, const uint8_t *pens, int width, int height, int pixels_per_row,
                   int format);
void mono_expand16(uint16_t *pixels, const uint8_t *pens, int width, int height, int pixels_per_row);

// --- convolution and oil paint ---

enum : int { CONVOLVE_BLUR = 98, CONVOLVE_EMBOSS = 101, CONVOLVE_EDGE = 103, CONVOLVE_SHARPEN = 115 };

// Asked by the neighbourhood filters after every few million multiply-adds (by the work done, not the
// clock), so that a caller can end a pass that a huge radius makes last for minutes: a nonzero answer
// stops the pass and leaves the pixels as they were before it. The caller keeps what it answered.
struct qmKernelStop {
    int (*stop)(void *data);
    void *data;
};

struct qmConvolveJob {
    void *pixels;
    int width, height;
    int pixels_per_row;
    int format;
    int bytes_per_pixel; // 2 or 4; any other value filters the alpha channel alone
    uint8_t *alpha;      // or null
    int alpha_bpr;
    double radius, sigma;
    int mode;
    const qmKernelStop *stop = nullptr; // or null: never stopped
};
// Odd kernel widths; both are 2 ceil(radius) + 1 for a positive radius, at most QM_MAX_KERNEL_WIDTH.
int gauss_width_1d(double radius, double sigma);
int gauss_width_2d(double radius, double sigma);
constexpr int QM_MAX_KERNEL_WIDTH = 65535;
// Skipped when the scratch memory cannot be had.
void convolve_image(const qmConvolveJob *job);

struct qmOilPaintJob {
    void *pixels;
    int width, height;
    int pixels_per_row;
    int format;
    int reserved;
    double radius;
    const qmKernelStop *stop = nullptr; // or null: never stopped
};
void oil_paint_pixels32(const qmOilPaintJob *job);
void oil_paint_pixels16(const qmOilPaintJob *job);

// --- water ripple and swirl ---

constexpr int QM_TRIG_STEPS = 6300; // sine and cosine of k x 0.001 radians

// floor(sqrt(n)) for n >= 0, -1 below.
int64_t isqrt(int64_t n);

// When on, a pass writes only the target pixels (and plane bits) inside the rectangle (target
// coordinates, cut to the picture) and leaves the rest as it was; what it writes there, and what it reads
// from anywhere in the picture, is as without the window. last_sx and last_sy are then left alone.
struct qmDisplaceWindow {
    int on;
    int x, y, width, height;
};

struct qmRippleJob {
    const void *first;  // pixels (or pens with first_palette); null: a copy of the target
    const void *second; // or null: no cross-blend
    void *target;       // or null: only mask and alpha move
    int first_ppr, second_ppr;
    int second_kind; // 1: second holds pens coloured through second_palette
    int target_ppr;
    int *distances; // width x height
    double *sine;   // QM_TRIG_STEPS
    double wavelength, amplitude, amplitude_step;
    int half_frames;
    int width, height;
    int format;
    int fade;
    const uint8_t *first_alpha;
    int first_alpha_bpr;
    uint8_t *target_alpha;
    int target_alpha_bpr;
    int centre_x, centre_y;
    int cursor;
    int max_radius;
    int last_sx, last_sy;
    double phase;
    const uint8_t *first_mask; // null: a copy of the target mask
    int first_mask_bpr;
    uint8_t *target_mask;
    int target_mask_bpr;
    const uint32_t *first_palette, *second_palette;
    qmDisplaceWindow window;
};

struct qmSwirlJob {
    const void *first;
    const void *second;
    void *target;
    int first_ppr, second_ppr;
    int second_kind;
    int target_ppr;
    double *sine, *cosine; // QM_TRIG_STEPS each
    int format;
    int width, height;
    int fade;
    const uint8_t *first_alpha;
    int first_alpha_bpr;
    uint8_t *target_alpha;
    int target_alpha_bpr;
    const uint8_t *first_mask;
    int first_mask_bpr;
    uint8_t *target_mask;
    int target_mask_bpr;
    const uint32_t *first_palette, *second_palette;
    qmDisplaceWindow window;
};

void ripple_prepare(qmRippleJob *job);
void swirl_prepare(qmSwirlJob *job);
// Ripple frame -1: an image operation with the stored amplitude and phase. The swirl's frame is the
// angle in degrees for an image operation (-359..359), 0..720 for a transition. 0 when a working copy
// could not be allocated (nothing drawn), else 1.
int ripple_pixels32(qmRippleJob *job, int frame);
int ripple_pixels16(qmRippleJob *job, int frame);
int swirl_pixels32(qmSwirlJob *job, int frame);
int swirl_pixels16(qmSwirlJob *job, int frame);

// --- YUV 4:2:0 frames ---

struct qmYuvFrame {
    const uint8_t *const *planes; // Y, U, V
    const int *strides;
    void *output;
    int source_width, source_height;
    int target_width, target_height;
    int output_ppr;
    int format;
    int bytes_per_pixel;
};
// One sample triple as 0x00RRGGBB.
uint32_t yuv_to_rgb(int y, int u, int v);
void yuv420_to_pixels(const qmYuvFrame *frame);
void yuv420_scale_to_pixels(const qmYuvFrame *frame);
