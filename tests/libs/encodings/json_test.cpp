// The JSON serializer: the exact text the writer produces, what the reader accepts and refuses, the
// mended faults (escaped keys, numbers that would not read back, surrogate pairs, DEL, keys across
// encodings), round trips in both text modes, and short writes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "charset/encoding.h"
#include "enc_util.h"
#include "engine/api.h"
#include "engine/errcodes.h"
#include "libs/encodings/images.h"
#include "libs/encodings/json.h"
#include "table_util.h"

namespace {

using namespace enc;

// Each test gets its own VM. write and read go through the plugin entry points with "default", so
// the cases cover the path a caller takes, and results are compared as canonical text rather than
// as tables.
class Json : public TableTest {
  protected:
    void SetUp() override {
        L = vm_open();
        ASSERT_TRUE(L);
        text_utf8_mode = 1;
    }
    void TearDown() override {
        // The text mode is a global that outlives the VM. Tests may switch it and leave it, since
        // it is set back here.
        text_utf8_mode = 1;
        vm_close(L);
    }
    // The JSON text of the table, through the serializer entry point with optional encoding tags.
    int write(const TV &t, std::string *out, const qmTagItem *tags = nullptr) {
        // Stays -1 if the body below stops before the serializer returns, so that this cannot pass
        // for success.
        int rc = -1;
        run([&] {
            push_tv(L, t);
            qmMemoryBlock b{};
            rc = serialize_with_plugin(L, -1, "default", memory_append, &b, tags);
            // The text is copied before the block is freed. This happens after a failure too, so
            // out then holds whatever had been written.
            out->assign(b.data ? b.data : "", b.size);
            memory_block_free(&b);
            vm_set_top(L, -2);
        });
        return rc;
    }
    int read(const std::string &text, std::string *canonical, const qmTagItem *tags = nullptr) {
        // The lambda does the reading and returns its code; the canonical text that comes out is
        // what the tests compare with expected(). The reader m points into text and does not
        // outlive the call.
        return read_canonical(
            [&] {
                qmMemoryReader m{text.data(), 0, text.size()};
                return deserialize_with_plugin(L, "default", memory_read, &m, tags, 0);
            },
            canonical);
    }
};

// Each table is checked twice: against the exact text, and by reading that text back into an equal
// table.
TEST_F(Json, WriterLayout) {
    struct Case {
        const char *what;
        TV table;
        std::string text;
    };
    // A table whose keys run from 0 without a gap becomes a list, and so does an empty one; keys 0
    // and 2 make an object. Numbers carry up to 17 digits, which is why 1e300 appears as
    // 1.0000000000000001e+300. Slash, DEL and UTF-8 bytes stay unescaped. The bytes 0 and 1 come
    // out as the base64 "AAE=" under the key "k b".
    const std::vector<Case> cases = {
        {"empty table", tab(), "[]\n"},
        {"list", list({num(1), num(2.5)}), "[\n\t1,\n\t2.5\n]\n"},
        {"key holding a list", tab({{str("name"), list({num(1), num(2)})}}),
         "{\n\t\"name\": [\n\t\t1,\n\t\t2\n\t]\n}\n"},
        {"gap makes an object", tab({{num(0), str("a")}, {num(2), str("c")}}),
         "{\n\t\"0\": \"a\",\n\t\"2\": \"c\"\n}\n"},
        {"lists in a list", list({list({num(1)}), tab(), list({tab({{str("k"), num(-3)}})})}),
         "[\n\t[\n\t\t1\n\t],\n\t[],\n\t[\n\t\t{\n\t\t\t\"k\": -3\n\t\t}\n\t]\n]\n"},
        {"escapes", list({str(std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f\xc3\xa9", 16))}),
         "[\n\t\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\"\n]\n"},
        {"numbers", list({num(-0.5), num(1e20), num(1e300), num(9223372036854775808.0), num(-7), num(0.1)}),
         "[\n\t-0.5,\n\t1e+20,\n\t1.0000000000000001e+300,\n\t9.2233720368547758e+18,\n\t-7,\n\t"
         "0.10000000000000001\n]\n"},
        {"quote and backslash in a key", tab({{str("a\"b\\c"), num(1)}}), "{\n\t\"a\\\"b\\\\c\": 1\n}\n"},
        {"negative and large number keys", tab({{num(-5), num(1)}, {num(4294967296.0), num(2)}}), ""},
        {"binary string", tab({{str("k"), str(std::string("\0\1", 2))}}), "{\n\t\"k b\": \"AAE=\"\n}\n"},
    };
    for (const Case &c : cases) {
        std::string out;
        ASSERT_EQ(write(c.table, &out), 0) << c.what;
        // An empty text means that only the round trip is checked for this case.
        if (!c.text.empty()) {
            EXPECT_EQ(out, c.text) << c.what;
        }
        std::string back;
        ASSERT_EQ(read(out, &back), 0) << c.what << "\n" << out;
        EXPECT_EQ(back, expected(c.table)) << c.what;
    }
}

TEST_F(Json, BinaryAndFunctionValues) {
    // a tab and a byte 1: escaped in UTF-8 mode, binary in 8-bit mode
    const TV t = tab({{str("s"), str("a\tb\x01")}});
    std::string out;
    ASSERT_EQ(write(t, &out), 0);
    EXPECT_EQ(out, "{\n\t\"s\": \"a\\tb\\u0001\"\n}\n");
    text_utf8_mode = 0;
    ASSERT_EQ(write(t, &out), 0);
    // Byte 1 makes the whole string binary here, so the tab goes into the base64 as well: 61 09 62
    // 01 gives "YQliAQ==". The mark sits on the key, not on the value.
    EXPECT_EQ(out, "{\n\t\"s b\": \"YQliAQ==\"\n}\n");
    std::string back;
    ASSERT_EQ(read(out, &back), 0);
    EXPECT_EQ(back, expected(t));
    text_utf8_mode = 1;
    // a binary string in a list makes the list an object, so that its key can carry the mark
    ASSERT_EQ(write(list({str("\xff\xfe")}), &out), 0);
    // The bytes FF FE are no valid UTF-8, so the string is binary although it has no control
    // character. Its position 0 becomes the name "0 b".
    EXPECT_EQ(out, "{\n\t\"0 b\": \"//4=\"\n}\n");
    // a function: its chunk in base64, the key marked " f"
    const std::string chunk = function_chunk("fn");
    const TV f = tab({{str("go"), fun(chunk)}, {num(0), num(1)}});
    ASSERT_EQ(write(f, &out), 0);
    // The base64 depends on the chunk, so only the marked key and the opening quote are searched
    // for; the read below checks the content.
    EXPECT_NE(out.find("\"go f\": \""), std::string::npos) << out;
    ASSERT_EQ(read(out, &back), 0);
    EXPECT_EQ(back, expected(f));
    // long base64 texts are written whole, however the writer cuts them up
    const std::string big(100000, '\0');
    // 100000 bytes make 133336 base64 characters, ending in padding, so a piece cut off at the
    // wrong place would break the text that is read back.
    ASSERT_EQ(write(tab({{str("z"), str(big)}}), &out), 0);
    ASSERT_EQ(read(out, &back), 0);
    EXPECT_EQ(back, expected(tab({{str("z"), str(big)}})));
}

// The writer refuses what JSON cannot hold or what the reader would not give back as the same
// table, and the code tells the kinds of refusal apart.
TEST_F(Json, WriterRefusals) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char *what;
        TV table;
        int code;
    };
    // JSON has no NaN or infinity. A number key has to be whole and fit 63 bits: 1e19 is beyond
    // 2^63, about 9.22e18. A key "a b" would read back as a binary value under "a". The two long
    // keys stand on either side of the limit of 128 bytes.
    const std::vector<Case> cases = {
        {"NaN value", list({num(std::nan(""))}), ERR_SERIALIZE},
        {"infinite value", list({num(inf)}), ERR_SERIALIZE},
        {"negative infinity nested", tab({{str("a"), list({num(-inf)})}}), ERR_SERIALIZE},
        {"key that is no whole number", tab({{num(1.5), num(1)}}), ERR_SERIALIZE},
        {"key beyond 63 bits", tab({{num(1e19), num(1)}}), ERR_SERIALIZE},
        {"key with a blank", tab({{str("a b"), num(1)}}), ERR_SERIALIZE},
        {"key with a control character", tab({{str("a\tb"), num(1)}}), ERR_SERIALIZE},
        {"key with a NUL", tab({{str(std::string("a\0b", 3)), num(1)}}), ERR_SERIALIZE},
        // the reader refuses an empty key: written, it would lose the whole table
        {"empty key", tab({{str(""), num(1)}}), ERR_SERIALIZE},
        {"empty key nested", tab({{str("a"), tab({{str(""), str("x")}})}}), ERR_SERIALIZE},
        {"key of 129 bytes", tab({{str(std::string(129, 'k')), num(1)}}), ERR_SERIALIZE},
        {"key of 128 bytes", tab({{str(std::string(128, 'k')), num(1)}}), 0},
        {"userdata", tab({{str("p"), light()}}), ERR_SERIALIZETYPE},
        {"boolean", tab({{str("b"), boolean(true)}}), ERR_WRONGUSAGE},
    };
    for (const Case &c : cases) {
        std::string out;
        // EXPECT rather than ASSERT, so one wrong code does not hide the cases after it. The text
        // is not checked, as a refusal may come after part of it has been written.
        EXPECT_EQ(write(c.table, &out), c.code) << c.what;
    }
}

TEST_F(Json, ReaderAccepts) {
    struct Case {
        const char *what;
        std::string text;
        TV table;
    };
    // true becomes 1, false and null become 0. A key of digits, with or without a minus, becomes a
    // number, so "007" is the key 7. The escapes D83D and DE00 join into U+1F600, the bytes F0 9F
    // 98 80; a half without its partner is encoded alone in three bytes, ED A0 BD for D83D. A
    // number may have 255 characters.
    const std::vector<Case> cases = {
        {"empty list", "[]", tab()},
        {"empty object", " {\n} \n", tab()},
        {"literals", "[true,false,null]", list({num(1), num(0), num(0)})},
        {"keys lower-cased, digits give number keys", "{\"NaMe\":1,\"12\":2,\"-3\":3,\"007\":4}",
         tab({{str("name"), num(1)}, {num(12), num(2)}, {num(-3), num(3)}, {num(7), num(4)}})},
        {"nested", "{\"a\":{\"b\":[[],{}]}}", tab({{str("a"), tab({{str("b"), list({tab(), tab()})}})}})},
        {"numbers", "[0,-1.5e3,2E+2,1e-2,-0.25,12345678901234567890]",
         list({num(0), num(-1500), num(200), num(0.01), num(-0.25), num(12345678901234567890.0)})},
        {"escapes", R"(["\"\\\/\b\f\n\r\t\u00e9\u20ac\u0000"])",
         list({str(std::string("\"\\/\b\f\n\r\t\xc3\xa9\xe2\x82\xac\0", 14))})},
        {"surrogate pair joined", R"(["\ud83d\ude00"])", list({str("\xf0\x9f\x98\x80")})},
        {"lone surrogates kept", R"(["\ud83dx\ude00"])", list({str("\xed\xa0\xbdx\xed\xb8\x80")})},
        {"high surrogate before another escape", R"(["\ud83d\n"])", list({str("\xed\xa0\xbd\n")})},
        {"raw DEL and UTF-8", "[\"\x7f\xc3\xa9\"]", list({str("\x7f\xc3\xa9")})},
        {"binary key", "{\"k b\":\"AAE=\"}", tab({{str("k"), str(std::string("\0\1", 2))}})},
        {"number of 255 characters", "[" + std::string(255, '1') + "]",
         list({num(std::stod(std::string(255, '1')))})},
        {"white space everywhere", "\t[ 1 ,\r\n 2 ]\n\n", list({num(1), num(2)})},
    };
    for (const Case &c : cases) {
        std::string back;
        ASSERT_EQ(read(c.text, &back), 0) << c.what;
        EXPECT_EQ(back, expected(c.table)) << c.what;
    }
}

