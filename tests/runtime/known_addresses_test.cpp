// The addresses the player knows, for as long as what they belong to lives: live handles, and pointers
// moved from a live handle or a live block to outside it, each known by the address it reached; all of it
// gone with its object or block, and the records of gone objects bounded however many come and go. The
// addresses are never read, so a static buffer stands for the heap, a registered list of nodes for the
// objects and a function over a table for the memory library's blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "runtime/known_addresses.h"
#include "runtime/objects.h"

namespace {

char heap[1 << 18];
const char *at(int offset) {
    return heap + 4096 + offset;
}

struct Listed {
    objectheaderinfo header;
    Listed *next;
};
Listed *listed = nullptr;

// The player_blocks of the player's memory: offset and size in heap.
struct PlayerBlock {
    int offset, size;
};
std::vector<PlayerBlock> player_blocks;
const void *block_holding(const void *p) {
    for (const PlayerBlock &b : player_blocks)
        if (p >= at(b.offset) && p < at(b.offset + b.size)) return at(b.offset);
    return nullptr;
}

// Handles that no registered list holds (as the pictures hold buttons).
std::vector<const void *> unlisted;
void each_unlisted(qmHandleVisitor visit, void *context) {
    for (const void *h : unlisted)
        visit(h, context);
}

constexpr qmKnownKind NONE = qmKnownKind::none, MEMORY = qmKnownKind::memory, HANDLE = qmKnownKind::handle;

struct KnownAddresses : ::testing::Test {
    std::vector<Listed> nodes = std::vector<Listed>(4);
    void SetUp() override {
        known_addresses_reset();
        known_blocks_from(block_holding);
        known_handles_unlisted(each_unlisted);
        ASSERT_EQ(register_object_list(&listed), 0);
    }
    void TearDown() override {
        known_addresses_reset();
        known_blocks_from(nullptr);
        known_handles_unlisted(nullptr);
        listed = nullptr;
        player_blocks.clear();
        unlisted.clear();
        object_registry_reset();
    }
    // Lists a node under the handle heap + offset (a live object).
    void make(int node, int offset) {
        nodes[node].header = {OBJ_BRUSH, {0, const_cast<char *>(at(offset))}, nullptr};
        nodes[node].next = listed;
        listed = &nodes[node];
    }
    void unlist(int node) {
        for (Listed **link = &listed; *link; link = &(*link)->next)
            if (*link == &nodes[node]) {
                *link = nodes[node].next;
                return;
            }
    }
    struct Case {
        int offset;
        qmKnownKind kind;
    };
    void expect(const char *step, std::initializer_list<Case> cases) {
        for (const Case &c : cases)
            EXPECT_EQ(known_address(at(c.offset)), c.kind) << step << ": offset " << c.offset;
    }
};

TEST_F(KnownAddresses, MovedPointersAreKnownWhereTheyLandWhileWhatTheyCameFromLives) {
    player_blocks = {{0, 16}, {1000, 8}};
    make(0, 200);
    unlisted = {at(400)};
    known_handle_given(at(200));
    known_handle_given(at(400));
    known_handle_given(at(600)); // a handle no live object has (any more)
    known_pointer_derived(at(4), at(-64));
    known_pointer_derived(at(4), at(8)); // inside: known without a record
    known_pointer_derived(at(-64), at(-3000));
    known_pointer_derived(at(200), at(208));
    known_pointer_derived(at(208), at(300));
    known_pointer_derived(at(400), at(416));
    known_pointer_derived(at(600), at(608));
    known_pointer_derived(at(1000), at(1008));
    known_pointer_derived(at(500), at(700)); // from nothing known: nothing
    expect("live", {{0, MEMORY},   {15, MEMORY}, {16, NONE},     {-64, MEMORY},  {-3000, MEMORY},
                    {-30, NONE},   {-65, NONE},  {200, HANDLE},  {201, NONE},    {208, HANDLE},
                    {300, HANDLE}, {250, NONE},  {400, HANDLE},  {416, HANDLE},  {410, NONE},
                    {600, NONE},   {608, NONE},  {1008, MEMORY}, {1004, MEMORY}, {700, NONE}});
    const size_t held = known_addresses_held();

    // the first block, the listed object and the unlisted one go: what was moved from them with them
    known_block_gone(at(0));
    player_blocks.erase(player_blocks.begin());
    unlist(0);
    unlisted.clear();
    expect("gone", {{0, NONE},
                    {-64, NONE},
                    {-3000, NONE},
                    {200, NONE},
                    {208, NONE},
                    {300, NONE},
                    {400, NONE},
                    {416, NONE},
                    {1008, MEMORY}});
    EXPECT_LT(known_addresses_held(), held);
    // the records went: moving from where they were knows nothing, and a new object there is known anew
    known_pointer_derived(at(208), at(212));
    expect("after", {{212, NONE}});
    make(1, 200);
    known_handle_given(at(200));
    known_pointer_derived(at(200), at(212));
    expect("anew", {{200, HANDLE}, {212, HANDLE}});
    known_addresses_reset();
    expect("forgotten", {{200, NONE}, {212, NONE}, {1008, NONE}});
}

// A script that frees and makes listed by handle, each at an address of its own (as a heap that drifts
// gives them): the records of the gone ones are swept, so that they stay within a bound that grows with
// the live listed, not with the listed ever made, and the live ones keep theirs throughout.
TEST_F(KnownAddresses, RecordsOfGoneObjectsStayBounded) {
    make(0, 0);
    known_handle_given(at(0));
    known_pointer_derived(at(0), at(-8));
    size_t most = 0;
    for (int i = 1; i <= 50000; i++) {
        make(1, i);
        known_handle_given(at(i));
        known_pointer_derived(at(i), at(i + 60000));
        unlist(1);
        most = std::max(most, known_addresses_held());
    }
    EXPECT_LE(most, 4u * 1024) << "records of gone listed kept";
    expect("after", {{0, HANDLE}, {-8, HANDLE}, {49999, NONE}, {49999 + 60000, NONE}});
}

} // namespace
