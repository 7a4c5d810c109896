// The FILE object list, its lookup and freeing, and the binary value reader shared with the applet
// loader and the table images.
#include "libs/dos/files.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "charset/encoding.h"
#include "engine/api.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "libs/dos/dos_internal.h"
#include "libs/string/strfuncs.h"
#include "os/qmos.h"
#include "os/qmos_locale.h"
#include "runtime/errors.h"
#include "runtime/services.h"

qmFile *file_list = nullptr;

namespace {

// Later writes through a handle open for writing must reach the file that has the name: a whole-file
// writer writes such a file in place rather than give the name a new file.
int held_for_writing(unsigned long long device, unsigned long long inode) {
    for (const qmFile *f = file_list; f; f = f->next)
        if (f->open_mode != MODE_READ && stream_on_file(f->stream, device, inode)) return 1;
    return 0;
}

} // namespace

int register_file_list() {
    qmos_held_for_writing_hook = held_for_writing;
    return register_object_list(&file_list);
}

int find_file(const qmidinfo *reference, qmFile **out) {
    *out = nullptr;
    for (qmFile *f = file_list; f; f = f->next) {
        if (f->header.id.id == reference->id && f->header.id.handle == reference->handle) {
            vm_hold_object(f);
            *out = f;
            return 0;
        }
    }
    if (reference->handle) return ERR_FINDARRAY;
    set_error_number(reference->id);
    return ERR_FINDFILE;
}

int close_file_object(qmVmState *L, qmFile *file) {
    if (int rc = vm_release_object(file)) return rc;
    for (qmFile **at = &file_list; *at; at = &(*at)->next) {
        if (*at == file) {
            *at = file->next;
            break;
        }
    }
    // the last buffered bytes of a written file reach it only now
    const int closed = close_written_stream(file->stream);
    const int result = file->stream_mode == STREAM_READ ? 0 : closed;
    free_object_data(L, file->header.data);
    qmos_free(file);
    return result;
}

void free_all_files(qmVmState *L) {
    while (qmFile *file = file_list) {
        // nobody is left to hear of a written file's lost bytes but the user
        char name[QMOS_NAME_SIZE] = "";
        if (file->stream->file) copy_string_bounded(name, sizeof name, file->stream->file->name);
        if (close_file_object(L, file) && *name) {
            char text[ERROR_TEXT_SIZE];
            get_error_text(ERR_WRITE, text, sizeof text);
            std::fprintf(stderr, "QuillmerePlayer: %s: %s\n", name, text);
        }
    }
}

int64_t dos_read(qmStream *stream, void *buffer, int64_t n) {
    return dos_settings.io_mode ? read_stream_raw(stream, buffer, n) : read_stream(stream, buffer, n);
}

int64_t dos_write(qmStream *stream, const void *data, int64_t n) {
    return dos_settings.io_mode ? write_stream_raw(stream, data, n) : write_stream(stream, data, n);
}

int read_value(qmStream *stream, void *destination, int raw, int length, int flags,
               const unsigned char **cursor) {
    unsigned char bytes[8];
    if (length < 1 || length > 8) return ERR_READ;
    if (stream) {
        if (dos_read(stream, bytes, length) != length) return ERR_READ;
    } else {
        std::memcpy(bytes, *cursor, size_t(length));
        *cursor += length;
    }
    // the host is little-endian: big-endian data is reversed
    if (!raw && !(flags & IO_LITTLEENDIAN))
        for (int i = 0; i < length / 2; i++)
            std::swap(bytes[i], bytes[length - 1 - i]);
    std::memcpy(destination, bytes, size_t(length));
    return 0;
}

int dos_io_encoding() {
    return string_default_encoding();
}
