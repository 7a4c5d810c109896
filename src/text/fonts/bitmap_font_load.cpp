// Loading Amiga bitmap fonts: the contents file names one font file per size; the font file is a hunk
// file whose TextFont (or ColorTextFont) points at its tables. Both are read whole into memory and every
// pointer, table, glyph and plane is checked against the file before it is used. Also the built-in
// "topaz", made from the program's own glyph data.
#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "charset/encoding.h"
#include "engine/errcodes.h"
#include "gfx/bitmap.h"
#include "os/qmos.h"
#include "runtime/services.h"
#include "runtime/streams.h"
#include "text/font8.h"
#include "text/fonts/bitmap_font.h"
#include "text/fonts/font_engines.h"

namespace {

constexpr int64_t MAX_FONT_FILE = 16 << 20; // far above any bitmap font; outside data never sizes more
// A pointer of 0 names file byte 32, so a pointer of 78 names byte 110, where TEXTFONT begins.
// TEXTFONT and the two END values are already file offsets and must not have this added again.
constexpr size_t HUNK_BASE = 32;            // pointers count from the hunk's data
constexpr size_t TEXTFONT = 110;            // tf_YSize
constexpr size_t TEXTFONT_END = 142;        // past tf_CharKern
constexpr size_t COLORFONT_END = 186;       // past ctf_CharData[8]
constexpr char INCOMPLETE[] = "::incomplete";

// A pointer of the file and the bytes it covers, checked against the file.
struct File {
    const uint8_t *data;
    size_t size;
    // The sum is made in 64 bits, so a pointer near 2^32 cannot wrap to a small offset. The offset
    // is tested first because size - offset would wrap if it lay past the end. The length is then
    // compared with what remains, which avoids a second sum.
    const uint8_t *at(uint32_t pointer, uint64_t length) const {
        const uint64_t offset = uint64_t(pointer) + HUNK_BASE;
        if (offset > size || length > size - offset) return nullptr;
        return data + offset;
    }
};

// Freed as a whole when a load fails part-way.
struct Parts {
    // Parts owns whatever it points at. A step that succeeds hands a block over by storing it in
    // the record and setting the member here to null; a block left in place is freed on return.
    qmBitmapFont *font = nullptr;
    qmBitmap *chunky = nullptr;
    uint32_t *palette = nullptr;
    // Runs on each early return of amiga_font_parse, at any stage, so it relies on the pointers of
    // a half-filled font being null until they are set.
    ~Parts() {
        if (font) {
            qmos_free(font->glyph_data);
            qmos_free(font->locations);
            qmos_free(font->spacing);
            qmos_free(font->kerning);
            if (font->mask) free_mask(font->mask);
            qmos_free(font);
        }
        if (chunky) free_chunky(chunky);
        qmos_free(palette);
    }
};

// Copies a big-endian table into the machine's own order, bytes being the width of an entry in the
// file. Two-byte entries pass through int16_t, so 0xFFFE becomes -2: spacing and kerning may step
// backwards. Returns null when out of memory; the caller owns the result and must have checked
// count * bytes against the file.
template <typename T> T *table_copy(const uint8_t *src, int count, int bytes) {
    auto *out = static_cast<T *>(qmos_alloc(count * int(sizeof(T)), 0));
    if (!out) return nullptr;
    for (int i = 0; i < count; i++) {
        const uint8_t *p = src + size_t(i) * size_t(bytes);
        out[i] = bytes == 4 ? T(be32(p)) : T(int16_t(be16(p)));
    }
    return out;
}

// A 1-bit mask holding the glyph rows.
qmBitmap *mask_from_rows(const uint8_t *rows, int modulo, int height) {
    // The mask is modulo * 8 pixels wide, so a glyph's bit offset in the font's rows is also its x
    // in the mask.
    qmBitmap *mask = alloc_mask(nullptr, modulo * 8, height, 1, nullptr, 0);
    if (!mask) return nullptr;
    uint8_t *base;
    int bpr;
    void *token = lock_plane(mask, &base, &bpr, 1);
    if (!token) {
        free_mask(mask);
        return nullptr;
    }
    // Copied row by row because the mask's bytes per row may differ from the font's modulo.
    for (int r = 0; r < height; r++)
        std::memcpy(base + int64_t(r) * bpr, rows + int64_t(r) * modulo, size_t(modulo));
    unlock_plane(token);
    return mask;
}

// The pens of a colour font: plane i adds 2^i where its bit is set.
bool colour_planes(const File &f, const qmBitmapFont &bf, Parts &parts, fontkindinfo *font) {
    // The caller has checked that the file reaches COLORFONT_END, so the fixed fields read through
    // ctf lie inside it. On failure the record is untouched and Parts still owns the blocks made
    // so far.
    const uint8_t *ctf = f.data + TEXTFONT_END;
    const int depth = ctf[2], pick = ctf[6];
    if (depth > 8) return false;
    // Eight bytes cover the fields used here: the colour count at 2 and the pointer to the colour
    // table at 4.
    const uint8_t *colors = f.at(be32(ctf + 8), 8);
    if (!colors) return false;
    const int count = be16(colors + 2);
    if (count > 256) return false;
    const uint8_t *table = f.at(be32(colors + 4), uint64_t(count) * 2);
    if (!table) return false;
    // Room for 256 colours whatever the count, so any pen of an 8-bit plane indexes inside the
    // palette.
    parts.palette = static_cast<uint32_t *>(qmos_alloc(256 * 4, 1));
    if (!parts.palette) return false;
    for (int i = 0; i < count; i++) {
        // Each colour is three 4-bit parts, and times 17 spreads 0..15 over 0..255: 0x0F80 gives
        // 255, 136 and 0, so 0xFF8800.
        const int c = be16(table + i * 2);
        parts.palette[i] =
            uint32_t((c >> 8 & 15) * 17) << 16 | uint32_t((c >> 4 & 15) * 17) << 8 | (c & 15) * 17;
    }
    // The smallest depth from 1 to 8 whose pens cover the count: 5 colours give 3, as 4 pens are
    // too few and 8 are enough. A count of 0 still gives 1.
    int palette_depth = 1;
    while (palette_depth < 8 && (1 << palette_depth) < count)
        palette_depth++;

    const int width = bf.modulo * 8;
    const uint64_t plane_bytes = uint64_t(bf.modulo) * uint64_t(bf.height);
    // the planes taken, null for an empty one; a font without any holds no glyph, and its rows would be
    // backed by nothing in the file, however many it declares
    const uint8_t *planes[8] = {};
    bool any = false;
    // Plane 0 is taken whatever pick says, the others only where their bit is set: with depth 3
    // and a pick of 4, planes 0 and 2 are read. Each plane is checked against the file before the
    // pixels are allocated.
    for (int plane = 0; plane < depth; plane++) {
        if (plane > 0 && !(pick & (1 << plane))) continue;
        const uint32_t pointer = be32(ctf + 12 + plane * 4);
        if (pointer == 0) continue; // an empty plane
        if (!(planes[plane] = f.at(pointer, plane_bytes))) return false;
        any = true;
    }
    if (!any) return false;
    parts.chunky = alloc_chunky(width, bf.height, 1);
    if (!parts.chunky) return false;
    uint8_t *base;
    int bpr;
    void *token = lock_plane(parts.chunky, &base, &bpr, 1);
    if (!token) return false;
    // A pixel set in planes 0 and 2 ends as pen 1 + 4 = 5. Planes that were skipped or empty add
    // nothing.
    for (int plane = 0; plane < depth; plane++) {
        const uint8_t *bits = planes[plane];
        if (!bits) continue;
        for (int y = 0; y < bf.height; y++)
            for (int x = 0; x < width; x++)
                if (bits[int64_t(y) * bf.modulo + (x >> 3)] & (0x80 >> (x & 7)))
                    base[int64_t(y) * bpr + x] |= uint8_t(1 << plane);
    }
    unlock_plane(token);
    // Ownership passes to the record only here, after the last step that can fail. Parts must let
    // go of both blocks, or its destructor would free what the record now holds.
    font->color_bitmap = parts.chunky;
    font->color_palette = parts.palette;
    font->palette_depth = palette_depth;
    parts.chunky = nullptr;
    parts.palette = nullptr;
    return true;
}

// Sets the fields that loaded fonts and the built-in one share. The size, the name and engine_data
// are left to the callers.
void fill_record(fontkindinfo *font, const qmBitmapFont *bf, unsigned kind) {
    font->kind = kind;
    font->height = font->unscaled_height = bf->height;
    font->baseline = font->unscaled_baseline = bf->baseline;
    font->scalable = 0;
    font->antialias = 0;
    font->scale_x = font->scale_y = 1.0;
}

} // namespace

