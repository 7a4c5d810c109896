// What an input of fuzz_commands means, in one place: the grammar below and the code that draws calls
// and their values from the bytes. Everything an input makes that a later value may name again (the
// tables, script functions and handles, the names of virtual files) is shared by the whole input, so
// that one object, file or table is often both a command's source and its target, or is freed by a
// callback while the command that called it still works on it.
//
//   input     := settings:1 call{0..16}                    settings & 1: the ISO 8859-1 text mode of
//                                                         older applets instead of UTF-8; settings & 2:
//                after every top-level call each asynchronous operation that was pending before it takes
//                one step (as ContinueAsyncOperation of its handle, in the order they were started;
//                results dropped)
//   call      := index:2 count:1 value{count % 9} [events]   index big-endian: from 0xF000 one of the
//                shared calls (Commands::shared: calls that act on what earlier calls left, as a folder
//                change, an asynchronous step, an event check, the swap of a folder; fuzz_commands_poster
//                appends the poster plug-in's three calls and the hostile file adapter's switch to both
//                lists, commands_poster.h and commands_hostile.h), else modulo the command list (the
//                swap is a shared call only: Commands::drawn);
//                a shared ChangeDirectory takes one value, pick:1 over `folders` (the input's folders,
//                the second one among them); a shared ContinueAsyncOperation or CancelAsyncOperation
//                takes one, pick:1 over the pending asynchronous operations, the most recent first (a
//                value drawn as below when none is pending); the swap (fuzz_swap_folder,
//                commands_files.h) takes one, pick:1 over `swap_folders` (sub, tree, tree/deep, sub/deep,
//                tree/sub): that folder of the named tree is swapped for a link to the second folder,
//                or back when it is swapped; all keep count's flags;
//                count & 64: events follow, posted onto the display just before the call;
//                count & 128: requesters of the call open the player's own dialogs (dialog below),
//                else the requester adapter answers them (answer below)
//   value     := kind:1 ...                               kind % 32 through `kinds` (commands_input.cpp):
//     number     sel:1 ...     sel < 100: 0..3 (object ids, small counts); < 160 int8; < 200 int16;
//                              < 215 a 32-bit word / 256; else pick:1 over the edge values (NaN,
//                              infinities, -0, limits of 16, 31 and 32 bits and past them) and the
//                              loopback peer's ports (commands_peer.h)
//     text       sel:1 ...     sel < 130: a shared name, pick:1 over `names` and the virtual files made
//                              so far; < 150 a text of the peer (its host, URLs, a proxy, requests, the
//                              hostile ones, a credential header); < 190 a word; < 200 (sel % 26 + 'A')
//                              repeated pick * 64 + 1 times; else count:1 and count % 24 bytes (any but
//                              NUL: separators, "..", ":" and "~" too)
//     table      count:1 ...   count < 240: (key:1 value){count % 6}: key < 100 a word; < 180 a key that
//                              takes a function (option keys, event and button handler names); < 216
//                              key % 8; < 236 "async" and no value (it is 1); else "callback" and a
//                              script function (function below, without its kind byte); count >= 240:
//                              a long table of form count - 240: 48 << form % 4 entries from 0, by
//                              form / 4: one value at each, numbers start + step * i (two numbers),
//                              numbers of the input's bytes (one each), or two values in turn;
//                              nil (no bytes) inside kMaxTableDepth tables
//     metatable  table, then count:1 (event:1 callable){count % 3 + 1}: event % the metamethods the
//                              engine honours and "__tostring"; callable := kind:1, kind % 8: 0-4 a
//                              script function, 5 a command, 6 a table, 7 an earlier value ("__mode"
//                              takes "k", "v" or "kv" by kind instead)
//     function   count:1 (index:2 mode:1 value{mode % 9}){count % 8} end:1 ...
//                              a script function (compiled and loaded as a chunk) that calls these
//                              commands (a shared ChangeDirectory takes a folder, pick:1, as above, and
//                              the swap a folder to swap, pick:1; a shared ContinueAsyncOperation or
//                              CancelAsyncOperation the operation pending most recently when it runs;
//                              none draws values); mode >= 128: a
//                              failing call ends the function with its error, else its code is dropped and
//                              the next call runs; each call's first result is the next calls' "result"
//                              value; end % 8: return nothing, a number, nil, a text, parameter 0,
//                              raise an error (a division by zero), an earlier value (pick:1) or the
//                              last result. Nested deeper than kMaxNesting, or past kMaxFunctions in
//                              one input, it is a command as below.
//     command    index:2       the registered command itself (as `progress = CloseFile` passes it); nil
//                              for a skipped one
//     boolean    bit:1
//     nil
//     earlier    pick:1        one of the earlier values, by pick modulo their count; nil when none
//     parameter  pick:1        inside a script function its parameter pick % 4 (0-2), or the previous
//                              call's first result (3, nil before the first call); elsewhere a number
//                              0..3
//   events    := n:1 event{n % 4 + 1}
//   event     := code:1 a:1 b:1 c:1 ...   code % 16: the mouse at a, b (moved; left, right, middle button
//                down when c & 1), the wheel (up when c & 1), a key (c & 2: the special key 256 + a % 58,
//                else the character a; down when c & 1), a raw key as a key, a typed character a, a menu
//                item (a text), files dropped at a, b (c % 3 + 1 texts), resized to a x b, moved to a, b,
//                shown or hidden (c & 1), activated or not (c & 1), a close request, a message (a text)
//
// What the platform reads from the input while a call runs (commands_platform.cpp), in the order the
// call asks for it:
//   answer    := sel:1 ...   a requester through the adapter, sel % 4: cancelled; a number (number
//                grammar: button, row, colour); a text (text grammar; a font is a text and two numbers,
//                size and colour; a multiselect file answer c % 3 + 1 texts after a byte c); an error
//                (1000, 1010 or 1055 by sel / 4 % 3)
//   dialog    := n:1 step{n % 8}   for each of the player's own dialogs when it first waits: events put
//                into its queue, Escape behind them (and a quit request once it has waited long after);
//                step := sel:1 ...: sel % 4 == 3 a click at x:1 y:1 (in 256ths of the dialog), 2 a typed
//                text (text grammar), else the key sel / 4 % 16 of the dialog keys (Return, Escape, Tab,
//                arrows, Backspace, Delete, Home, End, page keys, space, a letter)
// Waits and event pumps take no bytes: a call that has waited 20 times or pumped 2000 times is ended
// as by a quit request, so that waits for input, moves and playback without end stay short.
//
// Earlier values, in the order they were made: every table and function drawn, and everything but nil
// and booleans that top-level calls returned (tables, functions, coroutines, handles, numbers, texts). Names
// of virtual files that calls returned join the shared names (the last four of them). Bytes are cycled when
// the input is short (an empty input reads zeros), and past kMaxValues values in one input every value is
// nil, so that every input is drawn in bounded time. A script function counts its runs; past kRunBudget runs
// in one input every script function returns at once, so that a comparator of a long sort or a handler that
// re-arms itself stays cheap.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_bytes.h"

