// Compiled chunks: the writer's exact header, dump/load round trips (also through big-endian and
// 8-byte-length re-encodings and 1-byte input blocks), and the reader's error for each malformed input.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "engine/opcodes.h"
#include "engine_fixture.h"

namespace {

using namespace qm_ins;
using namespace std::string_literals;

// Returns no values, since the B operand is the number of values plus one. It is the shortest body
// the reader accepts, because a function must end in RETURN.
constexpr uint32_t RET = abc(VM_RETURN, 0, 1, 0);

// --- prototypes built directly in the engine ---

struct Const {
    // Selects which of the other two members counts; build turns a type other than number or
    // string into nil.
    int type;
    double n;
    std::string s;
};
Const knil() {
    return {QM_TNIL, 0, {}};
}
Const knum(double n) {
    return {QM_TNUMBER, n, {}};
}
Const kstr(std::string s) {
    return {QM_TSTRING, 0, std::move(s)};
}
struct Local {
    // A missing name becomes a null pointer in the engine, while an empty one becomes an interned
    // empty string. The round trip must keep the two apart.
    std::optional<std::string> name;
    int start, end;
};
// Plain description of a function that build turns into engine objects. The defaults form a small
// function that loads as it stands, so a test sets just the fields it cares about.
struct Fn {
    // When absent, the function takes the source name of the function around it.
    std::optional<std::string> source;
    int line_defined = 0;
    uint8_t nups = 0, nparams = 0, vararg = 0, max_stack = 2;
    std::vector<int> lines;
    std::vector<Local> locals;
    std::vector<std::optional<std::string>> upnames;
    std::vector<Const> k;
    std::vector<Fn> protos;
    std::vector<uint32_t> code{RET};
};

template <class T> T *engine_array(qmVmState *L, const std::vector<T> &v) {
    // An empty list becomes a null pointer to go with the zero count that build stores beside it.
    if (v.empty()) return nullptr;
    T *a = vm_new_array<T>(L, v.size());
    std::copy(v.begin(), v.end(), a);
    return a;
}

qmString *intern(qmVmState *L, const std::optional<std::string> &s) {
    // The length is passed explicitly, so names and constants may contain 0 bytes.
    return s ? vm_intern_string(L, s->data(), s->size()) : nullptr;
}

// Builds the function and, recursively, its nested functions. The resolved source goes down at
// each step, so a function without its own name shares the same string object as its parent.
qmPrototype *build(qmVmState *L, const Fn &f, qmString *parent_source) {
    qmPrototype *p = vm_new_prototype(L);
    p->source = f.source ? intern(L, f.source) : parent_source;
    p->line_defined = f.line_defined;
    p->n_upvalues = f.nups;
    p->n_params = f.nparams;
    p->is_vararg = f.vararg;
    p->max_stack = f.max_stack;
    p->lineinfo = engine_array(L, f.lines);
    p->n_lineinfo = int(f.lines.size());
    // The pieces are first gathered in ordinary vectors and then copied into arrays allocated by
    // the engine; the count is stored separately each time and must match.
    std::vector<qmLocalVar> locals;
    for (const Local &l : f.locals)
        locals.push_back({intern(L, l.name), l.start, l.end});
    p->locals = engine_array(L, locals);
    p->n_locals = int(locals.size());
    std::vector<qmString *> names;
    for (const auto &n : f.upnames)
        names.push_back(intern(L, n));
    p->upvalue_names = engine_array(L, names);
    p->n_upvalue_names = int(names.size());
    std::vector<qmValue> k(f.k.size());
    for (size_t i = 0; i < f.k.size(); i++) {
        if (f.k[i].type == QM_TNUMBER)
            set_number(&k[i], f.k[i].n);
        else if (f.k[i].type == QM_TSTRING)
            set_string(&k[i], intern(L, f.k[i].s));
        else
            set_nil(&k[i]);
    }
    p->constants = engine_array(L, k);
    p->n_constants = int(k.size());
    std::vector<qmPrototype *> protos;
    for (const Fn &sub : f.protos)
        protos.push_back(build(L, sub, p->source));
    p->protos = engine_array(L, protos);
    p->n_protos = int(protos.size());
    p->code = engine_array(L, f.code);
    p->n_code = int(f.code.size());
    return p;
}

// The main function of most tests: every field in use, strings with 0 bytes, nested functions that
// inherit or override the source name.
Fn rich() {
    // Has no source, so it gets "@main.qm" under nested but "=other" under the copy below.
    Fn inner;
    inner.line_defined = 7;
    inner.max_stack = 3;
    inner.k = {kstr("deep")};
    inner.code = {abx(VM_GLOBAL_GET, 0, 0), abc(VM_RETURN, 0, 2, 0)};

    Fn nested;
    nested.line_defined = 3;
    nested.nups = 1;
    nested.nparams = 1;
    nested.vararg = 1;
    nested.max_stack = 4;
    nested.upnames = {"up"s};
    // One line number per instruction, as in the main function below.
    nested.lines = {3, 4, 4};
    nested.protos = {inner};
    nested.code = {abx(VM_MAKECLOSURE, 2, 0), abc(VM_UPVALUE_GET, 3, 0, 0), abc(VM_RETURN, 2, 2, 0)};

    Fn other = nested;
    other.source = "=other"s;
    other.line_defined = 20;

    Fn m;
    m.source = "@main.qm"s;
    m.nups = 2;
    m.max_stack = 6;
    m.lines = {1, 1, 2, 2, 5};
    // Covers a name with a 0 byte, a missing name and an empty name; the last one also has an
    // empty range.
    m.locals = {{"a\0b"s, 0, 3}, {std::nullopt, 1, 5}, {""s, 2, 2}};
    m.upnames = {"x"s, std::nullopt};
    // Negative zero is here because an ordinary comparison treats it as equal to zero, so a lost
    // sign would go unnoticed without a separate check.
    m.k = {knil(), knum(3.5), kstr("with\0zero"s), kstr(""), knum(-0.0)};
    m.protos = {nested, other};
    m.code = {abx(VM_MAKECLOSURE, 0, 0), abc(VM_UPVALUE_GET, 0, 1, 0), abx(VM_MAKECLOSURE, 1, 1),
              abc(VM_COPY, 0, 0, 0), abc(VM_RETURN, 0, 3, 0)};
    return m;
}

// --- input and output ---

int append_bytes(qmVmState *, const void *b, size_t n, void *data) {
    // The writer calls this once per piece; returning 0 tells it to go on.
    static_cast<std::string *>(data)->append(static_cast<const char *>(b), n);
    return 0;
}

// Cursor over a chunk for next_block. It only points to the bytes, so the string must stay alive
// until the load ends.
struct Input {
    const std::string *bytes;
    size_t block;
    size_t pos = 0;
    qmVmState *watch = nullptr; // when set, the peak byte count during the load is recorded
    size_t peak = 0;
    bool saw_state = false;
};

const char *next_block(qmVmState *L, void *data, size_t *size) {
    auto *in = static_cast<Input *>(data);
    if (L) in->saw_state = true;
    // Sampled on each request for input, before the block is handed out, so it includes what the
    // reader has allocated for the data so far.
    if (in->watch) in->peak = std::max(in->peak, in->watch->shared->bytes_in_use);
    *size = std::min(in->block, in->bytes->size() - in->pos);
    // At the end of the input the size is 0 while the pointer is still valid, so the size is what
    // signals the end.
    const char *b = in->bytes->data() + in->pos;
    in->pos += *size;
    return b;
}

struct Chunks : EngineTest {
    std::string dump_proto(qmPrototype *p) {
        // The writer takes a function from the stack, so the prototype is wrapped in a throwaway
        // closure. It has no cells even if the prototype declares upvalues, because it is dumped
        // and not run.
        qmClosure *c = vm_new_script_closure(L, 0, &L->globals);
        c->proto = p;
        qmValue v;
        set_closure(&v, c);
        vm_push_value(L, &v);
        std::string out = dump_top();
        // Drops the temporary closure, so a dump leaves the stack as it was.
        L->top--;
        return out;
    }
    std::string dump_top() {
        std::string out;
        EXPECT_EQ(vm_dump_function(L, -1, append_bytes, &out), 0);
        return out;
    }
    std::string dump(const Fn &f) { return dump_proto(build(L, f, nullptr)); }

