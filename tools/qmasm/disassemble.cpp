// The text form's printer. It writes exactly what the parser needs to rebuild the same record: the
// constant pool in full whenever inline constants alone would not recreate it, full operand lists when
// a normally hidden field is set, and labels only for targets inside the code.
#include <charconv>
#include <cstdio>

#include "operands.h"
#include "qmasm.h"
#include "text.h"

namespace qmasm {

namespace detail {

std::string number_text(double d) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    return ec == std::errc() ? std::string(buf, end) : std::string("nan");
}

std::string quote(std::string_view s) {
    std::string q = "\"";
    for (char c : s) {
        switch (c) {
        case '\n': q += "\\n"; break;
        case '\t': q += "\\t"; break;
        case '\r': q += "\\r"; break;
        case '\\': q += "\\\\"; break;
        case '"': q += "\\\""; break;
        default:
            if (uint8_t(c) < 0x20 || c == 0x7f) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02X", unsigned(uint8_t(c)));
                q += buf;
            } else {
                q += c;
            }
        }
    }
    return q + "\"";
}

} // namespace detail

namespace {

using detail::Kind;

std::string value_text(const Const &c) {
    switch (c.kind) {
    case Const::Number: return detail::number_text(c.num);
    case Const::String: return detail::quote(c.str);
    default: return "nil";
    }
}

std::string name_text(const std::string &n) {
    return detail::is_ident(n) ? n : detail::quote(n);
}

class Printer {
  public:
    std::string out;
    void function(const Function &f, const std::string &name, int depth);
    // One instruction alone; a jump target reads Ln, the index of the instruction it lands on.
    std::string single(const Function &f, int pc, const ListingNames *names) {
        f_ = &f;
        names_ = names;
        target_.assign(f.code.size() + 1, false);
        int folded;
        std::string s = instruction(pc, &folded), one;
        // the column padding of a listing has no use on one line
        for (char c : s)
            if (c != ' ' || (!one.empty() && one.back() != ' ')) one += c;
        while (!one.empty() && one.back() == ' ')
            one.pop_back();
        return one;
    }

  private:
    const Function *f_ = nullptr;
    const ListingNames *names_ = nullptr;
    std::string name_;
    std::vector<bool> target_;

    // Nested functions are named by their path, so that each name reads the same everywhere.
    std::string child_name(size_t i) const {
        if (names_ && i < names_->children.size()) return names_->children[i].name;
        return (name_ == "main" ? "f" : name_ + "_") + std::to_string(i);
    }