struct qmVmState;

namespace cmdfuzz {

constexpr int kMaxCalls = 16;      // top-level calls per input
constexpr int kMaxNesting = 2;     // script functions inside script functions
constexpr int kMaxTableDepth = 4;  // tables inside tables (a menu tree takes four)
constexpr int kMaxFunctions = 24;  // script functions per input
constexpr int kMaxValues = 4096;   // values drawn per input
constexpr int kRunBudget = 64;     // runs of script functions per input
constexpr int kSharedCalls = 0xF0; // index bytes from here draw a shared call (a sixteenth of calls)

// The callable globals, sorted; skipped ones keep their place so that seeds keep their commands.
struct Commands {
    std::vector<std::string> names; // the first `drawn` reached by a command index, the rest shared only
    size_t drawn = 0;
    std::vector<bool> skipped;
    // also skipped inside script functions: what the target undoes before every top-level call only
    std::vector<bool> skipped_inside;
    // indices of the shared calls
    std::vector<int> shared;
    // the shared calls whose value is drawn from what the input made: a folder, a pending operation, a
    // folder to swap
    int change_directory = -1, continue_async = -1, cancel_async = -1, swap_folder = -1;
};

// One input event as a display adapter posts it (an adapter code and its words).
struct InputEvent {
    int code = 0;
    int a = 0, b = 0, c = 0, d = 0;
    std::string bytes; // NUL-separated names of a drop, the id of a menu item, a message
};

// One call drawn: the command, the values pushed (-1: the command is skipped, nothing pushed), and
// what the platform does for it.
struct Call {
    int which = 0;
    int nargs = -1;
    bool dialogs = false;
    std::vector<InputEvent> events;
};

struct Input : fuzz::Bytes {
    Input(const uint8_t *d, size_t n) : fuzz::Bytes{d, n} {}
    bool more() const { return pos < size; }
};

// The shared names: files of the scratch folder as every input finds them (fuzz_commands.cpp makes
// them), with and without a folder part, one that names a file another one names too, and names in
// "other", a folder on another file system (a move there copies).
extern const char *const names[];
extern const size_t name_count;

// The pending asynchronous operations, in the order they were started; those whose step is running
// (their callback runs now) are left out unless all is set.
std::vector<void *> pending_operations(bool all);

// The lists that values pick from by index (names, words, function keys, metamethods, the peer's texts
// and ports), one "list index entry" line each on stderr, for seed writers.
void print_lists();

// One input's calls on one engine. The box that the script functions share lives in the registry for
// as long as the engine.
class Drawer {
  public:
    // scratch: the folder every file name of the input is inside (region names that name a file
    // elsewhere are never named again).
    Drawer(qmVmState *L, Input &in, const Commands &commands, const char *scratch, bool trace);
    // Makes the box (in a protected run: it allocates).
    void begin();
    // Draws one call and pushes the command and its values onto the empty stack; a skipped command's
    // values are drawn all the same, and nothing is left pushed.
    Call push_call();
    // After a call with all results kept on the stack: handles, tables and functions become earlier
    // values, names of virtual files shared names.
    void keep_results();
    // Traces the runs of the script functions since the last report.
    void report_runs();

