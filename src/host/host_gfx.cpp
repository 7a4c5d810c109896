// Tables 3 to 7 of the host functions: graphics, audio, requesters, font files and FreeType. Services
// of subsystems above this library (brushes, icons, shapes, image codecs, sound) are reached through
// hooks that those subsystems fill when they start; until then their slots answer a failure.
#include <cmath>
#include <cstdint>
#include <cstring>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include FT_FONT_FORMATS_H
#include FT_GLYPH_H
#include FT_OUTLINE_H
#include FT_STROKER_H
#include FT_TRUETYPE_TABLES_H

#include "display/positions.h"
#include "engine/errcodes.h"
#include "gfx/bitmap.h"
#include "gfx/blit.h"
#include "gfx/image_set.h"
#include "host/host.h"
#include "imageops/imageops.h"
#include "os/qmos.h"
#include "plugins/image_source.h"
#include "text/fonts/font_list.h"

namespace {

// 0xAARRGGBB to 0xAABBGGRR; a picture without alpha is made opaque.
void swap_red_blue(const uint32_t *in, uint32_t *out, size_t count, bool has_alpha) {
    // Converting in place is allowed: each pixel is read in full before its slot is written, so in
    // and out may be the same buffer. They must not overlap in any other way.
    for (size_t i = 0; i < count; i++) {
        const uint32_t p = in[i];
        // The alpha byte of a picture without alpha is ignored and replaced, so whatever a reader
        // left in it cannot make the picture transparent.
        const uint32_t a = has_alpha ? p & 0xFF000000u : 0xFF000000u;
        // Example: 0x80112233 becomes 0x80332211, or 0xFF332211 when has_alpha is false. Green
        // stays where it is. The shifts bind tighter than &, so p >> 16 & 0xFF takes the red byte.
        out[i] = a | (p & 0x0000FF00u) | (p >> 16 & 0xFFu) | (p & 0xFFu) << 16;
    }
}

// Loads a picture through the loader chain and returns a source that the caller owns and gives
// back through image_source_release. Pixels come out as 0xAABBGGRR unless QM_LOADIMAGE_ARGB is
// nonzero, in which case they stay as the loader delivered them. Every failure returns null and
// leaves width, height and alpha untouched. When a tag is repeated the last one wins, unlike in
// tag_of, and unknown tags are skipped.
qmImageSource *gfx_load_image(const char *name, const qmTagItem *tags, int *width, int *height, int *alpha) {
    qmImageLoadRequest request = {};
    // Defaults set before the tag loop, so QM_LOADIMAGE_LOADER can replace the loader name. No tag
    // changes the flags.
    request.loader = "inbuilt";
    request.flags = IMGREQ_COMPACT;
    bool argb = false;
    for (const qmTagItem *t = tags; t && t->tag != 0; t++) {
        switch (t->tag) {
        case QM_LOADIMAGE_ARGB: argb = t->value != 0; break;
        case QM_LOADIMAGE_SCALE: {
            // The tag carries the address of a double, not the number itself. The test is written
            // as !(x > 0) so that NaN is refused together with zero and negative scales.
            const double *scale = reinterpret_cast<const double *>(t->value);
            if (!scale || !(*scale > 0)) return nullptr;
            request.scale = *scale;
            break;
        }
        case QM_LOADIMAGE_SMOOTH: request.smooth = t->value != 0; break;
        case QM_LOADIMAGE_ADAPTER: request.adapter = reinterpret_cast<const char *>(t->value); break;
        case QM_LOADIMAGE_LOADER: request.loader = reinterpret_cast<const char *>(t->value); break;
        default: break;
        }
    }
    qmImageSource *source = nullptr;
    int w = 0, h = 0, rowlength = 0, vector = 0;
    // A zero result alone is not enough: the chain must also have produced a source, because
    // everything below dereferences it.
    if (load_image_chain(name, &request, &source, &w, &h, &rowlength, &vector) != 0 || !source)
        return nullptr;
    if (!argb) {
        const size_t count = size_t(w) * size_t(h);
        // The copy below is allocated with an int byte count, so four bytes per pixel must fit in
        // INT32_MAX, which allows 536870911 pixels. 23170 x 23170 passes with 536848900, while
        // 23171 x 23171 is refused with 536895241. The test also covers conversion in place, but
        // not pictures requested as ARGB.
        if (count > size_t(INT32_MAX) / sizeof(uint32_t)) {
            image_source_release(source);
            return nullptr;
        }
        auto *pixels = static_cast<uint32_t *>(image_source_pixels(source));
        // Only the compact and scaled buffers belong to the source and may be overwritten. Pixels
        // found anywhere else are left as they are and converted into a new block.
        if (pixels != source->compact && pixels != source->scaled) {
            // the pixels belong to the reader or the plug-in: the converted copy is the source's own
            auto *copy = static_cast<uint32_t *>(qmos_alloc(int(count * sizeof(uint32_t)), 0));
            if (!copy) {
                image_source_release(source);
                return nullptr;
            }
            swap_red_blue(pixels, copy, count, request.alpha != 0);
            // From here the copy belongs to the source, so it must not be freed separately.
            source->compact = copy;
        } else {
            swap_red_blue(pixels, pixels, count, request.alpha != 0);
        }
    }
    if (width) *width = w;
    if (height) *height = h;
    // The alpha result is read from the request, not from the source, because the loader chain
    // reports it there.
    if (alpha) *alpha = request.alpha;
    return source;
}

void *gfx_lock_bitmap(void *bitmap, qmPluginBitmapLock *out, const qmTagItem *tags) {
    // One nonzero QM_LOCKBITMAP_READONLY is enough to make the lock read-only; a later one with
    // value 0 does not undo it.
    int flags = LOCK_INNER;
    for (const qmTagItem *t = tags; t && t->tag != 0; t++)
        if (t->tag == QM_LOCKBITMAP_READONLY && t->value) flags |= LOCK_READONLY;
    qmBitmapLock lock;
    // A null out is tested first, so no lock is taken that the caller could not describe or use.
    // The fields of lock are read only after lock_bitmap has succeeded.
    if (!out || !lock_bitmap(bitmap, flags, &lock)) return nullptr;
    *out = {lock.base, lock.pixels_per_row, lock.pixfmt, lock.bytes_per_pixel, lock.width, lock.height};
    // The token is all that gfx_unlock_bitmap needs, so the plug-in must keep this pointer until
    // it unlocks and must not dereference it.
    return reinterpret_cast<void *>(lock.token);
}

void gfx_unlock_bitmap(void *token) {
    // The lock record is rebuilt from the token alone; its other fields stay zero apart from
    // no_release.
    qmBitmapLock lock = {};
    lock.token = reinterpret_cast<uintptr_t>(token);
    // an in-memory lock holds nothing to release; an adapter's lock goes back to the adapter
    lock.no_release = 1;
    unlock_bitmap(&lock);
}

int gfx_bitmap_size(const void *bitmap, int which) {
    // Any nonzero which selects attribute 10, and zero selects attribute 0. The attribute is
    // narrowed to int for the plug-in.
    return int(bitmap_attr(static_cast<const qmBitmap *>(bitmap), which ? 10 : 0));
}

void gfx_fill_pixels(void *pixels, int x, int y, int w, int h, uint32_t colour, int level, int modulo,
                     int format) {
    fill_pixels_rect(pixels, x, y, w, h, colour, level, modulo, format);
}

uint32_t gfx_colour_to_pixel(uint32_t colour, int format) {
    return rgb_to_pixel(colour, format, 0);
}

uint32_t gfx_pixel_to_colour(uint32_t pixel, int format) {
    return pixel_to_rgb(pixel, format, 0);
}

int gfx_probe_image(const char *name, int *width, int *height, int *alpha, const qmTagItem *tags) {
    // Until the hook is filled the answer is 0 and width, height and alpha are not written.
    return host_probe_image_hook ? host_probe_image_hook(name, width, height, alpha, tags) : 0;
}

int gfx_save_image(const char *name, const uint32_t *pixels, int width, int height, int format,
                   const qmTagItem *tags) {
    // Without the hook the result is the error code 1486, not 0 as in gfx_probe_image, so the two
    // slots cannot be tested in the same way.
    return host_save_image_hook ? host_save_image_hook(name, pixels, width, height, format, tags) : 1486;
}

// A special x (vertical 0) or y position for an object of that size; range 0 is the current output.
int gfx_resolve_position(int value, int size, int range, int vertical) {
    return vertical ? resolve_y(value, size, range, 0) : resolve_x(value, size, range, 0);
}

// Returns the value of the first matching tag, or def when the list is null or lacks it. A list
// ends at tag 0, so 0 can never be looked up. A tag present with value 0 returns 0, not def.
intptr_t tag_of(const qmTagItem *tags, int tag, intptr_t def) {
    for (const qmTagItem *t = tags; t && t->tag != 0; t++)
        if (t->tag == tag) return t->value;
    return def;
}

// Slot 4: tag 1 nonzero locks for reading only, tag 2 accepts brushes of pens, tag 3 asks for the pen.
void *gfx_lock_brush(qmPluginId id, qmPluginBrushLock *lock, const qmTagItem *tags) {
    // The hook receives the address of the by-value parameter id, which exists only during this
    // call, so a hook must copy the id if it needs it later. The same holds for the other brush
    // slots that take an id by value.
    if (!host_brush_hooks.lock || !lock) return nullptr;
    return host_brush_hooks.lock(&id, lock, tag_of(tags, 1, 0) != 0, tag_of(tags, 2, 0) != 0,
                                 tag_of(tags, 3, 0) != 0);
}

void gfx_unlock_brush(void *handle) {
    // A null handle is ignored, so the result of a failed gfx_lock_brush can be passed here.
    if (handle && host_brush_hooks.unlock) host_brush_hooks.unlock(handle);
}

// Slot 6: tags 1 and 2 (int *) receive the size, 3 (int *) whether the brush has neither mask nor alpha
// channel; tag 4's scale flag has nothing to do at a backing factor of 1.
uint32_t *gfx_brush_pixels(qmPluginId id, const qmTagItem *tags) {
    if (!host_brush_hooks.pixels) return nullptr;
    // The hook fills locals, and the caller's variables are written only once pixels exist. On
    // failure they keep their old values, and each of the three may be left out.
    int w = 0, h = 0, opaque = 0;
    uint32_t *p = host_brush_hooks.pixels(&id, &w, &h, &opaque);
    if (!p) return nullptr;
    if (auto *out = reinterpret_cast<int *>(tag_of(tags, 1, 0))) *out = w;
    if (auto *out = reinterpret_cast<int *>(tag_of(tags, 2, 0))) *out = h;
    if (auto *out = reinterpret_cast<int *>(tag_of(tags, 3, 0))) *out = opaque;
    return p;
}

void gfx_free_brush_pixels(uint32_t *pixels) {
    // Pairs with gfx_brush_pixels: a block returned there goes back to qmos_free, so the hook has
    // to allocate it with the matching allocator.
    qmos_free(pixels);
}

// Slot 29: 0 or the error of FreeBrush.
int gfx_free_brush(qmPluginId id) {
    // 1174 is returned when no hook is set, so a plug-in never takes a missing service for a freed
    // brush.
    return host_brush_hooks.free ? host_brush_hooks.free(&id) : 1174;
}

// Slot 12: 1055 without a description; 1522 until the brush library opens.
int gfx_brush_from_pixels(qmPluginId *id, int width, int height, const qmPluginPixelDesc *desc) {
    // The arguments are checked before the hook, so a null id or desc gives 1055 even while the
    // hook is still unset.
    if (!id || !desc) return 1055;
    return host_brush_hooks.from_pixels ? host_brush_hooks.from_pixels(id, width, height, desc) : 1522;
}

void *gfx_map_hardware_brush(qmPluginId *id, void *video) {
    // A null id and an unset hook both give null; the caller cannot tell them apart.
    return id && host_brush_hooks.map_hardware ? host_brush_hooks.map_hardware(id, video) : nullptr;
}

} // namespace

