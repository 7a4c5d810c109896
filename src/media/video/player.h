// The built-in video player: one record per opened video, the control operations that the video
// objects call on the main thread, and the four threads that play a started video (player_threads.cpp).
// Pictures leave the player through a sink of three functions, so the player knows no display.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "media/video/video_decoder.h"
#include "runtime/objects.h"

struct qmos_threadinfo;
struct qmVmState;
struct videoplayerinfo;

// A signal with a pending flag: one sent while nobody waits is kept for the next wait.
struct qmVideoSignal {
    std::mutex m;
    std::condition_variable cv;
    bool pending = false;
    void post();
    // 2 when the signal came (the flag is cleared), 1 when quit turned true, 0 when the time passed;
    // ms < 0 waits without a time limit.
    int wait(int ms, const std::atomic<int> *quit);
};

struct qmPacketNode {
    qmPacketNode *next;
    void *data; // null: a flush marker
    int size;
    double pts;
};

struct qmPacketQueue {
    qmPacketNode *head = nullptr, *tail = nullptr;
    int bytes = 0;
    int end = 0; // the demultiplexer reached the end of the file
    std::mutex lock;
    std::condition_variable cv;
};

// A picture kept beside the slots: the pause snapshot (what a paused video shows again) and the end
// snapshot (what an ended one shows after a resize). Its buffer holds `capacity` words, whatever size
// the picture in it has now, and nothing writes past them.
struct qmVideoSnapshot {
    uint32_t *pixels = nullptr;
    int64_t capacity = 0;
    int width = 0, height = 0, ppr = 0; // the picture in it (0 x 0: none yet)
};

struct qmVideoPicture {
    uint32_t *pixels; // (shown width + 64) x shown height, bytes A, R, G, B in memory
    int pitch;        // pixels per row of the picture now in the slot
    double target;    // the qmos_seconds_now second at which it is due
    double pts;
    int bytepos;
};

// Where a player's pictures go. show: a picture of the shown size (pixels per row given) to be shown at
// the player's position; queue nonzero from the refresh thread (the main thread draws it later), zero
// straight from the main thread. drop_pending: the player's queued pictures are withdrawn. ended: the
// refresh thread reached the end (the video's state becomes "ended", the end is posted to the script).
struct qmVideoSink {
    void (*show)(videoplayerinfo *p, const uint32_t *pixels, int ppr, int queue);
    void (*drop_pending)(videoplayerinfo *p);
    void (*ended)(videoplayerinfo *p);
};

struct qmVideoRef {
    videoplayerinfo *player;
    int kind; // 0: the built-in player (the only one here)
};

// The arguments of video_player_start.
struct qmVideoStart {
    qmVmState *L;
    const qmidinfo *owner;
    void *display; // handed to the sink; must not be null
    int x, y, width, height;
    int volume, smooth, channel; // channel -1: any
    void **layer;                // the video layer slot, or null
    const qmVideoSink *sink;
    void *sink_data;
};

