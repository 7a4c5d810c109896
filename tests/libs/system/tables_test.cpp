// Script tables in the system library: sorting (with good, failing and self-contradicting order
// functions), the 0-based list commands with and without a recorded length, packing, joining, copies,
// iteration in real loops and with callbacks, raw access and metatables.
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libs/system/tables.h"
#include "tables_fixture.h"

using namespace qmh;

namespace {

// Order functions as commands. Any "far" sentinel they are given was read from outside the list's
// one-index margin.
int far_reads = 0;
// The generator is seeded anew before each sort, so a failing combination of length and seed can
// be repeated exactly.
std::mt19937 order_rng;

// Both arguments are examined, because a sort can run off either end of the list. Reading the Nil
// in the one-index margin is not counted; only the sentinel text beyond it is.
void note_far(qmVmState *L) {
    for (int i = 1; i <= 2; i++)
        if (vm_type(L, i) == QM_TSTRING && std::strcmp(vm_to_string(L, i), "far") == 0) far_reads++;
}
// Each element comes before every other one and even before itself, so a scan that waits for a
// "not before" answer is never stopped by the order function.
int order_always(qmVmState *L) {
    note_far(L);
    vm_push_number(L, 1);
    return 1;
}
int order_random(qmVmState *L) {
    note_far(L);
    vm_push_number(L, double(order_rng() % 3)); // 0, 1 or 2: truncated, nonzero is "before"
    return 1;
}
// Truncated to 0 this means "not before", so the list {2, 1} stays as it is, although the default
// order would swap it.
int order_point9(qmVmState *L) {
    vm_push_number(L, 0.9);
    return 1;
}
// A negative result is nonzero and so means "before": {1, 2} is expected to come out as {2, 1}.
int order_minus1(qmVmState *L) {
    vm_push_number(L, -1);
    return 1;
}

// desc(x, y): 1 when y < x, a script order function. The callbacks of ForEach and ForEachI:
// sum_cb(k, v, u) counts and sums the values and keeps u; stop_cb(k, v) returns k when v is 2;
// fail_cb(k, v) sets t.x to 99, then fails with Error("boom") and would set "after";
// idx_cb(i, v, u) appends "i=v;" to "seen" and keeps u.
const char *const script_functions = R"(
.function main
    MAKECLOSURE r0, desc
    GLOBAL_SET  r0, "desc"
    MAKECLOSURE r0, sum_cb
    GLOBAL_SET  r0, "sum_cb"
    MAKECLOSURE r0, stop_cb
    GLOBAL_SET  r0, "stop_cb"
    MAKECLOSURE r0, fail_cb
    GLOBAL_SET  r0, "fail_cb"
    MAKECLOSURE r0, idx_cb
    GLOBAL_SET  r0, "idx_cb"
    RETURN      r0, 1, 0

    .function desc
        .params 2
        TESTLT  1, r1, r0
        JUMP    yes
        LOADNUM r2, 0, 0
        RETURN  r2, 2, 0
    yes:
        LOADNUM r2, 1, 0
        RETURN  r2, 2, 0
    .end
    .function sum_cb
        .params 3
        GLOBAL_GET r3, "count"
        ADD        r3, r3, 1
        GLOBAL_SET r3, "count"
        GLOBAL_GET r3, "sum"
        ADD        r3, r3, r1
        GLOBAL_SET r3, "sum"
        GLOBAL_SET r2, "user"
        RETURN     r0, 1, 0
    .end
    .function stop_cb
        .params 2
        TESTEQ  1, r1, 2
        JUMP    found
        RETURN  r0, 1, 0
    found:
        RETURN  r0, 2, 0
    .end
    .function fail_cb
        .params 2
        GLOBAL_GET r2, "t"
        INDEX_SET  r2, "x", 99
        GLOBAL_GET r2, "error"
        LOADCONST  r3, "boom"
        CALL       r2, 2, 1
        LOADCONST  r2, 1
        GLOBAL_SET r2, "after"
        RETURN     r0, 1, 0
    .end
    .function idx_cb
        .params 3
        GLOBAL_GET r3, "seen"
        COPY       r4, r0
        LOADCONST  r5, "="
        COPY       r6, r1
        LOADCONST  r7, ";"
        JOIN       r3, r3, r7
        GLOBAL_SET r3, "seen"
        GLOBAL_SET r2, "user"
        RETURN     r0, 1, 0
    .end
.end
)";

// Adds the native order commands and the script callbacks to the engine, so that the tests can
// name them with G() as arguments.
struct Tables : TablesLib {
    void SetUp() override {
        TablesLib::SetUp();
        // Commands are looked up in lower case, so the tests refer to this one as "orderalways".
        e.add_command("OrderAlways", order_always);
        e.add_command("OrderRandom", order_random);
        e.add_command("OrderPoint9", order_point9);
        e.add_command("OrderMinus1", order_minus1);
        // The main function only stores its closures in globals. They stay there after the run
        // ends, and each test gets a fresh set because the engine belongs to the fixture.
        const Result r = run(script_functions);
        ASSERT_TRUE(r.ok()) << r;
    }
    std::vector<Value> numbers(const std::vector<double> &v) {
        std::vector<Value> out;
        for (double d : v)
            out.push_back(N(d));
        return out;
    }
};

} // namespace

