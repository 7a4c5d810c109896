// The command reference in docs/reference: every command each library registers has its line, with
// arguments and what it does, on that library's page; every constant the player knows is on a page with
// its value; every error code on the errors page; the keys of the option tables a line names are keys
// the library's code reads; and the pages are exactly what the generator writes now from the notes,
// with no command left undescribed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "engine/api.h"
#include "engine/aux.h"
#include "harness/harness.h"
#include "runtime/command.h"
#include "runtime/message_table.h"
#include "startup/startup.h"
#include "test_util/markdown_row.h"
#include "test_util/run_program.h"
#include "test_util/tempdir.h"

namespace {

namespace fs = std::filesystem;

std::string page(const std::string &name) {
    return test_util::read_whole_file(fs::path(QM_REFERENCE_DIR) / name);
}

std::string upper(std::string s) {
    for (char &c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return s;
}

std::string lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// The cells of the table row that starts with `name`, or nothing. Commands are found in any letter
// case: the pages write them as scripts do, whatever case a library's table registers them in.
std::vector<std::string> row(const std::string &text, const std::string &name, bool any_case = false) {
    const size_t at =
        any_case ? lower(text).find("\n| `" + lower(name) + "` |") : text.find("\n| `" + name + "` |");
    if (at == std::string::npos) return {};
    return test_util::markdown_cells(text.substr(at + 1, text.find('\n', at + 1) - at - 1));
}

TEST(Reference, EveryRegisteredCommandAndConstantHasItsLine) {
    qmh::Engine e;
    ASSERT_EQ(open_libraries(e.state()), 0);
    remove_platform_constants(e.state());

    int commands = 0;
    for (const qmLibraryRecord *lib = library_records(); lib; lib = lib->next) {
        const std::string text = page(std::string(lib->name) + ".md");
        ASSERT_FALSE(text.empty()) << "no page for the " << lib->name << " library";
        for (const qmCommandEntry *c = lib->commands; c && c->name; c++) {
            if (!c->func) continue;
            commands++;
            const std::vector<std::string> cells = row(text, c->name, true);
            ASSERT_EQ(cells.size(), 5u) << lib->name << ": " << c->name << " has no line";
            EXPECT_NE(cells[1], "—") << c->name << ": no arguments described";
            EXPECT_NE(cells[4], "—") << c->name << ": not described";
        }
    }
    EXPECT_GT(commands, 900);

    // the constants, wherever their library put them, each with its value
    std::string all;
    for (const fs::directory_entry &f : fs::directory_iterator(QM_REFERENCE_DIR))
        all += test_util::read_whole_file(f.path());
    qmVmState *L = e.state();
    vm_push_string(L, "constants");
    vm_direct_get(L, VM_REGISTRY_INDEX);
    ASSERT_EQ(vm_type(L, -1), QM_TTABLE);
    int constants = 0;
    vm_push_nil(L);
    while (vm_next(L, -2)) {
        if (vm_type(L, -2) == QM_TSTRING) {
            constants++;
            const std::string name = "#" + upper(vm_to_string(L, -2));
            const std::vector<std::string> cells = row(all, name);
            if (cells.size() != 2) {
                ADD_FAILURE() << name << " has no line";
            } else if (vm_type(L, -1) == QM_TNUMBER) {
                const double v = vm_to_number(L, -1);
                if (std::isfinite(v) && v == std::floor(v)) {
                    char want[32];
                    std::snprintf(want, sizeof want, "%.0f", v);
                    EXPECT_EQ(cells[1].substr(0, cells[1].find(' ')), want) << name;
                }
            }
        }
        vm_set_top(L, -2);
    }
    vm_set_top(L, -2);
    EXPECT_GT(constants, 1800);

    const std::string errors = page("errors.md");
    for (const qmConstantEntry *c = error_constants; c->name; c++) {
        if (c->num < ERR_FIRST_BUILTIN) continue;
        EXPECT_NE(errors.find("| " + std::to_string(int(c->num)) + " | `" + c->name + "` |"),
                  std::string::npos)
            << c->name;
    }
    free_library_objects(e.state());
    free_library_records();
}

// The string literals of a source file that are names (letters and digits), in lower case as keys are
// matched, and the folders of the headers it includes. Comments and character literals are skipped.
void scan_source(const std::string &text, std::set<std::string> &literals, std::set<std::string> &folders) {
    const auto is_name = [](const std::string &w) {
        return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return std::isalnum(c); });
    };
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
            } else if (is_name(word)) {
                literals.insert(lower(word));
            }
            i = j;
        }
    }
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
            if (std::all_of(item.begin(), item.end(), [](char c) { return std::isalnum(c); }))
                group.push_back(lower(item));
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

