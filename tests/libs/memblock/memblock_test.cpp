// The memblock library: typed access in both byte orders, the range rule on blocks of known and unknown
// size, fills, copies, files, tables, the dump line, blocks over foreign memory and virtual files, what a
// pointer handed back is taken for, and the lookups of blocks by id and by address among many.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>

#include "engine/api.h"
#include "engine/errcodes.h"
#include "engine/vm.h"
#include "harness/harness.h"
#include "libs/dos/dos_commands.h"
#include "libs/memblock/memblock.h"
#include "runtime/command.h"
#include "runtime/errors.h"
#include "runtime/known_addresses.h"
#include "runtime/objects.h"
#include "runtime/streams.h"
#include "test_util/tempdir.h"

namespace {

using qmh::B;
using qmh::N;
using qmh::NIL;
using qmh::Result;
using qmh::S;
using qmh::Value;

unsigned char g_foreign[8];

// pointer(): a light userdata of g_foreign, for AllocMemFromPointer
int push_foreign(qmVmState *L) {
    vm_push_pointer(L, g_foreign);
    return 1;
}

// movepointer(p, n): p moved by n bytes, told to the known addresses as IncreasePointer does (the system
// library's command, which the end-to-end tests run).
int move_pointer(qmVmState *L) {
    const void *from = vm_to_pointer(L, 1);
    void *to =
        reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(from) + uintptr_t(int64_t(vm_to_number(L, 2))));
    known_pointer_derived(from, to);
    vm_push_pointer(L, to);
    return 1;
}

class MemBlock : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override {
        errors_init();
        make_dir("/tmp/qm_mem_XXXXXX");
        int opened = -1;
        ASSERT_EQ(vm_run_protected(
                      e.state(),
                      [](qmVmState *L, void *d) {
                          int rc = open_dos_library(L);
                          if (!rc) rc = open_memblock_library(L);
                          *static_cast<int *>(d) = rc;
                      },
                      &opened),
                  0);
        ASSERT_EQ(opened, 0);
        e.add_command("foreign", push_foreign);
        e.add_command("movepointer", move_pointer);
    }
    void TearDown() override {
        memblock_shutdown(e.state());
        dos_shutdown(e.state());
        object_registry_reset();
        errors_reset();
        command_reset();
        streams_reset();
        remove_dir();
    }
    int code(std::string_view name, std::initializer_list<Value> args = {}) { return e.call(name, args).code; }
    Value one(std::string_view name, std::initializer_list<Value> args = {}) {
        const Result r = e.call(name, args);
        EXPECT_TRUE(r.ok()) << name << ": " << r;
        return r.ok() && !r.values.empty() ? r.values[0] : NIL;
    }
    std::string bytes(int id, int n) { return one("getmemstring", {N(id), N(0), N(n)}).s; }
    // Sets the global of that name to r0 after the assembler text call.
    void global(const char *name, const char *call) {
        const std::string src = std::string(".function main\n") + call + "GLOBAL_SET r0, \"" + name +
                                "\"\nRETURN r0, 1, 0\n.end\n";
        const Result r = e.run(src);
        ASSERT_TRUE(r.ok()) << r;
    }
    // AllocMemFromPointer(id, the global of that name, size): its code.
    int from(int id, const char *name, int64_t size) {
        const std::string src = ".function main\nGLOBAL_GET r0, \"allocmemfrompointer\"\nLOADCONST r1, " +
                                std::to_string(id) + "\nGLOBAL_GET r2, \"" + name + "\"\nLOADCONST r3, " +
                                std::to_string(size) + "\nCALL r0, 4, 1\nRETURN r0, 1, 0\n.end\n";
        const int code = e.run(src).code;
        script_end_flag = false; // an error ends the script it ran in, not the next run
        return code;
    }
    // The global to: the pointer in the global from moved by n bytes.
    void moved(const char *to, const char *from, int64_t n) {
        global(to, (std::string("GLOBAL_GET r0, \"movepointer\"\nGLOBAL_GET r1, \"") + from +
                    "\"\nLOADCONST r2, " + std::to_string(n) + "\nCALL r0, 3, 2\n")
                       .c_str());
    }
    void set_pointer(const char *name, const void *p) {
        struct Set {
            const char *name;
            const void *p;
        } set{name, p};
        ASSERT_EQ(vm_run_protected(
                      e.state(),
                      [](qmVmState *L, void *d) {
                          const auto *s = static_cast<Set *>(d);
                          vm_push_string(L, s->name);
                          vm_push_pointer(L, const_cast<void *>(s->p));
                          vm_set_field(L, VM_GLOBALS_INDEX);
                      },
                      &set),
                  0);
    }
    const void *pointer(const char *name) {
        struct Get {
            const char *name;
            const void *p;
        } get{name, nullptr};
        EXPECT_EQ(vm_run_protected(
                      e.state(),
                      [](qmVmState *L, void *d) {
                          auto *g = static_cast<Get *>(d);
                          vm_push_string(L, g->name);
                          vm_get_field(L, VM_GLOBALS_INDEX);
                          g->p = vm_to_pointer(L, -1);
                          vm_set_top(L, -2);
                      },
                      &get),
                  0);
        return get.p;
    }
    int free_handle(const char *name) {
        const int code = e.run(std::string(".function main\nGLOBAL_GET r0, \"freemem\"\nGLOBAL_GET r1, \"") +
                               name + "\"\nCALL r0, 2, 1\nRETURN r0, 1, 0\n.end\n")
                             .code;
        script_end_flag = false;
        return code;
    }
    void alloc(int id, int size) {
        ASSERT_EQ(code("allocmem", {N(id), N(size)}), 0);
        ASSERT_EQ(code("fillmem", {N(id), N(0), N(size)}), 0);
    }
    qmh::Engine e;
};

