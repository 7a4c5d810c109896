// The applet container: the plain ("QMA\0") and packed ("QMZ\0") applet files and their loader, the
// header pre-read of start-up, the application icon table that the icon block fills, and the chunks of
// plug-ins ("QMP!") and modules ("QMM!") that a linked program carries in front of its applet.
#pragma once
#include <cstdint>

#include "runtime/applet.h"
#include "startup/declared.h"
#include "startup/startup.h"

struct qmStream;
struct qmStartupInfo;
struct qmVmState;

constexpr char APPLET_MAGIC_PLAIN[5] = {'Q', 'M', 'A', '\0', '\0'};
constexpr char APPLET_MAGIC_PACKED[5] = {'Q', 'M', 'Z', '\0', '\0'};
constexpr char PLUGIN_CHUNK_MAGIC[5] = "QMP!";
// Our own modules (native/lazy_lib.h) that a linked program carries, so that it needs no file beside it;
// the chunk has the plug-in chunk's layout and follows it when both are there.
constexpr char MODULE_CHUNK_MAGIC[5] = "QMM!";
constexpr int APPLET_HEADER_PREREAD = 2048;
// What a packed applet may unpack to: no more than its 32-bit offsets address. No ratio to its packed
// size is asked for: deflate never gives more than about 1,032 bytes for one, and a valid applet may
// come that close (a long text or plain picture of one byte value). Past the bound the loader stops
// with 1212, before the excess is written.
constexpr int64_t PACKED_APPLET_MAX = int64_t(1) << 32;

// What the packed entries of a linked program's plug-in and module chunks may unpack to, all together:
// what a packed applet may. Past it start-up stops with 1212 before the excess is written, and the
// entry's file is not made. Tests lower it.
extern int64_t appended_unpack_limit;

// Chunk tags; a tag above APPLET_LAST_TAG is refused (1210).
enum : int {
    CHUNK_SKIP = 0,
    CHUNK_CODE = 1, // the last chunk; the icon block may follow it
    CHUNK_DECLARED = 2,
    CHUNK_LEGACY_SIZE = 3,
    CHUNK_LEGACY_TITLE = 4,
    CHUNK_LEGACY_COLOR = 5,
    CHUNK_LEGACY_POSITION = 6,
    CHUNK_DESKTOP = 7,
    CHUNK_INCLUDES = 8, // included file's name; the applet path includes it
    CHUNK_LABELS = 9,
    CHUNK_VERSION = 10,
    CHUNK_TITLE = 11,
    CHUNK_VERSION_TEXT = 12,
    CHUNK_COPYRIGHT = 13,
    CHUNK_AUTHOR = 14,
    CHUNK_DESCRIPTION = 15,
    CHUNK_MODE = 16,
    CHUNK_BACKFILL = 17,
    CHUNK_LEGACY_BORDERLESS = 18,
    CHUNK_LEGACY_FIXED = 19,
    CHUNK_LEGACY_SIZEABLE = 20,
    CHUNK_HIDE_TITLE_BAR = 21,
    CHUNK_SIZE = 22,
    CHUNK_DEPTH = 23,
    CHUNK_LEGACY_HIDEPOINTER = 24,
    CHUNK_LEGACY_NOMODESWITCH = 25,
    CHUNK_FONTS = 26,
    CHUNK_INCLUDES_NAMED = 27, // both names
    CHUNK_LEGACY_SCALING = 28,
    CHUNK_KEEP_DISPLAYS = 29,
    CHUNK_LEGACY_NOHIDE = 30,
    CHUNK_CONSTANTS = 31,
    CHUNK_FLAGS_OLD = 32,
    CHUNK_INCLUDES_INVERTED = 33, // both names, bytes inverted
    CHUNK_IDENTIFIER = 34,
    CHUNK_ENCODING = 35,
    CHUNK_FLAGS = 36,
    APPLET_LAST_TAG = 36,
};

// Kinds of an entry of a user-constants chunk, and of a required plug-in's tag.
enum : int { CONSTANT_NUMBER = 0, CONSTANT_TEXT = 1 };
// Marker of the icon block behind the code chunk, and the bit of a font entry's size word.
constexpr int ICON_BLOCK_MARK = 'I';
constexpr int FONT_SIZE_DROPPED = -2;
constexpr int FONT_SIZE_ELSEWHERE = -1;
// The deepest menu or directory tree a declaration may nest; deeper data is refused (1248).
constexpr int DECLARED_TREE_DEPTH_MAX = 64;

// --- services of start-up that the loader calls; an empty slot leaves its step out ---

struct qmContainerServices {
    // The switch to the legacy 8-bit mode that version and encoding chunks ask for at once.
    void (*enter_legacy_mode)(qmVmState *L);
};
extern qmContainerServices container_services;

// --- the loader ---

// Start-up step 9: opens the applet of the start-up record (unpacking a packed one to a registered
// temporary file) and reads it into the applet record, the start-up state and the engine (labels,
// user constants). 0, or the error that ended the load; a partly read record is freed by shutdown.
int load_applet(qmStartupInfo *startup, qmVmState *L, qmAppletInfo *applet);

// Where read_applet_container reads.
struct qmContainerSource {
    qmStream *stream; // positioned at the magic
    int64_t origin;   // the magic's position in the file: declared objects count from here
    int64_t size;     // of the file; -1 when unknown
    // the file as the system names it, for declared objects, fonts and include records of chunk 8
    const char *path;
    // For a packed applet the icon block lies in the packed file behind the packed stream, not in the
    // unpacked copy: that file and the position there. Null: behind the code chunk in this stream.
    const char *icon_path;
    int64_t icon_position;
};

// Reads the chunks of a plain container: the magic must be "QMA\0" (else 1211, no error text set) and
// the data must end with a complete code chunk. Fills the applet record (texts, version, code, lists),
// the applet flags and display overrides of startup_state, *keep_declared_displays, the registry's
// "labels", the user constants and the application icon table. 0, 1000, 1009, 1198, 1209, 1210, 1248,
// 1650 (a palette deeper than 8 bits).
int read_applet_container(qmVmState *L, const qmContainerSource *source, qmAppletInfo *applet,
                          int *keep_declared_displays);

// Start-up step 7: the header texts of the first bytes of an applet (magic included) into the record.
// Reading stops at the first chunk the pre-read does not know, and at the end of the buffer.
void read_applet_header(const unsigned char *buffer, int size, qmAppletInfo *applet);

// Start-up step 5: writes out the plug-ins of the chunk whose magic was just read, into a private
// temporary directory (startup_state.plugin_dir), and leaves startup_state.appended_offset behind the
// chunk. Only plain names become file names: an entry with any other name is passed over unwritten.
// 0, 1000, 1005, 1009, 1052, 1198, 1212 (past appended_unpack_limit) or an unpacking error.
int extract_appended_plugins(qmStream *program);
// The same for the module chunk: the modules go into the same directory under their own names, which
// must end in ".so" (other entries are passed over), so that the plug-in scan never takes them.
int extract_appended_modules(qmStream *program);

// Whether the name leads to no plain file and no folder but to a FIFO, a socket, a terminal or another
// device (standard input's pipe through /dev/stdin among them), which start-up does not read: its open
// may wait for a writer, and what one open reads, a later one misses. Looked at without opening it, so
// that nothing waits; a name that leads nowhere is left to the open that reports it.
bool names_special_file(const char *path);

// The whole text file with a NUL added (qmos_free), a UTF-8 byte order mark removed and text that is
// not UTF-8 converted from ISO 8859-1. 0, 1045 (path as error text), 1000, 1009 or 1303.
int read_text_file(const char *path, char **text, int *length);
