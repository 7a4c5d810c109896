// The auxiliary library: what command libraries, the start-up and plug-ins share on top of the stack
// interface. Script-visible names (commands, constants, labels) are stored lower-cased so that scripts
// reach them in any case.
#include "aux.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <initializer_list>

#include "api.h"
#include "charset/encoding.h"
#include "errarg.h"
#include "lazy_names.h"
#include "vm.h"

namespace {

// A name lower-cased in a bounded copy, as scripts' names are stored.
struct LowerName {
    // Room for 127 bytes of the name and the closing zero; longer names are cut, so two names that
    // differ only after byte 127 count as the same one.
    char s[AUX_NAME_SIZE];
    explicit LowerName(const char *name) {
        // A null name becomes the empty text, and the bound of one less than the array keeps s[n]
        // inside it.
        const size_t n = name ? strnlen(name, AUX_NAME_SIZE - 1) : 0;
        if (n) std::memcpy(s, name, n);
        s[n] = 0;
        text_lower_inplace(s);
    }
};

// Records the argument index, and the field name when there is one, before raising: vm_raise does
// not come back, so nothing could be recorded after it.
[[noreturn]] void arg_error(qmVmState *L, int code, int i, const char *field) {
    set_error_number(i);
    if (field) set_error_string(field);
    vm_raise(L, code);
}

// Turns a stack-relative index into one that stays right while more values are pushed: with 5
// values on the stack, -1 becomes 5 + -1 + 1 = 5. VM_REGISTRY_INDEX and anything below it are no
// stack positions and pass unchanged.
int absolute_index(qmVmState *L, int idx) {
    return idx < 0 && idx > VM_REGISTRY_INDEX ? vm_get_top(L) + idx + 1 : idx;
}

// A negative type means that there is no value at the index at all; the arg_opt functions use
// their default only then.
bool is_absent(qmVmState *L, int i) {
    return vm_type(L, i) < 0;
}

// Pushes registry[name] when it is a table (optionally creating it) and returns true; else pushes
// nothing and returns false.
bool push_registry_table(qmVmState *L, const char *name, bool create) {
    vm_push_string_nogc(L, name);
    vm_direct_get(L, VM_REGISTRY_INDEX);
    if (vm_type(L, -1) == QM_TTABLE) return true;
    // Setting the top to -2 pops exactly one value, here whatever non-table the slot held. The
    // same idiom is used throughout.
    vm_set_top(L, -2);
    if (!create) return false;
    vm_new_table_nogc(L);
    // The stack is now table, name, copy of the table; the store takes the last two and leaves the
    // table on top for the caller.
    vm_push_string_nogc(L, name);
    vm_push_copy(L, -2);
    vm_direct_set(L, VM_REGISTRY_INDEX);
    return true;
}

// Pushes the weak-keyed table of recorded sizes, creating it in its registry slot on first use.
void push_sizes(qmVmState *L) {
    vm_direct_get_index(L, VM_REGISTRY_INDEX, AUX_SIZES_REF);
    if (vm_type(L, -1) == QM_TTABLE) return;
    vm_set_top(L, -2);
    vm_new_table_nogc(L);
    const int sizes = vm_get_top(L);
    vm_push_copy(L, sizes);
    vm_set_metatable(L, sizes); // its own metatable, so that its "__mode" applies to it
    // Weak keys let the collector drop an entry together with its table, so recording a size does
    // not keep the table alive.
    vm_push_string_nogc(L, "__mode");
    vm_push_string_nogc(L, "k");
    vm_direct_set(L, sizes);
    vm_push_copy(L, sizes);
    vm_direct_set_index(L, VM_REGISTRY_INDEX, AUX_SIZES_REF);
}

// The number on the stack top as an int, or `none` when it is no number; popped.
int pop_int(qmVmState *L, int none) {
    // The type is tested strictly, so a numeric string also gives `none`; a real number is
    // truncated by number_to_int32.
    const int r = vm_type(L, -1) == QM_TNUMBER ? number_to_int32(vm_to_number(L, -1)) : none;
    vm_set_top(L, -2);
    return r;
}

} // namespace

// --- registration ---

bool aux_defer_registration = false;

