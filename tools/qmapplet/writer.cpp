// Writing an applet container: the header chunks first (version, flags and encoding lead, as the quiet
// test and the header pre-read expect), then a skipped data area that holds every file name and piece
// of embedded data the declarations point at, the declarations, the code chunk and the icon block.
#include <cmath>
#include <cstring>

#include "qmapplet/qmapplet.h"
#include "startup/container.h"

namespace qmapplet {

// The other constructor delegates here, so every declaration starts with these values before a
// caller overrides them. The -1 in global_alpha reaches the container as the 16-bit value FF FF.
Declared::Declared() {
    image.global_alpha = -1;
    gradient_init(&bgpic.gradient, 0);
    display_config_init(&display);
}

Declared::Declared(int t, int32_t i, std::string file) : Declared() {
    type = t;
    id = i;
    file_name = std::move(file);
}

namespace {

constexpr size_t COUNTED_MAX = 0xFFFF; // a counted text's length field has 16 bits

// Collects the output of one part of the container. Numbers go out with their most significant
// byte first, whatever the host's byte order, so u16(0x1234) gives 12 34 and a negative value
// gives its two's complement bits. build_body fills several of these and joins them in the
// container's order.
struct Out {
    std::string s;
    std::string *problem = nullptr; // the first text that does not fit, when asked for
    void u8(int v) { s.push_back(char(uint8_t(v))); }
    // Only the low 16 bits are kept: 70000 would come out as 4464. Callers with longer values have
    // to limit them first, as counted does.
    void u16(int v) {
        u8(v >> 8);
        u8(v);
    }
    void u32(uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8)
            u8(int(v >> shift));
    }
    void s32(int32_t v) { u32(uint32_t(v)); }
    // The double's bit pattern is copied into an integer so that the shifts can order its bytes:
    // 1.0 becomes 3F F0 and six zero bytes.
    void f64(double d) {
        uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        for (int shift = 56; shift >= 0; shift -= 8)
            u8(int(bits >> shift));
    }
    void bytes(std::string_view b) { s.append(b); }
    // The zero byte is the only end mark, since no length is written; the text itself must hold no
    // zero byte.
    void text(std::string_view t) {
        s.append(t);
        u8(0);
    }
    // A text behind its 16-bit length, named by what for a text that does not fit: that one is noted
    // and written cut, so that the container stays readable.
    void counted(std::string_view t, const char *what = "a text") {
        // A text of 70000 bytes is cut to 65535 and gets the length FF FF. Uncut, the 16-bit field
        // would say 4464, and a reader would take the rest of the text for the fields that follow.
        // The cut counts bytes and so can split a multi-byte character.
        if (t.size() > COUNTED_MAX) {
            // Only the first oversized text is kept; later ones are cut without replacing the
            // message. With no problem string, as in build, the cut is silent.
            if (problem && problem->empty())
                *problem = std::string(what) + ": " + std::to_string(t.size()) +
                           " bytes, but the container counts its length in 16 bits (at most 65535 bytes)";
            t = t.substr(0, COUNTED_MAX);
        }
        u16(int(t.size()));
        s.append(t);
    }
    // Stores each byte as 255 minus its value, so 'A' (65) becomes 190. The end mark is the zero
    // byte treated the same way, hence 255.
    void inverted(std::string_view t) {
        for (char c : t)
            u8(255 - uint8_t(c));
        u8(255);
    }
    // Fractions travel as whole millionths, rounded to the nearest: 0.5 becomes 500000 and -0.25
    // becomes -250000.
    void millionths(double v) { s32(int32_t(std::llround(v * 1000000.0))); }
};

struct Version {
    int major, minor;
    // The minor number counts only when the major ones are equal: 6.0 satisfies at_least(5, 3),
    // while 5.2 does not.
    bool at_least(int a, int b) const { return major > a || (major == a && minor >= b); }
};

// The data area: names and embedded data, with offsets from the container's start.
struct DataArea {
    int64_t base; // where the area's first byte lies in the container
    std::string bytes;
    struct Span {
        int32_t offset = 0, length = 0;
    };
    // Appends b and returns where it will lie in the finished container. With base 105 and an
    // empty area, a five-byte name gets offset 105 and the next piece 110. Equal strings are
    // stored again each time. An empty string adds nothing and gives offset 0, length 0, which is
    // no real place because the container starts with its magic.
    Span add(const std::string &b) {
        if (b.empty()) return {};
        Span sp{int32_t(base + int64_t(bytes.size())), int32_t(b.size())};
        bytes += b;
        return sp;
    }
};

// Center, balance and border go out as millionths, then the stop count and that many stops of
// color and position.
void write_gradient_extension(Out &o, const qmgradientinfo &g) {
    o.u8(g.style);
    o.millionths(g.center_x);
    o.millionths(g.center_y);
    o.millionths(g.balance);
    o.millionths(g.border);
    o.u8(g.stop_count);
    for (int i = 0; i < g.stop_count && i < 255; i++) {
        // The count byte is already written, so stops beyond the array's capacity are filled with
        // zeros; leaving them out would shift every field after the gradient.
        const qmgradientcolorinfo stop = i < GRADIENT_STOP_MAX ? g.stops[i] : qmgradientcolorinfo{};
        o.u32(stop.color);
        o.millionths(stop.position);
    }
}

// The type byte decides which fields follow; a type without a case writes that byte alone. It
// serves both the backfill chunk and the mode inside a display declaration. The two scaling bytes
// depend on the version, so a 5.0 applet writes scale_picture but not smooth_scale.
void write_backfill(Out &o, const qmos_backfillstyle &b, Version v) {
    o.u8(b.type);
    switch (b.type) {
    case BACKFILL_COLOR: o.u32(b.color); break;
    case BACKFILL_GRADIENT:
        o.u32(b.color);
        o.u32(b.end_color);
        break;
    case BACKFILL_TEXTURE: o.s32(b.brush); break;
    case BACKFILL_PICTURE:
        o.s32(b.brush);
        o.s32(b.x);
        o.s32(b.y);
        o.u32(b.color);
        o.u32(b.end_color);
        if (v.at_least(3, 2)) o.u8(b.scale_picture);
        if (v.at_least(6, 0)) o.u8(b.smooth_scale);
        break;
    default: break;
    }
}

void write_regions(Out &o, const qmDisplayRegion *regions, int count) {
    o.s32(count);
    for (int i = 0; i < count && i < DISPLAY_REGION_MAX; i++) {
        o.s32(regions[i].type);
        o.s32(regions[i].x);
        o.s32(regions[i].y);
        o.s32(regions[i].width);
        o.s32(regions[i].height);
    }
}

// Fields are only ever added at the end as versions rise, so each test below builds on the ones
// before it: a 5.2 applet writes the 4.7, 5.0 and 5.2 groups and stops there. A field moved to
// another group or written out of order shifts everything after it.
void write_display(Out &o, const qmDisplayConfig &c, Version v) {
    o.s32(c.bgpic);
    o.s32(c.x);
    o.s32(c.y);
    o.s32(c.width);
    o.s32(c.height);
    o.u32(c.color);
    o.u32(c.flags);
    o.u32(0);
    o.s32(c.scale_width);
    o.s32(c.scale_height);
    write_regions(o, c.drag_regions, c.drag_count);
    write_regions(o, c.size_regions, c.size_count);
    o.counted(c.title);
    if (v.at_least(4, 7)) {
        o.u8(c.fill_style);
        o.u32(c.gradient.end_color);
        o.u16(c.gradient.angle);
        o.s32(c.texture_brush);
        o.s32(c.texture_x);
        o.s32(c.texture_y);
    }
    if (v.at_least(5, 0)) write_gradient_extension(o, c.gradient);
    if (v.at_least(5, 2)) o.counted("");
    if (v.at_least(5, 3)) o.u8(c.orientation);
    if (v.at_least(6, 0)) {
        o.u8(c.monitor);
        // A byte saying whether there is a menu precedes its id. The id is written in both cases,
        // so -1 means no menu and the record keeps its length.
        o.u8(c.menu != -1);
        o.s32(c.menu);
        o.u8(c.mode.mode);
        o.u8(c.mode.desktop);
        o.u16(c.mode.width);
        o.u16(c.mode.height);
        o.u8(c.mode.depth);
        o.u8(c.mode.backfill.hide_title_bar);
        write_backfill(o, c.mode.backfill, v);
        for (int i = 0; i < 3; i++)
            o.counted("");
    }
    if (v.at_least(8, 0)) {
        o.counted("");
        // The scale factor is a 16.16 fixed-point number: 1.5 becomes 98304.
        o.s32(int32_t(std::llround(c.scale_factor * 65536.0)));
        o.u32(c.flags2);
    }
    if (v.at_least(9, 0)) {
        o.u8(c.immersive);
        o.s32(c.palette);
        o.s32(c.fill_pen);
    }
}

// The three image types share one struct but not one layout. Sprites write the six 16-bit fields
// in every version, animations only from 4.1, and brushes have their own order without the frame
// fields.
void write_image(Out &o, const Declared &d, Version v) {
    const qmDeclaredImage &p = d.image;
    auto six = [&] {
        o.u16(p.width);
        o.u16(p.height);
        o.u16(p.frames);
        o.u16(p.fpr);
        o.u16(p.x);
        o.u16(p.y);
    };
    if (d.type == DECLARED_BRUSH) {
        o.u16(p.width);
        o.u16(p.height);
        o.u16(p.x);
        o.u16(p.y);
        o.u16(p.global_alpha);
        if (v.at_least(5, 0)) o.u8(p.hardware);
        if (v.at_least(5, 3)) {
            o.s32(p.scale_width);
            o.s32(p.scale_height);
            o.s32(p.smooth_scale);
        }
        if (v.at_least(6, 0)) o.s32(p.display);
    } else if (d.type == DECLARED_ANIM) {
        if (v.at_least(3, 0)) o.u8(p.from_disk);
        if (v.at_least(4, 1)) six();
        if (v.at_least(5, 3)) {
            o.u8(p.skip_loop_frames);
            o.u8(p.deinterlace);
        }
    } else {
        six();
    }
}

void write_bgpic(Out &o, const qmDeclaredBGPic &p, Version v) {
    // Before 4.7 a background picture has no payload at all, so the record ends with the fields
    // write_declared put out.
    if (!v.at_least(4, 7)) return;
    o.u8(p.fill_style);
    o.u32(p.fill_color);
    o.u32(p.gradient.end_color);
    o.u16(p.gradient.angle);
    o.s32(p.texture_brush);
    o.s32(p.texture_x);
    o.s32(p.texture_y);
    if (v.at_least(5, 0)) write_gradient_extension(o, p.gradient);
    if (v.at_least(5, 3)) {
        o.s32(p.scale_width);
        o.s32(p.scale_height);
        o.s32(p.smooth_scale);
    }
    if (v.at_least(9, 0)) o.s32(p.fill_pen);
}

// Each item is followed by a control byte: 2 opens its submenu, 1 announces another item on the
// same level, 0 ends the level. For File with the child Open, then Help, the bytes run File, 2,
// Open, 0, 1, Help, 0. An empty list writes nothing, not even the 0, which is why a menu needs at
// least one item.
void write_menu(Out &o, const std::vector<MenuItem> &items) {
    for (size_t i = 0; i < items.size(); i++) {
        const MenuItem &m = items[i];
        o.counted(m.title, "a menu item's title");
        o.counted(m.id, "a menu item's id");
        o.counted(m.hotkey, "a menu item's hotkey");
        o.s32(m.flags);
        if (!m.children.empty()) {
            o.u8(2);
            write_menu(o, m.children);
        }
        // Written after the submenu too: the 0 that closed the children says nothing about this
        // item's own siblings.
        o.u8(i + 1 < items.size() ? 1 : 0);
    }
}

// Both pieces go into the data area and only their offsets and lengths into the record. An empty
// name or empty data shows as 0, 0.
void write_file_ref(Out &o, DataArea &area, const FileRef &f) {
    const DataArea::Span name = area.add(f.name);
    const DataArea::Span data = area.add(f.data);
    o.s32(name.offset);
    o.s32(name.length);
    o.s32(data.offset);
    o.s32(data.length);
    o.counted(f.loader, "an icon file's loader");
    o.counted(f.adapter, "an icon file's adapter");
}

// Every level is a run of entries marked 1 for a file or 2 for a directory, closed by 0, so an
// empty directory is its name and a single 0. File bytes go to the data area; the tree holds only
// where they lie.
void write_tree(Out &o, DataArea &area, const std::vector<DirEntry> &entries) {
    for (const DirEntry &e : entries) {
        o.u8(e.is_dir ? 2 : 1);
        o.counted(e.name, "a directory entry's name");
        if (e.is_dir) {
            write_tree(o, area, e.children);
        } else {
            const DataArea::Span data = area.add(e.data);
            o.u32(uint32_t(data.offset));
            o.u32(uint32_t(data.length));
        }
    }
    o.u8(0);
}

void write_payload(Out &o, DataArea &area, const Declared &d, Version v) {
    // Raw bytes replace the payload only; write_declared has already written the common fields.
    // They are copied with no version test, so they must suit the applet's version. A raw payload
    // that is set but empty still suppresses the typed one.
    if (d.raw_payload) {
        o.bytes(*d.raw_payload);
        return;
    }
    switch (d.type) {
    case DECLARED_BGPIC: write_bgpic(o, d.bgpic, v); break;
    case DECLARED_BRUSH:
    case DECLARED_ANIM:
    case DECLARED_SPRITE: write_image(o, d, v); break;
    case DECLARED_BUTTON:
        o.u16(d.button.x);
        o.u16(d.button.y);
        o.u16(d.button.width);
        o.u16(d.button.height);
        break;
    case DECLARED_DISPLAY: write_display(o, d.display, v); break;
    case DECLARED_PLUGIN:
        // Older layouts carry no tags, so not even the count is written, whatever d.tags holds.
        if (!v.at_least(6, 0)) break;
        o.s32(int32_t(d.tags.size()));
        for (const Tag &t : d.tags) {
            o.u32(t.size_hint);
            o.text(t.name);
            o.u8(t.is_text);
            if (t.is_text)
                o.text(t.text);
            else
                o.f64(t.number);
        }
        break;
    case DECLARED_MENU: write_menu(o, d.menu); break;
    case DECLARED_ICON:
        for (const IconEntry &e : d.icons) {
            o.u8(e.kind);
            o.s32(e.flags);
            if (e.kind == 3) {
                o.s32(e.brush);
                // The same flag bit is stored in the entry and decides whether the selected image
                // follows, so the two cannot disagree.
                if (e.flags & 0x1) o.s32(e.selected_brush);
            } else {
                write_file_ref(o, area, e.file);
                if (e.flags & 0x1) write_file_ref(o, area, e.selected);
            }
        }
        // A zero where the next entry's kind would stand ends the list, as no count is written.
        o.u8(0);
        break;
    case DECLARED_DIRECTORY:
    case DECLARED_CATALOG:
        // The tree is written only for a declaration with neither a file name nor embedded data;
        // with either one present, d.tree is ignored.
        if (d.data.empty() && d.file_name.empty()) write_tree(o, area, d.tree);
        break;
    case DECLARED_PALETTE: {
        const qmDeclaredPalette &p = d.palette;
        o.s32(p.palette);
        o.s32(p.trans_pen);
        o.u8(p.depth);
        // The number of colors follows from the depth and is not stored: depth 4 gives 16 colors,
        // 64 bytes. Other palette values or greater depths end the payload at the depth byte.
        if (p.palette == PALETTE_COLORS_FOLLOW && p.depth <= 8)
            for (int i = 0; i < (1 << p.depth); i++)
                o.u32(p.colors[i]);
        break;
    }
    default: break;
    }
}

void write_declared(Out &o, DataArea &area, const Declared &d, Version v) {
    // Name and data enter the area before the payload does, so a declaration's pieces lie there in
    // the order name, data, then whatever its payload embeds.
    const DataArea::Span name = area.add(d.file_name);
    const DataArea::Span data = area.add(d.data);
    o.u8(d.type);
    o.s32(d.id);
    o.s32(name.offset);
    o.s32(name.length);
    o.s32(data.offset);
    o.s32(data.length);
    o.s32(d.transparency);
    o.u32(d.load_flags);
    o.s32(d.line);
    if (v.at_least(6, 0)) {
        o.counted(d.loader, "a declaration's loader");
        o.counted(d.adapter, "a declaration's adapter");
    }
    write_payload(o, area, d, v);
}

void write_header(Out &o, const Applet &a, Version v) {
    o.bytes(std::string_view(APPLET_MAGIC_PLAIN, 4));
    if (a.version) {
        o.u8(CHUNK_VERSION);
        o.u8(a.version->first);
        o.u8(a.version->second);
    }
    if (a.flags) {
        o.u8(CHUNK_FLAGS);
        o.u32(*a.flags);
    }
    if (a.encoding) {
        o.u8(CHUNK_ENCODING);
        o.u8(*a.encoding);
    }
    const std::pair<int, const std::optional<std::string> *> texts[] = {
        {CHUNK_TITLE, &a.title},   {CHUNK_VERSION_TEXT, &a.version_text}, {CHUNK_COPYRIGHT, &a.copyright},
        {CHUNK_AUTHOR, &a.author}, {CHUNK_DESCRIPTION, &a.description},   {CHUNK_IDENTIFIER, &a.identifier}};
    for (const auto &[tag, text] : texts) {
        // An absent text writes no chunk, but one that is set and empty still writes its tag and
        // an end byte.
        if (!*text) continue;
        o.u8(tag);
        o.text(**text);
    }
    if (a.old_flags) {
        o.u8(CHUNK_FLAGS_OLD);
        o.u32(*a.old_flags);
        if (v.major >= 6) o.bytes(std::string(9, '\0'));
    }
    if (a.keep_declared_displays) o.u8(CHUNK_KEEP_DISPLAYS);
}

// Presence is decided by whether the option is set, not by its value, so a depth or mode of 0 is
// still written. The desktop chunk is a bare tag.
void write_display_chunks(Out &o, const Applet &a, Version v) {
    if (a.desktop) o.u8(CHUNK_DESKTOP);
    if (a.mode) {
        o.u8(CHUNK_MODE);
        o.u8(*a.mode);
    }
    if (a.backfill) {
        o.u8(CHUNK_BACKFILL);
        write_backfill(o, *a.backfill, v);
    }
    if (a.hide_title_bar) {
        o.u8(CHUNK_HIDE_TITLE_BAR);
        o.u8(*a.hide_title_bar);
    }
    if (a.size) {
        o.u8(CHUNK_SIZE);
        o.u16(a.size->first);
        o.u16(a.size->second);
    }
    if (a.depth) {
        o.u8(CHUNK_DEPTH);
        o.u8(*a.depth);
    }
    if (a.legacy_size) {
        o.u8(CHUNK_LEGACY_SIZE);
        o.u16(a.legacy_size->first);
        o.u16(a.legacy_size->second);
    }
    if (a.legacy_title) {
        o.u8(CHUNK_LEGACY_TITLE);
        o.counted(*a.legacy_title, "--legacy-title");
    }
    if (a.legacy_color) {
        o.u8(CHUNK_LEGACY_COLOR);
        o.u32(*a.legacy_color);
    }
    if (a.legacy_position) {
        o.u8(CHUNK_LEGACY_POSITION);
        o.s32(a.legacy_position->first);
        o.s32(a.legacy_position->second);
    }
    for (const auto &[tag, value] : a.legacy_flags) {
        o.u8(tag);
        o.u8(value);
    }
    if (a.legacy_scaling) {
        o.u8(CHUNK_LEGACY_SCALING);
        o.u8(a.legacy_scaling->layer);
        o.s32(a.legacy_scaling->width);
        o.s32(a.legacy_scaling->height);
        o.u8(a.legacy_scaling->smooth);
    }
}

void write_lists(Out &o, const Applet &a, DataArea &area) {
    // Records are grouped by tag because a chunk has one count and one record form. Includes
    // tagged 27, 8, 27 become a chunk 8 with one record and a chunk 27 with two, in their original
    // order. An include with a tag outside these three is not written.
    for (int tag : {CHUNK_INCLUDES, CHUNK_INCLUDES_NAMED, CHUNK_INCLUDES_INVERTED}) {
        int32_t count = 0;
        for (const Include &inc : a.includes)
            count += inc.tag == tag;
        if (!count) continue;
        o.u8(tag);
        o.s32(count);
        for (const Include &inc : a.includes) {
            if (inc.tag != tag) continue;
            o.s32(inc.first);
            o.s32(inc.last);
            o.s32(inc.offset);
            if (tag == CHUNK_INCLUDES_INVERTED) {
                o.inverted(inc.file);
                o.inverted(inc.including);
            } else {
                o.text(inc.file);
                if (tag == CHUNK_INCLUDES_NAMED) o.text(inc.including);
            }
        }
    }
    if (!a.labels.empty()) {
        o.u8(CHUNK_LABELS);
        o.s32(int32_t(a.labels.size()));
        for (const Label &l : a.labels) {
            o.s32(l.value);
            o.text(l.name);
        }
    }
    if (!a.constants.empty()) {
        o.u8(CHUNK_CONSTANTS);
        for (const Constant &c : a.constants) {
            o.text(c.name);
            o.u8(c.is_text ? CONSTANT_TEXT : CONSTANT_NUMBER);
            if (c.is_text)
                o.text(c.text);
            else
                o.f64(c.number);
        }
        // The constants have no count: an empty name ends them, so a constant must have a name.
        o.u8(0);
    }
    if (!a.fonts.empty()) {
        o.u8(CHUNK_FONTS);
        o.s32(int32_t(a.fonts.size()));
        o.u32(0);
        for (const Font &f : a.fonts) {
            o.text(f.name);
            // The 32-bit size field doubles as the font's kind: a plain size means the data
            // follows at once, while the two special values mean dropped data or data in the area.
            switch (f.kind) {
            case Font::Dropped: o.s32(FONT_SIZE_DROPPED); break;
            case Font::Elsewhere: {
                const DataArea::Span data = area.add(f.data);
                o.s32(FONT_SIZE_ELSEWHERE);
                // Length comes before offset here, the reverse of the order in the declarations.
                o.s32(data.length);
                o.s32(data.offset);
                break;
            }
            case Font::Inline:
                o.s32(int32_t(f.data.size()));
                o.bytes(f.data);
                break;
            }
        }
    }
}

// Without icons there is no block at all, not even its mark. The closing 0 stands where the next
// icon's width would, so no icon may have width 0.
std::string icon_block(const std::vector<Icon> &icons) {
    if (icons.empty()) return {};
    Out o;
    o.u8(ICON_BLOCK_MARK);
    o.u16(0);
    for (const Icon &i : icons) {
        o.u16(i.width);
        o.u16(i.height);
        o.u8(i.flags);
        o.u32(uint32_t(i.data.size()));
        o.bytes(i.data);
    }
    o.u16(0);
    return o.s;
}

// Everything up to and including the code chunk.
std::string build_body(const Applet &a, std::string *problem = nullptr) {
    // Without a version chunk the fields are still laid out as for 9.1.
    const Version v = a.version ? Version{a.version->first, a.version->second} : Version{9, 1};
    Out head{{}, problem}; // the counted texts are in the header and the declarations
    write_header(head, a, v);
    write_display_chunks(head, a, v);
    Out lists;
    // the lists may put font data into the data area, so the area's place is known only after them:
    // it sits behind the lists, whose own bytes do not depend on it
    DataArea probe{0, {}};
    write_lists(lists, a, probe);
    // The 5 bytes are the skip chunk's tag and its 32-bit size. With a 40-byte header and 60 bytes
    // of lists, the area's first byte lies at 105. Anything new written ahead of the area has to
    // be counted here, or every stored offset points to the wrong place.
    const int64_t area_base = int64_t(head.s.size() + lists.s.size()) + 5;
    DataArea area{area_base, {}};
    // The first pass only measured the lists; its offsets counted from 0. Offsets have a fixed
    // width, so the second pass yields the same length with the right values. It uses a fresh area
    // so that font data is not stored twice.
    lists.s.clear();
    write_lists(lists, a, area);
    // The declarations are serialized before the area is written out, although they come after it
    // in the container, because writing them is what fills the area.
    Out declared{{}, problem};
    if (!a.declared.empty()) {
        declared.u8(CHUNK_DECLARED);
        declared.s32(int32_t(a.declared.size()));
        for (const Declared &d : a.declared)
            write_declared(declared, area, d, v);
    }
    Out o;
    o.bytes(head.s);
    o.bytes(lists.s);
    o.u8(CHUNK_SKIP);
    o.u32(uint32_t(area.bytes.size()));
    o.bytes(area.bytes);
    o.bytes(declared.s);
    for (const RawChunk &c : a.raw_chunks) {
        // No length is added, so a raw payload has to contain whatever its chunk's layout
        // requires.
        o.u8(c.tag);
        o.bytes(c.payload);
    }
    o.u8(CHUNK_CODE);
    o.u32(uint32_t(a.code.size()));
    o.bytes(a.code);
    return o.s;
}

} // namespace

std::string build(const Applet &applet) {
    return build_body(applet) + icon_block(applet.icons);
}

std::string check(const Applet &applet) {
    std::string problem;
    // Runs the whole build and discards the result, so the check sees exactly the texts that the
    // builders would cut.
    build_body(applet, &problem);
    return problem;
}

std::string build_packed(const Applet &applet) {
    // The body is packed with its plain magic still in front, so the data area's offsets count
    // from the start of the unpacked bytes.
    return pack(std::string_view(APPLET_MAGIC_PACKED, 4), build_body(applet)) + icon_block(applet.icons);
}

} // namespace qmapplet
