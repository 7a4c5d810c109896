// Errors at run time: the program-wide error context, the texts of codes with their one argument,
// codes that plug-ins register, the engine's handling of a code that a command returned, the mapping of
// engine lines to source files through the applet's include records, and the final error report.
#pragma once
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "engine/state.h"
#include "runtime/message_table.h"

constexpr int ERROR_FUNCTION_SIZE = 128; // at most 127 bytes of a function name and a NUL
constexpr int ERROR_CHUNK_SIZE = 1024;
constexpr int ERROR_TEXT_SIZE = 1024;   // a requester text: at most 1023 bytes and a NUL
constexpr int ERROR_REPORT_SIZE = 2048; // the message of the report at shutdown
constexpr int INCLUDE_NAME_SIZE = 1024;

// --- the error context, one for the whole program ---

// Where the error the context describes happened. The current line is the engine's (vm_error_line, set
// by every raise); the last error code, the error text and number, and the switches that steer errors
// (runtime_attrs) live with their owners and are reached through the functions below.
struct qmErrorContext {
    char function_name[ERROR_FUNCTION_SIZE]; // "----" when none is known
    char chunk_name[ERROR_CHUNK_SIZE];       // "?" at start
};
const qmErrorContext &error_context();

// The engine line of the error, -1 when unknown. Declared objects set it while they are created.
int get_error_line();
void set_error_line(int line);
// The code GetLastError returns; the engine clears it before every other command.
int get_last_error_code();
void set_last_error_code(int code);

// Records the chunk, the function and, when still unknown, the line of the innermost levels that name
// them; the first capture after a clear wins. The engine's raise calls it.
void capture_error_context(qmVmState *L);
// Function name "----", line -1.
void clear_error_context();

// The engine's handling of a code that a command returned (every nonzero code but ERR_YIELD): the code
// becomes the last error code; with ExitOnError off the script goes on, else the context is captured,
// the script is ended (outside callbacks) and the code thrown. Returns only when the script goes on.
void raise_command_error(qmVmState *L, int code);

// --- messages ---

// The text of a message id: the catalog's translation when it has one, else the English text; null for
// an id that no message has.
const char *message_text(int id);
// Installed by the catalog code: the translation of a message, or the given English text.
extern const char *(*message_catalog_hook)(int id, const char *english);

// A new code for the text (copied): 1671 for the first registration, then counting up; 1000 when the
// record cannot be allocated, and nothing is registered then.
int register_error(const char *text);
void free_registered_errors();

// The message of a code with its "%s" or "%d" filled from the stored error text or number, cut to the
// buffer. Unknown codes give "Unknown error code!"; 0 gives "No error occurred!".
void get_error_text(int code, char *buffer, int size);
// The format with its first "%s" replaced by the text or, when it has none, its first "%d" by the
// number; every other "%" is copied as it stands. Formats come from scripts, plug-ins and catalogs, so
// they are never handed to printf. The result is cut to size - 1 bytes and a NUL.
void fill_message(const char *format, const char *text, int number, char *buffer, int size);

// --- source positions through include records ---

// One range of engine lines that came from one source file: engine lines first..last of the chunk are
// the file's lines file_offset + 1 onwards. The applet loader fills them; the applet record owns them.
struct qmIncludeRecord {
    qmIncludeRecord *next;
    int first_line;
    int last_line;
    int file_offset;
    char file_name[INCLUDE_NAME_SIZE];
    char chunk_name[INCLUDE_NAME_SIZE];
};
// The records that map engine lines; null for none. They are not copied and must outlive their use.
void set_include_records(const qmIncludeRecord *records);
const qmIncludeRecord *include_records();
// The first record of the chunk (compared exactly) whose range holds the line; null when none does.
const qmIncludeRecord *find_include_record(const qmIncludeRecord *records, const char *chunk, int line);

// The source line and file of the error context's line: -1 and "---" when no record holds it.
int get_current_line(qmVmState *L);
const char *get_current_file(qmVmState *L);

// --- the report ---

// The message of the code into the buffer; with error positions on, *file and *line are the source
// position, else null and 0.
void format_error_report(qmVmState *L, int code, char *buffer, int size, const char **file, int *line);
// The requester's text: the message alone when plain or without error positions, else the message with
// file, line and (when known) function, cut to ERROR_TEXT_SIZE - 1 bytes.
void format_requester_text(qmVmState *L, const char *message, int plain, char *buffer, int size);
// Shows the requester titled "QuillmerePlayer" with one button and the icon kind.
void show_error(qmVmState *L, const char *message, int plain, int icon);
// The printed report: a line break, then "file:line: message" or "Error: message"; with format set the
// "@_qmerror" forms instead. A null file means that none is known.
void format_printed_error(const char *message, const char *file, int line, int format, char *buffer,
                          int size);

enum : unsigned {
    REPORT_PRINT = 1,  // PRINTERROR or a debug device: print instead of the requester
    REPORT_FORMAT = 2, // FORMATERROR: the "@_qmerror" forms
};
// The report at shutdown of a final code: nothing for 0 and below and for ERR_USERABORT. The message is
// also copied into message_out when given.
void report_error(qmVmState *L, int code, unsigned flags, char *message_out, int out_size);

// Where the report goes. The platform installs the requester; without one the text goes to the
// standard error stream. Printed reports go to the console unless a test catches them.
extern void (*error_requester_hook)(qmVmState *L, const char *title, const char *text, int icon);
extern void (*error_print_hook)(const char *text);

// --- program-wide state ---

// Installs raise_command_error and capture_error_context as the engine's hooks.
void errors_init();
// Frees the registered errors, clears the context, the error text and number and the include records,
// and restores the engine's and the output hooks.
void errors_reset();
