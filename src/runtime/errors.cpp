// Errors at run time: the error context that the engine's raise captures, message texts with their one
// argument (filled without printf, since formats come from scripts, plug-ins and catalogs), registered
// codes, the mapping of engine lines through include records, and the requester and printed reports.
#include "runtime/errors.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "engine/debug.h"
#include "engine/vm.h"
#include "os/qmos.h"
#include "runtime/attributes.h"
#include "runtime/command.h"
#include "runtime/services.h"
#include "runtime/streams.h"

namespace {

constexpr const char *NO_FUNCTION = "----";
constexpr const char *NO_FILE = "---";
constexpr const char *REQUESTER_TITLE = "QuillmerePlayer";

struct RegisteredError {
    RegisteredError *next;
    const char *text; // points just past the record
};

qmErrorContext context = {"----", "?"};
RegisteredError *registered_head = nullptr;
RegisteredError *registered_tail = nullptr;
int registered_count = 0;
const qmIncludeRecord *includes = nullptr;

void (*saved_command_handler)(qmVmState *, int) = nullptr;
void (*saved_capture)(qmVmState *) = nullptr;
bool hooks_installed = false;

void requester_to_stderr(qmVmState *, const char *title, const char *text, int) {
    // the console's lines come first: where both streams share one pipe, stdout's buffer would
    // otherwise reach it after the report
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", title, text);
}

void print_to_console(const char *text) {
    console_printf("%s", text);
}

// Copies at most size - 1 bytes and a NUL; size 0 or less writes nothing.
void copy_cut(char *buffer, int size, const char *text) {
    if (!buffer || size <= 0) return;
    const size_t n = strnlen(text ? text : "", size_t(size) - 1);
    std::memcpy(buffer, text ? text : "", n);
    buffer[n] = 0;
}

// The file part of a path: "/" and "\" separate, ":" ends a volume name.
const char *path_tail(const char *path) {
    const char *tail = path;
    for (const char *p = path; *p; p++)
        if (*p == '/' || *p == '\\' || *p == ':') tail = p + 1;
    return tail;
}

// The codes whose "%s" names a file that is shown by its file part only.
bool shows_file_part(int code) {
    switch (code) {
    case ERR_LOADPICTURE:
    case ERR_READFILE:
    case ERR_OPENSOUND:
    case ERR_NOALPHA:
    case ERR_OPENANIM2:
    case ERR_OPENSOUND2:
    case ERR_LOADPICTURE2:
    case ERR_IMAGEERROR:
    case ERR_LOADVIDEO:
    case ERR_NOTRANSPARENCY:
    case ERR_LOADICON:
    case ERR_NOPALETTE: return true;
    default: return false;
    }
}

// The "%s" argument of a code's message: a virtual file name shows the embedded file's own name (the
// text between "*" and "?") by its file part; the file codes show the file part of the stored text.
const char *message_argument(int code, char *scratch, int size) {
    const char *text = get_error_string();
    if (std::strncmp(text, ":::chunk", 8) == 0)
        return std::strchr(text, '*') ? virtual_name_shown(text, scratch, size) : "unknown";
    return shows_file_part(code) ? path_tail(text) : text;
}

const RegisteredError *registered_error(int code) {
    int n = code - ERR_FIRST_REGISTERED;
    const RegisteredError *r = registered_head;
    while (r && n-- > 0)
        r = r->next;
    return r;
}

// The name of a command as its library registered it, for a name it was called by; null when no
// library has it.
const char *registered_command_name(const char *called) {
    for (const qmLibraryRecord *lib = library_records(); lib; lib = lib->next) {
        if (!lib->commands) continue;
        for (const qmCommandEntry *e = lib->commands; e->name; e++)
            if (strcasecmp(e->name, called) == 0) return e->name;
    }
    return nullptr;
}

bool function_known() {
    return std::strcmp(context.function_name, NO_FUNCTION) != 0;
}

} // namespace

void (*error_requester_hook)(qmVmState *L, const char *title, const char *text,
                             int icon) = requester_to_stderr;
void (*error_print_hook)(const char *text) = print_to_console;
const char *(*message_catalog_hook)(int id, const char *english) = nullptr;

// --- the error context ---

const qmErrorContext &error_context() {
    return context;
}

int get_error_line() {
    return vm_error_line;
}
void set_error_line(int line) {
    vm_error_line = line;
}
int get_last_error_code() {
    return vm_last_error;
}
void set_last_error_code(int code) {
    vm_last_error = code;
}

void clear_error_context() {
    copy_cut(context.function_name, ERROR_FUNCTION_SIZE, NO_FUNCTION);
    vm_error_line = -1;
}

