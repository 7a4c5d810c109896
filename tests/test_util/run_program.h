// Running the built player (or a linked copy of it) from the end-to-end tests: in a directory of the
// test's, with a pinned locale, its standard output and error captured, its exit status kept, and a
// sanitizer report counting as a failure rather than as the program's own output.
#pragma once
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace test_util {

// The program under test: QM_PLAYER in the environment, else the build's definition, else the top of
// the build folder, one level above the test program.
inline std::string player_path() {
    if (const char *env = std::getenv("QM_PLAYER")) return env;
#ifdef QM_PLAYER_PATH
    return QM_PLAYER_PATH;
#else
    namespace fs = std::filesystem;
    return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "QuillmerePlayer").string();
#endif
}

inline std::string read_whole_file(const std::filesystem::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Outcome {
    int status = -1; // exit status; -1 when it did not exit normally
    std::string out, err;
};

inline std::ostream &operator<<(std::ostream &os, const Outcome &r) {
    return os << "status " << r.status << "\n--- stdout ---\n" << r.out << "\n--- stderr ---\n" << r.err;
}

// Starts program with the arguments in dir, standard input empty (or in_fd), standard output into out_fd
// and standard error into the file err (or onto err_fd, sharing its description). env entries "NAME=value"
// set a variable, "NAME" alone removes it; LC_ALL is C.UTF-8 unless env says otherwise. The program starts
// with the default actions of the signals a terminal and a pipe send (hang-up, interrupt, broken pipe,
// termination), whatever this process does with them. The process id, or -1 (and the test fails) when it
// cannot start.
inline pid_t start_program(const std::string &program, const std::vector<std::string> &args,
                           const std::filesystem::path &dir, const std::vector<std::string> &env, int out_fd,
                           const std::filesystem::path &err, int in_fd = -1, int err_fd = -1) {
    std::vector<std::string> vars;
    for (char **e = environ; *e; e++)
        vars.emplace_back(*e);
    auto drop = [&](const std::string &name) {
        std::erase_if(vars,
                      [&](const std::string &v) { return v.compare(0, name.size() + 1, name + "=") == 0; });
    };
    drop("LC_ALL");
    vars.emplace_back("LC_ALL=C.UTF-8");
    // a sanitizer report must fail the run, and must not be taken for the program's own output
    drop("ASAN_OPTIONS");
    vars.emplace_back("ASAN_OPTIONS=exitcode=99");
    // programs under test draw headless unless the test or the caller says otherwise
    auto has = [&](const std::string &name) {
        return std::any_of(vars.begin(), vars.end(), [&](const std::string &v) {
            return v.compare(0, name.size() + 1, name + "=") == 0;
        });
    };
    if (!has("SDL_VIDEODRIVER")) vars.emplace_back("SDL_VIDEODRIVER=offscreen");
    if (!has("SDL_RENDER_DRIVER")) vars.emplace_back("SDL_RENDER_DRIVER=software");
    for (const std::string &e : env) {
        const size_t eq = e.find('=');
        drop(e.substr(0, eq));
        if (eq != std::string::npos) vars.push_back(e);
    }
    std::vector<char *> envp, argv;
    for (std::string &v : vars)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    for (std::string &a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
    else
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    if (err_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
    else
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGHUP, SIGINT, SIGPIPE, SIGTERM})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid;
    const int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(rc);
        return -1;
    }
    return pid;
}

// Waits for the end of a program start_program started and gives its wait status. A program that has
// not ended after 60 seconds is killed and the test fails.
inline int wait_program(pid_t pid) {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "the program did not end";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status;
}

// Runs program as start_program does, its standard output and error captured, and waits for its end.
inline Outcome run_program(const std::string &program, const std::vector<std::string> &args,
                           const std::filesystem::path &dir, const std::vector<std::string> &env = {}) {
    const std::filesystem::path out = dir / ".stdout", err = dir / ".stderr";
    Outcome r;
    const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t pid = start_program(program, args, dir, env, out_fd, err);
    close(out_fd);
    if (pid < 0) return r;
    const int status = wait_program(pid);
    if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
    r.out = read_whole_file(out);
    r.err = read_whole_file(err);
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    return r;
}

} // namespace test_util
