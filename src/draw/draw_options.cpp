// The two program-wide templates of the standard draw options and the parser that fills a geometry
// and an appearance record from a script's option table. Parses work on the caller's records, which
// start as copies of the templates; only set_draw_tags_default writes the templates, after success.
#include "draw/draw_options.h"

#include <cmath>
#include <cstring>

#include "draw/draw_image.h"
#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "runtime/command.h"
#include "runtime/services.h"

namespace {

// Written in place and never moved, since draw_defaults holds their addresses and sizes from
// draw_options_module_init until shutdown.
qmDrawOptions options_template;
qmDrawTags tags_template;

// Start value of draw_options_layer_count, so parse_tags can call the pointer without a null test.
// Its 0 also switches off the upper clamp in parse_insertpos.
int no_layers(qmVmState *) {
    return 0;
}

void set_start_values(qmDrawOptions *o, qmDrawTags *t) {
    *o = {};
    matrix_identity(o->matrix);
    o->scalex = o->scaley = 1.0;
    *t = {};
    // Positional initialisers: the shadow record has pen before size, the border record size
    // before pen. So this is a shadow of size 4 with pen 0, and below it a border of size 2 with
    // pen 0.
    t->shadow = {0, 0x80000000u, 0, 4, SHDWSOUTHEAST, 5.0, 5.0 / 3.0};
    t->border = {0, 0, 2, 0};
}

// Turns a relative index into a fixed one, because the readers push values and would shift it:
// with 5 values on the stack, -1 becomes 5. Positive indices and those at or below
// VM_REGISTRY_INDEX pass unchanged.
int absolute(qmVmState *L, int idx) {
    return idx < 0 && idx > VM_REGISTRY_INDEX ? vm_get_top(L) + idx + 1 : idx;
}

// Pushes t[key]; its stack index, or 0 with nothing pushed when the key is absent.
int push_field(qmVmState *L, int table, const char *key) {
    push_raw_field(L, table, key);
    if (vm_type(L, -1) == QM_TNIL) {
        vm_set_top(L, -2);
        return 0;
    }
    // The value stays on the stack, so a caller that gets a nonzero index must pop it on each path
    // that returns.
    return vm_get_top(L);
}

// A flag key (boolean or number); 1 when present.
int get_flag(qmVmState *L, int table, const char *key, int *out) {
    // An absent key leaves *out alone, which is how a value copied from the templates survives the
    // parse.
    const int v = push_field(L, table, key);
    if (!v) return 0;
    *out = read_flag_at(L, v, key);
    vm_set_top(L, -2);
    return 1;
}

// A level key (number or "N%" of 255, clamped to 0..255); 1 when present.
int get_level(qmVmState *L, int table, const char *key, int *out) {
    const int v = push_field(L, table, key);
    if (!v) return 0;
    *out = read_level_at(L, table, v, key);
    vm_set_top(L, -2);
    return 1;
}

bool finite4(const double m[4]) {
    return std::isfinite(m[0]) && std::isfinite(m[1]) && std::isfinite(m[2]) && std::isfinite(m[3]);
}

// The matrix: the "transform" as given, or one built from the scales, the size and the rotation.
int parse_geometry(qmVmState *L, int t, int iw, int ih, int smooth, qmDrawOptions *o, int flags) {
    double m[4];
    // A given matrix settles the geometry: the scale, size and rotation keys are then not even
    // read.
    if (opt_get_matrix(L, t, "transform", m, nullptr)) {
        // a matrix that flattens the image (or is not a number) cannot be drawn or inverted
        if (m[0] == 0 || m[3] == 0 || !finite4(m) || m[0] * m[3] - m[1] * m[2] == 0) return ERR_WRONGUSAGE;
        o->has_transform = 1;
        std::memcpy(o->transform, m, sizeof m);
        std::memcpy(o->matrix, m, sizeof m);
        return 0;
    }
    int found = 0, scale_found = 0;
    if (opt_get_number(L, t, "scalex", &o->scalex, &scale_found) &&
        (o->scalex == 0 || !std::isfinite(o->scalex)))
        return ERR_WRONGUSAGE;
    if (opt_get_number(L, t, "scaley", &o->scaley, &scale_found) &&
        (o->scaley == 0 || !std::isfinite(o->scaley)))
        return ERR_WRONGUSAGE;
    found = scale_found;
    // Either scale key alone makes the size keys ignored: with scalex = 2 and width = 50, the
    // width is not read.
    if (!scale_found) {
        if (!(flags & DOPT_NO_SIZE)) {
            opt_get_int(L, t, "width", &o->width, &found);
            opt_get_int(L, t, "height", &o->height, &found);
        }
        // The width may also come from the caller's target size, so this runs even under
        // DOPT_NO_SIZE and must set found itself. For an image 100 wide, a width of 50 gives
        // scalex 0.5; a zero image size skips the division.
        if (o->width != 0) {
            found = 1;
            if (o->width != iw && iw != 0) o->scalex = double(o->width) / iw;
        } else if (o->height != 0) {
            found = 1;
        }
        if (o->height != 0 && o->height != ih && ih != 0) o->scaley = double(o->height) / ih;
    }
    if (!(flags & DOPT_NO_ROTATE)) {
        if (opt_get_number(L, t, "rotate", &o->rotate, &found)) {
            if (!std::isfinite(o->rotate)) return ERR_WRONGUSAGE;
            // fmod keeps the sign: 450 becomes 90, -450 becomes -90, and 720 becomes 0, which the
            // tests below treat as no rotation.
            o->rotate = std::fmod(o->rotate, 360.0);
        }
        if ((flags & DOPT_SMOOTH_ON_ROTATE) && o->rotate != 0) o->smoothscale = smooth;
        // Must follow the size handling, since a scale derived from width or height counts here
        // too.
        if (o->rotate != 0 && (o->scalex != 1 || o->scaley != 1)) o->rotated_scaled = 1;
    }
    // With no geometry key and no size, the matrix already in the record stays as it is.
    if (found) make_transform(o->matrix, o->width, o->height, iw, ih, o->scalex, o->scaley, o->rotate);
    o->has_transform = 0;
    return 0;
}

int check_anchor(qmVmState *L, int t, const char *key, double *out) {
    if (!opt_get_number(L, t, key, out, nullptr)) return 0;
    return *out >= 0 && *out <= 1 ? 0 : ERR_WRONGUSAGE; // NaN fails both comparisons
}

// "insertpos" against the layers of the current output: past the top means on top.
int parse_insertpos(qmVmState *L, int t, qmDrawTags *tags, int layers) {
    if (!opt_get_layer(L, t, "insertpos", &tags->insertpos, nullptr)) return 0;
    if (tags->insertpos < 0) return ERR_INVINSERT;
    // With 3 layers, 9 becomes 4, which parse_tags treats as on top just like 0, while 2 stays a
    // place below the top.
    if (layers >= 1 && tags->insertpos > layers + 1) tags->insertpos = layers + 1;
    return 0;
}

int parse_name(qmVmState *L, int t, qmDrawTags *tags) {
    const int v = push_field(L, t, "name");
    if (!v) return 0;
    size_t len = 0;
    const char *s = arg_check_string_field(L, v, &len, "name");
    // A length of 255 still leaves room for the closing NUL; 256 does not. The bytes are copied
    // before the pop, so s is not used once its value has left the stack.
    if (len >= DRAW_NAME_SIZE) {
        vm_set_top(L, -2);
        return ERR_NAMETOOLONG;
    }
    std::memcpy(tags->name, s, len);
    tags->name[len] = 0;
    vm_set_top(L, -2);
    return 0;
}

// The appearance keys, then whether the object needs the layer path, then the name.
int parse_tags(qmVmState *L, int t, qmDrawTags *tags) {
    get_flag(L, t, "hidden", &tags->hidden);
    get_level(L, t, "transparency", &tags->transparency);
    qmFilterSlot &tint = tags->filters.slot[FILTER_TINT];
    int level = 0;
    // A level of 0 turns off a tint inherited from the templates, while an absent key keeps it.
    // The colour is stored separately below and does not enable the tint by itself.
    if (get_level(L, t, "tint", &level)) {
        tint.args[1] = level;
        tint.enabled = level != 0;
    }
    unsigned colour = 0;
    if (opt_get_uint(L, t, "tintcolor", &colour, nullptr)) tint.args[0] = int32_t(colour);
    const int layers = draw_options_layer_count(L);
    if (int e = parse_insertpos(L, t, tags, layers)) return e;
    opt_get_int(L, t, "globaltransparency", &tags->globaltransparency, nullptr);
    if (int e = parse_shadow_options(L, t, &tags->shadow, nullptr)) return e;
    get_flag(L, t, "border", &tags->border.on);
    opt_get_uint(L, t, "bordercolor", &tags->border.color, nullptr);
    opt_get_int(L, t, "borderpen", &tags->border.pen, nullptr);
    opt_get_int(L, t, "bordersize", &tags->border.size, nullptr);
    // Tests the resulting record, so a border switched on by the templates fails too when the
    // table gives a bordersize of 0.
    if (tags->border.on && tags->border.size < 1) return ERR_WRONGUSAGE;
    int error = 0;
    parse_layer_filters(L, t, &tags->filters, nullptr, &error);
    if (error) return error;
    // Computed after the appearance keys are read, from the final values, so an inherited shadow
    // or border also forces the layer path.
    const bool below = tags->insertpos != 0 && tags->insertpos != layers + 1;
    tags->complex = below || tags->hidden || tags->transparency != 0 || filters_any_on(&tags->filters) ||
                    tags->shadow.on || tags->border.on;
    return parse_name(L, t, tags);
}

} // namespace