// Each case: a command on block 1 (8 bytes, zeroed) and its expected code; with code 0 the block's bytes
// afterwards (when given) or the result.
struct Case {
    const char *name;
    std::initializer_list<Value> args;
    int code;
    const char *bytes; // 8 bytes, or null
    Value result;
};

TEST_F(MemBlock, EdgeCases) {
    const Case cases[] = {
        {"poke", {N(1), N(0), N(258)}, 0, "\x00\x00\x01\x02\x00\x00\x00\x00", NIL},
        {"poke", {N(1), N(0), N(258), N(1), N(2)}, 0, "\x02\x01\x00\x00\x00\x00\x00\x00", NIL},
        {"poke", {N(1), N(0), N(258), N(1), N(1)}, 0, "\x02\x01\x00\x00\x00\x00\x00\x00", NIL},
        {"poke", {N(1), N(4), N(-1), N(1)}, 0, "\x00\x00\x00\x00\xff\xff\xff\xff", NIL},
        {"poke", {N(1), N(5), N(1), N(1)}, ERR_MEMRANGE, nullptr, NIL},
        {"poke", {N(1), N(-1), N(1), N(7)}, ERR_MEMRANGE, nullptr, NIL},
        {"poke", {N(1), N(7), N(0x1ff), N(7)}, 0, "\x00\x00\x00\x00\x00\x00\x00\xff", NIL},
        {"poke", {N(1), N(8), N(1), N(7)}, ERR_MEMRANGE, nullptr, NIL},
        {"poke", {N(1), N(6), N(0x1234), N(6)}, 0, "\x00\x00\x00\x00\x00\x00\x12\x34", NIL},
        {"poke", {N(1), N(0), N(1.5), N(12)}, 0, "\x3f\xf8\x00\x00\x00\x00\x00\x00", NIL},
        {"poke", {N(1), N(1), N(1), N(12)}, ERR_MEMRANGE, nullptr, NIL},
        {"poke", {N(1), N(4), N(1.5), N(11)}, 0, "\x00\x00\x00\x00\x3f\xc0\x00\x00", NIL},
        {"poke", {N(1), N(0), N(1), N(2)}, ERR_WRONGUSAGE, nullptr, NIL},
        // a 3-byte text needs room for its zero byte
        {"poke", {N(1), N(5), S("abc"), N(3)}, ERR_MEMRANGE, nullptr, NIL},
        {"poke", {N(1), N(4), S("abc"), N(3)}, 0, "\x00\x00\x00\x00" "abc\x00", NIL},
        {"peek", {N(1), N(5)}, ERR_MEMRANGE, nullptr, NIL},
        {"peek", {N(1), N(4)}, 0, nullptr, N(0)},
        {"peek", {N(1), N(0), N(3), N(-1)}, ERR_WRONGUSAGE, nullptr, NIL},
        {"peek", {N(1), N(0), N(3), N(9)}, ERR_MEMRANGE, nullptr, NIL},
        {"peek", {N(1), N(8), N(3)}, ERR_MEMRANGE, nullptr, NIL},
        {"peek", {N(1), N(0), N(5)}, ERR_WRONGUSAGE, nullptr, NIL},
        {"fillmem", {N(1), N(0x1234), N(6), N(0), N(6)}, 0, "\x12\x34\x12\x34\x12\x34\x00\x00", NIL},
        {"fillmem", {N(1), N(0x1234), N(5), N(0), N(6)}, ERR_WRONGUSAGE, nullptr, NIL},
        {"fillmem", {N(1), N(0x01020304), N(8), N(0), N(1)}, 0, "\x01\x02\x03\x04\x01\x02\x03\x04", NIL},
        {"fillmem", {N(1), N(0x01020304), N(4), N(2), N(1)}, ERR_WRONGUSAGE, nullptr, NIL},
        {"fillmem", {N(1), N(7), N(3), N(6)}, ERR_MEMRANGE, nullptr, NIL},
        {"fillmem", {N(1), N(7), N(0), N(100)}, 0, "\0\0\0\0\0\0\0\0", NIL},
        {"fillmem", {N(1), N(7), N(1), N(-1)}, ERR_MEMRANGE, nullptr, NIL},
        {"fillmem", {N(1), N(7), N(1e300), N(0)}, ERR_MEMRANGE, nullptr, NIL},
        {"copymem", {N(1), N(1), N(2)}, ERR_WRONGUSAGE, nullptr, NIL},
        {"getmempointer", {N(1), N(8)}, ERR_WRONGUSAGE, nullptr, NIL},
        {"getmemstring", {N(1), N(2), N(7)}, ERR_WRONGUSAGE, nullptr, NIL},
        {"getmemstring", {N(1), N(6)}, 0, nullptr, S(std::string(2, '\0'))},
        {"allocmem", {N(2), N(0)}, ERR_MEM, nullptr, NIL},
        {"allocmem", {N(2), N(3e9)}, ERR_MEM, nullptr, NIL},
        {"freemem", {N(9)}, ERR_FINDMEMBLK, nullptr, NIL},
        {"dumpmem", {N(1), N(0), N(-1)}, ERR_WRONGUSAGE, nullptr, NIL},
        {"dumpmem", {N(1), N(9)}, ERR_MEMRANGE, nullptr, NIL},
    };
    for (const Case &c : cases) {
        alloc(1, 8);
        const Result r = e.call(c.name, c.args);
        EXPECT_EQ(r.code, c.code) << c.name << " " << r;
        if (c.code || !r.ok()) continue;
        if (c.bytes) EXPECT_EQ(bytes(1, 8), std::string(c.bytes, 8)) << c.name;
        else EXPECT_EQ(r.values.empty() ? NIL : r.values[0], c.result) << c.name;
    }
}

