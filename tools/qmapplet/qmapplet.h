// The applet builder: applet containers described in memory and written byte for byte as the player
// reads them (plain or packed, with every chunk kind and the icon block), plug-in chunks, and linked
// executables (a copy of the player with the marker patched and the applet appended).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "startup/declared.h"

namespace qmapplet {

// --- declared objects (chunk 2) ---

// A file named by a declaration: the name goes into the applet's data area; data, when not empty, is
// embedded there too.
struct FileRef {
    std::string name;
    std::string data;
    std::string loader, adapter; // icon entries only
};

struct Tag { // of a required plug-in
    std::string name;
    bool is_text = false;
    std::string text;
    double number = 0;
    uint32_t size_hint = 0;
};

struct MenuItem {
    std::string title, id, hotkey;
    int32_t flags = 0;
    std::vector<MenuItem> children;
};

struct IconEntry {
    int kind = 3;      // 3 brush, 44 file
    int32_t flags = 0; // 0x1 selected image present, 0x2 standard, 0x4 load palette
    int32_t brush = 0, selected_brush = 0;
    FileRef file, selected;
};

struct DirEntry {
    std::string name;
    bool is_dir = false;
    std::string data; // a file's bytes, embedded in the data area
    std::vector<DirEntry> children;
};

struct Declared {
    int type = DECLARED_BRUSH;
    int32_t id = 1;
    std::string file_name; // empty: name length 0
    std::string data;      // embedded data: data size not 0
    int32_t transparency = -1;
    uint32_t load_flags = 0;
    int32_t line = 0;
    std::string loader, adapter; // written from version 6
    // The payload of the type; only the one the type reads is written.
    qmDeclaredImage image{};
    qmDeclaredBGPic bgpic{};
    qmDeclaredButton button{};
    qmDisplayConfig display{};
    std::vector<Tag> tags;
    std::vector<MenuItem> menu; // at least one item
    std::vector<IconEntry> icons;
    std::vector<DirEntry> tree;
    qmDeclaredPalette palette{};
    // Written instead of the type's payload, for data the typed fields cannot describe.
    std::optional<std::string> raw_payload;

    Declared();
    explicit Declared(int type, int32_t id = 1, std::string file = {});
};

// --- the applet ---

struct Include {
    int tag = 27; // 8: included file only (the applet path includes it); 27 both names; 33 both, inverted
    int32_t first = 0, last = 0, offset = 0;
    std::string file, including;
};

struct Label {
    std::string name;
    int32_t value = 0;
};

struct Constant {
    std::string name;
    bool is_text = false;
    double number = 0;
    std::string text;
};

struct Font {
    enum Kind { Inline, Elsewhere, Dropped };
    std::string name;
    Kind kind = Inline; // Elsewhere: the data lies in the data area, named by size and offset
    std::string data;
};

struct Icon {
    int width = 16, height = 16;
    int flags = 0; // 0x1 selected variant, 0x2 standard
    std::string data;
};

struct LegacyScaling {
    bool layer = false;
    int32_t width = 0, height = 0;
    bool smooth = false;
};

struct RawChunk {
    int tag;
    std::string payload;
};

struct Applet {
    std::optional<std::pair<int, int>> version = std::make_pair(9, 1); // chunk 10
    std::optional<uint32_t> flags;                                     // chunk 36: 0x08, 0x10, 0x100 quiet
    std::optional<uint32_t> old_flags;                                 // chunk 32
    std::optional<int> encoding;                                       // chunk 35: 0 ISO 8859-1
    std::optional<std::string> title, version_text, copyright, author, description, identifier;
    std::vector<Declared> declared;
    std::vector<Include> includes;
    std::vector<Label> labels;
    std::vector<Constant> constants;
    std::vector<Font> fonts;
    // the legacy default display
    std::optional<std::pair<int, int>> legacy_size;
    std::optional<std::string> legacy_title;
    std::optional<uint32_t> legacy_color;
    std::optional<std::pair<int32_t, int32_t>> legacy_position;
    std::vector<std::pair<int, int>> legacy_flags; // {chunk tag 18, 19, 20, 24, 25 or 30; value}
    std::optional<LegacyScaling> legacy_scaling;
    // the display overrides
    bool desktop = false;
    std::optional<int> mode;
    std::optional<qmos_backfillstyle> backfill;
    std::optional<int> hide_title_bar;
    std::optional<std::pair<int, int>> size;
    std::optional<int> depth;
    bool keep_declared_displays = false; // chunk 29
    std::vector<RawChunk> raw_chunks;    // written just before the code chunk
    std::string code;                    // the compiled main chunk
    std::vector<Icon> icons;             // the icon block behind the code chunk
};

// The plain container ("QMA\0"), icon block included.
std::string build(const Applet &applet);
// The packed container ("QMZ\0"): the plain container without its icon block, packed, and the icon
// block behind the packed stream.
std::string build_packed(const Applet &applet);
// The first text that does not go into the container whole, or empty when all do: a counted text (the
// legacy title, a declaration's loader and adapter, menu items, icon files' loaders, directory entry
// names) holds at most 65,535 bytes. The builders write such a text cut to that length.
std::string check(const Applet &applet);

// The packed-container form of data: the magic, 4 zero bytes and a zlib stream.
std::string pack(std::string_view magic, std::string_view data);

struct Plugin {
    std::string name; // becomes "<name>.qmp" in the player's temporary plug-in directory
    std::string data;
};
// The plug-in chunk "QMP!": flags (bit 0 packed entries), the entries and the empty name that ends them.
std::string plugin_chunk(const std::vector<Plugin> &plugins, bool packed);
// The module chunk "QMM!" in the same layout, plain: our own modules (names ending in ".so") that the
// linked program writes beside its plug-ins and opens from there.
std::string module_chunk(const std::vector<Plugin> &modules);

// A linked executable: the player's image with its marker patched to point behind the image, and the
// appended data (an optional plug-in chunk followed by an applet container). False with a message when
// the image has no unpatched marker or more than one.
bool link(std::string_view player, std::string_view appended, std::string *out, std::string *error);
// The linked program that --link writes: the player file's image, then the plug-in chunk (when there are
// plug-ins), the module chunk with the modules found beside the player or in its ../lib/quillmere, and
// the applet. A module that is not found leaves a note in *warning (the program is written all the
// same); false with a message when the player cannot be read or linked.
bool link_program(const std::string &player, const std::vector<Plugin> &plugins, bool pack_plugins,
                  std::string_view applet, std::string *out, std::string *error, std::string *warning);

// The code chunk from the assembler's text form; empty with a message on error.
std::string assemble(std::string_view text, std::string *error);

// One include record per source name that the chunk's functions carry ("@file" gives the file "file"),
// covering every line as it is: what the builder writes when no --include is given, so that the
// player's error reports name the source file and line. Empty when the chunk does not load or names
// no source.
std::vector<Include> source_includes(std::string_view code);

bool read_file(const std::string &path, std::string *out);
// mode as for chmod, applied after writing (a linked executable wants 0755).
bool write_file(const std::string &path, std::string_view data, unsigned mode = 0644);

} // namespace qmapplet
