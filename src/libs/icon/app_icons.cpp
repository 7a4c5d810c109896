// The application icon set (the applet's declared icon file, or its embedded images by size), the
// tray icon, and the icon image records the graphics host table hands to plug-ins.
#include <cmath>
#include <cstdio>
#include <cstring>

#include <quillmere/qmplugin.h>

#include "display/display.h"
#include "display/display_backend.h"
#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "gfx/image_set.h"
#include "libs/icon/icon_library.h"
#include "media/image/image_export.h"
#include "objects/brush.h"
#include "os/qmos.h"
#include "platform/qmos_screens.h"
#include "plugins/host_hooks.h"
#include "plugins/image_source.h"
#include "plugins/plugins.h"
#include "runtime/applet.h"
#include "runtime/attributes.h"
#include "runtime/command.h"
#include "runtime/services.h"

namespace {

// Keeps the application icon set as a linked list of image records and turns icon pictures into
// such records for plug-ins and the tray. An applet's icon passes through two steps:
// applet_icon_load reads the file and points slot_pixels into its entries, then app_icons_load
// copies those pixels into a new list, lets go of the entries and swaps the list in. Records own
// their pixels and palette, so a list handed out can outlive the icon it came from and must be
// freed by whoever receives it.
qmIconImage *app_icon_set = nullptr;
qmIconEntry *applet_icon_entries = nullptr;
// Borrowed pointers into applet_icon_entries, indexed like app_icon_table: slots below
// APP_ICON_SIZES hold normal images, the rest selected ones. They are cleared wherever the entries
// are given up after use.
const uint32_t *slot_pixels[APP_ICON_COUNT] = {};
// Changes only after the display adapter has reported success, so a failed call leaves the last
// known state.
int tray_icon_shown = 0;

// At four bytes a pixel this limit is 2^30 bytes, which still fits the int that qmos_alloc is
// given; 2^29 pixels would need 2^31 bytes and overflow it.
constexpr int64_t max_pixels = int64_t(1) << 28;

// Alpha is the top byte of each word: 0xFF102030 passes, while 0x80102030 ends the scan with
// false.
bool opaque_words(const uint32_t *px, int64_t n) {
    for (int64_t i = 0; i < n; i++)
        if ((px[i] >> 24) != 0xFF) return false;
    return true;
}

// A record with a copy of ARGB words (flags as given, plus opacity).
qmIconImage *argb_image(const uint32_t *px, int w, int h, int flags) {
    // The product is taken in 64 bits, so two large sides cannot wrap round and slip under the
    // limit.
    if (w < 1 || h < 1 || int64_t(w) * h > max_pixels) return nullptr;
    // The list builders append a record without writing its next field, so the record has to start
    // out with next null.
    auto *img = static_cast<qmIconImage *>(qmos_alloc(int(sizeof(qmIconImage)), 1));
    if (!img) return nullptr;
    img->pixels = qmos_alloc(int(int64_t(w) * h * 4), 0);
    if (!img->pixels) {
        qmos_free(img);
        return nullptr;
    }
    std::memcpy(img->pixels, px, size_t(int64_t(w) * h * 4));
    img->width = w, img->height = h, img->pen = -1, img->depth = 32;
    // Opacity is judged from the pixels as they are now. A caller that changes alpha afterwards
    // has to set the flag itself, as app_icons_load does.
    img->flags = flags | (opaque_words(px, int64_t(w) * h) ? ICONIMG_OPAQUE : 0);
    return img;
}

// The source rendered under the matrix at w x h, as a new buffer of ARGB words; null on failure.
uint32_t *render_source(qmVmState *L, qmImageSource *source, const double m[4], int w, int h) {
    int rw = w, rh = h, drawn = 0, row = 0;
    void *px = nullptr;
    // The result is accepted only at exactly the size asked for, because the callers label the
    // buffer w x h without looking again. A row may be longer than w, but a shorter one would make
    // the copy below run into the next row.
    if (image_source_transform(L, source, m, 0, 0, &rw, &rh, nullptr, &px, nullptr, &drawn, nullptr, &row) ||
        !px || rw != w || rh != h || row < w)
        return nullptr;
    auto *out = static_cast<uint32_t *>(qmos_alloc(int(int64_t(w) * h * 4), 0));
    if (out)
        for (int y = 0; y < h; y++)
            std::memcpy(out + int64_t(y) * w, static_cast<const uint32_t *>(px) + int64_t(y) * row,
                        size_t(w) * 4);
    return out;
}

void print(const char *text) {
    if (!runtime_attrs.quiet) console_write_text(text);
}

// The picture of an entry as a record: vector entries rendered at the entry's size, palette pictures
// with their indices and a copy of the palette.
qmIconImage *picture_image(qmVmState *L, const qmIconEntry *e, const qmIconPicture &p, int flags) {
    // A source has no fixed pixels, so it is drawn at the entry's size. argb_image makes its own
    // copy, hence the rendered buffer is freed whether or not the record was made.
    if (p.source) {
        static const double identity[4] = {1, 0, 0, 1};
        uint32_t *argb = render_source(L, p.source, identity, e->width, e->height);
        if (!argb) return nullptr;
        qmIconImage *img = argb_image(argb, e->width, e->height, flags);
        qmos_free(argb);
        return img;
    }
    if (p.depth == 32) return argb_image(static_cast<const uint32_t *>(p.pixels), e->width, e->height, flags);
    // Palette pictures take one byte a pixel and a palette of 256 four-byte colours, 1024 bytes.
    // The palette is allocated even when the picture has none, so such a record still has a table
    // to read.
    auto *img = static_cast<qmIconImage *>(qmos_alloc(int(sizeof(qmIconImage)), 1));
    const int64_t n = int64_t(e->width) * e->height;
    if (!img) return nullptr;
    img->pixels = qmos_alloc(int(n), 0);
    img->palette = static_cast<uint32_t *>(qmos_alloc(1024, 1));
    if (!img->pixels || !img->palette) {
        icon_image_free(img);
        return nullptr;
    }
    std::memcpy(img->pixels, p.pixels, size_t(n));
    if (p.palette) std::memcpy(img->palette, p.palette, 1024);
    img->width = e->width, img->height = e->height, img->pen = p.pen, img->depth = p.depth;
    // A negative pen means that no index is transparent, which makes the whole picture opaque.
    img->flags = flags | ICONIMG_OWNPALETTE | (p.pen < 0 ? ICONIMG_OPAQUE : 0);
    return img;
}

} // namespace

