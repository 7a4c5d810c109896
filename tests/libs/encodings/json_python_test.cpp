// The JSON serializer against python3's json module on a corpus of generated documents, both ways and in
// both text modes: documents python dumps (indented or not, ASCII-escaped or not) read into the same
// tables, and the text our writer produces loads in python as the same document.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "charset/encoding.h"
#include "enc_util.h"
#include "engine/api.h"
#include "libs/encodings/images.h"
#include "table_util.h"

namespace {

using namespace enc;

// python: "dump" writes a<i>.json from the A models; "check" compares our readings and writings and
// prints the documents that differ.
const char *const SCRIPT = R"PY(
import json, re, sys
cmd, d, n, enc = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
def lines(name):
    with open(f'{d}/{name}', encoding='ascii') as f:
        return f.read().split('\n')
NUMKEY = re.compile(r'-?[0-9]+\Z')
def norm(x):  # a document as our reader stores it
    if x is None or x is False: return 0.0
    if x is True: return 1.0
    if isinstance(x, (int, float)): return float(x)
    if isinstance(x, str): return x.encode(enc)
    if isinstance(x, list): return {float(i): norm(v) for i, v in enumerate(x)}
    return {(float(int(k)) if NUMKEY.match(k) else k.lower().encode(enc)): norm(v) for k, v in x.items()}
def expect(x):  # a table as our writer writes it
    if isinstance(x, list): return [expect(v) for v in x]
    if isinstance(x, dict):
        if all(type(k) is int for k in x) and sorted(x) == list(range(len(x))):
            return [expect(x[i]) for i in range(len(x))]
        return {str(k): expect(v) for k, v in x.items()}
    return x
styles = [dict(), dict(indent=2), dict(indent='\t', ensure_ascii=False),
          dict(ensure_ascii=False, separators=(',', ':'))]
if cmd == 'dump':
    for i, m in enumerate(lines('a_models.txt')[:n]):
        with open(f'{d}/a{i}.json', 'w', encoding='utf-8') as f:
            json.dump(eval(m), f, **styles[i % 4])
else:
    bad = []
    am, bm = lines('a_models.txt'), lines('b_models.txt')
    for i in range(n):
        with open(f'{d}/a{i}.ours', encoding='ascii') as f:
            if eval(f.read()) != norm(eval(am[i])): bad.append(f'a{i}')
        with open(f'{d}/b{i}.json', encoding='utf-8') as f:
            if json.load(f) != expect(eval(bm[i])): bad.append(f'b{i}')
    print(' '.join(bad))
)PY";

// A JSON document as the generator builds it.
struct J {
    // Says which of the fields below holds the value; the others keep their defaults and mean
    // nothing.
    enum Kind { Null, Bool, Int, Float, Str, Arr, Obj } kind = Null;
    bool b = false;
    std::string digits; // Int: decimal digits, maybe beyond 64 bits
    double f = 0;
    std::u32string s;
    std::vector<J> items;
    std::vector<std::pair<J, J>> members; // keys are Str (or Int in writer documents)
};

// Builds random documents from a seeded generator; the same J then yields the python model and,
// for writer documents, the table, so both sides start from one source. It is initialised as an
// aggregate, so the order of the three fields matters to the test below.
struct Gen {
    std::mt19937 rng;
    bool writer; // documents for our writer: no null or booleans, strings it writes as text
    bool latin1;

    // A number from 0 to n - 1; n must be positive, since it is the divisor.
    int pick(int n) { return int(rng() % unsigned(n)); }