int register_library(qmVmState *L, const char *libname, const qmCommandEntry *entries, int nup) {
    // Plain commands into the globals table wait there until a script or a command looks them up:
    // most applets use a few dozen of the commands (lazy_names.h).
    if (aux_defer_registration && !libname && nup == 0 && vm_get_top(L) > 0) {
        // Without a library name and upvalues, the target table is the value on the stack top.
        // Only the globals table itself may defer; for any other table, or when the deferral is
        // declined, the commands are stored at once below.
        const qmValue *target = vm_index_value(L, -1);
        int any;
        if (target && target->type == QM_TTABLE && L->globals.type == QM_TTABLE &&
            val_table(target) == val_table(&L->globals) &&
            lazy_names_add_commands(L, val_table(target), entries, &any))
            return any;
    }
    if (libname) {
        vm_push_string(L, libname);
        vm_get_field(L, VM_GLOBALS_INDEX);
        if (vm_type(L, -1) == QM_TNIL) {
            vm_set_top(L, -2);
            vm_new_table(L);
            vm_push_string(L, libname);
            vm_push_copy(L, -2);
            vm_set_field(L, VM_GLOBALS_INDEX);
        }
        // Moves the library table below the upvalues, so that from here on both ways of naming the
        // target have the same stack layout: table, then nup upvalues.
        vm_insert(L, -(nup + 1));
    }
    int any = 0;
    vm_check_stack(L, nup + 2);
    for (; entries && entries->name; entries++) {
        if (!entries->func) continue;
        any = 1;
        const LowerName name(entries->name);
        vm_push_string(L, name.s);
        // The index stays the same for each copy because every push moves the stack by one. With
        // nup 2 the stack is u1 u2 name: -3 is u1, and once that is copied, -3 is u2.
        for (int i = 0; i < nup; i++)
            vm_push_copy(L, -(nup + 1));
        vm_push_command(L, entries->func, nup);
        // The closure has taken the copied upvalues, leaving table, nup upvalues, name, closure;
        // counted from the top, the table is at -(nup + 3).
        vm_set_field(L, -(nup + 3));
    }
    // Pops the shared upvalues only and leaves the target table on the stack. With nup 0 this
    // changes nothing, which matches the early return of the deferred path.
    vm_set_top(L, -nup - 1);
    return any;
}

void register_constants(qmVmState *L, const qmConstantEntry *entries, int user) {
    push_registry_table(L, user ? "userconstants" : "constants", true);
    // the built-in constants wait until they are looked up (lazy_names.h)
    if (aux_defer_registration && !user &&
        lazy_names_add_constants(L, val_table(vm_index_value(L, -1)), entries)) {
        // Pops the constants table, as the end of the direct path does, so the stack is balanced
        // either way.
        vm_set_top(L, -2);
        return;
    }
    for (; entries && entries->name; entries++) {
        const LowerName name(entries->name);
        vm_push_string_nogc(L, name.s);
        if (entries->str)
            vm_push_string_nogc(L, entries->str);
        else
            vm_push_number(L, entries->num);
        // Key and value lie above the table, which puts it at -3; the store consumes both, so the
        // index holds for every entry.
        vm_direct_set(L, -3);
    }
    vm_set_top(L, -2);
}

// The built-in table is searched before the user's, so a user constant cannot hide a built-in one
// of the same name. A table that does not exist yet is skipped.
int find_constant(qmVmState *L, const char *name, const char **text, double *num) {
    const LowerName key(name);
    for (const char *table : {"constants", "userconstants"}) {
        if (!push_registry_table(L, table, false)) continue;
        vm_push_string_nogc(L, key.s);
        vm_direct_get(L, -2);
        const int type = vm_type(L, -1);
        if (type == QM_TSTRING) {
            *text = vm_to_string(L, -1); // the table keeps the string alive
        } else if (type == QM_TNUMBER) {
            *text = nullptr;
            *num = vm_to_number(L, -1);
        }
        // Pops the value and the table together. The text pointer taken above lasts only as long
        // as the entry stays in its table.
        vm_set_top(L, -3);
        if (type != QM_TNIL) return 1;
    }
    return 0;
}

