// The system library's command table and opener, with the small commands that belong to no other part
// of the library: types and choices, constants by name, legacy switches, the line hook, pointer sums,
// the collector and the features this platform does not have.
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <vector>

#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "engine/vm.h"
#include "layers/layers.h"
#include "libs/system/console.h"
#include "libs/system/errorfuncs.h"
#include "libs/system/plugins_commands.h"
#include "libs/system/requesters.h"
#include "libs/system/system_parts.h"
#include "libs/system/timers.h"
#include "runtime/command.h"
#include "runtime/known_addresses.h"
#include "runtime/message_table.h"
#include "runtime/services.h"
#include "charset/encoding.h"

namespace {

// Type constants of GetType, by qmValueType.
constexpr int NO_TYPE = -1;
constexpr int type_constants[] = {
    0,       // nil: NIL
    NO_TYPE, // boolean: compiled scripts keep True and False as numbers
    9,       // light userdata: LIGHTUSERDATA
    2,       // number: NUMBER
    3,       // string: STRING
    4,       // table: TABLE
    5,       // function: FUNCTION
    8,       // userdata: USERDATA
    10,      // coroutine: THREAD
};

int cmd_get_type(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    const int t = vm_type(L, 1);
    vm_push_number(L, t >= 0 && t < int(std::size(type_constants)) ? type_constants[t] : NO_TYPE);
    return 1;
}

int cmd_iif(qmVmState *L) {
    check_args(L, 3, 3, 0, 0);
    int chosen;
    switch (vm_type(L, 1)) {
    case QM_TNUMBER: chosen = vm_to_number(L, 1) != 0 ? 2 : 3; break; // a NaN is not 0
    case QM_TSTRING: chosen = vm_string_length(L, 1) ? 2 : 3; break;
    case QM_TNIL: chosen = 3; break;
    default: return ERR_WRONGDTYPE;
    }
    vm_push_copy(L, chosen);
    return 1;
}

int cmd_is_nil(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    vm_push_number(L, vm_type(L, 1) == QM_TNIL);
    return 1;
}

int cmd_get_constant(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    const char *text = arg_check_string(L, 1, nullptr);
    const char *string = nullptr;
    double number = 0;
    if (const int code = parse_constant_ref(L, text, nullptr, &string, &number)) return code;
    if (string)
        vm_push_string(L, string);
    else
        vm_push_number(L, number);
    return 1;
}

int cmd_legacy_control(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    const char *name = arg_check_string(L, 1, nullptr);
    const int value = arg_check_integer(L, 2);
    if (text_compare_nocase(name, "linebasedshapes") == 0) {
        system_state.line_based_shapes = value;
    } else if (text_compare_nocase(name, "singlemusic") == 0) {
        system_state.single_music = value;
    } else {
        set_error_string(name);
        return ERR_UNKNOWNTAG;
    }
    return 0;
}

int cmd_disable_line_hook(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    set_line_hook_off(1);
    return 0;
}

int cmd_enable_line_hook(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    set_line_hook_off(0);
    return 0;
}

// The address moved by n bytes in unsigned arithmetic: scripts may point anywhere, and nothing is
// checked, as the command promises. A pointer moved from a block or a handle stays the block's or the
// handle's, so that memory made from it is bounded as memory made from the one it came from.
int move_pointer(qmVmState *L, int sign) {
    check_args(L, 2, 2, 0, 0);
    void *from = arg_check_userdata(L, 1);
    const uintptr_t address = reinterpret_cast<uintptr_t>(from);
    const uintptr_t delta = uintptr_t(intptr_t(arg_check_integer(L, 2)));
    void *to = reinterpret_cast<void *>(sign > 0 ? address + delta : address - delta);
    known_pointer_derived(from, to);
    vm_push_pointer(L, to);
    return 1;
}

int cmd_increase_pointer(qmVmState *L) {
    return move_pointer(L, 1);
}

int cmd_decrease_pointer(qmVmState *L) {
    return move_pointer(L, -1);
}

int cmd_gc_info(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    vm_push_number(L, vm_gc_count_kb(L));
    vm_push_number(L, vm_gc_threshold_kb(L));
    return 2;
}

int cmd_collect_garbage(qmVmState *L) {
    check_args(L, 0, 1, 0, 0);
    // a negative limit would read as a huge unsigned one and switch collection off
    const double limit = arg_opt_number(L, 1, 0);
    constexpr double MAX_KB = 4194304.0; // the collector's own ceiling
    vm_set_gc_threshold(L, limit > 0 ? unsigned(limit < MAX_KB ? limit : MAX_KB) : 0u);
    if (system_free_deferred_objects) system_free_deferred_objects(L);
    return 0;
}

// A text field of the table on the stack top, converted to ISO 8859-1 outside UTF-8 mode; false when
// the conversion cannot be allocated.
bool put_script_text(qmVmState *L, const char *key, const char *text) {
    if (text_utf8_mode) {
        table_put_string(L, key, text);
        return true;
    }
    std::unique_ptr<char, void (*)(void *)> latin(utf8_to_latin1(text, 0), std::free);
    if (!latin) return false;
    table_put_string(L, key, latin.get());
    return true;
}

// The user arguments as a table from index 0 of {arg, param}, their count, and whether a shell
// started the program.
int cmd_get_command_line(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    vm_new_table(L);
    int n = 0;
    const char *name, *value;
    while (user_argument_at && user_argument_at(n, &name, &value)) {
        vm_new_table(L);
        if (!put_script_text(L, "arg", name) || !put_script_text(L, "param", value ? value : "")) {
            vm_set_top(L, -3); // the partial table is dropped
            return ERR_MEM;
        }
        vm_direct_set_index(L, -2, n++);
    }
    vm_push_number(L, n);
    vm_push_number(L, started_from_shell ? started_from_shell() : 1);
    return 3;
}

// Commands of other platforms: they fail at once, whatever their arguments.
int cmd_unsupported(qmVmState *) {
    return ERR_UNSUPPORTEDFEAT;
}

} // namespace

