// The control flow behind the lost-register warning: what each instruction does to the set of registers
// a call overwrote, and a forward pass over a function in which the instruction after a Gosub jump
// continues with what the subroutine's returns leave, not with what the jump saw.
#pragma once
#include <bitset>
#include <vector>

#include "operands.h"
#include "qmasm.h"

namespace qmasm::detail {

using Regs = std::bitset<256>;

// What code does to the set of lost registers: lost := (lost AND NOT kill) OR gen. A call adds the
// registers above its results, an instruction that writes registers takes them out.
struct Effect {
    Regs kill, gen;
    bool operator==(const Effect &) const = default;
};

Effect effect_of(const Function &f, int pc);
// The same on the way from pc to `to`: a TEST writes R(A) only on the way to the JUMP it takes.
Effect effect_of(const Function &f, int pc, int to);

// The function register of a call, and the registers [first, last] defined after it (none when last <
// first): a loop step calls its iterator from A+C+3 for C + 1 results and copies them to A+2, so it
// keeps A+2 .. A+2C+3. A call that keeps all its results (C = 0) is open: only R(A) is sure to hold
// one, how many follow depends on the callee.
struct CallShape {
    long func, first, last;
    bool open;
};
CallShape call_shape(uint32_t ins);

int upvalue_count(const Function &f);

// The passes over one function: first one per subroutine (from a Gosub target to the Gosub returns it
// reaches, with nested Gosubs taken through their own summaries until none changes), then the function's
// own from its first instruction, into the subroutines as well.
class Flow {
  public:
    explicit Flow(const Function &f);
    bool reached(int pc) const { return reached_[size_t(pc)] != 0; }
    // The registers lost on some path from the start to pc.
    const Regs &lost_at(int pc) const { return in_[size_t(pc)].gen; }
    // Where control may come from; after a Gosub jump, from its subroutine's returns.
    std::vector<std::vector<int>> predecessors() const;

  private:
    struct Subroutine {
        int entry = 0;
        bool returns = false; // a Gosub return is reached from the entry
        Effect effect;        // from the entry to its returns, over every path
        std::vector<int> return_pcs;
        std::vector<int> users; // subroutines whose summary took this one's
    };
    const Function &f_;
    const int n_;
    std::vector<Effect> in_; // from the entry of the last pass to each instruction
    std::vector<char> reached_, queued_;
    std::vector<int> touched_, work_;
    std::vector<Subroutine> subs_;
    std::vector<int> sub_at_; // the subroutine that starts at each instruction, -1 for none

    // The instruction a Gosub jump at pc enters, -1 when it is none.
    int gosub_target(int pc) const;
    void reach(int pc, const Effect &e);
    void pass(int entry, bool into_subroutines, std::vector<int> *returns, std::vector<int> *used);
    void summarize();
};

} // namespace qmasm::detail
