// Asynchronous draw objects: registration with the object registry, steps on a bgpic output and on
// other outputs, retiring, cancelling, freeing all, the 1066 answer to a broadcast and the queries.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "display/display_fixture.h"
#include "engine/api.h"
#include "engine/errcodes.h"
#include "harness/harness.h"
#include "layers/async_draw.h"

namespace {

// A client that logs every callback as text and answers queries from its fields.
struct Client {
    std::vector<std::string> log;
    // Counts down by one on each step; at 0 the client reports its end, so a default client ends
    // on its second step.
    int frames_left = 2;
    // Nonzero makes step fail before it touches frames_left.
    int step_error = 0;
    void *drawn = nullptr;    // answer to query 6
    void *shows = nullptr;    // answer to query 7
    int broadcast_answer = 0; // answer to codes 0 and 1
};

// The call is logged before the error check, so a failing step shows in the log too. *finished is
// written only on the last step and otherwise left as the caller set it.
int step(void *ud, int *finished) {
    Client *c = static_cast<Client *>(ud);
    c->log.push_back("step");
    if (c->step_error) return c->step_error;
    if (--c->frames_left == 0) *finished = 1;
    return 0;
}
void finish(void *ud, int normal) {
    static_cast<Client *>(ud)->log.push_back("finish " + std::to_string(normal));
}
void free_client(void *ud, int normal) {
    static_cast<Client *>(ud)->log.push_back("free " + std::to_string(normal));
}
// A bracket query with a non-null arg is the begin and one with null is the end. The two object
// queries write their answer through arg and log nothing, so exact comparisons of the log see only
// steps, brackets, broadcasts and releases.
int query(int code, void *arg, void *ud) {
    Client *c = static_cast<Client *>(ud);
    switch (code) {
    case ADQ_BGPIC_STEP: c->log.push_back(arg ? "begin" : "end"); return 0;
    case ADQ_DRAWN_OBJECT: *static_cast<void **>(arg) = c->drawn; return 0;
    case ADQ_FX_OBJECT: *static_cast<void **>(arg) = c->shows; return 0;
    default: c->log.push_back("query " + std::to_string(code)); return c->broadcast_answer;
    }
}

// Filled by add_damage, which is installed as a plain function pointer and so needs a variable
// outside the fixture. SetUp empties it for each test.
std::vector<std::pair<displayarrayinfo *, void *>> damaged;
void add_damage(qmVmState *, displayarrayinfo *d, void *layer) {
    damaged.push_back({d, layer});
}

using Log = std::vector<std::string>;

class AsyncDraw : public DisplayTest {
  protected:
    void SetUp() override {
        DisplayTest::SetUp();
        ASSERT_EQ(asyncdraw_module_init(), 0);
        // Saved after the module's init and before the damage slot is replaced, so TearDown puts
        // back what init left.
        saved_services = asyncdraw_services;
        asyncdraw_services.add_layer_damage = add_damage;
        damaged.clear();
        d1 = make(1);
        d2 = make(2);
        // Registration takes the output from current_display, so this must be set before the first
        // add.
        current_display = d1;
    }
    void TearDown() override {
        // Shutdown may still call the clients' free callbacks, so it runs while the engine state
        // and the clients exist and before the registry is reset.
        asyncdraw_module_shutdown(e.state());
        asyncdraw_services = saved_services;
        object_registry_reset();
        current_display = nullptr;
        DisplayTest::TearDown();
    }
    // The client's address becomes the user data of the callbacks, so the client must not move
    // while the object lives. Without with_query the object is registered with a null query
    // callback.
    qmAsyncDraw *add(Client &c, int kind = ADF_ANIM, bool with_query = true) {
        qmAsyncDraw *n = nullptr;
        EXPECT_EQ(
            asyncdraw_register(kind, step, 0, finish, free_client, with_query ? query : nullptr, &c, &n), 0);
        return n;
    }
    // clients outlive the objects, which TearDown may free
    Client &client() { return clients.emplace_back(); }
    // A deque keeps references to its elements valid when emplace_back adds another; a vector
    // could move clients that are already registered.
    std::deque<Client> clients;
    qmAsyncDrawServices saved_services{};
    qmh::Engine e;
    displayarrayinfo *d1 = nullptr, *d2 = nullptr;
};

TEST_F(AsyncDraw, RegisteredObjectsAreFoundThroughTheRegistry) {
    Client &a = client();
    Client &b = client();
    qmAsyncDraw *na = add(a), *nb = add(b, ADF_FX);
    EXPECT_EQ(asyncdraw_first(), na);
    // Objects are linked in the order of registration.
    EXPECT_EQ(na->next, nb);
    EXPECT_EQ(na->header.type, OBJ_ASYNCDRAW);
    EXPECT_EQ(na->output, d1);
    EXPECT_EQ(na->finished, 0);
    const qmidinfo id{0, nb};
    EXPECT_EQ(find_object(OBJ_ASYNCDRAW, &id), nb);
    EXPECT_EQ(count_objects_of_type(OBJ_ASYNCDRAW), 2);
    EXPECT_EQ(object_type_of_handle(na), OBJ_ASYNCDRAW);
    EXPECT_EQ(asyncdraw_find(nb), nb);
    EXPECT_TRUE(asyncdraw_on_output(d1));
    EXPECT_FALSE(asyncdraw_on_output(d2));
}

TEST_F(AsyncDraw, StepOnABgpicOutputBracketsTheStepAndDamagesTheDrawnLayer) {
    int layer = 0;
    Client &c = client();
    c.drawn = &layer;
    qmAsyncDraw *n = add(c);
    d1->out_kind = OUTPUT_BGPIC;
    EXPECT_EQ(asyncdraw_step(e.state(), n, 0), 0);
    EXPECT_EQ(c.log, (Log{"begin", "step", "end"}));
    ASSERT_EQ(damaged.size(), 1u);
    // The damage names the object's output and the layer that the client gave as its drawn object.
    EXPECT_EQ(damaged[0].first, d1);
    EXPECT_EQ(damaged[0].second, &layer);

    // on a display output there is no bracket and no damage
    c.log.clear();
    d1->out_kind = OUTPUT_DISPLAY;
    // The second step takes frames_left from 1 to 0, which sets finished. The one damage record is
    // still that of the first step.
    EXPECT_EQ(asyncdraw_step(e.state(), n, 0), 0);
    EXPECT_EQ(c.log, (Log{"step"}));
    EXPECT_EQ(damaged.size(), 1u);
    EXPECT_EQ(n->finished, 1);
}

TEST_F(AsyncDraw, AStepErrorIsReturnedAndTheObjectStays) {
    Client &c = client();
    c.step_error = ERR_MEM;
    qmAsyncDraw *n = add(c);
    d1->out_kind = OUTPUT_BGPIC;
    EXPECT_EQ(asyncdraw_step(e.state(), n, 0), ERR_MEM);
    // The end bracket is sent even though the step failed, so a client that was told to begin is
    // also told to end.
    EXPECT_EQ(c.log, (Log{"begin", "step", "end"}));
    // A failed step reports no damage, even on a bgpic output.
    EXPECT_TRUE(damaged.empty());
    EXPECT_EQ(asyncdraw_first(), n);
}

TEST_F(AsyncDraw, FrameStepsUntilFinishedThenRetires) {
    Client &c = client();
    qmAsyncDraw *n = add(c);
    // user data set on the object is released with it (the sanitizer sees a leak otherwise)
    vm_push_string(e.state(), "kept");
    ASSERT_EQ(set_object_data(e.state(), "k", -1, &n->header.data), 0);
    vm_set_top(e.state(), 0);
    int done = -1;
    current_display = d2;
    // The object belongs to d1, so with d2 current the frame is refused before any callback runs.
    EXPECT_EQ(asyncdraw_frame(e.state(), n, &done), ERR_ADFWRONGDISP);
    EXPECT_TRUE(c.log.empty());
    current_display = d1;
    // These two calls use up both frames. The second one sets finished on the object, but done
    // stays 0 because retiring waits for the next call.
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(asyncdraw_frame(e.state(), n, &done), 0);
        EXPECT_EQ(done, 0);
    }
    // The third call takes no step: it runs the finish callback, then the free callback, and
    // releases the object, so n must not be read after it.
    EXPECT_EQ(asyncdraw_frame(e.state(), n, &done), 0);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(c.log, (Log{"step", "step", "finish 1", "free 1"}));
    EXPECT_EQ(asyncdraw_first(), nullptr);
}