void capture_error_context(qmVmState *L) {
    bool chunk_taken = false;
    qmDebugInfo ar{};
    for (int level = 0; vm_get_stack_level(L, level, &ar); level++, ar = qmDebugInfo{}) {
        // a slot that holds no function (yet) describes nothing
        if (!vm_get_info(L, "Sn", &ar) || !ar.what) continue;
        if (!chunk_taken) {
            const char *source = ar.source ? ar.source : "";
            if (!*source) {
                context.chunk_name[0] = 0;
                chunk_taken = true;
            } else if (*source != '=' && *source != '?') {
                copy_cut(context.chunk_name, ERROR_CHUNK_SIZE, source);
                chunk_taken = true;
            }
        }
        if (!function_known()) {
            const char *name = nullptr;
            const bool command = std::strcmp(ar.what, "C") == 0;
            if (ar.name) {
                if (command) {
                    name = registered_command_name(ar.name);
                    if (!name) name = ar.name;
                } else {
                    name = *ar.name ? ar.name : "anonymous";
                }
            } else if (std::strcmp(ar.what, "Quillmere") == 0) {
                // a script function called without a name; the main chunk names no function
                name = "<<unnamed>>";
            }
            if (name) copy_cut(context.function_name, ERROR_FUNCTION_SIZE, name);
        }
        // a command reports no line of its own: the line is the caller's
        if (level == 1 && vm_error_line == -1) {
            vm_get_info(L, "l", &ar);
            vm_error_line = ar.current_line;
        }
    }
}

void raise_command_error(qmVmState *L, int code) {
    vm_last_error = code;
    if (!runtime_attrs.exit_on_error) {
        if (runtime_attrs.callback_nesting == 0) clear_error_context();
        return;
    }
    capture_error_context(L);
    // outside callbacks the error ends the whole script; inside one it ends only the callback
    if (runtime_attrs.callback_nesting == 0) script_end_flag = true;
    vm_throw(L, code);
}

// --- messages ---

const char *message_text(int id) {
    const char *text = id >= 0 && id < MESSAGE_COUNT ? message_table[id] : nullptr;
    if (text && message_catalog_hook) return message_catalog_hook(id, text);
    return text;
}

int register_error(const char *text) {
    if (!text) text = "";
    const size_t len = std::strlen(text);
    if (len > size_t(0x7fffffff) - sizeof(RegisteredError) - 1) return ERR_MEM;
    auto *r = static_cast<RegisteredError *>(qmos_alloc(int(sizeof(RegisteredError) + len + 1), 0));
    if (!r) return ERR_MEM;
    char *copy = reinterpret_cast<char *>(r + 1);
    std::memcpy(copy, text, len + 1);
    r->next = nullptr;
    r->text = copy;
    if (registered_tail)
        registered_tail->next = r;
    else
        registered_head = r;
    registered_tail = r;
    return ERR_FIRST_REGISTERED + registered_count++;
}

void free_registered_errors() {
    while (registered_head) {
        RegisteredError *next = registered_head->next;
        qmos_free(registered_head);
        registered_head = next;
    }
    registered_tail = nullptr;
    registered_count = 0;
}

void fill_message(const char *format, const char *text, int number, char *buffer, int size) {
    if (!buffer || size <= 0) return;
    if (!format) format = "";
    if (!text) text = "";
    char digits[16];
    const char *at = std::strstr(format, "%s");
    const char *arg = text;
    if (!at) {
        at = std::strstr(format, "%d");
        std::snprintf(digits, sizeof digits, "%d", number);
        arg = digits;
    }
    size_t room = size_t(size) - 1;
    char *out = buffer;
    auto put = [&](const char *p, size_t n) {
        if (n > room) n = room;
        std::memcpy(out, p, n);
        out += n;
        room -= n;
    };
    if (at) {
        put(format, size_t(at - format));
        put(arg, std::strlen(arg));
        put(at + 2, std::strlen(at + 2));
    } else {
        put(format, std::strlen(format));
    }
    *out = 0;
}

void get_error_text(int code, char *buffer, int size) {
    if (!buffer || size <= 0) return;
    const char *format;
    if (code == ERR_NONE) {
        format = message_text(0);
    } else if (code == ERR_OPENFONT || code == ERR_ERRORCALLED) {
        format = get_error_string();
    } else if (code >= ERR_FIRST_BUILTIN && code <= ERR_LAST_BUILTIN) {
        const int id = error_message_ids[code - ERR_FIRST_BUILTIN];
        format = message_text(id >= 0 ? id : MSG_UNKNOWNCODE);
    } else if (const RegisteredError *r = code >= ERR_FIRST_REGISTERED ? registered_error(code) : nullptr) {
        format = r->text;
    } else {
        format = message_text(MSG_UNKNOWNCODE);
    }
    char scratch[ERRARG_TEXT_SIZE];
    const char *arg =
        format && std::strstr(format, "%s") ? message_argument(code, scratch, sizeof scratch) : "";
    fill_message(format, arg, get_error_number(), buffer, size);
}

// --- source positions ---

void set_include_records(const qmIncludeRecord *records) {
    includes = records;
}
const qmIncludeRecord *include_records() {
    return includes;
}

const qmIncludeRecord *find_include_record(const qmIncludeRecord *records, const char *chunk, int line) {
    for (const qmIncludeRecord *r = records; r; r = r->next)
        if (std::strcmp(r->chunk_name, chunk) == 0 && line >= r->first_line && line <= r->last_line) return r;
    return nullptr;
}

