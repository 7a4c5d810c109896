// The layout half of render_text: formatting tags, runs of one appearance, word wrap, soft hyphens,
// tabs, nested lists with bullets and numbers, list frames and alignment. Positions are 64-bit so that
// huge indents or line counts are refused by the block size check rather than wrapping around.
#include <algorithm>
#include <cstring>

#include "charset/encoding.h"
#include "engine/aux.h"
#include "engine/errcodes.h"
#include "os/qmos.h"
#include "runtime/command.h"
#include "text/engine/text_engine.h"
#include "text/strnum.h"

namespace {

bool blank(char c) {
    return c == ' ' || c == '\t';
}

// Folds only ASCII letters; other bytes come back as unsigned values, so a byte of 0x80 or more
// can't be negative or equal an ASCII letter of a tag name.
int lower(char c) {
    return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : static_cast<unsigned char>(c);
}

// Only the text is folded, so name must be given in lower case. The length test comes first
// because the text between p and end may be shorter than the name.
bool starts_nocase(const char *p, const char *end, const char *name) {
    const size_t n = std::strlen(name);
    if (size_t(end - p) < n) return false;
    for (size_t i = 0; i < n; i++)
        if (lower(p[i]) != name[i]) return false;
    return true;
}

// The order matters: parse_tag gives the tags from TAG_COLOR onwards at least one argument by
// comparing enum values, so a tag without arguments has to stand before it.
enum TagName {
    TAG_B,
    TAG_I,
    TAG_U,
    TAG_COLOR,
    TAG_BULLETCOLOR,
    TAG_BULLETPEN,
    TAG_PEN,
    TAG_SHADOW,
    TAG_EDGE,
    TAG_BORDER
};

// What the list pre-pass finds for each text line.
struct ListLine {
    int level;
    int code;
    int64_t number;
    // While the pre-pass runs, text_x holds just the label's own width; its closing loop turns it
    // into a position by adding label_x and, for numbered lines, the width of the group.
    int64_t label_x, text_x;
    int64_t spacing_before;
    std::string label;
};

// A stretch of a unit in one style. A tag inside a word starts a new piece but not a new unit, so
// the word still wraps as a whole.
struct Piece {
    qmTextStyle style;
    std::string bytes;
    int closed; // JUSTIFIED: a space ended it
};

// The state shared by the steps of one layout. run_layout reads the text, add_char and add_space
// collect a unit in the style cur, and place_unit measures it and turns it into positioned runs in
// out. x and y are the pen, with x counted from the left margin; line_x is where a wrapped line
// starts again.
struct Layout {
    qmVmState *L;
    qmTextLayerStyle *r;
    int raw, palette, record;
    fontkindinfo *font;
    int fh;
    int64_t space;
    int enc;
    const char *end;
    qmTextStyle cur;
    // Values to restore at closing color or pen tags. One stack serves both because parse_tag
    // refuses color tags in palette output and pen tags outside it, so the two kinds can't mix.
    std::vector<uint32_t> stack;
    size_t stack_cap = 1;
    int64_t x = 0, y = 0, line_x = 0;
    int line = 0;
    int line_words = 0;     // units placed on the current visual line
    bool at_cursor = false; // Print: the first line starts at a cursor past the margin
    // Index of the next unit that has ink. The wrap table stores these indexes, so recording and
    // replaying must count units in the same way.
    int word_counter = 0;
    // Set when an earlier record exists: line breaks or tab stops are then taken from it instead
    // of being worked out from widths.
    bool replay_wrap = false, replay_tabs = false;
    int wrap_pos = 0, tab_pos = 0;
    int64_t wrap = 0;
    std::vector<Piece> unit;
    bool unit_spaces = false;     // the unit's trailing spaces began
    bool unit_after_soft = false; // the unit continues a word after a soft hyphen or zero-width space
    bool unit_after_shy = false;
    // A soft break was just passed. The flags move to the next unit when its first character
    // arrives, and a space, tab or line feed drops them.
    bool pending_soft = false, pending_shy = false;
    std::vector<ListLine> lists;
    qmTextLayout *out;
};

// Has to be repeated whenever the bytes of a run change, since placement and alignment rely on
// ext.
int measure(Layout &lo, qmTextRun &run) {
    return measure_text_run(run.bytes.data(), int(run.bytes.size()), lo.enc, run.style, &run.ext);
}

void strip_trailing_spaces(std::string &s) {
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
}

// The line was ended by the wrap width or the wrap table before a unit.
int end_wrapped_line(Layout &lo, bool shy) {
    // The last run may belong to an earlier line, or be the label of a list line that has no text
    // yet; neither may be trimmed or given a hyphen.
    if (!lo.out->runs.empty()) {
        qmTextRun &last = lo.out->runs.back();
        if (last.y == lo.y && !last.label) {
            bool changed = false;
            // Trailing spaces matter only where they have an effect: they would shift the right
            // edge used by alignment, or show as an underline. Plain left-aligned runs keep them
            // and need no new measuring.
            if (lo.r->align != TEXTALIGN_LEFT || (last.style.style & TEXTSTYLE_UNDERLINED)) {
                const size_t n = last.bytes.size();
                strip_trailing_spaces(last.bytes);
                changed = last.bytes.size() != n;
                // The space that made this run a stretchable gap is gone, so justification must
                // not count it.
                if (changed) last.gap_after = 0;
            }
            // A soft hyphen becomes visible only here, as a plain hyphen at the end of the part
            // already placed on the line being closed.
            if (shy) last.bytes.push_back('-'), changed = true;
            if (changed)
                if (int err = measure(lo, last)) return err;
        }
    }
    lo.out->wrapped = 1;
    lo.y += int64_t(lo.fh) + lo.r->linespacing;
    // Back to line_x rather than 0, so the wrapped lines of a list item line up under its text and
    // not under its label.
    lo.x = lo.line_x;
    lo.line_words = 0;
    return 0;
}

// Measures and places the collected unit (a word with its trailing spaces, or a part of a word between
// soft breaks), breaking the line before it when it does not fit.
int place_unit(Layout &lo) {
    if (lo.unit.empty()) return 0;
    // Both flags describe this unit alone, so they are copied and cleared before anything can
    // return, and the next unit starts without them.
    const bool after_soft = lo.unit_after_soft, after_shy = lo.unit_after_shy;
    lo.unit_after_soft = lo.unit_after_shy = false;
    std::vector<qmTextRun> pieces(lo.unit.size());
    bool ink = false;
    for (size_t i = 0; i < lo.unit.size(); i++) {
        qmTextRun &run = pieces[i];
        run.bytes = std::move(lo.unit[i].bytes);
        run.style = lo.unit[i].style;
        run.line = lo.line;
        // Only the first piece of a word starts it; neither a style change inside the word nor the
        // part after a soft break does.
        run.word_start = i == 0 && !after_soft;
        // In justified text add_space closes a piece after each space, so each space ends a run of
        // its own and counts as one gap: a word followed by two spaces gives two gaps.
        run.gap_after = lo.r->align == TEXTALIGN_JUSTIFIED && !run.bytes.empty() && run.bytes.back() == ' ';
        // A unit made only of spaces has no ink. It moves the pen but takes no word index and
        // can't start a new line.
        if (run.bytes.find_first_not_of(' ') != std::string::npos) ink = true;
        if (int err = measure(lo, run)) return err;
    }
    lo.unit.clear();
    lo.unit_spaces = false;
    if (ink) {
        // Counted even when no break is possible here, so that an index names the same word when
        // the table is replayed.
        const int index = lo.word_counter++;
        bool brk = false;
        // a first word that starts at Print's cursor goes to the next line when it does not fit there
        if (lo.line_words > 0 || lo.at_cursor) {
            // The table is read forwards only, so its indexes must ascend. With 3 and 7 in it,
            // words 0 to 2 leave wrap_pos alone, word 3 matches and breaks, and word 4 moves on to
            // the entry 7.
            if (lo.replay_wrap) {
                while (lo.wrap_pos < lo.r->wrap_count && lo.r->wrap_table[lo.wrap_pos] < index)
                    lo.wrap_pos++;
                brk = lo.wrap_pos < lo.r->wrap_count && lo.r->wrap_table[lo.wrap_pos] == index;
            } else if (lo.wrap > 0) {
                // the ink of the word, without its trailing spaces
                int64_t pen = lo.x;
                for (size_t i = 0; i + 1 < pieces.size(); i++)
                    pen += pieces[i].ext.place;
                qmTextRun &last = pieces.back();
                int right = last.ext.right;
                if (!last.bytes.empty() && last.bytes.back() == ' ') {
                    std::string word = last.bytes;
                    strip_trailing_spaces(word);
                    qmRunExtents e;
                    if (int err = measure_text_run(word.data(), int(word.size()), lo.enc, last.style, &e))
                        return err;
                    right = word.empty() ? -1 : e.right;
                }
                // ext.right is the last ink column, so the column equal to wrap is already
                // outside. With wrap 100 and the pen at 90, a word whose right is 9 ends in column
                // 99 and stays, while 10 breaks the line.
                brk = right >= 0 && pen + right >= lo.wrap;
            }
        }
        if (brk) {
            // Must run before the new pieces are stored: it edits the last run in out and moves x
            // and y, which the loop below then uses.
            if (int err = end_wrapped_line(lo, after_shy)) return err;
            // Breaks are recorded only when they were worked out from widths; a replayed table
            // already contains them.
            if (lo.record && !lo.replay_wrap) lo.out->new_wrap.push_back(index);
        }
        lo.line_words++;
        lo.at_cursor = false;
    }
    for (qmTextRun &run : pieces) {
        run.x = lo.x;
        run.y = lo.y;
        lo.x += run.ext.place;
        if (!run.bytes.empty()) lo.out->runs.push_back(std::move(run));
    }
    return 0;
}

// A new piece starts when the unit is empty, when a justified space closed the last piece, or when
// a tag has changed cur since the last byte. Otherwise the bytes join the last piece, which keeps
// runs long.
void add_byte(Layout &lo, const char *bytes, int n) {
    if (lo.unit.empty() || lo.unit.back().closed || !(lo.unit.back().style == lo.cur))
        lo.unit.push_back({lo.cur, {}, 0});
    lo.unit.back().bytes.append(bytes, size_t(n));
}

int add_char(Layout &lo, const char *bytes, int n) {
    // A unit is a word plus the spaces behind it, so the first character after those spaces is
    // what shows that the unit is complete. Leading spaces become a unit of their own in this way.
    if (lo.unit_spaces) {
        if (int err = place_unit(lo)) return err;
    }
    // Only the first character of a new unit takes over the pending break; this tells place_unit
    // that the unit continues a word and whether breaking before it needs a hyphen.
    if (lo.unit.empty() && lo.pending_soft) {
        lo.unit_after_soft = true;
        lo.unit_after_shy = lo.pending_shy;
    }
    lo.pending_soft = lo.pending_shy = false;
    add_byte(lo, bytes, n);
    return 0;
}

void add_space(Layout &lo) {
    // A soft break followed by a space is no longer inside a word, so it is forgotten and leaves
    // no hyphen.
    lo.pending_soft = lo.pending_shy = false;
    lo.unit_spaces = true;
    add_byte(lo, " ", 1);
    if (lo.r->align == TEXTALIGN_JUSTIFIED) lo.unit.back().closed = 1;
}

// Places the part of the word collected so far, so that the rest becomes a unit that may wrap by
// itself. For "co", a soft hyphen and "op", "co" is placed first; if "op" then doesn't fit,
// end_wrapped_line adds the hyphen to "co".
int soft_break(Layout &lo, bool shy) {
    // A second soft break in a row finds the unit empty and returns here, leaving the first one
    // pending.
    if (lo.unit.empty() || lo.unit_spaces) return 0; // not inside a word
    if (int err = place_unit(lo)) return err;
    lo.pending_soft = true;
    lo.pending_shy = shy;
    return 0;
}

// For line feeds and for tabs without a stop. Unlike end_wrapped_line it neither trims the last
// run nor marks the layout as wrapped. The caller must place the unit first, or its text would
// land on the new line.
int new_line(Layout &lo, int64_t to_x) {
    lo.y += int64_t(lo.fh) + lo.r->linespacing;
    lo.x = to_x;
    lo.line_words = 0;
    return 0;
}

// The label run and the start of the text of list line lo.line.
int start_list_line(Layout &lo) {
    // The index stays in range because the pre-pass stores one entry for the first line and one
    // after each line feed, and lo.line goes up by one per line feed.
    const ListLine &item = lo.lists[size_t(lo.line)];
    lo.y += item.spacing_before;
    lo.line_x = item.text_x;
    lo.x = item.label_x;
    if (!item.label.empty()) {
        qmTextRun run{};
        run.bytes = item.label;
        run.style = lo.cur;
        run.style.color = lo.cur.bullet_color;
        run.style.pen = lo.cur.bullet_pen;
        // The same styles are masked off as in the pre-pass, so the width reserved there fits the
        // label drawn here. A shadow or border set by a tag doesn't disturb this, as it changes
        // only the effect margins and not place.
        run.style.style &= ~(TEXTSTYLE_BOLD | TEXTSTYLE_ITALIC | TEXTSTYLE_UNDERLINED);
        // Must not be zero: end_wrapped_line uses it to tell labels from text.
        run.label = item.code > 0 ? item.code : 1;
        run.line = lo.line;
        run.level = item.level;
        run.x = lo.x;
        run.y = lo.y;
        if (int err = measure(lo, run)) return err;
        lo.out->runs.push_back(std::move(run));
    }
    // Set from text_x and not from the label's width, so that lines with narrow and wide numbers
    // start their text in the same column.
    lo.x = item.text_x;
    return 0;
}

// Levels, numbers, labels, indents and spacings of every line of a list.
int list_prepass(Layout &lo, const char *text) {
    qmTextLayerStyle &r = *lo.r;
    // For each level, listnum is the list now open there and counter its current number. A return
    // to a shallower level finds both as they were left.
    int listnum[TEXT_MAX_LISTS] = {};
    int64_t counter[TEXT_MAX_LISTS] = {};
    int group[TEXT_MAX_LISTS];
    std::fill(group, group + TEXT_MAX_LISTS, -1);
    // A group is the lines of one list at one level. Its numbered lines share the widest label,
    // which is known only when the list has ended, hence the second loop at the end.
    std::vector<int64_t> group_width;
    std::vector<int> line_group;
    int next = 0, prev = -1;
    qmTextStyle label_style = lo.cur;
    label_style.style &= ~(TEXTSTYLE_BOLD | TEXTSTYLE_ITALIC | TEXTSTYLE_UNDERLINED);
    for (const char *p = text;;) {
        int level = 0;
        while (p < lo.end && *p == '\t')
            level++, p++;
        // Tested before level is used as an index into the arrays above.
        if (level >= TEXT_MAX_LISTS) return ERR_INTERNAL;
        // A line may go only one level deeper than the line before it: after level 1, level 2 is
        // accepted and 3 refused. The first line may be at level 0 or 1.
        if (level > (prev < 0 ? 0 : prev) + 1) return ERR_WRONGUSAGE;
        const bool opened = prev < 0 || level > prev;
        // Decides which entry of the list settings applies. With simplelist it is the depth;
        // otherwise lists are numbered as they open, so two separate sublists at level 1 use
        // entries 1 and 2. The uses below cap the index at the last entry.
        if (opened && level > 0) listnum[level] = r.simplelist ? level : ++next;
        const int entry = std::min(listnum[level], TEXT_MAX_LISTS - 1);
        counter[level] = opened ? r.listoffset[level] : counter[level] + 1;
        ListLine item{};
        item.level = level;
        item.code = r.listbullet[entry];
        item.number = counter[level];
        // The indents of all enclosing levels add up, measured in widths of a space. Indents of 3
        // and 2 with a space of 4 pixels put a level 2 label at (3 + 2) * 4 = 20.
        for (int k = 1; k <= level; k++)
            item.label_x += int64_t(r.listindent[std::min(listnum[k], TEXT_MAX_LISTS - 1)]) * lo.space;
        // Between two levels the shallower one decides, so entering or leaving a sublist uses the
        // spacing of the list around it. The first line gets none.
        if (prev >= 0)
            item.spacing_before = r.listspacing[std::min(listnum[std::min(level, prev)], TEXT_MAX_LISTS - 1)];
        item.label = text_label_bytes(item.code, item.number, lo.enc, lo.font);
        int64_t width = 0;
        if (!item.label.empty()) {
            qmRunExtents e;
            if (int err =
                    measure_text_run(item.label.data(), int(item.label.size()), lo.enc, label_style, &e))
                return err;
            width = e.place;
        }
        // Any deeper list ends at this line, so a later sublist at that level gets a new group and
        // its own label width.
        for (int k = level + 1; k < TEXT_MAX_LISTS; k++)
            group[k] = -1;
        const bool numbered = item.code >= 8 && item.code <= 22;
        if (group[level] < 0) {
            group[level] = int(group_width.size());
            group_width.push_back(0);
        }
        // If "9. " is 14 wide and "10. " is 21, both lines start their text 21 behind label_x.
        // Bullets don't take part and are marked with -1 in line_group.
        if (numbered) group_width[size_t(group[level])] = std::max(group_width[size_t(group[level])], width);
        line_group.push_back(numbered ? group[level] : -1);
        item.text_x = width; // bullets: their own width
        lo.lists.push_back(std::move(item));
        prev = level;
        const char *nl = static_cast<const char *>(std::memchr(p, '\n', size_t(lo.end - p)));
        if (!nl) break;
        p = nl + 1;
    }
    for (size_t i = 0; i < lo.lists.size(); i++) {
        ListLine &item = lo.lists[i];
        item.text_x = item.label_x + (line_group[i] >= 0 ? group_width[size_t(line_group[i])] : item.text_x);
    }
    return 0;
}

// One argument of a tag: 0 with *given 0 when left out.
int tag_argument(Layout &lo, const char *&p, double *value, int *given) {
    *given = 0;
    // On success p is left on the comma or closing bracket that ended the argument, and
    // tag_arguments relies on this. Reaching the end of the text is reported as a missing bracket.
    while (p < lo.end && blank(*p))
        p++;
    if (p >= lo.end) return ERR_SQBRACKETCLOSE;
    if (*p == ',' || *p == ']') return 0;
    if (*p == '"') return ERR_VALUEEXPECTED;
    if (*p == '#') {
        // Named constants are looked up through the VM state, so a layout made without one accepts
        // only plain numbers.
        if (!lo.L) return ERR_VALUEEXPECTED;
        int consumed = 0;
        const char *str = nullptr;
        std::string name(p, size_t(lo.end - p)); // parse_constant_ref reads up to a NUL
        if (int err = parse_constant_ref(lo.L, name.c_str(), &consumed, &str, value)) return err;
        if (str) return ERR_VALUEEXPECTED;
        p += consumed;
    } else {
        size_t used = 0;
        if (int err = str_parse_number(p, size_t(lo.end - p), value, &used)) return err;
        p += used;
    }
    *given = 1;
    while (p < lo.end && blank(*p))
        p++;
    if (p >= lo.end) return ERR_SQBRACKETCLOSE;
    if (*p != ',' && *p != ']') return ERR_TEXTSYNTAX;
    return 0;
}

// Arguments may be left out: for "=,3]" given becomes 0, 1 and count is 1. count holds the
// arguments really given, not the positions passed.
int tag_arguments(Layout &lo, const char *&p, int max, double values[3], int given[3], int *count) {
    *count = 0;
    for (int i = 0;; i++) {
        double v = 0;
        int g = 0;
        if (int err = tag_argument(lo, p, &v, &g)) return err;
        // Past the limit only an empty place directly before the bracket is tolerated, so one
        // trailing comma after the last permitted argument passes, but a value or another comma
        // doesn't.
        if (i >= max && (g || *p == ',')) return ERR_TEXTSYNTAX;
        if (i < max) values[i] = v, given[i] = g, *count += g;
        if (*p == ']') return 0;
        p++; // ','
    }
}

// A colour or pen as the shape commands take it: numbers past the 32-bit range (and NaN) convert
// without undefined behaviour.
uint32_t as_colour(double v) {
    return uint32_t(number_to_int32(v));
}

// A tag after "[" (p points behind it); p ends behind the "]".
int parse_tag(Layout &lo, const char *&p) {
    while (p < lo.end && blank(*p))
        p++;
    bool closing = false;
    if (p < lo.end && *p == '/') {
        closing = true;
        p++;
        while (p < lo.end && blank(*p))
            p++;
    }
    if (p >= lo.end) return ERR_SQBRACKETCLOSE;
    TagName tag;
    const int c = lower(*p);
    const char n = p + 1 < lo.end ? char(lower(p[1])) : 0;
    // A one-letter tag must be followed by a bracket, a blank or the end of the text; this keeps b
    // apart from border and the bullet tags.
    if ((c == 'b' || c == 'i' || c == 'u') && (p + 1 >= lo.end || n == ']' || blank(n))) {
        tag = c == 'b' ? TAG_B : c == 'i' ? TAG_I : TAG_U;
        p++;
    } else if ((c == 'i' || c == 'u') || (c == 'b' && n != 'o' && n != 'u')) {
        // No long tag name starts with i or u, and those starting with b go on with o or u, so the
        // rest can be refused without searching the table.
        return ERR_UNKTEXTFMT;
    } else {
        static constexpr struct {
            const char *name;
            TagName tag;
        } names[] = {{"color", TAG_COLOR},  {"bulletcolor", TAG_BULLETCOLOR}, {"bulletpen", TAG_BULLETPEN},
                     {"pen", TAG_PEN},      {"shadow", TAG_SHADOW},           {"edge", TAG_EDGE},
                     {"border", TAG_BORDER}};
        size_t i = 0;
        // Only the start of the name is compared. Extra letters are caught further down, where
        // anything but a blank, an equals sign or the closing bracket is a syntax error.
        while (i < std::size(names) && !starts_nocase(p, lo.end, names[i].name))
            i++;
        if (i == std::size(names)) return ERR_UNKTEXTFMT;
        tag = names[i].tag;
        p += std::strlen(names[i].name);
        lo.out->long_tags = 1;
    }
    const bool colour_tag = tag == TAG_COLOR || tag == TAG_BULLETCOLOR;
    const bool pen_tag = tag == TAG_PEN || tag == TAG_BULLETPEN;
    if (colour_tag && lo.palette) return ERR_NOPALETTEMODE;
    if (pen_tag && !lo.palette) return ERR_PALETTEMODE;
    while (p < lo.end && blank(*p))
        p++;
    double values[3] = {};
    int given[3] = {}, count = 0;
    // A closing tag skips this block, so an equals sign after it fails the bracket test below.
    if (!closing && p < lo.end && *p == '=') {
        p++;
        const int max = tag == TAG_SHADOW                        ? 3
                        : (tag == TAG_EDGE || tag == TAG_BORDER) ? 2
                        : tag >= TAG_COLOR                       ? 1
                                                                 : 0;
        if (!max) return ERR_TEXTSYNTAX;
        if (int err = tag_arguments(lo, p, max, values, given, &count)) return err;
    }
    if (p >= lo.end) return ERR_SQBRACKETCLOSE;
    if (*p != ']') return ERR_TEXTSYNTAX;
    p++;
    qmTextStyle &s = lo.cur;
    // Colour and pen tags need a value. The shadow and border tags may stand alone and then switch
    // the effect on with the values already in the style.
    if ((colour_tag || pen_tag) && !closing && !count) return ERR_TEXTARG;
    switch (tag) {
    case TAG_B: closing ? s.style &= ~TEXTSTYLE_BOLD : s.style |= TEXTSTYLE_BOLD; break;
    case TAG_I: closing ? s.style &= ~TEXTSTYLE_ITALIC : s.style |= TEXTSTYLE_ITALIC; break;
    case TAG_U: closing ? s.style &= ~TEXTSTYLE_UNDERLINED : s.style |= TEXTSTYLE_UNDERLINED; break;
    case TAG_COLOR:
    case TAG_PEN: {
        // The pen is viewed as unsigned, which C++ allows for the matching signed type, so colours
        // and pens can share the code and the stack below.
        uint32_t &slot = tag == TAG_COLOR ? s.color : reinterpret_cast<uint32_t &>(s.pen);
        if (closing) {
            if (lo.stack.empty()) return ERR_TEXTSYNTAX;
            // Nested tags unwind in reverse: starting from colour A, setting 1 and then 2 pushes A
            // and 1, so the first closing tag brings back 1 and the second A. A closing tag with
            // nothing open is an error.
            slot = lo.stack.back();
            lo.stack.pop_back();
        } else {
            // colour_stack_size counts at least as many tags as can be opened here. If the blanks
            // or names accepted by parse_tag change, that count must change with it.
            if (lo.stack.size() >= lo.stack_cap) return ERR_INTERNAL;
            lo.stack.push_back(slot);
            slot = as_colour(values[0]);
        }
        break;
    }
    case TAG_BULLETCOLOR:
    case TAG_BULLETPEN:
        if (closing) return ERR_TEXTSYNTAX;
        if (tag == TAG_BULLETCOLOR)
            s.bullet_color = as_colour(values[0]);
        else
            s.bullet_pen = int(as_colour(values[0]));
        break;
    case TAG_SHADOW:
    case TAG_EDGE:
    case TAG_BORDER: {
        const bool shadow = tag == TAG_SHADOW;
        const int bit = shadow ? TEXTSTYLE_SHADOW : TEXTSTYLE_BORDER;
        if (closing) {
            // Only the bit is cleared; size, colour and direction remain for the next tag that
            // leaves them out.
            s.style &= ~bit;
            break;
        }
        // Written as a negated range so that NaN is refused too, before the value is converted to
        // int below.
        if (given[1] && !(values[1] >= 1 && values[1] <= (shadow ? 64 : 8))) return ERR_WRONGUSAGE;
        // the colour argument is a pen in palette output
        int &pen = shadow ? s.shadow_pen : s.border_pen;
        uint32_t &colour = shadow ? s.shadow_color : s.border_color;
        if (given[0]) (lo.palette ? reinterpret_cast<uint32_t &>(pen) : colour) = as_colour(values[0]);
        if (given[1]) (shadow ? s.shadow_size : s.border_size) = int(values[1]);
        if (shadow && given[2]) s.shadow_dir = number_to_int32(values[2]);
        s.style |= bit;
        break;
    }
    }
    return 0;
}

// Opening brackets followed by the name of a colour or pen tag, plus one: the colour stack's size.
size_t colour_stack_size(const char *p, const char *end) {
    size_t n = 1;
    for (; p < end; p++) {
        if (*p != '[') continue;
        const char *q = p + 1;
        // the blanks the tag parser skips, and line breaks as well: counting too many is harmless
        while (q < end && (blank(*q) || *q == '\n' || *q == '\r'))
            q++;
        if (starts_nocase(q, end, "color") || starts_nocase(q, end, "pen")) n++;
    }
    return n;
}

int run_layout(Layout &lo, const char *text) {
    qmTextLayerStyle &r = *lo.r;
    const bool list = r.listmode != 0;
    if (list) {
        if (int err = list_prepass(lo, text)) return err;
        const int lines = int(lo.lists.size());
        // Frame 0 shows the whole list. In single mode frame k shows only line k - 1, so three
        // lines need frames 0 to 3; otherwise frame k shows the first k lines, and frames 0 to 2
        // are enough.
        r.frame_count = lines + (r.framemode == FRAMEMODE_SINGLE ? 1 : 0);
        if (r.frame < 0 || r.frame >= r.frame_count) return ERR_ANIMFRAME;
        if (int err = start_list_line(lo)) return err;
    }
    bool line_start = true;
    for (const char *p = text; p < lo.end;) {
        const char c = *p;
        if (list && line_start && c == '\t') { // the level, counted by the pre-pass
            p++;
            continue;
        }
        line_start = false;
        if (c == '\n') {
            // The collected unit belongs to the line being ended, so it has to be placed before
            // line, x and y move on.
            if (int err = place_unit(lo)) return err;
            lo.pending_soft = lo.pending_shy = false;
            lo.line++;
            new_line(lo, 0);
            lo.line_x = 0;
            if (list) {
                if (int err = start_list_line(lo)) return err;
                line_start = true;
            }
            p++;
        } else if (c == '\r') {
            p++;
        } else if (c == ' ') {
            add_space(lo);
            p++;
        } else if (c == '\t') {
            if (list) return ERR_WRONGUSAGE;
            // Placing the unit moves x, and the search for a stop starts from x.
            if (int err = place_unit(lo)) return err;
            lo.pending_soft = lo.pending_shy = false;
            int stop = -1;
            // One record is used up per tab, in text order; once they run out, stops are searched
            // for again. A recorded -1 stands for a tab that went to the next line.
            if (lo.replay_tabs && lo.tab_pos < r.tab_record_fill) {
                stop = r.tab_record[lo.tab_pos++];
            } else {
                for (int i = 0; i < r.tab_count && i < TEXT_MAX_TABS; i++)
                    if (r.tabs[i] > r.left_margin + lo.x) {
                        stop = i;
                        break;
                    }
                // A stop at or past the wrap width counts as no stop, so the tab starts a new line
                // instead.
                if (stop >= 0 && lo.wrap > 0 && !lo.replay_wrap && r.tabs[stop] - r.left_margin >= lo.wrap)
                    stop = -1;
                if (lo.record) lo.out->new_tabs.push_back(stop);
            }
            // A recorded index may not suit the current tab list, so it is checked again before
            // use.
            if (stop >= 0 && stop < r.tab_count && stop < TEXT_MAX_TABS)
                lo.x = int64_t(r.tabs[stop]) - r.left_margin;
            else
                new_line(lo, lo.line_x);
            p++;
        } else if (lo.enc && c == '\xC2' && p + 1 < lo.end && p[1] == '\xAD') {
            // C2 AD is the UTF-8 form of the soft hyphen and E2 80 8B, below, that of the
            // zero-width space. Without an encoding these bytes are ordinary characters.
            if (int err = soft_break(lo, true)) return err;
            p += 2;
        } else if (lo.enc && c == '\xE2' && p + 2 < lo.end && p[1] == '\x80' && p[2] == '\x8B') {
            if (int err = soft_break(lo, false)) return err;
            p += 3;
        } else if (!lo.raw && c == '[') {
            if (p + 1 < lo.end && p[1] == '[') {
                if (int err = add_char(lo, p, 1)) return err;
                p += 2;
            } else {
                p++;
                // The collected unit isn't placed here: the tag only changes cur, so a word with a
                // tag in the middle stays in one unit.
                if (int err = parse_tag(lo, p)) return err;
            }
        } else if (!lo.raw && c == ']') {
            if (p + 1 >= lo.end || p[1] != ']') return ERR_TEXTSYNTAX;
            if (int err = add_char(lo, p, 1)) return err;
            p += 2;
        } else {
            // A UTF-8 character is added whole, so a soft break or style change can't split it.
            // The fallback to one byte keeps the loop moving forward.
            const int n = lo.enc ? int(utf8_skip_char(p, lo.end) - p) : 1;
            if (int err = add_char(lo, p, n > 0 ? n : 1)) return err;
            p += n > 0 ? n : 1;
        }
    }
    if (int err = place_unit(lo)) return err;
    // Taken before alignment: align_lines moves runs but leaves these two values as they are.
    lo.out->last_line_y = lo.y;
    lo.out->end_x = lo.x;
    return 0;
}

// Moves the runs of each line by the alignment.
void align_lines(Layout &lo) {
    std::vector<qmTextRun> &runs = lo.out->runs;
    if (lo.r->align == TEXTALIGN_LEFT || runs.empty()) return;
    int64_t reference = INT64_MIN;
    for (size_t i = 0; i < runs.size(); i++)
        if (i + 1 == runs.size() || runs[i + 1].y != runs[i].y)
            reference = std::max(reference, runs[i].x + runs[i].ext.right);
    // never past the block: a word wider than the wrap width does not push the other lines out
    reference = std::min(reference, text_block_edges(runs, lo.r->wrap_width).width - 2);
    for (size_t first = 0; first < runs.size();) {
        // Runs of one visual line stand next to each other and share y, so a change of y marks the
        // end of a line.
        size_t last = first;
        while (last + 1 < runs.size() && runs[last + 1].y == runs[first].y)
            last++;
        // The room between the line's last ink and the reference edge. With the reference at 99
        // and ink ending at 79 it is 20, so right alignment shifts by 20 and centring by 10. For a
        // line that reaches past the reference it is negative and shifts left.
        const int64_t free = reference - (runs[last].x + runs[last].ext.right);
        if (lo.r->align == TEXTALIGN_RIGHT || lo.r->align == TEXTALIGN_CENTER) {
            const int64_t shift = lo.r->align == TEXTALIGN_RIGHT ? free : free / 2;
            for (size_t i = first; i <= last; i++)
                runs[i].x += shift;
        } else {
            int64_t gaps = 0;
            for (size_t i = first; i < last; i++)
                gaps += runs[i].gap_after;
            // A line is stretched only if no gap would grow by more than about two spaces, so
            // short lines such as a paragraph's last one stay as they are. With a space of 4, free
            // 25 over 3 gaps gives 8 and is stretched, while 30 gives 10 and isn't.
            if (gaps > 0 && free > 0 && free / gaps <= 2 * lo.space) {
                int64_t shift = 0, gap = 0;
                for (size_t i = first; i <= last; i++) {
                    runs[i].x += shift;
                    if (i < last && runs[i].gap_after) {
                        // The first gaps take the remainder, one pixel each, so the line ends
                        // exactly on the reference: 11 pixels over 3 gaps become 4, 4 and 3.
                        shift += free / gaps + (gap < free % gaps ? 1 : 0);
                        gap++;
                    }
                }
            }
        }
        first = last + 1;
    }
}

} // namespace

