// Sound streams: one interface for reading any sound source frame by frame (the built-in IFF 8SVX,
// IFF 16SV and RIFF WAVE readers, sound plug-ins, custom PCM streams the script fills), the sniffing
// that picks the decoder, and the RIFF WAVE writer.
#pragma once
#include <cstdint>

#include "os/qmos.h"

struct qmStream;
struct qmVmState;
struct qmPluginInfo;
struct qmPcmSample;

enum : int { SNDFLAG_BIG_ENDIAN = 1, SNDFLAG_SIGNED = 2 };

enum : int {
    SNDKIND_8SVX = 1,
    SNDKIND_16SV = 2,
    SNDKIND_WAVE = 3,
    SNDKIND_NATIVE = 4,
    SNDKIND_PLUGIN = 5,
    SNDKIND_CUSTOM = 6,
    SNDKIND_MODULE = 8,
};

// Sample format indices.
enum : int { FMT_U8 = 0, FMT_U8S = 1, FMT_S8 = 2, FMT_S8S = 3, FMT_S16 = 4, FMT_S16S = 5 };

// A queued buffer of a custom stream; data null is the end marker.
struct qmCustomBuffer {
    qmCustomBuffer *next;
    void *data;
    int bytes;
    int consumed;
    int frames;
    int done;
};

struct qmCustomPart {
    qmVmState *L;
    qmos_mutex *mutex;
    qmCustomBuffer *head, *tail;
    int frequency; // the refill threshold in frames
    int bits, channels, bytes_per_frame, format;
    int64_t total_frames;
    int flushed;
};

struct soundstreaminfo {
    qmStream *source;
    void *plugin_handle;
    int bits;
    int bytes_per_frame;
    int channels;
    int flags;
    int frequency;
    int compression;
    int byte_length;
    int length;
    int length_packets;
    int position;
    int64_t data_start;
    int largest_packet;
    int frames_per_packet;
    int last_read_bytes, last_read_frames;
    int kind;
    int format;
    int bitrate;
    uint8_t *scratch;
    int scratch_size;
    qmos_timeval position_time;
    qmos_timeval start_stamp;
    int64_t total_play_ms;
    int loader_data;
    int seekable;
    int subsong_count;
    qmCustomPart custom;
    qmPluginInfo *plugin;
};

// The sample format index of channels, bits and the signed flag; -1 for other bit depths.
int sample_format_index(int channels, int bits, int is_signed);
int format_bytes_per_frame(int format);

int sndstream_open(const char *loader, const char *name, const char *adapter, int subsong, int loader_data,
                   soundstreaminfo **out, qmPluginInfo **plugin);
// Opens an already open file with the built-in readers only (the sniff); 0 and the stream, or 1357.
// The stream owns the file from then on (closed on failure too).
int sndstream_open_file(qmStream *file, int loader_data, soundstreaminfo **out);
int sndstream_read(soundstreaminfo *s, void *buffer, int frames, int *end);
void sndstream_seek(soundstreaminfo *s, int frame);
const char *sndstream_format_name(soundstreaminfo *s);
void sndstream_close(soundstreaminfo *s);

int custom_stream_create(qmVmState *L, int frequency, int format, int *kind, soundstreaminfo **out);
// The read of a custom stream: the queued frames, then silence while the queue is empty, up to an end
// marker.
int custom_stream_read(soundstreaminfo *s, void *buffer, int frames, int *end);
// A zeroed stream record with the presets every opener wants; null when out of memory.
soundstreaminfo *new_sound_stream(int loader_data);
// Appends a buffer of frames (copied); data null appends the end marker. 0 or 1000.
int custom_stream_queue(soundstreaminfo *s, const void *data, int frames);
// Frees the buffers that were consumed (all with all set).
void custom_stream_drop(soundstreaminfo *s, int all);
// The queued frames not yet consumed; *ended set when an end marker waits behind them.
int64_t custom_stream_pending(soundstreaminfo *s, int *ended);

int load_sample_file(const char *name, const char *loader, const char *adapter, qmPcmSample **out, int *bytes,
                     int *frequency, int *format, qmPluginInfo **plugin);
void free_pcm_sample(qmPcmSample *sample);
int is_sample_file(const char *name, const char *loader, const char *adapter);
int is_music_file(const char *name, const char *loader, const char *adapter, char *format_name, int size);
// Opens for playing: *kind 1 (a stream) or 2 (a module, through the module replayer's hook).
int music_stream_open(const char *name, const char *loader, const char *adapter, int subsong, int *kind,
                      void **what, int *seekable, int *subsongs, qmPluginInfo **plugin);
void music_stream_free(int kind, void *what);
// Queries: 0 duration ms (-1 unknown), 1 position ms, 2 format name (*text), 3 format index,
// 4 frequency, 5 bitrate; -1 for what a module does not know.
int music_stream_info(int query, int kind, void *what, const char **text);
void music_stream_seek_ms(int kind, void *what, int ms);
// Milliseconds of frames at a rate, in 64 bits, cut to the int range.
int frames_to_ms(int64_t frames, int rate);

// --- the built-in readers (sndfiles.cpp) ---
int svx8_open(soundstreaminfo *s);
int svx16_open(soundstreaminfo *s);
int wave_open(soundstreaminfo *s);
int svx_read(soundstreaminfo *s, void *buffer, int frames, int *end);
int wave_read(soundstreaminfo *s, void *buffer, int frames, int *end);
void svx_seek(soundstreaminfo *s, int frame);
void wave_seek(soundstreaminfo *s, int frame);
void svx_close(soundstreaminfo *s);
int wave_write_sample(const char *name, const void *data, int bytes, int format, int frequency,
                      int big_endian);
