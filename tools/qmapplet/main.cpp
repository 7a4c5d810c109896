// qmapplet: writes an applet (plain, packed, or linked into a copy of the player) from a code chunk and
// options that fill the container's chunks. See README.md for the options and examples. Unless told
// otherwise (--bare), the applet carries the source name and lines its error reports need.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "os/qmos_locale.h"
#include "qmapplet/qmapplet.h"
#include "qmasm/qmasm.h"
#include "startup/container.h"

namespace {

// The player reads a linked font behind a big-endian flags word: 2 marks a face that FreeType opens
// (TrueType, OpenType or a collection), 0 the contents file of a bitmap font.
std::string linked_font_data(const std::string &file) {
    static const char *const faces[] = {"\0\1\0\0", "OTTO", "true", "ttcf"};
    bool face = false;
    for (const char *magic : faces)
        face = face || file.compare(0, 4, magic, 4) == 0;
    std::string header(4, '\0');
    header[3] = face ? 2 : 0;
    return header + file;
}

const char usage_text[] =
    "usage: qmapplet (--code FILE.qasm | --code-bin FILE.qmb) [options] -o OUT\n"
    "  form:     --packed  --link PLAYER  --plugin NAME=FILE  --pack-plugins\n"
    "  header:   --version MAJOR.MINOR  --no-version  --flags N  --quiet  --nodebug  --restore-dir\n"
    "            --encoding N  --title T  --version-text T  --copyright T  --author T  --description T\n"
    "            --identifier T\n"
    "  lists:    --label NAME=N  --constant NAME=N  --constant-text NAME=TEXT\n"
    "            --include FIRST:LAST:OFFSET:FILE[:INCLUDING]  --include-inverted "
    "FIRST:LAST:OFFSET:FILE:INCLUDING\n"
    "            --font NAME=FILE  --icon WxH[:FLAGS]=FILE\n"
    "  display:  --display-mode N  --display-size W,H  --depth N  --desktop  --hide-titlebar N\n"
    "            --backfill-color COLOR  --keep-displays  --legacy-size W,H  --legacy-title T\n"
    "  declared: --declare TYPE:ID:NAME  --embed TYPE:ID:FILE  --load-flags N  --warning ID:TEXT\n"
    "            --require-plugin NAME\n"
    "            TYPE: bgpic brush anim music sample button keydown sprite file font display video\n"
    "                  plugin menu warning iconfile icon appicon directory palettefile catalog palette\n"
    "                  (or its number, 0 to 21, in that order)\n"
    "  raw:      --chunk TAG:HEXBYTES\n"
    "  checks:   --bare (no source name, line table or include records of our own)  --unverified\n";

int usage() {
    std::fputs(usage_text, stderr);
    return 2;
}

int fail(const std::string &message) {
    std::fprintf(stderr, "qmapplet: %s\n", message.c_str());
    return 1;
}

// Standard output is buffered: a full disk or a closed pipe shows only when it is flushed.
int help() {
    if (std::fputs(usage_text, stdout) >= 0 && std::fflush(stdout) == 0) return 0;
    return fail(std::string("cannot write the help: ") + std::strerror(errno));
}

// How a number in C syntax reads: whole, beyond what 64 bits hold, or not at all ("abc", "08": a
// leading 0 makes it octal).
enum class Read { Number, TooLarge, NotANumber };

Read read_number(const std::string &text, long long *out) {
    if (text.empty()) return Read::NotANumber;
    char *end = nullptr;
    errno = 0;
    *out = std::strtoll(text.c_str(), &end, 0);
    if (*end != 0 || end == text.c_str()) return Read::NotANumber;
    return errno == ERANGE ? Read::TooLarge : Read::Number;
}

// The declared-object types by their numbers, as --declare and --embed name them.
constexpr const char *type_names[DECLARED_TYPE_COUNT] = {
    "bgpic", "brush",   "anim",      "music",       "sample",  "button",  "keydown", "sprite",
    "file",  "font",    "display",   "video",       "plugin",  "menu",    "warning", "iconfile",
    "icon",  "appicon", "directory", "palettefile", "catalog", "palette",
};

// A field of the container as the player reads it back: the numbers it holds, and how to say so. A
// number outside them would come back as another one, or shift what follows.
struct Field {
    long long lo, hi;
    const char *what;
};
constexpr Field BYTE{0, 255, "a byte (0 to 255)"};
constexpr Field S16{-32768, 32767, "16 signed bits (-32768 to 32767)"};
constexpr Field U16{0, 65535, "16 bits (0 to 65535)"};
constexpr Field ICON_WIDTH{1, 65535, "16 bits (1 to 65535; a width of 0 ends the icon block)"};
constexpr Field BITS32{INT32_MIN, UINT32_MAX, "32 bits (-2147483648 to 4294967295)"}; // signed or not

std::string bad(const std::string &opt, const std::string &arg, const Field &f) {
    return "bad " + opt + " " + arg + ": the container holds it in " + f.what;
}

// The number text, a part of opt's argument arg, as field f holds it; the message otherwise: a text
// that is no number is not called out of range.
std::string field_number(const std::string &opt, const std::string &arg, const std::string &text,
                         const Field &f, long long *out) {
    const Read r = read_number(text, out);
    if (r == Read::NotANumber)
        return "bad " + opt + " " + arg + ": " +
               (text.empty() ? "a number is missing" : text + " is not a number");
    if (r == Read::TooLarge || *out < f.lo || *out > f.hi) return bad(opt, arg, f);
    return {};
}

// The player writes an appended plug-in as NAME.qmp into its private folder and passes over an entry
// whose name would not be one plain file name there: such a plug-in would never load.
bool plugin_name_ok(const std::string &name) {
    return name.size() + 4 <= 255 && qmos_safe_name_component(name.c_str());
}

// A type given by its name (in any case) or by a number; a number beyond the list is taken as it is, for
// tests of what the player passes over.
bool type_of(const std::string &text, long long *type) {
    if (const Read r = read_number(text, type); r != Read::NotANumber) {
        if (r == Read::TooLarge) *type = LLONG_MAX; // refused as beyond the field
        return true;
    }
    for (int t = 0; t < DECLARED_TYPE_COUNT; t++)
        if (strcasecmp(text.c_str(), type_names[t]) == 0) return *type = t, true;
    return false;
}

std::string type_list() {
    std::string list;
    for (int t = 0; t < DECLARED_TYPE_COUNT; t++)
        list += (t ? ", " : "") + std::string(type_names[t]) + " (" + std::to_string(t) + ")";
    return list;
}

// "a<sep>b"; false when sep is missing.
bool split(const std::string &text, char sep, std::string *a, std::string *b) {
    const size_t at = text.find(sep);
    if (at == std::string::npos) return false;
    *a = text.substr(0, at);
    *b = text.substr(at + 1);
    return true;
}

// Two numbers of field f apart by sep ("640,480"); the message otherwise, form naming the option's form.
std::string pair_of(const std::string &opt, const std::string &arg, char sep, const char *form,
                    const Field &f, int *x, int *y) {
    std::string a, b;
    long long va, vb;
    if (!split(arg, sep, &a, &b)) return "bad " + opt + " " + arg + " (" + form + ")";
    if (std::string e = field_number(opt, arg, a, f, &va); !e.empty()) return e;
    if (std::string e = field_number(opt, arg, b, f, &vb); !e.empty()) return e;
    *x = int(va);
    *y = int(vb);
    return {};
}

bool hex_bytes(const std::string &hex, std::string *out) {
    if (hex.size() % 2) return false;
    for (size_t i = 0; i < hex.size(); i += 2) {
        // two hexadecimal digits, nothing strtol would also take (a sign, a blank)
        if (!std::isxdigit(uint8_t(hex[i])) || !std::isxdigit(uint8_t(hex[i + 1]))) return false;
        out->push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return true;
}

const char *file_part(const std::string &path) {
    const size_t at = path.find_last_of('/');
    return path.c_str() + (at == std::string::npos ? 0 : at + 1);
}

struct Options {
    qmapplet::Applet applet;
    std::string out, player, code_file;
    bool packed = false, pack_plugins = false, code_is_text = false, bare = false, unverified = false;
    std::vector<qmapplet::Plugin> plugins;
};

// The code chunk: a listing is assembled with its file name and lines (unless bare), checked by the
// player's verifier and for registers read after a call overwrote them; a compiled chunk is taken as it
// is.
std::string load_code(Options &o) {
    std::string data, error;
    if (!qmapplet::read_file(o.code_file, &data)) return "cannot read " + o.code_file;
    if (!o.code_is_text) {
        o.applet.code = data;
        return data.empty() ? o.code_file + ": empty" : std::string();
    }
    qmasm::ListingDefaults defaults;
    if (!o.bare) defaults.source = "@" + o.code_file;
    defaults.listing_lines = !o.bare;
    qmasm::Listing listing;
    if (qmasm::parse_listing(data, defaults, &listing, &error))
        o.applet.code = qmasm::to_chunk(listing.main, &error);
    if (o.applet.code.empty()) return o.code_file + ": " + error;
    qmasm::Refusal why;
    if (!qmasm::verify(listing.main, &why)) {
        const std::string text = o.code_file + ": " + qmasm::refusal_text(listing, why);
        if (!o.unverified) return text;
        std::fprintf(stderr, "qmapplet: warning: %s\n", text.c_str());
    } else {
        for (const std::string &w : qmasm::listing_warnings(listing))
            std::fprintf(stderr, "qmapplet: warning: %s: %s\n", o.code_file.c_str(), w.c_str());
    }
    return {};
}

// One option with its argument; an empty result means it was taken.
std::string take(Options &o, const std::string &opt, const std::string &arg) {
    qmapplet::Applet &a = o.applet;
    std::string x, y, e;
    long long n;
    int w, h;
    // the number text of the argument as field f holds it; false with the message in e
    auto num = [&](const std::string &text, const Field &f, long long *out) {
        e = field_number(opt, arg, text, f, out);
        return e.empty();
    };
    if (opt == "-o")
        o.out = arg;
    else if (opt == "--code" || opt == "--code-bin") {
        o.code_file = arg;
        o.code_is_text = opt == "--code";
    } else if (opt == "--link")
        o.player = arg;
    else if (opt == "--plugin") {
        qmapplet::Plugin p;
        if (!split(arg, '=', &p.name, &x) || !qmapplet::read_file(x, &p.data)) return "bad --plugin " + arg;
        if (!plugin_name_ok(p.name))
            return "bad --plugin " + arg + ": the player writes it as " + p.name +
                   ".qmp, one plain file name (no \"/\" or \"\\\", no leading \".\", at most 255 bytes)";
        o.plugins.push_back(p);
    } else if (opt == "--version") {
        if (!(e = pair_of(opt, arg, '.', "MAJOR.MINOR", BYTE, &w, &h)).empty()) return e;
        a.version = std::make_pair(w, h);
    } else if (opt == "--flags") {
        if (!num(arg, BITS32, &n)) return e;
        a.flags = uint32_t(n);
    } else if (opt == "--encoding") {
        if (!num(arg, BYTE, &n)) return e;
        a.encoding = int(n);
    } else if (opt == "--title")
        a.title = arg;
    else if (opt == "--version-text")
        a.version_text = arg;
    else if (opt == "--copyright")
        a.copyright = arg;
    else if (opt == "--author")
        a.author = arg;
    else if (opt == "--description")
        a.description = arg;
    else if (opt == "--identifier")
        a.identifier = arg;
    else if (opt == "--label") {
        if (!split(arg, '=', &x, &y)) return "bad --label " + arg + " (NAME=N)";
        if (!num(y, BITS32, &n)) return e;
        a.labels.push_back({x, int32_t(n)});
    } else if (opt == "--constant") {
        char *end = nullptr;
        if (!split(arg, '=', &x, &y) || y.empty()) return "bad --constant " + arg;
        const double d = std::strtod(y.c_str(), &end);
        if (*end) return "bad --constant " + arg;
        a.constants.push_back({x, false, d, {}});
    } else if (opt == "--constant-text") {
        if (!split(arg, '=', &x, &y)) return "bad --constant-text " + arg;
        a.constants.push_back({x, true, 0, y});
    } else if (opt == "--include" || opt == "--include-inverted") {
        // FIRST:LAST:OFFSET:FILE[:INCLUDING]
        qmapplet::Include inc;
        std::string rest = arg, f1, f2, f3;
        long long first, last, offset;
        if (!split(rest, ':', &f1, &rest) || !split(rest, ':', &f2, &rest) || !split(rest, ':', &f3, &rest))
            return "bad " + opt + " " + arg + " (FIRST:LAST:OFFSET:FILE[:INCLUDING])";
        if (!num(f1, BITS32, &first) || !num(f2, BITS32, &last) || !num(f3, BITS32, &offset)) return e;
        inc.first = int32_t(first);
        inc.last = int32_t(last);
        inc.offset = int32_t(offset);
        const bool named = split(rest, ':', &inc.file, &inc.including);
        if (!named) inc.file = rest;
        if (opt == "--include-inverted" && !named) return "--include-inverted needs the including file";
        inc.tag = opt == "--include-inverted" ? CHUNK_INCLUDES_INVERTED
                  : named                     ? CHUNK_INCLUDES_NAMED
                                              : CHUNK_INCLUDES;
        a.includes.push_back(inc);
    } else if (opt == "--font") {
        qmapplet::Font f;
        if (!split(arg, '=', &f.name, &x) || !qmapplet::read_file(x, &f.data)) return "bad --font " + arg;
        f.data = linked_font_data(f.data);
        a.fonts.push_back(f);
    } else if (opt == "--icon") {
        qmapplet::Icon icon;
        std::string size, flags;
        if (!split(arg, '=', &x, &y) || !qmapplet::read_file(y, &icon.data)) return "bad --icon " + arg;
        if (!split(x, ':', &size, &flags)) size = x;
        std::string width, height;
        long long wn, hn;
        if (!split(size, 'x', &width, &height)) return "bad --icon " + arg + " (WxH[:FLAGS]=FILE)";
        if (!num(width, ICON_WIDTH, &wn) || !num(height, U16, &hn) ||
            (!flags.empty() && !num(flags, BYTE, &n)))
            return e;
        icon.width = int(wn);
        icon.height = int(hn);
        icon.flags = flags.empty() ? 0 : int(n);
        a.icons.push_back(icon);
    } else if (opt == "--display-mode") {
        if (!num(arg, BYTE, &n)) return e;
        a.mode = int(n);
    } else if (opt == "--display-size") {
        if (!(e = pair_of(opt, arg, ',', "W,H", S16, &w, &h)).empty()) return e;
        a.size = std::make_pair(w, h);
    } else if (opt == "--depth") {
        if (!num(arg, BYTE, &n)) return e;
        a.depth = int(n);
    } else if (opt == "--hide-titlebar") {
        if (!num(arg, BYTE, &n)) return e;
        a.hide_title_bar = int(n);
    } else if (opt == "--backfill-color") {
        if (!num(arg, BITS32, &n)) return e;
        qmos_backfillstyle b;
        backfill_style_init(&b);
        b.type = BACKFILL_COLOR;
        b.color = uint32_t(n);
        a.backfill = b;
    } else if (opt == "--legacy-size") {
        if (!(e = pair_of(opt, arg, ',', "W,H", S16, &w, &h)).empty()) return e;
        a.legacy_size = std::make_pair(w, h);
    } else if (opt == "--legacy-title")
        a.legacy_title = arg;
    else if (opt == "--declare" || opt == "--embed") {
        // TYPE:ID:NAME (named) or TYPE:ID:FILE (embedded under the file's own name)
        std::string t, rest, id;
        long long type, idn;
        const std::string bad = "bad " + opt + " " + arg;
        if (!split(arg, ':', &t, &rest) || !split(rest, ':', &id, &x))
            return bad + " (TYPE:ID:" + (opt == "--embed" ? "FILE)" : "NAME)");
        if (!type_of(t, &type)) return bad + ": no type " + t + "; the types are " + type_list();
        if (type < BYTE.lo || type > BYTE.hi) return bad + ": the type " + t + " goes into " + BYTE.what;
        const Read id_read = read_number(id, &idn);
        if (id_read == Read::NotANumber) return bad + ": the id " + id + " is not a number";
        if (id_read == Read::TooLarge || idn < BITS32.lo || idn > BITS32.hi)
            return bad + ": the id " + id + " goes into " + BITS32.what;
        qmapplet::Declared d(int(type), int32_t(idn), x);
        if (opt == "--embed") {
            if (!qmapplet::read_file(x, &d.data) || d.data.empty()) return "cannot embed " + x;
            d.file_name = file_part(x);
        }
        a.declared.push_back(d);
    } else if (opt == "--load-flags") {
        // the load flags of the declaration before it (LOADFLAG_ALPHA 1: keep the alpha channel)
        if (a.declared.empty()) return "bad --load-flags " + arg + ": no declaration before it";
        if (!num(arg, BITS32, &n)) return e;
        a.declared.back().load_flags = uint32_t(n);
    } else if (opt == "--warning") {
        if (!split(arg, ':', &x, &y)) return "bad --warning " + arg + " (ID:TEXT)";
        if (!num(x, BITS32, &n)) return e;
        a.declared.emplace_back(DECLARED_WARNING, int32_t(n), y);
    } else if (opt == "--require-plugin") {
        a.declared.emplace_back(DECLARED_PLUGIN, 0, arg);
    } else if (opt == "--chunk") {
        qmapplet::RawChunk c{0, {}};
        if (!split(arg, ':', &x, &y) || !hex_bytes(y, &c.payload)) return "bad --chunk " + arg + " (TAG:HEX)";
        if (!num(x, BYTE, &n)) return e;
        c.tag = int(n);
        a.raw_chunks.push_back(c);
    } else {
        return "unknown option " + opt;
    }
    return {};
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--packed")
            o.packed = true;
        else if (a == "--pack-plugins")
            o.pack_plugins = true;
        else if (a == "--no-version")
            o.applet.version.reset();
        else if (a == "--quiet")
            o.applet.flags = o.applet.flags.value_or(0) | APPLETFLAG_QUIET;
        else if (a == "--nodebug")
            o.applet.flags = o.applet.flags.value_or(0) | APPLETFLAG_NODEBUG;
        else if (a == "--restore-dir")
            o.applet.flags = o.applet.flags.value_or(0) | APPLETFLAG_RESTORE_DIR;
        else if (a == "--desktop")
            o.applet.desktop = true;
        else if (a == "--keep-displays")
            o.applet.keep_declared_displays = true;
        else if (a == "--bare")
            o.bare = true;
        else if (a == "--unverified")
            o.unverified = true;
        else if (a == "-h" || a == "--help")
            return help();
        else if (i + 1 < argc && (a == "-o" || a.rfind("--", 0) == 0)) {
            const std::string error = take(o, a, argv[++i]);
            if (!error.empty()) return fail(error);
        } else {
            return usage();
        }
    }
    if (o.code_file.empty() || o.out.empty()) return usage();
    if (const std::string problem = qmapplet::check(o.applet); !problem.empty())
        return fail("bad " + problem);
    if (const std::string error = load_code(o); !error.empty()) return fail(error);
    if (o.applet.includes.empty() && !o.bare) o.applet.includes = qmapplet::source_includes(o.applet.code);
    if (!o.plugins.empty() && o.player.empty()) return fail("--plugin needs --link");

    std::string bytes = o.packed ? qmapplet::build_packed(o.applet) : qmapplet::build(o.applet);
    unsigned mode = 0644;
    if (!o.player.empty()) {
        std::string linked, error, warning;
        if (!qmapplet::link_program(o.player, o.plugins, o.pack_plugins, bytes, &linked, &error, &warning))
            return fail(error);
        if (!warning.empty()) std::fprintf(stderr, "qmapplet: warning: %s\n", warning.c_str());
        bytes.swap(linked);
        mode = 0755;
    }
    if (!qmapplet::write_file(o.out, bytes, mode))
        return fail("cannot write " + o.out + ": " + std::strerror(errno));
    return 0;
}