struct videoplayerinfo {
    qmVideoDecoder decoder;
    qmVideoFormat format;
    int x = 0, y = 0, width = 0, height = 0, shown_w = 0, shown_h = 0;
    int duration = 0, channels = 0, rate = 0;
    void *planes[4] = {};
    int pitches[4] = {};
    qmPacketQueue sound_q, picture_q;
    double frame_duration = 0;
    // clocks (seconds)
    std::atomic<double> frame_timer{0}, video_clock{0}, sound_clock{0}, pts_on_screen{0}, drift{0};
    double last_pts = -10000.0, last_delay = 0.0;
    std::atomic<int> bytepos_on_screen{-1};
    // the picture queue
    qmVideoPicture pics[2] = {};
    int pic_count = 0; // under pic_lock
    // each written by its own thread, and reset by the others only while that thread stands still
    std::atomic<int> read_index{0}, write_index{0};
    std::mutex pic_lock;
    std::condition_variable pic_cv;
    // the refresh signal wakes the refresh thread; with flush_request set it also asks it to empty the
    // picture queue (a resize), which it answers with flush_ack
    qmVideoSignal refresh_signal, flush_ack;
    std::atomic<int> flush_request{0};
    uint32_t *argb_buffer = nullptr; // (width + 64) x height
    qmos_threadinfo *demux_thread = nullptr, *server_thread = nullptr, *refresh_thread = nullptr,
                    *audio_thread = nullptr;
    std::atomic<int> quit{0};
    std::atomic<int> refresh_counter{0}, refresh_running{0};
    // the audio channel of the video's sound while the player holds it: the audio server forgets it
    // once it has stopped the sound at the end, so that a channel another video took is never touched
    std::atomic<int> channel_index{-1};
    int channel_option = -1;
    // sound: the pull (the mixer's thread) works on these under sound_lock, which it only tries; the
    // main thread takes it to use the decoder's sound side or to drop what was decoded
    std::mutex sound_lock;
    void *sound_packet = nullptr;
    int packet_used = 1;
    std::atomic<int> sound_read{0}, sound_fill{0};
    int16_t *sound_buffer = nullptr; // VIDEO_SOUND_CAPACITY bytes
    std::atomic<double> skip_factor{1.0};
    double skip_acc = 0.0;
    void *display = nullptr;
    std::mutex clock_lock, frame_lock;
    // pause: the threads stand still (each acknowledges), the pictures queued wait for the resume, and
    // the paused picture is the one on screen
    std::atomic<int> paused{0}, ack_server{0}, ack_refresh{0}, ack_demux{0}, resume_wait{0};
    // the handshakes of a pause or a resume that gave up on a thread that did not answer: none while every
    // thread answers within a pass of its loop (tests read this rather than time the handshake)
    std::atomic<int> handshakes_given_up{0};
    qmVideoSnapshot pause_snap, end_snap;
    int64_t start_position = 0;
    int start_pending = 0; // a seek while stopped or ended set start_position (0 included)
    std::atomic<int64_t> seek_target{0};
    std::atomic<int> seek_request{0}, picture_flush{0}, sound_flush{0};
    std::atomic<int> server_busy{0}; // the video server holds a packet it has not queued yet
    // a picture the video server decoded and keeps until a slot is free (also over a pause): its packet,
    // time, repeat and byte position; a seek while paused drops it (the decoder moved on)
    void *held_packet = nullptr;
    double held_pts = 0;
    int held_repeat = 0, held_bytepos = 0;
    std::atomic<int> refresh_busy{0}, eof{0}, end_reported{0}, end_position{0};
    // The refresh thread reports the end, a pause begins and a seek is handed to the demultiplexer under
    // this lock, so a video is never reported ended while a pause holds it, or while a seek waits to be
    // carried out.
    std::mutex end_lock;
    qmidinfo owner = {};
    int64_t file_size = -1;
    // the slot shown last: written under the frame lock (the video server reads it without)
    std::atomic<int> last_slot{0};
    std::atomic<int> any_shown{0};        // a picture was shown since the start (last_slot names one)
    std::atomic<unsigned> shown_count{0}; // raised under the frame lock at each picture shown
    // When the video server is about to write over the slot of the picture on screen, that picture goes
    // aside: the slot's buffer is swapped for this spare one (no pixels move), so that a move can show
    // the picture on screen whole until the next one comes. Under the clock lock; `aside` is the picture
    // on screen while aside_taken is set and no picture was shown since aside_shown_count.
    qmVideoPicture aside = {};
    int aside_taken = 0;
    unsigned aside_shown_count = 0;
    std::atomic<int> suppressed{0};
    int paused_seek = 0, paused_seek_pos = 0, saved_position = 0;
    int volume = 64, started = 0, grab_count = 0, rewind_needed = 0;
    double last_shown = 0;
    int seek_by_bytes = 0, byte_rate = 0, argb = 0, no_sound = 1, seekable = 0;
    // read by the video server at each conversion, changed by the main thread while the video plays
    std::atomic<int> smooth{0};
    uint32_t *grab_buffer = nullptr;
    uint32_t *convert_buffer = nullptr;
    void **layer = nullptr;
    qmVideoRef *ref = nullptr;
    qmVmState *L = nullptr;
    const qmVideoSink *sink = nullptr;
    void *sink_data = nullptr;
};

// --- player_core.cpp ---
int video_player_open(const char *name, const char *loader, const char *adapter, qmVideoRef **out, int *width,
                      int *height, int *duration, int *seekable);