// --- sorting ---

TEST_F(Tables, SortCases) {
    // Without an order function a text list ends at the first empty text: of {"b", "a", "", "0"}
    // only the first two are sorted. With one, the empty text is an element like the others, so
    // "desc" puts it last. A null order means that the argument is left out, not that Nil is
    // passed.
    const struct {
        const char *what;
        std::vector<Value> list;
        const char *order; // global order function, or none
        std::vector<Value> sorted;
        int code;
    } cases[] = {
        {"numbers", {N(3), N(-1), N(2), N(2)}, nullptr, {N(-1), N(2), N(2), N(3)}, 0},
        {"texts case-sensitively",
         {S("pear"), S("apple"), S("Fig")},
         nullptr,
         {S("Fig"), S("apple"), S("pear")},
         0},
        {"the empty text ends a text list",
         {S("b"), S("a"), S(""), S("0")},
         nullptr,
         {S("a"), S("b"), S(""), S("0")},
         0},
        {"an order function sorts the empty text too",
         {S("b"), S(""), S("c")},
         "desc",
         {S("c"), S("b"), S("")},
         0},
        {"script order function", {N(1), N(5), N(3)}, "desc", {N(5), N(3), N(1)}, 0},
        {"a result of 0.9 truncates to false", {N(2), N(1)}, "orderpoint9", {N(2), N(1)}, 0},
        {"a result of -1 is true", {N(1), N(2)}, "orderminus1", {N(2), N(1)}, 0},
        {"number against text", {N(1), S("a")}, nullptr, {}, ERR_NUMSTRCMP},
        {"an order command's error stands", {N(1), N(2)}, "legacycontrol", {}, ERR_UNKNOWNTAG},
        {"not a function", {N(1)}, "sum", {}, ERR_FUNCEXPECTED},
    };
    // The "not a function" case needs a global that exists but holds a number.
    e.set_global("sum", N(0));
    for (const auto &c : cases) {
        // The list is rebuilt for each case because Sort works in place.
        make_list("t", c.list);
        const Result r = c.order ? tcall("sort", {G("t"), G(c.order)}) : tcall("sort", {G("t")});
        EXPECT_EQ(r.code, c.code) << c.what << " " << r;
        // A failed sort may stop halfway, so the order of the list is compared only after success.
        if (c.code == 0) {
            EXPECT_EQ(items("t", int(c.sorted.size())), c.sorted) << c.what;
        }
    }
    EXPECT_EQ(tcall("sort", {N(1)}).code, ERR_TABEXPECTED);
}

TEST_F(Tables, SortAgreesWithAReferenceSortOnRandomLists) {
    // The fixed seed gives the same lists on each run, so a failure can be reproduced.
    std::mt19937 rng(7);
    // The lengths cover the empty and the smallest lists, where partitioning has its edge cases,
    // as well as powers of two, their neighbours and a long list.
    for (int n : {0, 1, 2, 3, 4, 5, 7, 8, 16, 33, 64, 257, 1000}) {
        // The cast is needed because a braced list of a bare nullptr and a text has no common type
        // for the loop to deduce.
        for (const char *order : {static_cast<const char *>(nullptr), "desc"}) {
            std::vector<double> v(static_cast<size_t>(n));
            // The divisor n / 2 + 1 is at least 1, and it is small enough to force repeats: with n
            // = 4 the values are 0 to 2, so at least two of the four elements are equal.
            for (double &d : v)
                d = double(rng() % (n / 2 + 1)); // duplicates included
            make_list("t", numbers(v));
            const Result r = order ? tcall("sort", {G("t"), G(order)}) : tcall("sort", {G("t")});
            ASSERT_TRUE(r.ok()) << n << " " << r;
            // The comparison is the same as that of the script function desc. Equal numbers cannot
            // be told apart, so it does not matter whether either sort is stable.
            if (order)
                std::sort(v.begin(), v.end(), [](double a, double b) { return b < a; });
            else
                std::sort(v.begin(), v.end());
            // One index more than the list holds is read and must be Nil, which catches an element
            // written just past the end.
            EXPECT_EQ(items("t", n + 1), [&] {
                auto want = numbers(v);
                want.push_back(NIL);
                return want;
            }()) << n;
        }
    }
}

