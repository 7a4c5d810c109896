// Starting other programs: documents through the desktop's opener, direct starts with an argument list
// of our own splitter, shell commands that wait, and runner threads that watch an asynchronous child
// and report its output and its end through the notification queue.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

// Run flags: start directly (no shell); run the name even when it looks like a document; hand a shell
// command's child back in *pid for the caller to wait for (qmos_wait_program) instead of waiting here.
enum : int { QMOS_RUN_DIRECT = 1, QMOS_RUN_FORCE = 2, QMOS_RUN_CALLER_WAITS = 4 };

// The most entries of a direct start's argument list, the program and the closing null included.
constexpr int QMOS_MAX_ARGS = 128;

// What the OS layer keeps of an asynchronous run. The owner (the dos library) embeds or points to it;
// `owner` is what notifications 10 and 12 carry as their object.
struct qmos_RunState {
    std::string program;
    std::string arguments; // empty: none
    std::string directory; // empty: the current one
    int flags = 0;
    int want_output = 0;
    void *owner = nullptr;
    std::atomic<int> exit_code{0};
    std::atomic<bool> quit{false};
    std::atomic<bool> exited{false};
    std::thread runner;
};

// The block notification 12 carries (freed with qmos_free by whoever takes it): the owner, the text
// pointer and the bytes with a NUL.
struct qmos_RunOutput {
    void *owner;
    char *text;
    int length;
};

// Splits an argument text at blanks for a direct start: the list begins with the program; a word that
// begins with a double quote runs to the next one and loses the quotes; ">name" or "> name" names the
// file that takes standard output and standard error. 0, or 1055 (unclosed quote, no file after ">",
// more than 127 entries).
int qmos_split_arguments(const char *program, const char *text, std::vector<std::string> *argv,
                         std::string *redirect);

// Starts a program as the run flags say (see the source for the three ways). With a run state the start
// is direct, output goes to a non-blocking pipe handed back in *output_fd when wanted, and the child is
// left for the caller to reap; without one a direct start is reaped in the background and a shell
// command is waited for (unless QMOS_RUN_CALLER_WAITS hands it back). 0, 1000, 1055, 1433 or 1579;
// 1003 when a quit ended the wait for the command, which is left to run on (qmos_leave_program).
int qmos_run_program(const char *arguments, const char *program, const char *directory, int flags,
                     qmos_RunState *run, pid_t *pid, int *output_fd);
int qmos_run_command(const char *program, const char *arguments, const char *directory, int flags);

// Waits in qmos_wait_ready, through the child's process descriptor, for the child to end, ms
// milliseconds at most (-1: no limit): 1 once it has ended and is reaped (or is no child of ours), 0
// while it runs, QMOS_WAIT_QUIT at a quit.
int qmos_wait_program(pid_t pid, int ms);
// Stops waiting for a child: it runs on by itself and is reaped in the background when it ends.
void qmos_leave_program(pid_t pid);

// Starts the runner thread of the state: 0, or 1287 when the program cannot be started.
int qmos_run_async_program(qmos_RunState *run);
// Asks the runner to stop and joins it; the child, when still running, is left to finish and reaped.
void qmos_stop_run_thread(qmos_RunState *run);

// Opens a document with the desktop's default application (`xdg-open` with one argument, no shell).
// 0, or 1579 when the opener cannot be started.
int qmos_open_file_default(const char *name);

// The shell's quoting of one word: the text inside single quotes, each single quote written as '\''.
std::string qmos_shell_quote(const char *text);

// A new private temporary file "quillmere.XXXXXX" plus suffix in the temporary directory (O_EXCL,
// 0600); the suffix is kept only when it is "." and letters or digits. 1 with the path, else 0.
int qmos_temp_file_with_suffix(const char *suffix, std::string *path);
