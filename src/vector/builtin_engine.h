// The built-in vector engine on FreeType: the path command buffer becomes an outline through the
// stroker (the fill at radius 0, strokes widened from it), which is transformed, measured and
// rendered. Its record is the engine that is current until a plug-in is chosen.
#pragma once
#include <cstdint>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include "quillmere/qmplugin.h"

class qmPathOutline;

// The built-in engine's record (filled on first use).
qmPluginInfo *builtin_vector_engine();

// Walks the records at buffer (at most size bytes). Building (outline non-null): the outline of the
// path (the fill, or its stroke of line_width when filled is 0; kept in parts, and a long sub-path
// stroked in windows, with the pixels one outline would give) with (dx, dy) added to absolute points;
// false when nothing could be built (no memory, non-finite or out-of-range coordinates).
// Translating (outline null): (dx, dy) is added in place to the absolute points. The current point
// after the last record goes to cx, cy when given.
bool path_to_outline(uint8_t *buffer, int64_t size, double dx, double dy, const qmVectorStyle *style,
                     int line_width, int filled, qmPathOutline *outline, double *cx, double *cy);

// The eight entry points, in slot order. DrawPath renders the transformed path with the top-left of its
// control box at the plane's origin; a first offset pair other than 0, 0 (whole pixels, which only the
// host gives and only to this engine) names the pixel of that image at the plane's origin instead, so
// that a plane can hold a part of a path larger than any plane.
int inbuilt_get_path_extents(qmPathExtentsArgs *args);
int inbuilt_draw_path(qmPathDrawArgs *args);
int inbuilt_translate_path(qmPathTranslateArgs *args);
int inbuilt_get_current_point(const void *path, const qmVectorStyle *style, double *x, double *y);
void *inbuilt_create_vector_font(void *face);
void inbuilt_free_vector_font(void *font);
void *inbuilt_open_font(const void *memory, int size);
int inbuilt_close_font(void *face);

// Frees the shared FreeType library handle when there is one.
void free_freetype_library();
