// A recording display adapter made in the test: its slots note every call and answer what the test
// set. It is installed through the same installation window as a plug-in's.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <quillmere/qmadapter.h>
#include <quillmere/qmplugin.h>

#include "display/display_backend.h"
#include "gfx/bitmap.h"
#include "gfx/pixfmt.h"

namespace testadapter {

// Records each call made to the adapter's slots in one shared state, and answers monitor queries
// from vectors that the test fills. A test makes a record, installs it, draws through the display
// functions and then counts calls by slot name or reads their arguments. Installing clears the
// state first, so monitors, modes and a forced result have to be set after it.
struct Call {
    std::string slot;
    std::vector<intptr_t> args;
};

// The vectors are handed out as raw arrays without a length, so the test must put in the
// terminator itself.
struct State {
    std::vector<Call> calls;
    std::vector<int> monitors; // quads, terminator included
    std::vector<int> modes;    // triples, terminator included
    int monitor_result = 0;
    int freed_monitor_arrays = 0;
    std::vector<qmAdapterBlit> blits;
    std::vector<uint32_t> blit_flags;
    std::vector<uint32_t> first_pixels; // first source pixel of each blit (RGB sources)
};
// Plain slot functions carry no object, so they share this one; inline makes it a single instance
// across the files that include the header.
inline State state;

inline void note(const char *slot, std::vector<intptr_t> args) {
    state.calls.push_back({slot, std::move(args)});
}
inline int count(const char *slot) {
    int n = 0;
    for (const Call &c : state.calls) n += c.slot == slot;
    return n;
}

inline void move_pointer(void *data, int x, int y) {
    note("MovePointer", {intptr_t(data), x, y});
}
inline int rect_fill(void *data, int x, int y, int w, int h, uint32_t colour, uint32_t, void *) {
    note("RectFill", {intptr_t(data), x, y, w, h, intptr_t(colour)});
    return 0;
}
inline int write_pixel(void *data, int x, int y, uint32_t colour, uint32_t) {
    note("WritePixel", {intptr_t(data), x, y, intptr_t(colour)});
    return 0;
}
// A forced result returns before *array is written. Otherwise the array points into the vector's
// own storage, so the vector must not be changed while the caller still reads it; an empty vector
// gives null.
inline int get_monitor_info(int kind, int index, int **array, void *) {
    note("GetMonitorInfo", {kind, index});
    if (state.monitor_result) return state.monitor_result;
    *array = kind == 0 ? (state.monitors.empty() ? nullptr : state.monitors.data())
                       : (state.modes.empty() ? nullptr : state.modes.data());
    return 0;
}
// The vectors own the memory, so nothing is released here and only the count goes up.
inline void free_monitor_info(int kind, int *) {
    note("FreeMonitorInfo", {kind});
    state.freed_monitor_arrays++;
}
inline int blt_bitmap(void *src, void *dst, const qmAdapterBlit *blit, uint32_t flags, void *) {
    note("BltBitMap", {intptr_t(src), intptr_t(dst)});
    state.blits.push_back(*blit);
    state.blit_flags.push_back(flags);
    uint32_t first = 0;
    qmBitmapLock lock{};
    // Palette blits have no RGB pixel to read, and a lock may fail. Both leave first at 0.
    if (!(flags & QM_BLT_PALETTE) && lock_bitmap(src, LOCK_INNER | LOCK_READONLY, &lock)) {
        first = read_pixel(&lock, blit->srcx, blit->srcy) & 0xFFFFFFu;
        unlock_bitmap(&lock);
    }
    // An entry is added in either case, so that blits, blit_flags and first_pixels keep matching
    // indices.
    state.first_pixels.push_back(first);
    return 0;
}
inline void force_iteration(void *) {
    note("ForceEventLoopIteration", {});
}

// A fresh record with the recording slots.
inline qmPluginInfo make_info(uint32_t caps = PLUGINCAPS_DISPLAYADAPTER) {
    qmPluginInfo info;
    // Slots that are not set below stay null.
    std::memset(&info, 0, sizeof info);
    info.capabilities = caps;
    // The slots share one generic function type, so each must be called through its real signature
    // again.
    info.MovePointer = reinterpret_cast<qmPluginFunc>(move_pointer);
    info.RectFill = reinterpret_cast<qmPluginFunc>(rect_fill);
    info.WritePixel = reinterpret_cast<qmPluginFunc>(write_pixel);
    info.GetMonitorInfo = reinterpret_cast<qmPluginFunc>(get_monitor_info);
    info.FreeMonitorInfo = reinterpret_cast<qmPluginFunc>(free_monitor_info);
    info.BltBitMap = reinterpret_cast<qmPluginFunc>(blt_bitmap);
    info.ForceEventLoopIteration = reinterpret_cast<qmPluginFunc>(force_iteration);
    return info;
}

// Installs the record inside the installation window.
inline int install(qmPluginInfo *info, uint32_t flags) {
    state = State{};
    display_adapter_window(1);
    const int code = install_display_adapter(info, flags, nullptr);
    // The window is closed whether or not the installation succeeded, so a refusal does not leave
    // it open for the next test.
    display_adapter_window(0);
    return code;
}

} // namespace testadapter
