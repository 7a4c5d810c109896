// The filter block's names, argument lists and defaults, and the reader of the "filters" option key:
// a list of tables {name = ..., disable = ..., priority = ..., args = {...}}.
#include "draw/layer_filters.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "runtime/command.h"

namespace {

// Argument kinds: an integer (truncated), a float, or a level (0..255 or "N%" of 255).
enum ArgKind : char { A_INT = 'i', A_FLOAT = 'f', A_LEVEL = 'l' };

// One row of the table that drives both the defaults and the argument reader. The kinds string
// sets how many arguments a filter has. Integers and levels together, and floats on their own,
// must number at most four, because the slot's args and fargs arrays hold four each.
struct FilterSpec {
    const char *name;
    const char *kinds;  // one letter per argument, in the order the script gives them
    double defaults[5]; // in the same order
};

// The row number is the slot id, so the rows must stay in qmFilterId order; a row out of place
// would give a filter another one's name and arguments.
constexpr FilterSpec SPECS[FILTER_COUNT] = {
    {"blur", "f", {5.0}},
    {"charcoal", "f", {2.0}},
    {"contrast", "ii", {1, 1}},
    {"edge", "f", {5.0}},
    {"emboss", "f", {5.0}},
    {"gamma", "fff", {1.0, 1.0, 1.0}},
    {"grayscale", "", {}},
    {"invert", "", {}},
    {"modulate", "fff", {100, 100, 100}},
    {"monochrome", "i", {1}},
    {"oilpaint", "f", {2.0}},
    {"pixelate", "i", {10}},
    {"sepiatone", "l", {204}},
    {"sharpen", "f", {5.0}},
    {"solarize", "l", {128}},
    {"swirl", "i", {180}},
    {"tint", "il", {0xFFFFFF, 128}},
    {"waterripple", "iiiff", {32, 1, 0, 0.5, 0.5}},
    {"xflip", "", {}},
    {"yflip", "", {}},
    {"quantize", "ii", {256, 1}},
};

// Both group queries below split the slots by this one test, so a filter added here leaves the
// pixel group and joins the geometric one.
bool is_geometric(int id) {
    return id == FILTER_PIXELATE || id == FILTER_SWIRL || id == FILTER_WATERRIPPLE || id == FILTER_XFLIP ||
           id == FILTER_YFLIP;
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool same_name(const char *a, const char *b) {
    for (; *a && *b; a++, b++)
        if (lower(*a) != lower(*b)) return false;
    // The loop stops at the end of the shorter text, so the names match only if both ended: "blur"
    // against "blurs" compares a zero byte with 's' and fails.
    return *a == *b;
}

// Pushes t[key]; returns its stack index, or 0 with nothing pushed when it is nil.
int push_field(qmVmState *L, int table, const char *key) {
    // The push moves relative indices by one, so callers in this file pass table as an absolute
    // index.
    push_raw_field(L, table, key);
    if (vm_type(L, -1) == QM_TNIL) {
        vm_set_top(L, -2);
        return 0;
    }
    return vm_get_top(L);
}

// Always returns 0, so parse_layer_filters can refuse and answer "not parsed" in one statement.
int refuse(int code, const char *text, int *error) {
    set_error_string(text);
    *error = code;
    return 0;
}

// Reads the "args" table of one element into the slot (after the defaults were put in).
void read_args(qmVmState *L, int table, int id, qmFilterSlot *slot) {
    const int v = push_field(L, table, "args");
    if (!v) return;
    if (vm_type(L, v) != QM_TTABLE) {
        set_error_number(table);
        set_error_string("args");
        vm_raise(L, ERR_TABEXPECTED);
    }
    // Integers and floats are counted apart: for waterripple, script arguments 0 to 2 go to
    // args[0..2], and 3 and 4 go to fargs[0] and fargs[1].
    int ni = 0, nf = 0;
    for (int i = 0; SPECS[id].kinds[i]; i++) {
        vm_direct_get_index(L, v, i);
        const int a = vm_get_top(L);
        // The first missing argument ends the reading, so it and the ones after it keep their
        // defaults.
        if (vm_type(L, a) == QM_TNIL) {
            vm_set_top(L, -2);
            break;
        }
        switch (SPECS[id].kinds[i]) {
        case A_FLOAT: slot->fargs[nf++] = float(arg_check_number_field(L, a, "args")); break;
        case A_LEVEL: slot->args[ni++] = read_level_at(L, table, a, "args"); break;
        default: slot->args[ni++] = arg_check_integer_field(L, a, "args"); break;
        }
        vm_set_top(L, -2);
    }
    vm_set_top(L, -2);
}

// One element of the list (a table at the stack index). 0 or an error code with its text set.
int read_element(qmVmState *L, int element, int list_index, qmFilterBlock *block) {
    // The early returns leave the name on the stack; parse_layer_filters cuts the stack back after
    // each element.
    const int name = push_field(L, element, "name");
    if (!name) {
        char index[16];
        std::snprintf(index, sizeof index, "%d", list_index);
        int error = 0;
        refuse(ERR_NOFILTERNAME, index, &error);
        return error;
    }
    if (vm_type(L, name) != QM_TSTRING) {
        int error = 0;
        refuse(ERR_STRTABLEARG, "name", &error);
        return error;
    }
    const int id = filter_find(vm_to_string(L, name));
    if (id < 0) {
        int error = 0;
        refuse(ERR_UNKNOWNFILTER, vm_to_string(L, name), &error);
        return error;
    }
    vm_set_top(L, -2);
    qmFilterSlot *slot = &block->slot[id];
    // A disabled element only clears the flag: its priority and args are not read, and the slot
    // keeps what it held. When a name occurs twice in the list, the later element wins.
    if (const int d = push_field(L, element, "disable")) {
        const int off = read_flag_at(L, d, "disable");
        vm_set_top(L, -2);
        if (off) {
            slot->enabled = 0;
            return 0;
        }
    }
    slot->enabled = 1;
    int priority = 0;
    if (const int p = push_field(L, element, "priority")) {
        priority = arg_check_integer_field(L, p, "priority");
        vm_set_top(L, -2);
    }
    // Only the low eight bits are kept, so 300 is stored as 44 and -1 as 255.
    slot->priority = uint8_t(unsigned(priority) & 0xFF);
    // Defaults go in first because read_args overwrites only the arguments the script gives.
    filter_set_defaults(slot, id);
    if (SPECS[id].kinds[0]) read_args(L, element, id, slot);
    return 0;
}

// "N" or "N%" with N a decimal number; false for anything else. Leading blanks and a sign are taken
// as strtod would, but without its dependence on the locale's decimal point.
bool read_level_text(const char *text, double *value, bool *percent) {
    // std::from_chars accepts neither leading blanks nor a plus sign, so both are skipped by hand.
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        text++;
    if (*text == '+') text++;
    const char *end = text + std::strlen(text);
    if (*text == '-' && text[1] == '-') return false;
    const auto r = std::from_chars(text, end, *value, std::chars_format::general);
    // from_chars also reads "inf" and "nan", which are refused here as levels.
    if (r.ec != std::errc() || !std::isfinite(*value)) return false;
    *percent = *r.ptr == '%';
    return true;
}

// The range tests come before the cast because converting a double that int cannot hold is
// undefined. The fraction is dropped, so 127.5 gives 127.
int clamp_level(double v) {
    if (!(v > 0)) return 0; // NaN too
    if (v >= 255) return 255;
    return int(v);
}

} // namespace

int read_level_at(qmVmState *L, int table, int value, const char *key) {
    const int type = vm_type(L, value);
    if (type == QM_TNUMBER) return clamp_level(vm_to_number(L, value));
    // The argument number and key are recorded before the type and format checks, so the errors
    // raised below can name them.
    set_error_number(table);
    set_error_string(key);
    if (type != QM_TSTRING) vm_raise(L, ERR_STRORNUM);
    double v = 0;
    bool percent = false;
    if (!read_level_text(vm_to_string(L, value), &v, &percent)) vm_raise(L, ERR_PERCENTFORMAT);
    if (percent) {
        // Percentages are refused outside 0 to 100, while plain numbers are clamped: "150%"
        // raises, but "300" gives 255. "50%" becomes 127.5 and ends as 127.
        if (v < 0 || v > 100) vm_raise(L, ERR_PERCENTFORMAT);
        v = v * 255 / 100;
    }
    return clamp_level(v);
}

int read_flag_at(qmVmState *L, int value, const char *key) {
    if (vm_type(L, value) == QM_TBOOLEAN) return vm_to_boolean(L, value);
    return arg_check_number_field(L, value, key) != 0;
}

const char *filter_name(int id) {
    return id >= 0 && id < FILTER_COUNT ? SPECS[id].name : nullptr;
}

// The name must not be null. The result serves directly as an index into the block's slots.
int filter_find(const char *name) {
    for (int i = 0; i < FILTER_COUNT; i++)
        if (same_name(name, SPECS[i].name)) return i;
    return -1;
}

void filter_set_defaults(qmFilterSlot *slot, int id) {
    // Both arrays are cleared first, so entries the filter does not use are zero. An id out of
    // range leaves the slot with all arguments zero.
    std::memset(slot->args, 0, sizeof slot->args);
    std::memset(slot->fargs, 0, sizeof slot->fargs);
    if (id < 0 || id >= FILTER_COUNT) return;
    int ni = 0, nf = 0;
    for (int i = 0; SPECS[id].kinds[i]; i++) {
        if (SPECS[id].kinds[i] == A_FLOAT)
            slot->fargs[nf++] = float(SPECS[id].defaults[i]);
        else
            slot->args[ni++] = int32_t(SPECS[id].defaults[i]);
    }
}

int filters_any_on(const qmFilterBlock *block) {
    for (const qmFilterSlot &s : block->slot)
        if (s.enabled) return 1;
    return 0;
}

int filters_any_pixel_on(const qmFilterBlock *block) {
    for (int i = 0; i < FILTER_COUNT; i++)
        if (block->slot[i].enabled && !is_geometric(i)) return 1;
    return 0;
}

int filters_any_geometric_on(const qmFilterBlock *block) {
    for (int i = 0; i < FILTER_COUNT; i++)
        if (block->slot[i].enabled && is_geometric(i)) return 1;
    return 0;
}

// *found is written only on success, so the caller must set it beforehand. Slots that the list
// does not name keep their contents.
int parse_layer_filters(qmVmState *L, int index, qmFilterBlock *block, int *found, int *error) {
    *error = 0;
    // A relative index would point elsewhere after the pushes below, so it is made absolute: with
    // five values on the stack, -1 becomes 5. Pseudo-indices stay as they are.
    if (index < 0 && index > VM_REGISTRY_INDEX) index = vm_get_top(L) + index + 1;
    const int top = vm_get_top(L);
    const int list = push_field(L, index, "filters");
    if (!list) return 0;
    if (vm_type(L, list) != QM_TTABLE) {
        vm_set_top(L, top);
        return refuse(ERR_TABEXPECTED2, "filters", error);
    }
    // The list is read from index 0 up to the first nil. An empty table therefore counts as parsed
    // and returns 1.
    for (int i = 0;; i++) {
        vm_direct_get_index(L, list, i);
        const int element = vm_get_top(L);
        if (vm_type(L, element) == QM_TNIL) break;
        if (vm_type(L, element) != QM_TTABLE) {
            vm_set_top(L, top);
            return refuse(ERR_TABEXPECTED2, "filters", error);
        }
        *error = read_element(L, element, i, block);
        // Cutting back to the list drops the element and whatever read_element left above it, so
        // the stack does not grow from one element to the next.
        vm_set_top(L, list);
        if (*error) {
            vm_set_top(L, top);
            return 0;
        }
    }
    vm_set_top(L, top);
    if (found) *found = 1;
    return 1;
}
