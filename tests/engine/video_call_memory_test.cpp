// A command whose own C++ code runs out of memory (a std::bad_alloc, as a std::vector throws it): the
// call answers 1000 like any command error, so that a catching call sees it and the script goes on,
// while an error the engine raises inside a command still unwinds to the protected run.
#include <gtest/gtest.h>

#include <new>
#include <vector>

#include "engine/api.h"
#include "engine/vm.h"
#include "harness/harness.h"

namespace video_call_memory {
namespace {

using qmh::N;
using qmh::Result;
using qmh::Value;

int out_of_memory_cmd(qmVmState *) {
    throw std::bad_alloc();
}

int raising_cmd(qmVmState *L) {
    vm_raise(L, ERR_WRONGUSAGE);
    return 0;
}

int pair_cmd(qmVmState *L) {
    vm_push_number(L, 1);
    vm_push_number(L, 2);
    return 2;
}

TEST(CommandMemory, AnAllocationFailureIsTheCommandsErrorThatACatchingCallSees) {
    qmh::Engine e;
    e.add_command("outofmemory", out_of_memory_cmd);
    e.add_command("raising", raising_cmd);
    e.add_command("pair", pair_cmd);
    const Result caught = e.run(R"(
.function main
    .regs 6
    GLOBAL_GET r0, "outofmemory"
    CALL_CATCH r0, 1, 2
    GLOBAL_GET r1, "pair"
    CALL       r1, 1, 3
    RETURN     r0, 4, 0
.end
)");
    EXPECT_EQ(caught.values, (std::vector<Value>{N(ERR_MEM), N(1), N(2)})) << caught;
    EXPECT_EQ(e.call("outofmemory").code, ERR_MEM);
    const Result raised = e.run(R"(
.function main
    .regs 2
    GLOBAL_GET r0, "raising"
    CALL_CATCH r0, 1, 2
    RETURN     r0, 2, 0
.end
)");
    EXPECT_EQ(raised.code, ERR_WRONGUSAGE) << raised;
    EXPECT_TRUE(e.call("pair").ok()); // the engine is usable afterwards
}

} // namespace
} // namespace video_call_memory
