// File handles on a full device: a flush or close that loses written bytes says so, also when the bytes
// were lost by an earlier write whose result nobody looked at and the close itself has nothing left to
// put out.
#include "os/qmos.h"
#include "os/qmos_files.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

namespace {

class FullDevice : public ::testing::Test {
  protected:
    void SetUp() override {
        if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "/dev/full is not there to write to";
    }
};

TEST_F(FullDevice, FlushAndCloseReportBytesThatStayedInTheBuffer) {
    qmos_filehandle *h = qmos_open_file("/dev/full", QMOS_OPEN_WRITE);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(qmos_write_file(h, "short line\n", 11), 11); // taken by the buffer
    EXPECT_EQ(qmos_flush_file(h), 0);
    EXPECT_EQ(qmos_close_file(h), 0);

    h = qmos_open_file("/dev/full", QMOS_OPEN_WRITE);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(qmos_putc_file(h, 'x'), 1);
    EXPECT_EQ(qmos_close_file(h), 0);
}

TEST_F(FullDevice, CloseReportsAnEarlierLostWriteWithNothingLeftToFlush) {
    // a block larger than the buffer goes to the device at once and fails there; the buffer stays empty
    const std::string block(1 << 16, 'b');
    for (int flags : {int(QMOS_OPEN_WRITE), int(QMOS_OPEN_READWRITE)}) {
        qmos_filehandle *h = qmos_open_file("/dev/full", flags);
        ASSERT_NE(h, nullptr);
        EXPECT_LT(qmos_write_file(h, block.data(), int64_t(block.size())), int64_t(block.size()));
        EXPECT_EQ(qmos_flush_file(h), 0) << flags;
        EXPECT_EQ(qmos_close_file(h), 0) << flags;
    }
}

TEST_F(FullDevice, ReadingNeverCountsAsALostWrite) {
    qmos_filehandle *h = qmos_open_file("/dev/full", QMOS_OPEN_READ);
    ASSERT_NE(h, nullptr);
    char buffer[16];
    EXPECT_EQ(qmos_read_file(h, buffer, sizeof buffer), int64_t(sizeof buffer)); // zeros
    EXPECT_EQ(qmos_flush_file(h), 1);
    EXPECT_EQ(qmos_close_file(h), 1);
}

} // namespace
