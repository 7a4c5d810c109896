// The test assembler: every opcode survives text -> chunk -> text -> chunk byte for byte and loads;
// bad text is reported at its line; the builder API and the text form give the same bytes.
#include <gtest/gtest.h>

#include <set>

#include "engine/vm.h"
#include "qmasm/qmasm.h"

namespace {

// Uses all 45 opcodes in code the verifier accepts, plus the awkward corners of the text form:
// duplicate constants (the pool must be written out), raw fields, short and full operand forms,
// string escapes, special numbers, Gosub, labels at both ends, nested functions with captures.
const char *const kAllOpcodes = R"(
; every opcode once or more
.function main
    .source "@all.qasm"
    .params 1
    .vararg
    .const "dup"
    .const "dup"
top:
    .line 1
    COPY        r1, r0
    LOADCONST   r2, "tab\there \"q\" \x01\\"
    LOADNUM     r3, 7, 1            ; skips the next one
    CLEAR       r4, r5
    GLOBAL_GET  r4, "print"
    INDEX_GET   r5, r2, 1.5
    GLOBAL_SET  r5, "x"
    TABLE_NEW   r6, 3, 1
    INDEX_SET   r6, k(0), k(1)      ; both "dup" constants by index
    .line 2
    ADD         r7, r1, -0
    SUB         r7, r7, inf
    MUL         r7, r7, 1e300
    DIV         r7, r7, -nan
    IDIV        r7, r7, 0x10
    MOD         r7, r7, 0.1
    SHL         r7, r7, #251        ; a raw field: constant 1
    SHR         r7, r7, nil
    BOR         r7, -2.5, r7
    BAND        r7, r7, 5e-324
    BXOR        r7, r7, 3
    POW         r7, r7, 2
    NEG         r8, r7
    NOT         r8, r8, 4           ; full form: C is normally hidden
    BNOT        r8, r8
    JOIN        r9, r1, r3
    .line 3
    TESTEQ      1, r1, nil
    JUMP        skip
    TESTLT      0, r1, 2
    JUMP        skip
    TESTLE      1, 3, r1
    JUMP        skip
    TEST        r9, r1, 0
    JUMP        skip
skip:
    MAKECLOSURE r10, inner, r1, r2
    METHOD      r11, r6, "key"
    CALL        r11, 2, 0
    CALL_CATCH  r11, 0, 2
    LISTSET     r12, 2
    LISTSETOPEN r12, 0
    CLOSEUPVALS r1
    LOADNUM     r13, 1, 0
    LOADNUM     r14, 3, 0
    LOADNUM     r15, 1, 0
    JUMP        fstep
fbody:
    JUMP        sub, gosub
fstep:
    FORSTEP     r13, fbody
    ITERPREP    r13, istep
ibody:
istep:
    ITERSTEP    r13, 1
    JUMP        ibody
    CALL_TAIL   r4, 1, 0
    RETURN      r4, 0, 0
sub:
    RETURN      r0, 0, 1
    CALL_TAIL_CATCH r4, 1, 0
    RETURN      r4, 0, 0
    JUMP        top
    .raw        0x0000003F          ; opcode 63, which the interpreter skips
    RETURN      r0, 1, 0
    .function inner
        .linedefined 40
        .upvalue a
        .upvalue "b c"
        .local x 0 3
        UPVALUE_GET r0, 1
        UPVALUE_SET r0, 0
        MAKECLOSURE r1, deeper, u0
        RETURN      r0, 2, 0
        .function deeper
            .source "=other"
            .upvalues 1
            RETURN  r0, 1, 0
        .end
    .end
.end
)";

// Walks a function and, through recursion, its nested functions into one shared set. The recursion
// matters: UPVALUE_GET and UPVALUE_SET are written only in `inner`, so looking at main alone would
// leave them out.
void collect_ops(const qmasm::Function &f, std::set<unsigned> *ops) {
    for (uint32_t ins : f.code)
        ops->insert(qm_ins::op(ins));
    for (const qmasm::Function &p : f.protos)
        collect_ops(p, ops);
}

