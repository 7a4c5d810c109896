// Icons (object type 59): one picture at several sizes, each entry with a normal and an optional
// selected image, plus the desktop-icon properties; the icon list, entry order and lookups, the icon
// container (an RGBA PNG carrying a marker row and the entries one under the other), the icon loader
// chain, and the application icon set built at start-up.
#pragma once
#include <cstdint>

#include "runtime/objects.h"

struct qmVmState;
struct qmImageSource;

// One image of an entry: ARGB words (depth 32), one palette index per pixel (depth 1..8), or for a
// vector entry's normal image the image source (source set, pixels null).
struct qmIconPicture {
    void *pixels;
    int depth;
    uint32_t *palette; // 256 ARGB words, owned, or null
    int pen;           // transparent pen, -1 none
    qmImageSource *source;
};

struct qmIconEntry {
    qmIconEntry *next;
    int kind; // 0 raster, 1 vector
    int width, height;
    int standard;
    qmIconPicture normal;
    qmIconPicture selected; // pixels null: the entry has no selected image
};

// Desktop-icon properties; the same words as the record exchanged with icon plug-ins.
struct qmIconProperties {
    int type, viewmode, viewall;
    int iconx, icony, drawerx, drawery, drawerwidth, drawerheight, stacksize;
    char *defaulttool; // owned or null
    char **tooltypes;  // owned texts, ending with null; or null
};

struct qmIcon {
    objectheaderinfo header; // type OBJ_ICON
    qmIcon *next;
    qmIconEntry *entries; // by width, then by the normal image's depth
    void *loader;         // the icon plug-in that loaded it, null for the built-in reader
    qmIconProperties props;
};

extern qmIcon *icon_list;

// 0, 1041 for a handle, or 1608 with the number stored.
int find_icon(const qmidinfo *id, qmIcon **out);
int icon_entry_count(const qmIcon *icon);
// Entry n counted from 1; null outside the list.
qmIconEntry *icon_entry_at(const qmIcon *icon, int n);
// Inserts the entry before the first that is wider, or as wide with a greater depth; the 1-based place.
int icon_entry_insert(qmIconEntry **list, qmIconEntry *entry);
void icon_entry_free(qmIconEntry *entry);
void icon_entries_free(qmIconEntry *list);
void icon_properties_free(qmIconProperties *props);
// Unlinks and frees the icon with its entries, properties and user data.
void icon_free(qmVmState *L, qmIcon *icon);
void icons_free_all(qmVmState *L);

// --- the container ---

// The words of a container picture (A << 24 | R << 16 | G << 8 | B) read into entries: 0, or 1611 when
// the picture is no valid container (nothing is kept then).
int icon_container_decode(const uint32_t *words, int width, int height, qmIconEntry **out);
// The words of the container for the entries (ARGB raster entries only): 0, 1055 (a vector or palette
// entry, or two entries of one width) or 1000. *words is freed with qmos_free.
int icon_container_encode(const qmIconEntry *entries, uint32_t **words, int *width, int *height);
// Writes the entries as a container PNG: 0 or an error code.
int icon_container_save(const qmIconEntry *entries, const char *file);

// The icon loader chain: entries, the plug-in that loaded them (null: built in) and, when asked for,
// the properties. 0, 1611 (no loader knows the file) or 1045 (it cannot be read).
int icon_file_load(const char *loader, const char *file, const char *adapter, qmIconEntry **entries,
                   void **loader_used, qmIconProperties *props);
// The built-in container reader alone (tests, start-up): 0 or 1611.
int icon_container_decode_file(const char *chain, const char *file, const char *adapter, qmIconEntry **out);
