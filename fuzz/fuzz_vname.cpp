// Fuzz target for virtual file names: arbitrary bytes as a name through splitting (with every output
// buffer too small and large enough, and into strings), rebuilding, the name shown in messages, linked-file
// redirection and opening as memory data. No OS file is ever opened here: the loader chain keeps the built-in
// reader out.
#include <cstdint>
#include <cstring>
#include <string>

#include "runtime/streams.h"

namespace {

struct Fixture {
    qmVirtualFile file{};
    qmMemoryName descriptor{};
    qmLinkedFile linked{}, font{};
    unsigned char data[16] = "virtual content";

    Fixture() {
        file.string_ref = -1;
        file.record_ref = 3;
        file.data = data;
        file.capacity = file.size = 15;
        file.name = "v.txt";
        virtual_file_add(&file);
        make_memory_name(&descriptor, data, sizeof data);
        std::strcpy(linked.name, "gfx/Logo.png");
        linked.offset = 10;
        linked.size = 20;
        std::strcpy(font.name, "::font:Topaz");
        set_linked_files(&linked, &font, 4000, "/apps/game.qma");
    }
};

[[noreturn]] void fail() {
    __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    static Fixture fixture;
    const std::string text(reinterpret_cast<const char *>(bytes), size);
    const char *name = text.c_str();

    unsigned offset = 0, length = 0;
    char embedded[VIRTUAL_NAME_SIZE], path[VIRTUAL_NAME_SIZE], extension[VIRTUAL_NAME_SIZE];
    qmVirtualFile *file = nullptr;
    for (int room : {0, 1, 2, 8, VIRTUAL_NAME_SIZE})
        parse_chunk_name(name, &offset, &length, embedded, room, path, room, extension, room, &file);
    parse_chunk_name(name, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr);
    const int whole = parse_chunk_name(name, &offset, &length, embedded, sizeof embedded, path, sizeof path,
                                       extension, sizeof extension, &file);
    if (whole && file && file != &fixture.file) fail();
    // Split into strings, a name splits as it does into buffers that hold its parts.
    std::string whole_embedded, whole_path;
    unsigned split_offset = 0, split_length = 0;
    qmVirtualFile *split_file = nullptr;
    const int split =
        split_chunk_name(name, &split_offset, &split_length, &whole_embedded, &whole_path, &split_file);
    if (whole && (!split || split_offset != offset || split_length != length || whole_embedded != embedded ||
                  whole_path != path || split_file != file))
        fail();

    // A region's parts rebuild a name that splits into the same parts.
    if (whole && !file && offset <= 0x7FFFFFFFu && !std::strchr(embedded, '?')) {
        char again[VIRTUAL_NAME_SIZE * 3];
        if (!make_chunk_name(embedded, again, sizeof again, int(offset), length, 0, path)) fail();
        unsigned o2, l2;
        char e2[VIRTUAL_NAME_SIZE], p2[VIRTUAL_NAME_SIZE];
        if (!parse_chunk_name(again, &o2, &l2, e2, sizeof e2, p2, sizeof p2, nullptr, 0, nullptr)) fail();
        if (o2 != offset || l2 != length || std::strcmp(e2, embedded) || std::strcmp(p2, path)) fail();
    }

    char shown[64];
    for (int room : {1, 4, int(sizeof shown)})
        virtual_name_shown(name, shown, room);
    int as_font = 0;
    redirect_linked_file(nullptr, name, 0, &as_font);
    redirect_linked_file(nullptr, name, 1, &as_font);

    // Only the registered descriptor itself opens as memory; bytes that merely look like one never do.
    for (int mode :
         {int(STREAM_READ), STREAM_READ | STREAM_ADAPTERS, int(STREAM_WRITE), int(STREAM_READWRITE)}) {
        qmStream *s = open_stream(name, mode, "plugin");
        if (!s) continue;
        if (is_memory_name(name) || !s->memory ||
            (mode != STREAM_READ && mode != (STREAM_READ | STREAM_ADAPTERS)))
            fail();
        char buf[32];
        read_stream(s, buf, sizeof buf);
        seek_stream(s, -4, STREAM_SEEK_END);
        read_stream_be32(s);
        close_stream(s);
    }
    return 0;
}
