// Execute, Run and GetTempFileName, with the run records of asynchronous runs and the temporary copies
// of programs linked into the applet.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <strings.h>

#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errcodes.h"
#include "libs/dos/dos_internal.h"
#include "libs/dos/programs.h"
#include "os/qmos.h"
#include "os/qmos_timer.h"
#include "runtime/command.h"
#include "runtime/errors.h"
#include "runtime/services.h"
#include "runtime/streams.h"

// Starts external programs for scripts and hands out temporary files. cmd_execute and cmd_run both
// go through run_command, which turns the script's arguments into a qmRunRequest; run_program then
// splits the command, swaps a linked program for a copy on disk and starts it. An asynchronous run
// gets a record on run_list only when a handler wants its end or its output. The functions set by
// programs_install_services find a record by searching that list, so a record already freed is
// simply not found. programs_shutdown empties both run_list and the list of temporary files.
qmRunRecord *run_list = nullptr;

namespace {

struct TempEntry {
    TempEntry *next;
    std::string path;
    std::string linked; // ":::chunk" name, empty for none
};
TempEntry *temp_list = nullptr;
// Points at temp_list itself while the list is empty, else at the last entry's next, so it has to
// be reset whenever the entries are deleted.
TempEntry **temp_tail = &temp_list; // where the next entry goes: a new name is added in constant time

// A name of the ignore list counts for a word when it is a case-insensitive prefix of it.
bool ignored(const char *list, const char *word) {
    if (!list) return false;
    const size_t wl = std::strlen(word);
    for (const char *p = list;;) {
        const char *bar = std::strchr(p, '|');
        const size_t n = bar ? size_t(bar - p) : std::strlen(p);
        // The name "run" therefore covers both "runfinished" and "runoutput", while "runfinished2"
        // covers neither, being longer than the word.
        if (n <= wl && strncasecmp(p, word, n) == 0) return true;
        if (!bar) return false;
        p = bar + 1;
    }
}

bool handler(qmVmState *L, const char *name) {
    return run_services.handler_installed && run_services.handler_installed(L, name);
}

// Copies a linked program to its temporary file once; later runs reuse it.
int linked_copy(qmVmState *L, const char *vname, std::string *path) {
    (void)L;
    // Plain temporary files carry an empty linked name and cannot match here, since vname starts
    // with ":::".
    for (TempEntry *e = temp_list; e; e = e->next)
        if (e->linked == vname) {
            *path = e->path;
            return 0;
        }
    if (make_temp_name(vname, path)) return ERR_MEM;
    qmStream *in = open_stream(vname, STREAM_READ | STREAM_ADAPTERS, nullptr);
    if (!in) {
        set_error_string(vname);
        return ERR_READFILE;
    }
    // There is no O_CREAT because make_temp_name has already made the file. O_NOFOLLOW refuses a
    // symbolic link put in its place, and O_CLOEXEC keeps the descriptor out of programs started
    // meanwhile.
    const int fd = open(path->c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        close_stream(in);
        set_error_string(path->c_str());
        return ERR_WRITEFILE;
    }
    int code = 0;
    char block[16384];
    for (;;) {
        const int64_t got = read_stream_raw(in, block, sizeof block);
        if (got < 0) {
            set_error_string(vname);
            code = ERR_READFILE;
            break;
        }
        if (got == 0) break;
        // A short write counts as a failure too, as the rest of the block would be missing from
        // the program.
        if (write(fd, block, size_t(got)) != got) {
            code = ERR_WRITE;
            break;
        }
    }
    close_stream(in);
    // The owner's execute bit is needed before the copy can be started.
    if (!code) fchmod(fd, 0700);
    // close can still report a failed write; an error found earlier takes precedence.
    if (close(fd) != 0 && !code) code = ERR_WRITE;
    // a copy that is not whole is never run: a later run copies again (the file goes at shutdown)
    if (code)
        for (TempEntry *e = temp_list; e; e = e->next)
            if (e->path == *path) e->linked.clear();
    return code;
}

// How often the platform gets its events while Execute waits.
constexpr int kProgramPumpMs = 20;

// Waits for the program Execute started, letting the platform handle its events meanwhile, so that a
// quit (a signal, the window's close) ends the wait; the program is then left to run on by itself, as
// Run's programs are at the end, since it may hold the user's own work. 0, or the stop's code.
int wait_for_program(qmVmState *L, pid_t pid) {
    for (;;) {
        const int ended = qmos_wait_program(pid, kProgramPumpMs);
        if (ended == 1) return 0;
        int code = 0;
        // On QMOS_WAIT_QUIT the pump is not called, so code stays 0 and the result is
        // ERR_USERABORT; a stop from the pump brings its own code if it set one.
        if (ended == QMOS_WAIT_QUIT || qmos_pump_events(L, 2, &code)) {
            qmos_leave_program(pid);
            return code ? code : ERR_USERABORT;
        }
    }
}

} // namespace