TEST_F(AsyncDraw, CancelAndFreeAllSkipTheFinishCallback) {
    Client &a = client();
    Client &b = client();
    Client &c = client();
    add(a);
    qmAsyncDraw *nb = add(b);
    add(c);
    // Cancelling releases the object at once with normal 0; the other two stay registered.
    asyncdraw_cancel(e.state(), nb);
    EXPECT_EQ(b.log, (Log{"free 0"}));
    EXPECT_EQ(count_objects_of_type(OBJ_ASYNCDRAW), 2);
    ASSERT_NE(display_services.free_async_draws, nullptr);
    display_services.free_async_draws(e.state());
    EXPECT_EQ(a.log, (Log{"free 0"}));
    EXPECT_EQ(c.log, (Log{"free 0"}));
    EXPECT_EQ(asyncdraw_first(), nullptr);
}

TEST_F(AsyncDraw, AnObjectThatCannotGoOnAnswers1066AndIsRetiredNext) {
    int layer = 0;
    Client &a = client();
    Client &b = client();
    Client &quiet = client();
    // Only this client refuses to go on; b answers 0, and the quiet one has no query callback to
    // ask.
    a.broadcast_answer = ERR_INTERNAL;
    qmAsyncDraw *na = add(a), *nb = add(b), *nq = add(quiet, ADF_ANIM, false);
    // The refusal is not an error of the broadcast, which still returns 0; it shows only in the
    // object's finished field.
    EXPECT_EQ(asyncdraw_broadcast(ADQ_LAYER_REMOVED, &layer), 0);
    EXPECT_EQ(a.log, (Log{"query 0"}));
    EXPECT_EQ(na->finished, 1);
    EXPECT_EQ(nb->finished, 0);
    EXPECT_EQ(nq->finished, 0);
    int done = 0;
    // No step runs although the client has two frames left, since finished is already set. The
    // retiring counts as normal, so the finish callback is called.
    EXPECT_EQ(asyncdraw_frame(e.state(), na, &done), 0);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(a.log, (Log{"query 0", "finish 1", "free 1"}));
}

TEST_F(AsyncDraw, QueriesForTheShownAndDrawnObjects) {
    int shown = 0, other = 0, drawn = 0;
    Client &move = client();
    Client &anim = client();
    move.shows = anim.shows = &other; // only effects are asked
    anim.drawn = &drawn;
    add(move, ADF_MOVEOBJECT);
    add(anim, ADF_ANIM);
    // Both clients would answer the query with &other, so null shows that their kinds keep them
    // from being asked.
    EXPECT_EQ(asyncdraw_fx_object(), nullptr);
    Client &silent_fx = client();
    Client &fx = client();
    fx.shows = &shown;
    // This effect comes first and answers null, so the search has to go on to the next one.
    add(silent_fx, ADF_FX);
    add(fx, ADF_FX);
    EXPECT_EQ(asyncdraw_fx_object(), &shown);
    EXPECT_TRUE(asyncdraw_uses(&drawn));
    EXPECT_FALSE(asyncdraw_uses(&other));
    // Some clients answer the drawn query with null, and this must not count as a match for a null
    // object.
    EXPECT_FALSE(asyncdraw_uses(nullptr));
}

} // namespace