// After a 4-byte header come entries of 260 bytes: a name of up to 256 bytes, then the size in two
// bytes. The first entry with the wanted size wins. On 0 the caller's string is unchanged.
int amiga_contents_entry(const uint8_t *data, size_t size, int ysize, std::string &entry) {
    if (size < 4) return 0;
    const int magic = be16(data);
    if (magic != 0x0F00 && magic != 0x0F02) return 0;
    const int count = be16(data + 2);
    for (int i = 0; i < count; i++) {
        const size_t at = 4 + size_t(i) * 260;
        if (at + 260 > size) break; // the file ends before its count
        const uint8_t *e = data + at;
        // A name may fill all 256 bytes without a terminator, so the search for its end stops at
        // the field's edge.
        const size_t name_length = strnlen(reinterpret_cast<const char *>(e), 256);
        const std::string name(reinterpret_cast<const char *>(e), name_length);
        if (be16(e + 256) == ysize && name != INCOMPLETE) {
            entry = name;
            return 1;
        }
    }
    return 0;
}

// Turns an entry into a name that can be opened. A plain entry is a path beside the contents file;
// an entry with one of the two prefixes describes a region of the container that the contents file
// itself lies in.
bool amiga_entry_file(const std::string &entry, const char *contents, std::string &file) {
    const char *prefix = nullptr;
    for (const char *p : {":::chunk", "::linkedfont"})
        if (entry.compare(0, std::strlen(p), p) == 0) prefix = p;
    if (!prefix) {
        char path[QMOS_PATH_SIZE];
        if (!copy_string_bounded(path, sizeof path, contents)) return false;
        *path_part(path) = 0;
        // A path that fills the buffer to its last byte is refused too, since it may have been cut
        // short.
        if (!path_add_part(path, entry.c_str(), sizeof path) || std::strlen(path) >= sizeof path - 1)
            return false;
        file = path;
        return true;
    }
    // two decimal numbers with one other character between them: the data's offset and size
    const char *p = entry.c_str() + std::strlen(prefix);
    // For ":::chunk120/3400" the offset is 120 and the size 3400. The first number must follow the
    // prefix directly, and exactly one character that is no digit separates the two.
    uint64_t numbers[2] = {0, 0};
    for (int n = 0; n < 2; n++) {
        if (n == 1) {
            if (!*p || (*p >= '0' && *p <= '9')) return false;
            p++;
        }
        if (*p < '0' || *p > '9') return false;
        for (; *p >= '0' && *p <= '9'; p++) {
            numbers[n] = numbers[n] * 10 + uint64_t(*p - '0');
            // Tested after each digit, so the value stays below 2^32 and the next multiplication
            // cannot overflow 64 bits.
            if (numbers[n] > UINT32_MAX) return false;
        }
    }
    // The region's end must fit in 32 bits and its offset in an int, because make_chunk_name is
    // given the offset as an int.
    if (numbers[0] + numbers[1] > UINT32_MAX || numbers[0] > uint64_t(INT_MAX)) return false;
    std::string own;
    // The font's own name follows a "*" and ends at a "?". For ":::chunk" it also ends at the
    // first "/", so "*ruby/12?" gives "ruby" there but "ruby/12" for "::linkedfont". Without a "*"
    // it stays empty.
    if (const char *star = std::strchr(p, '*')) {
        own = star + 1;
        own = own.substr(0, own.find('?'));
        if (std::strcmp(prefix, ":::chunk") == 0) own = own.substr(0, own.find('/'));
    }
    std::string container;
    char name[VIRTUAL_NAME_SIZE];
    // The entry holds only an offset and a size; the container's name is taken from the contents
    // file's own chunk name. Contents opened as a separate file therefore cannot use such an
    // entry.
    if (!is_chunk_name(contents) ||
        !split_chunk_name(contents, nullptr, nullptr, nullptr, &container, nullptr) ||
        !make_chunk_name(own.c_str(), name, sizeof name, int(numbers[0]), unsigned(numbers[1]), 0,
                         container.c_str()))
        return false;
    file = name;
    return true;
}

