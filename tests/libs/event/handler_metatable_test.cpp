// WaitEvent writes its results into the message table its handler had: raw, so that a __newindex the
// handler gave the table never runs inside the command (before, one that failed ended WaitEvent with
// its error).
#include <string>
#include <vector>

#include "event_test_fixture.h"
#include "libs/system/errorfuncs.h"
#include "runtime/attributes.h"

using qmh::N;

namespace {

// Runs a script whose message handler gives its message table a __newindex that counts the call
// and fails, then checks that WaitEvent still stores the handler's results there. The count lives
// in one global that the failing function raises, SetUp clears and the test reads after the script
// has ended.
int trapped_writes = 0;

int failing_newindex(qmVmState *) {
    trapped_writes++;
    return ERR_WRONGUSAGE;
}

class EventHandlerMetatable : public EventFixture {
  protected:
    void SetUp() override {
        EventFixture::SetUp();
        int rc = -1;
        ASSERT_EQ(vm_run_protected(
                      L, [](qmVmState *S, void *r) { *static_cast<int *>(r) = open_system_library(S); }, &rc),
                  0);
        ASSERT_EQ(rc, 0);
        ASSERT_EQ(qmos_init_event_queue(), 0); // RunCallback posts there
        trapped_writes = 0;
        engine.add_command("FailingNewIndex", failing_newindex);
    }
    void TearDown() override {
        event_purge_queued(L, EVENT_PURGE_ALL, nullptr);
        system_shutdown(L);
        attributes_reset();
        // system_state is a global that outlives this test's engine, so any reference into that
        // engine's state is dropped for the next test.
        system_state = {AUX_NO_REF, 0, 0, 0};
        script_end_flag = false;
        EventFixture::TearDown();
        qmos_free_event_queue();
        errors_reset();
    }
};

TEST_F(EventHandlerMetatable, TheResultsGoIntoTheMessageRaw) {
    script_end_flag = false;
    const qmh::Result r = engine.run(R"(
.function main
    GLOBAL_GET  r0, "runcallback"
    MAKECLOSURE r1, handler
    CALL        r0, 2, 1
    GLOBAL_GET  r0, "waitevent"
    CALL        r0, 1, 2
    INDEX_GET   r1, r0, "triggered"
    INDEX_GET   r2, r0, "nresults"
    INDEX_GET   r3, r0, "results"
    INDEX_GET   r3, r3, 0
    RETURN      r1, 4, 0

    .function handler
        .params 1
        TABLE_NEW  r1, 0, 1
        GLOBAL_GET r2, "failingnewindex"
        INDEX_SET  r1, "__newindex", r2
        GLOBAL_GET r2, "setmetatable"
        COPY       r3, r0
        COPY       r4, r1
        CALL       r2, 3, 1
        LOADCONST  r0, 7
        RETURN     r0, 2, 0
    .end
.end
)");
    ASSERT_TRUE(r.ok()) << r;
    // triggered is 1, nresults is 1 for the handler's single return value, and results[0] is its
    // 7. A write that honoured the metatable would have raised the count and failed.
    EXPECT_EQ(r.values, (std::vector<qmh::Value>{N(1), N(1), N(7)}));
    EXPECT_EQ(trapped_writes, 0);
}

} // namespace
