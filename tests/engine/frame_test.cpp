// Frames of script functions: a register read before it is written is nil whichever way the function
// is called and whatever an earlier call left in the stack, and the collector neither keeps a value
// left above a frame alive nor ever marks one whose object it freed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/api.h"
#include "engine/state.h"
#include "engine/vm.h"
#include "harness/harness.h"

using namespace qmh;

namespace {

constexpr int kRegs = 40; // a frame declared as generously as a compiler may

// dirty(): fills every one of its 40 registers with a number or a table, the garbage later frames find.
std::string dirty_function() {
    std::string s = ".function dirty\n.linedefined 1\n.regs 40\n";
    for (int r = 0; r < kRegs; r++)
        s += r % 3 == 0 ? "TABLE_NEW r" + std::to_string(r) + ", 0, 0\n"
                        : "LOADNUM r" + std::to_string(r) + ", " + std::to_string(100 + r) + ", 0\n";
    return s + "RETURN r0, 1, 0\n.end\n";
}

int echo_args_cmd(qmVmState *L) {
    return vm_get_top(L); // its arguments, as they came
}
int give_two_cmd(qmVmState *L) {
    vm_push_number(L, 1);
    vm_push_number(L, 2);
    return 2;
}

struct Frames : ::testing::Test {
    Engine e;
    void SetUp() override {
        e.add_command("args", echo_args_cmd);
        e.add_command("two", give_two_cmd);
    }
};

struct ProbeCase {
    const char *what;
    const char *header; // .params / .vararg of the probe
    const char *body;   // one instruction or label a line
    std::vector<Value> args;
    std::vector<Value> expected;
    const char *nested = ""; // functions nested in the probe
};

const char *const kGetUpvalue =
    ".function get\n.linedefined 2\n.upvalue v\nUPVALUE_GET r0, 0\nRETURN r0, 2, 0\n.end\n";

// The probe declares 40 registers and is called where dirty ran, so its frame covers dirty's values.
const ProbeCase kProbes[] = {
    {"read on every path", ".params 1", "COPY r5, r30\nRETURN r5, 3, 0", {N(1)}, {NIL, NIL}},
    {"missing parameters", ".params 3", "RETURN r0, 4, 0", {N(1)}, {N(1), NIL, NIL}},
    {"extra arguments are not registers", ".params 1", "RETURN r0, 3, 0", {N(1), N(2)}, {N(1), NIL}},
    {"written on one branch only",
     ".params 1",
     "TESTLT 0, r0, 3\nJUMP skip\nLOADNUM r10, 1, 0\nskip:\nRETURN r10, 2, 0",
     {N(5)},
     {NIL}},
    {"the branch that writes",
     ".params 1",
     "TESTLT 0, r0, 3\nJUMP skip\nLOADNUM r10, 1, 0\nskip:\nRETURN r10, 2, 0",
     {N(1)},
     {N(1)}},
    {"written late in a loop body: nil on the first pass",
     ".params 1",
     "LOADNUM r1, 0, 0\n"
     "top:\nTESTEQ 0, r1, 0\nJUMP later\nCOPY r5, r12\n"
     "later:\nLOADNUM r12, 9, 0\nADD r1, r1, 1\nTESTLT 1, r1, 3\nJUMP top\n"
     "COPY r6, r1\nRETURN r5, 3, 0",
     {N(0)},
     {NIL, N(3)}},
    {"set only by a TEST that jumped",
     ".params 1",
     "TEST r7, r0, 1\nJUMP done\ndone:\nRETURN r7, 2, 0",
     {NIL},
     {NIL}},
    {"vararg registers above the table",
     ".params 1\n.vararg",
     "INDEX_GET r3, r1, \"n\"\nRETURN r2, 4, 0",
     {N(1), N(2), N(3)},
     {NIL, N(2), NIL}},
    {"between an open call and its consumer",
     ".params 1",
     "GLOBAL_GET r2, \"args\"\nGLOBAL_GET r4, \"two\"\nCALL r4, 1, 0\nCALL r2, 0, 0\nRETURN r2, 0, 0",
     {N(1)},
     {NIL, N(1), N(2)}},
    {"an open return reached by a jump returns up to the declared top",
     ".params 1",
     "LOADNUM r37, 4, 0\nJUMP ret\nret:\nRETURN r36, 0, 0",
     {N(1)},
     {NIL, N(4), NIL, NIL}},
    {"a captured register",
     ".params 1",
     "MAKECLOSURE r1, get, r20\nCALL r1, 1, 2\nRETURN r1, 2, 0",
     {N(1)},
     {NIL},
     kGetUpvalue},
    {"Gosub returns",
     ".params 1",
     "JUMP sub, gosub\nCOPY r14, r13\nLOADNUM r10, 7, 0\nJUMP sub, gosub\nRETURN r11, 5, 0\n"
     "sub:\nCOPY r12, r11\nCOPY r11, r10\nRETURN r0, 1, 1",
     {N(1)},
     {N(7), NIL, NIL, NIL}},
};

// How the probe is reached: the interpreter's own call, a tail call, or a native call.
enum class Way { Interpreted, Tail, Native };

// main(a, b, c) runs dirty() and then, from the same slot, probe(a, ...) (or only defines it).
std::string main_text(const ProbeCase &c, Way way) {
    const std::string nargs = std::to_string(c.args.size() + 1);
    // the arguments wait in globals: registers above a call's function slot belong to the callee
    std::string t =
        ".function main\n.params 3\nGLOBAL_SET r0, \"a1\"\nGLOBAL_SET r1, \"a2\"\n"
        "GLOBAL_SET r2, \"a3\"\nMAKECLOSURE r0, dirty\nCALL r0, 1, 1\nMAKECLOSURE r0, probe\n"
        "GLOBAL_SET r0, \"probe\"\nGLOBAL_GET r1, \"a1\"\nGLOBAL_GET r2, \"a2\"\nGLOBAL_GET r3, \"a3\"\n";
    if (way == Way::Interpreted) t += "CALL r0, " + nargs + ", 0\nRETURN r0, 0, 0\n";
    if (way == Way::Tail) t += "CALL_TAIL r0, " + nargs + ", 0\nRETURN r0, 0, 0\n";
    if (way == Way::Native) t += "RETURN r0, 1, 0\n";
    t += dirty_function();
    t += std::string(".function probe\n.linedefined 1\n.regs 40\n") + c.header + "\n" + c.body + "\n" +
         c.nested + ".end\n";
    return t + ".end\n";
}

Result run_probe(Engine &e, const ProbeCase &c, Way way) {
    std::vector<Value> a = c.args;
    a.resize(3);
    const Result r = e.run(main_text(c, way), {a[0], a[1], a[2]});
    if (way != Way::Native || !r.ok()) return r;
    // the harness calls the probe a slot below where main called dirty: its frame covers dirty's values
    const Result d = e.run(".function main\nMAKECLOSURE r0, dirty\nCALL r0, 1, 1\nRETURN r0, 1, 0\n" +
                           dirty_function() + ".end\n");
    if (!d.ok()) return d;
    switch (c.args.size()) {
    case 1: return e.call("probe", {c.args[0]});
    case 2: return e.call("probe", {c.args[0], c.args[1]});
    default: return e.call("probe", {c.args[0], c.args[1], c.args[2]});
    }
}

TEST_F(Frames, RegistersReadBeforeWrittenAreNil) {
    for (const ProbeCase &c : kProbes)
        for (Way way : {Way::Interpreted, Way::Tail, Way::Native}) {
            const Result r = run_probe(e, c, way);
            EXPECT_EQ(r.values, c.expected) << c.what << " (way " << int(way) << ") " << r;
        }
}

// --- the collector and the values left in the stack ---

int collect_now_cmd(qmVmState *L) {
    vm_gc_collect(L);
    return 0;
}
// held(): whether weak[1] still holds its table
int held_cmd(qmVmState *L) {
    vm_push_string(L, "weak");
    vm_direct_get(L, VM_GLOBALS_INDEX);
    vm_direct_get_index(L, -1, 1);
    vm_push_boolean(L, vm_type(L, -1) != QM_TNIL);
    return 1;
}
int arm_collection_cmd(qmVmState *L) {
    L->shared->gc_threshold = 0; // the next allocation collects
    return 0;
}

struct FrameCollection : Frames {
    void SetUp() override {
        Frames::SetUp();
        e.add_command("collect", collect_now_cmd);
        e.add_command("arm", arm_collection_cmd);
        e.add_command("held", held_cmd);
        // weak: a table whose values do not keep their objects alive
        qmVmState *L = e.state();
        ASSERT_EQ(protect(L,
                          [&] {
                              vm_push_string(L, "weak");
                              vm_new_table(L);
                              vm_new_table(L);
                              vm_push_string(L, "__mode");
                              vm_push_string(L, "v");
                              vm_direct_set(L, -3);
                              vm_set_metatable(L, -2);
                              vm_direct_set(L, VM_GLOBALS_INDEX);
                          }),
                  0);
    }
};

// leave() returns with a new table in its register 30, held otherwise only by weak[1].
std::string leave_function() {
    return ".function leave\n.linedefined 1\n.regs 40\nTABLE_NEW r30, 0, 0\nGLOBAL_GET r0, \"weak\"\n"
           "INDEX_SET r0, 1, r30\nRETURN r0, 1, 0\n.end\n";
}

TEST_F(FrameCollection, StaleValueAboveAFrameIsNotKeptAlive) {
    // the probe's frame is declared over leave's register 30; a collection while it runs (its frame on
    // top of the stack) does not see the table there, since the probe's code never touches it
    const Result r =
        e.run(".function main\nMAKECLOSURE r0, leave\nCALL r0, 1, 1\nMAKECLOSURE r0, probe\n"
              "CALL r0, 1, 3\nRETURN r0, 3, 0\n" +
              leave_function() +
              ".function probe\n.linedefined 2\n.regs 40\nGLOBAL_GET r2, \"held\"\nCALL r2, 1, 2\n"
              "GLOBAL_GET r0, \"arm\"\nCALL r0, 1, 1\nTABLE_NEW r1, 0, 0\n"
              "GLOBAL_GET r3, \"held\"\nCALL r3, 1, 2\nRETURN r2, 3, 0\n.end\n.end\n");
    ASSERT_EQ(r.values.size(), 2u) << r;
    EXPECT_EQ(r.values[1], B(false)) << r;
#ifndef QM_GC_STRESS // there the table goes at the first allocation after leave returns
    EXPECT_EQ(r.values[0], B(true)) << "held until the probe collected";
#endif
}

TEST_F(FrameCollection, FreedValueAboveEveryFrameIsNeverMarkedLater) {
    // leave's table is collected while its slot lies above every frame; the probe's frame then covers
    // the slot (the probe touches register 39) without writing it, and a collection runs with the
    // probe's whole frame below the top: the slot must hold nothing by then
    const Result r =
        e.run(".function main\nMAKECLOSURE r0, leave\nCALL r0, 1, 1\nGLOBAL_GET r0, \"collect\"\n"
              "CALL r0, 1, 1\nMAKECLOSURE r0, probe\nCALL r0, 1, 2\nRETURN r0, 2, 0\n" +
              leave_function() +
              ".function probe\n.linedefined 2\n.regs 40\nGLOBAL_GET r0, \"arm\"\n"
              "CALL r0, 1, 1\nTABLE_NEW r1, 0, 0\nLOADNUM r39, 5, 0\nRETURN r39, 2, 0\n.end\n.end\n");
    EXPECT_EQ(r.values, std::vector<Value>{N(5)}) << r;
}

} // namespace
