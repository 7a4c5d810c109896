// Icon entries made from the script's entry tables: brushes (raster, palette or vector) or image files
// through the image loader chain.
#include <cstring>

#include "engine/api.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "gfx/bitmap.h"
#include "libs/icon/icon_library.h"
#include "media/image/image_export.h"
#include "objects/brush.h"
#include "objects/icon/icon.h"
#include "os/qmos.h"
#include "plugins/image_source.h"
#include "runtime/attributes.h"
#include "runtime/command.h"
#include "runtime/services.h"

namespace {

// Forces alpha 255 on ARGB words of a picture without an alpha channel.
void make_opaque(uint32_t *px, int64_t count) {
    for (int64_t i = 0; i < count; i++)
        px[i] |= 0xFF000000u;
}

uint32_t *copy_argb(const uint32_t *src, int row, int w, int h, bool opaque) {
    auto *out = static_cast<uint32_t *>(qmos_alloc(int(int64_t(w) * h * 4), 0));
    if (!out) return nullptr;
    for (int y = 0; y < h; y++)
        std::memcpy(out + int64_t(y) * w, src + int64_t(y) * row, size_t(w) * 4);
    if (opaque) make_opaque(out, int64_t(w) * h);
    return out;
}

// The palette plane of a brush, one byte a pixel.
uint8_t *copy_pens(qmBitmap *chunky, int w, int h) {
    uint8_t *base = nullptr;
    int bpr = 0;
    void *token = lock_plane(chunky, &base, &bpr, 0);
    if (!token) return nullptr;
    auto *out = static_cast<uint8_t *>(qmos_alloc(int(int64_t(w) * h), 0));
    if (out)
        for (int y = 0; y < h; y++)
            std::memcpy(out + int64_t(y) * w, base + int64_t(y) * bpr, size_t(w));
    // The unlock stands outside the allocation test, so a failed allocation still releases the
    // plane.
    unlock_plane(token);
    return out;
}

// Depths 1 to 8 count as palette depths when the brush has a palette plane; everything else is
// treated as 32. A 24-bit brush without that plane therefore gives 32, and a 4-bit one with it
// stays 4.
int brush_depth(const qmBrush *b) {
    return b->chunky && b->depth >= 1 && b->depth <= 8 ? b->depth : 32;
}

// Depth is part of the key: a 32x32 entry at depth 8 and one at depth 32 can share a list, while a
// second 32x32 at depth 32 is refused.
bool size_used(const qmIconEntry *list, int w, int h, int depth) {
    for (const qmIconEntry *e = list; e; e = e->next)
        if (e->width == w && e->height == h && e->normal.depth == depth) return true;
    return false;
}
bool has_vector(const qmIconEntry *list) {
    for (const qmIconEntry *e = list; e; e = e->next)
        if (e->kind == 1) return true;
    return false;
}
bool has_standard(const qmIconEntry *list) {
    for (const qmIconEntry *e = list; e; e = e->next)
        if (e->standard) return true;
    return false;
}

// A missing field is no error here: the result is 0 with a null brush and *found 0, so callers
// must look at *found before using the brush.
int field_brush(qmVmState *L, int table, const char *key, qmBrush **out, int *found) {
    qmidinfo id = {};
    *out = nullptr;
    opt_get_id(L, table, key, &id, found);
    if (!*found) return 0;
    return find_brush(L, &id, out, 0);
}

// Loads one image file of a FILE entry.
struct FileImage {
    qmImageSource *source = nullptr;
    uint32_t *palette = nullptr;
    int width = 0, height = 0, row = 0, vector = 0, depth = 0, pen = -1, alpha = 0;
    ~FileImage() {
        if (source) image_source_release(source);
        qmos_free(palette);
    }
};

int load_file_image(const char *file, const char *loader, const char *adapter, bool keep_palette,
                    FileImage *f) {
    if (!runtime_attrs.quiet) console_printf("Loading icon %s...", file);
    qmImageLoadRequest req = {};
    req.loader = loader[0] ? loader : "plugin|inbuilt|native";
    req.adapter = adapter[0] ? adapter : nullptr;
    req.flags = IMGREQ_ALPHA_OPTIONAL | IMGREQ_COMPACT | (keep_palette ? 0x104 : 0);
    const int rc = load_image_chain(file, &req, &f->source, &f->width, &f->height, &f->row, &f->vector);
    // The palette is taken over before the result is tested, so that the destructor frees it after
    // a failed load too.
    f->palette = req.palette;
    if (rc) {
        if (!runtime_attrs.quiet) console_printf(" failed\n");
        return rc;
    }
    f->alpha = req.alpha;
    // Palette indices are kept when the caller asked for them, the depth is 1 to 8 and a palette
    // came back. If one of these fails, the picture counts as 32-bit without a transparent pen.
    const bool pens = keep_palette && req.depth >= 1 && req.depth <= 8 && f->palette;
    f->depth = pens ? req.depth : 32;
    f->pen = pens ? req.transparent_pen : -1;
    if (!runtime_attrs.quiet) console_printf(" done\n");
    return 0;
}

// Fills one picture from a loaded file: a vector source is shared by reference, pixels are copied
// into a packed block. Depth and pen are set first, so they are filled in even when an error
// follows.
int picture_from_file(FileImage *f, qmIconPicture *out) {
    out->depth = f->depth, out->pen = f->pen;
    if (f->vector) {
        // The extra reference belongs to the picture and balances the release that FileImage does
        // in its destructor.
        out->source = image_source_addref(f->source);
        return 0;
    }
    const void *px = image_source_pixels(f->source);
    if (!px) return ERR_MEM;
    if (f->depth <= 8) {
        auto *o = static_cast<uint8_t *>(qmos_alloc(int(int64_t(f->width) * f->height), 0));
        if (!o) return ERR_MEM;
        for (int y = 0; y < f->height; y++)
            std::memcpy(o + int64_t(y) * f->width, static_cast<const uint8_t *>(px) + int64_t(y) * f->row,
                        size_t(f->width));
        out->pixels = o;
        out->palette = f->palette;
        // The palette now belongs to the picture; without this reset the FileImage destructor
        // would free it as well.
        f->palette = nullptr;
        return 0;
    }
    out->pixels = copy_argb(static_cast<const uint32_t *>(px), f->row, f->width, f->height, !f->alpha);
    return out->pixels ? 0 : ERR_MEM;
}

int entry_from_files(qmVmState *L, int table, const qmIconEntry *list, qmIconEntry *e) {
    char *image = nullptr, *selimage = nullptr;
    int found = 0, len = 0, red = 0;
    char loader[256] = "", adapter[256] = "";
    int keep_palette = 0;
    // Holds the addresses of the two string pointers, not their values, so it frees whatever the
    // later reads stored there, on every way out.
    struct Texts {
        char **a, **b;
        ~Texts() {
            qmos_free(*a);
            qmos_free(*b);
        }
    } texts{&image, &selimage};
    opt_get_string_copy(L, table, "image", OPT_REDIRECT_FILE, &red, &image, &len, &found);
    if (!found || !image) {
        set_error_string("Image");
        // A field that was found but left no string is reported as a memory failure, and an absent
        // field as a missing one.
        return found ? ERR_MEM : ERR_MISSINGFIELD;
    }
    found = 0;
    opt_get_string_copy(L, table, "selimage", OPT_REDIRECT_FILE, &red, &selimage, &len, &found);
    if (found && !selimage) return ERR_MEM;
    opt_get_string(L, table, "loader", loader, sizeof loader, nullptr);
    opt_get_string(L, table, "adapter", adapter, sizeof adapter, nullptr);
    opt_get_int(L, table, "loadpalette", &keep_palette, nullptr);
    FileImage normal;
    if (int rc = load_file_image(image, loader, adapter, keep_palette, &normal)) return rc;
    // The file has to be loaded before this test, since its size and depth are known only then.
    if (size_used(list, normal.width, normal.height, normal.depth)) return ERR_ICONSIZE;
    // A vector entry must be alone in its list: nothing may join one, and it may not join entries
    // already there.
    if (has_vector(list) || (normal.vector && list)) return ERR_ICONVECTOR;
    e->kind = normal.vector ? 1 : 0;
    e->width = normal.width, e->height = normal.height;
    // This cannot create a second standard entry, because a vector picture gets this far only when
    // the list is empty.
    if (normal.vector) e->standard = 1;
    if (int rc = picture_from_file(&normal, &e->normal)) return rc;
    if (selimage) {
        FileImage sel;
        if (int rc = load_file_image(selimage, loader, adapter, keep_palette, &sel)) return rc;
        // The selected image must match the normal one in size and in being vector or not; its
        // depth may differ.
        if (sel.width != e->width || sel.height != e->height || (sel.vector != 0) != (e->kind == 1))
            return ERR_ICONPARMS;
        if (int rc = picture_from_file(&sel, &e->selected)) return rc;
    }
    return 0;
}

// Brush counterpart of entry_from_files. All list checks come before the first picture is made, as
// a brush's size and depth are known without copying anything.
int entry_from_brushes(qmVmState *L, int table, const qmIconEntry *list, int declaring, qmIconEntry *e) {
    qmBrush *b = nullptr, *sel = nullptr;
    int found = 0;
    if (int rc = field_brush(L, table, "image", &b, &found)) return rc;
    if (!found) {
        set_error_string("Image");
        return ERR_MISSINGFIELD;
    }
    const bool vector = b->kind == BRUSHKIND_VECTOR;
    if (vector && list) return ERR_ICONVECTOR;
    if (size_used(list, b->width, b->height, brush_depth(b))) return ERR_ICONSIZE;
    if (has_vector(list)) return ERR_ICONVECTOR;
    e->kind = vector ? 1 : 0;
    e->width = b->width, e->height = b->height;
    if (vector) e->standard = 1;
    if (int rc = icon_image_from_brush(&e->normal, b, declaring)) return rc;
    // Cleared so that the result of the "image" lookup cannot pass for a "selimage" field.
    found = 0;
    if (int rc = field_brush(L, table, "selimage", &sel, &found)) return rc;
    if (found) {
        if (sel->width != b->width || sel->height != b->height || sel->kind != b->kind) return ERR_ICONPARMS;
        if (int rc = icon_image_from_brush(&e->selected, sel, declaring)) return rc;
    }
    return 0;
}

} // namespace