// The record of the error context: internal chunk names ("?...") compare as the empty name.
static const qmIncludeRecord *context_record() {
    const char *chunk = context.chunk_name[0] == '?' ? "" : context.chunk_name;
    return find_include_record(includes, chunk, vm_error_line);
}

int get_current_line(qmVmState *) {
    const qmIncludeRecord *r = context_record();
    if (!r) return -1;
    // the range and the offset come from the applet file: a result that is no line is unknown
    const int64_t line = int64_t(vm_error_line) - r->first_line + r->file_offset + 1;
    return line >= 0 && line <= INT32_MAX ? int(line) : -1;
}

const char *get_current_file(qmVmState *) {
    const qmIncludeRecord *r = context_record();
    return r ? r->file_name : NO_FILE;
}

// --- the report ---

void format_error_report(qmVmState *L, int code, char *buffer, int size, const char **file, int *line) {
    get_error_text(code, buffer, size);
    if (runtime_attrs.error_positions) {
        *file = get_current_file(L);
        *line = get_current_line(L);
    } else {
        *file = nullptr;
        *line = 0;
    }
}

void format_requester_text(qmVmState *L, const char *message, int plain, char *buffer, int size) {
    if (!buffer || size <= 0) return;
    if (size > ERROR_TEXT_SIZE) size = ERROR_TEXT_SIZE;
    if (!message) message = "";
    if (plain || !runtime_attrs.error_positions) {
        copy_cut(buffer, size, message);
        return;
    }
    const char *file = path_tail(get_current_file(L));
    const int line = get_current_line(L);
    auto word = [](int id) {
        const char *w = message_text(id);
        return w ? w : "";
    };
    // the catalog's words are arguments here, never the format
    // a long message is cut at the buffer's end: the report shows what fits
    int written;
    if (function_known())
        written =
            std::snprintf(buffer, size_t(size), "%s\n%s: %s (%s: %d - %s: %s)", message, word(MSG_FILE), file,
                          word(MSG_CURRENTLINE), line, word(MSG_INFUNCTION), context.function_name);
    else
        written = std::snprintf(buffer, size_t(size), "%s\n%s: %s (%s: %d)", message, word(MSG_FILE), file,
                                word(MSG_CURRENTLINE), line);
    if (written < 0) copy_cut(buffer, size, message);
}

void show_error(qmVmState *L, const char *message, int plain, int icon) {
    char text[ERROR_TEXT_SIZE];
    format_requester_text(L, message, plain, text, sizeof text);
    if (error_requester_hook) error_requester_hook(L, REQUESTER_TITLE, text, icon);
}

void format_printed_error(const char *message, const char *file, int line, int format, char *buffer,
                          int size) {
    if (!buffer || size <= 0) return;
    if (!message) message = "";
    if (format) {
        if (file)
            std::snprintf(buffer, size_t(size), "\n@_qmerror%d:%s*%s\n", line, file, message);
        else
            std::snprintf(buffer, size_t(size), "\n@_qmerror0:\"\"*%s\n", message);
    } else if (file) {
        std::snprintf(buffer, size_t(size), "\n%s:%d: %s\n", file, line, message);
    } else {
        const char *word = message_text(MSG_ERROR);
        std::snprintf(buffer, size_t(size), "\n%s: %s\n", word ? word : "", message);
    }
}

void report_error(qmVmState *L, int code, unsigned flags, char *message_out, int out_size) {
    if (code <= 0 || code == ERR_USERABORT) return;
    char message[ERROR_REPORT_SIZE];
    const char *file;
    int line;
    format_error_report(L, code, message, sizeof message, &file, &line);
    copy_cut(message_out, out_size, message);
    if (flags & REPORT_PRINT) {
        char printed[ERROR_REPORT_SIZE + INCLUDE_NAME_SIZE + 64];
        format_printed_error(message, file, line, flags & REPORT_FORMAT, printed, sizeof printed);
        if (error_print_hook) error_print_hook(printed);
    } else {
        show_error(L, message, 0, 2);
    }
}

// --- program-wide state ---

void errors_init() {
    if (hooks_installed) return;
    saved_command_handler = vm_command_error_handler;
    saved_capture = vm_capture_error_context;
    vm_command_error_handler = raise_command_error;
    vm_capture_error_context = capture_error_context;
    hooks_installed = true;
}

void errors_reset() {
    free_registered_errors();
    clear_error_context();
    copy_cut(context.chunk_name, ERROR_CHUNK_SIZE, "?");
    vm_last_error = 0;
    set_error_string("");
    set_error_number(0);
    includes = nullptr;
    error_requester_hook = requester_to_stderr;
    error_print_hook = print_to_console;
    message_catalog_hook = nullptr;
    if (hooks_installed) {
        vm_command_error_handler = saved_command_handler;
        vm_capture_error_context = saved_capture;
        hooks_installed = false;
    }
}
