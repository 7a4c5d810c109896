// The declared-object records of an applet container (chunk 2) and the display settings they share with
// other chunks: each record's common part, its file name read from elsewhere in the container, and the
// payload of its type, gated by the version of the compiler that wrote the applet.
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/errarg.h"
#include "os/qmos.h"
#include "os/qmos_files.h"
#include "runtime/services.h"
#include "startup/container_read.h"

namespace container {

namespace {

template <typename T> T *new_payload() {
    return static_cast<T *>(qmos_alloc(int(sizeof(T)), 1));
}

char *heap_copy(const std::string &s) {
    auto *p = static_cast<char *>(qmos_alloc(int(s.size()) + 1, 0));
    if (!p) return nullptr;
    std::memcpy(p, s.data(), s.size());
    p[s.size()] = 0;
    return p;
}

// The longest name a declaration may carry: the system's limit on a path, past which a name names no
// file the player can open. Names are read from wherever their offsets point; records that point at
// the same bytes share one copy (names_read), so that records sharing one long name do not cost their
// count times its length.
constexpr int32_t DECLARED_NAME_MAX = QMOS_PATH_SIZE - 1;
// What a message shows of a name that is refused.
constexpr int32_t SHOWN_NAME_MAX = ERRARG_TEXT_SIZE - 1;

// Names read so far by their place in the file (offset from the container's start, length); each
// belongs to the first record that read it.
using NamesRead = std::map<std::pair<int64_t, int32_t>, char *>;

// Reads length bytes at an absolute offset into a new block; the reading position is kept.
int read_bytes_at(Reader &r, int64_t at, int32_t length, char **out) {
    const int64_t back = r.tell();
    if (!r.seek(at)) return ERR_READ;
    r.set_short_code(ERR_READ);
    int rc = r.block(length, out);
    r.set_short_code(ERR_UNEXPECTEDEOF);
    if (!rc && !r.seek(back)) rc = ERR_READ;
    if (rc) {
        qmos_free(*out);
        *out = nullptr;
    }
    return rc;
}

// The bytes of a file name stored at name offset + container origin; the reading position is kept.
// 0 with *out null for an empty name; 1009 when the name lies outside the file. A name past the
// system's limit is refused with 1045 naming it (as far as a message shows it), unless it is a text
// (a warning's), which is cut there at a character's start.
int read_file_name(Load &ld, int32_t offset, int32_t length, char **out, bool text = false) {
    *out = nullptr;
    if (length <= 0) return 0;
    Reader &r = ld.r;
    const int64_t at = ld.source->origin + int64_t(uint32_t(offset));
    if (r.size() >= 0 && (at > r.size() || length > r.size() - at)) return ERR_READ;
    int rc = 0;
    if (length <= DECLARED_NAME_MAX) {
        rc = read_bytes_at(r, at, length, out);
    } else if (text) {
        // a character may run past the limit by three bytes at most, and the text may end before that
        const int32_t take = std::min(length, DECLARED_NAME_MAX + 3);
        char *bytes = nullptr;
        rc = read_bytes_at(r, at, take, &bytes);
        if (!rc) {
            *out = static_cast<char *>(qmos_alloc(DECLARED_NAME_MAX + 1, 0));
            if (*out)
                copy_cut(*out, DECLARED_NAME_MAX + 1, std::string(bytes, size_t(take)));
            else
                rc = ERR_MEM;
        }
        qmos_free(bytes);
    } else {
        char *shown = nullptr;
        rc = read_bytes_at(r, at, SHOWN_NAME_MAX, &shown);
        if (!rc) {
            set_error_string(shown);
            rc = ERR_READFILE;
        }
        qmos_free(shown);
        return rc; // the loader stops here; the reader itself is sound
    }
    if (rc) r.fail(rc);
    return rc;
}

// A record's own name: the copy an earlier record read of the same bytes, or a new one.
int read_record_name(Load &ld, qmDeclaredObject *o, NamesRead *names) {
    if (o->type == DECLARED_WARNING)
        return read_file_name(ld, o->name_offset, o->name_length, &o->file_name, true);
    const auto key = std::make_pair(ld.source->origin + int64_t(uint32_t(o->name_offset)), o->name_length);
    if (o->name_length > 0) {
        const auto found = names->find(key);
        if (found != names->end()) {
            o->file_name = found->second;
            o->name_shared = 1;
            return 0;
        }
    }
    const int rc = read_file_name(ld, o->name_offset, o->name_length, &o->file_name);
    if (!rc && o->file_name) (*names)[key] = o->file_name;
    return rc;
}

void read_gradient_extension(Load &ld, qmgradientinfo *g) {
    Reader &r = ld.r;
    g->style = r.u8();
    g->center_x = r.s32() / 1000000.0;
    g->center_y = r.s32() / 1000000.0;
    g->balance = r.s32() / 1000000.0;
    g->border = r.s32() / 1000000.0;
    const int stops = r.u8();
    if (stops > GRADIENT_STOP_MAX) {
        r.fail(ERR_APPLET);
        return;
    }
    g->stop_count = stops;
    for (int i = 0; i < stops && r.ok(); i++) {
        g->stops[i].color = r.u32();
        g->stops[i].position = r.s32() / 1000000.0;
    }
}

int read_bgpic(Load &ld, qmDeclaredObject *o) {
    auto *p = new_payload<qmDeclaredBGPic>();
    if (!p) return ERR_MEM;
    o->payload = p;
    gradient_init(&p->gradient, 0);
    if (!ld.at_least(4, 7)) return 0;
    Reader &r = ld.r;
    p->fill_style = r.u8();
    p->fill_color = p->gradient.start_color = r.u32();
    p->gradient.end_color = r.u32();
    p->gradient.angle = r.s16();
    p->texture_brush = r.s32();
    p->texture_x = r.s32();
    p->texture_y = r.s32();
    if (ld.at_least(5, 0)) read_gradient_extension(ld, &p->gradient);
    if (ld.at_least(5, 3)) {
        p->scale_width = r.s32();
        p->scale_height = r.s32();
        p->smooth_scale = r.s32();
    }
    if (ld.at_least(9, 0)) p->fill_pen = r.s32();
    return 0;
}

int read_image(Load &ld, qmDeclaredObject *o) {
    auto *p = new_payload<qmDeclaredImage>();
    if (!p) return ERR_MEM;
    o->payload = p;
    p->global_alpha = -1;
    Reader &r = ld.r;
    auto six = [&] {
        p->width = r.s16();
        p->height = r.s16();
        p->frames = r.s16();
        p->fpr = r.s16();
        p->x = r.s16();
        p->y = r.s16();
    };
    switch (o->type) {
    case DECLARED_BRUSH:
        p->width = r.s16();
        p->height = r.s16();
        p->x = r.s16();
        p->y = r.s16();
        p->global_alpha = r.s16();
        if (ld.at_least(5, 0)) p->hardware = r.u8();
        if (ld.at_least(5, 3)) {
            p->scale_width = r.s32();
            p->scale_height = r.s32();
            p->smooth_scale = r.s32();
        }
        if (ld.at_least(6, 0)) p->display = r.s32();
        break;
    case DECLARED_ANIM:
        if (ld.at_least(3, 0)) p->from_disk = r.u8();
        if (ld.at_least(4, 1)) six();
        if (ld.at_least(5, 3)) {
            p->skip_loop_frames = r.u8();
            p->deinterlace = r.u8();
        }
        break;
    default: six(); break; // sprite
    }
    return 0;
}

int read_button(Load &ld, qmDeclaredObject *o) {
    auto *p = new_payload<qmDeclaredButton>();
    if (!p) return ERR_MEM;
    o->payload = p;
    p->x = ld.r.s16();
    p->y = ld.r.s16();
    p->width = ld.r.s16();
    p->height = ld.r.s16();
    return 0;
}

int read_plugin_tags(Load &ld, qmDeclaredObject *o) {
    if (!ld.at_least(6, 0)) return 0;
    Reader &r = ld.r;
    // collected first: the count comes from the file and is not trusted to size anything
    std::vector<qmDeclaredTag> tags;
    auto free_tags = [&] {
        for (qmDeclaredTag &t : tags) {
            qmos_free(t.name);
            qmos_free(t.text);
        }
    };
    const int count = r.s32();
    for (int i = 0; i < count && r.ok(); i++) {
        r.u32(); // size hint
        qmDeclaredTag t{};
        const std::string name = r.text();
        const bool has_text = r.u8() != 0;
        const std::string text = has_text ? r.text() : std::string();
        if (!has_text) t.number = r.f64();
        if (!r.ok()) break;
        t.name = heap_copy(name);
        if (has_text) t.text = heap_copy(text);
        if (!t.name || (has_text && !t.text)) {
            qmos_free(t.name);
            qmos_free(t.text);
            free_tags();
            return ERR_MEM;
        }
        tags.push_back(t);
    }
    auto *list = new_payload<qmDeclaredTagList>();
    if (list && !tags.empty()) {
        list->tags = static_cast<qmDeclaredTag *>(qmos_alloc(int(tags.size() * sizeof(qmDeclaredTag)), 0));
        if (list->tags) {
            std::memcpy(list->tags, tags.data(), tags.size() * sizeof(qmDeclaredTag));
            list->count = int(tags.size());
        }
    }
    if (!list || (!tags.empty() && !list->tags)) {
        qmos_free(list);
        free_tags();
        return ERR_MEM;
    }
    o->payload = list;
    return 0;
}

// One level of a menu tree; *out gets its first item. Items are linked as they are read, so that a
// failure leaves a tree the release routine frees.
int read_menu_level(Load &ld, qmDeclaredMenu **out, int depth) {
    if (depth > DECLARED_TREE_DEPTH_MAX) return ERR_APPLET;
    Reader &r = ld.r;
    qmDeclaredMenu **tail = out;
    for (;;) {
        const std::string title = r.counted();
        const std::string id = r.counted();
        const std::string hotkey = r.counted();
        const int flags = r.s32();
        int follow = r.u8();
        if (!r.ok()) return r.error();
        auto *item = new_payload<qmDeclaredMenu>();
        if (!item) return ERR_MEM;
        *tail = item;
        tail = &item->next;
        item->flags = flags;
        item->name = heap_copy(title);
        item->id = id.empty() ? nullptr : heap_copy(id);
        item->hotkey = hotkey.empty() ? nullptr : heap_copy(hotkey);
        if (!item->name || (!id.empty() && !item->id) || (!hotkey.empty() && !item->hotkey)) return ERR_MEM;
        if (follow == 2) {
            if (int rc = read_menu_level(ld, &item->child, depth + 1)) return rc;
            follow = r.u8();
            if (!r.ok()) return r.error();
        }
        if (follow == 0) return 0;
        if (follow != 1) return ERR_APPLET;
    }
}

int read_menu(Load &ld, qmDeclaredObject *o) {
    qmDeclaredMenu *tree = nullptr;
    const int rc = read_menu_level(ld, &tree, 0);
    o->payload = tree; // freed with the record on failure
    return rc;
}

// A file reference of an icon entry; its loader and adapter texts are not kept.
int read_icon_file(Load &ld, char **name, int *offset, int *size) {
    Reader &r = ld.r;
    const int32_t name_offset = r.s32();
    const int32_t name_length = r.s32();
    *offset = r.s32();
    *size = r.s32();
    r.counted();
    r.counted();
    if (!r.ok()) return r.error();
    return read_file_name(ld, name_offset, name_length, name);
}

// Entries are linked as they are read, so that a failure leaves a list the release routine frees.
int read_icon_list(Load &ld, qmDeclaredIconEntry **head) {
    Reader &r = ld.r;
    qmDeclaredIconEntry **tail = head;
    for (;;) {
        const int kind = r.u8();
        if (!r.ok()) return r.error();
        if (kind == 0) return 0;
        if (kind != 3 && kind != 44) return ERR_APPLET;
        auto *e = new_payload<qmDeclaredIconEntry>();
        if (!e) return ERR_MEM;
        *tail = e;
        tail = &e->next;
        e->kind = kind;
        e->flags = r.s32();
        if (kind == 3) {
            e->brush = r.s32();
            if (e->flags & 0x1) e->selected_brush = r.s32();
        } else {
            if (int rc = read_icon_file(ld, &e->file, &e->file_offset, &e->file_size)) return rc;
            if (e->flags & 0x1)
                if (int rc = read_icon_file(ld, &e->selected_file, &e->selected_offset, &e->selected_size))
                    return rc;
        }
        if (!r.ok()) return r.error();
    }
}

int read_icon_entries(Load &ld, qmDeclaredObject *o) {
    qmDeclaredIconEntry *head = nullptr;
    const int rc = read_icon_list(ld, &head);
    o->payload = head;
    return rc;
}

int read_dir_level(Load &ld, qmDirTreeNode **out, int depth) {
    if (depth > DECLARED_TREE_DEPTH_MAX) return ERR_APPLET;
    Reader &r = ld.r;
    qmDirTreeNode **tail = out;
    for (;;) {
        const int kind = r.u8();
        if (!r.ok()) return r.error();
        if (kind == 0) return 0;
        const std::string name = r.counted();
        if (!r.ok()) return r.error();
        auto *n = new_payload<qmDirTreeNode>();
        if (!n) return ERR_MEM;
        *tail = n;
        tail = &n->next;
        n->name = heap_copy(name);
        if (!n->name) return ERR_MEM;
        if (kind == 1) {
            n->offset = r.u32();
            n->size = r.u32();
        } else {
            n->is_dir = 1;
            if (int rc = read_dir_level(ld, &n->child, depth + 1)) return rc;
        }
        if (!r.ok()) return r.error();
    }
}

int read_dir_tree(Load &ld, qmDeclaredObject *o) {
    if (!o->embedded) return 0;
    qmDirTreeNode *tree = nullptr;
    const int rc = read_dir_level(ld, &tree, 0);
    o->payload = tree;
    return rc;
}

int read_palette(Load &ld, qmDeclaredObject *o) {
    Reader &r = ld.r;
    auto *p = new_payload<qmDeclaredPalette>();
    if (!p) return ERR_MEM;
    o->payload = p;
    p->palette = r.s32();
    p->trans_pen = r.s32();
    p->depth = r.u8();
    if (!r.ok()) return r.error();
    // 31 marks a palette without colours; anything else above 8 bits would not fit the 256 pens
    if (p->depth > 8 && p->depth != 31) return ERR_DEPTHRANGE;
    if (p->palette == PALETTE_COLORS_FOLLOW && p->depth != 31)
        for (int i = 0; i < (1 << p->depth) && r.ok(); i++)
            p->colors[i] = r.u32();
    return 0;
}

int read_regions(Reader &r, qmDisplayRegion *regions, int *count) {
    const int n = r.s32();
    if (!r.ok()) return r.error();
    if (n < 0 || n > DISPLAY_REGION_MAX) return ERR_APPLET;
    *count = n;
    for (int i = 0; i < n && r.ok(); i++) {
        regions[i].type = r.s32();
        regions[i].x = r.s32();
        regions[i].y = r.s32();
        regions[i].width = r.s32();
        regions[i].height = r.s32();
    }
    return r.error();
}

int read_display(Load &ld, qmDeclaredObject *o) {
    Reader &r = ld.r;
    auto *c = new_payload<qmDisplayConfig>();
    if (!c) return ERR_MEM;
    o->payload = c;
    display_config_init(c);
    c->bgpic = r.s32();
    c->x = r.s32();
    c->y = r.s32();
    c->width = r.s32();
    c->height = r.s32();
    c->color = c->gradient.start_color = r.u32();
    c->flags = r.u32();
    r.u32();
    c->scale_width = r.s32();
    c->scale_height = r.s32();
    if (int rc = read_regions(r, c->drag_regions, &c->drag_count)) return rc;
    if (int rc = read_regions(r, c->size_regions, &c->size_count)) return rc;
    r.set_short_code(ERR_READ);
    const std::string title = r.counted();
    r.set_short_code(ERR_UNEXPECTEDEOF);
    if (!r.ok()) return r.error();
    copy_cut(c->title, DISPLAY_TITLE_SIZE, title);
    if (ld.at_least(4, 7)) {
        c->fill_style = r.u8();
        c->gradient.end_color = r.u32();
        c->gradient.angle = r.s16();
        c->texture_brush = r.s32();
        c->texture_x = r.s32();
        c->texture_y = r.s32();
    }
    if (ld.at_least(5, 0)) read_gradient_extension(ld, &c->gradient);
    if (ld.at_least(5, 2)) r.counted();
    if (ld.at_least(5, 3)) c->orientation = r.u8();
    if (ld.at_least(6, 0)) {
        c->monitor = r.u8();
        const int has_menu = r.u8();
        const int menu = r.s32();
        c->menu = has_menu ? menu : -1;
        c->mode.mode = r.u8();
        c->mode.desktop = r.u8();
        c->mode.width = r.s16();
        c->mode.height = r.s16();
        c->mode.depth = r.u8();
        c->mode.backfill.hide_title_bar = r.u8();
        read_backfill(ld, &c->mode.backfill);
        for (int i = 0; i < 3; i++)
            r.counted();
    }
    if (ld.at_least(8, 0)) {
        r.counted();
        c->scale_factor = r.s32() / 65536.0;
        c->flags2 = r.u32();
    }
    if (ld.at_least(9, 0)) {
        c->immersive = r.u8();
        c->palette = r.s32();
        c->fill_pen = r.s32();
    }
    return r.error();
}

int read_payload(Load &ld, qmDeclaredObject *o) {
    switch (o->type) {
    case DECLARED_BGPIC: return read_bgpic(ld, o);
    case DECLARED_BRUSH:
    case DECLARED_ANIM:
    case DECLARED_SPRITE: return read_image(ld, o);
    case DECLARED_BUTTON: return read_button(ld, o);
    case DECLARED_DISPLAY: return read_display(ld, o);
    case DECLARED_PLUGIN: return read_plugin_tags(ld, o);
    case DECLARED_MENU: return read_menu(ld, o);
    case DECLARED_ICON: return read_icon_entries(ld, o);
    case DECLARED_DIRECTORY:
    case DECLARED_CATALOG: return read_dir_tree(ld, o);
    case DECLARED_PALETTE: return read_palette(ld, o);
    default: return 0; // no payload, types above 21 included
    }
}

// *out stays null for a record that is not kept.
int read_record(Load &ld, qmDeclaredObject **out, NamesRead *names) {
    Reader &r = ld.r;
    *out = nullptr;
    const int type = r.u8();
    const int id = r.s32();
    if (!r.ok()) return r.error();
    if (type >= DECLARED_TYPE_COUNT) {
        // no command creates it and it has no payload: read past it without keeping anything, so that
        // such records cost no memory however many there are
        r.skip(7 * 4);
        if (ld.at_least(6, 0))
            for (int text = 0; text < 2; text++)
                r.skip(uint16_t(r.s16()));
        return r.error();
    }
    qmDeclaredObject *o = new_declared_object(type, id);
    if (!o) return ERR_MEM;
    o->name_offset = r.s32();
    o->name_length = r.s32();
    o->data_offset = r.s32();
    o->data_size = r.s32();
    o->transparency = r.s32();
    o->load_flags = r.u32();
    o->line = r.s32();
    if (ld.at_least(6, 0)) {
        copy_cut(o->loader, DECLARED_LOADER_SIZE, r.counted());
        copy_cut(o->adapter, DECLARED_LOADER_SIZE, r.counted());
    }
    o->embedded = o->data_size != 0 ||
                  ((type == DECLARED_DIRECTORY || type == DECLARED_CATALOG) && o->name_length == 0);
    int rc = r.error();
    if (!rc) rc = read_record_name(ld, o, names);
    if (!rc) rc = read_payload(ld, o);
    if (!rc) rc = r.error();
    if (rc) {
        // a name this record read first is no other's yet: it goes with the record
        if (!o->name_shared && o->file_name)
            names->erase(
                std::make_pair(ld.source->origin + int64_t(uint32_t(o->name_offset)), o->name_length));
        release_declared_object(o);
        return rc;
    }
    *out = o;
    return 0;
}

} // namespace

void read_backfill(Load &ld, qmos_backfillstyle *b) {
    Reader &r = ld.r;
    b->type = r.u8();
    b->brush_file[0] = 0;
    switch (b->type) {
    case BACKFILL_COLOR: b->color = r.u32(); break;
    case BACKFILL_GRADIENT:
        b->color = r.u32();
        b->end_color = r.u32();
        break;
    case BACKFILL_TEXTURE: b->brush = r.s32(); break;
    case BACKFILL_PICTURE:
        b->brush = r.s32();
        b->x = r.s32();
        b->y = r.s32();
        b->color = r.u32();
        b->end_color = r.u32();
        if (ld.at_least(3, 2)) b->scale_picture = r.u8();
        if (ld.at_least(6, 0)) b->smooth_scale = r.u8();
        break;
    default: break;
    }
}

int read_declared_objects(Load &ld) {
    Reader &r = ld.r;
    const int count = r.s32();
    qmDeclaredObject **tail = &ld.applet->declared;
    while (*tail)
        tail = &(*tail)->next;
    NamesRead names;
    for (int i = 0; i < count && r.ok(); i++) {
        qmDeclaredObject *o;
        if (int rc = read_record(ld, &o, &names)) return rc;
        if (!o) continue;
        *tail = o;
        tail = &o->next;
    }
    return r.error();
}

} // namespace container