// Returns 1 with the record filled and owning its tables, or 0 with the record unchanged. The data
// is copied, so the caller may drop or reuse its buffer afterwards.
int amiga_font_parse(const uint8_t *data, size_t size, fontkindinfo *font) {
    const File f{data, size};
    // The size is tested before anything is read: the fixed fields of the TextFont all lie below
    // TEXTFONT_END.
    if (size < TEXTFONT_END || be16(data + 50) != 0x0F80) return 0;
    const uint8_t *tf = data + TEXTFONT;
    Parts parts;
    parts.font = static_cast<qmBitmapFont *>(qmos_alloc(int(sizeof(qmBitmapFont)), 1));
    qmBitmapFont *bf = parts.font;
    if (!bf) return 0;
    bf->height = be16(tf);
    bf->style = tf[2];
    bf->flags = tf[3];
    bf->xsize = be16(tf + 4);
    bf->baseline = be16(tf + 6);
    bf->bold_smear = be16(tf + 8);
    bf->accessors = be16(tf + 10);
    bf->lo = tf[12];
    bf->hi = tf[13];
    bf->modulo = be16(tf + 18);
    const bool colour = (bf->style & FSF_COLORFONT) != 0;
    if (colour && size < COLORFONT_END) return 0;
    // a font whose glyphs cannot be held, or whose character range is reversed, is no font
    if (bf->lo > bf->hi || bf->height < 1 || bf->modulo < 1 || bf->modulo * 8 > QM_MAX_IMAGE_SIDE) return 0;
    // One entry more than the range holds, for characters outside it: lo 32 and hi 255 give 225
    // entries, and drawing uses entry 224 for a byte below 32.
    bf->count = bf->hi - bf->lo + 2;

    const uint8_t *loc = f.at(be32(tf + 20), uint64_t(bf->count) * 4);
    if (!loc) return 0;
    bf->locations = table_copy<uint32_t>(loc, bf->count, 4);
    if (!bf->locations) return 0;
    // The high half of a location is the glyph's bit offset, the low half its width. With a modulo
    // of 20 a row has 160 bits, so offset 150 with width 12 is refused. Drawing relies on this
    // when it reads glyph columns.
    for (int i = 0; i < bf->count; i++)
        if ((bf->locations[i] >> 16) + (bf->locations[i] & 0xFFFF) > uint32_t(bf->modulo) * 8) return 0;
    int16_t **tables[2] = {&bf->spacing, &bf->kerning};
    for (int t = 0; t < 2; t++) {
        const uint32_t pointer = be32(tf + 24 + t * 4);
        // A missing table is allowed and stays null: drawing then steps by xsize, or applies no
        // kerning.
        if (pointer == 0) continue;
        const uint8_t *src = f.at(pointer, uint64_t(bf->count) * 2);
        if (!src || !(*tables[t] = table_copy<int16_t>(src, bf->count, 2))) return 0;
    }

    const uint64_t plane_bytes = uint64_t(bf->modulo) * uint64_t(bf->height);
    if (colour) {
        if (!colour_planes(f, *bf, parts, font)) return 0;
    } else {
        const uint8_t *rows = f.at(be32(tf + 14), plane_bytes);
        if (!rows) return 0;
        // The glyphs are kept twice: drawing tests the bits of glyph_data when it builds a mask,
        // and stamps from the mask when it draws in a colour.
        bf->glyph_data = static_cast<uint8_t *>(qmos_alloc(int(plane_bytes), 0));
        if (!bf->glyph_data) return 0;
        std::memcpy(bf->glyph_data, rows, size_t(plane_bytes));
        bf->mask = mask_from_rows(bf->glyph_data, bf->modulo, bf->height);
        if (!bf->mask) return 0;
    }
    fill_record(font, bf, colour ? FONTKIND_COLOR : FONTKIND_BITMAP);
    font->engine_data = bf;
    // Letting go of the font here keeps the destructor from freeing what engine_data now points
    // at.
    parts.font = nullptr;
    return 1;
}

