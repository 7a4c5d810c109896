// The program's one compressed container: a 4-byte magic naming what is inside, 4 zero bytes and one
// zlib stream. Packed applets ("QMZ\0"), packed plug-ins appended to a linked program ("PLPK") and files
// that scripts compress ("QMPK") all use it. Both directions stream through two fixed 16 KB buffers
// and stop with 1003 between two blocks once a quit is on its way (a file of gigabytes, an applet
// unpacked at start-up); for a script's command they also pump events there (script_pack_file).
#pragma once
#include <cstdint>

struct qmStream;

constexpr int PACKED_HEADER_SIZE = 8;
constexpr int PACKED_BUFFER_SIZE = 16384;

constexpr char PACKED_MAGIC_APPLET[5] = {'Q', 'M', 'Z', '\0', '\0'};
constexpr char PACKED_MAGIC_PLUGIN[5] = "PLPK";
constexpr char PACKED_MAGIC_FILE[5] = "QMPK";

// Packs the whole source file (opened by name, file adapters allowed) into the target: the given open
// stream, else the file of the target name. *packed_size (optional) counts the 8 header bytes.
// 0, 1000, 1045 (source name as error text), 1052 (target name), 1009, 1005, or a zlib error
// (1091, 1306 to 1309).
int pack_file(const char *magic, const char *source, const char *target, qmStream *target_stream,
              int64_t *packed_size);

// Unpacks the container that starts at the source stream's current position, or in the file of the
// source name at source_offset. The output goes into the target buffer when one is given (the routine
// stops with success once it is full), else into the file of the target name, else nowhere.
// *unpacked_size is the target file's final size (or the bytes put into the buffer); *consumed the
// compressed bytes that inflate took plus the 8 header bytes, so that a caller finds what follows.
// 0, 1000, 1045, 1052, 1009, 1005, 1310 (another magic), or a zlib error (1309 for data cut short).
int unpack_file(const char *magic, const char *source, const char *target, qmStream *source_stream,
                int64_t source_offset, int64_t *unpacked_size, int64_t *consumed, void *target_buffer,
                int64_t target_size);
// unpack_file for data that may not be more than limit bytes: once more would come out, it stops with
// limit_error before the excess is written (a target file keeps what came before).
int unpack_file_limited(const char *magic, const char *source, const char *target, qmStream *source_stream,
                        int64_t source_offset, int64_t *unpacked_size, int64_t *consumed, void *target_buffer,
                        int64_t target_size, int64_t limit, int limit_error);

// pack_file and unpack_file for CompressFile and DecompressFile: between two blocks the platform handles
// its events, whose stop (the window's close, a quit key) ends the command with the pump's code.
int script_pack_file(const char *magic, const char *source, const char *target, qmStream *target_stream,
                     int64_t *packed_size);
int script_unpack_file(const char *magic, const char *source, const char *target, qmStream *source_stream,
                       int64_t source_offset, int64_t *unpacked_size, int64_t *consumed, void *target_buffer,
                       int64_t target_size);
