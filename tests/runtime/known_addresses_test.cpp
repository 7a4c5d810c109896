// The addresses the player gave scripts: memory known up to one past its end, handles, the hulls of
// pointers moved from either, and memory given out again in the place of what overlapped it, its
// parts outside kept. The addresses are never read, so a static buffer stands for the heap.
#include <gtest/gtest.h>

#include "runtime/known_addresses.h"

namespace {

char heap[4096];
const char *at(int offset) {
    return heap + 1024 + offset;
}

struct KnownAddresses : ::testing::Test {
    void SetUp() override { known_addresses_reset(); }
    void TearDown() override { known_addresses_reset(); }
    struct Case {
        int offset;
        qmKnownKind kind;
    };
    void expect(const char *step, std::initializer_list<Case> cases) {
        for (const Case &c : cases)
            EXPECT_EQ(known_address(at(c.offset)), c.kind) << step << ": offset " << c.offset;
    }
};

constexpr qmKnownKind NONE = qmKnownKind::none, MEMORY = qmKnownKind::memory, HANDLE = qmKnownKind::handle;

TEST_F(KnownAddresses, MemoryHandlesAndMovedPointers) {
    known_memory_given(at(0), 16);
    known_handle_given(at(200));
    expect("given", {{-1, NONE},
                     {0, MEMORY},
                     {15, MEMORY},
                     {16, MEMORY},
                     {17, NONE},
                     {199, NONE},
                     {200, HANDLE},
                     {201, HANDLE},
                     {202, NONE}});
    // moved pointers belong where they came from, however far; what lies between is taken for theirs
    known_pointer_derived(at(4), at(-64));
    known_pointer_derived(at(200), at(208));
    known_pointer_derived(at(208), at(300));
    known_pointer_derived(at(500), at(600)); // from nothing known: nothing
    expect(
        "moved",
        {{-65, NONE}, {-64, MEMORY}, {-30, MEMORY}, {207, HANDLE}, {300, HANDLE}, {301, NONE}, {600, NONE}});
}

TEST_F(KnownAddresses, MemoryGivenAgainTakesThePlaceOfWhatOverlapsIt) {
    known_memory_given(at(0), 64);
    known_pointer_derived(at(0), at(-8));
    known_handle_given(at(100));
    known_handle_given(at(10)); // inside memory known already: stays memory
    expect("before", {{10, MEMORY}, {100, HANDLE}});
    // one new block over the middle of the old one and another over the handle
    known_memory_given(at(16), 16);
    known_memory_given(at(96), 8);
    expect("after", {{-8, MEMORY},
                     {0, MEMORY},
                     {15, MEMORY},
                     {20, MEMORY},
                     {40, MEMORY},
                     {64, MEMORY},
                     {100, MEMORY},
                     {104, MEMORY},
                     {105, NONE}});
    // the same bytes given again keep the hull of what was moved from them
    known_pointer_derived(at(20), at(48));
    known_memory_given(at(16), 16);
    known_handle_given(at(300));
    known_pointer_derived(at(300), at(280));
    known_memory_given(at(276), 8);
    expect("again", {{48, MEMORY}, {-8, MEMORY}, {280, MEMORY}, {290, HANDLE}, {302, NONE}});
    known_addresses_reset();
    expect("forgotten", {{0, NONE}, {100, NONE}, {300, NONE}});
}

} // namespace
