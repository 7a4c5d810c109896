// The dispatch between the display adapter and the built-in back end, the installation of the display
// and requester adapters, and the adapter display flags word of a display.
#include "display/display_backend.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "display/builtin.h"
#include "display/display_blit.h"
#include "display/geometry.h"
#include "engine/aux.h"
#include "engine/errcodes.h"
#include "gfx/adapter_call.h"
#include "gfx/blit.h"
#include "gfx/clip.h"
#include "gfx/image_set.h"
#include "gfx/pixfmt.h"
#include "os/qmos_timer.h"

// Sends window, pointer, drawing and grab requests to the installed display adapter, or without
// one to the built-in drawing code and the slots of display_backend. The adapter is looked up
// again at each use, so a newly installed one serves the next call. Many wrappers then repeat the
// operation to the display's satellites as an event with a small data array. Adapters can be
// installed only between display_adapter_window(1) and display_adapter_window(0). Reading a window
// back without an adapter takes a further step, in which present_scaled turns the client bitmap
// into the picture the window shows.
qmDisplayBackend display_backend = {};

namespace {

qmPluginInfo *req_adapter = nullptr;
// Zero at start and after a reset, which makes both install functions refuse.
int install_window_open = 0;

// Slot types of the display adapter as this file calls them.
using ActivateFn = void (*)(void *, int);
using TitleFn = void (*)(void *, const char *);
using ShowHideFn = void (*)(void *, int, int);
using SizeMoveFn = void (*)(void *, int, int, int, int, int, int);
using ShowPointerFn = void (*)(void *, int);
using SetPointerFn = void (*)(void *, int, void *);
using MovePointerFn = void (*)(void *, int, int);
using CreatePointerFn = void *(*)(const uint32_t *, int, int, int *, int *, void *);
using FreePointerFn = void (*)(void *);
using MousePosFn = void (*)(void *, int *, int *);
using QualifiersFn = uint32_t (*)(void *);
using ClsFn = int (*)(void *, uint32_t, void *);
using GrabFn = uint32_t *(*)(void *, int, int, int, int, void *, void *);
using FreeGrabFn = void (*)(uint32_t *);
using SleepFn = int (*)(qmVmState *, int);
using VWaitFn = void (*)(void *, const qmTagItem *);
using IterateFn = void (*)(void *);

// The graphics code holds the pointer and no copy is kept here, so the wrappers and the drawing
// code cannot disagree about which adapter is installed.
qmPluginInfo *ad() {
    return gfx_display_adapter();
}

// Drawing goes to the adapter while the window is open, or with flag 0x1000 while it has platform data.
bool adapter_draws(const displayarrayinfo *d) {
    return d->open || ((gfxa::flags() & DISPADAPTER_DRAW_CLOSED) && d->platform_data);
}

} // namespace

// --- adapters ---

qmPluginInfo *display_adapter() {
    return ad();
}
qmPluginInfo *requester_adapter() {
    return req_adapter;
}
int have_display_adapter() {
    return ad() ? 1 : 0;
}

// This is a plain switch and not a counter: one call with 0 closes it however often it was opened.
void display_adapter_window(int open) {
    install_window_open = open;
}

int install_display_adapter(qmPluginInfo *info, uint32_t flags, const qmTagItem *tags) {
    if (!info || !(info->capabilities & PLUGINCAPS_DISPLAYADAPTER)) return ERR_WRONGUSAGE;
    // An installed adapter with DISPADAPTER_FIXED cannot be replaced, even while installing is
    // allowed.
    if (!install_window_open || (ad() && (ad()->dispadapterflags & DISPADAPTER_FIXED))) return ERR_SETADAPTER;
    info->dispadapterflags = flags;
    // The pixel format is 10 unless tag 1 gives another. The other two fields have no default here
    // and keep what info already holds when their tags are absent.
    info->disppixfmt = 10;
    // A null list is allowed, tag 0 ends it, unknown tags are passed over, and the last of
    // repeated tags wins.
    for (const qmTagItem *t = tags; t && t->tag != 0; t++) {
        switch (t->tag) {
        case 1: info->disppixfmt = int(t->value); break;
        case 2: info->dispextraflags = uint32_t(t->value); break;
        case 3: info->dispbitmapflags = uint32_t(t->value); break;
        default: break;
        }
    }
    // Installed last, once the record's flags and formats are complete.
    gfx_install_display_adapter(info);
    return 0;
}