int bitmap_font_load(const char *file, int size, fontkindinfo *font, const char *name) {
    std::string contents = file;
    if (!is_chunk_name(file) && !ends_with_nocase(file, ".font")) contents += ".font";
    std::vector<uint8_t> data;
    std::string entry, font_file;
    // The order matters: data holds the contents file first and is then reused for the font file.
    // The entry is copied out as a string before that, so it survives the second read.
    if (!read_small_file(contents.c_str(), MAX_FONT_FILE, data) ||
        !amiga_contents_entry(data.data(), data.size(), size, entry) ||
        !amiga_entry_file(entry, contents.c_str(), font_file) ||
        !read_small_file(font_file.c_str(), MAX_FONT_FILE, data) ||
        !amiga_font_parse(data.data(), data.size(), font))
        return 0;
    font->size = size;
    copy_string_bounded(font->name, sizeof font->name, name);
    return 1;
}

void bitmap_font_free(fontkindinfo *font) {
    auto *bf = static_cast<qmBitmapFont *>(font->engine_data);
    // The built-in font's tables are constants of the program and must not be freed. Its mask was
    // allocated, so it is released below as for a loaded font.
    if (bf && !bf->builtin) {
        qmos_free(bf->glyph_data);
        qmos_free(bf->locations);
        qmos_free(bf->spacing);
        qmos_free(bf->kerning);
    }
    if (bf && bf->mask) free_mask(bf->mask);
    qmos_free(bf);
    font->engine_data = nullptr;
    if (font->color_bitmap) free_chunky(font->color_bitmap);
    qmos_free(font->color_palette);
    font->color_bitmap = nullptr;
    font->color_palette = nullptr;
}