TEST_F(MemBlock, PeekReadsBackAndTextStopsAtTheFirstOtherByte) {
    alloc(1, 8);
    ASSERT_EQ(code("poke", {N(1), N(0), N(258)}), 0);
    EXPECT_EQ(one("peek", {N(1), N(0)}), N(258));
    ASSERT_EQ(code("poke", {N(1), N(0), N(0xfffffffe), N(1), N(2)}), 0);
    EXPECT_EQ(one("peek", {N(1), N(0), N(1), N(2)}), N(4294967294.0));
    EXPECT_EQ(one("peek", {N(1), N(0), N(6)}), N(0xfeff));
    ASSERT_EQ(code("poke", {N(1), N(0), S("Hi!"), N(3)}), 0);
    EXPECT_EQ(one("peek", {N(1), N(0), N(3)}), S("Hi!"));
    EXPECT_EQ(one("peek", {N(1), N(0), N(3), N(5)}), S(std::string("Hi!\0\0", 5)));
    ASSERT_EQ(code("poke", {N(1), N(4), N(0x41424344)}), 0);
    EXPECT_EQ(one("peek", {N(1), N(4), N(3)}), S("ABCD")); // runs to the block's end
}

TEST_F(MemBlock, TablesBothWays) {
    alloc(1, 5);
    ASSERT_EQ(code("fillmem", {N(1), N(0xff), N(5)}), 0);
    const Result r = e.run(".function main\nGLOBAL_GET r0, \"memtotable\"\nLOADCONST r1, 1\nLOADCONST r2, 6\n"
                           "CALL r0, 3, 2\nINDEX_GET r1, r0, 0\nINDEX_GET r2, r0, 1\nRETURN r1, 3, 0\n.end\n");
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(r.values, (std::vector<Value>{N(0xffff), N(0xffff)}));
    const Result s = e.run(".function main\nGLOBAL_GET r0, \"memtotable\"\nLOADCONST r1, 1\nLOADCONST r2, 7\n"
                           "TABLE_NEW r3, 0, 0\nINDEX_SET r3, \"signed\", 1\nINDEX_SET r3, \"items\", 2\n"
                           "CALL r0, 4, 2\nINDEX_GET r1, r0, 1\nRETURN r1, 2, 0\n.end\n");
    ASSERT_TRUE(s.ok()) << s;
    EXPECT_EQ(s.values, std::vector<Value>{N(-1)});
    // elements 0 and 1 are stored; element 2 is Nil and ends the table
    alloc(2, 8);
    const Result t = e.run(".function main\nTABLE_NEW r1, 0, 0\nINDEX_SET r1, 0, 1\nINDEX_SET r1, 1, 2\n"
                           "INDEX_SET r1, 3, 9\nGLOBAL_GET r0, \"tabletomem\"\nLOADCONST r2, 2\nLOADCONST r3, 6\n"
                           "TABLE_NEW r4, 0, 0\nINDEX_SET r4, \"endianswitch\", 1\nCALL r0, 5, 1\nRETURN r0, 1, 0\n.end\n");
    ASSERT_TRUE(t.ok()) << t;
    EXPECT_EQ(bytes(2, 8), std::string("\x00\x01\x00\x02\x00\x00\x00\x00", 8));
    EXPECT_EQ(code("tabletomem", {N(1), N(2), N(6)}), ERR_TABEXPECTED);
}

