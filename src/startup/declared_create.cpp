// Creating the declared objects at start-up: the required plug-ins, the display options over the
// declared displays, images shared through the cache, then the two passes that call the commands.
#include <cstdio>
#include <cstring>

#include "charset/encoding.h"
#include "engine/api.h"
#include "engine/errarg.h"
#include "engine/vm.h"
#include "runtime/attributes.h"
#include "runtime/command.h"
#include "runtime/errors.h"
#include "runtime/services.h"
#include "runtime/streams.h"
#include "startup/declared_internal.h"
#include "startup/options.h"
#include "startup/startup.h"

namespace {

// --- requiring plug-ins ---

// Without a plug-in manager no plug-in is known, which is what the manager answers for a name it has
// not found: 1494 with the name (and the version when one is asked for).
int require_plugin(qmVmState *L, const char *name, int version, int revision, const qmDeclaredTagList *tags,
                   int *flags) {
    if (declared_services.require_plugin)
        return declared_services.require_plugin(L, name, version, revision, tags, flags);
    char shown[300];
    const size_t n = std::strlen(name);
    const bool has_ext = n >= 4 && text_compare_nocase(name + n - 4, ".qmp") == 0;
    if (version || revision)
        std::snprintf(shown, sizeof shown, "%.255s%s %d.%d", name, has_ext ? "" : ".qmp", version, revision);
    else
        std::snprintf(shown, sizeof shown, "%.255s%s", name, has_ext ? "" : ".qmp");
    set_error_string(shown);
    return ERR_REQUIREPLUGIN;
}

int require_option_plugins(qmVmState *L, int *flags) {
    const char *list = option_switches.require_plugins;
    for (const char *name = list; name && *name; name += std::strlen(name) + 1) {
        qmDeclaredTagList tags{};
        const char *tag_text = option_switches.require_tags;
        if (tag_text) {
            const int rc = parse_require_tags(tag_text, name, &tags);
            if (rc) return rc;
        }
        const int rc = require_plugin(L, name, 0, 0, tag_text ? &tags : nullptr, flags);
        free_declared_tags(&tags);
        if (rc) return rc;
    }
    return 0;
}

// The display options of the command line and the configuration file, over a declared display.
void apply_display_options(const qmAppletInfo *a, qmDisplayConfig *cfg) {
    if (a->display_mode) cfg->mode.mode = a->display_mode;
    if (a->screen_width != -1) cfg->mode.width = a->screen_width;
    if (a->screen_height != -1) cfg->mode.height = a->screen_height;
    if (a->screen_depth != -1) cfg->mode.depth = a->screen_depth;
    if (a->scale_factor != 1.0) cfg->scale_factor = a->scale_factor;
    if (a->scale_width) cfg->scale_width = a->scale_width;
    if (a->scale_height) cfg->scale_height = a->scale_height;
    if (a->win_width) cfg->restore_width = a->win_width;
    if (a->win_height) cfg->restore_height = a->win_height;
    if (a->monitor) cfg->monitor = a->monitor;
    if (a->backfill.type)
        cfg->mode.backfill = a->backfill;
    else if (a->backfill.hide_title_bar)
        cfg->mode.backfill.hide_title_bar = a->backfill.hide_title_bar;
    cfg->flags |= a->display_flags;
    cfg->flags2 |= a->display_flags2;
}

bool is_shared_image_kind(const qmDeclaredObject *o) {
    if (o->type == DECLARED_BRUSH) return true;
    if (o->type != DECLARED_ANIM && o->type != DECLARED_SPRITE) return false;
    return o->payload && static_cast<const qmDeclaredImage *>(o->payload)->frames != 0;
}

// Images that load the same file the same way are loaded once: the first one keeps a copy in the
// cache, the later ones take it from there.
void mark_shared_images(qmAppletInfo *applet) {
    constexpr unsigned same_bits = LOADFLAG_TRANSPARENCY | LOADFLAG_PALETTE;
    for (qmDeclaredObject *o = applet->declared; o; o = o->next) {
        if (!is_shared_image_kind(o) || !o->file_name) continue;
        auto *first = static_cast<qmDeclaredImage *>(o->payload);
        if (!first || first->cached_load) continue;
        for (qmDeclaredObject *l = o->next; l; l = l->next) {
            if (!is_shared_image_kind(l) || !l->file_name) continue;
            auto *later = static_cast<qmDeclaredImage *>(l->payload);
            if (!later || later->cached_load || text_compare_nocase(o->file_name, l->file_name) != 0)
                continue;
            if (later->scale_width != first->scale_width || later->scale_height != first->scale_height ||
                later->smooth_scale != first->smooth_scale ||
                (l->load_flags & same_bits) != (o->load_flags & same_bits))
                continue;
            later->cached_load = 1;
            first->cache = 1;
            if ((l->load_flags & LOADFLAG_ALPHA) && !(o->load_flags & LOADFLAG_ALPHA)) first->cache_alpha = 1;
        }
    }
}

// The linked tree a declared directory or catalog hands its command through the slot no script reaches.
qmDirTreeNode *handed_tree(const qmDeclaredObject *o) {
    if ((o->type == DECLARED_DIRECTORY && o->embedded) || o->type == DECLARED_CATALOG)
        return static_cast<qmDirTreeNode *>(o->payload);
    return nullptr;
}

// Calls the command with the arguments pushed above it; the error names the declaration's line. The
// player's own call of its registered command: what the script may later store under the command's
// name plays no part.
int call_declared(qmVmState *L, const qmDeclaredObject *o, int nargs) {
    set_error_line(o->line);
    const int rc = vm_protected_call_internal(L, nargs, 0);
    if (rc) set_error_line(o->line);
    return rc;
}

int first_pass(qmVmState *L, qmDeclaredCreation *c) {
    char name[VIRTUAL_NAME_SIZE];
    for (qmDeclaredObject *o = c->applet->declared; o; o = o->next) {
        if (o->type == DECLARED_DISPLAY || o->type == DECLARED_WARNING || o->type == DECLARED_PLUGIN ||
            o->type == DECLARED_APPICON)
            continue;
        const char *command = declared_command_name(o->type);
        if (!command) continue;
        set_runtime_attrs(L, RT_QUIET, 1, 0);
        int rc = 0;
        vm_check_stack(L, 8);
        if (o->type == DECLARED_BUTTON || o->type == DECLARED_KEYDOWN) {
            if (push_registered_command(L, command)) {
                vm_push_number(L, o->id);
                int nargs = 2;
                if (o->type == DECLARED_BUTTON) {
                    const auto *r = static_cast<const qmDeclaredButton *>(o->payload);
                    const qmDeclaredButton none{};
                    if (!r) r = &none;
                    for (int v : {r->x, r->y, r->width, r->height})
                        vm_push_number(L, v);
                    nargs = 5;
                } else {
                    vm_push_string(L, o->file_name ? o->file_name : "");
                }
                rc = call_declared(L, o, nargs);
            }
        } else if (push_registered_command(L, command)) {
            const int nargs = push_first_pass_args(L, c, o, name, sizeof name);
            if (nargs < 0) {
                vm_set_top(L, -2);
            } else {
                declared_tree = handed_tree(o);
                rc = call_declared(L, o, nargs);
                declared_tree = nullptr;
                // a directory that opened owns the tree now; after a failure it is still ours to free
                if (!rc && o->type == DECLARED_DIRECTORY && o->embedded) o->payload = nullptr;
            }
        }
        if (rc) return rc;
        if (const int stop = progress_step()) return stop;
    }
    return 0;
}

int second_pass(qmVmState *L, qmDeclaredCreation *c) {
    for (qmDeclaredObject *o = c->applet->declared; o; o = o->next) {
        if (o->type == DECLARED_DISPLAY && o->payload) {
            vm_check_stack(L, 8);
            if (!push_registered_command(L, "CreateDisplay")) continue;
            const int rc = call_declared(L, o, push_display_args(L, c, o));
            if (rc) return rc;
        } else if (o->type == DECLARED_WARNING && !vm_nodebug) {
            console_printf("*** WARNING %s ***\n", o->file_name ? o->file_name : "");
        }
    }
    return 0;
}

void create_body(qmVmState *L, void *data) {
    auto *c = static_cast<qmDeclaredCreation *>(data);
    qmAppletInfo *applet = c->applet;
    int rc = declared_services.load_app_icons ? declared_services.load_app_icons(L, c->startup, applet) : 0;
    // closed again when the requirements are done, and also when one of them raises an error
    struct AdapterWindow {
        bool open = false;
        void set(bool to) {
            if (open != to && declared_services.adapter_window) declared_services.adapter_window(to ? 1 : 0);
            open = to;
        }
        ~AdapterWindow() { set(false); }
    } window;
    if (!rc) window.set(true);
    if (!rc) rc = require_option_plugins(L, &c->require_flags);
    bool display1 = false;
    for (qmDeclaredObject *o = applet->declared; o && !rc; o = o->next) {
        if (o->type == DECLARED_BGPIC && o->id == 1) c->bgpic1 = true;
        if (o->type == DECLARED_DISPLAY && o->id == 1) display1 = true;
        if (o->type == DECLARED_PLUGIN) {
            rc = require_plugin(L, o->file_name ? o->file_name : "", o->transparency, int(o->load_flags),
                                static_cast<const qmDeclaredTagList *>(o->payload), &c->require_flags);
            // a plug-in bound just now missed the switch to the 8-bit text mode: it hears of it again
            if (!rc && !text_utf8_mode) run_hooks(L, HOOK_KIND_LEGACY_TEXT, nullptr, 0);
        }
    }
    window.set(false);
    if (!rc && declared_services.set_font_defaults) rc = declared_services.set_font_defaults(L);
    if (!rc && !display1) rc = create_default_display(applet, nullptr);
    if (rc) {
        c->result = rc;
        return;
    }
    if (!c->startup->keep_declared_displays)
        for (qmDeclaredObject *o = applet->declared; o; o = o->next)
            if (o->type == DECLARED_DISPLAY && o->payload && (o->id == 1 || c->startup->all_displays))
                apply_display_options(applet, static_cast<qmDisplayConfig *>(o->payload));
    mark_shared_images(applet);
    const int saved_line = get_error_line();
    set_runtime_attrs(L, RT_DECLARING, 1, RT_ERROR_POSITIONS, 1, 0);
    rc = first_pass(L, c);
    if (!rc) rc = second_pass(L, c);
    if (rc) {
        c->result = rc;
        return;
    }
    set_error_line(saved_line);
    set_runtime_attrs(L, RT_DECLARING, 0, RT_ERROR_POSITIONS, 0, RT_QUIET, c->startup->quiet, 0);
    while (qmDeclaredObject *o = applet->declared) {
        applet->declared = o->next;
        release_declared_object(o);
    }
}

} // namespace

int create_declared_objects(qmStartupInfo *startup, qmVmState *L, qmAppletInfo *applet) {
    qmDeclaredCreation c{startup, applet, 0, false, 0};
    const int top = vm_get_top(L);
    const int rc = vm_run_protected(L, create_body, &c);
    vm_set_top(L, top);
    return rc ? rc : c.result;
}
