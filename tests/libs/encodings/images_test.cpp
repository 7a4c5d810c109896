// Table and function images: round trips through the binary and the text form, exact bytes, the
// choice of format by adapter name, the serializer protocol seen through a recording serializer, and
// tables of malformed images with their error codes (lengths that the data does not back, nesting
// beyond the limit, tables that contain themselves).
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
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "libs/encodings/images.h"
#include "libs/encodings/json.h"
#include "table_util.h"

namespace {

using namespace enc;

// The text mode and the plug-in serializer hook are globals, so they are set back both before and
// after each test; a test may change them without affecting the next one.
class Images : public TableTest {
  protected:
    void SetUp() override {
        L = vm_open();
        ASSERT_TRUE(L);
        text_utf8_mode = 1;
        image_plugin_serializer = nullptr;
    }
    void TearDown() override {
        image_plugin_serializer = nullptr;
        text_utf8_mode = 1;
        vm_close(L);
    }
    // The table image in memory; the code of the write.
    int to_memory(const TV &t, std::string *out, const char *adapter = "inbuilt") {
        // The -1 remains if the lambda is left before the writer returns, so such a run cannot
        // pass for a success.
        int rc = -1;
        run([&] {
            push_tv(L, t);
            qmMemoryBlock b{};
            rc = serialize_table_memory(L, -1, adapter, &b);
            // The bytes are copied before the block is freed. A null block becomes an empty
            // string, which is how the tests see that a failed write handed nothing back.
            out->assign(b.data ? b.data : "", b.size);
            memory_block_free(&b);
            vm_set_top(L, -2);
        });
        return rc;
    }
    // Reads a table image from memory: the code, and the canonical text of the table on success.
    int from_memory(const std::string &image, std::string *canonical, const char *adapter = "inbuilt") {
        int rc = -1;
        run([&] {
            // The height of the stack is kept to check the reader's side of the bargain: exactly
            // one more value after a success, none after a failure.
            const int top = vm_get_top(L);
            qmMemoryReader m{image.data(), 0, image.size()};
            rc = deserialize_table_memory(L, adapter, &m);
            if (rc == 0) {
                EXPECT_EQ(vm_get_top(L), top + 1);
                *canonical = canon(L, -1);
            } else {
                EXPECT_EQ(vm_get_top(L), top) << "nothing is left on the stack after a failure";
            }
            vm_set_top(L, top);
        });
        return rc;
    }
    // Takes the same images through the stream reader, which accepts both the binary and the text
    // form and tells them apart by the first four bytes.
    int read_image(const std::string &image, std::string *canonical) {
        return read_canonical(
            [&] {
                MemStream s(image);
                return read_table_image(L, &s.io);
            },
            canonical);
    }
};

// The most significant byte comes first: 300 becomes 00 00 01 2c.
std::string be32(uint32_t v) {
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
// The bits are copied into an integer and shifted out from the top, so the result does not depend
// on the byte order of the machine; 1.0 gives 3f f0 and six zero bytes.
std::string be_double(double d) {
    uint64_t u;
    std::memcpy(&u, &d, 8);
    std::string s;
    for (int i = 7; i >= 0; i--)
        s += char(u >> (8 * i));
    return s;
}
// Tag 2 and eight bytes, nine in all; keys and values share this layout.
std::string num_item(double d) {
    return "\x02" + be_double(d);
}
// Tag 3, the length in four bytes, then the bytes without a terminator: "a" becomes 03 00 00 00 01
// 61.
std::string str_item(const std::string &s) {
    return "\x03" + be32(uint32_t(s.size())) + s;
}

// A table with every kind of value the binary image holds.
TV rich_table() {
    // The entries cover a list part, fractional, negative and infinite numbers, strings with a
    // zero byte, an empty key and an empty table. The strings of 70000 bytes need more than 16
    // bits of length.
    return tab({
        {num(0), str("zero")},
        {num(1), num(-0.5)},
        {num(2), list({num(1), num(2), list({str("deep")})})},
        {str("name"), str("Quillmere")},
        {str("bytes"), str(std::string("a\0b\xff\x01", 5))},
        {str(std::string(300, 'k')), str("a key longer than 256 bytes")},
        {str(std::string(70000, 'v')), str(std::string(70000, 'w'))},
        {num(-7.25), num(1e300)},
        {num(1e10), num(std::numeric_limits<double>::infinity())},
        {str("f"), fun(function_chunk("hello"))},
        {str("empty"), tab()},
        {str(""), str("")},
    });
}

TEST_F(Images, BinaryMemoryRoundTrip) {
    const TV t = rich_table();
    std::string image, back;
    ASSERT_EQ(to_memory(t, &image), 0);
    EXPECT_EQ(image.substr(0, 4), "QMT0");
    ASSERT_EQ(from_memory(image, &back), 0);
    EXPECT_EQ(back, expected(t));
    // the stream reader agrees and leaves the stream right after the table
    MemStream s(image + "tail");
    run([&] {
        ASSERT_EQ(read_table_image(L, &s.io), 0);
        EXPECT_EQ(canon(L, -1), back);
        vm_set_top(L, -2);
    });
    // A reader that fetched ahead would have moved pos beyond the end byte, and part of "tail"
    // would be gone for whoever reads the stream next.
    EXPECT_EQ(s.data.substr(s.pos), "tail");
}

TEST_F(Images, ExactBytes) {
    std::string image;
    ASSERT_EQ(to_memory(tab(), &image), 0);
    // The length is given because the literal holds a zero byte, at which the plain constructor
    // would stop. An empty table is the magic and the end byte, five bytes in all.
    EXPECT_EQ(image, std::string("QMT0\0", 5));
    ASSERT_EQ(to_memory(tab({{str("a"), num(1)}}), &image), 0);
    EXPECT_EQ(image, "QMT0" + str_item("a") + num_item(1) + std::string(1, '\0'));
    ASSERT_EQ(to_memory(tab({{num(2), tab()}}), &image), 0);
    // Tag 4 opens the nested table; the first zero byte ends it and the second ends the outer one.
    EXPECT_EQ(image, "QMT0" + num_item(2) + "\x04" + std::string(2, '\0'));
    // a light userdata is written as the number 0
    ASSERT_EQ(to_memory(tab({{str("p"), light()}}), &image), 0);
    EXPECT_EQ(image, "QMT0" + str_item("p") + num_item(0) + std::string(1, '\0'));
    // a function: its chunk behind its length
    const std::string chunk = function_chunk("x");
    ASSERT_EQ(to_memory(tab({{num(0), fun(chunk)}}), &image), 0);
    EXPECT_EQ(image,
              "QMT0" + num_item(0) + "\x05" + be32(uint32_t(chunk.size())) + chunk + std::string(1, '\0'));
}

TEST_F(Images, StreamAndTextForms) {
    const TV t = rich_table();
    const std::string want = expected(t);
    for (int no_breaks : {0, 1}) {
        for (int crlf : {0, 1}) {
            MemStream s;
            run([&] {
                push_tv(L, t);
                ASSERT_EQ(serialize_table_text(L, -1, no_breaks, crlf, &s.io), 0);
                vm_set_top(L, -2);
            });
            ASSERT_EQ(s.data.substr(0, 4), "QMT1");
            // the 8 digits count the base64 text that follows, line breaks included
            const size_t count = std::stoul(s.data.substr(4, 8), nullptr, 16);
            // 12 is the header: four letters of magic and eight digits.
            EXPECT_EQ(count, s.data.size() - 12);
            EXPECT_EQ(s.data.find('\n') != std::string::npos, !no_breaks);
            if (!no_breaks) {
                // The first line starts behind the 12 header bytes and holds 72 characters, so the
                // line feed is at 84, or at 85 when a carriage return precedes it.
                EXPECT_EQ(s.data.find('\n'), 12u + 72 + (crlf ? 1 : 0));
            }
            std::string back;
            ASSERT_EQ(read_image(s.data, &back), 0);
            EXPECT_EQ(back, want);
        }
    }
    MemStream s;
    run([&] {
        push_tv(L, t);
        // An empty adapter name chooses the binary form just as "inbuilt" does, so the stream must
        // receive the very bytes of the memory image.
        ASSERT_EQ(serialize_table_file(L, -1, "", &s.io, nullptr), 0);
        vm_set_top(L, -2);
    });
    std::string image;
    ASSERT_EQ(to_memory(t, &image), 0);
    EXPECT_EQ(s.data, image);
}

TEST_F(Images, WriteErrors) {
    std::string image;
    EXPECT_EQ(to_memory(tab({{str("b"), boolean(true)}}), &image), ERR_WRONGUSAGE);
    EXPECT_EQ(to_memory(tab({{tab(), num(1)}}), &image), ERR_WRONGUSAGE);
    // The value that cannot be written sits one level down; it fails the whole image, not just the
    // nested table.
    EXPECT_EQ(to_memory(tab({{num(1), tab({{num(1), boolean(false)}})}}), &image), ERR_WRONGUSAGE);
    // to_memory assigns its output on each call, so this looks at the last failure: no partly
    // written image is handed back.
    EXPECT_TRUE(image.empty());
    // a command cannot be written
    run([&] {
        vm_new_table(L);
        vm_push_string(L, "cmd");
        vm_push_command(
            L, [](qmVmState *) { return 0; }, 0);
        vm_direct_set(L, -3);
        qmMemoryBlock b{};
        // A null adapter name stands for the binary form here. The block has to stay null after
        // the error, so there is nothing for the caller to free.
        EXPECT_EQ(serialize_table_memory(L, -1, nullptr, &b), ERR_NOQMFUNC);
        EXPECT_EQ(b.data, nullptr);
        vm_set_top(L, -2);
    });
    // a stream that takes too little
    MemStream s;
    // 10 bytes hold the magic but not the items, the 2 below do not even hold the magic, and 30
    // end inside the base64 behind the 12-byte header of the text form.
    s.limit = 10;
    run([&] {
        push_tv(L, rich_table());
        EXPECT_EQ(serialize_table_file(L, -1, "inbuilt", &s.io, nullptr), ERR_WRITE);
        // The data must be emptied before the limit goes down: the stream computes its room as
        // limit minus size without a sign, so 2 minus 10 would wrap to a huge number and every
        // write would succeed.
        s.data.clear();
        s.limit = 2;
        EXPECT_EQ(serialize_table_file(L, -1, "inbuilt", &s.io, nullptr), ERR_WRITE);
        s.data.clear();
        s.limit = 30;
        EXPECT_EQ(serialize_table_text(L, -1, 0, 0, &s.io), ERR_WRITE);
        vm_set_top(L, -2);
    });
}

TEST_F(Images, SelfReferenceAndDepth) {
    // a table that contains itself ends with 1135 in every mode instead of running out of stack
    run([&] {
        vm_new_table(L);
        vm_push_string(L, "me");
        // The copy refers to the same table, so storing it under "me" closes the loop.
        vm_push_copy(L, -2);
        vm_direct_set(L, -3);
        qmMemoryBlock b{};
        EXPECT_EQ(serialize_table_memory(L, -1, "inbuilt", &b), ERR_STACK);
        EXPECT_EQ(serialize_table_memory(L, -1, "default", &b), ERR_STACK);
        MemStream s;
        EXPECT_EQ(serialize_table_text(L, -1, 0, 0, &s.io), ERR_STACK);
        vm_set_top(L, -2);
    });
    // nesting up to the limit round-trips; one level more is refused on writing and on reading
    auto nested = [](int levels) {
        // The innermost table counts as the first level and the loop starts at 1, so nested(3)
        // wraps it twice and holds three tables, one inside the other.
        TV t = tab({{str("leaf"), num(1)}});
        for (int i = 1; i < levels; i++)
            t = tab({{num(0), std::move(t)}});
        return t;
    };
    std::string image, back;
    ASSERT_EQ(to_memory(nested(IMAGE_MAX_DEPTH), &image), 0);
    ASSERT_EQ(from_memory(image, &back), 0);
    EXPECT_EQ(to_memory(nested(IMAGE_MAX_DEPTH + 1), &image), ERR_STACK);
    // Built by hand because the writer refuses such depth. Each round adds a key 0 and an opening
    // tag and no table is ever closed, so the limit has to strike before the data runs out, or the
    // code would be ERR_READ.
    std::string deep = "QMT0";
    for (int i = 0; i < 100000; i++)
        deep += num_item(0) + "\x04";
    EXPECT_EQ(from_memory(deep, &back), ERR_STACK);
    std::string json;
    for (int i = 0; i < 100000; i++)
        json += "[";
    // The JSON reader is held to a depth limit too: the brackets are never closed, yet the error
    // is about nesting and not about the missing end.
    EXPECT_EQ(from_memory(json, &back, "default"), ERR_STACK);
}

TEST_F(Images, MalformedTableImages) {
    // One valid number item, used both as a key and as a value, so that in each row only the part
    // under test is wrong.
    const std::string one = num_item(1);
    struct Case {
        const char *what;
        std::string image;
        int code;
    };
    // The code tells how far the reader came. Without the right magic it is ERR_READTABLE; after
    // that, data that runs out gives ERR_READ, and a wrong tag or a NaN key gives ERR_FILEFORMAT.
    // A chunk whose length is backed by data goes to the loader, whose own code comes through.
    const std::vector<Case> cases = {
        {"empty", "", ERR_READTABLE},
        {"short magic", "QMT", ERR_READTABLE},
        {"other magic", std::string("QMTX\0", 5), ERR_READTABLE},
        {"no end byte", "QMT0", ERR_READ},
        {"unknown key tag", "QMT0\x07", ERR_FILEFORMAT},
        {"table as key", "QMT0\x04", ERR_FILEFORMAT},
        {"cut number", "QMT0\x02\x3f\xf0", ERR_READ},
        {"key length beyond the data", "QMT0\x03" + be32(0xFFFFFFFF) + "ab", ERR_READ},
        {"value length beyond the data", "QMT0" + one + "\x03" + be32(0x7FFFFFFF) + "ab", ERR_READ},
        {"end tag as value", "QMT0" + one + std::string(1, '\0'), ERR_FILEFORMAT},
        {"unknown value tag", "QMT0" + one + "\x09", ERR_FILEFORMAT},
        {"NaN key", "QMT0" + num_item(std::nan("")) + one + std::string(1, '\0'), ERR_FILEFORMAT},
        {"nested table without end", "QMT0" + one + "\x04" + one + one, ERR_READ},
        {"chunk length beyond the data", "QMT0" + one + "\x05" + be32(0xFFFFFF00) + "abc", ERR_READ},
        {"chunk that is no chunk", "QMT0" + one + "\x05" + be32(3) + "abc" + std::string(1, '\0'),
         ERR_BADSIGNATURE},
        {"cut chunk",
         "QMT0" + one + "\x05" + be32(10) + function_chunk("x").substr(0, 10) + std::string(1, '\0'),
         ERR_UNEXPECTEDEOF},
    };
    for (const Case &c : cases) {
        std::string back;
        EXPECT_EQ(from_memory(c.image, &back), c.code) << c.what;
        // the stream reader gives the same codes (it reads lengths in pieces, never all at once)
        if (c.image.size() >= 4 && c.image.compare(0, 4, "QMT0") == 0) {
            // Rows that lack the binary magic are checked through the memory reader only.
            EXPECT_EQ(read_image(c.image, &back), c.code) << c.what << " (stream)";
        }
    }
}

TEST_F(Images, MalformedTextImages) {
    std::string good;
    ASSERT_EQ(to_memory(tab({{str("a"), num(1)}}), &good), 0);
    char b64[64];
    // The image has 4 + 6 + 9 + 1 = 20 bytes, which make 28 characters of base64. That fits the
    // buffer and is the 1C of the upper-case row below.
    const size_t n = base64_encode_into(good.data(), good.size(), b64);
    const std::string text(b64, n);
    // Always eight digits with leading zeros, as the header needs; 28 becomes 0000001c. The ninth
    // byte of the buffer is for the terminator.
    auto hex8 = [](size_t v) {
        char h[9];
        std::snprintf(h, sizeof h, "%.8x", unsigned(v));
        return std::string(h);
    };
    char wrong[64];
    // These 12 bytes encode to 16 characters of valid base64, so length and decoding both pass and
    // only the magic of the decoded image is wrong.
    const std::string not_table = "QMF0abcdefgh";
    const std::string wrong_text(wrong, base64_encode_into(not_table.data(), not_table.size(), wrong));
    struct Case {
        const char *what;
        std::string image;
        int code;
    };
    // After the two good rows each group fails one step later: reading the eight digits,
    // converting them, fetching that many characters, decoding them, and finally recognising the
    // decoded image as a table.
    const std::vector<Case> cases = {
        {"good", "QMT1" + hex8(text.size()) + text, 0},
        {"upper-case digits", "QMT1" + std::string("0000001C") + text, 0},
        {"cut length", "QMT1" + std::string("0000"), ERR_READ},
        {"length not hexadecimal", "QMT1" + std::string("00z00010") + text, ERR_FILEFORMAT},
        {"length beyond the data", "QMT1" + hex8(0xFFFFFFF0) + text, ERR_READ},
        {"bad base64", "QMT1" + hex8(4) + "ab*d", ERR_BADBASE64},
        {"base64 cut inside a group", "QMT1" + hex8(3) + "abc", ERR_BADBASE64},
        {"decoded image is no table", "QMT1" + hex8(wrong_text.size()) + wrong_text, ERR_READTABLE},
    };
    for (const Case &c : cases) {
        std::string back;
        EXPECT_EQ(read_image(c.image, &back), c.code) << c.what;
    }
}

TEST_F(Images, FunctionImages) {
    const std::string chunk = function_chunk("fn");
    for (int text : {0, 1}) {
        MemStream s;
        run([&] {
            ASSERT_EQ(qmasm::load(L, chunk), 0);
            ASSERT_EQ(write_function_image(L, -1, text, 0, 0, &s.io), 0);
            vm_set_top(L, -2);
        });
        EXPECT_EQ(s.data.substr(0, 4), text ? "QMF1" : "QMF0");
        if (text) {
            // The text form has the same header as that of a table: eight digits that count the
            // characters behind the first 12 bytes.
            EXPECT_EQ(std::stoul(s.data.substr(4, 8), nullptr, 16), s.data.size() - 12);
        } else {
            // The binary form carries the length of the chunk in four bytes behind the magic, high
            // byte first.
            EXPECT_EQ(s.data.substr(4, 4), be32(uint32_t(chunk.size())));
        }
        run([&] {
            MemStream in(s.data);
            ASSERT_EQ(read_function_image(L, &in.io), 0);
            std::string back;
            // Dumping the loaded function must give back the bytes that went in, which shows that
            // neither form loses anything of the chunk.
            vm_dump_function(L, -1, collect_chunk, &back);
            EXPECT_EQ(back, chunk);
            // and it runs
            ASSERT_EQ(vm_protected_call(L, 0, 1, 0), 0);
            EXPECT_STREQ(vm_to_string(L, -1), "fn");
            vm_set_top(L, -2);
        });
    }
    run([&] {
        MemStream s;
        vm_push_command(
            L, [](qmVmState *) { return 0; }, 0);
        EXPECT_EQ(write_function_image(L, -1, 0, 0, 0, &s.io), ERR_NOQMFUNC);
        // The refusal has to come before the first byte, or a stream would be left with a header
        // and no function behind it.
        EXPECT_TRUE(s.data.empty());
        qmMemoryBlock b{};
        EXPECT_EQ(function_to_chunk(L, -1, &b), ERR_NOQMFUNC);
        vm_set_top(L, -2);
        // A short magic gives ERR_READ here, while the table reader answers ERR_READTABLE. A
        // length of 0 is accepted as a length, so that row gets its code from loading an empty
        // chunk.
        const struct {
            std::string image;
            int code;
        } bad[] = {
            {"QMF2" + be32(0), ERR_READFUNC},
            {"QMF", ERR_READ},
            {"QMF0" + be32(0xFFFFFFFF) + "x", ERR_READ},
            {"QMF0" + be32(0), ERR_UNEXPECTEDEOF},
            {"QMF1zzzzzzzz", ERR_FILEFORMAT},
            {"QMF100000004ab*d", ERR_BADBASE64},
        };
        for (const auto &c : bad) {
            MemStream in(c.image);
            // The height is taken anew for each row to show that a failed read leaves nothing on
            // the stack.
            const int top = vm_get_top(L);
            EXPECT_EQ(read_function_image(L, &in.io), c.code) << c.image;
            EXPECT_EQ(vm_get_top(L), top);
        }
    });
}

TEST_F(Images, AdapterNames) {
    // Null and the empty string mean the binary form, and names are compared without regard to
    // case.
    EXPECT_TRUE(is_inbuilt_adapter(nullptr));
    EXPECT_TRUE(is_inbuilt_adapter(""));
    EXPECT_TRUE(is_inbuilt_adapter("InBuilt"));
    EXPECT_FALSE(is_inbuilt_adapter("default"));
    const qmSerializerFuncs *s = nullptr;
    EXPECT_EQ(find_serializer("DEFAULT", &s), 0);
    EXPECT_EQ(s, get_inbuilt_serializer());
    // Emptied first, so the name found below can only come from the failed lookup.
    set_error_string("");
    EXPECT_EQ(find_serializer("xmlish", &s), ERR_FINDPLUGIN);
    EXPECT_STREQ(get_error_string(), "xmlish");
    // "inbuilt" is no serializer's name
    EXPECT_EQ(find_serializer("inbuilt", &s), ERR_FINDPLUGIN);
    std::string out, back;
    EXPECT_EQ(to_memory(tab({{num(0), num(1)}}), &out, "xmlish"), ERR_FINDPLUGIN);
    EXPECT_EQ(from_memory("[1]", &back, "xmlish"), ERR_FINDPLUGIN);
    // the JSON serializer through the memory entry points
    ASSERT_EQ(to_memory(list({num(1), num(2.5)}), &out, "Default"), 0);
    // Keys 0 and 1 make the table a list, so it becomes a JSON array without keys, one indented
    // element to a line and a line feed at the end.
    EXPECT_EQ(out, "[\n\t1,\n\t2.5\n]\n");
    ASSERT_EQ(from_memory(out, &back, "default"), 0);
    EXPECT_EQ(back, expected(list({num(1), num(2.5)})));
}

// A serializer that records the items it is handed and replays a script of items when reading.
struct Recorder {
    // An item has its own copies of the numbers and bytes, so the checks do not rely on the data
    // pointers in key and value staying valid after write returns.
    struct Item {
        qmSerializeKey key;
        qmSerializeValue value;
        std::string key_bytes, value_bytes;
        double key_num = 0, value_num = 0;
        int done = 0;
    };
    // All state is static because lookup is given a name and nothing else, so there is no object
    // the callbacks could belong to. It outlives a test, which is why each test that uses the
    // recorder starts with reset.
    static inline std::vector<Item> written;
    static inline std::vector<Item> script;
    static inline size_t next = 0;
    static inline bool fail_init = false, fail_free = false, fail_write = false;

    static void reset() {
        written.clear();
        script.clear();
        next = 0;
        fail_init = fail_free = fail_write = false;
    }
    static void *init(qmReadFunc, qmWriteFunc, void *, const qmTagItem *) {
        // The handle only has to be non-null, since the callbacks ignore it; null is the sign that
        // the start failed.
        return fail_init ? nullptr : &written;
    }
    // As in write and read, 1 means success and 0 failure.
    static int free(void *) { return fail_free ? 0 : 1; }
    static int write(void *, const qmSerializeKey *k, const qmSerializeValue *v, void *) {
        Item it{*k, *v, {}, {}, 0, 0, 0};
        // The type decides what data points to: a double for a number, otherwise length bytes,
        // which may include zeros.
        if (k->type == SER_KEY_NUMBER)
            it.key_num = *static_cast<const double *>(k->data);
        else
            it.key_bytes.assign(static_cast<const char *>(k->data), size_t(k->length));
        if (v->type == SER_VALUE_NUMBER) it.value_num = *static_cast<const double *>(v->data);
        if (v->type == SER_VALUE_STRING || v->type == SER_VALUE_FUNCTION)
            it.value_bytes.assign(static_cast<const char *>(v->data), size_t(v->length));
        // The item is kept even when the call is about to report a failure.
        written.push_back(it);
        return fail_write ? 0 : 1;
    }
    static int read(void *, qmSerializeKey *k, qmSerializeValue *v, int *done, void *) {
        // A script that has run out counts as a failed read. A regular end needs an item with done
        // set, for which the call still returns 1.
        if (next >= script.size()) return 0;
        // A reference and not a copy: the pointers handed out below lead into this item and must
        // still be good after the return.
        Item &it = script[next++];
        *k = it.key;
        *v = it.value;
        // The pointers are set only now because items are copied while a script is put together,
        // and a pointer stored earlier would still lead to the old copy.
        k->data =
            it.key.type == SER_KEY_NUMBER ? static_cast<const void *>(&it.key_num) : it.key_bytes.data();
        if (v->type == SER_VALUE_NUMBER) v->data = &it.value_num;
        if (v->type == SER_VALUE_STRING || v->type == SER_VALUE_FUNCTION) v->data = it.value_bytes.data();
        *done = it.done;
        return 1;
    }
    static const qmSerializerFuncs *lookup(const char *name) {
        static const qmSerializerFuncs funcs = {init, free, write, read};
        // Case is ignored, so "REC" and "rec" both find the recorder; any other name gives null.
        return text_compare_nocase(name, "rec") == 0 ? &funcs : nullptr;
    }
};

TEST_F(Images, SerializerProtocol) {
    Recorder::reset();
    image_plugin_serializer = Recorder::lookup;
    std::string out;
    // the list part comes first, in index order, then the other keys
    const TV t = tab({{str("x"), num(9)},
                      {num(2), str("c")},
                      {num(0), str("a")},
                      {num(1), str("b")},
                      {num(5), num(5)},
                      {num(-1), num(-1)},
                      {num(1.5), num(1.5)}});
    ASSERT_EQ(to_memory(t, &out, "REC"), 0);
    // Keys 0, 1 and 2 form the list part although they were given after "x" and out of order. The
    // other four are 5, -1, 1.5 and "x"; their order among themselves is not checked.
    ASSERT_EQ(Recorder::written.size(), 7u);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(Recorder::written[i].key.type, SER_KEY_NUMBER);
        EXPECT_EQ(Recorder::written[i].key_num, i);
        EXPECT_EQ(Recorder::written[i].value_bytes, std::string(1, char('a' + i)));
    }
    // Each item carries the flags of the whole table, so even the items of the list part are
    // marked as belonging to a table that is no list.
    for (const auto &it : Recorder::written)
        EXPECT_EQ(it.key.table_flags, SER_FLAG_NOT_LIST);

    // flags: a pure list has none; a gap makes it no list; a binary string or a function sets bit 1
    struct FlagCase {
        TV table;
        int flags;
    };
    // A lone 0xff is not valid UTF-8 and so counts as binary here; the same string gets no flag in
    // the 8-bit mode tested further down. In the last row both bits are set at once.
    const std::vector<FlagCase> flag_cases = {
        {list({str("a"), str("b")}), 0},
        {tab({{num(0), str("a")}, {num(1), str("b")}, {num(5), str("c")}}), SER_FLAG_NOT_LIST},
        {list({str(std::string("\0", 1))}), SER_FLAG_BINARY},
        {list({str("\xff")}), SER_FLAG_BINARY},
        {list({fun(function_chunk("q"))}), SER_FLAG_BINARY},
        {tab({{str("k"), fun(function_chunk("q"))}}), SER_FLAG_BINARY | SER_FLAG_NOT_LIST},
    };
    for (const FlagCase &c : flag_cases) {
        Recorder::written.clear();
        ASSERT_EQ(to_memory(c.table, &out, "rec"), 0);
        ASSERT_FALSE(Recorder::written.empty());
        EXPECT_EQ(Recorder::written[0].key.table_flags, c.flags);
    }
    // in 8-bit mode a control character makes a string binary, bytes above 127 do not
    text_utf8_mode = 0;
    Recorder::written.clear();
    ASSERT_EQ(to_memory(list({str("\xff")}), &out, "rec"), 0);
    EXPECT_EQ(Recorder::written[0].key.table_flags, 0);
    Recorder::written.clear();
    ASSERT_EQ(to_memory(list({str("\x01")}), &out, "rec"), 0);
    EXPECT_EQ(Recorder::written[0].key.table_flags, SER_FLAG_BINARY);
    // Set back here because the rest of this test needs it; TearDown would come too late.
    text_utf8_mode = 1;

    // nested tables are announced, written with their own flags, and ended
    Recorder::written.clear();
    ASSERT_EQ(to_memory(tab({{str("n"), list({num(7)})}}), &out, "rec"), 0);
    // One nested entry takes three items: the announcement with length 1, the number 7, and the
    // end mark with length 0.
    ASSERT_EQ(Recorder::written.size(), 3u);
    EXPECT_EQ(Recorder::written[0].value.type, SER_VALUE_TABLE);
    EXPECT_EQ(Recorder::written[0].value.length, 1);
    // The outer table has a string key and is no list, yet this item has no flag: flags are worked
    // out for each table on its own.
    EXPECT_EQ(Recorder::written[1].key.table_flags, 0);
    EXPECT_EQ(Recorder::written[1].value_num, 7);
    EXPECT_EQ(Recorder::written[2].value.type, SER_VALUE_TABLE);
    EXPECT_EQ(Recorder::written[2].value.length, 0);

    // errors of the protocol
    EXPECT_EQ(to_memory(tab({{str("p"), light()}}), &out, "rec"), ERR_SERIALIZETYPE);
    EXPECT_EQ(to_memory(tab({{str("b"), boolean(true)}}), &out, "rec"), ERR_WRONGUSAGE);
    EXPECT_TRUE(out.empty());
    // Each switch is cleared before the next is set, so every call meets exactly one failure.
    Recorder::fail_init = true;
    EXPECT_EQ(to_memory(list({num(1)}), &out, "rec"), ERR_SERIALIZE);
    Recorder::fail_init = false;
    Recorder::fail_free = true;
    // All items were accepted here; a failing end is still enough to fail the whole write.
    EXPECT_EQ(to_memory(list({num(1)}), &out, "rec"), ERR_SERIALIZE);
    Recorder::fail_free = false;
    Recorder::fail_write = true;
    EXPECT_EQ(to_memory(list({num(1)}), &out, "rec"), ERR_SERIALIZE);
    Recorder::fail_write = false;
}

TEST_F(Images, SerializerReading) {
    Recorder::reset();
    image_plugin_serializer = Recorder::lookup;
    using Item = Recorder::Item;
    // Only the bytes and the length are filled in; the data pointer stays null until the item is
    // replayed.
    auto key_str = [](const char *k) {
        Item it{};
        it.key.type = SER_KEY_STRING;
        it.key_bytes = k;
        it.key.length = int(std::strlen(k));
        return it;
    };
    auto with_num = [](Item it, double v) {
        it.value.type = SER_VALUE_NUMBER;
        it.value_num = v;
        return it;
    };
    // A start of 1 opens a nested table under the key and 0 closes it, the same marks the writing
    // side produces.
    auto table_mark = [](Item it, int start) {
        it.value.type = SER_VALUE_TABLE;
        it.value.length = start;
        return it;
    };
    Item done{};
    done.done = 1;
    std::string back;
    Recorder::script = {with_num(key_str("a"), 1), table_mark(key_str("t"), 1), with_num(key_str("x"), 2),
                        table_mark(key_str("t"), 0), done};
    // The image is empty because the recorder never touches the reader it is given; the items come
    // from the script alone.
    ASSERT_EQ(from_memory("", &back, "rec"), 0);
    EXPECT_EQ(back, expected(tab({{str("a"), num(1)}, {str("t"), tab({{str("x"), num(2)}})}})));

    struct Case {
        const char *what;
        std::vector<Item> script;
        int code;
    };
    Item bad_key = with_num(key_str("a"), 1);
    // 7 and, below, 9 are types the reader has to reject. Both items are otherwise well formed, so
    // the type alone is at fault.
    bad_key.key.type = 7;
    Item bad_value = key_str("a");
    bad_value.value.type = 9;
    Item bad_function = key_str("f");
    bad_function.value.type = SER_VALUE_FUNCTION;
    bad_function.value_bytes = "not a chunk";
    bad_function.value.length = int(bad_function.value_bytes.size());
    // The first row has no closing item, so the second read finds the script used up and fails. In
    // the last row the end arrives while the nested table is still open, which must not pass for a
    // complete table.
    const std::vector<Case> cases = {
        {"reader fails", {with_num(key_str("a"), 1)}, ERR_DESERIALIZE},
        {"key of no known type", {bad_key, done}, ERR_DESERIALIZE},
        {"value of no known type", {bad_value, done}, ERR_DESERIALIZE},
        {"function that does not load", {bad_function, done}, ERR_BADSIGNATURE},
        {"text closed inside a nested table", {table_mark(key_str("t"), 1), done}, ERR_DESERIALIZE},
    };
    for (const Case &c : cases) {
        Recorder::script = c.script;
        // Without this the next row would start at the index the previous one stopped at, and skip
        // items or fail at once for the wrong reason.
        Recorder::next = 0;
        EXPECT_EQ(from_memory("", &back, "rec"), c.code) << c.what;
    }
    Recorder::script = {done};
    Recorder::next = 0;
    // The reading itself succeeds here; the failing end alone turns the result into an error, and
    // from_memory checks that the finished table does not stay on the stack.
    Recorder::fail_free = true;
    EXPECT_EQ(from_memory("", &back, "rec"), ERR_SERIALIZE);
}

TEST_F(Images, FillKeepsWhatWasRead) {
    std::string image;
    ASSERT_EQ(to_memory(tab({{str("a"), num(1)}}), &image), 0);
    image.pop_back(); // the end byte is missing
    run([&] {
        vm_new_table(L);
        vm_push_string(L, "old");
        vm_push_number(L, 0);
        vm_direct_set(L, -3);
        const int top = vm_get_top(L);
        // The position starts at 4, behind the magic, because this function reads bare items.
        qmMemoryReader m{image.data(), 4, image.size()};
        // Unlike the table readers it fills the table already on top of the stack. Entries are
        // stored as they are read, so after the error the table holds the old entry and the new
        // one.
        EXPECT_EQ(deserialize_value(L, nullptr, nullptr, nullptr, &m, 1), ERR_READ);
        EXPECT_EQ(vm_get_top(L), top);
        EXPECT_EQ(canon(L, -1), expected(tab({{str("old"), num(0)}, {str("a"), num(1)}})));
        vm_set_top(L, -2);
    });
}

// Writes the seed corpus of fuzz_image: QM_WRITE_ENC_SEEDS=<repo>/fuzz/corpus. The first byte of a seed
// is the fuzzer's switch: bit 0 UTF-8 mode, bits 1-2 the reader (0 table from memory, 1 table image from
// a stream, 2 function image, 3 bare items).
TEST_F(Images, WriteFuzzSeeds) {
    const char *root = std::getenv("QM_WRITE_ENC_SEEDS");
    if (!root) GTEST_SKIP() << "set QM_WRITE_ENC_SEEDS=<dir> to write the seeds";
    // The image directory must exist already, since opening a file for writing does not create it.
    const std::string dir = std::string(root) + "/image/";
    auto seed = [&](const char *name, char mode, const std::string &bytes) {
        write_seed(dir + name, mode, bytes);
    };
    // Close to the rich table but without its very long strings, which keeps the seeds small.
    const TV t = tab({{num(0), str("zero")},
                      {num(1), list({num(1), num(2), list({str("deep")})})},
                      {str("name"), str("Quillmere")},
                      {str("bytes"), str(std::string("a\0b\xff\x01", 5))},
                      {num(-7.25), num(1e300)},
                      {str("f"), fun(function_chunk("hello"))},
                      {str("empty"), tab()}});
    std::string image;
    ASSERT_EQ(to_memory(t, &image), 0);
    // The switch is 1 for UTF-8 plus twice the reader's number: 1 is the table from memory, 3 the
    // stream, 5 the function image and 7 the bare items.
    seed("table_memory", 1, image);
    seed("table_stream", 3, image);
    // The reader of bare items expects no magic, so the first four bytes are dropped.
    seed("items", 7, image.substr(4));
    // Half an image ends somewhere among the items and gives the fuzzer a start on the paths for
    // data that runs out.
    seed("table_cut", 3, image.substr(0, image.size() / 2));
    MemStream text;
    run([&] {
        push_tv(L, t);
        ASSERT_EQ(serialize_table_text(L, -1, 0, 1, &text.io), 0);
        vm_set_top(L, -2);
    });
    seed("table_text", 3, text.data);
    // Only the first two of the eight length digits are replaced: the magic and these digits are
    // the six bytes dropped from the good text, and everything behind them stays as it was.
    seed("table_text_badhex", 3, "QMT1zz" + text.data.substr(6));
    for (int form : {0, 1}) {
        MemStream fn;
        run([&] {
            ASSERT_EQ(qmasm::load(L, function_chunk("fn")), 0);
            ASSERT_EQ(write_function_image(L, -1, form, 0, 0, &fn.io), 0);
            vm_set_top(L, -2);
        });
        seed(form ? "function_text" : "function", 5, fn.data);
    }
}

} // namespace
