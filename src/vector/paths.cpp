// The path list and the path command buffer: appending records (growing in 64-bit arithmetic up to a
// cap), styles with their own dash arrays, releasing paths, and the bounded walk that every reader of
// a buffer uses to step over records.
#include "vector/paths.h"

#include <algorithm>
#include <cstring>

#include "engine/api.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "os/qmos.h"
#include "vector/vector_fonts.h"

// Stores each path as one growing run of bytes: path_append_to gets room from path_reserve, writes
// a kind word and its values at end, and puts a zero word behind them that stops later walks.
// path_record_size has to agree with the sizes written there. The list and the settings are shared
// globals without locks, and an append may move a buffer, so pointers into it don't outlast one.
qmPath *path_list = nullptr;
qmPathStyle vector_settings = {};

void vector_settings_reset() {
    // Freed before the settings are zeroed, which would lose the pointer.
    qmos_free(vector_settings.dashes);
    vector_settings = {};
    vector_settings.miterlimit = 10.0;
}

int find_path(const qmidinfo *id, qmPath **out) {
    *out = nullptr;
    for (qmPath *p = path_list; p; p = p->next)
        if (p->header.id.id == id->id && p->header.id.handle == id->handle) {
            vm_hold_object(p);
            *out = p;
            return 0;
        }
    // Paths with a handle have number 0, so a failed handle lookup has no number to report.
    if (id->handle) return ERR_FINDARRAY;
    set_error_number(id->id);
    return ERR_FINDPATH;
}

int path_reserve(qmPath *p, int64_t room) {
    const int64_t used = path_used(p);
    if (p->buffer && p->capacity - used >= room) return 0;
    // the first block is 1,024 bytes (more for a long text); after it the buffer at least doubles, so
    // that a path built record by record costs linear time instead of a copy per kilobyte
    int64_t grow = room > 1023 ? room : 1024;
    // Near the cap the doubling shrinks to what is left: at 800,000,000 bytes it adds 273,741,824.
    // The check below then fails only if the room asked for, or the 1,024 minimum, doesn't fit.
    if (p->buffer) grow = std::max(grow, std::min(p->capacity, PATH_BUFFER_LIMIT - p->capacity));
    if (p->capacity + grow > PATH_BUFFER_LIMIT) return ERR_MEM;
    auto *bigger = static_cast<uint8_t *>(qmos_alloc(size_t(p->capacity + grow), 0));
    if (!bigger) return ERR_MEM;
    // The end word isn't copied, so the caller must write one after its record.
    if (used) std::memcpy(bigger, p->buffer, size_t(used));
    qmos_free(p->buffer);
    p->buffer = bigger;
    p->end = bigger + used;
    p->capacity += grow;
    return 0;
}

int path_append_to(qmPath *p, int kind, int count, const qmPathValue *values) {
    // Covers the kind word, the end word and up to 15 eight-byte values; only texts add to it.
    int64_t room = 128;
    for (int i = 0; i < count; i++)
        if (values[i].tag == 2) room += path_text_record_size(int64_t(std::strlen(values[i].s))) - 12;
    if (int err = path_reserve(p, room)) return err;
    // Read after the reserve, which may have moved the buffer.
    uint8_t *at = p->end;
    path_put_int(at, kind);
    at += 4;
    for (int i = 0; i < count; i++) {
        const qmPathValue &v = values[i];
        switch (v.tag) {
        case 1: path_put_double(at, v.d), at += 8; break;
        case 2: {
            const size_t n = std::strlen(v.s);
            std::memcpy(at, v.s, n + 1);
            // the filler is zero, so that equal paths are equal bytes
            const size_t filler = 4 - ((n + 1) % 4);
            std::memset(at + n + 1, 0, filler);
            at += n + 1 + filler;
            break;
        }
        default: path_put_int(at, v.i), at += 4; break;
        }
    }
    p->end = at;
    // Lies beyond end, so it isn't counted as used and the next record overwrites it.
    path_put_int(at, 0);
    return 0;
}

int path_append(const qmidinfo *id, int kind, int count, const qmPathValue *values) {
    qmPath *p = nullptr;
    if (int err = find_path(id, &p)) return err;
    return path_append_to(p, kind, count, values);
}

