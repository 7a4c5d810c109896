// The option keys on the reference pages against the code, both ways: a key that a command's line names
// in braces is a string literal of the library's code (or of the folders whose headers it includes),
// and every key that the library's code reads from an option table is on its page, the standard draw
// options included where the library hands its table to them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "engine/api.h"
#include "harness/harness.h"
#include "runtime/command.h"
#include "startup/startup.h"
#include "test_util/run_program.h"
#include "tools/reference/reference_page.h"

namespace {

bool is_key(const std::string &w) {
    return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return std::isalnum(c); });
}

// The folder of a library's code: the one that holds its <name>_commands.cpp.
std::filesystem::path library_folder(const std::string &name) {
    const std::filesystem::path src = std::filesystem::path(QM_SOURCE_DIR) / "src";
    for (const std::filesystem::directory_entry &f : std::filesystem::recursive_directory_iterator(src))
        if (f.path().filename() == name + "_commands.cpp") return f.path().parent_path();
    return {};
}

// The text of a folder's sources (with its subfolders when deep).
std::string folder_text(const std::filesystem::path &folder, bool deep) {
    std::vector<std::filesystem::path> files;
    if (deep && std::filesystem::is_directory(folder))
        for (const std::filesystem::directory_entry &f :
             std::filesystem::recursive_directory_iterator(folder))
            files.push_back(f.path());
    else if (std::filesystem::is_directory(folder))
        for (const std::filesystem::directory_entry &f : std::filesystem::directory_iterator(folder))
            files.push_back(f.path());
    std::sort(files.begin(), files.end());
    std::string text;
    for (const std::filesystem::path &f : files)
        if (f.extension() == ".cpp" || f.extension() == ".h") text += test_util::read_whole_file(f) + "\n";
    return text;
}

// The text without its comments (string and character literals kept as they are).
std::string without_comments(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    size_t copied = 0; // text before this is in out or dropped
    for (size_t i = 0; i < text.size(); i++) {
        if (text.compare(i, 2, "//") == 0 || text.compare(i, 2, "/*") == 0) {
            out.append(text, copied, i - copied);
            const bool line = text[i + 1] == '/';
            const size_t end = line ? text.find('\n', i) : text.find("*/", i + 2);
            i = end == std::string::npos ? text.size() : line ? end : end + 2;
            copied = i;
            i--;
        } else if (text[i] == '"' || text[i] == '\'') {
            const char quote = text[i];
            for (i++; i < text.size() && text[i] != quote && text[i] != '\n'; i++)
                if (text[i] == '\\') i++;
        }
    }
    if (copied < text.size()) out.append(text, copied, std::string::npos);
    return out;
}

// The string literals of a source file that are names, in lower case as keys are matched, and the
// folders of the headers it includes. Comments and character literals are skipped.
void scan_literals(const std::string &text, std::set<std::string> &literals, std::set<std::string> &folders) {
    for (size_t i = 0; i < text.size(); i++) {
        if (text.compare(i, 2, "//") == 0) {
            i = std::min(text.find('\n', i), text.size());
        } else if (text.compare(i, 2, "/*") == 0) {
            i = std::min(text.find("*/", i + 2), text.size());
        } else if (text[i] == '\'') {
            i += i + 1 < text.size() && text[i + 1] == '\\' ? 3 : 2;
        } else if (text[i] == '"') {
            std::string word;
            size_t j = i + 1;
            for (; j < text.size() && text[j] != '"' && text[j] != '\n'; j++) {
                if (text[j] == '\\') j++;
                word += text[j];
            }
            const size_t line = text.rfind('\n', i);
            if (text.compare(line == std::string::npos ? 0 : line + 1, 10, "#include \"") == 0) {
                if (word.find('/') != std::string::npos) folders.insert(word.substr(0, word.rfind('/')));
            } else if (is_key(word)) {
                literals.insert(refpage::lower(word));
            }
            i = j;
        }
    }
}

