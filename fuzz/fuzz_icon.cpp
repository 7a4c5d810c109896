// Fuzz target for icons: the container reader on any words, the tool-type parser on any text, and
// SetIconProperties on any property table. Checks: a container the reader accepts is written and
// read back to the same entries; parsed keys and values stay NUL-terminated within 511 bytes; nothing reads
// past a buffer (the sanitizers). Input: a mode byte (mod 3). Mode 0: a width byte, then big-endian words
// (the height is what the rest holds). Mode 1: the tool-type text. Mode 2: property fields drawn from the
// bytes; under the sanitizers every such input is followed by a leak check, so that a command that
// allocates before a later field is refused (by an error code or a raising reader) fails the input that
// shows it, also when the seeds are replayed as a test.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/api.h"
#include "engine/vm.h"
#include "fuzz_bytes.h"
#include "libs/icon/icon_library.h"
#include "objects/icon/icon.h"
#include "objects/icon/tooltypes.h"
#include "os/qmos.h"
#include "runtime/command.h"

#if defined(__SANITIZE_ADDRESS__)
#define QM_FUZZ_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QM_FUZZ_LEAK_CHECK 1
#endif
#endif
#ifdef QM_FUZZ_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace {

void container(const uint8_t *data, size_t size) {
    if (size < 1) return;
    const int width = data[0] + 1;
    const size_t words = (size - 1) / 4;
    const int height = int(words / size_t(width));
    if (height < 1) return;
    std::vector<uint32_t> v(size_t(width) * size_t(height));
    for (size_t i = 0; i < v.size(); i++) {
        const uint8_t *p = data + 1 + i * 4;
        v[i] = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    }
    qmIconEntry *list = nullptr;
    if (icon_container_decode(v.data(), width, height, &list) != 0) return;
    uint32_t *back = nullptr;
    int w = 0, h = 0;
    if (icon_container_encode(list, &back, &w, &h) == 0) {
        // what was read is written so that it reads back the same
        qmIconEntry *again = nullptr;
        if (h != height || w > width || icon_container_decode(back, w, h, &again) != 0) std::abort();
        const qmIconEntry *a = list, *b = again;
        for (; a && b; a = a->next, b = b->next) {
            const size_t n = size_t(a->width) * size_t(a->height) * 4;
            if (a->width != b->width || a->height != b->height || a->standard != b->standard ||
                !a->selected.pixels != !b->selected.pixels ||
                std::memcmp(a->normal.pixels, b->normal.pixels, n) ||
                (a->selected.pixels && std::memcmp(a->selected.pixels, b->selected.pixels, n)))
                std::abort();
        }
        if (a || b) std::abort();
        icon_entries_free(again);
        qmos_free(back);
    }
    icon_entries_free(list);
}

void tool_type(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    char key[TOOLTYPE_PART_MAX + 1], value[TOOLTYPE_PART_MAX + 1];
    int enabled = 0;
    parse_tool_type(text.c_str(), key, value, &enabled);
    if (std::strlen(key) > size_t(TOOLTYPE_PART_MAX) || std::strlen(value) > size_t(TOOLTYPE_PART_MAX))
        std::abort();
}

void push_any(qmVmState *L, fuzz::Bytes &in, int depth) {
    switch (in.byte() % (depth > 1 ? 3 : 4)) {
    case 0: vm_push_number(L, in.word()); break;
    case 1: {
        std::string s(in.byte() % 40, 'a');
        for (char &c : s)
            c = char(in.byte() % 96 + 32);
        vm_push_string(L, s.c_str());
        break;
    }
    case 2: vm_push_boolean(L, in.byte() & 1); break;
    default: {
        vm_new_table(L);
        const char *keys[] = {"key", "value", "enabled"};
        for (int i = in.byte() % 5; i > 0; i--) {
            if (in.byte() & 1)
                vm_push_string(L, keys[in.byte() % 3]);
            else
                vm_push_number(L, in.byte() % 4);
            push_any(L, in, depth + 1);
            vm_set_field(L, -3);
        }
    }
    }
}

void properties(const uint8_t *data, size_t size) {
    qmVmState *L = vm_open();
    vm_push_copy(L, VM_GLOBALS_INDEX);
    open_icon_library(L);
    vm_set_top(L, 0);
    auto *icon = static_cast<qmIcon *>(qmos_alloc(sizeof(qmIcon), 1));
    icon->header.type = OBJ_ICON;
    icon->header.id = {1, nullptr};
    icon_list = icon;
    fuzz::Bytes in{data, size};
    const char *keys[] = {"type",        "viewmode",  "viewall",     "iconx",        "icony",
                          "drawerx",     "drawery",   "drawerwidth", "drawerheight", "stacksize",
                          "defaulttool", "tooltypes", "rawtooltypes"};
    if (push_registered_command(L, "seticonproperties")) {
        vm_push_number(L, 1);
        vm_new_table(L);
        for (int i = int(size % 16); i > 0; i--) {
            vm_push_string(L, keys[in.byte() % 13]);
            push_any(L, in, 0);
            vm_set_field(L, -3);
        }
        vm_protected_call(L, 2, 0, 0);
        vm_set_top(L, 0);
    }
    for (char **t = icon->props.tooltypes; t && *t; t++)
        if (std::strlen(*t) > 1023) std::abort();
    icon_shutdown(L);
    vm_close(L);
    free_library_records();
#ifdef QM_FUZZ_LEAK_CHECK
    // everything the command made is freed or owned by the icon, which went with the shutdown
    if (__lsan_do_recoverable_leak_check()) std::abort();
#endif
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    switch (data[0] % 3) {
    case 0: container(data + 1, size - 1); break;
    case 1: tool_type(data + 1, size - 1); break;
    default: properties(data + 1, size - 1); break;
    }
    return 0;
}
