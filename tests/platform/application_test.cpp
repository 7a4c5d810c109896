// The application half of the platform layer: waits on SDL's queue that other threads end with a
// wake-up (one pending at most, none lost, none left behind, other events kept for the pump), the quit
// switches, the folders by kind under the XDG rules, the preferences folder, notifications without a
// session bus, and message ports.
#include <gtest/gtest.h>

#include <SDL.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "charset/encoding.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "os/qmos_timer.h"
#include "platform/qmos_platform.h"
#include "test_util/tempdir.h"

namespace {

class PlatformWake : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(qmos_platform_init(), 0); }
    void TearDown() override { qmos_platform_shutdown(); }
    static int queued(uint32_t type) { return SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, type, type); }
};

TEST_F(PlatformWake, AWaitEndsWhenAnotherThreadWakesIt) {
    ASSERT_NE(qmos_wake_event_type(), 0u);
    std::atomic<bool> posted{false};
    std::thread poster([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        posted = true;
        qmos_wake_main_loop();
    });
    EXPECT_EQ(qmos_wait_events(nullptr), 0);
    EXPECT_TRUE(posted.load()); // the wait lasted until the wake-up
    poster.join();
    EXPECT_EQ(queued(qmos_wake_event_type()), 0); // taken out, so the next wait blocks again
}

TEST_F(PlatformWake, WakeBeforeTheWaitIsNotLostAndOtherEventsStay) {
    qmos_wake_main_loop();
    qmos_wake_main_loop();
    EXPECT_EQ(qmos_wait_events(nullptr), 0); // returns at once
    EXPECT_EQ(queued(qmos_wake_event_type()), 0);
    const uint32_t other = SDL_RegisterEvents(1); // an event of the pump's, not a wake-up
    ASSERT_NE(other, qmos_wake_event_type());
    SDL_Event e{};
    e.type = other;
    ASSERT_EQ(SDL_PushEvent(&e), 1);
    EXPECT_EQ(qmos_wait_events(nullptr), 0);
    EXPECT_EQ(queued(other), 1); // left for the pump
    SDL_FlushEvent(other);
}

// A fast timer firing while the main thread computes without waiting: one wake-up waits in SDL's queue,
// however many threads wake how often, and the next wake-up after it is taken goes in again.
TEST_F(PlatformWake, PendingWakeUpsAreOne) {
    const uint32_t wake = qmos_wake_event_type();
    std::thread other([] {
        for (int i = 0; i < 3000; i++)
            qmos_wake_main_loop();
    });
    for (int i = 0; i < 3000; i++)
        qmos_wake_main_loop();
    other.join();
    EXPECT_EQ(queued(wake), 1);
    EXPECT_EQ(qmos_wait_events(nullptr), 0);
    EXPECT_EQ(queued(wake), 0);
    qmos_wake_main_loop();
    EXPECT_EQ(queued(wake), 1);
    SDL_FlushEvent(wake);
}

TEST(PlatformQuitKeys, DefaultsAndSwitches) {
    EXPECT_EQ(qmos_quit_key(4), 1);
    EXPECT_EQ(qmos_quit_key(5), 0);
    EXPECT_EQ(qmos_quit_key(6), 0);
    qmos_set_quit_key(nullptr, 6, 1);
    qmos_set_quit_key(nullptr, 4, 0);
    qmos_set_quit_key(nullptr, 7, 1); // not a switch
    EXPECT_EQ(qmos_quit_key(6), 1);
    EXPECT_EQ(qmos_quit_key(4), 0);
    EXPECT_EQ(qmos_quit_key(7), 0);
    qmos_set_quit_key(nullptr, 6, 0);
    qmos_set_quit_key(nullptr, 4, 1);
}

