// The fixture of the sound command tests: the sound library opened in an engine on the mixer without a
// device, and builders for calls whose arguments include option tables.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/api.h"
#include "engine/errcodes.h"
#include "engine/vm.h"
#include "harness/harness.h"
#include "media/audio/audio.h"
#include "media/sound/sound.h"
#include "runtime/attributes.h"
#include "runtime/command.h"
#include "runtime/errors.h"
#include "runtime/objects.h"

using qmh::B;
using qmh::N;
using qmh::Result;
using qmh::S;
using qmh::Value;

// Runs each sound command test in its own engine, with audio rendered on demand instead of played.
// SetUp clears the shared error and command state, then opens the sound library; TearDown stops
// playback and clears that state again so the next test starts fresh. Tests reach commands either
// directly through call or through small assembler programs that the other helpers build as text
// and run, and render pulls the mixed output.
class Sound : public ::testing::Test {
  protected:
    qmh::Engine e;
    std::string dir;
    void SetUp() override {
        errors_reset();
        command_reset();
        errors_init();
        audio_use_device(0);
        audio_set_output_rate(48000);
        // Starts at -1 so that a library open that never stores its result cannot pass for the 0
        // checked below.
        int opened = -1;
        ASSERT_EQ(vm_run_protected(
                      e.state(), [](qmVmState *L, void *d) { *static_cast<int *>(d) = open_sound_library(L); },
                      &opened),
                  0);
        ASSERT_EQ(opened, 0);
        // A writable array, because mkdtemp replaces the X characters in place.
        char templ[] = "/tmp/qm_sound_XXXXXX";
        ASSERT_TRUE(mkdtemp(templ));
        dir = templ;
    }
    void TearDown() override {
        // Playback stops before the samples are freed, so nothing is still playing from them.
        sound_stop_all_playback(e.state());
        sound_free_all(e.state());
        sound_state = {};
        object_registry_reset();
        errors_reset();
        command_reset();
        // If SetUp failed before dir was set, dir is empty and the command names no path.
        std::system(("rm -rf " + dir).c_str());
    }
    Result call(std::string_view name, std::initializer_list<Value> args = {}) {
        script_end_flag = false; // an error ends the script; each call here is a fresh one
        return e.call(name, args);
    }
    // command(prefix args..., {key = value...}) with the table as the last argument; prefix args are
    // assembler constants.
    Result call_table(const std::string &command, const std::vector<std::string> &args,
                      const std::vector<std::pair<std::string, std::string>> &table, int results = 1) {
        script_end_flag = false;
        std::string s = ".function main\nGLOBAL_GET r0, \"" + command + "\"\n";
        int r = 1;
        for (const auto &a : args) s += "LOADCONST r" + std::to_string(r++) + ", " + a + "\n";
        s += "TABLE_NEW r" + std::to_string(r) + ", 0, 0\n";
        for (const auto &[k, v] : table) s += "INDEX_SET r" + std::to_string(r) + ", " + k + ", " + v + "\n";
        // The call count is the arguments plus one: with two prefix args they sit in r1 and r2,
        // the table in r3, and the call reads "CALL r0, 4, 2" for one result.
        s += "CALL r0, " + std::to_string(r + 1) + ", " + std::to_string(results + 1) + "\nRETURN r0, " +
             std::to_string(results + 1) + ", 0\n.end\n";
        return e.run(s);
    }
    // An argument of invoke: an assembler constant, or a table of keys and values given as constants.
    struct Arg {
        // Pasted unchanged into the assembler text, so a string constant must bring its own
        // quotes.
        std::string constant;
        std::vector<std::pair<std::string, std::string>> table;
        bool is_table = false;
    };
    static Arg C(std::string c) {
        return {std::move(c), {}, false};
    }
    static Arg C(int n) {
        return {std::to_string(n), {}, false};
    }
    static Arg T(std::vector<std::pair<std::string, std::string>> t) {
        return {"", std::move(t), true};
    }
    Result invoke(const std::string &command, const std::vector<Arg> &args, int results = 1) {
        script_end_flag = false;
        std::string s = ".function main\nGLOBAL_GET r0, \"" + command + "\"\n";
        int r = 1;
        for (const Arg &a : args) {
            const std::string reg = "r" + std::to_string(r++);
            if (!a.is_table) {
                s += "LOADCONST " + reg + ", " + a.constant + "\n";
                continue;
            }
            s += "TABLE_NEW " + reg + ", 0, 0\n";
            for (const auto &[k, v] : a.table) s += "INDEX_SET " + reg + ", " + k + ", " + v + "\n";
        }
        // Here r has already moved past the last argument, so it is the count itself: three
        // arguments leave r at 4.
        s += "CALL r0, " + std::to_string(r) + ", " + std::to_string(results + 1) + "\nRETURN r0, " +
             std::to_string(results + 1) + ", 0\n.end\n";
        return e.run(s);
    }
    // CreateSample(id, {values}, pitch, format): its error code.
    int create_code(int id, const std::vector<int> &values, int pitch = 8000, int format = 0) {
        return create_code_numbers(id, std::vector<double>(values.begin(), values.end()), pitch, format);
    }
    // Passes the values through a global table named data, filled from index 0, which the
    // assembled program loads as the second argument.
    int create_code_numbers(int id, const std::vector<double> &values, int pitch = 8000, int format = 0) {
        qmVmState *L = e.state();
        script_end_flag = false;
        vm_push_string(L, "data");
        vm_new_table(L);
        for (size_t i = 0; i < values.size(); i++) {
            vm_push_number(L, values[i]);
            // The pushed number is on top of the stack, so the table lies at -2.
            vm_direct_set_index(L, -2, int(i));
        }
        vm_direct_set(L, VM_GLOBALS_INDEX);
        const std::string s = ".function main\nGLOBAL_GET r0, \"createsample\"\nLOADCONST r1, " +
                              std::to_string(id) + "\nGLOBAL_GET r2, \"data\"\nLOADCONST r3, " +
                              std::to_string(pitch) + "\nLOADCONST r4, " + std::to_string(format) +
                              "\nCALL r0, 5, 1\nRETURN r0, 1, 0\n.end\n";
        return e.run(s).code;
    }
    std::vector<float> render(int frames) {
        // Two floats per frame: 480 frames, 10 ms at the rate set in SetUp, give 960 values.
        std::vector<float> out(size_t(frames) * 2);
        audio_mix(out.data(), frames);
        return out;
    }
};