// Frees one record and ignores its next field; a chain has to go through icon_image_list_free.
void icon_image_free(qmIconImage *image) {
    if (!image) return;
    qmos_free(image->pixels);
    qmos_free(image->palette);
    qmos_free(image);
}

void icon_image_list_free(qmIconImage *list) {
    while (list) {
        // The link is read first because the record holding it is gone after the free.
        qmIconImage *next = list->next;
        icon_image_free(list);
        list = next;
    }
}

// The list stays owned here and is valid only until the next successful app_icons_load or
// icon_shutdown.
const qmIconImage *app_icon_set_head() {
    return app_icon_set;
}

// Lists the pictures in entry order, the normal one before the selected one. Null means a failure,
// but also an icon in which no picture qualified; the caller cannot tell the two apart.
qmIconImage *icon_images_export(qmIcon *icon, int include_palette) {
    qmIconImage *head = nullptr, **tail = &head;
    for (const qmIconEntry *e = icon->entries; e; e = e->next) {
        const int std = e->standard ? ICONIMG_STANDARD : 0;
        const qmIconPicture *pics[2] = {&e->normal,
                                        e->selected.pixels || e->selected.source ? &e->selected : nullptr};
        for (int k = 0; k < 2; k++) {
            const qmIconPicture *p = pics[k];
            // Pictures of depth 8 or less are left out unless the caller asked for palettes, so a
            // caller that did not never meets index pixels.
            if (!p || (p->depth <= 8 && !include_palette)) continue;
            qmIconImage *img = picture_image(program_main_state, e, *p, std | (k ? ICONIMG_SELECTED : 0));
            // One failed picture gives up the whole export, so a caller never gets a partial list.
            if (!img) {
                icon_image_list_free(head);
                return nullptr;
            }
            *tail = img;
            tail = &img->next;
        }
    }
    return head;
}