int install_requester_adapter(qmPluginInfo *info, uint32_t flags) {
    if (!info || !(info->capabilities & PLUGINCAPS_REQUESTERADAPTER)) return ERR_WRONGUSAGE;
    // Bit 0x1 protects an installed requester adapter from replacement, as DISPADAPTER_FIXED does
    // for a display adapter.
    if (!install_window_open || (req_adapter && (req_adapter->reqadapterflags & 0x1))) return ERR_SETADAPTER;
    info->reqadapterflags = flags;
    req_adapter = info;
    return 0;
}

// Removes the adapters directly, without the checks of the install functions, so fixed ones go
// too.
void display_adapters_reset() {
    gfx_install_display_adapter(nullptr);
    req_adapter = nullptr;
    install_window_open = 0;
}

// The word has a bit layout of its own, gathered from the DISPFLAG_ bits and from separate fields
// of the record. A borderless full-screen display with layers on gives 0x1 | 0x80 | 0x400 = 0x481.
// The bit values are what adapters receive, so they must not be renumbered along with DISPFLAG_.
uint32_t display_adapter_flags_word(const displayarrayinfo *d) {
    uint32_t w = 0;
    const uint32_t f = d->flags;
    if (f & DISPFLAG_BORDERLESS) w |= 0x1;
    if (f & DISPFLAG_SIZEABLE) w |= 0x2;
    if (f & DISPFLAG_FIXED) w |= 0x4;
    if (f & DISPFLAG_NOHIDE) w |= 0x8;
    if (f & DISPFLAG_NOCLOSE) w |= 0x10;
    if (d->auto_scale) w |= 0x20;
    if (d->layer_scale) w |= 0x40;
    if (d->layers_on) w |= 0x80;
    if (d->double_buffer) w |= 0x100;
    if (d->hw_double_buffer) w |= 0x200;
    if (d->fullscreen) w |= 0x400;
    if (f & DISPFLAG_DISABLEBLANKER) w |= 0x800;
    if (f & DISPFLAG_ALWAYSONTOP) w |= 0x1000;
    if (d->scaling_on) w |= 0x2000;
    if (f & DISPFLAG_TRAPRMB) w |= 0x4000;
    if (f & DISPFLAG_KEEPPROPORTIONS) w |= 0x8000;
    return w;
}

// --- wrappers ---

void display_activate(displayarrayinfo *d, int flag) {
    if (ad())
        gfxa::call<ActivateFn>(ad()->ActivateDisplay, d->platform_data, flag != 0 ? 1 : 0);
    else if (display_backend.activate_window)
        display_backend.activate_window(d);
}

void display_set_title(displayarrayinfo *d) {
    if (ad())
        gfxa::call<TitleFn>(ad()->SetDisplayTitle, d->platform_data, static_cast<const char *>(d->title));
    else if (display_backend.set_title)
        display_backend.set_title(d);
}

void display_show_window(displayarrayinfo *d, int hide) {
    // The adapter's argument means show and so is the reverse of hide; the back end gets hide
    // unchanged.
    if (ad())
        gfxa::call<ShowHideFn>(ad()->ShowHideDisplay, d->platform_data, hide ? 0 : 1, 0);
    else if (display_backend.minimize_window)
        display_backend.minimize_window(d, hide);
}

void display_move_window(displayarrayinfo *d) {
    // A pure move passes zeros where display_size_move_window passes the width and height.
    if (ad())
        gfxa::call<SizeMoveFn>(ad()->SizeMoveDisplay, d->platform_data, d->x, d->y, 0, 0, 0, 0);
    else if (display_backend.move_window)
        display_backend.move_window(d);
}

void display_size_move_window(displayarrayinfo *d) {
    if (ad())
        gfxa::call<SizeMoveFn>(ad()->SizeMoveDisplay, d->platform_data, d->x, d->y, d->width, d->height, 0, 0);
    else if (display_backend.resize_window)
        display_backend.resize_window(d);
}