    // Mixes the characters that take different paths in a JSON string: those with short escapes,
    // control characters, DEL and the upper half of Latin-1, the rest of the BMP, and characters
    // that need a surrogate pair. Half the draws are plain ASCII.
    char32_t code_point() {
        switch (pick(10)) {
        case 0: return U"\"\\/"[pick(3)];
        case 1: {
            char32_t c = char32_t(pick(32));
            // A string with such a byte is written as base64 under a marked key, which the python
            // side does not expect. NUL does that in both modes, the other control characters
            // except tab, LF and CR only in 8-bit mode, so a tab takes their place.
            if (writer && (c == 0 || (latin1 && c != '\t' && c != '\n' && c != '\r'))) c = '\t';
            return c;
        }
        case 2: return char32_t(0x7F + pick(0x81));
        case 3:
            if (latin1) return char32_t(0xA0 + pick(0x60));
            // The two ranges are 0x100 to 0xD7FF and 0xE000 to 0xFFFD. They leave out the
            // surrogates, which python could not encode as UTF-8.
            return pick(2) ? char32_t(0x100 + pick(0xD700)) : char32_t(0xE000 + pick(0x1FFE));
        case 4:
            if (latin1) return 'x';
            return char32_t(0x10000 + pick(0x100000));
        default: return char32_t(0x20 + pick(0x5F));
        }
    }
    std::u32string text(int max) {
        std::u32string s;
        for (int n = pick(max + 1); n > 0; n--)
            s += code_point();
        return s;
    }
    // Keys are never empty and never hold a blank, because a blank in a key sets off the mark for
    // a binary value or a function. The accented letters in both cases check that lower-casing
    // reaches beyond ASCII.
    std::u32string key() {
        static const char32_t extra[] = {0xC4, 0xC9, 0xD6, 0xE9};
        std::u32string k;
        const int kind = pick(8);
        // Reader documents also get keys such as "-12" or "007", which the reader turns into the
        // numbers -12 and 7, as norm does in the script.
        if (kind == 0 && !writer) {
            if (pick(2)) k += '-';
            for (int n = 1 + pick(4); n > 0; n--)
                k += char32_t('0' + pick(10));
            return k;
        }
        for (int n = 1 + pick(10); n > 0; n--)
            k += pick(12) ? char32_t(33 + pick(94)) : extra[pick(4)];
        // A string key "12" and the number key 12 would give the same JSON name, so a key of
        // digits and dashes alone gets a letter.
        if (writer && k.find_first_not_of(U"-0123456789") == std::u32string::npos) k += 'k';
        return k;
    }
    J number() {
        J j;
        switch (pick(4)) {
        case 0:
            j.kind = J::Int;
            j.digits = std::to_string(int(rng() % 2001) - 1000);
            break;
        case 1:
            j.kind = J::Int;
            if (writer) {
                // Kept below 2^53 in size, so that std::stod in to_tv gives exactly the integer
                // that python evaluates.
                j.digits = std::to_string(int64_t(rng() % (1ull << 53)) * (pick(2) ? 1 : -1));
            } else {
                j.digits = pick(2) ? "-" : "";
                // The first digit is 1 to 9 because python refuses an integer literal with leading
                // zeros. Up to 24 more follow, so the number can go well beyond 64 bits.
                j.digits += char('1' + pick(9));
                for (int n = pick(25); n > 0; n--)
                    j.digits += char('0' + pick(10));
            }
            break;
        default: {
            j.kind = J::Float;
            const double m = double(rng()) / 4294967296.0 + 0.5;
            // The mantissa lies in [0.5, 1.5) and the exponent in -32 to 31 or -1000 to 999. The
            // smallest size is 2^-1001 and the largest stays below 2^1000, so the result is
            // neither infinite nor subnormal.
            j.f = std::ldexp(pick(2) ? m : -m, pick(2) ? pick(64) - 32 : pick(2000) - 1000);
        }
        }
        return j;
    }
    J value(int depth) {
        // From depth 4 on only scalars are drawn, which ends the recursion: the root is depth 0,
        // so at most five tables are nested.
        const int kinds = depth >= 4 ? 3 : 5;
        switch (pick(kinds)) {
        case 0: {
            // The writer refuses booleans and to_tv has no case for null, so writer documents get
            // a number here.
            if (writer) return number();
            J j;
            j.kind = pick(2) ? J::Null : J::Bool;
            j.b = pick(2);
            return j;
        }
        case 1: return number();
        case 2: {
            J j;
            j.kind = J::Str;
            j.s = text(12);
            return j;
        }
        default: return table(depth + 1);
        }
    }
    J table(int depth) {
        J j;
        j.kind = pick(2) ? J::Arr : J::Obj;
        // Zero is possible, so empty lists and empty objects turn up at each level.
        const int n = pick(depth == 0 ? 12 : 6);
        for (int i = 0; i < n; i++) {
            if (j.kind == J::Arr) {
                j.items.push_back(value(depth));
                continue;
            }
            J k;
            if (writer && pick(3) == 0) {
                k.kind = J::Int;
                // Two thirds of the number keys are 0 to 7, so that some tables end up with
                // exactly the keys 0 to n - 1. The writer makes those a list, as expect does in
                // the script; other keys keep the table an object.
                k.digits = std::to_string(pick(3) ? pick(8) : int(rng() % 100000) - 50000);
            } else {
                k.kind = J::Str;
                k.s = key();
            }
            j.members.emplace_back(std::move(k), value(depth));
        }
        return j;
    }
};

