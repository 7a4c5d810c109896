// The interpreter, opcode by opcode: a table of small programs with the results or the error (code and
// message argument) each must give, then the cases that need more than a table row (metamethods, the
// line hook, the end flag, Gosub ownership).
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "charset/encoding.h"
#include "engine/api.h"
#include "engine/debug.h"
#include "engine/vm.h"
#include "harness/harness.h"

using namespace qmh;

namespace {

// Cutting or padding the stack to two slots fixes the table at 1 and the metatable on top,
// whatever the program passed. No result goes back, so programs keep using their own register for
// the table, as kMeta does with r10 and r16.
int setmeta(qmVmState *L) {
    vm_set_top(L, 2);
    vm_set_metatable(L, 1);
    return 0;
}

int next_cmd(qmVmState *L) {
    vm_set_top(L, 2);
    if (vm_next(L, 1)) return 2;
    vm_push_nil(L);
    return 1;
}

// The 1055 is not taken as a count of results: command_error_is_raised expects the run to end with
// that number as its error code.
int fail_cmd(qmVmState *) {
    return 1055;
}

// A row with code 0 must succeed and return exactly these values. With any other code the values
// are not looked at, and message is compared only when it is not null. The body is a bare pointer,
// so its text has to outlive the whole test run.
struct Case {
    const char *name;
    const char *body; // instructions of the main function (nested functions may follow)
    std::vector<Value> values;
    int code = 0;
    const char *message = nullptr; // expected error argument, when code is set
};

// Every function must end with a return: one is appended after the body (and its nested functions).
std::string program(const char *body) {
    // The body comes straight after the .function line, so it may open with a directive such as
    // .regs 2. The appended RETURN has count 1, which returns no values; it closes rows that have
    // no return of their own, such as the ones expected to fail halfway.
    return std::string(".function main\n") + body + "\n    RETURN r0, 1, 0\n.end\n";
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Case. Failure output then shows the row's name.
void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

// Leaves code and message at their defaults, 0 and null, which is what makes Opcodes treat the row
// as a success and compare its values.
Case ok(const char *name, const char *body, std::vector<Value> v) {
    return {name, body, std::move(v)};
}
// Values stay empty because a failing run is judged by its code. Leaving out message means that
// the row does not check the error argument.
Case err(const char *name, const char *body, int code, const char *message = nullptr) {
    return {name, body, {}, code, message};
}

// Shared pieces: a table whose metatable's metamethods all answer 42 (or the operands, for ordering).
const char *const kMeta = R"(
    TABLE_NEW   r10, 0, 0
    TABLE_NEW   r11, 0, 0
    MAKECLOSURE r12, answer
    INDEX_SET   r11, "__add", r12
    INDEX_SET   r11, "__unm", r12
    INDEX_SET   r11, "__not", r12
    INDEX_SET   r11, "__concat", r12
    INDEX_SET   r11, "__call", r12
    INDEX_SET   r11, "__eq", r12
    INDEX_SET   r11, "__lt", r12
    GLOBAL_GET  r13, "setmeta"
    COPY        r14, r10
    COPY        r15, r11
    CALL        r13, 3, 1
    TABLE_NEW   r16, 0, 0
    GLOBAL_GET  r13, "setmeta"
    COPY        r14, r16
    COPY        r15, r11
    CALL        r13, 3, 1
)";

// The setup runs first, so the body finds two distinct tables, r10 and r16, sharing the metatable
// r11; r12 to r15 are used up by the setup, while r0 to r9 are free. The nested function goes
// last, because instructions of main must come before it. It is vararg, since the metamethods call
// it with differing numbers of arguments, and it returns 42 from r1.
std::string with_meta(const char *body) {
    return std::string(kMeta) + body + R"(
    .function answer
        .linedefined 1
        .vararg
        LOADNUM r1, 42, 0
        RETURN  r1, 2, 0
    .end
)";
}

