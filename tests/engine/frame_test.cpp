// Frames of script functions: a register read before it is written is nil whichever way the function
// is called and whatever an earlier call left in the stack, no collection keeps alive a value an earlier
// call left in or above a frame nor ever marks one whose object it freed, and working out a frame at load
// takes no memory per instruction.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coroutine_commands.h"
#include "engine/api.h"
#include "engine/state.h"
#include "engine/vm.h"
#include "harness/harness.h"
#include "qmasm/qmasm.h"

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

// tolabel(): continue at instruction 5 of the main function, and after its Gosub return behind the call
int to_label_cmd(qmVmState *) {
    vm_jump_distance = 5 - vm_call_position;
    return -1;
}

// A subroutine may end right after a call that keeps all its results (Gosub), or be entered by a command
// of such a call (label jump); the code that follows writes registers above those results, and a
// collection there keeps them. The call's own consumer, back from the label, gets what the call gave:
// nothing.
TEST_F(FrameCollection, RegistersWrittenAfterASubroutineOfAnOpenCallSurviveACollection) {
    e.add_command("tolabel", to_label_cmd);
    const struct {
        const char *what, *program;
        std::vector<Value> results;
    } cases[] = {
        {"Gosub return after the call",
         ".function main\n.regs 40\nJUMP sub, gosub\nLOADNUM r25, 7, 0\nTABLE_NEW r26, 0, 0\n"
         "GLOBAL_SET r25, \"kept\"\nRETURN r0, 1, 0\n"
         "sub:\nGLOBAL_GET r20, \"two\"\nGLOBAL_GET r30, \"arm\"\nCALL r30, 1, 1\nCALL r20, 1, 0\n"
         "RETURN r0, 0, 1\n.end\n",
         {}},
        {"label jump from the call",
         ".function main\n.regs 40\nGLOBAL_GET r30, \"arm\"\nCALL r30, 1, 1\nGLOBAL_GET r20, \"tolabel\"\n"
         "CALL r20, 1, 0\nRETURN r20, 0, 0\nLOADNUM r25, 7, 0\nTABLE_NEW r26, 0, 0\n"
         "GLOBAL_SET r25, \"kept\"\nRETURN r0, 0, 1\n.end\n",
         {}},
    };
    for (const auto &c : cases) {
        e.set_global("kept", NIL);
        const Result r = e.run(c.program);
        ASSERT_TRUE(r.ok()) << c.what << ": " << r;
        EXPECT_EQ(r.values, c.results) << c.what << ": " << r;
        EXPECT_EQ(e.global("kept"), N(7)) << c.what;
    }
}

// --- what an earlier call left in the slots a new frame covers ---

// What each look() saw after its collection: whether weak[1] still held leave's table, and the
// kilobytes the engine had in use (the table holds a string of 256 KB).
struct Look {
    bool kept;
    unsigned kb;
};
std::vector<Look> looks;

int collect_and_look_cmd(qmVmState *L) {
    vm_gc_collect(L);
    vm_push_string(L, "weak");
    vm_direct_get(L, VM_GLOBALS_INDEX);
    vm_direct_get_index(L, -1, 1);
    looks.push_back({vm_type(L, -1) != QM_TNIL, vm_gc_count_kb(L)});
    vm_set_gc_threshold(L, 4000000); // no collection but the next look()'s (unless the build stresses)
    return 0;
}
int big_string_cmd(qmVmState *L) {
    const std::string s(256 << 10, 'x');
    vm_push_bytes(L, s.data(), s.size());
    return 1;
}
int frame_pcall_cmd(qmVmState *L) {
    vm_push_number(L, vm_protected_call(L, vm_get_top(L) - 1, 0, 0));
    return 1;
}

struct StaleSlots : FrameCollection {
    void SetUp() override {
        FrameCollection::SetUp();
        looks.clear();
        e.add_command("look", collect_and_look_cmd);
        e.add_command("big", big_string_cmd);
        e.add_command("pcall", frame_pcall_cmd);
        e.add_command("create", coroutine_commands::create_cmd);
        e.add_command("resume", coroutine_commands::resume_cmd);
        e.add_command("yield", coroutine_commands::yield_cmd);
        vm_set_gc_threshold(e.state(), 4000000); // only look() collects
    }
};

