// The icon library's commands: thin wrappers over the icon list, the entry builders, the container and
// the saver plug-ins; the command and constants tables and the opener.
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "libs/icon/icon_library.h"
#include "objects/icon/tooltypes.h"
#include "os/qmos.h"
#include "plugins/host_hooks.h"
#include "plugins/plugins.h"
#include "runtime/attributes.h"
#include "runtime/command.h"
#include "runtime/services.h"

namespace {

// Implements the script commands that create, load, edit, query and save icons, and registers them
// with their constants. Icons live in the linked list icon_list: CreateIcon and LoadIcon first
// release an icon that has the same id, then build the entries and append through add_icon, while
// the other commands look their icon up by its id. Argument readers may raise and leave a command
// midway, so memory gathered while reading is held by locals whose destructors free it, and an
// existing icon's properties are replaced only after the reading is done.
constexpr int TOOLTYPE_COUNT_MAX = 254;

int arg_icon(qmVmState *L, int index, qmIcon **out) {
    const qmidinfo id = arg_check_id(L, index);
    return find_icon(&id, out);
}

// Clears the way for a new icon under a given id. An automatic id cannot clash, and finding no
// icon is not an error. If the release is refused, the old icon stays and the caller must stop.
int free_for_new(qmVmState *L, int id, int automatic) {
    if (automatic) return 0;
    const qmidinfo old = {id, nullptr};
    qmIcon *icon = nullptr;
    if (find_icon(&old, &icon) != 0) return 0;
    if (int rc = vm_release_object(icon)) return rc;
    icon_free(L, icon);
    return 0;
}

// Appends the icon; with a Nil id pushes its handle.
int add_icon(qmVmState *L, int id, int automatic, qmIconEntry *entries, void *loader,
             qmIconProperties *props) {
    // Takes over the entries and the contents of props in every case, also on failure, so callers
    // must not free them afterwards.
    auto *icon = static_cast<qmIcon *>(qmos_alloc(int(sizeof(qmIcon)), 1));
    if (!icon) {
        icon_entries_free(entries);
        if (props) icon_properties_free(props);
        return ERR_MEM;
    }
    icon->header.type = OBJ_ICON;
    // An automatic icon is identified by its own address as the handle, with id 0; a numbered one
    // has a null handle.
    icon->header.id = automatic ? qmidinfo{0, icon} : qmidinfo{id, nullptr};
    icon->entries = entries;
    icon->loader = loader;
    if (props) icon->props = *props;
    // Walking the links rather than the icons lets the same store serve an empty list and the end
    // of a filled one.
    qmIcon **tail = &icon_list;
    while (*tail)
        tail = &(*tail)->next;
    *tail = icon;
    return automatic ? push_object_id(L, &icon->header.id) : 0;
}

// Entries made so far, freed on every way out (an error code, or a reader of a later entry's fields that
// raises) unless taken.
struct EntryList {
    qmIconEntry *head = nullptr;
    EntryList() = default;
    // Copying is ruled out because two holders would free the same chain.
    EntryList(const EntryList &) = delete;
    EntryList &operator=(const EntryList &) = delete;
    ~EntryList() { icon_entries_free(head); }
    // Hands the chain over and forgets it, so the destructor has nothing left to free.
    qmIconEntry *take() {
        qmIconEntry *h = head;
        head = nullptr;
        return h;
    }
};

int cmd_create_icon(qmVmState *L) {
    check_args(L, 2, 2, 8, 0);
    int automatic = 0;
    const int id = arg_check_new_id(L, 1, &automatic);
    arg_check_table(L, 2);
    // The old icon goes before the table is read, so an error in a later entry leaves the id
    // without an icon.
    if (int rc = free_for_new(L, id, automatic)) return rc;
    unsigned declaring = 0;
    get_runtime_attrs(L, RT_DECLARING, &declaring, 0);
    EntryList list;
    // Entries are read from index 0 up to the first Nil. A Nil at index 0 is refused, so an icon
    // made here has at least one image.
    for (int i = 0;; i++) {
        vm_direct_get_index(L, 2, i);
        const int type = vm_type(L, -1);
        if (type == QM_TNIL) {
            vm_set_top(L, -2);
            if (i == 0) return ERR_WRONGUSAGE;
            break;
        }
        if (type != QM_TTABLE) return ERR_TABLEORNIL;
        // The entry's table is on top of the stack, so the current top is its absolute index,
        // which stays right while the reader pushes values of its own.
        const int rc = icon_entry_from_table(L, vm_get_top(L), &list.head, int(declaring), nullptr);
        vm_set_top(L, -2);
        if (rc) return rc;
    }
    // The list lets go before add_icon runs, because add_icon frees the entries itself when it
    // fails.
    return add_icon(L, id, automatic, list.take(), nullptr, nullptr);
}

int cmd_free_icon(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    qmIcon *icon = nullptr;
    if (int rc = arg_icon(L, 1, &icon)) return rc;
    if (int rc = vm_release_object(icon)) return rc;
    icon_free(L, icon);
    return 0;
}

int cmd_load_icon(qmVmState *L) {
    check_args(L, 2, 3, 8, 0);
    int automatic = 0;
    const int id = arg_check_new_id(L, 1, &automatic);
    const char *file = arg_check_file_name(L, 2, 0, nullptr);
    char loader[256] = "", adapter[256] = "";
    if (vm_get_top(L) >= 3) {
        arg_check_table(L, 3);
        opt_get_string(L, 3, "loader", loader, sizeof loader, nullptr);
        opt_get_string(L, 3, "adapter", adapter, sizeof adapter, nullptr);
    }
    // Comes after the arguments have been read, so a bad option raises while the old icon still
    // exists. A file that fails to load, however, leaves the id free.
    if (int rc = free_for_new(L, id, automatic)) return rc;
    if (!runtime_attrs.quiet) console_printf("Loading icon %s...", file);
    qmIconEntry *entries = nullptr;
    void *used = nullptr;
    qmIconProperties props = {};
    // An adapter left out or given as an empty string is passed as null.
    if (int rc = icon_file_load(loader, file, adapter[0] ? adapter : nullptr, &entries, &used, &props)) {
        if (!runtime_attrs.quiet) console_printf(" failed\n");
        return rc;
    }
    if (!runtime_attrs.quiet) console_printf(" done\n");
    return add_icon(L, id, automatic, entries, used, &props);
}

// The properties record handed to icon savers.
void plugin_props(const qmIconProperties &p, qmIconPluginProps *out) {
    *out = {p.type,        p.viewmode,     p.iconx,     p.icony,       p.drawerx,   p.drawery,
            p.drawerwidth, p.drawerheight, p.stacksize, p.defaulttool, p.tooltypes, p.viewall ? 1 : 0};
}

int save_with_plugin(qmIcon *icon, const char *file, int format, int compression) {
    qmPluginInfo *saver = find_saver(format, PLUGINCAPS_SAVEICON, nullptr);
    if (!saver) return ERR_UNKNOWNICNOUT;
    // Entries of kind 1 are refused before anything is exported.
    for (const qmIconEntry *e = icon->entries; e; e = e->next)
        if (e->kind == 1) return ERR_WRONGUSAGE;
    // Palettes are included, so the saver also gets pictures of depth 8 or less. The list belongs
    // to this method and is freed once the plug-in returns.
    qmIconImage *images = icon_images_export(icon, 1);
    if (!images) return ERR_MEM;
    // This record borrows the texts and tool types of the icon, and the tags point at it on the
    // stack, so the saver may use it only during the call.
    qmIconPluginProps pp = {};
    plugin_props(icon->props, &pp);
    const qmTagItem tags[] = {{1, format}, {2, compression}, {3, intptr_t(&pp)}, {0, 0}};
    const int ok = plugin_call(saver, reinterpret_cast<IconSaveFn>(saver->SaveIcon), file, images, tags);
    icon_image_list_free(images);
    return ok ? 0 : ERR_SAVEICON;
}

int cmd_save_icon(qmVmState *L) {
    check_args(L, 2, 4, 0, 0);
    qmIcon *icon = nullptr;
    if (int rc = arg_icon(L, 1, &icon)) return rc;
    const char *file = arg_check_string(L, 2, nullptr);
    const int format = vm_get_top(L) >= 3 ? number_to_int32(arg_check_number(L, 3)) : 0;
    int compression = 1;
    if (vm_get_top(L) >= 4) {
        arg_check_table(L, 4);
        opt_get_int(L, 4, "compression", &compression, nullptr);
    }
    // Format 0 is the library's own container, written without a plug-in; the compression option
    // is checked but has no effect there.
    if (format == 0) return icon_container_save(icon->entries, file);
    return save_with_plugin(icon, file, format, compression);
}

int cmd_add_icon_image(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    qmIcon *icon = nullptr;
    if (int rc = arg_icon(L, 1, &icon)) return rc;
    arg_check_table(L, 2);
    unsigned declaring = 0;
    get_runtime_attrs(L, RT_DECLARING, &declaring, 0);
    int pos = 0;
    // The new entry goes straight into the icon's own list, and pos receives the position that the
    // script gets back.
    if (int rc = icon_entry_from_table(L, 2, &icon->entries, int(declaring), &pos)) return rc;
    vm_push_number(L, pos);
    return 1;
}

int cmd_remove_icon_image(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    qmIcon *icon = nullptr;
    if (int rc = arg_icon(L, 1, &icon)) return rc;
    const int n = number_to_int32(arg_check_number(L, 2));
    // Positions count from 1, so 0 is as wrong as a number past the end.
    if (n < 1 || n > icon_entry_count(icon)) return ERR_ICONENTRY;
    // The last image cannot be removed, which keeps an icon from ending up without entries.
    if (icon_entry_count(icon) == 1) return ERR_WRONGUSAGE;
    // Follows the links so that removing the first entry updates the icon itself. For n = 3 two
    // steps lead to the link inside the second entry, which is then set to the fourth.
    qmIconEntry **p = &icon->entries;
    for (int i = 1; i < n; i++)
        p = &(*p)->next;
    qmIconEntry *e = *p;
    *p = e->next;
    icon_entry_free(e);
    return 0;
}

int cmd_set_standard_icon_image(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    qmIcon *icon = nullptr;
    if (int rc = arg_icon(L, 1, &icon)) return rc;
    const int n = number_to_int32(arg_check_number(L, 2));
    // 0 is allowed and means no standard image: the count below starts at 1, so no entry matches
    // and every mark is cleared. Any other position leaves exactly one entry marked.
    if (n != 0 && (n < 1 || n > icon_entry_count(icon))) return ERR_ICONENTRY;
    int i = 1;
    for (qmIconEntry *e = icon->entries; e; e = e->next, i++)
        e->standard = i == n;
    return 0;
}

int cmd_get_icon_properties(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    if (vm_type(L, 1) == QM_TSTRING) return ERR_UNSUPPORTEDFEAT;
    qmIcon *icon = nullptr;
    if (int rc = arg_icon(L, 1, &icon)) return rc;
    const qmIconProperties &p = icon->props;
    vm_new_table(L);
    table_put_int(L, "type", p.type);
    table_put_int(L, "viewmode", p.viewmode);
    table_put_int(L, "viewall", p.viewall);
    table_put_int(L, "iconx", p.iconx);
    table_put_int(L, "icony", p.icony);
    table_put_int(L, "drawerx", p.drawerx);
    table_put_int(L, "drawery", p.drawery);
    table_put_int(L, "drawerwidth", p.drawerwidth);
    table_put_int(L, "drawerheight", p.drawerheight);
    table_put_int(L, "stacksize", p.stacksize);
    // The default tool is reported only for type 4, the project type; other types give an empty
    // string even if a text is stored.
    table_put_string(L, "defaulttool", p.type == 4 && p.defaulttool ? p.defaulttool : "");
    // The name is pushed before its table, and vm_set_field later stores the pair in the result
    // table three places down. The three lists below share this pattern.
    vm_push_string(L, "tooltypes");
    vm_new_table(L);
    int n = 0;
    static char key[TOOLTYPE_PART_MAX + 1], value[TOOLTYPE_PART_MAX + 1];
    for (char **t = p.tooltypes; t && *t; t++) {
        int enabled = 1;
        // Texts that do not parse are skipped without using up an index. With three texts of which
        // the second fails, this list has indices 0 and 1 while rawtooltypes has 0 to 2, so the
        // two do not line up.
        if (!parse_tool_type(*t, key, value, &enabled)) continue;
        vm_new_table(L);
        table_put_string(L, "key", key);
        table_put_string(L, "value", value);
        table_put_int(L, "enabled", enabled);
        vm_direct_set_index(L, -2, n++);
    }
    vm_set_field(L, -3);
    vm_push_string(L, "rawtooltypes");
    vm_new_table(L);
    n = 0;
    for (char **t = p.tooltypes; t && *t; t++) {
        vm_push_string(L, *t);
        vm_direct_set_index(L, -2, n++);
    }
    vm_set_field(L, -3);
    vm_push_string(L, "images");
    vm_new_table(L);
    n = 0;
    for (const qmIconEntry *e = icon->entries; e; e = e->next) {
        vm_new_table(L);
        table_put_int(L, "width", e->width);
        table_put_int(L, "height", e->height);
        table_put_int(L, "standard", e->standard);
        // A second frame is counted when the entry has a selected picture, as pixels or as a
        // source.
        table_put_int(L, "frames", e->selected.pixels || e->selected.source ? 2 : 1);
        vm_direct_set_index(L, -2, n++);
    }
    vm_set_field(L, -3);
    return 1;
}

// A tool-type array under construction; freed unless taken (also when a reader raises on the way).
struct ToolTypes {
    // Either null or an array with one slot more than TOOLTYPE_COUNT_MAX; the spare slot keeps the
    // list ended by a null even when it is full.
    char **texts = nullptr;
    int count = 0;
    ToolTypes() = default;
    ToolTypes(const ToolTypes &) = delete;
    ToolTypes &operator=(const ToolTypes &) = delete;
    ~ToolTypes() { clear(); }
    // Leaves the object empty and ready for use again, which cmd_set_icon_properties needs when it
    // reads a second table.
    void clear() {
        for (int i = 0; i < count; i++)
            qmos_free(texts[i]);
        qmos_free(texts);
        texts = nullptr, count = 0;
    }
    // Stores a copy, so the caller's text may go away. On failure the count is unchanged and the
    // earlier texts remain for the destructor.
    int add(const char *text, size_t n) {
        if (count >= TOOLTYPE_COUNT_MAX) return ERR_INTERNAL;
        if (!texts)
            texts = static_cast<char **>(qmos_alloc(int(sizeof(char *)) * (TOOLTYPE_COUNT_MAX + 1), 1));
        char *copy = static_cast<char *>(qmos_alloc(int(n + 1), 0));
        if (!texts || !copy) {
            qmos_free(copy);
            return ERR_MEM;
        }
        std::memcpy(copy, text, n);
        copy[n] = 0;
        texts[count++] = copy;
        return 0;
    }
    char **take() {
        char **t = texts;
        // An empty list becomes a single slot for the closing null. An empty table given by a
        // script therefore clears the tool types.
        if (!t) t = static_cast<char **>(qmos_alloc(int(sizeof(char *)), 1));
        texts = nullptr, count = 0;
        return t;
    }
};

// "tooltypes": {key, value, enabled} tables become "(key=value)" texts.
int read_tool_types(qmVmState *L, int table, ToolTypes *out) {
    // Stops at the first value that is not a table, whatever it is; the raw reader below ends at
    // Nil only and refuses other types.
    for (int i = 0;; i++) {
        vm_direct_get_index(L, table, i);
        if (vm_type(L, -1) != QM_TTABLE) {
            vm_set_top(L, -2);
            return 0;
        }
        const int t = vm_get_top(L);
        push_raw_field(L, t, "key");
        if (vm_type(L, -1) != QM_TSTRING) return ERR_STRINGEXPECTED;
        // Copied before the pop, since the stack no longer holds the string afterwards.
        std::string text = vm_to_string(L, -1);
        vm_set_top(L, -2);
        char value[1024] = "";
        int enabled = 1;
        opt_get_string(L, t, "value", value, sizeof value, nullptr);
        opt_get_int(L, t, "enabled", &enabled, nullptr);
        // Key A with value 1 gives A=1, and an empty value leaves the key alone. Parentheses mark
        // a disabled entry: the same pair with enabled 0 becomes (A=1).
        if (value[0]) text += std::string("=") + value;
        if (!enabled) text = "(" + text + ")";
        if (text.size() > 1023) text.resize(1023);
        if (int rc = out->add(text.data(), text.size())) return rc;
        vm_set_top(L, -2);
    }
}

int read_raw_tool_types(qmVmState *L, int table, ToolTypes *out) {
    for (int i = 0;; i++) {
        vm_direct_get_index(L, table, i);
        const int type = vm_type(L, -1);
        if (type == QM_TNIL) {
            vm_set_top(L, -2);
            return 0;
        }
        // Numbers are refused too: a raw text has to be a real string.
        if (type != QM_TSTRING) return ERR_STRINGEXPECTED;
        const char *s = vm_to_string(L, -1);
        if (int rc = out->add(s, std::strlen(s))) return rc;
        vm_set_top(L, -2);
    }
}

int cmd_set_icon_properties(qmVmState *L) {
    check_args(L, 2, 4, 0, 0);
    if (vm_type(L, 1) == QM_TSTRING) return ERR_UNSUPPORTEDFEAT;
    qmIcon *icon = nullptr;
    if (int rc = arg_icon(L, 1, &icon)) return rc;
    arg_check_table(L, 2);
    // Edits go to a shallow copy whose text pointers are still the icon's. An error before the end
    // therefore leaves the icon as it was, and the copy's pointers must not be freed on the way
    // out.
    qmIconProperties p = icon->props;
    int found = 0;
    opt_get_int(L, 2, "type", &p.type, &found);
    // Checked only when the script gave a value, so a stored type outside 1 to 7, such as 0, does
    // not block changes to other fields.
    if (found && (p.type < 1 || p.type > 7)) return ERR_WRONGUSAGE;
    found = 0;
    opt_get_int(L, 2, "viewmode", &p.viewmode, &found);
    if (found && (p.viewmode < 1 || p.viewmode > 5)) return ERR_WRONGUSAGE;
    const struct {
        const char *key;
        int *word;
    } words[] = {
        {"viewall", &p.viewall},           {"iconx", &p.iconx},        {"icony", &p.icony},
        {"drawerx", &p.drawerx},           {"drawery", &p.drawery},    {"drawerwidth", &p.drawerwidth},
        {"drawerheight", &p.drawerheight}, {"stacksize", &p.stacksize}};
    // A field that is missing from the table keeps the value copied from the icon.
    for (const auto &w : words)
        opt_get_int(L, 2, w.key, w.word, nullptr);
    // the copy is owned until it replaces the old text: the tool-type readers below may raise
    struct Text {
        char *p = nullptr;
        ~Text() { qmos_free(p); }
    } tool;
    int len = 0, red = 0;
    found = 0;
    opt_get_string_copy(L, 2, "defaulttool", 0, &red, &tool.p, &len, &found);
    // The field was there but no copy came back, so memory ran out.
    if (found && !tool.p) return ERR_MEM;
    ToolTypes types;
    bool have_types = false;
    const char *tables[] = {"tooltypes", "rawtooltypes"};
    for (int k = 0; k < 2; k++) {
        push_raw_field(L, 2, tables[k]);
        const int type = vm_type(L, -1);
        if (type == QM_TNIL) {
            vm_set_top(L, -2);
            continue;
        }
        int rc = 0;
        if (type != QM_TTABLE) {
            set_error_string(tables[k]);
            rc = ERR_TABEXPECTED2;
        } else {
            // the raw texts come second and win when both are given
            types.clear();
            rc = k == 0 ? read_tool_types(L, vm_get_top(L), &types)
                        : read_raw_tool_types(L, vm_get_top(L), &types);
            have_types = true;
        }
        if (rc) return rc;
        vm_set_top(L, -2);
    }
    // found still tells whether a default tool was given, as the tool-type loop does not touch it.
    // From here on the old texts are freed while the icon still points at them, so nothing that
    // can raise or return may come before the final assignment.
    if (found) {
        qmos_free(icon->props.defaulttool);
        p.defaulttool = tool.p;
        // The text now belongs to the properties; without this the destructor would free it under
        // the icon.
        tool.p = nullptr;
    }
    if (have_types) {
        char **old = icon->props.tooltypes;
        p.tooltypes = types.take();
        // The old array carries no count, so its closing null ends the walk.
        if (old)
            for (char **t = old; *t; t++)
                qmos_free(*t);
        qmos_free(old);
    }
    icon->props = p;
    return 0;
}

// Keeps these names callable, so a script gets a clear error code instead of an undefined command.
int cmd_unsupported(qmVmState *) {
    return ERR_UNSUPPORTEDFEAT;
}

const qmCommandEntry icon_commands[] = {
    {"CreateIcon", cmd_create_icon},
    {"FreeIcon", cmd_free_icon},
    {"LoadIcon", cmd_load_icon},
    {"SaveIcon", cmd_save_icon},
    {"AddIconImage", cmd_add_icon_image},
    {"RemoveIconImage", cmd_remove_icon_image},
    {"SetStandardIconImage", cmd_set_standard_icon_image},
    {"GetIconProperties", cmd_get_icon_properties},
    {"SetIconProperties", cmd_set_icon_properties},
    {"SetWBIcon", cmd_unsupported},
    {"ChangeApplicationIcon", cmd_unsupported},
    {"SetTrayIcon", cmd_set_tray_icon},
    {nullptr, nullptr},
};

// The numbers must agree with the checks elsewhere: types 1 to 7 and view modes 1 to 5 in
// cmd_set_icon_properties, and -2 for the application icon in cmd_set_tray_icon. AMIGAICON_NONE is
// listed twice, once as a number and once with a text.
const qmConstantEntry icon_constants[] = {
    {"ICNFMT_QUILLMERE", nullptr, 0},     {"AMIGAICON_NONE", nullptr, 0},
    {"AMIGAICON_DISK", nullptr, 1},       {"AMIGAICON_DRAWER", nullptr, 2},
    {"AMIGAICON_TOOL", nullptr, 3},       {"AMIGAICON_PROJECT", nullptr, 4},
    {"AMIGAICON_GARBAGE", nullptr, 5},    {"AMIGAICON_DEVICE", nullptr, 6},
    {"AMIGAICON_KICKSTART", nullptr, 7},  {"AMIGAICON_NONE", "::none", 0},
    {"AMIGAICON_SHOW", "::show", 0},      {"AMIGAICON_HIDE", "::hide", 0},
    {"AMIGAICON_SETTITLE", "::title", 0}, {"AMIGAICON_SETPOSITION", "::setpos", 0},
    {"DEFAULTICON", nullptr, -2},         {"VIEWMODE_NONE", nullptr, 0},
    {"VIEWMODE_ICONS", nullptr, 1},       {"VIEWMODE_NAME", nullptr, 2},
    {"VIEWMODE_DATE", nullptr, 3},        {"VIEWMODE_SIZE", nullptr, 4},
    {"VIEWMODE_TYPE", nullptr, 5},        {nullptr, nullptr, 0},
};

} // namespace

int open_icon_library(qmVmState *L) {
    // The globals table is pushed for the registration of the commands and popped right after it.
    vm_push_copy(L, VM_GLOBALS_INDEX);
    register_library(L, nullptr, icon_commands, 0);
    vm_set_top(L, -2);
    register_constants(L, icon_constants, 0);
    icon_install_host_services();
    if (int rc = record_library(icon_commands, "icon")) return rc;
    // Passes the address of the list head, not its value, so icons added later are reachable
    // through it.
    return register_object_list(&icon_list);
}
