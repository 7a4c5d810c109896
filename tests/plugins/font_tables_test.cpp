// The font tables as a plug-in uses them: a test plug-in draws a glyph with the FreeType table on the
// built-in face data and takes a member of a collection on the font list as a file of its own.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/host.h"
#include "plugins/plugins.h"
#include "text/builtin_faces.h"
#include "text/fonts/fonts.h"
#include "text/fonts/fonts_fixture.h"

namespace fs = std::filesystem;

namespace {

using RenderBuiltin = int (*)(int, unsigned long, int, unsigned char *, int, int);
using FaceAsFile = int (*)(const char *, int, int, char *, int, char *, int);

TEST(FontTables, APlugInDrawsWithTheHostsFreeTypeAndGetsACollectionMember) {
    char dir_pattern[] = "/tmp/qmfontplugXXXXXX";
    const std::string dir = mkdtemp(dir_pattern);
    // fontconfig knows no folders: the font list holds only the added path
    std::ofstream(dir + "/fonts.conf")
        << "<?xml version=\"1.0\"?><fontconfig><cachedir>" << dir << "/cache</cachedir></fontconfig>";
    setenv("FONTCONFIG_FILE", (dir + "/fonts.conf").c_str(), 1);
    fs::create_directories(dir + "/fonts");
    std::ofstream(dir + "/fonts/pair.ttc", std::ios::binary) << fonts_test::collection(
        {fonts_test::read_file("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"),
         fonts_test::read_file("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf")});
    ASSERT_EQ(font_path_add((dir + "/fonts").c_str()), 0);

    void *lib = dlopen(QM_TEST_PLUGIN_DIR "/fontuser.qmp", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    using Init = int (*)(qmPluginInfo *, const qmPluginAPI *, const char *);
    qmPluginInfo info{};
    ASSERT_EQ(reinterpret_cast<Init>(dlsym(lib, "InitPlugin"))(&info, plugin_host_api(), ""), 1);
    auto render = reinterpret_cast<RenderBuiltin>(dlsym(lib, "RenderBuiltin"));
    auto face_as_file = reinterpret_cast<FaceAsFile>(dlsym(lib, "FaceAsFile"));
    ASSERT_TRUE(render && face_as_file);

    // the glyph the plug-in draws is the one FreeType draws from the program's own face bytes
    std::vector<unsigned char> got(40 * 40, 0), want(40 * 40, 0);
    ASSERT_GT(render(BUILTIN_FACE_SERIF, 'R', 30, got.data(), 40, 40), 0);
    FT_Library ft;
    FT_Face face;
    size_t size = 0;
    const unsigned char *serif = builtin_face_data(BUILTIN_FACE_SERIF, &size);
    FT_Init_FreeType(&ft);
    ASSERT_EQ(FT_New_Memory_Face(ft, serif, FT_Long(size), 0, &face), 0);
    FT_Set_Pixel_Sizes(face, 0, 30);
    ASSERT_EQ(FT_Load_Glyph(face, FT_Get_Char_Index(face, 'R'), FT_LOAD_RENDER), 0);
    const FT_Bitmap &bm = face->glyph->bitmap;
    for (unsigned r = 0; r < bm.rows && r < 40; r++)
        for (unsigned c = 0; c < bm.width && c < 40; c++)
            want[r * 40 + c] = bm.buffer[r * unsigned(bm.pitch) + c];
    FT_Done_Face(face);
    FT_Done_FreeType(ft);
    EXPECT_EQ(got, want);

    // the second member by full name, the first by family with weight and slant (its style "Book" is 75)
    char path[1024], family[256];
    ASSERT_EQ(face_as_file("DejaVu Sans Bold", -1, 0, path, sizeof path, family, sizeof family), 1);
    EXPECT_STREQ(family, "DejaVu Sans");
    EXPECT_NE(std::string(path).find(dir), 0u); // a temporary file, not the collection
    fs::remove(path);
    ASSERT_EQ(face_as_file("DejaVu Sans Mono", 75, 0, path, sizeof path, family, sizeof family), 1);
    EXPECT_STREQ(family, "DejaVu Sans Mono");
    fs::remove(path);
    EXPECT_EQ(face_as_file("DejaVu Sans Mono", 200, 0, path, sizeof path, family, sizeof family), 0);

    dlclose(lib);
    font_paths_free();
    font_shutdown();
    fs::remove_all(dir);
}

} // namespace
