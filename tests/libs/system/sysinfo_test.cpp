// The clipboard commands on the platform's clipboard (SDL under the offscreen driver), and the tables
// and answers of the system-information commands on this platform.
#include <cctype>
#include <cstdlib>

#include "engine/errcodes.h"
#include "libs/system/requesters.h"
#include "platform/qmos_platform.h"
#include "runtime/applet.h"
#include "runtime/services.h"
#include "tables_fixture.h"

using qmh::N;
using qmh::S;
using qmh::Value;

namespace {

// The bounds test answers an index outside 0 to 5 with an empty text instead of reading past the
// array: 5 gives "com.example.demo", while 6 and -1 give "".
const char *applet_texts(int which) {
    static const char *const texts[] = {"Demo", "1.2", "(c) me", "Me", "A demo", "com.example.demo"};
    return which >= 0 && which < 6 ? texts[which] : "";
}

struct SysInfo : TablesLib {
    // Commands are globals under lower-case names, so the mixed-case spelling is folded first:
    // "SetClipboard" calls the global setclipboard. The name is taken by value because the loop
    // changes it in place, and the cast keeps tolower() from getting a negative char.
    qmh::Result cmd(std::string name, const std::vector<Value> &args = {}) {
        for (char &c : name)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        return tcall(name, args);
    }
};

struct Clipboard : SysInfo {
    void SetUp() override {
        SysInfo::SetUp();
        // This has to come before qmos_platform_init(), because SDL chooses its video driver when
        // video starts.
        setenv("SDL_VIDEODRIVER", "offscreen", 1);
        ASSERT_EQ(qmos_platform_init(), 0);
    }
    void TearDown() override {
        qmos_platform_shutdown();
        SysInfo::TearDown();
    }
};

TEST_F(Clipboard, TextRoundTripWithLineEnds) {
    // The pair "\r\n" must come back as one line end, not two, and the lone "\r" as one as well.
    ASSERT_TRUE(cmd("SetClipboard", {N(1), S("one\r\ntwo\rthree")}).ok());
    EXPECT_EQ(cmd("PeekClipboard").values, std::vector<Value>{N(1)});
    EXPECT_EQ(cmd("GetClipboard").values, (std::vector<Value>{N(1), S("one\ntwo\nthree")}));
    ASSERT_TRUE(cmd("ClearClipboard").ok());
    EXPECT_EQ(cmd("PeekClipboard").values, std::vector<Value>{N(0)});
    EXPECT_EQ(cmd("GetClipboard").values, std::vector<Value>{N(0)}); // the kind alone
    // a picture names a brush, looked up first; unknown kinds are wrong usage
    EXPECT_EQ(cmd("SetClipboard", {N(2), N(1)}).code, ERR_FINDBRUSH);
    EXPECT_EQ(cmd("SetClipboard", {N(3), S("x")}).code, ERR_WRONGUSAGE);
    // The clipboard was cleared above, so 0 here shows that neither refused call stored anything.
    EXPECT_EQ(cmd("PeekClipboard").values, std::vector<Value>{N(0)});
}

TEST_F(SysInfo, VersionAndApplicationTables) {
    ASSERT_TRUE(cmd("GetVersion", {N(0)}).ok());
    EXPECT_EQ(get("r1", S("platform")), S("Linux"));
    EXPECT_EQ(get("r1", S("cpu")), S("x86_64"));
    EXPECT_EQ(get("r1", S("version")), S("9.1"));
    EXPECT_EQ(get("r1", S("bigendian")), N(0));
    EXPECT_EQ(get("r1", S("plugins")).type, QM_TTABLE);

    applet_text = applet_texts;
    ASSERT_TRUE(cmd("GetApplicationInfo").ok());
    // The table in r1 is already built, so the hook can go before the fields are read;
    // reset_program() does not clear it.
    applet_text = nullptr;
    EXPECT_EQ(get("r1", S("title")), S("Demo"));
    EXPECT_EQ(get("r1", S("identifier")), S("com.example.demo"));
    EXPECT_EQ(cmd("IsUnicode").values, std::vector<Value>{N(1)});
}

TEST_F(SysInfo, SystemFoldersFromTheEnvironment) {
    const char *old_home = std::getenv("HOME");
    // A copy is needed because the setenv() below may invalidate the text that getenv() returned.
    const std::string saved = old_home ? old_home : "";
    setenv("HOME", "/tmp/qm-sysinfo-home", 1);
    setenv("XDG_DATA_HOME", "/tmp/qm-sysinfo-home/data", 1);
    ASSERT_TRUE(cmd("GetSystemInfo").ok());
    EXPECT_EQ(get("r1", S("userhome")), S("/tmp/qm-sysinfo-home"));
    EXPECT_EQ(get("r1", S("appdata")), S("/tmp/qm-sysinfo-home/data"));
    EXPECT_EQ(get("r1", S("username")).type, QM_TSTRING);
    EXPECT_EQ(get("r1", S("preferences")).type, QM_TSTRING);
    EXPECT_EQ(get("r1", S("appbundle")).type, QM_TSTRING);
    // Folders this platform does not have are left out of the table, so reading them gives Nil and
    // not an empty text.
    for (const char *absent : {"windows", "sdcard", "externalstorage", "internalstorage"})
        EXPECT_EQ(get("r1", S(absent)), qmh::NIL) << absent;

    char buffer[256];
    // The result is 1 when a folder was written to the buffer and 0 when there is none for that
    // number; number 6 must agree with the userhome field above.
    EXPECT_EQ(get_system_dir(6, buffer, sizeof buffer), 1);
    EXPECT_STREQ(buffer, "/tmp/qm-sysinfo-home");
    EXPECT_EQ(get_system_dir(8, buffer, sizeof buffer), 0);
    EXPECT_EQ(get_system_dir(15, buffer, sizeof buffer), 0); // start-up has not said
    program_facts.start_dir = [] { return "/start"; };
    EXPECT_EQ(get_system_dir(15, buffer, sizeof buffer), 1);
    EXPECT_STREQ(buffer, "/start");
    program_facts.start_dir = nullptr;
    EXPECT_EQ(get_system_dir(11, buffer, sizeof buffer), 1);
    std::system("rm -rf /tmp/qm-sysinfo-home");
    unsetenv("XDG_DATA_HOME");
    if (old_home) setenv("HOME", saved.c_str(), 1);
}

TEST_F(SysInfo, MemoryLanguageAndCountry) {
    const qmh::Result chip = cmd("GetMemoryInfo", {N(0)});
    ASSERT_TRUE(chip.ok()) << chip;
    EXPECT_GT(chip.values.at(0).n, 1e6);
    // The two calls are compared exactly, so the figure must not change between them.
    EXPECT_EQ(cmd("GetMemoryInfo", {N(1)}).values, chip.values);
    EXPECT_EQ(cmd("GetMemoryInfo", {N(2)}).code, ERR_WRONGUSAGE);

    // An id that is not in the table is no error: the command succeeds and fills the fields with
    // placeholders.
    ASSERT_TRUE(cmd("GetCountryInfo", {N(9999)}).ok());
    EXPECT_EQ(get("r1", S("alpha2")), S("??"));
    EXPECT_EQ(get("r1", S("alpha3")), S("???"));
    ASSERT_TRUE(cmd("GetLanguageInfo", {N(9999)}).ok());
    EXPECT_EQ(get("r1", S("code")), S("??"));
    EXPECT_EQ(get("r1", S("name")), S("unknown"));
}

} // namespace
