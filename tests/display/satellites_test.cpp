// Satellites, the adapter's installation, the wrappers' choice of back end and plug-in input.
#include <cstring>
#include <string>
#include <vector>

#include "display_fixture.h"
#include "engine/errcodes.h"
#include "gfx/bitmap.h"
#include "gfx/blit.h"
#include "runtime/events.h"
#include "test_adapter.h"

namespace {

// Attaches satellites to an open display, draws or posts input, and checks which satellites were
// told, in what order, and what reached the record, the event queue or the adapter. The callback
// appends to a global list that the tests read back, and two global switches make it remove
// satellites in the middle of a notification pass. The fixture resets these globals before each
// test. Tests that read queued events start the runtime first and free it at the end.
struct Seen {
    dispsatelliteinfo *sat;
    int event;
};
std::vector<Seen> seen;
bool remove_self = false;
dispsatelliteinfo *remove_other = nullptr;

// The callback notes the event before it removes anything, because s may be gone once
// remove_display_satellite was called on it. The switches are globals, since a plain function has
// no test object to reach.
void record(dispsatelliteinfo *s, int event, void *, void *) {
    seen.push_back({s, event});
    if (remove_self) remove_display_satellite(s);
    if (remove_other) {
        remove_display_satellite(remove_other); // freed after the pass, never called
        remove_other = nullptr;
    }
}

// Only addresses are compared, so a satellite that has since been removed can still be asked
// about.
int events_of(dispsatelliteinfo *s) {
    int n = 0;
    for (const Seen &e : seen) n += e.sat == s;
    return n;
}

class SatelliteTest : public DisplayTest {
protected:
    // The globals outlive a test, so they are cleared before the display is made and opened.
    void SetUp() override {
        DisplayTest::SetUp();
        seen.clear();
        remove_self = false;
        remove_other = nullptr;
        d = make(1);
        membackend::open_display(d);
    }
    // The tag list is copied so that the {0, 0} terminator can be added; callers pass only the
    // tags they want. The satellite goes to display 1, the one SetUp made.
    dispsatelliteinfo *attach(std::initializer_list<qmTagItem> tags = {}) {
        std::vector<qmTagItem> t(tags);
        t.push_back({0, 0});
        return add_display_satellite({1, nullptr}, record, nullptr, t.data(), 0);
    }
    displayarrayinfo *d = nullptr;
};

} // namespace

TEST_F(SatelliteTest, ASatelliteThatRemovesItselfLeavesTheOthersNotifiedOnce) {
    dispsatelliteinfo *a = attach(), *b = attach(), *c = attach();
    ASSERT_TRUE(a && b && c);
    remove_self = true;
    display_write_pixel(d, 1, 1, 0xFF0000);
    // Each callback frees the satellite being told, so the pass must not depend on that node to
    // find the next one. One event each, in the order of attaching, shows that none was skipped or
    // told twice.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].sat, a);
    EXPECT_EQ(seen[1].sat, b);
    EXPECT_EQ(seen[2].sat, c);
    EXPECT_EQ(d->satellites, nullptr);

    // a callback that removes a satellite not yet told
    dispsatelliteinfo *e = attach(), *f = attach(), *g = attach();
    seen.clear();
    remove_self = false;
    // e is told first and removes g, whose turn has not come. The pass then goes on to f and ends
    // with two events instead of three.
    remove_other = g;
    display_write_pixel(d, 1, 1, 0);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].sat, e);
    EXPECT_EQ(seen[1].sat, f);
}

TEST_F(SatelliteTest, ExclusiveSatelliteIsTheOnlyOneTold) {
    dispsatelliteinfo *a = attach(), *b = attach();
    // While this pointer is set, drawing tells b alone and a gets nothing.
    d->exclusive_satellite = b;
    display_write_pixel(d, 2, 2, 0);
    EXPECT_EQ(events_of(a), 0);
    EXPECT_EQ(events_of(b), 1);
    remove_display_satellite(b); // also clears the exclusive pointer
    EXPECT_EQ(d->exclusive_satellite, nullptr);
    display_write_pixel(d, 2, 2, 0);
    // The count is 1 and not 2, as the first write went to b alone.
    EXPECT_EQ(events_of(a), 1);
}

