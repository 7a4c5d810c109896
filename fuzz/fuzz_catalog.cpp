// Fuzz target for the catalog reader: any bytes as an IFF or text catalog. Opening may refuse them;
// every lookup, in both text encodings, must stay inside the data and hand out a terminated text.
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "charset/encoding.h"
#include "startup/catalogs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    qmCatalog *c = catalog_from_data(data, size);
    if (!c) return 0;
    static const char fallback[] = "default";
    for (int utf8 = 1; utf8 >= 0; utf8--) {
        text_utf8_mode = utf8;
        for (int id : {-1, 0, 1, 2, 3, 7, 95, 402, 1000, 0x7FFFFFFF}) {
            const char *s = catalog_get_string(c, id, fallback);
            if (!s) __builtin_trap();
            (void)std::strlen(s);
        }
        // the ids named by the first entries of an IFF file
        for (size_t i = 0; i + 4 <= size && i < 256; i += 4) {
            const int id = int(uint32_t(data[i]) << 24 | uint32_t(data[i + 1]) << 16 |
                               uint32_t(data[i + 2]) << 8 | data[i + 3]);
            (void)std::strlen(catalog_get_string(c, id, fallback));
        }
    }
    text_utf8_mode = 1;
    catalog_close(c);
    return 0;
}