// Both statics are filled on the first call and live until the program exits, so the body pointers
// held by the rows, and by copies of the rows, stay valid while the tests run.
const std::vector<Case> &cases() {
    static std::vector<std::string> keep; // bodies built at run time
    auto meta = [&](const char *body) {
        // The row will point into this string, so it must be stored before its address is taken.
        // Later rows may make the vector grow and move its strings; text as long as kMeta lives on
        // the heap, and a move hands that buffer over, so earlier pointers keep their target.
        keep.push_back(with_meta(body));
        return keep.back().c_str();
    };
    // Counts in RETURN and CALL are one more than the number of values: RETURN r0, 4, 0 gives r0
    // to r2, and CALL r0, 4, 3 passes three arguments and keeps two results. A CALL with result
    // count 0 keeps all results, for a following RETURN or LISTSETOPEN with count 0 to consume.
    // TESTEQ, TESTLT and TESTLE run the JUMP after them when the outcome equals their first
    // operand and skip it otherwise. Several rows read r9 without having set it, to get nil.
    static const std::vector<Case> all = {
        // --- loads and moves ---
        ok("copy_loadconst", "LOADCONST r0, \"x\"\nCOPY r1, r0\nRETURN r0, 3, 0", {S("x"), S("x")}),
        ok("loadnum_skip", "LOADNUM r0, 511, 1\nLOADNUM r0, 5, 0\nRETURN r0, 2, 0", {N(511)}),
        ok("clear", "LOADNUM r0, 1, 0\nLOADNUM r1, 2, 0\nLOADNUM r2, 3, 0\nCLEAR r0, r1\nRETURN r0, 4, 0",
           {NIL, NIL, N(3)}),
        ok("undefined_global_is_nil", "GLOBAL_GET r0, \"nothing\"\nRETURN r0, 2, 0", {NIL}),
        ok("global_set_get",
           "LOADNUM r0, 9, 0\nGLOBAL_SET r0, \"g\"\nGLOBAL_SET r0, \"g\"\nGLOBAL_GET r1, \"g\"\nRETURN r1, "
           "2, 0",
           {N(9)}),
        // --- arithmetic ---
        ok("add_sub_mul_div", "ADD r0, 2, 3\nSUB r1, 2, 3\nMUL r2, 2, 3\nDIV r3, 3, 2\nRETURN r0, 5, 0",
           {N(5), N(-1), N(6), N(1.5)}),
        ok("idiv_mod", "IDIV r0, 7, 2\nIDIV r1, -7, 2\nMOD r2, -7, 2\nMOD r3, 7.9, 2.5\nRETURN r0, 5, 0",
           {N(3), N(-3), N(-1), N(1)}),
        ok("idiv_most_negative_by_minus_one",
           "IDIV r0, -9223372036854775808, -1\nMOD r1, -9223372036854775808, -1\nIDIV r2, 1e300, 3\n"
           "RETURN r0, 4, 0",
           {N(9223372036854775808.0), N(0), N(-3074457345618258602.0)}),
        err("div_by_zero", "DIV r0, 5, 0", ERR_ZERODIVISION),
        err("idiv_by_half", "IDIV r0, 5, 0.5", ERR_ZERODIVISION),
        err("mod_by_minus_half", "MOD r0, 5, -0.9", ERR_ZERODIVISION),
        ok("div_by_nan_divides",
           "DIV r0, 1, nan\nTESTEQ 1, r0, r0\nJUMP same\nRETURN r0, 1, 0\nsame:\n"
           "LOADNUM r1, 1, 0\nRETURN r1, 2, 0",
           {}),
        ok("bitwise",
           "BOR r0, -1, 0\nSHL r1, 1, 33\nBNOT r2, r9\nSHR r3, -1, 28\nBAND r4, 0xff, 0x3c\nBXOR r5, 5, 3\n"
           "BOR r6, 4294967296, 0\nBOR r7, -1e10, 0\nBOR r8, -1.5, 0\nLOADNUM r9, 0, 0\nBNOT r2, r9\n"
           "RETURN r0, 10, 0",
           {N(4294967295.0), N(2), N(4294967295.0), N(15), N(0x3c), N(6), N(0), N(2147483648.0),
            N(4294967295.0)}),
        ok("pow_neg_not",
           "POW r0, 2, 10\nLOADNUM r1, 3, 0\nNEG r1, r1\nNOT r2, r1\nNOT r3, r9\n"
           "LOADCONST r4, \"\"\nNOT r4, r4\nLOADCONST r5, \"a\"\nNOT r5, r5\nRETURN r0, 7, 0",
           {N(1024), N(-3), N(0), N(1), N(1), N(0)}),
        ok("coercion",
           "LOADCONST r0, \"10\"\nADD r0, r0, 1\nADD r1, r9, 1\nLOADCONST r2, \"$ff \"\n"
           "ADD r2, r2, 0\nLOADCONST r3, \"0x10\"\nNEG r3, r3\nRETURN r0, 5, 0",
           {N(11), N(1), N(255), N(-16)}),
        err("table_plus_number", "TABLE_NEW r0, 0, 0\nADD r1, r0, 1", ERR_WRONGOP),
        err("text_plus_number", "LOADCONST r0, \"12abc\"\nADD r1, r0, 1", ERR_WRONGOP),
        ok("arith_metamethods",
           meta("ADD r0, r10, 5\nADD r1, 5, r10\nNEG r2, r10\nBNOT r3, r10\n"
                "RETURN r0, 5, 0"),
           {N(42), N(42), N(42), N(42)}),
        // --- tables ---
        ok("table_fields",
           "TABLE_NEW r0, 0, 0\nINDEX_SET r0, \"a\", 1\nINDEX_SET r0, 1, 2\n"
           "INDEX_SET r0, r9, 3\nINDEX_GET r1, r0, \"a\"\nINDEX_GET r2, r0, 1\n"
           "INDEX_GET r3, r0, 0\nRETURN r1, 4, 0",
           {N(1), N(2), N(3)}),
        ok("table_new_sizes",
           "TABLE_NEW r0, 0x1b, 3\nINDEX_SET r0, 24, 7\nINDEX_GET r1, r0, 24\nRETURN r1, 2, 0", {N(7)}),
        err("table_new_array_too_large", "TABLE_NEW r0, 511, 0", ERR_TABLEOVERFLOW),
        err("missing_field_string", "TABLE_NEW r0, 0, 0\nINDEX_GET r1, r0, \"abc\"", ERR_FIELDINIT,
            "\"abc\""),
        err("missing_field_number", "TABLE_NEW r0, 0, 0\nINDEX_GET r1, r0, 2.5", ERR_FIELDINIT, "2.5"),
        err("field_of_number", "LOADNUM r0, 1, 0\nINDEX_GET r1, r0, \"x\"", ERR_TABLEDECLA, "??{}"),
        err("field_of_global_number",
            "LOADNUM r0, 1, 0\nGLOBAL_SET r0, \"num\"\nGLOBAL_GET r1, \"num\"\n"
            "INDEX_GET r2, r1, \"x\"",
            ERR_TABLEDECLA, "num{}"),
        err("assign_into_number", "LOADNUM r0, 1, 0\nINDEX_SET r0, \"x\", 1", ERR_TABLEDECLA, "??{}"),
        err("nan_key", "TABLE_NEW r0, 0, 0\nINDEX_SET r0, nan, 1", ERR_TABLEINDEX),
        ok("list_from_zero",
           "TABLE_NEW r0, 3, 0\nLOADNUM r1, 10, 0\nLOADNUM r2, 11, 0\nLOADNUM r3, 12, 0\n"
           "LISTSET r0, 2\nINDEX_GET r1, r0, 0\nINDEX_GET r2, r0, 1\nINDEX_GET r3, r0, 2\n"
           "RETURN r1, 4, 0",
           {N(10), N(11), N(12)}),
        ok("list_second_block",
           "TABLE_NEW r0, 0, 0\nLOADNUM r1, 10, 0\nLISTSET r0, 32\n"
           "INDEX_GET r1, r0, 32\nRETURN r1, 2, 0",
           {N(10)}),
        ok("list_open",
           "TABLE_NEW r0, 0, 0\nMAKECLOSURE r1, three\nCALL r1, 1, 0\nLISTSETOPEN r0, 0\n"
           "INDEX_GET r1, r0, 2\nRETURN r1, 2, 0\n"
           ".function three\n.linedefined 1\nLOADNUM r0, 1, 0\nLOADNUM r1, 2, 0\n"
           "LOADNUM r2, 3, 0\nRETURN r0, 4, 0\n.end",
           {N(3)}),
        ok("listset_on_non_table_stops", "LOADNUM r0, 1, 0\nLISTSET r0, 0\nLOADNUM r2, 5, 0\nRETURN r2, 2, 0",
           {}),
        ok("method_with_non_string_key_stops",
           "TABLE_NEW r0, 0, 0\nLOADNUM r1, 1, 0\nMETHOD r2, r0, r1\nLOADNUM r2, 5, 0\nRETURN r2, 2, 0", {}),
        ok("method",
           "TABLE_NEW r0, 0, 0\nMAKECLOSURE r1, self\nINDEX_SET r0, \"m\", r1\nMETHOD r2, r0, \"m\"\n"
           "CALL r2, 2, 2\nTESTEQ 1, r2, r0\nJUMP same\nRETURN r0, 1, 0\nsame:\nLOADNUM r1, 1, 0\n"
           "RETURN r1, 2, 0\n"
           ".function self\n.linedefined 1\n.params 1\nRETURN r0, 2, 0\n.end",
           {N(1)}),
        ok("method_missing_is_nil", "TABLE_NEW r0, 0, 0\nMETHOD r1, r0, \"m\"\nRETURN r1, 2, 0", {NIL}),
        // --- equality ---
        ok("equality_with_nil",
           "TESTEQ 1, r9, 0\nJUMP a\nRETURN r0, 1, 0\na:\nLOADCONST r1, \"\"\nTESTEQ 1, r1, r9\nJUMP b\n"
           "RETURN r0, 1, 0\nb:\nTESTEQ 0, r9, \"a\"\nJUMP c\nRETURN r0, 1, 0\nc:\nTESTEQ 0, r9, 1\nJUMP d\n"
           "RETURN r0, 1, 0\nd:\nLOADNUM r0, 1, 0\nRETURN r0, 2, 0",
           {N(1)}),
        err("equal_number_string", ".regs 2\nTESTEQ 1, 1, \"1\"\nJUMP x\nx:\nRETURN r0, 1, 0", ERR_NUMSTRCMP),
        err("equal_table_number", ".regs 2\nTABLE_NEW r0, 0, 0\nTESTEQ 1, r0, 1\nJUMP x\nx:\nRETURN r0, 1, 0",
            ERR_WRONGOP),
        ok("equal_tables",
           meta("TABLE_NEW r0, 0, 0\nTABLE_NEW r1, 0, 0\nLOADNUM r2, 0, 0\nTESTEQ 0, r0, r1\n"
                "JUMP a\nADD r2, r2, 1\na:\nTESTEQ 0, r10, r16\nJUMP b\nADD r2, r2, 10\nb:\n"
                "RETURN r2, 2, 0"),
           {N(10)}),
        // --- ordering ---
        ok("order_with_nil",
           "LOADNUM r0, 0, 0\n"
           "TESTLT 1, r9, \"\"\nJUMP x\nADD r0, r0, 1\n"
           "x:\nTESTLE 1, r9, \"\"\nJUMP y\nADD r0, r0, 2\n"
           "y:\nTESTLT 1, r9, 1\nJUMP z\nRETURN r0, 1, 0\n"
           "z:\nTESTLE 1, r9, r9\nJUMP w\nRETURN r0, 1, 0\n"
           "w:\nTESTLT 0, r9, r9\nJUMP v\nRETURN r0, 1, 0\n"
           "v:\nTESTLT 1, -1, r9\nJUMP u\nRETURN r0, 1, 0\n"
           "u:\nRETURN r0, 2, 0",
           {N(3)}),
        err("order_nil_table", "TABLE_NEW r0, 0, 0\nTESTLT 1, r9, r0\nJUMP x\nx:\nRETURN r0, 1, 0",
            ERR_WRONGOP),
        err("order_number_string", ".regs 2\nTESTLE 1, 1, \"2\"\nJUMP x\nx:\nRETURN r0, 1, 0", ERR_NUMSTRCMP),
        err("order_tables_without_lt",
            ".regs 2\nTABLE_NEW r0, 0, 0\nTESTLT 1, r0, r0\nJUMP x\nx:\nRETURN r0, 1, 0", ERR_WRONGOP),
        ok("order_strings_by_segment",
           ".regs 2\nLOADNUM r0, 0, 0\n"
           "TESTLT 0, \"a\", \"b\"\nJUMP x\nADD r0, r0, 1\n"
           "x:\nTESTLT 0, \"a\\0b\", \"a\\0c\"\nJUMP y\nADD r0, r0, 2\n"
           "y:\nTESTLT 0, \"a\", \"a\\0b\"\nJUMP z\nADD r0, r0, 4\n"
           "z:\nTESTLE 1, \"a\\0b\", \"a\"\nJUMP w\nADD r0, r0, 8\n"
           "w:\nTESTLE 0, \"ab\", \"ab\"\nJUMP v\nADD r0, r0, 16\n"
           "v:\nTESTLT 1, \"ab\", \"ab\"\nJUMP u\nADD r0, r0, 32\n"
           "u:\nRETURN r0, 2, 0",
           {N(63)}),
        ok("order_metamethods",
           meta("LOADNUM r0, 0, 0\nTESTLT 0, r10, r16\nJUMP x\nADD r0, r0, 1\n"
                "x:\nTESTLE 0, r10, r16\nJUMP y\nADD r0, r0, 2\ny:\nRETURN r0, 2, 0"),
           {N(1)}),
        // --- concatenation ---
        ok("join",
           "LOADCONST r0, \"a\"\nLOADNUM r1, 1, 0\nLOADCONST r3, \"b\"\nLOADCONST r4, 0.1\n"
           "LOADCONST r5, 1e15\nJOIN r6, r0, r5\nRETURN r6, 2, 0",
           {S("a1b0.11e+15")}),
        ok("join_empty_upper", "LOADCONST r0, \"a\"\nLOADCONST r1, \"\"\nJOIN r2, r0, r1\nRETURN r2, 2, 0",
           {S("a")}),
        err("join_table", "LOADCONST r0, \"a\"\nTABLE_NEW r1, 0, 0\nJOIN r2, r0, r1", ERR_CONCAT),
        ok("join_metamethod",
           meta("LOADCONST r0, \"a\"\nCOPY r1, r10\nLOADCONST r2, \"b\"\nJOIN r3, r0, r2\n"
                "RETURN r3, 2, 0"),
           {S("a42")}),
        // --- jumps, tests and Gosub ---
        ok("test_truth",
           "LOADCONST r0, \"\"\nLOADNUM r2, 0, 0\nTEST r1, r0, 1\nJUMP a\nADD r2, r2, 1\n"
           "a:\nLOADNUM r0, 7, 0\nTEST r1, r0, 1\nJUMP b\nRETURN r0, 1, 0\n"
           "b:\nRETURN r1, 3, 0",
           {N(7), N(1)}),
        ok("gosub",
           "LOADNUM r0, 1, 0\nJUMP sub, gosub\nADD r0, r0, 10\nRETURN r0, 2, 0\n"
           "sub:\nADD r0, r0, 100\nRETURN r0, 0, 1",
           {N(111)}),
        err("return_without_gosub", "RETURN r0, 0, 1", ERR_RETWOGOSUB),
        err("gosub_overflow", "sub:\nJUMP sub, gosub\nRETURN r0, 1, 0", ERR_INTERNAL),
        err("gosub_return_in_other_function",
            "JUMP sub, gosub\nRETURN r0, 1, 0\nsub:\nMAKECLOSURE r0, f\nCALL r0, 1, 1\nRETURN r0, 0, 1\n"
            ".function f\n.linedefined 1\nRETURN r0, 0, 1\n.end",
            ERR_RETWOGOSUB),
        // --- loops ---
        ok("forstep",
           "LOADNUM r0, 0, 0\nLOADCONST r1, \"10\"\nLOADNUM r2, 2, 0\nLOADNUM r3, 0, 0\n"
           "loop:\nADD r3, r3, r0\nFORSTEP r0, loop\nRETURN r0, 5, 0",
           {N(10), N(10), N(2), N(30)}),
        ok("forstep_down",
           "LOADNUM r0, 10, 0\nLOADNUM r1, 1, 0\nLOADCONST r2, -3\nLOADNUM r3, 0, 0\n"
           "loop:\nADD r3, r3, 1\nFORSTEP r0, loop\nRETURN r3, 2, 0",
           {N(4)}),
        ok("forstep_step_zero_until_broken",
           "LOADNUM r0, 5, 0\nLOADNUM r1, 5, 0\nLOADNUM r2, 0, 0\nLOADNUM r3, 0, 0\n"
           "loop:\nADD r3, r3, 1\nTESTLT 1, r3, 1000\nJUMP go\nRETURN r3, 2, 0\ngo:\nFORSTEP r0, loop\n"
           "RETURN r0, 1, 0",
           {N(1000)}),
        err("forstep_index_not_number",
            "LOADCONST r0, \"1\"\nLOADNUM r1, 5, 0\nLOADNUM r2, 1, 0\n"
            "loop:\nFORSTEP r0, loop\nRETURN r0, 1, 0",
            ERR_VALUEEXPECTED),
        err("forstep_limit_not_number",
            "LOADNUM r0, 1, 0\nLOADCONST r1, \"x\"\nLOADNUM r2, 1, 0\n"
            "loop:\nFORSTEP r0, loop\nRETURN r0, 1, 0",
            ERR_VALUEEXPECTED),
        ok("generic_loop",
           ".regs 8\nTABLE_NEW r1, 0, 0\nINDEX_SET r1, 1, 5\nINDEX_SET r1, \"x\", 7\nINDEX_SET r1, 9, 30\n"
           "LOADNUM r0, 0, 0\nITERPREP r1, step\nbody:\nADD r0, r0, r4\n"
           "step:\nITERSTEP r1, 1\nJUMP body\nRETURN r0, 2, 0",
           {N(42)}),
        // --- closures and upvalues ---
        ok("closure_shares_cell",
           "LOADNUM r0, 1, 0\nMAKECLOSURE r1, get, r0\nMAKECLOSURE r2, set, r0\n"
           "LOADNUM r3, 5, 0\nCALL r2, 2, 1\nCOPY r3, r0\nCLOSEUPVALS r0\n"
           "LOADNUM r4, 9, 0\nCOPY r5, r2\nCOPY r6, r4\nCALL r5, 2, 1\n"
           "CALL r1, 1, 2\nCOPY r2, r3\nRETURN r1, 3, 0\n"
           ".function get\n.linedefined 1\n.upvalue v\nUPVALUE_GET r0, 0\nRETURN r0, 2, 0\n.end\n"
           ".function set\n.linedefined 2\n.params 1\n.upvalue v\nUPVALUE_SET r0, 0\n"
           "RETURN r0, 1, 0\n.end",
           {N(9), N(5)}),
        ok("closure_of_upvalue",
           "LOADNUM r0, 3, 0\nMAKECLOSURE r1, outer, r0\nCALL r1, 1, 2\nCALL r1, 1, 2\n"
           "RETURN r1, 2, 0\n"
           ".function outer\n.linedefined 1\n.upvalue v\nMAKECLOSURE r0, inner, u0\n"
           "RETURN r0, 2, 0\n"
           ".function inner\n.linedefined 2\n.upvalue v\nUPVALUE_GET r0, 0\nRETURN r0, 2, 0\n.end\n"
           ".end",
           {N(3)}),
        // --- calls ---
        ok("call_all_results",
           "MAKECLOSURE r0, three\nCALL r0, 1, 0\nRETURN r0, 0, 0\n"
           ".function three\n.linedefined 1\nLOADNUM r0, 1, 0\nLOADNUM r1, 2, 0\n"
           "LOADNUM r2, 3, 0\nRETURN r0, 4, 0\n.end",
           {N(1), N(2), N(3)}),
        ok("call_pads_with_nil",
           "MAKECLOSURE r0, one\nCALL r0, 1, 4\nRETURN r0, 4, 0\n"
           ".function one\n.linedefined 1\nLOADNUM r0, 1, 0\nRETURN r0, 2, 0\n.end",
           {N(1), NIL, NIL}),
        ok("extra_arguments_are_dropped",
           "MAKECLOSURE r0, f\nLOADNUM r1, 1, 0\nLOADNUM r2, 2, 0\nLOADNUM r3, 3, 0\nCALL r0, 4, 3\nRETURN "
           "r0, 3, 0\n"
           ".function f\n.linedefined 1\n.params 1\n.regs 3\nRETURN r0, 3, 0\n.end",
           {N(1), NIL}),
        ok("tail_calls_reuse_the_frame",
           "MAKECLOSURE r0, count\nGLOBAL_SET r0, \"count\"\nLOADCONST r1, 100000\nCALL r0, 2, 2\nRETURN r0, "
           "2, 0\n"
           ".function count\n.linedefined 1\n.params 1\nTESTLT 1, r0, 1\nJUMP done\nGLOBAL_GET r1, "
           "\"count\"\n"
           "SUB r2, r0, 1\nCALL_TAIL r1, 2, 0\nRETURN r1, 0, 0\ndone:\nRETURN r0, 2, 0\n.end",
           {N(0)}),
        err("deep_recursion",
            "MAKECLOSURE r0, f\nGLOBAL_SET r0, \"f\"\nCALL r0, 1, 1\nRETURN r0, 1, 0\n"
            ".function f\n.linedefined 1\nGLOBAL_GET r0, \"f\"\nCALL r0, 1, 1\nRETURN r0, 1, 0\n.end",
            ERR_STACK),
        err("call_nil_global", "GLOBAL_GET r0, \"nosuch\"\nCALL r0, 1, 1", ERR_FUNCDECLA, "nosuch()"),
        ok("call_metamethod", meta("COPY r0, r10\nLOADNUM r1, 1, 0\nCALL r0, 2, 2\nRETURN r0, 2, 0"),
           {N(42)}),
        err("command_error_is_raised", "GLOBAL_GET r0, \"fail\"\nCALL r0, 1, 1\nRETURN r0, 1, 0", 1055),
        ok("opcode_above_44_is_skipped", ".raw 0x0000003f\nLOADNUM r0, 1, 0\nRETURN r0, 2, 0", {N(1)}),
    };
    // Some results encode which branches ran. In equal_tables, r0 and r1 differ, so the JUMP runs
    // and the 1 is not added; __eq answers 42 for r10 and r16, which counts as true, so the JUMP
    // is skipped and 10 is added. In forstep, index, limit and step sit in r0, r1 and r2: the
    // passes see 0, 2, 4, 6, 8 and 10, which sum to 30, the index stays at 10, and the limit "10"
    // has become a number.
    return all;
}

