// LoadAnim, OpenAnim and PlayAnimDisk's loading: the option table, the anim file (or a still picture
// that no anim reader takes), and the builder's request record.
#pragma once
#include "anims/anim.h"
#include "gfx/image_set.h"
#include "objects/bgpic.h"

struct qmFramesRequest {
    qmidinfo target_id; // in/out: an automatic handle is written back
    int target_kind;    // 4 anim, 20 the temporary anim of PlayAnimDisk, 32 sprite
    qmidinfo source_id;
    int has_source_id;
    int source_kind; // 3 brush or still picture, 4 anim or anim file, 8 text object
    int mode;        // 3 whole picture or all frames, 7 cut frames
    int frame_width, frame_height, frame_count, frames_per_row, x, y;
    int source_width, source_height, source_depth;
    int transparent; // colour or pen, -1 none
    int disk, load_alpha, load_palette, load_transparency, deinterlace;
    int keep_loader_data;
    qmImageSet images;
    uint32_t *palette;
    animhandleinfo *decoder; // the builder takes it when the anim keeps it (then cleared)
    int vector;
    const void *loader;
    const char *file;
    const char *adapter;
};

// The sprite library's side of building (target 32): the sprite made of the frames built (taken over,
// with the decoder when given) and the free of a sprite whose number a load reuses. Empty: no sprites.
struct qmSpriteBuildHooks {
    int (*create)(qmidinfo *id, int width, int height, animhandleinfo *decoder, qmFrame *frames, int count);
    int (*free)(qmVmState *L, const qmidinfo *id);
};
extern qmSpriteBuildHooks sprite_build_hooks;

// Builds the frames and creates the anim or sprite; on failure nothing new is left. 0 or an error code.
int build_frames_object(qmVmState *L, qmFramesRequest *request, qmAnim **out);

// The body of LoadAnim (kind 4, "fromdisk" default 0), OpenAnim (kind 4, default 1), LoadSprite (kind 32)
// and PlayAnimDisk
// (kind 20, default 1; the id is written to *made). Returns the result count (1 with the pushed handle
// for an automatic handle) or a negative error code.
int load_frames_object(qmVmState *L, int target_kind, int from_disk_default, qmidinfo *made);
