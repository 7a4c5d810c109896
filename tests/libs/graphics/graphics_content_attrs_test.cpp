// GetAttribute rows that come from the text, event and video code: fonts, text objects, event
// handlers, videos, the display's font and pen rows, and the rows of layers by what they show.
#include <cstring>

#include "anims/anim.h"
#include "draw/draw_image.h"
#include "engine/aux.h"
#include "engine/errarg.h"
#include "events/event_loop.h"
#include "gfx/blit.h"
#include "graphics_fixture.h"
#include "libs/dos/dirs.h"
#include "libs/dos/files.h"
#include "libs/graphics/attributes.h"
#include "libs/graphics/video_attributes.h"
#include "libs/memblock/memblock.h"
#include "libs/system/timers.h"
#include "media/sound/sound.h"
#include "objects/bgpic.h"
#include "objects/palette.h"
#include "os/qmos.h"
#include "os/qmos_timer.h"
#include "shapes/renderer.h"
#include "text/engine/text_layers.h"
#include "text/engine/text_objects.h"

namespace {

// One GetAttribute call and its expected outcome. The object is kept as argument text, so a number
// is written plain while a name needs its own quotes inside the string. A row has either values to
// compare or an error code; an empty value list selects the error.
struct ContentRow {
    int type;
    std::string object;
    int attr;
    std::vector<qmh::Value> want; // empty: the error below
    int error = 0;
    std::string param = "";
};

qmh::Value num(double v) {
    return qmh::Value::number(v);
}
qmh::Value str(const char *s) {
    return qmh::Value::string(s);
}

// Runs the rows in order through GetAttribute. A failing ASSERT in here leaves only this helper:
// the remaining rows are skipped, but the calling test carries on and still reaches its own
// cleanup.
void check_content_rows(GraphicsLibTest &t, const std::vector<ContentRow> &rows) {
    for (const ContentRow &r : rows) {
        std::vector<std::string> args = {std::to_string(r.type), r.object, std::to_string(r.attr)};
        if (!r.param.empty()) args.push_back(r.param);
        const qmh::Result res = t.run("GetAttribute", args);
        // An error row compares the code alone and goes on to the next row, because there are no
        // values to look at.
        if (r.want.empty()) {
            EXPECT_EQ(res.code, r.error) << r.type << " " << r.object << "/" << r.attr;
            continue;
        }
        ASSERT_TRUE(res.ok()) << r.type << " " << r.object << "/" << r.attr << ": " << res;
        // The counts must agree before the loop below indexes both lists; a row may expect more
        // than one value, as the position of a sample does.
        ASSERT_EQ(res.values.size(), r.want.size()) << r.type << "/" << r.attr;
        for (size_t i = 0; i < r.want.size(); i++)
            EXPECT_EQ(res.values[i], r.want[i]) << r.type << " " << r.object << "/" << r.attr << " #" << i;
    }
}

// A colour font with a 2-bit palette, and a TrueType-like font without one.
struct TestFonts {
    // The colour font points at this member, so a copied TestFonts would still refer to the
    // palette of the original. Keep the object in place, and alive for as long as a text request
    // or the current font refers to it.
    uint32_t palette[256] = {};
    fontkindinfo colour = {}, plain = {};
    // The rows check values derived from these: the descender is height minus baseline, 20 - 15 =
    // 5 for the colour font and 14 - 11 = 3 for the plain one. The plain font gets no palette, and
    // its rows expect depth 1 and no transparent pen.
    TestFonts() {
        std::strcpy(colour.name, "Colourface");
        colour.size = 17, colour.height = 20, colour.baseline = 15;
        colour.kind = FONTKIND_COLOR, colour.antialias = 1, colour.engine = 1, colour.charmap = 3;
        colour.color_palette = palette, colour.palette_depth = 2;
        palette[1] = 0x00FF00;
        std::strcpy(plain.name, "Plainface");
        plain.size = 12, plain.height = 14, plain.baseline = 11;
        plain.kind = FONTKIND_TRUETYPE, plain.scalable = 1, plain.engine = 0, plain.charmap = 1;
    }
};

using ContentAttrs = GraphicsLibTest;

TEST_F(ContentAttrs, FontsAndTextObjects) {
    TestFonts fonts;
    qmFontObject font_object = {};
    // The header holds the object type, then the id as a number and a handle. The objects in this
    // test live on the stack and are put in the lists by hand.
    font_object.header = {OBJ_FONT, {2, nullptr}, nullptr};
    font_object.font = &fonts.plain;
    char text[] = "Hello";
    qmTextLayerStyle request = {};
    request.text = text;
    request.style.font = &fonts.colour;
    uint32_t text_palette[256] = {};
    text_palette[3] = 0x123456;
    qmTextObject rgb = {}, pens = {};
    rgb.header = {OBJ_TEXTOBJECT, {3, nullptr}, nullptr};
    rgb.width = 40, rgb.height = 9, rgb.depth = 32, rgb.transparent_pen = -1, rgb.request = &request;
    // Copying first gives both objects the same size and request, so only the differences are set
    // below. The copy must come before rgb.next is set: made later, pens.next would point at pens
    // itself and a walk along the list would never end.
    pens = rgb;
    pens.header.id = {4, nullptr};
    pens.depth = 8, pens.palette = text_palette, pens.transparent_pen = 7;
    pens.images.chunky = alloc_bitmap(4, 4, 0, nullptr);
    ASSERT_NE(pens.images.chunky, nullptr);
    // Chained this way the list holds both objects, which is the count of 2 expected below.
    rgb.next = &pens;
    text_object_list = &rgb;
    font_object_list = &font_object;
    // The address of the list head is registered, not the first object, so the head can be changed
    // afterwards without registering again.
    ASSERT_EQ(register_object_list(&text_object_list), 0);
    ASSERT_EQ(register_object_list(&font_object_list), 0);

    // The object without a palette reports depth 0 although its field says 32, while the one with
    // a palette reports its 8. A transparent pen of -1 comes back as an unsigned 32-bit number,
    // 2^32 - 1 = 4294967295. An attribute that does not belong to the type and an id that is not
    // in the list give different errors.
    check_content_rows(
        *this, {
                   {OBJ_TEXTOBJECT, "3", ATTRCOUNT, {num(2)}},
                   {OBJ_TEXTOBJECT, "3", ATTRWIDTH, {num(40)}},
                   {OBJ_TEXTOBJECT, "3", ATTRHEIGHT, {num(9)}},
                   {OBJ_TEXTOBJECT, "3", ATTRTEXT, {str("Hello")}},
                   {OBJ_TEXTOBJECT, "3", ATTRDEPTH, {num(0)}},
                   {OBJ_TEXTOBJECT, "3", ATTRTRANSPARENTPEN, {num(4294967295.0)}},
                   {OBJ_TEXTOBJECT, "4", ATTRDEPTH, {num(8)}},
                   {OBJ_TEXTOBJECT, "4", ATTRTRANSPARENTPEN, {num(7)}},
                   // the font it was laid out with: ascender, height minus ascender, the palette's depth
                   {OBJ_TEXTOBJECT, "3", ATTRFONTNAME, {str("Colourface")}},
                   {OBJ_TEXTOBJECT, "3", ATTRFONTASCENDER, {num(15)}},
                   {OBJ_TEXTOBJECT, "3", ATTRFONTDESCENDER, {num(5)}},
                   {OBJ_TEXTOBJECT, "3", ATTRFONTSIZE, {num(17)}},
                   {OBJ_TEXTOBJECT, "3", ATTRFONTDEPTH, {num(2)}},
                   {OBJ_TEXTOBJECT, "3", ATTRFONTTRANSPARENTPEN, {num(0)}},
                   {OBJ_TEXTOBJECT, "3", ATTRFONTTYPE, {num(1)}},
                   {OBJ_TEXTOBJECT, "3", ATTRFONTAA, {num(1)}},
                   {OBJ_TEXTOBJECT, "3", ATTRFONTCHARMAP, {num(3)}},
                   {OBJ_TEXTOBJECT, "3", ATTRLOADER, {}, ERR_UNKNOWNATTR},
                   {OBJ_TEXTOBJECT, "5", ATTRWIDTH, {}, ERR_FINDTEXTOBJECT},
                   {OBJ_FONT, "2", ATTRCOUNT, {num(1)}},
                   {OBJ_FONT, "2", ATTRFONTNAME, {str("Plainface")}},
                   {OBJ_FONT, "2", ATTRFONTDESCENDER, {num(3)}},
                   {OBJ_FONT, "2", ATTRFONTSCALABLE, {num(1)}},
                   {OBJ_FONT, "2", ATTRFONTAA, {num(0)}},
                   {OBJ_FONT, "2", ATTRFONTDEPTH, {num(1)}},
                   {OBJ_FONT, "2", ATTRFONTTRANSPARENTPEN, {num(4294967295.0)}},
                   {OBJ_FONT, "2", ATTRFONTTYPE, {num(2)}},
                   {OBJ_FONT, "2", ATTRFONTENGINE, {num(0)}},
                   {OBJ_FONT, "2", ATTRWIDTH, {}, ERR_UNKNOWNATTR},
                   {OBJ_FONT, "6", ATTRFONTNAME, {}, ERR_FINDFONT2},
               });
    // The heads must be emptied before the function returns, or they would point at stack objects
    // that are gone. The bitmap was allocated by this test, so the test frees it.
    text_object_list = nullptr;
    font_object_list = nullptr;
    free_bitmap(pens.images.chunky);
}

TEST_F(ContentAttrs, DisplayFontAndPens) {
    TestFonts fonts;
    text_set_current_font(&fonts.plain);
    // These settings are globals that outlive the test, so each is saved here and put back at the
    // end. draw_state is copied whole; the palette mode, dither mode and bullet pen live elsewhere
    // and are saved one by one.
    qmDrawState saved_draw = draw_state;
    const int saved_mode = draw_globals.palette_mode, saved_dither = gfx_dither_mode;
    const int saved_bullet = text_state()->style.bullet_pen;
    // The pens get different numbers so that a row reading the wrong one fails.
    draw_state.drawpen = 3, draw_state.shadowpen = 4, draw_state.borderpen = 6;
    draw_globals.palette_mode = 0, gfx_dither_mode = 1;
    text_state()->style.bullet_pen = 9;
    // The font rows of the display follow the current font: 11 is the baseline of the plain font
    // and 12 its size.
    check_content_rows(*this, {
                                  {OBJ_DISPLAY, "0", ATTRFONTNAME, {str("Plainface")}},
                                  {OBJ_DISPLAY, "0", ATTRFONTASCENDER, {num(11)}},
                                  {OBJ_DISPLAY, "0", ATTRFONTSIZE, {num(12)}},
                                  {OBJ_DISPLAY, "0", ATTRPEN, {num(3)}},
                                  {OBJ_DISPLAY, "0", ATTRSHADOWPEN, {num(4)}},
                                  {OBJ_DISPLAY, "0", ATTRBORDERPEN, {num(6)}},
                                  {OBJ_DISPLAY, "0", ATTRPALETTEMODE, {num(0)}},
                                  {OBJ_DISPLAY, "0", ATTRDITHERMODE, {num(1)}},
                                  {OBJ_DISPLAY, "0", ATTRBULLETPEN, {num(9)}},
                                  {OBJ_DISPLAY, "0", ATTRTEXT, {}, ERR_UNKNOWNATTR},
                              });
    // The current font is a local of this test, so it is cleared before that local goes out of
    // scope.
    text_set_current_font(nullptr);
    draw_state = saved_draw;
    draw_globals.palette_mode = saved_mode, gfx_dither_mode = saved_dither;
    text_state()->style.bullet_pen = saved_bullet;
}

TEST_F(ContentAttrs, EventHandlersByName) {
    qmVmState *L = e.state();
    // A pair of -1 marks a slot with neither function nor user data. Clearing the slots first
    // makes OnKeyUp a known empty one, which the rows report as the number 0.
    for (evtfuncinfo &h : d->handlers)
        h = {-1, -1};
    // A plain string takes the place of the function. The row returns whatever the reference
    // holds, so the result can be compared as text.
    vm_push_string(L, "keys");
    const int func = ref_create(L, VM_REGISTRY_INDEX);
    vm_push_string(L, "mine");
    const int data = ref_create(L, VM_REGISTRY_INDEX);
    // The slots are looked up in lower case, while the rows spell the names in mixed and upper
    // case, so the match must ignore case.
    d->handlers[display_handler_index("onkeydown")] = {func, data};
    evtfuncinfo *global = global_handler_slot(global_handler_index("onvideoend"));
    // onvideoend sits in the global table and not among the handlers of the display, so its old
    // content is kept and put back after the rows.
    const evtfuncinfo saved = *global;
    *global = {func, -1};
    check_content_rows(*this, {
                                  {OBJ_EVENTHANDLER, "\"OnKeyDown\"", ATTRFUNCTION, {str("keys")}},
                                  {OBJ_EVENTHANDLER, "\"onkeydown\"", ATTRUSERDATA, {str("mine")}},
                                  {OBJ_EVENTHANDLER, "\"OnKeyUp\"", ATTRFUNCTION, {num(0)}},
                                  {OBJ_EVENTHANDLER, "\"ONVIDEOEND\"", ATTRFUNCTION, {str("keys")}},
                                  {OBJ_EVENTHANDLER, "\"OnVideoEnd\"", ATTRUSERDATA, {num(0)}},
                                  {OBJ_EVENTHANDLER, "\"OnKeyDown\"", ATTRWIDTH, {}, ERR_UNKNOWNATTR},
                                  {OBJ_EVENTHANDLER, "\"OnNothing\"", ATTRFUNCTION, {}, ERR_UNKNOWNTAG},
                              });
    // The error text keeps the name as the caller spelled it. The unknown name has to stay the
    // last row, since a later failing row could replace the text.
    EXPECT_STREQ(get_error_string(), "OnNothing");
    *global = saved;
    // Empty the slots before the references are released, so that no handler is left naming a
    // released reference.
    for (evtfuncinfo &h : d->handlers)
        h = {-1, -1};
    ref_release(L, VM_REGISTRY_INDEX, func);
    ref_release(L, VM_REGISTRY_INDEX, data);
}

// Video 9, as the video library would describe it.
int fake_video_lookup(const qmidinfo *id, int, qmVideoAttributes *out) {
    // An id with a handle and a number other than 9 fail with different codes. In both cases the
    // number is stored for the error message and the out record is left untouched.
    if (id->handle || id->id != 9) {
        set_error_number(id->id);
        return id->handle ? ERR_FINDARRAY : ERR_FINDVIDEO;
    }
    *out = {320, 240, 250, 1500, 10000, 1, 640, 480, 1, 1, 2, "cdxl", "inbuilt"};
    return 0;
}

TEST_F(ContentAttrs, VideosThroughTheVideoLibrarysSlot) {
    // Until a lookup is installed even video 9 is not found, so the slot must be empty when this
    // test starts.
    check_content_rows(*this, {{OBJ_VIDEO, "9", ATTRWIDTH, {}, ERR_FINDVIDEO}});
    video_attribute_lookup = fake_video_lookup;
    // The fields of the record come back one by one. ATTRCOUNT is 0 although the lookup knows
    // video 9, so the count does not come from the lookup. Video 8 shows that the error of the
    // lookup is passed on.
    check_content_rows(*this, {
                                  {OBJ_VIDEO, "9", ATTRCOUNT, {num(0)}},
                                  {OBJ_VIDEO, "9", ATTRWIDTH, {num(320)}},
                                  {OBJ_VIDEO, "9", ATTRHEIGHT, {num(240)}},
                                  {OBJ_VIDEO, "9", ATTRNUMFRAMES, {num(250)}},
                                  {OBJ_VIDEO, "9", ATTRPOSITION, {num(1500)}},
                                  {OBJ_VIDEO, "9", ATTRDURATION, {num(10000)}},
                                  {OBJ_VIDEO, "9", ATTRFORMAT, {str("cdxl")}},
                                  {OBJ_VIDEO, "9", ATTRSCALEMODE, {num(1)}},
                                  {OBJ_VIDEO, "9", ATTRSCALEWIDTH, {num(640)}},
                                  {OBJ_VIDEO, "9", ATTRSCALEHEIGHT, {num(480)}},
                                  {OBJ_VIDEO, "9", ATTRCANSEEK, {num(1)}},
                                  {OBJ_VIDEO, "9", ATTRDRIVER, {num(1)}},
                                  {OBJ_VIDEO, "9", ATTRPLAYING, {num(0)}},
                                  {OBJ_VIDEO, "9", ATTRPAUSED, {num(1)}},
                                  {OBJ_VIDEO, "9", ATTRLOADER, {str("inbuilt")}},
                                  {OBJ_VIDEO, "9", ATTRTEXT, {}, ERR_UNKNOWNATTR},
                                  {OBJ_VIDEO, "8", ATTRWIDTH, {}, ERR_FINDVIDEO},
                              });
    // Emptied again because the first check above relies on an empty slot.
    video_attribute_lookup = nullptr;
}

// Layers 1 to 4: a brush, frame 2 of anim 7, video 9 and a TextOut layer.
TEST_F(ContentAttrs, LayerRowsByWhatTheyShow) {
    TestFonts fonts;
    // The anim is built by hand and put in front of the existing list. Its next pointer keeps the
    // old head, which is used at the end to take it out again.
    qmAnim a = {};
    a.header = {OBJ_ANIM, {7, nullptr}, nullptr};
    a.width = 6, a.height = 4, a.frame_count = 3;
    a.frames = frames_alloc(3);
    ASSERT_NE(a.frames, nullptr);
    // Frames are stored from index 0 but reported from 1, so this delay belongs to the frame that
    // scripts call 2.
    a.frames[1].delay = 120;
    a.next = anim_list;
    anim_list = &a;
    video_attribute_lookup = fake_video_lookup;
    d->layers_on = 1;
    // The order in which the layers are made gives them the numbers 1 to 4 that the rows use.
    add(0, 0, 5, 5);
    qmLayer *anim_layer = add(0, 0, 6, 4, 0x00AA00, nullptr, 0, OBJ_ANIM, {7, nullptr});
    ASSERT_NE(anim_layer, nullptr);
    // Index 1 is expected back as ATTRCURFRAME 2, and ATTRFRAMEDELAY then has to pick the 120 set
    // above.
    anim_layer->source_state->frame = 1;
    add(0, 0, 8, 8, 0x0000AA, nullptr, 0, OBJ_VIDEO, {9, nullptr});
    static char text[] = "Two\nlines";
    auto *request = static_cast<qmTextLayerStyle *>(qmos_alloc(sizeof(qmTextLayerStyle), 1));
    ASSERT_NE(request, nullptr);
    request->text = text;
    request->style.font = &fonts.colour;
    // Unlike the index of an anim layer, this frame number is reported as it stands: 2 stays 2.
    request->frame = 2, request->frame_count = 3;
    request->head.basis_width = request->head.basis_height = 10;
    // Tracking starts before the layer is created and is ended by the matching call after the
    // rows.
    text_request_track(request, true);
    qmImageSet set = {layerfx::filled(10, 10, 0xFFFFFF), nullptr, nullptr, nullptr};
    qmLayer *text_layer = nullptr;
    // The layer is given the head embedded in the request, and the text and font rows of layer 4
    // are expected to come from that same request.
    ASSERT_EQ(create_layer(nullptr, OBJ_TEXTOUT, nullptr, 0, 0, 10, 10, nullptr, nullptr, &set, nullptr,
                           &request->head, 0, 0, 24, -1, &text_layer),
              0);
    // The error depends on the attribute: text and font rows on another layer give ERR_NOTXTLAYER,
    // a frame delay on a brush layer gives ERR_NOANMLAYER, and frame, duration or playing rows on
    // an unfitting layer give ERR_BADLAYERTYPE. A video layer has a frame count but refuses the
    // current frame.
    check_content_rows(*this, {
                                  {OBJ_LAYER, "2", ATTRNUMFRAMES, {num(3)}},
                                  {OBJ_LAYER, "2", ATTRCURFRAME, {num(2)}},
                                  {OBJ_LAYER, "2", ATTRFRAMEDELAY, {num(120)}},
                                  {OBJ_LAYER, "2", ATTRDURATION, {}, ERR_BADLAYERTYPE},
                                  {OBJ_LAYER, "2", ATTRTEXT, {}, ERR_NOTXTLAYER},
                                  {OBJ_LAYER, "1", ATTRNUMFRAMES, {}, ERR_BADLAYERTYPE},
                                  {OBJ_LAYER, "1", ATTRCURFRAME, {}, ERR_BADLAYERTYPE},
                                  {OBJ_LAYER, "1", ATTRFRAMEDELAY, {}, ERR_NOANMLAYER},
                                  {OBJ_LAYER, "1", ATTRFONTNAME, {}, ERR_NOTXTLAYER},
                                  {OBJ_LAYER, "1", ATTRDEPTH, {num(0)}},
                                  {OBJ_LAYER, "1", ATTRTRANSPARENTPEN, {num(4294967295.0)}},
                                  {OBJ_LAYER, "3", ATTRNUMFRAMES, {num(250)}},
                                  {OBJ_LAYER, "3", ATTRDURATION, {num(10000)}},
                                  {OBJ_LAYER, "3", ATTRPOSITION, {num(1500)}},
                                  {OBJ_LAYER, "3", ATTRFORMAT, {str("cdxl")}},
                                  {OBJ_LAYER, "3", ATTRCANSEEK, {num(1)}},
                                  {OBJ_LAYER, "3", ATTRPAUSED, {num(1)}},
                                  {OBJ_LAYER, "3", ATTRCURFRAME, {}, ERR_BADLAYERTYPE},
                                  {OBJ_LAYER, "4", ATTRNUMFRAMES, {num(3)}},
                                  {OBJ_LAYER, "4", ATTRCURFRAME, {num(2)}},
                                  {OBJ_LAYER, "4", ATTRTEXT, {str("Two\nlines")}},
                                  {OBJ_LAYER, "4", ATTRFONTNAME, {str("Colourface")}},
                                  {OBJ_LAYER, "4", ATTRFONTDESCENDER, {num(5)}},
                                  {OBJ_LAYER, "4", ATTRPLAYING, {}, ERR_BADLAYERTYPE},
                              });
    text_request_track(request, false);
    video_attribute_lookup = nullptr;
    // Take the anim out of the list before its frames are freed, so the list never holds an anim
    // with freed frames.
    anim_list = a.next;
    frames_free(nullptr, a.frames, 3);
}

// Element `index` of the palette table GetAttribute returns.
qmh::Result palette_table_element(GraphicsLibTest &t, int type, int object, int index) {
    // The table is indexed inside the VM so that a single element comes back as a plain value.
    // CALL r0, 4, 2 passes type, object and attribute and keeps one result; an index with no
    // element makes the script itself fail.
    return t.e.run(".function main\nGLOBAL_GET r0, \"getattribute\"\nLOADCONST r1, " + std::to_string(type) +
                   "\nLOADCONST r2, " + std::to_string(object) + "\nLOADCONST r3, " +
                   std::to_string(ATTRPALETTE) + "\nCALL r0, 4, 2\nLOADCONST r4, " + std::to_string(index) +
                   "\nINDEX_GET r1, r0, r4\nRETURN r1, 2, 0\n.end\n");
}

// A table of 2^depth elements from index 0 holding the colours unsigned: reading past it fails.
void expect_palette_table(GraphicsLibTest &t, int type, int object, int depth, const uint32_t *colours) {
    // Depth 5 gives 32 elements: 0 and 31 must match and 32 must fail. Testing both ends and the
    // first index beyond them fixes the size of the table without reading each element.
    const int n = 1 << depth;
    for (int i : {0, n - 1}) {
        const qmh::Result r = palette_table_element(t, type, object, i);
        ASSERT_TRUE(r.ok()) << r;
        EXPECT_EQ(r.values.at(0), num(colours[i])) << type << " #" << i;
    }
    EXPECT_EQ(palette_table_element(t, type, object, n).code, ERR_FIELDINIT) << type;
}

// The palette of every palette brush made in the test: 5 bits, grey steps.
int five_bit_palette(qmVmState *, const qmidinfo *, uint32_t colours[256], int *depth, int *pen,
                     qmCycleRange **ranges, int *range_count) {
    // All 256 entries are filled although a depth of 5 uses only the first 32. Multiplying by
    // 0x010101 repeats the index in red, green and blue, so entry 31 is 0xFF1F1F1F. The pen of -1
    // means no transparent pen.
    for (int i = 0; i < 256; i++)
        colours[i] = 0xFF000000u | uint32_t(i * 0x010101);
    *depth = 5, *pen = -1, *ranges = nullptr, *range_count = 0;
    return 0;
}

TEST_F(ContentAttrs, PalettesPicturesAndPendingBrushes) {
    uint32_t colours[256] = {};
    // The formula is the same as in five_bit_palette, so this one array serves to check the tables
    // of the palette, the picture and the brush.
    for (int i = 0; i < 256; i++)
        colours[i] = 0xFF000000u | uint32_t(i * 0x010101);
    const qmCycleRange range = {100, 1, 2, 9};
    qmidinfo pid = {5, nullptr};
    qmPalette *palette = nullptr;
    ASSERT_EQ(palette_create(colours, &pid, 5, 3, &range, 1, nullptr, &palette), 0);
    ASSERT_EQ(register_object_list(&palette_list), 0);
    qmidinfo bid = {3, nullptr};
    qmBGPic *pic3 = nullptr;
    // The picture has depth 4 and transparent pen 2, so its table ends at 16 entries though it is
    // given the same 256 colours.
    ASSERT_EQ(bgpic_create_filled(&bid, 20, 10, 1, colours, 4, 2, nullptr, 0, &pic3), 0);
    ASSERT_EQ(register_object_list(&bgpic_list), 0);
    ASSERT_TRUE(command("CreateBrush", {"1", "4", "4"}).ok());
    ASSERT_TRUE(command("CreateBrush", {"2", "6", "6"}).ok());
    // The hook is swapped only while brush 4 is created. The lookup ignores the id it is given, so
    // the number in the palette tag does not have to name an existing palette.
    const qmBrushHooks saved_hooks = brush_hooks;
    brush_hooks.palette_lookup = five_bit_palette;
    ASSERT_TRUE(command("CreateBrush", {"4", "2", "2"}, {{"palette", "-1000"}}).ok());
    brush_hooks = saved_hooks;
    qmBrush *pending = brush(2);
    pending->pending_free = 1; // a layer still shows it
    // The brush waiting to be freed is still counted, with 1, 2 and 4 making 3, and its width can
    // still be read. A picture or brush with a palette marks transparency by pen, so its
    // transparent colour comes back as 4294967295.
    check_content_rows(*this, {
                                  {OBJ_PALETTE, "5", ATTRDEPTH, {num(5)}},
                                  {OBJ_PALETTE, "5", ATTRTRANSPARENTPEN, {num(3)}},
                                  {OBJ_PALETTE, "5", ATTRLOADER, {str("inbuilt")}},
                                  {OBJ_PALETTE, "5", ATTRCOUNT, {num(1)}},
                                  {OBJ_PALETTE, "5", ATTRWIDTH, {}, ERR_UNKNOWNATTR},
                                  {OBJ_PALETTE, "6", ATTRDEPTH, {}, ERR_FINDPALETTE},
                                  {OBJ_BGPIC, "3", ATTRWIDTH, {num(20)}},
                                  {OBJ_BGPIC, "3", ATTRHEIGHT, {num(10)}},
                                  {OBJ_BGPIC, "3", ATTRDEPTH, {num(4)}},
                                  {OBJ_BGPIC, "3", ATTRTRANSPARENTPEN, {num(2)}},
                                  {OBJ_BGPIC, "3", ATTRTRANSPARENTCOLOR, {num(4294967295.0)}},
                                  {OBJ_BGPIC, "3", ATTRLAYERS, {num(0)}},
                                  {OBJ_BGPIC, "3", ATTRHASMASK, {num(0)}},
                                  {OBJ_BGPIC, "3", ATTRTYPE, {num(0)}},
                                  {OBJ_BGPIC, "3", ATTRCLIPREGION, {num(-1)}},
                                  {OBJ_BGPIC, "3", ATTRSPRITES, {num(0)}},
                                  {OBJ_BGPIC, "3", ATTRCOUNT, {num(1)}},
                                  {OBJ_BGPIC, "3", ATTRPOINTER, {}, ERR_UNKNOWNATTR},
                                  {OBJ_BRUSH, "2", ATTRCOUNT, {num(3)}},
                                  {OBJ_BRUSH, "4", ATTRDEPTH, {num(5)}},
                                  {OBJ_BRUSH, "4", ATTRTRANSPARENTCOLOR, {num(4294967295.0)}},
                                  {OBJ_BRUSH, "2", ATTRWIDTH, {num(6)}},
                              });
    expect_palette_table(*this, OBJ_PALETTE, 5, 5, colours);
    expect_palette_table(*this, OBJ_BGPIC, 3, 4, colours);
    expect_palette_table(*this, OBJ_BRUSH, 4, 5, colours);
    // Clear the mark set by hand above, then free the pictures and palettes, which were made by
    // their own create functions and not on the stack.
    pending->pending_free = 0;
    bgpics_free_all(e.state());
    palettes_free_all(e.state());
}

// The sound code's getter as it answers: the out record holds the object's id and gets the answer
// written over it. Sample 2 and music 4 exist.
int fake_sound_getter(qmVmState *, int tag, unsigned *out) {
    auto *o = reinterpret_cast<qmSoundAttrOut *>(out);
    // The id has to be copied first: the answer shares its memory, so writing the first word would
    // destroy the id that the tests below still need.
    const qmidinfo id = o->id;
    // A return of 0 means no answer and 1 means that the record has been filled.
    if (id.handle) return 0;
    if (id.id == 2) {
        switch (tag) {
        case 1: o->words[0] = 5; return 1; // a tag of someone else's
        case 7: o->words[0] = 3; return 1;
        case 8: o->words[0] = 1500; return 1;
        // Two words make two results, and the second has to keep its sign.
        case 16: o->words[0] = 10, o->words[1] = -20; return 1;
        case 31: o->text = "native"; return 1;
        default: return 0;
        }
    }
    if (id.id == 4) {
        switch (tag) {
        // The position of music is asked for with tag 15, while a sample answers it under tag 16.
        case 15: o->words[0] = 900; return 1;
        case 17: o->words[0] = 0, o->text = "Tracker"; return 1;
        case 28: o->words[0] = 1; return 1;
        default: return 0;
        }
    }
    return 0;
}

TEST_F(ContentAttrs, SamplesAndMusicThroughTheSoundGetters) {
    ASSERT_EQ(add_runtime_attr_getter(fake_sound_getter), 0);
    // An attribute that samples do not have is refused as unknown. ATTRPITCH is one they have, but
    // the getter answers 0 for it, and that looks the same as a missing sample: ERR_FINDSAMPLE.
    // The frame count of music 4 fails the same way.
    check_content_rows(*this, {
                                  {OBJ_SAMPLE, "2", ATTRTYPE, {num(3)}},
                                  {OBJ_SAMPLE, "2", ATTRDURATION, {num(1500)}},
                                  {OBJ_SAMPLE, "2", ATTRPOSITION, {num(10), num(-20)}},
                                  {OBJ_SAMPLE, "2", ATTRLOADER, {str("native")}},
                                  {OBJ_SAMPLE, "2", ATTRHEIGHT, {}, ERR_UNKNOWNATTR},
                                  {OBJ_SAMPLE, "2", ATTRPITCH, {}, ERR_FINDSAMPLE},
                                  {OBJ_SAMPLE, "3", ATTRTYPE, {}, ERR_FINDSAMPLE},
                                  {OBJ_MUSIC, "4", ATTRPOSITION, {num(900)}},
                                  {OBJ_MUSIC, "4", ATTRFORMAT, {str("Tracker")}},
                                  {OBJ_MUSIC, "4", ATTRPLAYING, {num(1)}},
                                  {OBJ_MUSIC, "4", ATTRNUMFRAMES, {}, ERR_FINDMUSIC},
                                  {OBJ_MUSIC, "5", ATTRPOSITION, {}, ERR_FINDMUSIC},
                              });
}

TEST_F(ContentAttrs, MemoryFilesTimersAndIntervals) {
    qmMemBlock block = {};
    block.header = {OBJ_MEMORY, {6, nullptr}, nullptr};
    // Cut to 32 bits this would read 705032704, so the row shows that the whole size arrives.
    block.size = 5000000000; // beyond 32 bits
    memblock_list = &block;
    qmFile f = {};
    f.header = {OBJ_FILE, {7, nullptr}, nullptr};
    f.open_mode = MODE_WRITE, f.encoding = 1;
    file_list = &f;
    qmTimerObject timer = {};
    timer.header = {OBJ_TIMER, {8, nullptr}, nullptr};
    timer.elapse = 250;
    timer_list = &timer;
    // The heads have different types, so they are cast to plain pointers to share one loop.
    for (void *list : {static_cast<void *>(&memblock_list), static_cast<void *>(&file_list),
                       static_cast<void *>(&timer_list)})
        ASSERT_EQ(register_object_list(list), 0);
    // an interval long enough never to fire during the test
    ASSERT_EQ(qmos_timers_init(), 0);
    ASSERT_EQ(qmos_start_timer_thread(), 0);
    qmidinfo interval = {9, nullptr};
    // The result is kept and checked with EXPECT, not ASSERT, because a return here would leave
    // the timer thread running and the list heads pointing at stack objects.
    const int added = interval_add(e.state(), &interval, 600000, 1);
    EXPECT_EQ(added, 0);
    check_content_rows(*this, {
                                  {OBJ_MEMORY, "6", ATTRSIZE, {num(5000000000.0)}},
                                  {OBJ_MEMORY, "6", ATTRCOUNT, {num(1)}},
                                  {OBJ_MEMORY, "6", ATTRWIDTH, {}, ERR_UNKNOWNATTR},
                                  {OBJ_MEMORY, "5", ATTRSIZE, {}, ERR_FINDMEMBLK},
                                  {OBJ_FILE, "7", ATTRMODE, {num(MODE_WRITE)}},
                                  {OBJ_FILE, "7", ATTRENCODING, {num(1)}},
                                  {OBJ_FILE, "7", ATTRADAPTER, {str("inbuilt")}},
                                  {OBJ_FILE, "7", ATTRSIZE, {}, ERR_UNKNOWNATTR},
                                  {OBJ_TIMER, "8", ATTRELAPSE, {num(250)}},
                                  {OBJ_TIMER, "8", ATTRCOUNT, {num(1)}},
                                  {OBJ_TIMER, "9", ATTRELAPSE, {}, ERR_FINDTIMER},
                                  {OBJ_CLIENT, "1", ATTRCOUNT, {num(0)}},
                              });
    if (added == 0) {
        // The interval has no function or user data, and both come back as 0. Its id 9 is not
        // found among the timeouts, nor among the timers above, so the kinds do not share their
        // numbers.
        check_content_rows(*this, {
                                      {OBJ_INTERVAL, "9", ATTRDURATION, {num(600000)}},
                                      {OBJ_INTERVAL, "9", ATTRFUNCTION, {num(0)}},
                                      {OBJ_INTERVAL, "9", ATTRUSERDATA, {num(0)}},
                                      {OBJ_INTERVAL, "9", ATTRSIZE, {}, ERR_UNKNOWNATTR},
                                      {OBJ_TIMEOUT, "9", ATTRDURATION, {}, ERR_FINDTIMEOUT},
                                  });
        EXPECT_EQ(interval_remove(e.state(), &interval), 0);
    }
    // Stop the thread before freeing the timer data that it may be using.
    qmos_stop_timer_thread();
    qmos_timers_free();
    memblock_list = nullptr, file_list = nullptr, timer_list = nullptr;
}

TEST_F(ContentAttrs, DirectoryAdapterRefusedOnceTheScanEnded) {
    qmDirectory dir = {};
    dir.header = {OBJ_DIRECTORY, {4, nullptr}, nullptr};
    directory_list = &dir;
    ASSERT_EQ(register_object_list(&directory_list), 0);
    // No adapter is set on the directory, and the row then names the built-in one.
    check_content_rows(*this, {{OBJ_DIRECTORY, "4", ATTRADAPTER, {str("inbuilt")}},
                               {OBJ_DIRECTORY, "4", ATTRCOUNT, {num(1)}},
                               {OBJ_DIRECTORY, "5", ATTRADAPTER, {}, ERR_FINDDIR}});
    // The directory is still in the list and can be found, so the refusal comes from the ended
    // scan alone and gives ERR_WRONGUSAGE, not ERR_FINDDIR.
    dir.at_end = 1;
    check_content_rows(*this, {{OBJ_DIRECTORY, "4", ATTRADAPTER, {}, ERR_WRONGUSAGE}});
    directory_list = nullptr;
}

} // namespace
