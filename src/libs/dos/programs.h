// The dos library's program runs and temporary files: the run records of asynchronous runs, which the
// event code reads when their notifications arrive, and the list of temporary files deleted at shutdown.
#pragma once
#include <cstdint>
#include <string>

#include "engine/state.h"
#include "os/qmos_programs.h"

// Run flags of a record.
enum : int { RUN_ASYNC = 1, RUN_FORCE = 2, RUN_RETURNCODE = 4, RUN_RAW = 8 };

struct qmRunRecord {
    qmRunRecord *next;
    qmos_RunState os; // program, arguments, directory; the runner; the exit code (os.exit_code)
    std::string verb;
    int user_data;     // registry reference, -1 none
    int run_flags;     // RUN_*
    int report_output; // 1: "RunOutput" is delivered
    int ignore_finished;
};

extern qmRunRecord *run_list;

// The worker of Execute and Run. 0 or an error code.
struct qmRunRequest {
    const char *command;
    const char *arguments; // null: split from the command
    const char *directory; // "" for none
    int async, reset_keys, raw, force, return_code;
    const char *ignore_handlers; // null for none
    const char *verb;
    int user_data;
};
int run_program(qmVmState *L, const qmRunRequest &request);

// Unlinks the record when listed, stops its runner, releases its user data and frees it.
void free_run_object(qmVmState *L, qmRunRecord *record);

// A new empty private temporary file registered for deletion at shutdown; with a linked ":::chunk" name
// it takes the embedded file's extension and is remembered under that name. 0 or 1000.
int make_temp_name(const char *linked_name, std::string *out);

// Lets the event code read and free run records (run_services of runtime/services.h); the opener calls it.
void programs_install_services();

// Stops every run and deletes every temporary file (part of dos_shutdown).
void programs_shutdown(qmVmState *L);

// The packed container's routines (start-up's pack_file and unpack_file), installed by start-up so that
// the dos library does not depend on it; CompressFile and DecompressFile give 1000 while they are null.
struct qmStream;
struct qmDosPackHooks {
    int (*pack)(const char *magic, const char *source, const char *target, qmStream *target_stream,
                int64_t *packed_size);
    int (*unpack)(const char *magic, const char *source, const char *target, qmStream *source_stream,
                  int64_t source_offset, int64_t *unpacked_size, int64_t *consumed, void *target_buffer,
                  int64_t target_size);
};
extern qmDosPackHooks dos_pack_hooks;