// The syntax is strict: no trailing commas, no text after the top-level table, no scalar at the
// top. A malformed document has to end in an error code even when its beginning could be read.
TEST_F(Json, ReaderRefuses) {
    const std::vector<std::pair<const char *, std::string>> cases = {
        {"empty input", ""},
        {"only white space", "  \n"},
        {"top-level scalar", "1"},
        {"top-level string", "\"a\""},
        {"unclosed list", "[1,2"},
        {"unclosed object", "{\"a\":1"},
        {"comma after the last element", "[1,2,]"},
        {"comma after the last member", "{\"a\":1,}"},
        {"missing comma", "[1 2]"},
        {"leading comma", "[,1]"},
        {"anything after the top-level table", "[1] x"},
        {"a second table", "[1][2]"},
        {"mismatched brackets", "[1}"},
        {"mismatched nested brackets", "{\"a\":[1}}"},
        {"unquoted key", "{a:1}"},
        {"empty key", "{\"\":1}"},
        {"missing colon", "{\"a\" 1}"},
        {"key with two blanks", "{\"a b c\":1}"},
        {"key with a leading blank", "{\" b\":\"AA==\"}"},
        {"key with an unknown mark", "{\"a x\":1}"},
        {"key with a control character", "{\"a\\u0001\":1}"},
        {"binary key with a number", "{\"a b\":1}"},
        {"binary key with a table", "{\"a b\":[]}"},
        {"bad base64", "{\"a b\":\"AB*=\"}"},
        {"function that does not load", "{\"a f\":\"AAAA\"}"},
        {"misspelt literal", "[tru]"},
        {"literal with a blank", "[nu ll]"},
        {"raw control character", "[\"a\x01\"]"},
        {"raw line feed", "[\"a\nb\"]"},
        {"unknown escape", R"(["\x41"])"},
        {"short unicode escape", R"(["\u12"])"},
        {"unicode escape with a non-digit", R"(["\u12g4"])"},
        {"unterminated string", "[\"abc"},
        {"lone minus", "[-]"},
        {"two dots", "[1.2.3]"},
        {"exponent without digits", "[1e]"},
        {"number of 256 characters", "[" + std::string(256, '1') + "]"},
        {"plus sign", "[+1]"},
        {"bare word", "[abc]"},
        {"NaN", "[NaN]"},
    };
    for (const auto &c : cases) {
        std::string back;
        const int rc = read(c.second, &back);
        // "AAAA" is valid base64 for three zero bytes, so the document itself parses and the
        // failure comes from loading the chunk, with its own code. The case is found by its label,
        // so the label and this string have to change together.
        const bool loads = std::strcmp(c.first, "function that does not load") == 0;
        EXPECT_EQ(rc, loads ? ERR_BADSIGNATURE : ERR_DESERIALIZE) << c.first;
    }
    // 8-bit mode: escapes beyond 255 have no byte
    text_utf8_mode = 0;
    std::string back;
    // With a Latin-1 source the escapes stand for single bytes: 0x100 is the first value refused,
    // 0xFF the last one accepted.
    const qmTagItem latin1_source[] = {{SER_TAG_SOURCE_ENCODING, ENCODING_ISO8859_1}, {0, 0}};
    EXPECT_EQ(read(R"(["\u0100"])", &back, latin1_source), ERR_DESERIALIZE);
    ASSERT_EQ(read(R"(["\u00ff"])", &back, latin1_source), 0);
    EXPECT_EQ(back, expected(list({str("\xff")})));
}

