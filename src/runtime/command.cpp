// The argument-count check, the shared argument and option-table readers, the result-table writers and
// the list of opened libraries. Readers raise their errors through the engine, which records the error
// context and unwinds to the innermost protected call; none of them returns after a failure.
#include "runtime/command.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>

#include "charset/encoding.h"
#include "engine/api.h"
#include "engine/errarg.h"
#include "engine/vm.h"
#include "os/qmos.h"
#include "runtime/known_addresses.h"

namespace {

// Checks the arguments a script command was called with, turns stack values and option-table
// fields into C values, and writes results back. An option reader pushes its field with
// push_option, converts it at the index it got back and takes it off again; a bad value raises, so
// the lines after a conversion see only good ones. Library records form a linked list filled by
// record_library, and the name index behind push_registered_command is rebuilt from that list when
// the stale flag is set. The applet version, the list, the index and the two hooks are shared
// state that command_reset puts back.
struct AppletVersion {
    bool loaded;
    int major, minor;
};
AppletVersion applet_version = {false, 0, 0};

qmLibraryRecord *libraries = nullptr;
// Points at the pointer the next record goes into: the head while the list is empty, otherwise the
// last record's next field. Appending thus needs no walk and no special case for the first record.
qmLibraryRecord **libraries_tail = &libraries;

// The commands of the recorded libraries by lower-cased name, made when first asked for and again
// after the records changed. The first library that records a name keeps it: the built-in libraries
// are recorded before any plug-in's.
std::unordered_map<std::string, qmCommandFunc> registered;
bool registered_stale = true;

void lower_ascii(std::string &s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
}

// Rebuilds the index from nothing. The walk follows the order of registration and emplace leaves
// an existing key alone, which is what makes the first library win. A null command array counts as
// empty, and a null name ends an array.
void collect_registered() {
    registered.clear();
    for (const qmLibraryRecord *r = libraries; r; r = r->next)
        for (const qmCommandEntry *e = r->commands; e && e->name; e++) {
            // An entry without a function does not claim its name, so a later library can still
            // supply it.
            if (!e->func) continue;
            std::string key(e->name);
            lower_ascii(key);
            registered.emplace(std::move(key), e->func);
        }
    // Cleared last: if an allocation above throws, the flag still says stale and the half-filled
    // index is not taken for a full one.
    registered_stale = false;
}

const char *redirect_nothing(qmVmState *, const char *name, int, int *as_font) {
    if (as_font) *as_font = 0;
    return name;
}

int find_no_layer(qmVmState *, const char *) {
    return 0;
}

// Number and string of the error context must be stored before the raise, because vm_raise does
// not come back.
[[noreturn]] void raise_with_number(qmVmState *L, int code, int number) {
    set_error_number(number);
    vm_raise(L, code);
}

[[noreturn]] void raise_with_string(qmVmState *L, int code, const char *text) {
    set_error_string(text);
    vm_raise(L, code);
}

// Lengths go out as int, so a larger size saturates at INT32_MAX instead of turning negative.
int to_int_length(size_t n) {
    return n > size_t(INT32_MAX) ? INT32_MAX : int(n);
}

// A text read as "N" or "N%" with the C library's conversion; false when it holds no digit at all.
// Characters after the number (other than one "%") are ignored.
struct PercentText {
    double value;
    bool percent;
};
// strtod sets end to the first character it did not use, and the scan looks for a digit in the
// part it did use. "50%" gives 50 with percent true, "12 %" gives 12 with percent false since a
// space follows the number, and "abc" leaves end at the start and fails.
bool read_percent_text(const char *text, PercentText *out) {
    char *end = nullptr;
    const double v = std::strtod(text, &end);
    bool digits = false;
    for (const char *p = text; p < end && !digits; p++)
        digits = *p >= '0' && *p <= '9';
    if (!digits) return false; // also refuses "inf" and "nan", which carry no digit
    out->value = v;
    out->percent = *end == '%';
    return true;
}

// The number-or-percentage rules shared by the argument and the option reader; the message argument
// has been stored by the caller.
double percent_rules(qmVmState *L, const char *text, int base, int allow_above_100, int *relative) {
    PercentText p;
    if (!read_percent_text(text, &p)) vm_raise(L, ERR_PERCENTFORMAT);
    if (!p.percent) return p.value;
    if (p.value < 0 || (p.value > 100 && !allow_above_100)) vm_raise(L, ERR_PERCENTFORMAT);
    if (base != 0) return p.value * base / 100;
    if (relative) *relative = 1;
    return p.value / 100;
}

// Turns an index counted from the top into one counted from the bottom, so that it survives later
// pushes: with 5 values on the stack, -2 becomes 4. The registry index and anything below it are
// not stack positions and pass unchanged.
int absolute(qmVmState *L, int idx) {
    return idx < 0 && idx > VM_REGISTRY_INDEX ? vm_get_top(L) + idx + 1 : idx;
}

// Pushes table[key] and returns its stack index, or returns 0 with nothing pushed when the value is
// nil (an absent key). A present key sets the shared found flag.
int push_option(qmVmState *L, int table, const char *key, int *found) {
    push_raw_field(L, table, key);
    if (vm_type(L, -1) == QM_TNIL) {
        vm_set_top(L, -2);
        return 0;
    }
    if (found) *found = 1;
    return vm_get_top(L);
}

void pop_option(qmVmState *L) {
    vm_set_top(L, -2);
}

bool ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

} // namespace

