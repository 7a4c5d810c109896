// Fuzz target for every command of every library: the libraries opened as start-up opens them, a
// 64 x 48 display of the in-memory back end, the working directory a private scratch directory, then a
// short sequence of calls with random argument lists. Checks: every call ends with a result or an error
// code, never a crash, sanitizer report or hang; everything is freed between inputs. Frames are not
// paced (the frame limiter is off, as after DisableVWait): a long transition is no hang, but an effect
// that draws more frames than its set-up counted for its area is one, and stops the target.
// Input per call: two bytes of command index, a byte of argument count (0..8), then per argument a type
// byte and its value bytes. Small numbers 0..3 are favoured so that objects made by earlier calls get used.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "display/builtin.h"
#include "display/display.h"
#include "display/display_backend.h"
#include "display/memory_backend.h"
#include "engine/api.h"
#include "fuzz_bytes.h"
#include "fx/effect.h"
#include "os/qmos.h"
#include "os/qmos_locale.h"
#include "os/qmos_timer.h"
#include "runtime/attributes.h"
#include "runtime/command.h"
#include "runtime/errors.h"
#include "runtime/events.h"
#include "startup/startup.h"

namespace {

// Commands that cannot run in process: they end the program, run programs or shells, open network
// connections or serial ports, load plug-ins, open requesters or wait for the user or for time without
// bound, or reach files by names this target does not control.
const char *const skipped[] = {
    // end the program, or let errors end it
    "end",
    "exitonerror",
    // run programs, viewers or scripts, or talk to other programs and desktop services
    "execute",
    "run",
    "openurl",
    "openamigaguide",
    "runrexxscript",
    "sendrexxcommand",
    "createrexxport",
    "createport",
    "sendmessage",
    "shownotification",
    // the network and serial ports
    "openconnection",
    "createserver",
    "createudpobject",
    "downloadfile",
    "uploadfile",
    "resolvehostname",
    "tohostname",
    "toip",
    "isonline",
    "openserialport",
    // plug-ins
    "loadplugin",
    // requesters wait for the user
    "colorrequest",
    "filerequest",
    "fontrequest",
    "imagerequest",
    "listrequest",
    "pathrequest",
    "permissionrequest",
    "stringrequest",
    "systemrequest",
    "consoleprompt",
    "debugprompt",
    "inkeystr",
    // wait for input, sounds or time without a bound of their own
    "wait",
    "waitevent",
    "waitkeydown",
    "waitleftmouse",
    "waitmidmouse",
    "waitrightmouse",
    "waitpatternposition",
    "waitsampleend",
    "waitsongposition",
    "waittimer",
    "vwait",
    "whilekeydown",
    "whilemousedown",
    "whilemouseon",
    "whilerightmousedown",
    "playanim",
    "playanimdisk",
    // paced in real time for as long as their path or speed says (fuzz_transitions drives the effects)
    "domove",
    "moveanim",
    "movebrush",
    "movesprite",
    "movetextobject",
    "movelayer",
    "displaybrushfx",
    "displaybgpicpartfx",
    "displaytextobjectfx",
    "displaytransitionfx",
    "hidelayerfx",
    "showlayerfx",
    "removelayerfx",
    "undofx",
    // write the user's preferences folder
    "saveprefs",
    "deleteprefs",
    "writeregistrykey",
};

bool is_skipped(std::string_view name) {
    for (const char *s : skipped)
        if (name == s) return true;
    return false;
}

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
                               -INFINITY};

// Words that commands read as keys, modes and names.
const char *const words[] = {"",      "#",     "x",      "width", "height", "id",    "type",   "mode",
                             "name",  "file",  "text",   "color", "x1",     "y1",    "frames", "size",
                             "speed", "delay", "layers", "font",  "style",  "count", "loop",   "time"};

