// Small services that many parts of the program share: the CRC-32, hexadecimal digits, bounded string
// copies and path pieces, the OS layer's doubly linked list, console lines of loading progress, the
// developer exports, the two start-up records of the registry, default templates and display redraws.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "engine/state.h"

// --- checksums and numbers ---

// Prepares the checksum; start-up calls it once before any checksum is taken.
void crc32_make_table();
// The IEEE 802.3 CRC-32 (initial value 0xFFFFFFFF, reflected, final inversion) of the bytes; a length
// of 0 or less gives 0.
uint32_t crc32_buffer(const void *data, int length);

// Room format_hex needs: 16 digits and a NUL.
constexpr int FORMAT_HEX_SIZE = 17;
// Upper-case hexadecimal digits of the value's integer part (truncated to a signed 64-bit integer,
// saturating; NaN gives 0) without leading zeros, and a NUL. A negative value yields only its lowest
// digit. Returns the digit count.
int format_hex(double value, char *buffer);
// Index of the lowest set bit, -1 for 0.
int lowest_set_bit(unsigned value);

// --- strings and paths ("/" and "\" separate, ":" ends a volume name) ---

// At most size - 1 bytes and a NUL; 1 when the whole text fitted. Size 0 copies nothing and gives 0.
int copy_string_bounded(char *buffer, int size, const char *text);
// Appends within the same bound; 1 when the whole text fitted.
int append_string_bounded(char *buffer, int size, const char *text);
// Appends "/" unless the path is empty or ends in a separator (0 when that does not fit), then as much
// of the name as fits; 1.
int path_add_part(char *path, const char *name, int size);
// The end of the directory part: writing a NUL there leaves the directory ("dir" of dir/file, "vol:" of
// vol:file; a single leading "/" stays).
char *path_part(char *path);
const char *path_part(const char *path);
// The file-name part. A virtual file name gives the embedded file's name first, copied into a buffer
// that the next call overwrites.
const char *file_part(const char *path);
int is_absolute_path(const char *path);
// A new block (free with qmos_free) with every "%" doubled; null when the text has none or when out of
// memory.
char *escape_percent(const char *text);

// --- the OS layer's doubly linked list ---

// Nodes are reached through the list's head and tail slots as if those were nodes themselves, so the
// type may alias the list's words.
struct __attribute__((may_alias)) qmos_Node {
    qmos_Node *succ;
    qmos_Node *pred;
};
// Empty: head points at the tail slot, tail is null, tailpred points at the list itself.
struct qmos_List {
    qmos_Node *head;
    qmos_Node *tail;
    qmos_Node *tailpred;
};

void list_init(qmos_List *list);
void list_add_head(qmos_List *list, qmos_Node *node);
void list_add_tail(qmos_List *list, qmos_Node *node);
// The first node, unlinked; null when the list is empty.
qmos_Node *list_rem_head(qmos_List *list);
// Unlinks the node from whatever list holds it.
void list_remove(qmos_Node *node);
// After pred; a null pred inserts at the front, the list's own tail slot as pred appends.
void list_insert(qmos_List *list, qmos_Node *node, qmos_Node *pred);
inline bool list_is_empty(const qmos_List *list) {
    return list->tailpred == reinterpret_cast<const qmos_Node *>(list);
}
// The list's tail slot seen as a node: the node after the last one.
inline qmos_Node *list_end(qmos_List *list) {
    return reinterpret_cast<qmos_Node *>(&list->tail);
}

// --- console output (standard output, converted from ISO 8859-1 outside UTF-8 mode) ---

// The FORCEFLUSH option: standard output is flushed after every write. Start-up sets it.
extern int console_force_flush;

void console_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void console_vprintf(const char *format, va_list ap);
// Plain text (a "%" in it prints as it is); the engine's call trace writes through it.
void console_write_text(const char *text);
// A loading line: nothing in quiet mode; the format (a catalog text, never used as a printf format) has
// its "%s" filled with the name's file part, or is the whole text without a name; dots append "...".
void print_progress(const char *format, const char *name, int dots);
// The catalog word "done" or "failed" and a line break; nothing in quiet mode.
void print_done();
void print_failed();

// --- developer exports: 0, 1052 when the file cannot be opened, 1005 when it cannot be written ---

int export_commands(const char *file_name);
int export_constants(qmVmState *L, const char *file_name);
int export_preprocessor_commands(const char *file_name);

// --- start-up records and templates ---

struct qmStartupInfo;
struct qmAppletInfo;

