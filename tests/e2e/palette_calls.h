// Applet code for the palette tests: command calls with their argument loads, constant tables, and
// WritePen of a whole pattern of pens into a palette image.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

inline std::string pal_call(const std::string &name, const std::string &loads, int count) {
    return "GLOBAL_GET r0, \"" + name + "\"\n" + loads + "CALL r0, " + std::to_string(count + 1) + ", 1\n";
}
inline std::string pal_load(int r, const std::string &value) {
    return "LOADCONST r" + std::to_string(r) + ", " + value + "\n";
}
// A table in register r: named fields, then elements from index 0 on (all constants).
inline std::string pal_table(int r, const std::vector<std::pair<std::string, std::string>> &fields,
                             const std::vector<std::string> &items = {}) {
    const std::string reg = "r" + std::to_string(r), tmp = "r" + std::to_string(r + 1);
    std::string s = "TABLE_NEW " + reg + ", 0, 0\n";
    for (const auto &[k, v] : fields)
        s += "LOADCONST " + tmp + ", " + v + "\nINDEX_SET " + reg + ", \"" + k + "\", " + tmp + "\n";
    for (size_t i = 0; i < items.size(); i++)
        s += "LOADCONST " + tmp + ", " + items[i] + "\nINDEX_SET " + reg + ", " + std::to_string(i) + ", " +
             tmp + "\n";
    return s;
}

// CreatePalette(id, colours, {depth = depth}).
inline std::string create_palette(int id, const std::vector<uint32_t> &colours, int depth) {
    std::vector<std::string> items;
    for (uint32_t c : colours)
        items.push_back(std::to_string(c));
    return pal_call("createpalette",
                    pal_load(1, std::to_string(id)) + pal_table(2, {}, items) +
                        pal_table(3, {{"depth", std::to_string(depth)}}),
                    3);
}

// WritePen(x, y, pen, {type = type, id = id}) for every pixel whose pen is not the fill pen.
inline std::string write_pens(int w, int h, int fill, int (*pen)(int, int), int type = 1, int id = 2) {
    std::string code;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            if (pen(x, y) != fill)
                code +=
                    pal_call("writepen",
                             pal_load(1, std::to_string(x)) + pal_load(2, std::to_string(y)) +
                                 pal_load(3, std::to_string(pen(x, y))) +
                                 pal_table(4, {{"type", std::to_string(type)}, {"id", std::to_string(id)}}),
                             4);
    return code;
}

} // namespace e2e