void display_show_pointer(displayarrayinfo *d, int show) {
    // For a closed display the satellites are not told either, unlike in display_move_pointer.
    if (!d->open) return;
    if (ad())
        gfxa::call<ShowPointerFn>(ad()->ShowHidePointer, d->platform_data, show);
    else if (display_backend.show_pointer)
        display_backend.show_pointer(d, show);
    int data[1] = {show};
    notify_satellites(d, SATEVENT_SHOW_POINTER, data);
}

void display_set_pointer(displayarrayinfo *d, void *image, int kind) {
    if (!d->open) return;
    if (ad()) {
        gfxa::call<SetPointerFn>(ad()->SetPointer, d->platform_data, kind, image);
        // On the adapter path a new image also shows the pointer, so satellites receive the show
        // event before the set event.
        display_show_pointer(d, 1);
    } else if (display_backend.set_pointer) {
        display_backend.set_pointer(d, image, kind);
    }
    // With intptr_t the kind is as wide as the pointer after it, so satellites get two words of
    // equal size.
    struct {
        intptr_t kind;
        void *image;
    } data = {kind, image};
    notify_satellites(d, SATEVENT_SET_POINTER, &data);
}

void display_move_pointer(displayarrayinfo *d, int x, int y) {
    if (d->open) {
        if (ad()) {
            gfxa::call<MovePointerFn>(ad()->MovePointer, d->platform_data, x, y);
        } else if (display_backend.move_pointer) {
            // A divisor that is zero or negative counts as 1.0, which keeps the division below
            // defined.
            const double div = d->pixel_divisor > 0 ? d->pixel_divisor : 1.0;
            // The adapter takes the position relative to the display, while the back end takes one
            // that includes the window position and border. With the display at 50, a border of 8,
            // x 100 and divisor 2 the result is 158 / 2 = 79. The 64-bit sum cannot overflow, and
            // the clamp brings it back into int range.
            const int64_t sx = int64_t(d->x) + x + d->border_left;
            const int64_t sy = int64_t(d->y) + y + d->border_top;
            display_backend.move_pointer(d, number_clamp(double(sx) / div, INT_MIN, INT_MAX),
                                         number_clamp(double(sy) / div, INT_MIN, INT_MAX));
        }
    }
    // told even while closed: a satellite may draw the pointer itself
    int data[2] = {x, y};
    notify_satellites(d, SATEVENT_MOVE_POINTER, data);
}

int pointer_image_create(const uint32_t *argb, int system_kind, int hot_x, int hot_y, void **out, int *width,
                         int *height) {
    *out = nullptr;
    if (ad()) {
        // With an adapter, pointers can be made only from pixels; a system pointer kind is
        // refused.
        if (system_kind != 0) return ERR_POINTERIMG;
        *out = gfxa::call<CreatePointerFn>(ad()->CreatePointer, argb, hot_x, hot_y, width, height,
                                           static_cast<void *>(nullptr));
    } else if (display_backend.create_pointer) {
        const int code = display_backend.create_pointer(argb, system_kind, hot_x, hot_y, out, width, height);
        if (code) return code;
    }
    // A null image without an error code, from an adapter that failed or from an empty slot,
    // becomes an error here, so 0 always comes with an image.
    return *out ? 0 : ERR_POINTERIMG;
}

// The side that frees is chosen by the adapter installed now, so an image has to be freed before
// the adapter that made it is replaced or removed.
void pointer_image_free(void *image) {
    if (!image) return;
    if (ad())
        gfxa::call<FreePointerFn>(ad()->FreePointer, image);
    else if (display_backend.free_pointer)
        display_backend.free_pointer(image);
}

void display_mouse_pos(displayarrayinfo *d, int *x, int *y) {
    *x = d->last_mouse_x;
    *y = d->last_mouse_y;
    // The last known position is already stored, and it stays the answer for a closed display or
    // an empty slot.
    if (!d->open) return;
    if (ad())
        gfxa::call<MousePosFn>(ad()->GetMousePos, d->platform_data, x, y);
    else if (display_backend.mouse_pos)
        display_backend.mouse_pos(d, x, y);
}

