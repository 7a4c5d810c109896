// Lexical pieces of the text form that the parser and the printer must agree on: names, numbers and
// quoted strings.
#pragma once
#include <string>
#include <string_view>

namespace qmasm::detail {

inline bool is_ident_start(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
inline bool is_ident_char(char c) {
    return is_ident_start(c) || (c >= '0' && c <= '9');
}
inline bool is_ident(std::string_view s) {
    if (s.empty() || !is_ident_start(s[0])) return false;
    for (char c : s)
        if (!is_ident_char(c)) return false;
    return true;
}

// A decimal or 0x-hexadecimal integer with an optional minus sign, consumed whole.
bool parse_int(std::string_view s, long long *out);
// A number constant: an integer as above, or any decimal, exponent, inf or nan form.
bool parse_number(std::string_view s, double *out);
// The shortest text that parse_number reads back to the same bits.
std::string number_text(double d);
// A double-quoted string with escapes \n \t \r \\ \" \0 \xHH.
std::string quote(std::string_view s);

} // namespace qmasm::detail
