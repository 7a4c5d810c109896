// Reading the committed reference pages in tests: a page's text, and the cells of a command's or a
// constant's row in its tables.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "test_util/markdown_row.h"
#include "test_util/run_program.h"

namespace refpage {

inline std::string page(const std::string &name) {
    return test_util::read_whole_file(std::filesystem::path(QM_REFERENCE_DIR) / name);
}

inline std::string lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

inline std::string upper(std::string s) {
    for (char &c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return s;
}

// The cells of the table row that starts with `name`, or nothing. Commands are found in any letter
// case: the pages write them as scripts do, whatever case a library's table registers them in.
inline std::vector<std::string> row(const std::string &text, const std::string &name, bool any_case = false) {
    const size_t at =
        any_case ? lower(text).find("\n| `" + lower(name) + "` |") : text.find("\n| `" + name + "` |");
    if (at == std::string::npos) return {};
    return test_util::markdown_cells(text.substr(at + 1, text.find('\n', at + 1) - at - 1));
}

} // namespace refpage
