// The standard draw options: option tables built by test scripts, parsed into the geometry and
// appearance records, checked against the values the rules give; the templates and SetDrawTagsDefault.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "draw/draw_options.h"
#include "draw/options_script.h"
#include "engine/api.h"
#include "engine/errcodes.h"
#include "harness/harness.h"
#include "runtime/command.h"
#include "runtime/services.h"

using namespace qmh;

namespace {

// What the "parse" command passes and what it got back.
struct ParseCase {
    // The image size makes the expected factors easy to read: a width of 50 is 0.5 and a height of
    // 40 is 0.5. A target size of 0 means that none is asked for.
    int image_width = 100, image_height = 80;
    int target_width = 0, target_height = 0;
    int smooth = 0;
    int flags = DOPT_FROM_TEMPLATES;
};
ParseCase args;
qmDrawOptions opts;
qmDrawTags tags;
int layer_count = 0;

// Runs the parser inside a script call, with the table as argument 1. The other inputs and both
// results pass through the globals above, and an error code is raised so that it comes back as the
// Result's code.
int parse_command(qmVmState *L) {
    const int e = parse_draw_options(L, 1, args.image_width, args.image_height, args.target_width,
                                     args.target_height, args.smooth, &opts, &tags, args.flags);
    if (e) vm_raise(L, e);
    return 0;
}

int set_default_command(qmVmState *L) {
    if (int e = set_draw_tags_default(L, 1)) vm_raise(L, e);
    return 0;
}

qmBorderOptions border;
int border_found;
int border_command(qmVmState *L) {
    // Starts from the template's border, so keys absent from the table keep their default. The
    // found flag is cleared because an earlier run may have left it at 1.
    border = draw_tags_template().border;
    border_found = 0;
    if (int e = parse_border_options(L, 1, 1, &border, &border_found)) vm_raise(L, e);
    return 0;
}

int count_layers(qmVmState *) {
    return layer_count;
}

// Knows one layer, "sky" at position 2. The 0 for other names is what the parser must turn into
// ERR_FINDLAYER.
int find_layer(qmVmState *, const char *name) {
    return std::strcmp(name, "sky") == 0 ? 2 : 0;
}

class DrawOptions : public ::testing::Test {
  protected:
    void SetUp() override {
        // Builds the templates anew for each test, since setdefault changes them for whatever is
        // parsed afterwards.
        draw_options_module_init();
        args = {};
        layer_count = 0;
        draw_options_layer_count = count_layers;
        command_find_layer = find_layer;
        e.add_command("parse", parse_command);
        e.add_command("setdefault", set_default_command);
        e.add_command("border", border_command);
    }
    void TearDown() override {
        draw_options_module_shutdown();
        command_reset();
    }
    // Both records are overwritten before each run, so values left by the previous case can't
    // satisfy the checks of this one.
    Result parse(std::string_view literal) {
        std::memset(&opts, 0xAB, sizeof opts); // what the templates do not overwrite shows
        std::memset(&tags, 0xAB, sizeof tags);
        return e.run(options_script(literal, "parse"));
    }
    Engine e;
};

void expect_matrix(const double *m, double m0, double m1, double m2, double m3) {
    EXPECT_NEAR(m[0], m0, 1e-12);
    EXPECT_NEAR(m[1], m1, 1e-12);
    EXPECT_NEAR(m[2], m2, 1e-12);
    EXPECT_NEAR(m[3], m3, 1e-12);
}

TEST_F(DrawOptions, TemplatesHoldTheStartValuesAndBackTheRuntimeCopies) {
    const qmDrawTags &t = draw_tags_template();
    EXPECT_EQ(t.shadow.color, 0x80000000u);
    EXPECT_EQ(t.shadow.size, 4);
    EXPECT_EQ(t.shadow.direction, SHDWSOUTHEAST);
    EXPECT_EQ(t.shadow.radius, 5.0);
    // The default sigma is a third of the default radius.
    EXPECT_EQ(t.shadow.sigma, 5.0 / 3.0);
    EXPECT_EQ(t.border.size, 2);
    EXPECT_FALSE(filters_any_on(&t.filters));
    qmDrawOptions o;
    // Filled with junk first, so the checks below pass only for fields that the copy really wrote.
    std::memset(&o, 0x55, sizeof o);
    copy_default_draw_geometry(&o);
    expect_matrix(o.matrix, 1, 0, 0, 1);
    EXPECT_EQ(o.scalex, 1.0);
    EXPECT_EQ(o.anchorx, 0.0);
    EXPECT_EQ(o.has_transform, 0);
}

// Calls the command directly and not through the parse helper, as that one always supplies a
// table. A missing argument and a number are both accepted until DOPT_TABLE_REQUIRED is set.
TEST_F(DrawOptions, WithoutATableOnlyTheTargetSizeChangesTheMatrix) {
    args.target_width = 50;
    args.smooth = 1;
    Result r = e.call("parse");
    ASSERT_TRUE(r.ok()) << r;
    // 50 / 100 gives 0.5 across; the height has no target and keeps 1.
    expect_matrix(opts.matrix, 0.5, 0, 0, 1);
    EXPECT_EQ(opts.width, 50);
    EXPECT_EQ(opts.smoothscale, 1);
    EXPECT_EQ(std::memcmp(&tags, &draw_tags_template(), sizeof tags), 0);

    args.target_width = 100; // the image size is no target
    ASSERT_TRUE(e.call("parse", {N(3)}).ok());
    EXPECT_EQ(opts.width, 0);
    expect_matrix(opts.matrix, 1, 0, 0, 1);

    args.flags |= DOPT_TABLE_REQUIRED;
    r = e.call("parse", {N(3)});
    EXPECT_EQ(r.code, ERR_TABEXPECTED);
}

TEST_F(DrawOptions, GeometryKeys) {
    struct Case {
        const char *options;
        double scalex, scaley, rotate;
        int width, has_transform;
        double m[4];
    };
    // the matrix turns by 360 - rotate degrees (y grows downward)
    const double c30 = std::cos((360 + 30) * M_PI / 180), s30 = std::sin((360 + 30) * M_PI / 180);
    // An explicit scalex beats width, which then reads back as 0. Rotation is reduced to less than
    // a full turn but keeps its sign: 725 becomes 5, while -30 stays and turns the matrix by 390
    // degrees, the same as 30.
    const Case cases[] = {
        // an explicit matrix wins over the scale keys, which are then not read
        {"{transform = {1, 0, 0, 1}, scalex = 2}", 1, 1, 0, 0, 1, {1, 0, 0, 1}},
        {"{transform = {2, 0.5, 0, 3}}", 1, 1, 0, 0, 1, {2, 0.5, 0, 3}},
        {"{width = 50}", 0.5, 1, 0, 50, 0, {0.5, 0, 0, 1}},
        {"{scalex = 2, width = 50}", 2, 1, 0, 0, 0, {2, 0, 0, 1}},
        {"{height = 40}", 1, 0.5, 0, 0, 0, {1, 0, 0, 0.5}},
        {"{rotate = 725}", 1, 1, 5, 0, 0, {}},
        {"{rotate = -30}", 1, 1, -30, 0, 0, {c30, s30, -s30, c30}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options);
        Result r = parse(c.options);
        ASSERT_TRUE(r.ok()) << r;
        EXPECT_DOUBLE_EQ(opts.scalex, c.scalex);
        EXPECT_DOUBLE_EQ(opts.scaley, c.scaley);
        EXPECT_DOUBLE_EQ(opts.rotate, c.rotate);
        EXPECT_EQ(opts.width, c.width);
        EXPECT_EQ(opts.has_transform, c.has_transform);
        // A zero first element marks a row without an expected matrix, as for rotate = 725. This
        // works because no other row expects m0 to be 0.
        if (c.m[0] != 0) expect_matrix(opts.matrix, c.m[0], c.m[1], c.m[2], c.m[3]);
    }
}

// With DOPT_SMOOTH_ON_ROTATE the smooth request takes effect when the image is turned; a scale
// alone drops it. The flags add up in args, so the last case runs with all of them.
TEST_F(DrawOptions, RotationWithScaleAndSmoothOnRotate) {
    args.flags |= DOPT_SMOOTH_ON_ROTATE;
    args.smooth = 1;
    ASSERT_TRUE(parse("{scalex = 2, rotate = 90}").ok());
    EXPECT_EQ(opts.rotated_scaled, 1);
    EXPECT_EQ(opts.smoothscale, 1);
    ASSERT_TRUE(parse("{scalex = 2}").ok());
    EXPECT_EQ(opts.rotated_scaled, 0);
    EXPECT_EQ(opts.smoothscale, 0);
    args.flags |= DOPT_NO_ROTATE | DOPT_NO_SIZE;
    // Excluded keys are passed over without an error and leave the defaults in place.
    ASSERT_TRUE(parse("{rotate = 90, width = 50}").ok());
    EXPECT_EQ(opts.rotate, 0);
    EXPECT_EQ(opts.width, 0);
}

TEST_F(DrawOptions, RefusedValues) {
    // Anchors run from 0 to 1 with both ends allowed. The comparisons must also turn away nan,
    // which a plain "below minimum or above maximum" test would let through.
    const char *refused[] = {
        "{transform = {0, -1, 1, 0}}", // a quarter turn has m0 = 0
        "{transform = {1, 2, 2, 4}}",  // determinant 0
        "{transform = {1, 0, 0, nan}}",
        "{transform = {inf, 0, 0, 1}}",
        "{scalex = 0}",
        "{scaley = nan}",
        "{scalex = inf}",
        "{rotate = nan}",
        "{rotate = inf}",
        "{anchorx = 1.01}",
        "{anchory = -0.01}",
        "{anchorx = nan}",
        "{shadow = true, shadowsize = -1}",
        "{shadow = true, shadowradius = 0.5}",
        "{shadow = true, shadowradius = nan}",
        "{shadow = true, shadowsigma = 0}",
        "{border = true, bordersize = 0}",
    };
    for (const char *o : refused) {
        SCOPED_TRACE(o);
        EXPECT_EQ(parse(o).code, ERR_WRONGUSAGE);
    }
    // The same bad shadow and border sizes pass here because their switch is off and they are not
    // looked at. The matrix is a shear with determinant 1, so an off-diagonal element alone is no
    // reason to refuse.
    const char *accepted[] = {"{anchorx = 1, anchory = 0}", "{shadowsize = -1}", "{bordersize = 0}",
                              "{transform = {1, 5, 0, 1}}"};
    for (const char *o : accepted) {
        SCOPED_TRACE(o);
        EXPECT_TRUE(parse(o).ok());
    }
}

TEST_F(DrawOptions, TransparencyAndTintLevels) {
    struct Case {
        const char *options;
        int code, transparency;
    };
    // Plain numbers are cut to whole levels and clamped to 0 to 255, while a percentage outside 0
    // to 100 is an error. 50 % of 255 is 127.5 and is cut to 127. Text without a percent sign is
    // read as a level, so "40" gives 40 and not 102.
    const Case cases[] = {
        {"{transparency = \"50%\"}", 0, 127},
        {"{transparency = 300}", 0, 255},
        {"{transparency = -5}", 0, 0},
        {"{transparency = 12.9}", 0, 12},
        {"{transparency = \"100%\"}", 0, 255},
        {"{transparency = \"40\"}", 0, 40},
        {"{transparency = \"150%\"}", ERR_PERCENTFORMAT, 0},
        {"{transparency = \"-1%\"}", ERR_PERCENTFORMAT, 0},
        {"{transparency = \"half\"}", ERR_PERCENTFORMAT, 0},
        {"{transparency = {}}", ERR_STRORNUM, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options);
        Result r = parse(c.options);
        EXPECT_EQ(r.code, c.code) << r;
        if (!c.code) {
            EXPECT_EQ(tags.transparency, c.transparency);
        }
    }

    ASSERT_TRUE(parse("{tint = 0, tintcolor = 0xFF0000}").ok());
    // A tint of 0 stores the colour but leaves the filter off, so the object does not become
    // complex. Half strength switches it on with level 127.
    EXPECT_EQ(tags.filters.slot[FILTER_TINT].enabled, 0);
    EXPECT_EQ(tags.filters.slot[FILTER_TINT].args[0], 0xFF0000);
    EXPECT_EQ(tags.complex, 0);
    ASSERT_TRUE(parse("{tint = \"50%\"}").ok());
    EXPECT_EQ(tags.filters.slot[FILTER_TINT].enabled, 1);
    EXPECT_EQ(tags.filters.slot[FILTER_TINT].args[1], 127);
    EXPECT_EQ(tags.complex, 1);
}

// A locale whose decimal mark is a comma: the system's, else one compiled into a private directory
// (LOCPATH); empty when neither can be had.
std::string comma_locale(std::string *dir) {
    // Success changes the number format of the whole process, so the caller has to put the old
    // locale back.
    if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) return "de_DE.UTF-8";
    char templ[] = "/tmp/qm-locale-XXXXXX";
    // mkdtemp writes the real name into templ. The caller's dir is filled in after that has
    // worked, and a non-empty dir tells the caller that there is something to remove.
    if (!mkdtemp(templ)) return {};
    *dir = templ;
    const std::string cmd = "localedef -i de_DE -f UTF-8 " + *dir + "/de_DE.UTF-8 >/dev/null 2>&1";
    (void)std::system(cmd.c_str()); // warnings give a nonzero status with a usable locale
    setenv("LOCPATH", dir->c_str(), 1);
    return std::setlocale(LC_NUMERIC, "de_DE.UTF-8") ? "de_DE.UTF-8" : "";
}