    int first_index(size_t i) const {
        for (size_t j = 0; j < i; j++)
            if (f_->k[j].same(f_->k[i])) return int(j);
        return int(i);
    }
    std::string const_text(unsigned i) const {
        if (i < f_->k.size() && first_index(i) == int(i)) return value_text(f_->k[i]);
        return "k(" + std::to_string(i) + ")";
    }
    std::string operand(Kind k, unsigned v) const {
        switch (k) {
        case Kind::Reg: return "r" + std::to_string(v);
        case Kind::RK:
            if (v < unsigned(qm_ins::RK_CONST)) return "r" + std::to_string(v);
            return const_text(v - qm_ins::RK_CONST);
        case Kind::Const: return const_text(v);
        case Kind::Proto: return v < f_->protos.size() ? child_name(v) : "#" + std::to_string(v);
        default: return std::to_string(v);
        }
    }
    std::string target_text(int pc, long dist) const {
        long t = pc + 1 + dist;
        if (t >= 0 && t <= long(f_->code.size())) return "L" + std::to_string(t);
        return std::to_string(dist);
    }
    bool natural_pool() const;
    int captures(int pc) const;
    std::string instruction(int pc, int *folded) const;
};

// Whether inline constants, read in order, rebuild the pool by themselves.
bool Printer::natural_pool() const {
    using namespace detail;
    std::vector<Const> pool;
    auto add = [&](unsigned i) {
        if (i >= f_->k.size()) return;
        for (const Const &c : pool)
            if (c.same(f_->k[i])) return;
        pool.push_back(f_->k[i]);
    };
    for (uint32_t ins : f_->code) {
        unsigned op = qm_ins::op(ins);
        if (op >= unsigned(VM_NUM_OPCODES)) continue;
        if (vm_opinfo[op].format == QM_FMT_ABC) {
            if (kind_b(op) == Kind::RK && qm_ins::b(ins) >= unsigned(qm_ins::RK_CONST))
                add(qm_ins::b(ins) - qm_ins::RK_CONST);
            if (kind_c(op) == Kind::RK && qm_ins::c(ins) >= unsigned(qm_ins::RK_CONST))
                add(qm_ins::c(ins) - qm_ins::RK_CONST);
        } else if (vm_opinfo[op].format == QM_FMT_ABx && kind_bx(op) == Kind::Const) {
            add(qm_ins::bx(ins));
        }
    }
    if (pool.size() != f_->k.size()) return false;
    for (size_t i = 0; i < pool.size(); i++)
        if (!pool[i].same(f_->k[i])) return false;
    return true;
}

// How many capture instructions after the MAKECLOSURE at pc can be written on its line: all of its
// function's upvalues, or -1 when they do not have the plain capture shape.
int Printer::captures(int pc) const {
    uint32_t ins = f_->code[size_t(pc)];
    unsigned bx = qm_ins::bx(ins);
    if (bx >= f_->protos.size()) return -1;
    const Function &p = f_->protos[bx];
    int n = p.n_upvalues < 0 ? int(p.upvalue_names.size()) : p.n_upvalues;
    if (pc + n >= int(f_->code.size())) return -1;
    bool lines = f_->lines.size() == f_->code.size();
    for (int i = 1; i <= n; i++) {
        uint32_t c = f_->code[size_t(pc + i)];
        unsigned op = qm_ins::op(c);
        if ((op != VM_COPY && op != VM_UPVALUE_GET) || qm_ins::a(c) != 0 || qm_ins::c(c) != 0) return -1;
        if (target_[size_t(pc + i)]) return -1;
        if (lines && f_->lines[size_t(pc + i)] != f_->lines[size_t(pc)]) return -1;
    }
    return n;
}

std::string Printer::instruction(int pc, int *folded) const {
    using namespace detail;
    uint32_t ins = f_->code[size_t(pc)];
    unsigned op = qm_ins::op(ins);
    *folded = 0;
    if (op >= unsigned(VM_NUM_OPCODES)) {
        char buf[24];
        std::snprintf(buf, sizeof buf, ".raw 0x%08X", unsigned(ins));
        return buf;
    }
    std::string s = vm_opinfo[op].name;
    s.resize(std::max<size_t>(s.size() + 1, 12), ' ');
    std::vector<std::string> ops;
    switch (vm_opinfo[op].format) {
    case QM_FMT_ABC: {
        const unsigned v[3] = {qm_ins::a(ins), qm_ins::b(ins), qm_ins::c(ins)};
        const Kind kinds[3] = {kind_a(op), kind_b(op), kind_c(op)};
        unsigned shown = shown_fields(op);
        for (int f = 0; f < 3; f++)
            if (!((shown >> f) & 1) && v[f] != 0) shown = SHOW_A | SHOW_B | SHOW_C;
        for (int f = 0; f < 3; f++)
            if ((shown >> f) & 1) ops.push_back(operand(kinds[f], v[f]));
        break;
    }
    case QM_FMT_ABx:
        ops.push_back(operand(Kind::Reg, qm_ins::a(ins)));
        ops.push_back(operand(kind_bx(op), qm_ins::bx(ins)));
        if (op == VM_MAKECLOSURE) {
            int n = captures(pc);
            for (int i = 1; i <= n; i++) {
                uint32_t c = f_->code[size_t(pc + i)];
                ops.push_back((qm_ins::op(c) == VM_COPY ? "r" : "u") + std::to_string(qm_ins::b(c)));
            }
            *folded = std::max(n, 0);
        }
        break;
    case QM_FMT_AsBx:
        ops.push_back(operand(Kind::Reg, qm_ins::a(ins)));
        ops.push_back(target_text(pc, qm_ins::sbx(ins)));
        break;
    case QM_FMT_J:
        ops.push_back(target_text(pc, qm_ins::jdist(ins)));
        if (qm_ins::jkind(ins) == unsigned(qm_ins::K_GOSUB))
            ops.push_back("gosub");
        else if (qm_ins::jkind(ins) != 0)
            ops.push_back(std::to_string(qm_ins::jkind(ins)));
        break;
    }
    for (size_t i = 0; i < ops.size(); i++)
        s += (i ? ", " : "") + ops[i];
    return s;
}

void Printer::function(const Function &f, const std::string &name, int depth) {
    f_ = &f;
    name_ = name;
    const std::string ind(size_t(depth) * 4, ' '), in2 = ind + "    ";
    auto line = [&](const std::string &indent, const std::string &text) { out += indent + text + "\n"; };
    line(ind, ".function " + name);
    if (f.source) line(in2, ".source " + detail::quote(*f.source));
    // a nested function always states it, as the parser would otherwise take its .function's line
    if (f.line_defined || depth > 0) line(in2, ".linedefined " + std::to_string(f.line_defined));
    if (f.n_params) line(in2, ".params " + std::to_string(f.n_params));
    if (f.is_vararg) line(in2, f.is_vararg == 1 ? ".vararg" : ".vararg " + std::to_string(f.is_vararg));
    if (f.max_stack >= 0) line(in2, ".regs " + std::to_string(f.max_stack));
    if (f.n_upvalues >= 0 && size_t(f.n_upvalues) != f.upvalue_names.size())
        line(in2, ".upvalues " + std::to_string(f.n_upvalues));
    for (const std::string &u : f.upvalue_names)
        line(in2, ".upvalue " + name_text(u));
    if (!natural_pool())
        for (const Const &c : f.k)
            line(in2, ".const " + value_text(c));
    for (const LocalVar &v : f.locals)
        line(in2, ".local " + name_text(v.name) + " " + std::to_string(v.start_pc) + " " +
                      std::to_string(v.end_pc));

    const int n = int(f.code.size());
    target_.assign(size_t(n) + 1, false);
    for (int pc = 0; pc < n; pc++) {
        uint32_t ins = f.code[size_t(pc)];
        unsigned op = qm_ins::op(ins);
        if (op >= unsigned(VM_NUM_OPCODES)) continue;
        long t = -1;
        if (vm_opinfo[op].format == QM_FMT_J)
            t = pc + 1L + qm_ins::jdist(ins);
        else if (vm_opinfo[op].format == QM_FMT_AsBx)
            t = pc + 1L + qm_ins::sbx(ins);
        if (t >= 0 && t <= n) target_[size_t(t)] = true;
    }
    const bool lines = f.lines.size() == f.code.size() && n > 0;
    if (!lines && !f.lines.empty())
        line(in2, "; a line table of " + std::to_string(f.lines.size()) + " entries cannot be shown");
    for (int pc = 0; pc < n; pc++) {
        if (target_[size_t(pc)]) line(ind, "L" + std::to_string(pc) + ":");
        if (lines && (pc == 0 || f.lines[size_t(pc)] != f.lines[size_t(pc - 1)]))
            line(in2, ".line " + std::to_string(f.lines[size_t(pc)]));
        int folded;
        std::string text = instruction(pc, &folded);
        text.resize(std::max<size_t>(text.size() + 1, 40), ' ');
        line(in2, text + "; " + std::to_string(pc));
        pc += folded;
    }
    if (target_[size_t(n)]) line(ind, "L" + std::to_string(n) + ":");
    for (size_t i = 0; i < f.protos.size(); i++) {
        function(f.protos[i], child_name(i), depth + 1);
        f_ = &f;
        name_ = name;
    }
    line(ind, ".end");
}

} // namespace

std::string to_text(const Function &main) {
    Printer p;
    p.function(main, "main", 0);
    return p.out;
}

std::string instruction_text(const Function &f, int pc, const ListingNames *names) {
    if (pc < 0 || size_t(pc) >= f.code.size()) return {};
    Printer p;
    return p.single(f, pc, names);
}

std::string disassemble(std::string_view chunk, std::string *error) {
    Function f;
    if (!from_chunk(chunk, &f, error)) return {};
    return to_text(f);
}

} // namespace qmasm
