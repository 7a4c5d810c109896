// The draw library's shape and style commands: thin wrappers that read the two argument forms and
// the draw options and call the shape renderer; the command and constant tables and the opener.
#include "libs/draw/draw_commands.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>

#include "draw/draw_image.h"
#include "draw/draw_options.h"
#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "libs/bgpic/gradient_args.h"
#include "libs/system/errorfuncs.h"
#include "os/qmos.h"
#include "runtime/command.h"
#include "shapes/outlines.h"
#include "shapes/renderer.h"

namespace {

// Turns the script's shape and style calls into work for the shape renderer. A shape command reads
// its numbers, checks the position, lets read_tail sort the optional arguments, takes its own keys
// from them, and has shape_options build the geometry before it draws. Drawing goes to a render
// function or, for shapes other than lines, to the path hook when one is set. The style commands
// draw nothing: they change the shared draw_state, which the render calls receive, and the Get
// commands report it. open_draw_library must run first, since it resets that state and builds the
// tables.
int to_int(double v) {
    return number_to_int32(v);
}

// A shape command's position from its numbers: 0, or 1055 for a number that names no position (NaN,
// an infinity). The numbers are read first, so that argument errors come before it.
int position(double x, double y, int *out_x, int *out_y) {
    // When x is refused, y is not looked at and out_y stays unset, so callers return on a nonzero
    // result before using either.
    return shape_position(x, out_x) && shape_position(y, out_y) ? 0 : ERR_WRONGUSAGE;
}

// The optional part of a shape command from index first on: the colour, the options table, or the
// older positional values that follow the colour.
struct Tail {
    // Stays 0, black, when the colour is left out or the table comes in its place.
    uint32_t colour = 0;
    int options = 0; // stack index of the options table, 0 for none
    // How many entries of values are filled, 0 to 2; while reading it is also the next free slot.
    int positional = 0;
    // What a slot means is up to the command: slot 0 is Box's corner radius, Arc's direction and
    // Line's thickness, with the rotation in slot 1, while Ellipse and Polygon have the rotation
    // in slot 0.
    double values[2] = {0, 0};
};

// Tells the forms apart by the type at first and first + 1. For Box, first is 5: a table at 5 is
// the options, otherwise 5 is the colour, and 6 is either the table or the first of two plain
// numbers. Not more than one of options and positional is nonzero afterwards, so callers test them
// with else if.
Tail read_tail(qmVmState *L, int first) {
    Tail t;
    const int top = vm_get_top(L);
    if (top < first) return t;
    if (vm_type(L, first) == QM_TTABLE) {
        t.options = first;
        return t;
    }
    // The number passes through a signed integer and is then taken as unsigned, so the bits of the
    // top byte survive: -1 becomes 0xFFFFFFFF.
    t.colour = uint32_t(to_int(arg_opt_number(L, first, 0)));
    if (top < first + 1) return t;
    if (vm_type(L, first + 1) == QM_TTABLE) {
        // A table behind the colour counts only as the last argument; with more behind it the
        // options stay unset and nothing further is read.
        if (top == first + 1) t.options = first + 1;
        return t;
    }
    // Stops at the top of the stack or after two values. With first 5 and seven arguments it reads
    // 6 and 7.
    for (int i = 0; i < 2 && first + 1 + i <= top; i++)
        t.values[t.positional++] = arg_check_number(L, first + 1 + i);
    return t;
}

// Filled together by shape_options and handed to the renderer by address, so it has to live until
// the render call returns.
struct Options {
    qmDrawOptions geometry;
    qmDrawTags tags;
};

// The draw options of a shape of width x height: from the table, or with a positional rotation.
int shape_options(qmVmState *L, const Tail &t, int width, int height, int rotation_slot, int flags,
                  Options *o) {
    // Without a table the index is one past the top, an empty slot. The parse still runs, so
    // geometry and tags are set up for calls without options too.
    const int index = t.options ? t.options : vm_get_top(L) + 1;
    if (int err = parse_draw_options(L, index, width, height, 0, 0, 0, &o->geometry, &o->tags,
                                     DOPT_FROM_TEMPLATES | flags))
        return err;
    // rotation_slot is an index into the positional values, and a negative one means the shape
    // takes none. The comparison is strict because positional is a count: slot 1 exists once two
    // values were read. A table takes precedence.
    if (!t.options && rotation_slot >= 0 && t.positional > rotation_slot) {
        // an angle that is not a number turns nothing: refused, as the "rotate" key's is
        if (!std::isfinite(t.values[rotation_slot])) return ERR_WRONGUSAGE;
        // Brings the angle between -360 and 360 and keeps its sign: 450 becomes 90 and -450
        // becomes -90.
        const double angle = std::fmod(t.values[rotation_slot], 360.0);
        o->geometry.rotate = angle;
        // The parse above knew nothing of the positional angle, so the matrix is made again here;
        // rotate and matrix have to describe the same turn.
        make_transform(o->geometry.matrix, width, height, width, height, 1, 1, angle);
    }
    return 0;
}

// The full extent of a radius, centre pixel included: 100 gives 201. The parameter is 64 bits wide
// so that doubling cannot overflow; a radius of 2147483647 gives 4294967295, which is clamped to
// INT_MAX.
int size_of(int64_t radius) {
    return int(std::clamp<int64_t>(2 * radius + 1, int64_t(INT_MIN), int64_t(INT_MAX)));
}

int palette_mode() {
    return draw_globals.palette_mode;
}

// ForcePathUse: the shape goes to the vector paths.
bool path_route() {
    // The hook is itself the switch: there is no separate flag to keep in step with it.
    return draw_hooks.shape_as_path != nullptr;
}

int cmd_box(qmVmState *L) {
    check_args(L, 4, 7, 0, 0);
    // Declarators are evaluated from left to right, so with two bad arguments the error names the
    // first.
    const double fx = arg_check_number(L, 1), fy = arg_check_number(L, 2);
    const int w = to_int(arg_check_number(L, 3)), h = to_int(arg_check_number(L, 4));
    int x, y;
    if (int err = position(fx, fy, &x, &y)) return err;
    const Tail t = read_tail(L, 5);
    int corners[4] = {0, 0, 0, 0};
    if (t.options) {
        int level = 0;
        // The common radius goes in first and the single corners after it, so a corner key
        // overrides it: roundlevel 20 with cornerb 0 gives 20, 0, 20, 20. This needs opt_get_int
        // to leave its target alone when a key is absent.
        if (opt_get_int(L, t.options, "roundlevel", &level, nullptr))
            corners[0] = corners[1] = corners[2] = corners[3] = level;
        const char *keys[4] = {"cornera", "cornerb", "cornerc", "cornerd"};
        for (int i = 0; i < 4; i++)
            opt_get_int(L, t.options, keys[i], &corners[i], nullptr);
    } else if (t.positional) {
        corners[0] = corners[1] = corners[2] = corners[3] = to_int(t.values[0]);
    }
    Options o;
    // The rotation is slot 1 here, since slot 0 holds the corner radius. The parse runs before the
    // route is chosen, so a bad option is refused on both routes.
    if (int err = shape_options(L, t, w, h, 1, 0, &o)) return err;
    if (path_route()) {
        // The hook gets bare integers in a fixed order, width, height and the four corners, plus
        // the stack index of the table instead of the parsed options.
        const int ints[6] = {w, h, corners[0], corners[1], corners[2], corners[3]};
        return draw_hooks.shape_as_path(L, SHAPE_BOX, x, y, t.colour, t.options, ints, 6, nullptr, 0);
    }
    return render_box(L, 0, nullptr, &draw_state, x, y, w, h, t.colour, corners, palette_mode(), &o.geometry,
                      &o.tags, 0);
}

// Circle and Ellipse share this body. A circle has one radius argument, so its optional part
// starts one index earlier, at 4, and the radius is used for both axes.
int ellipse_like(qmVmState *L, int kind) {
    const bool circle = kind == SHAPE_CIRCLE;
    check_args(L, circle ? 3 : 4, circle ? 5 : 6, 0, 0);
    const double fx = arg_check_number(L, 1), fy = arg_check_number(L, 2);
    const int rx = to_int(arg_check_number(L, 3)), ry = circle ? rx : to_int(arg_check_number(L, 4));
    int x, y;
    if (int err = position(fx, fy, &x, &y)) return err;
    const Tail t = read_tail(L, circle ? 4 : 5);
    Options o;
    if (int err = shape_options(L, t, size_of(rx), size_of(ry), 0, circle ? DOPT_NO_ROTATE : 0, &o))
        return err;
    if (path_route()) {
        // Both radii are stored, but for a circle the count passed is 1, so the hook is told of a
        // single radius.
        const int ints[2] = {rx, ry};
        return draw_hooks.shape_as_path(L, kind, x, y, t.colour, t.options, ints, circle ? 1 : 2, nullptr, 0);
    }
    return render_ellipse(L, 0, nullptr, &draw_state, kind, x, y, rx, ry, t.colour, palette_mode(),
                          &o.geometry, &o.tags, 0);
}

int cmd_ellipse(qmVmState *L) {
    return ellipse_like(L, SHAPE_ELLIPSE);
}

int cmd_circle(qmVmState *L) {
    return ellipse_like(L, SHAPE_CIRCLE);
}

int cmd_arc(qmVmState *L) {
    check_args(L, 6, 9, 0, 0);
    const double fx = arg_check_number(L, 1), fy = arg_check_number(L, 2);
    const int rx = to_int(arg_check_number(L, 3)), ry = to_int(arg_check_number(L, 4));
    // The angles are cut to integers here, so fractions of a degree do not reach the renderer.
    const int start = to_int(arg_check_number(L, 5)), end = to_int(arg_check_number(L, 6));
    int x, y;
    if (int err = position(fx, fy, &x, &y)) return err;
    const Tail t = read_tail(L, 7);
    int clockwise = 1;
    if (t.options) {
        int found = 0;
        // Reduced to 0 or 1 so that the renderer and the path hook get the same two values; with
        // the key absent the default of 1 stays.
        if (opt_get_int(L, t.options, "clockwise", &clockwise, &found)) clockwise = clockwise != 0;
    } else if (t.positional) {
        // The comparison is made on the double before any cut to an integer, so 0.5 counts as
        // clockwise.
        clockwise = t.values[0] != 0;
    }
    Options o;
    if (int err = shape_options(L, t, size_of(rx), size_of(ry), 1, 0, &o)) return err;
    if (path_route()) {
        const int ints[5] = {rx, ry, start, end, clockwise};
        return draw_hooks.shape_as_path(L, SHAPE_ARC, x, y, t.colour, t.options, ints, 5, nullptr, 0);
    }
    return render_arc(L, 0, nullptr, &draw_state, x, y, rx, ry, start, end, t.colour, clockwise,
                      palette_mode(), &o.geometry, &o.tags, 0);
}

int cmd_polygon(qmVmState *L) {
    check_args(L, 4, 6, 0, 0);
    const double fx = arg_check_number(L, 1), fy = arg_check_number(L, 2);
    // The count is read before the table in argument 3 is checked, so a bad count is reported
    // ahead of a missing table.
    const int count = to_int(arg_check_number(L, 4));
    int x, y;
    if (int err = position(fx, fy, &x, &y)) return err;
    if (vm_type(L, 3) != QM_TTABLE) {
        // The error text needs the position of the offending argument, so it is stored before the
        // code is returned.
        set_error_number(3);
        return ERR_TABEXPECTED;
    }
    // 2 and 999 are both accepted. The limit is applied before read_polygon_points gets the count.
    if (count < 2 || count > 999) return ERR_WRONGUSAGE;
    const Tail t = read_tail(L, 5);
    int n = 0, w = 0, h = 0, mx = 0, my = 0;
    qmOutlinePoint *points = nullptr;
    // Besides the points this gives the outline's width and height, which the options need as
    // their base, and the offset mx, my, which moves the drawing position. From here on n, not
    // count, is the number of points.
    if (int err = read_polygon_points(L, 3, count, &n, &points, &w, &h, &mx, &my)) return err;
    // the points go however this frame is left: the options are read after them (their size is the
    // options' base), and the option readers raise on a value of the wrong type
    const std::unique_ptr<qmOutlinePoint, void (*)(void *)> held(points, qmos_free);
    Options o;
    int err = shape_options(L, t, w, h, 0, 0, &o);
    // Added in 64 bits and then clamped, because the sum can leave the int range: x 2147483647
    // with mx 10 stays at INT_MAX instead of overflowing.
    const int px = int(std::clamp<int64_t>(int64_t(x) + mx, int64_t(INT_MIN), int64_t(INT_MAX)));
    const int py = int(std::clamp<int64_t>(int64_t(y) + my, int64_t(INT_MIN), int64_t(INT_MAX)));
    if (!err && path_route())
        err = draw_hooks.shape_as_path(L, SHAPE_POLYGON, px, py, t.colour, t.options, nullptr, 0, points, n);
    else if (!err) {
        err = render_shape_points(L, 0, nullptr, &draw_state, SHAPE_POLYGON, px, py, w, h, nullptr, points, n,
                                  t.colour, palette_mode(), &o.geometry, &o.tags, 0);
    }
    return err;
}

int cmd_line(qmVmState *L) {
    check_args(L, 4, 7, 0, 0);
    // A braced list is evaluated in order, so argument errors come in argument order and before
    // the position checks.
    const double f[4] = {arg_check_number(L, 1), arg_check_number(L, 2), arg_check_number(L, 3),
                         arg_check_number(L, 4)};
    int x1, y1, x2, y2;
    if (int err = position(f[0], f[1], &x1, &y1)) return err;
    if (int err = position(f[2], f[3], &x2, &y2)) return err;
    const Tail t = read_tail(L, 5);
    int thickness = 1, arrowhead = 0;
    if (t.options) {
        opt_get_int(L, t.options, "thickness", &thickness, nullptr);
        // The arrowhead can be set only through the table; the plain numbers after the colour are
        // the thickness and the rotation.
        opt_get_int(L, t.options, "arrowhead", &arrowhead, nullptr);
    } else if (t.positional) {
        thickness = to_int(t.values[0]);
    }
    Options o;
    // A line has no box of its own to scale, so the size is passed as 0 by 0 together with
    // DOPT_NO_SIZE.
    if (int err = shape_options(L, t, 0, 0, 1, DOPT_NO_SIZE, &o)) return err;
    // The renderer gets the upper left corner of the line's box and also the end points in their
    // given order. From (50,10) to (20,40) the corner is (20,10), while the direction, which
    // matters to an arrowhead, is kept.
    return render_line(L, 0, nullptr, &draw_state, std::min(x1, x2), std::min(y1, y2), x1, y1, x2, y2,
                       t.colour, thickness, arrowhead, palette_mode(), &o.geometry, &o.tags, 0);
}

// --- the draw state ---

void clamp_state(bool with_line_width) {
    // The sanitizing covers the whole state, so the line width is saved first and put back when
    // the caller wants it untouched.
    const int lw = draw_state.linewidth;
    sanitize_draw_state(&draw_state);
    if (!with_line_width) draw_state.linewidth = lw;
}

int cmd_set_fill_style(qmVmState *L) {
    check_args(L, 1, 6, 0, 0);
    qmDrawState &s = draw_state;
    s.fillstyle = to_int(arg_check_number(L, 1));
    switch (s.fillstyle) {
    case FILL_NONE: {
        // A missing, zero or negative width becomes 1, so the outline keeps at least one pixel; 5
        // stays 5.
        const int w = to_int(arg_opt_number(L, 2, 1));
        s.linewidth = w <= 0 ? 1 : w;
        break;
    }
    case FILL_GRADIENT:
        s.gradient.style = to_int(arg_check_number(L, 2));
        s.gradient.start_color = uint32_t(to_int(arg_check_number(L, 3)));
        s.gradient.end_color = uint32_t(to_int(arg_check_number(L, 4)));
        // Arguments 2 to 4 are the style and the two colours; what a gradient takes beyond them is
        // read from index 5.
        if (int err = gradient_read_args(L, 5, &s.gradient)) return err;
        // A gradient needs the same repair of the line width as a plain colour, so it shares that
        // step.
        [[fallthrough]];
    case FILL_COLOR:
        if (s.linewidth <= 0) s.linewidth = 1;
        break;
    case FILL_TEXTURE:
        s.texturebrush = arg_check_id(L, 2);
        s.texturex = to_int(arg_opt_number(L, 3, 0));
        s.texturey = to_int(arg_opt_number(L, 4, 0));
        if (s.linewidth <= 0) s.linewidth = 1;
        break;
    default: return ERR_WRONGUSAGE;
    }
    // False keeps the line width as the cases above left it.
    clamp_state(false);
    return 0;
}

int cmd_set_form_style(qmVmState *L) {
    check_args(L, 1, 4, 0, 0);
    const int n = vm_get_top(L);
    const int style = to_int(arg_check_number(L, 1));
    qmDrawState &s = draw_state;
    // This bit wins over others given with it. The assignment drops border and shadow, while their
    // stored colours and sizes stay for later use.
    if (style & FORM_NORMAL) {
        s.formstyle = FORM_NORMAL;
        return 0;
    }
    auto colour = [&](int i) { return uint32_t(to_int(arg_check_number(L, i))); };
    // The table is the form that can set up border and shadow in one call: each bit reads its own
    // keys.
    if (n == 2 && vm_type(L, 2) == QM_TTABLE) {
        if (style & FORM_SHADOW) {
            opt_get_uint(L, 2, "shadowcolor", &s.shadowcolor, nullptr);
            opt_get_int(L, 2, "shadowsize", &s.shadowsize, nullptr);
            opt_get_int(L, 2, "shadowdir", &s.shadowdir, nullptr);
        }
        if (style & FORM_BORDER) {
            opt_get_uint(L, 2, "bordercolor", &s.bordercolor, nullptr);
            opt_get_int(L, 2, "bordersize", &s.bordersize, nullptr);
        }
    } else if (style == FORM_BORDER) {
        if (n == 2 || n == 3) s.bordercolor = colour(2);
        if (n == 3) s.bordersize = to_int(arg_check_number(L, 3));
    } else if (style == FORM_SHADOW) {
        // Trailing values may be left out and then keep their earlier setting: with just a colour,
        // the shadow's size and direction do not change.
        if (n >= 2) s.shadowcolor = colour(2);
        if (n >= 3) s.shadowsize = to_int(arg_check_number(L, 3));
        if (n >= 4) s.shadowdir = to_int(arg_check_number(L, 4));
    } else if (n > 1) {
        // For a combined style plain values cannot be assigned to border or shadow, so they are
        // refused; the style by itself is accepted.
        return ERR_TOOMANYARGS;
    }
    // Styles add up: a border set after a shadow leaves both on, until the normal style replaces
    // them.
    s.formstyle |= style;
    clamp_state(true);
    return 0;
}

int cmd_set_line_width(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    const int w = to_int(arg_check_number(L, 1));
    // A width below 1 is an error here, whereas SetFillStyle quietly turns it into 1.
    if (w <= 0) return ERR_WRONGUSAGE;
    draw_state.linewidth = w;
    return 0;
}

int cmd_get_fill_style(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    const qmDrawState &s = draw_state;
    vm_push_number(L, s.fillstyle);
    // A plain colour fill has no settings to report, so the number is returned without a table.
    if (s.fillstyle == FILL_COLOR) return 1;
    vm_new_table(L);
    if (s.fillstyle == FILL_TEXTURE) {
        table_put_id(L, "brush", &s.texturebrush);
        table_put_int(L, "x", s.texturex);
        table_put_int(L, "y", s.texturey);
    } else if (s.fillstyle == FILL_GRADIENT) {
        table_put_int(L, "type", s.gradient.style);
        gradient_to_table(L, "", &s.gradient);
    } else if (s.fillstyle == FILL_NONE) {
        table_put_int(L, "thickness", s.linewidth);
    }
    return 2;
}

int cmd_get_form_style(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    const qmDrawState &s = draw_state;
    vm_push_number(L, s.formstyle);
    if (!(s.formstyle & (FORM_SHADOW | FORM_BORDER))) return 1;
    vm_new_table(L);
    if (s.formstyle & FORM_SHADOW) {
        // Colours go out as signed integers, so one with the top bit set reads as negative:
        // 0x80000000 becomes -2147483648.
        table_put_int(L, "shadowcolor", int(s.shadowcolor));
        table_put_int(L, "shadowsize", s.shadowsize);
        table_put_int(L, "shadowdir", s.shadowdir);
    }
    if (s.formstyle & FORM_BORDER) {
        table_put_int(L, "bordersize", s.bordersize);
        table_put_int(L, "bordercolor", int(s.bordercolor));
    }
    return 2;
}

int cmd_get_line_width(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    vm_push_number(L, draw_state.linewidth);
    return 1;
}

// The null name ends the table. The same array is registered, recorded as the library and handed
// out by draw_command_table, so a new command is added here alone.
const qmCommandEntry draw_commands[] = {
    {"Box", cmd_box},
    {"Ellipse", cmd_ellipse},
    {"Circle", cmd_circle},
    {"Arc", cmd_arc},
    {"Polygon", cmd_polygon},
    {"Line", cmd_line},
    {"Plot", cmd_plot},
    {"Cls", cmd_cls},
    {"ReadPixel", cmd_read_pixel},
    {"SetFillStyle", cmd_set_fill_style},
    {"SetFormStyle", cmd_set_form_style},
    {"SetLineWidth", cmd_set_line_width},
    {"GetFillStyle", cmd_get_fill_style},
    {"GetFormStyle", cmd_get_form_style},
    {"GetLineWidth", cmd_get_line_width},
    {nullptr, nullptr},
};

// Colours are 0xRRGGBB with an empty top byte. The ARROWHEAD numbers are the values Line's
// "arrowhead" key takes. The null name ends the list.
const qmConstantEntry draw_constants[] = {
    {"BLACK", nullptr, 0x000000},
    {"MAROON", nullptr, 0x800000},
    {"GREEN", nullptr, 0x008000},
    {"OLIVE", nullptr, 0x808000},
    {"NAVY", nullptr, 0x000080},
    {"PURPLE", nullptr, 0x800080},
    {"TEAL", nullptr, 0x008080},
    {"GRAY", nullptr, 0x808080},
    {"SILVER", nullptr, 0xC0C0C0},
    {"RED", nullptr, 0xFF0000},
    {"LIME", nullptr, 0x00FF00},
    {"YELLOW", nullptr, 0xFFFF00},
    {"BLUE", nullptr, 0x0000FF},
    {"FUCHSIA", nullptr, 0xFF00FF},
    {"AQUA", nullptr, 0x00FFFF},
    {"WHITE", nullptr, 0xFFFFFF},
    {"FILLNONE", nullptr, FILL_NONE},
    {"FILLCOLOR", nullptr, FILL_COLOR},
    {"FILLGRADIENT", nullptr, FILL_GRADIENT},
    {"FILLTEXTURE", nullptr, FILL_TEXTURE},
    {"BOX", nullptr, SHAPE_BOX},
    {"LINE", nullptr, SHAPE_LINE},
    {"CIRCLE", nullptr, SHAPE_CIRCLE},
    {"PLOT", nullptr, SHAPE_PLOT},
    {"ELLIPSE", nullptr, SHAPE_ELLIPSE},
    {"POLYGON", nullptr, SHAPE_POLYGON},
    {"ARC", nullptr, SHAPE_ARC},
    {"ARROWHEAD_NONE", nullptr, 0},
    {"ARROWHEAD_SINGLE", nullptr, 1},
    {"ARROWHEAD_DOUBLE", nullptr, 2},
    {nullptr, nullptr, 0},
};

// LegacyControl's switch reaches the renderer's builders through the shapes' own flag.
int legacy_line_based_shapes() {
    // Copied at every call, so a switch made while the program runs is picked up without another
    // start.
    line_based_shapes = system_state.line_based_shapes;
    return line_based_shapes;
}

} // namespace

const qmCommandEntry *draw_command_table() {
    return draw_commands;
}

int open_draw_library(qmVmState *L) {
    draw_state_reset();
    // This can fail, so it comes before the installs and the registration: on an error no command
    // has been registered.
    if (int err = shape_tables_init()) return err;
    build_reference_rotations();
    shapes_install();
    shape_layers_install();
    line_based_shapes_source = legacy_line_based_shapes;
    // The globals table is pushed as the place the commands are registered in, and the vm_set_top
    // below takes it off again.
    vm_push_copy(L, VM_GLOBALS_INDEX);
    register_library(L, nullptr, draw_commands, 0);
    vm_set_top(L, -2);
    register_constants(L, draw_constants, 0);
    return record_library(draw_commands, "draw");
}

void draw_shutdown(qmVmState *) {
    shape_tables_free();
}
