// The test assembler: script functions described in memory (built with FunctionBuilder or parsed from
// the text form), turned into compiled chunks by the engine's own prototype writer, and chunks printed
// back in the text form. Tests and tools use it because the player has no compiler.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/opcodes.h"

struct qmVmState;

namespace qmasm {

// A constant of a function: nil, a number or a string (the chunk's own type bytes).
struct Const {
    enum Kind : uint8_t { Nil = 0, Number = 3, String = 4 };
    Kind kind = Nil;
    double num = 0;
    std::string str;

    static Const nil() { return {}; }
    static Const number(double n) { return {Number, n, {}}; }
    static Const string(std::string_view s) { return {String, 0, std::string(s)}; }
    // The identity used to share constants: kind, the number's bits (0 and -0 differ, a NaN matches
    // its own bits) and the string's bytes.
    bool same(const Const &o) const;
};

struct LocalVar {
    std::string name;
    int start_pc = 0; // first instruction where it is active
    int end_pc = 0;   // index after its last one
};

// One function record, plainly: every field may hold anything, so tests can describe malformed code.
struct Function {
    std::optional<std::string> source; // a nested function without one takes the enclosing one's
    int line_defined = 0;
    int n_upvalues = -1; // -1: as many as there are upvalue names
    int n_params = 0;
    int is_vararg = 0;
    int max_stack = -1;     // -1: one more than the highest register the code names
    std::vector<int> lines; // empty, or the source line of each instruction
    std::vector<LocalVar> locals;
    std::vector<std::string> upvalue_names;
    std::vector<Const> k;
    std::vector<Function> protos;
    std::vector<uint32_t> code;
};

struct Label {
    int id = -1;
};

// Builds one function. Jumps to labels bound later are patched by finish().
class FunctionBuilder {
  public:
    FunctionBuilder &source(std::string_view s);
    FunctionBuilder &line_defined(int n);
    FunctionBuilder &params(int n);
    FunctionBuilder &vararg(int flag = 1);
    FunctionBuilder &regs(int n);
    FunctionBuilder &upvalues(int n); // the count itself, when it must differ from the names
    FunctionBuilder &upvalue(std::string_view name);
    // This and the following instructions get source line n (the function then has a line table).
    FunctionBuilder &line(int n);
    FunctionBuilder &local(std::string_view name, int start_pc, int end_pc);
    FunctionBuilder &local(std::string_view name, Label start, Label end);

    // Index of an equal constant, appended when there is none.
    int knil();
    int knum(double n);
    int kstr(std::string_view s);
    int konst(const Const &c);
    // Appends even when an equal constant exists.
    int add_const(const Const &c);
    // The RK operand that names constant i.
    static unsigned rk(int i) { return unsigned(qm_ins::RK_CONST + i); }

    int pc() const { return int(f_.code.size()); }
    Label label();
    Label label_at(int pc);      // a label fixed at any position, even outside the code
    void bind(Label l);          // at pc()
    Label here();                // a new label bound at pc()
    int position(Label l) const; // -1 while unbound

    // Each emitter returns the index of its instruction.
    int abc(qmOpcode op, unsigned a, unsigned b, unsigned c);
    int abx(qmOpcode op, unsigned a, unsigned bx);
    int asbx(qmOpcode op, unsigned a, int sbx);
    int asbx(qmOpcode op, unsigned a, Label target); // distance from the next instruction
    int jump(int distance, unsigned kind = 0);
    int jump(Label target, unsigned kind = 0);
    int gosub(Label target) { return jump(target, qm_ins::K_GOSUB); }
    int raw(uint32_t ins);
    // MAKECLOSURE of nested function `proto`, then one capture per upvalue of that function.
    int closure(unsigned a, int proto) { return abx(VM_MAKECLOSURE, a, unsigned(proto)); }
    int capture_register(unsigned r) { return abc(VM_COPY, 0, r, 0); }
    int capture_upvalue(unsigned u) { return abc(VM_UPVALUE_GET, 0, u, 0); }
    // Adds a nested function; returns its index for closure().
    int function(Function f);

    // The description so far, for raw changes.
    Function &fn() { return f_; }
    // Patches the label references; false with a message when a label is unbound or out of reach.
    bool finish(Function *out, std::string *error);