class Opcodes : public ::testing::TestWithParam<Case> {};

// Each row gets its own Engine, so globals that one program sets, such as "g" or "count", cannot
// reach another. Commands must be registered before the run, because the programs look them up as
// globals.
TEST_P(Opcodes, Run) {
    const Case &c = GetParam();
    Engine e;
    e.add_command("setmeta", setmeta);
    e.add_command("next", next_cmd);
    e.add_command("fail", fail_cmd);
    const Result r = e.run(program(c.body));
    // The two branches never mix: a success is checked for its values, a failure for its code and,
    // where the row gives one, the error argument. Streaming the result shows what really came
    // back when a check fails.
    if (c.code == 0) {
        EXPECT_EQ(r.code, 0) << r;
        EXPECT_EQ(r.values, c.values) << r;
    } else {
        EXPECT_EQ(r.code, c.code) << r;
        if (c.message) {
            EXPECT_EQ(r.message, c.message) << r;
        }
    }
}

// The rows come from a function rather than a global, so it does not matter when GoogleTest asks
// for them during start-up.
INSTANTIATE_TEST_SUITE_P(Interp, Opcodes, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             // The row's name becomes part of the test's name, so it must be
                             // unique in the table and hold only letters, digits and underscores.
                             return std::string(info.param.name);
                         });

} // namespace

