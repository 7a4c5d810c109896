// The mode part of a display and its backfill style: shared by the declared displays of an applet and
// the display records, which copy it as a whole. Kept apart from the declared objects so that the
// display code can use it beside the pixel engine's own headers.
#pragma once
#include <cstring>

#include "os/qmos_files.h"

constexpr int POSITION_CENTER = -100000;
constexpr int BRUSH_FILE_SIZE = QMOS_PATH_SIZE; // any path of the system, whole

enum : int {
    BACKFILL_NONE = 0,
    BACKFILL_COLOR = 1,
    BACKFILL_GRADIENT = 2,
    BACKFILL_TEXTURE = 3,
    BACKFILL_PICTURE = 4
};

struct qmos_backfillstyle {
    int type;
    unsigned color; // also the gradient's start colour; -1 none
    unsigned end_color;
    int x, y; // picture position, CENTER by default
    int brush;
    int scale_picture;
    unsigned trans_color; // -1 none
    char brush_file[BRUSH_FILE_SIZE];
    int hide_title_bar;
    int smooth_scale;
};
// Cleared; both colours and the transparent colour -1, both positions CENTER.
inline void backfill_style_init(qmos_backfillstyle *b) {
    std::memset(b, 0, sizeof *b);
    b->color = b->end_color = b->trans_color = 0xffffffffu;
    b->x = b->y = POSITION_CENTER;
}

enum : int {
    DISPMODE_WINDOWED = 1,
    DISPMODE_FULLSCREEN = 2,
    DISPMODE_ASK = 3,
    DISPMODE_MODEREQUESTER = 4,
    DISPMODE_FAKEFULLSCREEN = 6,
    DISPMODE_FULLSCREENSCALE = 7,
    DISPMODE_SYSTEMSCALE = 8,
    DISPMODE_MODESWITCH = 9,
    DISPMODE_AUTOFULLSCREEN = 10,
    DISPMODE_LAYERFULLSCREEN = 11,
};

struct dispmodeinfo {
    int mode;
    int width, height, depth; // of a full-screen mode
    int desktop;
    qmos_backfillstyle backfill;
};
// Cleared, mode windowed, backfill as backfill_style_init.
inline void display_mode_init(dispmodeinfo *m) {
    std::memset(m, 0, sizeof *m);
    m->mode = DISPMODE_WINDOWED;
    backfill_style_init(&m->backfill);
}

// Flags of a declared display; the display options of the command line use the same bits.
enum : unsigned {
    DISPFLAG_BORDERLESS = 0x1,
    DISPFLAG_SIZEABLE = 0x2,
    DISPFLAG_FIXED = 0x4,
    DISPFLAG_NOMODESWITCH = 0x8,
    DISPFLAG_HIDEPOINTER = 0x10,
    DISPFLAG_NOHIDE = 0x20,
    DISPFLAG_AUTOSCALE = 0x40,
    DISPFLAG_SMOOTHSCALE = 0x80,
    DISPFLAG_LAYERSCALE = 0x100,
    DISPFLAG_BGPIC = 0x200,
    DISPFLAG_ACTIVE = 0x400,
    DISPFLAG_HIDDEN = 0x800,
    DISPFLAG_LAYERS = 0x1000,
    DISPFLAG_USEQUARTZ = 0x2000,
    DISPFLAG_NOCLOSE = 0x4000,
    DISPFLAG_KEEPPROPORTIONS = 0x8000,
    DISPFLAG_FITSCALE = 0x10000,
    DISPFLAG_NOLIVERESIZE = 0x20000,
    DISPFLAG_KEEPSCREENON = 0x40000,
    DISPFLAG_HIDEFROMTASKBAR = 0x80000,
    DISPFLAG_HIDEOPTIONSMENU = 0x100000,
    DISPFLAG_NOHARDWARESCALE = 0x200000,
    DISPFLAG_ALWAYSONTOP = 0x400000,
    DISPFLAG_SINGLEMENU = 0x800000,
    DISPFLAG_DISABLEBLANKER = 0x1000000,
    DISPFLAG_REMEMBERPOSITION = 0x8000000,
    DISPFLAG_MAXIMIZED = 0x10000000,
    DISPFLAG_TRAPRMB = 0x20000000,
    DISPFLAG_NOSCALEENGINE = 0x40000000,
    DISPFLAG_NATIVEUNITS = 0x80000000,
};
enum : unsigned {
    DISPFLAG2_NOCYCLERMENU = 0x1,
    DISPFLAG2_SCALESWITCH = 0x2,
    DISPFLAG2_NOSCALESWITCH = 0x4,
    DISPFLAG2_NOKEEPPROPORTIONS = 0x8,
    DISPFLAG2_NOSMOOTHSCALE = 0x10,
    DISPFLAG2_SOFTWARERENDERER = 0x20,
    DISPFLAG2_VSYNC = 0x40,
};

constexpr int DISPLAY_TITLE_SIZE = 256;
constexpr int DISPLAY_REGION_MAX = 64;

struct qmDisplayRegion {
    int type, x, y, width, height;
};
