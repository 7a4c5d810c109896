// Between function descriptions and chunk bytes, always through an engine: a description becomes
// prototypes that the engine's own writer dumps, and chunk bytes are read by the engine's loader (and
// so pass its verifier) before they are walked back into a description.
#include <cstring>

#include "engine/vm.h"
#include "operands.h"
#include "qmasm.h"

namespace qmasm {

namespace {

struct EngineHolder {
    qmVmState *L = vm_open();
    EngineHolder() = default;
    EngineHolder(const EngineHolder &) = delete;
    EngineHolder &operator=(const EngineHolder &) = delete;
    ~EngineHolder() {
        if (L) vm_close(L);
    }
};

std::string error_text(int code) {
    static const struct {
        int code;
        const char *text;
    } texts[] = {
        {ERR_MEM, "Out of memory!"},
        {ERR_UNEXPECTEDEOF, "Unexpected end of file!"},
        {ERR_VMMISMATCH, "Virtual machine data type mismatch!"},
        {ERR_BADINTEGER, "Bad integer in bytecode!"},
        {ERR_BADUPVALUES, "Bad upvalues in bytecode!"},
        {ERR_BADCONSTANT, "Bad constant type in bytecode!"},
        {ERR_BADBYTECODE, "Bad bytecode!"},
        {ERR_BADSIGNATURE, "Bad bytecode signature!"},
        {ERR_UNKNUMFMT, "Unknown number format in bytecode!"},
        {ERR_NOQMFUNC, "Specified function is not a user function!"},
    };
    for (const auto &t : texts)
        if (t.code == code) return std::string(t.text) + " (error " + std::to_string(code) + ")";
    return "error " + std::to_string(code);
}

bool fail(std::string *error, std::string msg) {
    if (error) *error = std::move(msg);
    return false;
}

// The byte-sized fields of a record must fit before anything reaches the engine.
bool check_sizes(const Function &f, const std::string &name, std::string *error) {
    auto in = [&](int v, int lo, const char *what) {
        if (v >= lo && v <= 255) return true;
        return fail(error, "function " + name + ": " + what + " " + std::to_string(v) + " is outside " +
                               std::to_string(lo) + "..255");
    };
    // -1 stands for the number of upvalue names; anything else is the count itself
    int nups = f.n_upvalues == -1 ? int(f.upvalue_names.size()) : f.n_upvalues;
    if (!in(nups, 0, "upvalue count") || !in(f.n_params, 0, "parameter count") ||
        !in(f.is_vararg, 0, "vararg flag") || !in(f.max_stack, -1, "register count"))
        return false;
    for (size_t i = 0; i < f.protos.size(); i++)
        if (!check_sizes(f.protos[i], name + ".f" + std::to_string(i), error)) return false;
    return true;
}

qmString *intern(qmVmState *L, const std::string &s) {
    return vm_intern_string(L, s.data(), s.size());
}

template <class T> T *new_array(qmVmState *L, size_t n) {
    return n ? static_cast<T *>(vm_alloc(L, nullptr, 0, vm_array_bytes(L, n, sizeof(T)))) : nullptr;
}

// No collector step runs while the prototypes are built (the engine collects only at its explicit
// check points), so objects need no anchor until the finished closure is pushed. Each array is
// attached with its count as soon as it is allocated and holds valid values from then on.
qmPrototype *make_proto(qmVmState *L, const Function &f, qmString *parent_source) {
    qmPrototype *p = vm_new_prototype(L);
    p->source = f.source ? intern(L, *f.source) : parent_source;
    p->line_defined = f.line_defined;
    p->n_upvalues = uint8_t(f.n_upvalues == -1 ? int(f.upvalue_names.size()) : f.n_upvalues);
    p->n_params = uint8_t(f.n_params);
    p->is_vararg = uint8_t(f.is_vararg);
    p->max_stack = uint8_t(f.max_stack < 0 ? needed_registers(f) : f.max_stack);

    p->code = new_array<uint32_t>(L, f.code.size());
    p->n_code = int(f.code.size());
    if (p->n_code) std::memcpy(p->code, f.code.data(), f.code.size() * sizeof(uint32_t));

    p->lineinfo = new_array<int>(L, f.lines.size());
    p->n_lineinfo = int(f.lines.size());
    if (p->n_lineinfo) std::memcpy(p->lineinfo, f.lines.data(), f.lines.size() * sizeof(int));

    p->locals = new_array<qmLocalVar>(L, f.locals.size());
    for (const LocalVar &v : f.locals) {
        p->locals[p->n_locals] = {intern(L, v.name), v.start_pc, v.end_pc};
        p->n_locals++;
    }

    p->upvalue_names = new_array<qmString *>(L, f.upvalue_names.size());
    for (const std::string &n : f.upvalue_names)
        p->upvalue_names[p->n_upvalue_names++] = intern(L, n);

    p->constants = new_array<qmValue>(L, f.k.size());
    p->n_constants = int(f.k.size());
    for (size_t i = 0; i < f.k.size(); i++)
        set_nil(&p->constants[i]);
    for (size_t i = 0; i < f.k.size(); i++) {
        const Const &c = f.k[i];
        if (c.kind == Const::Number)
            set_number(&p->constants[i], c.num);
        else if (c.kind == Const::String)
            set_string(&p->constants[i], intern(L, c.str));
    }

    p->protos = new_array<qmPrototype *>(L, f.protos.size());
    p->n_protos = int(f.protos.size());
    for (size_t i = 0; i < f.protos.size(); i++)
        p->protos[i] = nullptr;
    for (size_t i = 0; i < f.protos.size(); i++)
        p->protos[i] = make_proto(L, f.protos[i], p->source);
    return p;
}

void push_main(qmVmState *L, void *data) {
    qmPrototype *p = make_proto(L, *static_cast<const Function *>(data), nullptr);
    qmClosure *c = vm_new_script_closure(L, 0, &L->globals);
    c->proto = p;
    qmValue v;
    set_closure(&v, c);
    vm_push_value(L, &v);
}

int append(qmVmState *, const void *bytes, size_t size, void *data) {
    static_cast<std::string *>(data)->append(static_cast<const char *>(bytes), size);
    return 0;
}

struct Input {
    const char *p;
    size_t n;
};

const char *read_all(qmVmState *, void *data, size_t *size) {
    auto *in = static_cast<Input *>(data);
    *size = in->n;
    in->n = 0;
    return *size ? in->p : nullptr;
}

std::string text_of(const qmString *s) {
    return s ? std::string(str_data(s), s->len) : std::string();
}

void walk(const qmPrototype *p, const qmString *parent_source, Function *f) {
    if (p->source && p->source != parent_source) f->source = text_of(p->source);
    f->line_defined = p->line_defined;
    f->n_upvalues = p->n_upvalues;
    f->n_params = p->n_params;
    f->is_vararg = p->is_vararg;
    f->max_stack = p->max_stack;
    f->lines.assign(p->lineinfo, p->lineinfo + p->n_lineinfo);
    for (int i = 0; i < p->n_locals; i++)
        f->locals.push_back({text_of(p->locals[i].name), p->locals[i].start_pc, p->locals[i].end_pc});
    for (int i = 0; i < p->n_upvalue_names; i++)
        f->upvalue_names.push_back(text_of(p->upvalue_names[i]));
    for (int i = 0; i < p->n_constants; i++) {
        const qmValue *v = &p->constants[i];
        if (v->type == QM_TNUMBER)
            f->k.push_back(Const::number(v->u.n));
        else if (v->type == QM_TSTRING)
            f->k.push_back(Const::string(text_of(val_string(v))));
        else
            f->k.push_back(Const::nil());
    }
    f->protos.resize(size_t(p->n_protos));
    for (int i = 0; i < p->n_protos; i++)
        walk(p->protos[i], p->source, &f->protos[size_t(i)]);
    f->code.assign(p->code, p->code + p->n_code);
}

} // namespace

std::string to_chunk(const Function &main, std::string *error) {
    if (!check_sizes(main, "main", error)) return {};
    EngineHolder e;
    if (!e.L) return fail(error, "cannot open an engine"), std::string();
    int rc = vm_run_protected(e.L, push_main, const_cast<Function *>(&main));
    std::string out;
    if (rc == 0) rc = vm_dump_function(e.L, -1, append, &out);
    if (rc != 0) return fail(error, "cannot write the chunk: " + error_text(rc)), std::string();
    return out;
}

namespace {

bool is_test(unsigned op) {
    return op < unsigned(VM_NUM_OPCODES) && vm_opinfo[op].test;
}

// Whether the MAKECLOSURE at pc names a nested function and is followed by one capture per upvalue.
bool captures_follow(const qmPrototype *p, int pc) {
    const unsigned proto = qm_ins::bx(p->code[pc]);
    if (proto >= unsigned(p->n_protos) || !p->protos || !p->protos[proto]) return false;
    const int n = p->protos[proto]->n_upvalues;
    if (pc + n >= p->n_code) return false;
    for (int k = 1; k <= n; k++) {
        const unsigned o = qm_ins::op(p->code[pc + k]);
        if (o != VM_COPY && o != VM_UPVALUE_GET) return false;
    }
    return true;
}

// Why the verifier refuses the instruction at pc: the checks that listings most often fail first, then
// what is left (an operand beyond what the function has).
std::string instruction_reason(const qmPrototype *p, int pc) {
    using namespace qm_ins;
    const uint32_t i = p->code[pc];
    const unsigned o = op(i);
    const int n = p->n_code;
    if (is_test(o) && (pc + 2 >= n || op(p->code[pc + 1]) != VM_JUMP))
        return "a test must be followed by the JUMP it takes, and that JUMP must not be the last instruction";
    if (o == VM_JUMP || o == VM_FORSTEP || o == VM_ITERPREP) {
        const long dest = long(pc) + 1 + (o == VM_JUMP ? jdist(i) : sbx(i));
        if (dest < 0 || dest >= n) return "it jumps outside the function";
    }
    if (detail::is_call(o) && c(i) == 0 && (pc + 1 >= n || !qm_ins::follows_open_call(p->code[pc + 1])))
        return "a call that keeps all its results (C = 0) must be followed by a CALL or RETURN with B = 0, "
               "or by LISTSETOPEN";
    if (o == VM_LOADNUM && c(i) != 0 && pc + 2 >= n) return "it skips past the end of the function";
    if ((o == VM_GLOBAL_GET || o == VM_GLOBAL_SET) && bx(i) < unsigned(p->n_constants) &&
        p->constants[bx(i)].type != QM_TSTRING)
        return "a global's name must be a string constant";
    if (o == VM_MAKECLOSURE && !captures_follow(p, pc))
        return "it names a nested function that does not exist, or the captures after it "
               "(one COPY or UPVALUE_GET per upvalue) are missing";
    return "an operand names something the function does not have (it has " + std::to_string(p->max_stack) +
           " registers, " + std::to_string(p->n_constants) + " constants and " +
           std::to_string(p->n_upvalues) +
           " upvalues; a register range of a call, loop or return counts too)";
}

// The prototype-wide conditions, checked before any instruction.
std::string prototype_reason(const qmPrototype *p) {
    if (p->max_stack > qm_ins::MAX_REGS)
        return "it uses " + std::to_string(p->max_stack) + " registers, more than " +
               std::to_string(qm_ins::MAX_REGS);
    if (p->n_params + (p->is_vararg ? 1 : 0) > p->max_stack)
        return "its parameters (and the vararg table) need more registers than it has";
    if (p->n_code <= 0) return "it has no instructions";
    if (p->n_lineinfo != 0 && p->n_lineinfo != p->n_code)
        return "its line table and its code differ in length";
    if (qm_ins::op(p->code[p->n_code - 1]) != VM_RETURN)
        return "its last instruction is not a RETURN (every function must end with one, even after a "
               "jump back)";
    return {};
}

bool verify_tree(const qmPrototype *p, std::vector<int> *path, Refusal *why) {
    for (int k = 0; k < p->n_protos; k++) {
        path->push_back(k);
        if (!verify_tree(p->protos[k], path, why)) return false;
        path->pop_back();
    }
    if (vm_verify(p)) return true;
    why->path = *path;
    why->reason = prototype_reason(p);
    why->pc = -1;
    if (why->reason.empty()) {
        // without a tracked register the pass follows no jump, so a failing prefix makes every longer
        // one fail
        why->pc =
            shortest_failing_prefix(p->n_code, [p](int n) { return vm_symbolic_exec(p, n, -1) < 0; }) - 1;
        why->reason = why->pc >= 0 ? instruction_reason(p, why->pc) : "the verifier refuses it";
    }
    why->reason += "; the player would refuse the chunk with \"Bad bytecode!\" (1203)";
    return false;
}

} // namespace

int shortest_failing_prefix(int n, const std::function<bool(int)> &fails) {
    if (n <= 0 || !fails(n)) return 0;
    int ok = 0, bad = n; // a prefix of ok items passes, one of bad fails
    while (bad - ok > 1) {
        const int mid = ok + (bad - ok) / 2;
        (fails(mid) ? bad : ok) = mid;
    }
    return bad;
}

bool verify(const Function &main, Refusal *why) {
    std::string error;
    if (!check_sizes(main, "main", &error)) {
        *why = {{}, -1, error};
        return false;
    }
    EngineHolder e;
    if (!e.L || vm_run_protected(e.L, push_main, const_cast<Function *>(&main)) != 0) {
        *why = {{}, -1, "cannot build the function in an engine"};
        return false;
    }
    std::vector<int> path;
    return verify_tree(val_closure(vm_index_value(e.L, -1))->proto, &path, why);
}

bool from_chunk(std::string_view chunk, Function *out, std::string *error) {
    EngineHolder e;
    if (!e.L) return fail(error, "cannot open an engine");
    int rc = load(e.L, chunk);
    if (rc != 0) return fail(error, "the chunk does not load: " + error_text(rc));
    *out = Function{};
    walk(val_closure(vm_index_value(e.L, -1))->proto, nullptr, out);
    return true;
}

int load(qmVmState *L, std::string_view chunk, const char *name) {
    Input in{chunk.data(), chunk.size()};
    return vm_load_chunk(L, read_all, &in, name);
}

} // namespace qmasm