// The keys the code reads from option tables: the literal key of each call of the form
// reader(L, table, "key", ...), the state, an index or a table expression, then the key. The argument
// readers (arg_opt_string(L, 2, "default", ...)) have that form too, but their text is a default value.
std::set<std::string> keys_read(const std::string &code) {
    std::set<std::string> keys;
    for (size_t at = code.find("(L, "); at != std::string::npos; at = code.find("(L, ", at + 1)) {
        size_t name = at;
        while (name > 0 &&
               (std::isalnum(static_cast<unsigned char>(code[name - 1])) || code[name - 1] == '_'))
            name--;
        if (name == at || code.compare(name, 4, "arg_") == 0) continue;
        const size_t comma = code.find_first_of(",()\"", at + 4);
        if (comma == std::string::npos || code[comma] != ',' || code.compare(comma, 3, ", \"") != 0) continue;
        const size_t end = code.find('"', comma + 3);
        const std::string key = code.substr(comma + 3, end - comma - 3);
        if (end != std::string::npos && is_key(key)) keys.insert(refpage::lower(key));
    }
    return keys;
}

// The functions that a source text defines at file scope: a line at the start of the text's lines that
// begins a declaration with a parameter list, through the first line that ends in "{" (a ";" first
// makes it a declaration), and the body up to the line "}".
std::map<std::string, std::string> definitions(const std::string &text) {
    std::map<std::string, std::string> out;
    std::istringstream lines(text);
    std::string line, name, body;
    enum { OUTSIDE, SIGNATURE, BODY } where = OUTSIDE;
    while (std::getline(lines, line)) {
        if (where == BODY) {
            if (line == "}") {
                out[name] = body;
                where = OUTSIDE;
            } else {
                body += line + "\n";
            }
            continue;
        }
        if (where == OUTSIDE) {
            const size_t paren = line.find('(');
            if (line.empty() || !std::isalpha(static_cast<unsigned char>(line[0])) ||
                paren == std::string::npos || line.rfind("namespace", 0) == 0 || line.rfind("return", 0) == 0)
                continue;
            size_t start = paren;
            while (start > 0 &&
                   (std::isalnum(static_cast<unsigned char>(line[start - 1])) || line[start - 1] == '_'))
                start--;
            name = line.substr(start, paren - start);
            where = SIGNATURE;
        }
        if (line.find(';') != std::string::npos) {
            where = OUTSIDE;
        } else if (!line.empty() && line.back() == '{') {
            body.clear();
            where = BODY;
        }
    }
    return out;
}

// The keys of the standard draw options: those that the draw option parser, and whatever it calls in
// the draw folder, reads.
const std::set<std::string> &draw_option_keys() {
    static const std::set<std::string> keys = [] {
        const std::map<std::string, std::string> defs = definitions(
            without_comments(folder_text(std::filesystem::path(QM_SOURCE_DIR) / "src/draw", false)));
        std::set<std::string> reached{"parse_draw_options"}, out;
        std::vector<std::string> todo(reached.begin(), reached.end());
        while (!todo.empty()) {
            const auto at = defs.find(todo.back());
            todo.pop_back();
            if (at == defs.end()) continue;
            for (const std::string &k : keys_read(at->second))
                out.insert(k);
            for (const auto &[callee, unused] : defs)
                if (!reached.count(callee) && at->second.find(callee + "(") != std::string::npos) {
                    reached.insert(callee);
                    todo.push_back(callee);
                }
        }
        return out;
    }();
    return keys;
}

// The keys of the brace groups of a page's cell ("{x, y = 0, ...}", innermost groups). A group that
// names a key twice or keys ending in a digit lists items, as "{x0, y0, x1, y1, ...}" does: none.
std::vector<std::string> named_keys(const std::string &cell) {
    std::vector<std::string> keys;
    for (size_t open = cell.find('{'); open != std::string::npos; open = cell.find('{', open + 1)) {
        const size_t close = cell.find_first_of("{}", open + 1);
        if (close == std::string::npos || cell[close] != '}') continue;
        std::vector<std::string> group;
        std::stringstream items(cell.substr(open + 1, close - open - 1));
        for (std::string item; std::getline(items, item, ',');) {
            item = item.substr(0, item.find('='));
            const size_t a = item.find_first_not_of(' '), b = item.find_last_not_of(' ');
            if (a == std::string::npos) continue;
            item = item.substr(a, b - a + 1);
            if (is_key(item)) group.push_back(refpage::lower(item));
        }
        const std::set<std::string> distinct(group.begin(), group.end());
        const bool items_list = distinct.size() != group.size() ||
                                std::any_of(group.begin(), group.end(), [](const std::string &k) {
                                    return std::isdigit(static_cast<unsigned char>(k.back()));
                                });
        if (!items_list) keys.insert(keys.end(), group.begin(), group.end());
    }
    return keys;
}

