// Option tables written as literals and turned into test scripts, for the tests of the draw options
// and of the layer filters that the draw options carry.
#pragma once
#include <string>
#include <string_view>

// --- option tables written as literals and turned into scripts ---
// A literal is {key = value, value, ...}: values are numbers (also nan, inf, 0x..), "texts", true,
// false and nested literals; positional values take the keys 0, 1, 2, ... The script builds the table
// and calls the global command with it as its one argument.
namespace {

struct ScriptWriter {
    std::string_view in;
    size_t pos = 0;
    std::string code;
    int next_reg = 2;

    void blanks() {
        while (pos < in.size() && (in[pos] == ' ' || in[pos] == '\n'))
            pos++;
    }
    std::string token() {
        blanks();
        if (in[pos] == '"') {
            const size_t end = in.find('"', pos + 1);
            std::string t(in.substr(pos, end - pos + 1));
            pos = end + 1;
            return t;
        }
        const size_t start = pos;
        while (pos < in.size() && std::string_view(",}= \n").find(in[pos]) == std::string_view::npos)
            pos++;
        return std::string(in.substr(start, pos - start));
    }
    // The operand that holds the value: a constant, or a register the code fills.
    std::string value() {
        blanks();
        if (in[pos] == '{') return "r" + std::to_string(table());
        const std::string t = token();
        if (t == "true" || t == "false") {
            const std::string r = "r" + std::to_string(next_reg++);
            code += "CLEAR " + r + ", " + r + "\nNOT " + r + ", " + r + "\n";
            if (t == "false") code += "NOT " + r + ", " + r + "\n";
            return r;
        }
        return t;
    }
    int table(int reg = 0) {
        if (!reg) reg = next_reg++;
        const std::string r = "r" + std::to_string(reg);
        code += "TABLE_NEW " + r + ", 0, 0\n";
        pos++; // {
        for (int n = 0;; n++) {
            blanks();
            if (in[pos] == '}') break;
            const size_t save = pos;
            const bool nested = in[pos] == '{';
            std::string key = nested ? std::string() : token();
            blanks();
            if (!nested && pos < in.size() && in[pos] == '=') {
                pos++;
                key = "\"" + key + "\"";
            } else {
                pos = save;
                key = std::to_string(n);
            }
            const std::string v = value();
            code += "INDEX_SET " + r + ", " + key + ", " + v + "\n";
            blanks();
            if (in[pos] == ',') pos++;
        }
        pos++; // }
        return reg;
    }
};

} // namespace

inline std::string options_script(std::string_view literal, const char *command) {
    ScriptWriter w;
    w.in = literal;
    w.code = ".function main\nGLOBAL_GET r0, \"" + std::string(command) + "\"\n";
    w.table(1);
    w.code += "CALL r0, 2, 2\nRETURN r0, 2, 0\n.end\n";
    return w.code;
}
