// The applet container's chunk loop and the chunks that fill the applet record directly: header texts,
// version, include records, labels, fonts, user constants, display overrides and flags, the code chunk
// and the icon block behind it that fills the application icon table.
#include "startup/container.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "charset/encoding.h"
#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errarg.h"
#include "os/qmos.h"
#include "os/qmos_files.h"
#include "runtime/services.h"
#include "runtime/streams.h"
#include "startup/container_read.h"

// Walks an applet container as a run of one-byte tags, each followed by the data its tag calls
// for. read_applet_container checks the magic, bundles reader, applet record and source into a
// Load, and hands tags to read_chunk until the code chunk has been read or an error occurs.
// Results go to three places: the applet record, startup_state and the engine. Order matters in
// the data: the version chunk sets the applet's major number, which decides how the older flags
// chunk is laid out. Icons come last, from behind the code or from the packed file.
qmContainerServices container_services = {};

namespace container {
namespace {

// Both an old version number and an encoding byte of 0 can ask for this mode in one load; the flag
// makes the service run once. The flag is set even when the service slot is empty.
void enter_legacy_mode(Load &ld) {
    if (ld.legacy_mode) return;
    ld.legacy_mode = true;
    if (container_services.enter_legacy_mode) container_services.enter_legacy_mode(ld.L);
}

// The entries of an icon block: {16-bit width; 16-bit height; flags; 32-bit size; data} until a width
// of 0. The reader stands behind the "I".
int read_icon_entries(Reader &r, const char *path) {
    // Two bytes between the mark and the first entry are passed over; without this the first width
    // would be read from the wrong place.
    r.skip(2);
    for (;;) {
        // Sizes are unsigned in the file while s16 is signed: 40000 arrives as -25536 and the cast
        // restores it. The reader is checked before the width is compared with 0, so that a failed
        // read is not taken for the end of the list.
        const int width = uint16_t(r.s16());
        if (!r.ok()) return r.error();
        if (width == 0) return 0;
        const int height = uint16_t(r.s16());
        const int flags = r.u8();
        const uint32_t size = r.u32();
        if (!r.ok()) return r.error();
        const int64_t at = r.tell();
        const int index = app_icon_index(width, height, flags & 0x1);
        // An image without a slot in the table, or one starting beyond what the int offset of a
        // chunk name can hold, is passed over. The skip below still runs for it, so the next entry
        // is found.
        if (index >= 0 && at <= INT32_MAX) {
            char name[16], vname[VIRTUAL_NAME_SIZE];
            std::snprintf(name, sizeof name, "%dx%d", width, height);
            if (make_container_chunk_name(name, vname, sizeof vname, int(at), size, 0, path)) {
                // Only the virtual name is kept, in a block of its exact length; the image data
                // itself is not read here.
                const size_t n = std::strlen(vname) + 1;
                auto *copy = static_cast<char *>(qmos_alloc(int(n), 0));
                if (!copy) return ERR_MEM;
                std::memcpy(copy, vname, n);
                qmAppIcon &e = app_icon_table[index];
                // A later entry for the same slot replaces the earlier one. The new copy already
                // exists at this point, so running out of memory leaves the old path in place.
                qmos_free(e.path);
                e.path = copy;
                e.standard = (flags & 0x2) ? 1 : 0;
            }
        }
        r.skip(size);
    }
}

// The icon block of a plain applet: after any zero bytes behind the code chunk. No "I" there: no icons.
int read_icon_block(Reader &r, const char *path) {
    int c = 0;
    // c holds the last byte read: for 0, 0, 'I' the loop ends with 'I'. If only zeros follow up to
    // the end, c stays 0 and the test below reports no icons.
    while (!r.at_end() && (c = r.u8()) == 0) {
    }
    if (c != ICON_BLOCK_MARK) return 0;
    return read_icon_entries(r, path);
}

// The icon block of a packed applet: at the first byte behind the packed stream in the packed file.
int read_packed_icon_block(const char *path, int64_t position) {
    std::string reach; // the path is the system's, and the applet may have switched to the 8-bit mode
    qmStream *s =
        qmos_program_reach(path, &reach) ? open_stream(reach.c_str(), STREAM_READ, nullptr) : nullptr;
    // Icons are optional here: a packed file that cannot be opened or positioned gives 0, and the
    // load goes on without them.
    if (!s) return 0;
    int rc = 0;
    if (seek_stream(s, position, STREAM_SEEK_BEGINNING) >= 0) {
        // Starting the reader at this position makes tell() count in the packed file, the same
        // file that the virtual names are built with.
        auto *r = new (std::nothrow) Reader(s, position, get_stream_size(s));
        if (!r) {
            rc = ERR_MEM;
        } else {
            if (!r->at_end() && r->u8() == ICON_BLOCK_MARK) rc = read_icon_entries(*r, path);
            delete r;
        }
    }
    close_stream(s);
    return rc;
}

int read_code(Load &ld) {
    Reader &r = ld.r;
    const uint32_t size = r.u32();
    if (!r.ok()) return r.error();
    char *code = nullptr;
    // Code that is cut short reports ERR_READ, whereas a missing size word keeps the usual code.
    // The usual one is put back right after the block, because the same reader goes on to the icon
    // block.
    r.set_short_code(ERR_READ);
    const int rc = r.block(size, &code);
    r.set_short_code(ERR_UNEXPECTEDEOF);
    if (rc) return rc;
    // The old block is released only once the new one has been read completely, so a failed read
    // leaves the record's code pointer valid.
    qmos_free(ld.applet->code);
    ld.applet->code = reinterpret_cast<unsigned char *>(code);
    ld.applet->code_size = int(size);
    if (ld.source->icon_path) return read_packed_icon_block(ld.source->icon_path, ld.source->icon_position);
    return read_icon_block(r, ld.source->path);
}

int read_includes(Load &ld, int tag) {
    Reader &r = ld.r;
    // Records are appended behind those already there, so several include chunks in one applet add
    // up in file order.
    qmIncludeRecord **tail = &ld.applet->includes;
    while (*tail)
        tail = &(*tail)->next;
    const int count = r.s32();
    for (int i = 0; i < count && r.ok(); i++) {
        const int first = r.s32();
        const int last = r.s32();
        const int offset = r.s32();
        const std::string file = tag == CHUNK_INCLUDES_INVERTED ? r.inverted_text() : r.text();
        std::string chunk;
        if (tag == CHUNK_INCLUDES_NAMED)
            chunk = r.text();
        else if (tag == CHUNK_INCLUDES_INVERTED)
            chunk = r.inverted_text();
        else
            chunk = ld.source->path ? ld.source->path : "";
        // The record is allocated only after its fields have been read, so a truncated entry never
        // enters the list.
        if (!r.ok()) break;
        auto *rec = static_cast<qmIncludeRecord *>(qmos_alloc(sizeof(qmIncludeRecord), 1));
        if (!rec) return ERR_MEM;
        rec->first_line = first;
        rec->last_line = last;
        rec->file_offset = offset;
        copy_cut(rec->file_name, INCLUDE_NAME_SIZE, file);
        copy_cut(rec->chunk_name, INCLUDE_NAME_SIZE, chunk);
        *tail = rec;
        tail = &rec->next;
    }
    return r.error();
}

int read_labels(Load &ld) {
    Reader &r = ld.r;
    qmVmState *L = ld.L;
    const int count = r.s32();
    if (!r.ok()) return r.error();
    // At most three slots are in use at once: the table with a name and a value, or the table with
    // the registry key and the copy.
    if (!vm_check_stack(L, 4)) return ERR_MEM;
    const int top = vm_get_top(L);
    vm_new_table_nogc(L);
    for (int i = 0; i < count && r.ok(); i++) {
        const int value = r.s32();
        std::string name = r.text();
        if (!r.ok()) break;
        // names are matched lower-cased, as label_find asks for them
        text_lower_inplace(name.data());
        // The length is taken up to the first NUL, so any bytes behind one do not become part of
        // the key. A repeated name overwrites the earlier value.
        vm_push_bytes(L, name.c_str(), std::strlen(name.c_str()));
        vm_push_number(L, value);
        vm_direct_set(L, -3);
    }
    // The table is published only when all labels were read; after a short read the registry is
    // left as it was.
    if (r.ok()) {
        vm_push_string_nogc(L, "labels");
        vm_push_copy(L, -2);
        vm_direct_set(L, VM_REGISTRY_INDEX);
    }
    // Drops the table from the stack on success and failure alike; the registry entry keeps it
    // alive.
    vm_set_top(L, top);
    return r.error();
}

// The list carries no count: an empty name ends it. Constants are registered one by one, so those
// ahead of a damaged entry stay registered.
int read_constants(Load &ld) {
    Reader &r = ld.r;
    for (;;) {
        const std::string name = r.text();
        if (!r.ok()) return r.error();
        if (name.empty()) return 0;
        const int kind = r.u8();
        double number = 0;
        std::string text;
        // Only CONSTANT_NUMBER is followed by a double; any other kind is read as text.
        if (kind == CONSTANT_NUMBER)
            number = r.f64();
        else
            text = r.text();
        if (!r.ok()) return r.error();
        // A null text marks the entry as a number, and the second, all-null entry closes the
        // array.
        const qmConstantEntry entries[] = {
            {name.c_str(), kind == CONSTANT_NUMBER ? nullptr : text.c_str(), number}, {nullptr, nullptr, 0}};
        register_constants(ld.L, entries, 1);
    }
}

int read_fonts(Load &ld) {
    Reader &r = ld.r;
    qmLinkedFile **tail = &ld.applet->fonts;
    while (*tail)
        tail = &(*tail)->next;
    const int count = r.s32();
    // A 32-bit word behind the count is read only to get past it.
    r.u32();
    for (int i = 0; i < count && r.ok(); i++) {
        const std::string name = r.text();
        const int size_word = r.s32();
        if (!r.ok()) break;
        // A dropped font has just its name and size word in the chunk, so there is no data to
        // skip.
        if (size_word == FONT_SIZE_DROPPED) continue;
        uint32_t size, offset;
        if (size_word == FONT_SIZE_ELSEWHERE) {
            size = r.u32();
            offset = r.u32();
        } else {
            // Of the negative values only FONT_SIZE_DROPPED and FONT_SIZE_ELSEWHERE have a
            // meaning; the rest must not be turned into huge unsigned sizes.
            if (size_word < 0) return ERR_APPLET;
            size = uint32_t(size_word);
            // Offsets count from the container's magic, not from the start of the file: with the
            // origin at 1000 and the data at 1500 this gives 500. It has to be taken before the
            // skip moves the reader.
            offset = uint32_t(r.tell() - ld.source->origin);
            r.skip(size);
        }
        if (!r.ok()) break;
        auto *f = static_cast<qmLinkedFile *>(qmos_alloc(sizeof(qmLinkedFile), 1));
        if (!f) return ERR_MEM;
        // A name or path that does not fit whole is left out: cut, it could name another font or file.
        if (!copy_string_bounded(f->name, int(sizeof f->name), ("::font:" + name).c_str()) ||
            !copy_string_bounded(f->path, int(sizeof f->path), ld.source->path ? ld.source->path : "")) {
            // The entry is not linked yet, so it can be freed at once, and the reader already
            // stands at the next font.
            qmos_free(f);
            continue;
        }
        f->offset = offset;
        f->size = size;
        *tail = f;
        tail = &f->next;
    }
    return r.error();
}

// The legacy default display: made by the first chunk that sets one of its settings.
qmDisplayConfig *legacy_display(Load &ld, int *rc, const char *title = nullptr) {
    if (!ld.legacy_display) {
        // *rc is written only when the display is created, so callers must set it to 0 beforehand.
        // A null result means that *rc holds the error.
        if ((*rc = create_default_display(ld.applet, title))) return nullptr;
        // The new display is fetched as the last object of the declared list, which relies on
        // create_default_display appending it there.
        qmDeclaredObject *o = ld.applet->declared;
        while (o->next)
            o = o->next;
        ld.legacy_display = static_cast<qmDisplayConfig *>(o->payload);
    } else if (title) {
        copy_string_bounded(ld.legacy_display->title, DISPLAY_TITLE_SIZE, title);
    }
    return ld.legacy_display;
}

// The display is created even when the byte is 0. Flags are only added, so a later 0 does not
// clear one set before.
int set_legacy_flag(Load &ld, unsigned flag) {
    const int value = ld.r.u8();
    if (!ld.r.ok()) return ld.r.error();
    int rc = 0;
    qmDisplayConfig *c = legacy_display(ld, &rc);
    if (c && value) c->flags |= flag;
    return rc;
}

int read_version(Load &ld) {
    const int major = ld.r.u8();
    const int minor = ld.r.u8();
    if (!ld.r.ok()) return ld.r.error();
    // The minor number counts only when the major ones are equal: a 9.0 player would refuse 9.1
    // and 10.0 but take 8.7.
    if (major > PLAYER_VERSION || (major == PLAYER_VERSION && minor > PLAYER_REVISION)) {
        char text[16];
        std::snprintf(text, sizeof text, "%d.%d", major, minor);
        set_error_string(text);
        return ERR_APPLETVERSION;
    }
    ld.applet->major = major;
    ld.applet->minor = minor;
    if (major < 7) enter_legacy_mode(ld);
    return 0;
}

// Gives null for any other tag, so a tag added to the text case of read_chunk needs its field here
// too.
char *header_field(qmAppletInfo *a, int tag) {
    switch (tag) {
    case CHUNK_TITLE: return a->title;
    case CHUNK_VERSION_TEXT: return a->version;
    case CHUNK_COPYRIGHT: return a->copyright;
    case CHUNK_AUTHOR: return a->author;
    case CHUNK_DESCRIPTION: return a->description;
    case CHUNK_IDENTIFIER: return a->identifier;
    default: return nullptr;
    }
}

// Cases that break on a failed read rely on the final return to report the reader's error; rc
// carries errors from creating the legacy display.
int read_chunk(Load &ld, int tag) {
    Reader &r = ld.r;
    dispmodeinfo &overrides = startup_state.display_overrides;
    int rc = 0;
    switch (tag) {
    case CHUNK_SKIP: r.skip(r.u32()); break;
    case CHUNK_CODE: return read_code(ld);
    case CHUNK_DECLARED: return read_declared_objects(ld);
    case CHUNK_LEGACY_SIZE: {
        // Declarators in one declaration are evaluated from left to right, so the width is read
        // before the height, as stored.
        const int w = r.s16(), h = r.s16();
        if (!r.ok()) break;
        if (qmDisplayConfig *c = legacy_display(ld, &rc)) {
            c->width = w;
            c->height = h;
        }
        break;
    }
    case CHUNK_LEGACY_TITLE: {
        const std::string title = r.counted();
        if (!r.ok()) break;
        // Cut to the field's size first, so that the title fits whether it creates the display or
        // replaces the title of an existing one.
        char field[DISPLAY_TITLE_SIZE];
        copy_cut(field, DISPLAY_TITLE_SIZE, title);
        legacy_display(ld, &rc, field);
        break;
    }
    case CHUNK_LEGACY_COLOR: {
        const uint32_t color = r.u32();
        if (!r.ok()) break;
        // The gradient's start colour follows the plain colour, as it does for declared displays.
        if (qmDisplayConfig *c = legacy_display(ld, &rc)) c->color = c->gradient.start_color = color;
        break;
    }
    case CHUNK_LEGACY_POSITION: {
        const int x = r.s32(), y = r.s32();
        if (!r.ok()) break;
        if (qmDisplayConfig *c = legacy_display(ld, &rc)) {
            c->x = x;
            c->y = y;
        }
        break;
    }
    case CHUNK_DESKTOP: overrides.desktop = 1; break;
    case CHUNK_INCLUDES:
    case CHUNK_INCLUDES_NAMED:
    case CHUNK_INCLUDES_INVERTED: return read_includes(ld, tag);
    case CHUNK_LABELS: return read_labels(ld);
    case CHUNK_VERSION: return read_version(ld);
    case CHUNK_TITLE:
    case CHUNK_VERSION_TEXT:
    case CHUNK_COPYRIGHT:
    case CHUNK_AUTHOR:
    case CHUNK_DESCRIPTION:
    case CHUNK_IDENTIFIER: {
        std::string text = r.text();
        if (!r.ok()) break;
        // The cast is needed where char is signed, as the byte would compare as -1 there; the
        // empty test keeps text[0] from being looked at in an empty text.
        if (tag == CHUNK_VERSION_TEXT && !text.empty() && uint8_t(text[0]) == 255) text[0] = '$';
        copy_cut(header_field(ld.applet, tag), APPLET_TEXT_SIZE, text);
        break;
    }
    case CHUNK_MODE: overrides.mode = r.u8(); break;
    // read_backfill returns nothing; a failure in it surfaces through r.error() at the end.
    case CHUNK_BACKFILL: read_backfill(ld, &overrides.backfill); break;
    case CHUNK_LEGACY_BORDERLESS: return set_legacy_flag(ld, DISPFLAG_BORDERLESS);
    case CHUNK_LEGACY_FIXED: return set_legacy_flag(ld, DISPFLAG_FIXED);
    case CHUNK_LEGACY_SIZEABLE: return set_legacy_flag(ld, DISPFLAG_SIZEABLE);
    case CHUNK_LEGACY_HIDEPOINTER: return set_legacy_flag(ld, DISPFLAG_HIDEPOINTER);
    case CHUNK_LEGACY_NOMODESWITCH: return set_legacy_flag(ld, DISPFLAG_NOMODESWITCH);
    case CHUNK_LEGACY_NOHIDE: return set_legacy_flag(ld, DISPFLAG_NOHIDE);
    case CHUNK_HIDE_TITLE_BAR: overrides.backfill.hide_title_bar = r.u8(); break;
    case CHUNK_SIZE:
        overrides.width = r.s16();
        overrides.height = r.s16();
        break;
    case CHUNK_DEPTH: overrides.depth = r.u8(); break;
    case CHUNK_FONTS: return read_fonts(ld);
    case CHUNK_LEGACY_SCALING: {
        const int layer = r.u8();
        const int w = r.s32(), h = r.s32();
        const int smooth = r.u8();
        if (!r.ok()) break;
        if (qmDisplayConfig *c = legacy_display(ld, &rc)) {
            c->flags |= layer ? DISPFLAG_LAYERSCALE : DISPFLAG_AUTOSCALE;
            c->scale_width = w;
            c->scale_height = h;
            if (smooth) c->flags |= DISPFLAG_SMOOTHSCALE;
        }
        break;
    }
    case CHUNK_KEEP_DISPLAYS: *ld.keep_declared_displays = 1; break;
    case CHUNK_CONSTANTS: return read_constants(ld);
    case CHUNK_FLAGS_OLD: {
        const uint32_t flags = r.u32();
        // From major version 6 on, nine more bytes belong to this chunk. They must be skipped or
        // the next tag would be read from among them, so the version chunk has to come earlier.
        if (ld.applet->major >= 6) r.skip(9);
        if (r.ok()) startup_state.applet_flags = flags;
        break;
    }
    case CHUNK_ENCODING:
        // The reader is checked after the byte is read, so that a failed read is not mistaken for
        // a request for the legacy mode.
        if (r.u8() == 0 && r.ok()) enter_legacy_mode(ld);
        break;
    case CHUNK_FLAGS: {
        const uint32_t flags = r.u32();
        if (r.ok()) startup_state.applet_flags = flags;
        break;
    }
    // Every tag up to APPLET_LAST_TAG has a case above and the caller refuses larger ones, so no
    // known chunk ends up here.
    default: break;
    }
    return rc ? rc : r.error();
}

} // namespace
} // namespace container