qmPathStyle *copy_path_style(const qmPathStyle *source) {
    auto *s = static_cast<qmPathStyle *>(qmos_alloc(sizeof(qmPathStyle), 0));
    if (!s) return nullptr;
    *s = *source;
    if (!copy_path_style_dashes(source, s)) {
        qmos_free(s);
        return nullptr;
    }
    return s;
}

int copy_path_style_dashes(const qmPathStyle *source, qmPathStyle *copy) {
    // The byte copy left the source's pointer here; kept, it would be freed twice.
    copy->dashes = nullptr;
    if (!source->dashes || source->dashcount <= 0) return 1;
    const size_t bytes = sizeof(double) * size_t(source->dashcount);
    copy->dashes = static_cast<double *>(qmos_alloc(bytes, 0));
    if (!copy->dashes) {
        // Keeps the count from promising an array that isn't there.
        copy->dashcount = 0;
        return 0;
    }
    std::memcpy(copy->dashes, source->dashes, bytes);
    return 1;
}

void free_path_style_dashes(qmPathStyle *style) {
    if (!style) return;
    qmos_free(style->dashes);
    style->dashes = nullptr;
}

void free_path_style(qmPathStyle *style) {
    if (!style) return;
    free_path_style_dashes(style);
    qmos_free(style);
}

// An automatic path ignores id, which is then not read. Numbers aren't checked for duplicates: the
// node goes to the tail, so find_path keeps returning the older one.
qmPath *path_new(const qmidinfo *id, int automatic, const qmPathStyle *style) {
    auto *p = static_cast<qmPath *>(qmos_alloc(sizeof(qmPath), 1));
    if (!p) return nullptr;
    if (!(p->style = copy_path_style(style))) {
        qmos_free(p);
        return nullptr;
    }
    p->header.type = OBJ_VECTORPATH;
    p->header.id = qmidinfo{automatic ? 0 : id->id, automatic ? static_cast<void *>(p) : nullptr};
    qmPath **at = &path_list;
    while (*at)
        at = &(*at)->next;
    *at = p;
    return p;
}

void path_release(qmVmState *L, qmPath *path) {
    // Walks the links rather than the nodes, so the head needs no case of its own.
    for (qmPath **at = &path_list; *at; at = &(*at)->next)
        if (*at == path) {
            *at = path->next;
            break;
        }
    qmos_free(path->buffer);
    free_path_style(path->style);
    free_object_data(L, path->header.data);
    qmos_free(path);
}

int paths_shutdown(qmVmState *L) {
    // Ends because path_release moves path_list on each time.
    while (path_list)
        path_release(L, path_list);
    qmos_free(vector_settings.dashes);
    vector_settings.dashes = nullptr;
    vector_settings.dashcount = 0;
    free_vector_fonts();
    return 0;
}

int64_t path_record_size(const uint8_t *p, int64_t left) {
    if (left < 4) return 0;
    int64_t size = 0;
    switch (path_get_int(p)) {
    case PATH_END:
    case PATH_NEWSUBPATH:
    case PATH_CLOSEPATH: size = 4; break;
    case PATH_MOVETO:
    case PATH_LINETO: size = 24; break;
    case PATH_CURVETO:
    case PATH_ARC: size = 56; break;
    case PATH_BOX: size = 52; break;
    case PATH_TEXT: {
        // Without this, left - 12 could go negative and become a huge search length.
        if (left < 12) return 0;
        const void *nul = std::memchr(p + 12, 0, size_t(left - 12));
        if (!nul) return 0;
        size = path_text_record_size(static_cast<const uint8_t *>(nul) - (p + 12));
        break;
    }
    default: return 0;
    }
    // A text's NUL may lie within the bytes while its filler runs past them; that counts as cut
    // off.
    return size <= left ? size : 0;
}

// Stops at the first end word and ignores what follows it. Each step is at least 4 bytes, so the
// walk ends; a size of 0 gives 0.
int path_buffer_valid(const uint8_t *bytes, int64_t size) {
    int64_t at = 0;
    while (at < size) {
        const int64_t n = path_record_size(bytes + at, size - at);
        if (!n) return 0;
        if (path_get_int(bytes + at) == PATH_END) return 1;
        at += n;
    }
    return 0;
}
