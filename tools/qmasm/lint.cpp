// The assembler's warning about registers lost to a call: a call owns every register from its function
// register up (the called function's frame, or a command's stack, lies there, and a collection during a
// command clears what is above its top), so only its results survive it. A forward pass over each
// function's control flow (lint_flow.cpp) finds the instructions that read or capture such a register
// while, on some path from a call, nothing wrote it since.
#include <algorithm>
#include <string>
#include <vector>

#include "lint_flow.h"
#include "qmasm.h"

namespace qmasm {

namespace {

using detail::call_shape;
using detail::CallShape;
using detail::Effect;
using detail::Regs;

// Past this many in a listing, the call that lost a register is not traced back (each trace walks the
// function once).
constexpr size_t kTraced = 64;

// The function register of the open call (C = 0) whose results the instruction at pc takes up to the
// stack top, -1 when the instruction before it is none.
long open_call_before(const Function &f, int pc) {
    if (pc == 0) return -1;
    const uint32_t i = f.code[size_t(pc - 1)];
    return detail::is_call(qm_ins::op(i)) && qm_ins::c(i) == 0 ? long(qm_ins::a(i)) : -1;
}

// The registers the instruction at pc reads, as ranges [from, to].
void reads(const Function &f, int pc, std::vector<std::pair<long, long>> *out) {
    out->clear();
    const uint32_t i = f.code[size_t(pc)];
    const unsigned o = qm_ins::op(i);
    if (o >= unsigned(VM_NUM_OPCODES)) return;
    const qmOpInfo &in = vm_opinfo[o];
    const long a = qm_ins::a(i), b = qm_ins::b(i), c = qm_ins::c(i);
    auto one = [&](long r) { out->push_back({r, r}); };
    if (in.format == QM_FMT_ABC) {
        // CLEAR names its last register in B, to set it
        if (in.b_reg && o != VM_CLEAR) one(b);
        if (in.b_rk && b < qm_ins::RK_CONST) one(b);
        if (in.c_rk && c < qm_ins::RK_CONST) one(c);
    }
    // B = 0 (and LISTSETOPEN) take the values up to the stack top: the registers up to the open call
    // before it, then that call's results
    const long open = open_call_before(f, pc);
    switch (o) {
    case VM_GLOBAL_SET:
    case VM_UPVALUE_SET:
    case VM_INDEX_SET:
    case VM_ITERPREP: one(a); break;
    case VM_LISTSETOPEN: out->push_back({a, std::max(a, open - 1)}); break;
    case VM_JOIN: out->push_back({b, c}); break;
    case VM_CALL:
    case VM_CALL_TAIL:
    case VM_CALL_CATCH:
    case VM_CALL_TAIL_CATCH: out->push_back({a, b == 0 ? std::max(a, open - 1) : a + b - 1}); break;
    case VM_RETURN:
        if (c != 1 && b >= 2) out->push_back({a, a + b - 2});
        if (c != 1 && b == 0) out->push_back({a, open - 1});
        break;
    case VM_FORSTEP:
    case VM_ITERSTEP: out->push_back({a, a + 2}); break;
    case VM_LISTSET: out->push_back({a, a + long(qm_ins::bx(i) & 31) + 1}); break;
    case VM_MAKECLOSURE: {
        // a capture shares the register as it is now; the closure's own register is the one this
        // instruction sets (a local function that calls itself captures it)
        const unsigned bx = qm_ins::bx(i);
        const int n = bx < f.protos.size() ? detail::upvalue_count(f.protos[bx]) : 0;
        for (int k = 1; k <= n && size_t(pc + k) < f.code.size(); k++) {
            const uint32_t capture = f.code[size_t(pc + k)];
            if (qm_ins::op(capture) == VM_COPY && long(qm_ins::b(capture)) != a) one(qm_ins::b(capture));
        }
        break;
    }
    default: break;
    }
}

// The call that lost reg on its way to pc: back from pc along the ways control came that leave reg alone.
int losing_call(const Function &f, const std::vector<std::vector<int>> &preds, int pc, int reg) {
    std::vector<char> seen(f.code.size(), 0);
    std::vector<std::pair<int, int>> todo; // an instruction and the one control went to from it
    for (int q : preds[size_t(pc)])
        todo.push_back({q, pc});
    while (!todo.empty()) {
        const auto [q, to] = todo.back();
        todo.pop_back();
        const Effect e = detail::effect_of(f, q, to);
        if (e.gen.test(size_t(reg))) return q;  // the call
        if (e.kill.test(size_t(reg))) continue; // written on this way
        if (seen[size_t(q)]) continue;
        seen[size_t(q)] = 1;
        for (int p : preds[size_t(q)])
            todo.push_back({p, q});
    }
    return -1;
}

void check(const Function &f, std::vector<int> *path, std::vector<LostRegister> *out) {
    const int n = int(f.code.size());
    if (n > 0) {
        const detail::Flow flow(f);
        std::vector<std::vector<int>> preds;
        auto trace = [&](int pc, int reg) {
            if (out->size() >= kTraced) return -1;
            if (preds.empty()) preds = flow.predecessors(); // made once, for the first warning
            return losing_call(f, preds, pc, reg);
        };
        std::vector<std::pair<long, long>> ranges;
        for (int pc = 0; pc < n; pc++) {
            if (!flow.reached(pc) || flow.lost_at(pc).none()) continue;
            const Regs &lost = flow.lost_at(pc);
            reads(f, pc, &ranges);
            Regs told;
            for (const auto &[from, to] : ranges)
                for (long r = std::max(from, 0L); r <= std::min(to, 255L); r++)
                    if (lost.test(size_t(r)) && !told.test(size_t(r))) {
                        told.set(size_t(r));
                        const int call = trace(pc, int(r));
                        out->push_back({*path, pc, int(r), call});
                        break; // the first of a range tells enough
                    }
        }
    }
    for (size_t k = 0; k < f.protos.size(); k++) {
        path->push_back(int(k));
        check(f.protos[k], path, out);
        path->pop_back();
    }
}

} // namespace

std::vector<LostRegister> lost_registers(const Function &main) {
    std::vector<LostRegister> out;
    std::vector<int> path;
    check(main, &path, &out);
    return out;
}

std::string lost_register_text(const Listing &l, const LostRegister &w) {
    const Function *f = function_at(l, w.path);
    const bool captures = f && qm_ins::op(f->code[size_t(w.pc)]) == VM_MAKECLOSURE;
    std::string text =
        where_text(l, w.path, w.pc) + (captures ? ": captures r" : ": reads r") + std::to_string(w.reg);
    if (!f || w.call_pc < 0) return text + ", which a call before it overwrote";
    const uint32_t call = f->code[size_t(w.call_pc)];
    const CallShape s = call_shape(call);
    const ListingNames *names = names_at(l, w.path);
    text += ", which the " + std::string(vm_opinfo[qm_ins::op(call)].name);
    if (names && size_t(w.call_pc) < names->lines.size())
        text += " at line " + std::to_string(names->lines[size_t(w.call_pc)]);
    text +=
        " (" + instruction_text(*f, w.call_pc, names) + ") overwrote: a call takes every register from its ";
    text += "function register r" + std::to_string(s.func) + " up and gives back only its results (";
    if (s.open)
        text += "from r" + std::to_string(s.first) + " up, as many as it returns, here";
    else if (s.last < s.first)
        text += "none here";
    else if (s.last == s.first)
        text += "r" + std::to_string(s.first) + " here";
    else
        text += "r" + std::to_string(s.first) + " .. r" + std::to_string(s.last) + " here";
    return text + "), and nothing wrote r" + std::to_string(w.reg) + " since";
}

std::vector<std::string> listing_warnings(const Listing &l, size_t most) {
    std::vector<std::string> lines;
    const std::vector<LostRegister> lost = lost_registers(l.main);
    for (size_t i = 0; i < lost.size() && i < most; i++)
        lines.push_back(lost_register_text(l, lost[i]));
    if (lost.size() > most)
        lines.push_back(std::to_string(lost.size() - most) +
                        " more reads of registers that a call overwrote");
    return lines;
}

} // namespace qmasm