// Sets both hooks together, so that alpha data made through one is released by its counterpart.
void install_gfx_image_hooks() {
    image_host_hooks.make_alpha = gfx_make_alpha;
    image_host_hooks.free_alpha = gfx_free_alpha;
}

namespace {

// Drops the const of the plug-in's handle because the export hook is called with non-const
// bitmaps. It checks nothing: a null handle stays null, and the kind must be tested by the caller.
qmBitmap *plugin_bitmap(const void *handle) {
    return static_cast<qmBitmap *>(const_cast<void *>(handle));
}

// Slot 25. What a plug-in hands in is checked here (kinds, rectangle, palette); the export itself
// also refuses a mask or alpha channel too small for the rectangle.
uint32_t *gfx_bitmap_to_argb(const void *bitmap, const void *mask, const void *alpha, const qmTagItem *tags) {
    qmBitmap *bm = plugin_bitmap(bitmap), *m = plugin_bitmap(mask), *a = plugin_bitmap(alpha);
    if (!bm || !host_image_to_argb_hook) return nullptr;
    // Pens mode reads a chunky bitmap through a palette; otherwise the bitmap must be RGB. A
    // bitmap of the other kind is refused, not converted.
    const bool pens = tag_of(tags, QM_BITMAPARGB_PENS, 0) != 0;
    if (bm->kind != (pens ? BMKIND_CHUNKY : BMKIND_RGB)) return nullptr;
    // Mask and alpha are optional and are checked only for RGB bitmaps. In pens mode they are
    // neither checked nor passed on.
    if (!pens && ((m && m->kind != BMKIND_MASK) || (a && a->kind != BMKIND_ALPHA))) return nullptr;
    // The values stay intptr_t until every range check is done; narrowing them to int earlier
    // could turn a huge value into one that looks valid.
    const intptr_t x = tag_of(tags, QM_BITMAPARGB_X, 0), y = tag_of(tags, QM_BITMAPARGB_Y, 0);
    if (x < 0 || y < 0 || x > bm->width || y > bm->height) return nullptr;
    // A missing width or height means the rest of the bitmap from x or y. With a width of 100 and
    // x = 30 the default is 70.
    const intptr_t w = tag_of(tags, QM_BITMAPARGB_WIDTH, bm->width - x);
    const intptr_t h = tag_of(tags, QM_BITMAPARGB_HEIGHT, bm->height - y);
    // Comparing with the remaining size avoids the sum x + w, which could overflow. With width 100
    // and x = 30, w = 70 passes and 71 fails. An x equal to the width passes the test above but
    // leaves a default of 0, which is refused here.
    if (w <= 0 || h <= 0 || w > bm->width - x || h > bm->height - y) return nullptr;
    if (!pens)
        return host_image_to_argb_hook(bm, int(x), int(y), int(w), int(h), m, a, nullptr, nullptr, -1, -1, 0);
    // There is no default palette: pens mode without this tag fails.
    const auto *palette = reinterpret_cast<const uint32_t *>(tag_of(tags, QM_BITMAPARGB_PALETTE, 0));
    if (!palette) return nullptr;
    const intptr_t pen = tag_of(tags, QM_BITMAPARGB_PEN, -1);
    // Here the bitmap goes in as the pen source and the first argument is null, the reverse of the
    // RGB call. A pen outside 0 to 255 counts as none and becomes -1, so 300 has the same effect
    // as leaving the tag out.
    return host_image_to_argb_hook(nullptr, int(x), int(y), int(w), int(h), nullptr, nullptr, bm, palette,
                                   pen >= 0 && pen <= 255 ? int(pen) : -1, -1, 0);
}

int gfx_fill_polygon(const qmPluginPoint *points, int count, int width, int height, uint32_t colour,
                     uint32_t flags, const qmTagItem *tags) {
    // The points, their count and the size go to the hook unchecked, so validating them is the
    // hook's task.
    if (!host_fill_polygon_hook) return ERR_WRONGUSAGE;
    return host_fill_polygon_hook(points, count, width, height, colour, flags, tags);
}

// A scale that is not finite, or not above 0, gives no image.
void *gfx_icon_scaled(const qmPluginId *id, const double *scale, int flags) {
    // A null scale is let through for the hook to interpret. NaN and infinity fail isfinite; zero
    // and negative values fail the second test.
    if (scale && !(std::isfinite(*scale) && *scale > 0)) return nullptr;
    return host_icon_hooks.scaled_image ? host_icon_hooks.scaled_image(id, scale, flags) : nullptr;
}
void *gfx_app_icons() {
    return host_icon_hooks.app_icons_copy ? host_icon_hooks.app_icons_copy() : nullptr;
}
void gfx_free_app_icons(void *list) {
    // Without the hook nothing is released. The list comes from gfx_app_icons, which gives null
    // while its own hook is unset.
    if (host_icon_hooks.image_list_free) host_icon_hooks.image_list_free(list);
}
void *gfx_icon_images(const qmPluginId *id, const qmTagItem *tags) {
    return host_icon_hooks.icon_images ? host_icon_hooks.icon_images(id, tags) : nullptr;
}
void gfx_icon_image_free(void *image) {
    if (host_icon_hooks.image_free) host_icon_hooks.image_free(image);
}

} // namespace