// The listing is assembled once to get reference bytes, and the later steps compare with those
// bytes rather than with the listing, since comments, spacing and number spellings such as 0x10
// are not part of a chunk.
TEST(Assembler, EveryOpcodeRoundTripsAndLoads) {
    std::string err;
    std::string chunk = qmasm::assemble(kAllOpcodes, &err);
    ASSERT_FALSE(chunk.empty()) << err;

    qmasm::Function f;
    ASSERT_TRUE(qmasm::from_chunk(chunk, &f, &err)) << err; // passes the engine's loader and verifier
    std::set<unsigned> ops;
    collect_ops(f, &ops);
    // Membership is tested opcode by opcode because the set also holds 63 from the `.raw` word, so
    // its size would not equal VM_NUM_OPCODES. An opcode added to the engine fails here until
    // kAllOpcodes uses it.
    for (unsigned op = 0; op < unsigned(VM_NUM_OPCODES); op++)
        EXPECT_TRUE(ops.count(op)) << vm_opinfo[op].name;
    // Two "dup" entries plus sixteen distinct values: four other strings, nil and eleven numbers.
    // Repeated operands such as nil, 2 and 3 reuse their entry, and k(0), k(1) and #251 only point
    // at existing ones. A new literal in the listing changes this count.
    EXPECT_EQ(f.k.size(), 18u);
    ASSERT_EQ(f.protos.size(), 1u);
    EXPECT_EQ(f.protos[0].upvalue_names, (std::vector<std::string>{"a", "b c"}));
    EXPECT_FALSE(f.protos[0].source); // inherits the enclosing source
    EXPECT_EQ(f.protos[0].protos[0].source, "=other");
    EXPECT_EQ(f.max_stack, 20); // ITERSTEP r13, 1 calls in r17..r19

    std::string text = qmasm::disassemble(chunk, &err);
    ASSERT_FALSE(text.empty()) << err;
    // Reassembling the printed text must give the same bytes, so the disassembler has to write out
    // whatever the assembler would not rebuild by itself, such as the second "dup" constant.
    std::string again = qmasm::assemble(text, &err);
    EXPECT_EQ(again, chunk) << err << "\n" << text;
    EXPECT_EQ(qmasm::disassemble(again, &err), text);
}

TEST(Assembler, LoadsIntoAnEngineAndRefusesBrokenChunks) {
    qmVmState *L = vm_open();
    ASSERT_NE(L, nullptr);
    std::string err;
    std::string chunk = qmasm::assemble(".function m\n RETURN r0, 1, 0\n.end\n", &err);
    ASSERT_FALSE(chunk.empty()) << err;
    // A load that succeeds returns 0 and leaves the new function on top of the stack, which is why
    // index -1 is inspected next.
    EXPECT_EQ(qmasm::load(L, chunk), 0);
    const qmValue *v = vm_index_value(L, -1);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->type, QM_TFUNCTION);
    EXPECT_EQ(qmasm::load(L, "not a chunk"), ERR_BADSIGNATURE);
    vm_close(L);

    // Thirty bytes keep enough of the front for the loader to run out of data instead of rejecting
    // the signature. The loader's own message has to come through in err.
    EXPECT_TRUE(qmasm::disassemble(chunk.substr(0, 30), &err).empty());
    EXPECT_NE(err.find("Unexpected end of file"), std::string::npos) << err;
}

// The assembler writes what it is told, so tests can hand the loader malformed functions.
TEST(Assembler, MalformedCodeOnPurpose) {
    // Each text must assemble without complaint and then be refused by the loader with exactly
    // this code. For example, `.upvalues 2` with a single `.upvalue` name gives a count and a name
    // list that disagree, and `.regs 1` declares one register while the code reads r3.
    struct Case {
        const char *text;
        int load_error;
    } cases[] = {
        {".function m\n COPY r0, r0\n.end", ERR_BADBYTECODE},                        // does not end in RETURN
        {".function m\n TESTEQ 1, r0, r0\n RETURN r0, 1, 0\n.end", ERR_BADBYTECODE}, // no JUMP after a test
        {".function m\n .regs 1\n COPY r0, r3\n RETURN r0, 1, 0\n.end", ERR_BADBYTECODE},
        {".function m\n .upvalues 2\n .upvalue a\n RETURN r0, 1, 0\n.end", ERR_BADUPVALUES},
        {".function m\n .linedefined -1\n RETURN r0, 1, 0\n.end", ERR_BADINTEGER},
        {".function m\n MAKECLOSURE r0, #5\n RETURN r0, 1, 0\n.end", ERR_BADBYTECODE}, // no function 5
    };
    for (const Case &c : cases) {
        std::string err;
        std::string chunk = qmasm::assemble(c.text, &err);
        ASSERT_FALSE(chunk.empty()) << c.text << ": " << err;
        // Each case gets a fresh engine, so the result of one refused load cannot depend on an
        // earlier one.
        qmVmState *L = vm_open();
        EXPECT_EQ(qmasm::load(L, chunk), c.load_error) << c.text;
        vm_close(L);
    }
}

