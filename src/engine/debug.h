// Hooks and debug records: how the program runs code during script execution (the per-line hook of
// the event pump) and how error reports learn the current line, function name and source.
#pragma once
#include "state.h"

enum : int {
    VM_HOOK_CALL = 0,
    VM_HOOK_RETURN = 1,
    VM_HOOK_LINE = 2,
    VM_HOOK_COUNT = 3,
    VM_HOOK_TAILRETURN = 4
};
// VM_MASK_ATTENTION: a line hook that runs only when attention is asked for (vm_request_attention), before
// the next instruction, with that instruction's line. The event pump uses it, so that a script pays
// nothing for it while nothing is due. With VM_MASK_LINE the hook runs at every new line instead, exactly
// as a debugger expects.
enum : uint8_t {
    VM_MASK_CALL = 1,
    VM_MASK_RETURN = 2,
    VM_MASK_LINE = 4,
    VM_MASK_COUNT = 8,
    VM_MASK_ATTENTION = 16
};

constexpr int VM_SHORT_SOURCE = 60;

struct qmDebugInfo {
    int event;
    const char *name;      // or null
    const char *name_kind; // "global", "local", "method", "field" or ""
    const char *what;      // "C", "main", "Quillmere" or "tail"
    const char *source;
    int current_line;
    int nupvalues;
    int line_defined;
    char short_source[VM_SHORT_SOURCE];
    int frame_index;
};

int vm_set_hook(qmVmState *L, qmHookFunc hook, int mask, int count);
// Asks the running script to call its attention hook soon. Any thread, any time; program-wide: the first
// state to notice it takes it.
void vm_request_attention();
void vm_hook_call(qmVmState *L, int event, int line);
void vm_hook_startup(qmVmState *L);
int vm_get_stack_level(qmVmState *L, int level, qmDebugInfo *ar);
int vm_get_info(qmVmState *L, const char *what, qmDebugInfo *ar);
// Name and kind of the value in a register at an instruction index; null name when none.
const char *vm_variable_name(const qmPrototype *p, int pc, int reg, const char **kind);
void vm_short_source(char *out, const char *source, size_t size);
