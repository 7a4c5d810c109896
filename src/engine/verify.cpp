// The bytecode verifier: a symbolic pass over a prototype's instructions that every loaded function
// must pass, so that the interpreter never indexes past its registers, constants, upvalues, nested
// prototypes or code. The same pass, tracking one register, finds the instruction that last set it.
#include "opcodes.h"
#include "vm.h"

namespace {

using namespace qm_ins;

struct Checker {
    const qmPrototype *p;
    bool reg_ok(long r) const { return r >= 0 && r < p->max_stack; }
    bool rk_ok(unsigned x) const {
        return x < unsigned(RK_CONST) ? reg_ok(x) : int(x - RK_CONST) < p->n_constants;
    }
    bool target_ok(long dest) const { return dest >= 0 && dest < p->n_code; }
};

bool prototype_ok(const qmPrototype *p) {
    if (p->max_stack > MAX_REGS) return false;
    // the call machinery places the fixed parameters (and the vararg table) in the first registers
    if (p->n_params + (p->is_vararg ? 1 : 0) > p->max_stack) return false;
    if (p->n_code <= 0 || !p->code) return false;
    if (p->n_lineinfo != 0 && p->n_lineinfo != p->n_code) return false;
    return op(p->code[p->n_code - 1]) == VM_RETURN;
}

} // namespace

int vm_symbolic_exec(const qmPrototype *p, int last_pc, int reg) {
    if (!prototype_ok(p)) return -1;
    const Checker ck{p};
    const int n = p->n_code;
    if (last_pc > n) last_pc = n;
    int last = n - 1;   // the final return: a neutral answer
    int pseudo_end = 0; // closure pseudo-instructions up to here set no register
    for (int pc = 0; pc < last_pc; pc++) {
        const uint32_t i = p->code[pc];
        const unsigned o = op(i);
        if (o >= unsigned(VM_NUM_OPCODES)) continue; // the interpreter skips it
        const qmOpInfo &info = vm_opinfo[o];
        const unsigned a = qm_ins::a(i);
        if (o != VM_JUMP && !ck.reg_ok(a)) return -1;
        unsigned b = 0, c = 0;
        switch (info.format) {
        case QM_FMT_ABC:
            b = qm_ins::b(i);
            c = qm_ins::c(i);
            if (info.b_reg && !ck.reg_ok(b)) return -1;
            if (info.b_rk && !ck.rk_ok(b)) return -1;
            if (info.c_rk && !ck.rk_ok(c)) return -1;
            break;
        case QM_FMT_ABx:
            b = bx(i);
            if (info.bx_const && int(b) >= p->n_constants) return -1;
            break;
        case QM_FMT_AsBx:
        case QM_FMT_J: break;
        }
        const bool counts = pc >= pseudo_end;
        if (info.sets_a && int(a) == reg && counts) last = pc;
        if (info.test && (pc + 2 >= n || op(p->code[pc + 1]) != VM_JUMP)) return -1;

        switch (o) {
        case VM_LOADNUM:
            if (c != 0 && pc + 2 >= n) return -1;
            break;
        case VM_CLEAR:
            if (int(a) <= reg && reg <= int(b) && counts) last = pc;
            break;
        case VM_UPVALUE_GET:
        case VM_UPVALUE_SET:
            if (b >= p->n_upvalues) return -1;
            break;
        case VM_GLOBAL_GET:
        case VM_GLOBAL_SET:
            if (p->constants[b].type != QM_TSTRING) return -1;
            break;
        case VM_JOIN:
            // every register from B to C is read
            if (c >= unsigned(RK_CONST) || b >= c || !ck.reg_ok(c)) return -1;
            break;
        case VM_JUMP: {
            const long dest = long(pc) + 1 + jdist(i);
            if (!ck.target_ok(dest)) return -1;
            if (reg >= 0 && pc < dest && dest <= last_pc) pc = int(dest) - 1;
            break;
        }
        case VM_FORSTEP:
            // index, limit and step live in A..A+2
            if (!ck.reg_ok(long(a) + 2) || !ck.target_ok(long(pc) + 1 + sbx(i))) return -1;
            if (reg >= int(a) && reg <= int(a) + 2) last = pc;
            break;
        case VM_ITERSTEP:
            // the iterator call is staged in A+C+3 .. A+C+5; the results land in A+2 .. A+C+2
            if (!ck.reg_ok(long(a) + c + 5)) return -1;
            if (reg >= int(a) + 2 && reg <= int(a + c) + 5) last = pc;
            break;
        case VM_ITERPREP:
            if (!ck.reg_ok(long(a) + 1) || !ck.target_ok(long(pc) + 1 + sbx(i))) return -1;
            if (reg == int(a) || reg == int(a) + 1) last = pc;
            break;
        case VM_CALL:
        case VM_CALL_TAIL:
        case VM_CALL_CATCH:
        case VM_CALL_TAIL_CATCH:
            if (b != 0 && !ck.reg_ok(long(a) + b - 1)) return -1;
            if (c == 0) {
                if (pc + 1 >= n || !follows_open_call(p->code[pc + 1])) return -1;
            } else if (c > 1 && !ck.reg_ok(long(a) + c - 2)) {
                return -1;
            }
            if (reg >= int(a) && counts) last = pc;
            break;
        case VM_RETURN:
            // every return but the Gosub return reads R(A) .. R(A+B-2), whatever C holds
            if (c != 1 && b >= 2 && !ck.reg_ok(long(a) + b - 2)) return -1;
            break;
        case VM_LISTSET:
            if (!ck.reg_ok(long(a) + (b & 31) + 1)) return -1;
            break;
        case VM_MAKECLOSURE: {
            if (int(b) >= p->n_protos || !p->protos || !p->protos[b]) return -1;
            const int nup = p->protos[b]->n_upvalues;
            if (pc + nup >= n) return -1;
            for (int k = 1; k <= nup; k++) {
                const unsigned o1 = op(p->code[pc + k]);
                if (o1 != VM_COPY && o1 != VM_UPVALUE_GET) return -1;
            }
            // the pseudo-instructions are still checked below as ordinary ones (a jump may land on
            // them), but they name captured variables, not registers being set
            if (pc + 1 + nup > pseudo_end) pseudo_end = pc + 1 + nup;
            break;
        }
        case VM_METHOD:
            if (!ck.reg_ok(long(a) + 1)) return -1;
            if (reg == int(a) + 1 && counts) last = pc;
            break;
        default: break;
        }
    }
    return last;
}

int vm_verify(const qmPrototype *p) {
    return vm_symbolic_exec(p, p->n_code, -1) >= 0;
}