int (*draw_options_layer_count)(qmVmState *L) = no_layers;

void draw_options_module_init() {
    set_start_values(&options_template, &tags_template);
    // Published only after the start values are set, so nobody reaches unset records through
    // draw_defaults.
    draw_defaults = {&options_template, sizeof options_template, &tags_template, sizeof tags_template};
}

void draw_options_module_shutdown() {
    draw_defaults = {};
}

const qmDrawOptions &draw_options_template() {
    // A reference to the live record: a later successful set_draw_tags_default shows through it.
    return options_template;
}

const qmDrawTags &draw_tags_template() {
    return tags_template;
}

void matrix_identity(double m[4]) {
    m[0] = 1, m[1] = 0, m[2] = 0, m[3] = 1;
}

void init_draw_options(qmDrawOptions *options, qmDrawTags *tags, int target_width, int target_height,
                       int smooth_default, int flags) {
    *options = options_template;
    if (tags) *tags = tags_template;
    options->width = target_width;
    options->height = target_height;
    // With the flag, the template's value stays until parse_geometry finds a nonzero rotation and
    // applies the default then.
    if (!(flags & DOPT_SMOOTH_ON_ROTATE)) options->smoothscale = smooth_default;
}

int parse_draw_options(qmVmState *L, int index, int image_width, int image_height, int target_width,
                       int target_height, int smooth_default, qmDrawOptions *options, qmDrawTags *tags,
                       int flags) {
    // A target equal to the image size counts as none. An image of 100 x 80 with target 100 x 40
    // leaves width 0 and height 40, and parse_geometry then gives scaley 0.5.
    if (target_width == image_width) target_width = 0;
    if (target_height == image_height) target_height = 0;
    if (flags & DOPT_FROM_TEMPLATES)
        init_draw_options(options, tags, target_width, target_height, smooth_default, flags);
    index = absolute(L, index);
    const int top = vm_get_top(L);
    // The option table counts only as the topmost value on the stack. An index beyond the top
    // means the argument was left out, which is accepted even with DOPT_TABLE_REQUIRED.
    const bool table = index == top && vm_type(L, index) == QM_TTABLE;
    if (!table) {
        if ((flags & DOPT_TABLE_REQUIRED) && index <= top && vm_type(L, index) != QM_TTABLE) {
            set_error_number(index);
            return ERR_TABEXPECTED;
        }
        if (target_width || target_height)
            make_transform(options->matrix, options->width, options->height, image_width, image_height,
                           options->scalex, options->scaley, options->rotate);
        return 0;
    }
    if (int e = parse_geometry(L, index, image_width, image_height, smooth_default, options, flags)) return e;
    // Read after the geometry, so an explicit key overrides the smoothing chosen for a rotation.
    get_flag(L, index, "smoothscale", &options->smoothscale);
    if (int e = check_anchor(L, index, "anchorx", &options->anchorx)) return e;
    if (int e = check_anchor(L, index, "anchory", &options->anchory)) return e;
    if (!tags) return 0;
    return parse_tags(L, index, tags);
}

