// The one table of the command libraries that start-up opens, in the fixed order string, math, graphics,
// draw, moveobject, dos, event, system, layers, text, anim, display, sound, brush, bgpic, transitionfx,
// sprite, memblock, vectorgraphics, icon, palette, serial, network, video, arexx. A library joins the
// table when it is built; until then its commands are unknown.
#include <iterator>

#include "charset/encoding.h"
#include "display/open_display.h"
#include "engine/api.h"
#include "engine/errcodes.h"
#include "engine/lazy_names.h"
#include "fx/transitionfx.h"
#include "libs/anim/anim_commands.h"
#include "libs/arexx/arexx_commands.h"
#include "libs/bgpic/bgpic_commands.h"
#include "libs/brush/brush_commands.h"
#include "libs/display/display_library.h"
#include "libs/dos/dirs.h"
#include "libs/dos/dos_commands.h"
#include "libs/dos/programs.h"
#include "libs/draw/draw_commands.h"
#include "libs/event/event_commands.h"
#include "libs/graphics/graphics.h"
#include "libs/icon/icon_library.h"
#include "libs/layers/layers_commands.h"
#include "libs/math/math_commands.h"
#include "libs/memblock/memblock.h"
#include "libs/moveobject/moveobject_commands.h"
#include "libs/network/net_objects.h"
#include "libs/network/network_commands.h"
#include "libs/palette/palette_commands.h"
#include "libs/palette/palette_lib.h"
#include "libs/serial/serial_commands.h"
#include "libs/serial/serial_ports.h"
#include "libs/sprite/sprite_commands.h"
#include "libs/string/string_commands.h"
#include "libs/system/errorfuncs.h"
#include "libs/text/text_commands.h"
#include "libs/vectorgraphics/vectorgraphics_commands.h"
#include "libs/video/video_commands.h"
#include "media/sound/sound.h"
#include "objects/gfx_cache.h"
#include "runtime/attributes.h"
#include "runtime/services.h"
#include "startup/catalogs.h"
#include "startup/declared.h"
#include "startup/options.h"
#include "startup/packed.h"
#include "startup/placements.h"
#include "startup/plugins_startup.h"
#include "startup/startup.h"
#include "text/engine/text_objects.h"

static void free_system_objects(qmVmState *L) {
    system_shutdown(L);
}

static const qmStartupInfo *startup_record() {
    if (!program_main_state) return nullptr;
    return static_cast<const qmStartupInfo *>(reg_get_userdata(program_main_state, "clargs"));
}

// The dos library reads the start directory, the program's path and the applet's place in its file.
static int open_dos(qmVmState *L) {
    dos_startup_hooks.start_dir = get_start_dir;
    dos_startup_hooks.program_path = [] {
        const qmStartupInfo *s = startup_record();
        return s ? s->program_path : "";
    };
    dos_startup_hooks.applet_path = [] {
        const qmStartupInfo *s = startup_record();
        return s ? s->applet_path : "";
    };
    dos_startup_hooks.applet_base = [] { return startup_state.appended_offset; };
    catalog_linked_resolve = linked_dir_resolve; // catalogs linked into the applet
    // CompressFile and DecompressFile, which pump events between their blocks
    dos_pack_hooks = {script_pack_file, script_unpack_file};
    return open_dos_library(L);
}

// The system library keeps the applet's preferences, where displays that remember their placement
// keep it between runs.
static int open_system(qmVmState *L) {
    declared_services.load_preferences = load_display_placements;
    open_display_services.save_placement = save_display_placements;
    return open_system_library(L);
}

// The display library takes the start-up steps that open the displays and run the main chunk, the
// latter through a display adapter's own main loop when it has one.
static int open_display(qmVmState *L) {
    startup_hooks.open_displays = display_startup_open;
    startup_hooks.run_main = display_startup_run_main;
    open_display_services.adapter_main_loop = adapter_main_loop;
    return open_display_library(L);
}

// The text library makes the default font when the declared objects are created.
// The palette library's pen commands set the text pens too: the draw pen is also the text and bullet
// pen, shadow and border pens are shared, the bullet pen is the text's alone.
static void text_pen_from_palette(int kind, int pen) {
    qmTextStyle &style = text_state()->style;
    switch (kind) {
    case 0: style.pen = style.bullet_pen = pen; break;
    case 1: style.shadow_pen = pen; break;
    case 2: style.border_pen = pen; break;
    case 3: style.bullet_pen = pen; break;
    default: break;
    }
}

