// Strings built in place: a block filled and grown by its owner, then pushed as an interned string (or
// replaced by an equal one), with the collector's byte count exact at every step.
#include <cstring>
#include <string>
#include <vector>

#include "engine/api.h"
#include "engine_fixture.h"

namespace {

struct StringBuild : EngineTest {
    void SetUp() override {
        EngineTest::SetUp();
        // a settled engine, so that the collections of the stress build change no counts below
        ASSERT_EQ(run([&] { vm_gc_collect(L); }), 0);
    }
    size_t bytes() const { return L->shared->bytes_in_use; }
    qmString *top_string() {
        EXPECT_EQ(L->top[-1].type, QM_TSTRING);
        return val_string(&L->top[-1]);
    }
    // Builds text in a block of the given capacity and pushes it.
    void push_built(const std::string &text, size_t capacity) {
        qmStringBuild b;
        ASSERT_TRUE(vm_string_build_reserve(L, &b, capacity));
        std::memcpy(vm_string_build_data(&b), text.data(), text.size());
        ASSERT_EQ(run([&] { vm_string_build_push(L, &b, text.size()); }), 0);
        EXPECT_EQ(b.block, nullptr);
    }
};

TEST_F(StringBuild, GrowsKeepingItsBytesAndBecomesAnInternedString) {
    const size_t before = bytes();
    qmStringBuild b;
    ASSERT_TRUE(vm_string_build_reserve(L, &b, 16));
    EXPECT_EQ(bytes(), before + sizeof(qmString) + 17);
    std::memcpy(vm_string_build_data(&b), "0123456789", 10);
    // a large block: huge pages are asked for, and the bytes written so far stay
    const size_t big = size_t(5) << 20;
    ASSERT_TRUE(vm_string_build_reserve(L, &b, big));
    EXPECT_EQ(b.capacity, big);
    EXPECT_EQ(bytes(), before + sizeof(qmString) + big + 1);
    EXPECT_TRUE(vm_string_build_reserve(L, &b, 100)); // never shrinks
    EXPECT_EQ(b.capacity, big);
    char *data = vm_string_build_data(&b);
    EXPECT_EQ(std::memcmp(data, "0123456789", 10), 0);
    std::string text(3 << 20, 'q');
    std::memcpy(text.data(), "0123456789", 10);
    text[text.size() - 1] = 'z';
    std::memcpy(data + 10, text.data() + 10, text.size() - 10);

    ASSERT_EQ(run([&] { vm_string_build_push(L, &b, text.size()); }), 0);
    EXPECT_EQ(b.block, nullptr);
    EXPECT_EQ(b.capacity, 0u);
    qmString *s = top_string();
    ASSERT_EQ(s->len, text.size());
    EXPECT_EQ(std::string(str_data(s), s->len), text);
    EXPECT_EQ(str_data(s)[s->len], 0);
    // the count is now what freeing the string will take off
    EXPECT_EQ(bytes(), before + sizeof(qmString) + text.size() + 1);
    EXPECT_EQ(vm_intern_string(L, text.data(), text.size()), s);
}

TEST_F(StringBuild, AnEqualStringIsReusedAndTheBlockFreed) {
    vm_push_bytes(L, "same bytes", 10);
    qmString *existing = top_string();
    const size_t before = bytes();
    const uint32_t count = L->shared->str_count;
    push_built("same bytes", 4096);
    EXPECT_EQ(top_string(), existing);
    EXPECT_EQ(bytes(), before);
    EXPECT_EQ(L->shared->str_count, count);
    // a prefix of it is a different string
    push_built("same", 4096);
    EXPECT_NE(top_string(), existing);
    EXPECT_EQ(std::string(str_data(top_string())), "same");
    EXPECT_EQ(L->shared->str_count, count + 1);
}

TEST_F(StringBuild, EmptyFreedAndRefusedBlocks) {
    const size_t before = bytes();
    // nothing reserved: the empty string
    qmStringBuild none;
    ASSERT_EQ(run([&] { vm_string_build_push(L, &none, 0); }), 0);
    EXPECT_EQ(top_string()->len, 0u);
    vm_set_top(L, 0);

    qmStringBuild b;
    ASSERT_TRUE(vm_string_build_reserve(L, &b, 1000));
    std::memcpy(vm_string_build_data(&b), "kept", 4);
    // longer than any string can be: refused without a throw, the block as it was
    EXPECT_FALSE(vm_string_build_reserve(L, &b, size_t(4294967293u)));
    EXPECT_EQ(b.capacity, 1000u);
    EXPECT_EQ(std::memcmp(vm_string_build_data(&b), "kept", 4), 0);
    vm_string_build_free(L, &b);
    EXPECT_EQ(b.block, nullptr);
    vm_string_build_free(L, &b); // a second free does nothing
    EXPECT_EQ(run([&] { vm_gc_collect(L); }), 0);
    EXPECT_EQ(bytes(), before);
}

TEST_F(StringBuild, CollectedLikeAnyStringAndTheTableGrows) {
    const size_t before = bytes();
    const uint32_t buckets = L->shared->str_bucket_count;
    std::vector<std::string> texts;
    for (uint32_t i = 0; i < buckets + 1; i++)
        texts.push_back("built " + std::to_string(i));
    // room for every push in the frame
    ASSERT_NE(vm_check_stack(L, int(texts.size())), 0);
    for (const std::string &t : texts)
        push_built(t, 64);
    EXPECT_GT(L->shared->str_bucket_count, buckets);
    ASSERT_EQ(run([&] { vm_gc_collect(L); }), 0);
    // still on the stack: kept, and found by interning
    for (size_t i = 0; i < texts.size(); i++) {
        qmString *s = val_string(&L->base[i]);
        EXPECT_EQ(vm_intern_string(L, texts[i].data(), texts[i].size()), s);
    }
    vm_set_top(L, 0);
    ASSERT_EQ(run([&] { vm_gc_collect(L); }), 0);
    ASSERT_EQ(run([&] { vm_gc_collect(L); }), 0);
    // only the larger table stays
    EXPECT_EQ(bytes(), before + sizeof(qmString *) * (L->shared->str_bucket_count - buckets));
}

} // namespace
