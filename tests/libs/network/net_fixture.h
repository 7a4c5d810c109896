// Shared pieces of the network tests: python3 peers started as child processes (peers.py), an engine
// with the network library open, and calls of commands whose arguments may be tables or functions.
#pragma once
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errarg.h"
#include "engine/state.h"
#include "engine/vm.h"
#include "harness/harness.h"
#include "libs/dos/async_ops.h"
#include "libs/network/net_objects.h"
#include "libs/network/network_commands.h"
#include "runtime/command.h"
#include "runtime/errors.h"
#include "runtime/objects.h"

// Starts python3 peers as child processes and runs engine commands from C++ tests. A Peer tells
// its port once its child has printed it, and ends the child when it goes out of scope. Arg values
// hold functions that push numbers, texts, tables or commands onto the VM stack, so NetLib::call
// can pass nested arguments and collect results or an error code. Asynchronous operations are
// driven by step() and run_steps(), which work on the head of async_op_list.
extern char **environ;

namespace nettest {

// A python3 peer; port 0 when it did not start.
class Peer {
  public:
    // Blocks until the child has written its first line or closed its output, so port() is final
    // once the constructor returns.
    explicit Peer(std::vector<std::string> args) {
        // Debian's python3 (the one python3-pyftpdlib is installed for), else the first on the path
        const char *python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
        std::vector<std::string> argv{python, QM_NET_PEERS};
        for (auto &a : args)
            argv.push_back(std::move(a));
        std::vector<char *> raw;
        // These pointers refer to the strings in argv, which must not change until the spawn is
        // done.
        for (auto &a : argv)
            raw.push_back(a.data());
        raw.push_back(nullptr);
        int out[2];
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        // A pid of -1 makes the destructor skip kill, where -1 would address every process it may
        // signal.
        if (posix_spawnp(&pid_, python, &fa, nullptr, raw.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        // The parent's write end must be closed before reading; otherwise a child that dies
        // without output would leave fgets waiting forever.
        close(out[1]);
        FILE *f = fdopen(out[0], "r");
        char line[64] = "";
        // A line "PORT 40123" sets port_ to 40123; any other text leaves it 0.
        if (pid_ > 0 && f && fgets(line, sizeof line, f)) sscanf(line, "PORT %d", &port_);
        if (f) fclose(f);
    }
    ~Peer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            // Waiting reaps the child and makes sure it has ended, so its port is no longer served
            // afterwards.
            waitpid(pid_, nullptr, 0);
        }
    }
    // A copy would signal and wait for the same process twice.
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;
    int port() const { return port_; }

  private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// An argument that pushes itself.
struct Arg {
    std::function<void(qmVmState *)> push;
    Arg(double n) : push([n](qmVmState *L) { vm_push_number(L, n); }) {}
    Arg(int n) : push([n](qmVmState *L) { vm_push_number(L, n); }) {}
    Arg(const char *s) : push([t = std::string(s)](qmVmState *L) { vm_push_bytes(L, t.data(), t.size()); }) {}
    Arg(std::string s) : push([t = std::move(s)](qmVmState *L) { vm_push_bytes(L, t.data(), t.size()); }) {}
    explicit Arg(std::function<void(qmVmState *)> f) : push(std::move(f)) {}
};
inline Arg nil() {
    return Arg(std::function<void(qmVmState *)>([](qmVmState *L) { vm_push_nil(L); }));
}
inline Arg fn(qmCommandFunc f) {
    return Arg(std::function<void(qmVmState *)>([f](qmVmState *L) { vm_push_command(L, f, 0); }));
}
// A table of {key, value} fields; numeric keys as decimal texts ("0", "1") become number keys.
inline Arg table(std::vector<std::pair<std::string, Arg>> fields) {
    // The fields are captured by value, so the Arg can outlive its caller's list and be pushed
    // repeatedly, each time as a new table.
    return Arg(std::function<void(qmVmState *)>([fields](qmVmState *L) {
        vm_new_table(L);
        for (const auto &[k, v] : fields) {
            // The first character decides: "0" becomes the number 0, "name" stays a text.
            if (!k.empty() && k[0] >= '0' && k[0] <= '9')
                vm_push_number(L, std::stod(k));
            else
                vm_push_string(L, k.c_str());
            v.push(L);
            // Key and value lie on top of the table, which is therefore at -3.
            vm_set_field(L, -3);
        }
    }));
}

class NetLib : public ::testing::Test {
  protected:
    void SetUp() override {
        errors_init();
        int opened = -1;
        ASSERT_EQ(vm_run_protected(
                      e.state(),
                      [](qmVmState *L, void *d) { *static_cast<int *>(d) = open_network_library(L); },
                      &opened),
                  0);
        ASSERT_EQ(opened, 0);
        ASSERT_TRUE(call("SetNetworkTimeout", {300}).ok());
    }
    void TearDown() override {
        // The engine's state is still valid here, because the member e is destroyed only after
        // TearDown.
        net_free_all(e.state());
        object_registry_reset();
        errors_reset();
        command_reset();
        script_end_flag = false;
    }

    // Looks the command up as a global under its lower-case name, pushes the arguments and calls
    // it. On success the values above base are collected, otherwise the error text is kept.
    qmh::Result call(const std::string &name, std::vector<Arg> args) {
        qmVmState *L = e.state();
        qmh::Result r;
        const int base = vm_get_top(L);
        const int code = qmh::protect(L, [&] {
            vm_check_stack(L, int(args.size()) + 4);
            std::string key = name;
            for (char &c : key)
                c = char(tolower(c));
            vm_push_string(L, key.c_str());
            vm_get_field(L, VM_GLOBALS_INDEX);
            for (const Arg &a : args)
                a.push(L);
            // Text left from an earlier command must not show up as this one's message.
            set_error_string("");
            r.code = vm_protected_call(L, int(args.size()), -1, 0);
            if (r.code) {
                r.message = get_error_string();
            } else {
                for (int i = base + 1; i <= vm_get_top(L); i++)
                    r.values.push_back(e.value_at(i));
            }
            vm_set_top(L, base);
        });
        // An error raised outside the inner call, such as while pushing arguments, replaces its
        // code.
        if (code) r.code = code;
        return r;
    }

    // One ContinueAsyncOperation on the oldest listed operation: its code (0 when it ran), with *done and,
    // when asked for, the results that follow the done flag.
    int step(bool *done, std::vector<qmh::Value> *results = nullptr) {
        qmVmState *L = e.state();
        *done = false;
        return qmh::protect_code(L, [&] {
            const int base = vm_get_top(L);
            const int n = continue_async_op(L, async_op_list);
            // From 1000 on the result is an error code, and *done stays false.
            if (n >= 1000) return n;
            *done = vm_to_boolean(L, base + 1);
            if (results)
                for (int i = base + 2; i <= vm_get_top(L); i++)
                    results->push_back(e.value_at(i));
            vm_set_top(L, base);
            return 0;
        });
    }
    // Steps until done (0) or the first error (its code).
    int run_steps() {
        // The limit is 200000 pauses of 100 microseconds, about 20 seconds.
        for (int i = 0; i < 200000 && async_op_list; i++) {
            bool done = false;
            if (const int code = step(&done)) return code;
            if (done) return 0;
            usleep(100);
        }
        // Reached when no operation is listed or the limit runs out, so -1 is neither success nor
        // an engine error.
        return -1;
    }

    qmh::Engine e;
};

} // namespace nettest
