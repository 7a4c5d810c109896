// What the options do: their values turned into the start-up and applet records and the program-wide
// switches, the decision on quiet mode from the options or the applet file, the numbers options are
// written in, and the user constants of SETCONSTANTS.
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "charset/encoding.h"
#include "engine/aux.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "engine/vm.h"
#include "os/qmos.h"
#include "os/qmos_files.h"
#include "os/qmos_locale.h"
#include "runtime/services.h"
#include "runtime/streams.h"
#include "startup/container.h"
#include "startup/options.h"
#include "startup/packed.h"
#include "startup/startup.h"

// Parsed option values are turned here into fields of the start-up and applet records, a few
// globals and this record. preset_display_options has to run before apply_option_values, because
// an absent option leaves its field untouched and the display mode test relies on a zero start.
// apply_option_values works in a fixed order and returns the first error code, or 0. Texts it
// keeps are copied into buffers this record owns until free_option_switches. decide_quiet answers
// separately, from the option or by looking into the applet file. apply_user_constants parses a
// text of its own, and it shares parse_number with the options and the quiet scan.
qmOptionSwitches option_switches = {0,       0,       0,       0,       0,       0,      1,
                                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// Releases the texts that keep_texts stored, so no pointer taken from this record may be used
// afterwards.
void free_option_switches() {
    qmos_free(option_switches.skip_plugins);
    qmos_free(option_switches.require_plugins);
    qmos_free(option_switches.require_tags);
    qmos_free(option_switches.set_constants);
    qmos_free(option_switches.plugin_info);
    qmos_free(option_switches.plugin_info_help);
    // Back to the same values as the static initialiser. The null pointers matter, because
    // keep_texts frees whatever a field holds before it stores a new copy, and a stale pointer
    // would be freed twice. The values are positional, so both lists must follow the order of the
    // fields in qmOptionSwitches.
    option_switches =
        qmOptionSwitches{0, 0, 0, 0, 0, 0, 1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
}

// --- numbers ---

namespace {

// The -1 for anything else is what ends the digit loop in parse_number, the terminating zero byte
// included.
int hex_digit(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_digit(int c) {
    return c >= '0' && c <= '9';
}

} // namespace

// Reads one number at the very start of the text and reports through *consumed how many characters
// it took, so that the caller can judge what follows. Hexadecimal is written "$1F" or "0x1F",
// binary "%101", anything else is decimal. On failure the result is 0, *error holds the code and
// *consumed stays 0.
double parse_number(const char *text, int *consumed, int *error) {
    *consumed = 0;
    *error = 0;
    // A null text is read as an empty one and ends in ERR_VALUEEXPECTED.
    const char *p = text ? text : "";
    bool negative = false;
    if (*p == '-') {
        negative = true;
        p++;
    }
    // Digits are summed in a double, so a long hexadecimal or binary number does not wrap at 32
    // bits: "$100000000" gives 4294967296.
    double value = 0;
    if (*p == '$' || (p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))) {
        if (*p == '$') {
            p++;
            // A minus is also taken behind the "$", and two of them cancel out: "$-10" is -16,
            // "-$-10" is 16.
            if (*p == '-') {
                negative = !negative;
                p++;
            }
        } else {
            p += 2;
        }
        const char *digits = p;
        for (int d; (d = hex_digit(static_cast<unsigned char>(*p))) >= 0; p++)
            value = value * 16 + d;
        // A prefix without a single digit, such as "$" or "0x", is a syntax error and not zero.
        if (p == digits) {
            *error = ERR_SYNTAXERROR;
            return 0;
        }
    } else if (*p == '%') {
        const char *digits = ++p;
        for (; *p == '0' || *p == '1'; p++)
            value = value * 2 + (*p - '0');
        if (p == digits) {
            *error = ERR_SYNTAXERROR;
            return 0;
        }
    } else {
        // strtod alone would also take leading blanks, a plus sign, "inf" and "nan". Asking for a
        // digit, or a point with a digit behind it, keeps those out.
        if (!is_digit(static_cast<unsigned char>(*p)) &&
            !(*p == '.' && is_digit(static_cast<unsigned char>(p[1])))) {
            *error = ERR_VALUEEXPECTED;
            return 0;
        }
        char *end;
        value = std::strtod(p, &end); // the program never sets LC_NUMERIC: the C locale's syntax
        p = end;
    }
    *consumed = int(p - (text ? text : ""));
    // The sign was taken off before the prefix was looked at, so it applies to all three
    // notations: "-%101" is -5.
    return negative ? -value : value;
}

namespace {

int to_int(double v) {
    // The limits are applied while the value is still a double, since converting one outside the
    // range of int is undefined.
    return number_clamp(v, INT_MIN, INT_MAX);
}

// Colours and other 32-bit words: "$FFFFFFFF" keeps its bits.
unsigned to_word(double v) {
    // NaN and values that fit neither a signed nor an unsigned 32-bit word become all ones. The
    // lower bound is one below INT_MIN because the conversion cuts the fraction: -2147483648.5
    // still becomes INT_MIN.
    if (std::isnan(v) || v >= 4294967296.0 || v <= -2147483649.0) return 0xFFFFFFFFu;
    // Negative values go through int, as converting a negative double straight to unsigned is
    // undefined. -1 becomes 0xFFFFFFFF.
    return v < 0 ? unsigned(int(v)) : unsigned(v);
}

// An option given with a false value counts as not set, just like one that is absent.
bool is_set(const qmOptionValues *v, int slot) {
    return v->given[slot] && v->on[slot];
}

// The option's number; with percent, a "%" right behind it stores the value negated.
int number_option(const qmOptionValues *v, int slot, double *out, bool percent = false) {
    // An absent option is no error and leaves *out alone, so the preset value stays in force.
    if (!v->text[slot]) return 0;
    int used, error;
    double n = parse_number(v->text[slot], &used, &error);
    if (error) return error;
    // "50%" is read as 50 with two characters used, finds the "%" at index 2 and is stored as -50.
    // The sign is what tells a percentage from a plain size later.
    if (percent && v->text[slot][used] == '%') n = -n;
    *out = n;
    return 0;
}

int int_option(const qmOptionValues *v, int slot, int *out, bool percent = false) {
    double n;
    // This test cannot be left to number_option, which returns 0 for an absent option without
    // storing anything; n would then be converted uninitialised.
    if (!v->text[slot]) return 0;
    if (int rc = number_option(v, slot, &n, percent)) return rc;
    *out = to_int(n);
    return 0;
}

int word_option(const qmOptionValues *v, int slot, unsigned *out) {
    double n;
    if (!v->text[slot]) return 0;
    if (int rc = number_option(v, slot, &n)) return rc;
    *out = to_word(n);
    return 0;
}

char *copy_text(const char *text) {
    const size_t n = std::strlen(text);
    // Keeps n + 2 within the int that qmos_alloc is given.
    if (n > size_t(INT_MAX) - 2) return nullptr;
    // Only the n characters are copied below, so both closing zero bytes have to come from the
    // allocation. The second one is there for make_list.
    auto *copy = static_cast<char *>(qmos_alloc(int(n + 2), 1));
    if (copy) std::memcpy(copy, text, n);
    return copy;
}

// The items between "|" each ended by a zero byte, and one more zero byte at the end.
char *make_list(const char *text) {
    char *list = copy_text(text);
    // Turns "a|b" into a, 0, b, 0, 0. The loop tests each character before replacing it, so the
    // zero bytes it writes itself do not stop it.
    if (list)
        for (char *p = list; *p; p++)
            if (*p == '|') *p = 0;
    return list;
}

// Display flags that no declared display carries; the options set them alone.
enum : unsigned {
    OPTFLAG_USEQUARTZ = 0x2000,
    OPTFLAG_NOLIVERESIZE = 0x20000,
    OPTFLAG_ALWAYSONTOP = 0x400000,
    OPTFLAG_DISABLEBLANKER = 0x1000000,
    OPTFLAG_MAXIMIZED = 0x10000000,
    OPTFLAG_NOSCALEENGINE = 0x40000000,
    OPTFLAG_NATIVEUNITS = 0x80000000,
};

// Pairs an option's index in qmOptionValues with the value it stands for, which is a flag bit in
// the first table and a whole display mode in the second.
struct FlagOption {
    int slot;
    unsigned bit;
};
constexpr FlagOption display_flag_options[] = {
    {OPT_BORDERLESS, DISPFLAG_BORDERLESS},
    {OPT_SIZEABLE, DISPFLAG_SIZEABLE},
    {OPT_FIXED, DISPFLAG_FIXED},
    {OPT_NOMODESWITCH, DISPFLAG_NOMODESWITCH},
    {OPT_HIDEPOINTER, DISPFLAG_HIDEPOINTER},
    {OPT_NOHIDE, DISPFLAG_NOHIDE},
    {OPT_AUTOSCALE, DISPFLAG_AUTOSCALE},
    {OPT_SMOOTHSCALE, DISPFLAG_SMOOTHSCALE},
    {OPT_LAYERSCALE, DISPFLAG_LAYERSCALE},
    {OPT_USEQUARTZ, OPTFLAG_USEQUARTZ},
    {OPT_KEEPPROPORTIONS, DISPFLAG_KEEPPROPORTIONS},
    {OPT_FITSCALE, DISPFLAG_FITSCALE},
    {OPT_NOLIVERESIZE, OPTFLAG_NOLIVERESIZE},
    {OPT_ALWAYSONTOP, OPTFLAG_ALWAYSONTOP},
    {OPT_DISABLEBLANKER, OPTFLAG_DISABLEBLANKER},
    {OPT_MAXIMIZED, OPTFLAG_MAXIMIZED},
    {OPT_NOSCALEENGINE, OPTFLAG_NOSCALEENGINE},
    {OPT_NATIVEUNITS, OPTFLAG_NATIVEUNITS},
};

// The display modes in the order they are tested; at most one may be given.
constexpr FlagOption display_mode_options[] = {
    {OPT_WINDOW, DISPMODE_WINDOWED},
    {OPT_FULLSCREEN, DISPMODE_FULLSCREEN},
    {OPT_FULLSCREENSCALE, DISPMODE_FULLSCREENSCALE},
    {OPT_FAKEFULLSCREEN, DISPMODE_FAKEFULLSCREEN},
    {OPT_MODEREQUESTER, DISPMODE_MODEREQUESTER},
    {OPT_ASKDISPLAYMODE, DISPMODE_ASK},
    {OPT_SYSTEMSCALE, DISPMODE_SYSTEMSCALE},
    {OPT_AUTOFULLSCREEN, DISPMODE_AUTOFULLSCREEN},
    {OPT_LAYERFULLSCREEN, DISPMODE_LAYERFULLSCREEN},
};

// Bits are only added to what the record holds, except where a negative option clears its positive
// counterpart. Those options come after the table loop, so with both given the negative one wins
// whatever their order on the command line.
void apply_display_flags(const qmOptionValues *v, qmAppletInfo *a) {
    for (const FlagOption &f : display_flag_options)
        if (is_set(v, f.slot)) a->display_flags |= f.bit;
    if (is_set(v, OPT_SCALESWITCH)) a->display_flags2 |= DISPFLAG2_SCALESWITCH;
    if (is_set(v, OPT_NOSCALESWITCH)) {
        // The two switches exclude each other in display_flags2, so the positive bit is removed
        // before the negative one is set.
        a->display_flags2 &= ~unsigned(DISPFLAG2_SCALESWITCH);
        a->display_flags2 |= DISPFLAG2_NOSCALESWITCH;
    }
    if (is_set(v, OPT_NOKEEPPROPORTIONS)) {
        a->display_flags2 |= DISPFLAG2_NOKEEPPROPORTIONS;
        a->display_flags &= ~unsigned(DISPFLAG_KEEPPROPORTIONS);
    }
    if (is_set(v, OPT_NOSMOOTHSCALE)) {
        a->display_flags2 |= DISPFLAG2_NOSMOOTHSCALE;
        a->display_flags &= ~unsigned(DISPFLAG_SMOOTHSCALE);
    }
    if (is_set(v, OPT_SOFTWARERENDERER)) a->display_flags2 |= DISPFLAG2_SOFTWARERENDERER;
    if (is_set(v, OPT_VSYNC)) a->display_flags2 |= DISPFLAG2_VSYNC;
    if (is_set(v, OPT_HIDETITLEBAR)) a->backfill.hide_title_bar = 1;
}

int apply_backfill(const qmOptionValues *v, qmAppletInfo *a) {
    const char *mode = v->text[OPT_BACKFILL];
    // Without a backfill mode the brush, colour and position options are not even parsed.
    if (!mode) return 0;
    int type;
    if (text_compare_nocase(mode, "COLOR") == 0)
        type = BACKFILL_COLOR;
    else if (text_compare_nocase(mode, "RAINBOW") == 0 || text_compare_nocase(mode, "GRADIENT") == 0)
        type = BACKFILL_GRADIENT;
    else if (text_compare_nocase(mode, "TEXTURE") == 0)
        type = BACKFILL_TEXTURE;
    else if (text_compare_nocase(mode, "PICTURE") == 0)
        type = BACKFILL_PICTURE;
    else
        return ERR_BACKFILL;
    const bool brush = v->text[OPT_BRUSH], file = v->text[OPT_BRUSHFILE];
    const bool start = v->text[OPT_STARTCOLOR], end = v->text[OPT_ENDCOLOR];
    // Checked before the record is touched. A brush number and a brush file exclude each other, a
    // colour needs its start, a gradient both ends, and a texture or picture needs one of the two
    // brush sources.
    if ((brush && file) || (type == BACKFILL_COLOR && !start) ||
        (type == BACKFILL_GRADIENT && !(start && end)) ||
        ((type == BACKFILL_TEXTURE || type == BACKFILL_PICTURE) && !brush && !file))
        return ERR_BACKFILL;
    qmos_backfillstyle &b = a->backfill;
    b.type = type;
    if (int rc = int_option(v, OPT_BRUSH, &b.brush)) return rc;
    // whole or refused: cut, the name would load another picture
    if (file && !copy_string_bounded(b.brush_file, BRUSH_FILE_SIZE, v->text[OPT_BRUSHFILE])) {
        // Leaves no partly copied name behind in the record.
        b.brush_file[0] = 0;
        set_error_string(v->text[OPT_BRUSHFILE]);
        return ERR_READFILE;
    }
    if (int rc = word_option(v, OPT_STARTCOLOR, &b.color)) return rc;
    if (int rc = word_option(v, OPT_ENDCOLOR, &b.end_color)) return rc;
    if (is_set(v, OPT_SCALEPICTURE)) b.scale_picture = 1;
    if (int rc = int_option(v, OPT_PICXPOS, &b.x)) return rc;
    if (int rc = int_option(v, OPT_PICYPOS, &b.y)) return rc;
    return word_option(v, OPT_PICTRANS, &b.trans_color);
}

// Copies the texts that must outlive the option values into option_switches, which owns them.
// Plug-in lists are split at "|", while the other two are kept as written.
int keep_texts(const qmOptionValues *v) {
    struct Kept {
        int slot;
        char **field;
        bool list;
    };
    const Kept kept[] = {
        {OPT_SKIPPLUGINS, &option_switches.skip_plugins, true},
        {OPT_REQUIREPLUGINS, &option_switches.require_plugins, true},
        {OPT_REQUIRETAGS, &option_switches.require_tags, false},
        {OPT_SETCONSTANTS, &option_switches.set_constants, false},
    };
    for (const Kept &k : kept) {
        if (!v->text[k.slot]) continue;
        char *copy = k.list ? make_list(v->text[k.slot]) : copy_text(v->text[k.slot]);
        // Returning before the old text is freed leaves the field valid when memory runs out.
        if (!copy) return ERR_MEM;
        qmos_free(*k.field);
        *k.field = copy;
    }
    return 0;
}

} // namespace

void preset_display_options(qmAppletInfo *a) {
    a->win_width = a->win_height = 0;
    a->scale_width = a->scale_height = 0;
    a->scale_factor = 1.0;
    a->monitor = 0;
    a->display_mode = 0;
    // Here -1 means that no screen size or depth was asked for, whereas the window and scale sizes
    // use 0 for that.
    a->screen_width = a->screen_height = a->screen_depth = -1;
    a->display_flags = a->display_flags2 = 0;
    backfill_style_init(&a->backfill);
}

// Switches are only turned on here, never off, so calling it more than once does no harm.
void apply_report_switches(const qmOptionValues *v) {
    if (v->text[OPT_DEBUGDEVICE]) option_switches.debug_device_given = 1; // no debug device here
    if (is_set(v, OPT_PRINTERROR)) option_switches.print_error = 1;
    if (is_set(v, OPT_FORMATERROR)) option_switches.format_error = 1;
}

// Stops at the first error, and what was stored up to then stays in the records, so the caller
// should not go on with them after a nonzero result.
int apply_option_values(const qmOptionValues *v, qmStartupInfo *startup, qmAppletInfo *a) {
    // first, so that an error of any other option is reported in the form asked for
    apply_report_switches(v);
    // "utf8" is accepted but changes nothing; only "iso8859_1" sets a request, and any other name
    // is refused.
    if (const char *encoding = v->text[OPT_ENCODING]) {
        if (text_compare_nocase(encoding, "iso8859_1") == 0)
            option_switches.iso8859_request = 1;
        else if (text_compare_nocase(encoding, "utf8") != 0)
            return ERR_BADENCODING;
    }
    apply_display_flags(v, a);
    if (int rc = int_option(v, OPT_WINWIDTH, &a->win_width, true)) return rc;
    if (int rc = int_option(v, OPT_WINHEIGHT, &a->win_height, true)) return rc;
    if (is_set(v, OPT_AUTOSCALE) && is_set(v, OPT_LAYERSCALE)) return ERR_CONSOLEARG;
    if (is_set(v, OPT_ALLDISPLAYS)) startup->all_displays = 1;
    // The factor counts only together with one of the two scaling options, and then the scale
    // width and height are not read at all. Without either option the factor is ignored and the
    // sizes are used.
    if ((is_set(v, OPT_AUTOSCALE) || is_set(v, OPT_LAYERSCALE)) && v->text[OPT_SCALEFACTOR]) {
        if (int rc = number_option(v, OPT_SCALEFACTOR, &a->scale_factor)) return rc;
    } else {
        if (int rc = int_option(v, OPT_SCALEWIDTH, &a->scale_width, true)) return rc;
        if (int rc = int_option(v, OPT_SCALEHEIGHT, &a->scale_height, true)) return rc;
    }
    if (int rc = int_option(v, OPT_SCRDEPTH, &a->screen_depth)) return rc;
    if (int rc = int_option(v, OPT_SCRWIDTH, &a->screen_width)) return rc;
    if (int rc = int_option(v, OPT_SCRHEIGHT, &a->screen_height)) return rc;
    if (v->text[OPT_MONITOR]) {
        int monitor = 0;
        if (int rc = int_option(v, OPT_MONITOR, &monitor)) return rc;
        // Users count monitors from 1 and the record from 0, so "2" is stored as 1 and "0" is
        // refused. The local variable keeps a refused number out of the record.
        if (monitor < 1) return ERR_MONITORRANGE;
        a->monitor = monitor - 1;
    }
    if (int rc = apply_backfill(v, a)) return rc;
    if (is_set(v, OPT_QUIET)) startup->quiet = 1;
    if (is_set(v, OPT_NOSOUND)) startup->no_sound = 1;
    if (is_set(v, OPT_FORCESOUND)) startup->force_sound = 1;
    if (v->text[OPT_NUMCHANNELS]) {
        if (int rc = int_option(v, OPT_NUMCHANNELS, &startup->channels)) return rc;
        if (startup->channels < 1) return ERR_CONSOLEARG;
    }
    if (const char *temp = v->text[OPT_TEMPDIR]; temp && !qmos_set_temp_dir(temp)) {
        set_error_string(temp);
        return ERR_WRITEFILE;
    }
    if (is_set(v, OPT_NOCHDIR)) option_switches.nochdir = 1;
    if (int rc = keep_texts(v)) return rc;
    if (is_set(v, OPT_DEBUGOUTPUT)) vm_debug_output = true;
    if (is_set(v, OPT_FORCEFLUSH)) console_force_flush = 1;
    if (is_set(v, OPT_OVERRIDEPLACEMENT)) option_switches.placement_override = 1;
    if (is_set(v, OPT_NODEBUG)) vm_nodebug = true;
    // A nonzero display_mode at this point means that an earlier row has matched already, so a
    // second mode is an error. That holds only if the field was 0 on entry.
    for (const FlagOption &m : display_mode_options) {
        if (!is_set(v, m.slot)) continue;
        if (a->display_mode) return ERR_CONSOLEARG;
        a->display_mode = int(m.bit);
    }
    return 0;
}

// --- quiet mode ---

int applet_bytes_quiet(const unsigned char *d, int n) {
    // "QMA\0", the version chunk {10, major, minor}, then the flags chunk {36, 32-bit flags}
    return n >= 11 && std::memcmp(d, "QMA", 4) == 0 && d[4] == 10 && d[5] >= 9 && d[7] == 36 && (d[10] & 1);
}

namespace {

// Byte by byte, so that nothing past the n bytes is read whatever they hold.
bool ascii_equal_nocase(const char *p, const char *word, size_t n) {
    // Only the text is lowered, so word must be in lower case, and the caller must have made sure
    // that n bytes are left.
    for (size_t i = 0; i < n; i++)
        if (std::tolower(static_cast<unsigned char>(p[i])) != word[i]) return false;
    return true;
}

// A small scanner over script source that passes over comments and strings.
struct Scanner {
    // end is one past the last byte. The text need not end with a zero byte, so every look ahead
    // is checked against end. Copies are cheap, and the functions below take a Scanner by value to
    // look ahead without moving the caller's position.
    const char *p, *end;

    bool at_end() const { return p >= end; }
    // Skips a comment or a string at p; false when there is none.
    bool skip_ignored() {
        // The caller must have checked at_end, because the tests further down read *p directly.
        if (p + 1 < end && p[0] == '/' && p[1] == '*') {
            p += 2;
            while (p + 1 < end && !(p[0] == '*' && p[1] == '/'))
                p++;
            // A comment that is never closed swallows the rest of the text.
            p = p + 1 < end ? p + 2 : end;
            return true;
        }
        if (*p == ';') {
            // Stops on the newline and does not take it, so that block_says_quiet still sees the
            // end of an "@options" line that closes with a comment.
            while (p < end && *p != '\n')
                p++;
            return true;
        }
        if (*p == '"') {
            // A backslash takes the next character with it, so an escaped quote does not end the
            // string.
            for (p++; p < end && *p != '"'; p++)
                if (*p == '\\' && p + 1 < end) p++;
            if (p < end) p++;
            return true;
        }
        return false;
    }
    bool word_is(const char *w) const {
        // The match must also end at a word boundary, so "quietly" is not "quiet". What stands
        // before p is not looked at; that is up to the caller.
        const size_t n = std::strlen(w);
        return size_t(end - p) >= n && ascii_equal_nocase(p, w, n) &&
               (size_t(end - p) == n || !(std::isalnum(static_cast<unsigned char>(p[n])) || p[n] == '_'));
    }
    void skip_blanks() {
        while (p < end && (*p == ' ' || *p == '\t'))
            p++;
    }
};

bool word_char(int c) {
    return std::isalnum(c) || c == '_';
}

// After "quiet": "=" and True or a nonzero number.
bool quiet_value(Scanner s) {
    s.skip_blanks();
    if (s.at_end() || *s.p != '=') return false;
    s.p++;
    s.skip_blanks();
    if (s.word_is("true")) return true;
    // parse_number needs a zero byte at the end, which the script text does not promise, so the
    // candidate is copied first, cut at 63 characters.
    char number[64];
    size_t n = 0;
    while (s.p + n < s.end && n < sizeof number - 1 &&
           (std::isalnum(static_cast<unsigned char>(s.p[n])) || s.p[n] == '$' || s.p[n] == '.'))
        n++;
    std::memcpy(number, s.p, n);
    number[n] = 0;
    if (!n || !(is_digit(static_cast<unsigned char>(number[0])) || number[0] == '$')) return false;
    int used, error;
    const double value = parse_number(number, &used, &error);
    return !error && value != 0;
}

// The rest of an "@options" block: a table from "{" to the "}" that closes it (which may begin on a
// later line), else the rest of the line.
bool block_says_quiet(Scanner s) {
    // Looks past line ends for the brace, but moves the scanner only if there is one. Otherwise
    // the newline after "@options" must stay in view, since it ends the block.
    const char *look = s.p;
    while (look < s.end && (*look == ' ' || *look == '\t' || *look == '\r' || *look == '\n'))
        look++;
    if (look < s.end && *look == '{') s.p = look;
    int depth = 0;
    while (!s.at_end()) {
        if (s.skip_ignored()) continue;
        const char c = *s.p;
        // Inside a table line ends mean nothing; without one the first newline outside a comment
        // or string closes the block.
        if (c == '\n' && depth == 0) return false;
        if (c == '{') depth++;
        // In "{a={1} quiet=true}" the inner brace brings depth from 2 to 1 and the scan goes on;
        // the outer one brings it to 0 and ends it. A brace with no opening one gives -1 and ends
        // it too.
        if (c == '}' && --depth <= 0) return false;
        if (s.word_is("quiet") && quiet_value(Scanner{s.p + 5, s.end})) return true;
        // pass over the whole word so that "notquiet" is not read as "quiet"
        if (word_char(static_cast<unsigned char>(c)))
            while (!s.at_end() && word_char(static_cast<unsigned char>(*s.p)))
                s.p++;
        else
            s.p++;
    }
    return false;
}

} // namespace

// Returns 1 as soon as one "@options" block asks for quiet. A block that does not is no final
// answer, as the scan goes on behind it and later blocks are tried as well.
int script_text_quiet(const char *text, int length) {
    if (!text || length <= 0) return 0;
    Scanner s{text, text + length};
    while (!s.at_end()) {
        if (s.skip_ignored()) continue;
        // More than 8 bytes must be left: 8 for "@options" itself and one for the character behind
        // it, read as p[8], which tells it from a longer word.
        if (*s.p == '@' && s.end - s.p > 8 && ascii_equal_nocase(s.p + 1, "options", 7)) {
            const char next = s.p[8];
            if (next == ' ' || next == '\t' || next == '\r' || next == '\n' || next == '{') {
                if (block_says_quiet(Scanner{s.p + 8, s.end})) return 1;
            }
        }
        s.p++;
    }
    return 0;
}

namespace {

constexpr int QUIET_READ_MAX = 16384;
constexpr int QUIET_UNPACK_MAX = 1024;

// Reads the beginning of the file and picks the test by its first four bytes: a plain applet, a
// packed one, or else script source. Any failure gives 0, so that a file that cannot be read is
// simply not quiet. In a script only the first QUIET_READ_MAX bytes are searched.
int applet_file_quiet(const char *path) {
    if (names_special_file(path)) return 0; // the load refuses it
    qmStream *s = open_stream(path, STREAM_READ, nullptr);
    if (!s) return 0;
    auto *bytes = static_cast<unsigned char *>(qmos_alloc(QUIET_READ_MAX, 0));
    const int64_t got = bytes ? read_stream(s, bytes, QUIET_READ_MAX) : 0;
    close_stream(s);
    // Declared right after the buffer's last unconditional use, so that each return below releases
    // it.
    struct Free {
        void *p;
        ~Free() { qmos_free(p); }
    } free_bytes{bytes};
    if (got < 10) return 0;
    if (std::memcmp(bytes, "QMA", 4) == 0) return applet_bytes_quiet(bytes, int(got));
    if (std::memcmp(bytes, "QMZ", 4) == 0) {
        unsigned char head[QUIET_UNPACK_MAX];
        int64_t size = 0, consumed = 0;
        // Opens the file a second time by its path and inflates only until head is full, so a
        // large applet is not unpacked just for its flags. size tells how much of head was filled,
        // and no more than that is examined.
        if (unpack_file(PACKED_MAGIC_APPLET, path, nullptr, nullptr, 0, &size, &consumed, head, sizeof head))
            return 0;
        return applet_bytes_quiet(head, int(size < QUIET_UNPACK_MAX ? size : QUIET_UNPACK_MAX));
    }
    return script_text_quiet(reinterpret_cast<const char *>(bytes), int(got));
}

} // namespace

int decide_quiet(const qmOptionValues *v, const char *applet_path, int linked) {
    // The order is the precedence: a linked program is quiet whatever else is said, then an option
    // that was given decides, even as false, and only then is the file opened.
    if (linked) return 1;
    if (v && v->given[OPT_QUIET]) return v->on[OPT_QUIET] ? 1 : 0;
    return applet_path && *applet_path ? applet_file_quiet(applet_path) : 0;
}

// --- user constants ---

namespace {

constexpr int CONSTANT_NAME_MAX = 63;

bool is_letter(int c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
void skip_blanks(const char *&p) {
    while (*p == ' ' || *p == '\t')
        p++;
}

} // namespace

namespace {

// Reads items of the form NAME or NAME=value separated by "|", where a value is a number or a text
// in brackets. Each constant is registered as soon as it is read, so after an error the ones
// before it remain defined.
int define_user_constants(qmVmState *L, const char *text) {
    const char *p = text;
    for (;;) {
        skip_blanks(p);
        if (!(is_letter(static_cast<unsigned char>(*p)) || *p == '_')) return ERR_ARGS;
        char name[CONSTANT_NAME_MAX + 1];
        int n = 0;
        while (is_letter(static_cast<unsigned char>(*p)) || is_digit(static_cast<unsigned char>(*p)) ||
               *p == '!' || *p == '$' || *p == '_') {
            // Leaves room for the zero byte in name; a longer name is refused, not cut.
            if (n == CONSTANT_NAME_MAX) return ERR_ARGS;
            name[n++] = *p++;
        }
        name[n] = 0;
        skip_blanks(p);
        // A name without "=" gets the number 1.
        double number = 1;
        std::string value;
        bool is_text = false;
        if (*p == '=') {
            p++;
            skip_blanks(p);
            if (*p == '[') {
                is_text = true;
                for (p++;; p++) {
                    if (!*p) return ERR_ARGS; // no closing bracket
                    if (*p == ']') {
                        // Inside the brackets a doubled bracket stands for one character, so
                        // "[a]]b]" gives "a]b". A single closing bracket ends the text, and a
                        // single opening one is an error.
                        if (p[1] != ']') break;
                        p++;
                    } else if (*p == '[') {
                        if (p[1] != '[') return ERR_ARGS;
                        p++;
                    }
                    value += *p;
                }
                p++; // the closing bracket
            } else {
                int used, error;
                number = parse_number(p, &used, &error);
                if (error) return error;
                p += used;
            }
            skip_blanks(p);
        }
        const char *found_text;
        double found_number;
        // Looked up before the name is lowered, so that the error shows it as the user wrote it.
        if (find_constant(L, name, &found_text, &found_number)) {
            set_error_string(name);
            return ERR_CSTDOUBLEDEF;
        }
        text_lower_inplace(name);
        const qmConstantEntry entries[] = {{name, is_text ? value.c_str() : nullptr, is_text ? 0 : number},
                                           {nullptr, nullptr, 0}};
        register_constants(L, entries, 1);
        if (!*p) return 0;
        // Anything left over behind a value ends here: "A=5x" reads 5, stops at the x and is
        // refused.
        if (*p != '|') return ERR_ARGS;
        p++;
        if (!*p) return ERR_ARGS; // "|" at the very end
    }
}

} // namespace

int apply_user_constants(qmVmState *L, const char *text) {
    if (!text || !*text) return ERR_ARGS;
    // Growing the std::string for a bracketed value can throw, and callers expect a code, so the
    // exception is turned into ERR_MEM here.
    try {
        return define_user_constants(L, text);
    } catch (const std::bad_alloc &) {
        return ERR_MEM;
    }
}
