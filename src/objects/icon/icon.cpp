// The icon list and entries, and the icon container: an RGBA PNG whose row 0 carries the marker and
// whose entries follow one under the other, each a header row and its image rows (normal image at
// column 0, selected image at column w). Words are kept unpremultiplied: transparent pixels keep
// their colour.
#include "objects/icon/icon.h"

#include <cstring>

#include "engine/api.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "media/image/image_export.h"
#include "os/qmos.h"
#include "plugins/image_source.h"

// Keeps the loaded icons in one linked list and turns their entries into container words and back.
// Entries stand in rising width: icon_entry_insert finds the place, and the container code refuses
// any other order. Decoding checks each header against the rows left before it copies pixels, so
// the entries own their images and the words can go afterwards. Encoding checks and measures all
// entries in a first pass, then allocates once and fills. Freeing runs downwards, from the icon
// through its entries to their pictures.
qmIcon *icon_list = nullptr;

namespace {

// "QUILLMERE" in three-letter groups, alpha 0.
constexpr uint32_t marker[3] = {0x0051'5549u, 0x004C'4C4Du, 0x0045'5245u};
// Bits of the third header word: decoding ignores other bits, and encoding writes no others.
constexpr uint32_t ICONFLAG_SELECTED = 1, ICONFLAG_STANDARD = 4;
// At four bytes a pixel this is 2^30 bytes, so the byte counts below still fit the int that
// qmos_alloc takes.
constexpr int64_t max_pixels = int64_t(1) << 28;

// Clears the record after freeing, so that no pointer to freed memory stays in it.
void picture_free(qmIconPicture *p) {
    if (p->source) image_source_release(p->source);
    qmos_free(p->pixels);
    qmos_free(p->palette);
    *p = {};
}

// A copy of w x h words from a row of stride words.
uint32_t *copy_words(const uint32_t *from, int64_t stride, int w, int h) {
    // The product is formed in 64 bits; the callers keep w x h within max_pixels, so the cast to
    // int loses nothing.
    auto *out = static_cast<uint32_t *>(qmos_alloc(int(int64_t(w) * h * 4), 0));
    if (!out) return nullptr;
    for (int y = 0; y < h; y++)
        std::memcpy(out + int64_t(y) * w, from + y * stride, size_t(w) * 4);
    return out;
}

} // namespace

// The number and the handle must both match. On failure *out is null, and a number is stored for
// the message before its error is returned.
int find_icon(const qmidinfo *id, qmIcon **out) {
    for (qmIcon *i = icon_list; i; i = i->next)
        if (i->header.id.id == id->id && i->header.id.handle == id->handle) {
            vm_hold_object(i);
            *out = i;
            return 0;
        }
    *out = nullptr;
    if (id->handle) return ERR_FINDARRAY;
    set_error_number(id->id);
    return ERR_FINDICON;
}

int icon_entry_count(const qmIcon *icon) {
    int n = 0;
    for (const qmIconEntry *e = icon->entries; e; e = e->next)
        n++;
    return n;
}

// Counting down before the test moves n - 1 times: n = 3 follows two links, n = 1 none.
qmIconEntry *icon_entry_at(const qmIcon *icon, int n) {
    if (n < 1) return nullptr;
    qmIconEntry *e = icon->entries;
    while (e && --n > 0)
        e = e->next;
    return e;
}

int icon_entry_insert(qmIconEntry **list, qmIconEntry *entry) {
    int pos = 1;
    qmIconEntry **p = list;
    // Equal width and depth do not stop the walk, so a new entry goes behind its equals: into
    // widths 16, 32, 48 another 32 of the same depth goes to place 3.
    while (*p && !((*p)->width > entry->width ||
                   ((*p)->width == entry->width && (*p)->normal.depth > entry->normal.depth))) {
        p = &(*p)->next;
        pos++;
    }
    entry->next = *p;
    *p = entry;
    return pos;
}

void icon_entry_free(qmIconEntry *entry) {
    if (!entry) return;
    picture_free(&entry->normal);
    picture_free(&entry->selected);
    qmos_free(entry);
}

void icon_entries_free(qmIconEntry *list) {
    while (list) {
        // The link is read first, as the entry holding it is freed next.
        qmIconEntry *next = list->next;
        icon_entry_free(list);
        list = next;
    }
}

void icon_properties_free(qmIconProperties *props) {
    qmos_free(props->defaulttool);
    if (props->tooltypes)
        for (char **t = props->tooltypes; *t; t++)
            qmos_free(*t);
    qmos_free(props->tooltypes);
    *props = {};
}

// An icon that is not in the list is freed all the same; the walk then just ends without
// unlinking.
void icon_free(qmVmState *L, qmIcon *icon) {
    for (qmIcon **p = &icon_list; *p; p = &(*p)->next)
        if (*p == icon) {
            *p = icon->next;
            break;
        }
    icon_entries_free(icon->entries);
    icon_properties_free(&icon->props);
    free_object_data(L, icon->header.data);
    qmos_free(icon);
}

void icons_free_all(qmVmState *L) {
    // This ends because icon_free takes the head out of the list each time.
    while (icon_list)
        icon_free(L, icon_list);
}

int icon_container_decode(const uint32_t *words, int width, int height, qmIconEntry **out) {
    *out = nullptr;
    // Three columns are needed for the marker and for the three header words read from column 0 of
    // each header row.
    if (width < 3 || height < 1 || int64_t(width) * height > max_pixels) return ERR_LOADICON;
    for (int i = 0; i < 3; i++)
        if (words[i] != marker[i]) return ERR_LOADICON;
    qmIconEntry *list = nullptr, **tail = &list;
    int row = 1;
    uint32_t last_width = 0;
    // Frees the entries gathered so far, including one whose pixels could not be copied, since an
    // entry is linked before its images are.
    auto fail = [&] {
        icon_entries_free(list);
        return ERR_LOADICON;
    };
    while (row < height) {
        const uint32_t *header = words + int64_t(row) * width;
        const uint32_t w = header[0], h = header[1], flags = header[2];
        // A selected image lies beside the normal one, so both must fit the row: in a picture 96
        // wide such an entry may be at most 48 wide.
        const uint32_t limit = (flags & ICONFLAG_SELECTED) ? uint32_t(width) / 2 : uint32_t(width);
        // rows left after the header must hold the image rows; widths must rise strictly
        if (w < 1 || w > limit || h < 1 || h > uint32_t(height - row - 1) || w <= last_width) return fail();
        auto *e = static_cast<qmIconEntry *>(qmos_alloc(int(sizeof(qmIconEntry)), 1));
        if (!e) return fail();
        *tail = e;
        tail = &e->next;
        e->width = int(w), e->height = int(h);
        e->standard = (flags & ICONFLAG_STANDARD) ? 1 : 0;
        e->normal.depth = e->selected.depth = 32;
        e->normal.pen = e->selected.pen = -1;
        const uint32_t *image = header + width;
        e->normal.pixels = copy_words(image, width, e->width, e->height);
        if (!e->normal.pixels) return fail();
        if (flags & ICONFLAG_SELECTED) {
            e->selected.pixels = copy_words(image + w, width, e->width, e->height);
            if (!e->selected.pixels) return fail();
        }
        last_width = w;
        // Steps over the header and its image rows: a 16-row entry with its header at row 1 fills
        // rows 2 to 17, and the next header is row 18. Rows after the last entry would be read as
        // a header too, so the picture must end with the last image row.
        row += 1 + int(h);
    }
    // a picture of the marker row alone holds no icon
    if (!list) return ERR_LOADICON;
    *out = list;
    return 0;
}

int icon_container_encode(const qmIconEntry *entries, uint32_t **words, int *width, int *height) {
    *words = nullptr;
    // Starts with the marker row, three words wide. A 16x16 entry without and a 32x32 entry with a
    // selected image give w = 64 and h = 1 + 17 + 33 = 51.
    int64_t w = 3, h = 1;
    int last = 0;
    for (const qmIconEntry *e = entries; e; e = e->next) {
        if (e->kind != 0 || e->normal.depth != 32 || e->normal.palette || !e->normal.pixels)
            return ERR_WRONGUSAGE;
        if (e->selected.pixels && (e->selected.depth != 32 || e->selected.palette)) return ERR_WRONGUSAGE;
        // the reader accepts rising widths only: two entries of one width could not be read back
        if (e->width <= last) return ERR_WRONGUSAGE;
        last = e->width;
        const int64_t ew = e->selected.pixels ? int64_t(e->width) * 2 : e->width;
        if (ew > w) w = ew;
        h += 1 + int64_t(e->height);
    }
    // Checked before the allocation, whose size is cast to int.
    if (w > 32767 || h > 32767 || w * h > max_pixels) return ERR_MEM;
    auto *out = static_cast<uint32_t *>(qmos_alloc(int(w * h * 4), 1));
    if (!out) return ERR_MEM;
    std::memcpy(out, marker, sizeof marker);
    int64_t row = 1;
    for (const qmIconEntry *e = entries; e; e = e->next) {
        // Header and image rows are w words apart, the width of the widest entry, while the source
        // rows are e->width words apart.
        uint32_t *header = out + row * w;
        header[0] = uint32_t(e->width), header[1] = uint32_t(e->height);
        header[2] = (e->selected.pixels ? ICONFLAG_SELECTED : 0u) | (e->standard ? ICONFLAG_STANDARD : 0u);
        for (int y = 0; y < e->height; y++) {
            uint32_t *line = header + (1 + y) * w;
            std::memcpy(line, static_cast<const uint32_t *>(e->normal.pixels) + int64_t(y) * e->width,
                        size_t(e->width) * 4);
            if (e->selected.pixels)
                std::memcpy(line + e->width,
                            static_cast<const uint32_t *>(e->selected.pixels) + int64_t(y) * e->width,
                            size_t(e->width) * 4);
        }
        row += 1 + e->height;
    }
    *words = out;
    *width = int(w), *height = int(h);
    return 0;
}

int icon_container_save(const qmIconEntry *entries, const char *file) {
    uint32_t *words = nullptr;
    int w = 0, h = 0;
    if (int rc = icon_container_encode(entries, &words, &w, &h)) return rc;
    // The words are freed whether or not the file could be written.
    const int rc = save_png(file, words, w, h, nullptr, nullptr, 0, -1, 1);
    qmos_free(words);
    return rc;
}
