// Anim saving: SaveAnim writes a whole anim, anim streams write a file frame by frame from brushes.
// Formats 0 to 2 go to the built-in writers (rows filled by the anim codecs), the others to the saver
// plug-in that registered them.
#pragma once
#include <cstdint>

#include "gfx/bitmap.h"
#include "os/qmos_files.h"
#include "runtime/objects.h"

class HeldFileName;

struct qmVmState;
struct qmPluginInfo;

// A built-in writer: open (file, width, height, quality, fps), add a frame (pens with palette, depth,
// pen, delay, optimize; or ARGB pixels), close, or discard a file given up (a file being replaced stays
// as it was). A row with an empty open answers 1488 at the first frame.
struct qmAnimWriterRow {
    int (*open)(const char *file, int width, int height, int quality, int fps, void **out);
    int (*add_pens)(void *writer, qmBitmap *pens, const uint32_t *palette, int depth, int pen, int delay,
                    int optimize);
    int (*add_argb)(void *writer, const uint32_t *argb, int width, int height, int delay);
    int (*close)(void *writer);
    void (*discard)(void *writer);
};
extern qmAnimWriterRow anim_writers[3];

struct qmAnimStream {
    objectheaderinfo header; // type OBJ_ANIMSTREAM
    qmAnimStream *next;
    int width, height;
    int format;
    int palette_frames;
    void *writer;
    qmPluginInfo *plugin;
    int format_index;
    int quality, fps;
    char file[QMOS_PATH_SIZE]; // any path of the system, whole
    // a plug-in saver's file, which it makes at the first frame: its folder held from BeginAnimStream
    HeldFileName *held;
};
extern qmAnimStream *anim_stream_list;

struct qmAnimSaveOptions {
    int dither = 0, depth = 8, optimize = 1, fill_colour = -1;
    int quality = 90, fps = 25, delay = 0, x = 0, y = 0;
};
// Reads the options of the table at index (absent keys keep the defaults). 0, 1650 or 1055.
int parse_anim_save_options(qmVmState *L, int index, qmAnimSaveOptions *o);

int cmd_save_anim(qmVmState *L);
int cmd_begin_anim_stream(qmVmState *L);
int cmd_write_anim_frame(qmVmState *L);
int cmd_finish_anim_stream(qmVmState *L);

int anim_streams_register();
// The end of the applet: every stream is finished as FinishAnimStream finishes it, into the folder it was
// begun in; one that cannot be finished is named on standard error with its error.
void anim_streams_free_all(qmVmState *L);
