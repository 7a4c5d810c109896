// Text layer speed on 1 MB of mixed text (ASCII, accented Latin, Greek, Cyrillic, CJK, emoji): UTF-8
// validation and case-insensitive comparison, beside the C library doing the same work in C.UTF-8
// (mbstowcs to validate and decode, wcscasecmp to compare).
#include "charset/encoding.h"

#include <benchmark/benchmark.h>

#include <clocale>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

namespace {

struct Corpus {
    std::string text, upper; // the same text, and its upper-cased form (same byte length)
    std::vector<wchar_t> wide, wide_upper;
    Corpus() {
        const char *pieces[] = {
            "The quick brown fox jumps over the lazy dog while the player loads its applet. ",
            "Déjà vu: élève, garçon, Straße, Müller, Ångström. ",
            "Ελληνικά κείμενο. ",
            "Русский текст. ",
            "文字列の比較。 ",
            "Emoji 😀🎵 and more plain ASCII words to keep the mix realistic. ",
        };
        for (size_t i = 0; text.size() < (1u << 20); i++)
            text += pieces[i % 6];
        upper = text;
        text_utf8_mode = 1;
        text_upper_inplace(upper.data());
        std::setlocale(LC_CTYPE, "C.UTF-8");
        wide.resize(text.size() + 1);
        wide_upper.resize(text.size() + 1);
        std::mbstowcs(wide.data(), text.c_str(), wide.size());
        std::mbstowcs(wide_upper.data(), upper.c_str(), wide_upper.size());
        if (text_compare_nocase(text.c_str(), upper.c_str()) != 0 ||
            wcscasecmp(wide.data(), wide_upper.data()))
            std::abort(); // both sides must walk the whole text
    }
};

const Corpus &corpus() {
    static Corpus c;
    return c;
}

void BM_ValidateOurs(benchmark::State &state) {
    const std::string &t = corpus().text;
    for (auto _ : state) {
        int count = 0;
        benchmark::DoNotOptimize(utf8_validate_count(t.data(), t.size(), &count));
        benchmark::DoNotOptimize(count);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.size()));
}

void BM_ValidateLibc(benchmark::State &state) {
    const std::string &t = corpus().text;
    for (auto _ : state)
        benchmark::DoNotOptimize(std::mbstowcs(nullptr, t.c_str(), 0));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.size()));
}

void BM_CompareNocaseOurs(benchmark::State &state) {
    const Corpus &c = corpus();
    text_utf8_mode = 1;
    for (auto _ : state)
        benchmark::DoNotOptimize(text_compare_nocase(c.text.c_str(), c.upper.c_str()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.text.size()));
}

// The C library needs wide strings first: decode both texts, then compare.
void BM_CompareNocaseLibc(benchmark::State &state) {
    const Corpus &c = corpus();
    std::vector<wchar_t> a(c.text.size() + 1), b(c.text.size() + 1);
    for (auto _ : state) {
        std::mbstowcs(a.data(), c.text.c_str(), a.size());
        std::mbstowcs(b.data(), c.upper.c_str(), b.size());
        benchmark::DoNotOptimize(wcscasecmp(a.data(), b.data()));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.text.size()));
}

// wcscasecmp alone on texts decoded beforehand, for reference.
void BM_CompareNocaseLibcWideOnly(benchmark::State &state) {
    const Corpus &c = corpus();
    for (auto _ : state)
        benchmark::DoNotOptimize(wcscasecmp(c.wide.data(), c.wide_upper.data()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.text.size()));
}

} // namespace

BENCHMARK(BM_ValidateOurs);
BENCHMARK(BM_ValidateLibc);
BENCHMARK(BM_CompareNocaseOurs);
BENCHMARK(BM_CompareNocaseLibc);
BENCHMARK(BM_CompareNocaseLibcWideOnly);