// Tries the forms in order: a shared vector source, palette indices, then ARGB words. On ERR_MEM
// the picture may already hold one of its blocks, which its owner has to free;
// icon_entry_from_table does so by freeing the entry.
int icon_image_from_brush(qmIconPicture *out, qmBrush *b, int declaring) {
    *out = {};
    out->depth = brush_depth(b);
    out->pen = out->depth <= 8 ? int(b->transparent_colour) : -1;
    if (b->kind == BRUSHKIND_VECTOR && b->image_source) {
        out->source = image_source_addref(b->image_source);
        return 0;
    }
    if (out->depth <= 8) {
        out->pixels = copy_pens(b->chunky, b->width, b->height);
        out->palette = static_cast<uint32_t *>(qmos_alloc(1024, 0));
        if (!out->pixels || !out->palette) return ERR_MEM;
        if (b->palette) std::memcpy(out->palette, b->palette, 1024);
        return 0;
    }
    // While declaring, the brush's bitmap is passed over and the pixels come from its image
    // source.
    if (!declaring && b->bitmap) {
        out->pixels = image_to_argb(b->bitmap, 0, 0, b->width, b->height, b->mask, b->alpha, nullptr, nullptr,
                                    -1, -1, 0);
    } else if (b->image_source) {
        // Missing source pixels leave out->pixels null, which the last line turns into ERR_MEM. A
        // source row length of 0 means that the rows are packed at the brush width.
        const auto *px = static_cast<const uint32_t *>(image_source_pixels(b->image_source));
        if (px)
            out->pixels = copy_argb(px, b->source_row_length ? b->source_row_length : b->width, b->width,
                                    b->height, !b->alpha && !b->pending_alpha);
    }
    return out->pixels ? 0 : ERR_MEM;
}

