// The font half of the text library: opening fonts (as the current font or as font objects), the font
// list and font directories, glyph caches, kerning and character maps, the two default encodings and
// measuring text in the current font and style.
#include <cstring>
#include <string>

#include "charset/encoding.h"
#include "engine/api.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "libs/string/strfuncs.h"
#include "libs/text/text_internal.h"
#include "os/qmos.h"
#include "runtime/command.h"
#include "runtime/dirhandles.h"
#include "runtime/errors.h"
#include "runtime/message_table.h"
#include "runtime/objects.h"
#include "runtime/services.h"
#include "text/engine/text_engine.h"
#include "text/fonts/font_list.h"

namespace {

// The arguments SetFont and OpenFont share, from the name's index on.
struct FontArgs {
    const char *name = nullptr;
    int linked = 0;
    int size = 0;
    // These values hold when the script passes no option table.
    int engine = FONTENGINE_NATIVE, cache = 1, usepoints = 0, charmap = CHARMAP_DEFAULT;
};

// The size follows the name and the optional table follows the size. SetFont passes 1 for first;
// OpenFont passes 2, since its own first argument is the id.
FontArgs parse_font_args(qmVmState *L, int first) {
    FontArgs a;
    a.name = arg_check_file_name(L, first, 1, &a.linked);
    a.size = arg_check_integer(L, first + 1);
    // An argument of another type in this place is passed over without an error.
    if (vm_type(L, first + 2) == QM_TTABLE) {
        const int t = first + 2;
        opt_get_int(L, t, "engine", &a.engine, nullptr);
        opt_get_int(L, t, "cache", &a.cache, nullptr);
        opt_get_int(L, t, "usepoints", &a.usepoints, nullptr);
        opt_get_int(L, t, "charmap", &a.charmap, nullptr);
    }
    return a;
}

// Announces the font before the load starts. cmd_open_font completes the message with print_done
// or print_failed.
int open_with_progress(const FontArgs &a, fontkindinfo **out) {
    print_progress(message_text(MSG_OPENINGFONT), a.name, 1);
    return open_font_cached(a.name, a.size, a.engine, a.cache, a.usepoints, a.charmap, a.linked, out);
}

void unlink_font_object(qmVmState *L, qmFontObject *f) {
    // p points at the link that leads to a node, either the list head or a next field, so the
    // first node needs no case of its own. Only the object is freed; the font it refers to is not
    // touched.
    for (qmFontObject **p = &font_object_list; *p; p = &(*p)->next)
        if (*p == f) {
            *p = f->next;
            break;
        }
    free_object_data(L, f->header.data);
    qmos_free(f);
}

// A text argument with its byte length.
const char *text_arg(qmVmState *L, int index, int *bytes) {
    // Lengths are handed on as int, so a text of more than INT32_MAX bytes is cut to that length.
    size_t len = 0;
    const char *s = arg_check_string(L, index, &len);
    *bytes = len > size_t(INT32_MAX) ? INT32_MAX : int(len);
    return s;
}

// Reads the text from argument 1 and an optional encoding from argument 2, for the width and
// extent commands.
int measure(qmVmState *L, qmRunExtents *ext) {
    int bytes = 0;
    const char *text = text_arg(L, 1, &bytes);
    int encoding = 0;
    *ext = {};
    if (int err = text_encoding_arg(L, 2, &encoding)) return err;
    // An empty text keeps the zeroed extents and does not reach the text engine, though its
    // encoding argument has still been checked.
    if (bytes == 0) return 0;
    return measure_text_run(text, bytes, encoding, text_state()->style, ext);
}

// The length of the longest prefix of the text (at most limit bytes) that ends at a character boundary.
size_t boundary_prefix(const char *text, size_t length, size_t limit, int utf8) {
    if (length <= limit) return length;
    if (!utf8) return limit;
    // text[limit] exists because the text is longer than limit here. For the bytes 61 C3 A9 and a
    // limit of 2, text[2] is the continuation byte A9, so n falls to 1 and only 61 is kept.
    size_t n = limit;
    // step back over continuation bytes so that the cut never splits a sequence
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        n--;
    return n;
}

} // namespace

int text_encoding_arg(qmVmState *L, int index, int *encoding) {
    *encoding = arg_opt_integer(L, index, text_state()->encoding);
    // *encoding is written even when the value is refused, so callers must look at the result
    // first.
    return *encoding < 0 || *encoding > 1 ? ERR_WRONGUSAGE : 0;
}

