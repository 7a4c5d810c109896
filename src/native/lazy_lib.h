// Libraries that only some applets need (FFmpeg, fontconfig, libnotify, our own OpenCV module) are opened
// with dlopen by their soname the first time a path needs them, so that an ordinary start-up maps none of
// them. Each library group lists its functions once in an X-macro; the macros here turn that list into the
// table of pointers (filled with dlsym) and into forwarders of the same names in the group's namespace, so
// that call sites read `ff::av_read_frame(...)` and the table stays one list.
#pragma once

#include <string>

// One table member per function, typed after the library's own declaration.
#define QM_LAZY_SLOT(name) decltype(&::name) name;
// A forwarder into the table that `table()` returns; callers have checked that the table is there.
#define QM_LAZY_FORWARD(table, name)                                                                         \
    template <typename... A> inline auto name(A &&...a)->decltype(table()->name(static_cast<A &&>(a)...)) {  \
        return table()->name(static_cast<A &&>(a)...);                                                       \
    }
// Fills one member from a handle; clears ok when the symbol is missing.
#define QM_LAZY_FILL(api, handle, ok, name)                                                                  \
    ok = lazy_symbol(handle, #name, reinterpret_cast<void **>(&(api).name)) && ok;

// dlopen by soname, as RTLD_NOW | RTLD_LOCAL; nullptr when it does not open.
void *lazy_open(const char *soname);
// dlsym into *slot; false when the handle lacks it.
bool lazy_symbol(void *handle, const char *name, void **slot);
// One of our own modules by its file name: in the directory where a linked program wrote the modules it
// carries, beside the running program (the build tree), in ../lib/quillmere from it (an installed tree),
// in the configured install prefix's lib/quillmere, then by the loader's own search. nullptr when none
// opens; error (when given) receives the loader's reason for the most telling failure.
void *lazy_open_module(const char *name, std::string *error);
// Start-up: the private directory that holds the modules a linked program carries (searched first, as
// they were built with the program). Set before any module is opened.
void lazy_set_linked_module_dir(const char *dir);