const char *(*command_redirect_linked_file)(qmVmState *, const char *, int, int *) = redirect_nothing;
int (*command_find_layer)(qmVmState *, const char *) = find_no_layer;

// --- argument count and applet version ---

qmVmState *check_args(qmVmState *L, int min, int max, int major, int minor) {
    const int n = vm_get_top(L);
    if (min == 0 && max == 0 && n > 0) vm_raise(L, ERR_TOOMANYARGS);
    if (n < min) vm_raise(L, ERR_MISSINGPARAMTR);
    if (max > 0 && n > max) vm_raise(L, ERR_TOOMANYARGS);
    if (major != 0 && !check_applet_version(major, minor)) vm_raise(L, ERR_OLDAPPLET);
    return L;
}

void set_applet_version(int major, int minor) {
    applet_version = {true, major, minor};
}

void clear_applet_version() {
    applet_version = {false, 0, 0};
}

int check_applet_version(int major, int minor) {
    if (!applet_version.loaded) return 1;
    if (applet_version.major > major || (applet_version.major == major && applet_version.minor >= minor))
        return 1;
    char text[32];
    std::snprintf(text, sizeof text, "%d.%d", major, minor);
    set_error_string(text);
    return 0;
}

// --- library records ---

int record_library(const qmCommandEntry *commands, const char *name) {
    auto *r = static_cast<qmLibraryRecord *>(qmos_alloc(int(sizeof(qmLibraryRecord)), 1));
    if (!r) return ERR_MEM;
    r->commands = commands;
    const size_t n = name ? strnlen(name, LIBRARY_NAME_SIZE - 1) : 0;
    std::memcpy(r->name, name ? name : "", n);
    r->name[n] = 0;
    *libraries_tail = r;
    libraries_tail = &r->next;
    // The new commands are not in the index yet; the next lookup rebuilds it.
    registered_stale = true;
    return 0;
}

const qmLibraryRecord *library_records() {
    return libraries;
}

void free_library_records() {
    while (libraries) {
        // Read before the record is freed, since the link lives inside it.
        qmLibraryRecord *next = libraries->next;
        qmos_free(libraries);
        libraries = next;
    }
    // The tail still points into a freed record at this point; without this the next
    // record_library would write there.
    libraries_tail = &libraries;
    registered.clear();
    registered_stale = true;
}

// --- argument readers ---

qmidinfo arg_check_id(qmVmState *L, int index) {
    if (vm_type(L, index) == QM_TLIGHTUSERDATA) return {0, vm_to_userdata(L, index)};
    return {number_to_int32(arg_check_number(L, index)), nullptr};
}

// For a nil argument the id is 0, the number nil reads as, and only *automatic tells it apart from
// an explicit 0.
int arg_check_new_id(qmVmState *L, int index, int *automatic) {
    const int id = number_to_int32(arg_check_number(L, index));
    if (automatic) *automatic = vm_type(L, index) == QM_TNIL;
    return id;
}

// The result is either the script's own string or whatever the redirection hook returned. The
// latter may sit in a buffer that the next redirection reuses, so a caller that needs it longer
// must copy it.
const char *arg_check_file_name(qmVmState *L, int index, int font, int *redirected) {
    const char *name = arg_check_string(L, index, nullptr);
    int as_font = 0;
    const char *result = command_redirect_linked_file(L, name, font, &as_font);
    if (redirected) *redirected = as_font;
    return result;
}