// Plug-ins find these functions by position, counted from 0, so entries must not be reordered or
// removed. Entries cast to qmPluginFunc lose their compile-time signature check: a changed
// parameter list still builds here, yet breaks callers that cast back to the old type.
const qmGfxAPI host_gfx_table = {
    gfx_probe_image,
    gfx_load_image,
    image_source_pixels,
    image_source_release,
    reinterpret_cast<qmPluginFunc>(gfx_lock_brush),
    reinterpret_cast<qmPluginFunc>(gfx_unlock_brush),
    reinterpret_cast<qmPluginFunc>(gfx_brush_pixels),
    reinterpret_cast<qmPluginFunc>(gfx_free_brush_pixels),
    host_add_display_hook,
    host_remove_display_hook,
    host_refresh_display_hook,
    host_size_display_hook,
    gfx_brush_from_pixels,
    host_set_display_adapter,
    reinterpret_cast<qmPluginFunc>(gfx_app_icons),      // 14
    reinterpret_cast<qmPluginFunc>(gfx_free_app_icons), // 15
    gfx_lock_bitmap,
    gfx_unlock_bitmap,
    host_get_display_attrs,
    host_refresh_display,
    host_map_display, // 20
    blit_pixels_raw,
    gfx_fill_pixels,
    fill_pixels_rect,
    draw_line_pixels,
    gfx_bitmap_to_argb, // 25
    gfx_bitmap_size,
    gfx_colour_to_pixel,
    gfx_pixel_to_colour,
    reinterpret_cast<qmPluginFunc>(gfx_free_brush),
    gfx_map_hardware_brush,
    gfx_fill_polygon,                                    // 31
    reinterpret_cast<qmPluginFunc>(gfx_icon_images),     // 32
    reinterpret_cast<qmPluginFunc>(gfx_icon_scaled),     // 33
    reinterpret_cast<qmPluginFunc>(gfx_icon_image_free), // 34
    scale_pixel_rect,
    gfx_save_image,
    quantize_pixels_host, // 37
    reinterpret_cast<qmPluginFunc>(gfx_resolve_position),
};