// An order function that contradicts itself ends with 1362 or some order, never reads beyond one
// index past either end of the list, and never loses or duplicates an element.
TEST_F(Tables, SortWithABadOrderFunctionStaysInsideTheList) {
    // Counts the sorts that noticed the contradiction. Without the check on it after the loops,
    // the test would also pass if none ever did.
    int failures = 0;
    for (const char *order : {"orderalways", "orderrandom"}) {
        for (int n = 0; n <= 40; n++) {
            for (unsigned seed = 0; seed < 8; seed++) {
                order_rng.seed(seed);
                far_reads = 0;
                // The elements are 0 to n - 1, each once and ascending, so v is also what the
                // sorted result must look like when nothing was lost or doubled.
                std::vector<double> v;
                for (int i = 0; i < n; i++)
                    v.push_back(i);
                make_list("t", numbers(v));
                // The two sentinels leave one Nil index free at each end. For n = 5 they are at -2
                // and 6, so the sort may look at -1 and 5 without being counted as too far.
                put("t", N(-2), S("far"));
                put("t", N(n + 1), S("far"));
                const Result r = tcall("sort", {G("t"), G(order)});
                // Either outcome is allowed, because it depends on the answers given whether the
                // contradiction shows; another code would be a different failure.
                ASSERT_TRUE(r.code == 0 || r.code == ERR_SORTFUNC) << order << " " << n << " " << r;
                failures += r.code == ERR_SORTFUNC;
                EXPECT_EQ(far_reads, 0) << order << " " << n;
                std::vector<double> after;
                // A value that is not a number becomes -100, which v never contains, so a Nil or a
                // sentinel that got into the list makes the comparison fail.
                for (const Value &x : items("t", n))
                    after.push_back(x.kind == Value::Number ? x.n : -100);
                std::sort(after.begin(), after.end());
                // This must hold after ERR_SORTFUNC too: a sort that gives up may leave the
                // elements in some other order but has to leave them all there.
                EXPECT_EQ(after, v) << order << " " << n << " seed " << seed;
                // The margin may be read but not written, so both of its indexes must still be
                // Nil.
                EXPECT_EQ(get("t", N(n)), NIL);
                EXPECT_EQ(get("t", N(-1)), NIL);
            }
        }
    }
    EXPECT_GT(failures, 0);
    // The loop above accepts success as well, so this list pins down one case in which the error
    // has to be reported.
    make_list("t", numbers({4, 3, 2, 1, 0, 5, 6, 7, 8, 9}));
    EXPECT_EQ(tcall("sort", {G("t"), G("orderalways")}).code, ERR_SORTFUNC);
}

// --- lists ---

TEST_F(Tables, ListCommandCases) {
    const Value a = S("a"), b = S("b"), c = S("c"), x = S("x");
    // Note the difference between no result and Nil. RemoveItem on an empty list returns nothing
    // at all, while GetItem returns one Nil for an index without an item. A position outside the
    // list is never an error here: InsertItem appends, and RemoveItem takes the last item.
    const struct {
        const char *what;
        std::vector<Value> list;
        const char *command;
        std::vector<Value> args; // after the table
        std::vector<Value> results;
        std::vector<Value> after;
    } cases[] = {
        {"insert in the middle", {a, b, c}, "insertitem", {x, N(1)}, {}, {a, x, b, c}},
        {"insert at 0", {a, b}, "insertitem", {x, N(0)}, {}, {x, a, b}},
        {"insert appends by default", {a, b}, "insertitem", {x}, {}, {a, b, x}},
        {"insert beyond the end appends", {a, b}, "insertitem", {x, N(9)}, {}, {a, b, x}},
        {"insert at a negative position appends", {a, b}, "insertitem", {x, N(-5)}, {}, {a, b, x}},
        {"insert into an empty list", {}, "insertitem", {x, N(3)}, {}, {x}},
        {"remove the first", {a, b, c}, "removeitem", {N(0)}, {a}, {b, c}},
        {"remove the last by default", {a, b, c}, "removeitem", {}, {c}, {a, b}},
        {"remove beyond the end takes the last", {a, b, c}, "removeitem", {N(7)}, {c}, {a, b}},
        {"remove from an empty list", {}, "removeitem", {}, {}, {}},
        {"count stops at the first Nil", {a, b, NIL, c}, "listitems", {}, {N(2)}, {a, b}},
        {"last item", {a, b}, "getitem", {N(-1)}, {b}, {a, b}},
        {"last item of an empty list", {}, "getitem", {N(-1)}, {NIL}, {}},
        {"item beyond the list", {a}, "getitem", {N(5)}, {NIL}, {a}},
    };
    for (const auto &cs : cases) {
        make_list("t", cs.list);
        std::vector<Value> args{G("t")};
        args.insert(args.end(), cs.args.begin(), cs.args.end());
        const Result r = tcall(cs.command, args);
        ASSERT_TRUE(r.ok()) << cs.what << " " << r;
        EXPECT_EQ(r.values, cs.results) << cs.what;
        std::vector<Value> want = cs.after;
        // The list must end where expected: after removing from {a, b, c} the old third slot has
        // to be Nil, not a leftover copy of c.
        want.push_back(NIL);
        if (std::strcmp(cs.command, "listitems") != 0) {
            EXPECT_EQ(items("t", int(want.size())), want) << cs.what;
        }
    }
}

