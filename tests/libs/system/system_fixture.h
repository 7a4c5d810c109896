// An engine with the system library opened as start-up opens it, and the program-wide values the
// library and the runtime's error handling keep restored after every test.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "charset/encoding.h"
#include "engine/api.h"
#include "engine/vm.h"
#include "harness/harness.h"
#include "libs/system/console.h"
#include "libs/system/errorfuncs.h"
#include "runtime/attributes.h"
#include "runtime/command.h"
#include "runtime/errors.h"
#include "runtime/objects.h"

struct SystemLib : ::testing::Test {
    qmh::Engine e;

    void SetUp() override {
        reset_program();
        errors_init();
        int opened = -1;
        const int code = vm_run_protected(
            e.state(), [](qmVmState *L, void *d) { *static_cast<int *>(d) = open_system_library(L); },
            &opened);
        ASSERT_EQ(code, 0);
        ASSERT_EQ(opened, 0);
    }
    void TearDown() override {
        system_shutdown(e.state());
        object_registry_reset();
        reset_program();
    }
    static void reset_program() {
        errors_reset();
        attributes_reset();
        command_reset();
        system_state = {AUX_NO_REF, 0, 0, 0};
        set_program_exit_code(0);
        vm_nodebug = false;
        vm_debug_output = false;
        text_utf8_mode = 1;
        console_input = nullptr;
        script_end_flag = false;
    }

    // A run of its own: the end flag an earlier failed run left set would stop it at once.
    qmh::Result run(const std::string &text) {
        script_end_flag = false;
        return e.run(text);
    }
    qmh::Result call(std::string_view name, std::initializer_list<qmh::Value> args = {}) {
        script_end_flag = false;
        return e.call(name, args);
    }
    // Runs a command that prints and returns what reached standard output.
    std::string printed(std::string_view name, std::initializer_list<qmh::Value> args, int *code = nullptr) {
        testing::internal::CaptureStdout();
        const qmh::Result r = call(name, args);
        std::string out = testing::internal::GetCapturedStdout();
        if (code)
            *code = r.code;
        else
            EXPECT_TRUE(r.ok()) << r;
        return out;
    }
};
