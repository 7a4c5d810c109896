// Pattern find and replace over 1 MB of text, each beside std::regex doing the same work where the two
// can express it: words, numbers, a literal, captured pairs, and replacements with the whole match and
// with swapped captures. The UTF-8 runs have no peer (std::regex works on bytes).
#include <benchmark/benchmark.h>

#include <cstring>
#include <regex>
#include <string>

#include "libs/string/pattern.h"

namespace {

// 1 MB of words, numbers, key=value pairs and punctuation, the same on every run. With accents, some
// words carry two-byte UTF-8 letters.
std::string make_text(bool accents) {
    static const char *const words[] = {"the",    "quick", "brown",  "fox", "jumps", "over",   "lazy",
                                        "dog",    "pack",  "my",     "box", "with",  "five",   "dozen",
                                        "liquor", "jugs",  "sphinx", "of",  "black", "quartz", "judge"};
    static const char *const accented[] = {"café", "naïve", "über", "señor", "déjà", "façade"};
    std::string t;
    t.reserve(1 << 20);
    uint32_t seed = 12345;
    // A linear congruential generator modulo 2^32; the low 8 bits are dropped because they repeat
    // with short periods.
    auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 8; };
    // Stopping 32 bytes early keeps the last token inside the reserved megabyte: the longest, such
    // as "sphinx=999. ", takes 12 bytes.
    while (t.size() < (1u << 20) - 32) {
        uint32_t r = next() % 100;
        if (r < 70)
            t += accents && r < 10 ? accented[next() % 6] : words[next() % 21];
        else if (r < 85)
            t += std::to_string(next() % 100000);
        else if (r < 95)
            t += std::string(words[next() % 21]) + "=" + std::to_string(next() % 1000);
        else
            t += "needle";
        // About one token in twelve ends with a full stop, which gives the sentence_ends patterns
        // something to match.
        t += next() % 12 == 0 ? ". " : " ";
    }
    return t;
}

// Built at the first call and kept. The benchmarks fetch it before their timed loop, so generating
// it is not measured.
const std::string &text() {
    static const std::string t = make_text(false);
    return t;
}
const std::string &utf8_text() {
    static const std::string t = make_text(true);
    return t;
}

// Walks the matches by letting pattern_next advance pos; a null s means no further match, and a
// nonzero result ends the count too. The captures are fetched though unused, so that their
// extraction is part of the measured work, as std::sregex_iterator fills its match results at each
// step.
size_t pattern_count(const std::string &subject, const char *pattern, bool utf8) {
    qmMatchState ms;
    pattern_init(&ms, subject.data(), subject.size(), pattern, std::strlen(pattern), utf8);
    size_t pos = 0, n = 0;
    const char *s, *e;
    while (pattern_next(&ms, &pos, &s, &e) == 0 && s) {
        qmCaptureValue v;
        for (int i = 0; i < pattern_result_count(&ms); i++)
            pattern_get_capture(&ms, i, s, e, &v);
        n++;
    }
    return n;
}

size_t regex_count(const std::string &subject, const std::regex &re) {
    size_t n = 0;
    for (std::sregex_iterator it(subject.begin(), subject.end(), re), end; it != end; ++it)
        n++;
    return n;
}

// The replacement template, handed through the void pointer of pattern_replace to
// replace_with_text. It only points at the caller's string, which must outlive the call.
struct Repl {
    const char *text;
    size_t len;
};

int replace_with_text(void *ctx, qmMatchState *ms, const char *s, const char *e, std::string *out) {
    auto *r = static_cast<Repl *>(ctx);
    return pattern_expand_replacement(ms, s, e, r->text, r->len, out);
}

