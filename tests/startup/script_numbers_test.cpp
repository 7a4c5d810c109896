// Numbers a script gives that no integer can hold (NaN, 1e300, -1e300) reaching every command of the
// 25 libraries: each command answers with a result or an error code. The sanitizer build halts on a
// conversion of such a number to an integer type, so a call that reaches one fails the whole program.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <SDL.h>

#include "display/builtin.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "engine/vm.h"
#include "events/event_loop.h"
#include "layers/layers.h"
#include "libraries_fixture.h"
#include "libs/system/console.h"
#include "platform/dialog.h"
#include "test_util/out_of_reach_commands.h"
#include "test_util/tempdir.h"

namespace {

// A call that waits (for time, an event, a person) or pumps events on and on is ended as a quit
// request ends it: after a few waits, a few dozen pumps, a few passes of a dialog.
int waits = 0, pumps = 0, dialog_passes = 0;

int bounded_wait(qmVmState *, int) {
    if (++waits > 4) return ERR_USERABORT;
    return 0;
}

int bounded_pump(qmVmState *, int, int *code) {
    *code = 0;
    return ++pumps > 50 ? 1 : 0;
}

void bounded_dialog() {
    if (++dialog_passes < 3) return;
    SDL_Event e{};
    e.type = SDL_QUIT;
    SDL_PushEvent(&e);
}

class ScriptNumbers : public AllLibraries, public test_util::TempDir {
  protected:
    std::filesystem::path old_dir;
    int (*old_wait)(qmVmState *, int) = nullptr;
    int (*old_pump)(qmVmState *, int, int *) = nullptr;
    void SetUp() override {
        make_dir("/tmp/qm_numbers_XXXXXX");
        old_dir = std::filesystem::current_path();
        std::filesystem::current_path(dir); // files the commands make stay in the test's folder
        AllLibraries::SetUp();
        old_wait = event_builtin_wait, old_pump = event_builtin_handle;
        event_builtin_wait = bounded_wait, event_builtin_handle = bounded_pump;
        dialog_set_modal_hook(bounded_dialog);
        console_input = std::fopen("/dev/null", "r"); // the console's prompts read nothing
    }
    void TearDown() override {
        dialog_set_modal_hook(nullptr);
        if (console_input) std::fclose(console_input);
        console_input = nullptr;
        event_builtin_wait = old_wait, event_builtin_handle = old_pump;
        AllLibraries::TearDown();
        std::filesystem::current_path(old_dir);
        remove_dir();
    }