TEST_F(MemBlock, DumpLine) {
    alloc(1, 3);
    ASSERT_EQ(code("poke", {N(1), N(0), S("AB\n"), N(3), N(0)}), ERR_MEMRANGE);
    ASSERT_EQ(code("fillmem", {N(1), N(0x41), N(1)}), 0);
    ASSERT_EQ(code("fillmem", {N(1), N(0x42), N(1), N(1)}), 0);
    ASSERT_EQ(code("fillmem", {N(1), N(0x0a), N(1), N(2)}), 0);
    testing::internal::CaptureStdout();
    const int rc = code("dumpmem", {N(1)});
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "00000000: 41 42 0a " + std::string(39, ' ') + "AB.\n");
}

TEST_F(MemBlock, FilesCopiesAndHandles) {
    put("in.bin", "0123456789");
    alloc(1, 8);
    ASSERT_EQ(code("openfile", {N(1), S(path("in.bin")), N(1005)}), 0);
    EXPECT_EQ(code("readmem", {N(1), N(1), N(4), N(2)}), 0);
    EXPECT_EQ(bytes(1, 8), std::string("\0\0" "0123\0\0", 8));
    EXPECT_EQ(code("readmem", {N(1), N(1), N(1), N(-1)}), ERR_WRONGUSAGE);
    EXPECT_EQ(code("writemem", {N(1), N(1), N(1)}), ERR_READONLY);
    ASSERT_EQ(code("openfile", {N(2), S(path("out.bin")), N(1006)}), 0);
    EXPECT_EQ(code("writemem", {N(2), N(1), N(4), N(2)}), 0);
    EXPECT_EQ(code("closefile", {N(2)}), 0);
    EXPECT_EQ(get("out.bin"), "0123");
    // a handle from a Nil id; copying between blocks
    const Result h = e.run(".function main\nGLOBAL_GET r0, \"allocmem\"\nCLEAR r1, r1\nLOADCONST r2, 4\n"
                           "CALL r0, 3, 2\nGLOBAL_SET r0, \"h\"\nGLOBAL_GET r1, \"copymem\"\nLOADCONST r2, 1\n"
                           "COPY r3, r0\nLOADCONST r4, 4\nLOADCONST r5, 2\nCALL r1, 5, 1\n"
                           "GLOBAL_GET r1, \"getmemstring\"\nCOPY r2, r0\nCALL r1, 2, 2\n"
                           "GLOBAL_GET r2, \"freemem\"\nCOPY r3, r0\nCALL r2, 2, 1\nRETURN r1, 2, 0\n.end\n");
    ASSERT_TRUE(h.ok()) << h;
    EXPECT_EQ(h.values, std::vector<Value>{S("0123")});
    EXPECT_EQ(e.run(".function main\nGLOBAL_GET r0, \"freemem\"\nGLOBAL_GET r1, \"h\"\nCALL r0, 2, 1\n"
                    "RETURN r0, 1, 0\n.end\n").code, ERR_FINDARRAY);
    EXPECT_EQ(code("readmem", {N(1), N(1), N(8)}), ERR_READ); // 6 bytes are left
}

