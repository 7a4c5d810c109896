// Objects an applet declares so that they exist before its first line runs. The container loader reads
// them into qmDeclaredObject records; create_declared_objects makes them by calling the ordinary script
// commands with option tables, exactly as a script would. Also the display settings they carry.
#pragma once
#include "display/display_mode.h"
#include "engine/state.h"
#include "gfx/gradient.h"
#include "runtime/applet.h"

struct qmStartupInfo;
struct qmAppletInfo;

// --- display settings shared with the display code ---

struct qmDisplayConfig {
    char title[DISPLAY_TITLE_SIZE]; // "Quillmere"
    unsigned flags;
    unsigned flags2;
    int bgpic;
    int x, y;          // CENTER
    int width, height; // 640 x 480
    unsigned color;
    double scale_factor; // 1.0
    int scale_width, scale_height;
    int restore_width, restore_height; // WINWIDTH, WINHEIGHT
    qmDisplayRegion drag_regions[DISPLAY_REGION_MAX];
    qmDisplayRegion size_regions[DISPLAY_REGION_MAX];
    int drag_count, size_count;
    int fill_style; // 1 colour
    qmgradientinfo gradient;
    int texture_brush, texture_x, texture_y;
    int orientation;
    int monitor; // 0-based
    int menu;    // -1 none
    int immersive;
    dispmodeinfo mode;
    int palette, fill_pen;
};
// The defaults of a display declaration.
void display_config_init(qmDisplayConfig *c);

// --- declared objects ---

enum : int {
    DECLARED_BGPIC = 0,
    DECLARED_BRUSH = 1,
    DECLARED_ANIM = 2,
    DECLARED_MUSIC = 3,
    DECLARED_SAMPLE = 4,
    DECLARED_BUTTON = 5,
    DECLARED_KEYDOWN = 6,
    DECLARED_SPRITE = 7,
    DECLARED_FILE = 8,
    DECLARED_FONT = 9,
    DECLARED_DISPLAY = 10,
    DECLARED_VIDEO = 11,
    DECLARED_PLUGIN = 12,
    DECLARED_MENU = 13,
    DECLARED_WARNING = 14,
    DECLARED_ICONFILE = 15,
    DECLARED_ICON = 16,
    DECLARED_APPICON = 17,
    DECLARED_DIRECTORY = 18,
    DECLARED_PALETTEFILE = 19,
    DECLARED_CATALOG = 20,
    DECLARED_PALETTE = 21,
    DECLARED_TYPE_COUNT = 22 // types from here on have no command and are passed over
};

// Load flags of images; fonts use the low 16 bits for the engine.
enum : unsigned {
    LOADFLAG_ALPHA = 0x1,
    LOADFLAG_TRANSPARENCY = 0x2,
    LOADFLAG_PALETTE = 0x4,
    LOADFLAG_TRANSPEN = 0x8, // the pen in the top byte
    FONTFLAG_NOCACHE = 0x10000,
    FONTFLAG_USEPOINTS = 0x20000,
};

constexpr int DECLARED_LOADER_SIZE = 256;

// Brush, anim, sprite.
struct qmDeclaredImage {
    int width, height, x, y;
    int frames, fpr;
    int global_alpha; // -1 none
    int cache, cache_alpha, cached_load;
    int from_disk, hardware, skip_loop_frames, deinterlace;
    int scale_width, scale_height, smooth_scale;
    int display;
};

// Background picture.
struct qmDeclaredBGPic {
    int fill_style; // 0 none, 1 colour, 2 gradient, 3 texture
    unsigned fill_color;
    int fill_pen;
    qmgradientinfo gradient;
    int texture_brush, texture_x, texture_y;
    int scale_width, scale_height, smooth_scale;
};

struct qmDeclaredButton {
    int x, y, width, height;
};

// One tag of a required plug-in: a text (text set) or a number.
struct qmDeclaredTag {
    char *name;
    char *text;
    double number;
};
struct qmDeclaredTagList {
    int count;
    qmDeclaredTag *tags;
};

// A menu tree node, as the menu code's tree: siblings through next, children through child.
struct qmDeclaredMenu {
    qmDeclaredMenu *next;
    char *name; // title; null for a separator
    char *id;   // null when empty
    char *hotkey;
    int flags;
    qmDeclaredMenu *child;
};

