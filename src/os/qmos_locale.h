// The OS layer's view of the user's environment and the hand-over from worker threads: language and
// country ids with their tables, catalog access, temporary names, the standard button sets of requesters,
// random bytes, console printing, and the object notification queue.
#pragma once
#include <cstdarg>
#include <cstdint>

struct qmVmState; // only handed on to the catalog reader
#include "qmos_id.h"
struct qmCatalog; // a catalog record of the catalog reader

namespace qmos_err {
enum : int { ERR_SEMAPHORE = 1298 };
} // namespace qmos_err

// ---------------------------------------------------------------------------------------------------
// Language and country.

constexpr int QMOS_LANGUAGE_ENGLISH = 0;
constexpr int QMOS_LANGUAGE_UNKNOWN = 18;
constexpr int QMOS_COUNTRY_UK = 0;
constexpr int QMOS_COUNTRY_UNKNOWN = 38;

// The user's preferred language as an identifier such as "de" or "pt_BR": the first entry of LANGUAGE,
// else LC_ALL, LC_MESSAGES or LANG, without encoding and modifier; "C", "POSIX" and nothing set give
// "en". Bounded copy; 1.
int qmos_preferred_language(char *buffer, int size);
// Ids of a language identifier: its language code (exactly two letters, before any "_" or "-"), and the
// two characters after its first "_". 18 and 38 when there is no match.
int qmos_language_id_of(const char *identifier);
int qmos_country_id_of(const char *identifier);
// The same for the preferred language.
int qmos_system_language();
int qmos_system_country();

// 1 with the row's texts, or 0 for an unknown id. Country id 0 gives the row GB/GBR.
int qmos_language_info(int id, const char **code, const char **english_name);
int qmos_country_info(int id, const char **alpha2, const char **alpha3);
// Null for an unknown id; the native name is null for most languages.
const char *qmos_language_native_name(int id);
const char *qmos_language_english_name(int id);

// ---------------------------------------------------------------------------------------------------
// Catalogs: forwarded to the catalog reader, which start-up installs. Until then no catalog opens and
// every lookup gives its default text.

struct qmos_catalog_reader {
    qmCatalog *(*open)(qmVmState *L, const char *name, void *linked_files);
    const char *(*get_string)(qmCatalog *catalog, int id, const char *default_text);
    void (*close)(qmCatalog *catalog);
};
// Copies the reader; null members, or a null record, select the defaults.
void qmos_set_catalog_reader(const qmos_catalog_reader *reader);
qmCatalog *qmos_open_catalog(qmVmState *L, const char *name, void *linked_files);
const char *qmos_catalog_string(qmCatalog *catalog, int id, const char *default_text);
void qmos_close_catalog(qmCatalog *catalog); // null is allowed

// ---------------------------------------------------------------------------------------------------
// Temporary files. The directory is the TEMPDIR option, "/tmp" unless start-up sets another; files are
// made private (0600) and exclusive, directories private (0700).