TEST_F(MemBlock, ForeignMemoryOfUnknownSize) {
    std::memcpy(g_foreign, "\x00\x00\x01\x02Hi!\0", 8);
    const Result r = e.run(".function main\nGLOBAL_GET r0, \"allocmemfrompointer\"\nLOADCONST r1, 3\n"
                           "GLOBAL_GET r2, \"foreign\"\nCALL r2, 1, 2\nLOADCONST r3, 0\nCALL r0, 4, 1\n"
                           "RETURN r0, 1, 0\n.end\n");
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(one("peek", {N(3), N(0)}), N(258));
    EXPECT_EQ(one("peek", {N(3), N(4), N(3)}), S("Hi!"));
    EXPECT_EQ(code("dumpmem", {N(3)}), ERR_WRONGUSAGE);
    EXPECT_EQ(code("getmemstring", {N(3)}), ERR_WRONGUSAGE);
    EXPECT_EQ(code("tabletomem", {N(0), N(3), N(7)}), ERR_TABEXPECTED);
    EXPECT_EQ(code("allocmemfrompointer", {N(4), N(5), N(1)}), ERR_UDEXPECTED);
    // freeing it leaves the memory alone
    EXPECT_EQ(code("freemem", {N(3)}), 0);
    EXPECT_EQ(g_foreign[3], 2);
}

// userdata(): a full userdata of 16 bytes 0..15
int push_userdata(qmVmState *L) {
    auto *bytes = static_cast<unsigned char *>(vm_new_userdata(L, 16));
    for (int i = 0; i < 16; i++)
        bytes[i] = static_cast<unsigned char>(i);
    return 1;
}

// Memory the player knows is bounded by what it knows: a pointer into a block by the rest of the block
// (and it loses its bytes when that block goes), an object's handle is refused, a script's userdata is
// bounded by its size and kept alive by the block.
TEST_F(MemBlock, PointersThePlayerKnowsAreBounded) {
    e.add_command("userdata", push_userdata);
    alloc(1, 8);
    global("p", "GLOBAL_GET r0, \"getmempointer\"\nLOADCONST r1, 1\nLOADCONST r2, 2\nCALL r0, 3, 2\n");
    global("h", "GLOBAL_GET r0, \"allocmem\"\nCLEAR r1, r1\nLOADCONST r2, 4\nCALL r0, 3, 2\n");
    global("u", "GLOBAL_GET r0, \"userdata\"\nCALL r0, 1, 2\n");

    // inside block 1 from byte 2: six bytes, however many were asked for
    for (int size : {0, 4, 100}) {
        ASSERT_EQ(from(2, "p", size), 0) << size;
        const int room = size == 4 ? 4 : 6;
        EXPECT_EQ(code("peek", {N(2), N(room - 1), N(7)}), 0) << size;
        EXPECT_EQ(code("peek", {N(2), N(room), N(7)}), ERR_MEMRANGE) << size;
    }
    ASSERT_EQ(code("poke", {N(2), N(0), N(0x41), N(7)}), 0);
    EXPECT_EQ(one("peek", {N(1), N(2), N(7)}), N(0x41));
    // the block it lies in goes: it keeps no bytes
    ASSERT_EQ(code("freemem", {N(1)}), 0);
    EXPECT_EQ(code("peek", {N(2), N(0), N(7)}), ERR_MEMRANGE);
    EXPECT_EQ(code("getmempointer", {N(2)}), ERR_WRONGUSAGE);
    // an object's handle is no memory
    EXPECT_EQ(from(4, "h", 0), ERR_WRONGUSAGE);
    // a script's userdata: bounded by its 16 bytes
    ASSERT_EQ(from(5, "u", 0), 0);
    EXPECT_EQ(one("peek", {N(5), N(15), N(7)}), N(15));
    EXPECT_EQ(code("peek", {N(5), N(16), N(7)}), ERR_MEMRANGE);
    ASSERT_EQ(from(6, "u", 64), 0);
    EXPECT_EQ(code("peek", {N(6), N(16), N(7)}), ERR_MEMRANGE);
    // the script lets go of it: the blocks keep it
    global("u", "CLEAR r0, r0\n");
    vm_gc_collect(e.state());
    EXPECT_EQ(one("peek", {N(5), N(9), N(7)}), N(9));
}

