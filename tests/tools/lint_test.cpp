// The assembler's warning about registers lost to a call: a call takes every register from its function
// register up and gives back only its results, so a read of a register above them that nothing wrote
// since is reported with the instruction, the register and the call; reads of results, of registers
// below the call and of registers written again are not, and neither are the repository's own listings.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "qmasm/qmasm.h"

namespace {

qmasm::Listing listing_of(const std::string &text) {
    qmasm::Listing l;
    std::string error;
    EXPECT_TRUE(qmasm::parse_listing(text, {"@t.qasm", true}, &l, &error)) << error;
    return l;
}

struct Found {
    int pc, reg, call;
    bool operator==(const Found &) const = default;
};

std::vector<Found> found(const std::string &body) {
    std::vector<Found> out;
    for (const qmasm::LostRegister &w : qmasm::lost_registers(listing_of(body).main))
        out.push_back({w.pc, w.reg, w.call_pc});
    return out;
}

struct Case {
    const char *what, *body;
    std::vector<Found> want;
};

template <size_t N> void expect_found(const Case (&cases)[N]) {
    for (const Case &c : cases)
        EXPECT_EQ(found(c.body), c.want) << c.what;
}

TEST(CallLint, FindsRegistersReadAfterACallOverwroteThem) {
    const Case cases[] = {
        {"a value kept above the call's register",
         R"(.function main
    LOADNUM     r5, 41, 0
    GLOBAL_GET  r0, "f"
    CALL        r0, 1, 1
    ADD         r5, r5, 1
    RETURN      r5, 2, 0
.end)",
         {{3, 5, 2}}},
        {"kept below it",
         R"(.function main
    LOADNUM     r0, 41, 0
    GLOBAL_GET  r1, "f"
    CALL        r1, 1, 1
    ADD         r0, r0, 1
    RETURN      r0, 2, 0
.end)",
         {}},
        {"written again before the read",
         R"(.function main
    LOADNUM     r5, 41, 0
    GLOBAL_GET  r0, "f"
    CALL        r0, 1, 1
    LOADNUM     r5, 1, 0
    RETURN      r5, 2, 0
.end)",
         {}},
        {"the call's results, and one past them",
         R"(.function main
    GLOBAL_GET  r0, "f"
    CALL        r0, 1, 3
    ADD         r3, r0, r1
    ADD         r3, r3, r2
    RETURN      r3, 2, 0
.end)",
         {{3, 2, 1}}},
        {"a catching call gives the code and C - 1 results",
         R"(.function main
    GLOBAL_GET  r0, "f"
    CALL_CATCH  r0, 1, 2
    RETURN      r0, 4, 0
.end)",
         {{2, 2, 1}}},
        {"all results (C = 0) taken by the next call",
         R"(.function main
    GLOBAL_GET  r0, "print"
    GLOBAL_GET  r1, "f"
    CALL        r1, 1, 0
    CALL        r0, 0, 1
    RETURN      r0, 1, 0
.end)",
         {}},
        {"the function register itself, no result kept",
         R"(.function main
    GLOBAL_GET  r0, "f"
    CALL        r0, 1, 1
    RETURN      r0, 2, 0
.end)",
         {{2, 0, 1}}},
        {"a loop: the call of one pass loses the value of the next",
         R"(.function main
    LOADNUM     r5, 0, 0
again:
    ADD         r5, r5, 1
    GLOBAL_GET  r0, "f"
    CALL        r0, 1, 2
    TEST        r0, r0, 0
    JUMP        again
    RETURN      r0, 1, 0
.end)",
         {{1, 5, 3}}},
        {"one branch writes it, the other does not",
         R"(.function main
    LOADNUM     r5, 0, 0
    GLOBAL_GET  r0, "f"
    CALL        r0, 1, 2
    TEST        r0, r0, 0
    JUMP        join
    LOADNUM     r5, 2, 0
join:
    RETURN      r5, 2, 0
.end)",
         {{6, 5, 2}}},
        {"both branches write it",
         R"(.function main
    GLOBAL_GET  r0, "f"
    CALL        r0, 1, 2
    TEST        r0, r0, 0
    JUMP        other
    LOADNUM     r5, 1, 0
    JUMP        join
other:
    LOADNUM     r5, 2, 0
join:
    RETURN      r5, 2, 0
.end)",
         {}},
        {"unreachable code is not looked at",
         R"(.function main
    GLOBAL_GET  r0, "f"
    CALL        r0, 1, 1
    RETURN      r0, 1, 0
    RETURN      r5, 2, 0
.end)",
         {}},
        {"a loop step calls its iterator from A+C+3: the registers above its staging are lost",
         R"(.function main
    LOADNUM     r9, 7, 0
    GLOBAL_GET  r1, "f"
    ITERPREP    r1, step
body:
    ADD         r4, r6, r9
step:
    ITERSTEP    r1, 1
    JUMP        body
    RETURN      r4, 2, 0
.end)",
         {{3, 9, 4}}},
        {"a loop step with one result: the registers that passed its iterator's arguments are lost",
         R"(.function main
    LOADNUM     r6, 7, 0
    GLOBAL_GET  r1, "f"
    ITERPREP    r1, step
body:
    ADD         r0, r4, r6
step:
    ITERSTEP    r1, 0
    JUMP        body
    RETURN      r0, 2, 0
.end)",
         {{3, 6, 4}}},
        {"a TEST writes its register only when it takes its JUMP",
         R"(.function main
    LOADNUM     r30, 1, 0
    GLOBAL_GET  r10, "f"
    CALL        r10, 1, 1
    TEST        r30, r5, 1
    JUMP        done
    RETURN      r30, 2, 0
done:
    RETURN      r30, 2, 0
.end)",
         {{5, 30, 2}}},
    };
    expect_found(cases);
}