// Copies the set with one image for each size and selected state. The first one in the set wins,
// and the standard flag plays no part in the comparison. An empty set gives null, just like a
// failed allocation.
qmIconImage *app_icon_images_copy() {
    qmIconImage *head = nullptr, **tail = &head;
    for (const qmIconImage *s = app_icon_set; s; s = s->next) {
        bool seen = false;
        for (const qmIconImage *c = head; c && !seen; c = c->next)
            seen = c->width == s->width && c->height == s->height &&
                   (c->flags & ICONIMG_SELECTED) == (s->flags & ICONIMG_SELECTED);
        if (seen) continue;
        qmIconImage *img = argb_image(static_cast<const uint32_t *>(s->pixels), s->width, s->height,
                                      s->flags & (ICONIMG_STANDARD | ICONIMG_SELECTED));
        if (!img) {
            icon_image_list_free(head);
            return nullptr;
        }
        *tail = img;
        tail = &img->next;
    }
    return head;
}

qmIconImage *icon_get_images(const qmidinfo *id, const qmTagItem *tags) {
    int include = 0;
    // The list ends at tag 0 and may be null. If tag 1 occurs twice, the later value counts.
    for (const qmTagItem *t = tags; t && t->tag; t++)
        if (t->tag == 1) include = t->value != 0;
    qmIcon *icon = nullptr;
    if (find_icon(id, &icon)) return nullptr;
    return icon_images_export(icon, include);
}

// Bits of flags: 1 takes the selected picture, 2 accepts the closest picture at its own size, 4
// refuses to scale, 8 is passed on to the scaler. A null scale_in means the system's backing
// scale.
qmIconImage *icon_get_scaled_image(const qmidinfo *id, const double *scale_in, int flags) {
    qmIcon *icon = nullptr;
    if (find_icon(id, &icon) || !icon->entries) return nullptr;
    const double scale = scale_in ? *scale_in : qmos_backing_scale();
    if (!std::isfinite(scale) || scale <= 0) return nullptr;
    // The target size comes from the first standard entry, or from the first entry if none is
    // standard. Fractions are cut off: 33 pixels at scale 1.5 give 49.
    const qmIconEntry *ref = icon->entries;
    for (const qmIconEntry *e = icon->entries; e; e = e->next)
        if (e->standard) {
            ref = e;
            break;
        }
    const double tw = std::trunc(ref->width * scale), th = std::trunc(ref->height * scale);
    // an oversize result is refused before anything is made
    if (tw < 1 || th < 1 || tw > 32767 || th > 32767 || tw * th > double(max_pixels)) return nullptr;
    const int w = int(tw), h = int(th);
    const int selected = flags & 1;
    const int base = (selected ? ICONIMG_SELECTED : 0) | ICONIMG_OWNPALETTE;
    // A standard entry of kind 1 is drawn afresh under the scale, so bits 2 and 4 have no effect
    // on this path.
    if (ref->standard && ref->kind == 1) {
        const qmIconPicture &p = selected ? ref->selected : ref->normal;
        if (!p.source) return nullptr;
        const double m[4] = {scale, 0, 0, scale};
        uint32_t *argb = render_source(program_main_state, p.source, m, w, h);
        if (!argb) return nullptr;
        qmIconImage *img = argb_image(argb, w, h, base | ICONIMG_STANDARD);
        qmos_free(argb);
        return img;
    }
    // Only widths are compared, and a tie keeps the earlier entry: for a target of 64, entries of
    // 48 and 80 are equally far away and the one listed first is used.
    const qmIconEntry *best = nullptr;
    for (const qmIconEntry *e = icon->entries; e; e = e->next)
        if (!best || std::abs(e->width - w) < std::abs(best->width - w)) best = e;
    const qmIconPicture &p = selected ? best->selected : best->normal;
    // No second choice is tried: if the closest entry lacks the wanted picture, or holds it with a
    // palette, the result is null.
    if (!p.pixels || p.depth != 32) return nullptr;
    const int std_flag = best->standard ? ICONIMG_STANDARD : 0;
    const auto *px = static_cast<const uint32_t *>(p.pixels);
    // With bit 2 the record has the entry's size rather than w x h, so callers must read the size
    // from the record.
    if ((best->width == w && best->height == h) || (flags & 2))
        return argb_image(px, best->width, best->height, base | std_flag);
    if (flags & 4) return nullptr;
    auto *scaled = static_cast<uint32_t *>(qmos_alloc(int(int64_t(w) * h * 4), 0));
    if (!scaled) return nullptr;
    scale_pixel_rect(px, 0, 0, best->width, best->height, scaled, 0, 0, w, h, best->width, w, 10,
                     (flags & 8) ? 1 : 0);
    qmIconImage *img = argb_image(scaled, w, h, base | std_flag);
    qmos_free(scaled);
    return img;
}

