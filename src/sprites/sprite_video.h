// The video side of the shown list: layer-less videos are entries of the same list as sprites (added
// with shown_list_add and a video), and the video code tells composition what such an entry shows.
#pragma once
#include "layers/composite.h"
#include "sprites/sprite.h"

// Filled by the video code: 1 with the current video frame of the entry, 0 when there is none to draw.
extern int (*shown_video_image)(qmShownEntry *entry, qmCompositeSprite *out);