// What AllocMemFromPointer refuses (1055) and takes, while the blocks and objects the pointers came from
// live and after some went. Refused is only what the player can vouch is no memory of anyone else's: a
// live object's handle, and a pointer moved from one or from a live block of the player's to outside it.
// Once a block or an object is freed its memory is the allocator's, which may give it to a plug-in at
// once: its addresses are taken on trust as any other (a freed handle is still refused as a handle). A
// moved pointer is known by the address it reached, not by the way there, so a plug-in's buffer between
// a block and a pointer moved past it is taken.
TEST_F(MemBlock, WhatAPointerHandedBackIsTakenFor) {
    e.add_command("userdata", push_userdata);
    static unsigned char plugin[64]; // a plug-in's buffer
    alloc(1, 4096); // of a size class of its own, so that what lies just outside it is no other block
    alloc(2, 16);
    global("u", "GLOBAL_GET r0, \"userdata\"\nCALL r0, 1, 2\n");
    const Result over = e.run(".function main\nGLOBAL_GET r0, \"allocmemfrompointer\"\nLOADCONST r1, 3\n"
                              "GLOBAL_GET r2, \"u\"\nLOADCONST r3, 16\nCALL r0, 4, 1\nRETURN r0, 1, 0\n.end\n");
    ASSERT_TRUE(over.ok()) << over;
    const char *const pointers[] = {"p", "q", "r"};
    for (int id = 1; id <= 3; id++)
        global(pointers[id - 1],
               ("GLOBAL_GET r0, \"getmempointer\"\nLOADCONST r1, " + std::to_string(id) + "\nCALL r0, 2, 2\n").c_str());
    global("h", "GLOBAL_GET r0, \"allocmem\"\nCLEAR r1, r1\nLOADCONST r2, 16\nCALL r0, 3, 2\n");
    global("g", "GLOBAL_GET r0, \"allocmem\"\nCLEAR r1, r1\nLOADCONST r2, 16\nCALL r0, 3, 2\n");
    moved("end", "p", 4096);
    moved("before", "p", -64);
    moved("far", "p", 100000000);
    moved("inside", "p", 8);
    moved("back", "end", -2);
    moved("qfar", "q", 4096);
    moved("rfar", "r", 64);
    moved("h8", "h", 8);
    moved("g8", "g", 8);
    set_pointer("plugin", plugin);
    moved("past", "p", int64_t(reinterpret_cast<uintptr_t>(plugin) - reinterpret_cast<uintptr_t>(pointer("p"))) + 64);
    ASSERT_EQ(pointer("r"), pointer("u")); // a block over a userdata lies at its address

    struct Row {
        const char *label, *global;
        int live, gone; // while blocks 2 and 3 and the object of g live, and after they were freed
    };
    const Row rows[] = {
        {"a live object's handle", "h", ERR_WRONGUSAGE, ERR_WRONGUSAGE},
        {"moved from a live object's handle", "h8", ERR_WRONGUSAGE, ERR_WRONGUSAGE},
        {"one past a live block", "end", ERR_WRONGUSAGE, ERR_WRONGUSAGE},
        {"64 bytes before a live block", "before", ERR_WRONGUSAGE, ERR_WRONGUSAGE},
        {"100 MB past a live block", "far", ERR_WRONGUSAGE, ERR_WRONGUSAGE},
        {"moved inside a live block", "inside", 0, 0},
        {"moved back inside from outside", "back", 0, 0},
        {"a plug-in's buffer that a pointer was moved past", "plugin", 0, 0},
        {"the pointer moved past it", "past", ERR_WRONGUSAGE, ERR_WRONGUSAGE},
        {"an object's handle, the object freed", "g", ERR_WRONGUSAGE, 0},
        {"moved from it", "g8", ERR_WRONGUSAGE, 0},
        {"a block's pointer, the block freed", "q", 0, 0},
        {"moved out of it", "qfar", ERR_WRONGUSAGE, 0},
        {"a buffer where a freed block was", "r", 0, 0},
        {"moved out of that block", "rfar", ERR_WRONGUSAGE, 0},
    };
    const int live = 100, gone = 200; // the ids of the blocks made: these plus the row's place
    for (size_t i = 0; i < std::size(rows); i++)
        EXPECT_EQ(from(live + int(i), rows[i].global, 4), rows[i].live) << rows[i].label << ", live";
    ASSERT_EQ(code("freemem", {N(2)}), 0);
    ASSERT_EQ(code("freemem", {N(3)}), 0);
    ASSERT_EQ(free_handle("g"), 0);
    for (size_t i = 0; i < std::size(rows); i++) {
        EXPECT_EQ(from(gone + int(i), rows[i].global, 4), rows[i].gone) << rows[i].label << ", gone";
        // the buffer at the freed block's address is read as it is: the userdata's bytes 0..15
        if (rows[i].global == std::string("r")) {
            EXPECT_EQ(one("peek", {N(gone + int(i)), N(3), N(MEM_BYTE)}), N(3));
        }
    }
    // a freed handle is refused where a handle is wanted: no live object has it
    EXPECT_EQ(free_handle("g"), ERR_FINDARRAY);
}

