// Full paths longer than the buffer they are asked into: the OS layer gives all of a path or none, never
// the cut one, which would name a folder above the object.
#include "os/qmos.h"
#include "os/qmos_files.h"

#include "charset/encoding.h"
#include "test_util/tempdir.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

namespace {

class LongPathOs : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(make_dir("/tmp/qmos_long_XXXXXX"));
        text_utf8_mode = 1;
        ASSERT_EQ(mkdir(path("folder").c_str(), 0755), 0);
        put("folder/victim.txt", "v");
    }
    void TearDown() override { remove_dir(); }
};

TEST_F(LongPathOs, APathIsWholeOrNone) {
    const std::string file = path("folder/victim.txt");
    // room for the folder's path and a little more, not for the file's
    const int size = int(path("folder").size()) + 4;

    qmos_dirlock *lock = qmos_lock_dir(file.c_str(), 1);
    ASSERT_NE(lock, nullptr);
    std::string buffer(size_t(size), 'x');
    EXPECT_EQ(qmos_lock_path(lock, buffer.data(), size), 0);
    EXPECT_STREQ(buffer.c_str(), "");
    std::string roomy(file.size() + 1, 'x');
    EXPECT_EQ(qmos_lock_path(lock, roomy.data(), int(roomy.size())), 1);
    EXPECT_STREQ(roomy.c_str(), file.c_str());
    qmos_unlock_dir(lock);

    // a name that resolves and one that does not (made absolute)
    for (const std::string &name : {file, path("folder/none.txt")}) {
        buffer.assign(size_t(size), 'x');
        EXPECT_EQ(qmos_full_path(name.c_str(), buffer.data(), size), 0) << name;
        EXPECT_STREQ(buffer.c_str(), "") << name;
        roomy.assign(name.size() + 1, 'x');
        EXPECT_EQ(qmos_full_path(name.c_str(), roomy.data(), int(roomy.size())), 1) << name;
        EXPECT_STREQ(roomy.c_str(), name.c_str());
    }
}

} // namespace