uint32_t display_qualifiers(displayarrayinfo *d) {
    if (!d->open) return d->last_qualifiers;
    if (ad()) return gfxa::call<QualifiersFn>(ad()->GetQualifiers, d->platform_data);
    // Without a back-end slot the last known qualifiers are returned, the same answer a closed
    // display gives.
    return display_backend.qualifiers ? display_backend.qualifiers(d) : d->last_qualifiers;
}

// The adapter is not asked. Without a back-end slot each axis reports 72, and here either pointer
// may be null.
void display_screen_dpi(int *x, int *y) {
    if (display_backend.screen_dpi) {
        display_backend.screen_dpi(x, y);
        return;
    }
    if (x) *x = 72;
    if (y) *y = 72;
}

void display_rect_fill(displayarrayinfo *d, int x, int y, int width, int height, uint32_t colour, int flags) {
    // Held-back rectangles must reach the display before this fill, or they could later cover it.
    display_finish_held();
    if (ad()) {
        // When the adapter does not draw, the fill is skipped, but the satellites are still told
        // below.
        if (adapter_draws(d))
            gfxa::call<qmRectFillFunc>(ad()->RectFill, d->platform_data, x, y, width, height, adapter_color(colour, 0),
                                       uint32_t(0), static_cast<void *>(nullptr));
    } else if (d->hw_double_buffer) {
        gfxhook_screen_rectfill(d);
    } else {
        display_builtin_rectfill(d, x, y, width, height, colour);
    }
    (void)flags;
    // Satellites get the colour as the caller gave it, not in the adapter's form; the cast to int
    // only changes its type.
    int data[5] = {x, y, width, height, int(colour)};
    notify_satellites(d, SATEVENT_FILL, data);
}

void display_write_pixel(displayarrayinfo *d, int x, int y, uint32_t colour) {
    // As with a fill, held-back output comes first so that the pixel ends up on top of it.
    display_finish_held();
    if (ad()) {
        if (adapter_draws(d))
            gfxa::call<qmWritePixelFunc>(ad()->WritePixel, d->platform_data, x, y, adapter_color(colour, 0),
                                         uint32_t(0));
    } else if (d->hw_double_buffer) {
        gfxhook_screen_rectfill(d);
    } else {
        display_builtin_writepixel(d, x, y, colour);
    }
    int data[3] = {x, y, int(colour)};
    notify_satellites(d, SATEVENT_PIXEL, data);
}

void display_draw_line(displayarrayinfo *d, int x1, int y1, int x2, int y2, uint32_t colour) {
    display_finish_held();
    if (ad()) {
        if (adapter_draws(d))
            gfxa::call<qmLineFunc>(ad()->Line, d->platform_data, x1, y1, x2, y2, adapter_color(colour, 0),
                                   uint32_t(0));
    } else if (d->hw_double_buffer) {
        gfxhook_screen_line(d);
    } else {
        display_builtin_line(d, x1, y1, x2, y2, colour);
    }
    // The event carries both end points, where the fill event carries a corner and a size: a line
    // from 10,10 to 20,10 sends 10, 10, 20, 10.
    int data[5] = {x1, y1, x2, y2, int(colour)};
    notify_satellites(d, SATEVENT_LINE, data);
}

// The result of whichever side clears is handed on unchanged.
int display_cls(displayarrayinfo *d, uint32_t colour) {
    if (ad()) return gfxa::call<ClsFn>(ad()->Cls, d->platform_data, adapter_color(colour, 0), static_cast<void *>(nullptr));
    return gfxhook_cls(d, colour);
}