namespace {
int set_audio_adapter(qmPluginInfo *info, uint32_t flags, const int *tags) {
    // The tags here are a plain int list, not qmTagItem records, so tag_of cannot read them.
    // Without the hook the result is 1518.
    return host_audio_adapter_hook ? host_audio_adapter_hook(info, int(flags), tags) : 1518;
}

void *open_sample(const qmPluginId *id, int own, qmPluginSampleInfo *info) {
    // Null means either that no hook is set or that the hook could not open the sample; info is
    // written by the hook alone.
    return host_sample_open_hook ? host_sample_open_hook(id, own, info) : nullptr;
}

void close_sample(void *handle) {
    if (host_sample_close_hook) host_sample_close_hook(handle);
}
} // namespace

// The order of the slots is the interface. Only the adapter slot is cast, so the compiler checks
// the signatures of the other two.
const qmAudioAPI host_audio_table = {
    open_sample,
    close_sample,
    reinterpret_cast<qmPluginFunc>(set_audio_adapter),
};
// --- font files and FreeType ---

namespace {

// Writes the path of a file holding the named font into path and returns 1, or returns 0 when
// extraction fails. The last weight or slant tag wins.
int font_to_file(const char *name, const qmTagItem *tags, char *path, int size) {
    int weight = -1, slant = 0;
    for (const qmTagItem *t = tags; t && t->tag != 0; t++) {
        if (t->tag == QM_FONTFILE_WEIGHT) weight = int(t->value);
        if (t->tag == QM_FONTFILE_SLANT) slant = int(t->value);
    }
    // Slant counts only together with a weight. Without a weight tag both are passed as -1, even
    // if the caller gave a slant.
    if (weight < 0) slant = -1; // by full name
    if (!extract_font_file(name, weight, slant, path, size)) return 0;
    // Only a successful extraction is registered, so the list of temporary files never receives a
    // path that was not filled in.
    if (host_register_temp_file) host_register_temp_file(path);
    return 1;
}

// Deduces the function's type and erases it, so one table can hold different signatures. The
// caller must cast each slot back to its exact type before calling.
template <typename F> qmPluginFunc ft(F f) {
    return reinterpret_cast<qmPluginFunc>(f);
}

} // namespace