TEST_F(DrawOptions, PercentTextsIgnoreTheLocale) {
    const char *old = std::setlocale(LC_NUMERIC, nullptr);
    // Copied at once, because a later setlocale call may overwrite the string that old points to.
    const std::string saved = old ? old : "C";
    std::string dir;
    const std::string name = comma_locale(&dir);
    Result r;
    // The locale is restored straight after the parse and before the first check. A failing ASSERT
    // or the skip leaves the function early, and the tests that follow would then run with a
    // decimal comma.
    if (!name.empty()) {
        r = parse("{transparency = \"50.5%\"}");
        std::setlocale(LC_NUMERIC, saved.c_str());
    }
    if (!dir.empty()) {
        unsetenv("LOCPATH");
        (void)std::system(("rm -rf " + dir).c_str());
    }
    if (name.empty()) GTEST_SKIP() << "no locale with a decimal comma";
    // Reading the number by the locale would stop at the point and take 50 %, which is 127. The
    // expected 128 tells the two apart.
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(tags.transparency, 128); // 50.5 % of 255 = 128.775
}

// The first table lacks the switch, so its size and colour are ignored and the template's values
// remain. The second turns the shadow on and has each key taken over.
TEST_F(DrawOptions, ShadowKeysAreReadOnlyWhenTheShadowIsOn) {
    ASSERT_TRUE(parse("{shadowsize = 9, shadowcolor = 0x40FF0000}").ok());
    EXPECT_EQ(tags.shadow.on, 0);
    EXPECT_EQ(tags.shadow.size, 4);
    EXPECT_EQ(tags.shadow.color, 0x80000000u);
    ASSERT_TRUE(
        parse("{shadow = true, shadowsize = 9, shadowcolor = 0x40FF0000, shadowdir = 6, shadowpen = 3, "
              "shadowradius = 2.5, shadowsigma = 0.5}")
            .ok());
    EXPECT_EQ(tags.shadow.on, 1);
    EXPECT_EQ(tags.shadow.size, 9);
    EXPECT_EQ(tags.shadow.color, 0x40FF0000u);
    EXPECT_EQ(tags.shadow.direction, 6);
    EXPECT_EQ(tags.shadow.pen, 3);
    EXPECT_EQ(tags.shadow.radius, 2.5);
    EXPECT_EQ(tags.shadow.sigma, 0.5);
    EXPECT_EQ(tags.complex, 1);
}

