// Frames and input that other threads hand to a display while the main thread draws and collects:
// run under ThreadSanitizer as well.
#include <atomic>
#include <thread>

#include "display/display_blit.h"
#include "display_fixture.h"
#include "gfx/blit.h"
#include "runtime/events.h"

using DisplayThreads = DisplayTest;

TEST_F(DisplayThreads, FramesAndInputFromOtherThreads) {
    ASSERT_EQ(init_runtime(), 0);
    displayarrayinfo *d = make(1, 64, 64);
    ASSERT_EQ(membackend::open_display(d), 0);
    dispsatelliteinfo *s = add_display_satellite({1, nullptr}, nullptr, nullptr, nullptr, 0);
    ASSERT_NE(s, nullptr);
    constexpr int frames = 60;
    std::atomic<bool> done{false};
    std::thread video([&] {
        for (int i = 0; i < frames; i++) {
            qmBitmap *f = alloc_bitmap(4, 4, 0, nullptr);
            fill_bitmap_rect(f, 0, 0, 4, 4, uint32_t(i + 1));
            if (display_queue_video_frame(d, nullptr, f, i % 60, 0, 4, 4, nullptr) != 0) free_bitmap(f);
        }
        done = true;
    });
    std::thread input([&] {
        for (int i = 0; i < frames; i++) {
            qmSatelliteInput wheel = {i, i, 1};
            satellite_post_input(s, 4, &wheel);
        }
    });
    while (!done.load()) display_draw_video_frames(nullptr);
    video.join();
    input.join();
    display_draw_video_frames(nullptr);
    const size_t drawn = membackend::refreshes().size();
    EXPECT_EQ(drawn, size_t(frames));
    // frames arrive in the order they were queued: the last one drawn was the last queued
    EXPECT_EQ(membackend::refreshes().back().x, (frames - 1) % 60);
    int wheels = 0, n = 0;
    qmPlatformEventRecord r{};
    while ((n = get_platform_event(nullptr, n, &r, 0)) != 0) wheels += r.type == PLATFORM_EVENT_WHEEL_DOWN;
    EXPECT_EQ(wheels, frames);
    free_runtime(nullptr);
}
