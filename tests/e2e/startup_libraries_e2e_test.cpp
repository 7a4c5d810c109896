// The libraries a start-up opens: an applet that opens its window and shows text in the default font
// loads none of those that only some applets need (FreeType with brotli, libpng, libjpeg, FFmpeg,
// fontconfig), as the dynamic loader reports what it loads.
#include <gtest/gtest.h>

#include "e2e/e2e_util.h"
#include "test_util/run_program.h"
#include "test_util/tempdir.h"

namespace {

class StartupLibraries : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override { make_dir("/tmp/qm-startup-libs-XXXXXX"); }
    void TearDown() override { remove_dir(); }
};

TEST_F(StartupLibraries, TextInTheDefaultFontLoadsNoLibraryOnFirstUse) {
    put("topaz.qasm", R"(.function main
    GLOBAL_GET  r0, "textout"           ; TextOut(#CENTER, #CENTER, "topaz only")
    LOADCONST   r1, -100000
    LOADCONST   r2, -100000
    LOADCONST   r3, "topaz only"
    CALL        r0, 4, 1
    RETURN      r0, 1, 0
.end
)");
    ASSERT_EQ(test_util::run_program(QM_QMAPPLET, {"--code", "topaz.qasm", "-o", "topaz.qma"}, dir).status,
              0);
    std::vector<std::string> env = e2e::offscreen_env();
    env.push_back("LD_DEBUG=files");
    const test_util::Outcome r = test_util::run_program(QM_PLAYER_PATH, {"-QUIET", "topaz.qma"}, dir, env);
    EXPECT_EQ(r.status, 0) << r;
    ASSERT_NE(r.err.find("file=libSDL2"), std::string::npos) << "the loader reported nothing";
    // libpng and libjpeg included: the program names neither (every function it calls is a forwarder),
    // in the sanitizer build as in the release build
    for (const char *lib : {"libfreetype", "libbrotli", "libpng", "libjpeg", "libavcodec", "libavformat",
                            "libswscale", "libfontconfig"})
        EXPECT_EQ(r.err.find(std::string("file=") + lib), std::string::npos) << lib << " was loaded";
}

} // namespace