namespace {

// makechain(n, kind): n tables, each one's metatable sending `kind` ("__index" or "__newindex") on to
// the next; the last holds k = 1. Returns the first.
int makechain(qmVmState *L) {
    // The two arguments stay in slots 1 and 2 throughout; the code below addresses its tables from
    // the top of the stack and leaves these slots alone.
    const int n = int(vm_to_number(L, 1));
    const char *kind = vm_to_string(L, 2);
    vm_new_table(L); // the last table
    vm_push_string(L, "k");
    vm_push_number(L, 1);
    // Key and value lie above the table, which is why it is at -3. This table gets no metatable,
    // so a lookup or an assignment that travels down the chain ends here.
    vm_set_field(L, -3);
    // Starting at 1 counts the table already built: n = 1 adds nothing, and n = 101 adds 100
    // tables in front of the last one. Before each pass the current head of the chain is on top of
    // the stack.
    for (int j = 1; j < n; j++) {
        vm_new_table(L); // t
        vm_new_table(L); // its metatable
        vm_push_string(L, kind);
        // The stack now holds the old head, t, the metatable and kind, so -4 is the old head. The
        // next call stores it under kind in the metatable, which makes t pass its misses on to it.
        vm_push_copy(L, -4);
        vm_set_field(L, -3);
        vm_set_metatable(L, -2);
        // With the metatable taken off the stack, the old head lies just below t. It can go, since
        // the metatable now refers to it, and t is left on top as the new head for the next pass.
        vm_remove(L, -2);
    }
    // The head of the chain is on top, so returning one result hands the program the first table.
    return 1;
}

// GoogleTest builds a new fixture, and so a new engine, for each test. Runs inside one test share
// that engine, along with the globals and the hook they set.
struct Interp : ::testing::Test {
    Engine e;
    void SetUp() override {
        e.add_command("makechain", makechain);
        e.add_command("setmeta", setmeta);
    }
};

TEST_F(Interp, IndexChainsVisitAtMost101Values) {
    const char *read = R"(
.function main
    .params 2
    GLOBAL_GET r2, "makechain"
    COPY       r3, r0
    LOADCONST  r4, "__index"
    CALL       r2, 3, 2
    INDEX_GET  r3, r2, "k"
    METHOD     r4, r2, "k"
    RETURN     r3, 3, 0
.end
)";
    // With 101 tables a lookup goes through 100 that lack "k" and finds it in the last. INDEX_GET
    // leaves its result in r3 and METHOD its function in r4, so one RETURN shows that both follow
    // the chain to the same depth.
    EXPECT_EQ(e.run(read, {N(101)}).values, (std::vector<Value>{N(1), N(1)}));
    // One more table takes the walk over the limit, even though the last table does hold the key.
    // The argument "#1" belongs to chains that are read; the write test below expects "#2".
    const Result r = e.run(read, {N(102)});
    EXPECT_EQ(r.code, ERR_INTERNAL1) << r;
    EXPECT_EQ(r.message, "#1");