TEST_F(Json, EncodingTags) {
    // an 8-bit script writing a UTF-8 file: keys and values are converted, and come back
    text_utf8_mode = 0;
    // In Latin-1 é is the one byte E9; the file must hold C3 A9 for it, in the key as well as in
    // the value.
    const TV t = tab({{str("cl\xe9"), str("caf\xe9 \xc4")}});
    const qmTagItem to_utf8[] = {
        {SER_TAG_SOURCE_ENCODING, ENCODING_ISO8859_1}, {SER_TAG_TARGET_ENCODING, ENCODING_UTF8}, {0, 0}};
    // The mirror image of to_utf8: source is the encoding of the text being read, target that of
    // the strings the script gets.
    const qmTagItem from_utf8[] = {
        {SER_TAG_SOURCE_ENCODING, ENCODING_UTF8}, {SER_TAG_TARGET_ENCODING, ENCODING_ISO8859_1}, {0, 0}};
    std::string out, back;
    ASSERT_EQ(write(t, &out, to_utf8), 0);
    EXPECT_EQ(out, "{\n\t\"cl\xc3\xa9\": \"caf\xc3\xa9 \xc3\x84\"\n}\n");
    ASSERT_EQ(read(out, &back, from_utf8), 0);
    EXPECT_EQ(back, expected(t));
    // \u escapes of a UTF-8 source reach an 8-bit script as its bytes
    ASSERT_EQ(read(R"({"K\u00c9Y":"\u00e9"})", &back, from_utf8), 0);
    // The key shows that lower-casing works in the script's encoding too: É, byte C9, comes back
    // as é, byte E9.
    EXPECT_EQ(back, expected(tab({{str("k\xe9y"), str("\xe9")}})));
    // converted strings keep their NULs
    ASSERT_EQ(read(R"(["a\u0000\u00e9"])", &back, from_utf8), 0);
    // The length is given because a plain literal would end at the NUL; the expected string has
    // three bytes.
    EXPECT_EQ(back, expected(list({str(std::string("a\0\xe9", 3))})));
}

