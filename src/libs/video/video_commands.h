// The video library: OpenVideo and the other video commands.
#pragma once
#include "engine/state.h"

int open_video_library(qmVmState *L);
void video_library_shutdown(qmVmState *L);