class PlatformDirs : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override {
        make_dir("/tmp/qm_platdirs_XXXXXX");
        for (const char *v : {"HOME", "XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "TMPDIR"})
            if (const char *old = std::getenv(v))
                saved.emplace_back(v, old);
            else
                saved.emplace_back(v, std::string("\1"));
        setenv("HOME", (dir + "/h\xc3\xa9").c_str(), 1);
        unsetenv("XDG_DATA_HOME");
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("XDG_DATA_DIRS");
        unsetenv("TMPDIR");
    }
    void TearDown() override {
        for (auto &[name, value] : saved)
            if (value == "\1")
                unsetenv(name.c_str());
            else
                setenv(name.c_str(), value.c_str(), 1);
        text_utf8_mode = 1;
        remove_dir();
    }
    std::string kind(int k, int *rc = nullptr) {
        char buf[512] = "junk";
        const int r = qmos_special_dir(k, buf, sizeof buf);
        if (rc) *rc = r;
        return buf;
    }
    std::vector<std::pair<std::string, std::string>> saved;
};

TEST_F(PlatformDirs, FoldersByKindFollowTheXdgRules) {
    text_utf8_mode = 1;
    const std::string home = dir + "/h\xc3\xa9";
    mkdir(home.c_str(), 0700);
    struct Case {
        int kind;
        std::string want;
        int rc;
    };
    const Case defaults[] = {
        {1, "", 0},
        {2, "/usr/bin", 1},
        {3, home + "/.local/share", 1},
        {4, "/usr/local/share", 1},
        {5, home + "/Documents", 1},
        {6, home, 1},
        {8, "", 0},
        {11, "", 0},
        {12, "", 0},
        {13, "/tmp/", 1},
        {14, "/usr/local/share", 1},
    };
    for (const Case &c : defaults) {
        int rc = -1;
        EXPECT_EQ(kind(c.kind, &rc), c.want) << c.kind;
        EXPECT_EQ(rc, c.rc) << c.kind;
    }
    EXPECT_FALSE(kind(7).empty()); // the user's name
    // the variables, where they hold absolute paths; relative entries are passed over
    setenv("XDG_DATA_HOME", "/data/home", 1);
    setenv("XDG_DATA_DIRS", "relative:/opt/share:/usr/share", 1);
    setenv("TMPDIR", "/var/tmp", 1);
    setenv("XDG_CONFIG_HOME", (dir + "/cfg").c_str(), 1);
    mkdir((dir + "/cfg").c_str(), 0700);
    put("cfg/user-dirs.dirs", "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desk\"\n"
                              "XDG_DOCUMENTS_DIR=\"$HOME/Papiere\"\n");
    EXPECT_EQ(kind(3), "/data/home");
    EXPECT_EQ(kind(4), "/opt/share");
    EXPECT_EQ(kind(13), "/var/tmp/");
    EXPECT_EQ(kind(5), home + "/Papiere");
    setenv("XDG_DATA_HOME", "relative/path", 1);
    EXPECT_EQ(kind(3), home + "/.local/share");
    // outside UTF-8 mode the folder comes in ISO 8859-1
    text_utf8_mode = 0;
    EXPECT_EQ(kind(6), dir + "/h\xe9");
}

TEST_F(PlatformDirs, PreferencesFolderIsCreatedLevelByLevel) {
    text_utf8_mode = 1;
    setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
    mkdir((dir + "/data").c_str(), 0700);
    char buf[512];
    for (int round = 0; round < 2; round++) { // the second finds every level there
        EXPECT_EQ(qmos_prefs_dir(buf, sizeof buf), 0);
        EXPECT_EQ(std::string(buf), dir + "/data/VarnholtStudios/Quillmere/Preferences");
        struct stat st;
        EXPECT_EQ(stat(buf, &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
}

TEST(PlatformServices, NotificationWithoutSessionBusAndPorts) {
    const char *bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string saved_bus = bus ? bus : "";
    const char *rt = std::getenv("XDG_RUNTIME_DIR");
    const std::string saved_rt = rt ? rt : "";
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(qmos_show_notification("Title", "Text", nullptr, 0, 1), 0);
    if (bus) setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus.c_str(), 1);
    if (rt) setenv("XDG_RUNTIME_DIR", saved_rt.c_str(), 1);

    EXPECT_EQ(qmos_create_port("REXX"), ERR_CREATEPORT);
    EXPECT_EQ(qmos_send_message("OTHERPORT", "quit"), ERR_FINDPORT);
    EXPECT_STREQ(get_error_string(), "OTHERPORT");
    EXPECT_GT(qmos_physical_memory(), uint64_t(1) << 20);
}

} // namespace