TEST_F(SatelliteTest, PointerEventsOnlyWhenWanted) {
    ASSERT_NE(attach(), nullptr);
    // This satellite asks for pointer and vertical wait events; the one attached before it has no
    // tags and should see drawing only.
    dispsatelliteinfo *pointer = attach({{SATTAG_POINTER_EVENTS, 1}, {SATTAG_VWAIT, 1}});
    display_rect_fill(d, 0, 0, 4, 4, 0, 0);
    display_write_pixel(d, 0, 0, 0);
    display_draw_line(d, 0, 0, 3, 3, 0);
    display_show_pointer(d, 0);
    display_set_pointer(d, nullptr, 1);
    display_move_pointer(d, 5, 6);
    display_vwait(nullptr, d, 1);
    std::vector<int> want_plain = {SATEVENT_FILL, SATEVENT_PIXEL, SATEVENT_LINE};
    std::vector<int> want_pointer = {SATEVENT_FILL,        SATEVENT_PIXEL,         SATEVENT_LINE,
                                     SATEVENT_SHOW_POINTER, SATEVENT_SET_POINTER,  SATEVENT_MOVE_POINTER,
                                     SATEVENT_VWAIT};
    std::vector<int> got_plain, got_pointer;
    // Splitting by satellite keeps the order within each list, so the comparisons check order as
    // well as content.
    for (const Seen &e : seen) (e.sat == pointer ? got_pointer : got_plain).push_back(e.event);
    EXPECT_EQ(got_plain, want_plain);
    EXPECT_EQ(got_pointer, want_pointer);
}

TEST_F(SatelliteTest, MovingThePointerOfAClosedDisplayStillTellsSatellites) {
    attach({{SATTAG_POINTER_EVENTS, 1}});
    membackend::close_display(d);
    display_move_pointer(d, 3, 4);
    // A closed display has no window to move the pointer in, so the back end gets no move, yet the
    // satellite is told.
    EXPECT_TRUE(membackend::pointer_moves().empty());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].event, SATEVENT_MOVE_POINTER);

    // open: a synthetic move at the window position plus the borders, in points
    membackend::open_display(d);
    // Traced through: (100 + 2 + 10) / 2 = 56 across and (50 + 20 + 10) / 2 = 40 down.
    d->x = 100, d->y = 50, d->border_left = 2, d->border_top = 20, d->pixel_divisor = 2.0;
    display_move_pointer(d, 10, 10);
    ASSERT_EQ(membackend::pointer_moves().size(), 1u);
    EXPECT_EQ(membackend::pointer_moves()[0][0], 56);
    EXPECT_EQ(membackend::pointer_moves()[0][1], 40);
}

TEST_F(SatelliteTest, AttachTagsAndRefusals) {
    int w = 0, h = 0;
    // The size is written through the addresses carried in the tags. Tag 77 is unknown and does
    // not make the attach fail.
    ASSERT_NE(attach({{SATTAG_WIDTH, intptr_t(&w)}, {SATTAG_HEIGHT, intptr_t(&h)}, {77, 5}}), nullptr);
    // no bgpic service: the drawing area is 0 x 0; with a scaled size that size
    EXPECT_EQ(w, 0);
    d->auto_scale = 1, d->scaled_width = 1280, d->scaled_height = 960;
    ASSERT_NE(attach({{SATTAG_WIDTH, intptr_t(&w)}, {SATTAG_HEIGHT, intptr_t(&h)}}), nullptr);
    EXPECT_EQ(w, 1280);
    EXPECT_EQ(h, 960);

    // A display with a hardware double buffer takes no satellites; the flag is cleared again so
    // that the next refusal can only come from the display id.
    d->hw_double_buffer = 1;
    EXPECT_EQ(attach(), nullptr);
    d->hw_double_buffer = 0;
    EXPECT_EQ(add_display_satellite({9, nullptr}, record, nullptr, nullptr, 0), nullptr);
}

TEST_F(SatelliteTest, GetAttrsAnswersKnownTags) {
    void *window = d->platform_data;
    int w = 0, h = 0, unknown = -7;
    // The result counts the tags that were answered: 1 and 2 are, while 99 is passed over and its
    // variable keeps -7.
    qmTagItem tags[] = {{1, intptr_t(&w)}, {2, intptr_t(&h)}, {99, intptr_t(&unknown)}, {0, 0}};
    EXPECT_EQ(display_get_attrs(window, tags), 2);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    EXPECT_EQ(unknown, -7);
    int other = 0;
    // The address of a local matches no display's window, which gives -1 instead of a count of 0.
    EXPECT_EQ(display_get_attrs(&other, tags), -1);

    // by satellite: tag 10 counts
    dispsatelliteinfo *s = attach();
    double factor = 0;
    int word = 0;
    // Here the handle is a satellite and not a window, which tag 10 announces. That tag is counted
    // too, so three tags give 3.
    qmTagItem by_sat[] = {{10, 1}, {11, intptr_t(&factor)}, {5, intptr_t(&word)}, {0, 0}};
    d->flags |= DISPFLAG_BORDERLESS;
    d->layers_on = 1;
    EXPECT_EQ(display_get_attrs(s, by_sat), 3);
    EXPECT_EQ(factor, 1.0);
    // The two settings made above each contribute one bit to the word.
    EXPECT_EQ(word, 0x1 | 0x80);
}

