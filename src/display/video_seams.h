// What the display code needs of the video code: slots that the video library fills when it starts.
// Every slot may be empty, which means no video plays and nothing is recorded.
#pragma once
#include "display/display.h"

// A video recording in progress: its options word (bit 0x02: frames are captured) and the word that
// tells it that the frame changed.
struct qmVideoRecording {
    int options;
    int frame_changed;
};

struct qmVideoSeams {
    // under the video list lock: a new 1-bit mask of the bitmap's size, all bits set except the
    // rectangles of the built-in videos playing on the display; null when none plays
    qmBitmap *(*cover_mask)(qmBitmap *bitmap, displayarrayinfo *display);
    // a 1-bit mask of the size with only those rectangles set; null when none plays
    qmBitmap *(*area_mask)(int width, int height, displayarrayinfo *display);
    // 1 when a video shown straight on the display (playing, paused or ended) covers the point
    int (*covers_point)(displayarrayinfo *display, int x, int y);
    // the recording in progress, or null
    qmVideoRecording *(*recording)();
    // nonzero while a video is attached to the display (satellites are refused then)
    int (*attached)(displayarrayinfo *display);
    // hands a queued frame to the layer that shows its video, which owns it from then on (also on
    // failure); an error code
    int (*frame_to_layer)(qmVmState *L, displayarrayinfo *display, void **layer_slot, qmBitmap *frame, int x,
                          int y, int width, int height);
    // the layer engine's refresh of a region with composite flags
    void (*refresh_region)(qmVmState *L, displayarrayinfo *display, int x, int y, int width, int height,
                           int flags);
    void (*refresh_display_frames)(displayarrayinfo *display);
    // the display's window closes to open again: its videos stop showing pictures, and go on after
    void (*suspend)(displayarrayinfo *display);
    void (*resume)(displayarrayinfo *display);
    // the window was laid out anew: the display's videos are shown again at the fitted size
    void (*live_resize)(displayarrayinfo *display, int width, int height);
    // the display's scale changed: its videos shown straight on it take their new geometry, and the
    // display is redrawn with the flags plus 2 when one moved or changed size
    void (*rescaled)(qmVmState *L, displayarrayinfo *display, int refresh_flags, int scale_only);
    // nonzero while the video of the layer (a qmLayer of content type VIDEO) is playing
    int (*video_layer_playing)(const void *layer);
};
extern qmVideoSeams video_seams;

// The video list mutex (recursive, made with the display-list mutex): the video threads change the
// list of playing videos under it, and a display's applying-attributes word is set under it.
extern qmos_mutex *video_list_mutex;
struct VideoListLock {
    VideoListLock() {
        if (video_list_mutex) qmos_lock_mutex(video_list_mutex);
    }
    ~VideoListLock() {
        if (video_list_mutex) qmos_unlock_mutex(video_list_mutex);
    }
    VideoListLock(const VideoListLock &) = delete;
    VideoListLock &operator=(const VideoListLock &) = delete;
};