  private:
    int emit(uint32_t ins);
    struct Patch {
        int pc, label;
    };
    struct LocalRef {
        int index, start, end;
    };
    Function f_;
    std::vector<int> label_pos_;
    std::vector<Patch> patches_;
    std::vector<LocalRef> local_refs_;
    std::vector<int> line_of_;
    int line_ = 0;
    bool has_lines_ = false;
};

// The register count taken when max_stack is -1.
int needed_registers(const Function &f);

// Chunk bytes of a description, written by the engine's writer; empty with a message on failure.
std::string to_chunk(const Function &main, std::string *error);
// Reads chunk bytes with the engine's loader (so the verifier accepts them) into a description.
bool from_chunk(std::string_view chunk, Function *out, std::string *error);

// The text form. Errors read "line N: message".
bool parse(std::string_view text, Function *out, std::string *error);
std::string to_text(const Function &main);
// Text to chunk bytes (empty on error) and chunk bytes to text (empty on error).
std::string assemble(std::string_view text, std::string *error);
std::string disassemble(std::string_view chunk, std::string *error);

// Loads chunk bytes into L, pushing the main closure: vm_load_chunk's result.
int load(qmVmState *L, std::string_view chunk, const char *name = "=qmasm");

struct ListingNames;
// One instruction in the text form (a jump target reads Ln, the index it lands on). A nested function is
// named as the listing's names of f give it, else by its index.
std::string instruction_text(const Function &f, int pc, const ListingNames *names = nullptr);

// Why the player's verifier would refuse a description: the path of nested-function indices from the
// main function, the instruction (-1 when the function as a whole is refused) and a reason.
struct Refusal {
    std::vector<int> path;
    int pc = -1;
    std::string reason;
};
// False, with *why filled, when the engine's verifier refuses a function of the tree (the innermost
// first, as the loader checks them).
bool verify(const Function &main, Refusal *why);
// The length of the shortest prefix of n items for which fails() holds, when failing is monotone (a
// failing prefix makes every longer one fail); 0 when the whole does not fail. A logarithmic number of
// calls, so that naming the refused instruction of a long function costs a few verifier passes.
int shortest_failing_prefix(int n, const std::function<bool(int)> &fails);

// --- listings, as the command-line programs read them ---

// What the programs supply where a listing leaves it out, so that the player can name the file and
// line of an error: the main function's source name when it has no .source, and for every function
// without a .line of its own, the listing's line of each instruction.
struct ListingDefaults {
    std::string source; // "@" and the listing's file name; empty: none
    bool listing_lines = true;
};
// The names of a listing's functions and the listing line of each instruction, shaped like the tree.
struct ListingNames {
    std::string name;
    std::vector<int> lines;
    std::vector<ListingNames> children;
};
struct Listing {
    Function main;
    ListingNames names;
};
bool parse_listing(std::string_view text, const ListingDefaults &defaults, Listing *out, std::string *error);
// "line N: function NAME, instruction I (TEXT): reason" for a refusal of verify().
std::string refusal_text(const Listing &listing, const Refusal &why);
// The function of a listing at a path of nested-function indices, and its names; null off the tree.
const Function *function_at(const Listing &listing, const std::vector<int> &path);
const ListingNames *names_at(const Listing &listing, const std::vector<int> &path);
// "line N: function NAME, instruction I (TEXT)" (pc -1: the function as a whole, at its last line).
std::string where_text(const Listing &listing, const std::vector<int> &path, int pc);

// A register read after a call overwrote it: a call takes every register from its function register up,
// and only its results survive it (a command's stack lies there, and a collection during the command
// clears what is above its top). Found on any path from the call on which nothing wrote the register.
struct LostRegister {
    std::vector<int> path; // nested-function indices from the main function
    int pc = -1;           // the instruction that reads it
    int reg = -1;
    int call_pc = -1; // a call that overwrote it on the way
};
std::vector<LostRegister> lost_registers(const Function &main);
// "line N: function NAME, instruction I (TEXT): reads rR, which the CALL at line M (...) overwrote: ..."
std::string lost_register_text(const Listing &listing, const LostRegister &lost);
// What the programs warn of in a listing that the player accepts, one line each: at most `most` lines
// and one that counts the rest.
std::vector<std::string> listing_warnings(const Listing &listing, size_t most = 20);

} // namespace qmasm