TEST(Assembler, ErrorsNameTheirLine) {
    // `line` counts from 1 in the text and `words` is a fragment of the message. An undefined
    // label is reported where it is used, and a missing .end at the line of its .function.
    // Register-or-constant operands share one field of 0..511 with constants starting at 250: r250
    // would read as constant 0, and k(262) would need 250 + 262 = 512, one too many.
    struct Case {
        const char *text;
        int line;
        const char *words;
    } cases[] = {
        {"RETURN r0, 1, 0", 1, "outside a .function"},
        {".function m\n\n FOO r1\n.end", 3, "unknown opcode FOO"},
        {".function m\n COPY x1, r2\n.end", 2, "expected a register"},
        {".function m\n COPY r256, r0\n.end", 2, "outside r0..r255"},
        {".function m\n ADD r0, r250, r1\n.end", 2, "RK operand"},
        {".function m\n ADD r0, k(262), r1\n.end", 2, "constant index"},
        {".function m\n ADD r0, r1\n.end", 2, "ADD takes 3 operands"},
        {".function m\n ADD r0, r1, bogus\n.end", 2, "expected a constant"},
        {".function m\n LOADNUM r0, 512, 0\n.end", 2, "outside 0..511"},
        {".function m\n\n JUMP nowhere\n RETURN r0, 1, 0\n.end", 3, "label nowhere is not defined"},
        {".function m\nx:\nx:\n.end", 3, "defined twice"},
        {".function m\n LOADCONST r0, \"open\n.end", 2, "unterminated string"},
        {".function m\n LOADCONST r0, \"\\q\"\n.end", 2, "unknown escape"},
        {".function m\n JUMP x, 4\nx:\n.end", 2, "outside 0..3"},
        {".function m\n MAKECLOSURE r0, missing\n.end", 2, "no nested function named missing"},
        {".function m\n MAKECLOSURE r0, f, q1\n.function f\n.end\n.end", 2, "a capture is"},
        {".function m\n .params 300\n.end", 2, "outside 0..255"},
        {".function m\n .bogus\n.end", 2, "unknown directive"},
        {".function m\n.end\n.function n\n.end", 3, "only one top-level"},
        {"\n.function m\n RETURN r0, 1, 0\n", 2, "has no .end"},
        {"; nothing\n", 1, "no .function"},
    };
    for (const Case &c : cases) {
        std::string err;
        EXPECT_TRUE(qmasm::assemble(c.text, &err).empty()) << c.text;
        std::string prefix = "line " + std::to_string(c.line) + ": ";
        // rfind with position 0 can match only at the very start, so this is a starts-with test.
        EXPECT_EQ(err.rfind(prefix, 0), 0u) << c.text << " -> " << err;
        EXPECT_NE(err.find(c.words), std::string::npos) << c.text << " -> " << err;
    }
}

// Damaged text or chunks never crash the tools: text fails with a line, chunks with the loader's error,
// and damaged text that still assembles and loads round-trips like any other.
TEST(Assembler, SurvivesDamagedInput) {
    // Each round damages a fresh copy of the good text and of the good chunk, so faults do not
    // pile up from one round to the next.
    const std::string good = kAllOpcodes;
    std::string err;
    const std::string chunk = qmasm::assemble(good, &err);
    ASSERT_FALSE(chunk.empty()) << err;
    // The fixed seed makes every run produce the same sequence of damage, so a failure can be
    // repeated. Adding or removing a call to next() changes all the rounds after it.
    uint32_t seed = 12345;
    // A linear congruential generator that wraps modulo 2^32. The low bits of such a generator
    // repeat quickly, and small remainders like % 3 would expose that, so the lowest eight are
    // dropped.
    auto next = [&] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    // Mostly characters that mean something to the text form, so that damage often gets past the
    // first token. It must stay an array: `sizeof alphabet - 1` below counts its characters
    // without the terminating zero.
    const char alphabet[] = " ,;:#\"\\\nrku()-.x0123456789abcdefLJ";
    for (int i = 0; i < 1500; i++) {
        std::string text = good, bytes = chunk;
        size_t at = next() % text.size();
        switch (next() % 3) {
        case 0: text[at] = alphabet[next() % (sizeof alphabet - 1)]; break;
        // Removes one to eight characters; std::string shortens the erase when fewer remain after
        // `at`.
        case 1: text.erase(at, 1 + next() % 8); break;
        default: text.insert(at, 1, alphabet[next() % (sizeof alphabet - 1)]); break;
        }
        bytes[next() % bytes.size()] = char(next());
        std::string out = qmasm::assemble(text, &err);
        if (out.empty()) {
            EXPECT_EQ(err.rfind("line ", 0), 0u) << err;
        } else {
            // whatever still loads must still print and read back to the same bytes
            std::string back = qmasm::disassemble(out, &err);
            // An empty result is accepted here, because the assembler can write chunks that the
            // loader refuses, as MalformedCodeOnPurpose shows. The comparison is with `out`, not
            // `chunk`, since the damage may have changed the program.
            if (!back.empty()) {
                EXPECT_EQ(qmasm::assemble(back, &err), out) << err << "\n" << back;
            }
        }
        // The cut length runs from 0 to the full size inclusive, so some rounds test the changed
        // byte without truncation. A chunk that still loads passes; only a refusal has its message
        // checked.
        if (qmasm::disassemble(bytes.substr(0, next() % (bytes.size() + 1)), &err).empty()) {
            EXPECT_NE(err.find("does not load"), std::string::npos) << err;
        }
    }
}