    // Loads and, on success, leaves the closure on the stack (checking the stack grew by one).
    int load(const std::string &bytes, size_t block = 1 << 20) {
        // The block size sets how the input is cut up. The large default delivers these small
        // chunks in one piece, while small sizes make fields straddle blocks.
        Input in{&bytes, block};
        qmValue *top = L->top;
        int rc = vm_load_chunk(L, next_block, &in, "test");
        EXPECT_FALSE(in.saw_state) << "the reader is called without a state";
        // A failed load must leave nothing behind. After a successful one the caller owns the
        // extra slot and pops it when loading in a loop.
        EXPECT_EQ(L->top, top + (rc == 0 ? 1 : 0));
        return rc;
    }
    // Valid only while a loaded script closure is on top of the stack.
    const qmPrototype *top_proto() { return val_closure(L->top - 1)->proto; }
};

void expect_same(const qmPrototype *a, const qmPrototype *b) {
    // Two separate objects are required, since comparing a prototype with itself would prove
    // nothing.
    ASSERT_NE(a, b);
    EXPECT_EQ(a->source, b->source);
    EXPECT_EQ(a->line_defined, b->line_defined);
    EXPECT_EQ(a->n_upvalues, b->n_upvalues);
    EXPECT_EQ(a->n_params, b->n_params);
    EXPECT_EQ(a->is_vararg, b->is_vararg);
    EXPECT_EQ(a->max_stack, b->max_stack);
    // The counts use ASSERT because the comparison after them walks both arrays by the first one's
    // count and could run past the end of a shorter second one.
    ASSERT_EQ(a->n_code, b->n_code);
    EXPECT_TRUE(std::equal(a->code, a->code + a->n_code, b->code));
    ASSERT_EQ(a->n_lineinfo, b->n_lineinfo);
    EXPECT_TRUE(std::equal(a->lineinfo, a->lineinfo + a->n_lineinfo, b->lineinfo));
    ASSERT_EQ(a->n_locals, b->n_locals);
    for (int i = 0; i < a->n_locals; i++) {
        EXPECT_EQ(a->locals[i].name, b->locals[i].name); // interned: same bytes, same object
        EXPECT_EQ(a->locals[i].start_pc, b->locals[i].start_pc);
        EXPECT_EQ(a->locals[i].end_pc, b->locals[i].end_pc);
    }
    ASSERT_EQ(a->n_upvalue_names, b->n_upvalue_names);
    // Compares pointers, which is enough because equal names are interned to one object and
    // missing names are null on both sides.
    EXPECT_TRUE(std::equal(a->upvalue_names, a->upvalue_names + a->n_upvalue_names, b->upvalue_names));
    ASSERT_EQ(a->n_constants, b->n_constants);
    for (int i = 0; i < a->n_constants; i++) {
        EXPECT_TRUE(vm_raw_equal(&a->constants[i], &b->constants[i])) << "constant " << i;
        if (a->constants[i].type == QM_TNUMBER) {
            // 0.0 and -0.0 compare equal, so the sign is checked on its own.
            EXPECT_EQ(std::signbit(a->constants[i].u.n), std::signbit(b->constants[i].u.n));
        }
    }
    ASSERT_EQ(a->n_protos, b->n_protos);
    for (int i = 0; i < a->n_protos; i++)
        expect_same(a->protos[i], b->protos[i]);
}

// Re-encodes a little-endian chunk with 4-byte lengths as big-endian and/or with 8-byte lengths,
// walking the record structure independently of the engine's reader.
struct Reencode {
    // Held by reference, so the chunk must outlive this object. pos walks through it while the
    // converted bytes collect in out.
    const std::string &in;
    bool big, len8;
    size_t pos = 0;
    std::string out;

