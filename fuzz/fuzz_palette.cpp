// Fuzz target for palettes. The first byte picks the road:
// - 0 (and any other even value): LoadPalette of the remaining bytes in a virtual file (palette files,
//   ILBM with chunks in any order, GIF, PNG or anything); a palette that loads has a depth of 1 to 8,
//   a transparent pen inside it and colours without a top byte, and its file reads back the same.
// - odd: CreatePalette with a colour table and options made of the bytes, then SetCycleTable on it
//   with a table of ranges made of the rest; both either fail with a code or leave a sound palette.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/api.h"
#include "fuzz_image_util.h"
#include "fuzz_util.h"
#include "libs/palette/palette_commands.h"
#include "libs/palette/palette_lib.h"
#include "media/image/image_codec.h"
#include "objects/palette.h"
#include "runtime/attributes.h"
#include "runtime/command.h"
#include "runtime/objects.h"
#include "runtime/streams.h"

namespace {

struct Input {
    const uint8_t *data;
    size_t size;
    uint8_t road;
};

qmPalette *palette_one() {
    const qmidinfo id = {1, nullptr};
    qmPalette *p = nullptr;
    return find_palette(&id, &p) == 0 ? p : nullptr;
}

void check_sound(const qmPalette *p) {
    if (p->depth < 1 || p->depth > 8) std::abort();
    if (p->transparent_pen != -1 && (p->transparent_pen < 0 || p->transparent_pen >= (1 << p->depth)))
        std::abort();
    if (p->cycle_count < 0 || (p->cycle_count > 0) != (p->cycle_ranges != nullptr)) std::abort();
}

int load(qmVmState *L, const std::vector<unsigned char> &bytes, const char *name) {
    std::vector<unsigned char> copy(bytes);
    qmVirtualFile file = {};
    file.record_ref = 1;
    file.data = copy.data();
    file.capacity = file.size = int64_t(copy.size());
    file.name = name;
    virtual_file_add(&file);
    vm_set_top(L, 0);
    vm_push_string(L, "loadpalette");
    vm_get_field(L, VM_GLOBALS_INDEX);
    vm_push_number(L, 1);
    vm_push_string(L, ":::chunkS1:0*f.pal");
    const int rc = vm_protected_call(L, 2, 0, 0);
    vm_set_top(L, 0);
    virtual_file_remove(&file);
    return rc;
}

void load_road(qmVmState *L, const Input &in) {
    const int rc = load(L, std::vector<unsigned char>(in.data, in.data + in.size), "f.pal");
    qmPalette *p = palette_one();
    if ((rc == 0) != (p != nullptr)) std::abort();
    if (!p) return;
    check_sound(p);
    for (int i = 0; i < 256; i++)
        if (p->colours[i] >> 24) std::abort();
    // what SavePalette writes reads back the same
    const qmPalette before = *p;
    std::vector<qmCycleRange> ranges(p->cycle_ranges, p->cycle_ranges + p->cycle_count);
    if (load(L, palette_file_bytes(p), "f.pal")) std::abort();
    p = palette_one();
    if (!p || p->depth != before.depth || p->transparent_pen != before.transparent_pen ||
        std::memcmp(p->colours, before.colours, sizeof(uint32_t) << before.depth) != 0 ||
        p->cycle_count != int(ranges.size()) ||
        (p->cycle_count && std::memcmp(p->cycle_ranges, ranges.data(), ranges.size() * sizeof ranges[0])))
        std::abort();
}

// A table of numbers (or, for some bytes, strings and tables) made of the bytes.
size_t push_colours(qmVmState *L, const uint8_t *d, size_t n) {
    vm_new_table(L);
    size_t used = 0, i = 0;
    while (used + 3 <= n && i < 300) {
        const uint8_t kind = d[used];
        if (kind == 0xFF)
            vm_push_string(L, "x");
        else if (kind == 0xFE)
            vm_new_table(L);
        else
            vm_push_number(
                L, double(uint32_t(d[used] << 16 | d[used + 1] << 8 | d[used + 2]) | (kind & 0x80u) << 24));
        vm_direct_set_index(L, -2, int(i++));
        used += 3;
    }
    return used;
}

void put(qmVmState *L, const char *key, double v) {
    vm_push_string(L, key);
    vm_push_number(L, v);
    vm_set_field(L, -3);
}

// Ranges of {low, high, rate, active, reverse} from groups of five bytes; a 0xEE byte puts a number
// where a table should be.
void push_ranges(qmVmState *L, const uint8_t *d, size_t n) {
    vm_new_table(L);
    for (size_t i = 0; i + 5 <= n && i / 5 < 200; i += 5) {
        if (d[i] == 0xEE) {
            vm_push_number(L, 1);
        } else {
            vm_new_table(L);
            put(L, "low", int(d[i]) - 8);
            put(L, "high", d[i + 1]);
            put(L, "rate", d[i + 2] << 8 | d[i + 3]);
            put(L, "active", d[i + 4] & 1);
            put(L, "reverse", d[i + 4] >> 1 & 1);
        }
        vm_direct_set_index(L, -2, int(i / 5));
    }
}

void create_road(qmVmState *L, const Input &in) {
    if (in.size < 4) return;
    const uint8_t *d = in.data;
    const size_t half = d[0] % (in.size - 3) + 3;
    vm_set_top(L, 0);
    vm_push_string(L, "createpalette");
    vm_get_field(L, VM_GLOBALS_INDEX);
    vm_push_number(L, 1);
    push_colours(L, d + 3, half - 3);
    vm_new_table(L);
    put(L, "depth", d[1] % 10);
    put(L, "transparentpen", int(d[2]) - 1);
    if (d[1] & 0x80) {
        vm_push_string(L, "cycle");
        push_ranges(L, d + half, in.size - half);
        vm_set_field(L, -3);
    }
    int rc = vm_protected_call(L, 3, 0, 0);
    vm_set_top(L, 0);
    qmPalette *p = palette_one();
    if ((rc == 0) != (p != nullptr)) std::abort();
    if (!p) return;
    check_sound(p);
    const int count = p->cycle_count;
    vm_push_string(L, "setcycletable");
    vm_get_field(L, VM_GLOBALS_INDEX);
    push_ranges(L, d + half, in.size - half);
    vm_new_table(L);
    put(L, "type", OBJ_PALETTE);
    put(L, "id", 1);
    rc = vm_protected_call(L, 2, 0, 0);
    vm_set_top(L, 0);
    check_sound(p);
    if (rc && p->cycle_count != count) std::abort(); // a failing command changes nothing
    for (int i = 0; i < p->cycle_count; i++)
        if (p->cycle_ranges[i].low >= (1 << p->depth) || p->cycle_ranges[i].high >= (1 << p->depth))
            std::abort();
}

void check(qmVmState *L, void *d) {
    const Input &in = *static_cast<Input *>(d);
    if (open_palette_library(L)) std::abort();
    if (in.road & 1)
        create_road(L, in);
    else
        load_road(L, in);
    palettes_free_all(L);
    command_reset();
    object_registry_reset();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = (install_image_codecs(), runtime_attrs.quiet = 1, true);
    (void)ready;
    if (size < 1 || fuzz::picture_too_large(data + 1, size - 1)) return 0;
    Input in{data + 1, size - 1, data[0]};
    return fuzz::run_check(0, check, &in);
}
