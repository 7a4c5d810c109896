// Command and constant tables that wait in their table until a name is used: every way of reading the
// table (a lookup from C or from a script, a store, a deletion, a traversal, the loop's "next") must see
// what eager registration would have stored, and nothing it would not.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "engine/api.h"
#include "engine/aux.h"
#include "engine/lazy_names.h"
#include "engine/vm.h"
#include "harness/harness.h"

using namespace qmh;

namespace {

int lazy_one(qmVmState *L) {
    vm_push_number(L, 1);
    return 1;
}
int lazy_two(qmVmState *L) {
    vm_push_number(L, 2);
    return 1;
}
int lazy_three(qmVmState *L) {
    vm_push_number(L, 3);
    return 1;
}
int lazy_next(qmVmState *L) {
    vm_set_top(L, 2);
    if (vm_next(L, 1)) return 2;
    vm_push_nil(L);
    return 1;
}

// Registers the table as global commands, as the start-up's openers do.
void register_globals(qmVmState *L, const qmCommandEntry *cmds) {
    aux_defer_registration = true;
    EXPECT_EQ(protect(L,
                      [&] {
                          vm_push_copy(L, VM_GLOBALS_INDEX);
                          register_library(L, nullptr, cmds, 0);
                          vm_set_top(L, 0);
                      }),
              0);
    aux_defer_registration = false;
}

qmTable *globals_of(qmVmState *L) {
    return val_table(&L->globals);
}

// The command stored under a global, or null.
qmCommandFunc command_of(Engine &e, const char *name) {
    qmVmState *L = e.state();
    qmCommandFunc f = nullptr;
    EXPECT_EQ(protect(L,
                      [&] {
                          vm_push_string(L, name);
                          vm_get_field(L, VM_GLOBALS_INDEX);
                          if (vm_type(L, -1) == QM_TFUNCTION) f = vm_to_command(L, -1);
                          vm_set_top(L, 0);
                      }),
              0);
    return f;
}

const qmCommandEntry three[] = {
    {"Alpha", lazy_one}, {"Beta", lazy_two}, {"Skipped", nullptr}, {"ALPHA", lazy_three}, {}};

TEST(LazyNames, ALookupMakesTheLaterEntryOnceUnderItsLowerCasedName) {
    Engine e;
    qmVmState *L = e.state();
    register_globals(L, three);
    EXPECT_EQ(lazy_names_pending(globals_of(L)), 3u);
    // from a script, as GLOBAL_GET reads it
    const Result r =
        e.run(".function main\nGLOBAL_GET r0, \"alpha\"\nCALL r0, 1, 2\nRETURN r0, 2, 0\n.end\n");
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(r.values, std::vector<Value>{N(3)});
    EXPECT_EQ(lazy_names_pending(globals_of(L)), 1u); // "Alpha" is hidden by "ALPHA", "Beta" waits
    ASSERT_EQ(protect(L,
                      [&] {
                          // the same closure on every lookup; names are keys in lower case only
                          vm_push_string(L, "alpha");
                          vm_get_field(L, VM_GLOBALS_INDEX);
                          vm_push_string(L, "alpha");
                          vm_direct_get(L, VM_GLOBALS_INDEX);
                          EXPECT_TRUE(vm_direct_equal(L, -1, -2));
                          vm_push_string(L, "Beta");
                          vm_get_field(L, VM_GLOBALS_INDEX);
                          EXPECT_EQ(vm_type(L, -1), QM_TNIL);
                          vm_push_string(L, "skipped");
                          vm_get_field(L, VM_GLOBALS_INDEX);
                          EXPECT_EQ(vm_type(L, -1), QM_TNIL);
                          vm_set_top(L, 0);
                      }),
              0);
    EXPECT_EQ(command_of(e, "beta"), lazy_two);
    EXPECT_EQ(lazy_names_pending(globals_of(L)), 0u);
    // made closures live in the table like any other value
    vm_set_gc_threshold(L, 0);
    EXPECT_EQ(e.call("alpha").values, std::vector<Value>{N(3)});
    EXPECT_EQ(e.call("beta").values, std::vector<Value>{N(2)});
}

TEST(LazyNames, OverwrittenAndDeletedNamesStaySoThroughRehashes) {
    Engine e;
    qmVmState *L = e.state();
    register_globals(L, three);
    const Result r = e.run(".function main\nLOADNUM r0, 5, 0\nGLOBAL_SET r0, \"alpha\"\n"
                           "CLEAR r0, r0\nGLOBAL_SET r0, \"beta\"\nRETURN r0, 1, 0\n.end\n");
    ASSERT_TRUE(r.ok()) << r;
    // enough new keys that the table is rehashed, which drops the cleared key's node
    for (int i = 0; i < 200; i++)
        e.set_global("filler" + std::to_string(i), N(i));
    EXPECT_EQ(e.global("alpha"), N(5));
    EXPECT_EQ(e.global("beta"), NIL);
    const Result again = e.run(".function main\nGLOBAL_GET r0, \"beta\"\nRETURN r0, 2, 0\n.end\n");
    EXPECT_EQ(again.values, std::vector<Value>{NIL});
}

TEST(LazyNames, ATraversalSeesEveryNameOnce) {
    Engine e;
    qmVmState *L = e.state();
    e.set_global("before", N(1)); // a key the table held already, of another name
    register_globals(L, three);
    const qmCommandEntry more[] = {{"Gamma", lazy_one}, {"Beta", lazy_three}, {}};
    register_globals(L, more);
    std::multiset<std::string> keys;
    std::vector<std::pair<std::string, qmCommandFunc>> commands;
    ASSERT_EQ(protect(L,
                      [&] {
                          vm_push_copy(L, VM_GLOBALS_INDEX);
                          vm_push_nil(L);
                          while (vm_next(L, 1)) {
                              keys.insert(vm_to_string(L, -2));
                              if (vm_type(L, -1) == QM_TFUNCTION)
                                  commands.emplace_back(vm_to_string(L, -2), vm_to_command(L, -1));
                              vm_set_top(L, -2);
                          }
                          vm_set_top(L, 0);
                      }),
              0);
    EXPECT_EQ(keys, (std::multiset<std::string>{"before", "alpha", "beta", "gamma"}));
    std::sort(commands.begin(), commands.end());
    EXPECT_EQ(commands, (std::vector<std::pair<std::string, qmCommandFunc>>{
                            {"alpha", lazy_three}, {"beta", lazy_three}, {"gamma", lazy_one}}));
    EXPECT_EQ(lazy_names_pending(globals_of(L)), 0u);
}

TEST(LazyNames, ARegistrationOverAHeldNameReplacesItsValue) {
    Engine e;
    qmVmState *L = e.state();
    e.set_global("alpha", N(7));
    register_globals(L, three); // "alpha" is held: this table registers at once
    EXPECT_EQ(command_of(e, "alpha"), lazy_three);
    const qmCommandEntry later[] = {{"Beta", lazy_one}, {}};
    register_globals(L, later); // "beta" is held now, stored by the registration above
    EXPECT_EQ(command_of(e, "beta"), lazy_one);
    // a name made from a waiting table, then registered again
    const qmCommandEntry first[] = {{"Delta", lazy_one}, {}};
    const qmCommandEntry second[] = {{"DELTA", lazy_two}, {}};
    register_globals(L, first);
    EXPECT_EQ(command_of(e, "delta"), lazy_one);
    register_globals(L, second);
    EXPECT_EQ(command_of(e, "delta"), lazy_two);
}

TEST(LazyNames, TheLoopFindsNextAmongWaitingCommands) {
    Engine e;
    const qmCommandEntry cmds[] = {{"Next", lazy_next}, {}};
    register_globals(e.state(), cmds);
    const Result r =
        e.run(".function main\n.regs 8\nTABLE_NEW r1, 0, 0\nINDEX_SET r1, 1, 5\n"
              "INDEX_SET r1, \"x\", 7\nINDEX_SET r1, 9, 30\nLOADNUM r0, 0, 0\nITERPREP r1, step\n"
              "body:\nADD r0, r0, r4\nstep:\nITERSTEP r1, 1\nJUMP body\nRETURN r0, 2, 0\n.end\n");
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(r.values, std::vector<Value>{N(42)});
}

int lazy_collect(qmVmState *L) {
    vm_set_gc_threshold(L, 0); // a full collection now
    return 0;
}

// Names made by a lookup or a traversal are held by the table like registered ones: full collections
// between the lookups keep every made closure and key (a key swept from under the table would no longer
// meet a freshly interned name).
TEST(LazyNames, MadeNamesSurviveCollectionsBetweenLookups) {
    Engine e;
    qmVmState *L = e.state();
    const qmCommandEntry cmds[] = {{"Collect", lazy_collect}, {"Gamma", lazy_one}, {"Delta", lazy_two}, {}};
    register_globals(L, cmds);
    register_globals(L, three);
    // for i = 1, 300: collect(); sum = sum + alpha() + beta()
    const Result r =
        e.run(".function main\n.regs 8\nLOADNUM r0, 1, 0\nLOADCONST r1, 300\nLOADNUM r2, 1, 0\n"
              "SUB r0, r0, r2\nLOADNUM r3, 0, 0\nJUMP step\nbody:\n"
              "GLOBAL_GET r4, \"collect\"\nCALL r4, 1, 1\nGLOBAL_GET r4, \"alpha\"\nCALL r4, 1, 2\n"
              "ADD r3, r3, r4\nGLOBAL_GET r4, \"beta\"\nCALL r4, 1, 2\nADD r3, r3, r4\n"
              "step:\nFORSTEP r0, body\nRETURN r3, 2, 0\n.end\n");
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(r.values, std::vector<Value>{N(300 * (3 + 2))});
    // "gamma" and "delta" are made by the traversal, under keys that only the table holds
    size_t listed = 0;
    ASSERT_EQ(protect(L,
                      [&] {
                          vm_push_copy(L, VM_GLOBALS_INDEX);
                          vm_push_nil(L);
                          while (vm_next(L, 1)) {
                              listed++;
                              vm_set_top(L, -2);
                          }
                          vm_set_top(L, 0);
                      }),
              0);
    EXPECT_EQ(listed, 5u);
    EXPECT_EQ(lazy_names_pending(globals_of(L)), 0u);
    for (int round = 0; round < 3; round++) {
        vm_set_gc_threshold(L, 0);
        EXPECT_EQ(command_of(e, "gamma"), lazy_one);
        EXPECT_EQ(command_of(e, "delta"), lazy_two);
        EXPECT_EQ(command_of(e, "alpha"), lazy_three);
        EXPECT_EQ(e.call("beta").values, std::vector<Value>{N(2)});
    }
}

TEST(LazyNames, ConstantsWaitUntilFoundRemovedOrListed) {
    Engine e;
    qmVmState *L = e.state();
    std::vector<qmConstantEntry> all;
    for (const char *name : platform_constant_names)
        all.push_back({name, nullptr, 1});
    all.push_back({"ERR_MEM", nullptr, 1000});
    all.push_back({"#VERSION", "9.1", 0});
    all.push_back({"Err_Mem", nullptr, 1001}); // the later entry wins
    all.push_back({});
    aux_defer_registration = true;
    ASSERT_EQ(protect(L, [&] { register_constants(L, all.data(), 0); }), 0);
    aux_defer_registration = false;
    const char *text = nullptr;
    double num = 0;
    ASSERT_EQ(protect(L,
                      [&] {
                          EXPECT_EQ(find_constant(L, "err_mem", &text, &num), 1);
                          EXPECT_EQ(num, 1001);
                          EXPECT_EQ(find_constant(L, "#Version", &text, &num), 1);
                          EXPECT_STREQ(text, "9.1");
                          remove_platform_constants(L);
                          EXPECT_EQ(find_constant(L, "qm_macos", &text, &num), 0);
                          EXPECT_EQ(find_constant(L, "qm_linux", &text, &num), 1);
                          // the listing of the developer exports walks the table
                          std::set<std::string> names;
                          vm_push_string(L, "constants");
                          vm_direct_get(L, VM_REGISTRY_INDEX);
                          vm_push_nil(L);
                          while (vm_next(L, -2)) {
                              names.insert(vm_to_string(L, -2));
                              vm_set_top(L, -2);
                          }
                          vm_set_top(L, 0);
                          EXPECT_EQ(names, (std::set<std::string>{"err_mem", "#version", "qm_linux",
                                                                  "qm_little_endian", "qm_64bit"}));
                      }),
              0);
}

} // namespace
