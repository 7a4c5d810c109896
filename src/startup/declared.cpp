// Declared objects: their records and display settings with their defaults, release and lookup, the
// default display declaration, the virtual names of embedded data and the REQUIRETAGS syntax. Their
// creation is in declared_create.cpp, the commands' arguments in declared_tables.cpp.
#include "startup/declared.h"

#include <cstdio>
#include <cstring>

#include "charset/encoding.h"
#include "engine/api.h"
#include "engine/errarg.h"
#include "engine/vm.h"
#include "os/qmos.h"
#include "runtime/attributes.h"
#include "runtime/errors.h"
#include "runtime/services.h"
#include "runtime/streams.h"
#include "startup/options.h"
#include "startup/startup.h"

// Every slot starts null, and callers test a slot before calling through it. An empty slot skips
// its step, except that a required plug-in then fails with ERR_REQUIREPLUGIN.
qmDeclaredServices declared_services = {};

void display_config_init(qmDisplayConfig *c) {
    // Zeroing comes first, so a field not set below defaults to 0, such as the monitor and the
    // region counts. Settings whose neutral value is not 0 must follow it.
    std::memset(c, 0, sizeof *c);
    copy_string_bounded(c->title, DISPLAY_TITLE_SIZE, "Quillmere");
    c->x = c->y = POSITION_CENTER;
    c->width = 640;
    c->height = 480;
    c->scale_factor = 1.0;
    c->fill_style = 1;
    gradient_init(&c->gradient, 0);
    c->menu = -1;
    display_mode_init(&c->mode);
}

// Indexed by the DECLARED_ values, so the order must match that enum. The null entries are plug-in
// (12), warning (14) and application icon (17), which first_pass does not create through a
// command.
static const char *const command_names[DECLARED_TYPE_COUNT] = {
    "LoadBGPic",     "LoadBrush",   "LoadAnim",    "OpenMusic",     "LoadSample",    "CreateButton",
    "CreateKeyDown", "LoadSprite",  "OpenFile",    "OpenFont",      "CreateDisplay", "OpenVideo",
    nullptr,         "CreateMenu",  nullptr,       "LoadIcon",      "CreateIcon",    nullptr,
    "OpenDirectory", "LoadPalette", "OpenCatalog", "CreatePalette",
};

const char *declared_command_name(int type) {
    return type >= 0 && type < DECLARED_TYPE_COUNT ? command_names[type] : nullptr;
}

// Siblings are walked in the loop and children by recursion, so stack depth grows with menu
// nesting and not with menu length. next is read before the node is freed.
static void free_menu_tree(qmDeclaredMenu *item) {
    while (item) {
        qmDeclaredMenu *next = item->next;
        free_menu_tree(item->child);
        qmos_free(item->name);
        qmos_free(item->id);
        qmos_free(item->hotkey);
        qmos_free(item);
        item = next;
    }
}

// The record is not unlinked here, so the caller takes it off its list first, as create_body does
// by moving the list head on.
void release_declared_object(qmDeclaredObject *object) {
    if (!object) return;
    // A shared name belongs to an earlier record, which may already have been freed, so the
    // pointer must not even be read here.
    if (!object->name_shared) qmos_free(object->file_name);
    switch (object->type) {
    case DECLARED_PLUGIN:
        if (auto *list = static_cast<qmDeclaredTagList *>(object->payload)) {
            free_declared_tags(list);
            qmos_free(list);
        }
        break;
    case DECLARED_MENU: free_menu_tree(static_cast<qmDeclaredMenu *>(object->payload)); break;
    case DECLARED_ICON:
        for (auto *e = static_cast<qmDeclaredIconEntry *>(object->payload); e;) {
            qmDeclaredIconEntry *next = e->next;
            qmos_free(e->file);
            qmos_free(e->selected_file);
            qmos_free(e);
            e = next;
        }
        break;
    case DECLARED_DIRECTORY:
    // first_pass clears the payload once an embedded directory has opened, because the command
    // then owns the tree. Without that the tree would be freed twice.
    case DECLARED_CATALOG: free_node_tree(static_cast<qmDirTreeNode *>(object->payload)); break;
    default: qmos_free(object->payload); break;
    }
    qmos_free(object);
}

