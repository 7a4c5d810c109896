// The in-process test harness: engines for tests, with commands registered by name, scripts assembled
// from text and run in protected calls, and results turned into plain values.
#include "harness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "charset/encoding.h"
#include "engine/api.h"
#include "engine/errarg.h"
#include "engine/vm.h"
#include "qmasm/qmasm.h"

namespace qmh {

// Kinds never convert into one another, so the number 1 differs from the string "1". Numbers are
// compared exactly, which also means that NaN is unequal to itself.
bool Value::operator==(const Value &o) const {
    if (kind != o.kind) return false;
    switch (kind) {
    case Nil: return true;
    case Boolean: return b == o.b;
    case Number: return n == o.n;
    case String: return s == o.s;
    // Only the type is known for such values, so two distinct objects of the same type compare
    // equal.
    case Other: return type == o.type;
    }
    return false;
}

std::ostream &operator<<(std::ostream &os, const Value &v) {
    switch (v.kind) {
    case Value::Nil: return os << "nil";
    case Value::Boolean: return os << (v.b ? "true" : "false");
    case Value::Number: {
        char buf[32];
        // Seventeen significant digits tell any two different doubles apart, so a failure message
        // never shows two unequal numbers alike; 0.1 prints as 0.10000000000000001.
        std::snprintf(buf, sizeof buf, "%.17g", v.n);
        return os << buf;
    }
    case Value::String: return os << '"' << v.s << '"';
    case Value::Other: return os << "<type " << v.type << ">";
    }
    return os;
}

std::ostream &operator<<(std::ostream &os, const Result &r) {
    if (!r.ok()) return os << "error " << r.code << " \"" << r.message << "\" at line " << r.line;
    os << "{";
    for (size_t i = 0; i < r.values.size(); i++)
        os << (i ? ", " : "") << r.values[i];
    return os << "}";
}

namespace {

// Every name used for a global passes through here, so registration and lookup agree whatever case
// a test writes.
std::string lower(std::string_view name) {
    std::string s(name);
    text_lower_inplace(s.data());
    return s;
}

} // namespace

int protect(qmVmState *L, const std::function<void()> &fn) {
    // A lambda without captures converts to the plain function pointer the engine expects; the
    // callable itself travels through the void pointer. The const_cast below is undone here, so fn
    // is never modified.
    auto thunk = [](qmVmState *, void *d) { (*static_cast<const std::function<void()> *>(d))(); };
    return vm_run_protected(L, thunk, const_cast<std::function<void()> *>(&fn));
}

int protect_code(qmVmState *L, const std::function<int()> &fn) {
    int rc = 0;
    const int raised = protect(L, [&] { rc = fn(); });
    // A raised error takes precedence over the code fn returns. If fn raises, rc is still 0 and
    // must not be taken for success.
    return raised ? raised : rc;
}

Engine::Engine() {
    // The end flag and the error text and number are shared beyond a single engine, so they are
    // reset to keep one test from affecting the next.
    script_end_flag = false;
    set_error_string("");
    set_error_number(0);
    L_ = vm_open();
    // The failure is recorded without stopping the test, and L_ stays null, which the destructor
    // allows for.
    if (!L_) ADD_FAILURE() << "vm_open failed";
}

Engine::~Engine() {
    if (L_) vm_close(L_);
    script_end_flag = false;
}

void Engine::push(const Value &v) {
    vm_check_stack(L_, 1);
    switch (v.kind) {
    case Value::Nil: vm_push_nil(L_); break;
    case Value::Boolean: vm_push_boolean(L_, v.b); break;
    case Value::Number: vm_push_number(L_, v.n); break;
    // The length is passed explicitly, so strings with embedded zero bytes arrive whole.
    case Value::String: vm_push_bytes(L_, v.s.data(), v.s.size()); break;
    case Value::Other:
        ADD_FAILURE() << "only nil, booleans, numbers and strings can be pushed";
        // Something is pushed even for an unsupported kind, because callers count one stack slot
        // per argument.
        vm_push_nil(L_);
    }
}

Value Engine::value_at(int idx) {
    const int t = vm_type(L_, idx);
    switch (t) {
    case QM_TNIL: return Value::nil();
    case QM_TBOOLEAN: return Value::boolean(vm_to_boolean(L_, idx));
    case QM_TNUMBER: return Value::number(vm_to_number(L_, idx));
    case QM_TSTRING: {
        const char *s = vm_to_string(L_, idx);
        return Value::string(std::string_view(s, vm_string_length(L_, idx)));
    }
    default: return Value::other(t);
    }
}

void Engine::add_command(std::string_view name, qmCommandFunc fn) {
    const std::string key = lower(name);
    // Protected because engine calls can raise errors; the code then turns up as a test failure.
    // The key goes onto the stack before the value.
    const int code = protect(L_, [&] {
        vm_push_string(L_, key.c_str());
        vm_push_command(L_, fn, 0);
        vm_set_field(L_, VM_GLOBALS_INDEX);
    });
    EXPECT_EQ(code, 0) << "registering " << key;
}

void Engine::set_global(std::string_view name, const Value &v) {
    const std::string key = lower(name);
    const int code = protect(L_, [&] {
        vm_push_string(L_, key.c_str());
        push(v);
        vm_set_field(L_, VM_GLOBALS_INDEX);
    });
    EXPECT_EQ(code, 0) << "setting " << key;
}

Value Engine::global(std::string_view name) {
    const std::string key = lower(name);
    // Stays nil if the lookup raises, so the caller gets a defined value besides the recorded
    // failure.
    Value out;
    const int code = protect(L_, [&] {
        vm_push_string(L_, key.c_str());
        vm_get_field(L_, VM_GLOBALS_INDEX);
        out = value_at(-1);
        // Drops the value just read, leaving the stack as high as before.
        vm_set_top(L_, -2);
    });
    EXPECT_EQ(code, 0) << "reading " << key;
    return out;
}

// base is the stack height before the function was pushed, so the function sits at base + 1 with
// its nargs arguments above it.
Result Engine::finish_call(int base, int nargs) {
    Result r;
    // Cleared first, so a message from an earlier failure cannot be reported for this call.
    set_error_string("");
    r.code = vm_protected_call(L_, nargs, -1, 0);
    if (r.code != 0) {
        r.message = get_error_string();
        r.line = vm_error_line;
    } else {
        const int top = vm_get_top(L_);
        // All results are kept, so their number follows from the stack height: with base 0 and a
        // top of 3, slots 1 to 3 are collected.
        for (int i = base + 1; i <= top; i++)
            r.values.push_back(value_at(i));
    }
    // Restores the height on success and failure alike, so repeated calls on one engine do not
    // pile up values.
    vm_set_top(L_, base);
    return r;
}

Result Engine::run(std::string_view qmasm_text, std::initializer_list<Value> args) {
    std::string err;
    const std::string chunk = qmasm::assemble(qmasm_text, &err);
    // An empty chunk signals an assembler error. The test is marked as failed, and the code -1
    // keeps the result from looking like a success.
    if (chunk.empty()) {
        ADD_FAILURE() << "assembler: " << err;
        Result r;
        r.code = -1;
        r.message = err;
        return r;
    }
    return run_chunk(chunk, args);
}

Result Engine::run_chunk(std::string_view chunk, std::initializer_list<Value> args) {
    Result r;
    // Taken before loading, so that the loaded function lies just above base as finish_call
    // expects.
    const int base = vm_get_top(L_);
    r.code = qmasm::load(L_, chunk);
    if (r.code != 0) return r;
    // Errors of the script itself are caught inside finish_call; this outer protection covers
    // growing the stack and pushing the arguments.
    const int code = protect(L_, [&] {
        vm_check_stack(L_, int(args.size()));
        for (const Value &v : args)
            push(v);
        r = finish_call(base, int(args.size()));
    });
    // Only a non-zero outer code replaces the one from finish_call, which would otherwise be lost.
    if (code != 0) r.code = code;
    return r;
}

Result Engine::call(std::string_view name, std::initializer_list<Value> args) {
    const std::string key = lower(name);
    Result r;
    const int base = vm_get_top(L_);
    const int code = protect(L_, [&] {
        // One slot more than the arguments, for the function itself.
        vm_check_stack(L_, int(args.size()) + 1);
        vm_push_string(L_, key.c_str());
        // The lookup result is not checked, so an unknown name surfaces as an error of the call.
        vm_get_field(L_, VM_GLOBALS_INDEX);
        for (const Value &v : args)
            push(v);
        r = finish_call(base, int(args.size()));
    });
    if (code != 0) r.code = code;
    return r;
}

} // namespace qmh
