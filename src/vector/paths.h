// Path objects (type 49): the path list, the path command buffer every vector engine reads, the path
// style with its dash array, the program-wide vector settings, and the walk over the buffer's records.
// Main thread only.
#pragma once
#include <cstddef>
#include <cstdint>

#include "runtime/objects.h"
#include "shapes/shape_request.h"

struct qmVmState;

// Record kinds of the path command buffer.
enum : int {
    PATH_END = 0,
    PATH_MOVETO = 1,
    PATH_LINETO = 2,
    PATH_CURVETO = 3,
    PATH_NEWSUBPATH = 5,
    PATH_CLOSEPATH = 6,
    PATH_ARC = 7,
    PATH_BOX = 8,
    PATH_TEXT = 9,
};

struct qmPathStyle {
    int linejoin; // 0 miter, 1 round, 2 bevel; other values are stored as given
    int linecap;  // 0 butt, 1 round, 2 square
    double dashoffset;
    int dashcount;
    double *dashes; // owned, null without a dash
    int fillrule;   // 0 non-zero winding, 1 even-odd
    double miterlimit;
    qmDrawState drawstate;
};

struct qmPath {
    objectheaderinfo header;
    qmPath *next;
    uint8_t *buffer; // null while the path is empty
    int64_t capacity;
    uint8_t *end; // where the next record goes; a 0 word stands there
    qmPathStyle *style;
};

extern qmPath *path_list;
// The current join, cap, dash, fill rule and miter limit (drawstate unused).
extern qmPathStyle vector_settings;
void vector_settings_reset();

// The buffer never grows past this (so that sizes stay in 32-bit words for engines).
constexpr int64_t PATH_BUFFER_LIMIT = int64_t(1) << 30;

// 0 with the node; 1041 for an unknown handle, 1393 with the number for an unknown number.
int find_path(const qmidinfo *id, qmPath **out);

// One value of path_append.
struct qmPathValue {
    int tag; // 0 int32, 1 double, 2 NUL-terminated string, 3 32-bit handle
    int32_t i;
    double d;
    const char *s;
};
// Makes room bytes free at the end: without a buffer, or with fewer free, it grows by room (at least
// 1,024 bytes, and at least the capacity it has once it has a buffer), keeping the records. 0, or 1000
// (the path unchanged).
int path_reserve(qmPath *path, int64_t room);
// Appends one record: 0, the lookup's error, or 1000 (the path unchanged).
int path_append(const qmidinfo *id, int kind, int count, const qmPathValue *values);
int path_append_to(qmPath *path, int kind, int count, const qmPathValue *values);
// Bytes of a Text record with a text of length bytes.
constexpr int64_t path_text_record_size(int64_t length) {
    return 12 + length + 5 - ((length + 1) % 4);
}

qmPathStyle *copy_path_style(const qmPathStyle *source);
void free_path_style(qmPathStyle *style);
void free_path_style_dashes(qmPathStyle *style);
// After a byte copy: the copy gets its own dash array. 1, or 0 when out of memory (no array then).
int copy_path_style_dashes(const qmPathStyle *source, qmPathStyle *copy);

// A new empty node appended to the list with the id (handle: the node itself) and its own style; null
// when out of memory.
qmPath *path_new(const qmidinfo *id, int automatic, const qmPathStyle *style);
// Unlinks and frees the path, its buffer, style and user data.
void path_release(qmVmState *L, qmPath *path);
// Frees every path and the settings' dash array, then every vector font. 0.
int paths_shutdown(qmVmState *L);

// Bytes in use before the end word (0 for an empty path).
inline int64_t path_used(const qmPath *p) {
    return p->buffer ? p->end - p->buffer : 0;
}

// Size of the record at p within the size bytes left (end word excluded from records): 0 when no
// whole record of a known kind starts there; the end record is 4.
int64_t path_record_size(const uint8_t *p, int64_t left);
// 1 when bytes holds whole records of known kinds followed by the end word.
int path_buffer_valid(const uint8_t *bytes, int64_t size);

// Unaligned reads and writes of the buffer.
inline int32_t path_get_int(const uint8_t *p) {
    int32_t v;
    __builtin_memcpy(&v, p, 4);
    return v;
}
inline double path_get_double(const uint8_t *p) {
    double v;
    __builtin_memcpy(&v, p, 8);
    return v;
}
inline void path_put_int(uint8_t *p, int32_t v) {
    __builtin_memcpy(p, &v, 4);
}
inline void path_put_double(uint8_t *p, double v) {
    __builtin_memcpy(p, &v, 8);
}
