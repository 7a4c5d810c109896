// Values, interned strings, conversions, engine creation and the allocator's byte accounting.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "engine_fixture.h"

namespace {

// One conversion row. The value column counts only when ok is true, because the loop skips the
// comparison for refused texts; the zeros in those rows are fillers.
struct StrToNum {
    const char *text;
    bool ok;
    double value;
};

TEST(StrToNumber, Table) {
    // The rows fix where a sign, a prefix and spaces may stand. A sign is taken after the dollar
    // prefix ("$-10" gives -16) but not before it ("-$10" is refused). A bare "$" reads as 0 and a
    // bare "0x" is refused, yet "0x " with a trailing space reads as 0.
    const StrToNum cases[] = {
        {"$ff", true, 255},      {"0xff", true, 255},     {" 255 ", true, 255},  {"$ff ", true, 255},
        {"0xff\t", true, 255},   {"0X10", true, 16},      {"0x", false, 0},      {"", false, 0},
        {"12abc", false, 0},     {"$", true, 0},          {"-$10", false, 0},    {"$-10", true, -16},
        {"0x ", true, 0},        {"1e3", true, 1000},     {"  -2.5", true, -2.5}, {"$fg", false, 0},
        {"0x10 x", false, 0},    {"3.", true, 3},         {".5", true, 0.5},     {"abc", false, 0},
    };
    for (const auto &c : cases) {
        // No row expects -99, so a conversion that reports success without storing a result fails
        // the value check.
        double d = -99;
        int ok = vm_str_to_number(c.text, &d);
        EXPECT_EQ(ok != 0, c.ok) << '"' << c.text << '"';
        if (c.ok) {
            EXPECT_EQ(d, c.value) << '"' << c.text << '"';
        }
    }
}

TEST(NumberToText, Table) {
    // The texts carry at most 14 significant digits: 1/3 stops after fourteen threes, and the
    // 15-digit 123456789012345 loses its last digit and turns to exponent form. Whole numbers get
    // no decimal point.
    const std::pair<double, const char *> cases[] = {
        {3, "3"}, {0.1, "0.1"}, {1e15, "1e+15"}, {-0.5, "-0.5"}, {123456789012345.0, "1.2345678901234e+14"},
        {1.0 / 3, "0.33333333333333"},
    };
    for (auto [n, text] : cases) {
        char buf[VM_NUMBUF];
        vm_number_to_text(n, buf);
        EXPECT_STREQ(buf, text);
    }
}

using Engine = EngineTest;

// Pins the sizes and links of a freshly opened engine. Other tests here lean on them, such as the
// 32 string buckets and the 8 frames.
TEST_F(Engine, OpenSetsUpSharedState) {
    qmVmShared *G = L->shared;
    EXPECT_EQ(G->main_state, L);
    EXPECT_EQ(G->str_bucket_count, 32u);
    ASSERT_EQ(G->default_meta.type, QM_TTABLE);
    // The default metatable is its own metatable, so code that follows metatable links from it
    // must not expect the chain to end in null.
    EXPECT_EQ(val_table(&G->default_meta)->metatable, val_table(&G->default_meta));
    EXPECT_EQ(G->registry.type, QM_TTABLE);
    EXPECT_EQ(val_table(&G->registry)->array_size, 4);
    EXPECT_EQ(L->globals.type, QM_TTABLE);
    EXPECT_EQ(val_table(&L->globals)->log2_nodes, 4);
    EXPECT_EQ(L->stack_size, 45);
    EXPECT_EQ(L->frame_count, 8);
    EXPECT_EQ(L->frame, L->frames);
    // Slot 0 of the stack lies below the first frame's base, and the frame's top leaves 20 slots
    // above that base.
    EXPECT_EQ(L->base, L->stack + 1);
    EXPECT_EQ(L->frame->top, L->base + 20);
    // Exact equality holds only while nothing has been allocated since the threshold was set, so
    // keep this ahead of anything that allocates.
    EXPECT_EQ(G->gc_threshold, 4 * G->bytes_in_use);
    for (int e = 0; e < VM_EV_COUNT; e++) {
        EXPECT_STREQ(str_data(G->event_names[e]), vm_event_names[e]);
        EXPECT_TRUE(G->event_names[e]->gc_mark & QM_MARK_FIXED);
    }
    // The loop compares two arrays under the same index and would not notice an enum that had
    // shifted against the names. These two lines tie enum constants to literal texts.
    EXPECT_STREQ(vm_event_names[VM_EV_DIVINT], "__divint");
    EXPECT_STREQ(vm_event_names[VM_EV_CALL], "__call");
}

TEST_F(Engine, InterningIsUniqueAndCountsBytes) {
    size_t before = L->shared->bytes_in_use;
    qmString *a = vm_intern_string(L, "hello", 5);
    // The charge is the header plus 5 characters and the terminating 0 byte, hence 6.
    EXPECT_EQ(L->shared->bytes_in_use, before + sizeof(qmString) + 6);
    EXPECT_EQ(vm_intern_string(L, "hello", 5), a);
    // Interning the same text again returns the existing object and adds no bytes.
    EXPECT_EQ(L->shared->bytes_in_use, before + sizeof(qmString) + 6);
    EXPECT_EQ(str_data(a)[5], 0);
    // bytes after a 0 byte still count
    qmString *z1 = vm_intern_string(L, "ab\0cd", 5);
    // Both texts agree up to and including the 0 byte, so hashing or comparing them as C strings
    // would merge them with each other and with "ab".
    qmString *z2 = vm_intern_string(L, "ab\0ce", 5);
    EXPECT_NE(z1, z2);
    EXPECT_NE(z1, vm_intern_string(L, "ab", 2));
    EXPECT_EQ(z1->len, 5u);
    // long strings compare all their bytes
    std::string l1(1000, 'x'), l2 = l1;
    // The difference sits in the middle, where a comparison of just the ends or the length would
    // miss it.
    l2[500] = 'y';
    EXPECT_NE(vm_intern_string(L, l1.data(), l1.size()), vm_intern_string(L, l2.data(), l2.size()));
}

TEST_F(Engine, StringTableDoublesWhenFull) {
    qmVmShared *G = L->shared;
    uint32_t start = G->str_count; // the metamethod names are already there
    ASSERT_EQ(G->str_bucket_count, 32u);
    // Counts the generated names "s0", "s1" and so on, so that the loop further down can ask for
    // the same ones again.
    int i = 0;
    while (G->str_count < 32) vm_intern_cstr(L, ("s" + std::to_string(i++)).c_str());
    // Growth comes with the insertion that exceeds one string per bucket: 32 strings still fit 32
    // buckets, and the 33rd doubles them to 64.
    EXPECT_EQ(G->str_bucket_count, 32u);
    vm_intern_cstr(L, "the thirty-third");
    EXPECT_EQ(G->str_bucket_count, 64u);
    EXPECT_GT(G->str_count, start);
    // every string is still found after the move
    for (int j = 0; j < i; j++) {
        std::string s = "s" + std::to_string(j);
        qmString *x = vm_intern_cstr(L, s.c_str());
        EXPECT_EQ(std::string(str_data(x), x->len), s);
    }
    // A string lost in the move would be interned anew and pass the text check above, but it would
    // raise this count beyond 32 plus the one extra.
    EXPECT_EQ(G->str_count, 33u);
}

// Texts that differ in a single byte, wherever it is, spread over the buckets: records read from a file
// must not pile up in a few chains. Each family varies one position over 256 byte values (lengths
// from 1 to 4,000, positions at the start, the middle and the end).
TEST_F(Engine, TextsDifferingInOneByteSpreadOverTheBuckets) {
    qmVmShared *G = L->shared;
    const struct {
        size_t len, at;
    } families[] = {{1, 0},  {3, 1},   {7, 3},   {8, 7},    {31, 0},   {64, 0},      {64, 1},
                    {64, 2}, {64, 62}, {65, 64}, {100, 37}, {4000, 0}, {4000, 1999}, {4000, 3998}};
    // The 14 families give 14 * 256 = 3,584 insertions. The unchanged all-'r' text recurs within
    // the families of length 64 and of length 4000, so slightly fewer texts are distinct.
    for (const auto &f : families) {
        std::string text(f.len, 'r');
        for (int b = 0; b < 256; b++) {
            text[f.at] = char(b);
            vm_intern_string(L, text.data(), text.size());
        }
    }
    uint32_t longest = 0;
    for (uint32_t i = 0; i < G->str_bucket_count; i++) {
        uint32_t n = 0;
        // Strings in a bucket are chained through gc_next, the link of the general object header.
        for (const qmGCObject *o = G->str_buckets[i]; o; o = o->gc_next)
            n++;
        longest = std::max(longest, n);
    }
    // about 3,600 texts in 4,096 buckets: a fair spread keeps every chain short
    EXPECT_LE(longest, 12u) << "of " << G->str_count << " texts in " << G->str_bucket_count << " buckets";
}

TEST_F(Engine, RawEqualityAndTruth) {
    qmValue t, one, nil, zero, negzero, empty, str;
    set_boolean(&t, 1);
    set_number(&one, 1);
    set_nil(&nil);
    set_number(&zero, 0);
    set_number(&negzero, -0.0);
    set_string(&empty, vm_intern_string(L, "", 0));
    set_string(&str, vm_intern_cstr(L, "0"));
    // Raw equality compares types first: true and 1 both count as true in a condition but are not
    // equal.
    EXPECT_FALSE(vm_raw_equal(&t, &one));
    EXPECT_TRUE(vm_raw_equal(&zero, &negzero));
    qmValue a, b;
    set_table(&a, vm_new_table_sized(L, 0, 0));
    set_table(&b, vm_new_table_sized(L, 0, 0));
    // Tables compare by identity, so two empty ones differ.
    EXPECT_FALSE(vm_raw_equal(&a, &b));
    EXPECT_TRUE(vm_raw_equal(&a, &a));
    // Nil, both zeros, the empty string and boolean false are false. The text "0" is true,
    // although the number 0 is not.
    for (const qmValue *v : {&nil, &zero, &negzero, &empty}) EXPECT_TRUE(vm_is_false(v));
    for (const qmValue *v : {&t, &one, &str, &a}) EXPECT_FALSE(vm_is_false(v));
    qmValue f;
    set_boolean(&f, 0);
    EXPECT_TRUE(vm_is_false(&f));
}

TEST_F(Engine, OversizedBlockRaisesOutOfMemory) {
    // The request is 2^32 - 3 bytes. With a state the refusal is raised as an error; without one
    // there is nothing to unwind to, so the next line expects a null pointer.
    EXPECT_EQ(run([&] { vm_alloc(L, nullptr, 0, size_t(4294967293u)); }), ERR_MEM);
    EXPECT_EQ(vm_alloc(nullptr, nullptr, 0, size_t(4294967293u)), nullptr);
    // the engine keeps working after the error
    EXPECT_EQ(vm_intern_cstr(L, "after"), vm_intern_cstr(L, "after"));
}

TEST_F(Engine, ProtectedRunsNestAndRestore) {
    int inner = -1;
    int outer = run([&] {
        inner = run([&] { vm_throw(L, 1055); });
        // After the inner run the recovery pointer is back at the outer run's record, whose status
        // the inner error must not have touched.
        EXPECT_EQ(L->recovery->status, 0);
        vm_raise(L, 1207);
    });
    EXPECT_EQ(inner, 1055);
    EXPECT_EQ(outer, 1207);
    EXPECT_EQ(L->recovery, nullptr);
    EXPECT_EQ(vm_error_line, -1); // raised from a command frame
}

TEST_F(Engine, StackGrowthMovesOpenUpvalues) {
    qmValue v;
    set_number(&v, 7);
    for (int i = 0; i < 3; i++) vm_push_value(L, &v);
    // An open upvalue points straight into the stack, here at the topmost of the three values.
    qmUpvalue *uv = vm_find_upvalue(L, L->top - 1);
    // 500 slots exceed the initial stack of 45, which forces a reallocation. The upvalue's pointer
    // must then be moved to the same slot of the new block, or it would dangle.
    vm_check_stack_slots(L, 500);
    EXPECT_GE(L->stack_size, 500);
    EXPECT_EQ(uv->v, L->top - 1);
    EXPECT_EQ(uv->v->u.n, 7);
    EXPECT_LT(L->top + 500, L->stack_last + 1);
}

TEST_F(Engine, FramesGrowByDoubling) {
    for (int i = 0; i < 20; i++) {
        // Growing comes before the step, and L->frame is read again afterwards because the array
        // may have moved. Reaching index 20 takes two doublings, from 8 to 16 to 32.
        if (L->frame == L->frame_end) vm_grow_frames(L);
        L->frame++;
        L->frame->base = L->base;
        L->frame->top = L->top;
    }
    EXPECT_EQ(L->frame_count, 32);
    EXPECT_EQ(L->frame - L->frames, 20);
    // No call stands behind these frames, so the state goes back to the first one before the
    // fixture takes over.
    L->frame = L->frames;
}

TEST(EngineLifetime, CloseFreesEverything) {
    // Many engines opened and closed: under AddressSanitizer a leak or double free fails the test.
    for (int round = 0; round < 20; round++) {
        qmVmState *L = vm_open();
        ASSERT_NE(L, nullptr);
        // A hundred strings also push the string table past its first 32 buckets, so closing has
        // to free a grown table as well as strings, userdata and tables.
        for (int i = 0; i < 100; i++) vm_intern_cstr(L, std::to_string(i).c_str());
        vm_new_userdata_object(L, 64);
        vm_new_table_sized(L, 3, 2);
        vm_close(L);
    }
}

} // namespace