int display_grab_pixels(displayarrayinfo *d, int x, int y, int width, int height, qmBitmap **out) {
    *out = nullptr;
    if (ad()) {
        // An adapter without DISPADAPTER_GRAB leaves *out null, and the call ends in
        // ERR_GRABSCREEN without trying the back end.
        if (gfxa::flags() & DISPADAPTER_GRAB) {
            uint32_t *argb = gfxa::call<GrabFn>(ad()->GrabScreenPixels, d->platform_data, x, y, width, height,
                                                static_cast<void *>(nullptr), static_cast<void *>(nullptr));
            if (argb) {
                if (image_size_ok(width, height)) {
                    qmBitmap *bm = alloc_bitmap(width, height, 0, nullptr);
                    if (bm) {
                        // The grabbed rows follow each other without padding, four bytes a pixel:
                        // a width of 640 makes a row of 2560 bytes.
                        argb_to_bitmap_rect(argb, 0, 0, width * 4, bm, 0, 0, width, height);
                        *out = bm;
                    }
                }
                // The pixels belong to the adapter and go back through its own function, also when
                // the size was refused or no bitmap could be made.
                gfxa::call<FreeGrabFn>(ad()->FreeGrabScreenPixels, argb);
            }
        }
    } else if (display_backend.grab_screen) {
        *out = display_backend.grab_screen(d, x, y, width, height);
    }
    // Every failure ends in this one code, a lack of memory included.
    return *out ? 0 : ERR_GRABSCREEN;
}

namespace {

// The screen bitmap stretched nearest to aw x ah as the window stretches it: each pixel shows the one
// the frame-to-shown mapping names. Null when memory runs out or the pixel sizes differ.
qmBitmap *stretch_nearest(qmBitmap *screen, int aw, int ah) {
    qmBitmap *out = alloc_bitmap(aw, ah, 0, nullptr);
    if (!out) return nullptr;
    qmBitmapLock src{}, dst{};
    const bool locked = lock_bitmap(screen, LOCK_READONLY, &src);
    // The second lock is tried only after the first succeeded, so both implies locked, and the
    // unlocking below undoes exactly what was taken.
    const bool both = locked && lock_bitmap(out, 0, &dst);
    // Pixels are copied as raw bytes, so the size and the format of a pixel must be the same on
    // both sides.
    const bool fits = both && src.bytes_per_pixel == dst.bytes_per_pixel && src.pixfmt == dst.pixfmt;
    if (fits) {
        const size_t bpp = size_t(src.bytes_per_pixel);
        // The source column of each output column is worked out once and reused for every row.
        std::vector<int> cols(static_cast<size_t>(aw));
        for (int k = 0; k < aw; k++)
            cols[size_t(k)] = geometry_area_to_shown(k, screen->width, aw);
        for (int j = 0; j < ah; j++) {
            const int sy = geometry_area_to_shown(j, screen->height, ah);
            // Rows are stepped by pixels_per_row and not by the width, since a row in memory may
            // be longer than the visible one.
            const auto *in =
                static_cast<const uint8_t *>(src.base) + size_t(sy) * size_t(src.pixels_per_row) * bpp;
            auto *o = static_cast<uint8_t *>(dst.base) + size_t(j) * size_t(dst.pixels_per_row) * bpp;
            for (int k = 0; k < aw; k++)
                std::memcpy(o + size_t(k) * bpp, in + size_t(cols[size_t(k)]) * bpp, bpp);
        }
    }
    // Both locks are released before out can be freed below.
    if (both) unlock_bitmap(&dst);
    if (locked) unlock_bitmap(&src);
    if (!fits) {
        free_bitmap(out);
        return nullptr;
    }
    return out;
}

// The screen bitmap as the window presents it (geometry.h): stretched to the scaled area, with the
// black margins around it; unscaled, 1:1 at the top-left of the frame. The bitmap itself when it is the
// window's picture already; null when memory runs out.
qmBitmap *present_scaled(const displayarrayinfo *d, qmBitmap *screen) {
    qmDisplayGeometry g = display_geometry(d);
    // Without scaling the area takes the bitmap's own size, so neither stretching branch below
    // applies.
    if (g.mode == SCALEMODE_NONE) g.area_width = screen->width, g.area_height = screen->height;
    // Returning the same pointer saves a copy; the caller has to compare pointers to know whether
    // it now owns one bitmap or two.
    if (g.area_x == 0 && g.area_y == 0 && g.area_width == g.frame_width && g.area_height == g.frame_height &&
        screen->width == g.area_width && screen->height == g.area_height)
        return screen;
    // A frame or area of a size that cannot be allocated yields the bitmap as it is instead of an
    // error.
    if (!image_size_ok(g.frame_width, g.frame_height) || !image_size_ok(g.area_width, g.area_height))
        return screen;
    // area starts as another name for screen and becomes a separate bitmap only if a stretch is
    // needed; the test before the final free relies on this.
    qmBitmap *area = screen;
    if ((screen->width != g.area_width || screen->height != g.area_height) && !d->smooth_scale) {
        area = stretch_nearest(screen, g.area_width, g.area_height);
        if (!area) return nullptr;
    } else if (screen->width != g.area_width || screen->height != g.area_height) {
        area = nullptr;
        // The smooth path counts both a non-zero code and a missing result as failure.
        if (scale_image_set(screen, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, screen->width,
                            screen->height, g.area_width, g.area_height, d->smooth_scale, nullptr, &area,
                            nullptr, nullptr, nullptr) ||
            !area)
            return nullptr;
    }
    qmBitmap *window = alloc_bitmap(g.frame_width, g.frame_height, BMF_CLEAR, nullptr);
    if (window) {
        // The whole frame is filled with 0 first, and what the area leaves uncovered is the
        // margin. An 800 x 450 area at y 75 in an 800 x 600 frame leaves 75 black rows above and
        // below.
        fill_bitmap_rect(window, 0, 0, g.frame_width, g.frame_height, 0);
        int sx = 0, sy = 0, x = g.area_x, y = g.area_y, w = area->width, h = area->height;
        // An unscaled bitmap can be larger than the frame, so the copy is clipped to it and
        // skipped when nothing remains.
        if (clip_blit64(sx, sy, x, y, w, h, area->width, area->height, g.frame_width, g.frame_height))
            blit_bitmap(area, sx, sy, window, x, y, w, h);
    }
    if (area != screen) free_bitmap(area);
    return window;
}

} // namespace

