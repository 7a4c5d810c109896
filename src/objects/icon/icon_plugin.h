// The records exchanged with icon plug-ins (loaders, savers) and with the graphics host table's icon
// services, and the call forms of the plug-in entries.
#pragma once
#include <cstdint>

#include <quillmere/qmplugin.h>

// One image: ARGB words, or one palette index a pixel when palette is set. Flags: 1 standard, 2 selected
// image, 4 fully opaque, 8 the record owns its palette.
struct qmIconImage {
    qmIconImage *next;
    void *pixels;
    int width, height;
    int flags;
    uint32_t *palette;
    int pen;
    int depth;
};
enum : int { ICONIMG_STANDARD = 1, ICONIMG_SELECTED = 2, ICONIMG_OPAQUE = 4, ICONIMG_OWNPALETTE = 8 };

// The properties as plug-ins fill and read them; flags bit 0 is viewall.
struct qmIconPluginProps {
    int type, viewmode, iconx, icony, drawerx, drawery, drawerwidth, drawerheight, stacksize;
    char *defaulttool;
    char **tooltypes;
    int flags;
};

using IconLoadFn = void *(*)(const char *file, const qmTagItem *tags);
using IconImagesFn = qmIconImage *(*)(void *handle, void *unused);
using IconFreeFn = void (*)(void *handle);
using IconSaveFn = int (*)(const char *file, const qmIconImage *images, const qmTagItem *tags);