    // The two assignments end differently: "k" already exists in the last table and is replaced
    // there, while "j" exists nowhere and is added to the last table, which has no __newindex to
    // send it further.
    const char *write = R"(
.function main
    .params 1
    GLOBAL_GET r2, "makechain"
    COPY       r3, r0
    LOADCONST  r4, "__newindex"
    CALL       r2, 3, 2
    INDEX_SET  r2, "k", 5
    INDEX_SET  r2, "j", 6
    RETURN     r2, 2, 0
.end
)";
    EXPECT_TRUE(e.run(write, {N(101)}).ok());
    const Result w = e.run(write, {N(102)});
    EXPECT_EQ(w.code, ERR_INTERNAL1) << w;
    EXPECT_EQ(w.message, "#2");
}

TEST_F(Interp, IndexAndNewindexFunctions) {
    // __index gets (table, key) and its result is taken whatever it is; __newindex gets (table, key,
    // value) but only for keys the table does not hold
    const Result r = e.run(R"(
.function main
    TABLE_NEW   r0, 0, 0
    INDEX_SET   r0, "y", 1
    TABLE_NEW   r1, 0, 0
    MAKECLOSURE r2, idx
    INDEX_SET   r1, "__index", r2
    MAKECLOSURE r2, newidx
    INDEX_SET   r1, "__newindex", r2
    GLOBAL_GET  r2, "setmeta"
    COPY        r3, r0
    COPY        r4, r1
    CALL        r2, 3, 1
    INDEX_GET   r2, r0, "abc"
    INDEX_SET   r0, "x", 7
    INDEX_GET   r3, r0, "x"
    INDEX_SET   r0, "y", 2
    INDEX_GET   r4, r0, "y"
    GLOBAL_GET  r5, "seen"
    RETURN      r2, 5, 0
    .function idx
        .linedefined 1
        .params 2
        LOADCONST r2, "!"
        JOIN      r0, r1, r2
        RETURN    r0, 2, 0
    .end
    .function newidx
        .linedefined 2
        .params 3
        GLOBAL_SET r2, "seen"
        RETURN     r0, 1, 0
    .end
.end
)");
    // Reading "abc" calls idx, which joins the key and "!". Assigning "x" calls newidx, which only
    // puts 7 in the global "seen" and stores nothing in the table, so reading "x" goes to idx
    // again and gives "x!". The key "y" is in the table from before the metatable was set, so both
    // its assignment and its read bypass the functions and give 2.
    EXPECT_EQ(r.values, (std::vector<Value>{S("abc!"), S("x!"), N(2), N(7)})) << r;
}