// Escapes everything but plain ASCII, so é becomes \U000000e9. A line feed is escaped too, which
// keeps each model on one line, as the script's lines() needs.
std::string py_string(const std::u32string &s) {
    std::string out = "'";
    char buf[16];
    for (char32_t c : s) {
        if (c >= 0x20 && c < 0x7F && c != '\'' && c != '\\') {
            out += char(c);
        } else {
            std::snprintf(buf, sizeof buf, "\\U%08x", unsigned(c));
            out += buf;
        }
    }
    return out + "'";
}

// The document as a python literal for eval. Python allows the comma after the last element, so
// lists and dicts need no special end.
std::string py(const J &j) {
    char buf[40];
    switch (j.kind) {
    case J::Null: return "None";
    case J::Bool: return j.b ? "True" : "False";
    case J::Int: return j.digits;
    // 17 significant digits are enough for python to get the same double back.
    case J::Float: std::snprintf(buf, sizeof buf, "%.17g", j.f); return buf;
    case J::Str: return py_string(j.s);
    case J::Arr: {
        std::string out = "[";
        for (const J &v : j.items)
            out += py(v) + ",";
        return out + "]";
    }
    case J::Obj: {
        std::string out = "{";
        for (const auto &m : j.members)
            out += py(m.first) + ":" + py(m.second) + ",";
        return out + "}";
    }
    }
    return "";
}

std::string encode(const std::u32string &s, bool latin1) {
    std::string out;
    for (char32_t c : s) {
        if (latin1) {
            // Latin-1 documents hold no code point above 0xFF, so the cast to one byte loses
            // nothing.
            out += char(c);
        } else {
            char buf[5];
            out.append(buf, size_t(utf8_put_char(buf, c) - buf));
        }
    }
    return out;
}

TV to_tv(const J &j, bool latin1) {
    switch (j.kind) {
    case J::Int: return num(std::stod(j.digits));
    case J::Float: return num(j.f);
    case J::Str: return str(encode(j.s, latin1));
    case J::Arr: {
        std::vector<TV> items;
        for (const J &v : j.items)
            items.push_back(to_tv(v, latin1));
        return list(std::move(items));
    }
    case J::Obj: {
        TV t = tab();
        for (const auto &m : j.members)
            t.entries.emplace_back(to_tv(m.first, latin1), to_tv(m.second, latin1));
        return t;
    }
    // Null and Bool land here: the test is marked as failed and a number stands in so that the
    // conversion can go on.
    default: ADD_FAILURE() << "no such value in a writer document"; return num(0);
    }
}

// A table read by our reader, as a python literal: tables as dicts, strings as bytes.
std::string pydump(qmVmState *L, int idx) {
    // The loop below pushes keys and values, which would shift what a negative index points to, so
    // it is made absolute first: with 3 values on the stack, -1 becomes 3.
    if (idx < 0) idx = vm_get_top(L) + idx + 1;
    char buf[40];
    switch (vm_type(L, idx)) {
    case QM_TNUMBER: {
        const double d = vm_to_number(L, idx);
        // printf would give "inf", which eval would take for an unknown name.
        if (std::isinf(d)) return d > 0 ? "float('inf')" : "-float('inf')";
        std::snprintf(buf, sizeof buf, "%.17g", d);
        return buf;
    }
    case QM_TSTRING: {
        std::string out = "b'";
        const char *s = vm_to_string(L, idx);
        for (size_t i = 0, n = vm_string_length(L, idx); i < n; i++) {
            // Each byte is written as \xNN, so the file is ASCII in either text mode. Without the
            // cast to unsigned char, 0xE9 could be sign-extended and print as ffffffe9.
            std::snprintf(buf, sizeof buf, "\\x%02x", unsigned(static_cast<unsigned char>(s[i])));
            out += buf;
        }
        return out + "'";
    }
    case QM_TTABLE: {
        std::string out = "{";
        vm_check_stack(L, 3);
        vm_push_nil(L);
        while (vm_next(L, idx)) {
            out += pydump(L, -2) + ":" + pydump(L, -1) + ",";
            // Drops the value but leaves the key, from which vm_next finds the next entry.
            vm_set_top(L, -2);
        }
        return out + "}";
    }
    // norm never yields None, so a value of another type shows up as a difference.
    default: return "None";
    }
}

