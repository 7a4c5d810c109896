// The anim decoder dispatch on files in memory: the built-in GIF reader takes only files whose whole
// signature is "GIF87a" or "GIF89a", and a screen that the header makes far larger than every frame
// yields no frame instead of a canvas of its size.
#include <gtest/gtest.h>

#include "anim_files.h"
#include "engine/errcodes.h"
#include "media/anim/anim_decoder.h"
#include "os/qmos.h"

using namespace animfiles;

namespace {

struct DispatchOpened {
    Bytes bytes;
    qmMemoryName name{};
    animhandleinfo *h = nullptr;
    int rc = -1, w = 0, hgt = 0, frames = 0;
    explicit DispatchOpened(const Bytes &file) : bytes(file) {
        make_memory_name(&name, bytes.data(), uint32_t(bytes.size()));
        rc = anim_decoder_open(name.text, "inbuilt", nullptr, 0, 0, 0, &h, &w, &hgt, &frames, nullptr, nullptr,
                               nullptr);
    }
    ~DispatchOpened() {
        anim_decoder_release(h);
        release_memory_name(&name);
    }
};

TEST(AnimDispatch, GifsAreTakenByTheirWholeSignature) {
    for (const char *sig : {"GIF89G", "GIF87G", "GIF89b"}) {
        const Bytes file = gif_screen_beyond_frames(sig);
        DispatchOpened o(file);
        EXPECT_EQ(o.rc, ERR_OPENANIM2) << sig;
    }
    const Bytes file = gif_screen_beyond_frames("GIF89a");
    const size_t before = codec_test::heap_in_use();
    DispatchOpened o(file);
    ASSERT_EQ(o.rc, 0);
    EXPECT_EQ(o.w, 17993);
    EXPECT_EQ(o.hgt, 14648);
    EXPECT_EQ(o.frames, 2);
    for (int n : {0, 1}) {
        EXPECT_EQ(anim_decoder_load_frame(o.h, n, 0, nullptr, nullptr, nullptr, nullptr), nullptr) << n;
        EXPECT_EQ(anim_decoder_view_frame(o.h, n, nullptr), nullptr) << n;
    }
    EXPECT_LT(int64_t(codec_test::heap_in_use()) - int64_t(before), int64_t(1) << 20);
}

} // namespace
