// Fuzz target for the wildcard matcher of MatchPattern: every answer must equal that of a plain
// recursive matcher written from the pattern language's rules, and nothing may be read outside the
// pattern or the text.
// Input: the pattern length (one byte), the pattern, then the text.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

#include "libs/dos/patterns.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Where the set that opens at p ("[" at p) ends: the index of its "]", or 0 when it is never closed.
size_t set_end(const Bytes &p, size_t at) {
    size_t i = at + 1;
    if (i < p.size() && p[i] == '!') i++;
    if (i >= p.size()) return 0;
    i++; // the first member may be "]"
    while (i < p.size() && p[i] != ']')
        i++;
    return i < p.size() ? i : 0;
}

// The members lie between the "[" (and a "!") and the closing "]" at end.
bool in_set(const Bytes &p, size_t at, size_t end, unsigned char c) {
    size_t i = at + 1;
    const bool negate = p[i] == '!';
    if (negate) i++;
    bool member = false;
    while (i < end) {
        if (i + 2 < end && p[i + 1] == '-' && p[i] < p[i + 2]) {
            member |= c >= p[i] && c <= p[i + 2];
            i += 3;
        } else {
            member |= c == p[i];
            i++;
        }
    }
    return member != negate;
}

struct Naive {
    const Bytes &p, &t;
    std::map<std::pair<size_t, size_t>, bool> memo;
    bool match(size_t pi, size_t ti) {
        const auto key = std::make_pair(pi, ti);
        if (auto it = memo.find(key); it != memo.end()) return it->second;
        bool r;
        if (pi == p.size()) {
            r = ti == t.size();
        } else if (p[pi] == '*') {
            r = match(pi + 1, ti) || (ti < t.size() && match(pi, ti + 1));
        } else if (ti == t.size()) {
            r = false;
        } else {
            const unsigned char c = t[ti];
            size_t next = pi + 1;
            bool hit;
            if (p[pi] == '?') {
                hit = true;
            } else if (p[pi] == '#') {
                hit = c >= '0' && c <= '9';
            } else if (p[pi] == '[' && set_end(p, pi)) {
                const size_t end = set_end(p, pi);
                hit = in_set(p, pi, end, c);
                next = end + 1;
            } else {
                hit = p[pi] == c;
            }
            r = hit && match(next, ti + 1);
        }
        memo[key] = r;
        return r;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    size_t plen = data[0];
    if (plen > size - 1) plen = size - 1;
    // exactly sized copies, so that any read past a piece is caught
    const Bytes pattern(data + 1, data + 1 + plen), text(data + 1 + plen, data + size);
    if (pattern.size() > 64 || text.size() > 64) return 0; // the plain matcher's memo stays small
    const int fast = match_wildcard(reinterpret_cast<const char *>(pattern.data()), pattern.size(),
                                    reinterpret_cast<const char *>(text.data()), text.size());
    Naive naive{pattern, text, {}};
    if (fast != int(naive.match(0, 0))) std::abort();
    return 0;
}