namespace {
// These adapters give the services the untyped signatures of the plug-in hooks. Lists go back
// through host_list_free and single images through host_image_free.
void *host_app_icons() {
    return app_icon_images_copy();
}
void host_list_free(void *list) {
    icon_image_list_free(static_cast<qmIconImage *>(list));
}
void *host_icon_images(const qmPluginId *id, const qmTagItem *tags) {
    if (!id) return nullptr;
    const qmidinfo i = {id->id, id->handle};
    return icon_get_images(&i, tags);
}
void *host_scaled(const qmPluginId *id, const double *scale, int flags) {
    if (!id) return nullptr;
    const qmidinfo i = {id->id, id->handle};
    return icon_get_scaled_image(&i, scale, flags);
}
void host_image_free(void *image) {
    icon_image_free(static_cast<qmIconImage *>(image));
}
} // namespace

void icon_install_host_services() {
    host_icon_hooks = {host_app_icons, host_list_free, host_icon_images, host_scaled, host_image_free};
}

// Only borrows pixels from the loaded entries; the set itself changes when app_icons_load runs
// afterwards.
int applet_icon_load(qmVmState *L, const char *file) {
    if (!runtime_attrs.quiet) console_printf("Loading icon %s...", file);
    icon_entries_free(applet_icon_entries);
    applet_icon_entries = nullptr;
    if (int rc = icon_file_load(nullptr, file, nullptr, &applet_icon_entries, nullptr, nullptr)) {
        print(" failed\n");
        return rc;
    }
    (void)L;
    for (int i = 0; i < APP_ICON_COUNT; i++) {
        qmAppIcon &slot = app_icon_table[i];
        // app_icons_load prefers a path to slot_pixels, so the paths are dropped to let the images
        // of this file be used.
        qmos_free(slot.path);
        slot.path = nullptr;
        const bool sel = i >= APP_ICON_SIZES;
        for (const qmIconEntry *e = applet_icon_entries; e; e = e->next) {
            // A slot takes only an entry of its exact size with 32-bit normal pixels. The search
            // does not stop at a match, so the last matching entry wins.
            if (e->width != slot.width || e->height != slot.height || e->normal.depth != 32 ||
                !e->normal.pixels)
                continue;
            // A matching entry without selected pixels stores null here, and app_icons_load then
            // leaves that slot out.
            slot_pixels[i] = static_cast<const uint32_t *>(sel ? e->selected.pixels : e->normal.pixels);
            if (e->standard) slot.standard = 1;
        }
    }
    print(" done\n");
    return 0;
}