// Choosing a font also puts the style back to normal, so a style set before does not carry over.
// The font is stored in the text state and handed to text_set_current_font; both have to name the
// same one.
void text_make_current(fontkindinfo *font) {
    qmTextState *s = text_state();
    s->style.font = font;
    s->style.style = TEXTSTYLE_NORMAL;
    text_set_current_font(font);
}

int cmd_set_font(qmVmState *L) {
    check_args(L, 2, 3, 0, 0);
    const FontArgs a = parse_font_args(L, 1);
    fontkindinfo *font = nullptr;
    // Returns before the text state is touched, so a failed open leaves the current font in place.
    if (int err = open_with_progress(a, &font)) return err;
    text_make_current(font);
    return 0;
}

int cmd_open_font(qmVmState *L) {
    check_args(L, 3, 4, 0, 0);
    int automatic = 0;
    const int id = arg_check_new_id(L, 1, &automatic);
    const FontArgs a = parse_font_args(L, 2);
    if (!automatic) {
        const qmidinfo old{id, nullptr};
        qmFontObject *f = nullptr;
        // An id already in use gives up its old object before the new font is opened, so a failed
        // open leaves the id without an object. If the release is refused, the command ends and
        // the old object stays in the list.
        if (find_font_object(&old, &f) == 0) {
            if (int rc = vm_release_object(f)) return rc;
            unlink_font_object(L, f);
        }
    }
    fontkindinfo *font = nullptr;
    const int err = open_with_progress(a, &font);
    if (err) {
        print_failed();
        return err;
    }
    print_done();
    // The node has to come zero-filled: next is not set here and must be null for walks of the
    // list to end.
    auto *node = static_cast<qmFontObject *>(qmos_alloc(sizeof(qmFontObject), 1));
    if (!node) return ERR_MEM;
    node->header.type = OBJ_FONT;
    // Exactly one member is filled: the node's own address as the handle, or the number that the
    // script chose.
    node->header.id = qmidinfo{automatic ? 0 : id, automatic ? node : nullptr};
    node->font = font;
    // Walks to the last link, which keeps the list in the order of creation.
    qmFontObject **p = &font_object_list;
    while (*p)
        p = &(*p)->next;
    *p = node;
    return automatic ? push_object_id(L, &node->header.id) : 0;
}

int cmd_close_font(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    qmFontObject *f = nullptr;
    if (int err = find_font_object(&id, &f)) return err;
    // Released before it is unlinked, so that a refusal leaves the object whole and still to be
    // found by its id.
    if (int rc = vm_release_object(f)) return rc;
    unlink_font_object(L, f);
    return 0;
}

int cmd_use_font(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    qmFontObject *f = nullptr;
    if (int err = find_font_object(&id, &f)) return err;
    text_make_current(f->font);
    return 0;
}

int cmd_get_available_fonts(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    // The old list is dropped and built anew, so the answer shows the fonts present at this call.
    // The new one may be freed only after the loop, as e points into it.
    font_list_free();
    font_list_build(1);
    vm_new_table(L);
    int n = 0;
    for (const qmFontListEntry *e = font_list_first(); e; e = e->next) {
        vm_new_table(L);
        table_put_string(L, "name", e->full_name.c_str());
        table_put_string(L, "family", e->family.c_str());
        table_put_int(L, "bitmap", e->bitmap ? 1 : 0);
        table_put_int(L, "weight", e->weight);
        table_put_int(L, "slant", e->slant);
        // The key is pushed before its value, so that vm_direct_set finds both above the entry's
        // table at -3. Sizes count from 0, like the outer list.
        vm_push_string(L, "sizes");
        vm_new_table(L);
        for (size_t i = 0; i < e->sizes.size(); i++) {
            vm_push_number(L, e->sizes[i]);
            vm_direct_set_index(L, -2, int(i));
        }
        vm_direct_set(L, -3);
        vm_direct_set_index(L, -2, n++);
    }
    font_list_free();
    return 1;
}

int cmd_free_glyph_cache(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    // any nonzero selector names one font object; its id is the second argument
    if (arg_check_integer(L, 1) != 0) {
        // The second argument is read only here; with selector 0 it is ignored.
        const qmidinfo id = arg_check_id(L, 2);
        qmFontObject *f = nullptr;
        if (int err = find_font_object(&id, &f)) return err;
        font_free_glyph_cache(f->font);
        return 0;
    }
    text_free_all_glyph_caches();
    return 0;
}