// One table with each kind of value the writer takes, read back in both modes. Only the canonical
// forms are compared, because the JSON text itself differs between the modes.
TEST_F(Json, RoundTripInBothModes) {
    for (int utf8 : {1, 0}) {
        text_utf8_mode = utf8;
        // "a\x02" is escaped text in UTF-8 mode but binary in 8-bit mode, while the bytes 0 and FF
        // are binary in both. The number key 0 stands beside string keys, so the table has to be
        // an object. 4503599627370497 is 2^52 + 1 and 5e-324 the smallest double above zero; both
        // would change if digits were lost.
        const TV t = tab({
            {str("name"), str(utf8 ? "Gr\xc3\xbc\xc3\x9f" : "Gr\xfc\xdf")},
            {str("list"), list({num(1), str("two"), list({num(3)}), tab({{str("four"), num(4)}})})},
            {str("sparse"), tab({{num(1), num(1)}, {num(10), num(10)}, {num(-2), num(-2)}})},
            {str("bin"), str(std::string("\0\xff", 2))},
            {str("ctl"), str("a\x02")},
            {str("fn"), fun(function_chunk("x"))},
            {str("key\"quote"), num(0.1)},
            {num(0), str("zero")},
            {str("empty"), tab()},
            {str("big"), num(4503599627370497.0)},
            {str("tiny"), num(5e-324)},
        });
        std::string out, back;
        ASSERT_EQ(write(t, &out), 0) << utf8;
        ASSERT_EQ(read(out, &back), 0) << utf8 << "\n" << out;
        EXPECT_EQ(back, expected(t)) << utf8 << "\n" << out;
    }
}

