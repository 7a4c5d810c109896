// The in-process test harness: an engine with test commands registered as globals, scripts written in
// the assembler's text form run in a protected call, and their results (or error code and message
// argument) returned as plain values that tests compare directly.
#pragma once
#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/object.h"

struct qmVmState;

namespace qmh {

// A script value as a test sees it. Tables, functions, userdata and coroutines are "other", with their
// type tag; light userdata likewise.
struct Value {
    enum Kind { Nil, Boolean, Number, String, Other };
    Kind kind = Nil;
    bool b = false;
    double n = 0;
    std::string s;
    int type = 0; // qmValueType of an Other value

    static Value nil() { return {}; }
    static Value boolean(bool v) { return {Boolean, v, 0, {}, QM_TBOOLEAN}; }
    static Value number(double v) { return {Number, false, v, {}, QM_TNUMBER}; }
    static Value string(std::string_view v) { return {String, false, 0, std::string(v), QM_TSTRING}; }
    static Value other(int t) { return {Other, false, 0, {}, t}; }
    // Numbers compare as doubles (so NaN never equals), strings by bytes, others by type tag.
    bool operator==(const Value &o) const;
};
std::ostream &operator<<(std::ostream &os, const Value &v);

// Shorthands for expected results: N(3), S("abc"), NIL, B(true).
inline Value N(double v) {
    return Value::number(v);
}
inline Value S(std::string_view v) {
    return Value::string(v);
}
inline Value B(bool v) {
    return Value::boolean(v);
}
inline const Value NIL = Value::nil();

struct Result {
    int code = 0;              // 0, or the error code that ended the run
    std::string message;       // for an error: the message argument (the text for its "%s")
    int line = -1;             // for an error: the line the engine recorded
    std::vector<Value> values; // the results of a successful run
    bool ok() const { return code == 0; }
};
std::ostream &operator<<(std::ostream &os, const Result &r);

// One engine per object; closed by the destructor. Program-wide engine values that a run can leave
// set (the end flag, the error argument) are cleared when an engine is made.
class Engine {
  public:
    Engine();
    ~Engine();
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    qmVmState *state() const { return L_; }

    // Registers a command as a global under its lower-cased name.
    void add_command(std::string_view name, qmCommandFunc fn);
    void set_global(std::string_view name, const Value &v);
    Value global(std::string_view name);

    // Assembles the text (qmasm syntax), loads it as the main function and calls it with the arguments
    // in a protected call. A text that does not assemble fails the current test and yields code -1.
    Result run(std::string_view qmasm_text, std::initializer_list<Value> args = {});
    // The same with chunk bytes; a chunk that does not load yields its load error.
    Result run_chunk(std::string_view chunk, std::initializer_list<Value> args = {});
    // Calls the global of that name (lower-cased) with the arguments in a protected call.
    Result call(std::string_view name, std::initializer_list<Value> args = {});

    // Pushes a value on the state's stack (for tests that drive the stack interface themselves).
    void push(const Value &v);
    // Converts the value at a stack index.
    Value value_at(int idx);

  private:
    // Calls the function below the pushed arguments; collects everything above `base` as results.
    Result finish_call(int base, int nargs);
    qmVmState *L_ = nullptr;
};

// Runs fn in a protected run on L: 0, or the error code the engine raised.
int protect(qmVmState *L, const std::function<void()> &fn);
// The same for a function that returns an error code of its own: the raised code, else fn's result.
int protect_code(qmVmState *L, const std::function<int()> &fn);

} // namespace qmh
