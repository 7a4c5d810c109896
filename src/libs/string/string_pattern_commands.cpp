// The string commands that reach back into the engine while they work: the pattern commands (results
// pushed capture by capture, replacements that index tables or call script functions), FormatStr,
// Eval with its options and script variables, table images, and the conversions of any value.
#include <climits>
#include <cmath>
#include <cstdio>
#include <vector>

#include "libs/encodings/images.h"
#include "libs/string/eval.h"
#include "libs/string/pattern.h"
#include "libs/string/strformat.h"
#include "libs/string/string_commands_internal.h"
#include "runtime/command.h"
#include "text/strnum.h"

namespace strlib {

namespace {

// Pushes result index i of the match s..e: a piece of the subject or a position number.
int push_capture(qmVmState *L, qmMatchState *ms, int i, const char *s, const char *e) {
    qmCaptureValue v;
    if (int err = pattern_get_capture(ms, i, s, e, &v)) return err;
    if (v.is_position)
        vm_push_number(L, v.position);
    else
        vm_push_bytes(L, v.text, v.len);
    return 0;
}

// Pushes all results of the match (its captures, or the whole match); *n gets their count. extra slots
// are made room for besides.
int push_captures(qmVmState *L, qmMatchState *ms, const char *s, const char *e, int extra, int *n) {
    *n = pattern_result_count(ms);
    if (!vm_check_stack(L, *n + extra)) return ERR_STACK;
    for (int i = 0; i < *n; i++)
        if (int err = push_capture(L, ms, i, s, e)) return err;
    return 0;
}

// The subject, the pattern and the encoding of a pattern command: arguments 1, 2 and enc_arg.
bool pattern_args(qmVmState *L, int enc_arg, qmStrView *subject, qmStrView *pattern) {
    bool utf8;
    if (!string_arg_encoding(L, enc_arg, &utf8)) return false;
    *subject = string_arg_text(L, 1, utf8);
    *pattern = string_arg_text(L, 2, utf8);
    return true;
}

// --- PatternFindStr ---

// The iterator: upvalues subject, pattern, byte position and the UTF-8 flag.
int pattern_iterate(qmVmState *L) {
    const char *s = vm_to_string(L, vm_upvalue_index(1));
    const size_t len = vm_string_length(L, vm_upvalue_index(1));
    const char *p = vm_to_string(L, vm_upvalue_index(2));
    const size_t plen = vm_string_length(L, vm_upvalue_index(2));
    const double posd = vm_to_number(L, vm_upvalue_index(3));
    const bool utf8 = vm_to_number(L, vm_upvalue_index(4)) != 0;
    if (!s || !p || !(posd >= 0)) return 0;
    size_t pos = size_t(posd);
    qmMatchState ms;
    pattern_init(&ms, s, len, p, plen, utf8);
    const char *ms_s, *ms_e;
    if (int err = pattern_next(&ms, &pos, &ms_s, &ms_e)) return err;
    if (!ms_s) return 0;
    vm_push_number(L, double(pos));
    vm_replace(L, vm_upvalue_index(3));
    int n;
    if (int err = push_captures(L, &ms, ms_s, ms_e, 0, &n)) return err;
    return n;
}

// --- PatternReplaceStr ---

enum class ReplKind { String, Table, Function };

struct ReplaceCtx {
    qmVmState *L;
    ReplKind kind;
    const char *repl;
    size_t rlen;
};

int replace_match(void *c, qmMatchState *ms, const char *s, const char *e, std::string *out) {
    auto *ctx = static_cast<ReplaceCtx *>(c);
    qmVmState *L = ctx->L;
    if (ctx->kind == ReplKind::String) {
        if (int err = pattern_expand_replacement(ms, s, e, ctx->repl, ctx->rlen, out)) return err;
    } else {
        if (ctx->kind == ReplKind::Table) {
            if (!vm_check_stack(L, 2)) return ERR_STACK;
            if (int err = push_capture(L, ms, 0, s, e)) return err;
            vm_direct_get(L, 3); // a data table: read raw, no script code runs here
        } else {
            int n;
            if (!vm_check_stack(L, 1)) return ERR_STACK;
            vm_push_copy(L, 3);
            if (int err = push_captures(L, ms, s, e, 1, &n)) return err;
            // a command called directly hands back its error code instead of raising it
            if (int err = vm_call(L, n, 1)) return err;
        }
        const int t = vm_type(L, -1);
        if (t == QM_TNIL || (t == QM_TBOOLEAN && !vm_to_boolean(L, -1))) {
            out->append(s, size_t(e - s)); // keep the matched text
        } else if (t == QM_TSTRING || t == QM_TNUMBER) {
            const char *r = vm_to_string(L, -1);
            out->append(r, vm_string_length(L, -1));
        } else {
            return ERR_INVREPLACE;
        }
        vm_set_top(L, -2);
    }
    return out->size() > STRING_MAX_RESULT ? ERR_MEM : 0;
}

// --- FormatStr ---

struct FormatArgs {
    qmVmState *L;
    int top;
};

int format_number(void *c, int index, double *out) {
    auto *a = static_cast<FormatArgs *>(c);
    const int i = index + 2;
    *out = i > a->top ? 0 : arg_check_number(a->L, i);
    return 0;
}

int format_integer(void *c, int index, int32_t *out) {
    auto *a = static_cast<FormatArgs *>(c);
    const int i = index + 2;
    *out = i > a->top ? 0 : arg_check_integer(a->L, i);
    return 0;
}

int format_string(void *c, int index, const char **s, size_t *len) {
    auto *a = static_cast<FormatArgs *>(c);
    const int i = index + 2;
    if (i > a->top) {
        *s = "";
        *len = 0;
    } else {
        *s = arg_check_string(a->L, i, len);
    }
    return 0;
}

// --- Eval ---

// A switch of the options table: absent or nil is off; a boolean, or a number that is not 0.
bool option_switch(qmVmState *L, int table, const char *key) {
    push_raw_field(L, table, key);
    const int t = vm_type(L, -1);
    bool on = t == QM_TBOOLEAN ? vm_to_boolean(L, -1) != 0
                               : t != QM_TNIL && arg_check_number_field(L, vm_get_top(L), key) != 0;
    vm_set_top(L, -2);
    return on;
}

struct EvalVariables {
    std::vector<std::string> names;
    std::vector<const char *> ptrs;
    std::vector<size_t> lens;
    std::vector<double> values;
};

// Reads the "variables" array (from index 0 to the first nil) of the options table.
int read_variables(qmVmState *L, int table, EvalVariables *vars) {
    push_raw_field(L, table, "variables");
    const int list = vm_get_top(L);
    if (vm_type(L, list) == QM_TNIL) {
        vm_set_top(L, -2);
        return 0;
    }
    if (vm_type(L, list) != QM_TTABLE) return ERR_WRONGUSAGE;
    for (int i = 0; i < INT_MAX; i++) {
        vm_direct_get_index(L, list, i);
        const int item = vm_get_top(L);
        if (vm_type(L, item) == QM_TNIL) break;
        if (vm_type(L, item) != QM_TTABLE) return ERR_WRONGUSAGE;
        push_raw_field(L, item, "name");
        if (vm_type(L, -1) != QM_TSTRING) return ERR_WRONGUSAGE;
        std::string name(vm_to_string(L, -1), vm_string_length(L, -1));
        vm_set_top(L, -2);
        if (int err = eval_check_name(name.data(), name.size())) return err;
        double value = 0;
        opt_get_number(L, item, "value", &value, nullptr);
        vars->names.push_back(std::move(name));
        vars->values.push_back(value);
        vm_set_top(L, -2);
    }
    vm_set_top(L, list - 1);
    for (const std::string &n : vars->names) {
        vars->ptrs.push_back(n.data());
        vars->lens.push_back(n.size());
    }
    return 0;
}

// Script variables for "mapvariables": the global of that name, lower-cased as the engine keeps them.
qmEvalVar lookup_global(void *ctx, const char *name, size_t len, double *value) {
    auto *L = static_cast<qmVmState *>(ctx);
    std::string key(name, len);
    text_lower_inplace(key.data());
    vm_push_bytes(L, key.data(), key.size());
    vm_get_field(L, VM_GLOBALS_INDEX);
    const int t = vm_type(L, -1);
    qmEvalVar kind = t == QM_TNUMBER ? qmEvalVar::Number : t == QM_TNIL ? qmEvalVar::Nil : qmEvalVar::Other;
    if (kind == qmEvalVar::Number) *value = vm_to_number(L, -1);
    vm_set_top(L, -2);
    return kind;
}

// Frees the image block on every way out, errors of the engine included.
struct BlockHolder {
    qmMemoryBlock block{};
    ~BlockHolder() { memory_block_free(&block); }
};

} // namespace

int cmd_patternfindstr(qmVmState *L) {
    check_args(L, 2, 3, 0, 0);
    qmStrView s, p;
    if (!pattern_args(L, 3, &s, &p)) return ERR_WRONGUSAGE;
    vm_push_copy(L, 1);
    vm_push_copy(L, 2);
    vm_push_number(L, 0);
    vm_push_number(L, s.utf8 ? 1 : 0);
    vm_push_command(L, pattern_iterate, 4);
    return 1;
}

int cmd_patternreplacestr(qmVmState *L) {
    check_args(L, 3, 5, 0, 0);
    qmStrView s, p;
    if (!pattern_args(L, 5, &s, &p)) return ERR_WRONGUSAGE;
    ReplaceCtx ctx{L, ReplKind::String, nullptr, 0};
    const int t = vm_type(L, 3);
    if (t == QM_TSTRING || t == QM_TNUMBER) {
        qmStrView r = string_arg_text(L, 3, s.utf8);
        ctx.repl = r.s;
        ctx.rlen = r.len;
    } else if (t == QM_TTABLE) {
        ctx.kind = ReplKind::Table;
    } else if (t == QM_TFUNCTION) {
        ctx.kind = ReplKind::Function;
    } else {
        return ERR_WRONGUSAGE;
    }
    const double maxd = arg_opt_number(L, 4, double(str_char_count(s)) + 1);
    const long long max = maxd >= 9.2e18 ? LLONG_MAX : maxd > 0 ? (long long)maxd : 0;
    qmMatchState ms;
    pattern_init(&ms, s.s, s.len, p.s, p.len, s.utf8);
    std::string out;
    long long count = 0;
    if (int err = pattern_replace(&ms, max, replace_match, &ctx, &out, &count)) return err;
    string_push(L, out);
    vm_push_number(L, double(count));
    return 2;
}

// PatternFindStrDirect (positions first) and PatternFindStrShort.
int pattern_find_at(qmVmState *L, bool direct) {
    check_args(L, 2, 4, 0, 0);
    qmStrView s, p;
    if (!pattern_args(L, 4, &s, &p)) return ERR_WRONGUSAGE;
    const int pos = arg_opt_integer(L, 3, 0);
    if (pos < 0) return ERR_WRONGUSAGE;
    const size_t chars = str_char_count(s);
    if (size_t(pos) > chars) {
        if (direct) return ERR_WRONGUSAGE;
        vm_push_number(L, -1);
        return 1;
    }
    qmMatchState ms;
    pattern_init(&ms, s.s, s.len, p.s, p.len, s.utf8);
    const char *ms_s, *ms_e;
    if (int err = pattern_find(&ms, str_char_offset(s, size_t(pos)), true, &ms_s, &ms_e)) return err;
    if (!ms_s) {
        vm_push_number(L, -1);
        return 1;
    }
    if (!direct) {
        int n;
        if (int err = push_captures(L, &ms, ms_s, ms_e, 0, &n)) return err;
        return n;
    }
    // the index of the match's last character (the byte index in ISO 8859-1), one before the start for
    // an empty match, in both encodings alike; then the captures only, never the whole match
    if (!vm_check_stack(L, ms.level + 2)) return ERR_STACK;
    vm_push_number(L, double(pattern_char_index(&ms, ms_s)));
    vm_push_number(L, double(pattern_char_index(&ms, ms_e)) - 1);
    for (int i = 0; i < ms.level; i++)
        if (int err = push_capture(L, &ms, i, ms_s, ms_e)) return err;
    return ms.level + 2;
}

int cmd_patternfindstrdirect(qmVmState *L) {
    return pattern_find_at(L, true);
}

int cmd_patternfindstrshort(qmVmState *L) {
    return pattern_find_at(L, false);
}

int cmd_formatstr(qmVmState *L) {
    check_args(L, 1, 0, 0, 0);
    size_t len;
    const char *fmt = arg_check_string(L, 1, &len);
    FormatArgs args{L, vm_get_top(L)};
    const qmFormatSource src{format_number, format_integer, format_string, &args};
    std::string out;
    if (int err = format_text(fmt, len, &src, string_default_encoding() == ENCODING_UTF8, &out)) return err;
    string_push(L, out);
    return 1;
}

int cmd_eval(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    size_t len;
    const char *expr = arg_check_string(L, 1, &len);
    qmEvalOptions opt;
    EvalVariables vars;
    if (vm_type(L, 2) > QM_TNIL) {
        arg_check_table(L, 2);
        opt.nodeclare = option_switch(L, 2, "nodeclare");
        opt.mapvariables = option_switch(L, 2, "mapvariables");
        if (int err = read_variables(L, 2, &vars)) return err;
        opt.names = vars.ptrs.data();
        opt.name_lens = vars.lens.data();
        opt.values = vars.values.data();
        opt.count = vars.names.size();
    }
    opt.lookup = lookup_global;
    opt.lookup_ctx = L;
    if (!vm_check_stack(L, 2)) return ERR_STACK;
    double v;
    if (int err = eval_text(expr, len, &opt, &v)) return err;
    vm_push_number(L, v);
    return 1;
}

int cmd_serializetable(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    arg_check_table(L, 1);
    const char *adapter = arg_opt_string(L, 2, "default", nullptr);
    BlockHolder h;
    if (int err = serialize_table_memory(L, 1, adapter, &h.block)) return err;
    vm_push_bytes(L, h.block.data ? h.block.data : "", h.block.size);
    return 1;
}

int cmd_deserializetable(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    size_t len;
    const char *s = arg_check_string(L, 1, &len);
    const char *adapter = arg_opt_string(L, 2, "default", nullptr);
    qmMemoryReader reader{s, 0, len};
    if (int err = deserialize_table_memory(L, adapter, &reader)) return err;
    return 1;
}

int cmd_tostring(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    if (meta_get_field(L, 1, "__tostring")) {
        vm_push_copy(L, 1);
        // a command called directly hands back its error code instead of raising it
        if (int err = vm_call(L, 1, 1)) return err;
        const int t = vm_type(L, -1);
        // printing goes through here, so whatever comes back must be text
        if (t != QM_TSTRING && t != QM_TNUMBER) return ERR_STRCALLBACK;
        vm_to_string(L, -1);
        return 1;
    }
    char buf[64];
    const char *kind = nullptr;
    switch (vm_type(L, 1)) {
    case QM_TNIL: vm_push_string(L, "Nil"); return 1;
    case QM_TBOOLEAN: vm_push_string(L, vm_to_boolean(L, 1) ? "true" : "false"); return 1;
    case QM_TNUMBER: {
        int n = str_format_number(vm_to_number(L, 1), buf);
        vm_push_bytes(L, buf, size_t(n));
        return 1;
    }
    case QM_TSTRING: vm_push_copy(L, 1); return 1;
    case QM_TTABLE: kind = "Table"; break;
    case QM_TFUNCTION: kind = "Function"; break;
    case QM_TTHREAD: kind = "Thread"; break;
    default: kind = "UserData"; break;
    }
    std::snprintf(buf, sizeof buf, "%s: %p", kind, vm_to_pointer(L, 1));
    vm_push_string(L, buf);
    return 1;
}

int cmd_tonumber(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    if (vm_type(L, 1) == QM_TLIGHTUSERDATA) {
        vm_push_number(L, double(reinterpret_cast<uintptr_t>(vm_to_userdata(L, 1))));
        return 1;
    }
    const int base = arg_opt_integer(L, 2, 10);
    if (base == 10) {
        vm_push_number(L, vm_to_number(L, 1));
        return 1;
    }
    if (base < 2 || base > 36) return ERR_WRONGUSAGE;
    size_t len;
    const char *s = arg_check_string(L, 1, &len);
    vm_push_number(L, str_parse_integer(s, len, base));
    return 1;
}

} // namespace strlib
