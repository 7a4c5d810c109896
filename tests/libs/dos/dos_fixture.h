// The fixture the dos tests share: an engine with the dos library open, a private directory, and
// shorthands for calling commands and running small scripts.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/api.h"
#include "engine/vm.h"
#include "harness/harness.h"
#include "libs/dos/dos_commands.h"
#include "libs/system/system_parts.h"
#include "os/qmos_timer.h"
#include "runtime/command.h"
#include "runtime/errors.h"
#include "runtime/objects.h"
#include "runtime/streams.h"
#include "test_util/tempdir.h"

namespace dos_test {

using qmh::B;
using qmh::N;
using qmh::NIL;
using qmh::Result;
using qmh::S;
using qmh::Value;
using Values = std::vector<Value>;

class DosTest : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override {
        reset();
        errors_init();
        make_dir("/tmp/qm_dos_XXXXXX");
        int opened = -1;
        ASSERT_EQ(vm_run_protected(
                      e.state(), [](qmVmState *L, void *d) { *static_cast<int *>(d) = open_dos_library(L); },
                      &opened),
                  0);
        ASSERT_EQ(opened, 0);
    }
    void TearDown() override {
        dos_shutdown(e.state());
        object_registry_reset();
        reset();
        remove_dir();
    }
    static void reset() {
        errors_reset();
        command_reset();
        streams_reset();
        script_end_flag = false;
    }
    Result call(std::string_view name, std::initializer_list<Value> args = {}) {
        script_end_flag = false;
        return e.call(name, args);
    }
    // The single result of a call that must succeed.
    Value one(std::string_view name, std::initializer_list<Value> args = {}) {
        const Result r = call(name, args);
        EXPECT_TRUE(r.ok()) << name << ": " << r;
        return r.ok() && !r.values.empty() ? r.values[0] : NIL;
    }
    int code(std::string_view name, std::initializer_list<Value> args = {}) { return call(name, args).code; }
    Result run(const std::string &body) {
        script_end_flag = false;
        return e.run(".function main\n" + body + ".end\n");
    }
    // command(args..., {opts}) with the operands in qmasm text; an option value "@name" is that global. The
    // first of the results (the handle of an asynchronous operation) is also kept as the global "op".
    Result with_opts(const std::string &command, const std::vector<std::string> &args,
                     const std::vector<std::pair<std::string, std::string>> &opts, int results = 1) {
        std::string s = "GLOBAL_GET r0, \"" + command + "\"\n";
        int r = 1;
        for (const std::string &a : args)
            s += "LOADCONST r" + std::to_string(r++) + ", " + a + "\n";
        const int t = r++;
        s += "TABLE_NEW r" + std::to_string(t) + ", 0, 0\n";
        for (const auto &[key, value] : opts) {
            if (value[0] == '@') {
                s += "GLOBAL_GET r20, \"" + value.substr(1) + "\"\nINDEX_SET r" + std::to_string(t) + ", \"" +
                     key + "\", r20\n";
            } else {
                s += "INDEX_SET r" + std::to_string(t) + ", \"" + key + "\", " + value + "\n";
            }
        }
        s += "CALL r0, " + std::to_string(r) + ", " + std::to_string(results + 1) +
             "\nGLOBAL_SET r0, \"op\"\n";
        s += "RETURN r0, " + std::to_string(results + 1) + ", 0\n";
        return run(s);
    }
    // Opens a file of the directory as object id in a mode (1005 read, 1006 write, 1004 both).
    void open(int id, const std::string &name, int mode = 1005) {
        ASSERT_EQ(code("openfile", {N(id), S(path(name)), N(mode)}), 0) << name;
    }
    qmh::Engine e;
};

} // namespace dos_test