// Drops the whole table by storing nil in its registry slot. The next register_constants for the
// user creates a fresh one, and find_constant skips the missing table until then.
void reset_user_constants(qmVmState *L) {
    vm_push_string_nogc(L, "userconstants");
    vm_push_nil(L);
    vm_direct_set(L, VM_REGISTRY_INDEX);
}

// The order is shared with the flags in platform_constant_is_ours: an entry added or moved here
// needs the same change there.
const char *const platform_constant_names[AUX_PLATFORM_CONSTANTS] = {
    "QM_AMIGA", "QM_MACOS",    "QM_LINUX",   "QM_WINDOWS", "QM_ANDROID", "QM_IOS",     "QM_LITTLE_ENDIAN",
    "QM_64BIT", "QM_AMIGAOS4", "QM_MORPHOS", "QM_AROS",    "QM_WARPOS",  "QM_AMIGAOS3"};

// An index outside the list gives 0 instead of reading past the flags. Those set are 2, 6 and 7:
// QM_LINUX, QM_LITTLE_ENDIAN and QM_64BIT.
int platform_constant_is_ours(int index) {
    // this player runs on 64-bit little-endian Linux
    static const bool ours[AUX_PLATFORM_CONSTANTS] = {false, false, true,  false, false, false, true,
                                                      true,  false, false, false, false, false};
    return index >= 0 && index < AUX_PLATFORM_CONSTANTS && ours[index];
}

void remove_platform_constants(qmVmState *L) {
    for (const char *table : {"constants", "userconstants"}) {
        if (!push_registry_table(L, table, false)) return;
        for (int i = 0; i < AUX_PLATFORM_CONSTANTS; i++) {
            if (platform_constant_is_ours(i)) continue;
            const LowerName name(platform_constant_names[i]);
            vm_push_string_nogc(L, name.s);
            // Storing nil under the lower-cased name removes the constant; a name that was not
            // there does no harm.
            vm_push_nil(L);
            vm_direct_set(L, -3);
        }
        vm_set_top(L, -2);
    }
}

// --- argument checks ---

int number_to_int32(double d) {
    // The bound is -2^31 - 1, exclusive, because the cast truncates: -2147483648.5 still becomes
    // -2147483648, while -2147483649 would not fit an int.
    if (d < 0) return d > -2147483649.0 ? int(d) : INT_MIN;
    // Going through uint64_t keeps the cast defined up to 2^64, and the narrowing then takes the
    // low 32 bits: 4294967301 gives 5 and 4294967295 gives -1. NaN fails both comparisons and
    // reaches the last return.
    if (d < 18446744073709551616.0) return int(uint32_t(uint64_t(d)));
    return 0; // 2^64 and above, and NaN
}

// Compares after truncation, so 10.9 fits a range ending at 10 and -0.5 fits one starting at 0 (as
// 0). The tests against the 64-bit ends come first because the cast is undefined outside them. lo
// must not be above hi.
int number_fit(double d, int64_t lo, int64_t hi, int64_t *out) {
    int fit = NUMBER_FITS;
    int64_t v = 0;
    // -2^63 and 2^63 are exact doubles; between them the truncated value is an int64_t
    if (d != d)
        fit = NUMBER_NAN;
    else if (d >= 9223372036854775808.0)
        fit = NUMBER_ABOVE;
    else if (d < -9223372036854775808.0)
        fit = NUMBER_BELOW;
    else if ((v = int64_t(d)) > hi)
        fit = NUMBER_ABOVE;
    else if (v < lo)
        fit = NUMBER_BELOW;
    // NaN gives the value nearest to 0 in the range: for 1..10 that is 1.
    if (out)
        *out = fit == NUMBER_ABOVE   ? hi
               : fit == NUMBER_BELOW ? lo
               : fit == NUMBER_NAN   ? std::clamp<int64_t>(0, lo, hi)
                                     : v;
    return fit;
}

// The result lies between two ints, so the narrowing cast loses nothing.
int number_clamp(double d, int lo, int hi) {
    int64_t v;
    number_fit(d, lo, hi, &v);
    return int(v);
}

int64_t number_clamp64(double d, int64_t lo, int64_t hi) {
    int64_t v;
    number_fit(d, lo, hi, &v);
    return v;
}

// With the full 64-bit range as limits only the type's own ends clamp: 1e300 gives INT64_MAX.
int64_t number_to_int64(double d) {
    return number_clamp64(d, INT64_MIN, INT64_MAX);
}

