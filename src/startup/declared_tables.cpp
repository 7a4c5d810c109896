// The arguments and option tables that the commands creating declared objects receive, built as a
// script would build them: images, sounds, files, fonts, menus, icons, directories, catalogs, palettes
// and displays.
#include <cstdio>
#include <cstring>

#include "engine/api.h"
#include "engine/aux.h"
#include "objects/gfx_cache.h"
#include "os/qmos.h"
#include "runtime/services.h"
#include "runtime/streams.h"
#include "startup/declared_internal.h"
#include "startup/options.h"
#include "startup/startup.h"

namespace {

// --- option tables; the table is on the stack top ---

void put_number(qmVmState *L, const char *key, double value) {
    // Once key and value are pushed, the table sits third from the top, hence -3. The store takes
    // both off again, which leaves the table on top for the next put.
    vm_push_string(L, key);
    vm_push_number(L, value);
    vm_direct_set(L, -3);
}
// A null value is stored as an empty string, so the key is present in either case. Callers that
// want the key left out test the value first.
void put_string(qmVmState *L, const char *key, const char *value) {
    vm_push_string(L, key);
    vm_push_string(L, value ? value : "");
    vm_direct_set(L, -3);
}
// Flags go in as the numbers 1 and 0. The bool parameter turns a masked bit into a truth value
// first, so a caller may pass flags & 0x4 and 4 is stored as 1.
void put_flag(qmVmState *L, const char *key, bool set) {
    put_number(L, key, set ? 1 : 0);
}

// The gradient's keys as the gradient option reader takes them, behind the prefix.
void put_gradient(qmVmState *L, const char *prefix, const qmgradientinfo *g) {
    // With the prefix "gradient" the keys become "gradientstyle", "gradientstartcolor" and so on.
    // They are built one after another in this buffer, and snprintf cuts a key that would not fit.
    char key[256];
    auto put = [&](const char *name, double value) {
        std::snprintf(key, sizeof key, "%s%s", prefix, name);
        put_number(L, key, value);
    };
    put("style", g->style);
    put("startcolor", g->start_color);
    put("endcolor", g->end_color);
    put("angle", g->angle);
    put("centerx", g->center_x);
    put("centery", g->center_y);
    put("balance", g->balance);
    put("border", g->border);
    int stops = g->stop_count;
    // Without stops the colors key is left out altogether, and the gradient is described by its
    // start and end colour alone.
    if (stops <= 0) return;
    // The count comes from the declaration, so it is limited before it serves as the loop bound
    // over the stops.
    if (stops > GRADIENT_STOP_MAX) stops = GRADIENT_STOP_MAX;
    std::snprintf(key, sizeof key, "%scolors", prefix);
    vm_push_string(L, key);
    vm_new_table(L);
    for (int i = 0; i < stops; i++) {
        vm_push_number(L, g->stops[i].color);
        // Colours and positions share one flat list that counts from 0: stop 0 fills the indices 0
        // and 1, stop 1 the indices 2 and 3.
        vm_direct_set_index(L, -2, 2 * i);
        vm_push_number(L, g->stops[i].position);
        vm_direct_set_index(L, -2, 2 * i + 1);
    }
    // The key pushed before the list is still below it, so the options table is again at -3, as in
    // put_number.
    vm_direct_set(L, -3);
}

// An empty loader or adapter adds no key. The table must already be on the stack top.
void put_loaders(qmVmState *L, const qmDeclaredObject *o) {
    if (o->loader[0]) put_string(L, "loader", o->loader);
    if (o->adapter[0]) put_string(L, "adapter", o->adapter);
}

// The name the command loads: the file name, or the virtual name of the embedded data.
const char *object_name(qmDeclaredCreation *c, const qmDeclaredObject *o, char *buffer, int size) {
    // The buffer is written only for embedded data. Otherwise the result points to the object's
    // own file name, so a caller must use the returned pointer and not the buffer.
    if (!o->embedded) return o->file_name ? o->file_name : "";
    declared_object_chunk_name(c->startup, o, buffer, size);
    return buffer;
}

// A size of zero marks an entry that is a plain file, whose name is returned as it is. With a
// size, the name is built in the buffer from the offset and size of the data and the applet that
// holds it, and it lasts only until the buffer is filled again.
const char *entry_name(qmDeclaredCreation *c, const char *file, int offset, int size, char *buffer,
                       int buffer_size) {
    if (!size) return file ? file : "";
    make_container_chunk_name(file ? file : "", buffer, buffer_size, offset, unsigned(size),
                              int(startup_state.appended_offset), c->startup->applet_path);
    return buffer;
}

// Takes the place of a missing payload, so that push_image_args can read the fields without
// testing for null at each one.
const qmDeclaredImage no_image = {0, 0, 0, 0, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Brush, anim, sprite and background picture: id, name and the load options.
int push_image_args(qmVmState *L, qmDeclaredCreation *c, const qmDeclaredObject *o, char *name,
                    int name_size) {
    // The three values go on in the order the command takes them: id, name, options. The table
    // stays on top while the options are filled in, and the returned 3 has to match these pushes.
    vm_push_number(L, o->id);
    vm_push_string(L, object_name(c, o, name, name_size));
    vm_new_table(L);
    // Here -1 means that no transparent colour was declared; 0 is a valid value and is passed on.
    if (o->transparency != -1) put_number(L, "transparency", o->transparency);
    // Alpha channel and transparency exclude each other: with both bits set, only loadalpha is
    // written.
    if (o->load_flags & LOADFLAG_ALPHA)
        put_flag(L, "loadalpha", true);
    else if (o->load_flags & LOADFLAG_TRANSPARENCY)
        put_flag(L, "loadtransparency", true);
    if (o->load_flags & LOADFLAG_PALETTE) put_flag(L, "loadpalette", true);
    // The pen number travels in the bits from 24 up, so a top byte of 0x05 gives pen 5. The flag
    // is needed because pen 0 could not be told from no pen.
    if (o->load_flags & LOADFLAG_TRANSPEN) put_number(L, "transparentpen", o->load_flags >> 24);
    if (o->type == DECLARED_BGPIC) {
        // A background picture without a payload gets no fill or scale options at all, unlike the
        // other image types, which fall back to no_image.
        if (const auto *f = static_cast<const qmDeclaredBGPic *>(o->payload)) {
            if (f->fill_style) put_number(L, "fillstyle", f->fill_style);
            // Only the options that belong to the chosen style are written: 3 takes a texture, 2 a
            // gradient, 1 a colour and pen. Style 0 adds nothing, not even the fillstyle key.
            if (f->fill_style == 3) {
                put_number(L, "texturebrush", f->texture_brush);
                put_number(L, "texturex", f->texture_x);
                put_number(L, "texturey", f->texture_y);
            } else if (f->fill_style == 2) {
                put_gradient(L, "gradient", &f->gradient);
            } else if (f->fill_style == 1) {
                put_number(L, "fillcolor", f->fill_color);
                put_number(L, "fillpen", f->fill_pen);
            }
            put_number(L, "scalewidth", f->scale_width);
            put_number(L, "scaleheight", f->scale_height);
            put_flag(L, "smoothscale", f->smooth_scale);
        }
    } else {
        const auto *img = o->payload ? static_cast<const qmDeclaredImage *>(o->payload) : &no_image;
        put_number(L, "width", img->width);
        put_number(L, "height", img->height);
        put_number(L, "x", img->x);
        put_number(L, "y", img->y);
        if (o->type == DECLARED_BRUSH) {
            // As with transparency, -1 stands for not declared, so that an alpha of 0 can still be
            // passed.
            if (img->global_alpha != -1) put_number(L, "globalalpha", img->global_alpha);
            put_flag(L, "hardware", img->hardware);
            put_number(L, "scalewidth", img->scale_width);
            put_number(L, "scaleheight", img->scale_height);
            put_flag(L, "smoothscale", img->smooth_scale);
            if (img->display) put_number(L, "display", img->display);
        } else {
            // Anims and sprites share the frame layout; the three options about playing from disk,
            // looping and interlacing are for anims alone.
            put_number(L, "frames", img->frames);
            put_number(L, "fpr", img->fpr);
            if (o->type == DECLARED_ANIM) {
                put_flag(L, "fromdisk", img->from_disk);
                put_flag(L, "skiploopframes", img->skip_loop_frames);
                put_flag(L, "deinterlace", img->deinterlace);
            }
        }
        // The cache keeps pictures by name: a name longer than the loaders keep whole would be refused,
        // so such an image is read from its file each time instead.
        const bool cacheable = o->file_name && std::strlen(o->file_name) <= size_t(GFXCACHE_NAME_MAX);
        if (img->cache && cacheable) {
            // The cache entry goes by the declared file name even when the data is embedded and
            // the command itself gets a virtual name.
            put_string(L, "cache", o->file_name);
            put_flag(L, "cachealpha", img->cache_alpha);
        }
        // Storing in the cache and loading from it are separate choices, so an image can have
        // either option, both or neither.
        if (img->cached_load && cacheable) put_string(L, "cachedload", o->file_name);
    }
    put_loaders(L, o);
    return 3;
}

// Leaves exactly one new table on the stack, which the caller stores or passes on. Items are
// numbered from 0 along the next links, and a null item gives an empty table. In an item's table,
// index 0 is the name and index 1 the submenu: a menu File with the item Open becomes a table
// whose entry 0 has "File" at 0 and, at 1, a table whose entry 0 has "Open" at 0.
void push_menu_items(qmVmState *L, const qmDeclaredMenu *item) {
    vm_new_table(L);
    for (int i = 0; item; item = item->next, i++) {
        vm_new_table(L);
        if (item->name) {
            vm_push_string(L, item->name);
            vm_direct_set_index(L, -2, 0);
        }
        put_number(L, "flags", item->flags);
        if (item->id && *item->id) put_string(L, "id", item->id);
        if (item->hotkey && *item->hotkey) put_string(L, "hotkey", item->hotkey);
        if (item->child) {
            // The recursive call leaves the submenu's table on top with this item's table right
            // below it, which is why the store addresses -2.
            push_menu_items(L, item->child);
            vm_direct_set_index(L, -2, 1);
        }
        vm_direct_set_index(L, -2, i);
    }
}

// Leaves one table on the stack with the entries numbered from 0, or an empty one when the list is
// null.
void push_icon_entries(qmVmState *L, qmDeclaredCreation *c, const qmDeclaredIconEntry *e) {
    char name[VIRTUAL_NAME_SIZE];
    vm_new_table(L);
    for (int i = 0; e; e = e->next, i++) {
        vm_new_table(L);
        put_number(L, "type", e->kind);
        put_flag(L, "standard", e->flags & 0x2);
        put_flag(L, "loadpalette", e->flags & 0x4);
        // Kind 3 refers to brushes by number, while the other kinds name a file or embedded data.
        // In both cases bit 0x1 tells whether there is a second image for the selected state.
        if (e->kind == 3) {
            put_number(L, "image", e->brush);
            if (e->flags & 0x1) put_number(L, "selimage", e->selected_brush);
        } else {
            put_string(L, "image", entry_name(c, e->file, e->file_offset, e->file_size, name, sizeof name));
            if (e->flags & 0x1)
                put_string(
                    L, "selimage",
                    entry_name(c, e->selected_file, e->selected_offset, e->selected_size, name, sizeof name));
        }
        vm_direct_set_index(L, -2, i);
    }
}

} // namespace

// The case taken must return exactly the number of values it pushed. Those that return -1 decide
// so before their first push, since the caller counts on an unchanged stack then.
int push_first_pass_args(qmVmState *L, qmDeclaredCreation *c, qmDeclaredObject *o, char *name,
                         int name_size) {
    switch (o->type) {
    case DECLARED_BGPIC:
    case DECLARED_BRUSH:
    case DECLARED_ANIM:
    case DECLARED_SPRITE: return push_image_args(L, c, o, name, name_size);
    case DECLARED_MUSIC:
    case DECLARED_SAMPLE:
    case DECLARED_VIDEO:
    case DECLARED_ICONFILE:
    case DECLARED_PALETTEFILE:
        vm_push_number(L, o->id);
        vm_push_string(L, object_name(c, o, name, name_size));
        // The options table is pushed only when it would hold something, so the command gets two
        // or three arguments.
        if (!o->loader[0] && !o->adapter[0]) return 2;
        vm_new_table(L);
        put_loaders(L, o);
        return 3;
    case DECLARED_FILE:
        vm_push_number(L, o->id);
        vm_push_string(L, object_name(c, o, name, name_size));
        vm_push_number(L, 1005); // MODE_READ
        // Only the adapter is looked at for files; a declared loader has no effect here. The mode
        // has to be pushed in any case, because the table comes behind it as the fourth argument.
        if (!o->adapter[0]) return 3;
        vm_new_table(L);
        put_string(L, "adapter", o->adapter);
        return 4;
    case DECLARED_FONT:
        vm_push_number(L, o->id);
        vm_push_string(L, object_name(c, o, name, name_size));
        // For a font the transparency field is passed as the third argument, ahead of the table,
        // and not as an option.
        vm_push_number(L, o->transparency);
        vm_new_table(L);
        // The load flags of a font pack numbers next to bits: the low 16 bits are the engine, the
        // bits from 24 up the charmap. 0x03000002 gives engine 2 and charmap 3, and a zero in
        // either place leaves its key out.
        if (o->load_flags & 0xffff) put_number(L, "engine", o->load_flags & 0xffff);
        if (o->load_flags & FONTFLAG_NOCACHE) put_flag(L, "cache", false);
        if (o->load_flags & FONTFLAG_USEPOINTS) put_flag(L, "usepoints", true);
        if (o->load_flags >> 24) put_number(L, "charmap", o->load_flags >> 24);
        return 4;
    case DECLARED_MENU:
        vm_push_number(L, o->id);
        push_menu_items(L, static_cast<const qmDeclaredMenu *>(o->payload));
        return 2;
    case DECLARED_ICON:
        vm_push_number(L, o->id);
        push_icon_entries(L, c, static_cast<const qmDeclaredIconEntry *>(o->payload));
        return 2;
    case DECLARED_DIRECTORY: {
        // The tree is only tested for null here: an embedded directory without one is reported
        // with __emptydir set to 1, one with a tree with 0.
        auto *tree = static_cast<qmDirTreeNode *>(o->payload);
        vm_push_number(L, o->id);
        vm_push_string(L, o->file_name ? o->file_name : "");
        vm_new_table(L);
        put_flag(L, "recursive", true);
        // the tree itself goes through the C-side slot (declared_tree), never through the options
        if (o->embedded) put_flag(L, "__emptydir", !tree);
        return 3;
    }
    case DECLARED_CATALOG: {
        auto *tree = static_cast<qmDirTreeNode *>(o->payload);
        // The file name comes first, then the name of the tree's root. If neither exists there is
        // nothing to open, and the object is passed over.
        const char *catalog = o->file_name && *o->file_name ? o->file_name : tree ? tree->name : nullptr;
        if (!catalog) return -1;
        vm_push_string(L, catalog);
        vm_new_table(L); // the tree goes through the C-side slot (declared_tree)
        return 2;
    }
    case DECLARED_PALETTE: {
        const auto *p = static_cast<const qmDeclaredPalette *>(o->payload);
        if (!p) return -1;
        vm_push_number(L, o->id);
        // The object's own colours are used only with a depth from 1 to 8, which also bounds the
        // loop: depth 3 pushes 8 colours at the indices 0 to 7, depth 8 pushes 256. In other cases
        // the palette's number takes the same argument place, so the count stays 3.
        if (p->palette == PALETTE_COLORS_FOLLOW && p->depth >= 1 && p->depth <= 8) {
            vm_new_table(L);
            for (int i = 0; i < (1 << p->depth); i++) {
                vm_push_number(L, p->colors[i]);
                vm_direct_set_index(L, -2, i);
            }
        } else {
            vm_push_number(L, p->palette);
        }
        vm_new_table(L);
        // a standard palette brings its own depth; 0 and the marker 31 are no depth to check
        if (p->depth >= 1 && p->depth <= 8) put_number(L, "depth", p->depth);
        put_number(L, "transparentpen", p->trans_pen);
        return 3;
    }
    // Displays end up here too when passed in; their arguments come from push_display_args.
    default: return -1;
    }
}

namespace {

// Display flags that turn into an option set to true, in the order the option table lists them.
struct FlagOption {
    // Unsigned, because the last entry uses bit 31, which a signed 32-bit int cannot hold as a
    // positive value.
    unsigned bit;
    const char *name;
};
// Options that depend on more than one bit, such as hidden, scalemode and smoothscale, are not
// listed; push_display_args works them out itself.
const FlagOption display_flag_options[] = {
    {0x1, "borderless"},
    {0x2, "sizeable"},
    {0x4, "fixed"},
    {0x8, "nomodeswitch"},
    {0x10, "hidepointer"},
    {0x20, "nohide"},
    {0x1000, "layers"},
    {0x2000, "usequartz"},
    {0x4000, "noclose"},
    {0x10000, "fitscale"},
    {0x20000, "noliveresize"},
    {0x40000, "keepscreenon"},
    {0x80000, "hidefromtaskbar"},
    {0x100000, "hideoptionsmenu"},
    {0x200000, "nohardwarescale"},
    {0x400000, "alwaysontop"},
    {0x800000, "singlemenu"},
    {0x1000000, "disableblanker"},
    {0x8000000, "rememberposition"},
    {0x10000000, "maximized"},
    {0x20000000, "traprmb"},
    {0x40000000, "noscaleengine"},
    {0x80000000, "nativeunits"},
};

// An unknown mode gives null, and push_display_args then leaves the mode key out.
const char *mode_name(int mode) {
    switch (mode) {
    case DISPMODE_WINDOWED: return "windowed";
    case DISPMODE_FULLSCREEN: return "fullscreen";
    case DISPMODE_FULLSCREENSCALE: return "fullscreenscale";
    case DISPMODE_ASK: return "ask";
    case DISPMODE_FAKEFULLSCREEN: return "fakefullscreen";
    case DISPMODE_MODEREQUESTER: return "moderequester";
    case DISPMODE_SYSTEMSCALE: return "systemscale";
    case DISPMODE_MODESWITCH: return "__modeswitch";
    case DISPMODE_AUTOFULLSCREEN: return "autofullscreen";
    case DISPMODE_LAYERFULLSCREEN: return "layerfullscreen";
    default: return nullptr;
    }
}

// The range test comes before the lookup, so type 0 and values above 4 give null. The backfill
// table then holds only hidetitlebar.
const char *backfill_name(int type) {
    static const char *const names[] = {nullptr, "color", "gradient", "texture", "picture"};
    return type >= 1 && type <= 4 ? names[type] : nullptr;
}

void push_regions(qmVmState *L, const char *key, const qmDisplayRegion *regions, int count) {
    // Without regions the key is missing rather than set to an empty table. This return has to
    // come before the first push, or the key would be left on the stack.
    if (count <= 0) return;
    if (count > DISPLAY_REGION_MAX) count = DISPLAY_REGION_MAX;
    vm_push_string(L, key);
    vm_new_table(L);
    for (int i = 0; i < count; i++) {
        vm_new_table(L);
        put_number(L, "type", regions[i].type);
        put_number(L, "x", regions[i].x);
        put_number(L, "y", regions[i].y);
        put_number(L, "width", regions[i].width);
        put_number(L, "height", regions[i].height);
        vm_direct_set_index(L, -2, i);
    }
    vm_direct_set(L, -3);
}

// A display position that the applet's preferences remember; only fields that were found are set.
struct Placement {
    // Stays false unless the stored settings match the declared ones. The other members mean
    // something only when it is true.
    bool found = false;
    bool have_size = false;
    double x = 0, y = 0, width = 0, height = 0;
    double scale_width = 0, scale_height = 0, scale_factor = 0;
    bool have_scale_width = false, have_scale_height = false, have_scale_factor = false;
    char osdata[1024] = "";
};

// The number field of the table on the stack top; false when absent or not a number.
bool get_number_field(qmVmState *L, const char *key, double *out) {
    // The lookup replaces the key with the value, and setting the top to -2 drops that value, so
    // the table is on top again. On failure the output is not touched and keeps the caller's
    // default.
    vm_push_string(L, key);
    vm_direct_get(L, -2);
    const bool ok = vm_type(L, -1) == QM_TNUMBER;
    if (ok) *out = vm_to_number(L, -1);
    vm_set_top(L, -2);
    return ok;
}

// The registry's "__placement" table, entry of the display's id, when its settings still match.
void find_placement(qmVmState *L, const qmDeclaredObject *o, const qmDisplayConfig *cfg, Placement *p) {
    // Each early return leaves the placement as constructed, with found false, and the declared
    // values then apply unchanged.
    if (option_switches.placement_override || !(cfg->flags & DISPFLAG_REMEMBERPOSITION)) return;
    if (cfg->mode.mode == DISPMODE_FAKEFULLSCREEN || cfg->mode.mode == DISPMODE_FULLSCREENSCALE) return;
    // The hook is set when the system library is opened. Without it, or when it reports failure,
    // there are no preferences to search.
    if (!declared_services.load_preferences || !declared_services.load_preferences(L)) return;
    // The paths below leave different numbers of values behind, depending on how far the lookup
    // gets; going back to this level at the end clears them all.
    const int top = vm_get_top(L);
    vm_push_string(L, "__placement");
    vm_direct_get(L, VM_REGISTRY_INDEX);
    if (vm_type(L, -1) == QM_TTABLE) {
        vm_push_number(L, o->id);
        vm_direct_get(L, -2);
        double active = 0, autoscale = 0, layerscale = 0, sizeable = 0;
        // The entry must be active and have all three settings, and each must agree with the
        // declared flag. They are compared as truth values: a placement saved with sizeable 1 is
        // ignored once the display is declared without that flag.
        if (vm_type(L, -1) == QM_TTABLE && get_number_field(L, "active", &active) && active != 0 &&
            get_number_field(L, "autoscale", &autoscale) && get_number_field(L, "layerscale", &layerscale) &&
            get_number_field(L, "sizeable", &sizeable) &&
            (autoscale != 0) == ((cfg->flags & DISPFLAG_AUTOSCALE) != 0) &&
            (layerscale != 0) == ((cfg->flags & DISPFLAG_LAYERSCALE) != 0) &&
            (sizeable != 0) == ((cfg->flags & DISPFLAG_SIZEABLE) != 0)) {
            p->found = true;
            // A missing coordinate is not an error: the position keeps its default of 0.
            get_number_field(L, "x", &p->x);
            get_number_field(L, "y", &p->y);
            // both fields are read, whether or not the first is there
            const bool have_width = get_number_field(L, "width", &p->width);
            const bool have_height = get_number_field(L, "height", &p->height);
            // A width without a height is of no use, so the size counts only when both were found.
            p->have_size = have_width && have_height;
            p->have_scale_width = get_number_field(L, "scalewidth", &p->scale_width);
            p->have_scale_height = get_number_field(L, "scaleheight", &p->scale_height);
            p->have_scale_factor = get_number_field(L, "scalefactor", &p->scale_factor);
            // The string is copied into the placement, since the stack is cleared before the
            // caller reads it.
            vm_push_string(L, "osdata");
            vm_direct_get(L, -2);
            if (vm_type(L, -1) == QM_TSTRING)
                copy_string_bounded(p->osdata, sizeof p->osdata, vm_to_string(L, -1));
        }
    }
    vm_set_top(L, top);
}

} // namespace

int push_display_args(qmVmState *L, qmDeclaredCreation *c, const qmDeclaredObject *o) {
    // Works on a copy, so the remembered values can replace the declared ones without changing the
    // object itself.
    qmDisplayConfig cfg = *static_cast<const qmDisplayConfig *>(o->payload);
    Placement place;
    find_placement(L, o, &cfg, &place);
    if (place.found) {
        cfg.x = number_to_int32(place.x);
        cfg.y = number_to_int32(place.y);
        if (place.have_scale_width) cfg.scale_width = number_to_int32(place.scale_width);
        if (place.have_scale_height) cfg.scale_height = number_to_int32(place.scale_height);
        if (place.have_scale_factor) cfg.scale_factor = place.scale_factor;
        // With this bit cleared, the loop over display_flag_options writes no fitscale. The
        // monitor of 0 set next reaches the options as 1.
        cfg.flags &= ~DISPFLAG_FITSCALE;
        cfg.monitor = 0;
    }
    vm_push_number(L, o->id);
    vm_new_table(L);
    put_string(L, "title", cfg.title);
    put_number(L, "x", cfg.x);
    put_number(L, "y", cfg.y);
    if (cfg.scale_factor != 1.0) put_number(L, "scalefactor", cfg.scale_factor);
    if (cfg.scale_width) put_number(L, "scalewidth", cfg.scale_width);
    if (cfg.scale_height) put_number(L, "scaleheight", cfg.scale_height);
    put_flag(L, "active", cfg.flags & DISPFLAG_ACTIVE);
    // The size and fill options are written only when no background picture supplies them. A
    // picture named by the display comes first; display 1 otherwise takes picture 1 if one is
    // declared.
    if (cfg.flags & DISPFLAG_BGPIC) {
        put_number(L, "bgpic", cfg.bgpic);
    } else if (c->bgpic1 && o->id == 1) {
        put_number(L, "bgpic", 1);
    } else {
        put_number(L, "width", cfg.width);
        put_number(L, "height", cfg.height);
        put_number(L, "fillstyle", cfg.fill_style);
        if (cfg.fill_style == 2) {
            put_gradient(L, "gradient", &cfg.gradient);
        } else if (cfg.fill_style == 3) {
            put_number(L, "texturebrush", cfg.texture_brush);
            put_number(L, "texturex", cfg.texture_x);
            put_number(L, "texturey", cfg.texture_y);
        } else {
            // Styles other than gradient and texture, 0 included, are described by the plain
            // colour.
            put_number(L, "color", cfg.color);
        }
    }
    if ((cfg.flags & DISPFLAG_HIDDEN) || (c->require_flags & REQUIRE_HIDDEN)) put_flag(L, "hidden", true);
    for (const FlagOption &f : display_flag_options)
        if (cfg.flags & f.bit) put_flag(L, f.name, true);
    if (cfg.flags & DISPFLAG_AUTOSCALE) put_number(L, "scalemode", 1);
    // Written after the autoscale line, so with both flags set the value 2 replaces the 1 under
    // the same key.
    if (cfg.flags & DISPFLAG_LAYERSCALE) put_number(L, "scalemode", 2);
    // The option has three states: true, false or no key, which leaves the choice to the command.
    // A plug-in's requirement comes before the declaration, and the true flag before the false
    // one. The two pairs below work the same way without the requirement.
    if ((c->require_flags & REQUIRE_SMOOTHSCALE) || (cfg.flags & DISPFLAG_SMOOTHSCALE))
        put_flag(L, "smoothscale", true);
    else if (cfg.flags2 & DISPFLAG2_NOSMOOTHSCALE)
        put_flag(L, "smoothscale", false);
    if (cfg.flags & DISPFLAG_KEEPPROPORTIONS)
        put_flag(L, "keepproportions", true);
    else if (cfg.flags2 & DISPFLAG2_NOKEEPPROPORTIONS)
        put_flag(L, "keepproportions", false);
    if (cfg.flags2 & DISPFLAG2_SCALESWITCH)
        put_flag(L, "scaleswitch", true);
    else if (cfg.flags2 & DISPFLAG2_NOSCALESWITCH)
        put_flag(L, "scaleswitch", false);
    if (cfg.flags2 & DISPFLAG2_NOCYCLERMENU) put_flag(L, "nocyclermenu", true);
    if (cfg.flags2 & DISPFLAG2_SOFTWARERENDERER) put_flag(L, "softwarerenderer", true);
    if (cfg.flags2 & DISPFLAG2_VSYNC) put_flag(L, "vsync", true);
    push_regions(L, "dragregion", cfg.drag_regions, cfg.drag_count);
    push_regions(L, "sizeregion", cfg.size_regions, cfg.size_count);
    put_number(L, "orientation", cfg.orientation);
    put_number(L, "immersivemode", cfg.immersive);
    // The configuration counts monitors from 0, the option from 1.
    put_number(L, "monitor", cfg.monitor + 1);
    if (cfg.menu != -1) put_number(L, "menu", cfg.menu);
    // Palette 0 means none; the fill pen is passed only together with a palette.
    if (cfg.palette) {
        put_number(L, "palette", cfg.palette);
        put_number(L, "fillpen", cfg.fill_pen);
    }
    // A plug-in that requires system scaling overrides the declared mode, but the screen size and
    // depth below still come from the declaration.
    const char *mode = c->require_flags & REQUIRE_SYSTEMSCALE ? "systemscale" : mode_name(cfg.mode.mode);
    if (mode) put_string(L, "mode", mode);
    put_number(L, "scrwidth", cfg.mode.width);
    put_number(L, "scrheight", cfg.mode.height);
    put_number(L, "scrdepth", cfg.mode.depth);
    put_flag(L, "desktop", cfg.mode.desktop);
    // A remembered size replaces the declared restore size as a pair. Without one, the declared
    // width and height are taken separately, each only when it is not 0.
    if (place.found && place.have_size) {
        put_number(L, "__restorewidth", place.width);
        put_number(L, "__restoreheight", place.height);
    } else {
        if (cfg.restore_width) put_number(L, "__restorewidth", cfg.restore_width);
        if (cfg.restore_height) put_number(L, "__restoreheight", cfg.restore_height);
    }
    if (place.found && place.osdata[0]) put_string(L, "__placement", place.osdata);
    const qmos_backfillstyle &b = cfg.mode.backfill;
    // The key waits below the new table while that is filled, until the store after the last
    // option joins the two to the display's options.
    vm_push_string(L, "backfill");
    vm_new_table(L);
    put_flag(L, "hidetitlebar", b.hide_title_bar);
    if (const char *type = backfill_name(b.type)) {
        put_string(L, "type", type);
        // The same colour goes in under two names: color for a plain backfill and startcolor as
        // the first colour of a gradient.
        put_number(L, "color", b.color);
        put_number(L, "startcolor", b.color);
        put_number(L, "endcolor", b.end_color);
        put_number(L, "x", b.x);
        put_number(L, "y", b.y);
        put_number(L, "brush", b.brush);
        put_flag(L, "scalepicture", b.scale_picture);
        put_flag(L, "smoothscale", b.smooth_scale);
        if (b.brush_file[0]) put_string(L, "brushfile", b.brush_file);
    }
    vm_direct_set(L, -3);
    // Two arguments, the id and the options table; the stores above have taken everything else off
    // the stack.
    return 2;
}
