// Virtual string files and region names. A record undefined while streams read it is unlinked at once
// (its name stops working) but lives, with its data, until the last stream lets go.
#include "libs/dos/virtual_files.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errcodes.h"
#include "os/qmos.h"

qmVirtualFile *define_virtual_file(qmVmState *L, const char *name, int writable, const void *data,
                                   int64_t length, int string_index, char *out) {
    const size_t name_size = std::strlen(name) + 1;
    auto *record = static_cast<qmVirtualFile *>(qmos_alloc(int(sizeof(qmVirtualFile) + name_size), 1));
    if (!record) return nullptr;
    char *stored = reinterpret_cast<char *>(record + 1);
    std::memcpy(stored, name, name_size);
    record->name = stored;
    record->string_ref = -1;
    record->record_ref = -1;
    if (writable) {
        const int64_t capacity = length > 0 ? length : 65536;
        record->data = static_cast<unsigned char *>(std::malloc(size_t(capacity)));
        if (!record->data) {
            qmos_free(record);
            return nullptr;
        }
        if (length > 0) std::memcpy(record->data, data, size_t(length));
        record->writable = 1;
        record->capacity = capacity;
        record->size = length;
    } else {
        vm_push_copy(L, string_index);
        record->string_ref = ref_create(L, VM_REGISTRY_INDEX);
        record->data = static_cast<unsigned char *>(const_cast<void *>(data));
        record->capacity = record->size = length;
    }
    vm_push_pointer(L, record);
    record->record_ref = ref_create(L, VM_REGISTRY_INDEX);
    virtual_file_add(record);
    if (!make_chunk_name(name, out, VIRTUAL_NAME_SIZE, -1, 0, record->record_ref, "unused")) return nullptr;
    return record;
}

void free_virtual_file(qmVmState *L, qmVirtualFile *record) {
    virtual_file_remove(record);
    if (record->record_ref != -1) ref_release(L, VM_REGISTRY_INDEX, record->record_ref);
    record->record_ref = -1;
    if (record->users > 0) {
        // streams still read it: keep a copy of a script string whose reference goes now
        if (!record->writable) {
            void *copy = std::malloc(record->size > 0 ? size_t(record->size) : 1);
            if (copy && record->size > 0) std::memcpy(copy, record->data, size_t(record->size));
            if (!copy) record->size = 0; // readers then see an empty file, never freed bytes
            record->data = static_cast<unsigned char *>(copy);
            record->capacity = record->size;
        }
        if (record->string_ref != -1) ref_release(L, VM_REGISTRY_INDEX, record->string_ref);
        record->string_ref = -1;
        record->detached = 1;
        return;
    }
    if (record->writable) qmos_free(record->data);
    if (record->string_ref != -1) ref_release(L, VM_REGISTRY_INDEX, record->string_ref);
    qmos_free(record);
}

void free_all_virtual_files(qmVmState *L) {
    while (qmVirtualFile *f = virtual_file_list())
        free_virtual_file(L, f);
}

int define_region(const char *file, int offset, int size, const char *embedded, char *out, int out_size) {
    if (size == 0 || !*file) return ERR_WRONGUSAGE;
    // a negative offset or size would name bytes outside the file
    if (offset < 0 || size < 0) return ERR_WRONGUSAGE;
    unsigned start = unsigned(offset);
    const char *path = file;
    std::string chunk_path;
    if (is_chunk_name(file)) {
        unsigned chunk_offset = 0, chunk_size = 0;
        if (!split_chunk_name(file, &chunk_offset, &chunk_size, nullptr, &chunk_path, nullptr))
            return ERR_MEM;
        if (uint64_t(unsigned(offset)) + unsigned(size) > chunk_size) return ERR_WRONGUSAGE;
        start = chunk_offset + unsigned(offset);
        path = chunk_path.c_str();
    }
    if (start > unsigned(INT32_MAX)) return ERR_WRONGUSAGE; // beyond what a region name can hold
    if (!make_chunk_name(embedded, out, out_size, int(start), unsigned(size), 0, path)) return ERR_MEM;
    return 0;
}
