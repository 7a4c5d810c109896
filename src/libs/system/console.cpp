// The console commands of the system library: values printed as the global tostring converts them,
// and lines read from the standard input with the prompt written first. The debug variants do nothing
// under the NODEBUG option.
#include "libs/system/console.h"

#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "charset/encoding.h"
#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errcodes.h"
#include "engine/vm.h"
#include "runtime/command.h"
#include "runtime/services.h"

std::FILE *console_input = nullptr;

namespace {

struct FreeDeleter {
    void operator()(char *p) const { std::free(p); }
};
using Block = std::unique_ptr<char, FreeDeleter>;

void append_pointer(std::string &out, const char *kind, const void *p) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s: %p", kind, p);
    out += buf;
}

// The text of the value at idx as the string library's ToString gives it, without its metamethod.
void append_plain_text(qmVmState *L, int idx, std::string &out) {
    switch (vm_type(L, idx)) {
    case QM_TNIL: out += "Nil"; break;
    case QM_TBOOLEAN: out += vm_to_boolean(L, idx) ? "true" : "false"; break;
    case QM_TNUMBER: {
        char buf[VM_NUMBUF];
        out.append(buf, size_t(vm_number_to_text(vm_to_number(L, idx), buf)));
        break;
    }
    case QM_TSTRING: out.append(vm_to_string(L, idx), vm_string_length(L, idx)); break;
    case QM_TTABLE: append_pointer(out, "Table", vm_to_pointer(L, idx)); break;
    case QM_TFUNCTION: append_pointer(out, "Function", vm_to_pointer(L, idx)); break;
    case QM_TTHREAD: append_pointer(out, "Thread", vm_to_pointer(L, idx)); break;
    default: append_pointer(out, "UserData", vm_to_pointer(L, idx)); break;
    }
}

// Calls the function below the value on the stack top for one result and appends that result's text.
int append_call_result(qmVmState *L, std::string &out) {
    const int code = vm_call(L, 1, 1);
    if (code != 0) return code;
    append_plain_text(L, -1, out);
    vm_set_top(L, -2);
    return 0;
}

// The text of argument i: through the global tostring when there is one (at index tostring), else the
// value's "__tostring" metamethod or its plain text.
int append_value_text(qmVmState *L, int i, int tostring, std::string &out) {
    if (tostring) {
        vm_push_copy(L, tostring);
        vm_push_copy(L, i);
        return append_call_result(L, out);
    }
    if (meta_get_field(L, i, "__tostring")) {
        vm_push_copy(L, i);
        return append_call_result(L, out);
    }
    append_plain_text(L, i, out);
    return 0;
}

int print_debug(qmVmState *L, int line_break) {
    check_args(L, 1, 0, 0, 0);
    return vm_nodebug ? 0 : print_values(L, line_break);
}

int print_always(qmVmState *L, int line_break) {
    check_args(L, 1, 0, 0, 0);
    return print_values(L, line_break);
}

} // namespace

int join_values_text(qmVmState *L, std::string &out) {
    const int n = vm_get_top(L);
    vm_check_stack(L, 4);
    vm_push_string(L, "tostring");
    vm_get_field(L, VM_GLOBALS_INDEX);
    const int tostring = vm_type(L, -1) == QM_TFUNCTION ? n + 1 : 0;
    for (int i = 1; i <= n; i++) {
        if (const int code = append_value_text(L, i, tostring, out)) {
            vm_set_top(L, n);
            return code;
        }
        if (i < n) out += ' ';
    }
    vm_set_top(L, n);
    return 0;
}

int print_values(qmVmState *L, int line_break) {
    const int n = vm_get_top(L);
    try {
        std::string text;
        if (const int code = join_values_text(L, text)) return code;
        if (line_break) text += '\n';
        // the text goes in as an argument, never as the format, so a "%" in it prints once
        console_printf("%s", text.c_str());
        if (!line_break) std::fflush(stdout);
    } catch (const std::bad_alloc &) {
        return ERR_MEM;
    }
    vm_set_top(L, n);
    return 0;
}

int console_read_line(qmVmState *L) {
    const char *prompt = arg_check_string(L, 1, nullptr);
    Block line(static_cast<char *>(std::malloc(CONSOLE_LINE_MAX + 2)));
    if (!line) return ERR_MEM;
    if (*prompt) {
        console_printf("%s", prompt);
        std::fflush(stdout); // the prompt must show before the program waits
    }
    std::FILE *in = console_input ? console_input : stdin;
    char *buf = line.get();
    size_t len = 0;
    while (len < CONSOLE_LINE_MAX) {
        const int c = std::getc(in);
        if (c == EOF) break;
        buf[len++] = char(c);
        if (c == '\n') break;
    }
    buf[len] = 0;
    if (!text_utf8_mode && len > 0) {
        Block latin1(static_cast<char *>(std::malloc(len + 1)));
        if (!latin1) return ERR_TEXTCONVERT;
        len = utf8_to_latin1_into(buf, latin1.get(), len);
        line = std::move(latin1);
        buf = line.get();
    }
    while (len > 0 && (buf[len - 1] == '\n' || buf[len - 1] == '\r'))
        len--;
    vm_push_bytes(L, buf, len);
    return 1;
}

// --- commands ---

int cmd_debug_print(qmVmState *L) {
    return print_debug(L, 1);
}

int cmd_debug_print_nr(qmVmState *L) {
    return print_debug(L, 0);
}

int cmd_console_print(qmVmState *L) {
    return print_always(L, 1);
}

int cmd_console_print_nr(qmVmState *L) {
    return print_always(L, 0);
}

int cmd_debug_prompt(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    if (vm_nodebug) {
        vm_push_string(L, "");
        return 1;
    }
    return console_read_line(L);
}

int cmd_console_prompt(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    return console_read_line(L);
}

int cmd_debug_output(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    vm_debug_output = arg_check_integer(L, 1) != 0;
    return 0;
}
