// Shared by the fuzzers of the picture loaders: whether the header of a picture promises more pixels
// than a fuzz run can fill in time (pictures up to the player's maximum size are valid, but one of
// 2^28 pixels takes seconds to clear under the sanitizers, so such inputs are skipped, not reported);
// the fuzzed bytes as a virtual file that a load command opens by name; a number field of the option
// table on the top of the stack.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/api.h"

#include "media/image/image_codec.h"
#include "runtime/streams.h"

namespace fuzz {

inline bool picture_too_large(const uint8_t *data, size_t size) {
    qmMemoryName name;
    if (!make_memory_name(&name, data, uint32_t(size))) return true;
    bool large = false;
    if (qmStream *s = open_stream(name.text, STREAM_READ, nullptr)) {
        int format = -1, w = 0, h = 0, depth = 0, alpha = 0, transparent = 0, orientation = 0;
        if (image_probe_header(s, &format, &w, &h, &depth, &alpha, &transparent, &orientation) == 0)
            large = std::abs(int64_t(w)) * std::abs(int64_t(h)) > (int64_t(1) << 22);
        close_stream(s);
    }
    release_memory_name(&name);
    return large;
}

// The bytes as the virtual file of that name while the object lives.
struct VirtualPictureFile {
    std::vector<unsigned char> bytes;
    qmVirtualFile file = {};
    VirtualPictureFile(const uint8_t *data, size_t size, const char *name) : bytes(data, data + size) {
        file.record_ref = 1;
        file.data = bytes.data();
        file.capacity = file.size = int64_t(bytes.size());
        file.name = name;
        virtual_file_add(&file);
    }
    ~VirtualPictureFile() { virtual_file_remove(&file); }
    VirtualPictureFile(const VirtualPictureFile &) = delete;
    VirtualPictureFile &operator=(const VirtualPictureFile &) = delete;
};

inline void put_option(qmVmState *L, const char *key, double v) {
    vm_push_string(L, key);
    vm_push_number(L, v);
    vm_set_field(L, -3);
}

} // namespace fuzz