// Keys that the page of a library names in an option table or an entry (arguments and what the command
// does) are string literals of the library's code, src/libs/<name>, or of the folders whose headers it
// includes, where the readers it calls live: a key no such code reads is not one the command takes.
TEST(Reference, KeysOfOptionTablesOnThePagesAreKeysTheCodeReads) {
    qmh::Engine e;
    ASSERT_EQ(open_libraries(e.state()), 0);
    struct Scan {
        std::set<std::string> literals, folders;
    };
    // a folder's sources (with its subfolders when deep), each folder read once
    std::map<std::string, Scan> scans;
    auto scan = [&](const std::string &folder, bool deep) -> const Scan & {
        auto [at, fresh] = scans.try_emplace(folder + (deep ? "/**" : ""));
        if (!fresh) return at->second;
        const fs::path path = fs::path(QM_SOURCE_DIR) / "src" / folder;
        std::vector<fs::path> files;
        if (deep && fs::is_directory(path))
            for (const fs::directory_entry &f : fs::recursive_directory_iterator(path))
                files.push_back(f.path());
        else if (fs::is_directory(path))
            for (const fs::directory_entry &f : fs::directory_iterator(path))
                files.push_back(f.path());
        for (const fs::path &f : files)
            if (f.extension() == ".cpp" || f.extension() == ".h")
                scan_source(test_util::read_whole_file(f), at->second.literals, at->second.folders);
        return at->second;
    };
    int checked = 0;
    for (const qmLibraryRecord *lib = library_records(); lib; lib = lib->next) {
        const Scan own = scan(std::string("libs/") + lib->name, true);
        std::set<std::string> literals = own.literals;
        for (const std::string &folder : own.folders) {
            const Scan &used = scan(folder, false);
            literals.insert(used.literals.begin(), used.literals.end());
        }
        const std::string text = page(std::string(lib->name) + ".md");
        for (const qmCommandEntry *c = lib->commands; c && c->name; c++) {
            const std::vector<std::string> cells = row(text, c->name, true);
            if (cells.size() != 5) continue; // the test above reports it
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
    free_library_objects(e.state());
    free_library_records();
}

class ReferenceFiles : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override { make_dir("/tmp/qm-reference-XXXXXX"); }
    void TearDown() override { remove_dir(); }
};

TEST_F(ReferenceFiles, AreWhatTheGeneratorWritesWithEveryCommandDescribed) {
    const test_util::Outcome r =
        test_util::run_program(QM_QMREF, {"--strict", "--notes", QM_REFERENCE_NOTES, "--out", dir}, dir);
    ASSERT_EQ(r.status, 0) << r;
    auto names = [](const fs::path &d) {
        std::vector<std::string> out;
        for (const fs::directory_entry &f : fs::directory_iterator(d))
            if (f.path().extension() == ".md") out.push_back(f.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    };
    const std::vector<std::string> written = names(dir);
    EXPECT_EQ(written, names(QM_REFERENCE_DIR));
    for (const std::string &name : written)
        EXPECT_EQ(test_util::read_whole_file(fs::path(dir) / name), page(name))
            << name << " in docs/reference differs from what the generator writes";
}

} // namespace
