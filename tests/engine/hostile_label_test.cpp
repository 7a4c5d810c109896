// Labels come from the applet file: a label may send a command's jump to any instruction of the main
// function, not only to the start of a statement. Every instruction of a main function that holds each
// kind of flow the verifier and the frame plan reason about is taken as the target in turn.
#include <gtest/gtest.h>

#include <string>

#include "engine/api.h"
#include "engine/aux.h"
#include "engine/debug.h"
#include "engine/errcodes.h"
#include "engine/vm.h"
#include "harness/harness.h"

using namespace qmh;

namespace {

int hostile_kind = 0; // -1 or -2: the jump golabel() asks for on its first call of a run
bool hostile_jumped = false;

// golabel(): continues at the label "target" of the registry's table, as the event library's label
// handlers do, once per run.
int hostile_golabel_cmd(qmVmState *L) {
    if (hostile_jumped) return 0;
    hostile_jumped = true;
    vm_jump_distance = label_find(L, "target") - vm_call_position;
    return hostile_kind;
}

// many(): three results, after a full collection, which finds any register the frame left undefined
// that still points at a freed object.
int hostile_many_cmd(qmVmState *L) {
    vm_gc_collect(L);
    for (int i = 1; i <= 3; i++)
        vm_push_number(L, i);
    return 3;
}

int hostile_none_cmd(qmVmState *) {
    return 0;
}

// Ends a run that goes on past a million instructions (none of these runs should).
constexpr int kHostileBudget = 1000000;
constexpr int kHostileOverBudget = 1671;
void hostile_budget_hook(qmVmState *, qmDebugInfo *, int *error) {
    *error = kHostileOverBudget;
}

// A closure with its captures, open calls with each kind of consumer, a test with its jump, a numeric
// and a generic loop, a Gosub and its return.
const char *const kHostileMain = R"(
.function main
    .regs 24
    GLOBAL_GET  r0, "golabel"
    CALL        r0, 1, 1            ; the jump
    LOADNUM     r1, 1, 0
    LOADNUM     r5, 5, 0
    MAKECLOSURE r2, f, r1, r5       ; two capture pseudo-instructions follow
    GLOBAL_GET  r3, "many"
    CALL        r3, 1, 0
    CALL        r2, 0, 2            ; consumes the open call
    TABLE_NEW   r4, 0, 0
    GLOBAL_GET  r5, "many"
    CALL        r5, 1, 0
    LISTSETOPEN r4, 0
    TEST        r7, r1, 1
    JUMP        skip
    LOADNUM     r7, 2, 0
skip:
    LOADNUM     r8, 1, 0            ; index (a loop entered without it stops at once)
    LOADNUM     r10, 1, 0           ; step
    LOADNUM     r9, 3, 0            ; limit
loop:
    ADD         r11, r11, 1
    FORSTEP     r8, loop
    GLOBAL_GET  r12, "none"
    ITERPREP    r12, check
body:
    ADD         r16, r16, 1
check:
    ITERSTEP    r12, 0
    JUMP        body
    JUMP        sub, gosub
    JOIN        r18, r1, r2
    GLOBAL_GET  r19, "many"
    CALL        r19, 1, 0
    RETURN      r19, 0, 0
sub:
    LOADNUM     r20, 7, 0
    RETURN      r0, 0, 1
    .function f
        .linedefined 3
        .upvalue a
        .upvalue b
        UPVALUE_GET r0, 1
        RETURN      r0, 1, 0
    .end
.end
)";
constexpr int kHostileCodeSize = 34;

TEST(HostileLabel, EveryInstructionOfTheMainFunctionAsTheTarget) {
    for (int kind : {-1, -2}) {
        for (int target = -1; target <= kHostileCodeSize; target++) {
            SCOPED_TRACE(testing::Message() << "kind " << kind << ", target " << target);
            Engine e;
            e.add_command("golabel", hostile_golabel_cmd);
            e.add_command("many", hostile_many_cmd);
            e.add_command("none", hostile_none_cmd);
            qmVmState *L = e.state();
            vm_push_string(L, "labels");
            vm_new_table(L);
            vm_push_string(L, "target");
            vm_push_number(L, target);
            vm_direct_set(L, -3);
            vm_direct_set(L, VM_REGISTRY_INDEX);
            vm_set_hook(L, hostile_budget_hook, VM_MASK_COUNT, kHostileBudget);
            hostile_kind = kind;
            hostile_jumped = false;
            const Result r = e.run(kHostileMain);
            EXPECT_NE(r.code, kHostileOverBudget) << r;
            EXPECT_TRUE(hostile_jumped);
            // outside the code: refused; inside it: the run ends, with its results or an error code
            if (target < 0 || target >= kHostileCodeSize) {
                EXPECT_EQ(r.code, ERR_INTERNAL) << r;
            } else if (target == 2) {
                EXPECT_EQ(r.values, (std::vector<Value>{N(1), N(2), N(3)})) << r;
            } else {
                EXPECT_TRUE(r.ok() || r.code >= 1000) << r;
            }
        }
    }
}

} // namespace