void write_file(const std::string &path, const std::string &bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    // A failed ASSERT returns from this helper only; the caller goes on.
    ASSERT_TRUE(f) << path;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// The parameter is true for the 8-bit mode with Latin-1 strings, false for UTF-8.
class JsonPython : public ::testing::TestWithParam<bool> {};

TEST_P(JsonPython, MatchesPythonBothWays) {
    const bool latin1 = GetParam();
    // Four dump styles take turns, so each one gets 40 documents.
    const int n = 160;
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/qm-json-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    const std::string dir = tmpl;
    const std::string enc_name = latin1 ? "latin-1" : "utf-8";
    text_utf8_mode = latin1 ? 0 : 1;
    // the files are UTF-8; an 8-bit script reads and writes them through the encoding tags
    const qmTagItem read_tags[] = {{SER_TAG_SOURCE_ENCODING, ENCODING_UTF8},
                                   {SER_TAG_TARGET_ENCODING, latin1 ? ENCODING_ISO8859_1 : ENCODING_UTF8},
                                   {0, 0}};
    const qmTagItem write_tags[] = {{SER_TAG_SOURCE_ENCODING, latin1 ? ENCODING_ISO8859_1 : ENCODING_UTF8},
                                    {SER_TAG_TARGET_ENCODING, ENCODING_UTF8},
                                    {0, 0}};

    Gen ga{std::mt19937(latin1 ? 101 : 100), false, latin1};
    Gen gb{std::mt19937(latin1 ? 201 : 200), true, latin1};
    std::vector<J> a, b;
    std::string a_text, b_text;
    for (int i = 0; i < n; i++) {
        a.push_back(ga.table(0));
        b.push_back(gb.table(0));
        a_text += py(a.back()) + "\n";
        b_text += py(b.back()) + "\n";
    }
    // The last line feed gives lines() one empty entry after the n models; the script uses only
    // the first n.
    write_file(dir + "/a_models.txt", a_text);
    write_file(dir + "/b_models.txt", b_text);
    write_file(dir + "/check.py", SCRIPT);
    const std::string python = "python3 " + dir + "/check.py ";
    const std::string args = " " + dir + " " + std::to_string(n) + " " + enc_name;
    int status = -1;
    // Must come before the loop, which reads the a<i>.json files this creates.
    shell(python + "dump" + args, &status);
    ASSERT_EQ(status, 0) << "python3 is needed";

    qmVmState *L = vm_open();
    ASSERT_TRUE(L);
    ASSERT_EQ(
        protect(L,
                [&] {
                    // Both directions run in one VM, and each document is popped before the next
                    // one. An ASSERT in here leaves the lambda, not the test.
                    for (int i = 0; i < n; i++) {
                        FILE *f = std::fopen((dir + "/a" + std::to_string(i) + ".json").c_str(), "rb");
                        ASSERT_TRUE(f);
                        std::string text;
                        char buf[65536];
                        size_t got;
                        while ((got = std::fread(buf, 1, sizeof buf, f)) > 0)
                            text.append(buf, got);
                        std::fclose(f);
                        // The reader points into text, which has to stay alive and unchanged until
                        // the call returns.
                        qmMemoryReader m{text.data(), 0, text.size()};
                        const int rc = deserialize_with_plugin(L, "default", memory_read, &m, read_tags, 0);
                        ASSERT_EQ(rc, 0) << "document a" << i << ":\n" << text;
                        write_file(dir + "/a" + std::to_string(i) + ".ours", pydump(L, -1));
                        vm_set_top(L, -2);

                        push_tv(L, to_tv(b[size_t(i)], latin1));
                        qmMemoryBlock out{};
                        ASSERT_EQ(serialize_with_plugin(L, -1, "default", memory_append, &out, write_tags), 0)
                            << "document b" << i;
                        write_file(dir + "/b" + std::to_string(i) + ".json",
                                   std::string(out.data ? out.data : "", out.size));
                        memory_block_free(&out);
                        vm_set_top(L, -2);
                    }
                }),
        0);
    vm_close(L);
    text_utf8_mode = 1;

    // Needs the .ours and b<i>.json files from the loop. The script prints the names that differ,
    // such as "a3 b17"; an exception, for example on text that is not valid JSON, shows in the
    // status instead.
    std::string bad = shell(python + "check" + args, &status);
    EXPECT_EQ(status, 0);
    while (!bad.empty() && bad.back() == '\n')
        bad.pop_back();
    EXPECT_EQ(bad, "") << "documents that differ (models and files in " << dir << ")";
    // After a failure the directory stays, so that the models and files can be compared by hand.
    if (bad.empty() && status == 0) std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Modes, JsonPython, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Latin1" : "Utf8"; });

} // namespace
