// The drawing of fuzz_commands' calls from its input, as commands_input.h describes the bytes: values
// pushed for the top-level calls, and script functions compiled from the input (through the test
// assembler and the engine's own chunk writer and reader) whose calls read their values as constants,
// parameters, command globals and earlier values of the box they share.
#include "commands_input.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

#include "commands_files.h"
#include "commands_peer.h"
#include "engine/api.h"
#include "engine/state.h"
#include "events/buttons.h"
#include "events/event_loop.h"
#include "events/event_posting.h"
#include "libs/dos/async_ops.h"
#include "libs/event/install_handlers.h"
#include "qmasm/qmasm.h"

namespace cmdfuzz {

// Entries are chosen by place: text() takes a byte modulo these 27 names plus the region names
// kept so far, so adding, removing or moving an entry changes what an existing input decodes to.
// print_lists shows the places.
const char *const names[] = {"a.txt", "sub/a.txt", "./a.txt", "b.bin", "sub/b.bin", "sub", "p.bmp", "s.wav",
                             "", "other/a.txt", "other/b.bin", "other",
                             // the folder of names that mean something else as paths (commands_files.cpp),
                             // the second folder's name (only ChangeDirectory goes there), names with "\",
                             // "..", "~" and ":", and the odd names as a script writes them
                             "tree", "tree\\", "tree/deep", "second", "sub\\a.txt", "sub/../a.txt", "./", "~",
                             "a:b", "sub\\", "line\nbreak.txt", "caf\xE9.txt", "\xE2\x82\xACuro.txt",
                             "?uro.txt", "back\\slash.txt"};
const size_t name_count = std::size(names);

// Where a shared ChangeDirectory goes: the folders every input finds (commands_files.cpp), the second
// one first.
const char *const folders[] = {"second", "sub", "tree", "tree/deep", "other", "."};

// The result keeps the order of the engine's list, and the callers here count from its back to
// reach the most recent operation. With all false, an operation whose step is under way is left
// out, so a call made from within that step is not handed the operation itself.
std::vector<void *> pending_operations(bool all) {
    std::vector<void *> ops;
    for (qmAsyncOp *op = async_op_list; op; op = op->next)
        if (all || !op->running) ops.push_back(op);
    return ops;
}

namespace {

// draw() turns a kind into a value. Earlier is a value already stored in the box; Parameter is a
// register of the script function being built, and a plain number from 0 to 3 when no script
// function is being built.
enum class Kind { Number, Text, Table, MetaTable, Function, Command, Boolean, Nil, Earlier, Parameter };

// The weight of each kind is its share of the 32 kind values.
constexpr Kind kinds[32] = {Kind::Number,    Kind::Number,   Kind::Number,  Kind::Number,  Kind::Number,
                            Kind::Number,    Kind::Number,   Kind::Number,  Kind::Number,  Kind::Number,
                            Kind::Text,      Kind::Text,     Kind::Text,    Kind::Text,    Kind::Text,
                            Kind::Text,      Kind::Table,    Kind::Table,   Kind::Table,   Kind::MetaTable,
                            Kind::Function,  Kind::Function, Kind::Command, Kind::Boolean, Kind::Nil,
                            Kind::Nil,       Kind::Earlier,  Kind::Earlier, Kind::Earlier, Kind::Parameter,
                            Kind::Parameter, Kind::Parameter};

// Values where arithmetic and range checks go wrong.
const double edge_numbers[] = {0,
                               1,
                               2,
                               3,
                               -1,
                               -2,
                               0.5,
                               -0.5,
                               255,
                               256,
                               32767,
                               32768,
                               -32768,
                               65535,
                               1e9,
                               -1e9,
                               2147483647.0,
                               -2147483648.0,
                               4294967296.0,
                               9007199254740993.0,
                               1e300,
                               -1e300,
                               1e-300,
                               NAN,
                               INFINITY,
                               -INFINITY,
                               2147483648.0,
                               4294967295.0,
                               -2147483649.0,
                               65536,
                               -0.0};

// The loopback peer's ports follow the edge values.
const char *const port_names[] = {"http", "line", "udp"};

// The order must match port_names, because print_lists labels the ports by it. number() passes its
// pick less the 31 edge numbers, so pick 31 is the http port, 32 the line port and 33 the udp
// port.
double port(size_t which) {
    const PeerPorts &p = peer_ports();
    return which == 0 ? p.http : which == 1 ? p.line : p.udp;
}

// Words that commands read as keys, modes and names: the option keys most commands read among them.
const char *const words[] = {"",
                             "#",
                             "x",
                             "width",
                             "height",
                             "id",
                             "type",
                             "mode",
                             "name",
                             "file",
                             "text",
                             "color",
                             "x1",
                             "y1",
                             "frames",
                             "size",
                             "speed",
                             "delay",
                             "layers",
                             "font",
                             "style",
                             "count",
                             "loop",
                             "time",
                             "y",
                             "async",
                             "recursive",
                             "force",
                             "failonerror",
                             "buffersize",
                             "pattern",
                             "times",
                             "volume",
                             "pitch",
                             "channel",
                             "transparency",
                             "offset",
                             "adapter",
                             "loader",
                             "encoding",
                             "transparentpen",
                             "palette",
                             "frame",
                             "hidden",
                             "newname",
                             "matchdir",
                             "mustexist",
                             "display",
                             "flags",
                             "data",
                             "formdata",
                             "post",
                             "proxy",
                             "silentfail",
                             "customheaders",
                             "redirect",
                             "encoded",
                             "posttype",
                             "useragent"};

// The metamethods the engine honours ("__gc" only on userdata, which no input makes), and the one the
// printing commands ask for.
const char *const events[] = {"__index", "__newindex", "__eq",   "__add",  "__sub",     "__mul",
                              "__div",   "__divint",   "__mod",  "__lsh",  "__rsh",     "__or",
                              "__and",   "__xor",      "__pow",  "__unm",  "__not",     "__lt",
                              "__le",    "__concat",   "__call", "__mode", "__tostring"};

// Keys whose value may be a function: the option keys of the commands that call back, and every event
// and button handler name.
const std::vector<std::string> &function_keys() {
    // Built on the first call and kept for the process, so the places of the keys, which
    // push_table picks by a byte modulo the size, stay the same from one input to the next.
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> k{"callback", "userdata", "progress", "func",
                                   "function", "handler",  "filter"};
        // A name already in the list is not added again, so a handler name that several sources
        // share is not drawn more often than the others.
        auto add = [&](const char *name) {
            if (std::find(k.begin(), k.end(), name) == k.end()) k.emplace_back(name);
        };
        for (int i = 0; i < DISPLAY_HANDLER_COUNT; i++)
            add(display_handler_name(i));
        for (int i = 0; i < GLOBAL_HANDLER_COUNT; i++)
            add(global_handler_name(i));
        for (const char *n : button_handler_names)
            add(n);
        return k;
    }();
    return keys;
}

// Registry key of the box, the table that the harness and the script functions of one input share.
// Its positive indexes hold the kept values, its negative indexes the run count of the script
// function with that id, "runs" the count over all script functions, and "pending" the function
// that finds an operation.
constexpr char kBox[] = "qm_fuzz_box";

// Leaves the box on top of the stack; the caller has to remove it.
void push_box(qmVmState *L) {
    vm_push_string(L, kBox);
    vm_direct_get(L, VM_REGISTRY_INDEX);
}

// The box's "pending": the handle of the operation pending most recently whose step is not running, or
// nothing.
int most_recent_pending(qmVmState *L) {
    // Runs when a script function calls it, not when the input is drawn, so it sees the operations
    // that exist at that moment.
    const std::vector<void *> ops = pending_operations(false);
    if (ops.empty()) return 0;
    vm_push_pointer(L, ops.back());
    return 1;
}

// Registers of a script function: its parameters, the box, a counter, the previous call's first
// result, then the calls.
constexpr unsigned kParams = 3, kBoxReg = 3, kCountReg = 4, kResultReg = 5, kCallReg = 6;

// A name with its bytes outside printable ASCII, and "\\", written as \xHH: one line each.
std::string escaped(const char *name) {
    std::string out;
    // The cast to unsigned matters: a byte such as 0xE9 would be negative where char is signed and
    // would print with more than two digits. A space is written out too, since the test starts
    // above 0x20; a line break becomes \x0A.
    for (const char *p = name; *p; p++) {
        const auto c = static_cast<unsigned char>(*p);
        if (c > 0x20 && c < 0x7F && c != '\\') {
            out += char(c);
        } else {
            // Four characters, the backslash, the x and two digits, and the closing NUL.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

} // namespace

// Prints each table with the place a drawn byte reaches after its modulo, which is what one needs
// to write or read an input by hand. The file names go through escaped() because one of them holds
// a line break, which would split its line.
void print_lists() {
    for (size_t i = 0; i < name_count; i++)
        std::fprintf(stderr, "name %zu %s\n", i, escaped(names[i]).c_str());
    for (size_t i = 0; i < std::size(folders); i++)
        std::fprintf(stderr, "folder %zu %s\n", i, folders[i]);
    for (size_t i = 0; i < swap_folder_count; i++)
        std::fprintf(stderr, "swap %zu %s\n", i, swap_folders[i]);
    for (size_t i = 0; i < std::size(words); i++)
        std::fprintf(stderr, "word %zu %s\n", i, words[i]);
    for (size_t i = 0; i < function_keys().size(); i++)
        std::fprintf(stderr, "key %zu %s\n", i, function_keys()[i].c_str());
    for (size_t i = 0; i < std::size(events); i++)
        std::fprintf(stderr, "event %zu %s\n", i, events[i]);
    for (size_t i = 0; i < peer_templates().size(); i++)
        std::fprintf(stderr, "peer %zu %s\n", i, peer_templates()[i].c_str());
    // Ports are numbered on from the edge numbers, as number() picks them: the first one is 31.
    for (size_t i = 0; i < std::size(port_names); i++)
        std::fprintf(stderr, "port %zu %s\n", std::size(edge_numbers) + i, port_names[i]);
}

// How a script function gets at one argument when it runs: from a constant, a register, a global,
// a place in the box, or a call of "pending". push_function turns each into instructions. A
// constant that is left unset stands for nil.
struct Drawer::Drawn {
    // Pending: the operation the box's "pending" function finds when the call runs
    enum Where { Pushed, Constant, Parameter, Global, Earlier, Result, Pending } where = Pushed;
    qmasm::Const constant;
    int index = 0; // the parameter, or the earlier value's place in the box
    std::string global;
};

Drawer::Drawer(qmVmState *L_, Input &in_, const Commands &commands_, const char *scratch_, bool trace_)
    : L(L_), in(in_), commands(commands_), scratch(scratch_), trace(trace_) {}

// Creates a fresh box, and has to run before anything is drawn, since keep() and the script
// functions expect to find it. The registry key is pushed first and stays below the table until
// the last call stores both.
void Drawer::begin() {
    vm_push_string(L, kBox);
    vm_new_table(L);
    // The count must start as a number, because a script function adds 1 to it without checking
    // that it is there.
    vm_push_string(L, "runs");
    vm_push_number(L, 0);
    vm_direct_set(L, -3);
    // takes no values, so that the folders' hook leaves the current folder as it is
    vm_push_string(L, "pending");
    vm_push_command(L, most_recent_pending, 0);
    vm_direct_set(L, -3);
    vm_direct_set(L, VM_REGISTRY_INDEX);
}

// Two bytes, the high one first: 1 and 5 give 261, which is taken modulo the number of drawn
// commands, or modulo the shared calls if the high byte reaches kSharedCalls. The call also sets
// drawn_shared, which describes only the latest command, so callers must test it before they draw
// anything that may choose another command.
int Drawer::command_index() {
    const int hi = in.byte();
    const size_t index = size_t(hi) << 8 | in.byte();
    drawn_shared = hi >= kSharedCalls && !commands.shared.empty();
    if (drawn_shared) return commands.shared[index % commands.shared.size()];
    return int(index % commands.drawn);
}

// The same command chosen from the ordinary range is not treated as a step: it gets ordinary
// arguments, which need not be an operation.
bool Drawer::steps_pending(int which) const {
    return drawn_shared && (which == commands.continue_async || which == commands.cancel_async);
}

// The value of a shared ChangeDirectory (a folder), swap (the folder to swap, a number) or step (a
// pending operation, when one is), from one byte; false when nothing was pushed.
bool Drawer::pushed_shared_value(int which) {
    // Exactly one value is on the stack after true, and nothing after false, when the caller has
    // to push an argument of its own.
    if (!drawn_shared) return false;
    if (which == commands.change_directory) {
        vm_push_string(L, folders[in.byte() % std::size(folders)]);
        return true;
    }
    if (which == commands.swap_folder) {
        vm_push_number(L, in.byte() % swap_folder_count);
        return true;
    }
    if (!steps_pending(which)) return false;
    const std::vector<void *> ops = pending_operations(false);
    // Read before the test for an empty list, so that the rest of the input decodes alike whether
    // or not an operation is pending.
    const uint8_t pick = in.byte();
    if (ops.empty()) return false;
    // Counts back from the most recent operation: with three pending, a byte of 0 takes the last,
    // and 4 takes the middle one (4 % 3 = 1).
    vm_push_pointer(L, ops[ops.size() - 1 - pick % ops.size()]);
    return true;
}

// Takes the value off the top of the stack, stores it at the next free index of the box and
// returns that index. Indexes start at 1 and grow, so they cannot meet the run counts at the
// negative indexes. A caller that still needs the value pushes a copy first.
int Drawer::keep() {
    push_box(L);
    // Brings the value above the box, where the store expects it.
    vm_insert(L, -2);
    vm_direct_set_index(L, -2, ++kept);
    vm_set_top(L, -2);
    return kept;
}

// The first byte chooses the range, weighted toward small numbers: below 100 it gives 0 to 3 by
// itself, then come signed bytes, signed 16-bit values, fractions in steps of 1/256 (a word of 384
// gives 1.5), and from 215 up the edge numbers and ports.
double Drawer::number() {
    const uint8_t sel = in.byte();
    if (sel < 100) return sel % 4;
    if (sel < 160) return int8_t(in.byte());
    if (sel < 200) return int16_t(in.word() >> 16);
    if (sel < 215) return double(in.word()) / 256.0;
    const size_t pick = in.byte() % (std::size(edge_numbers) + std::size(port_names));
    return pick < std::size(edge_numbers) ? edge_numbers[pick] : port(pick - std::size(edge_numbers));
}

// Texts of any bytes but NUL; the folders' hook refuses a name that would leave the named folder.
std::string Drawer::text() {
    // Just over half of the values, 0 to 129, give a file name, the next 20 a text for the peer,
    // then 40 a word, 10 a long run of one letter, and the rest up to 23 bytes from the input.
    const uint8_t sel = in.byte();
    if (sel < 130) {
        // Region names that earlier calls returned follow the fixed names, so the divisor grows
        // from 27 to at most 31 while an input runs, and the same byte can mean another name later
        // on.
        const size_t pick = in.byte() % (name_count + virtual_names.size());
        return pick < name_count ? names[pick] : virtual_names[pick - name_count];
    }
    if (sel < 150) return peer_texts()[in.byte() % peer_texts().size()];
    if (sel < 190) return words[in.byte() % std::size(words)];
    // From 1 to 16321 characters, in steps of 64.
    if (sel < 200) return std::string(size_t(in.byte()) * 64 + 1, char('A' + sel % 26));
    std::string s;
    const size_t n = in.byte() % 24;
    for (size_t i = 0; i < n; i++) {
        // A zero byte becomes "_", so that the text does not end early where it is read as a C
        // string.
        const char c = char(in.byte());
        s += c ? c : '_';
    }
    return s;
}

// A long table: entries 0 to n - 1 (n from 48 to 384) of one drawn value, of numbers drawn once and
// stepped (point lists, palettes), of numbers from the input's bytes, or of two drawn values in turn.
void Drawer::push_long_table(int nesting, int table_depth, int form, const std::string &where) {
    // The form is push_table's count less 240, so 0 to 15: its lower two bits choose the length
    // and form / 4 chooses the contents. A count of 245 gives form 5, which is 96 entries of
    // stepped numbers.
    const int n = 48 << (form % 4);
    vm_new_table_presized(L, n, 0);
    const std::string place = trace ? "entry of " + where : std::string();
    switch (form / 4) {
    case 0:
    case 3: {
        // Form 3 draws a second value, while form 0 copies the first, so that one loop serves
        // both. For a table or function the entries then all refer to the same object.
        push_value(nesting, table_depth + 1, place);
        if (form / 4 == 3)
            push_value(nesting, table_depth + 1, place);
        else
            vm_push_copy(L, -1);
        for (int i = 0; i < n; i++) {
            // The two values lie above the table: an even i copies the first at -2, an odd i the
            // second at -1. With the copy on top the table is at -4.
            vm_push_copy(L, -2 + i % 2);
            vm_direct_set_index(L, -4, i);
        }
        vm_set_top(L, -3);
        break;
    }
    case 1: {
        // The start is read from the input before the step. Both may be edge numbers, so the
        // entries can overflow or become NaN: an infinite step gives NaN at once, as it is
        // multiplied by 0 for the first entry.
        const double start = number(), step = number();
        for (int i = 0; i < n; i++) {
            vm_push_number(L, start + step * i);
            vm_direct_set_index(L, -2, i);
        }
        break;
    }
    default:
        for (int i = 0; i < n; i++) {
            // One input byte for each entry, up to 384 of them.
            vm_push_number(L, in.byte());
            vm_direct_set_index(L, -2, i);
        }
        break;
    }
}

void Drawer::push_table(int nesting, int table_depth, const std::string &where) {
    // One byte holds both the form and the size: 240 and above makes a long table, anything less a
    // table of count % 6 fields, so 0 to 5. A key drawn twice keeps the later value.
    const uint8_t count = in.byte();
    if (count >= 240) {
        push_long_table(nesting, table_depth, count - 240, where);
        return;
    }
    vm_new_table(L);
    const int n = count % 6;
    for (int i = 0; i < n; i++) {
        // The ranges of the key byte: below 100 a word, 100 to 179 a key that may take a function,
        // 180 to 215 a number from 0 to 7, 216 to 235 "async", and 236 up "callback".
        const uint8_t key = in.byte();
        if (key >= 216) {
            // the fields of commands that run in steps or call back, drawn more often than one word
            const char *field = key < 236 ? "async" : "callback";
            vm_push_string(L, field);
            if (key < 236)
                vm_push_number(L, 1);
            else
                push_function(nesting, trace ? std::string("field callback of ") + where : std::string());
            vm_set_field(L, -3);
            continue;
        }
        std::string field;
        if (key < 100)
            field = words[in.byte() % std::size(words)];
        else if (key < 180)
            field = function_keys()[in.byte() % function_keys().size()];
        // The test for 100 keeps the empty word apart from no word: the first entry of words is a
        // real key, the empty string, while a byte of 190 has no field name and becomes the number
        // 6.
        if (field.empty() && key >= 100)
            vm_push_number(L, key % 8);
        else
            vm_push_string(L, field.c_str());
        push_value(nesting, table_depth + 1, trace ? "field " + field + " of " + where : std::string());
        vm_set_field(L, -3);
    }
}

// The table itself is drawn first and lies below its metatable, which gets one to three events;
// both have to be complete before they are joined, and the table alone is left on the stack.
void Drawer::push_metatable(int nesting, int table_depth, const std::string &where) {
    push_table(nesting, table_depth, where);
    vm_new_table(L);
    const int n = in.byte() % 3 + 1;
    for (int i = 0; i < n; i++) {
        const char *event = events[in.byte() % std::size(events)];
        vm_push_string(L, event);
        const std::string place = trace ? std::string(event) + " of " + where : std::string();
        // Five of the eight values give a script function, so that most metamethods run calls of
        // their own; the other three give a command, a table and an earlier value.
        const uint8_t kind = in.byte() % 8;
        // This field is a text naming what is weak, so a function here would have no effect; the
        // kind byte is used again to choose among the three.
        if (std::strcmp(event, "__mode") == 0) {
            static const char *const modes[] = {"k", "v", "kv"};
            vm_push_string(L, modes[kind % 3]);
        } else if (kind < 5) {
            push_function(nesting, place);
        } else if (kind == 5) {
            push_command();
        } else if (kind == 6) {
            // Goes to push_table directly, past the depth test in draw(); the values inside that
            // table do pass through draw(), which stops the nesting.
            push_table(nesting, table_depth + 1, place);
        } else {
            push_earlier();
        }
        vm_direct_set(L, -3);
    }
    vm_set_metatable(L, -2);
}

void Drawer::push_command() {
    // The command is chosen before the test for a skipped one, so both cases use the same two
    // bytes. What gets pushed is whatever the global of that name holds now; a skipped command
    // gives nil, which draw() has to allow for.
    const int which = command_index();
    if (commands.skipped[size_t(which)]) {
        vm_push_nil(L);
        return;
    }
    vm_push_string(L, commands.names[size_t(which)].c_str());
    vm_get_field(L, VM_GLOBALS_INDEX);
}

void Drawer::push_earlier() {
    // The byte is used up even when the box holds no value yet and nil is pushed. Otherwise it is
    // brought into 1 to kept: with 5 values kept, 7 takes index 3.
    const int pick = in.byte();
    if (!kept) {
        vm_push_nil(L);
        return;
    }
    push_box(L);
    vm_direct_get_index(L, -1, pick % kept + 1);
    vm_remove(L, -2);
}

// A script function: the main function of a chunk takes the box and returns a closure of the nested
// function over it, which is the script function. Past the nesting or count limit, a command.
void Drawer::push_function(int nesting, const std::string &where) {
    // Bounds the recursion, since the arguments of the calls inside may be script functions
    // themselves, each one level deeper.
    if (nesting >= kMaxNesting || functions >= kMaxFunctions) {
        push_command();
        return;
    }
    // Ids start at 1, and the number is taken before the arguments are drawn, so an outer function
    // has a lower id than those inside it. The place is recorded here for the same reason:
    // report_runs looks it up at id - 1.
    const int id = ++functions;
    if (trace) function_places.push_back(where);
    using qmasm::FunctionBuilder;
    FunctionBuilder b;
    b.line_defined(1).params(int(kParams)).upvalue("box");
    const qmasm::Label out = b.label();
    // counts its runs, and past the budget returns at once
    b.abc(VM_UPVALUE_GET, kBoxReg, 0, 0);
    // The count in "runs" is shared by all script functions of the input, so functions that call
    // each other or themselves through the box stop as well.
    const unsigned runs = FunctionBuilder::rk(b.kstr("runs")), one = FunctionBuilder::rk(b.knum(1));
    b.abc(VM_INDEX_GET, kCountReg, kBoxReg, runs);
    b.abc(VM_ADD, kCountReg, kCountReg, one);
    b.abc(VM_INDEX_SET, kBoxReg, runs, kCountReg);
    // The jump that follows is taken only once the count is above the budget: run number
    // kRunBudget still makes its calls, the next one goes straight to the end.
    b.abc(VM_TESTLE, 0, kCountReg, FunctionBuilder::rk(b.knum(kRunBudget)));
    b.jump(out);
    // A second count, at the negative id, for this function alone. It comes after the budget test,
    // so runs that return at once are missing from what report_runs prints.
    const unsigned own = FunctionBuilder::rk(b.knum(-id));
    b.abc(VM_INDEX_GET, kCountReg, kBoxReg, own);
    b.abc(VM_ADD, kCountReg, kCountReg, one);
    b.abc(VM_INDEX_SET, kBoxReg, own, kCountReg);

    const int calls = in.byte() % 8;
    for (int c = 0; c < calls; c++) {
        // The tests of drawn_shared below must come before the arguments are drawn, because
        // drawing one may choose another command and overwrite it.
        const int which = command_index();
        // One byte gives the number of arguments and the way of calling: 200 means 2 arguments
        // (200 % 9) and, being 128 or more, a call whose error is not caught.
        const uint8_t mode = in.byte();
        int n = mode % 9;
        const std::string &name = commands.names[size_t(which)];
        std::vector<Drawn> args;
        if (drawn_shared && which == commands.change_directory) {
            Drawn d;
            d.where = Drawn::Constant;
            d.constant = qmasm::Const::string(folders[in.byte() % std::size(folders)]);
            args.push_back(d);
            n = 1;
        } else if (drawn_shared && which == commands.swap_folder) {
            Drawn d;
            d.where = Drawn::Constant;
            d.constant = qmasm::Const::number(double(in.byte() % swap_folder_count));
            args.push_back(d);
            n = 1;
        } else if (steps_pending(which)) {
            // The operation is looked up when the script function runs, since the ones pending by
            // then may differ from those at drawing time; this uses no byte of the input.
            Drawn d;
            d.where = Drawn::Pending;
            args.push_back(d);
            n = 1;
        }
        // Does nothing for the three shared calls above, which already have their single argument.
        // The others are drawn one nesting level deeper and with a table depth of 0 again.
        for (int i = int(args.size()); i < n; i++)
            args.push_back(draw(nesting + 1, 0, true,
                                trace ? "argument " + std::to_string(i + 1) + " of " + name + " in #" +
                                            std::to_string(id)
                                      : std::string()));
        // Skipped only after the arguments are drawn, so the input is read the same way, and the
        // tables and functions drawn for this call stay in the box for later ones.
        if (commands.skipped[size_t(which)] || commands.skipped_inside[size_t(which)]) continue;
        // Looks the command up by name at run time, so the call reaches whatever the global holds
        // by then. Arguments follow from register 7, with 8 of them up to register 14.
        b.abx(VM_GLOBAL_GET, kCallReg, unsigned(b.kstr(name)));
        for (int i = 0; i < n; i++) {
            const unsigned r = kCallReg + 1 + unsigned(i);
            const Drawn &a = args[size_t(i)];
            switch (a.where) {
            case Drawn::Constant: b.abx(VM_LOADCONST, r, unsigned(b.konst(a.constant))); break;
            case Drawn::Parameter: b.abc(VM_COPY, r, unsigned(a.index), 0); break;
            case Drawn::Global: b.abx(VM_GLOBAL_GET, r, unsigned(b.kstr(a.global))); break;
            case Drawn::Earlier:
            case Drawn::Pushed: b.abc(VM_INDEX_GET, r, kBoxReg, FunctionBuilder::rk(b.knum(a.index))); break;
            case Drawn::Result: b.abc(VM_COPY, r, kResultReg, 0); break;
            case Drawn::Pending:
                // Fetches the function into the argument's own register and calls it there with no
                // arguments for one result. That may overwrite the registers above, which is
                // harmless only because such a call has a single argument.
                b.abc(VM_INDEX_GET, r, kBoxReg, FunctionBuilder::rk(b.kstr("pending")));
                b.abc(VM_CALL, r, 1, 2);
                break;
            }
        }
        // the first result is kept for the next calls; a catching call gives its code before it
        const bool raising = mode >= 128;
        // An error in a raising call leaves the script function, so its later calls do not run; a
        // catching call lets it go on.
        b.abc(raising ? VM_CALL : VM_CALL_CATCH, kCallReg, unsigned(n + 1), 2);
        b.abc(VM_COPY, kResultReg, raising ? kCallReg : kCallReg + 1, 0);
    }

    // How the script function ends: without a value, with a number, nil, a text, its first
    // parameter, an error, an earlier value, or the result of its last call.
    switch (in.byte() % 8) {
    case 0: break; // nothing
    case 1:
        b.abx(VM_LOADCONST, kCallReg, unsigned(b.knum(number())));
        b.abc(VM_RETURN, kCallReg, 2, 0);
        break;
    case 2:
        b.abx(VM_LOADCONST, kCallReg, unsigned(b.knil()));
        b.abc(VM_RETURN, kCallReg, 2, 0);
        break;
    case 3:
        b.abx(VM_LOADCONST, kCallReg, unsigned(b.kstr(text())));
        b.abc(VM_RETURN, kCallReg, 2, 0);
        break;
    case 4: b.abc(VM_RETURN, 0, 2, 0); break;
    case 5: b.abc(VM_DIV, kCallReg, one, FunctionBuilder::rk(b.knum(0))); break; // raises
    case 6: {
        const int pick = in.byte();
        // With nothing kept there is no index to read, and the function ends without a value.
        // Otherwise the index is fixed now and the value is read at run time.
        if (!kept) break;
        b.abc(VM_INDEX_GET, kCallReg, kBoxReg, FunctionBuilder::rk(b.knum(pick % kept + 1)));
        b.abc(VM_RETURN, kCallReg, 2, 0);
        break;
    }
    case 7: b.abc(VM_RETURN, kResultReg, 2, 0); break;
    }
    // Reached by the jump past the budget and by the endings above that emit no return of their
    // own; it returns nothing.
    b.bind(out);
    b.abc(VM_RETURN, kCallReg, 1, 0);

    std::string err;
    qmasm::Function fn;
    // The instructions come from the code above whatever the input holds, so a failure here is an
    // error of the harness, and it stops the process rather than passing over the input.
    if (!b.finish(&fn, &err)) {
        std::fprintf(stderr, "script function: %s\n", err.c_str());
        std::abort();
    }
    // The main function gets the box in register 0, puts the closure in register 1 and returns it.
    // The capture belongs directly after the closure instruction and fills the one upvalue that
    // the nested function declares.
    FunctionBuilder m;
    m.params(1);
    m.closure(1, m.function(std::move(fn)));
    m.capture_register(0);
    m.abc(VM_RETURN, 1, 2, 0);
    qmasm::Function main_fn;
    if (!m.finish(&main_fn, &err)) std::abort();
    const std::string chunk = qmasm::to_chunk(main_fn, &err);
    if (chunk.empty() || qmasm::load(L, chunk, "=fuzz") != 0) {
        std::fprintf(stderr, "script function: %s\n", err.c_str());
        std::abort();
    }
    if (trace) std::fprintf(stderr, "  #%d for %s:\n%s", id, where.c_str(), qmasm::to_text(main_fn).c_str());
    // Sets the function's own run count to 0 before the closure can run, as the closure adds to it
    // unchecked. The box then stays on the stack as the argument of the main function, and the
    // call replaces both with the finished closure.
    push_box(L);
    vm_push_number(L, -id);
    vm_push_number(L, 0);
    vm_direct_set(L, -3);
    vm_call(L, 1, 1);
    // Functions nested in this one have added their entry before it, but each entry starts at 0,
    // so the order does not matter and the size equals the number of functions once the outermost
    // is done.
    runs_reported.push_back(0);
}

// Every drawn argument, field and table entry that may be of any kind comes through here. Outside
// a script function the value is left on the stack; inside one the stack ends as it was, and the
// result tells push_function where to find the value at run time.
Drawer::Drawn Drawer::draw(int nesting, int table_depth, bool in_function, const std::string &where) {
    Drawn d;
    // The count covers the whole drawing, nested values included. Past the limit each value is nil
    // and reads no bytes, so long tables and nested functions come to an end.
    if (++values > kMaxValues) {
        if (in_function)
            d.where = Drawn::Constant;
        else
            vm_push_nil(L);
        return d;
    }
    // room for a value, and for the metatable, key and script function a metatable value pushes on top
    if (!vm_check_stack(L, 12)) std::abort();
    const Kind kind = kinds[in.byte() % 32];
    switch (kind) {
    case Kind::Number: vm_push_number(L, number()); break;
    case Kind::Text: {
        // Pushed with its length, so the bytes arrive as drawn.
        const std::string s = text();
        vm_push_bytes(L, s.data(), s.size());
        break;
    }
    case Kind::Table:
    case Kind::MetaTable:
    case Kind::Function:
        if (kind == Kind::Function)
            push_function(nesting, where);
        else if (table_depth >= kMaxTableDepth)
            vm_push_nil(L);
        else if (kind == Kind::Table)
            push_table(nesting, table_depth, where);
        else
            push_metatable(nesting, table_depth, where);
        // Nil comes from the depth limit, or from a skipped command that took the place of a
        // script function; it is not worth a place in the box.
        if (vm_type(L, -1) == QM_TNIL) break;
        // every table and function made is an earlier value from now on
        vm_push_copy(L, -1);
        // keep() takes the copy, so the original is still there: it is the result outside a script
        // function, and is dropped inside one, which reads the box instead.
        d.index = keep();
        if (in_function) {
            d.where = Drawn::Earlier;
            vm_set_top(L, -2);
        }
        return d;
    case Kind::Command:
        // Inside a script function the name alone is noted and the global is read at run time; a
        // skipped command becomes the constant nil.
        if (in_function) {
            const int which = command_index();
            d.where = commands.skipped[size_t(which)] ? Drawn::Constant : Drawn::Global;
            d.global = commands.names[size_t(which)];
            return d;
        }
        push_command();
        break;
    case Kind::Boolean: vm_push_boolean(L, in.byte() & 1); break;
    case Kind::Nil: vm_push_nil(L); break;
    case Kind::Earlier:
        if (in_function) {
            const int pick = in.byte();
            if (kept) {
                d.where = Drawn::Earlier;
                d.index = pick % kept + 1;
            } else {
                d.where = Drawn::Constant;
            }
            return d;
        }
        push_earlier();
        break;
    case Kind::Parameter: {
        const int pick = in.byte();
        if (in_function) {
            // Only 0 to 2 are parameters. 3 has to be turned into the previous result, since
            // register 3 holds the box.
            d.where = pick % 4 == 3 ? Drawn::Result : Drawn::Parameter;
            d.index = pick % 4;
            return d;
        }
        vm_push_number(L, pick % 4);
        break;
    }
    }
    if (!in_function) return d;
    // inside a script function: numbers, texts and nil are its constants, anything else a box value
    switch (vm_type(L, -1)) {
    case QM_TNIL: d.where = Drawn::Constant; break;
    case QM_TNUMBER: d.where = Drawn::Constant, d.constant = qmasm::Const::number(vm_to_number(L, -1)); break;
    case QM_TSTRING:
        d.where = Drawn::Constant;
        d.constant = qmasm::Const::string(std::string_view(vm_to_string(L, -1), vm_string_length(L, -1)));
        break;
    default:
        // In practice a boolean: tables, functions and commands have returned above. keep() takes
        // it off the stack, so the function returns before the removal below.
        d.where = Drawn::Earlier;
        d.index = keep();
        return d;
    }
    vm_set_top(L, -2);
    return d;
}

// For values that belong on the stack, where the description from draw() is not needed.
void Drawer::push_value(int nesting, int table_depth, const std::string &where) {
    draw(nesting, table_depth, false, where);
}

// Reads four bytes for every event, used or not; the menu, drop and user message events read texts
// after them.
InputEvent Drawer::event() {
    const int code = in.byte() % 16;
    const int a = in.byte(), b = in.byte(), c = in.byte();
    // With bit 1 of c set the key lies beyond the byte range, from 256 to 313: an a of 60 gives
    // 258. Otherwise it is a itself.
    const int key = c & 2 ? 256 + a % 58 : a;
    InputEvent e;
    switch (code) {
    case 0: e = {ADAPTER_MOUSE, a, b, 0, 0, {}}; break;
    case 1:
    case 2:
    case 3: e = {ADAPTER_MOUSE, a, b, code, c & 1, {}}; break;
    case 4: e = {ADAPTER_WHEEL, 0, 0, c & 1, 0, {}}; break;
    case 5: e = {ADAPTER_KEY, key, c & 1, 0, 0, {}}; break;
    case 6: e = {ADAPTER_RAW_KEY, key, c & 1, 0, 0, {}}; break;
    case 7: e = {ADAPTER_CHARACTER, a, 0, 0, 0, {}}; break;
    case 8: e = {ADAPTER_MENU, 0, 0, c & 2, 0, text()}; break;
    case 9:
        e = {ADAPTER_DROP, a, b, 0, 0, {}};
        // One to three names, each closed by a NUL, and one more NUL after the last to end the
        // list.
        for (int i = c % 3; i >= 0; i--)
            e.bytes += text() + '\0';
        e.bytes += '\0';
        break;
    case 10: e = {ADAPTER_RESIZED, a, b, 0, 0, {}}; break;
    case 11: e = {ADAPTER_MOVED, a, b, 0, 0, {}}; break;
    case 12: e = {ADAPTER_SHOWN, c & 1, 0, 0, 0, {}}; break;
    case 13: e = {ADAPTER_ACTIVATED, c & 1, 0, 0, 0, {}}; break;
    case 14: e = {ADAPTER_CLOSE, 0, 0, 0, 0, {}}; break;
    default: e = {ADAPTER_USER_MESSAGE, 0, 0, 0, 0, text()}; break;
    }
    return e;
}

// Leaves the command at index 1 of the stack and its arguments above it, ready to be called.
Call Drawer::push_call() {
    Call call;
    call.which = command_index();
    // The same byte gives three things: the number of arguments modulo 9, events at bit 64 and
    // dialogs at bit 128. 200 means 2 arguments with both.
    const uint8_t count = in.byte();
    int n = count % 9;
    const std::string &name = commands.names[size_t(call.which)];
    // Drops whatever the previous call left, so keep_results has to run before the next call is
    // drawn.
    vm_set_top(L, 0);
    vm_push_string(L, name.c_str());
    vm_get_field(L, VM_GLOBALS_INDEX);
    if (drawn_shared && (call.which == commands.change_directory || call.which == commands.swap_folder ||
                         steps_pending(call.which))) {
        n = 1;
        // False here means that a step was chosen while no operation is pending; it then gets an
        // ordinary drawn value.
        if (!pushed_shared_value(call.which))
            push_value(0, 0, trace ? "argument 1 of " + name : std::string());
    } else {
        for (int i = 0; i < n; i++)
            push_value(0, 0, trace ? "argument " + std::to_string(i + 1) + " of " + name : std::string());
    }
    if (count & 64)
        for (int i = in.byte() % 4; i >= 0; i--)
            call.events.push_back(event());
    call.dialogs = count & 128;
    // Tested last, after the arguments and events have used their bytes, so a skipped command does
    // not shift the rest of the input. Its arguments are dropped and nargs is left unset.
    if (commands.skipped[size_t(call.which)])
        vm_set_top(L, 0);
    else
        call.nargs = n;
    return call;
}

// A region name ends in the path of the file it is a region of: only one inside the scratch folder
// may be named again.
bool Drawer::safe_name(const std::string &name) const {
    // Accepts a name that begins with ":::chunk" and has a "?", then looks at the path behind the
    // last "?". With the scratch folder /tmp/x, "/tmp/x/sub/a.txt" is cut to "sub/a.txt" and
    // accepted, "/tmp/y/a.txt" is refused as absolute.
    if (name.rfind(":::chunk", 0) != 0) return false;
    const size_t q = name.rfind('?');
    if (q == std::string::npos) return false;
    std::string path = name.substr(q + 1);
    const std::string inside = std::string(scratch) + "/";
    if (path.rfind(inside, 0) == 0)
        path.erase(0, inside.size());
    else if (!path.empty() && (path[0] == '/' || path[0] == '\\'))
        return false;
    // Compares whole path parts, split at either slash: "a/../b" is refused, "a..b" is not. An
    // empty path, or an empty part after a closing slash, passes.
    size_t start = 0;
    for (;;) {
        const size_t end = path.find_first_of("/\\", start);
        if (path.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0)
            return false;
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

void Drawer::keep_results() {
    // The top is read once; each copy pushed below is taken off again by keep(), so the results
    // keep their indexes during the loop.
    const int top = vm_get_top(L);
    for (int i = 1; i <= top; i++) {
        switch (vm_type(L, i)) {
        case QM_TSTRING: {
            const std::string s(vm_to_string(L, i), vm_string_length(L, i));
            if (safe_name(s)) {
                // At most four region names are held, and the oldest makes room for the new one.
                if (virtual_names.size() == 4) virtual_names.erase(virtual_names.begin());
                virtual_names.push_back(s);
            }
            // every result is an earlier value: names read from the system, numbers of new objects
            vm_push_copy(L, i);
            keep();
            break;
        }
        case QM_TNUMBER:
        case QM_TTABLE:
        case QM_TFUNCTION:
        case QM_TUSERDATA:
        case QM_TLIGHTUSERDATA:
        case QM_TTHREAD:
            vm_push_copy(L, i);
            keep();
            break;
        // Nil and booleans are not kept; the box would gain nothing that draw() does not make
        // directly.
        default: break;
        }
    }
}

// Prints how often each script function ran since the last report, by comparing its count in the
// box with the one remembered. Without tracing it must not go on, as function_places is filled
// only then.
void Drawer::report_runs() {
    if (!trace || !functions) return;
    push_box(L);
    for (int id = 1; id <= functions; id++) {
        vm_direct_get_index(L, -1, -id);
        const int runs = int(vm_to_number(L, -1));
        vm_set_top(L, -2);
        if (runs == runs_reported[size_t(id - 1)]) continue;
        std::fprintf(stderr, "  #%d (%s) ran %d times\n", id, function_places[size_t(id - 1)].c_str(),
                     runs - runs_reported[size_t(id - 1)]);
        runs_reported[size_t(id - 1)] = runs;
    }
    // Removes the box, which stayed on the stack for the loop.
    vm_set_top(L, -2);
}

} // namespace cmdfuzz