// Blocks are found among many by their ids whatever the order of frees, and an address in the oldest
// block it lies in, also where blocks overlap (a plug-in's memory that a script said was larger than it
// is, over the player's blocks); a block's blocks inside it keep no bytes once it goes.
TEST_F(MemBlock, ManyBlocksFoundByIdAndByAddress) {
    constexpr int n = 3000;
    for (int i = 1; i <= n; i++) {
        ASSERT_EQ(code("allocmem", {N(i), N(8 + i % 5)}), 0);
        ASSERT_EQ(code("poke", {N(i), N(0), N(i)}), 0);
    }
    for (int i = n; i >= 3; i -= 3) // newest first
        ASSERT_EQ(code("freemem", {N(i)}), 0);
    for (int i = 1; i <= n; i++) {
        if (i % 3 == 0) {
            EXPECT_EQ(code("peek", {N(i), N(0)}), ERR_FINDMEMBLK) << i;
        } else {
            EXPECT_EQ(one("peek", {N(i), N(0)}), N(i)) << i;
        }
    }
    // over all of them from below: the plug-in's bytes alone are g_foreign's 8
    global("p1", "GLOBAL_GET r0, \"getmempointer\"\nLOADCONST r1, 1\nCALL r0, 2, 2\n");
    const uintptr_t p1 = reinterpret_cast<uintptr_t>(pointer("p1")), f = reinterpret_cast<uintptr_t>(g_foreign);
    if (p1 < f) GTEST_SKIP() << "the heap lies below the test's data here";
    set_pointer("f", g_foreign);
    ASSERT_EQ(from(n + 1, "f", int64_t(p1 - f) + 64), 0);
    std::memcpy(g_foreign, "\x00\x00\x00\x00\x00\x2a\x00\x00", 8);
    for (int i : {1, 2, 1000, 2999}) {
        global("p", ("GLOBAL_GET r0, \"getmempointer\"\nLOADCONST r1, " + std::to_string(i) + "\nCALL r0, 3, 2\n").c_str());
        moved("p2", "p", 2);
        ASSERT_EQ(from(n + 1 + i, "p2", 100), 0) << i;
        const int size = 8 + i % 5;
        EXPECT_EQ(one("peek", {N(n + 1 + i), N(1), N(MEM_BYTE)}), N(i & 0xff)) << i;
        EXPECT_EQ(code("peek", {N(n + 1 + i), N(size - 3), N(MEM_BYTE)}), 0) << i;
        EXPECT_EQ(code("peek", {N(n + 1 + i), N(size - 2), N(MEM_BYTE)}), ERR_MEMRANGE) << i;
    }
    moved("f4", "f", 4);
    ASSERT_EQ(from(2 * n, "f4", 2), 0);
    EXPECT_EQ(one("peek", {N(2 * n), N(1), N(MEM_BYTE)}), N(0x2a));
    ASSERT_EQ(code("freemem", {N(1)}), 0);
    EXPECT_EQ(code("peek", {N(n + 2), N(0), N(MEM_BYTE)}), ERR_MEMRANGE);
    EXPECT_EQ(code("peek", {N(n + 1 + 2), N(0), N(MEM_BYTE)}), 0);
}

TEST_F(MemBlock, BlockOverAGrowingVirtualFileFollowsItsBuffer) {
    const Value name = one("definevirtualfilefromstring", {S("abcd"), S("v.bin"), N(1)});
    ASSERT_EQ(code("allocmemfromvirtualfile", {N(1), name}), 0);
    EXPECT_EQ(one("peek", {N(1), N(0), N(3), N(4)}), S("abcd"));
    EXPECT_EQ(code("peek", {N(1), N(4), N(7)}), ERR_MEMRANGE);
    // writing past 64 KB moves the buffer
    ASSERT_EQ(code("openfile", {N(1), name, N(1006)}), 0);
    const std::string big(70000, 'z');
    ASSERT_EQ(code("writestring", {N(1), S(big)}), 0);
    ASSERT_EQ(code("closefile", {N(1)}), 0);
    EXPECT_EQ(one("peek", {N(1), N(69999), N(7)}), N('z'));
    // undefined while the block uses it: the data stays until the block goes
    ASSERT_EQ(code("undefinevirtualstringfile", {name}), 0);
    EXPECT_EQ(one("peek", {N(1), N(69999), N(7)}), N('z'));
    EXPECT_EQ(code("freemem", {N(1)}), 0);
    EXPECT_EQ(code("allocmemfromvirtualfile", {N(2), S("x.txt")}), ERR_WRONGUSAGE);
    EXPECT_EQ(code("allocmemfromvirtualfile", {N(2), name}), ERR_WRONGUSAGE);
}