// leave(): a new table holding a big string, in its register 30 and weakly in weak[1], left behind when
// it returns; leavefail() raises after the same.
std::string leaving_function(const char *name, bool fail) {
    return std::string(".function ") + name +
           "\n.linedefined 1\n.regs 40\nTABLE_NEW r30, 0, 0\nGLOBAL_GET r31, \"big\"\n"
           "CALL r31, 1, 2\nINDEX_SET r30, 0, r31\nGLOBAL_GET r0, \"weak\"\nINDEX_SET r0, 1, r30\n" +
           (fail ? "LOADNUM r1, 1, 0\nDIV r1, r1, 0\n" : "") + "RETURN r0, 1, 0\n.end\n";
}

struct StaleCase {
    const char *what;
    const char *body; // the probe's code: it takes one parameter (5) and writes r30 somewhere
    std::vector<bool> kept;
};

// The probe declares 40 registers and runs where leave ran, so its register 30 lies on leave's. Each
// look() collects while the probe runs, called from register 35 so that register 30 is the probe's
// still (a call owns the registers from its function slot upwards).
const StaleCase kStale[] = {
    {"written only after a collection",
     "GLOBAL_GET r35, \"look\"\nCALL r35, 1, 1\nLOADNUM r30, 0, 0\nRETURN r0, 1, 0",
     {false}},
    {"written on the branch not taken",
     "TESTLT 0, r0, 3\nJUMP skip\nLOADNUM r30, 1, 0\nskip:\nGLOBAL_GET r35, \"look\"\nCALL r35, 1, 1\n"
     "LOADNUM r30, 2, 0\nRETURN r0, 1, 0",
     {false}},
    {"written late in a loop body",
     "LOADNUM r1, 0, 0\ntop:\nGLOBAL_GET r35, \"look\"\nCALL r35, 1, 1\nLOADNUM r30, 9, 0\nADD r1, r1, 1\n"
     "TESTLT 1, r1, 2\nJUMP top\nRETURN r0, 1, 0",
     {false, false}},
    {"a table of its own in the same register",
     "TABLE_NEW r30, 0, 0\nGLOBAL_GET r31, \"big\"\nCALL r31, 1, 2\nINDEX_SET r30, 0, r31\n"
     "GLOBAL_GET r31, \"weak\"\nINDEX_SET r31, 1, r30\nGLOBAL_GET r35, \"look\"\nCALL r35, 1, 1\n"
     "RETURN r0, 1, 0",
     {true}},
};

std::string probe_function(const StaleCase &c) {
    return std::string(".function probe\n.linedefined 2\n.params 1\n.regs 40\n") + c.body + "\n.end\n";
}

// How the probe comes to lie where leave lay.
enum class Stale { Called, TailCalled, AfterCaughtError, InCoroutine };

std::string stale_main(const StaleCase &c, Stale way) {
    const std::string fns = leaving_function("leave", false) + probe_function(c);
    switch (way) {
    case Stale::Called:
    case Stale::TailCalled:
        return ".function main\nMAKECLOSURE r0, leave\nCALL r0, 1, 1\nMAKECLOSURE r0, probe\n"
               "LOADNUM r1, 5, 0\n" +
               std::string(way == Stale::Called ? "CALL r0, 2, 1\nRETURN r0, 1, 0\n"
                                                : "CALL_TAIL r0, 2, 0\nRETURN r0, 0, 0\n") +
               fns + ".end\n";
    case Stale::AfterCaughtError: // both run from the slot above the protecting command's
        return ".function main\nGLOBAL_GET r0, \"pcall\"\nMAKECLOSURE r1, leavefail\nCALL r0, 2, 1\n"
               "GLOBAL_GET r0, \"pcall\"\nMAKECLOSURE r1, probe\nLOADNUM r2, 5, 0\nCALL r0, 3, 1\n"
               "RETURN r0, 1, 0\n" +
               leaving_function("leavefail", true) + probe_function(c) + ".end\n";
    case Stale::InCoroutine: // leave, a yield, the probe: all inside the coroutine's own stack
        return ".function main\nGLOBAL_GET r0, \"create\"\nMAKECLOSURE r1, body\nCALL r0, 2, 2\n"
               "GLOBAL_GET r1, \"resume\"\nCOPY r2, r0\nCALL r1, 2, 1\nGLOBAL_GET r1, \"resume\"\n"
               "COPY r2, r0\nCALL r1, 2, 2\nRETURN r1, 2, 0\n"
               ".function body\n.linedefined 1\nMAKECLOSURE r0, leave\nCALL r0, 1, 1\n"
               "GLOBAL_GET r0, \"yield\"\nCALL r0, 1, 1\nMAKECLOSURE r0, probe\nLOADNUM r1, 5, 0\n"
               "CALL r0, 2, 1\nRETURN r0, 1, 0\n" +
               fns + ".end\n.end\n";
    }
    return {};
}

