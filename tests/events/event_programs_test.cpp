// Program runs and callback requests reaching the script: the finished and output notices with the
// fields of their run record, when a run record is freed, and the callback request's own references.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/api.h"
#include "engine/aux.h"
#include "engine/vm.h"
#include "events/event_loop.h"
#include "harness/harness.h"
#include "os/qmos.h"
#include "os/qmos_locale.h"
#include "os/qmos_programs.h"
#include "runtime/events.h"
#include "runtime/services.h"

namespace {

// A run record as the dos library would keep it, reached only through the two slots.
struct FakeRun {
    // With nothing changed, a run reports no user data and no known exit code: a finished notice
    // for it shows both fields as "<nil>".
    qmRunInfo info{"/bin/tool", "", 0, 0, -1, 0, 0};
    // Cleared by fake_free, or by a test that wants the run to be gone before its event is served.
    bool live = true;
    int freed = 0;
};

// Returns 0 and leaves *out untouched once the run is no longer live. The caller has to take that
// as "no such run" and must not read the record.
int fake_info(void *record, qmRunInfo *out) {
    auto *r = static_cast<FakeRun *>(record);
    if (!r->live) return 0;
    *out = r->info;
    return 1;
}

// Frees no memory, since the records live on the tests' stacks. It marks the run dead and counts
// the call, so a test can still read the record afterwards.
void fake_free(qmVmState *, void *record) {
    auto *r = static_cast<FakeRun *>(record);
    if (!r->live) return;
    r->live = false;
    ++r->freed;
}

// Global because the handler is a plain function without access to the fixture; SetUp resets it
// for each test.
int g_handler_runs = 0;
int counting_handler(qmVmState *) {
    ++g_handler_runs;
    return 0;
}

// A field of the table on top as text (numbers as integers), "<nil>" when absent.
std::string field(qmVmState *L, const char *key) {
    // The key goes on top, which moves the table to -2, where the lookup expects it. Strings are
    // copied by length, so a value such as "a\0b" comes back with all three bytes.
    vm_push_string(L, key);
    vm_get_field(L, -2);
    std::string s;
    if (vm_type(L, -1) == QM_TNIL)
        s = "<nil>";
    else if (vm_is_number(L, -1) && !vm_is_string(L, -1))
        s = std::to_string(static_cast<long long>(vm_to_number(L, -1)));
    else if (vm_is_string(L, -1))
        s.assign(vm_to_string(L, -1), vm_string_length(L, -1));
    else
        s = "<other>";
    // Drops only the fetched value. The table is on top again, so calls to field can follow one
    // another.
    vm_set_top(L, -2);
    return s;
}

// Runs real events through the loop with fake run services. A test posts to the platform queue,
// then either calls collect_events to see what gets queued for the script, or run_event_loop,
// which also serves the event and leaves its table on top of the stack for field.
class EventPrograms : public ::testing::Test {
  protected:
    qmh::Engine engine;
    qmVmState *L = nullptr;
    void SetUp() override {
        ASSERT_EQ(init_runtime(), 0);
        L = engine.state();
        event_init(L);
        ASSERT_EQ(qmos_init_event_queue(), 0);
        run_services.run_info = fake_info;
        run_services.free_run = fake_free;
        g_handler_runs = 0;
    }
    void TearDown() override {
        // Shutdown comes before the slots are emptied, so anything it does with a run still finds
        // the fakes.
        event_shutdown(L);
        run_services.run_info = nullptr;
        run_services.free_run = nullptr;
    }
    int ref_of_handler() {
        vm_push_command(L, counting_handler, 0);
        return ref_create(L, VM_REGISTRY_INDEX);
    }
    int ref_of_text(const char *text) {
        vm_push_string(L, text);
        return ref_create(L, VM_REGISTRY_INDEX);
    }
    // The code posted with the event is separate from info.exit_code, so a test sets both. An
    // ASSERT in a helper like this one leaves only the helper, not the calling test.
    void post_finished(FakeRun *run, int code) {
        qmidinfo obj{0, run};
        ASSERT_EQ(qmos_post_event(QMOS_EVENT_RUN_EXITED, &obj, code, 2, 0, 0), 1);
    }
    void post_output(FakeRun *run, const std::string &text) {
        // One block holds the header, the text and a closing zero, so a single free releases
        // everything. For "late" that is sizeof(qmos_RunOutput) + 4 + 1 bytes.
        auto *out =
            static_cast<qmos_RunOutput *>(qmos_alloc(int(sizeof(qmos_RunOutput) + text.size() + 1), 0));
        ASSERT_NE(out, nullptr);
        out->owner = run;
        // The text starts right behind the header in the same block and must not be freed by
        // itself.
        out->text = reinterpret_cast<char *>(out + 1);
        out->length = int(text.size());
        std::memcpy(out->text, text.data(), text.size());
        // The closing zero is not counted in length, which is what lets text with NUL bytes inside
        // pass whole.
        out->text[text.size()] = 0;
        qmidinfo obj{0, out};
        ASSERT_EQ(qmos_post_event(QMOS_EVENT_RUN_OUTPUT, &obj, 0, 1, 0, 0), 1);
    }
};

TEST_F(EventPrograms, FinishedNoticeCarriesTheRunAndFreesItAfterTheHandler) {
    global_handler_slot(GLOBAL_RUN_FINISHED)->func_ref = ref_of_handler();
    FakeRun run;
    run.info.arguments = "-x file";
    run.info.exit_code = 3;
    run.info.exit_code_known = 1;
    // The record holds a registry reference, not the text; the notice has to carry the value
    // behind it.
    run.info.user_data = ref_of_text("mine");
    post_finished(&run, 3);

    ASSERT_EQ(run_event_loop(L, 1), 1);
    EXPECT_EQ(g_handler_runs, 1);
    EXPECT_EQ(field(L, "action"), "RunFinished");
    EXPECT_EQ(field(L, "program"), "/bin/tool");
    EXPECT_EQ(field(L, "args"), "-x file");
    EXPECT_EQ(field(L, "returncode"), "3");
    EXPECT_EQ(field(L, "runuserdata"), "mine");
    EXPECT_EQ(field(L, "triggered"), "1");
    EXPECT_EQ(run.freed, 1) << "the record goes once its notice is delivered";
    EXPECT_EQ(event_queue_head(), nullptr);
}

TEST_F(EventPrograms, FinishedNoticeWithoutExitCodeOrUserData) {
    global_handler_slot(GLOBAL_RUN_FINISHED)->func_ref = ref_of_handler();
    FakeRun run;
    run.info.exit_code = 7; // not asked for: not reported
    post_finished(&run, 7);
    ASSERT_EQ(run_event_loop(L, 1), 1);
    // Missing arguments read as an empty string, unlike the exit code and user data, which are
    // absent from the table.
    EXPECT_EQ(field(L, "args"), "");
    EXPECT_EQ(field(L, "returncode"), "<nil>");
    EXPECT_EQ(field(L, "runuserdata"), "<nil>");
    EXPECT_EQ(run.freed, 1);
}

TEST_F(EventPrograms, UnheardFinishedNoticeFreesTheRunAtOnce) {
    struct Case {
        const char *name;
        bool handler;
        int no_notice;
    } cases[] = {{"no handler", false, 0}, {"run asks for no notice", true, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The slot outlives a pass of the loop, so it is set in both cases; -1 means no handler.
        global_handler_slot(GLOBAL_RUN_FINISHED)->func_ref = c.handler ? ref_of_handler() : -1;
        FakeRun run;
        run.info.no_notice = c.no_notice;
        post_finished(&run, 0);
        // Collecting is enough here: the run is freed without the event loop ever serving a
        // notice.
        ASSERT_EQ(collect_events(L, 0), 0);
        EXPECT_EQ(event_queue_head(), nullptr);
        EXPECT_EQ(run.freed, 1);
    }
    EXPECT_EQ(g_handler_runs, 0);
}

// A finished notice whose run_info answers 0 is dropped at collection, even though a handler is
// installed.
TEST_F(EventPrograms, RunsThatAreGoneAreNeitherReportedNorFreed) {
    global_handler_slot(GLOBAL_RUN_FINISHED)->func_ref = ref_of_handler();
    FakeRun run;
    run.live = false;
    post_finished(&run, 0);
    ASSERT_EQ(collect_events(L, 0), 0);
    EXPECT_EQ(event_queue_head(), nullptr);
    EXPECT_EQ(run.freed, 0);
}

TEST_F(EventPrograms, PurgedFinishedNoticeStillFreesTheRun) {
    global_handler_slot(GLOBAL_RUN_FINISHED)->func_ref = ref_of_handler();
    FakeRun run;
    post_finished(&run, 0);
    // Collection moves the notice to the script's queue without serving it. From here the waiting
    // notice keeps the run alive, so discarding it has to free the run.
    ASSERT_EQ(collect_events(L, 0), 0);
    ASSERT_NE(event_queue_head(), nullptr);
    EXPECT_EQ(run.freed, 0) << "kept while its notice waits";
    event_purge_queued(L, EVENT_PURGE_ALL, nullptr);
    EXPECT_EQ(run.freed, 1);
    EXPECT_EQ(g_handler_runs, 0);
}

// The text is judged as a whole: valid UTF-8 passes unchanged, anything else is converted byte by
// byte from ISO 8859-1. So E9 becomes C3 A9, and in C3 A9 FF the last byte spoils the valid pair
// before it, giving C3 83, C2 A9, C3 BF.
TEST_F(EventPrograms, OutputTextIsConvertedUnlessRaw) {
    struct Case {
        const char *name;
        std::string posted;
        int raw;
        std::string seen;
    } cases[] = {
        {"valid UTF-8 unchanged", "caf\xC3\xA9\n", 0, "caf\xC3\xA9\n"},
        {"ISO 8859-1 text", "caf\xE9\n", 0, "caf\xC3\xA9\n"},
        {"stray byte", "a\xFFz", 0, "a\xC3\xBFz"},
        {"cut sequence with its continuation", "a\xE2\x82z", 0, "a\xC3\xA2\xC2\x82z"},
        {"overlong form", "\xC0\xAFx", 0, "\xC3\x80\xC2\xAFx"},
        {"sequence cut at the end", "ok\xE2\x82", 0, "ok\xC3\xA2\xC2\x82"},
        {"one fault converts it all", "\xC3\xA9\xFF", 0, "\xC3\x83\xC2\xA9\xC3\xBF"},
        {"NUL bytes kept", std::string("a\0b", 3), 0, std::string("a\0b", 3)},
        {"raw mode unchanged", "a\xFFz", 1, "a\xFFz"},
    };
    global_handler_slot(GLOBAL_RUN_OUTPUT)->func_ref = ref_of_handler();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeRun run;
        run.info.arguments = "in.txt";
        run.info.raw = c.raw;
        run.info.user_data = ref_of_text("ud");
        post_output(&run, c.posted);
        ASSERT_EQ(run_event_loop(L, 1), 1);
        EXPECT_EQ(field(L, "action"), "RunOutput");
        EXPECT_EQ(field(L, "program"), "/bin/tool");
        EXPECT_EQ(field(L, "args"), "in.txt");
        EXPECT_EQ(field(L, "output"), c.seen);
        EXPECT_EQ(field(L, "runuserdata"), "ud");
        // Removes the event table the loop left, so the next case starts with an empty stack.
        vm_set_top(L, 0);
        EXPECT_EQ(run.freed, 0) << "output never ends a run";
        // Serving output leaves the reference with the run, and this run never finishes, so the
        // test gives it back itself.
        ref_release(L, VM_REGISTRY_INDEX, run.info.user_data);
    }
}

TEST_F(EventPrograms, OutputOfAFreedRunOrWithoutHandler) {
    FakeRun run;
    post_output(&run, "dropped"); // no handler: the block is freed, nothing queued
    ASSERT_EQ(collect_events(L, 0), 0);
    EXPECT_EQ(event_queue_head(), nullptr);

    global_handler_slot(GLOBAL_RUN_OUTPUT)->func_ref = ref_of_handler();
    // The same run can be used again because dropping its unheard output did not free it.
    post_output(&run, "late");
    run.live = false; // the run went before its output was served
    ASSERT_EQ(run_event_loop(L, 1), 1);
    // Unlike a finished notice, output is still delivered when its run is gone: the text comes
    // from the posted block, and only the fields taken from the run record are empty.
    EXPECT_EQ(field(L, "program"), "");
    EXPECT_EQ(field(L, "output"), "late");
}

// No global handler is set: the request brings its own pair of references, the function in refs[0]
// and its data in refs[1].
TEST_F(EventPrograms, CallbackRequestUsesItsOwnReferences) {
    auto *refs = static_cast<int *>(qmos_alloc(2 * sizeof(int), 1));
    ASSERT_NE(refs, nullptr);
    refs[0] = ref_of_handler();
    refs[1] = ref_of_text("cb data");
    qmidinfo block{0, refs};
    ASSERT_EQ(qmos_post_event(QMOS_EVENT_CALLBACK, &block, 0, 1, 0, 0), 1);
    // Read before the loop runs, because the posted block goes with the event; the test neither
    // frees it nor looks at it afterwards.
    const int handler_ref = refs[0];
    ASSERT_EQ(run_event_loop(L, 1), 1);
    EXPECT_EQ(g_handler_runs, 1);
    EXPECT_EQ(field(L, "action"), "RunCallback");
    EXPECT_EQ(field(L, "userdata"), "cb data");
    vm_set_top(L, 0);
    // both references went back to the registry after the call
    vm_direct_get_index(L, VM_REGISTRY_INDEX, handler_ref);
    // Asks only that the handler is no longer stored there, not that the slot is nil.
    EXPECT_FALSE(vm_type(L, -1) == QM_TFUNCTION);
    vm_set_top(L, 0);
}

} // namespace
