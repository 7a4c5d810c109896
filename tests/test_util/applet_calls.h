// Script calls written as assembler text for the applets of end-to-end tests: each argument is the code
// that loads it into its register, and a call is either plain (a failure stops the applet) or catching,
// printing its label and the code it answered.
#pragma once
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace test_util {

// One argument as assembler text for register R: "%r" stands for R, "%n" for the register after it (free
// while the argument is built).
struct Arg {
    std::string code;
    Arg(const char *constant) : code(std::string("LOADCONST %r, ") + constant) {}
    Arg(const std::string &constant) : code("LOADCONST %r, " + constant) {}
    Arg(int number) : code("LOADCONST %r, " + std::to_string(number)) {}
    static Arg raw(std::string text) {
        Arg a(0);
        a.code = std::move(text);
        return a;
    }
};
inline std::string quoted(const std::string &s) {
    return "\"" + s + "\"";
}
// A table of fields given as assembler constants.
inline Arg fields(const std::vector<std::pair<std::string, std::string>> &kv) {
    std::string s = "TABLE_NEW %r, 0, 0";
    for (const auto &[k, v] : kv)
        s += "\nINDEX_SET %r, " + k + ", " + v;
    return Arg::raw(s);
}

struct Call {
    std::string command; // lower case, as the globals are named
    std::vector<Arg> args;
};

inline std::string registers(std::string text, int r) {
    for (const char *tag : {"%r", "%n"})
        for (size_t at; (at = text.find(tag)) != std::string::npos;)
            text.replace(at, 2, "r" + std::to_string(tag[1] == 'r' ? r : r + 1));
    return text;
}

// The call from r1 up; a catching call prints "label code".
inline std::string emit(const Call &c, const char *label = nullptr) {
    std::string s = "GLOBAL_GET r1, " + quoted(c.command) + "\n";
    int r = 2;
    for (const Arg &a : c.args)
        s += registers(a.code, r++) + "\n";
    const std::string b = std::to_string(c.args.size() + 1);
    if (!label) return s + "CALL r1, " + b + ", 1\n";
    return s + "CALL_CATCH r1, " + b + ", 2\nGLOBAL_GET r2, \"debugprint\"\nLOADCONST r3, " + quoted(label) +
           "\nCOPY r4, r1\nCALL r2, 3, 1\n";
}

// What the catching calls printed: the code after each label.
inline std::map<std::string, int> caught_codes(const std::string &out) {
    std::map<std::string, int> codes;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const size_t space = line.rfind(' ');
        if (space != std::string::npos) codes[line.substr(0, space)] = std::atoi(line.c_str() + space + 1);
    }
    return codes;
}

} // namespace test_util