// One image of an icon set: kind 3 a brush (ids), kind 44 a file (names with their embedded regions).
struct qmDeclaredIconEntry {
    qmDeclaredIconEntry *next;
    int kind;
    int flags; // 0x1 selected image present, 0x2 standard, 0x4 load palette
    int brush, selected_brush;
    char *file, *selected_file;
    int file_offset, file_size; // embedded data when the size is not 0
    int selected_offset, selected_size;
};

// qmDirTreeNode: a linked directory tree (runtime/applet.h).
inline void free_node_tree(qmDirTreeNode *node) {
    free_dir_tree(node);
}

// Palette: a preset id, or PALETTE_COLORS_FOLLOW with 2^depth colours (depth at most 8; 31 is a
// marker without colours).
constexpr int PALETTE_COLORS_FOLLOW = -984;
struct qmDeclaredPalette {
    int palette;
    int trans_pen;
    int depth;
    unsigned colors[256];
};

struct qmDeclaredObject {
    qmDeclaredObject *next;
    int type;
    int id;
    int embedded;
    char *file_name; // heap (qmos_alloc)
    // file_name is an earlier record's, which names the same bytes of the file and frees them; records
    // are freed from the first on
    int name_shared;
    int name_offset, name_length, data_offset, data_size;
    int transparency; // -1 none; the size of a font; the version of a required plug-in
    unsigned load_flags;
    int line;
    // qmDeclaredImage, qmDeclaredBGPic, qmDisplayConfig, qmDeclaredTagList, qmDeclaredMenu,
    // qmDeclaredIconEntry, qmDirTreeNode, qmDeclaredPalette, qmDeclaredButton; qmos_alloc'ed
    void *payload;
    // The file the offsets refer to; null for the applet itself, which is every record the loader
    // reads, so that no record carries its own copy of the path. Not owned.
    const char *container_path;
    char loader[DECLARED_LOADER_SIZE];
    char adapter[DECLARED_LOADER_SIZE];
};

// The command each type calls (the display's is "CreateDisplay", the warning's none); null above 21.
const char *declared_command_name(int type);

// Frees the file name and the payload by type, then the record.
void release_declared_object(qmDeclaredObject *object);
// A zero-filled record (qmos_alloc) with transparency -1; null when out of memory.
qmDeclaredObject *new_declared_object(int type, int id);
// Appends a display declaration with the defaults and the active flag, id 1, at the end of the list;
// 0 or 1000.
int create_default_display(qmAppletInfo *applet, const char *title);
// The declared object of that type and id; null when none.
qmDeclaredObject *find_declared_object(qmAppletInfo *applet, int type, int id);
// The virtual file name of the record's embedded data; 0 (buffer emptied) when it does not fit.
int declared_object_chunk_name(qmStartupInfo *startup, const qmDeclaredObject *object, char *buffer,
                               int size);

// The tags that a REQUIRETAGS text "name [tag = value, ...] ..." gives the plug-in (its first entry, the
// name compared case-insensitively; none: an empty list). Free with release of a declared plug-in's
// list, or free_declared_tags. 0, 1563 (syntax) or 1000.
int parse_require_tags(const char *text, const char *plugin, qmDeclaredTagList *out);
void free_declared_tags(qmDeclaredTagList *list);

// Start-up step: creates every declared object in the fixed order; 0 or the first error.
int create_declared_objects(qmStartupInfo *startup, qmVmState *L, qmAppletInfo *applet);

// Services of later subsystems, reached through slots so that this code depends on none of them; an
// empty slot leaves its step out.
struct qmDeclaredServices {
    // Requires a plug-in (the plug-in manager); returns an error code and ORs its flag bits into *flags.
    int (*require_plugin)(qmVmState *L, const char *name, int version, int revision,
                          const qmDeclaredTagList *tags, int *flags);
    // The text library's font defaults.
    int (*set_font_defaults)(qmVmState *L);
    // Loads the images of the application icon table.
    int (*load_app_icons)(qmVmState *L, qmStartupInfo *startup, qmAppletInfo *applet);
    // The applet's preferences (for restored display placements); 0 when none load.
    int (*load_preferences)(qmVmState *L);
    // Opens (1) or closes (0) the time in which plug-ins may install display, requester and audio
    // adapters: while the applet's required plug-ins start, and at no other time.
    void (*adapter_window)(int open);
};
extern qmDeclaredServices declared_services;