int bitmap_font_topaz(fontkindinfo **out) {
    *out = nullptr;
    auto *font = static_cast<fontkindinfo *>(qmos_alloc(int(sizeof(fontkindinfo)), 1));
    auto *bf = static_cast<qmBitmapFont *>(qmos_alloc(int(sizeof(qmBitmapFont)), 1));
    if (font && bf) {
        bf->height = FONT8_HEIGHT;
        bf->flags = 0x40;
        bf->xsize = FONT8_WIDTH;
        bf->baseline = 6;
        bf->bold_smear = 1;
        bf->lo = 32;
        bf->hi = 255;
        bf->modulo = TOPAZ_MODULO;
        // Must match the location table, because glyph_of takes entry count - 1 for bytes below
        // 32. No spacing or kerning table is set, so the pen steps by xsize.
        bf->count = TOPAZ_LOCATIONS;
        bf->builtin = 1;
        // only read: the tables stay the program's constants
        bf->glyph_data = const_cast<uint8_t *>(topaz_char_data());
        bf->locations = const_cast<uint32_t *>(topaz_char_locations());
        bf->mask = mask_from_rows(bf->glyph_data, bf->modulo, bf->height);
    }
    // When either record is missing the mask was never made, so freeing the two records is enough.
    // The glyph tables belong to the program and are left alone.
    if (!font || !bf || !bf->mask) {
        qmos_free(font);
        qmos_free(bf);
        return ERR_MEM;
    }
    fill_record(font, bf, FONTKIND_BITMAP);
    font->size = 8;
    copy_string_bounded(font->name, sizeof font->name, "topaz");
    font->engine_data = bf;
    *out = font;
    return 0;
}

// Unlike bitmap_font_free, which leaves the record to its owner, this also frees the record that
// bitmap_font_topaz allocated. The contents go first, as they are reached through it.
void bitmap_font_free_topaz(fontkindinfo *font) {
    bitmap_font_free(font);
    qmos_free(font);
}