// The engine's main state, published by start-up; get_applet_record(null) reads its registry.
extern qmVmState *program_main_state;
// The user arguments start-up collected (command line first, then the configuration file), for
// GetCommandLine: the reader gives argument `index` (from 0) and returns 0 past the last; a null
// value means none followed. Start-up installs both; until then there are no user arguments.
extern int (*user_argument_at)(int index, const char **name, const char **value);
// 1 when a shell started the program, 0 when the desktop did.
extern int (*started_from_shell)();
// Installs the per-line hook on a script state: start-up sets it, and new coroutines get the hook
// through it. Null until start-up has run.
extern void (*install_line_hook)(qmVmState *L);
// The script's switch of the per-line hook (DisableLineHook, EnableLineHook, and plug-ins through their
// host table). Read on any thread: while it is off nothing asks the script for attention.
void set_line_hook_off(int off);
int line_hook_is_off();
// The applet's header texts (title, version text, copyright, author, description, identifier), which
// stay put while the program runs; "" when the applet has none. Start-up installs the reader; null
// before (tests install their own).
enum : int {
    APPLET_TEXT_TITLE,
    APPLET_TEXT_VERSION,
    APPLET_TEXT_COPYRIGHT,
    APPLET_TEXT_AUTHOR,
    APPLET_TEXT_DESCRIPTION,
    APPLET_TEXT_IDENTIFIER,
};
extern const char *(*applet_text)(int which);

// The pump's housekeeping between events: the audio code sets it to post its channels' events and free
// the channels that finished (empty: nothing to do).
extern void (*platform_housekeeping_hook)();

// The records stored as light userdata under "clargs" and "applet"; null when absent.
qmStartupInfo *get_clargs(qmVmState *L);
qmAppletInfo *get_applet_record(qmVmState *L);

// The linked-executable marker: a maker text, the appended-data offset and the signature.
constexpr int LINK_MARKER_SIZE = 44;
// A heap copy of the marker (free with qmos_free); null when out of memory.
void *copy_link_marker(const void *marker);

// The default templates of the standard draw options. The pixel engine points these at its templates
// when it starts; until then the copies leave the record as it is.
struct qmDrawDefaults {
    const void *geometry; // qmDrawOptions
    size_t geometry_size;
    const void *attrs; // qmDrawTags
    size_t attrs_size;
};
extern qmDrawDefaults draw_defaults;
void copy_default_draw_geometry(void *record);
void copy_default_draw_attrs(void *record);

// --- whole-display redraw ---

// What redraw_display needs of the display, effect and video code; each fills its slots when it starts
// and an empty slot is passed over.
struct qmRedrawServices {
    void (*refresh_hook)(void *display);
    // nonzero for a display in double-buffer mode or with its other direct-refresh flag set
    int (*refreshes_directly)(void *display);
    void (*refresh_display)(void *display, int full, int flags);
    // composes the background picture and layers for the full display size
    void (*composite_full)(qmVmState *L, void *display, int flags);
    // brings the full display rectangle to the screen
    void (*refresh_full_rect)(void *display, int flags);
    int (*transition_in_progress)();
    void (*video_refresh_frames)(void *display);
};
extern qmRedrawServices redraw_services;
void redraw_display(qmVmState *L, void *display, int flags);

// --- network events ---

// What the event collection needs of the network library, and what the network library needs of the
// event queue. The network library fills the polls and list heads when it opens; the event code fills
// event_purge_queued (empty: nothing is purged). Each poll returns 1 when its event is to be posted:
// OnReceiveData (16) and OnDisconnect (15) for a CLIENT node, OnConnect (14) for a SERVER node (with the
// new CLIENT node in *client), OnReceiveUDPData (17) for a UDPOBJECT node.
struct qmNetworkEventServices {
    int (*poll_data)(void *connection);
    int (*poll_disconnect)(void *connection);
    int (*poll_accept)(void *server, void **client);
    int (*poll_udp)(void *udp_object);
    void **connections; // addresses of the three list heads
    void **servers;
    void **udp_objects;
    // drops the queued script events of that type that name the object
    void (*event_purge_queued)(qmVmState *L, int event_type, void *object);
};
extern qmNetworkEventServices network_event_services;

// --- program runs ---

// What the dos library's Execute and Run need of the event and display code, which fill the slots when
// they start. handler_installed answers whether the script has a handler for "runfinished" or
// "runoutput" (empty: none); display_reset_input_state clears the current display's key and mouse-button
// states (empty: nothing to clear). The dos library fills run_info and free_run for the event code,
// which reads a run record when its notifications arrive and frees it once its finished notice is
// delivered or nobody listens.
struct qmRunInfo {
    const char *program;
    const char *arguments; // "" for none
    int exit_code;
    int exit_code_known; // the run asked for the exit code and the program has ended
    int user_data;       // registry reference, -1 none
    int no_notice;       // the run asks for no finished notice
    int raw;             // output goes to the script unchanged
};
struct qmRunServices {
    int (*handler_installed)(qmVmState *L, const char *name);
    void (*display_reset_input_state)(qmVmState *L);
    // 1 with the record's fields (valid until the record is freed); 0 when the record is no longer a
    // live run (already freed), and nothing may be read of it
    int (*run_info)(void *record, qmRunInfo *out);
    // frees a live run record; a record that is no longer live is left alone
    void (*free_run)(qmVmState *L, void *record);
};
extern qmRunServices run_services;

// --- program-wide state ---

// Clears the switches, the main state and the registration points above.
void services_reset();