// Whether the page names the key as a word of its own (in any case).
bool on_page(const std::string &lower_page, const std::string &key) {
    for (size_t at = lower_page.find(key); at != std::string::npos; at = lower_page.find(key, at + 1)) {
        const auto word = [&](size_t i) {
            return i < lower_page.size() &&
                   (std::isalnum(static_cast<unsigned char>(lower_page[i])) || lower_page[i] == '_');
        };
        if ((at == 0 || !word(at - 1)) && !word(at + key.size())) return true;
    }
    return false;
}

struct KeysOnPages : ::testing::Test {
    qmh::Engine e;
    void SetUp() override { ASSERT_EQ(open_libraries(e.state()), 0); }
    void TearDown() override {
        free_library_objects(e.state());
        free_library_records();
    }
};

// Keys that the page of a library names in an option table or an entry (arguments and what the command
// does) are string literals of the library's code or of the folders whose headers it includes, where
// the readers it calls live: a key no such code reads is not one the command takes.
TEST_F(KeysOnPages, KeysTheLinesNameAreKeysTheCodeReads) {
    struct Scan {
        std::set<std::string> literals, folders;
    };
    std::map<std::string, Scan> scans; // each folder read once
    auto scan = [&](const std::filesystem::path &folder, bool deep) -> const Scan & {
        auto [at, fresh] = scans.try_emplace(folder.string() + (deep ? "/**" : ""));
        if (fresh) scan_literals(folder_text(folder, deep), at->second.literals, at->second.folders);
        return at->second;
    };
    int checked = 0;
    for (const qmLibraryRecord *lib = library_records(); lib; lib = lib->next) {
        const Scan own = scan(library_folder(lib->name), true);
        std::set<std::string> literals = own.literals;
        for (const std::string &folder : own.folders) {
            const Scan &used = scan(std::filesystem::path(QM_SOURCE_DIR) / "src" / folder, false);
            literals.insert(used.literals.begin(), used.literals.end());
        }
        const std::string text = refpage::page(std::string(lib->name) + ".md");
        for (const qmCommandEntry *c = lib->commands; c && c->name; c++) {
            const std::vector<std::string> cells = refpage::row(text, c->name, true);
            if (cells.size() != 5) continue; // reference_test.cpp reports it
            const std::string name = cells[0].substr(1, cells[0].size() - 2);
            for (const std::string &cell : {cells[1], cells[4]})
                for (const std::string &key : named_keys(cell)) {
                    checked++;
                    EXPECT_TRUE(literals.count(key)) << lib->name << ".md: " << name << " names the key \""
                                                     << key << "\", which no code of the library reads";
                }
        }
    }
    EXPECT_GT(checked, 100);
}

// Every key that a library's code reads from an option table is on its page, so that a script's author
// finds each one there; a library that hands its table to the standard draw options (a layer, a frame
// drawn with options) reads theirs too.
TEST_F(KeysOnPages, KeysTheCodeReadsAreOnThePages) {
    ASSERT_TRUE(draw_option_keys().count("hidden") && draw_option_keys().count("name") &&
                draw_option_keys().count("anchorx"))
        << "the draw option parser was not found";
    int checked = 0;
    for (const qmLibraryRecord *lib = library_records(); lib; lib = lib->next) {
        const std::string code = without_comments(folder_text(library_folder(lib->name), true));
        std::set<std::string> keys = keys_read(code);
        if (code.find("parse_draw_options(") != std::string::npos ||
            code.find("option_index = ") != std::string::npos)
            keys.insert(draw_option_keys().begin(), draw_option_keys().end());
        const std::string text = refpage::lower(refpage::page(std::string(lib->name) + ".md"));
        for (const std::string &key : keys) {
            checked++;
            EXPECT_TRUE(on_page(text, key))
                << lib->name << ".md does not name the key \"" << key << "\", which the library's code reads";
        }
    }
    EXPECT_GT(checked, 50);
}

} // namespace