// A stream that stops taking bytes must make the serializer fail, wherever in the text that
// happens.
TEST_F(Json, ShortWritesFail) {
    const TV t = tab({{str("k"), str(std::string(50000, 'x'))}});
    // The whole text has 50013 bytes: 9 up to the opening quote of the value, 50000 of content,
    // the closing quote and "\n}\n". The limit 50010 thus fails only on the last three bytes,
    // after the value is complete.
    for (size_t limit : {0u, 1u, 100u, 20000u, 50010u}) {
        MemStream m;
        m.limit = limit;
        run([&] {
            push_tv(L, t);
            EXPECT_EQ(serialize_with_plugin(L, -1, "default", MemStream::write, &m, nullptr), ERR_SERIALIZE)
                << limit;
            vm_set_top(L, -2);
        });
    }
    // writing nothing at all still writes an empty table, and that may fail too
    MemStream m;
    // An empty table is written as "[]\n", three bytes, so a limit of 1 still cuts it short.
    m.limit = 1;
    run([&] {
        vm_new_table(L);
        EXPECT_EQ(serialize_with_plugin(L, -1, "default", MemStream::write, &m, nullptr), ERR_SERIALIZE);
        vm_set_top(L, -2);
    });
}

// Calls the item functions without a VM table behind them, to reach states that the serializer's
// own walk over a table would hardly produce.
TEST_F(Json, ItemsDrivenDirectly) {
    // a caller that announces more nested tables than the serializer keeps open is refused
    MemStream m;
    void *h = json_init(nullptr, MemStream::write, &m, nullptr);
    ASSERT_TRUE(h);
    double zero = 0;
    const qmSerializeKey key{SER_KEY_NUMBER, &zero, 0, 0};
    const qmSerializeValue start{SER_VALUE_TABLE, nullptr, 1};
    int ok = 1, n = 0;
    // The bound of twice the depth keeps the loop finite even if no call is refused. n goes up
    // after the refused call too.
    while (ok && n < 2 * JSON_MAX_DEPTH)
        ok = json_write_item(h, &key, &start, nullptr), n++;
    EXPECT_FALSE(ok);
    // So JSON_MAX_DEPTH - 1 tables were opened and the next one was refused.
    EXPECT_EQ(n, JSON_MAX_DEPTH);
    json_free(h);
    // a binary value under flags that promise a plain list has nowhere to carry its mark
    MemStream m2;
    h = json_init(nullptr, MemStream::write, &m2, nullptr);
    const qmSerializeValue bin{SER_VALUE_STRING, "\0", 1};
    // A list element has no name that could take the " b", so the item has to fail instead of
    // being written as plain text.
    EXPECT_EQ(json_write_item(h, &key, &bin, nullptr), 0);
    json_free(h);
    // the reader keeps at most as many tables open
    std::string deep(2 * JSON_MAX_DEPTH, '[');
    qmMemoryReader r{deep.data(), 0, deep.size()};
    h = json_init(memory_read, nullptr, &r, nullptr);
    qmSerializeKey k;
    qmSerializeValue v;
    int done = 0;
    n = 0;
    while (json_read_item(h, &k, &v, &done, nullptr))
        n++;
    // Here n counts only the calls that succeeded, hence one less than in the writer's loop above;
    // the depth reached is the same.
    EXPECT_EQ(n, JSON_MAX_DEPTH - 1);
    EXPECT_EQ(json_free(h), 1);
}

