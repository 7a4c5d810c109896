// The notes files: one per library, one line per command, written by hand beside the generator.
#include <fstream>

#include "reference.h"

namespace qmref {

namespace {

std::string trim(const std::string &s) {
    const size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos) return {};
    const size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

std::string lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// Splits at " | "-like bars; a bar inside backquotes stays.
std::vector<std::string> fields(const std::string &line) {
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

} // namespace

bool read_notes(const std::string &path, LibraryNotes *out, std::string *error) {
    std::ifstream in(path);
    if (!in) {
        *error = path + ": cannot read";
        return false;
    }
    std::string line;
    int number = 0;
    auto fail = [&](const std::string &message) {
        *error = path + ":" + std::to_string(number) + ": " + message;
        return false;
    };
    while (std::getline(in, line)) {
        number++;
        const std::string t = trim(line);
        if (t.empty() || t[0] == ';') continue;
        if (t.rfind("@intro", 0) == 0) {
            const std::string text = trim(t.substr(6));
            // an empty @intro line starts a new paragraph
            out->intro +=
                text.empty() ? "\n\n" : (out->intro.empty() || out->intro.back() == '\n' ? "" : " ") + text;
            continue;
        }
        if (t.rfind("@constants", 0) == 0) {
            out->constant_groups.push_back(trim(t.substr(10)));
            continue;
        }
        if (t[0] == '@') return fail("unknown directive " + t.substr(0, t.find(' ')));
        const std::vector<std::string> f = fields(t);
        if (f.size() != 5)
            return fail("a command line has five fields: name | arguments | results | errors | what it does");
        if (f[0].empty() || f[1].empty() || f[4].empty())
            return fail("name, arguments and what it does must not be empty");
        const std::string key = lower(f[0]);
        if (out->notes.count(key)) return fail(f[0] + " is described twice");
        out->notes[key] = {f[1], f[2], f[3], f[4], number};
    }
    return true;
}

} // namespace qmref
