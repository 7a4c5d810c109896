// The fixture of the file operation tests: every callback table recorded with answers queued per
// action, commands called with option tables, and a small tree to work on.
#pragma once
#include <dirent.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "dos_fixture.h"
#include "engine/aux.h"
#include "engine/errcodes.h"
#include "libs/dos/async_ops.h"

namespace dos_test {
namespace {

// One callback table as the recorder saw it.
struct Call {
    int action = -1;
    std::map<std::string, std::string> text;
    std::map<std::string, double> number;
};
std::vector<Call> g_calls;
std::map<int, std::vector<double>> g_answers; // per action, consumed in order; default 2 (go on)
// An answer that first cancels the operation named by the global "op", then goes on (answer 2).
constexpr double kCancel = 99;

int recorder(qmVmState *L) {
    Call c;
    vm_push_nil(L);
    while (vm_next(L, 1)) {
        const std::string key = vm_to_string(L, -2);
        if (key == "action")
            c.action = int(vm_to_number(L, -1));
        else if (vm_type(L, -1) == QM_TSTRING)
            c.text[key] = vm_to_string(L, -1);
        else
            c.number[key] = vm_to_number(L, -1);
        vm_set_top(L, -2);
    }
    g_calls.push_back(c);
    double answer = 2;
    auto &queue = g_answers[c.action];
    if (!queue.empty()) {
        answer = queue.front();
        queue.erase(queue.begin());
    }
    if (answer == kCancel) {
        vm_push_string(L, "cancelasyncoperation");
        vm_get_field(L, VM_GLOBALS_INDEX);
        vm_push_string(L, "op");
        vm_get_field(L, VM_GLOBALS_INDEX);
        vm_call(L, 1, 0);
        answer = 2;
    }
    vm_push_number(L, answer);
    return 1;
}

// Takes the power to pass over access rights from the calling thread while it lives, so that a
// directory without rights cannot be opened even by root; works() tells whether that is so.
class NoAccessOverride {
  public:
    NoAccessOverride() {
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        if (syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        changed_ = syscall(SYS_capset, &header_, lowered) == 0;
    }
    ~NoAccessOverride() {
        if (changed_) syscall(SYS_capset, &header_, saved_);
    }
    static bool works(const std::string &closed_dir) {
        DIR *d = opendir(closed_dir.c_str());
        if (d) closedir(d);
        return d == nullptr;
    }

  private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool changed_ = false;
};

class FileOps : public DosTest {
  protected:
    void SetUp() override {
        DosTest::SetUp();
        g_calls.clear();
        g_answers.clear();
        e.add_command("recorder", recorder);
    }
    std::string q(const std::string &name) const { return "\"" + path(name) + "\""; }
    // ContinueAsyncOperation on the global "op" until it reports done (at most limit times): whether it did.
    bool continue_until_done(int limit = 100) {
        const std::string cont = "GLOBAL_GET r0, \"continueasyncoperation\"\nGLOBAL_GET r1, \"op\"\n"
                                 "CALL r0, 2, 2\nRETURN r0, 2, 0\n";
        for (int i = 0; i < limit; i++) {
            const Result r = run(cont);
            EXPECT_TRUE(r.ok()) << r;
            if (!r.ok()) return false;
            if (r.values.at(0) == B(true)) return true;
        }
        return false;
    }
    int continue_code() {
        return run("GLOBAL_GET r0, \"continueasyncoperation\"\nGLOBAL_GET r1, \"op\"\nCALL r0, 2, 2\n"
                   "RETURN r0, 2, 0\n")
            .code;
    }
    void mkdir_(const std::string &name) const {
        ASSERT_TRUE(::mkdir(path(name).c_str(), 0755) == 0 || errno == EEXIST);
    }
    bool there(const std::string &name) const {
        struct stat st;
        return lstat(path(name).c_str(), &st) == 0;
    }
    void tree() {
        mkdir_("src");
        mkdir_("src/sub");
        put("src/a.txt", "alpha");
        put("src/b.tmp", "beta");
        put("src/sub/c.txt", "gamma");
    }
};

} // namespace
} // namespace dos_test