TEST_F(DrawOptions, OutlineKeysOfTheBorderReader) {
    ASSERT_TRUE(e.run(options_script("{border = true, edgecolor = 0xFF, edgesize = 3, outlinethickness = 5}",
                                     "border"))
                    .ok());
    EXPECT_EQ(border.on, 1);
    EXPECT_EQ(border.color, 0xFFu);
    // edgesize and outlinethickness set the same field.
    EXPECT_EQ(border.size, 5); // the later key wins
    EXPECT_EQ(border_found, 1);
    ASSERT_TRUE(e.run(options_script("{}", "border")).ok());
    EXPECT_EQ(border_found, 0);
    EXPECT_EQ(e.run(options_script("{border = true, edgesize = 0}", "border")).code, ERR_WRONGUSAGE);
}

TEST_F(DrawOptions, InsertPositionAgainstTheLayerCount) {
    struct Case {
        int layers;
        const char *options;
        int code, insertpos, complex;
    };
    // With 3 layers the place after the last is 4, and larger numbers are pulled back to it.
    // Appending there is simple, while a place before it makes the object complex. With no layers
    // 5 is kept as it is and counts as complex, but 1 is again the append position.
    const Case cases[] = {
        {3, "{insertpos = 9}", 0, 4, 0},
        {3, "{insertpos = 4}", 0, 4, 0},
        {3, "{insertpos = 2}", 0, 2, 1},
        {3, "{insertpos = 0}", 0, 0, 0},
        {0, "{insertpos = 5}", 0, 5, 1},
        {0, "{insertpos = 1}", 0, 1, 0},
        {3, "{insertpos = \"sky\"}", 0, 2, 1},
        {3, "{insertpos = -1}", ERR_INVINSERT, 0, 0},
        {3, "{insertpos = \"sea\"}", ERR_FINDLAYER, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options);
        layer_count = c.layers;
        Result r = parse(c.options);
        EXPECT_EQ(r.code, c.code) << r;
        // After an error the record holds no finished result, so the remaining fields are not
        // compared.
        if (c.code) continue;
        EXPECT_EQ(tags.insertpos, c.insertpos);
        EXPECT_EQ(tags.complex, c.complex);
    }
}

