// Packing, plug-in and module chunks and linked executables for the applet builder, and its file
// helpers. Packing calls zlib directly, so that the player's own unpacker is tested against data it did
// not write.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <sys/stat.h>
#include <zlib.h>

#include "native/maskapi.h"
#include "qmapplet/qmapplet.h"
#include "qmasm/qmasm.h"
#include "startup/container.h"
#include "startup/marker.h"
#include "startup/packed.h"

namespace qmapplet {

std::string pack(std::string_view magic, std::string_view data) {
    std::string out(magic.substr(0, 4));
    out.resize(PACKED_HEADER_SIZE, '\0');
    uLongf size = compressBound(uLong(data.size()));
    std::string z(size, '\0');
    if (compress2(reinterpret_cast<Bytef *>(z.data()), &size, reinterpret_cast<const Bytef *>(data.data()),
                  uLong(data.size()), Z_DEFAULT_COMPRESSION) != Z_OK)
        return {};
    z.resize(size);
    return out + z;
}

namespace {

// The layout of the plug-in and the module chunks: the magic, the flags, the entries and an empty name.
std::string file_chunk(const char *magic, const std::vector<Plugin> &entries, bool packed) {
    std::string o(magic, 4);
    auto u32 = [&](uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8)
            o.push_back(char(v >> shift));
    };
    u32(packed ? 1 : 0);
    for (const Plugin &p : entries) {
        const std::string data = packed ? pack(PACKED_MAGIC_PLUGIN, p.data) : p.data;
        o += p.name;
        o.push_back('\0');
        u32(uint32_t(data.size()));
        o += data;
    }
    o.push_back('\0');
    return o;
}

} // namespace

std::string plugin_chunk(const std::vector<Plugin> &plugins, bool packed) {
    return file_chunk(PLUGIN_CHUNK_MAGIC, plugins, packed);
}

std::string module_chunk(const std::vector<Plugin> &modules) {
    return file_chunk(MODULE_CHUNK_MAGIC, modules, false);
}

bool link(std::string_view player, std::string_view appended, std::string *out, std::string *error) {
    std::string image(player);
    const int64_t at = link_marker_find(reinterpret_cast<const unsigned char *>(image.data()), image.size());
    if (at < 0) {
        *error = at == -1 ? "the program has no unpatched link marker (is it the player, and not linked yet?)"
                          : "the program holds the link marker more than once";
        return false;
    }
    if (image.size() > 0xFFFFFFF0u) {
        *error = "the program is too large to link";
        return false;
    }
    link_marker_patch(reinterpret_cast<unsigned char *>(image.data()), size_t(at), uint32_t(image.size()));
    *out = image;
    out->append(appended);
    return true;
}

bool link_program(const std::string &player, const std::vector<Plugin> &plugins, bool pack_plugins,
                  std::string_view applet, std::string *out, std::string *error, std::string *warning) {
    namespace fs = std::filesystem;
    std::string image;
    if (!read_file(player, &image)) {
        *error = "cannot read " + player;
        return false;
    }
    // the player opens its modules from its folder or ../lib/quillmere beside it, where its folder is
    // that of its real file (a symlink to it lies elsewhere); the linked program carries them, so that
    // it runs alone from any folder
    std::error_code real_ec;
    fs::path real = fs::canonical(player, real_ec);
    if (real_ec) real = fs::absolute(player);
    const fs::path dir = real.parent_path();
    std::vector<Plugin> modules;
    for (const char *name : {MASK_MODULE_NAME}) {
        Plugin m{name, {}};
        std::error_code ec;
        for (const fs::path &from : {dir / name, dir / "../lib/quillmere" / name})
            if (fs::is_regular_file(from, ec)) {
                if (!read_file(from.string(), &m.data)) {
                    *error = "cannot read " + from.string();
                    return false;
                }
                break;
            }
        if (m.data.empty())
            *warning += std::string(warning->empty() ? "" : "; ") + "no " + name + " beside " +
                        real.string() +
                        " or in its ../lib/quillmere: the linked program draws shapes only where the " +
                        "module is installed";
        else
            modules.push_back(std::move(m));
    }
    std::string appended;
    if (!plugins.empty()) appended += plugin_chunk(plugins, pack_plugins);
    if (!modules.empty()) appended += module_chunk(modules);
    appended += applet;
    if (link(image, appended, out, error)) return true;
    *error = player + ": " + *error;
    return false;
}

std::string assemble(std::string_view text, std::string *error) {
    return qmasm::assemble(text, error);
}

namespace {

void collect_sources(const qmasm::Function &f, const std::string &inherited, std::vector<std::string> *out) {
    const std::string &source = f.source ? *f.source : inherited;
    if (!source.empty() && std::find(out->begin(), out->end(), source) == out->end()) out->push_back(source);
    for (const qmasm::Function &p : f.protos)
        collect_sources(p, source, out);
}

} // namespace

std::vector<Include> source_includes(std::string_view code) {
    qmasm::Function main;
    std::string error;
    std::vector<Include> out;
    if (!qmasm::from_chunk(code, &main, &error)) return out;
    std::vector<std::string> sources;
    collect_sources(main, {}, &sources);
    for (const std::string &s : sources) {
        // the error report matches the record's including name against the function's source name,
        // and shows the file name; the line maps to itself (line - first + offset + 1)
        Include inc;
        inc.tag = CHUNK_INCLUDES_NAMED;
        inc.first = 1;
        inc.last = INT32_MAX;
        inc.offset = 0;
        inc.file = s[0] == '@' || s[0] == '=' ? s.substr(1) : s;
        inc.including = s;
        out.push_back(inc);
    }
    return out;
}

bool read_file(const std::string &path, std::string *out) {
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    out->clear();
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out->append(buf, n);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

bool write_file(const std::string &path, std::string_view data, unsigned mode) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    return std::fclose(f) == 0 && ok && chmod(path.c_str(), mode_t(mode)) == 0;
}

} // namespace qmapplet