static int open_text(qmVmState *L) {
    declared_services.set_font_defaults = [](qmVmState *) { return text_init_default_font(text_utf8_mode); };
    palette_text_pen_hook = text_pen_from_palette;
    return open_text_library(L);
}

// The applet's declared application icon (the first declaration of one) for the icon library: the
// virtual name of its embedded data, or its file.
static int load_applet_icon(qmVmState *L, qmStartupInfo *startup, qmAppletInfo *applet) {
    const qmDeclaredObject *o = applet->declared;
    while (o && o->type != DECLARED_APPICON)
        o = o->next;
    if (!o) return 0;
    char vname[VIRTUAL_NAME_SIZE];
    const char *file = o->file_name ? o->file_name : "";
    if (o->embedded) {
        if (!declared_object_chunk_name(startup, o, vname, int(sizeof vname))) return ERR_MEM;
        file = vname;
    }
    return applet_icon_load(L, file);
}

static int load_app_icons(qmVmState *L, qmStartupInfo *startup, qmAppletInfo *) {
    return app_icons_load(L, startup ? startup->quiet : runtime_attrs.quiet);
}

// The icon library loads the applet's declared icon while the applet is read, and the application
// icon set once the declared objects are created.
static int open_icon(qmVmState *L) {
    startup_hooks.load_icon_set = load_applet_icon;
    declared_services.load_app_icons = load_app_icons;
    return open_icon_library(L);
}

static const qmLibraryOpener openers[] = {
    {"string", open_string_library},
    {"math", open_math_library},
    {"graphics", open_graphics_library},
    {"draw", open_draw_library},
    {"moveobject", open_moveobject_library},
    {"dos", open_dos},
    {"event", open_event_library},
    {"system", open_system},
    {"layers", open_layers_library},
    {"text", open_text},
    {"anim", open_anim_library},
    {"display", open_display},
    {"sound", open_sound_library},
    {"brush", open_brush_library},
    {"bgpic", open_bgpic_library},
    {"transitionfx", open_transitionfx_library},
    {"sprite", open_sprite_library},
    {"memblock", open_memblock_library},
    {"vectorgraphics", open_vectorgraphics_library},
    {"icon", open_icon},
    {"palette", open_palette_library},
    {"serial", open_serial_library},
    {"network", open_network_library},
    {"video", open_video_library},
    {"arexx", open_arexx_library},
};

// The libraries whose objects are freed at shutdown, in the order shutdown frees them: audio and
// video playback, displays, network, graphics, ..., the system library, ..., samples and musics.
static void (*const object_freers[])(qmVmState *L) = {
    sound_stop_all_playback,
    video_library_shutdown,
    display_library_shutdown,
    net_free_all,
    graphics_shutdown,
    icon_shutdown,
    bgpic_library_shutdown,
    draw_shutdown,
    anim_library_shutdown,
    sprite_library_shutdown,
    serial_free_all,
    brush_library_shutdown,
    layers_library_shutdown,
    palette_library_shutdown,
    vectorgraphics_shutdown, // vector fonts go before the fonts and FreeType
    gfxcache_free_all,
    free_system_objects,
    text_shutdown,
    memblock_shutdown,
    dos_shutdown,
    sound_free_all,
    event_library_shutdown,
};

const qmLibraryOpener *library_openers(int *count) {
    if (count) *count = int(std::size(openers));
    return openers;
}

int open_libraries(qmVmState *L) {
    // the openers' tables are static: their names can wait in the tables until an applet uses them
    aux_defer_registration = true;
    int rc = 0;
    for (const qmLibraryOpener &lib : openers) {
        vm_push_copy(L, VM_GLOBALS_INDEX);
        rc = lib.open(L);
        vm_set_top(L, 0);
        if (rc) break;
    }
    aux_defer_registration = false;
    return rc;
}

void free_library_objects(qmVmState *L) {
    for (auto free_objects : object_freers)
        free_objects(L);
}