std::string pattern_gsub(const std::string &subject, const char *pattern, const char *repl, bool utf8) {
    qmMatchState ms;
    pattern_init(&ms, subject.data(), subject.size(), pattern, std::strlen(pattern), utf8);
    Repl r{repl, std::strlen(repl)};
    std::string out;
    // Twice the subject is room enough for the replacements used here: the worst case, a one-digit
    // number and its space, grows from "7 " to "<7> ", so out need not be reallocated during the
    // run.
    out.reserve(subject.size() * 2);
    long long count;
    // The limit is never reached: a subject of n bytes has at most n + 1 matches, counting an
    // empty one at its end.
    pattern_replace(&ms, (long long)subject.size() + 1, replace_with_text, &r, &out, &count);
    return out;
}

void find_pattern(benchmark::State &state, const char *pattern, bool utf8) {
    const std::string &t = utf8 ? utf8_text() : text();
    size_t n = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(n = pattern_count(t, pattern, utf8));
    // The count of the last iteration. Comparing it with the regex run of the same name shows
    // whether both found the same matches.
    state.counters["matches"] = double(n);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.size()));
}

void find_regex(benchmark::State &state, const char *expr) {
    const std::string &t = text();
    // Compiled once outside the timed loop, whereas pattern_count passes its pattern to
    // pattern_init in each iteration.
    std::regex re(expr);
    size_t n = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(n = regex_count(t, re));
    state.counters["matches"] = double(n);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.size()));
}

// Each iteration builds and frees a fresh result string, as std::regex_replace does on the other
// side, so allocation weighs on both.
void replace_pattern(benchmark::State &state, const char *pattern, const char *repl, bool utf8) {
    const std::string &t = utf8 ? utf8_text() : text();
    for (auto _ : state)
        benchmark::DoNotOptimize(pattern_gsub(t, pattern, repl, utf8));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.size()));
}

void replace_regex(benchmark::State &state, const char *expr, const char *repl) {
    const std::string &t = text();
    std::regex re(expr);
    for (auto _ : state)
        benchmark::DoNotOptimize(std::regex_replace(t, re, repl));
    // The rate counts bytes of input, not of the result, so replacements that lengthen or shorten
    // the text stay comparable.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.size()));
}

} // namespace

// The second argument is just the name shown after the slash, as in find_pattern/words; a pattern
// and its regex peer share it.
BENCHMARK_CAPTURE(find_pattern, words, "%a+", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(find_regex, words, "[A-Za-z]+")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(find_pattern, numbers, "%d+", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(find_regex, numbers, "[0-9]+")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(find_pattern, literal, "needle", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(find_regex, literal, "needle")->Unit(benchmark::kMillisecond);
// Plain words match the first half and fail only at the missing "=", so this also times failed
// attempts; "dog=42" gives the captures dog and 42.
BENCHMARK_CAPTURE(find_pattern, pairs, "(%a+)=(%d+)", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(find_regex, pairs, "([A-Za-z]+)=([0-9]+)")->Unit(benchmark::kMillisecond);
// The frontier %f[%a] matches only where a letter follows a non-letter, as \\b does in the peer,
// so a match starts at the beginning of a word: "lazy fox. " yields just "fox.".
BENCHMARK_CAPTURE(find_pattern, sentence_ends, "%f[%a]%a+%.", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(find_regex, sentence_ends, "\\b[A-Za-z]+\\.")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(find_pattern, utf8_words, "%a+", true)->Unit(benchmark::kMillisecond);

// %0 and $& both stand for the whole match: 42 becomes <42>.
BENCHMARK_CAPTURE(replace_pattern, numbers, "%d+", "<%0>", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(replace_regex, numbers, "[0-9]+", "<$&>")->Unit(benchmark::kMillisecond);
// With the captures swapped, dog=42 becomes 42=dog.
BENCHMARK_CAPTURE(replace_pattern, swap_pairs, "(%a+)=(%d+)", "%2=%1", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(replace_regex, swap_pairs, "([A-Za-z]+)=([0-9]+)", "$2=$1")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(replace_pattern, literal, "needle", "pin", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(replace_regex, literal, "needle", "pin")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(replace_pattern, utf8_words, "%a+", "[%0]", true)->Unit(benchmark::kMillisecond);
