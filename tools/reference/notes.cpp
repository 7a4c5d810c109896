// The notes files: one per library, one line per command, written by hand beside the generator.
#include <fstream>

#include "reference.h"

namespace qmref {

namespace {

std::string trim(const std::string &s) {
    const size_t a = s.find_first_not_of(" \t\r");
    // Text of blanks alone ends here; going on would pass npos to substr as a start, which throws.
    // The set of blanks includes \r, so files with Windows line ends read the same.
    if (a == std::string::npos) return {};
    const size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

// Changes ASCII letters only. pages.cpp lowers a library's command names by the same rule to find
// their notes, so the two must change together.
std::string lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// Splits at " | "-like bars; a bar inside backquotes stays.
std::vector<std::string> fields(const std::string &line) {
    // Starting with one empty field keeps out.back() valid from the first character and makes n
    // dividing bars give n + 1 fields: "a | `b|c` |" gives "a", "`b|c`" and "". A backquote left
    // open swallows the bars after it, so the caller counts fewer fields.
    std::vector<std::string> out(1);
    bool quoted = false;
    for (char c : line) {
        if (c == '`') quoted = !quoted;
        if (c == '|' && !quoted) {
            out.emplace_back();
            continue;
        }
        out.back() += c;
    }
    for (std::string &f : out)
        f = trim(f);
    return out;
}

// The items of a cell between the separators, trimmed (empty ones included).
std::vector<std::string> items(const std::string &cell, char separator) {
    std::vector<std::string> out;
    // The test is <= so that a separator at the end still yields its empty item: "a," has size 2
    // and gives "a" at 0 and "" at 2. An empty cell gives one empty item.
    for (size_t at = 0; at <= cell.size();) {
        size_t end = cell.find(separator, at);
        if (end == std::string::npos) end = cell.size();
        out.push_back(trim(cell.substr(at, end - at)));
        at = end + 1;
    }
    return out;
}

// "name: what it holds; name: ..." into pairs; "—" or nothing gives none. False when an item has no
// name before its colon.
bool field_list(const std::string &cell, std::vector<std::pair<std::string, std::string>> *out) {
    if (cell.empty() || cell == "—") return true;
    for (const std::string &item : items(cell, ';')) {
        // Only the first colon divides: "time: as h:m" becomes "time" and "as h:m". A semicolon at
        // the end of the cell leaves an empty item, which has no colon and makes the whole line
        // fail.
        const size_t colon = item.find(':');
        if (colon == std::string::npos || colon == 0) return false;
        out->emplace_back(trim(item.substr(0, colon)), trim(item.substr(colon + 1)));
    }
    return true;
}

// Appends text to a paragraph: an empty line starts a new paragraph.
void add_text(std::string *to, const std::string &text) {
    *to += text.empty() ? "\n\n" : (to->empty() || to->back() == '\n' ? "" : " ") + text;
}

} // namespace

bool read_notes(const std::string &path, LibraryNotes *out, std::string *error) {
    std::ifstream in(path);
    if (!in) {
        *error = path + ": cannot read";
        return false;
    }
    std::string line;
    int number = 0;
    // Returns false so that an error can leave with "return fail(...)". It holds number by
    // reference, so the message names the line being read.
    auto fail = [&](const std::string &message) {
        *error = path + ":" + std::to_string(number) + ": " + message;
        return false;
    };
    while (std::getline(in, line)) {
        // Skipped lines count as well, so this is the line an editor shows. It is also stored with
        // the notes for later messages.
        number++;
        const std::string t = trim(line);
        if (t.empty() || t[0] == ';') continue;
        if (t.rfind("@intro", 0) == 0) {
            add_text(&out->intro, trim(t.substr(6)));
            continue;
        }
        if (t.rfind("@section", 0) == 0) {
            const std::string title = trim(t.substr(8));
            if (title.empty()) return fail("@section needs a title");
            out->sections.push_back({title, {}});
            continue;
        }
        if (t.rfind("@text", 0) == 0 || t.rfind("@message", 0) == 0 || t == "@keys") {
            // Blocks go to the latest section, so there must be one before back() is used.
            if (out->sections.empty()) return fail(t.substr(0, t.find(' ')) + " outside a @section");
            std::vector<NoteBlock> &blocks = out->sections.back().blocks;
            if (t == "@keys") {
                blocks.push_back({NoteBlock::KEYS, {}, {}});
            } else if (t.rfind("@text", 0) == 0) {
                // Neighbouring @text lines grow one block; after a @message or @keys line a new
                // one starts, which keeps the file's order on the page.
                if (blocks.empty() || blocks.back().kind != NoteBlock::TEXT) blocks.push_back({});
                add_text(&blocks.back().text, trim(t.substr(5)));
            } else {
                // handlers | actions | fields | fields only some messages have
                const std::vector<std::string> f = fields(trim(t.substr(8)));
                if (f.size() != 4)
                    return fail("a @message line has four fields: handlers | actions | fields | sometimes");
                MessageRow row;
                row.handlers = f[0];
                row.line = number;
                for (const std::string &a : items(f[1], ','))
                    if (!a.empty()) row.actions.push_back(a);
                if (row.handlers.empty() || !field_list(f[2], &row.fields) ||
                    !field_list(f[3], &row.sometimes))
                    return fail("a @message line names its handlers and its fields as name: what it holds");
                if (blocks.empty() || blocks.back().kind != NoteBlock::MESSAGES)
                    blocks.push_back({NoteBlock::MESSAGES, {}, {}});
                blocks.back().rows.push_back(std::move(row));
            }
            continue;
        }
        if (t.rfind("@constants", 0) == 0) {
            out->constant_groups.push_back(trim(t.substr(10)));
            continue;
        }
        // Stands after the known directives, so a misspelt one is reported instead of being read
        // as a command line.
        if (t[0] == '@') return fail("unknown directive " + t.substr(0, t.find(' ')));
        const std::vector<std::string> f = fields(t);
        if (f.size() != 5)
            return fail("a command line has five fields: name | arguments | results | errors | what it does");
        // Results and errors may stay empty; the page then shows a dash for them.
        if (f[0].empty() || f[1].empty() || f[4].empty())
            return fail("name, arguments and what it does must not be empty");
        const std::string key = lower(f[0]);
        if (out->notes.count(key)) return fail(f[0] + " is described twice");
        out->notes[key] = {f[1], f[2], f[3], f[4], number};
        // Filled together with notes under the same key: library_page reads names with at(), which
        // throws when the key is missing.
        out->names[key] = f[0];
    }
    return true;
}

} // namespace qmref
