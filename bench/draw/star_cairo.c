/* The vector path benchmark's star drawn COUNT times with cairo onto a 1920 x 1080 ARGB32 surface,
   filled, or stroked 5 wide with round joins: the twin of star_applet.py.
   Usage: star_cairo filled|stroked COUNT */
#include <cairo.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv) {
    if (argc < 3) return 2;
    const int filled = strcmp(argv[1], "filled") == 0, count = atoi(argv[2]);
    cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1920, 1080);
    cairo_t *cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 0.5, 0);
    for (int n = 0; n < count; n++) {
        cairo_new_path(cr);
        for (int i = 0; i < 1000; i++) {
            const double a = 2 * M_PI * i / 1000, r = (i & 1) ? 250 : 530;
            (i ? cairo_line_to : cairo_move_to)(cr, 960 + r * cos(a), 540 + r * sin(a));
        }
        cairo_close_path(cr);
        if (filled) {
            cairo_fill(cr);
        } else {
            cairo_set_line_width(cr, 5);
            cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
            cairo_stroke(cr);
        }
    }
    cairo_surface_flush(surface);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    return 0;
}