const qmCommandEntry system_core_commands[] = {
    {"End", cmd_end},
    {"GetErrorName", cmd_get_error_name},
    {"DebugStr", cmd_debug_print},
    {"DebugVal", cmd_debug_print},
    {"DebugPrint", cmd_debug_print},
    {"ExitOnError", cmd_exit_on_error},
    {"GetLastError", cmd_get_last_error},
    {"GetCommandLine", cmd_get_command_line},
    {"DebugOutput", cmd_debug_output},
    {"GetType", cmd_get_type},
    {"IIf", cmd_iif},
    {"GCInfo", cmd_gc_info},
    {"CollectGarbage", cmd_collect_garbage},
    {"Error", cmd_error},
    {"GetConstant", cmd_get_constant},
    {"DebugPrompt", cmd_debug_prompt},
    {"Assert", cmd_assert},
    {"RaiseOnError", cmd_raise_on_error},
    {"IsNil", cmd_is_nil},
    {"LegacyControl", cmd_legacy_control},
    {"DisableLineHook", cmd_disable_line_hook},
    {"EnableLineHook", cmd_enable_line_hook},
    {"IncreasePointer", cmd_increase_pointer},
    {"DecreasePointer", cmd_decrease_pointer},
    {"DebugPrintNR", cmd_debug_print_nr},
    {"ConsolePrint", cmd_console_print},
    {"ConsolePrintNR", cmd_console_print_nr},
    {"ConsolePrompt", cmd_console_prompt},
    {"OpenAmigaGuide", cmd_unsupported},
    {"CloseAmigaGuide", cmd_unsupported},
    {"ShowRinghioMessage", cmd_unsupported},
    {"GetApplicationList", cmd_unsupported},
    {"SendApplicationMessage", cmd_unsupported},
    {"ReadRegistryKey", cmd_unsupported},
    {"WriteRegistryKey", cmd_unsupported},
    {"CreateShortcut", cmd_unsupported},
    {"GetShortcutPath", cmd_unsupported},
    {"ShowToast", cmd_unsupported},
    {"PerformSelector", cmd_unsupported},
    {"ImageRequest", cmd_unsupported},
    {"PermissionRequest", cmd_unsupported},
    {"Vibrate", cmd_unsupported},
    {"CallJavaMethod", cmd_unsupported},
    {nullptr, nullptr},
};

// The library's parts keep their commands in tables of their own; the library is one table, joined
// once, in the order of the parts.
const qmCommandEntry *system_command_table() {
    static const std::vector<qmCommandEntry> table = [] {
        std::vector<qmCommandEntry> all;
        for (const qmCommandEntry *part : {system_core_commands, system_time_commands, system_table_commands,
                                           system_prefs_commands, system_plugin_commands,
                                           system_requester_commands, system_clipboard_commands,
                                           system_info_commands})
            for (const qmCommandEntry *c = part; c->name; c++)
                all.push_back(*c);
        all.push_back({nullptr, nullptr});
        return all;
    }();
    return table.data();
}

int open_system_library(qmVmState *L) {
    system_state.single_music = 1;
    vm_push_copy(L, VM_GLOBALS_INDEX); // commands become globals
    register_library(L, nullptr, system_command_table(), 0);
    vm_set_top(L, -2);
    register_constants(L, system_constants, 0);
    register_constants(L, error_constants, 0);
    system_errors_open();
    // CollectGarbage frees the objects of every kind that layers held on to; object data reaches layers
    system_free_deferred_objects = [](qmVmState *S) {
        objects_purge_freed(S, PURGE_BRUSHES | PURGE_ANIMS | PURGE_TEXTOBJECTS | PURGE_BGPICS | PURGE_VIDEOS);
    };
    layer_object_data_list = layer_data_of_current_display;
    // the stamp that TIMESTAMP_START counts from; the event library takes this over when it exists
    record_timestamp_start();
    if (const int rc = register_timer_list()) return rc;
    return record_library(system_command_table(), "system");
}

int system_shutdown(qmVmState *L) {
    free_all_timers(L);
    system_errors_close(L);
    system_requesters_reset();
    return 0;
}