// Makes the entry completely before touching the list, so an error leaves the list as it was.
int icon_entry_from_table(qmVmState *L, int table, qmIconEntry **list, int declaring, int *position) {
    int type = OBJ_BRUSH, standard = 0;
    opt_get_int(L, table, "type", &type, nullptr);
    opt_get_int(L, table, "standard", &standard, nullptr);
    // Tested before anything is allocated or loaded; a list may hold one standard entry.
    if (standard && has_standard(*list)) return ERR_ICONSTANDARD;
    if (type != OBJ_BRUSH && type != OBJ_FILE) return ERR_WRONGUSAGE;
    // the entry's fields are read while its images are made: a reader that raises unwinds through here,
    // so the entry is owned until it joins the list
    struct Owned {
        qmIconEntry *e;
        ~Owned() {
            if (e) icon_entry_free(e);
        }
    } owned{static_cast<qmIconEntry *>(qmos_alloc(int(sizeof(qmIconEntry)), 1))};
    qmIconEntry *e = owned.e;
    if (!e) return ERR_MEM;
    // Pen -1 stands for no transparent pen, and 0 would be a valid palette index.
    e->normal.pen = e->selected.pen = -1;
    e->standard = standard ? 1 : 0;
    const int rc = type == OBJ_BRUSH ? entry_from_brushes(L, table, *list, declaring, e)
                                     : entry_from_files(L, table, *list, e);
    if (rc) return rc;
    if (e->selected.pixels || e->selected.source)
        e->selected.depth = e->selected.depth ? e->selected.depth : 32;
    // Ownership passes to the list here; otherwise the destructor would free an entry that the
    // list still links to.
    owned.e = nullptr;
    const int pos = icon_entry_insert(list, e);
    if (position) *position = pos;
    return 0;
}