TEST_F(Tables, RecordedLengthCountsNilsAndFollowsInsertAndRemove) {
    ASSERT_TRUE(tcall("createlist").ok());
    // The next tcall() with a result overwrites r1, so the new list gets a name of its own.
    alias("l", "r1");
    EXPECT_EQ(tcall("listitems", {G("l")}).values, std::vector<Value>{N(0)});
    EXPECT_TRUE(tcall("removeitem", {G("l")}).values.empty());
    ASSERT_TRUE(tcall("insertitem", {G("l"), NIL}).ok());
    // Both slots are Nil, so counting up to the first Nil would give 0; the 2 expected below can
    // only come from the recorded length.
    ASSERT_TRUE(tcall("insertitem", {G("l"), NIL}).ok());
    EXPECT_EQ(tcall("listitems", {G("l")}).values, std::vector<Value>{N(2)});
    // Inserting at 1 moves the Nil that was there to index 2, which makes the list Nil, "x", Nil
    // with a length of 3. The fourth value read lies past the end.
    ASSERT_TRUE(tcall("insertitem", {G("l"), S("x"), N(1)}).ok());
    EXPECT_EQ(items("l", 4), (std::vector<Value>{NIL, S("x"), NIL, NIL}));
    EXPECT_EQ(tcall("listitems", {G("l")}).values, std::vector<Value>{N(3)});
    EXPECT_EQ(tcall("getitem", {G("l"), N(-1)}).values, std::vector<Value>{NIL}); // index 2
    EXPECT_EQ(tcall("removeitem", {G("l"), N(1)}).values, std::vector<Value>{S("x")});
    EXPECT_EQ(tcall("listitems", {G("l")}).values, std::vector<Value>{N(2)});

    // This list starts without a recorded length; SetListItems gives it one. A negative length is
    // refused.
    make_list("t", {S("a"), S("b")});
    EXPECT_EQ(tcall("setlistitems", {G("t"), N(-1)}).code, ERR_WRONGUSAGE);
    ASSERT_TRUE(tcall("setlistitems", {G("t"), N(5)}).ok());
    EXPECT_EQ(tcall("listitems", {G("t")}).values, std::vector<Value>{N(5)});
    // With the length set to 5 the new item goes to index 5, beyond the empty slots 2 to 4, and
    // not to the first Nil. The length becomes 6, so the last item is at index 5 again.
    ASSERT_TRUE(tcall("insertitem", {G("t"), S("z")}).ok());
    EXPECT_EQ(get("t", N(5)), S("z"));
    EXPECT_EQ(tcall("getitem", {G("t"), N(-1)}).values, std::vector<Value>{S("z")});
    // the recorded length leaves the other commands alone: they count up to the first Nil
    EXPECT_EQ(tcall("unpack", {G("t")}).values, (std::vector<Value>{S("a"), S("b")}));
    // no room above the largest length to insert into
    ASSERT_TRUE(tcall("setlistitems", {G("t"), N(2147483647)}).ok());
    // The length is already the largest 32-bit signed integer, so counting one more item would
    // overflow; the command must refuse before it changes anything.
    EXPECT_EQ(tcall("insertitem", {G("t"), S("y")}).code, ERR_WRONGUSAGE);
}

TEST_F(Tables, PackAndUnpack) {
    Result r = tcall("pack");
    ASSERT_TRUE(r.ok()) << r;
    // Packing nothing still gives a table, and unpacking that table gives no values instead of one
    // Nil.
    EXPECT_EQ(tcall("tableitems", {G("r1")}).values, std::vector<Value>{N(0)});
    EXPECT_TRUE(tcall("unpack", {G("r1")}).values.empty());

    r = tcall("pack", {N(1), S("two"), N(3)});
    ASSERT_TRUE(r.ok()) << r;
    alias("p", "r1");
    // Reading starts at -1 to show that the first value is at index 0 and that nothing is stored
    // before it.
    EXPECT_EQ(items("p", 4, -1), (std::vector<Value>{NIL, N(1), S("two"), N(3)}));
    EXPECT_EQ(tcall("unpack", {G("p")}).values, (std::vector<Value>{N(1), S("two"), N(3)}));

    make_list("t", {S("a"), S("b"), NIL, S("d")});
    // The Nil at index 2 ends the list, so "d" at index 3 is not returned.
    EXPECT_EQ(tcall("unpack", {G("t")}).values, (std::vector<Value>{S("a"), S("b")}));

    // a command hands back at most 999 values: a longer list is refused, not read as an error code
    std::vector<Value> many(999, N(4));
    make_list("t", many);
    EXPECT_EQ(tcall("unpack", {G("t")}).values.size(), 999u);
    // Index 999 is the thousandth item, one more than the limit.
    put("t", N(999), N(4));
    EXPECT_EQ(tcall("unpack", {G("t")}).code, ERR_STACK);
}