int make_temp_name(const char *linked_name, std::string *out) {
    const char *ext = nullptr;
    if (linked_name) {
        const char *embedded = file_part(linked_name);
        // An embedded "tool.tar.gz" gives ".gz"; a name without a dot leaves ext null.
        ext = std::strrchr(embedded, '.');
    }
    // The entry is allocated before the file is made, so a failure here leaves no file on disk
    // that shutdown would not know of.
    auto *e = new (std::nothrow) TempEntry{nullptr, {}, linked_name ? linked_name : ""};
    if (!e) return ERR_MEM;
    if (!qmos_temp_file_with_suffix(ext, &e->path)) {
        delete e;
        return ERR_MEM;
    }
    *temp_tail = e;
    temp_tail = &e->next;
    *out = e->path;
    return 0;
}

// Also takes a record that was never listed, as run_program passes after a failed start; the
// search then finds nothing and the rest goes on as usual.
void free_run_object(qmVmState *L, qmRunRecord *record) {
    for (qmRunRecord **p = &run_list; *p; p = &(*p)->next)
        if (*p == record) {
            *p = record->next;
            break;
        }
    // The runner works on record->os, which is part of the record, so it has to stop before the
    // delete.
    qmos_stop_run_thread(&record->os);
    if (record->user_data != -1) ref_release(L, VM_REGISTRY_INDEX, record->user_data);
    delete record;
}

namespace {

// Compares addresses only and never reads through the pointer given, so a pointer to a freed
// record may be passed in.
qmRunRecord *live_run(void *record) {
    for (qmRunRecord *r = run_list; r; r = r->next)
        if (r == record) return r;
    return nullptr;
}

// The program and argument pointers handed out belong to the record and end with it. Gives 0 and
// leaves out untouched when the record is no longer listed.
int run_info(void *record, qmRunInfo *out) {
    const qmRunRecord *r = live_run(record);
    if (!r) return 0;
    out->program = r->os.program.c_str();
    out->arguments = r->os.arguments.c_str();
    out->exit_code = r->os.exit_code.load();
    // Needs both the flag, which run_program sets only when "runfinished" is wanted, and a program
    // that has ended.
    out->exit_code_known = (r->run_flags & RUN_RETURNCODE) && r->os.exited.load();
    out->user_data = r->user_data;
    out->no_notice = r->ignore_finished;
    out->raw = (r->run_flags & RUN_RAW) != 0;
    return 1;
}

void free_live_run(qmVmState *L, void *record) {
    if (qmRunRecord *r = live_run(record)) free_run_object(L, r);
}

} // namespace

void programs_install_services() {
    run_services.run_info = run_info;
    run_services.free_run = free_live_run;
}

// Runs are stopped before the files go, since a run may have been started from one of the
// temporary copies.
void programs_shutdown(qmVmState *L) {
    while (run_list) free_run_object(L, run_list);
    while (TempEntry *e = temp_list) {
        // The head moves on before the entry is deleted, as its next pointer dies with it.
        temp_list = e->next;
        unlink(e->path.c_str());
        delete e;
    }
    // Without this the tail would point into a deleted entry, and the next make_temp_name would
    // write there.
    temp_tail = &temp_list;
}