    std::vector<std::string> command_names() {
        qmVmState *L = e.state();
        std::vector<std::string> names;
        vm_push_nil(L);
        while (vm_next(L, VM_GLOBALS_INDEX)) {
            if (vm_type(L, -2) == QM_TSTRING && vm_type(L, -1) == QM_TFUNCTION)
                names.emplace_back(vm_to_string(L, -2));
            vm_set_top(L, -2);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // A constant's number ("brush" for #BRUSH).
    double constant(const char *name) {
        const char *text = nullptr;
        double num = 0;
        EXPECT_EQ(find_constant(e.state(), name, &text, &num), 1) << name;
        return num;
    }

    // An argument of the set-up: a number, a text, or a table of numbers under names or list indices.
    struct SetupArg {
        double number = 0;
        const char *text = nullptr;
        std::vector<std::pair<std::string, double>> table;
        bool is_table = false;
        SetupArg(double n) : number(n) {}
        SetupArg(int n) : number(n) {}
        SetupArg(const char *t) : text(t) {}
        SetupArg(std::initializer_list<std::pair<std::string, double>> t) : table(t), is_table(true) {}
    };

    // Calls the global (a lower-case name) in a protected call, through the stack interface: the
    // set-up runs hundreds of times.
    void setup_call(const char *name, std::initializer_list<SetupArg> args) {
        qmVmState *L = e.state();
        vm_set_top(L, 0);
        vm_push_string(L, name);
        vm_get_field(L, VM_GLOBALS_INDEX);
        for (const SetupArg &a : args) {
            if (a.text) {
                vm_push_string(L, a.text);
            } else if (!a.is_table) {
                vm_push_number(L, a.number);
            } else {
                vm_new_table(L);
                for (const auto &[key, value] : a.table) {
                    if (key.find_first_not_of("0123456789") == std::string::npos) {
                        vm_push_number(L, value);
                        vm_direct_set_index(L, -2, std::stoi(key));
                    } else {
                        vm_push_string(L, key.c_str());
                        vm_push_number(L, value);
                        vm_set_field(L, -3);
                    }
                }
            }
        }
        vm_protected_call(L, int(args.size()), 0, 0);
        vm_set_top(L, 0);
    }

    // Objects of id 1 of the kinds most commands take, on display 1 with one layer, made anew before
    // each group of calls so that what an earlier call freed or changed does not end the next early.
    void make_objects() {
        setup_call("endselect", {});
        setup_call("forcepathuse", {0});
        const displayarrayinfo *d = current_display;
        // a display that a call resized, gave another picture or left with layers is made anew
        if (!d || !d->open || d->width != 64 || d->height != 48 || d->bgpic != picture ||
            layer_count(d->bgpic) != 1) {
            setup_call("closedisplay", {1});
            setup_call("freedisplay", {1});
            setup_call("createdisplay", {1, {{"width", 64}, {"height", 48}}});
            setup_call("opendisplay", {1});
            setup_call("enablelayers", {});
            setup_call("box", {0, 0, 8, 8, 0xFF0000});
            picture = current_display ? current_display->bgpic : nullptr;
        }
        setup_call("createbrush", {1, 16, 16, 0xFF0000});
        setup_call("createbrush", {2, 16, 16, 0x00FF00});
        setup_call("createanim", {1, 1, 8, 8, 2, 2});
        setup_call("createsprite", {1, brush_type, 1});
        setup_call("createtextobject", {1, "Ab"});
        setup_call("createbgpic", {2, 32, 24});
        setup_call("createpalette", {1});
        setup_call("createclipregion", {1, box_type, 0, 0, 10, 10});
        setup_call("startpath", {1});
        setup_call("moveto", {1, 0, 0});
        setup_call("lineto", {1, 10, 10});
        setup_call("allocmem", {1, 64});
        setup_call("openfile", {1, "f.txt", read_write});
        setup_call("starttimer", {1});
        setup_call("deletebutton", {1});
        setup_call("createbutton", {1, 0, 0, 10, 10});
        setup_call("createsample", {1, {{"0", 0}, {"1", 20}, {"2", -20}, {"3", 10}}, 8000});
    }
    double brush_type = 0, box_type = 0, read_write = 0;
    const qmBGPic *picture = nullptr; // display 1's own picture

    // An argument: a number, or (when table is not 0) the table of that registry reference.
    struct Arg {
        double number = 1;
        int table = 0;
        const char *text = nullptr;
    };

    // Calls the global with the arguments; the code it ended with (*first: its first result, a
    // number, when asked for).
    int call_args(const std::string &name, const std::vector<Arg> &args, double *first = nullptr) {
        qmVmState *L = e.state();
        script_end_flag = false;
        vm_debug_output = false; // a DebugOutput call of the sweep would trace every later call
        event_set_end_flag(0);
        waits = pumps = dialog_passes = 0;
        set_vwait_disabled(1); // transitions run unpaced, as after DisableVWait
        set_error_string("");
        vm_set_top(L, 0);
        vm_push_string(L, name.c_str());
        vm_get_field(L, VM_GLOBALS_INDEX);
        for (const Arg &a : args) {
            if (a.text)
                vm_push_string(L, a.text);
            else if (a.table)
                vm_direct_get_index(L, VM_REGISTRY_INDEX, a.table);
            else
                vm_push_number(L, a.number);
        }
        const int rc = vm_protected_call(L, int(args.size()), -1, 0);
        if (first) *first = !rc && vm_get_top(L) >= 1 && vm_is_number(L, 1) ? vm_to_number(L, 1) : -12345;
        vm_set_top(L, 0);
        return rc;
    }

    // A new table kept in the registry: entries 0 to 15 (a list of points, colours, pens) or the keys
    // of option tables, each given the hostile values in turn from the one at `turn`.
    int hostile_table(const std::vector<std::string> &keys, int turn) {
        qmVmState *L = e.state();
        vm_new_table(L);
        const int t = vm_get_top(L);
        for (size_t i = 0; i < (keys.empty() ? 16 : keys.size()); i++) {
            vm_push_number(L, hostile[(i + size_t(turn)) % 3]);
            if (keys.empty()) {
                vm_direct_set_index(L, t, int(i));
            } else {
                vm_push_string(L, keys[i].c_str());
                vm_insert(L, -2);
                vm_set_field(L, t);
            }
        }
        return ref_create(L, VM_REGISTRY_INDEX);
    }

    // The key an option reader refused a number under (a callback, a matrix, a table is due there):
    // removed from the table, so that the keys read after it are reached. False when the call ended
    // for another reason.
    bool drop_refused_key(int code, int table) {
        if (code != ERR_FUNCTABLEARG && code != ERR_TABEXPECTED && code != ERR_TABEXPECTED2) return false;
        const char *key = get_error_string();
        if (!key || !*key) return false;
        qmVmState *L = e.state();
        vm_direct_get_index(L, VM_REGISTRY_INDEX, table);
        vm_push_string(L, key);
        vm_direct_get(L, -2);
        const bool present = vm_type(L, -1) != QM_TNIL;
        vm_set_top(L, -2);
        if (present) {
            vm_push_string(L, key);
            vm_push_nil(L);
            vm_set_field(L, -3);
        }
        vm_set_top(L, 0);
        return present;
    }

    static constexpr double hostile[3] = {NAN, 1e300, -1e300};
};

// The keys option tables are read under: the text literals that the readers' calls name as their
// third argument, (L, table, "key", gathered from the source so that a new option is swept without
// being listed here.
std::vector<std::string> option_keys() {
    namespace fs = std::filesystem;
    std::vector<std::string> keys;
    auto key_char = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; };
    for (const auto &entry : fs::recursive_directory_iterator(fs::path(QM_SOURCE_DIR) / "src")) {
        if (entry.path().extension() != ".cpp") continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        const std::string s = text.str();
        for (size_t at = s.find("(L, "); at != std::string::npos; at = s.find("(L, ", at + 1)) {
            const size_t comma = s.find_first_of(",()\"\n", at + 4);
            if (comma == std::string::npos || s[comma] != ',' || s.compare(comma, 3, ", \"") != 0) continue;
            size_t end = comma + 3;
            while (end < s.size() && key_char(s[end]))
                end++;
            if (end < s.size() && s[end] == '"' && end > comma + 3 && s[comma + 3] >= 'a')
                keys.push_back(s.substr(comma + 3, end - comma - 3));
        }
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

// Each hostile value in each of the first nine positions with the others 1 (an object id the set-up
// made, a small size or position), and in all positions at once; a list of hostile values in each
// position; an option table holding every key with hostile values as the last argument.
TEST_F(ScriptNumbers, EveryCommandTakesNumbersNoIntegerHolds) {
    const std::vector<std::string> keys = option_keys();
    ASSERT_GT(keys.size(), 100u);
    brush_type = constant("brush"), box_type = constant("box"), read_write = constant("mode_readwrite");
    const bool trace = std::getenv("QM_SWEEP_TRACE") != nullptr;
    const char *from = std::getenv("QM_SWEEP_FROM");
    constexpr int positions = 9;
    auto run = [&](const std::string &name, const std::vector<Arg> &args) {
        if (trace) {
            std::fprintf(stderr, "%s(", name.c_str());
            for (const Arg &a : args)
                a.table ? std::fprintf(stderr, " {}") : std::fprintf(stderr, " %g", a.number);
            std::fprintf(stderr, " )\n");
        }
        return call_args(name, args);
    };
    for (const std::string &name : command_names()) {
        if (out_of_reach_command(name) || (from && name < from)) continue;
        const auto start = std::chrono::steady_clock::now();
        // the argument counts the command takes: calls with other counts end at the count check
        make_objects();
        std::vector<int> counts;
        for (int n = 1; n <= positions; n++) {
            const int code = run(name, std::vector<Arg>(static_cast<size_t>(n)));
            if (code != ERR_MISSINGPARAMTR && code != ERR_TOOMANYARGS) counts.push_back(n);
        }
        for (double h : hostile) {
            make_objects();
            for (int n : counts) {
                for (int p = 0; p < n; p++) {
                    std::vector<Arg> args(static_cast<size_t>(n));
                    args[size_t(p)].number = h;
                    run(name, args);
                }
                run(name, std::vector<Arg>(static_cast<size_t>(n), Arg{h, 0}));
            }
        }
        make_objects();
        const int list = hostile_table({}, 0);
        for (int n : counts)
            for (int p = 0; p < n; p++) {
                std::vector<Arg> args(static_cast<size_t>(n));
                args[size_t(p)].table = list;
                run(name, args);
            }
        ref_release(e.state(), VM_REGISTRY_INDEX, list);
        for (int turn = 0; turn < 3; turn++) {
            make_objects();
            const int options = hostile_table(keys, turn);
            for (int n : counts) {
                std::vector<Arg> args(static_cast<size_t>(n));
                args.back().table = options;
                for (int tries = 0; tries < 16 && drop_refused_key(run(name, args), options); tries++) {
                }
            }
            ref_release(e.state(), VM_REGISTRY_INDEX, options);
        }
        if (trace)
            std::fprintf(stderr, "%s: %lld ms\n", name.c_str(),
                         (long long)std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count());
    }
}

// The answers of commands that took a number no integer holds: each follows the rule of its argument
// (the integer arguments' rule, a clamp, or 1055 where a value cannot be given a meaning).
TEST_F(ScriptNumbers, CommandsAnswerNumbersNoIntegerHolds) {
    make_objects();
    const double nan = NAN, big = 1e300;
    const struct {
        const char *name;
        std::vector<Arg> args;
        int code;
    } cases[] = {
        {"mixbrush", {{1}, {2}, {nan}}, 0}, // level held to 0..255
        {"mixbrush", {{1}, {2}, {big}}, 0},
        {"mixbrush", {{1}, {2}, {-big}}, 0},
        {"setanimframedelay", {{1}, {1}, {nan}}, ERR_WRONGUSAGE}, // no delay of that many ms
        {"setanimframedelay", {{1}, {1}, {big}}, ERR_WRONGUSAGE},
        {"setanimframedelay", {{1}, {1}, {-big}}, ERR_WRONGUSAGE},
        {"setanimframedelay", {{1}, {1}, {2147483647}}, 0},
        {"saveanim", {{1}, {0, 0, "a.anim"}}, 0},
        {"loadanim", {{5}, {0, 0, "a.anim"}, {nan}}, 0}, // a transparent colour: the integer rule
        {"loadanim", {{6}, {0, 0, "a.anim"}, {big}}, 0},
        {"loadanim", {{7}, {0, 0, "a.anim"}, {-big}}, 0},
        {"tintbrush", {{1}, {0xFF}, {nan}}, 0},
        {"tintbrush", {{1}, {0xFF}, {-big}}, 0},
        {"floodfill", {{1}, {0}, {0}, {nan}, {big}}, 0},
        {"setchannelvolume", {{1}, {nan}}, 0},
        {"setchannelvolume", {{1}, {big}}, 0},
        {"tintpalette", {{1}, {0xFF}, {nan}}, 0},
        {"cyclepalette", {{1}, {big}, {-big}}, ERR_PENRANGE},        // pens no palette has
        {"copypens", {{1}, {1}, {big}, {big}, {big}}, ERR_PENRANGE}, // first + count held from overflowing
        {"copypens", {{1}, {1}, {0}, {big}}, ERR_PENRANGE},
        {"writebrushpixel", {{1}, {0}, {0}, {nan}}, 0},
        {"writebrushpixel", {{1}, {1}, {0}, {big}}, 0},
        {"writebrushpixel", {{1}, {2}, {0}, {-big}}, 0},
    };
    for (const auto &c : cases) {
        std::string shown = c.name;
        for (const Arg &a : c.args)
            shown += " " + (a.text ? std::string(a.text) : std::to_string(a.number));
        EXPECT_EQ(call_args(c.name, c.args), c.code) << shown;
    }
    // the pixels that colours of NaN and of +-1e300 left: 0, and the int64 range's ends' low 24 bits
    double pixel = 0;
    for (const auto &[x, colour] : {std::pair{0, 0.0}, std::pair{1, 16777215.0}, std::pair{2, 0.0}}) {
        ASSERT_EQ(call_args("readbrushpixel", {{1}, {double(x)}, {0}}, &pixel), 0);
        EXPECT_EQ(pixel, colour) << x;
    }
}

// Numbers no integer holds kept in an object (the points of a path) and reaching the commands that
// draw, measure or convert it later: each answers without an undefined conversion.
TEST_F(ScriptNumbers, PathsOfNumbersNoIntegerHoldsAreUsed) {
    const double values[] = {NAN, 1e300, -1e300, 3e9, -3e9, 1e8};
    for (double h : values) {
        make_objects();
        call_args("freepath", {{2}});
        ASSERT_EQ(call_args("startpath", {{2}}), 0);
        call_args("moveto", {{2}, {h}, {0}});
        call_args("lineto", {{2}, {5}, {h}});
        call_args("addboxtopath", {{2}, {1}, {1}, {5}, {5}});
        call_args("curveto", {{2}, {h}, {1}, {2}, {h}, {4}, {5}});
        call_args("addboxtopath", {{2}, {0}, {0}, {h}, {10}});
        call_args("addcircletopath", {{2}, {0}, {0}, {h}});
        call_args("addarctopath", {{2}, {0}, {0}, {h}, {h}, {0}, {h}});
        call_args("closepath", {{2}});
        for (const char *user : {"getpathextents", "normalizepath", "pathitems", "ispathempty"})
            call_args(user, {{2}});
        call_args("translatepath", {{2}, {3}, {4}});
        call_args("copypath", {{2}, {3}});
        call_args("appendpath", {{3}, {2}});
        call_args("drawpath", {{2}, {0}, {0}});
        call_args("drawpath", {{3}, {1}, {1}});
        call_args("pathtobrush", {{9}, {2}});
        call_args("displaybrush", {{9}, {0}, {0}});
        call_args("freebrush", {{9}});
        call_args("freepath", {{3}});
    }
}

} // namespace