TEST_F(DrawOptions, WhatMakesAnObjectComplex) {
    struct Case {
        const char *options;
        int complex;
    };
    // Switches that are off and zero levels leave the object simple, and so does a disabled
    // filter. Global transparency does not count either, unlike the object's own.
    const Case cases[] = {
        {"{}", 0},
        {"{hidden = true}", 1},
        {"{hidden = false, transparency = 0}", 0},
        {"{transparency = 1}", 1},
        {"{border = true}", 1},
        {"{globaltransparency = 1}", 0},
        {"{filters = {{name = \"xflip\"}}}", 1},
        {"{filters = {{name = \"xflip\", disable = true}}}", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options);
        ASSERT_TRUE(parse(c.options).ok());
        EXPECT_EQ(tags.complex, c.complex);
    }
}

TEST_F(DrawOptions, NamesUpTo255Bytes) {
    // 255 bytes is the longest name accepted; one more gives an error and not a shortened name.
    const std::string n255(255, 'n');
    ASSERT_TRUE(parse("{name = \"" + n255 + "\"}").ok());
    EXPECT_EQ(std::string(tags.name), n255);
    Result r = parse("{name = \"" + n255 + "m\"}");
    EXPECT_EQ(r.code, ERR_NAMETOOLONG);
    EXPECT_EQ(tags.name[0], 0); // nothing of the long name was copied
    EXPECT_EQ(parse("{name = {}}").code, ERR_STRTABLEARG);
}

