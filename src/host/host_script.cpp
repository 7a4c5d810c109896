// Table 8 of the host functions: the engine's stack interface and the auxiliary library, slot for slot.
// Only the string builder, ids, raising and constant names need adapters: plug-ins see those records in
// the layout of the plug-in header rather than the engine's own types.
#include <cstdint>
#include <cstring>

#include "engine/api.h"
#include "engine/aux.h"
#include "engine/vm.h"
#include "host/host.h"
#include "runtime/command.h"

namespace {

static_assert(sizeof(qmPluginStrBuf) == sizeof(qmStrBuf) &&
              offsetof(qmPluginStrBuf, L) == offsetof(qmStrBuf, L) &&
              offsetof(qmPluginStrBuf, buffer) == offsetof(qmStrBuf, buffer) &&
              QM_STRBUF_SIZE == STRBUF_SIZE);
static_assert(QM_REGISTRY_INDEX == VM_REGISTRY_INDEX && QM_GLOBALS_INDEX == VM_GLOBALS_INDEX);
static_assert(QM_TYPE_NIL == QM_TNIL && QM_TYPE_THREAD == QM_TTHREAD && QM_TYPE_TABLE == QM_TTABLE);

// The plug-in's record is laid out as the builder's; the builder works on it in place (its write
// position points into the record's own buffer, so no copy may stand in for it).
qmStrBuf *builder(qmPluginStrBuf *b) {
    return reinterpret_cast<qmStrBuf *>(b);
}

void script_strbuf_init(qmVmState *L, qmPluginStrBuf *b) {
    strbuf_init(L, builder(b));
}
void script_strbuf_flush(qmPluginStrBuf *b) {
    strbuf_flush(builder(b));
}
void script_strbuf_add_bytes(qmPluginStrBuf *b, const char *s, size_t n) {
    strbuf_add_bytes(builder(b), s, n);
}
void script_strbuf_add_string(qmPluginStrBuf *b, const char *s) {
    strbuf_add_string(builder(b), s);
}
void script_strbuf_add_value(qmPluginStrBuf *b) {
    strbuf_add_value(builder(b));
}
void script_strbuf_finish(qmPluginStrBuf *b) {
    strbuf_finish(builder(b));
}

void script_raise(qmVmState *L, int code) {
    vm_raise(L, code);
}

int64_t id_result(const qmidinfo &id, qmPluginId *out) {
    if (out) *out = {id.id, id.handle};
    return id.handle ? int64_t(reinterpret_cast<intptr_t>(id.handle)) : int64_t(id.id);
}

int64_t script_check_id(qmVmState *L, int arg, qmPluginId *out) {
    return id_result(arg_check_id(L, arg), out);
}

int64_t script_opt_id(qmVmState *L, int arg, qmPluginId *out) {
    if (vm_type(L, arg) <= QM_TNIL) return id_result({0, nullptr}, out);
    return id_result(arg_check_id(L, arg), out);
}

int script_eval_constant(qmVmState *L, const char *name, double *number, const char **text) {
    if (!name) return 0;
    int consumed = 0;
    const char *string = nullptr;
    double value = 0;
    if (parse_constant_ref(L, name, &consumed, &string, &value) != 0 || name[consumed] != 0) return 0;
    if (number) *number = string ? 0 : value;
    if (text) *text = string;
    return 1;
}

} // namespace

const qmScriptAPI host_script_table = {
    vm_get_top,
    vm_set_top,
    vm_push_copy,
    vm_remove,
    vm_insert,
    vm_replace,
    vm_is_command,
    vm_is_number,
    vm_is_string,
    vm_is_userdata,
    vm_type,
    vm_values_equal,
    vm_direct_equal,
    vm_less_than,
    vm_to_number,
    vm_to_string,
    vm_string_length,
    vm_to_command,
    vm_to_userdata,
    vm_to_pointer,
    vm_push_nil,
    vm_push_number,
    vm_push_bytes,
    vm_push_string,
    vm_push_pointer,
    vm_push_command,
    vm_get_field,
    vm_direct_get,
    vm_direct_get_index,
    vm_new_table,
    vm_get_globals,
    vm_set_field,
    vm_direct_set,
    vm_direct_set_index,
    vm_set_globals,
    vm_protected_call,
    vm_next,
    vm_concat,
    vm_push_upvalues,
    vm_get_upvalue,
    vm_set_upvalue,
    vm_new_userdata,
    vm_set_metatable,
    vm_get_metatable,
    script_raise,
    arg_check_string,
    arg_opt_string,
    arg_check_number,
    arg_opt_number,
    arg_check_integer,
    arg_opt_integer,
    arg_check_table,
    arg_check_function,
    arg_check_type,
    ref_create,
    ref_release,
    script_check_id,
    metatable_new,
    metatable_push,
    userdata_test,
    script_strbuf_init,
    script_strbuf_flush,
    script_strbuf_add_bytes,
    script_strbuf_add_string,
    script_strbuf_add_value,
    script_strbuf_finish,
    string_list_index,
    vm_check_stack,
    arg_check_file_name,
    script_opt_id,
    vm_push_boolean,
    vm_to_boolean,
    vm_new_table_presized,
    vm_type_name,
    vm_call,
    vm_gc_threshold_kb,
    vm_gc_count_kb,
    vm_set_gc_threshold,
    script_eval_constant,
};
