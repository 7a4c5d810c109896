// The 25 command libraries opened in one engine as start-up opens them, on the in-memory display back end,
// with scripts of the assembler's text form calling their commands: for cases where one library's
// command reaches another's objects through the slots the openers fill.
#pragma once
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "display/display.h"
#include "display/display_backend.h"
#include "display/memory_backend.h"
#include "engine/api.h"
#include "engine/errcodes.h"
#include "harness/harness.h"
#include "runtime/attributes.h"
#include "startup/startup.h"

class AllLibraries : public ::testing::Test {
  protected:
    qmh::Engine e;

    void SetUp() override {
        runtime_attrs.quiet = 1; // no loading lines among the test output
        membackend::install();
        membackend::set_monitors({{0, 0, 1920, 1080}});
        membackend::set_modes({{640, 480}});
        display_backend.open_window = [](displayarrayinfo *d, int, qmBitmap *, qmBitmap *) {
            return membackend::open_display(d);
        };
        display_backend.close_window = membackend::close_display;
        ASSERT_EQ(open_libraries(e.state()), 0);
    }
    void TearDown() override {
        free_library_objects(e.state());
        display_adapters_reset();
        display_module_reset();
        membackend::uninstall();
        runtime_attrs.quiet = 0;
    }

    // An argument: a constant as the assembler writes it ("1", "\"name\"", "@global" for a global), or
    // a table of such constants under keys (names, or list indices written as digits).
    struct Arg {
        std::string constant;
        std::vector<std::pair<std::string, std::string>> table;
        bool is_table = false;
        Arg(const char *c) : constant(c) {}
        Arg(std::string c) : constant(std::move(c)) {}
        Arg(int n) : constant(std::to_string(n)) {}
        Arg(std::initializer_list<std::pair<std::string, std::string>> t) : table(t), is_table(true) {}
        explicit Arg(const std::vector<std::pair<std::string, std::string>> &t) : table(t), is_table(true) {}
    };

    // The code that calls the command with the arguments into r0 and on, by the opcode given (CALL or
    // CALL_CATCH), keeping `results` results.
    static std::string call_code(const std::string &command, const std::vector<Arg> &args, int results,
                                 const char *op = "CALL") {
        std::string lower;
        for (char c : command)
            lower += char(std::tolower(static_cast<unsigned char>(c)));
        std::string s = "GLOBAL_GET r0, \"" + lower + "\"\n";
        int r = 1;
        for (const Arg &a : args) {
            const std::string reg = "r" + std::to_string(r++);
            if (a.is_table) {
                s += "TABLE_NEW " + reg + ", 0, 0\n";
                for (const auto &[k, v] : a.table) {
                    // a key of digits is a list index
                    const bool index = k.find_first_not_of("0123456789") == std::string::npos;
                    s += "LOADCONST r30, " + v + "\nINDEX_SET " + reg + ", " + (index ? k : "\"" + k + "\"") +
                         ", r30\n";
                }
            } else if (a.constant[0] == '@') {
                s += "GLOBAL_GET " + reg + ", \"" + a.constant.substr(1) + "\"\n";
            } else {
                s += "LOADCONST " + reg + ", " + a.constant + "\n";
            }
        }
        return s + op + " r0, " + std::to_string(r) + ", " + std::to_string(results + 1) + "\n";
    }
    // Runs the command; its results, or the code that ended the run.
    qmh::Result call(const std::string &command, const std::vector<Arg> &args = {}, int results = 0) {
        script_end_flag = false;
        return e.run(".function main\n" + call_code(command, args, results) + "RETURN r0, " +
                     std::to_string(results + 1) + ", 0\n.end\n");
    }
    int code(const std::string &command, const std::vector<Arg> &args = {}) {
        return call(command, args).code;
    }
    // Brush id with the pixels of rows of 0xRRGGBB, plotted into it (a display must be open for that).
    void make_brush(int id, const std::vector<std::vector<uint32_t>> &rows) {
        const int w = int(rows[0].size()), h = int(rows.size());
        ASSERT_EQ(code("CreateBrush", {id, w, h, 0}), 0);
        ASSERT_EQ(code("SelectBrush", {id}), 0);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                ASSERT_EQ(code("Plot", {x, y, int(rows[size_t(y)][size_t(x)])}), 0);
        ASSERT_EQ(code("EndSelect"), 0);
    }

    // Display 1 of width x height opened and current, with layers when asked.
    void open_display(int width, int height, bool layers) {
        ASSERT_EQ(code("CreateDisplay",
                       {1, {{"width", std::to_string(width)}, {"height", std::to_string(height)}}}),
                  0);
        ASSERT_EQ(code("OpenDisplay", {1}), 0);
        if (layers) {
            ASSERT_EQ(code("EnableLayers"), 0);
        }
    }
    // The presented pixel 0xRRGGBB of display 1.
    uint32_t shown(int x, int y) { return membackend::presented(current_display, x, y); }
};
