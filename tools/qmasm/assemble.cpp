// The text form's parser: one directive, label or instruction per line, read into FunctionBuilders
// (one per open .function), with every error reported at its line.
#include <algorithm>
#include <charconv>
#include <map>
#include <optional>

#include "operands.h"
#include "qmasm.h"
#include "text.h"

namespace qmasm {

namespace detail {

// The sign is taken first, then an optional 0x, so "-0x10" gives -16. A bare "0x" is too short to
// count as hexadecimal and fails as decimal, because the x is left over. The whole string has to
// be consumed for success, and out is untouched on failure.
bool parse_int(std::string_view s, long long *out) {
    bool neg = !s.empty() && s[0] == '-';
    if (neg) s.remove_prefix(1);
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    if (s.empty() || s[0] == '-' || s[0] == '+') return false;
    unsigned long long v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    // Capping the magnitude at 2^62 keeps both the conversion to long long and its negation free
    // of overflow.
    if (ec != std::errc() || end != s.data() + s.size() || v > (1ull << 62)) return false;
    *out = neg ? -(long long)v : (long long)v;
    return true;
}

// An x anywhere sends the text to parse_int, so hexadecimal constants are whole numbers under its
// 2^62 limit. The rest goes to from_chars, which ignores the locale and reports a value out of
// double's range as an error.
bool parse_number(std::string_view s, double *out) {
    long long i;
    if (s.find_first_of("xX") != std::string_view::npos) {
        if (!parse_int(s, &i)) return false;
        *out = double(i);
        return true;
    }
    if (s.empty() || s[0] == '+') return false;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
    return ec == std::errc() && end == s.data() + s.size();
}

} // namespace detail

namespace {

using detail::Kind;

// text holds the decoded content, without quotes or escapes, so quoted is what tells the string
// "nil" from the word nil. A quoted token may be empty; an unquoted one has at least one
// character, which is why callers may read text[0] after checking quoted.
struct Token {
    std::string text;
    bool quoted = false;
};

// An entry is created by a use or by a definition, whichever comes first. A label id below zero
// means the builder has not issued a label for it yet.
struct LabelInfo {
    Label label;
    bool defined = false;
    int use_line = 0; // first use while still undefined
};

// A MAKECLOSURE that names its function. The name may come before the nested .function, so the
// index is filled in by end_function, and line is kept to report a name that never turns up.
struct ProtoRef {
    int pc;
    std::string name;
    int line;
};

// One .function being read.
struct Scope {
    std::string name;
    int line;
    FunctionBuilder b;
    // Labels belong to one function, so the same name can be used again in a nested one and a jump
    // can't reach across functions.
    std::map<std::string, LabelInfo> labels;
    std::vector<ProtoRef> proto_refs;
    // Names of nested functions in the order they open. Siblings can't overlap, so this is also
    // the order in which they close and join the builder, and an index here is the function's
    // index there.
    std::vector<std::string> children;
    std::vector<int> text_lines; // the listing's line of each instruction
    std::vector<ListingNames> child_names;
    bool line_defined_given = false;
};

// label is meaningful for LabelRef and value for the other two. Distance is signed and still needs
// the bias added; Raw is the stored field itself and must be encoded without it.
struct Target {
    enum { LabelRef, Distance, Raw } how;
    Label label;
    long long value;
};

// The largest values the A field (8 bits) and the B and C fields (9 bits each) can hold.
constexpr unsigned MAX_A = 255, MAX_BC = 511;

class Parser {
  public:
    explicit Parser(const ListingDefaults *defaults = nullptr) : defaults_(defaults) {}
    bool run(std::string_view text, Function *out);
    std::string error;
    ListingNames names;