qmDeclaredObject *new_declared_object(int type, int id) {
    auto *o = static_cast<qmDeclaredObject *>(qmos_alloc(sizeof(qmDeclaredObject), 1));
    if (!o) return nullptr;
    o->type = type;
    o->id = id;
    // Zero would read as a real transparency value. For a plug-in record create_body passes this
    // same field as the version asked for.
    o->transparency = -1;
    return o;
}

static void append_declared(qmAppletInfo *applet, qmDeclaredObject *o) {
    // Walking the address of each link lets an empty list take the same path as a full one. The
    // new record's next must already be null, which the zero-filled allocation ensures.
    qmDeclaredObject **tail = &applet->declared;
    while (*tail)
        tail = &(*tail)->next;
    *tail = o;
}

int create_default_display(qmAppletInfo *applet, const char *title) {
    qmDeclaredObject *o = new_declared_object(DECLARED_DISPLAY, 1);
    auto *c = static_cast<qmDisplayConfig *>(qmos_alloc(sizeof(qmDisplayConfig), 1));
    // Either allocation can fail alone. The record is not yet linked and has no payload, so plain
    // frees are enough.
    if (!o || !c) {
        qmos_free(o);
        qmos_free(c);
        return ERR_MEM;
    }
    display_config_init(c);
    if (title) copy_string_bounded(c->title, DISPLAY_TITLE_SIZE, title);
    c->flags |= DISPFLAG_ACTIVE;
    o->payload = c;
    append_declared(applet, o);
    return 0;
}

qmDeclaredObject *find_declared_object(qmAppletInfo *applet, int type, int id) {
    for (qmDeclaredObject *o = applet ? applet->declared : nullptr; o; o = o->next)
        if (o->type == type && o->id == id) return o;
    return nullptr;
}

int declared_object_chunk_name(qmStartupInfo *startup, const qmDeclaredObject *object, char *buffer,
                               int size) {
    // A null container_path means the applet's own file.
    const char *path = object->container_path ? object->container_path : startup->applet_path;
    return make_container_chunk_name(object->file_name ? object->file_name : "", buffer, size,
                                     object->data_offset, unsigned(object->data_size),
                                     int(startup_state.appended_offset), path);
}

// --- REQUIRETAGS: name [tag = value, ...] name [...] ---

static bool is_blank(char c) {
    return c == ' ' || c == '\t';
}
static bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
static char *copy_range(const char *p, size_t n) {
    // The source range need not end in a zero byte, so one extra byte is taken for it. The caller
    // owns the copy.
    char *s = static_cast<char *>(qmos_alloc(int(n + 1), 0));
    if (s) {
        std::memcpy(s, p, n);
        s[n] = 0;
    }
    return s;
}

void free_declared_tags(qmDeclaredTagList *list) {
    for (int i = 0; i < list->count; i++) {
        qmos_free(list->tags[i].name);
        qmos_free(list->tags[i].text);
    }
    qmos_free(list->tags);
    list->tags = nullptr;
    list->count = 0;
}

static int add_tag(qmDeclaredTagList *list, const char *name, size_t name_len, const char *value,
                   size_t value_len, bool quoted) {
    // The array grows by one per tag. The zero fill matters: text stays null for a number, which
    // is how the two kinds are told apart.
    auto *grown = static_cast<qmDeclaredTag *>(qmos_alloc(int(sizeof(qmDeclaredTag) * (list->count + 1)), 1));
    if (!grown) return ERR_MEM;
    if (list->count) std::memcpy(grown, list->tags, sizeof(qmDeclaredTag) * list->count);
    qmos_free(list->tags);
    list->tags = grown;
    // Counting the tag before its strings are copied lets free_declared_tags release a half-built
    // one after a failure.
    qmDeclaredTag *t = &grown[list->count++];
    t->name = copy_range(name, name_len);
    if (!t->name) return ERR_MEM;
    // Quotes force text: on=TRUE stores the number 1, while on='true' stores the text "true".
    if (!quoted && value_len == 4 && text_compare_nocase_n(value, "true", 4) == 0) {
        t->number = 1;
    } else if (!quoted && value_len == 5 && text_compare_nocase_n(value, "false", 5) == 0) {
        t->number = 0;
    } else {
        char *text = copy_range(value, value_len);
        if (!text) return ERR_MEM;
        int consumed = 0, error = 0;
        const double n = quoted || value_len == 0 ? 0 : parse_number(text, &consumed, &error);
        // Only a value that parse_number consumes to its last byte becomes a number. Anything
        // else, including an empty value, is kept as text.
        if (!quoted && value_len && !error && size_t(consumed) == value_len) {
            t->number = n;
            qmos_free(text);
        } else {
            t->text = text;
        }
    }
    return 0;
}