struct Input : fuzz::Bytes {
    Input(const uint8_t *d, size_t n) : fuzz::Bytes{d, n} {}
    bool more() const { return pos < size; }
    double number() {
        const uint8_t kind = byte();
        if (kind < 100) return kind % 4; // object ids and small counts
        if (kind < 160) return int8_t(byte());
        if (kind < 200) return int16_t(word() >> 16);
        if (kind < 215) return double(word()) / 256.0;
        return edge_numbers[byte() % std::size(edge_numbers)];
    }
    // File names never reach beyond the scratch directory: no separators, no parent or home names.
    std::string string() {
        const uint8_t kind = byte();
        if (kind < 120) return words[byte() % std::size(words)];
        if (kind < 130) return std::string(size_t(byte()) * 64 + 1, char('A' + kind % 26));
        std::string s;
        const size_t n = byte() % 24;
        for (size_t i = 0; i < n; i++) {
            char c = char(byte());
            if (c == '/' || c == '\\' || c == ':' || c == '~' || c == 0) c = '_';
            s += c;
        }
        if (!s.empty() && s.find_first_not_of('.') == std::string::npos) s = "_"; // "." and ".."
        return s;
    }
};

void push_value(qmVmState *L, Input &in, int depth);

void push_table(qmVmState *L, Input &in, int depth) {
    vm_new_table(L);
    const int n = in.byte() % 6;
    for (int i = 0; i < n; i++) {
        const uint8_t key = in.byte();
        if (key < 128)
            vm_push_string(L, words[key % std::size(words)]);
        else
            vm_push_number(L, key % 8);
        push_value(L, in, depth + 1);
        vm_set_field(L, -3);
    }
}

void push_value(qmVmState *L, Input &in, int depth) {
    vm_check_stack(L, 4);
    const uint8_t type = in.byte() % 16;
    if (type < 7) {
        vm_push_number(L, in.number());
    } else if (type < 11) {
        const std::string s = in.string();
        vm_push_bytes(L, s.data(), s.size());
    } else if (type < 13 && depth < 3) {
        push_table(L, in, depth);
    } else if (type < 14) {
        vm_push_boolean(L, in.byte() & 1);
    } else {
        vm_push_nil(L);
    }
}

// The callable globals, sorted; skipped ones keep their place so that seeds keep their commands.
std::vector<std::string> command_names;
std::vector<bool> command_skipped;
bool trace = false; // QM_FUZZ_TRACE: each call and its code on stderr

void list_commands(qmVmState *L) {
    vm_push_nil(L);
    while (vm_next(L, VM_GLOBALS_INDEX)) {
        if (vm_type(L, -2) == QM_TSTRING && vm_type(L, -1) == QM_TFUNCTION) {
            const char *name = vm_to_string(L, -2);
            command_names.emplace_back(name);
        }
        vm_set_top(L, -2);
    }
    std::sort(command_names.begin(), command_names.end());
    for (const std::string &name : command_names)
        command_skipped.push_back(is_skipped(name));
}

struct Call {
    Input *in;
};

// Every effect runs its own step family, with its frames counted: a run that goes past the number of
// frames its set-up gave (the family's step rule for the area and speed) would never end.
struct Counted {
    const qmEffect *effect = nullptr;
    int frames = 0;
};
Counted counted;

int counted_step(qmEffect *e, int *finished) {
    const int err = fx_effect_row(e->type)->step(e, finished);
    if (!finished) {
        counted = {e, 0};
    } else if (e->phase == 1) {
        if (counted.effect != e) counted = {e, 0};
        if (++counted.frames > e->steps) {
            std::fprintf(stderr, "effect %d on %d x %d at speed %d: frame %d of %d\n", e->type, e->width,
                         e->height, e->givenspeed, counted.frames, e->steps);
            std::abort();
        }
    }
    return err;
}

qmEffectRow counted_family(int id) {
    const qmEffectRow *row = fx_effect_row(id);
    if (!row || !row->step) return {};
    return {counted_step, row->release, row->seeks_directly, row->usable_for_objects};
}