const char *arg_check_text(qmVmState *L, int index, int *length, int mode, int *byte_length) {
    size_t len = 0;
    const char *s = arg_check_string(L, index, &len);
    int chars = to_int_length(len);
    // A successful validation replaces the byte count in chars with the character count, while len
    // keeps the bytes for *byte_length.
    if (mode == 1 && !utf8_validate_count(s, len, &chars)) raise_with_number(L, ERR_INVALIDUTF8ARG, index);
    if (length) *length = chars;
    if (byte_length) *byte_length = to_int_length(len);
    return s;
}

double arg_check_number_or_percent(qmVmState *L, int index, int base, int allow_above_100, int *relative) {
    // Cleared first, so a plain number or a percentage of a nonzero base leaves it 0.
    if (relative) *relative = 0;
    const int type = vm_type(L, index);
    if (type == QM_TSTRING) {
        // percent_rules raises with a bare code, so the argument number has to be in place before
        // the call.
        set_error_number(index);
        return percent_rules(L, vm_to_string(L, index), base, allow_above_100, relative);
    }
    // nil reads as 0; an argument beyond the last one is "no value" and fails as a number
    if (type == QM_TNUMBER || type == QM_TNIL || type < 0) return arg_check_number(L, index);
    raise_with_number(L, ERR_STRORNUM, index);
}

// A negative start or length counts as 0. In byte mode "Hello" with start 3 and length 10 gives
// "lo": n is compared with what remains after from, a form that cannot overflow as from + n could.
void push_text_range(qmVmState *L, const char *text, int start, int length, int mode) {
    size_t from = start > 0 ? size_t(start) : 0;
    size_t n = length > 0 ? size_t(length) : 0;
    if (mode == 1) {
        // utf8_offset_of_char stops at the text's end, so both offsets stay inside it
        from = utf8_offset_of_char(text, from);
        n = utf8_offset_of_char(text + from, n);
    } else {
        const size_t total = std::strlen(text);
        if (from > total) from = total;
        if (n > total - from) n = total - from;
    }
    vm_push_bytes(L, text + from, n);
}

// The name must begin with a letter or underscore; digits, "!" and "$" may follow. "#RED+1" looks
// up "RED" and reports 4 characters consumed, the "#" included. Reading stops after 64 name
// characters. The out-parameters are written only on success, and each may be null.
int parse_constant_ref(qmVmState *L, const char *text, int *consumed, const char **string, double *number) {
    if (!text || text[0] != '#') return ERR_WRONGUSAGE;
    if (!ascii_letter(text[1]) && text[1] != '_') return ERR_SYNTAXERROR;
    constexpr int max_name = 64;
    char name[max_name + 1];
    int n = 0;
    for (const char *p = text + 1; n < max_name; p++) {
        const char c = *p;
        if (!ascii_letter(c) && !(c >= '0' && c <= '9') && c != '_' && c != '!' && c != '$') break;
        name[n++] = c;
    }
    name[n] = 0;
    const char *s = nullptr;
    double num = 0;
    if (!find_constant(L, name, &s, &num)) return ERR_FINDCST;
    if (string) *string = s;
    if (number) *number = num;
    if (consumed) *consumed = n + 1;
    return 0;
}

void push_raw_field(qmVmState *L, int table, const char *key) {
    // Resolved before anything is pushed: the key below would shift an index counted from the top
    // by one. The fetch then puts the value in the key's place.
    table = absolute(L, table);
    if (vm_type(L, table) != QM_TTABLE) {
        vm_push_nil(L);
        return;
    }
    vm_push_string(L, key);
    vm_direct_get(L, table);
}

bool push_registered_command(qmVmState *L, const char *name) {
    qmCommandFunc f = nullptr;
    // Memory failure in the index or the key becomes "not found" instead of an exception passing
    // through the engine. The key string ends with this block, before the engine is called to push
    // the command.
    try {
        if (registered_stale) collect_registered();
        std::string key(name);
        lower_ascii(key);
        const auto it = registered.find(key);
        if (it != registered.end()) f = it->second;
    } catch (const std::bad_alloc &) {
        registered_stale = true; // a partial index is made again next time
    }
    if (!f) return false;
    vm_push_command(L, f, 0);
    return true;
}

// --- result writers ---

void table_put_int(qmVmState *L, const char *name, int value) {
    table_put_number(L, name, value);
}

// A double holds every 32-bit unsigned value exactly, so 0xFF000000 is stored as 4278190080 and
// not as a negative number.
void table_put_uint(qmVmState *L, const char *name, unsigned value) {
    table_put_number(L, name, value);
}