// Builds the new list aside and swaps it in at the end, so a failure keeps the old set. The
// entries and slot pointers are given up either way.
int app_icons_load(qmVmState *, int quiet) {
    const bool loud = !quiet;
    qmIconImage *head = nullptr, **tail = &head;
    int rc = 0;
    for (int i = 0; i < APP_ICON_COUNT && !rc; i++) {
        const qmAppIcon &slot = app_icon_table[i];
        const int flags =
            (slot.standard ? ICONIMG_STANDARD : 0) | (i >= APP_ICON_SIZES ? ICONIMG_SELECTED : 0);
        qmIconImage *img = nullptr;
        if (slot.path) {
            if (loud) console_printf("Loading icon %s...", slot.path);
            qmImageLoadRequest req = {};
            req.loader = "plugin|inbuilt|native";
            req.flags = IMGREQ_ALPHA_OPTIONAL | IMGREQ_COMPACT;
            qmImageSource *src = nullptr;
            int w = 0, h = 0, row = 0, vector = 0;
            rc = load_image_chain(slot.path, &req, &src, &w, &h, &row, &vector);
            qmos_free(req.palette);
            // The file must match its slot exactly; the stored error text names the expected size,
            // such as 32x32 when a 48x48 picture was given.
            if (!rc && (w != slot.width || h != slot.height)) {
                char size[32];
                std::snprintf(size, sizeof size, "%dx%d", slot.width, slot.height);
                set_error_string(size);
                rc = ERR_ICONDIMS;
            }
            const auto *px = src ? static_cast<const uint32_t *>(image_source_pixels(src)) : nullptr;
            if (!rc && !px) rc = ERR_MEM;
            if (!rc) {
                img = argb_image(px, w, h, flags);
                // Without an alpha channel the top byte carries no opacity, so it is forced:
                // 0x00112233 becomes 0xFF112233. The opaque flag was worked out before that and
                // has to be added.
                if (img && !req.alpha) {
                    auto *words = static_cast<uint32_t *>(img->pixels);
                    for (int64_t k = 0; k < int64_t(w) * h; k++)
                        words[k] |= 0xFF000000u;
                    img->flags |= ICONIMG_OPAQUE;
                }
                if (!img) rc = ERR_MEM;
            }
            if (src) image_source_release(src);
            if (loud) console_printf(rc ? " failed\n" : " done\n");
        } else if (slot_pixels[i]) {
            img = argb_image(slot_pixels[i], slot.width, slot.height, flags);
            if (!img) rc = ERR_MEM;
        }
        if (img) {
            *tail = img;
            tail = &img->next;
        }
    }
    for (const uint32_t *&p : slot_pixels)
        p = nullptr;
    icon_entries_free(applet_icon_entries);
    applet_icon_entries = nullptr;
    if (rc) {
        icon_image_list_free(head);
        return rc;
    }
    icon_image_list_free(app_icon_set);
    app_icon_set = head;
    return 0;
}