int arg_check_table(qmVmState *L, int i) {
    const int type = vm_type(L, i);
    if (type != QM_TTABLE) arg_error(L, ERR_TABEXPECTED, i, nullptr);
    return type;
}

void arg_check_function(qmVmState *L, int i) {
    if (vm_type(L, i) != QM_TFUNCTION) arg_error(L, ERR_FUNCEXPECTED, i, nullptr);
}

qmVmState *arg_check_coroutine(qmVmState *L, int i) {
    if (vm_type(L, i) != QM_TTHREAD) arg_error(L, ERR_THREADEXPECTED, i, nullptr);
    return vm_to_thread(L, i);
}

// Compares the exact type without converting: a numeric string fails for QM_TNUMBER, though
// arg_check_number would take it. Since arg_error does not return, the cases need no break. Types
// without a case of their own raise the userdata error.
void arg_check_type(qmVmState *L, int i, int type) {
    if (vm_type(L, i) == type) return;
    switch (type) {
    case QM_TNUMBER: arg_error(L, ERR_NUMEXPECTED, i, nullptr);
    case QM_TSTRING: arg_error(L, ERR_STREXPECTED, i, nullptr);
    case QM_TTABLE: arg_error(L, ERR_TABEXPECTED, i, nullptr);
    case QM_TFUNCTION: arg_error(L, ERR_FUNCEXPECTED, i, nullptr);
    default: arg_error(L, ERR_UDEXPECTED, i, nullptr);
    }
}

void *arg_check_userdata(qmVmState *L, int i) {
    const int type = vm_type(L, i);
    if (type != QM_TLIGHTUSERDATA && type != QM_TUSERDATA) arg_error(L, ERR_UDEXPECTED, i, nullptr);
    return vm_to_userdata(L, i);
}

// Shared by the plain and the field checks, which differ only in the code and the recorded field
// name. The length is read after the conversion, so for a number it counts the digits of its text.
static const char *check_string(qmVmState *L, int i, size_t *len, int code, const char *field) {
    const char *s = vm_to_string(L, i);
    if (!s) arg_error(L, code, i, field);
    if (len) *len = vm_string_length(L, i);
    return s;
}

const char *arg_check_string(qmVmState *L, int i, size_t *len) {
    return check_string(L, i, len, ERR_STREXPECTED, nullptr);
}

// The default is handed back as the same pointer, not copied, and may be null, which then has
// length 0.
const char *arg_opt_string(qmVmState *L, int i, const char *def, size_t *len) {
    if (!is_absent(L, i)) return arg_check_string(L, i, len);
    if (len) *len = def ? std::strlen(def) : 0;
    return def;
}

const char *arg_check_string_field(qmVmState *L, int i, size_t *len, const char *field) {
    return check_string(L, i, len, ERR_STRTABLEARG, field);
}

const char *arg_callback_string(qmVmState *L, int i, size_t *len, int *code) {
    const char *s = vm_to_string(L, i);
    *code = s ? 0 : ERR_STRCALLBACK;
    if (len) *len = s ? vm_string_length(L, i) : 0;
    return s;
}

// vm_to_number gives 0 both for a real zero and for a value that is no number, so only a 0 needs
// the second look at the value.
static double check_number(qmVmState *L, int i, int code, const char *field) {
    const double d = vm_to_number(L, i);
    if (d == 0 && !vm_is_number(L, i)) arg_error(L, code, i, field);
    return d;
}

double arg_check_number(qmVmState *L, int i) {
    return check_number(L, i, ERR_NUMEXPECTED, nullptr);
}

double arg_opt_number(qmVmState *L, int i, double def) {
    return is_absent(L, i) ? def : arg_check_number(L, i);
}

int arg_check_integer(qmVmState *L, int i) {
    return number_to_int32(arg_check_number(L, i));
}

int arg_opt_integer(qmVmState *L, int i, int def) {
    return is_absent(L, i) ? def : arg_check_integer(L, i);
}

double arg_check_number_field(qmVmState *L, int i, const char *field) {
    return check_number(L, i, ERR_NUMTABLEARG, field);
}