void call_one(qmVmState *L, void *data) {
    Input &in = *static_cast<Call *>(data)->in;
    const size_t which = (size_t(in.byte()) << 8 | in.byte()) % command_names.size();
    const int nargs = in.byte() % 9;
    if (command_skipped[which]) return;
    vm_set_top(L, 0);
    vm_push_string(L, command_names[which].c_str());
    vm_get_field(L, VM_GLOBALS_INDEX);
    for (int i = 0; i < nargs; i++)
        push_value(L, in, 0);
    set_vwait_disabled(1); // an EnableVWait of an earlier call would pace every frame again
    const int rc = vm_protected_call(L, nargs, 0, 0);
    if (trace) std::fprintf(stderr, "%s/%d: %d\n", command_names[which].c_str(), nargs, rc);
    vm_set_top(L, 0);
}

// A 64 x 48 display 1, opened: small, since every refresh copies into the presented frame.
void open_small_display(qmVmState *L, void *) {
    vm_set_top(L, 0);
    vm_push_string(L, "createdisplay");
    vm_get_field(L, VM_GLOBALS_INDEX);
    vm_push_number(L, 1);
    vm_new_table(L);
    vm_push_string(L, "width");
    vm_push_number(L, 64);
    vm_set_field(L, -3);
    vm_push_string(L, "height");
    vm_push_number(L, 48);
    vm_set_field(L, -3);
    if (vm_protected_call(L, 2, 0, 0) == 0) {
        vm_push_string(L, "opendisplay");
        vm_get_field(L, VM_GLOBALS_INDEX);
        vm_push_number(L, 1);
        vm_protected_call(L, 1, 0, 0);
    }
    vm_set_top(L, 0);
}

char scratch_dir[] = "/tmp/qm_fuzz_commands_XXXXXX";

// The seed folders and files named on the command line are read by those names after the first input
// has moved into the scratch directory: relative names are made absolute before that.
void absolute_arguments(int argc, char **argv) {
    for (int i = 1; i < argc; i++) {
        if (argv[i][0] == '-' || argv[i][0] == '/') continue;
        std::error_code ec;
        const std::filesystem::path full = std::filesystem::absolute(argv[i], ec);
        if (ec || !std::filesystem::exists(full, ec)) continue;
        argv[i] = strdup(full.c_str()); // lives as long as the run
    }
}

void start_once() {
    static bool started = false;
    if (started) return;
    started = true;
    if (!mkdtemp(scratch_dir) || chdir(scratch_dir) != 0) std::abort();
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    runtime_attrs.quiet = 1;
    if (qmos_init_event_queue() || qmos_timers_init() || init_runtime()) std::abort();
    membackend::install();
    display_backend.open_window = [](displayarrayinfo *d, int, qmBitmap *, qmBitmap *) {
        return membackend::open_display(d);
    };
    display_backend.close_window = membackend::close_display;
    qmVmState *L = vm_open();
    if (!L || open_libraries(L)) std::abort();
    list_commands(L);
    fx_family_override = counted_family;
    trace = std::getenv("QM_FUZZ_TRACE") != nullptr;
    if (std::getenv("QM_FUZZ_LIST"))
        for (size_t i = 0; i < command_names.size(); i++)
            std::fprintf(stderr, "%zu %s%s\n", i, command_names[i].c_str(),
                         command_skipped[i] ? " (skipped)" : "");
    free_library_objects(L);
    vm_close(L);
}

} // namespace

// fontconfig keeps a block from its first configuration load that long runs report as leaked; that block
// is the library's, and every other leak, ours above all, is still reported.
extern "C" const char *__lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    absolute_arguments(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    start_once();
    if (chdir(scratch_dir) != 0) std::abort(); // a call may have changed into a folder of it
    qmVmState *L = vm_open();
    if (!L) return 0;
    if (open_libraries(L) == 0) {
        vm_run_protected(L, open_small_display, nullptr);
        Input in(data, size);
        Call c{&in};
        for (int i = 0; i < 16 && in.more(); i++)
            vm_run_protected(L, call_one, &c);
    }
    free_library_objects(L);
    vm_close(L);
    command_reset();
    return 0;
}
