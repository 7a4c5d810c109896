// The parser of selection replies on made-up replies: the sizes Xlib gives pieces, the offsets of the
// next piece, the target chosen from a TARGETS list, the replies a transfer accepts or refuses, and the
// text made of a reply in either encoding.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/x11_selection.h"

namespace {

constexpr unsigned long ATOM = 4, TARGETS = 300, INCR = 301, PNG = 302, BMP = 303, OTHER = 999;

// The transfer's bytes, joined as the reader joins them.
std::string joined(qmSelectionTransfer *t) {
    size_t size = 0;
    uint8_t *bytes = selection_join(t, &size);
    EXPECT_NE(bytes, nullptr);
    if (!bytes) return {};
    EXPECT_EQ(bytes[size], 0);
    std::string s(reinterpret_cast<const char *>(bytes), size);
    std::free(bytes);
    return s;
}

TEST(SelectionReplies, PieceSizesAndOffsets) {
    size_t bytes = 0;
    EXPECT_TRUE(selection_piece_bytes(8, 5, &bytes));
    EXPECT_EQ(bytes, 5u);
    EXPECT_TRUE(selection_piece_bytes(16, 5, &bytes));
    EXPECT_EQ(bytes, 5 * sizeof(short));
    EXPECT_TRUE(selection_piece_bytes(32, 5, &bytes)); // Xlib hands format-32 items out as longs
    EXPECT_EQ(bytes, 5 * sizeof(long));
    EXPECT_FALSE(selection_piece_bytes(24, 5, &bytes));
    EXPECT_FALSE(selection_piece_bytes(32, ~0ul, &bytes));

    struct Case {
        long offset;
        int format;
        unsigned long items;
        bool ok;
        long next;
    };
    const Case cases[] = {
        {0, 8, 262144, true, 65536},
        {65536, 32, 65536, true, 131072},
        {0, 16, 6, true, 3},
        {0, 8, 3, false, 0},
        {-1, 8, 4, false, 0},
        {0, 12, 4, false, 0},
        {long(SELECTION_MAX_BYTES / 4), 8, 8, false, 0},
    };
    for (const Case &c : cases) {
        long next = -7;
        EXPECT_EQ(selection_next_offset(c.offset, c.format, c.items, &next), c.ok)
            << c.offset << " " << c.items;
        if (c.ok) {
            EXPECT_EQ(next, c.next);
        }
    }
}

TEST(SelectionReplies, TargetPickedInOrderOfPreference) {
    const unsigned long wanted[] = {PNG, BMP};
    const unsigned long both[] = {OTHER, BMP, TARGETS, PNG};
    const unsigned long bmp_only[] = {BMP};
    const unsigned long none[] = {OTHER, TARGETS};
    EXPECT_EQ(selection_pick_target(ATOM, 32, both, 4, ATOM, TARGETS, wanted, 2), 0);
    EXPECT_EQ(selection_pick_target(TARGETS, 32, bmp_only, 1, ATOM, TARGETS, wanted, 2), 1);
    EXPECT_EQ(selection_pick_target(ATOM, 32, none, 2, ATOM, TARGETS, wanted, 2), -1);
    // no list of atoms: another type, another format, no data
    EXPECT_EQ(selection_pick_target(OTHER, 32, both, 4, ATOM, TARGETS, wanted, 2), -1);
    EXPECT_EQ(selection_pick_target(ATOM, 8, both, 4, ATOM, TARGETS, wanted, 2), -1);
    EXPECT_EQ(selection_pick_target(ATOM, 32, nullptr, 4, ATOM, TARGETS, wanted, 2), -1);
}

TEST(SelectionReplies, FirstPieceIsDataOrIncrOrRefused) {
    const char bytes[] = "\x89PNG data";
    struct Case {
        const char *name;
        unsigned long type;
        int format;
        long hint; // for INCR: the item, or -1 for none
        SelectionReply want;
    };
    const Case cases[] = {
        {"data", PNG, 8, 0, SelectionReply::DATA},
        {"data of format 32", PNG, 32, 0, SelectionReply::BAD},
        {"no type (no property)", 0, 8, 0, SelectionReply::BAD},
        {"INCR with a hint", INCR, 32, 5000, SelectionReply::INCR},
        {"INCR without a hint", INCR, 32, -1, SelectionReply::INCR},
        {"INCR with a negative hint", INCR, 32, -5, SelectionReply::BAD},
        {"INCR past the limit", INCR, 32, long(SELECTION_MAX_BYTES) + 1, SelectionReply::BAD},
        {"INCR of format 8", INCR, 8, 0, SelectionReply::BAD},
    };
    for (const Case &c : cases) {
        qmSelectionTransfer t;
        const bool incr = c.type == INCR;
        const long hint = c.hint;
        const void *data = incr ? static_cast<const void *>(&hint) : bytes;
        const unsigned long items = incr ? (c.hint == -1 ? 0 : 1) : sizeof bytes - 1;
        EXPECT_EQ(selection_first_piece(&t, c.type, c.format, data, items, INCR), c.want) << c.name;
        if (c.want == SelectionReply::DATA) {
            EXPECT_EQ(joined(&t), "\x89PNG data");
        }
        if (c.want == SelectionReply::INCR) {
            EXPECT_TRUE(t.size == 0 && t.incremental);
        }
    }
}

TEST(SelectionReplies, ChunksKeepTheirTypeFormatAndLimit) {
    qmSelectionTransfer t;
    t.limit = 10;
    const long hint = 0;
    ASSERT_EQ(selection_first_piece(&t, INCR, 32, &hint, 1, INCR), SelectionReply::INCR);
    EXPECT_TRUE(selection_append(&t, PNG, 8, "abcd", 4));
    EXPECT_TRUE(selection_append(&t, PNG, 8, "", 0));    // the empty chunk that ends a transfer
    EXPECT_FALSE(selection_append(&t, BMP, 8, "ef", 2)); // another type than the first chunk's
    EXPECT_FALSE(selection_append(&t, PNG, 16, "ef", 1));
    EXPECT_FALSE(selection_append(&t, PNG, 8, "efghijk", 7)); // 11 bytes: past the limit
    // a property is looked at before its pieces are read: what no longer fits is refused at once
    EXPECT_TRUE(selection_fits(t, 6));
    EXPECT_FALSE(selection_fits(t, 7));
    EXPECT_FALSE(selection_fits(t, -1));
    EXPECT_TRUE(selection_append(&t, PNG, 8, "efghij", 6));
    EXPECT_FALSE(selection_fits(t, 1));
    EXPECT_FALSE(selection_append(&t, PNG, 8, "k", 1));
    EXPECT_FALSE(selection_append(&t, PNG, 8, nullptr, 1));
    EXPECT_EQ(t.size, 10);
    EXPECT_EQ(joined(&t), "abcdefghij");
}

// Text replies become text without NUL bytes in the encoding asked for: ISO 8859-1 converted, UTF-8 kept
// with "?" for every byte that starts no well-formed sequence (and for characters ISO 8859-1 cannot
// hold), both cut at their first NUL.
TEST(SelectionReplies, TextBecomesWellFormedInEitherEncoding) {
    struct Case {
        std::string bytes;
        bool latin1, utf8;
        std::string want;
    };
    const Case cases[] = {
        {"caf\xe9 \xff", true, true, "caf\xc3\xa9 \xc3\xbf"},
        {"caf\xe9 \xff", true, false, "caf\xe9 \xff"},
        {"caf\xc3\xa9 \xe2\x82\xac", false, true, "caf\xc3\xa9 \xe2\x82\xac"},
        {"caf\xc3\xa9 \xe2\x82\xac", false, false, "caf\xe9 ?"},
        {"a\xff\xc3z\xe2\x82", false, true, "a??z??"},
        {"a\xff\xc3z\xe2\x82", false, false, "a??z??"},
        {std::string("ab\0cd", 5), false, true, "ab"},
        {std::string("\xe9\0\xe9", 3), true, true, "\xc3\xa9"},
        {std::string("\0x", 2), true, false, ""},
        {"", false, true, ""},
        {std::string(3000, '\xe9'), true, true,
         [] {
             std::string s;
             for (int i = 0; i < 3000; i++)
                 s += "\xc3\xa9";
             return s;
         }()},
    };
    for (const Case &c : cases) {
        // a block as selection_join makes it: the bytes and a NUL
        size_t size = c.bytes.size();
        auto *block = static_cast<uint8_t *>(std::malloc(size + 1));
        ASSERT_NE(block, nullptr);
        std::memcpy(block, c.bytes.data(), size);
        block[size] = 0;
        ASSERT_TRUE(selection_text(&block, &size, c.latin1, c.utf8));
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(block), size), c.want)
            << c.bytes.substr(0, 20) << (c.latin1 ? " latin1" : " utf8")
            << (c.utf8 ? " to utf8" : " to latin1");
        EXPECT_EQ(block[size], 0);
        std::free(block);
    }
}

} // namespace