int arg_check_integer_field(qmVmState *L, int i, const char *field) {
    return number_to_int32(arg_check_number_field(L, i, field));
}

// The same zero test as in check_number, but the outcome goes to *code so that the caller can deal
// with a bad answer itself.
double arg_callback_number(qmVmState *L, int i, int *code) {
    const double d = vm_to_number(L, i);
    *code = d == 0 && !vm_is_number(L, i) ? ERR_NUMCALLBACK : 0;
    return d;
}

// --- registry entries by name ---

static void push_registry_entry(qmVmState *L, const char *name) {
    vm_push_string_nogc(L, name);
    vm_get_field(L, VM_REGISTRY_INDEX);
}

void *reg_get_userdata(qmVmState *L, const char *name) {
    push_registry_entry(L, name);
    void *p = vm_to_userdata(L, -1);
    vm_set_top(L, -2);
    return p;
}

const char *reg_get_string(qmVmState *L, const char *name) {
    push_registry_entry(L, name);
    // only a stored string: a converted number would not be kept alive by the registry
    const char *s = vm_type(L, -1) == QM_TSTRING ? vm_to_string(L, -1) : nullptr;
    // The string outlives this pop because the registry still refers to it; the pointer must not
    // be used after the entry is replaced.
    vm_set_top(L, -2);
    return s;
}

// A missing entry reads as 0 and cannot be told from a stored zero.
double reg_get_number(qmVmState *L, const char *name) {
    push_registry_entry(L, name);
    const double n = vm_to_number(L, -1);
    vm_set_top(L, -2);
    return n;
}

void reg_set_pointer(qmVmState *L, const char *name, void *p) {
    vm_push_string_nogc(L, name);
    vm_push_pointer(L, p);
    vm_set_field(L, VM_REGISTRY_INDEX);
}

void reg_set_string(qmVmState *L, const char *name, const char *text) {
    vm_push_string_nogc(L, name);
    vm_push_string_nogc(L, text);
    vm_set_field(L, VM_REGISTRY_INDEX);
}

void reg_set_number(qmVmState *L, const char *name, double n) {
    vm_push_string_nogc(L, name);
    vm_push_number(L, n);
    vm_set_field(L, VM_REGISTRY_INDEX);
}

// --- metatables of userdata types ---

int metatable_new(qmVmState *L, const char *tname) {
    vm_push_string_nogc(L, tname);
    vm_direct_get(L, VM_REGISTRY_INDEX);
    // Anything but nil counts as registered already and stays on the stack as the result.
    if (vm_type(L, -1) != QM_TNIL) return 0;
    vm_set_top(L, -2);
    vm_new_table_nogc(L);
    vm_push_string_nogc(L, tname);
    vm_push_copy(L, -2);
    vm_direct_set(L, VM_REGISTRY_INDEX); // registry[tname] = metatable
    // The reverse entry, from the metatable to its name, is what userdata_test looks up to
    // identify a value.
    vm_push_copy(L, -1);
    vm_push_string_nogc(L, tname);
    vm_direct_set(L, VM_REGISTRY_INDEX); // registry[metatable] = tname
    return 1;
}

// Pushes one value in any case: nil when the type name was never registered.
void metatable_push(qmVmState *L, const char *tname) {
    vm_push_string_nogc(L, tname);
    vm_direct_get(L, VM_REGISTRY_INDEX);
}

// Identifies a userdata by its metatable's registered name: the lookup replaces the pushed
// metatable with registry[metatable], which is then compared with tname. A value without a
// metatable, or with another type's, gives null, and the stack is left as it was.
void *userdata_test(qmVmState *L, int idx, const char *tname) {
    idx = absolute_index(L, idx);
    if (!vm_get_metatable(L, idx)) return nullptr;
    vm_direct_get(L, VM_REGISTRY_INDEX);
    const bool match = vm_type(L, -1) == QM_TSTRING && std::strcmp(vm_to_string(L, -1), tname) == 0;
    vm_set_top(L, -2);
    return match ? vm_to_userdata(L, idx) : nullptr;
}

