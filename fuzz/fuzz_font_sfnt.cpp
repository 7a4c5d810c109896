// Fuzzes the font list's readers on a memory stream: the first byte chooses how the rest is walked (0 a
// ".ttf" face, 1 a ".ttc" collection, 2 a ".dfont" file, 3 an Amiga ".font" contents file). Every face
// found has its names read within their buffers (within one budget of records for the file, as the
// scan reads them), and each collection member is copied out into a file.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "os/qmos.h"
#include "os/qmos_locale.h"
#include "runtime/streams.h"
#include "text/fonts/font_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 1 << 20) return 0;
    static const char *const names[] = {"fuzz.ttf", "fuzz.ttc", "fuzz.dfont", "fuzz.font"};
    const char *file_name = names[data[0] % 4];
    qmMemoryName memory;
    if (!make_memory_name(&memory, data + 1, uint32_t(size - 1))) return 0;
    qmStream *s = open_stream(memory.text, STREAM_READ, nullptr);
    if (!s) std::abort();
    if (data[0] % 4 == 3) {
        std::vector<uint8_t> sizes;
        int bitmap = 0;
        if (amiga_contents_sizes(s, sizes, &bitmap) && sizes.size() > 256) std::abort();
    } else {
        static std::string copy_name;
        if (copy_name.empty()) {
            char temp[1024];
            if (!qmos_temp_file_name(temp, sizeof temp)) std::abort();
            copy_name = temp;
        }
        int64_t budget = SFNT_RECORDS_PER_FILE; // the file's, as the scan gives it
        for (const qmFontFace &face : font_file_faces(s, file_name)) {
            if (face.base < 0 || face.base > int64_t(size)) std::abort();
            char family[512], style[16];
            if (sfnt_read_names(s, family, sizeof family, style, sizeof style, face.base,
                                face.collection ? 0 : face.base, &budget) &&
                (strnlen(family, sizeof family) == sizeof family ||
                 strnlen(style, sizeof style) == sizeof style))
                std::abort();
            if (!face.collection) continue;
            if (qmStream *target = open_stream(copy_name.c_str(), STREAM_WRITE, nullptr)) {
                sfnt_copy_member(s, face.base, target);
                close_stream(target);
            }
        }
        qmos_delete_file(copy_name.c_str());
    }
    close_stream(s);
    release_memory_name(&memory);
    return 0;
}
