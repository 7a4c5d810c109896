// Fuzz target for the pattern matcher: arbitrary patterns, subjects and replacement texts through
// searching, iterating and replacing in both encodings. Nothing may read outside the three pieces, and
// no pattern may exhaust the stack.
// Input: flags (bit 0 UTF-8, bit 1 anchored search, the rest a start offset), the pattern length (two
// bytes, little-endian), the replacement length, then the pattern, the replacement and, for the rest,
// the subject.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "libs/string/pattern.h"

namespace {

// Backtracking is exponential in the worst case; the steps keep each input quick.
constexpr long long STEP_LIMIT = 4000;
constexpr size_t OUTPUT_LIMIT = 1 << 20;

int replace_with_text(void *ctx, qmMatchState *ms, const char *s, const char *e, std::string *out) {
    auto *repl = static_cast<const std::vector<char> *>(ctx);
    if (out->size() > OUTPUT_LIMIT) return -1;
    return pattern_expand_replacement(ms, s, e, repl->data(), repl->size(), out);
}

void use_results(qmMatchState *ms, const char *s, const char *e) {
    volatile size_t sink = 0;
    for (int i = 0; i <= pattern_result_count(ms); i++) { // one beyond: an invalid index
        qmCaptureValue v;
        if (pattern_get_capture(ms, i, s, e, &v) == 0 && v.len) sink = sink + uint8_t(v.text[v.len - 1]);
    }
    sink = sink + pattern_char_index(ms, s) + pattern_char_index(ms, e) + pattern_char_len(ms, s);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) return 0;
    const bool utf8 = data[0] & 1, anchor = data[0] & 2;
    size_t plen = data[1] | size_t(data[2]) << 8, rlen = data[3];
    const uint8_t *rest = data + 4;
    size_t left = size - 4;
    plen = plen < left ? plen : left;
    left -= plen;
    rlen = rlen < left ? rlen : left;
    left -= rlen;
    // Exactly sized copies, so that any read past a piece is caught.
    std::vector<char> pattern(rest, rest + plen), repl(rest + plen, rest + plen + rlen),
        subject(rest + plen + rlen, rest + plen + rlen + left);
    const char *pat = pattern.empty() ? "" : pattern.data();
    const char *subj = subject.empty() ? "" : subject.data();

    qmMatchState ms;
    pattern_init(&ms, subj, subject.size(), pat, pattern.size(), utf8);
    ms.steps_left = STEP_LIMIT;
    const char *s, *e;
    size_t start = subject.empty() ? 0 : size_t(data[0] >> 2) % (subject.size() + 1);
    if (pattern_find(&ms, start, anchor, &s, &e) == 0 && s) use_results(&ms, s, e);

    pattern_init(&ms, subj, subject.size(), pat, pattern.size(), utf8);
    ms.steps_left = STEP_LIMIT;
    size_t pos = 0;
    for (int i = 0; i < 64; i++) {
        if (pattern_next(&ms, &pos, &s, &e) != 0 || !s) break;
        use_results(&ms, s, e);
    }

    pattern_init(&ms, subj, subject.size(), pat, pattern.size(), utf8);
    ms.steps_left = STEP_LIMIT;
    std::string out;
    long long count;
    pattern_replace(&ms, (long long)subject.size() + 1, replace_with_text, &repl, &out, &count);
    return 0;
}