qmBlockEdges text_block_edges(const std::vector<qmTextRun> &runs, int64_t wrap) {
    qmBlockEdges e{0, 1, 1};
    // Without runs the starting values stand, so an empty text still gets a block of nonzero
    // width.
    if (!runs.empty()) e.left = INT64_MAX, e.right = INT64_MIN;
    for (const qmTextRun &run : runs) {
        // Includes the run's origin as well as ink or effects to the left of it, so the left edge
        // is never right of where a run starts.
        e.left = std::min(e.left, run.x + std::min(0, run.ext.left + run.ext.effect_left));
        e.right = std::max(e.right, run.x + run.ext.place + run.ext.effect_right);
    }
    // a block that starts at or past the wrap width keeps its own width rather than a negative one
    e.width = wrap > 0 && e.right >= wrap && wrap > e.left ? wrap - e.left : e.right - e.left;
    return e;
}

int text_layout(qmVmState *L, qmTextLayerStyle *r, int raw, int palette, int record, int print,
                qmTextLayout *out) {
    *out = {};
    Layout lo{};
    lo.L = L;
    lo.r = r;
    lo.raw = raw;
    lo.palette = palette;
    lo.record = record;
    lo.out = out;
    lo.cur = r->style;
    lo.enc = r->encoding ? 1 : 0;
    if (int err = text_style_font(r->style, &lo.font)) return err;
    lo.fh = lo.font->height;
    out->font_height = lo.font->height;
    out->baseline = lo.font->baseline;
    const char *text = r->text ? r->text : "";
    lo.end = text + std::strlen(text);
    qmRunExtents space;
    qmTextStyle plain = r->style;
    // The space is measured without bold or italic, so list indents and the justification limit
    // don't depend on those styles.
    plain.style &= TEXTSTYLE_ANTIALIAS;
    if (int err = measure_text_run(" ", 1, lo.enc, plain, &space)) return err;
    lo.space = space.advance;
    lo.wrap = r->wrap_width;
    if (print) {
        // Here the wrap width is a column still inside the line, so it is made relative to the
        // margin and one is added: column 99 with a margin of 10 gives 90 usable columns.
        lo.wrap = int64_t(r->wrap_width) - r->left_margin + 1;
        lo.x = int64_t(r->cursor_x) - r->left_margin;
        lo.at_cursor = lo.x > 0;
    }
    lo.replay_wrap = r->wrap_table && r->wrap_count > 0;
    lo.replay_tabs = r->tab_record && r->tab_record_fill > 0;
    if (!raw) lo.stack_cap = colour_stack_size(text, lo.end);
    if (int err = run_layout(lo, text)) return err;
    align_lines(lo);
    // Lines outside the frame are only marked hidden, after they were placed and aligned, so the
    // visible lines keep their positions from frame to frame.
    if (r->listmode && r->frame > 0)
        for (qmTextRun &run : out->runs)
            run.hidden = r->framemode == FRAMEMODE_SINGLE ? run.line != r->frame - 1 : run.line >= r->frame;
    return 0;
}