void table_put_number(qmVmState *L, const char *name, double value) {
    vm_push_string(L, name);
    vm_push_number(L, value);
    // With name and value pushed, the table that was on top lies at -3.
    vm_set_field(L, -3);
}

void table_put_string(qmVmState *L, const char *name, const char *value) {
    vm_push_string(L, name);
    vm_push_string(L, value);
    vm_set_field(L, -3);
}

void table_put_id(qmVmState *L, const char *name, const qmidinfo *id) {
    vm_push_string(L, name);
    push_object_id(L, id);
    vm_set_field(L, -3);
}

int push_object_id(qmVmState *L, const qmidinfo *id) {
    if (id->handle) {
        // a handle is no memory, also once its object is gone
        known_handle_given(id->handle);
        vm_push_pointer(L, id->handle);
    } else
        vm_push_number(L, id->id);
    return 1;
}

// --- option-table readers ---
// Errors of a field name the key as error string. The codes whose messages name an argument by number
// (1140, 1183, 1184) get the stack index of the option table, the argument that holds the bad field.

int opt_get_int(qmVmState *L, int table, const char *key, int *out, int *found) {
    // *found is already set when the conversion runs, but *out is assigned only after the
    // conversion has succeeded.
    const int v = push_option(L, table, key, found);
    if (!v) return 0;
    *out = arg_check_integer_field(L, v, key);
    pop_option(L);
    return 1;
}

// The value is read as a signed integer and then reinterpreted: -1 becomes 0xFFFFFFFF.
int opt_get_uint(qmVmState *L, int table, const char *key, unsigned *out, int *found) {
    const int v = push_option(L, table, key, found);
    if (!v) return 0;
    *out = unsigned(arg_check_integer_field(L, v, key));
    pop_option(L);
    return 1;
}

int opt_get_number(qmVmState *L, int table, const char *key, double *out, int *found) {
    const int v = push_option(L, table, key, found);
    if (!v) return 0;
    *out = arg_check_number_field(L, v, key);
    pop_option(L);
    return 1;
}

int opt_get_int_or_percent(qmVmState *L, int table, const char *key, int allow_above_100, int *out,
                           int *found) {
    const int v = push_option(L, table, key, found);
    if (!v) return 0;
    if (vm_type(L, v) != QM_TSTRING) {
        *out = arg_check_integer_field(L, v, key);
        pop_option(L);
        return 1;
    }
    set_error_string(key);
    PercentText p;
    if (!read_percent_text(vm_to_string(L, v), &p)) vm_raise(L, ERR_PERCENTFORMATSTR);
    // Truncated before the range check, so "100.9%" counts as 100 and passes. The sign then
    // carries the unit: "50%" gives -50 and "50" gives 50.
    const int n = number_to_int32(p.value);
    if (p.percent && (n < 0 || (n > 100 && !allow_above_100))) vm_raise(L, ERR_PERCENTFORMATSTR);
    *out = p.percent ? -n : n;
    pop_option(L);
    return 1;
}

int opt_get_number_or_percent(qmVmState *L, int table, const char *key, int base, int allow_above_100,
                              double *out, int *relative, int *found) {
    // The index is also reported as the argument number in errors, where one counted from the top
    // would mean nothing.
    table = absolute(L, table);
    const int v = push_option(L, table, key, found);
    if (!v) return 0;
    if (relative) *relative = 0;
    const int type = vm_type(L, v);
    if (type == QM_TSTRING) {
        set_error_number(table);
        set_error_string(key);
        *out = percent_rules(L, vm_to_string(L, v), base, allow_above_100, relative);
    } else if (type == QM_TNUMBER) {
        *out = vm_to_number(L, v);
    } else {
        set_error_number(table);
        raise_with_string(L, ERR_STRORNUM, key);
    }
    pop_option(L);
    return 1;
}

int opt_get_string(qmVmState *L, int table, const char *key, char *buffer, int size, int *found) {
    const int v = push_option(L, table, key, found);
    if (!v) return 0;
    size_t len = 0;
    const char *s = arg_check_string_field(L, v, &len, key);
    // Guards the subtraction: with size 0, size - 1 would become a huge size_t. The option still
    // counts as present. A 20-byte text in a buffer of 16 is cut to 15 bytes plus the NUL, counted
    // in bytes whatever the encoding.
    if (size > 0) {
        const size_t n = len < size_t(size - 1) ? len : size_t(size - 1);
        std::memcpy(buffer, s, n);
        buffer[n] = 0;
    }
    pop_option(L);
    return 1;
}

