// The main function of every test program. A program runs many cases in one process (tests/cases.py
// runs each program in batches), so each case must find the process as a process of its own would: the
// working directory and the environment a case changes are put back when it ends, and what a suite's
// set-up changed is put back when the suite ends. Other state a case leaves behind (globals of the code
// under test) is the case's own to clean up in its tear-down.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

extern char **environ;

namespace {

struct ProcessState {
    std::string cwd;
    std::map<std::string, std::string> env;

    static ProcessState now() {
        ProcessState s;
        if (char *dir = getcwd(nullptr, 0)) {
            s.cwd = dir;
            free(dir);
        }
        for (char **e = environ; *e; e++) {
            const char *eq = std::strchr(*e, '=');
            if (eq) s.env.emplace(std::string(*e, size_t(eq - *e)), std::string(eq + 1));
        }
        return s;
    }

    // Changes only what differs, so that a case that touched nothing costs a comparison.
    void restore() const {
        const ProcessState current = now();
        if (!cwd.empty() && current.cwd != cwd && chdir(cwd.c_str()) != 0)
            fprintf(stderr, "cannot return to the working directory %s\n", cwd.c_str());
        for (const auto &[name, value] : current.env)
            if (!env.count(name)) unsetenv(name.c_str());
        for (const auto &[name, value] : env) {
            auto it = current.env.find(name);
            if (it == current.env.end() || it->second != value) setenv(name.c_str(), value.c_str(), 1);
        }
    }
};

bool is_graphics_library(const char *path) {
    const std::string name = path ? path : "";
    return name.find("/dri/") != std::string::npos || name.find("/libGL") != std::string::npos ||
           name.find("/libEGL") != std::string::npos || name.find("/libglapi") != std::string::npos ||
           name.find("/libgallium") != std::string::npos;
}

} // namespace

// The OpenGL libraries and drivers that SDL loads for a renderer and unloads at its end keep blocks
// that only their own data points to: unloaded, these would show as leaks once a process had opened
// and closed several renderers. So the test programs keep them loaded, as a process that ends with its
// one renderer does; every other library closes as it would.
extern "C" int dlclose(void *handle) {
    static auto real = reinterpret_cast<int (*)(void *)>(dlsym(RTLD_NEXT, "dlclose"));
    link_map *map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && is_graphics_library(map->l_name)) return 0;
    return real(handle);
}

namespace {

class RestoreProcessState : public testing::EmptyTestEventListener {
  public:
    RestoreProcessState() : program_(ProcessState::now()) {}
    // taken after the suite's set-up, which its cases share
    void OnTestStart(const testing::TestInfo &) override { before_case_ = ProcessState::now(); }
    void OnTestEnd(const testing::TestInfo &) override { before_case_.restore(); }
    void OnTestSuiteEnd(const testing::TestSuite &) override { program_.restore(); }

  private:
    ProcessState program_, before_case_;
};

} // namespace

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new RestoreProcessState);
    return RUN_ALL_TESTS();
}