    // What the platform draws its answers with: a byte, and numbers and texts as values have them.
    uint8_t byte() { return in.byte(); }
    double number();
    std::string text();

  private:
    struct Drawn; // what a value drawn inside a script function becomes there
    // A value: pushed, or inside a script function (in_function) what the function's code reads. where
    // names the value's place for the trace.
    Drawn draw(int nesting, int table_depth, bool in_function, const std::string &where);
    void push_value(int nesting, int table_depth, const std::string &where);
    void push_table(int nesting, int table_depth, const std::string &where);
    void push_long_table(int nesting, int table_depth, int form, const std::string &where);
    void push_metatable(int nesting, int table_depth, const std::string &where);
    void push_function(int nesting, const std::string &where);
    void push_command();
    void push_earlier();
    InputEvent event();
    int command_index(); // sets drawn_shared
    bool pushed_shared_value(int which);
    bool steps_pending(int which) const;
    int keep(); // stores the value on the stack top in the box (popping it): its index there
    bool safe_name(const std::string &name) const;

    qmVmState *L;
    Input &in;
    const Commands &commands;
    const char *scratch;
    bool trace;
    int values = 0;
    int functions = 0;
    int kept = 0;              // earlier values in the box, at 1..kept
    bool drawn_shared = false; // the last command index came from the shared calls
    std::vector<std::string> virtual_names;
    std::vector<std::string> function_places; // trace: where each script function was passed
    std::vector<int> runs_reported;
};

} // namespace cmdfuzz
