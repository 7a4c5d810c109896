// Fuzzes fonts linked into an applet: the input is the linked chunk (its header, then the font), put in
// a container file behind a few other bytes and opened by its virtual name with both engines, as a
// bitmap font (a contents file whose entries may point anywhere in the container) or as a TrueType or
// system font. Whatever opens is measured and closed. The same bytes also go through UTF-8 to code
// points.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "charset/encoding.h"
#include "os/qmos.h"
#include "os/qmos_locale.h"
#include "runtime/streams.h"
#include "text/fonts/fonts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 20) return 0;
    uint32_t small[64], *points = nullptr;
    int count = 0, allocated = 0;
    const auto *text = reinterpret_cast<const char *>(data);
    if (text_to_codepoints(text, int(size), 1, small, sizeof small, &points, &count, &allocated) == 0) {
        if (count > int(size)) std::abort();
        if (allocated) text_codepoints_free(points);
    }

    static std::string container;
    if (container.empty()) {
        char temp[1024];
        if (!qmos_temp_file_name(temp, sizeof temp)) std::abort();
        container = temp;
    }
    FILE *f = std::fopen(container.c_str(), "wb");
    if (!f) return 0;
    std::fwrite("prefix..", 1, 8, f);
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    char name[VIRTUAL_NAME_SIZE];
    if (make_chunk_name("linked.font", name, sizeof name, 8, unsigned(size), 0, container.c_str())) {
        for (int engine : {FONTENGINE_NATIVE, FONTENGINE_INBUILT}) {
            fontkindinfo *font = nullptr;
            if (font_open(name, 8, engine, 1, 0, 0, 1, &font) == 0) {
                qmTextExtent e;
                font_extent(font, "Fuzz", 4, 0, ENCODING_UTF8, &e);
                font_close(font);
            }
        }
    }
    qmos_delete_file(container.c_str());
    return 0;
}