TEST_F(SatelliteTest, PostedInputIsRecordedAndQueued) {
    // The event queue belongs to the runtime, so it must be up before input is posted.
    ASSERT_EQ(init_runtime(), 0);
    dispsatelliteinfo *s = attach();
    qmSatelliteInput move = {10, 20, 0};
    EXPECT_EQ(satellite_post_input(s, 0, &move), 0);
    EXPECT_EQ(d->last_mouse_x, 10);
    EXPECT_EQ(d->mouse_moved, 1);

    // The fields are key code, pressed state and qualifiers; the qualifiers are kept in the record
    // as well.
    qmSatelliteInput key = {65, 1, 0x3};
    satellite_post_input(s, 5, &key);
    EXPECT_EQ(d->key_states[65], 1);
    EXPECT_EQ(d->last_qualifiers, 3u);
    // codes outside 0..313 change no state
    qmSatelliteInput bad = {5000, 1, 0}, negative = {-3, 1, 0};
    satellite_post_input(s, 5, &bad);
    satellite_post_input(s, 8, &bad);
    satellite_post_input(s, 8, &negative);
    // 313 is the last valid code. Raw keys use the second half of key_states, which starts at
    // DISPLAY_KEY_CODES, so they do not disturb the ordinary keys.
    qmSatelliteInput raw = {313, 1, 0};
    satellite_post_input(s, 8, &raw);
    EXPECT_EQ(d->key_states[DISPLAY_KEY_CODES + 313], 1);

    // The literal adds its own zero after the one written out. The names start at offsets 0 and 6,
    // and the list ends with the empty name at offset 12.
    const char names[] = "a.png\0b.png\0";
    qmSatelliteInput drop = {3, 4, intptr_t(names)};
    satellite_post_input(s, 7, &drop);

    qmPlatformEventRecord r{};
    int n = 0;
    std::vector<int> types;
    // The value returned is passed back in as the position to go on from, and 0 ends the walk.
    while ((n = get_platform_event(nullptr, n, &r, 0)) != 0) {
        types.push_back(r.type);
        if (r.type == PLATFORM_EVENT_DROP_FILE) {
            const char *p = static_cast<const char *>(r.payload);
            EXPECT_STREQ(p, "a.png");
            EXPECT_STREQ(p + 6, "b.png");
            EXPECT_EQ(p[12], 0);
            EXPECT_NE(p, names); // a copy
        }
    }
    // Keys with codes out of range are still queued although they change no state: two key events
    // and three raw key events. The mouse move adds no entry here.
    EXPECT_EQ(types, (std::vector<int>{PLATFORM_EVENT_KEY, PLATFORM_EVENT_KEY, PLATFORM_EVENT_RAW_KEY,
                                       PLATFORM_EVENT_RAW_KEY, PLATFORM_EVENT_RAW_KEY, PLATFORM_EVENT_DROP_FILE}));

    // nothing once shutdown began
    display_set_shutting_down(1);
    qmSatelliteInput click = {1, 1, 1};
    satellite_post_input(s, 1, &click);
    EXPECT_EQ(d->left_button, 0);
    free_runtime(nullptr);
}

TEST_F(DisplayTest, AdapterInstallation) {
    qmPluginInfo info = testadapter::make_info();
    qmPluginInfo other = testadapter::make_info();
    qmPluginInfo not_adapter = testadapter::make_info(0);

    EXPECT_EQ(display_adapter_iterate(), 0);
    EXPECT_EQ(have_display_adapter(), 0);
    // Without an open installation window the adapter is refused, whatever its record holds.
    EXPECT_EQ(install_display_adapter(&info, 0, nullptr), ERR_SETADAPTER); // window closed
    EXPECT_EQ(testadapter::install(&not_adapter, 0), ERR_WRONGUSAGE);

    display_adapter_window(1);
    // Tags 1, 2 and 3 land in the pixel format, the extra flags and the bitmap flags of the
    // plug-in's own record.
    const qmTagItem tags[] = {{1, 11}, {2, 0x18}, {3, 5}, {0, 0}};
    EXPECT_EQ(install_display_adapter(&info, DISPADAPTER_FIXED, tags), 0);
    EXPECT_EQ(info.disppixfmt, 11);
    EXPECT_EQ(info.dispextraflags, 0x18u);
    EXPECT_EQ(info.dispbitmapflags, 5u);
    EXPECT_EQ(install_display_adapter(&other, 0, nullptr), ERR_SETADAPTER); // the installed one is fixed
    display_adapter_window(0);
    EXPECT_EQ(display_adapter(), &info);
    EXPECT_EQ(display_adapter_iterate(), 1);
    // The iteration returned 0 before there was an adapter; now it returns 1 and reaches the slot
    // once.
    EXPECT_EQ(testadapter::count("ForceEventLoopIteration"), 1);
}