  private:
    // Both fail functions return false, so a caller can record the message and give up in one
    // return statement.
    bool fail(const std::string &msg) { return fail_at(line_, msg); }
    bool fail_at(int line, const std::string &msg) {
        error = "line " + std::to_string(line) + ": " + msg;
        return false;
    }
    bool tokenize(std::string_view line, std::vector<Token> *out);
    bool directive(const std::vector<Token> &t);
    bool instruction(const std::vector<Token> &t);
    bool end_function();
    // The innermost open function, or null between functions. The pointer goes stale when scopes_
    // grows or shrinks, so fetch it again after a .function or .end.
    Scope *scope() { return scopes_.empty() ? nullptr : &scopes_.back(); }
    Label use_label(const std::string &name);
    bool int_arg(const Token &t, long long lo, long long hi, long long *out);
    bool value(const Token &t, Const *out);
    bool field(Kind kind, unsigned max, const Token &t, unsigned *out);
    bool target(const Token &t, bool jump, Target *out);
    bool position(const Token &t, Label *out);

    std::vector<Scope> scopes_;
    std::optional<Function> main_;
    int line_ = 0;
    // Not owned, and null for plain assembly; it has to outlive run.
    const ListingDefaults *defaults_;
};

std::string upper(std::string_view s) {
    std::string u(s);
    for (char &c : u)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return u;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Commas count as blanks, and so does \r, which lets text with CRLF line ends through. A semicolon
// starts a comment except inside a string.
bool Parser::tokenize(std::string_view s, std::vector<Token> *out) {
    size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == ',') {
            i++;
            continue;
        }
        if (c == ';') break;
        Token t;
        if (c == '"') {
            t.quoted = true;
            // The loop leaves i on the closing quote, and the increment after it steps over. An
            // escape likewise leaves i on its last character for the loop to pass.
            for (i++;; i++) {
                if (i >= s.size()) return fail("unterminated string");
                c = s[i];
                if (c == '"') break;
                if (c != '\\') {
                    t.text += c;
                    continue;
                }
                if (++i >= s.size()) return fail("unterminated string");
                switch (s[i]) {
                case 'n': t.text += '\n'; break;
                case 't': t.text += '\t'; break;
                case 'r': t.text += '\r'; break;
                case '0': t.text += '\0'; break;
                case '\\': t.text += '\\'; break;
                case '"': t.text += '"'; break;
                case 'x': {
                    // Both digits must lie on the line before they are read. For \x41 they are 4
                    // and 1, giving 4 * 16 + 1 = 65.
                    int h = i + 2 < s.size() ? hex_digit(s[i + 1]) : -1;
                    int l = h >= 0 ? hex_digit(s[i + 2]) : -1;
                    if (l < 0) return fail("\\x needs two hexadecimal digits");
                    t.text += char(h * 16 + l);
                    i += 2;
                    break;
                }
                default: return fail(std::string("unknown escape \\") + s[i]);
                }
            }
            i++;
        } else {
            // A quote also ends a bare word, so ab"cd" is read as two tokens. The character at i
            // is none of the separators, so the token can't be empty and the scan moves on.
            size_t j = s.find_first_of(" \t\r,;\"", i);
            if (j == std::string_view::npos) j = s.size();
            t.text = std::string(s.substr(i, j - i));
            i = j;
        }
        out->push_back(std::move(t));
    }
    return true;
}

Label Parser::use_label(const std::string &name) {
    // Looking the name up creates the entry, so a forward reference and the later definition share
    // one builder label. The line of the first early use is kept for end_function, which reports
    // labels that were never defined.
    LabelInfo &li = scope()->labels[name];
    if (li.label.id < 0) li.label = scope()->b.label();
    if (!li.defined && li.use_line == 0) li.use_line = line_;
    return li.label;
}

// Bounds are inclusive. out is written before the range check, so it holds a usable value only
// when this returns true.
bool Parser::int_arg(const Token &t, long long lo, long long hi, long long *out) {
    if (t.quoted || !detail::parse_int(t.text, out)) return fail("expected a number, found " + t.text);
    if (*out < lo || *out > hi)
        return fail(t.text + " is outside " + std::to_string(lo) + ".." + std::to_string(hi));
    return true;
}

bool Parser::value(const Token &t, Const *out) {
    double d;
    // Quoted text is tested first so that "nil" and "12" in quotes stay strings.
    if (t.quoted)
        *out = Const::string(t.text);
    else if (t.text == "nil")
        *out = Const::nil();
    else if (detail::parse_number(t.text, &d))
        *out = Const::number(d);
    else
        return fail("expected a constant (a number, a \"string\" or nil), found " + t.text);
    return true;
}

// Reads one instruction field. Everywhere "#N" sets the raw field; otherwise the kind decides.
bool Parser::field(Kind kind, unsigned max, const Token &t, unsigned *out) {
    const std::string &s = t.text;
    long long n;
    // The raw form is tested before the kind, so it works for every operand and can store a value
    // the kind's own syntax would refuse. It is limited by the field's width alone.
    if (!t.quoted && !s.empty() && s[0] == '#') {
        if (!detail::parse_int(std::string_view(s).substr(1), &n)) return fail("bad raw field " + s);
        if (n < 0 || n > max) return fail("raw field " + s + " is outside 0.." + std::to_string(max));
        *out = unsigned(n);
        return true;
    }
    // n is set when reg is true and must not be read otherwise. The cases below rely on this. A
    // quoted "r1" is a string constant, not a register.
    bool reg =
        !t.quoted && s.size() > 1 && (s[0] == 'r' || s[0] == 'R') && detail::parse_int(s.substr(1), &n);
    switch (kind) {
    case Kind::Reg:
        if (!reg) return fail("expected a register (rN), found " + s);
        if (n < 0 || n > max) return fail("register " + s + " is outside r0..r" + std::to_string(max));
        *out = unsigned(n);
        return true;
    case Kind::Num: return int_arg(t, 0, max, &n) && (*out = unsigned(n), true);
    // One field holds either a register, below RK_CONST, or a constant index with RK_CONST added.
    // With RK_CONST at 250, as r249 in the message implies, k3 is stored as 253.
    case Kind::RK:
        if (reg) {
            if (n < 0 || n >= qm_ins::RK_CONST)
                return fail("register " + s +
                            " is outside r0..r249 in an RK operand (write #N for a raw field)");
            *out = unsigned(n);
            return true;
        }
        // From here max is the largest constant index rather than the largest field value. With
        // B's limit of 511 and RK_CONST at 250, indexes 0..261 remain.
        max -= qm_ins::RK_CONST;
        [[fallthrough]];
    case Kind::Const: {
        unsigned base = kind == Kind::RK ? unsigned(qm_ins::RK_CONST) : 0;
        if (!t.quoted && s.size() > 1 && (s[0] == 'k' || s[0] == 'K')) {
            std::string_view idx = std::string_view(s).substr(1);
            // k(3) means the same as k3. The size test leaves an empty k() alone, and parse_int
            // then refuses it.
            if (idx.size() > 2 && idx.front() == '(' && idx.back() == ')')
                idx = idx.substr(1, idx.size() - 2);
            if (!detail::parse_int(idx, &n)) return fail("bad constant index " + s);
            // The index is held against the operand's reach, not against the constants added so
            // far, so it may refer to a .const further down.
            if (n < 0 || n > max)
                return fail("constant index " + s + " is outside 0.." + std::to_string(max));
            *out = base + unsigned(n);
            return true;
        }
        Const c;
        if (!value(t, &c)) return false;
        // A literal shares the first equal constant or is appended, so its index depends on what
        // came before it in the function. The reach has to be checked after that, since the index
        // isn't known earlier.
        int i = scope()->b.konst(c);
        if (unsigned(i) > max)
            return fail("constant " + s + " gets index " + std::to_string(i) +
                        ", beyond the operand's reach");
        *out = base + unsigned(i);
        return true;
    }
    default: return fail("internal: unexpected operand kind");
    }
}

bool Parser::target(const Token &t, bool jump, Target *out) {
    long long n;
    // The stored field is the distance plus a bias, so distances run from -bias to max - bias.
    // Jumps and AsBx instructions have fields of their own, hence the two sets of limits.
    long long bias = jump ? qm_ins::BIAS_J : qm_ins::BIAS_SBX;
    long long max = jump ? qm_ins::MAX_J : qm_ins::MAX_BX;
    if (t.quoted) return fail("expected a label or a distance, found \"" + t.text + "\"");
    if (!t.text.empty() && t.text[0] == '#') {
        if (!detail::parse_int(std::string_view(t.text).substr(1), &n) || n < 0 || n > max)
            return fail("raw field " + t.text + " is outside 0.." + std::to_string(max));
        *out = {Target::Raw, {}, n};
        return true;
    }
    // use_label may create the label here; its distance is worked out when the builder finishes,
    // once all positions are known.
    if (detail::is_ident(t.text)) {
        *out = {Target::LabelRef, use_label(t.text), 0};
        return true;
    }
    if (!detail::parse_int(t.text, &n)) return fail("expected a label or a distance, found " + t.text);
    if (n < -bias || n > max - bias)
        return fail("distance " + t.text + " is outside " + std::to_string(-bias) + ".." +
                    std::to_string(max - bias));
    *out = {Target::Distance, {}, n};
    return true;
}

// A local's start or end: a label or an instruction index.
bool Parser::position(const Token &t, Label *out) {
    long long n;
    if (!t.quoted && detail::is_ident(t.text))
        *out = use_label(t.text);
    else if (int_arg(t, INT32_MIN, INT32_MAX, &n))
        *out = scope()->b.label_at(int(n));
    else
        return false;
    return true;
}

bool Parser::instruction(const std::vector<Token> &t) {
    if (!scope()) return fail("instruction outside a .function");
    if (t[0].quoted) return fail("expected an opcode, found \"" + t[0].text + "\"");
    // Opcode names match in any letter case because the word is raised to capitals before the
    // comparison with the table.
    std::string name = upper(t[0].text);
    int op = -1;
    for (int i = 0; i < VM_NUM_OPCODES; i++)
        if (name == vm_opinfo[i].name) op = i;
    if (op < 0) return fail("unknown opcode " + t[0].text);
    FunctionBuilder &b = scope()->b;
    const size_t n = t.size() - 1;
    const qmOpcode o = qmOpcode(op);
    auto count_error = [&](const std::string &want) { return fail(name + " takes " + want); };
    switch (vm_opinfo[op].format) {
    case QM_FMT_ABC: {
        using namespace detail;
        unsigned shown = shown_fields(op);
        int want = count_fields(shown);
        // Three operands fill A, B and C in order, even those the short form hides. Otherwise the
        // count must match the shown fields exactly.
        if (n == 3)
            shown = SHOW_A | SHOW_B | SHOW_C;
        else if (n != size_t(want))
            return count_error(std::to_string(want) + " operands" +
                               (want < 3 ? " (or 3, one per field)" : ""));
        const Kind kinds[3] = {kind_a(op), kind_b(op), kind_c(op)};
        const unsigned max[3] = {MAX_A, MAX_BC, MAX_BC};
        unsigned v[3] = {0, 0, 0};
        // j walks the operands while f walks the fields. With shown bits 0 and 2 set, the first
        // operand goes to A, the second to C, and B stays 0.
        size_t j = 1;
        for (int f = 0; f < 3; f++)
            if ((shown >> f) & 1)
                if (!field(kinds[f], max[f], t[j++], &v[f])) return false;
        b.abc(o, v[0], v[1], v[2]);
        return true;
    }
    case QM_FMT_ABx: {
        bool closure = op == VM_MAKECLOSURE;
        // MAKECLOSURE alone may have more than two operands; those after the second are its
        // captures.
        if (n != 2 && !(closure && n > 2))
            return count_error(closure ? "a register, a function and its captures" : "2 operands");
        unsigned a, bx = 0;
        if (!field(Kind::Reg, MAX_A, t[1], &a)) return false;
        Kind k = detail::kind_bx(op);
        if (k != Kind::Proto) {
            if (!field(k, qm_ins::MAX_BX, t[2], &bx)) return false;
            b.abx(o, a, bx);
            return true;
        }
        long long idx;
        if (!t[2].quoted && detail::is_ident(t[2].text))
            scope()->proto_refs.push_back({b.pc(), t[2].text, line_});
        else if (!t[2].quoted && t[2].text[0] == '#') {
            if (!field(Kind::Num, qm_ins::MAX_BX, t[2], &bx)) return false;
        } else if (int_arg(t[2], 0, qm_ins::MAX_BX, &idx))
            bx = unsigned(idx);
        else
            return false;
        b.abx(o, a, bx);
        // Captures reach the builder after the MAKECLOSURE and in the order written.
        for (size_t j = 3; j <= n; j++) {
            const std::string &s = t[j].text;
            long long r;
            // The order of these tests matters: r has no value until parse_int succeeds.
            bool ok =
                !t[j].quoted && s.size() > 1 && detail::parse_int(s.substr(1), &r) && r >= 0 && r <= MAX_BC;
            if (ok && (s[0] == 'r' || s[0] == 'R'))
                b.capture_register(unsigned(r));
            else if (ok && (s[0] == 'u' || s[0] == 'U'))
                b.capture_upvalue(unsigned(r));
            else
                return fail("a capture is rN (a register) or uN (an upvalue), found " + s);
        }
        return true;
    }
    case QM_FMT_AsBx: {
        if (n != 2) return count_error("a register and a target");
        unsigned a;
        Target tg;
        if (!field(Kind::Reg, MAX_A, t[1], &a) || !target(t[2], false, &tg)) return false;
        // A label is patched later, a distance gets the bias now, and a raw field goes through abx
        // so that no bias is added to it.
        if (tg.how == Target::LabelRef)
            b.asbx(o, a, tg.label);
        else if (tg.how == Target::Distance)
            b.asbx(o, a, int(tg.value));
        else
            b.abx(o, a, unsigned(tg.value));
        return true;
    }
    case QM_FMT_J: {
        if (n != 1 && n != 2) return count_error("a target and an optional kind (gosub or 0..3)");
        Target tg;
        if (!target(t[1], true, &tg)) return false;
        long long kind = 0;
        if (n == 2) {
            if (!t[2].quoted && upper(t[2].text) == "GOSUB")
                kind = qm_ins::K_GOSUB;
            else if (!int_arg(t[2], 0, 3, &kind))
                return false;
        }
        if (tg.how == Target::LabelRef)
            b.jump(tg.label, unsigned(kind));
        else if (tg.how == Target::Distance)
            b.jump(int(tg.value), unsigned(kind));
        else
            b.raw(VM_JUMP | (uint32_t(tg.value) << qm_ins::POS_C) | (uint32_t(kind) << 30));
        return true;
    }
    }
    return fail("internal: unknown format");
}

bool Parser::directive(const std::vector<Token> &t) {
    std::string d = upper(t[0].text);
    const size_t n = t.size() - 1;
    auto args = [&](size_t lo, size_t hi) {
        if (n >= lo && n <= hi) return true;
        return fail(t[0].text +
                    (lo == hi ? " takes " + std::to_string(lo) + " argument(s)"
                              : " takes " + std::to_string(lo) + " to " + std::to_string(hi) + " arguments"));
    };
    if (d == ".FUNCTION") {
        if (!args(1, 1)) return false;
        if (!detail::is_ident(t[1].text)) return fail("bad function name " + t[1].text);
        // main_ is set once the outermost function has closed, so a second .function at that level
        // is refused while nested ones are still allowed.
        if (!scope() && main_) return fail("only one top-level .function is allowed");
        if (scope()) {
            // MAKECLOSURE finds its function by name among these children, so siblings need
            // distinct names. Functions under different parents may share one.
            for (const std::string &c : scope()->children)
                if (c == t[1].text) return fail("function " + c + " is defined twice here");
            // This must come before the push below, after which scope() is the new function and no
            // longer its parent.
            scope()->children.push_back(t[1].text);
        }
        scopes_.push_back({t[1].text, line_, {}, {}, {}, {}, {}, {}, false});
        return true;
    }
    if (!scope()) return fail(t[0].text + " outside a .function");
    FunctionBuilder &b = scope()->b;
    // The value .vararg takes when it is written without an argument.
    long long v = 1;
    // end_function removes the scope that b refers to, so nothing may use b after this call.
    if (d == ".END") return args(0, 0) && end_function();
    if (d == ".SOURCE") {
        if (!args(1, 1)) return false;
        if (!t[1].quoted) return fail(".source takes a quoted string");
        b.source(t[1].text);
    } else if (d == ".LINEDEFINED") {
        if (!args(1, 1) || !int_arg(t[1], INT32_MIN, INT32_MAX, &v)) return false;
        b.line_defined(int(v));
        scope()->line_defined_given = true;
    } else if (d == ".PARAMS") {
        if (!args(1, 1) || !int_arg(t[1], 0, 255, &v)) return false;
        b.params(int(v));
    } else if (d == ".VARARG") {
        if (!args(0, 1) || (n == 1 && !int_arg(t[1], 0, 255, &v))) return false;
        b.vararg(int(v));
    } else if (d == ".REGS") {
        if (!args(1, 1) || !int_arg(t[1], 0, 255, &v)) return false;
        b.regs(int(v));
    } else if (d == ".UPVALUES") {
        if (!args(1, 1) || !int_arg(t[1], 0, 255, &v)) return false;
        b.upvalues(int(v));
    } else if (d == ".UPVALUE") {
        if (!args(1, 1)) return false;
        b.upvalue(t[1].text);
    } else if (d == ".LOCAL") {
        Label s, e;
        if (!args(3, 3) || !position(t[2], &s) || !position(t[3], &e)) return false;
        b.local(t[1].text, s, e);
    } else if (d == ".LINE") {
        if (!args(1, 1) || !int_arg(t[1], INT32_MIN, INT32_MAX, &v)) return false;
        b.line(int(v));
    } else if (d == ".CONST") {
        Const c;
        if (!args(1, 1) || !value(t[1], &c)) return false;
        // Explicit constants are appended even when an equal one exists, which keeps written
        // indexes stable. A literal operand goes through konst and gets the first match.
        b.add_const(c);
    } else if (d == ".RAW") {
        if (!args(1, 1) || !int_arg(t[1], 0, UINT32_MAX, &v)) return false;
        b.raw(uint32_t(v));
    } else {
        return fail("unknown directive " + t[0].text);
    }
    return true;
}

bool Parser::end_function() {
    Scope &s = scopes_.back();
    // An undefined entry can only have come from a use, so use_line is a real line. The map is
    // sorted, so with several missing labels the first by name is reported.
    for (const auto &[name, li] : s.labels)
        if (!li.defined) return fail_at(li.use_line, "label " + name + " is not defined");
    for (const ProtoRef &r : s.proto_refs) {
        size_t i = 0;
        while (i < s.children.size() && s.children[i] != r.name)
            i++;
        if (i == s.children.size()) return fail_at(r.line, "no nested function named " + r.name);
        // The word is rebuilt with its A field kept and Bx set to the child's index: with children
        // f and g, a reference to g gets 1. This must precede finish, which copies the code out.
        uint32_t &ins = s.b.fn().code[size_t(r.pc)];
        ins = qm_ins::abx(VM_MAKECLOSURE, qm_ins::a(ins), unsigned(i));
    }
    Function f;
    std::string msg;
    if (!s.b.finish(&f, &msg)) return fail(msg);
    // line 0 marks the main function, whose label jumps and error reports the player treats apart: a
    // nested function is defined where its .function stands unless it says otherwise
    if (scopes_.size() > 1 && !s.line_defined_given) f.line_defined = s.line;
    // Keeps one line per instruction; an instruction that had no entry yet would get the line of
    // the .end.
    s.text_lines.resize(f.code.size(), line_);
    if (defaults_) {
        // a function that names no lines of its own gets the listing's
        if (defaults_->listing_lines && f.lines.empty()) f.lines = s.text_lines;
        // A scope count of 1 means the outermost function is closing. Nested functions are not
        // given the default source.
        if (scopes_.size() == 1 && !f.source && !defaults_->source.empty()) f.source = defaults_->source;
    }
    // Everything still needed from s is moved out here, since the pop below destroys it.
    // text_lines must already have been copied into f.lines.
    ListingNames n{s.name, std::move(s.text_lines), std::move(s.child_names)};
    scopes_.pop_back();
    // The function and its names are added to the parent together, so both trees have the same
    // shape and one path of indexes fits both.
    if (scope()) {
        scope()->b.function(std::move(f));
        scope()->child_names.push_back(std::move(n));
    } else {
        main_ = std::move(f);
        names = std::move(n);
    }
    return true;
}

// Meant for one call per Parser, since the line counter and the finished function stay set
// afterwards. out is written on success alone.
bool Parser::run(std::string_view text, Function *out) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = text.substr(pos, nl - pos);
        pos = nl + 1;
        line_++;
        std::vector<Token> t;
        if (!tokenize(line, &t)) return false;
        // A label may stand alone or before an instruction or directive on the same line. One
        // label per line is taken; a second would be read as an opcode and refused.
        if (!t.empty() && !t[0].quoted && t[0].text.size() > 1 && t[0].text.back() == ':') {
            std::string name = t[0].text.substr(0, t[0].text.size() - 1);
            if (!detail::is_ident(name)) return fail("bad label name " + name);
            if (!scope()) return fail("label outside a .function");
            LabelInfo &li = scope()->labels[name];
            if (li.defined) return fail("label " + name + " is defined twice");
            // An earlier jump may already have created the builder label. Keeping that id makes
            // the jump and this definition meet.
            if (li.label.id < 0) li.label = scope()->b.label();
            li.defined = true;
            scope()->b.bind(li.label);
            t.erase(t.begin());
        }
        if (t.empty()) continue;
        // A quoted first token goes to instruction, which has the error message for it.
        bool ok = !t[0].quoted && t[0].text[0] == '.' ? directive(t) : instruction(t);
        if (!ok) return false;
        // what this line emitted belongs to it (a closed .function is no longer the scope)
        if (scope())
            while (scope()->text_lines.size() < size_t(scope()->b.pc()))
                scope()->text_lines.push_back(line_);
    }
    // With several functions open, the innermost one is named, at the line where it began.
    if (scope()) return fail_at(scope()->line, "function " + scope()->name + " has no .end");
    // Empty text leaves the line counter at 0, and the error should still name a line that exists.
    if (!main_) return fail_at(std::max(line_, 1), "no .function in the text");
    *out = std::move(*main_);
    return true;
}

} // namespace

