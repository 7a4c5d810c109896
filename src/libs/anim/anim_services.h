// The anim library's part of the slots that render, select, purge and convert objects.
#pragma once
#include "runtime/objects.h"

struct qmVmState;

void anim_install_services();
// Frame index (1-based) of the anim as a new brush (automatic handle when id asks for one).
int anim_frame_to_brush(qmVmState *L, const qmidinfo *source, qmidinfo *id, int index);