// Null or empty restores "/tmp". A relative directory is made absolute against the current one at once:
// the names made in it are used after the player has changed into the applet's directory. The name is
// the program's; the directory is kept as the system names it, so a later switch of the program's
// encoding leaves it where it was. 1, or 0 (the directory unchanged) when the folder's full path lies
// past the system's limit.
int qmos_set_temp_dir(const char *dir);
const char *qmos_get_temp_dir(); // as the system names it
// Creates a new empty file "quillmere.XXXXXX" in the temporary directory and writes its name into the
// buffer, as the program reaches it (qmos_program_reach: "/proc/self/fd/<n>/quillmere.XXXXXX" when the
// program's encoding cannot spell the directory); callers that want only the name delete the file. 1, or
// 0 (buffer emptied) on failure.
int qmos_temp_file_name(char *buffer, int size);
// The same for a new private directory.
int qmos_temp_dir_name(char *buffer, int size);
// What the player made there goes when it ends, however it ends (shutdown, a lost window system, exit).
// The names are kept as the system names they were made with, so that a later switch of the text
// encoding does not change what is removed; a directory goes with the files in it.
// Registers a file or a directory (name in the program's encoding): an id above 0, or 0 when out of
// memory (nothing registered). Any thread.
int qmos_remove_at_exit(const char *name);
// Registers a file made in a folder held by a descriptor (name: its system name in that folder). The
// descriptor is duplicated and the file removed relative to it, so that neither a change of the current
// directory nor the length of the folder's path changes what is removed. An id above 0, or 0.
int qmos_remove_at_exit_in(int folder, const char *name);
// Removes one registered object now and forgets it; nothing for an id that is not registered.
void qmos_remove_registered(int id);
// Forgets a registered object without removing it (it has become a file the user keeps).
void qmos_forget_registered(int id);
// Removes every registered object, in the order registered, and forgets them. Any thread.
void qmos_remove_all_registered();
// A whole new content for a file, written beside it and put in its place only once it is complete, so
// that a failed write (a full disk, an interrupted download) leaves the old file whole. The new bytes go
// into a hidden file made exclusively in the target's folder, which is held open until the close, so
// that a change of the current directory, or of the folder's path, in between changes nothing. At the
// close the hidden file is renamed over the target where a new file can be everything the old one was:
// the old file's owner, group, permissions, extended attributes (its ACL among them) and user-settable
// inode flags go to the new file, or, when there is none, new_mode less the umask (0666: what any new
// file gets; 0600: private). Where it cannot (an owner, group, attribute or flag the player cannot give,
// other hard links, a mount point, a descriptor of the program's own writing the file, another user's
// file in a sticky folder), the whole new bytes are copied into the old file in place instead, once room
// for all of them is there. That question is asked at the open and again just before the rename: what
// changed in between (a link made, an OpenFile of the file) is answered at the close. Where no hidden file
// can be made beside the target (a folder the player may not create in, no room or inode left), the bytes
// wait in an unnamed private file in the temporary directory and are copied in place likewise; only where
// that cannot be made either is the target written in place from the start, as OpenFile writes.
struct qmos_filehandle;
struct qmos_replacement;
// folder: a directory descriptor the caller holds (O_PATH or O_RDONLY|O_DIRECTORY), kept by the
// replacement as a duplicate; base: one component in the system's bytes (no "/"). Links at base are
// followed as an open follows them, a link's text relative to the folder it lies in; a link of /proc
// (/dev/stdout, /proc/self/fd/N) leads where the system says. flags: QMOS_OPEN_UTF8 for the name the
// handle shows; other bits are ignored.
// 1: *out is open for writing: the new file (*replacement set, for qmos_finish_replacement), or, where
//    there is nothing to replace (a device, a FIFO, a pipe or file behind the program's own standard
//    output or error, which are written through the program's stream) or nothing can be made, the
//    target itself (*replacement null: qmos_close_file or qmos_finish_replacement closes it).
// -1: it cannot be written (what opening it for writing would also refuse; a folder at the name; a
//     link that does not resolve); errno tells why.
int qmos_open_replacement_at(int folder, const char *base, int flags, int new_mode, qmos_filehandle **out,
                             qmos_replacement **replacement);
// The same for a name of the program (as qmos_open_file resolves it: "PROGDIR:", the text encoding, or
// the system's bytes with QMOS_OPEN_NATIVE), its folder opened at the call. 0 for a name the caller
// opens itself: none, a standard stream ("::std...") or a region (":::chunk..."), a name ending in "/".
int qmos_open_replacement(const char *name, int flags, int new_mode, qmos_filehandle **out,
                          qmos_replacement **replacement);
// A folder the program holds for names it hands on to writers that open them later (a file a command
// makes after its call): "/proc/self/fd/<n>/<name>" with n the descriptor returned. A replacement whose
// name is an entry of such a folder reaches it through the descriptor itself, with or without /proc, and
// its handle shows the folder's full path as it was when held. system_name: the folder as the system
// names it. The descriptor, or -1 with errno.
int qmos_hold_named_folder(const char *system_name);
// Forgets the folder and closes its descriptor; nothing for -1.
void qmos_release_named_folder(int fd);
// What a writer gives the file it made besides its bytes (a copy gives its source's permissions and
// dates): given through the new file's descriptor before it takes the name, or to the old file after
// its bytes were copied in, as far as the system lets the player (another user's file keeps its own).
struct qmos_made_attributes {
    int give_mode;
    unsigned mode; // permission bits, 07777
    int give_times;
    long long access_seconds, access_nanoseconds;
    long long modify_seconds, modify_nanoseconds;
};
// Closes the handle and frees the replacement. With keep and a clean close the new content takes the old
// one's place (renamed, or copied in place): 1. Otherwise the new file is removed and the old one stays
// as it was: 0.
int qmos_close_replacement(qmos_filehandle *handle, qmos_replacement *replacement, int keep);
// The same, and *not_placed tells a failure apart: 1 when the new content was whole but could not take
// the old one's place (neither renamed nor written in place: a folder put at the name, the old file no
// longer writable), which its writer reports as the name it cannot write (1052); 0 when data did not all
// reach the disk (a full disk, 1005). attributes (null: none) go to the file that has the name at the end;
// with a null replacement (the target written in place from the start) to the handle's file.
int qmos_finish_replacement(qmos_filehandle *handle, qmos_replacement *replacement, int keep,
                            int *not_placed, const qmos_made_attributes *attributes = nullptr);
