// A fixture for the display library's commands in process: the library opened on the in-memory back
// end with the given monitors and modes, commands called through the harness, and everything freed
// afterwards.
#pragma once
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <string>
#include <vector>

#include "display/display.h"
#include "display/display_backend.h"
#include "display/memory_backend.h"
#include "harness/harness.h"
#include "libs/display/display_lib.h"
#include "objects/bgpic.h"

class DisplayLibTest : public ::testing::Test {
  protected:
    qmh::Engine engine;

    // Installs the back end with the monitors and modes and opens the library; called from SetUp.
    void open_library(const std::vector<std::array<int, 4>> &monitors,
                      const std::vector<std::array<int, 2>> &modes) {
        membackend::install();
        membackend::set_monitors(monitors);
        membackend::set_modes(modes);
        display_backend.open_window = [](displayarrayinfo *d, int, qmBitmap *, qmBitmap *) {
            return membackend::open_display(d);
        };
        display_backend.close_window = membackend::close_display;
        ASSERT_EQ(open_display_library(engine.state()), 0);
    }
    void TearDown() override {
        current_display = nullptr;
        display_library_shutdown(engine.state());
        bgpics_free_all(engine.state());
        display_adapters_reset();
        display_module_reset();
        membackend::uninstall();
    }

    // Calls the command with the argument set-up (registers r1 up) and returns its results.
    qmh::Result call(const std::string &name, const std::string &args = "", int nargs = 0, int nresults = 0) {
        std::string lower = name;
        for (char &c : lower)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        const std::string text = ".function main\nGLOBAL_GET r0, \"" + lower + "\"\n" + args + "CALL r0, " +
                                 std::to_string(nargs + 1) + ", " + std::to_string(nresults + 1) +
                                 "\nRETURN r0, " + std::to_string(nresults + 1) + ", 0\n.end\n";
        return engine.run(text);
    }
    static displayarrayinfo *display(int id) {
        displayarrayinfo *d = nullptr;
        find_display(qmidinfo{id, nullptr}, &d);
        return d;
    }
};