// Without a handle, id -1 removes the icon and -2 shows the application icon; other ids name an
// icon or a brush by the type argument, brush by default.
int cmd_set_tray_icon(qmVmState *L) {
    check_args(L, 1, 3, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    const char *tip =
        vm_get_top(L) >= 2 && vm_type(L, 2) != QM_TNIL ? arg_check_string(L, 2, nullptr) : nullptr;
    const int type = vm_get_top(L) >= 3 ? number_to_int32(arg_check_number(L, 3)) : OBJ_BRUSH;
    if (tip && std::strlen(tip) >= 128) return ERR_WRONGUSAGE;
    const uint32_t *argb = nullptr;
    int w = 0, h = 0;
    qmIconImage *temp = nullptr; // freed in every case
    uint32_t *brush_argb = nullptr;
    // Holds the addresses of the two pointers, not their values, because they are filled in later.
    // The pixels are thus freed on return, so the adapter can use them only during the call.
    struct Cleanup {
        qmIconImage **list;
        uint32_t **argb;
        ~Cleanup() {
            icon_image_list_free(*list);
            qmos_free(*argb);
        }
    } cleanup{&temp, &brush_argb};
    const bool remove = !id.handle && id.id == -1;
    if (!id.handle && id.id == -2) {
        temp = app_icon_images_copy();
        if (!temp) return ERR_WRONGUSAGE;
        // Aims at 16 pixels times the backing scale, so 32 at scale 2. The set lists normal slots
        // before selected ones, and a tie keeps the earlier image, so a normal image beats a
        // selected one of equal width.
        const double want = 16 * qmos_backing_scale();
        const qmIconImage *best = nullptr;
        for (const qmIconImage *i = temp; i; i = i->next)
            if (!best || std::fabs(i->width - want) < std::fabs(best->width - want)) best = i;
        argb = static_cast<const uint32_t *>(best->pixels), w = best->width, h = best->height;
    } else if (remove) {
        if (!tray_icon_shown) return ERR_WRONGUSAGE;
    } else if (type == OBJ_ICON) {
        qmIcon *icon = nullptr;
        // Looked up here for the error code, since icon_get_scaled_image reports each failure as
        // null.
        if (int rc = find_icon(&id, &icon)) return rc;
        temp = icon_get_scaled_image(&id, nullptr, 2);
        if (!temp) return ERR_MEM;
        argb = static_cast<const uint32_t *>(temp->pixels), w = temp->width, h = temp->height;
    } else if (type == OBJ_BRUSH) {
        qmBrush *b = nullptr;
        if (int rc = find_brush(L, &id, &b, 0)) return rc;
        brush_argb = image_to_argb(b->bitmap, 0, 0, b->width, b->height, b->mask, b->alpha, b->chunky,
                                   b->palette, b->chunky ? int(b->transparent_colour) : -1, -1, 0);
        if (!brush_argb) return ERR_MEM;
        argb = brush_argb, w = b->width, h = b->height;
    } else {
        return ERR_WRONGUSAGE;
    }
    qmPluginInfo *a = display_adapter();
    if (!a) return ERR_UNSUPPORTEDFEAT;
    // extflags is indexed by the bit number of the capability, which the count of trailing zeros
    // yields: a flag of 1 << 3 would select element 3.
    const bool tray = a->extflags[__builtin_ctz(PLUGINCAPS_DISPLAYADAPTER)] & 8;
    if (!tray || !a->SetTrayIcon) return ERR_DISPLAYADAPTERSUPPORT;
    const qmTagItem tags[] = {{1, intptr_t(tip)}, {0, 0}};
    using TrayFn = int (*)(void *, const uint32_t *, int, int, const qmTagItem *);
    void *handle = current_display ? current_display->platform_data : nullptr;
    // Null pixels tell the adapter to remove the icon. Without a tip the tag list starts at its
    // terminator and is therefore empty.
    const int ok = plugin_call(a, reinterpret_cast<TrayFn>(a->SetTrayIcon), handle, remove ? nullptr : argb,
                               w, h, tip ? tags : tags + 1);
    if (!ok) return ERR_TRAYICON;
    tray_icon_shown = !remove;
    return 0;
}

void icon_shutdown(qmVmState *L) {
    icons_free_all(L);
    icon_image_list_free(app_icon_set);
    app_icon_set = nullptr;
    // applet_icon_load only ever sets this mark, so it has to be cleared here or it would carry
    // over to the next icon set.
    for (qmAppIcon &slot : app_icon_table)
        slot.standard = 0;
    for (const uint32_t *&p : slot_pixels)
        p = nullptr;
    icon_entries_free(applet_icon_entries);
    applet_icon_entries = nullptr;
    tray_icon_shown = 0;
}