// Both sides must agree on every byte, including line data and the order of constants, so the
// builder calls follow the text instruction by instruction.
TEST(Assembler, BuilderMatchesTheTextForm) {
    const char *text = R"(
.function main
    .source "@b.qasm"
    .local i 2 end
    .line 1
    LOADNUM     r0, 1, 0
    LOADCONST   r1, 10
    .line 2
    LOADNUM     r2, 1, 0
    JUMP        step
body:
    MAKECLOSURE r3, f, r0
    JUMP        sub, gosub
step:
    FORSTEP     r0, body
end:
    RETURN      r0, 1, 0
sub:
    .line 3
    GLOBAL_GET  r4, "out"
    CALL        r4, 1, 1
    RETURN      r0, 0, 1
    .function f
        .upvalue i
        UPVALUE_GET r0, 0
        ADD         r0, r0, 10
        RETURN      r0, 2, 0
    .end
.end
)";
    using qmasm::FunctionBuilder;
    FunctionBuilder inner;
    // The line is counted from the start of the raw string, whose first line is empty. Adding or
    // removing a line above `.function f` in the text means changing this number too.
    inner.line_defined(23); // the text's .function line
    inner.upvalue("i");
    inner.abc(VM_UPVALUE_GET, 0, 0, 0);
    // knum returns a pool index, and rk turns it into an operand field that means a constant. Here
    // 10 is constant 0, so without rk the operand would name register r0.
    inner.abc(VM_ADD, 0, 0, FunctionBuilder::rk(inner.knum(10)));
    inner.abc(VM_RETURN, 0, 2, 0);
    qmasm::Function f_inner;
    std::string err;
    ASSERT_TRUE(inner.finish(&f_inner, &err)) << err;

    FunctionBuilder b;
    b.source("@b.qasm");
    // Labels are created before they have a position, which lets jumps to `step` and `sub`, and
    // the end of local `i`, refer forward. Each one must be bound before finish.
    qmasm::Label body = b.label(), step = b.label(), end = b.label(), sub = b.label();
    b.local("i", b.label_at(2), end);
    b.line(1);
    b.abc(VM_LOADNUM, 0, 1, 0);
    // LOADCONST takes the plain pool index, so there is no rk here. 10 becomes constant 0 and
    // "out" constant 1, the order in which the text first uses them.
    b.abx(VM_LOADCONST, 1, unsigned(b.knum(10)));
    b.line(2);
    b.abc(VM_LOADNUM, 2, 1, 0);
    b.jump(step);
    b.bind(body);
    // f_inner must already be finished when it is added. The capture has to come straight after
    // the closure: it supplies f's one upvalue and occupies an instruction slot of its own.
    b.closure(3, b.function(f_inner));
    b.capture_register(0);
    b.gosub(sub);
    b.bind(step);
    b.asbx(VM_FORSTEP, 0, body);
    b.bind(end);
    b.abc(VM_RETURN, 0, 1, 0);
    b.bind(sub);
    b.line(3);
    b.abx(VM_GLOBAL_GET, 4, unsigned(b.kstr("out")));
    b.abc(VM_CALL, 4, 1, 1);
    b.abc(VM_RETURN, 0, 0, 1);
    qmasm::Function f;
    ASSERT_TRUE(b.finish(&f, &err)) << err;

    std::string from_builder = qmasm::to_chunk(f, &err);
    ASSERT_FALSE(from_builder.empty()) << err;
    EXPECT_EQ(qmasm::assemble(text, &err), from_builder) << err;
    // Instructions 0 to 3 come before `body`, then MAKECLOSURE is 4, its capture 5, the gosub jump
    // 6 and FORSTEP 7, so `end` is bound at 8.
    EXPECT_EQ(f.locals[0].end_pc, 8);

    // A jump to a label that was created but not bound has no target, so finish must return false.
    qmasm::FunctionBuilder unbound;
    unbound.jump(unbound.label());
    EXPECT_FALSE(unbound.finish(&f, &err));
}

} // namespace
