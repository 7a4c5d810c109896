// The poster plug-in under the commands (commands_poster.h). The calls the input makes:
//   fuzz_poster_start(kinds, rounds)  starts the thread: kinds % 16 is the plug-in's mask (mouse 1, key 2,
//                                     user message 4, plug-in event 8; nil: all), rounds the rounds it
//                                     posts (0: until stopped, at most 65536); the plug-in's answer
//   fuzz_poster_stop()                ends the rounds and waits for the thread
//   fuzz_poster_target(display)       the display the input is posted for: a display's id or handle,
//                                     else the current display; a display freed later stays the target,
//                                     so the plug-in posts for a record that is gone (as a plug-in that
//                                     missed the close would)
// A thread still running at the end of the input posts on while shutdown frees the displays and the
// runtime; unloading the plug-in (ClosePlugin) stops it.
#include "commands_poster.h"

#include <dlfcn.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "display/display.h"
#include "engine/api.h"
#include "engine/vm.h"

namespace {

// The plug-in's record of its posts (poster.c).
struct Counts {
    long accepted, refused, missing, other;
    int last_other;
    long handed, freed, bad_frees;
};

struct Poster {
    int (*do_register)() = nullptr;
    void (*target)(void *) = nullptr;
    int (*start)(int, int) = nullptr;
    void (*stop)() = nullptr;
    void (*get_counts)(Counts *) = nullptr;
    void (*reset)() = nullptr;
};
Poster poster;

int int_arg(qmVmState *L, int idx, int fallback, int low, int high) {
    if (!vm_is_number(L, idx)) return fallback;
    const double n = vm_to_number(L, idx);
    if (std::isnan(n)) return fallback;
    return n < low ? low : n > high ? high : int(n);
}

int cmd_start(qmVmState *L) {
    const int kinds = vm_is_number(L, 1) ? int_arg(L, 1, 15, 0, 1 << 30) % 16 : 15;
    const int rounds = int_arg(L, 2, 0, 0, 65536);
    vm_push_number(L, poster.start(kinds, rounds));
    return 1;
}

int cmd_stop(qmVmState *) {
    poster.stop();
    return 0;
}

int cmd_target(qmVmState *L) {
    displayarrayinfo *found = current_display;
    if (vm_type(L, 1) == QM_TNUMBER || vm_type(L, 1) == QM_TLIGHTUSERDATA) {
        const bool handle = vm_type(L, 1) == QM_TLIGHTUSERDATA;
        const void *p = handle ? vm_to_pointer(L, 1) : nullptr;
        const double id = handle ? 0 : vm_to_number(L, 1);
        for (displayarrayinfo *d = display_list; d; d = d->next)
            if (handle ? d->header.id.handle == p : !d->header.id.handle && d->header.id.id == id) found = d;
    }
    poster.target(found ? found->platform_data : nullptr);
    return 0;
}

const qmCommandFunc functions[] = {cmd_start, cmd_stop, cmd_target};

} // namespace

namespace cmdfuzz {

const char *const poster_calls[3] = {"fuzz_poster_start", "fuzz_poster_stop", "fuzz_poster_target"};

void poster_start_once(const char *path) {
    void *library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "fuzz_commands_poster: %s\n", dlerror());
        std::abort();
    }
    poster.do_register = reinterpret_cast<int (*)()>(dlsym(library, "poster_register"));
    poster.target = reinterpret_cast<void (*)(void *)>(dlsym(library, "poster_target"));
    poster.start = reinterpret_cast<int (*)(int, int)>(dlsym(library, "poster_start"));
    poster.stop = reinterpret_cast<void (*)()>(dlsym(library, "poster_stop"));
    poster.get_counts = reinterpret_cast<void (*)(Counts *)>(dlsym(library, "poster_get_counts"));
    poster.reset = reinterpret_cast<void (*)()>(dlsym(library, "poster_reset"));
    if (!poster.do_register || !poster.target || !poster.start || !poster.stop || !poster.get_counts ||
        !poster.reset) {
        std::fprintf(stderr, "fuzz_commands_poster: %s lacks the poster's functions\n", path);
        std::abort();
    }
}

void poster_begin_input(qmVmState *L) {
    for (size_t i = 0; i < std::size(functions); i++) {
        vm_push_string(L, poster_calls[i]);
        vm_push_command(L, functions[i], 0);
        vm_set_field(L, VM_GLOBALS_INDEX);
    }
    poster.do_register();
    poster.target(current_display ? current_display->platform_data : nullptr);
}

void poster_end_input(bool trace) {
    if (trace) {
        Counts c{};
        poster.get_counts(&c);
        std::fprintf(
            stderr,
            "poster: %ld accepted, %ld refused, %ld for no display, %ld other (last %d); %ld payloads "
            "handed over, %ld freed, %ld bad frees\n",
            c.accepted, c.refused, c.missing, c.other, c.last_other, c.handed, c.freed, c.bad_frees);
    }
    poster.reset();
}

} // namespace cmdfuzz