// Whether the program holds the file of that device and inode open for writing through a handle of its
// own, whose later writes must reach the file that has the name. Asked on the script's thread; the dos
// library installs its answer when it opens and takes it away at its shutdown; null (the default): none.
extern int (*qmos_held_for_writing_hook)(unsigned long long device, unsigned long long inode);
// 1 when a name from outside data may become one component of a path: not empty, no "/", "\" or NUL
// within its length, not "." or "..", no leading ".".
int qmos_safe_name_component(const char *name);

// ---------------------------------------------------------------------------------------------------
// Button sets, random bytes, console, directory monitoring.

// Kinds of the standard button sets.
enum : int {
    QMOS_BUTTONS_OKCANCEL = 0,
    QMOS_BUTTONS_YESNO = 1,
    QMOS_BUTTONS_YESNOCANCEL = 2,
    QMOS_BUTTONS_OK = 3
};
// When *buttons equals, case-insensitively, "OK", "OK|Cancel", "Yes|No" or "Yes|No|Cancel", sets *kind,
// clears *buttons and returns 1; any other text (or none) is left for the requester to show, 0.
int qmos_parse_button_set(const char **buttons, int *kind);

// Fills the buffer from the system's random source; 1 when all n bytes were read.
int qmos_random_bytes(void *buffer, int n);

// Prints to standard output; outside UTF-8 mode the text is converted from ISO 8859-1 to UTF-8 first
// (printed as it is when that fails).
void qmos_console_vprintf(const char *format, va_list args);
void qmos_console_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Directory monitoring is not supported on this platform: null (the dos library reports 1627).
void *qmos_monitor_directory(const char *path, int flags);
void qmos_end_monitor(void *monitor);

// ---------------------------------------------------------------------------------------------------
// The object notification queue: worker threads and plug-ins tell the main thread what happened to an
// object. A FIFO under one recursive mutex; any thread may post, the main thread takes.

// Notification types.
enum : int {
    QMOS_EVENT_SAMPLE_END = 5,
    QMOS_EVENT_SAMPLE_LOOP = 6,
    QMOS_EVENT_MUSIC_END = 7,
    QMOS_EVENT_VIDEO_END = 8,
    QMOS_EVENT_RUN_EXITED = 10,
    QMOS_EVENT_RUN_OUTPUT = 12,
    QMOS_EVENT_CALLBACK = 13,
    QMOS_EVENT_PLUGIN_MESSAGE = 14,
};

// The most notifications the queue holds (a few MB with their payloads), and the most of them that may
// be plug-in messages, and the most bytes those may hold together (a message larger than that alone
// still goes into a queue that holds no other): past these posts are refused, so that a poster faster
// than the main thread cannot grow the program without bound.
constexpr int QMOS_EVENT_QUEUE_LIMIT = 65536;
constexpr int QMOS_PLUGIN_MESSAGE_LIMIT = 32768;
constexpr int64_t QMOS_PLUGIN_MESSAGE_BYTES = int64_t(64) << 20;

// Creates the mutex: 0, or ERR_SEMAPHORE. Start-up, before any poster exists.
int qmos_init_event_queue();
// Appends {type, object, value = a * (count - 1) (plus extra for type 5), count}; with wake set it then
// wakes the main thread. For the types 12 to 15 object->handle is a heap block (qmos_alloc) that the
// node owns from then on. Returns 1 when queued; 0 when the queue is not set up, is full (the limits
// above) or no node could be made, and the caller keeps its block.
int qmos_post_event(int type, const qmidinfo *object, int a, int count, int extra, int wake);
// qmos_post_event for a plug-in message (QMOS_EVENT_PLUGIN_MESSAGE, value 0, count 1) whose block holds
// bytes bytes, counted against QMOS_PLUGIN_MESSAGE_BYTES until the message is taken.
int qmos_post_plugin_message(const qmidinfo *object, int64_t bytes, int wake);
// Takes the oldest node: its fields are copied out (a payload block now belongs to the caller) and 1 is
// returned; 0 when the queue is empty.
int qmos_next_event(int *type, qmidinfo *object, int *value, int *count);
// 1 while a node of that type whose object handle is the given one waits in the queue, else 0. Posters
// use it to hold back until the main thread has taken their last notification.
int qmos_event_queued(int type, const void *handle);
// The number of queued notifications: all of them, or with QMOS_EVENT_PLUGIN_MESSAGE the plug-in
// messages only.
int qmos_event_queue_length(int type);
// Shutdown, once no poster is left: frees all nodes, with the payload blocks of types 12 to 15, and the
// mutex.
void qmos_free_event_queue();