// On success the user data reference is taken over: the record keeps it, or it is released here
// when there is no record. On an error it stays with the caller.
int run_program(qmVmState *L, const qmRunRequest &r) {
    const bool want_finished = !ignored(r.ignore_handlers, "runfinished") && handler(L, "runfinished");
    const bool want_output = !ignored(r.ignore_handlers, "runoutput") && handler(L, "runoutput");
    if (!r.command || !*r.command) return ERR_WRONGUSAGE;
    if (r.directory && *r.directory) {
        struct stat st;
        if (stat(r.directory, &st) != 0) {
            set_error_string(r.directory);
            return ERR_LOCK2;
        }
    }
    std::string program, arguments;
    if (r.arguments) {
        program = r.command;
        arguments = r.arguments;
    } else if (r.command[0] == '"') {
        // The command "/opt/my tool" -v, with its quotes, gives the program /opt/my tool and the
        // arguments -v, whose leading blank is removed below.
        const char *close = std::strchr(r.command + 1, '"');
        if (!close) return ERR_WRONGUSAGE;
        program.assign(r.command + 1, close);
        arguments = close + 1;
    } else {
        const char *blank = std::strchr(r.command, ' ');
        program.assign(r.command, blank ? blank : r.command + std::strlen(r.command));
        arguments = blank ? blank + 1 : "";
    }
    // Text of blanks alone becomes empty. Arguments passed separately keep their blanks.
    if (!r.arguments) arguments.erase(0, arguments.find_first_not_of(' ') == std::string::npos
                                               ? arguments.size()
                                               : arguments.find_first_not_of(' '));
    // Reached by a command of two quotes with nothing between them, or by one that starts with a
    // blank.
    if (program.empty()) return ERR_WRONGUSAGE;
    int as_font = 0;
    const char *redirected = command_redirect_linked_file(L, program.c_str(), 0, &as_font);
    // The system can only start a real file, so a program inside the applet is written out first;
    // for other redirections the name stays as it was.
    if (redirected && std::strncmp(redirected, ":::", 3) == 0) {
        std::string copy;
        const std::string vname = redirected;
        if (int rc = linked_copy(L, vname.c_str(), &copy)) return rc;
        program = copy;
    }
    int flags = (r.async ? RUN_ASYNC : 0) | (r.force ? RUN_FORCE : 0) | (r.raw ? RUN_RAW : 0);
    // The exit code travels with the finished notice, so without that handler the flag is left
    // out: a raw Run with return code has flags 1 + 8 + 4 = 13 with the handler, 9 without.
    if (r.return_code && want_finished) flags |= RUN_RETURNCODE;
    int code = 0;
    if (r.async && (want_finished || want_output)) {
        auto *rec = new (std::nothrow) qmRunRecord{};
        if (!rec) return ERR_MEM;
        rec->os.program = program;
        rec->os.arguments = arguments;
        rec->os.directory = r.directory ? r.directory : "";
        // RUN_* bits are masked with QMOS_RUN_* constants here and in the call below, so the two
        // sets must keep matching values.
        rec->os.flags = flags & (QMOS_RUN_DIRECT | QMOS_RUN_FORCE);
        rec->os.want_output = want_output;
        rec->os.owner = rec;
        rec->verb = r.verb ? r.verb : "";
        rec->user_data = r.user_data;
        rec->run_flags = flags;
        rec->report_output = want_output;
        rec->ignore_finished = !want_finished;
        code = qmos_run_async_program(&rec->os);
        if (code) {
            rec->user_data = -1; // the caller releases it on failure
            free_run_object(L, rec);
        } else {
            // Listed only once started, and at the end, so the list stays in the order of
            // starting.
            qmRunRecord **tail = &run_list;
            while (*tail) tail = &(*tail)->next;
            *tail = rec;
        }
    } else {
        pid_t waited = 0;
        code = qmos_run_program(arguments.empty() ? nullptr : arguments.c_str(), program.c_str(), r.directory,
                                (flags & (QMOS_RUN_DIRECT | QMOS_RUN_FORCE)) | QMOS_RUN_CALLER_WAITS, nullptr,
                                &waited, nullptr);
        // waited stays 0 unless qmos_run_program reports a process to wait for.
        if (!code && waited > 0) code = wait_for_program(L, waited);
        // No record keeps the user data on this path, so its reference ends here; after an error
        // run_command releases it.
        if (!code && r.user_data != -1) ref_release(L, VM_REGISTRY_INDEX, r.user_data);
    }
    // Done after a failed start as well, but not after the early returns above.
    if (r.reset_keys && run_services.display_reset_input_state) run_services.display_reset_input_state(L);
    return code;
}