namespace {

// Returns null both when the byte count wouldn't fit the int that qmos_alloc takes and when
// allocation fails. The caller owns the array and releases it with qmos_free.
int *int_array(const std::vector<int> &v) {
    if (v.size() > size_t(INT32_MAX / sizeof(int))) return nullptr;
    auto *a = static_cast<int *>(qmos_alloc(int(v.size() * sizeof(int)), 0));
    if (a) std::memcpy(a, v.data(), v.size() * sizeof(int));
    return a;
}

} // namespace

// Stores the breaks and tab stops of a recorded layout so that later layouts replay them. Both
// copies are made before an old array is freed, so running out of memory leaves r unchanged. An
// empty list keeps the earlier record.
int text_layout_commit(qmTextLayerStyle *r, const qmTextLayout &layout) {
    int *wrap = nullptr, *tabs = nullptr;
    if (!layout.new_wrap.empty() && !(wrap = int_array(layout.new_wrap))) return ERR_MEM;
    if (!layout.new_tabs.empty() && !(tabs = int_array(layout.new_tabs))) {
        qmos_free(wrap);
        return ERR_MEM;
    }
    if (wrap) {
        qmos_free(r->wrap_table);
        r->wrap_table = wrap;
        r->wrap_count = int(layout.new_wrap.size());
    }
    if (tabs) {
        qmos_free(r->tab_record);
        r->tab_record = tabs;
        r->tab_record_fill = int(layout.new_tabs.size());
    }
    return 0;
}
