// Text objects (type 8), font objects (type 43), the open-font cache through which every font is
// opened, and the text library's global state: the lookups later libraries use, creation, copies,
// transforms and frees of text objects, and shutdown. Main thread only.
#pragma once
#include <cstdint>

#include "draw/draw_options.h"
#include "objects/bgpic.h"
#include "runtime/objects.h"
#include "text/engine/text_request.h"

struct qmVmState;

struct qmTextObject {
    objectheaderinfo header; // type 8
    qmTextObject *next;
    qmImageSet images;
    uint32_t *palette; // 256 words, with images.chunky
    int transparent_pen;
    int width, height;                   // shown
    int rendered_width, rendered_height; // at creation: the base of scales and percentages
    int depth;                           // 8 for palette pixels, else 32
    int origin_x, origin_y;              // the text position inside the image (0 or negative)
    int locked;
    int pending_free;
    int palette_mode;
    qmTextLayerStyle *request; // owned
    qmDrawOptions options;     // scale, size, rotation, smoothing and matrix
};

struct qmFontObject {
    objectheaderinfo header; // type 43
    qmFontObject *next;
    fontkindinfo *font; // the cache's
};

// The text library's state: the 13 values of the current style (font included) and the encodings.
struct qmTextState {
    qmTextStyle style;
    int encoding;        // of texts drawn
    int string_encoding; // of the string library
};

// Every text object in creation order; changed only through runtime/object_index.h (the index by id).
extern qmTextObject *text_object_list;
extern qmFontObject *font_object_list;

// Flags of find_text_object.
enum : int { FTO_MODIFY = 1, FTO_PENDING = 2, FTO_NODETACH = 4 };

// 0, 1041 (unknown handle) or 1175 with the id as the error number; 1314 for a locked object with
// FTO_MODIFY, which first gives the layers that show the object a pending copy (unless FTO_NODETACH).
int find_text_object(qmVmState *L, const qmidinfo *id, int flags, qmTextObject **out);
// CreateTextObject's core: renders the request (taken over, freed on failure) as kind 8 and appends
// an object under the id (a Nil id: the node is its own handle), replacing one of that id.
int text_object_create(qmVmState *L, qmidinfo *id, qmTextLayerStyle *request, int palette_mode,
                       const qmDrawOptions *options, qmTextObject **out);
// A copy under the target id with its images, request, user data, pen, size, depth, offsets, and (as
// decided) the rendered size, palette mode and draw options. 0 or 1000.
int text_object_copy(qmVmState *L, qmTextObject *source, qmidinfo *target, qmTextObject **out);
// 0, 1314, or for a missing object (report_missing) 1041 / 1175.
int text_object_remove(qmVmState *L, const qmidinfo *id, int report_missing);
// Frees the pending objects no layer shows any more.
void text_objects_purge_freed(qmVmState *L);
// ScaleTextObject (rotate 0: width and height in pixels, POS_KEEPASPRAT for one of them) and
// RotateTextObject (rotate 1: degrees): renders the object again at the new transform.
int text_object_transform(qmVmState *L, const qmidinfo *id, int rotate, double angle, int width, int height,
                          int smooth);
// A new layer of kind 8 showing the object; 0 or create_layer's error.
int text_object_insert_layer(qmVmState *L, qmTextObject *object, int x, int y, int width, int height,
                             const qmDrawOptions *options, qmDrawTags *tags, int position, int flags);
// DisplayTextObject's core: shows the object at x, y (special positions allowed). Without given options
// the stored ones are taken and the option table at option_index is parsed over them; with given
// options and flag 8, their transform is completed and the layer goes to the given insert position.
// Layers off: drawn at once unless flag 1 or 8 is set. 0, 1041, 1175 or a drawing error.
int text_object_display(qmVmState *L, int position, const qmDrawOptions *options, const qmidinfo *id, int x,
                        int y, qmDrawTags *tags, int flags, int option_index);

// --- fonts ---

// Opens a font through the cache: the default names mapped, file paths only with the inbuilt engine,
// an equal entry reused with its scale reset, an inbuilt failure retried natively. 0 or an error code.
int open_font_cached(const char *name, int size, int engine, int cache, int usepoints, int charmap,
                     int linked, fontkindinfo **out);
// 0, 1041 or 1334 with the id as the error number.
int find_font_object(const qmidinfo *id, qmFontObject **out);
fontkindinfo *text_current_font();
qmTextState *text_state();
// SetFont and UseFont: the font (an entry of the cache) becomes the current one.
void text_set_current_font(fontkindinfo *font);
// The glyph caches of every font of the open-font cache emptied.
void text_free_all_glyph_caches();
// The built-in default font made current; both encodings set to the program's UTF-8 mode flag.
int text_init_default_font(int utf8_mode);
// Every text object, font object and cached font freed, then the font layer shut down.
void text_shutdown(qmVmState *L);
