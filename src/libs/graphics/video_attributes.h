// What GetAttribute needs of a video object. The video library fills the slot when it opens; the
// graphics library does not link the video library, so the slot is an inline variable of this header.
#pragma once
#include "runtime/objects.h"

struct qmVideoAttributes {
    int width, height;
    int frames, position, duration; // as the player reports them, in milliseconds
    int scale_mode, scale_width, scale_height;
    int can_seek;
    int driver; // VIDDRV_OS 0, VIDDRV_QUILLMERE 1
    int state;  // 1 playing, 2 paused, other values neither
    const char *format;
    const char *loader;
};

// 0 with *out filled, or the video lookup's error (1041, 1449 with the number stored). Empty: no video
// library, and every lookup fails as for a missing video.
inline int (*video_attribute_lookup)(const qmidinfo *id, int with_pending, qmVideoAttributes *out) = nullptr;
