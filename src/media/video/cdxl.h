// The built-in CDXL reader: a file of equal chunks, each a 32-byte header, a 12-bit palette, planar
// pixels (or HAM) and optional 8-bit mono sound. It serves the eleven decoder operations.
#pragma once
#include <cstdint>

#include "quillmere/qmvideo.h"

// The pictures per second of a chunk size: the drive's byte rate over the chunk size.
double cdxl_frames_per_second(int chunk_size);

void *cdxl_open(const char *name, qmVideoFormat *format);
void cdxl_close(void *handle);
int cdxl_next_packet(void *handle, qmVideoPacket *packet);
void cdxl_free_packet(void *data);
int cdxl_decode_picture(void *handle, void *data, qmVideoFrameOut *out);
void cdxl_decode_sound(void *handle, void *data, qmAudioDecodeOut *out);
int cdxl_seek(void *handle, int64_t ms, int bybytes);
void cdxl_flush(void *handle);
int cdxl_frame_count(void *handle);
const char *cdxl_format_name(void *handle);