// Writes the seed corpus of fuzz_json: QM_WRITE_ENC_SEEDS=<repo>/fuzz/corpus. The first byte of a seed
// is the fuzzer's switch: bit 0 UTF-8 mode, bit 1 the text is UTF-8 for an 8-bit script.
TEST_F(Json, WriteFuzzSeeds) {
    // Without the variable the test is skipped, so ordinary runs write nothing into the source
    // tree.
    const char *root = std::getenv("QM_WRITE_ENC_SEEDS");
    if (!root) GTEST_SKIP() << "set QM_WRITE_ENC_SEEDS=<dir> to write the seeds";
    const std::string dir = std::string(root) + "/json/";
    auto seed = [&](const char *name, char mode, const std::string &bytes) {
        write_seed(dir + name, mode, bytes);
    };
    // The strings have to be in the encoding of the mode in force when the table is written:
    // "Grüß" is six bytes in UTF-8 and four in Latin-1.
    auto table = [](bool utf8) {
        return tab({{str("name"), str(utf8 ? "Gr\xc3\xbc\xc3\x9f" : "Gr\xfc\xdf")},
                    {str("list"), list({num(1), str("two"), list({num(3)}), tab({{str("four"), num(4.5)}})})},
                    {str("sparse"), tab({{num(1), num(1)}, {num(-2), num(-2)}})},
                    {str("bin"), str(std::string("\0\xff", 2))},
                    {str("fn"), fun(function_chunk("x"))},
                    {str("key\"quote"), num(0.1)},
                    {str("empty"), tab()}});
    };
    std::string out;
    ASSERT_EQ(write(table(true), &out), 0);
    // Mode 1 sets bit 0, matching the UTF-8 mode in which the text was written.
    seed("writer_utf8", 1, out);
    text_utf8_mode = 0;
    ASSERT_EQ(write(table(false), &out), 0);
    // Mode 0: an 8-bit script reading its own text, with no conversion.
    seed("writer_latin1", 0, out);
    const qmTagItem to_utf8[] = {
        {SER_TAG_SOURCE_ENCODING, ENCODING_ISO8859_1}, {SER_TAG_TARGET_ENCODING, ENCODING_UTF8}, {0, 0}};
    ASSERT_EQ(write(table(false), &out, to_utf8), 0);
    // Mode 2 sets bit 1 alone: the writer ran in 8-bit mode, but the tags made its text UTF-8.
    seed("writer_latin1_to_utf8", 2, out);
    text_utf8_mode = 1;
    seed("python", 1,
         R"({"Name": "caf\u00e9 \ud83d\ude00", "n": [0, -1.5e3, 2E+2, 1e-2, 12345678901234567890],)"
         R"( "lit": [true, false, null], "esc": "\"\\\/\b\f\n\r\t\u0000", "nested": {"a": [[], {}]}})");
    // Refused by the reader, so that the corpus also starts from an error path.
    seed("trailing_comma", 1, "[1,2,]");
    seed("binary_key", 1, "{\"k b\":\"AAE=\",\"7\":{\"-3\":\"x\"}}");
    // 600 lists inside one another, with the brackets balanced, so that nesting alone decides how
    // the reader takes it.
    seed("deep", 1, std::string(600, '[') + std::string(600, ']'));
}

} // namespace
