// FreeType opened on first use: the program's calls under FreeType's own names reach the library (the
// first of them opens it, keeping its arguments), and starting FreeType without the library answers
// FreeType's error for a library that cannot start, which the font code reports.
#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include "native/ftapi.h"

namespace {

// 16.16 fixed-point product, rounded half away from zero, as FreeType defines FT_MulFix.
FT_Long mul_fix(FT_Long a, FT_Long b) {
    const long long p = static_cast<long long>(a) * b;
    return FT_Long((p + 0x8000 - (p < 0)) >> 16);
}

TEST(FreeTypeOnFirstUse, HelpersCalledBeforeAnyLibraryForwardTheirArguments) {
    // in this program nothing has called FreeType before: this call opens it
    for (FT_Long a : {FT_Long(0x18000), FT_Long(-0x28000), FT_Long(123456789)})
        for (FT_Long b : {FT_Long(0x10000), FT_Long(0x8000), FT_Long(-0x30001)})
            EXPECT_EQ(FT_MulFix(a, b), mul_fix(a, b)) << a << " " << b;
    FT_Vector v{0x10000, 0x20000};
    const FT_Matrix swap{0, 0x10000, 0x10000, 0}; // xx, xy, yx, yy
    FT_Vector_Transform(&v, &swap);
    EXPECT_EQ(v.x, 0x20000);
    EXPECT_EQ(v.y, 0x10000);
}

TEST(FreeTypeOnFirstUse, AMissingLibraryFailsTheStartAndAPresentOneStarts) {
    ft_pretend_missing(true);
    FT_Library lib = reinterpret_cast<FT_Library>(1);
    EXPECT_EQ(FT_Init_FreeType(&lib), FT_Err_Cannot_Open_Resource);
    EXPECT_EQ(lib, nullptr);
    EXPECT_FALSE(ft_load());
    ft_pretend_missing(false);
    ASSERT_TRUE(ft_load());
    ASSERT_EQ(FT_Init_FreeType(&lib), 0);
    FT_Int major = 0, minor = 0, patch = 0;
    FT_Library_Version(lib, &major, &minor, &patch);
    EXPECT_EQ(major, FREETYPE_MAJOR);
    EXPECT_EQ(FT_Done_FreeType(lib), 0);
}

} // namespace