TEST_F(Interp, NegatingNilGivesMinusZero) {
    const Result r = e.run(".function main\nNEG r0, r1\nRETURN r0, 2, 0\n.end");
    // An ASSERT rather than an EXPECT, because the lines below index the first value and must not
    // run on an empty list.
    ASSERT_EQ(r.values.size(), 1u);
    EXPECT_EQ(r.values[0], N(0));
    // Minus zero compares equal to zero, so the check above cannot tell them apart; only the sign
    // bit can. Computing 0 - 0 in place of a true negation would give plus zero and fail here.
    EXPECT_TRUE(std::signbit(r.values[0].n));
}

TEST_F(Interp, ErrorsRecordTheirLine) {
    const Result r = e.run(R"(
.function main
    .line 1
    LOADNUM r0, 1, 0
    .line 7
    DIV     r0, r0, 0
    RETURN  r0, 1, 0
.end
)");
    EXPECT_EQ(r.code, ERR_ZERODIVISION);
    EXPECT_EQ(r.line, 7);
}

TEST_F(Interp, LessFollowsTheLocaleWhileLessEqualFollowsTheBytes) {
    // Copied into a string because a later setlocale call may overwrite the text that the returned
    // pointer refers to.
    const std::string old = setlocale(LC_COLLATE, nullptr);
    // The locale's name is spelt differently between systems, so the second form is tried when the
    // first fails. A failed setlocale changes nothing, so skipping here needs no restore.
    if (!setlocale(LC_COLLATE, "en_US.UTF-8") && !setlocale(LC_COLLATE, "en_US.utf8"))
        GTEST_SKIP() << "no en_US locale";
    const Result r = e.run(R"(
.function main
    .regs 2
    LOADNUM r0, 0, 0
    TESTLT  0, "a", "B"
    JUMP    x
    ADD     r0, r0, 1       ; "a" < "B" by collation
x:
    TESTLE  1, "a", "B"
    JUMP    y
    ADD     r0, r0, 2       ; not "a" <= "B" by bytes
y:
    RETURN  r0, 2, 0
.end
)");
    // The locale belongs to the whole process, so it is put back before the result is judged and
    // later tests do not inherit this one.
    setlocale(LC_COLLATE, old.c_str());
    // The 3 is 1 + 2, which needs both additions. By collation "a" comes before "B", so TESTLT is
    // true, its JUMP is skipped and 1 is added. By bytes 0x61 is greater than 0x42, so TESTLE is
    // false, its JUMP is skipped as well and 2 is added.
    EXPECT_EQ(r.values, std::vector<Value>{N(3)}) << r;
}

