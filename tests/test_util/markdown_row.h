// The cells of one row of a Markdown table ("| a | b |"), trimmed, with "\|" kept inside a cell: the
// tests that hold a generated reference page against the code read its tables with it.
#pragma once

#include <string>
#include <vector>

namespace test_util {

inline std::vector<std::string> markdown_cells(const std::string &line) {
    std::vector<std::string> cells;
    std::string cell;
    for (size_t i = 1; i < line.size(); i++) {
        if (line[i] == '|' && line[i - 1] != '\\') {
            const size_t a = cell.find_first_not_of(' '), b = cell.find_last_not_of(' ');
            cells.push_back(a == std::string::npos ? "" : cell.substr(a, b - a + 1));
            cell.clear();
        } else {
            cell += line[i];
        }
    }
    return cells;
}

} // namespace test_util