const qmFontFileAPI host_fontfile_table = {font_to_file};
// These are the entry points of the FreeType linked into the host. A library, face, glyph or
// stroker made through this table must be used and freed through it too, not with another copy of
// FreeType inside the plug-in.
const qmFTAPI host_ft_table = {
    ft(FT_Init_FreeType),
    ft(FT_Done_FreeType),
    ft(FT_New_Face),
    ft(FT_New_Memory_Face),
    ft(FT_Load_Glyph),
    ft(FT_Render_Glyph),
    ft(FT_Get_Glyph),
    ft(FT_Done_Glyph),
    ft(FT_Outline_Transform),
    ft(FT_Outline_Translate),
    ft(FT_Outline_Get_Bitmap),
    ft(FT_Outline_Get_CBox),
    ft(FT_Outline_Decompose),
    ft(FT_Done_Face),
    ft(FT_Get_Char_Index),
    ft(FT_Get_First_Char),
    ft(FT_Get_Next_Char),
    ft(FT_Set_Transform),
    ft(FT_Set_Charmap),
    ft(FT_Set_Pixel_Sizes),
    ft(FT_Set_Char_Size),
    ft(FT_MulFix),
    ft(FT_Vector_Transform),
    ft(FT_Get_Kerning),
    ft(FT_Get_Sfnt_Table),
    ft(FT_Load_Sfnt_Table),
    ft(FT_Get_X11_Font_Format),
    ft(FT_Get_Name_Index),
    ft(FT_Get_Glyph_Name),
    ft(FT_Select_Charmap),
    ft(FT_Get_Advance),
    ft(FT_Library_Version),
    ft(FT_Outline_Embolden),
    ft(FT_Stroker_New),
    ft(FT_Stroker_Set),
    ft(FT_Stroker_Done),
    ft(FT_Glyph_Stroke),
    ft(FT_Glyph_To_Bitmap),
};
