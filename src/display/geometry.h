// The geometry of a display that may be scaled, in one place: the record of its logical size, the scale
// mode in effect, the layer factors, the scaled area and its letterbox margins, and the two mappings
// every path takes — logical picture coordinates to the shown (layer-scaled) images, and the shown
// images to the window frame. Refresh and blits, layer placement and moves, snapshots, effects,
// collisions, resizes and scale-mode switches read them here; nothing else adds a margin or multiplies
// by a scale, and only the writers below set the scaled area and the scale factors.
#pragma once
#include "display/display.h"

enum : int { SCALEMODE_NONE = 0, SCALEMODE_AUTO = 1, SCALEMODE_LAYER = 2 };

struct qmDisplayGeometry {
    int mode;                          // SCALEMODE_ in effect: NONE while there is no scaled area
    int logical_width, logical_height; // the picture the script draws on (the display's size without one)
    int shown_width, shown_height;     // the composed images the window shows (the screen bitmap's size)
    double layer_x, layer_y;           // logical to shown: the layer factors, 1 but under layer scaling
    int frame_width, frame_height;     // the window's inner size
    // where the shown images go in the frame: area_x and area_y are the left and top margins, the right
    // and bottom ones the rest of the frame; the whole shown size at 0, 0 without scaling
    int area_x, area_y, area_width, area_height;
};

qmDisplayGeometry display_geometry(const displayarrayinfo *d);

// --- logical picture to shown images ---

// The display's layer factors (1, 1 unless it scales its layers).
void display_layer_factors(const displayarrayinfo *d, double *sx, double *sy);
// A layer's transform (x' = m0 x + m2 y, y' = m1 x + m3 y) followed by the layer factors: the x row
// times the x factor, the y row times the y factor. in and out may be the same.
void display_shown_matrix(const displayarrayinfo *d, const double in[4], double out[4]);
// A logical coordinate or size on the shown images: times the factor, truncated toward zero, kept within
// the int range.
int geometry_to_shown(double value, double factor);

// --- shown images to the window frame ---
//
// The record's area: the shown images (the screen bitmap) are stretched to area_width x area_height and
// placed at area_x, area_y; the frame around is black. Rectangles of the shown images (refreshes, the
// built-in blit) stay in the screen bitmap's coordinates until the back end places the frame (the
// platform's present, the window snapshot), so that the margin is added once.
//
// Points between the frame and the picture (the pointer, input positions) go through both mappings. A
// point in a margin lies off the images: its coordinate is negative or beyond their size, truncated
// toward zero like every other.

// Along one axis: the shown pixel that pixel k of the area shows, for an area `area` pixels long over
// shown images `shown` pixels long: k x shown / area, truncated (nearest sampling). The window's
// stretch of an auto-scaled display samples the shown images here, so that what a window pixel shows is
// what the frame-to-shown mapping names for it.
int geometry_area_to_shown(int k, int shown, int area);
// A point of the frame on the shown images: less the area's place, scaled from the area's size to the
// shown size.
void geometry_frame_to_shown(const qmDisplayGeometry &g, int frame_x, int frame_y, int *x, int *y);
// A point of the frame on the logical picture: on the shown images, then divided by the layer factors.
void geometry_frame_to_logical(const qmDisplayGeometry &g, int frame_x, int frame_y, int *x, int *y);
// A point of the logical picture in the frame: on the shown images, scaled from the shown size to the
// area's size, plus the area's place.
void geometry_logical_to_frame(const qmDisplayGeometry &g, int x, int y, int *frame_x, int *frame_y);

// --- the writers of the scaled area and the scale factors ---

// The largest size of the content's aspect inside the available area. 0, or 1218 when a content side
// is 0 or below, or 1055 when a side does not fit an int.
int display_fit_aspect(int avail_width, int avail_height, int content_width, int content_height,
                       int *out_width, int *out_height);
// Centring margins of content in the available area; the odd pixel goes right or down.
void display_set_letterbox(displayarrayinfo *d, int avail_width, int avail_height, int content_width,
                           int content_height);
// The scaled area in an available area (the window's inner size): all of it, or, with
// `keepproportions` and a bgpic without transparency, the content's aspect fitted with centring margins.
// 0, or display_fit_aspect's error.
int display_fit_scaled_area(displayarrayinfo *d, int avail_width, int avail_height, int content_width,
                            int content_height);
// No scaled area and no margins: the display is shown unscaled.
void display_clear_scaled_area(displayarrayinfo *d);
// The scale factors of the scaled area over a logical size (1, 1 without a scaled area or size).
void display_set_scale_factors(displayarrayinfo *d, int logical_width, int logical_height);
// The window a scaled area fills with its margins; 0, 0 without a scaled area.
void display_scaled_frame(const displayarrayinfo *d, int *width, int *height);
// The scaled size asked for (scalewidth and scaleheight, a scale factor, a full screen's monitor; 0, 0
// for none): the window into which the next size change fits the scaled area and its margins. The
// margins stay until then.
void display_set_scaled_size(displayarrayinfo *d, int width, int height);

// The scaled area with its margins as one value: kept over a change that may fail and put back, or
// taken over from the copy that display options are parsed into.
struct qmScaledArea {
    int width, height;
    int left, top, right, bottom;
};
qmScaledArea display_scaled_area(const displayarrayinfo *d);
void display_set_scaled_area(displayarrayinfo *d, const qmScaledArea &area);

// Scale factors 1, 1: the picture is shown at its own resolution.
void display_reset_scale_factors(displayarrayinfo *d);

// Keeps a display's scale factors while another picture (an effect's emulated one) is rescaled for the
// display, which sets them for that picture; they are the display picture's again when this goes.
class qmKeptScaleFactors {
  public:
    explicit qmKeptScaleFactors(displayarrayinfo *d) : d_(d), x_(d->scale_x), y_(d->scale_y) {}
    ~qmKeptScaleFactors() { d_->scale_x = x_, d_->scale_y = y_; }
    qmKeptScaleFactors(const qmKeptScaleFactors &) = delete;
    qmKeptScaleFactors &operator=(const qmKeptScaleFactors &) = delete;

  private:
    displayarrayinfo *d_;
    double x_, y_;
};
