// The graphics library: colours, refresh brackets, snapshots, clip regions, pointers, asynchronous
// draw objects and GetAttribute over every object type; its opener, shutdown and the pieces its
// command files share.
#pragma once
#include <cstdint>

#include "engine/aux.h"
#include "engine/state.h"
#include "gfx/cycle_range.h"
#include "runtime/objects.h"

struct displayarrayinfo;
struct qmBitmap;

// A mouse pointer (object type 36), appended to pointer_list.
struct qmPointer {
    objectheaderinfo header; // type OBJ_POINTER
    qmPointer *next;
    int width, height;
    void *image; // platform pointer image; null for the standard pointers
    int kind;    // STDPTR_*
    int pending_free;
};
enum : int { STDPTR_SYSTEM = 0, STDPTR_BUSY = 1, STDPTR_CUSTOM = 2 };
enum : int { SNAPWINDOW = 0, SNAPDISPLAY = 1, SNAPDESKTOP = 2 };

extern qmPointer *pointer_list;
// The zero-filled display record (output kind 3) that drawing into images uses when no display is
// current; made by the opener.
extern displayarrayinfo *spare_display;

// Registers the commands, the constants and the pointer list; fills the layer engine's async slots and
// the runtime attributes 4 and 6. 0 or 1000.
int open_graphics_library(qmVmState *L);
// Frees every clip region, pointer and the spare display.
void graphics_shutdown(qmVmState *L);

// The pointer with that id (pending ones skipped): 0, 1041 or 1320 with the number stored.
int find_pointer(const qmidinfo *id, qmPointer **out);

// The size of the current output device (its picture's logical size, else the display's).
void output_device_size(int *width, int *height);

// Special positions against an area of w x h at origin o: the resolved coordinate.
int area_position(int value, int object_size, int area_size, int origin, bool vertical);

// The command tables of the three command files.
extern const qmCommandEntry graphics_object_commands[];
int cmd_get_attribute(qmVmState *L);

// The pieces of GetAttribute other command files share: a palette table (1 << depth entries for depths
// 1..8, else empty) and a cycle table.
void push_palette_table(qmVmState *L, const uint32_t *palette, int depth);
void push_cycle_table(qmVmState *L, const qmCycleRange *ranges, int count);
// A 32-bit word pushed without sign.
void push_unsigned(qmVmState *L, int32_t word);