int read_applet_container(qmVmState *L, const qmContainerSource *source, qmAppletInfo *applet,
                          int *keep_declared_displays) {
    using namespace container;
    auto *r = new (std::nothrow) Reader(source->stream, source->origin, source->size);
    if (!r) return ERR_MEM;
    int rc = 0;
    char magic[4];
    // A file too short to hold the magic is reported like one with the wrong magic.
    if (!r->bytes(magic, 4) || std::memcmp(magic, APPLET_MAGIC_PLAIN, 4) != 0) rc = ERR_NOAPPLET;
    // ld refers to the reader without owning it, so the reader must outlive the loop and is
    // deleted after it.
    Load ld{L, applet, *r, source, keep_declared_displays};
    while (!rc) {
        // Reaching the end here means that no code chunk came, since that chunk leaves the loop
        // itself.
        if (r->at_end()) {
            rc = ERR_UNEXPECTEDEOF;
            break;
        }
        const int tag = r->u8();
        if (tag > APPLET_LAST_TAG) {
            rc = ERR_UNKNOWNSEC;
            break;
        }
        rc = read_chunk(ld, tag);
        // What follows the code is the icon block, not another tag, so the loop must stop here
        // even when rc is 0.
        if (tag == CHUNK_CODE) break;
    }
    delete r;
    return rc;
}
