// The lost-register warning's control flow: instruction effects on the set of lost registers, and the
// passes that follow a function's jumps, loops and Gosubs. A Gosub is a jump whose RETURN comes back to
// the instruction after it, so that instruction starts from the subroutine's returns: each subroutine is
// summarized once as the effect of all its paths, and nested or recursive Gosubs reuse the summaries.
#include "lint_flow.h"

#include <algorithm>
#include <numeric>

namespace qmasm::detail {

namespace {

Regs range(long from, long to) {
    Regs r;
    for (long i = std::max(from, 0L); i <= std::min(to, 255L); i++)
        r.set(size_t(i));
    return r;
}

// First a, then b.
Effect then(const Effect &a, const Effect &b) {
    return {a.kill | b.kill, (a.gen & ~b.kill) | b.gen};
}

// Along a or along b: lost when lost on either path.
Effect either(const Effect &a, const Effect &b) {
    return {a.kill & b.kill, a.gen | b.gen};
}

// The values a call with C > 0 leaves from its register A on: C - 1 results, and a catching call of a
// command puts its error code in front of them (a catching call of a script function does not, but
// which of the two it calls is not known here).
long kept_values(unsigned op, long c) {
    return op == VM_CALL_CATCH || op == VM_CALL_TAIL_CATCH ? c : c - 1;
}

bool is_gosub_return(uint32_t i) {
    return qm_ins::op(i) == VM_RETURN && qm_ins::c(i) == 1;
}

// Where control may go after the instruction at pc; a Gosub jump's own return is left to the pass.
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
    case VM_JUMP: to(pc + 1L + qm_ins::jdist(i)); break;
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

} // namespace

CallShape call_shape(uint32_t i) {
    const unsigned o = qm_ins::op(i);
    const long a = qm_ins::a(i), c = qm_ins::c(i);
    if (o == VM_ITERSTEP) return {a + c + 3, a + 2, a + 2 * c + 3, false};
    if (c == 0) return {a, a, a, true};
    return {a, a, a + kept_values(o, c) - 1, false};
}

int upvalue_count(const Function &f) {
    return f.n_upvalues < 0 ? int(f.upvalue_names.size()) : f.n_upvalues;
}

Effect effect_of(const Function &f, int pc) {
    Effect e;
    const uint32_t i = f.code[size_t(pc)];
    const unsigned o = qm_ins::op(i);
    const long a = qm_ins::a(i), b = qm_ins::b(i);
    if (o >= unsigned(VM_NUM_OPCODES)) return e;
    if (is_call(o) || o == VM_ITERSTEP) {
        const CallShape s = call_shape(i);
        e.kill = range(s.first, s.last);
        e.gen = range(s.last + 1, 255);
        return e;
    }
    switch (o) {
    case VM_CLEAR: e.kill = range(a, b); break;
    case VM_METHOD:
    case VM_ITERPREP: e.kill = range(a, a + 1); break;
    case VM_FORSTEP: e.kill = range(a, a + 2); break;
    default:
        if (vm_opinfo[o].sets_a) e.kill.set(size_t(a));
    }
    return e;
}

Effect effect_of(const Function &f, int pc, int to) {
    Effect e = effect_of(f, pc);
    const uint32_t i = f.code[size_t(pc)];
    if (qm_ins::op(i) == VM_TEST && to != pc + 1) e.kill.reset(size_t(qm_ins::a(i))); // the JUMP skipped
    return e;
}

Flow::Flow(const Function &f)
    : f_(f), n_(int(f.code.size())), in_(size_t(n_)), reached_(size_t(n_), 0), queued_(size_t(n_), 0),
      sub_at_(size_t(n_), -1) {
    for (int pc = 0; pc < n_; pc++)
        if (const int t = gosub_target(pc); t >= 0 && sub_at_[size_t(t)] < 0) {
            sub_at_[size_t(t)] = int(subs_.size());
            subs_.push_back({});
            subs_.back().entry = t;
        }
    summarize();
    if (n_ > 0) pass(0, true, nullptr, nullptr);
}

int Flow::gosub_target(int pc) const {
    const uint32_t i = f_.code[size_t(pc)];
    if (qm_ins::op(i) != VM_JUMP || qm_ins::jkind(i) != unsigned(qm_ins::K_GOSUB)) return -1;
    const long t = pc + 1L + qm_ins::jdist(i);
    return t >= 0 && t < n_ ? int(t) : -1;
}

void Flow::reach(int pc, const Effect &e) {
    Effect &in = in_[size_t(pc)];
    if (!reached_[size_t(pc)]) {
        reached_[size_t(pc)] = 1;
        touched_.push_back(pc);
        in = e;
    } else {
        const Effect joined = either(in, e);
        if (joined == in) return;
        in = joined;
    }
    if (!queued_[size_t(pc)]) queued_[size_t(pc)] = 1, work_.push_back(pc);
}

// From entry, where nothing is lost yet. The function's own pass goes into the subroutines, so that their
// reads are checked with what their callers lost; a subroutine's pass stays in the subroutine.
void Flow::pass(int entry, bool into_subroutines, std::vector<int> *returns, std::vector<int> *used) {
    for (int pc : touched_)
        reached_[size_t(pc)] = 0;
    touched_.clear();
    reach(entry, Effect{});
    int next[2];
    while (!work_.empty()) {
        const int pc = work_.back();
        work_.pop_back();
        queued_[size_t(pc)] = 0;
        const Effect out = then(in_[size_t(pc)], effect_of(f_, pc));
        if (is_gosub_return(f_.code[size_t(pc)])) {
            if (returns) returns->push_back(pc);
            continue;
        }
        if (const int t = gosub_target(pc); t >= 0) {
            const int s = sub_at_[size_t(t)];
            if (into_subroutines) reach(t, out);
            if (used) used->push_back(s);
            if (subs_[size_t(s)].returns && pc + 1 < n_) reach(pc + 1, then(out, subs_[size_t(s)].effect));
            continue;
        }
        for (int j = 0, k = successors(f_, pc, next); j < k; j++)
            reach(next[j], then(in_[size_t(pc)], effect_of(f_, pc, next[j])));
    }
}

// A subroutine's summary grows as those it uses grow, so it is made again whenever one of them changes.
void Flow::summarize() {
    std::vector<int> work(subs_.size());
    std::iota(work.begin(), work.end(), 0);
    std::vector<char> queued(subs_.size(), 1);
    std::vector<int> returns, used;
    while (!work.empty()) {
        const int s = work.back();
        work.pop_back();
        queued[size_t(s)] = 0;
        returns.clear();
        used.clear();
        pass(subs_[size_t(s)].entry, false, &returns, &used);
        std::sort(returns.begin(), returns.end());
        returns.erase(std::unique(returns.begin(), returns.end()), returns.end());
        for (int u : used) {
            std::vector<int> &users = subs_[size_t(u)].users;
            if (std::find(users.begin(), users.end(), s) == users.end()) users.push_back(s);
        }
        Effect e;
        for (size_t k = 0; k < returns.size(); k++)
            e = k ? either(e, in_[size_t(returns[k])]) : in_[size_t(returns[k])];
        Subroutine &sub = subs_[size_t(s)];
        sub.return_pcs = returns;
        if (sub.returns == !returns.empty() && sub.effect == e) continue;
        sub.returns = !returns.empty();
        sub.effect = e;
        for (int u : sub.users)
            if (!queued[size_t(u)]) queued[size_t(u)] = 1, work.push_back(u);
    }
}

std::vector<std::vector<int>> Flow::predecessors() const {
    std::vector<std::vector<int>> preds(static_cast<size_t>(n_));
    int next[2];
    for (int q = 0; q < n_; q++) {
        if (!reached_[size_t(q)]) continue;
        if (const int t = gosub_target(q); t >= 0) {
            preds[size_t(t)].push_back(q);
            const Subroutine &s = subs_[size_t(sub_at_[size_t(t)])];
            if (s.returns && q + 1 < n_)
                preds[size_t(q + 1)].insert(preds[size_t(q + 1)].end(), s.return_pcs.begin(),
                                            s.return_pcs.end());
            continue;
        }
        for (int j = 0, k = successors(f_, q, next); j < k; j++)
            preds[size_t(next[j])].push_back(q);
    }
    return preds;
}

} // namespace qmasm::detail