// A Gosub's RETURN comes back to the instruction after the jump, so that instruction continues with
// what the subroutine left: its writes count and so do its calls, each Gosub with its own registers.
TEST(CallLint, TheInstructionAfterAGosubStartsFromTheSubroutinesReturns) {
    const Case cases[] = {
        {"the subroutine writes the register after its own call",
         R"(.function main
    GLOBAL_GET  r10, "f"
    CALL        r10, 1, 1
    JUMP        sub, gosub
    COPY        r1, r30
    RETURN      r1, 2, 0
sub:
    GLOBAL_GET  r10, "f"
    CALL        r10, 1, 1
    LOADNUM     r30, 7, 0
    RETURN      r0, 0, 1
.end)",
         {}},
        {"the subroutine's call takes a register kept before the Gosub",
         R"(.function main
    LOADNUM     r30, 5, 0
    JUMP        sub, gosub
    COPY        r1, r30
    RETURN      r1, 2, 0
sub:
    GLOBAL_GET  r10, "f"
    CALL        r10, 1, 1
    RETURN      r0, 0, 1
.end)",
         {{2, 30, 5}}},
        {"one subroutine, two Gosubs: each goes on with its own registers",
         R"(.function main
    GLOBAL_GET  r10, "f"
    CALL        r10, 1, 1
    JUMP        sub, gosub
    COPY        r3, r30
    LOADNUM     r30, 1, 0
    JUMP        sub, gosub
    COPY        r1, r30
    RETURN      r1, 2, 0
sub:
    LOADNUM     r2, 0, 0
    RETURN      r0, 0, 1
.end)",
         {{3, 30, 1}}},
        {"a nested Gosub's call",
         R"(.function main
    LOADNUM     r30, 5, 0
    JUMP        outer, gosub
    COPY        r1, r30
    RETURN      r1, 2, 0
outer:
    JUMP        inner, gosub
    RETURN      r0, 0, 1
inner:
    GLOBAL_GET  r10, "f"
    CALL        r10, 1, 1
    RETURN      r0, 0, 1
.end)",
         {{2, 30, 7}}},
        {"a call after the subroutine's Gosub of itself",
         R"(.function main
    LOADNUM     r30, 5, 0
    JUMP        sub, gosub
    COPY        r1, r30
    RETURN      r1, 2, 0
sub:
    TEST        r0, r0, 0
    JUMP        base
    JUMP        sub, gosub
    GLOBAL_GET  r10, "f"
    CALL        r10, 1, 1
base:
    RETURN      r0, 0, 1
.end)",
         {{2, 30, 8}}},
    };
    expect_found(cases);
}

// A call that keeps all its results (C = 0) takes the registers above its first result as well, whoever
// consumes the results; the consumer reads the registers between its own and that call's. A closure's
// capture shares a register as it is: one a call took gives the closure what the call left there.
TEST(CallLint, OpenCallsAndCapturesLoseRegistersToo) {
    const Case cases[] = {
        {"LISTSETOPEN takes the results: the first is there, r30 is not",
         R"(.function main
    LOADNUM     r30, 5, 0
    TABLE_NEW   r9, 0, 0
    GLOBAL_GET  r10, "f"
    CALL        r10, 1, 0
    LISTSETOPEN r9, 0
    COPY        r2, r10
    COPY        r1, r30
    RETURN      r9, 2, 0
.end)",
         {{6, 30, 3}}},
        {"the consuming call reads an argument an earlier call took",
         R"(.function main
    LOADNUM     r2, 1, 0
    GLOBAL_GET  r0, "g"
    CALL        r0, 1, 2
    GLOBAL_GET  r1, "print"
    GLOBAL_GET  r3, "f"
    CALL        r3, 1, 0
    CALL        r1, 0, 1
    RETURN      r0, 1, 0
.end)",
         {{6, 2, 2}}},
        {"a capture of a register the call took",
         R"(.function main
    LOADNUM     r5, 1, 0
    GLOBAL_GET  r0, "f"
    CALL        r0, 1, 1
    MAKECLOSURE r1, g, r5
    RETURN      r1, 2, 0
    .function g
        .upvalue v
        UPVALUE_GET r0, 0
        RETURN      r0, 2, 0
    .end
.end)",
         {{3, 5, 2}}},
        {"a local function captures its own register, which the MAKECLOSURE writes",
         R"(.function main
    GLOBAL_GET  r0, "f"
    CALL        r0, 1, 1
    MAKECLOSURE r1, g, r1
    RETURN      r1, 2, 0
    .function g
        .upvalue g
        UPVALUE_GET r0, 0
        RETURN      r0, 2, 0
    .end
.end)",
         {}},
    };
    expect_found(cases);
}