int video_is_video(const char *name, const char *loader, const char *adapter);
void video_player_free(qmVideoRef *ref);
int video_player_start(qmVideoRef *ref, const qmVideoStart &args);
void video_player_stop(qmVideoRef *ref, int clear_layer);
// Waits for no picture: the threads stand still within a pass of their loops and the picture on screen
// stays (the next one, shown at once, when the video server has already written over it).
void video_player_pause(qmVideoRef *ref);
void video_player_resume(qmVideoRef *ref);
int video_player_position(qmVideoRef *ref);
void video_player_set_volume(qmVideoRef *ref, int volume, int channel);
const char *video_player_format_name(qmVideoRef *ref);
int video_player_frame_count(qmVideoRef *ref);
void video_player_rewind(videoplayerinfo *p);
// The layer that shows the player's pictures was made again as a new record: its layer slot names it.
void video_player_set_layer(qmVideoRef *ref, void *layer);
// audio_hooks.video_pull: never blocks; the frames of 16-bit PCM delivered (0: none ready).
int video_player_pull_audio(void *player, int16_t *out, int frames);
// The master clock in seconds: the sound clock with sound, the pts on screen while paused, else now +
// drift.
double video_master_clock(videoplayerinfo *p);
// Every packet of the file was read and none waits for the video server or is held by it: no picture
// comes any more until a seek.
bool video_pictures_exhausted(videoplayerinfo *p);
int video_pictures_waiting(videoplayerinfo *p);
// The sound packet in hand and the decoded sound are given up, and the sound clock is set; the caller
// holds the sound lock (or no sound is pulled).
void video_sound_reset(videoplayerinfo *p, double clock);
// A decoded picture into the slot at the shown size.
void video_picture_convert(videoplayerinfo *p, int slot, int swap);
// A buffer of at least `words` for the snapshot; what it held is gone when it had to grow. False when
// out of memory (the snapshot stays as it was).
bool video_snapshot_reserve(qmVideoSnapshot &s, int64_t words);
void video_snapshot_free(qmVideoSnapshot &s);
// The decoded picture at the video's size into the snapshot; false (nothing written) when the
// snapshot cannot hold it.
bool video_picture_snapshot(videoplayerinfo *p, qmVideoSnapshot &s);
// The slot is the picture on screen now (the refresh thread, a pause or a seek showed it). The caller
// holds the frame lock.
void video_note_shown(videoplayerinfo *p, int slot);
// The video server is about to write the slot: when it holds the picture on screen, that picture goes
// aside first. The caller holds the clock lock.
void video_keep_screen_picture(videoplayerinfo *p, int slot);
// The picture on screen of a playing video, or null when none was shown. The caller holds the clock
// lock and the frame lock.
const qmVideoPicture *video_screen_picture(const videoplayerinfo *p);
// Buffers for two slots at the shown size width x height: 0, or 1000 with none made.
int video_pictures_make(qmVideoPicture (&pics)[2], int width, int height);
// Both slots at the shown size width x height: 0, or 1000 with the slots as they were.
int video_pictures_alloc(videoplayerinfo *p, int width, int height);
void video_pictures_free(videoplayerinfo *p);

// --- player_seek.cpp ---
int video_player_seek(qmVideoRef *ref, int ms);
// 0, or 1000 when the slots of the new size cannot be had: the video keeps its old geometry.
int video_player_set_geometry(qmVideoRef *ref, void *display, int x, int y, int width, int height,
                              int smooth);
// Pixels 0xAARRGGBB, *ppr per row, valid until the next grab or the free.
int video_player_grab_frame(qmVideoRef *ref, int what, int mode, int decode_count, int keep,
                            uint32_t **pixels, int *width, int *height, int *ppr);
// Byte target of a time for seek-by-bytes decoders.
int64_t video_seek_bytes(videoplayerinfo *p, int64_t target_ms, int64_t now_ms, int64_t now_byte);

// --- player_threads.cpp ---
// The delay before a picture of that pts: its distance from the previous one (the last delay when that
// is not between 0 and 10 s), corrected toward the sound clock for a video with sound.
double video_sync_delay(videoplayerinfo *p, double pts);
void *video_server_thread(void *arg);
void *video_audio_server_thread(void *arg);
void *video_decoder_thread(void *arg);
void *video_refresh_thread(void *arg);
// 1: a packet (data null for a flush marker); -1 quit; -2 empty and ended (with stop_at_end); 0: empty
// (with no_wait), or the video is paused (the picture queue, for the video server).
int video_packet_get(videoplayerinfo *p, qmPacketQueue *q, void **data, double *pts, int stop_at_end,
                     int no_wait);
void video_queue_flush(videoplayerinfo *p, qmPacketQueue *q);
// The picture the video server keeps for a free slot is given up; the server stands still or is gone.
void video_drop_held_picture(videoplayerinfo *p);
void video_queue_put(qmPacketQueue *q, void *data, int size, double pts);