int opt_get_string_copy(qmVmState *L, int table, const char *key, unsigned flags, int *redirected,
                        char **copy, int *length, int *found) {
    const int v = push_option(L, table, key, found);
    if (!v) return 0;
    size_t len = 0;
    const char *s = arg_check_string_field(L, v, &len, key);
    int as_font = 0;
    if (flags & (OPT_REDIRECT_FILE | OPT_REDIRECT_FONT)) {
        const char *r = command_redirect_linked_file(L, s, (flags & OPT_REDIRECT_FONT) != 0, &as_font);
        // Only a replaced name is measured again; an unchanged pointer keeps the length the engine
        // gave, which also covers text with embedded NULs.
        if (r != s) len = std::strlen(r);
        s = r;
    }
    if (redirected) *redirected = as_font;
    // the redirected name lives in a buffer that the next redirection overwrites: copy it at once
    char *block = len < size_t(INT32_MAX) ? static_cast<char *>(qmos_alloc(int(len + 1), 0)) : nullptr;
    *copy = block;
    if (block) {
        std::memcpy(block, s, len);
        block[len] = 0;
        if (length) *length = int(len);
    }
    // Popped only after the copy, since s may point into the value on the stack. When the
    // allocation fails, *found is set all the same although the result is 0.
    pop_option(L);
    return block ? 1 : 0;
}

int opt_get_id(qmVmState *L, int table, const char *key, qmidinfo *out, int *found) {
    const int v = push_option(L, table, key, found);
    if (!v) return 0;
    if (vm_type(L, v) == QM_TLIGHTUSERDATA)
        *out = {0, vm_to_userdata(L, v)};
    else
        *out = {arg_check_integer_field(L, v, key), nullptr};
    pop_option(L);
    return 1;
}

// Numbers are not checked against any picture, only truncated. A name goes through the hook, and a
// position of 0 or less raises with the layer name, not the key, as the error string.
int opt_get_layer(qmVmState *L, int table, const char *key, int *out, int *found) {
    const int v = push_option(L, table, key, found);
    if (!v) return 0;
    const int type = vm_type(L, v);
    if (type == QM_TNUMBER) {
        *out = number_to_int32(vm_to_number(L, v));
    } else if (type == QM_TSTRING) {
        const char *name = vm_to_string(L, v);
        const int pos = command_find_layer(L, name);
        if (pos <= 0) raise_with_string(L, ERR_FINDLAYER, name);
        *out = pos;
    } else {
        vm_raise(L, ERR_WRONGUSAGE);
    }
    pop_option(L);
    return 1;
}

int opt_get_ref(qmVmState *L, int table, const char *key, int *ref, int *found) {
    // The index is needed only as a yes or no here: ref_create takes the value off the top, so a
    // pop_option would remove one of the caller's values.
    if (!push_option(L, table, key, found)) return 0;
    *ref = ref_create(L, VM_REGISTRY_INDEX); // pops the value
    return 1;
}

int opt_get_callback(qmVmState *L, int table, const char *key, int *ref, int *found) {
    const int v = push_option(L, table, key, found);
    if (!v) return 0;
    // Tested before the reference is made, so a wrong type leaves no registry entry behind.
    if (vm_type(L, v) != QM_TFUNCTION) raise_with_string(L, ERR_FUNCTABLEARG, key);
    *ref = ref_create(L, VM_REGISTRY_INDEX); // pops the value
    return 1;
}

int opt_get_matrix(qmVmState *L, int table, const char *key, double out[4], int *found) {
    table = absolute(L, table);
    const int v = push_option(L, table, key, found);
    if (!v) return 0;
    if (vm_type(L, v) != QM_TTABLE) {
        set_error_number(table);
        raise_with_string(L, ERR_TABEXPECTED, key);
    }
    double m[4];
    for (int i = 0; i < 4; i++) {
        vm_direct_get_index(L, v, i);
        if (vm_type(L, -1) == QM_TNIL) vm_raise(L, ERR_MISSINGPARAMTR);
        // The table at v was the stack top, so each fetched element lands at v + 1 and must be
        // popped before the next round.
        m[i] = arg_check_number_field(L, v + 1, key);
        vm_set_top(L, -2);
    }
    std::memcpy(out, m, sizeof m); // only a complete matrix replaces the caller's
    pop_option(L);
    return 1;
}

// Also drops the name index, through free_library_records. Pointers obtained from library_records
// are invalid afterwards.
void command_reset() {
    free_library_records();
    known_addresses_reset();
    clear_applet_version();
    command_redirect_linked_file = redirect_nothing;
    command_find_layer = find_no_layer;
}