TEST_F(Tables, ConcatCases) {
    // An empty table serves as an item that cannot be turned into text.
    make_list("inner", {});
    // The arguments after the table are the separator, the first index and the last index, which
    // is included: 0 to 1 gives "a-b". A first index above the last is an empty range and joins to
    // "". Numbers are converted, so 1.5 and 10 are accepted, but a table or a Nil within the range
    // is an error.
    const struct {
        std::vector<Value> list;
        std::vector<Value> args;
        Value joined;
        int code;
    } cases[] = {
        {{S("a"), S("b"), S("c")}, {}, S("abc"), 0},
        {{S("a"), S("b"), S("c")}, {S(", ")}, S("a, b, c"), 0},
        {{S("a"), S("b"), S("c")}, {S("-"), N(1)}, S("b-c"), 0},
        {{S("a"), S("b"), S("c")}, {S("-"), N(0), N(1)}, S("a-b"), 0},
        {{S("a"), S("b"), S("c")}, {S("-"), N(2), N(1)}, S(""), 0},
        {{N(1.5), N(10), S("x")}, {S("|")}, S("1.5|10|x"), 0},
        {{}, {S("-")}, S(""), 0},
        {{S("a"), G("inner")}, {}, NIL, ERR_STRINGEXPECTED},
        {{S("a"), S("b")}, {S("-"), N(0), N(3)}, NIL, ERR_STRINGEXPECTED}, // t[2] is Nil
    };
    for (const auto &c : cases) {
        make_list("t", c.list);
        std::vector<Value> args{G("t")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = tcall("concat", args);
        EXPECT_EQ(r.code, c.code) << c.joined << " " << r;
        // A failed call has no results, so the joined text is compared only for code 0.
        if (c.code == 0) {
            EXPECT_EQ(r.values, std::vector<Value>{c.joined});
        }
    }
    // longer than the string builder's buffer
    std::vector<Value> words;
    std::string want;
    // The words take 10 * 5 + 90 * 6 + 300 * 7 = 2690 characters and the 399 separators 798 more,
    // so the result has 3488. The separator goes in front of each word but the first.
    for (int i = 0; i < 400; i++) {
        words.push_back(S("word" + std::to_string(i)));
        want += (i ? "<>" : "") + ("word" + std::to_string(i));
    }
    make_list("t", words);
    EXPECT_EQ(tcall("concat", {G("t"), S("<>")}).values, std::vector<Value>{S(want)});
}

// --- whole tables ---

TEST_F(Tables, CopyTableDeepAndShallow) {
    // The same inner table is held under "a", under "b" and as a key, so that the test can tell
    // what a copy does with a table used as a value, used twice and used as a key.
    make_list("inner", {});
    put("inner", S("x"), N(1));
    make_list("t", {});
    put("t", S("a"), G("inner"));
    put("t", S("b"), G("inner"));
    put("t", G("inner"), S("as key"));
    put("t", S("n"), N(5));
    make_list("meta", {});
    // The metatable is there only to show that the deep copy does not take it over.
    ASSERT_TRUE(tcall("setmetatable", {G("t"), G("meta")}).ok());

    ASSERT_TRUE(tcall("copytable", {G("t")}).ok());
    alias("deep", "r1");
    EXPECT_NE(identity("deep"), identity("t"));
    // Values that are tables are copied as well, so this must be a new table and not inner itself.
    EXPECT_NE(identity("deep", S("a")), identity("inner"));
    EXPECT_NE(identity("deep", S("a")), identity("deep", S("b"))); // held twice, copied twice
    // get() reads one level only, so the copied inner table needs a global of its own before its
    // field can be read.
    alias("deep_a", "deep", S("a"));
    EXPECT_EQ(get("deep_a", S("x")), N(1));
    EXPECT_EQ(get("deep", G("inner")), S("as key")); // keys are shared
    EXPECT_EQ(get("deep", S("n")), N(5));
    // The four entries are a, b, n and the one whose key is the inner table.
    EXPECT_EQ(tcall("tableitems", {G("deep")}).values, std::vector<Value>{N(4)});
    EXPECT_EQ(tcall("getmetatable", {G("deep")}).values, std::vector<Value>{NIL});

    // The second argument asks for a shallow copy: the outer table is new, but a and b still refer
    // to the one inner table.
    ASSERT_TRUE(tcall("copytable", {G("t"), N(1)}).ok());
    alias("flat", "r1");
    EXPECT_NE(identity("flat"), identity("t"));
    EXPECT_EQ(identity("flat", S("a")), identity("inner"));
    EXPECT_EQ(identity("flat", S("b")), identity("inner"));
    EXPECT_EQ(tcall("tableitems", {G("flat")}).values, std::vector<Value>{N(4)});
}

TEST_F(Tables, DeepCopyRefusesCyclesAndTooDeepNesting) {
    // The table contains itself, so a deep copy would never reach an end by itself and has to fail
    // with an error instead of exhausting the stack.
    make_list("t", {N(1)});
    put("t", S("self"), G("t"));
    EXPECT_EQ(tcall("copytable", {G("t")}).code, ERR_STACK);
    EXPECT_TRUE(tcall("copytable", {G("t"), N(1)}).ok()); // a shallow copy takes the reference only

    // a chain of nested tables: as deep as allowed, and one deeper
    for (int depth : {COPY_MAX_DEPTH, COPY_MAX_DEPTH + 1}) {
        // The chain is built from the inside out: each new table is moved below the previous one,
        // which is then stored in it at index 0. The stack never holds more than two tables,
        // whatever the depth. The loop starts at 1 because the innermost table already counts, so
        // depth 3 means one table wrapped twice.
        protect([&] {
            vm_new_table(L());
            for (int i = 1; i < depth; i++) {
                vm_new_table(L());
                vm_insert(L(), -2);
                vm_direct_set_index(L(), -2, 0);
            }
            set_global_from_top("chain");
        });
        // Testing both sides of the limit catches a depth check that is off by one.
        EXPECT_EQ(tcall("copytable", {G("chain")}).code, depth > COPY_MAX_DEPTH ? ERR_STACK : 0) << depth;
    }
}

TEST_F(Tables, CountingAndTestingKeys) {
    // Together with the two named keys added below this makes four entries. TableItems counts them
    // all, not only the list part.
    make_list("t", {S("a"), S("b")});
    put("t", S("name"), N(1));
    // The text is split because "b" is a hexadecimal digit: written in one piece it would be read
    // as part of the escape before it.
    put("t",
        S("\xC3\xA4"
          "b"),
        N(2)); // "äb"
    EXPECT_EQ(tcall("tableitems", {G("t")}).values, std::vector<Value>{N(4)});
    EXPECT_EQ(tcall("istableempty", {G("t")}).values, std::vector<Value>{N(0)});
    make_list("empty", {});
    EXPECT_EQ(tcall("tableitems", {G("empty")}).values, std::vector<Value>{N(0)});
    EXPECT_EQ(tcall("istableempty", {G("empty")}).values, std::vector<Value>{N(1)});

    // Text keys are put into lower case before the lookup, beyond ASCII too, so "NAME" finds
    // "name" and a capital A umlaut finds the small one. The entries themselves are stored in
    // lower case. Number keys are looked up as they are: 1 exists, while 2 is just past the list.
    const struct {
        const char *command;
        Value key;
        double have;
    } keys[] = {{"haveitem", S("NAME"), 1},
                {"hasitem", S("Name"), 1},
                {"haveitem",
                 S("\xC3\x84"
                   "B"),
                 1},
                {"haveitem", S("other"), 0},
                {"hasitem", N(1), 1},
                {"haveitem", N(2), 0}};
    for (const auto &k : keys)
        EXPECT_EQ(tcall(k.command, {G("t"), k.key}).values, std::vector<Value>{N(k.have)}) << k.key;
}

// --- iteration ---

TEST_F(Tables, IPairsAndPairsInRealLoops) {
    // The hole at index 3, the entry at -1 and the text key separate the two iterators: IPairs
    // must miss whatever follows the hole or lies outside the list, and Pairs must find it all.
    make_list("t", {S("a"), S("b"), S("c"), NIL, S("e")});
    put("t", N(-1), S("before"));
    put("t", S("k"), S("v"));
    // s = ""; for i, v in IPairs(t) do s = s .. i .. ":" .. v .. " " end
    // n = 0; for k, v in Pairs(t) do n = n + 1 end
    const Result r = run(R"(
.function main
    LOADCONST  r0, ""
    GLOBAL_GET r1, "ipairs"
    GLOBAL_GET r2, "t"
    CALL       r1, 2, 4
    ITERPREP   r1, istep
ibody:
    COPY       r5, r0
    COPY       r6, r3
    LOADCONST  r7, ":"
    COPY       r8, r4
    LOADCONST  r9, " "
    JOIN       r0, r5, r9
istep:
    ITERSTEP   r1, 1
    JUMP       ibody
    LOADNUM    r1, 0, 0
    GLOBAL_GET r2, "pairs"
    GLOBAL_GET r3, "t"
    CALL       r2, 2, 4
    ITERPREP   r2, pstep
pbody:
    ADD        r1, r1, 1
pstep:
    ITERSTEP   r2, 1
    JUMP       pbody
    RETURN     r0, 3, 0
.end
)");
    ASSERT_TRUE(r.ok()) << r;
    // IPairs stops at the Nil in index 3 and so never reaches "e". Pairs counts a, b, c, e and the
    // entries under -1 and "k", which makes 6.
    EXPECT_EQ(r.values, (std::vector<Value>{S("0:a 1:b 2:c "), N(6)}));

    // The third value is the starting index. It is -1 because each step adds one before it reads,
    // which makes 0 the first index visited.
    EXPECT_EQ(tcall("ipairs", {G("t")}).values,
              (std::vector<Value>{Value::other(QM_TFUNCTION), Value::other(QM_TTABLE), N(-1)}));
    // Given an index, the command acts as the step itself: from -1 it goes on to 0 and returns
    // "a". From 2 it meets the Nil at 3 and returns nothing, which ends a loop.
    EXPECT_EQ(tcall("ipairs", {G("t"), N(-1)}).values, (std::vector<Value>{N(0), S("a")}));
    EXPECT_TRUE(tcall("ipairs", {G("t"), N(2)}).values.empty());
    EXPECT_EQ(tcall("pairs", {G("t")}).values,
              (std::vector<Value>{Value::other(QM_TFUNCTION), Value::other(QM_TTABLE), NIL}));

    // The order in which entries are visited is not fixed, so a table with a single entry is used
    // to get a predictable answer.
    make_list("one", {});
    put("one", S("x"), N(1));
    EXPECT_EQ(tcall("nextitem", {G("one")}).values, (std::vector<Value>{S("x"), N(1)}));
    // After the last key a lone Nil marks the end.
    EXPECT_EQ(tcall("nextitem", {G("one"), S("x")}).values, std::vector<Value>{NIL});
}

TEST_F(Tables, ForEachVisitsEveryEntryAndStopsAtAResult) {
    make_list("t", {N(1), N(2), N(3)});
    put("t", S("x"), N(4));
    // The callback adds to both globals, so they must hold numbers before the first call.
    e.set_global("count", N(0));
    e.set_global("sum", N(0));
    Result r = tcall("foreach", {G("t"), G("sum_cb"), S("data")});
    ASSERT_TRUE(r.ok()) << r;
    // sum_cb returns no value, so the loop visits all entries and the command has no result
    // either.
    EXPECT_TRUE(r.values.empty());
    EXPECT_EQ(e.global("count"), N(4));
    // The list gives 1 + 2 + 3 and the entry "x" adds 4. The sum does not depend on the order of
    // the visits.
    EXPECT_EQ(e.global("sum"), N(10));
    EXPECT_EQ(e.global("user"), S("data"));
    // Each callback raises the nesting for its duration; a count left above 0 would make later
    // commands believe that they still run inside one.
    EXPECT_EQ(runtime_attrs.callback_nesting, 0);

    // without user data the callback gets two arguments
    ASSERT_TRUE(tcall("foreach", {G("t"), G("sum_cb")}).ok());
    // The global held "data" from the call before, so Nil shows that the callback's third
    // parameter was really empty.
    EXPECT_EQ(e.global("user"), NIL);

    EXPECT_EQ(tcall("foreach", {G("t"), G("stop_cb")}).values, std::vector<Value>{N(1)}); // t[1] == 2
    EXPECT_EQ(tcall("foreachi", {G("t"), G("stop_cb")}).values, std::vector<Value>{N(1)});

    // The Nil at index 2 ends ForEachI, so "d" must not appear in the text collected in "seen".
    make_list("t", {S("a"), S("b"), NIL, S("d")});
    e.set_global("seen", S(""));
    r = tcall("foreachi", {G("t"), G("idx_cb"), N(7)});
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_TRUE(r.values.empty());
    EXPECT_EQ(e.global("seen"), S("0=a;1=b;"));
    EXPECT_EQ(e.global("user"), N(7));

    // The callback's type is checked as well as the table's, and each has an error code of its
    // own.
    EXPECT_EQ(tcall("foreach", {G("t"), N(1)}).code, ERR_FUNCEXPECTED);
    EXPECT_EQ(tcall("foreachi", {N(1), G("idx_cb")}).code, ERR_TABEXPECTED);
}

TEST_F(Tables, ACallbackErrorEndsTheCommandButNotTheErrorFunctionsCaller) {
    // One entry is enough: the callback fails on its first call, after it has set x to 99.
    make_list("t", {});
    put("t", S("x"), N(1));
    Result r = tcall("foreach", {G("t"), G("fail_cb")});
    EXPECT_EQ(r.code, ERR_ERRORCALLED);
    EXPECT_EQ(r.message, "boom");
    EXPECT_EQ(e.global("after"), NIL);  // the callback stopped at the failing command
    EXPECT_EQ(get("t", S("x")), N(99)); // and what it changed stays
    EXPECT_EQ(runtime_attrs.callback_nesting, 0);

    // With an error function installed, the failure inside the callback does not reach it (the
    // callback still stops there); the command's own error then does, once, outside the callback.
    put("t", S("x"), N(1));
    // The table walked is not the one the callback changes, and it has a single item, so the
    // handler can be reached once at most by the right path.
    make_list("list", {S("only")});
    e.set_global("handled", N(0));
    // The handler returns normally, so main goes on after ForEachI. That is why went_on must be
    // set while after must not: the failing command ends the callback, but not the function that
    // called ForEachI.
    r = run(R"(
.function main
    GLOBAL_GET  r0, "raiseonerror"
    MAKECLOSURE r1, handler
    CALL        r0, 2, 1
    GLOBAL_GET  r0, "foreachi"
    GLOBAL_GET  r1, "list"
    GLOBAL_GET  r2, "fail_cb"
    CALL        r0, 3, 1
    LOADCONST   r0, 1
    GLOBAL_SET  r0, "went_on"
    RETURN      r0, 1, 0
    .function handler
        .params 4
        GLOBAL_GET r4, "handled"
        ADD        r4, r4, 1
        GLOBAL_SET r4, "handled"
        GLOBAL_SET r0, "h_code"
        RETURN     r0, 1, 0
    .end
.end
)");
    // The run as a whole succeeds because the handler took the error.
    ASSERT_TRUE(r.ok()) << r;
    // A count of 2 would mean that the failure had reached the handler twice, once from inside the
    // callback and once from ForEachI.
    EXPECT_EQ(e.global("handled"), N(1));
    EXPECT_EQ(e.global("h_code"), N(ERR_ERRORCALLED));
    EXPECT_EQ(e.global("went_on"), N(1));
    EXPECT_EQ(e.global("after"), NIL);
    EXPECT_EQ(get("t", S("x")), N(99));
    EXPECT_EQ(runtime_attrs.callback_nesting, 0);
}

// --- raw access and metatables ---

TEST_F(Tables, MetatablesAndRawAccess) {
    make_list("t", {});
    make_list("meta", {});
    make_list("other", {});
    EXPECT_EQ(tcall("getmetatable", {G("t")}).values, std::vector<Value>{NIL});
    // A value that has no metatable gives Nil, even when it is not a table; only SetMetaTable
    // insists on a table.
    EXPECT_EQ(tcall("getmetatable", {N(5)}).values, std::vector<Value>{NIL});
    // The second argument must be a table, or Nil to remove the metatable.
    EXPECT_EQ(tcall("setmetatable", {G("t"), N(5)}).code, ERR_TABLEORNIL);
    const Result set = tcall("setmetatable", {G("t"), G("meta")});
    ASSERT_TRUE(set.ok()) << set;
    // Tables are compared by identity, since an equal-looking copy would not do: the caller must
    // get back the table it passed.
    EXPECT_EQ(identity("r1"), identity("t")); // returns the table
    ASSERT_TRUE(tcall("getmetatable", {G("t")}).ok());
    EXPECT_EQ(identity("r1"), identity("meta"));

    // __index and __newindex are bypassed by the raw commands
    put("meta", S("__index"), G("other"));
    put("meta", S("__newindex"), G("other"));
    put("other", S("k"), S("from other"));
    EXPECT_EQ(tcall("rawget", {G("t"), S("k")}).values, std::vector<Value>{NIL});
    ASSERT_TRUE(tcall("rawset", {G("t"), S("n"), N(3)}).ok());
    EXPECT_EQ(identity("r1"), identity("t"));
    EXPECT_EQ(get("t", S("n")), N(3));
    // With __newindex in force an ordinary assignment of a new key would have gone to other, so
    // Nil here proves that RawSet stored the value in t itself.
    EXPECT_EQ(get("other", S("n")), NIL);
    // The counterpart of the raw read above: an ordinary read of the same key follows __index to
    // other. It shows that the metatable is active, so the Nil from RawGet was not caused by a
    // broken setup.
    const Result r = run(R"(
.function main
    GLOBAL_GET r0, "t"
    INDEX_GET  r1, r0, "k"
    RETURN     r1, 2, 0
.end
)");
    EXPECT_EQ(r.values, std::vector<Value>{S("from other")}) << r;

    // a protected metatable cannot be changed or removed, and GetMetaTable gives its field
    put("meta", S("__metatable"), S("locked"));
    EXPECT_EQ(tcall("getmetatable", {G("t")}).values, std::vector<Value>{S("locked")});
    EXPECT_EQ(tcall("setmetatable", {G("t"), G("other")}).code, ERR_PROTMETATABLE);
    EXPECT_EQ(tcall("setmetatable", {G("t"), NIL}).code, ERR_PROTMETATABLE);
    // put() writes raw to the metatable and so can lift the protection from outside. After that,
    // removal with Nil must work again.
    put("meta", S("__metatable"), NIL);
    ASSERT_TRUE(tcall("setmetatable", {G("t"), NIL}).ok());
    EXPECT_EQ(tcall("getmetatable", {G("t")}).values, std::vector<Value>{NIL});

    // Nothing is converted, so 1 and "1" differ. Tables are equal only when they are the same
    // table: t and other are not, whatever they hold.
    const struct {
        Value a, b;
        double equal;
    } raw[] = {{G("t"), G("t"), 1},
               {G("t"), G("other"), 0},
               {N(1), N(1), 1},
               {N(1), S("1"), 0},
               {S("a"), S("a"), 1}};
    for (const auto &c : raw)
        EXPECT_EQ(tcall("rawequal", {c.a, c.b}).values, std::vector<Value>{N(c.equal)});
}

TEST_F(Tables, EveryTableArgumentIsChecked) {
    // The arguments in rest are acceptable ones, so the number passed in place of the table is the
    // only thing wrong and ERR_TABEXPECTED cannot be hidden by another error. A new command that
    // takes a table belongs in this list.
    const struct {
        const char *command;
        std::vector<Value> rest;
    } commands[] = {{"sort", {}},
                    {"insertitem", {N(1)}},
                    {"removeitem", {}},
                    {"listitems", {}},
                    {"getitem", {N(0)}},
                    {"setlistitems", {N(0)}},
                    {"unpack", {}},
                    {"concat", {}},
                    {"copytable", {}},
                    {"tableitems", {}},
                    {"istableempty", {}},
                    {"haveitem", {S("a")}},
                    {"hasitem", {S("a")}},
                    {"pairs", {}},
                    {"nextitem", {}},
                    {"ipairs", {}},
                    {"foreach", {G("sum_cb")}},
                    {"foreachi", {G("sum_cb")}},
                    {"setmetatable", {NIL}},
                    {"rawget", {S("a")}},
                    {"rawset", {S("a"), N(1)}}};
    for (const auto &c : commands) {
        // The number takes the first position, where each of these commands expects its table.
        std::vector<Value> args{N(1)};
        args.insert(args.end(), c.rest.begin(), c.rest.end());
        EXPECT_EQ(tcall(c.command, args).code, ERR_TABEXPECTED) << c.command;
    }
}