TEST_F(DrawOptions, SetDrawTagsDefaultChangesTheTemplatesOnlyOnSuccess) {
    ASSERT_TRUE(
        e.run(options_script("{shadow = true, shadowsize = 7, name = \"x\", scalex = 3}", "setdefault"))
            .ok());
    EXPECT_EQ(draw_tags_template().shadow.on, 1);
    EXPECT_EQ(draw_tags_template().shadow.size, 7);
    // The name is accepted in the table but does not become a default, or later objects would all
    // share it.
    EXPECT_EQ(draw_tags_template().name[0], 0);
    EXPECT_EQ(draw_options_template().scalex, 3.0);

    // Copies and not references, as the comparison below needs the state from before the refused
    // calls.
    const qmDrawOptions o = draw_options_template();
    const qmDrawTags t = draw_tags_template();
    // one refused by the parser, one raised by a key reader, one failing late (after the shadow)
    const std::string refused[] = {"{shadowsize = 1, anchorx = 2}",
                                   "{shadowsize = 1, transparency = \"150%\"}",
                                   "{shadowsize = 1, scalex = 5, name = \"" + std::string(300, 'n') + "\"}"};
    // The shadow is on in the templates by now, so shadowsize = 1 is read even without the switch.
    // If the parser worked on the templates directly, that value would remain after the later
    // error.
    for (const std::string &bad : refused) {
        SCOPED_TRACE(bad);
        EXPECT_NE(e.run(options_script(bad, "setdefault")).code, 0);
        EXPECT_EQ(std::memcmp(&o, &draw_options_template(), sizeof o), 0);
        EXPECT_EQ(std::memcmp(&t, &draw_tags_template(), sizeof t), 0);
    }

    // later draws start from the new defaults
    ASSERT_TRUE(parse("{}").ok());
    // The table is empty, so the shadow comes from the changed template, and it makes the object
    // complex just as a shadow in the table would.
    EXPECT_EQ(tags.shadow.on, 1);
    EXPECT_EQ(tags.complex, 1);
}

} // namespace
