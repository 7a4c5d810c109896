// The assembler's warning about registers lost to a call: a call owns every register from its function
// register up (the called function's frame, or a command's stack, lies there, and a collection during a
// command clears what is above its top), so only its results survive it. A forward pass over each
// function's control flow finds the instructions that read such a register while, on some path from a
// call, nothing wrote it since.
#include <algorithm>
#include <bitset>
#include <string>
#include <vector>

#include "operands.h"
#include "qmasm.h"

namespace qmasm {

namespace {

using Regs = std::bitset<256>;
// Past this many in a listing, the call that lost a register is not traced back (each trace walks the
// function once).
constexpr size_t kTraced = 64;

bool is_call(unsigned op) {
    return op == VM_CALL || op == VM_CALL_TAIL || op == VM_CALL_CATCH || op == VM_CALL_TAIL_CATCH;
}

void set_range(Regs &r, long from, long to, bool value) {
    for (long i = std::max(from, 0L); i <= std::min(to, 255L); i++)
        r.set(size_t(i), value);
}

// The values a call with C > 0 leaves from its register A on: C - 1 results, and a catching call of a
// command puts its error code in front of them (a catching call of a script function does not, but
// which of the two it calls is not known here).
long kept_values(unsigned op, long c) {
    return op == VM_CALL_CATCH || op == VM_CALL_TAIL_CATCH ? c : c - 1;
}

// The function register of a call, and the registers [first, last] defined after it (none when last <
// first): a loop step calls its iterator from A+C+3 and keeps A+2 .. A+C+5.
struct CallShape {
    long func, first, last;
};
CallShape call_shape(uint32_t i) {
    const unsigned o = qm_ins::op(i);
    const long a = qm_ins::a(i), c = qm_ins::c(i);
    if (o == VM_ITERSTEP) return {a + c + 3, a + 2, a + c + 5};
    return {a, a, a + kept_values(o, c) - 1};
}

int upvalue_count(const Function &f) {
    return f.n_upvalues < 0 ? int(f.upvalue_names.size()) : f.n_upvalues;
}

// What the instruction at pc does to the registers: written ones leave the set, and a call puts every
// register above its results in.
void apply(const Function &f, int pc, Regs &lost) {
    const uint32_t i = f.code[size_t(pc)];
    const unsigned o = qm_ins::op(i);
    const long a = qm_ins::a(i), b = qm_ins::b(i), c = qm_ins::c(i);
    if (o >= unsigned(VM_NUM_OPCODES)) return;
    if (is_call(o) && c == 0) {
        set_range(lost, a, 255, false); // all its results, as many as they are
        return;
    }
    if (is_call(o) || o == VM_ITERSTEP) {
        const CallShape s = call_shape(i);
        set_range(lost, s.first, s.last, false);
        set_range(lost, s.last + 1, 255, true);
        return;
    }
    switch (o) {
    case VM_CLEAR: set_range(lost, a, b, false); break;
    case VM_METHOD:
    case VM_ITERPREP: set_range(lost, a, a + 1, false); break;
    case VM_FORSTEP: set_range(lost, a, a + 2, false); break;
    default:
        if (vm_opinfo[o].sets_a) lost.reset(size_t(a));
    }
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
    switch (o) {
    case VM_GLOBAL_SET:
    case VM_UPVALUE_SET:
    case VM_INDEX_SET:
    case VM_ITERPREP:
    case VM_LISTSETOPEN: one(a); break;
    case VM_JOIN: out->push_back({b, c}); break;
    case VM_CALL:
    case VM_CALL_TAIL:
    case VM_CALL_CATCH:
    case VM_CALL_TAIL_CATCH: out->push_back({a, b == 0 ? a : a + b - 1}); break; // B = 0: a call's results
    case VM_RETURN:
        if (c != 1 && b >= 2) out->push_back({a, a + b - 2});
        break;
    case VM_FORSTEP:
    case VM_ITERSTEP: out->push_back({a, a + 2}); break;
    case VM_LISTSET: out->push_back({a, a + long(qm_ins::bx(i) & 31) + 1}); break;
    default: break;
    }
}

// Where control may go after the instruction at pc.
int successors(const Function &f, int pc, int out[2]) {
    const int n = int(f.code.size());
    const uint32_t i = f.code[size_t(pc)];
    const unsigned o = qm_ins::op(i);
    int k = 0;
    auto to = [&](long t) {
        if (t >= 0 && t < n) out[k++] = int(t);
    };
    if (o >= unsigned(VM_NUM_OPCODES)) {
        to(pc + 1);
        return k;
    }
    switch (o) {
    case VM_RETURN: break;
    case VM_JUMP:
        to(pc + 1L + qm_ins::jdist(i));
        if (qm_ins::jkind(i) == unsigned(qm_ins::K_GOSUB)) to(pc + 1); // where its RETURN comes back to
        break;
    case VM_FORSTEP:
        to(pc + 1);
        to(pc + 1L + qm_ins::sbx(i));
        break;
    case VM_ITERPREP: to(pc + 1L + qm_ins::sbx(i)); break;
    case VM_LOADNUM: to(pc + (qm_ins::c(i) ? 2 : 1)); break;
    case VM_MAKECLOSURE: {
        const unsigned bx = qm_ins::bx(i);
        to(pc + 1L + (bx < f.protos.size() ? upvalue_count(f.protos[bx]) : 0)); // over its captures
        break;
    }
    default:
        to(pc + 1);
        if (vm_opinfo[o].test) to(pc + 2); // the JUMP after it, or past it
    }
    return k;
}

// The call that lost reg on its way to pc: back from pc through instructions that leave reg alone.
int losing_call(const Function &f, const std::vector<std::vector<int>> &preds, int pc, int reg) {
    std::vector<char> seen(f.code.size(), 0);
    std::vector<int> todo(preds[size_t(pc)]);
    while (!todo.empty()) {
        const int q = todo.back();
        todo.pop_back();
        if (seen[size_t(q)]) continue;
        seen[size_t(q)] = 1;
        Regs none, only;
        only.set(size_t(reg));
        apply(f, q, none);
        apply(f, q, only);
        if (none.test(size_t(reg))) return q;  // the call
        if (!only.test(size_t(reg))) continue; // written there
        todo.insert(todo.end(), preds[size_t(q)].begin(), preds[size_t(q)].end());
    }
    return -1;
}

void check(const Function &f, std::vector<int> *path, std::vector<LostRegister> *out) {
    const int n = int(f.code.size());
    if (n > 0) {
        const size_t count = f.code.size();
        std::vector<Regs> lost_in(count);
        std::vector<char> reached(count, 0), queued(count, 0);
        std::vector<std::vector<int>> preds;
        std::vector<int> work{0};
        reached[0] = queued[0] = 1;
        int next[2];
        while (!work.empty()) {
            const int pc = work.back();
            work.pop_back();
            queued[size_t(pc)] = 0;
            Regs lost = lost_in[size_t(pc)];
            apply(f, pc, lost);
            const int k = successors(f, pc, next);
            for (int j = 0; j < k; j++) {
                const size_t s = size_t(next[j]);
                if (!reached[s]) {
                    reached[s] = 1;
                    lost_in[s] = lost;
                } else if ((lost_in[s] | lost) != lost_in[s]) {
                    lost_in[s] |= lost;
                } else {
                    continue;
                }
                if (!queued[s]) queued[s] = 1, work.push_back(int(s));
            }
        }
        auto trace = [&](int pc, int reg) {
            if (out->size() >= kTraced) return -1;
            if (preds.empty()) { // made once, for the first warning
                preds.resize(count);
                for (int q = 0; q < n; q++)
                    if (reached[size_t(q)])
                        for (int j = 0, k = successors(f, q, next); j < k; j++)
                            preds[size_t(next[j])].push_back(q);
            }
            return losing_call(f, preds, pc, reg);
        };
        std::vector<std::pair<long, long>> ranges;
        for (int pc = 0; pc < n; pc++) {
            if (!reached[size_t(pc)] || lost_in[size_t(pc)].none()) continue;
            reads(f, pc, &ranges);
            Regs told;
            for (const auto &[from, to] : ranges)
                for (long r = std::max(from, 0L); r <= std::min(to, 255L); r++)
                    if (lost_in[size_t(pc)].test(size_t(r)) && !told.test(size_t(r))) {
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
    std::string text = where_text(l, w.path, w.pc) + ": reads r" + std::to_string(w.reg);
    const Function *f = function_at(l, w.path);
    if (!f || w.call_pc < 0) return text + ", which a call before it overwrote";
    const uint32_t call = f->code[size_t(w.call_pc)];
    const CallShape s = call_shape(call);
    const ListingNames *names = names_at(l, w.path);
    text += ", which the " + std::string(vm_opinfo[qm_ins::op(call)].name);
    if (names && size_t(w.call_pc) < names->lines.size())
        text += " at line " + std::to_string(names->lines[size_t(w.call_pc)]);
    text += " (" + instruction_text(*f, w.call_pc) + ") overwrote: a call takes every register from its ";
    text += "function register r" + std::to_string(s.func) + " up and gives back only its results (";
    if (s.last < s.first)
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