// Pushes the field and returns 1, or pushes nothing and returns 0, so callers pop only after a 1.
int meta_get_field(qmVmState *L, int idx, const char *field) {
    if (!vm_get_metatable(L, idx)) return 0;
    vm_push_string_nogc(L, field);
    vm_direct_get(L, -2);
    if (vm_type(L, -1) == QM_TNIL) {
        vm_set_top(L, -3);
        return 0;
    }
    // Takes the metatable out from under the field, leaving the field alone on top.
    vm_remove(L, -2);
    return 1;
}

// On 1 the single result of the call is left on the stack; on 0 nothing is. The index is made
// absolute first because the pushed field would shift a relative one. The call is unprotected, so
// an error in the metamethod passes on to the caller.
int meta_call(qmVmState *L, int idx, const char *field) {
    idx = absolute_index(L, idx);
    if (!meta_get_field(L, idx, field)) return 0;
    vm_push_copy(L, idx);
    vm_call(L, 1, 1);
    return 1;
}

// The comparison is case-sensitive and the list must end with a null pointer.
int string_list_index(const char *text, const char *const *list) {
    for (int i = 0; list[i]; i++)
        if (std::strcmp(list[i], text) == 0) return i;
    return -1;
}

// --- references and recorded table sizes ---

int ref_create(qmVmState *L, int t) {
    t = absolute_index(L, t);
    // Nil gets no slot: it is popped and stands for itself as AUX_NO_REF, which ref_release
    // ignores.
    if (vm_type(L, -1) == QM_TNIL) {
        vm_set_top(L, -2);
        return AUX_NO_REF;
    }
    // Freed slots form a chain: the head slot holds the newest freed reference, and each freed
    // slot holds the next one. After releasing 5 and then 7, slot 7 holds 5 and the head is 7, so
    // 7 is reused first and 5 becomes the head.
    vm_direct_get_index(L, t, AUX_FREELIST_REF);
    int ref = pop_int(L, 0);
    if (ref >= AUX_FIRST_REF) { // a head below that is no reference this code gave out
        vm_direct_get_index(L, t, ref);
        vm_direct_set_index(L, t, AUX_FREELIST_REF);
    } else {
        // No free slot, so the table grows by one. An empty table gives 0 + 1, raised to 3 to keep
        // off the two reserved slots; the next new reference is 4. Recording the size keeps later
        // calls from counting entries and stopping at a gap.
        ref = table_get_size(L, t) + 1;
        if (ref < AUX_FIRST_REF) ref = AUX_FIRST_REF;
        table_set_size(L, t, ref);
    }
    // The calls above leave the stack balanced, so the value to store is still on top; this pops
    // it.
    vm_direct_set_index(L, t, ref);
    return ref;
}

void ref_release(qmVmState *L, int t, int ref) {
    // the reserved slots never were references: releasing one would corrupt the free list
    if (ref < AUX_FIRST_REF) return;
    t = absolute_index(L, t);
    // The old head overwrites the released value, which the table then no longer keeps alive.
    // Release a reference once only: releasing 5 twice in a row would make slot 5 point to itself,
    // and 5 would be given out again and again.
    vm_direct_get_index(L, t, AUX_FREELIST_REF);
    vm_direct_set_index(L, t, ref);
    vm_push_number(L, ref);
    vm_direct_set_index(L, t, AUX_FREELIST_REF);
}

void table_set_size(qmVmState *L, int idx, int n) {
    idx = absolute_index(L, idx);
    push_sizes(L);
    vm_push_copy(L, idx);
    vm_push_number(L, n);
    vm_direct_set(L, -3);
    vm_set_top(L, -2);
}

int table_get_recorded_size(qmVmState *L, int idx) {
    idx = absolute_index(L, idx);
    push_sizes(L);
    vm_push_copy(L, idx);
    vm_direct_get(L, -2);
    // -1 marks a table without a recorded size, which tells it from a recorded 0.
    const int n = pop_int(L, -1);
    vm_set_top(L, -2);
    return n;
}

// A recorded size wins even when the entries say otherwise. Without one, entries are counted from
// 1 up to the first nil, so values at 1, 2 and 4 give 2; the time taken grows with the count, and
// the result is not recorded.
int table_get_size(qmVmState *L, int idx) {
    idx = absolute_index(L, idx);
    const int n = table_get_recorded_size(L, idx);
    if (n >= 0) return n;
    int count = 0;
    for (;;) {
        vm_direct_get_index(L, idx, count + 1);
        const bool end = vm_type(L, -1) == QM_TNIL;
        vm_set_top(L, -2);
        if (end) return count;
        count++;
    }
}