namespace {

// The option table of Execute and Run at index 3.
struct RunOptions {
    int reset_keys = 1, raw = 0, force = 0, return_code = 0, user_data = -1;
    // one byte past the system's limit: a longer name, cut to it, still names no folder and is refused
    char directory[QMOS_PATH_SIZE + 1] = "", verb[256] = "", ignore[256] = "";
    bool has_ignore = false;
};

void read_options(qmVmState *L, int index, RunOptions *o, bool run) {
    opt_get_int(L, index, "resetkeys", &o->reset_keys, nullptr);
    opt_get_int(L, index, "forceexe", &o->force, nullptr);
    opt_get_string(L, index, "directory", o->directory, sizeof o->directory, nullptr);
    opt_get_string(L, index, "verb", o->verb, sizeof o->verb, nullptr);
    // Execute stops here, so its raw, return_code and user_data keep their defaults and it holds
    // no reference.
    if (!run) return;
    opt_get_int(L, index, "rawmode", &o->raw, nullptr);
    opt_get_int(L, index, "returncode", &o->return_code, nullptr);
    o->has_ignore = opt_get_string(L, index, "ignorehandlers", o->ignore, sizeof o->ignore, nullptr);
    opt_get_ref(L, index, "userdata", &o->user_data, nullptr);
}

int run_command(qmVmState *L, bool run) {
    check_args(L, 1, 3, 0, 0);
    const char *command = arg_check_string(L, 1, nullptr);
    RunOptions o;
    const char *arguments = nullptr;
    const int top = vm_get_top(L);
    if (top >= 2 && vm_type(L, 2) != QM_TSTRING) {
        // The type of argument 2 picks the form: anything but a string is the reset flag, with the
        // number 0 tested separately so that it counts as false.
        o.reset_keys = vm_to_boolean(L, 2) && !(vm_type(L, 2) == QM_TNUMBER && vm_to_number(L, 2) == 0);
        if (run && top >= 3) {
            vm_push_copy(L, 3);
            o.user_data = ref_create(L, VM_REGISTRY_INDEX);
        }
    } else {
        if (top >= 2) {
            arguments = arg_check_string(L, 2, nullptr);
            if (!*arguments) arguments = nullptr;
        }
        if (top >= 3) {
            arg_check_table(L, 3);
            read_options(L, 3, &o, run);
        }
    }
    // The request only borrows pointers into o and the script's strings, so o has to outlive
    // run_program. The values follow the field order of qmRunRequest, with run filling async.
    qmRunRequest r{command, arguments, o.directory, run, o.reset_keys, o.raw, o.force, o.return_code,
                   o.has_ignore ? o.ignore : nullptr, o.verb, o.user_data};
    // an empty argument text given means none; the command is then not split
    if (top >= 2 && vm_type(L, 2) == QM_TSTRING && !arguments) r.arguments = "";
    const int code = run_program(L, r);
    // Covers each error of run_program, including an ended wait, as it leaves the reference alone
    // when it fails.
    if (code && o.user_data != -1) ref_release(L, VM_REGISTRY_INDEX, o.user_data);
    return code ? code : 0;
}

} // namespace

int cmd_execute(qmVmState *L) {
    return run_command(L, false);
}

int cmd_run(qmVmState *L) {
    return run_command(L, true);
}

int cmd_get_temp_file_name(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    std::string path;
    // With no linked name the file gets no extension, and linked_copy will not pick it up for a
    // program.
    if (int rc = make_temp_name(nullptr, &path)) return rc;
    vm_push_string(L, path.c_str());
    return 1;
}
