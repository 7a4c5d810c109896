// The "native" sound loader: any audio file FFmpeg's libraries read, decoded to signed 16-bit mono or
// stereo at the file's own rate. The file is read through our stream layer (an AVIOContext over
// qmStream), so files embedded in an applet or served by a file adapter open like any other.
#pragma once
#include <cstdint>

#include "media/audio/sndstream.h"

// Opens name for the stream record s (kind SNDKIND_NATIVE); 0, 1357 (not audio or not decodable),
// 1045 (cannot open), 1529 (cannot seek), 1294 (no audio frame decodes) or 1000.
int osaudio_open(const char *name, const char *adapter, soundstreaminfo *s);
// The same on an open file, which the decoder takes over (closed on failure too).
int osaudio_open_file(qmStream *file, soundstreaminfo *s);
int osaudio_read(soundstreaminfo *s, void *buffer, int frames, int *end);
// The reads of the decoder's file that failed (which FFmpeg takes for the end of its data).
int osaudio_read_failures(soundstreaminfo *s);
// Exact to the frame; a frame at or past the length is ignored.
void osaudio_seek(soundstreaminfo *s, int frame);
const char *osaudio_format_name(soundstreaminfo *s);
void osaudio_close(soundstreaminfo *s);

// The bitrate probe of MPEG audio files. The size of an ID3v2 tag at the start of data (footer
// included), 0 when there is none.
int id3v2_tag_size(const uint8_t *data, int n);
// The bitrate (kbit/s) of the MPEG-1 or MPEG-2 audio frame header at data[at], 0 when none is there;
// *vbr is set when "Xing" or "VBRI" occurs in the bytes from there (up to 32 before their end).
int mpeg_frame_bitrate(const uint8_t *data, int n, int at, int *vbr);