TEST_F(DisplayTest, DrawingGoesToTheAdapterOnlyWhileOpen) {
    qmPluginInfo info = testadapter::make_info();
    ASSERT_EQ(testadapter::install(&info, DISPADAPTER_REALALPHA), 0);
    displayarrayinfo *d = make(1);
    int data = 0;
    // The address of a local serves as window data, so the slots receive a non-null handle.
    d->platform_data = &data;
    display_rect_fill(d, 1, 2, 3, 4, 0x00FF0000, 0);
    EXPECT_EQ(testadapter::count("RectFill"), 0);
    d->open = 1;
    display_rect_fill(d, 1, 2, 3, 4, 0x00FF0000, 0);
    ASSERT_EQ(testadapter::count("RectFill"), 1);
    // The colour is argument 5, after data, x, y, w and h. With real alpha its top byte goes from
    // 0x00 to 0xFF.
    EXPECT_EQ(uint32_t(testadapter::state.calls[0].args[5]), 0xFFFF0000u); // real alpha
    d->open = 0;
    // The flag is changed in the installed record itself and takes effect on the next draw,
    // without a new installation.
    info.dispadapterflags |= DISPADAPTER_DRAW_CLOSED;
    display_write_pixel(d, 1, 1, 0);
    EXPECT_EQ(testadapter::count("WritePixel"), 1);
    // The local ends with the test body, so the record must not keep its address.
    d->platform_data = nullptr;
}

namespace {
int size_flags = -1;
int size_calls = 0;
// Stands in for the size service: it notes the flags, checks that the position is to be kept and
// applies the size, so that d->width shows the result.
int change_size(qmVmState *, displayarrayinfo *d, int x, int y, int w, int h, int, int flags) {
    size_calls++;
    size_flags = flags;
    EXPECT_EQ(x, DISPLAY_KEEP);
    EXPECT_EQ(y, DISPLAY_KEEP);
    d->width = w, d->height = h;
    return 0;
}
} // namespace

TEST_F(SatelliteTest, RefreshForOneSatelliteAndSizeChanges) {
    dispsatelliteinfo *a = attach(), *b = attach();
    // the redraw notifies only the asking satellite; afterwards every one again
    display_services.redraw_display = [](qmVmState *, displayarrayinfo *dd, int) { display_write_pixel(dd, 0, 0, 0); };
    // The satellite is made exclusive for the length of the redraw only, and the pointer is null
    // again afterwards.
    EXPECT_EQ(satellite_refresh_display(nullptr, b), 0);
    EXPECT_EQ(events_of(a), 0);
    EXPECT_EQ(events_of(b), 1);
    EXPECT_EQ(d->exclusive_satellite, nullptr);
    EXPECT_EQ(satellite_refresh_display(nullptr, nullptr), ERR_FINDDISPLAY);
    EXPECT_EQ(display_refresh_by_platform_data(nullptr, d->platform_data), 0);
    // A refresh by window data tells every satellite, which gives a its first event.
    EXPECT_EQ(events_of(a), 1);

    ASSERT_EQ(init_runtime(), 0);
    display_services.change_size = change_size;
    // The tags take precedence over the 0 x 0 passed as arguments, so the width becomes 320.
    const qmTagItem tags[] = {{1, 320}, {2, 200}, {0, 0}};
    EXPECT_EQ(satellite_change_size(nullptr, a, 0, 0, tags), 0);
    EXPECT_EQ(size_flags, 0x04);
    EXPECT_EQ(d->width, 320);
    membackend::close_display(d);
    d->scaling_on = 1;
    EXPECT_EQ(satellite_change_size(nullptr, a, 300, 100, nullptr), 0);
    // With the display closed and scaling on, two more bits join the 0x04 that the open display
    // got.
    EXPECT_EQ(size_flags, 0x04 | 0x02 | 0x20);
    // auto scaling without coordinate scaling posts no size event
    d->scaling_on = 0, d->auto_scale = 1;
    EXPECT_EQ(satellite_change_size(nullptr, a, 200, 100, nullptr), 0);
    int sizes = 0, n = 0;
    qmPlatformEventRecord r{};
    while ((n = get_platform_event(nullptr, n, &r, 0)) != 0) sizes += r.type == PLATFORM_EVENT_SIZE_WINDOW;
    EXPECT_EQ(sizes, 1); // the two posted sizes of one display: only the newest stays queued
    // All three requests reached the size service, including the last one, which posted no event.
    EXPECT_EQ(size_calls, 3);
    free_runtime(nullptr);
    remove_display_satellite(b);
    // b was removed just before, so its address is no longer found and the call reports a missing
    // display.
    EXPECT_EQ(satellite_change_size(nullptr, b, 1, 1, nullptr), ERR_FINDDISPLAY);
}