bool parse(std::string_view text, Function *out, std::string *error) {
    Parser p;
    if (p.run(text, out)) return true;
    if (error) *error = p.error;
    return false;
}

// An empty result means failure, either in parsing or in writing the chunk.
std::string assemble(std::string_view text, std::string *error) {
    Function f;
    if (!parse(text, &f, error)) return {};
    return to_chunk(f, error);
}

// defaults is used during the call and not kept. On a parse error out is left as it was.
bool parse_listing(std::string_view text, const ListingDefaults &defaults, Listing *out, std::string *error) {
    Parser p(&defaults);
    if (!p.run(text, &out->main)) {
        if (error) *error = p.error;
        return false;
    }
    out->names = std::move(p.names);
    return true;
}

namespace {

// The node of a tree at a path of child indices, or null off the tree.
template <class Node>
const Node *at_path(const Node *n, const std::vector<int> &path, std::vector<Node> Node::*kids) {
    for (int i : path) {
        if (i < 0 || size_t(i) >= (n->*kids).size()) return nullptr;
        n = &(n->*kids)[size_t(i)];
    }
    return n;
}

} // namespace

const Function *function_at(const Listing &l, const std::vector<int> &path) {
    return at_path(&l.main, path, &Function::protos);
}

const ListingNames *names_at(const Listing &l, const std::vector<int> &path) {
    return at_path(&l.names, path, &ListingNames::children);
}

// A negative pc means the function as a whole, which is placed at the line of its last
// instruction. The line prefix is left out when no line is known, and a path off the tree gives
// the name "?".
std::string where_text(const Listing &l, const std::vector<int> &path, int pc) {
    const Function *f = function_at(l, path);
    const ListingNames *n = names_at(l, path);
    std::string where = "function " + (n ? n->name : std::string("?"));
    if (pc >= 0) {
        where += ", instruction " + std::to_string(pc);
        if (n && size_t(pc) < n->lines.size())
            where = "line " + std::to_string(n->lines[size_t(pc)]) + ": " + where;
        if (f) where += " (" + instruction_text(*f, pc, n) + ")";
    } else if (n && !n->lines.empty()) {
        where = "line " + std::to_string(n->lines.back()) + ": " + where;
    }
    return where;
}

std::string refusal_text(const Listing &l, const Refusal &why) {
    return where_text(l, why.path, why.pc) + ": " + why.reason;
}

} // namespace qmasm