int parse_shadow_options(qmVmState *L, int index, qmShadowOptions *shadow, int *found) {
    index = absolute(L, index);
    get_flag(L, index, "shadow", &shadow->on);
    // Tests the record and not the key: a shadow already on in the caller's record has its other
    // keys read and sets found, even if the table lacks "shadow".
    if (!shadow->on) return 0;
    if (found) *found = 1;
    opt_get_uint(L, index, "shadowcolor", &shadow->color, nullptr);
    opt_get_int(L, index, "shadowpen", &shadow->pen, nullptr);
    opt_get_int(L, index, "shadowdir", &shadow->direction, nullptr);
    opt_get_int(L, index, "shadowsize", &shadow->size, nullptr);
    opt_get_number(L, index, "shadowradius", &shadow->radius, nullptr);
    opt_get_number(L, index, "shadowsigma", &shadow->sigma, nullptr);
    // written so that NaN fails as well
    if (!(shadow->radius >= 1) || shadow->size < 0 || !(shadow->sigma > 0)) return ERR_WRONGUSAGE;
    return 0;
}

int parse_border_options(qmVmState *L, int index, int outline, qmBorderOptions *border, int *found) {
    index = absolute(L, index);
    int any = 0;
    any |= get_flag(L, index, "border", &border->on);
    any |= opt_get_uint(L, index, "bordercolor", &border->color, nullptr);
    any |= opt_get_int(L, index, "borderpen", &border->pen, nullptr);
    any |= opt_get_int(L, index, "bordersize", &border->size, nullptr);
    // The outline keys write the same fields and are read later, so they win: bordersize = 2 with
    // outlinethickness = 5 gives 5.
    if (outline) {
        any |= opt_get_uint(L, index, "edgecolor", &border->color, nullptr);
        any |= opt_get_int(L, index, "edgesize", &border->size, nullptr);
        any |= opt_get_int(L, index, "outlinethickness", &border->size, nullptr);
    }
    // Only ever raised, so a caller can collect the result of several parsers in one variable,
    // which it must clear first.
    if (found && any) *found = 1;
    if (border->on && border->size <= 0) return ERR_WRONGUSAGE;
    return 0;
}

int set_draw_tags_default(qmVmState *L, int index) {
    qmDrawOptions options = options_template;
    qmDrawTags tags = tags_template;
    // Works on local copies because a reader may raise an error and never return here.
    // DOPT_FROM_TEMPLATES is not needed as the copies are already made, and DOPT_NO_SIZE with zero
    // sizes keeps a requested size out of the templates.
    const int e = parse_draw_options(L, index, 0, 0, 0, 0, 0, &options, &tags, DOPT_NO_SIZE);
    if (e) return e;
    // A name kept in the template would be inherited by each later parse that gives none.
    tags.name[0] = 0;
    options_template = options;
    tags_template = tags;
    return 0;
}
