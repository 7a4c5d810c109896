// The arexx library: every command fails with 1288 whatever its arguments.
#include <gtest/gtest.h>

#include "engine/errcodes.h"
#include "engine/vm.h"
#include "harness/harness.h"
#include "libs/arexx/arexx_commands.h"
#include "runtime/command.h"

TEST(Arexx, EveryCommandIsUnsupportedWhateverItsArguments) {
    qmh::Engine e;
    int opened = -1;
    // The opener runs in a protected call, so an error it raises comes back as a nonzero status
    // here. Its own return value travels through opened, whose starting -1 differs from the 0 that
    // a completed opening must store.
    ASSERT_EQ(vm_run_protected(
                  e.state(), [](qmVmState *L, void *d) { *static_cast<int *>(d) = open_arexx_library(L); }, &opened),
              0);
    ASSERT_EQ(opened, 0);
    for (const char *name : {"sendrexxcommand", "runrexxscript", "createrexxport"}) {
        EXPECT_EQ(e.call(name, {}).code, ERR_UNSUPPORTEDFEAT) << name;
        EXPECT_EQ(e.call(name, {qmh::N(1), qmh::S("x"), qmh::NIL}).code, ERR_UNSUPPORTEDFEAT) << name;
    }
    command_reset();
}