int cmd_add_font_path(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    const char *dir = arg_check_string(L, 1, nullptr);
    // A folder already known counts as success and is not opened.
    if (font_path_known(dir)) return 0;
    // Opening the folder shows that it can be read, and the handle yields the path that is stored
    // in place of the script's spelling.
    qmDirHandle *h = open_directory(dir, DIR_READ, nullptr);
    if (!h) {
        set_error_string(dir);
        return ERR_LOCK2;
    }
    char path[QMOS_PATH_SIZE] = {};
    const int whole = get_directory_path(h, path, int(sizeof path));
    // Closed before the result is tested, so that both ways out leave no handle open.
    close_directory(h);
    if (!whole) { // cut, the path would name a folder above the one asked for
        set_error_string(dir);
        return ERR_LOCK2;
    }
    return font_path_add(path);
}

int cmd_get_kerning_pair(qmVmState *L) {
    check_args(L, 2, 3, 0, 0);
    size_t l1 = 0, l2 = 0;
    const char *a = arg_check_string(L, 1, &l1);
    const char *b = arg_check_string(L, 2, &l2);
    int encoding = 0;
    if (int err = text_encoding_arg(L, 3, &encoding)) return err;
    if (l1 == 0 || l2 == 0) {
        vm_push_number(L, 0);
        return 1;
    }
    // the pair is joined within 255 bytes and never cut inside a character
    char joined[256];
    // The encoding value doubles as the UTF-8 flag. The second text gets what the first leaves:
    // 200 bytes leave 55, and 255 or more single-byte characters leave none. The sum is at most
    // 255, so the closing zero fits.
    const size_t n1 = boundary_prefix(a, l1, 255, encoding);
    const size_t n2 = boundary_prefix(b, l2, 255 - n1, encoding);
    std::memcpy(joined, a, n1);
    std::memcpy(joined + n1, b, n2);
    joined[n1 + n2] = 0;
    fontkindinfo *font = nullptr;
    if (int err = text_style_font(text_state()->style, &font)) return err;
    vm_push_number(L, font_kerning(font, joined, encoding));
    return 1;
}

int cmd_get_char_maps(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    vm_new_table(L);
    const fontkindinfo *font = text_state()->style.font;
    // Without a current font the table stays empty. The second bound in the loop keeps the index
    // below FONT_CHARMAP_MAX whatever count the font reports.
    const int count = font ? font->charmap_count : 0;
    for (int i = 0; i < count && i < FONT_CHARMAP_MAX; i++) {
        vm_push_number(L, font->charmaps[i]);
        vm_direct_set_index(L, -2, i);
    }
    return 1;
}

int cmd_set_default_encoding(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    const int text = arg_check_integer(L, 1);
    if (text < 0 || text > 1) return ERR_WRONGUSAGE;
    text_state()->encoding = text;
    const int strings = arg_opt_integer(L, 2, -1);
    // -1, also the default, leaves the encoding of strings as it is.
    if (strings == -1) return 0;
    if (strings < 0 || strings > 1) return ERR_WRONGUSAGE;
    // The value is kept in the text state and in the string library. cmd_get_default_encoding
    // reads the latter, so the two must change together.
    text_state()->string_encoding = strings;
    string_set_default_encoding(strings);
    return 0;
}

int cmd_get_default_encoding(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    vm_push_number(L, text_state()->encoding);
    vm_push_number(L, string_default_encoding());
    return 2;
}

int cmd_text_width(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    qmRunExtents ext;
    if (int err = measure(L, &ext)) return err;
    vm_push_number(L, ext.advance);
    return 1;
}

int cmd_text_height(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    // Only checks that a string was given. The height is that of the font in the current style,
    // the same for every text.
    arg_check_string(L, 1, nullptr);
    fontkindinfo *font = nullptr;
    if (int err = text_style_font(text_state()->style, &font)) return err;
    vm_push_number(L, font->height);
    return 1;
}

int cmd_text_extent(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    qmRunExtents e;
    if (int err = measure(L, &e)) return err;
    vm_new_table(L);
    // Each edge is the sum of the plain and the effect extent, while width is the advance, so maxx
    // - minx need not equal width.
    table_put_int(L, "minx", e.effect_left + e.left);
    table_put_int(L, "maxx", e.effect_right + e.right);
    table_put_int(L, "miny", e.effect_top + e.top);
    table_put_int(L, "maxy", e.effect_bottom + e.bottom);
    table_put_int(L, "width", e.advance);
    table_put_int(L, "height", e.height);
    return 1;
}