// --- hooks and the end flag ---

int hook_calls;
// Hooks are plain functions without a context argument of their own, so they report through
// globals. Tests clear what they read before they install a hook, or counts from an earlier test
// would add up.
std::vector<int> hook_lines;
// Serves both the count and the line tests: each call is counted, but a line is recorded only for
// line events.
void count_hook(qmVmState *, qmDebugInfo *ar, int *) {
    hook_calls++;
    if (ar->event == VM_HOOK_LINE) hook_lines.push_back(ar->current_line);
}
// Raises the flag on its third call exactly, so some instructions have already run by then and
// kLoop is still in its first line's loads.
void stop_hook(qmVmState *, qmDebugInfo *, int *) {
    if (++hook_calls == 3) script_end_flag = true;
}

const char *const kLoop = R"(
.function main
    .line 1
    LOADNUM r0, 0, 0
    LOADNUM r1, 3, 0
    LOADNUM r2, 1, 0
    LOADNUM r3, 0, 0
    .line 2
loop:
    ADD     r3, r3, r0
    FORSTEP r0, loop
    .line 3
    RETURN  r3, 2, 0
.end
)";

TEST_F(Interp, CountHookEveryNInstructions) {
    hook_calls = 0;
    vm_set_hook(e.state(), count_hook, VM_MASK_COUNT, 2);
    // 4 loads, 4 x (ADD, FORSTEP), RETURN: 13 instructions
    EXPECT_EQ(e.run(kLoop).values, std::vector<Value>{N(6)});
    // Thirteen instructions at one call for every two make six calls; the last instruction starts
    // a pair that is never completed. Changing kLoop changes this number.
    EXPECT_EQ(hook_calls, 6);
}