// The warning names the reading instruction, the register and the call with their listing lines, and
// says what the call keeps; in a nested function it names that function.
TEST(CallLint, TheWarningSaysWhereAndWhy) {
    const qmasm::Listing l = listing_of(R"(.function main
    MAKECLOSURE r0, helper
    RETURN      r0, 1, 0
    .function helper
        LOADCONST   r4, "kept"
        GLOBAL_GET  r1, "f"
        CALL        r1, 1, 3
        COPY        r0, r4
        RETURN      r0, 2, 0
    .end
.end
)");
    const std::vector<std::string> lines = qmasm::listing_warnings(l);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "line 8: function helper, instruction 3 (COPY r0, r4): reads r4, which the CALL at line 7 "
              "(CALL r1, 1, 3) overwrote: a call takes every register from its function register r1 "
              "up and gives back only its results (r1 .. r2 here), and nothing wrote r4 since");
    // a loop step calls its iterator from A+C+3 and leaves A+2 .. A+C+5
    const std::vector<std::string> step = qmasm::listing_warnings(listing_of(R"(.function main
    LOADNUM     r9, 7, 0
    GLOBAL_GET  r1, "f"
    ITERPREP    r1, step
body:
    COPY        r4, r9
step:
    ITERSTEP    r1, 2
    JUMP        body
    RETURN      r4, 2, 0
.end
)"));
    ASSERT_EQ(step.size(), 1u);
    EXPECT_EQ(step[0], "line 6: function main, instruction 3 (COPY r4, r9): reads r9, which the ITERSTEP at "
                       "line 8 (ITERSTEP r1, 2) overwrote: a call takes every register from its function "
                       "register r6 up and gives back only its results (r3 .. r8 here), and nothing wrote r9 "
                       "since");
    // an open call keeps as many results as its callee returns; a capture names the nested function
    const std::vector<std::string> open = qmasm::listing_warnings(listing_of(R"(.function main
    LOADNUM     r30, 5, 0
    TABLE_NEW   r9, 0, 0
    GLOBAL_GET  r10, "f"
    CALL        r10, 1, 0
    LISTSETOPEN r9, 0
    MAKECLOSURE r0, get, r30
    RETURN      r0, 2, 0
    .function get
        .upvalue v
        UPVALUE_GET r0, 0
        RETURN      r0, 2, 0
    .end
.end
)"));
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0],
              "line 7: function main, instruction 5 (MAKECLOSURE r0, get, r30): captures r30, which the "
              "CALL at line 5 (CALL r10, 1, 0) overwrote: a call takes every register from its function "
              "register r10 up and gives back only its results (from r10 up, as many as it returns, "
              "here), and nothing wrote r30 since");
}

// Many reads of lost registers: a bounded report that counts the rest.
TEST(CallLint, ManyWarningsAreCounted) {
    std::string text = ".function main\n    GLOBAL_GET r0, \"f\"\n    CALL r0, 1, 1\n";
    for (int i = 0; i < 30; i++)
        text += "    COPY r1, r5\n";
    text += "    RETURN r0, 1, 0\n.end\n";
    const std::vector<std::string> lines = qmasm::listing_warnings(listing_of(text), 20);
    ASSERT_EQ(lines.size(), 21u);
    EXPECT_EQ(lines.back(), "10 more reads of registers that a call overwrote");
}

// The listings the repository ships or runs have no such read.
TEST(CallLint, TheRepositorysListingsAreClean) {
    namespace fs = std::filesystem;
    const fs::path src = QM_SOURCE_DIR;
    std::vector<std::pair<std::string, std::string>> listings; // where, text
    for (const char *dir : {"demo", "bench", "docs/guide"})
        for (const fs::directory_entry &e : fs::recursive_directory_iterator(src / dir))
            if (e.path().extension() == ".qasm") {
                std::ifstream in(e.path());
                std::stringstream ss;
                ss << in.rdbuf();
                listings.push_back({e.path().string(), ss.str()});
            }
    for (const char *doc : {"README.md", "tools/qmasm/README.md", "tools/qmapplet/README.md"}) {
        std::ifstream in(src / doc);
        std::string line, block, info;
        bool inside = false;
        while (std::getline(in, line)) {
            if (line.rfind("```", 0) == 0) {
                if (inside && info != "cpp" && info != "sh" && block.find(".function") != std::string::npos)
                    listings.push_back({doc, block});
                inside = !inside;
                info = line.substr(3);
                block.clear();
            } else if (inside) {
                block += line + "\n";
            }
        }
    }
    EXPECT_GE(listings.size(), 8u);
    for (const auto &[where, text] : listings)
        EXPECT_EQ(qmasm::listing_warnings(listing_of(text)), std::vector<std::string>{}) << where;
}

} // namespace