int display_read_window(displayarrayinfo *d, qmBitmap **out) {
    *out = nullptr;
    // The adapter grabs in screen coordinates, so the inner area starts at the window position
    // plus the border.
    if (ad()) return display_grab_pixels(d, d->x + d->border_left, d->y + d->border_top, d->width, d->height, out);
    if (!display_backend.read_window) return ERR_GRABSCREEN;
    qmBitmap *client = display_backend.read_window(d);
    if (!client) return ERR_GRABSCREEN;
    qmBitmap *shown = present_scaled(d, client);
    // The client bitmap is freed unless it is itself the result. This also holds when
    // present_scaled returned null, so a failure leaks nothing.
    if (shown != client) free_bitmap(client);
    *out = shown;
    return shown ? 0 : ERR_MEM;
}

int display_sleep(qmVmState *L, int ms) {
    // An adapter takes over sleeping only if it declares DISPADAPTER_SLEEP; otherwise the normal
    // wait runs even with an adapter installed.
    if (ad() && (gfxa::flags() & DISPADAPTER_SLEEP)) return gfxa::call<SleepFn>(ad()->Sleep, L, ms);
    return qmos_wait_timeout(L, ms);
}

void display_vwait(qmVmState *L, displayarrayinfo *d, int value) {
    // An adapter without DISPADAPTER_VWAIT, or a display without platform data, falls back to the
    // frame limiter, which does not use value.
    if (ad() && (gfxa::flags() & DISPADAPTER_VWAIT) && d->platform_data) {
        // One tag, number 1, carries the value, and the zero tag ends the list.
        const qmTagItem tags[2] = {{1, value}, {0, 0}};
        gfxa::call<VWaitFn>(ad()->VWait, d->platform_data, static_cast<const qmTagItem *>(tags));
    } else {
        limit_fps(L, d);
    }
    notify_satellites(d, SATEVENT_VWAIT, nullptr);
}

// The result tells the caller whether an adapter ran its event loop; 0 means there is none and
// nothing was done.
int display_adapter_iterate() {
    if (!ad()) return 0;
    gfxa::call<IterateFn>(ad()->ForceEventLoopIteration, static_cast<void *>(nullptr));
    return 1;
}