// --- string builder ---

namespace {

// Moves the buffer's content to a new piece on the stack; false when it was empty.
bool buffer_to_piece(qmStrBuf *b) {
    const size_t n = size_t(b->p - b->buffer);
    if (n == 0) return false;
    vm_check_stack(b->L, 1);
    vm_push_bytes(b->L, b->buffer, n);
    // The pushed string has its own copy of the bytes, so the buffer can be refilled at once.
    b->p = b->buffer;
    b->pieces++;
    return true;
}

// Joins the newest pieces while more than 9 would remain or while they outweigh the piece below:
// piece lengths then grow downwards, so the count stays logarithmic in the total length.
void merge_pieces(qmStrBuf *b) {
    if (b->pieces <= 1) return;
    qmVmState *L = b->L;
    int take = 1;
    size_t toplen = vm_string_length(L, -1);
    // pieces - take + 1 is the number that would remain after joining. With lengths 3000, 1024 and
    // 1500 from the bottom up, 1500 outweighs 1024 and they join to 2524, which does not outweigh
    // 3000; two pieces are left.
    do {
        const size_t len = vm_string_length(L, -(take + 1));
        if (b->pieces - take + 1 > 9 || toplen > len) {
            toplen += len;
            take++;
        } else {
            break;
        }
    } while (take < b->pieces);
    vm_concat(L, take);
    b->pieces -= take - 1;
}

} // namespace

// The builder finds its pieces by their distance from the stack top, so between calls the caller
// must leave the stack as the builder left it, apart from the one value pushed for
// strbuf_add_value.
void strbuf_init(qmVmState *L, qmStrBuf *b) {
    b->p = b->buffer;
    b->pieces = 0;
    b->L = L;
}

void strbuf_flush(qmStrBuf *b) {
    if (buffer_to_piece(b)) merge_pieces(b);
}

void strbuf_add_bytes(qmStrBuf *b, const char *s, size_t n) {
    while (n > 0) {
        // A full buffer is emptied only when more bytes come. Adding 2500 bytes to an empty
        // builder makes two pieces of 1024 and leaves 452 in the buffer.
        if (b->p == b->buffer + STRBUF_SIZE) strbuf_flush(b);
        size_t k = size_t(b->buffer + STRBUF_SIZE - b->p);
        if (k > n) k = n;
        std::memcpy(b->p, s, k);
        b->p += k;
        s += k;
        n -= k;
    }
}

void strbuf_add_string(qmStrBuf *b, const char *s) {
    strbuf_add_bytes(b, s, std::strlen(s));
}

// Takes the value on the stack top and appends its text; short text is copied into the buffer and
// the value popped, which saves a piece.
void strbuf_add_value(qmStrBuf *b) {
    qmVmState *L = b->L;
    const char *s = vm_to_string(L, -1);
    const size_t len = vm_string_length(L, -1);
    if (s && len <= size_t(b->buffer + STRBUF_SIZE - b->p)) {
        std::memcpy(b->p, s, len);
        b->p += len;
        vm_set_top(L, -2);
        return;
    }
    // too long for the buffer (or no text: the final join reports that): the value becomes a piece
    if (buffer_to_piece(b)) vm_insert(L, -2);
    // The value is already in place as the newest piece. Buffered text came before it, so its
    // piece has just been moved underneath to keep the order.
    b->pieces++;
    merge_pieces(b);
}

// Leaves the whole text as one string on the stack top, in place of the pieces.
void strbuf_finish(qmStrBuf *b) {
    buffer_to_piece(b);
    vm_concat(b->L, b->pieces);
    b->pieces = 1;
}

// --- labels ---

int label_find(qmVmState *L, const char *name) {
    const LowerName key(name);
    if (!push_registry_table(L, "labels", false)) return -1;
    vm_push_string_nogc(L, key.s);
    vm_direct_get(L, -2);
    // -1 stands both for an unknown label and for a position that is no number, the same answer as
    // when no labels table exists.
    const int pos = pop_int(L, -1);
    vm_set_top(L, -2);
    return pos;
}