TEST_F(Interp, LineHookOnNewLinesAndBackwardJumps) {
    hook_calls = 0;
    hook_lines.clear();
    vm_set_hook(e.state(), count_hook, VM_MASK_LINE, 0);
    EXPECT_EQ(e.run(kLoop).values, std::vector<Value>{N(6)});
    // the first instruction only starts tracing; then line 2 once per pass, line 3 at the end
    EXPECT_EQ(hook_lines, (std::vector<int>{2, 2, 2, 2, 3}));
}

TEST_F(Interp, HookThatSetsTheEndFlagAborts) {
    hook_calls = 0;
    // A count of 1 calls the hook for each instruction, so the flag goes up early in the run, long
    // before the RETURN.
    vm_set_hook(e.state(), stop_hook, VM_MASK_COUNT, 1);
    // A flag set from a hook ends the run with an error code, unlike a flag set by a command,
    // which the last test expects to end without one.
    EXPECT_EQ(e.run(kLoop).code, ERR_USERABORT);
}

// Returns normally with no results, so what stops the program is the flag itself and not an error
// from the command.
int end_cmd(qmVmState *) {
    script_end_flag = true;
    return 0;
}

TEST_F(Interp, EndFlagStopsEveryInvocationAndLeavesTheStateUsable) {
    e.add_command("stop", end_cmd);
    // The flag goes up three functions deep, with main and inner both waiting on a call. The
    // deepest function captures r0 of inner, so that register has an open upvalue at the moment of
    // stopping. Each function has a RETURN with a value after its call, which would show up if any
    // of them carried on.
    const char *script = R"(
.function main
    MAKECLOSURE r0, inner
    CALL        r0, 1, 2
    LOADNUM     r0, 5, 0
    RETURN      r0, 2, 0
    .function inner
        .linedefined 1
        LOADNUM     r0, 1, 0
        MAKECLOSURE r1, deeper, r0
        CALL        r1, 1, 1
        RETURN      r0, 2, 0
        .function deeper
            .linedefined 2
            .upvalue v
            GLOBAL_GET r0, "stop"
            CALL       r0, 1, 1
            LOADNUM    r0, 9, 0
            RETURN     r0, 2, 0
        .end
    .end
.end
)";
    const Result r = e.run(script);
    // Ending this way counts as success with an empty result list; the 5, the 1 and the 9 that the
    // functions would have returned must not appear.
    EXPECT_TRUE(r.ok()) << r;
    EXPECT_TRUE(r.values.empty()) << r;
    // The current frame must be back at the base of the frame array, which shows that the frames
    // of the abandoned calls were unwound.
    EXPECT_EQ(e.state()->frame, e.state()->frames);
    // The register captured from inner must have been closed too, or the list would still refer to
    // a stack slot that later calls use again.
    EXPECT_EQ(e.state()->open_upvalues, nullptr);
    // The flag outlives the run, so it has to be lowered before the engine is used again. Running
    // the same script once more checks that a stop can be repeated on one state.
    script_end_flag = false;
    EXPECT_EQ(e.run(script).values.size(), 0u);
    script_end_flag = false;
    // With the flag lowered, an ordinary program on the same state returns its value, so nothing
    // left from the two stopped runs gets in its way.
    EXPECT_EQ(e.run(".function main\nLOADNUM r0, 4, 0\nRETURN r0, 2, 0\n.end").values,
              std::vector<Value>{N(4)});
}

} // namespace
