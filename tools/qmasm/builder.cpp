// FunctionBuilder: emits instructions into a plain function description, shares equal constants,
// tracks source lines and patches label references once every label is bound.
#include <algorithm>
#include <bit>

#include "operands.h"
#include "qmasm.h"

namespace qmasm {

// Numbers are compared by their bits. With == the constants 0.0 and -0.0 would merge and lose the
// sign, while a NaN would never match itself and be added again each time.
bool Const::same(const Const &o) const {
    if (kind != o.kind) return false;
    switch (kind) {
    case Number: return std::bit_cast<uint64_t>(num) == std::bit_cast<uint64_t>(o.num);
    case String: return str == o.str;
    default: return true;
    }
}

FunctionBuilder &FunctionBuilder::source(std::string_view s) {
    f_.source = std::string(s);
    return *this;
}
FunctionBuilder &FunctionBuilder::line_defined(int n) {
    f_.line_defined = n;
    return *this;
}
FunctionBuilder &FunctionBuilder::params(int n) {
    f_.n_params = n;
    return *this;
}
FunctionBuilder &FunctionBuilder::vararg(int flag) {
    f_.is_vararg = flag;
    return *this;
}
FunctionBuilder &FunctionBuilder::regs(int n) {
    f_.max_stack = n;
    return *this;
}
FunctionBuilder &FunctionBuilder::upvalues(int n) {
    f_.n_upvalues = n;
    return *this;
}
FunctionBuilder &FunctionBuilder::upvalue(std::string_view name) {
    f_.upvalue_names.emplace_back(name);
    return *this;
}
// Applies to instructions emitted from now on. The first call also makes finish store the line
// table; without one, the function's lines stay as they are.
FunctionBuilder &FunctionBuilder::line(int n) {
    line_ = n;
    has_lines_ = true;
    return *this;
}
FunctionBuilder &FunctionBuilder::local(std::string_view name, int start_pc, int end_pc) {
    f_.locals.push_back({std::string(name), start_pc, end_pc});
    return *this;
}
FunctionBuilder &FunctionBuilder::local(std::string_view name, Label start, Label end) {
    // The index is taken before the local is appended, so it is the new entry's own. The zero
    // positions below are placeholders until finish resolves both labels.
    local_refs_.push_back({int(f_.locals.size()), start.id, end.id});
    f_.locals.push_back({std::string(name), 0, 0});
    return *this;
}

// Returns the lowest index holding an equal constant, by a linear search. add_const skips the
// search, so duplicates can exist, and later lookups settle on the first of them.
int FunctionBuilder::konst(const Const &c) {
    for (size_t i = 0; i < f_.k.size(); i++)
        if (f_.k[i].same(c)) return int(i);
    return add_const(c);
}
int FunctionBuilder::knil() {
    return konst(Const::nil());
}
int FunctionBuilder::knum(double n) {
    return konst(Const::number(n));
}
int FunctionBuilder::kstr(std::string_view s) {
    return konst(Const::string(s));
}
int FunctionBuilder::add_const(const Const &c) {
    f_.k.push_back(c);
    return int(f_.k.size()) - 1;
}

// A label's id is its index in label_pos_, where -1 means not bound yet.
Label FunctionBuilder::label() {
    label_pos_.push_back(-1);
    return {int(label_pos_.size()) - 1};
}
Label FunctionBuilder::label_at(int pc) {
    Label l = label();
    label_pos_[size_t(l.id)] = pc;
    return l;
}
void FunctionBuilder::bind(Label l) {
    // An id this builder never issued is ignored. Binding a label again moves it, and finish uses
    // the last position.
    if (l.id >= 0 && size_t(l.id) < label_pos_.size()) label_pos_[size_t(l.id)] = pc();
}
Label FunctionBuilder::here() {
    return label_at(pc());
}
int FunctionBuilder::position(Label l) const {
    return l.id >= 0 && size_t(l.id) < label_pos_.size() ? label_pos_[size_t(l.id)] : -1;
}

// Code and line table grow together here, which keeps one line per instruction. The result is the
// new instruction's index.
int FunctionBuilder::emit(uint32_t ins) {
    f_.code.push_back(ins);
    line_of_.push_back(line_);
    return pc() - 1;
}
int FunctionBuilder::raw(uint32_t ins) {
    return emit(ins);
}
int FunctionBuilder::abc(qmOpcode op, unsigned a, unsigned b, unsigned c) {
    return emit(qm_ins::abc(op, a, b, c));
}
int FunctionBuilder::abx(qmOpcode op, unsigned a, unsigned bx) {
    return emit(qm_ins::abx(op, a, bx));
}
int FunctionBuilder::asbx(qmOpcode op, unsigned a, int sbx) {
    return emit(qm_ins::asbx(op, a, sbx));
}
int FunctionBuilder::asbx(qmOpcode op, unsigned a, Label target) {
    // The patch must be noted before emit, while pc() is still the index this instruction will
    // get. The distance 0 is a placeholder for finish.
    patches_.push_back({pc(), target.id});
    return emit(qm_ins::asbx(op, a, 0));
}
int FunctionBuilder::jump(int distance, unsigned kind) {
    return emit(qm_ins::jump(distance, kind));
}
int FunctionBuilder::jump(Label target, unsigned kind) {
    patches_.push_back({pc(), target.id});
    // The kind is stored in the word now; finish reads it back when it rewrites the distance.
    return emit(qm_ins::jump(0, kind));
}
// The returned index is what a MAKECLOSURE carries in Bx.
int FunctionBuilder::function(Function f) {
    f_.protos.push_back(std::move(f));
    return int(f_.protos.size()) - 1;
}

// out is written on success alone, and error may be null. The result is a copy, so the builder
// keeps its own description.
bool FunctionBuilder::finish(Function *out, std::string *error) {
    auto fail = [&](std::string msg) {
        if (error) *error = std::move(msg);
        return false;
    };
    for (const Patch &p : patches_) {
        int target = position(Label{p.label});
        if (target < 0) return fail("jump at instruction " + std::to_string(p.pc) + " to an unbound label");
        uint32_t &ins = f_.code[size_t(p.pc)];
        // Distances count from the next instruction. From 4 to a label at 10 is 5; from 9 back to
        // 2 is -8.
        long dist = long(target) - (p.pc + 1);
        // A patch doesn't record its format, so the opcode already in the word decides the field
        // width and what to preserve: the kind for a jump, A for the others.
        if (qm_ins::op(ins) == VM_JUMP) {
            if (dist < -qm_ins::BIAS_J || dist > long(qm_ins::MAX_J) - qm_ins::BIAS_J)
                return fail("jump at instruction " + std::to_string(p.pc) + " is out of reach");
            ins = qm_ins::jump(int(dist), qm_ins::jkind(ins));
        } else {
            if (dist < -qm_ins::BIAS_SBX || dist > long(qm_ins::MAX_BX) - qm_ins::BIAS_SBX)
                return fail("jump at instruction " + std::to_string(p.pc) + " is out of reach");
            ins = qm_ins::asbx(qm_ins::op(ins), qm_ins::a(ins), int(dist));
        }
    }
    for (const LocalRef &r : local_refs_) {
        int s = position(Label{r.start}), e = position(Label{r.end});
        if (s < 0 || e < 0)
            return fail("local " + f_.locals[size_t(r.index)].name + " uses an unbound label");
        f_.locals[size_t(r.index)].start_pc = s;
        f_.locals[size_t(r.index)].end_pc = e;
    }
    if (has_lines_) f_.lines = line_of_;
    *out = f_;
    return true;
}

// Finds the highest register the code names or implies and adds one. Starting at -1 makes a
// function with no code and no parameters need 0.
int needed_registers(const Function &f) {
    using namespace detail;
    int top = -1;
    auto use = [&](long r) { top = int(std::max<long>(top, r)); };
    auto operand = [&](Kind k, unsigned v) {
        // An RK field of RK_CONST or more is a constant and takes no register.
        if (k == Kind::Reg || (k == Kind::RK && v < unsigned(qm_ins::RK_CONST))) use(v);
    };
    for (uint32_t ins : f.code) {
        unsigned op = qm_ins::op(ins), a = qm_ins::a(ins), b = qm_ins::b(ins), c = qm_ins::c(ins);
        if (op >= unsigned(VM_NUM_OPCODES)) continue;
        switch (vm_opinfo[op].format) {
        case QM_FMT_ABC:
            operand(kind_a(op), a);
            operand(kind_b(op), b);
            operand(kind_c(op), c);
            break;
        case QM_FMT_ABx:
        case QM_FMT_AsBx: use(a); break;
        case QM_FMT_J: break;
        }
        // registers used as ranges beyond the named ones
        switch (op) {
        case VM_CALL:
        case VM_CALL_TAIL:
        case VM_CALL_CATCH:
        case VM_CALL_TAIL_CATCH:
            // B - 1 arguments follow the function in A: with A = 3 and B = 3 that is registers
            // 3..5. C - 1 results start at A. A count field of 0 gives no fixed range, so it adds
            // nothing here.
            if (b >= 1) use(long(a) + b - 1);
            if (c >= 2) use(long(a) + c - 2);
            break;
        case VM_RETURN:
            // B - 1 values start at A, so A = 4 and B = 3 reach register 5.
            if (c != 1 && b >= 2) use(long(a) + b - 2);
            break;
        case VM_FORSTEP: use(long(a) + 2); break;
        case VM_ITERPREP: use(long(a) + 1); break;
        case VM_ITERSTEP: use(long(a) + c + 5); break; // the call of the iterator works above the control
        // The low five bits of Bx give the offset of the last item less one: with Bx = 34 they are
        // 2, and the top is A + 3.
        case VM_LISTSET: use(long(a) + (qm_ins::bx(ins) & 31) + 1); break;
        case VM_METHOD: use(long(a) + 1); break;
        default: break;
        }
    }
    // Parameters occupy registers even when no instruction touches them, and a vararg function
    // needs one more. The result is held to 255, the most .regs accepts.
    int n = std::max(top + 1, f.n_params + (f.is_vararg ? 1 : 0));
    return std::clamp(n, 0, 255);
}

} // namespace qmasm