TEST_F(StaleSlots, CollectionSeesNoValueTheFunctionHasNotWritten) {
    for (const StaleCase &c : kStale)
        for (Stale way : {Stale::Called, Stale::TailCalled, Stale::AfterCaughtError, Stale::InCoroutine}) {
            looks.clear();
            const Result r = e.run(stale_main(c, way));
            const std::string where = std::string(c.what) + " (way " + std::to_string(int(way)) + ")";
            ASSERT_TRUE(r.ok()) << where << " " << r;
            ASSERT_EQ(looks.size(), c.kept.size()) << where;
            for (size_t k = 0; k < looks.size(); k++) {
                EXPECT_EQ(looks[k].kept, c.kept[k]) << where << ", look " << k;
                // the string goes with the table
                EXPECT_EQ(looks[k].kb >= 256, c.kept[k])
                    << where << ", look " << k << ": " << looks[k].kb << " KB";
            }
            // leave's table is gone once the probe has returned, whatever it saw
            e.run(".function main\nGLOBAL_GET r0, \"look\"\nCALL r0, 1, 1\nRETURN r0, 1, 0\n.end\n");
            EXPECT_FALSE(looks.back().kept) << where;
        }
}

// --- what working out a frame costs at load ---

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void *, size_t),
                                                         void (*)(const volatile void *));
size_t plan_allocated = 0;
bool plan_counting = false;
void count_malloc(const volatile void *, size_t n) {
    if (plan_counting) plan_allocated += n;
}
void ignore_free(const volatile void *) {}
#endif

// A nested function a statement per line, with calls (some passing on all the results of another),
// branches and a loop around it all, as a compiler writes a long function.
std::string long_function_text(int statements) {
    std::string t = ".function main\nMAKECLOSURE r0, long\nRETURN r0, 2, 0\n"
                    ".function long\n.linedefined 1\n.params 1\n.regs 40\nLOADNUM r5, 0, 0\ntop:\n";
    for (int k = 0; k < statements; k++) {
        const std::string n = std::to_string(k), r = "r" + std::to_string(6 + k % 30);
        t += ".line " + std::to_string(k + 2) + "\nGLOBAL_GET r1, \"f\"\nLOADNUM r2, " +
             std::to_string(k % 500) + ", 0\n" +
             (k % 4 ? "CALL r1, 2, 2\n" : "GLOBAL_GET r3, \"g\"\nCALL r3, 1, 0\nCALL r1, 0, 2\n") +
             "TESTLT 0, r1, r0\nJUMP s" + n + "\nADD " + r + ", r1, r2\ns" + n + ":\n";
    }
    return t + "ADD r5, r5, 1\nTESTLT 1, r5, r0\nJUMP top\nRETURN r5, 2, 0\n.end\n.end\n";
}

TEST(FramePlan, PlanningALongFunctionTakesNoMemoryPerInstruction) {
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "counts allocations through the sanitizer's hooks";
#else
    static const bool hooked = __sanitizer_install_malloc_and_free_hooks(count_malloc, ignore_free) != 0;
    ASSERT_TRUE(hooked);
    std::string err;
    const std::string chunk = qmasm::assemble(long_function_text(3000), &err);
    ASSERT_FALSE(chunk.empty()) << err;
    Engine e;
    qmVmState *L = e.state();
    ASSERT_EQ(qmasm::load(L, chunk), 0);
    qmPrototype *p = val_closure(L->top - 1)->proto->protos[0];
    ASSERT_GT(p->n_code, 18000);
    const uint8_t frame = p->frame_size;
    plan_allocated = 0;
    plan_counting = true;
    vm_plan_frame(p);
    plan_counting = false;
    EXPECT_EQ(p->frame_size, frame);
    EXPECT_EQ(p->frame_size, 36); // r0 .. r35
    // the function's own code and lines take 8 bytes an instruction: its plan, far less than one
    EXPECT_LT(plan_allocated, size_t(p->n_code)) << plan_allocated << " bytes for " << p->n_code;
#endif
}

} // namespace
