// The path command buffer: the first allocation, Text record sizes, growth by the room a long text
// needs and geometric growth after the first block, the walk over records, and styles whose dash arrays are
// copied and freed once.
#include "vector_fixture.h"

#include <cstring>
#include <string>
#include <vector>

#include "engine/errcodes.h"
#include "os/qmos.h"

using namespace vectest;

TEST(PathBuffer, FirstAppendAllocates1024BytesAndAnEndWord) {
    PathHolder h;
    EXPECT_EQ(h.p->buffer, nullptr);
    h.move(1, 2);
    EXPECT_EQ(h.p->capacity, 1024);
    EXPECT_EQ(path_used(h.p), 24);
    EXPECT_EQ(path_get_int(h.p->end), 0);
    EXPECT_EQ(path_get_int(h.p->buffer), PATH_MOVETO);
    EXPECT_EQ(path_get_double(h.p->buffer + 16), 2);
}

TEST(PathBuffer, TextRecordSizes) {
    struct Case {
        const char *text;
        int64_t size;
    } cases[] = {{"abc", 20}, {"ab", 16}, {"", 16}, {"a", 16}, {"abcd", 20}, {"abcdefg", 24}};
    for (const Case &c : cases) {
        PathHolder h;
        h.add(PATH_TEXT, {PathHolder::I(1), PathHolder::I(12), {2, 0, 0, c.text}});
        EXPECT_EQ(path_used(h.p), c.size) << c.text;
        EXPECT_EQ(path_record_size(h.p->buffer, path_used(h.p)), c.size);
        // the filler is zero and the buffer is whole records
        for (int64_t i = 12 + int64_t(std::strlen(c.text)); i < c.size; i++)
            EXPECT_EQ(h.p->buffer[i], 0);
        EXPECT_TRUE(path_buffer_valid(h.p->buffer, path_used(h.p) + 4));
    }
}

TEST(PathBuffer, GrowsByTheRoomALongTextNeeds) {
    PathHolder h;
    // fill the first 1,024 bytes up to 200 free
    while (h.p->capacity - path_used(h.p) > 200 + 24)
        h.move(0, 0);
    h.add(PATH_NEWSUBPATH, {});
    while (h.p->capacity - path_used(h.p) > 200)
        h.add(PATH_NEWSUBPATH, {});
    ASSERT_EQ(h.p->capacity - path_used(h.p), 200);
    const std::string text(2000, 'x');
    h.add(PATH_TEXT, {PathHolder::I(1), PathHolder::I(12), {2, 0, 0, text.c_str()}});
    EXPECT_EQ(h.p->capacity, 1024 + 2132);
    EXPECT_TRUE(path_buffer_valid(h.p->buffer, path_used(h.p) + 4));
}

// After the first 1,024 bytes the buffer at least doubles each time it grows, so that building a path
// of n records copies O(n) bytes in all; the records stay whole and in order.
TEST(PathBuffer, GrowsGeometricallyAfterTheFirstBlock) {
    PathHolder h;
    std::vector<int64_t> capacities;
    for (int i = 0; i < 20000; i++) {
        h.move(i, -i);
        if (capacities.empty() || capacities.back() != h.p->capacity) capacities.push_back(h.p->capacity);
    }
    ASSERT_EQ(capacities.front(), 1024);
    for (size_t i = 1; i < capacities.size(); i++)
        ASSERT_GE(capacities[i], 2 * capacities[i - 1]) << i;
    EXPECT_LE(capacities.size(), 10u); // 480,000 bytes from 1,024 in doublings
    ASSERT_EQ(path_used(h.p), 20000 * 24);
    EXPECT_TRUE(path_buffer_valid(h.p->buffer, path_used(h.p) + 4));
    for (int i = 0; i < 20000; i += 4999)
        EXPECT_EQ(path_get_double(h.p->buffer + 24 * i + 8), i);
}

TEST(PathBuffer, WalkRejectsTruncatedAndUnknownRecords) {
    uint8_t bytes[64] = {};
    path_put_int(bytes, PATH_MOVETO);
    EXPECT_EQ(path_record_size(bytes, 20), 0);
    EXPECT_EQ(path_record_size(bytes, 24), 24);
    path_put_int(bytes, 4);
    EXPECT_EQ(path_record_size(bytes, 64), 0);
    path_put_int(bytes, PATH_TEXT);
    std::memset(bytes + 12, 'a', 52);
    EXPECT_EQ(path_record_size(bytes, 64), 0); // no NUL inside
    EXPECT_FALSE(path_buffer_valid(bytes, 64));
}

TEST(PathStyle, CopiesOwnTheirDashesAndFreeThemOnce) {
    qmPathStyle s = {};
    double dashes[2] = {10, 5};
    s.dashes = dashes, s.dashcount = 2, s.linejoin = 7;
    qmPathStyle *copy = copy_path_style(&s);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy->dashes, dashes);
    EXPECT_EQ(copy->dashes[1], 5);
    EXPECT_EQ(copy->linejoin, 7);
    const qmidinfo id = {5, nullptr};
    qmPath *p = path_new(&id, 0, copy);
    ASSERT_NE(p, nullptr);
    qmPath *found = nullptr;
    EXPECT_EQ(find_path(&id, &found), 0);
    EXPECT_EQ(found, p);
    path_release(nullptr, p); // the sanitizer sees a second free of the array
    EXPECT_EQ(find_path(&id, &found), ERR_FINDPATH);
    const qmidinfo handle = {0, copy};
    EXPECT_EQ(find_path(&handle, &found), ERR_FINDARRAY);
    qmPathStyle embedded = *copy;
    EXPECT_EQ(copy_path_style_dashes(copy, &embedded), 1);
    EXPECT_NE(embedded.dashes, copy->dashes);
    free_path_style_dashes(&embedded);
    free_path_style(copy);
}