// WriteMem from a block over a writable virtual file into that file, past its buffer's end (the buffer
// moves under the block), and ReadMem from the file into the block over the same bytes, shifted.
TEST_F(MemBlock, ABlockAndAFileOverOneVirtualFileCopySafely) {
    std::string data(65536, 0);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = char('a' + i % 26);
    const Value name = one("definevirtualfilefromstring", {S(data), S("v.bin"), N(1)});
    ASSERT_EQ(code("allocmemfromvirtualfile", {N(1), name}), 0);
    ASSERT_EQ(code("openfile", {N(1), name, N(1004)}), 0);
    ASSERT_EQ(code("seek", {N(1), N(0), N(2)}), 0);
    ASSERT_EQ(code("writemem", {N(1), N(1), N(65536)}), 0);
    EXPECT_EQ(one("getmemstring", {N(1), N(65536), N(65536)}), S(data));
    ASSERT_EQ(code("seek", {N(1), N(0)}), 0);
    ASSERT_EQ(code("readmem", {N(1), N(1), N(8), N(2)}), 0);
    EXPECT_EQ(bytes(1, 12), "ababcdefghkl");
}

// A virtual file made from a script's text without a copy hands the block the text itself, which the
// script's other equal texts share: the block is read, never written.
TEST_F(MemBlock, ABlockOverAScriptsTextIsReadOnly) {
    const Result made = e.run(".function main\nGLOBAL_GET r0, \"definevirtualfilefromstring\"\n"
                              "LOADCONST r1, \"HELLOWORLD\"\nLOADCONST r2, \"h.txt\"\nCALL r0, 3, 2\n"
                              "GLOBAL_GET r1, \"allocmemfromvirtualfile\"\nLOADCONST r2, 1\nCOPY r3, r0\n"
                              "CALL r1, 3, 1\nRETURN r0, 1, 0\n.end\n");
    ASSERT_TRUE(made.ok()) << made;
    put("in.bin", "JJJJ");
    ASSERT_EQ(code("openfile", {N(1), S(path("in.bin"))}), 0);
    alloc(2, 4);
    EXPECT_EQ(code("poke", {N(1), N(0), N('J'), N(MEM_BYTE)}), ERR_WRONGUSAGE);
    EXPECT_EQ(code("poke", {N(1), N(0), S("J"), N(MEM_STRING)}), ERR_WRONGUSAGE);
    EXPECT_EQ(code("fillmem", {N(1), N('J'), N(1)}), ERR_WRONGUSAGE);
    EXPECT_EQ(code("copymem", {N(2), N(1), N(1)}), ERR_WRONGUSAGE);
    EXPECT_EQ(code("readmem", {N(1), N(1), N(1)}), ERR_WRONGUSAGE);
    script_end_flag = false; // the refusals above ended the script they ran in
    const Result table = e.run(".function main\nGLOBAL_GET r0, \"tabletomem\"\nTABLE_NEW r1, 0, 0\n"
                               "INDEX_SET r1, 0, 74\nLOADCONST r2, 1\nLOADCONST r3, 7\nCALL r0, 4, 1\n"
                               "RETURN r0, 1, 0\n.end\n");
    EXPECT_EQ(table.code, ERR_WRONGUSAGE);
    // nor through a block inside it
    script_end_flag = false;
    global("t", "GLOBAL_GET r0, \"getmempointer\"\nLOADCONST r1, 1\nLOADCONST r2, 5\nCALL r0, 3, 2\n");
    ASSERT_EQ(from(3, "t", 0), 0);
    EXPECT_EQ(code("poke", {N(3), N(0), N('J'), N(MEM_BYTE)}), ERR_WRONGUSAGE);
    EXPECT_EQ(code("fillmem", {N(3), N('J'), N(1)}), ERR_WRONGUSAGE);
    script_end_flag = false;
    // reads stay, and the script's text is what it was
    EXPECT_EQ(one("peek", {N(3), N(0), N(MEM_STRING), N(5)}), S("WORLD"));
    EXPECT_EQ(one("peek", {N(1), N(0), N(MEM_STRING), N(10)}), S("HELLOWORLD"));
    EXPECT_EQ(code("copymem", {N(1), N(2), N(4)}), 0);
    EXPECT_EQ(bytes(2, 4), "HELL");
    script_end_flag = false;
    const Result text = e.run(".function main\nLOADCONST r0, \"HELLOWORLD\"\nRETURN r0, 2, 0\n.end\n");
    EXPECT_EQ(text.values, std::vector<Value>{S("HELLOWORLD")}) << text;
}

TEST(MemBlockTyped, TypeSizes) {
    const int want[] = {0, 4, 1, 1, 1, 1, 2, 1, 1, 1, 1, 4, 8, 0};
    for (int t = 0; t <= 13; t++) EXPECT_EQ(memblock_type_size(t), want[t]) << t;
}

} // namespace
