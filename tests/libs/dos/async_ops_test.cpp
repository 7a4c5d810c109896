// The operation core on its own, with a counting step: synchronous runs with the event pump between
// steps and a quit that ends them with 1003 after undoing the step in progress, handles driven by
// ContinueAsyncOperation and cancelled, step errors that leave the operation listed, and callbacks
// called as script functions.
#include <gtest/gtest.h>

#include "engine/api.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "engine/vm.h"
#include "harness/harness.h"
#include "libs/dos/async_ops.h"
#include "libs/dos/dos_commands.h"
#include "os/qmos.h"
#include "os/qmos_timer.h"
#include "runtime/command.h"
#include "runtime/errors.h"
#include "runtime/objects.h"

namespace {

using qmh::B;
using qmh::N;
using qmh::Result;

struct Counter {
    int steps = 0;
    int until = 3;        // done after this many steps
    int fail_at = 0;        // step number that returns 1009
    bool fail_ends = false; // and sets the done flag with it: the operation's end
    int *freed = nullptr;   // counts free calls
};
int g_freed = 0;
int g_steps = 0; // steps run, of every operation
int g_aborted = 0;
int g_pumps = 0;
int g_quit_after = -1;

int count_step(qmVmState *L, qmAsyncOp *op, int *done) {
    auto *c = static_cast<Counter *>(op->payload);
    c->steps++;
    g_steps++;
    if (c->steps == c->fail_at) {
        set_error_string(("step " + std::to_string(c->steps)).c_str());
        *done = c->fail_ends;
        return ERR_READ;
    }
    if (c->steps >= c->until) {
        *done = 1;
        vm_push_number(L, c->steps); // one result for ContinueAsyncOperation
        return 1;
    }
    return 0;
}
int count_step_quiet(qmVmState *L, qmAsyncOp *op, int *done) {
    const int r = count_step(L, op, done);
    if (r == 1) {
        vm_set_top(L, -2);
        return 0;
    }
    return r;
}
void count_free(qmVmState *, qmAsyncOp *op) {
    delete static_cast<Counter *>(op->payload);
    g_freed++;
}

// testop(async, until, fail_at, fail_ends): a counting operation.
int cmd_testop(qmVmState *L) {
    const int async = arg_opt_integer(L, 1, 0);
    auto *c = new Counter;
    c->until = arg_opt_integer(L, 2, 3);
    c->fail_at = arg_opt_integer(L, 3, 0);
    c->fail_ends = arg_opt_integer(L, 4, 0) != 0;
    qmAsyncOp *op = new_async_op(async ? count_step : count_step_quiet, count_free, c);
    op->abort = [](qmVmState *, qmAsyncOp *) { g_aborted++; };
    return run_async_op(L, op, async);
}

// testcb(function, userdata): calls it with action 7 and "x" = 1 through the callback helpers.
int cmd_testcb(qmVmState *L) {
    vm_push_copy(L, 1);
    const int fn = ref_create(L, VM_REGISTRY_INDEX);
    int ud = -1;
    if (vm_get_top(L) >= 2) {
        vm_push_copy(L, 2);
        ud = ref_create(L, VM_REGISTRY_INDEX);
    }
    async_callback_begin(L, fn, 7, ud);
    table_put_int(L, "x", 1);
    double result = 0;
    const int code = async_callback_finish(L, &result);
    ref_release(L, VM_REGISTRY_INDEX, fn);
    if (ud != -1) ref_release(L, VM_REGISTRY_INDEX, ud);
    if (code) return code;
    vm_push_number(L, result);
    return 1;
}

int counting_pump(qmVmState *, int flags, int, int *code) {
    EXPECT_EQ(flags, 2);
    g_pumps++;
    *code = 0;
    return g_quit_after >= 0 && g_pumps >= g_quit_after;
}

class AsyncOps : public ::testing::Test {
  protected:
    void SetUp() override {
        errors_reset();
        command_reset();
        errors_init();
        g_freed = g_aborted = g_pumps = g_steps = 0;
        g_quit_after = -1;
        qmos_event_hooks hooks{};
        hooks.pump_events = counting_pump;
        qmos_set_event_hooks(&hooks);
        int opened = -1;
        ASSERT_EQ(vm_run_protected(
                      e.state(), [](qmVmState *L, void *d) { *static_cast<int *>(d) = open_dos_library(L); },
                      &opened),
                  0);
        ASSERT_EQ(opened, 0);
        e.add_command("testop", cmd_testop);
        e.add_command("testcb", cmd_testcb);
    }
    void TearDown() override {
        dos_shutdown(e.state());
        qmos_set_event_hooks(nullptr);
        object_registry_reset();
        errors_reset();
        command_reset();
        script_end_flag = false;
    }
    Result run(const std::string &body) {
        script_end_flag = false;
        return e.run(".function main\n" + body + ".end\n");
    }
    qmh::Engine e;
};

TEST_F(AsyncOps, SynchronousRunPumpsBetweenStepsAndFreesTheNode) {
    const Result r = e.call("testop", {N(0), N(4)});
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_TRUE(r.values.empty());
    EXPECT_EQ(g_pumps, 4);
    EXPECT_EQ(g_freed, 1);
    EXPECT_EQ(async_op_list, nullptr);
}

TEST_F(AsyncOps, SynchronousStepErrorIsRaisedAndTheNodeFreed) {
    const Result r = e.call("testop", {N(0), N(9), N(2)});
    EXPECT_EQ(r.code, ERR_READ);
    EXPECT_EQ(g_freed, 1);
    EXPECT_EQ(async_op_list, nullptr);
}

// A quit before the last step undoes the piece in progress and answers 1003; one that comes on the pump
// after the last step finds nothing to undo and the operation answers as done.
TEST_F(AsyncOps, QuitRequestAbortsASynchronousRunUnlessItIsDone) {
    struct Case {
        int until, quit_after, code, aborted;
    };
    for (const Case c : {Case{100, 2, ERR_USERABORT, 1}, Case{3, 3, 0, 0}}) {
        SCOPED_TRACE(c.until);
        g_freed = g_aborted = g_pumps = 0;
        g_quit_after = c.quit_after;
        const Result r = e.call("testop", {N(0), N(c.until)});
        EXPECT_EQ(r.code, c.code) << r;
        EXPECT_EQ(g_pumps, c.quit_after);
        EXPECT_EQ(g_aborted, c.aborted);
        EXPECT_EQ(g_freed, 1);
        EXPECT_EQ(async_op_list, nullptr);
    }
}

TEST_F(AsyncOps, ContinueReturnsFalseThenTrueThenTheHandleIsGone) {
    const Result r = run("GLOBAL_GET r0, \"testop\"\nLOADCONST r1, 1\nLOADCONST r2, 3\nCALL r0, 3, 2\n"
                         "GLOBAL_SET r0, \"op\"\n"
                         "GLOBAL_GET r1, \"continueasyncoperation\"\nCOPY r2, r0\nCALL r1, 2, 2\n"
                         "GLOBAL_GET r2, \"continueasyncoperation\"\nCOPY r3, r0\nCALL r2, 2, 2\n"
                         "GLOBAL_GET r3, \"continueasyncoperation\"\nCOPY r4, r0\nCALL r3, 2, 3\n"
                         "RETURN r1, 5, 0\n");
    ASSERT_TRUE(r.ok()) << r;
    ASSERT_EQ(r.values.size(), 4u);
    EXPECT_EQ(r.values[0], B(false));
    EXPECT_EQ(r.values[1], B(false));
    EXPECT_EQ(r.values[2], B(true));
    EXPECT_EQ(r.values[3], N(3)); // the step's own result follows the flag
    EXPECT_EQ(g_freed, 1);
    const Result again = run("GLOBAL_GET r0, \"continueasyncoperation\"\nGLOBAL_GET r1, \"op\"\n"
                             "CALL r0, 2, 1\nRETURN r0, 1, 0\n");
    EXPECT_EQ(again.code, ERR_FINDARRAY);
}

TEST_F(AsyncOps, AsyncStepErrorKeepsTheOperationForAnotherTryOrACancel) {
    const Result r = run("GLOBAL_GET r0, \"testop\"\nLOADCONST r1, 1\nLOADCONST r2, 5\nLOADCONST r3, 1\n"
                         "CALL r0, 4, 2\nGLOBAL_SET r0, \"op\"\nRETURN r0, 1, 0\n");
    ASSERT_TRUE(r.ok()) << r;
    const std::string cont = "GLOBAL_GET r0, \"continueasyncoperation\"\nGLOBAL_GET r1, \"op\"\n"
                             "CALL r0, 2, 2\nRETURN r0, 2, 0\n";
    EXPECT_EQ(run(cont).code, ERR_READ);
    ASSERT_NE(async_op_list, nullptr);
    EXPECT_EQ(run(cont).values, std::vector<qmh::Value>{B(false)});
    EXPECT_TRUE(run("GLOBAL_GET r0, \"cancelasyncoperation\"\nGLOBAL_GET r1, \"op\"\nCALL r0, 2, 1\n"
                    "RETURN r0, 1, 0\n")
                    .ok());
    EXPECT_EQ(async_op_list, nullptr);
    EXPECT_EQ(g_freed, 1);
}

// An error with the done flag ends the operation: what it owns is freed at that step, once, and every
// later step answers the same error and message without running, until the script cancels it.
TEST_F(AsyncOps, AnErrorThatEndsTheOperationIsAnsweredToEveryLaterStep) {
    const Result r = run("GLOBAL_GET r0, \"testop\"\nLOADCONST r1, 1\nLOADCONST r2, 5\nLOADCONST r3, 2\n"
                         "LOADCONST r4, 1\nCALL r0, 5, 2\nGLOBAL_SET r0, \"op\"\nRETURN r0, 1, 0\n");
    ASSERT_TRUE(r.ok()) << r;
    const std::string cont = "GLOBAL_GET r0, \"continueasyncoperation\"\nGLOBAL_GET r1, \"op\"\n"
                             "CALL r0, 2, 2\nRETURN r0, 2, 0\n";
    EXPECT_EQ(run(cont).values, std::vector<qmh::Value>{B(false)});
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        const Result step = run(cont);
        EXPECT_EQ(step.code, ERR_READ);
        EXPECT_EQ(step.message, "step 2");
        EXPECT_EQ(g_steps, 2) << "no step after the end";
        EXPECT_EQ(g_freed, 1);
        EXPECT_NE(async_op_list, nullptr);
    }
    EXPECT_TRUE(run("GLOBAL_GET r0, \"cancelasyncoperation\"\nGLOBAL_GET r1, \"op\"\nCALL r0, 2, 1\n"
                    "RETURN r0, 1, 0\n")
                    .ok());
    EXPECT_EQ(async_op_list, nullptr);
    EXPECT_EQ(g_freed, 1);
    EXPECT_EQ(run(cont).code, ERR_FINDARRAY);
}

TEST_F(AsyncOps, UnknownNumberIs1642) {
    EXPECT_EQ(e.call("cancelasyncoperation", {N(5)}).code, ERR_FINDASYNCOBJ);
    EXPECT_EQ(e.call("continueasyncoperation", {N(5)}).code, ERR_FINDASYNCOBJ);
}

TEST_F(AsyncOps, CallbackSeesActionFieldsAndUserdataAndItsResultIsRead) {
    const Result r = run("GLOBAL_GET r0, \"testcb\"\nMAKECLOSURE r1, cb\nLOADCONST r2, 100\nCALL r0, 3, 2\n"
                         "RETURN r0, 2, 0\n"
                         ".function cb\n.params 1\nINDEX_GET r1, r0, \"action\"\nINDEX_GET r2, r0, \"x\"\n"
                         "ADD r1, r1, r2\nINDEX_GET r2, r0, \"userdata\"\nADD r1, r1, r2\nRETURN r1, 2, 0\n"
                         ".end\n");
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(r.values, std::vector<qmh::Value>{N(108)});
}

} // namespace
