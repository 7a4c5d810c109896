// Icons and GetAttribute: reading a container of the sizes 16 to 256 through the icon loader chain
// beside libpng's own read of the same file, and GetAttribute(BRUSH) with 10,000 brushes in the list.
#include <benchmark/benchmark.h>

#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine/api.h"
#include "engine/vm.h"
#include "libs/brush/brush_commands.h"
#include "libs/graphics/graphics.h"
#include "media/image/image_codec.h"
#include "objects/brush.h"
#include "objects/icon/icon.h"
#include "os/qmos.h"
#include "runtime/attributes.h"

namespace {

// A container with entries 16, 24, 32, 48, 64, 96, 128 and 256 (the largest with a selected image).
const std::string &container_file() {
    // Doubles as the "already built" mark: a path that is not empty means the file exists, so both
    // benchmarks read the same one.
    static std::string path;
    if (!path.empty()) return path;
    char tmpl[] = "/tmp/qm-bench-icon-XXXXXX.png";
    // The 4 is the length of ".png", which mkstemps leaves alone while it replaces the six X in
    // place. It also creates the file; the descriptor is closed at once because the container is
    // saved by path.
    const int fd = mkstemps(tmpl, 4);
    close(fd);
    path = tmpl;
    // Done before the save, and so before the first load as well, since both benchmarks get their
    // path from here.
    install_image_codecs();
    qmIconEntry *list = nullptr;
    for (int size : {16, 24, 32, 48, 64, 96, 128, 256}) {
        auto *e = static_cast<qmIconEntry *>(qmos_alloc(sizeof(qmIconEntry), 1));
        e->width = e->height = size;
        e->normal.depth = e->selected.depth = 32;
        e->normal.pen = e->selected.pen = -1;
        for (qmIconPicture *p : {&e->normal, &e->selected}) {
            // The normal picture comes first, so the break skips only the selected one. In all,
            // nine pixel blocks are made: eight normal and one selected.
            if (p == &e->selected && size != 256) break;
            auto *px = static_cast<uint32_t *>(qmos_alloc(size * size * 4, 0));
            // The unsigned product wraps and scatters the bits. Every seventh pixel keeps the
            // product's own alpha and the others are made opaque: i = 1 gives 0xFF3779B1, i = 7
            // gives 0x538453D7 with alpha 0x53.
            for (int i = 0; i < size * size; i++)
                px[i] = uint32_t(i * 2654435761u) | (i % 7 ? 0xFF000000u : 0u);
            p->pixels = px;
        }
        icon_entry_insert(&list, e);
    }
    icon_container_save(list, path.c_str());
    icon_entries_free(list);
    return path;
}

void BM_LoadIconContainer(benchmark::State &state) {
    const std::string &file = container_file();
    for (auto _ : state) {
        // Starts at null in each pass, and the list is freed within the pass, so the time covers
        // both loading and freeing.
        qmIconEntry *entries = nullptr;
        if (icon_file_load("inbuilt", file.c_str(), nullptr, &entries, nullptr, nullptr))
            state.SkipWithError("load");
        icon_entries_free(entries);
    }
}
BENCHMARK(BM_LoadIconContainer)->Unit(benchmark::kMicrosecond);

// libpng alone: the same file decoded to RGBA rows.
void BM_LibpngReadSameFile(benchmark::State &state) {
    const std::string &file = container_file();
    std::vector<uint8_t> rows;
    for (auto _ : state) {
        FILE *f = std::fopen(file.c_str(), "rb");
        png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        // libpng reports an error by jumping back here, so this branch has to release the read
        // structs and the file itself.
        if (setjmp(png_jmpbuf(png))) {
            png_destroy_read_struct(&png, &info, nullptr);
            std::fclose(f);
            state.SkipWithError("png");
            break;
        }
        png_init_io(png, f);
        png_read_info(png, info);
        const png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
        // No conversions are requested, so four bytes per pixel hold only while the file is 8-bit
        // RGBA. A 256 x 256 image takes 262144 bytes. The buffer lives outside the loop and is
        // allocated once.
        rows.resize(size_t(w) * h * 4);
        std::vector<png_bytep> ptrs(h);
        for (png_uint_32 y = 0; y < h; y++)
            ptrs[y] = rows.data() + size_t(y) * w * 4;
        png_read_image(png, ptrs.data());
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(f);
        benchmark::DoNotOptimize(rows.data());
    }
}
BENCHMARK(BM_LibpngReadSameFile)->Unit(benchmark::kMicrosecond);

// GetAttribute(BRUSH, id, ATTRWIDTH) on the last of 10,000 brushes and on the first.
void BM_GetAttributeBrush(benchmark::State &state) {
    // The library may call this function several times per argument. The static state keeps the
    // 10,000 brushes from being created again each time.
    static qmVmState *L = nullptr;
    if (!L) {
        L = vm_open();
        runtime_attrs.quiet = 1;
        vm_push_copy(L, VM_GLOBALS_INDEX);
        open_brush_library(L);
        open_graphics_library(L);
        // Drops the copy of the globals and whatever the two open calls left on the stack.
        vm_set_top(L, 0);
        for (int id = 1; id <= 10000; id++) {
            qmidinfo i = {id, nullptr};
            qmBrushCreate c = {};
            c.width = c.height = 4;
            c.transparent_colour = BRUSH_NOCOLOR;
            qmBrush *b = nullptr;
            create_brush(&i, &c, &b);
        }
    }
    const int id = int(state.range(0));
    vm_push_string(L, "getattribute");
    vm_get_field(L, VM_GLOBALS_INDEX);
    // The function is looked up once and stays at this index, so the loop times the call and not
    // the search by name.
    const int fn = vm_get_top(L);
    for (auto _ : state) {
        // The call consumes the function and its three arguments, so each pass works on a fresh
        // copy.
        vm_push_copy(L, fn);
        vm_push_number(L, OBJ_BRUSH);
        vm_push_number(L, id);
        vm_push_number(L, 0);
        vm_protected_call(L, 3, 1, 0);
        benchmark::DoNotOptimize(vm_to_number(L, -1));
        // Removes the result, so the stack does not grow with the number of iterations.
        vm_set_top(L, fn);
    }
    vm_set_top(L, 0);
}
BENCHMARK(BM_GetAttributeBrush)->Arg(1)->Arg(10000);

} // namespace
