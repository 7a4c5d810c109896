// Video objects (type VIDEO): the list of opened videos, creating and freeing them, playing them on a
// display through the built-in player and the display's queue of frames, stopping, pausing, seeking,
// the dump, and the hooks the audio code calls. Core functions that know nothing of the VM's stack.
#pragma once
#include <atomic>

#include "display/display.h"
#include "display/display_blit.h"
#include "media/video/player.h"
#include "runtime/objects.h"
#include "runtime/streams.h"

struct qmLayer;
struct qmShownEntry;
struct qmBGPic;

struct qmVideo {
    objectheaderinfo header; // type 50
    qmVideo *next;
    qmVideoRef *player;
    int req_x, req_y;
    int eff_x, eff_y, eff_w, eff_h;
    int width, height;
    int req_w, req_h;
    // the requested geometry times the display's scale factors, whichever player plays the video
    int scaled_x, scaled_y, scaled_w, scaled_h;
    int smooth;
    int duration;
    // 0 stopped, 1 playing, 2 paused, 3 suspended, 4 ended; the refresh thread sets 4
    std::atomic<int> state;
    int saved_state;
    displayarrayinfo *display;
    // the display's size as the refresh thread clips pictures to it (the main thread clips them again
    // when it draws them): the display record itself changes on the main thread
    std::atomic<int> clip_width, clip_height;
    int volume;
    int seekable;
    int pending_free;
    int layer; // the video plays as a layer
    // the layer that shows the video's pictures: the player's layer slot points at this word, which the
    // main thread moves to the new record whenever a picture replaces the layer
    void *layer_word;
    // a path, or the virtual name of a video linked into an applet at one, whole: a hidden copy opens it
    // again, and cut it could open another file
    char file[VIRTUAL_NAME_SIZE];
    char adapter[256];
    qmVideoDrawing drawing;
    // with a display adapter: the video's entry in its picture's shown list, after the sprites, through
    // which composition draws the video's current frame (drawing.frame) over the picture
    qmShownEntry *shown_entry;
    qmBGPic *shown_pic;
};

enum : int {
    VIDSTATE_STOPPED = 0,
    VIDSTATE_PLAYING = 1,
    VIDSTATE_PAUSED = 2,
    VIDSTATE_SUSPENDED = 3,
    VIDSTATE_ENDED = 4
};

extern qmVideo *video_list;
// What OpenVideo tries when its table names no loader (ForceVideoDriver); empty: the whole chain.
extern char video_default_loader[256];

// 0, 1041 (unknown handle), 1449 (unknown number, stored for the message).
int find_video(const qmidinfo *id, qmVideo **out, int with_pending);
// id: a number (replaces a video of that number) or a handle request (*id gets the node as handle).
int video_object_create(qmVmState *L, qmidinfo *id, const char *file, const char *loader,
                        const char *adapter);
int video_object_free(qmVmState *L, const qmidinfo *id);
// CloseVideo: freed, or kept pending-free (id cleared) while layers show it.
int video_release(qmVmState *L, qmVideo *v);
// Frees the pending-free videos that no layer shows any more.
void videos_purge_freed(qmVmState *L);
void videos_free_all(qmVmState *L);
// Plays the video on the current display: straight at x, y (already resolved), or with uselayer as a
// layer (x, y as given, the draw options at the stack index, 0 for the defaults) which is made unless
// one is given. Without a video the layer's video plays. Channel -1 any.
int video_play(qmVmState *L, qmVideo *v, int x, int y, int channel, int uselayer, int option_index,
               qmLayer *layer);
// Stops an active video (1516 otherwise); clear_layer also forgets the layer it played in.
int stop_video(qmVmState *L, qmVideo *v, int redraw, int clear_layer = 1);
// The video that a layer shows (objects pending free included), or null.
qmVideo *video_of_layer(const qmLayer *layer);
// A hidden copy of the video (the same file and settings, pending free) that plays in its place.
int video_hidden_copy(qmVmState *L, qmVideo *v, qmVideo **out);
// DisplayVideoFrame: the picture at the time as a new layer at x, y with the draw options at the stack
// index (0: the defaults). 0 or an error code.
int video_display_frame(qmVmState *L, qmVideo *v, int x, int y, int ms, int option_index);
// A bitmap of the display's format from 0xAARRGGBB words (ppr per row); null when it cannot be made.
qmBitmap *video_words_bitmap(const uint32_t *pixels, int ppr, int w, int h);
// Installs the layer engine's video slots (video_layers.cpp).
void video_install_layer_hooks();
void video_stop_by_id(qmVmState *L, const qmidinfo *id);
int video_pause(qmVideo *v);
int video_resume(qmVideo *v);
int video_seek(qmVideo *v, int ms);
void video_set_volume(qmVideo *v, int volume);
// The shown size or position changed: the player follows while the video is active. 0, or 1000 when
// the new size cannot be had (the video keeps its effective geometry).
int video_geometry_changed(qmVmState *L, qmVideo *v);
// The display's scale changed: its videos shown straight on it take the geometry the new scale gives
// them, and the display is redrawn (the flags plus 2) when one changed. With scale_only only their
// scaled geometry is recomputed.
void video_display_rescaled(qmVmState *L, displayarrayinfo *display, int refresh_flags, int scale_only);
// A trial scaled size (a window being resized): the videos' scaled geometry for it, the display's own
// scaling left as it was.
void video_display_try_scale(displayarrayinfo *display, int scaled_width, int scaled_height);
// GetVideoFrame's pixels: 0xAARRGGBB words, *ppr per row, owned by the player.
int video_grab(qmVideo *v, int frame_or_ms, int mode, int count, uint32_t **pixels, int *width, int *height,
               int *ppr);
// DumpVideo: every picture drawn at x, y on the display (when it shows) and, with a prefix, written
// as "<prefix><n>.<ext>" with format id; the sound into "<prefix>.wav". 0 or an error code.
int video_dump(qmVmState *L, qmVideo *v, displayarrayinfo *display, int x, int y, const char *prefix,
               int format, const char *ext);
// Words 0xAARRGGBB drawn at (x, y) on the display, clipped to it: queued for the main thread with the
// drawing record, or (null) drawn at once.
void video_draw_words(displayarrayinfo *d, const uint32_t *pixels, int ppr, int x, int y, int w, int h,
                      qmVideoDrawing *queue_for);
// Redraws the last picture of paused and ended videos on the display.
void video_refresh_display_frames(displayarrayinfo *display);
// The display's window closes to open again: its videos shown straight on it keep running without
// showing pictures (state 3) and go back to their state when it is open.
void video_display_suspend(displayarrayinfo *display);
void video_display_resume(displayarrayinfo *display);
// Masks of the display's videos shown straight on it (playing, paused or ended; not layers): the cover
// mask has every bit set but their areas, the area mask only their areas. Null when none shows.
qmBitmap *video_cover_mask(qmBitmap *bitmap, displayarrayinfo *display);
qmBitmap *video_area_mask(int width, int height, displayarrayinfo *display);
// 1 when a video shown straight on the display (playing, paused or ended) covers the point.
int video_covers_point(displayarrayinfo *display, int x, int y);
// Installs the hooks of the audio, display and shutdown code.
void video_install_hooks();