// One forward scan checks the whole text while collecting tags only for the plug-in. For "blur",
// "Blur [radius=5, mode='soft']" gives radius as the number 5 and mode as the text "soft". An
// error leaves the list empty, even if tags had been collected.
int parse_require_tags(const char *text, const char *plugin, qmDeclaredTagList *out) {
    out->count = 0;
    out->tags = nullptr;
    bool taken = false;
    const char *p = text ? text : "";
    for (;;) {
        while (is_blank(*p))
            p++;
        // The text may end only here, between entries, so a blank or null text succeeds with no
        // tags.
        if (!*p) return 0;
        const char *name = p;
        while (*p && !is_blank(*p) && *p != '[')
            p++;
        const size_t name_len = size_t(p - name);
        while (is_blank(*p))
            p++;
        if (*p != '[' || name_len == 0) {
            free_declared_tags(out);
            return ERR_REQUIRETAGFMT;
        }
        p++;
        // only the first entry for the plug-in is kept; the others are still checked
        const bool wanted =
            !taken && std::strlen(plugin) == name_len && text_compare_nocase_n(name, plugin, name_len) == 0;
        for (bool first = true;; first = false) {
            while (is_blank(*p))
                p++;
            // An empty list "[]" is accepted only on the first turn. After a comma a tag must
            // follow, so "[a=1,]" is a syntax error.
            if (first && *p == ']') break;
            if (!is_letter(*p)) {
                free_declared_tags(out);
                return ERR_REQUIRETAGFMT;
            }
            const char *tag = p;
            while (is_letter(*p) || (*p >= '0' && *p <= '9') || *p == '_')
                p++;
            const size_t tag_len = size_t(p - tag);
            while (is_blank(*p))
                p++;
            if (*p != '=') {
                free_declared_tags(out);
                return ERR_REQUIRETAGFMT;
            }
            p++;
            while (is_blank(*p))
                p++;
            const char *value;
            size_t value_len;
            const bool quoted = *p == '\'';
            if (quoted) {
                value = ++p;
                // Blanks, commas and brackets are ordinary characters inside quotes. There is no
                // escape, so a value cannot contain a single quote.
                while (*p && *p != '\'')
                    p++;
                if (!*p) {
                    free_declared_tags(out);
                    return ERR_REQUIRETAGFMT;
                }
                value_len = size_t(p - value);
                p++;
            } else {
                value = p;
                // A blank ends an unquoted value, so "a=two words" fails below, where a comma or
                // closing bracket is expected.
                while (*p && !is_blank(*p) && *p != ',' && *p != ']')
                    p++;
                value_len = size_t(p - value);
            }
            if (wanted) {
                const int rc = add_tag(out, tag, tag_len, value, value_len, quoted);
                if (rc) {
                    free_declared_tags(out);
                    return rc;
                }
            }
            while (is_blank(*p))
                p++;
            if (*p == ',') {
                p++;
                continue;
            }
            if (*p == ']') break;
            free_declared_tags(out);
            return ERR_REQUIRETAGFMT;
        }
        p++;
        // Set even when the matching entry had no tags, so a later entry of the same name cannot
        // fill the list.
        if (wanted) taken = true;
    }
}