    Reencode(const std::string &chunk, bool big_endian, bool long_lengths)
        : in(chunk), big(big_endian), len8(long_lengths) {}
    // Peeks at the next four bytes without moving pos or writing output; the callers do that
    // afterwards.
    uint32_t u32() {
        uint32_t v;
        std::memcpy(&v, in.data() + pos, 4);
        return v;
    }
    // For bytes that have no byte order: single-byte fields, tags and string contents.
    void raw(size_t n) {
        out += in.substr(pos, n);
        pos += n;
    }
    // Copies one number of n bytes, reversed for big-endian output. It must be called once per
    // number, since reversing several together would also swap their order.
    void field(size_t n) {
        std::string f = in.substr(pos, n);
        if (big) std::reverse(f.begin(), f.end());
        out += f;
        pos += n;
    }
    uint32_t integer() {
        // The value is read first, because field moves pos past it.
        uint32_t v = u32();
        field(4);
        return v;
    }
    void str() {
        uint32_t n = u32();
        pos += 4;
        std::string f(reinterpret_cast<const char *>(&n), 4);
        // The zero bytes are added at the high end before the whole length is reversed. Length 3
        // becomes 03 followed by seven zeros, or seven zeros and then 03 when big-endian.
        if (len8) f += std::string(4, '\0');
        if (big) std::reverse(f.begin(), f.end());
        out += f;
        // A length of 0 stands for a missing string and copies nothing. Otherwise the length
        // already counts the closing 0 byte.
        raw(n);
    }
    // Walks one record in its stored order: source, line defined, four single bytes, line numbers,
    // locals, upvalue names, constants, nested functions and code. Each list starts with its
    // count, and one wrong step would misread whatever follows.
    void function() {
        str();
        integer();
        raw(4);
        for (uint32_t n = integer(); n; n--)
            integer();
        for (uint32_t n = integer(); n; n--)
            str(), integer(), integer();
        for (uint32_t n = integer(); n; n--)
            str();
        for (uint32_t n = integer(); n; n--) {
            // The tag decides what follows: eight bytes for a number, a string record for a
            // string, and nothing for nil.
            char t = in[pos];
            raw(1);
            if (t == QM_TNUMBER) field(8);
            if (t == QM_TSTRING) str();
        }
        for (uint32_t n = integer(); n; n--)
            function();
        for (uint32_t n = integer(); n; n--)
            integer();
    }
    std::string run() {
        // The header is 21 bytes: 4 of signature, the byte-order flag, the integer size, the
        // length size, 6 more single bytes and the 8-byte test number. Only the flag and the
        // length size are replaced, so that the header matches the new encoding.
        raw(4);
        out += big ? '\0' : '\1';
        pos++;
        raw(1);
        out += len8 ? '\x08' : '\x04';
        pos++;
        raw(6);
        field(8);
        function();
        // If the walk misjudged a field, it would not end exactly at the last byte.
        EXPECT_EQ(pos, in.size());
        return out;
    }
};

TEST_F(Chunks, HeaderIsExact) {
    std::string c = dump(Fn{});
    const unsigned char want[] = {0x1B, 'Q',  'M',  'B',  0x01, 0x04, 0x04, 0x04, 0x06, 0x08, 0x09,
                                  0x09, 0x08, 0xB6, 0x09, 0x93, 0x68, 0xE7, 0xF5, 0x7D, 0x41};
    ASSERT_GT(c.size(), sizeof want);
    EXPECT_EQ(c.substr(0, sizeof want), std::string(reinterpret_cast<const char *>(want), sizeof want));
    double test;
    std::memcpy(&test, want + 13, 8);
    // The header's test number is a double, and its whole part is what the reader compares.
    EXPECT_EQ(long(test), 31415926L);
}

TEST_F(Chunks, RoundTripKeepsEveryField) {
    qmPrototype *p = build(L, rich(), nullptr);
    // a closure on the stack keeps p alive across the collector step that starts every load
    qmClosure *anchor = vm_new_script_closure(L, 0, &L->globals);
    anchor->proto = p;
    qmValue v;
    set_closure(&v, anchor);
    vm_push_value(L, &v);
    std::string c = dump_top();
    ASSERT_EQ(load(c), 0);
    // The names are compared by pointer, which works because both prototypes live in the same
    // engine and share its interned strings.
    expect_same(top_proto(), p);
    // nested functions without their own source name share the enclosing one; the writer leaves it out
    EXPECT_EQ(top_proto()->protos[0]->source, top_proto()->source);
    EXPECT_EQ(top_proto()->protos[0]->protos[0]->source, top_proto()->source);
    EXPECT_EQ(std::string(str_data(top_proto()->protos[1]->source)), "=other");
    // Dumping the loaded function gives the same bytes, so nothing was lost that the writer would
    // have stored.
    EXPECT_EQ(dump_top(), c);
}

// The main function has no enclosing function to capture from, so the loader has to supply its
// declared upvalues itself.
TEST_F(Chunks, MainClosureGetsClosedNilCells) {
    ASSERT_EQ(load(dump(rich())), 0);
    qmClosure *c = val_closure(L->top - 1);
    EXPECT_FALSE(c->is_command);
    EXPECT_EQ(c->globals.u.gc, L->globals.u.gc);
    ASSERT_EQ(c->nupvalues, 2);
    for (int i = 0; i < 2; i++) {
        qmUpvalue *uv = closure_cells(c)[i];
        ASSERT_NE(uv, nullptr);
        // A closed cell points to its own storage and not to a stack slot.
        EXPECT_EQ(uv->v, &uv->value) << "closed";
        EXPECT_TRUE(val_is_nil(uv->v));
        EXPECT_EQ(uv->gc_type, QM_TUPVAL);
    }
    // Each upvalue needs its own cell, or an assignment to one would change the other.
    EXPECT_NE(closure_cells(c)[0], closure_cells(c)[1]);
}

TEST_F(Chunks, BigEndianAndLongLengthTwinsReadTheSame) {
    std::string c = dump(rich());
    for (bool big : {false, true}) {
        for (bool len8 : {false, true}) {
            std::string twin = Reencode(c, big, len8).run();
            // With both options off, the walk reproduces the chunk unchanged, so a difference is
            // required only of the other three combinations.
            if (big || len8) {
                EXPECT_NE(twin, c);
            }
            ASSERT_EQ(load(twin), 0) << big << len8;
            // The writer uses its own fixed encoding, so the original bytes come back whichever
            // twin was loaded.
            EXPECT_EQ(dump_top(), c) << big << len8;
            L->top--;
        }
    }
}

TEST_F(Chunks, AnyBlockSizeReadsTheSame) {
    std::string c = dump(rich());
    // Size 1 splits every multi-byte field, and 21 ends the first block exactly where the header
    // ends.
    for (size_t block : {1, 2, 3, 7, 21, 64}) {
        ASSERT_EQ(load(c, block), 0) << block;
        EXPECT_EQ(dump_top(), c) << block;
        L->top--;
    }
}

TEST_F(Chunks, EveryTruncationIsUnexpectedEnd) {
    std::string c = dump(rich());
    // Cuts the chunk at each length from 0 to one byte short. load also checks each time that the
    // failure left the stack alone.
    for (size_t n = 0; n < c.size(); n++)
        ASSERT_EQ(load(c.substr(0, n), 5), ERR_UNEXPECTEDEOF) << n;
    EXPECT_EQ(load(c + "trailing bytes are not read"), 0);
}

// Replaces the first occurrence of `from` (which must exist) by `to`.
std::string patch(std::string c, const std::string &from, const std::string &to) {
    // Only the first match is replaced, so a pattern must include enough neighbouring bytes to hit
    // the intended field.
    size_t at = c.find(from);
    EXPECT_NE(at, std::string::npos) << "pattern not found";
    if (at != std::string::npos) c.replace(at, from.size(), to);
    return c;
}

std::string at(std::string c, size_t offset, char byte) {
    // Changes a copy, so the caller's chunk can serve for many mutations. The offset must lie
    // inside it.
    c[offset] = byte;
    return c;
}

TEST_F(Chunks, MalformedInputs) {
    Fn f;
    // Two constants whose bytes are easy to find again in the dump, so that the patches below have
    // clear targets.
    f.k = {knum(1234.5), kstr("kq")};
    const std::string good = dump(f);
    // The unchanged chunk must load, or the errors below could come from something other than the
    // mutation.
    ASSERT_EQ(load(good), 0);
    std::string num(8, 0);
    double d = 1234.5;
    std::memcpy(num.data(), &d, 8);
    // The first truncates to 31415927 and is refused; the second truncates to 31415926 and is
    // accepted, although it also differs from the real test number.
    double other_test = 31415927.5, close_test = 31415926.99;
    std::string other(reinterpret_cast<const char *>(&other_test), 8);
    std::string close(reinterpret_cast<const char *>(&close_test), 8);

    Fn two_ups;
    two_ups.nups = 2;
    two_ups.upnames = {"a"s};
    Fn no_return;
    no_return.code = {abc(VM_LOADNUM, 0, 1, 0)};
    Fn bad_register;
    // With the default of two registers, 0 and 1 exist and register 2 is the first one out of
    // range.
    bad_register.code = {abc(VM_COPY, 2, 0, 0), RET};

    // Offsets 5 to 12 are the header's size bytes, and the function record starts at 21. Bytes 21
    // to 24 are the source length and 25 to 28 the line defined. A count of two patched to end in
    // 0x80 has its sign bit set and so reads as negative.
    struct Mutation {
        const char *what;
        std::string bytes;
        int code;
    } table[] = {
        {"empty input", "", ERR_UNEXPECTEDEOF},
        {"signature byte alone", "\33", ERR_UNEXPECTEDEOF},
        {"cut after the header", good.substr(0, 21), ERR_UNEXPECTEDEOF},
        {"first byte not ESC", at(good, 0, 'x'), ERR_BADSIGNATURE},
        {"text instead of a chunk", "print(1)", ERR_BADSIGNATURE},
        {"signature letter wrong", at(good, 3, 'C'), ERR_BADSIGNATURE},
        {"wrong signature before the end", "\33QX", ERR_BADSIGNATURE},
        {"int size 8", at(good, 5, 8), ERR_VMMISMATCH},
        {"length size 5", at(good, 6, 5), ERR_VMMISMATCH},
        {"instruction size 8", at(good, 7, 8), ERR_VMMISMATCH},
        {"opcode width 7", at(good, 8, 7), ERR_VMMISMATCH},
        {"A width 9", at(good, 9, 9), ERR_VMMISMATCH},
        {"B width 8", at(good, 10, 8), ERR_VMMISMATCH},
        {"C width 8", at(good, 11, 8), ERR_VMMISMATCH},
        {"number size 4", at(good, 12, 4), ERR_VMMISMATCH},
        {"size checked before the input ends", at(good, 5, 8).substr(0, 6), ERR_VMMISMATCH},
        {"test number 31415927", good.substr(0, 13) + other + good.substr(21), ERR_UNKNUMFMT},
        {"test number truncates to 31415926", good.substr(0, 13) + close + good.substr(21), 0},
        {"negative line defined", good.substr(0, 25) + "\xff\xff\xff\xff" + good.substr(29), ERR_BADINTEGER},
        {"negative constant count", patch(good, "\x02\0\0\0\x03"s, "\x02\0\0\x80\x03"s), ERR_BADINTEGER},
        {"1 upvalue name for 2 upvalues", dump(two_ups), ERR_BADUPVALUES},
        {"constant type 1", patch(good, "\x03"s + num, "\x01"s + num), ERR_BADCONSTANT},
        {"constant type 5", patch(good, "\x03"s + num, "\x05"s + num), ERR_BADCONSTANT},
        {"string constant without a string", patch(good, "\x04\x03\0\0\0kq\0"s, "\x04\0\0\0\0"s),
         ERR_BADCONSTANT},
        {"last instruction not RETURN", dump(no_return), ERR_BADBYTECODE},
        {"register out of range", dump(bad_register), ERR_BADBYTECODE},
    };
    // Blocks of three bytes make the errors appear while fields are split between reads.
    for (const Mutation &m : table)
        EXPECT_EQ(load(m.bytes, 3), m.code) << m.what;
}

TEST_F(Chunks, VerifierRunsOnNestedRecords) {
    Fn bad;
    // The outer function is valid, so the error can only come from checking the nested one.
    bad.code = {abc(VM_UPVALUE_GET, 0, 0, 0), RET}; // no upvalues
    Fn m;
    m.protos = {bad};
    EXPECT_EQ(load(dump(m)), ERR_BADBYTECODE);
}

// The bytes of a function record up to its nested-function count, announcing one nested function.
std::string record_opening() {
    // Each opening is 32 bytes and ends by announcing a child, so repeating it describes an ever
    // deeper nesting.
    std::string r(4, '\0');     // no source name
    r += std::string(4, '\0');  // line defined
    r += "\0\0\0\2"s;           // upvalues, parameters, vararg, registers
    r += std::string(16, '\0'); // lines, locals, upvalue names, constants
    return r + "\1\0\0\0"s;     // nested functions: 1
}

TEST_F(Chunks, NestingIsBounded) {
    // Builds from the inside out: levels counts the main function too, so chain(1) is a single
    // function and chain(200) has 199 functions nested below the main one.
    auto chain = [](int levels) {
        Fn f;
        for (int i = 1; i < levels; i++) {
            Fn outer;
            outer.protos = {f};
            f = outer;
        }
        return f;
    };
    EXPECT_EQ(load(dump(chain(200))), 0);
    // One level more than the deepest chain that loads.
    EXPECT_EQ(load(dump(chain(201))), ERR_BADBYTECODE);

    // deep enough to exhaust the C stack if it were followed
    const std::string head = dump(Fn{}).substr(0, 21);
    std::string deep = head;
    for (int i = 0; i < 100000; i++)
        deep += record_opening();
    // The input stops without completing any record, so following it to the end would give
    // ERR_UNEXPECTEDEOF. This code shows that the reader gave up at the limit.
    EXPECT_EQ(load(deep, 4096), ERR_BADBYTECODE);
}

TEST_F(Chunks, HugeCountsFailWithoutBigAllocations) {
    const std::string head = dump(Fn{}).substr(0, 21);
    std::string c0 = head + std::string(4, '\0') + std::string(4, '\0') + "\0\0\0\2"s;
    std::string big_lines = c0 + "\xff\xff\xff\x7f"s + "\1\0\0\0\2\0\0\0"s;
    // small enough that allocating it up front would succeed unnoticed
    std::string many_lines = c0 + "\0\0\0\x05"s + "\1\0\0\0"s;
    // The four zero bytes are an empty line list, which brings the reader to the count of locals.
    // big_code skips five empty lists in the same way to reach the instruction count.
    std::string big_locals = c0 + std::string(4, '\0') + "\xff\xff\xff\x7f"s;
    std::string big_code = c0 + std::string(20, '\0') + "\xff\xff\xff\x7f"s + std::string(40, '\x22');
    std::string big_string = head + "\xfe\xff\xff\xff"s + "abcdefghij";
    // Announces 8-byte lengths and then a length of 0x1FFFFFFFE, which does not fit in 32 bits.
    std::string big_long = at(head, 6, 8) + "\xfe\xff\xff\xff\x01\0\0\0"s + "abcdefghij";
    for (const std::string *c : {&big_lines, &many_lines, &big_locals, &big_code, &big_string, &big_long}) {
        // Small blocks make the reader ask often, so the memory in use is sampled many times
        // during the load.
        Input in{c, 3};
        in.watch = L;
        size_t before = L->shared->bytes_in_use;
        EXPECT_EQ(vm_load_chunk(L, next_block, &in, nullptr), ERR_UNEXPECTEDEOF);
        // The peak may lie below the starting count if the load frees memory, so the subtraction
        // is signed; unsigned, it would wrap to a huge value.
        EXPECT_LT(long(in.peak) - long(before), 4096);
    }
}

TEST_F(Chunks, DumpRefusesCommands) {
    qmClosure *c = vm_new_command_closure(L, 0);
    // A command has a native function and no prototype, so there is no script code to write.
    c->func = [](qmVmState *) { return 0; };
    qmValue v;
    set_closure(&v, c);
    vm_push_value(L, &v);
    std::string out;
    EXPECT_EQ(vm_dump_function(L, -1, append_bytes, &out), ERR_NOQMFUNC);
    // A value that is not a function at all gets the same error as a command.
    set_number(&v, 1);
    vm_push_value(L, &v);
    EXPECT_EQ(vm_dump_function(L, -1, append_bytes, &out), ERR_NOQMFUNC);
    // Both refusals must come before the first byte is written.
    EXPECT_TRUE(out.empty());
}

// Writes the fuzzer's seed corpus when QM_WRITE_CHUNK_SEEDS names a directory (see fuzz/corpus).
TEST_F(Chunks, WriteFuzzSeeds) {
    const char *dir = std::getenv("QM_WRITE_CHUNK_SEEDS");
    // Ordinary runs skip this, since it writes files instead of checking anything.
    if (!dir) GTEST_SKIP() << "set QM_WRITE_CHUNK_SEEDS=<dir> to write the seeds";
    std::string c = dump(rich());
    // Adds loop, iterator, jump, join and call instructions, which rich does not contain.
    Fn loop;
    loop.max_stack = 9;
    loop.k = {kstr("next"), knum(10)};
    loop.code = {abc(VM_LOADNUM, 0, 1, 0),
                 abx(VM_LOADCONST, 1, 1),
                 abc(VM_LOADNUM, 2, 1, 0),
                 asbx(VM_FORSTEP, 0, -1),
                 asbx(VM_ITERPREP, 3, 2),
                 abc(VM_TESTEQ, 0, 0, 251),
                 jump(0, 0),
                 abc(VM_ITERSTEP, 3, 0, 0),
                 jump(-2, 0),
                 abc(VM_JOIN, 0, 1, 2),
                 abc(VM_CALL, 0, 1, 0),
                 abc(VM_RETURN, 0, 0, 0)};
    Fn no_return;
    no_return.code = {abc(VM_LOADNUM, 0, 1, 0)};
    // Mixes chunks that load with damaged ones. bad_constant changes the tag in front of the 3.5
    // constant from 3 to 1, which the reader refuses as a constant type.
    const std::pair<const char *, std::string> seeds[] = {
        {"rich", c},
        {"rich_be", Reencode(c, true, false).run()},
        {"rich_len8", Reencode(c, false, true).run()},
        {"loops", dump(loop)},
        {"minimal", dump(Fn{})},
        {"cut", c.substr(0, c.size() / 2)},
        {"bad_constant", patch(dump(rich()), "\x03\0\0\0\0\0\0\x0c\x40"s, "\x01\0\0\0\0\0\0\x0c\x40"s)},
        {"no_return", dump(no_return)},
    };
    for (const auto &[name, bytes] : seeds) {
        // Binary mode keeps bytes that look like line ends unchanged. A file of the same name is
        // replaced.
        std::ofstream(std::string(dir) + "/" + name, std::ios::binary) << bytes;
    }
}

} // namespace
