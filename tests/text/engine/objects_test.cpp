// Text objects and the open-font cache: one record per font asked twice, the name mapping and its
// refusals, the native retry, frees that wait for layers, transforms that render again (scalable fonts
// keep their line breaks), copies, locks and lookups.
#include <cmath>

#include "display/positions.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "layers/layers.h"
#include "objects/bgpic.h"
#include "text/engine/text_objects.h"
#include "text/fonts/fonts_fixture.h"
#include "text_engine_fixture.h"

using namespace text_test;

namespace {

// Fixture for tests that make objects and fonts through the engine's own calls and then inspect
// the records directly. create() puts an object under an id and show_in_layer() makes a layer
// refer to that id; the tests then find, change or remove the object through a qmidinfo. The
// object list and the font cache outlive a single call, so what one step leaves behind is what the
// next step sees.
class TextObjects : public fonts_test::FontTest {
  protected:
    void TearDown() override {
        // The tests leave cached fonts and remaining objects to this call, which has to come
        // before the base fixture takes down its own state.
        text_shutdown(nullptr);
        fonts_test::FontTest::TearDown();
    }
    // A text object under the id from a request the object takes over.
    qmTextObject *create(int id, const std::string &text, fontkindinfo *font = nullptr, int wrap = 0) {
        // Request and text both come from qmos_alloc because the object keeps them after this
        // function returns; a request on the stack would dangle.
        auto *r = static_cast<qmTextLayerStyle *>(qmos_alloc(sizeof(qmTextLayerStyle), 1));
        text_request_init(r);
        r->encoding = 1;
        // One byte more than the text for the terminating zero, which the copy below includes:
        // "abc" takes 4 bytes.
        r->text = static_cast<char *>(qmos_alloc(int(text.size() + 1), 0));
        std::memcpy(r->text, text.c_str(), text.size() + 1);
        r->style.font = font;
        r->wrap_width = wrap;
        if (font && font->antialias) r->style.style |= TEXTSTYLE_ANTIALIAS;
        qmidinfo qid{id, nullptr};
        qmTextObject *t = nullptr;
        // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile
        // in a function that returns a pointer.
        EXPECT_EQ(text_object_create(nullptr, &qid, r, 0, nullptr, &t), 0);
        return t;
    }
    // A picture whose one layer shows the text object with that id (the pictures go at the end).
    static void show_in_layer(qmLayer &layer, int id) {
        qmBGPic *pic = nullptr;
        qmidinfo pid{900, nullptr};
        ASSERT_EQ(bgpic_create_filled(&pid, 2, 2, 0, nullptr, 0, -1, nullptr, 0, &pic), 0);
        layer.content_type = OBJ_TEXTOBJECT;
        // The layer starts with the id alone and a null handle, so a handle found here later was
        // put in by the removal or change under test.
        layer.source = {id, nullptr};
        // The picture links the test's own local layer by address, so a test must unlink it with
        // list_remove before it frees the pictures.
        list_add_tail(&pic->layers, reinterpret_cast<qmos_Node *>(&layer));
    }
};

TEST_F(TextObjects, OneFontTwiceIsOneRecordWithItsScaleReset) {
    fontkindinfo *a = nullptr, *b = nullptr, *c = nullptr;
    ASSERT_EQ(open_font_cached(":::default_sans", 20, FONTENGINE_NATIVE, 1, 0, 0, 0, &a), 0);
    EXPECT_STREQ(a->opened_by, "Bitstream Vera Sans");
    font_set_scale(a, 2, 2);
    // Differs from the first request in name, letter case and engine, yet must match the record
    // through the name it was really opened by.
    ASSERT_EQ(open_font_cached("BITSTREAM VERA SANS", 20, FONTENGINE_INBUILT, 1, 0, 0, 0, &b), 0);
    EXPECT_EQ(a, b);
    // The scale of 2 set above must not reach the next user of the shared record.
    EXPECT_EQ(b->scale_x, 1);
    ASSERT_EQ(open_font_cached("Bitstream Vera Sans", 21, FONTENGINE_INBUILT, 1, 0, 0, 0, &c), 0);
    EXPECT_NE(a, c);
}

TEST_F(TextObjects, NameMappingAndRefusals) {
    fontkindinfo *f = nullptr;
    // Only the fifth argument differs from the next call: the bitmap default refuses 1 and opens
    // with 0.
    EXPECT_EQ(open_font_cached(":::default_bitmap", 8, FONTENGINE_NATIVE, 1, 1, 0, 0, &f), ERR_WRONGUSAGE);
    ASSERT_EQ(open_font_cached(":::default_bitmap", 8, FONTENGINE_NATIVE, 1, 0, 0, 0, &f), 0);
    EXPECT_EQ(f->kind, FONTKIND_BITMAP);
    // The native engine refuses a font given by file path, while the inbuilt engine opens the same
    // path below. That second call needs this file to exist on the machine.
    EXPECT_EQ(open_font_cached("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 12, FONTENGINE_NATIVE, 1, 0,
                               0, 0, &f),
              ERR_FONTPATH2);
    ASSERT_EQ(open_font_cached("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 12, FONTENGINE_INBUILT, 1,
                               0, 0, 0, &f),
              0);
    EXPECT_EQ(f->kind, FONTKIND_TRUETYPE);
    // the inbuilt engine knows no "topaz.font": the native engine is asked next
    ASSERT_EQ(open_font_cached("topaz.font", 8, FONTENGINE_INBUILT, 1, 0, 0, 0, &f), 0);
    EXPECT_EQ(f->kind, FONTKIND_BITMAP);
    fontkindinfo *again = nullptr;
    // Neither the letter case nor the absent ".font" suffix may lead to a second record.
    ASSERT_EQ(open_font_cached("TOPAZ", 8, FONTENGINE_INBUILT, 1, 0, 0, 0, &again), 0);
    EXPECT_EQ(again, f);
}

TEST_F(TextObjects, LookupsAndLocks) {
    ASSERT_NE(create(5, "abc"), nullptr);
    qmTextObject *t = nullptr;
    const qmidinfo six{6, nullptr};
    EXPECT_EQ(find_text_object(nullptr, &six, 0, &t), ERR_FINDTEXTOBJECT);
    // The error number carries the id that was not found.
    EXPECT_EQ(get_error_number(), 6);
    int other = 0;
    // With id 0 the handle is what is looked up. The address of a local int matches no object, and
    // this gives a different error from an unknown id.
    const qmidinfo handle{0, &other};
    EXPECT_EQ(find_text_object(nullptr, &handle, 0, &t), ERR_FINDARRAY);
    const qmidinfo five{5, nullptr};
    ASSERT_EQ(find_text_object(nullptr, &five, 0, &t), 0);
    t->locked = 1;
    qmTextObject *locked = nullptr;
    EXPECT_EQ(find_text_object(nullptr, &five, FTO_MODIFY, &locked), ERR_LOCKEDOBJ);
    EXPECT_EQ(text_object_remove(nullptr, &five, 1), ERR_LOCKEDOBJ);
    EXPECT_EQ(text_object_transform(nullptr, &five, 1, 10, 0, 0, 0), ERR_LOCKEDOBJ);
    t->locked = 0;
    EXPECT_EQ(text_object_remove(nullptr, &five, 1), 0);
    EXPECT_EQ(text_object_remove(nullptr, &five, 1), ERR_FINDTEXTOBJECT);
    // The last argument decides whether a missing object is an error: 1 reports it, as in the line
    // above, and 0 lets it pass.
    EXPECT_EQ(text_object_remove(nullptr, &five, 0), 0);
}

TEST_F(TextObjects, FreedUnderALayerKeepsDrawingUntilPurged) {
    qmTextObject *t = create(1, "abc");
    ASSERT_NE(t, nullptr);
    qmLayer layer{};
    show_in_layer(layer, 1);

    const qmidinfo one{1, nullptr};
    ASSERT_EQ(text_object_remove(nullptr, &one, 1), 0);
    EXPECT_EQ(layer.source.handle, t); // the layer holds the record, now without id
    EXPECT_TRUE(t->pending_free);
    qmTextObject *found = nullptr;
    EXPECT_EQ(find_text_object(nullptr, &one, 0, &found), ERR_FINDTEXTOBJECT);
    EXPECT_EQ(find_text_object(nullptr, &layer.source, FTO_PENDING, &found), 0);
    EXPECT_NE(found->images.bitmap, nullptr);
    // The layer still refers to the record, so this purge must leave it; the same call frees it
    // once the layer is unlinked.
    text_objects_purge_freed(nullptr);
    EXPECT_EQ(text_object_list, t);
    list_remove(reinterpret_cast<qmos_Node *>(&layer));
    text_objects_purge_freed(nullptr);
    EXPECT_EQ(text_object_list, nullptr);
    bgpics_free_all(nullptr);
}

TEST_F(TextObjects, ChangingAShownObjectGivesTheLayerAPendingCopy) {
    qmTextObject *t = create(1, "abc");
    qmLayer layer{};
    show_in_layer(layer, 1);
    const qmidinfo one{1, nullptr};
    // Taken beforehand because the transform changes t in place, while the layer's copy must keep
    // the old width.
    const int width = t->width;
    ASSERT_EQ(text_object_transform(nullptr, &one, 0, 0, 2 * width, POS_KEEPASPRAT, 0), 0);
    auto *copy = static_cast<qmTextObject *>(layer.source.handle);
    ASSERT_NE(copy, t);
    EXPECT_TRUE(copy->pending_free);
    EXPECT_EQ(copy->width, width);
    EXPECT_EQ(t->width, 2 * width);
    list_remove(reinterpret_cast<qmos_Node *>(&layer));
    text_objects_purge_freed(nullptr);
    EXPECT_EQ(text_object_list, t);
    bgpics_free_all(nullptr);
}

TEST_F(TextObjects, RotationIsTakenModulo360) {
    create(1, "abc");
    const qmidinfo one{1, nullptr};
    ASSERT_EQ(text_object_transform(nullptr, &one, 1, 370, 0, 0, 0), 0);
    qmTextObject *t = nullptr;
    ASSERT_EQ(find_text_object(nullptr, &one, 0, &t), 0);
    EXPECT_DOUBLE_EQ(t->options.rotate, 10);
    EXPECT_EQ(t->origin_x, 0);
    // the turned block's bounding box
    const double a = 10 * M_PI / 180;
    // A w by h block turned by a is w cos a + h sin a wide: 100 by 20 at 10 degrees gives about
    // 98.5 + 3.5 = 102. The tolerance of 2 leaves room for rounding to whole pixels.
    EXPECT_NEAR(t->width, t->rendered_width * std::cos(a) + t->rendered_height * std::sin(a), 2);
}

TEST_F(TextObjects, ScaledWrappedTextKeepsItsBreaks) {
    fontkindinfo *vera = nullptr;
    ASSERT_EQ(open_font_cached(":::default_sans", 16, FONTENGINE_INBUILT, 1, 0, 0, 0, &vera), 0);
    qmTextObject *t = create(1, "one two three four five six", vera, 90);
    ASSERT_NE(t, nullptr);
    // Without at least one break the comparison below would prove nothing.
    ASSERT_GT(t->request->wrap_count, 0);
    // Copied by value, since the transform renders again and may replace the table.
    const std::vector<int> breaks(t->request->wrap_table, t->request->wrap_table + t->request->wrap_count);
    const int lines = t->request->wrap_count + 1;
    const qmidinfo one{1, nullptr};
    // at 1.5 times the wrap width would hold more words per line; the recorded breaks stay
    ASSERT_EQ(text_object_transform(nullptr, &one, 0, 0, t->rendered_width * 3 / 2, POS_KEEPASPRAT, 0), 0);
    EXPECT_EQ(std::vector<int>(t->request->wrap_table, t->request->wrap_table + t->request->wrap_count),
              breaks);
    EXPECT_EQ(vera->scale_x, 1); // reset after rendering
    fontkindinfo probe = *vera;
    // Scales the shared font for a moment to read its line height at the object's scale; it is set
    // back to 1 before anything else uses the record.
    font_set_scale(vera, t->options.scalex, t->options.scaley);
    probe.height = vera->height;
    font_set_scale(vera, 1, 1);
    // Lines times the scaled line height, plus one row: 3 lines of 24 give 2 * 24 + 24 + 1 = 73.
    EXPECT_EQ(t->height, (lines - 1) * probe.height + probe.height + 1);
    EXPECT_EQ(t->request->wrap_width, 90); // the request keeps its own metrics
}

TEST_F(TextObjects, AnEmptyWrapTableGivesWayToTheRecordedOne) {
    auto *r = static_cast<qmTextLayerStyle *>(qmos_alloc(sizeof(qmTextLayerStyle), 1));
    text_request_init(r);
    r->text = static_cast<char *>(qmos_alloc(8, 0));
    std::memcpy(r->text, "aa bb c", 8);
    r->wrap_width = 24;
    // The entry is never filled in, so the layout must go by the count and not by the non-null
    // pointer.
    r->wrap_table = static_cast<int *>(qmos_alloc(sizeof(int), 0)); // allocated, but no entry
    qmidinfo id{1, nullptr};
    qmTextObject *t = nullptr;
    ASSERT_EQ(text_object_create(nullptr, &id, r, 0, nullptr, &t), 0);
    // At 8 pixels a character, 24 pixels hold three characters: "aa bb" (40) and "bb c" (32) are
    // both too wide, which leaves three lines and two breaks.
    EXPECT_EQ(t->request->wrap_count, 2);
}

TEST_F(TextObjects, ACopyScalesLikeItsSource) {
    qmTextObject *t = create(1, "abc");
    qmidinfo target{2, nullptr};
    qmTextObject *c = nullptr;
    ASSERT_EQ(text_object_copy(nullptr, t, &target, &c), 0);
    EXPECT_EQ(c->width, t->width);
    const qmidinfo one{1, nullptr}, two{2, nullptr};
    ASSERT_EQ(text_object_transform(nullptr, &one, 0, 0, 3 * t->rendered_width, POS_KEEPASPRAT, 0), 0);
    // The copy is scaled from its own rendered width, so equal results show that it carries what
    // it needs to render again without its source.
    ASSERT_EQ(text_object_transform(nullptr, &two, 0, 0, 3 * c->rendered_width, POS_KEEPASPRAT, 0), 0);
    EXPECT_EQ(c->width, t->width);
    EXPECT_EQ(c->height, t->height);
    // an automatic handle: the node is its own handle
    int marker = 0;
    // Id 0 with a non-null handle asks for an automatic handle; the address of marker is only a
    // placeholder that the call overwrites.
    qmidinfo automatic{0, &marker};
    ASSERT_EQ(text_object_copy(nullptr, t, &automatic, &c), 0);
    EXPECT_EQ(automatic.handle, c);
}

} // namespace
