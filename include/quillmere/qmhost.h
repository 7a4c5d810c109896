/* The host functions of QuillmerePlayer 9.1 as plug-ins reach them: the root record that InitPlugin
 * receives and its sixteen tables. Slot order is the interface; tables only ever grow at their end. */
#ifndef QUILLMERE_QMHOST_H
#define QUILLMERE_QMHOST_H

#include <stdarg.h>
#include <stdio.h>
#include <time.h>

#include "qmplugin.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Every table is an array of pointer-sized slots: slot n is the n-th member. Call the slots on the
 * main thread only (the mutex slots of the system table excepted). A slot whose service this release
 * does not offer yet is null and typed qmPluginFunc: test it before calling; a later release fills it
 * and gives it its signature here without moving any slot.
 *
 * Texts: file names handed to the slots are in the script's text encoding (UTF-8, or ISO 8859-1 in the
 * legacy mode); the host converts them for the system. Memory that a slot hands out to be freed by the
 * plug-in comes from the host allocator: free it with the system table's FreeMem unless the slot says
 * otherwise. */

/* Opaque host objects: plug-ins only hold and pass pointers to them. */
struct timeval;
struct z_stream_s;
struct qmStream;    /* an open stream of the host's file layer */
struct qmDirHandle; /* an open directory handle */
struct qmHook;      /* a plug-in hook */
struct qmCallHook;  /* a call hook on native commands */
struct qmos_mutex;  /* a recursive mutex */
struct qmCatalog;   /* a catalog */

/* ------------------------------------------------------------------------------------------------ */
/* Records the slots use                                                                             */

/* The broken-down time of the standard-library slots. size is always QM_PLUGIN_TM_SIZE: it names the
 * layout (the size of the record's 32-bit form); long and pointer fields are native size here. */
#define QM_PLUGIN_TM_SIZE 48
typedef struct qmPluginTm {
    int size;
    int sec;
    int min;
    int hour;
    int mday;
    int mon;  /* 0-11 */
    int year; /* years since 1900 */
    int wday;
    int yday;
    int isdst;
    long gmtoff; /* offset from UTC in seconds, east positive */
    char *zone;  /* the zone's abbreviation */
} qmPluginTm;

/* Protection flags of qmPluginStat (the dos library's FILEATTR_ values) and its directory bit. */
#define QM_STAT_READ_USR 0x1
#define QM_STAT_WRITE_USR 0x2
#define QM_STAT_EXECUTE_USR 0x8
#define QM_STAT_READ_GRP 0x200
#define QM_STAT_WRITE_GRP 0x400
#define QM_STAT_EXECUTE_GRP 0x800
#define QM_STAT_READ_OTH 0x1000
#define QM_STAT_WRITE_OTH 0x2000
#define QM_STAT_EXECUTE_OTH 0x4000
#define QM_STAT_DIRECTORY 0x20000

/* The file status of the standard-library slots FStat and Stat. */
typedef struct qmPluginStat {
    int reserved; /* not written */
    int flags;    /* QM_STAT_ bits */
    int64_t size;
    int atime; /* seconds since 1970 */
    int mtime;
    int ctime;
} qmPluginStat;

/* One entry of a directory as the file slots report it. */
typedef struct qmPluginDirEntry {
    int reserved;     /* not written */
    const char *name; /* the entry's name (the host's text, valid until the next call); null for
                         the directory itself */
    int directory;    /* 1 for a directory */
    int size;         /* low 32 bits of the size */
    int flags;        /* protection: FILEATTR_ bits */
} qmPluginDirEntry;

/* What the file slots ExamineFile and ExamineStream report. */
typedef struct qmPluginFileInfo {
    int directory;
    int64_t size; /* -1: unknown */
    int flags;    /* FILEATTR_ bits */
    qmPluginDate modified;
    qmPluginDate accessed;
    qmPluginDate changed;
    char *fullpath; /* host static buffers, or host allocations (QM_EXAMINE_ALLOC) */
    char *comment;
} qmPluginFileInfo;
#define QM_EXAMINE_NOADAPTERS 1 /* ExamineFile: do not ask file adapters */
#define QM_EXAMINE_ALLOC 2      /* fullpath and comment are new blocks: free them with FreeMem */

/* DescribeVirtualName: the caller gives the two buffers and their sizes, the host fills the rest. */
typedef struct qmPluginVirtualName {
    char *name; /* in: buffer for the embedded file's name */
    int namesize;
    char *path; /* in: buffer for the path of the file that holds the data */
    int pathsize;
    void *file;      /* out: the virtual file in memory, or null for a region of a file */
    unsigned offset; /* out */
    unsigned size;   /* out */
} qmPluginVirtualName;
/* MakeVirtualName: room a ":::memory" name of a block takes. */
#define QM_MEMORY_NAME_SIZE 20

/* A time value of the system table's time slots: a steady clock on the scale of seconds since 1970. */
typedef struct qmPluginTimeVal {
    unsigned int seconds;
    unsigned int microseconds; /* 0 to 999999 */
} qmPluginTimeVal;

/* How scripts name objects: a number (handle null) or a light userdata (the handle, id 0). */
typedef struct qmPluginId {
    int id;
    void *handle;
} qmPluginId;

/* Display hooks (graphics slots 8 to 11, system slot 16): a plug-in's attachment to a display. The
 * callback gets every blit (event 0, data qmDisplayHookBlit), fill (1, {x, y, width, height, colour}),
 * line (2, {x1, y1, x2, y2, colour}), pixel (3, {x, y, colour}), size change (4, {width, height}),
 * vertical-blank wait (5, tag 3), pointer change (6 {kind, image}, 7 {show}, 8 {x, y}; tag 9) of its
 * display. Tags of AddDisplayHook: 1, 2 out (int *) width and height of the drawing area, 3 vertical
 * blank waits wanted, 4 refresh bracketing wanted, 5 unscaled images wanted, 6, 7 out bgpic width and
 * height, 8 palette images accepted, 9 pointer events wanted. */
struct qmDisplayHook;
typedef void (*qmDisplayHookFunc)(struct qmDisplayHook *hook, int event, void *data, void *user);
typedef struct qmDisplayHookBlit {
    void *image;  /* kind 1 pixels, 2 video bitmap, 3 adapter bitmap, 4 palette pixels */
    int kind;
    int width, height;
    int row;      /* pixels per row (kind 1) or bytes per row (kind 4) */
    int pixfmt;   /* 14 for kind 4 */
    const uint8_t *videomask; /* 1 bit per pixel: areas of playing videos, or null */
    int videomaskbpr;
    int srcx, srcy, dstx, dsty, width2, height2;
    const uint32_t *palette;
} qmDisplayHookBlit;
/* Input into a hooked display (system slot 16), by type: 0 move to a, b; 1, 2, 3 left, right, middle
 * button at a, b, state c; 4 wheel at a, b, c nonzero down; 5 key a, b 1 down or 0 up, c qualifiers;
 * 6 character a; 7 files dropped at a, b, c a pointer to the names (NUL-separated, ended by an empty
 * name; copied); 8 raw key a, b 1 down or 0 up. */
typedef struct qmDisplayInput {
    int a, b;
    intptr_t c;
} qmDisplayInput;

/* Input posted through PostEvent and PostEventState (system slots 15 and 27), by code: 0 quit request
 * (no record); 1 call fn(state, arg) on the main thread; 3 mouse at a, b, button c (0 move, 1 left,
 * 2 right, 3 middle), d down; 4 key a (0..313), b down, c qualifiers; 5 close request; 6 resized to a x
 * b; 7 moved to a, b; 8 a shown (1) or hidden (0); 9 a active; 10 character a; 11 files dropped at a, b:
 * bytes holds length bytes of NUL-separated names; 12 raw key a, b down; 13 wheel c (0 or less: down);
 * 14 menu item: bytes its id text (up to length bytes when length is not 0), c bit 1 selected; 15 user
 * message: length bytes at bytes; 16 tray icon. display is the platform data the adapter gave the
 * display. Codes 34 and up are plug-in event types: data is then the event's payload, not a record.
 * Answers: 0 when taken (a payload then goes to its type's freedata, when it has one, exactly once; a
 * call's fn runs unless the player ends first), 1344 when no display has the platform data, 1000, or
 * 1528 when refused because the queue is full or the player shuts down: what data handed over (a
 * payload, a call's arg) is then still the caller's. Events of plug-in types and calls are refused
 * while the queue is nearly full, before the input of codes 0 and 3 to 16, which keeps the rest. User
 * messages (15) are refused once 32,768 wait, or once those waiting hold 64 MiB (a larger one still
 * goes in alone when none waits).
 * A call runs on the main thread when the script next collects its events, with no lock of the player
 * held: it may use the slots as main-thread code does, post again (any code, from any thread) and wait
 * for threads of its plug-in, those that are posting included. The script waits while it runs, and its
 * nonzero answer ends the collection as that error of the script's event command. A type's freedata
 * runs on the main thread with no lock of the player held as well. */
typedef struct qmPostedEvent {
    void *display;
    int a, b, c, d;
    int (*fn)(struct qmVmState *L, void *arg);
    void *arg;
    const char *bytes;
    size_t length;
} qmPostedEvent;

/* Callbacks of a plug-in event type (RegisterEventType, RegisterEventTypeEx). Mode 0: fill adds fields
 * to the message table on top of the stack. Mode 1: push pushes the handler's arguments and returns
 * their count (-1 skips the call, -n ends dispatch with error n); finish runs after the handler;
 * freedata frees a queued event's payload. */
typedef void (*qmPluginEventFill)(struct qmVmState *L, int type, void *data);
typedef int (*qmPluginEventPush)(struct qmVmState *L, int type, void *data);
typedef void (*qmPluginEventFinish)(struct qmVmState *L, int type, void *data);
typedef void (*qmPluginEventFree)(struct qmVmState *L, int type, void *data);
typedef struct qmPluginEventCallbacks {
    qmPluginEventFill fill;
    qmPluginEventPush push;
    qmPluginEventFinish finish;
    qmPluginEventFree freedata;
} qmPluginEventCallbacks;

/* Objects of a type registered through RegisterObjectType are nodes of a list whose head the plug-in
 * owns; every node begins with this header and the pointer to the next node:
 *     struct MyObject { qmPluginObjectHeader header; struct MyObject *next; ...own fields... };
 * Zero the header's data field when the node is made; free its user data (FreeObjectData) before the
 * node is freed. */
typedef struct qmPluginObjectHeader {
    int type; /* the type id RegisterObjectType handed out */
    qmPluginId id;
    void *data; /* the host's user-data list of the object */
} qmPluginObjectHeader;
/* GetAttribute on an object of the type: push results, return their count or an error code. */
typedef int (*qmPluginObjectAttrFunc)(struct qmVmState *L, int attribute, void *object);

/* GetPosition: where the script is, for messages. */
typedef struct qmPluginPosition {
    int line;             /* -1 when unknown */
    const char *function; /* always "----" */
    const char *file;     /* "---" when unknown */
} qmPluginPosition;

/* The string builder of the script table: pieces live on the script stack until StrBufFinish. */
#define QM_STRBUF_SIZE 1024
typedef struct qmPluginStrBuf {
    char *p;
    int pieces;
    struct qmVmState *L;
    char buffer[QM_STRBUF_SIZE];
} qmPluginStrBuf;

/* One entry of the plug-in list that GetPluginList hands out (one array, entries chained in order). */
typedef struct qmPluginListEntry {
    struct qmPluginListEntry *next; /* null for the last */
    qmPluginInfo *info;
} qmPluginListEntry;

/* Call hooks: the call callback runs in place of a covered native command and returns what the
 * command would (result count or error code); the error callback sees codes raised meanwhile. */
typedef int (*qmPluginCallHookFunc)(struct qmCallHook *hook, struct qmVmState *L, qmPluginCommandFunc fn,
                                    void *user);
typedef int (*qmPluginCallHookErrorFunc)(struct qmCallHook *hook, struct qmVmState *L, int code, void *user);

/* Hook kinds of AddHook and the signature the callback is called with. */
#define QM_HOOK_LOOP 0  /* int (*)(void *user) */
#define QM_HOOK_PUMP 1  /* int (*)(struct qmVmState *L, void *user): each event pump; nonzero stops it */
#define QM_HOOK_VALUE 2 /* void (*)(int value, void *user) */
#define QM_HOOK_LEGACY_TEXT 3 /* void (*)(int value, void *user): the switch to ISO 8859-1 text */
#define QM_HOOK_DROP 4        /* void (*)(void *pointer, int value, void *user) */

/* Tags of GetSystemInfo. "value" is the tag's value word. */
#define QM_SYSINFO_CLEAR 25           /* the value word is set to 0 */
#define QM_SYSINFO_TITLE 26           /* value: const char **, receives the applet's title */
#define QM_SYSINFO_VERSION 27         /* likewise its version text */
#define QM_SYSINFO_COPYRIGHT 28       /* its copyright */
#define QM_SYSINFO_AUTHOR 29          /* its author */
#define QM_SYSINFO_DESCRIPTION 30     /* its description */
#define QM_SYSINFO_CALLBACKNESTING 31 /* value nonzero raises the callback nesting, 0 lowers it */
#define QM_SYSINFO_NOLINEHOOK 33      /* value nonzero suspends the per-line hook, 0 resumes it */
#define QM_SYSINFO_FPSLIMIT 35        /* value: int *, the frames-per-second limit */
#define QM_SYSINFO_IDENTIFIER 37      /* value: const char **, the applet's identifier */
#define QM_SYSINFO_QUITPENDING 38     /* value nonzero sets the quit-pending flag, 0 clears it */
#define QM_SYSINFO_NOCHECKEVENTS 39   /* nonzero: CheckEvent and CheckEvents return at once */
#define QM_SYSINFO_CLEARERROR 40      /* clears the error context and the quit-pending flag */
#define QM_SYSINFO_NOERRORHANDLER 43  /* nonzero keeps the script's error handler from running */
#define QM_SYSINFO_EXITONERROR 44     /* value: int *, receives whether errors stop the script */
#define QM_SYSINFO_MAINSTATE 45       /* value: struct qmVmState **, the main engine state */
#define QM_SYSINFO_BACKINGSCALE 46    /* value: double *, the screen's backing scale factor */
#define QM_SYSINFO_NOMODAL 48         /* nonzero: waiting commands fail with 1638 */

/* Records of graphics and audio services (qmPluginBitmapLock: slot 16 of the graphics table; the others' slots
 * are not offered yet). */
typedef struct qmPluginBrushLock {
    void *rgb;       /* RGB base; null for a brush of pens */
    int rgbmodulo;   /* pixels per row */
    void *alpha;     /* alpha base */
    int alphamodulo; /* bytes per row */
    void *mask;      /* mask base */
    int maskmodulo;  /* bytes per row */
    int pixfmt;      /* 14 for a brush of pens */
    int bytesperpixel;
    int width;
    int height;
    void *pens;    /* pen base */
    int penmodulo; /* bytes per row */
    const uint32_t *palette;
    uint32_t transparentcolor;
    int transparentpen;
} qmPluginBrushLock;
/* What BrushFromPixels (slot 12 of the graphics table) makes a brush from. */
typedef struct qmPluginPixelDesc {
    const void *pixels;        /* 0xAARRGGBB words, or 8-bit pens with flag 8; null: an empty picture */
    int modulo;                /* pixels per row for words, bytes per row for pens */
    uint32_t transparentcolor; /* a colour (pens: a pen), valid with flag 2 */
    uint32_t flags;            /* 1 alpha channel from the alpha bytes, 2 transparentcolor is valid,
                                  4 the callbacks below stay the brush's picture source (a vector brush),
                                  8 the pixels are 8-bit pens */
    void *userdata;            /* flag 4: handed to the callbacks */
    void *(*getimage)(void *userdata, qmPluginImageInfo *info);
    void (*freeimage)(void *userdata); /* flag 4: called when the brush lets go of the source */
    int (*transformimage)(void *userdata, const qmImageTransform *transform, int width, int height);
    int sourcewidth;         /* flag 4: the picture's natural size */
    int sourceheight;
    int depth;               /* flag 8: 1 to 8 */
    const uint32_t *palette; /* flag 8: 256 ARGB entries */
} qmPluginPixelDesc;
typedef struct qmPluginBitmapLock {
    void *base;
    int modulo; /* pixels per row */
    int pixfmt;
    int bytesperpixel;
    int width;
    int height;
} qmPluginBitmapLock;
typedef struct qmPluginSampleInfo {
    void *data;
    int length; /* bytes */
    int frames;
    int channels; /* 1 or 2 */
    int bits;     /* 8 or 16 */
    int frequency;
    int flags; /* bit 1 signed data, bit 0 the sample loops */
} qmPluginSampleInfo;

/* ------------------------------------------------------------------------------------------------ */
/* Table 0: the system's standard library. Names are converted as said above.                     */

typedef struct qmCRTAPI {
    void *(*Malloc)(size_t size);                                              /* 0 malloc */
    void *(*Calloc)(size_t count, size_t size);                                /* 1 calloc */
    void *(*Realloc)(void *block, size_t size);                                /* 2 realloc */
    void (*Free)(void *block);                                                 /* 3 free */
    char *(*StrDup)(const char *text);                                         /* 4 strdup */
    FILE *(*FOpen)(const char *name, const char *mode);                        /* 5 fopen, name converted */
    int (*FClose)(FILE *file);                                                 /* 6 fclose */
    int (*FSeek)(FILE *file, long offset, int whence);                         /* 7 fseek */
    long (*FTell)(FILE *file);                                                 /* 8 ftell */
    size_t (*FRead)(void *buffer, size_t size, size_t count, FILE *file);      /* 9 fread */
    size_t (*FWrite)(const void *data, size_t size, size_t count, FILE *file); /* 10 fwrite */
    int (*FGetC)(FILE *file);                                                  /* 11 fgetc */
    int (*FPutC)(int c, FILE *file);                                           /* 12 fputc */
    int (*FError)(FILE *file);                                                 /* 13 ferror */
    int (*FEof)(FILE *file);                                                   /* 14 feof */
    int (*VFPrintf)(FILE *file, const char *format, va_list args);             /* 15 vfprintf */
    int (*VSNPrintf)(char *buffer, size_t size, const char *format, va_list args); /* 16 vsnprintf */
    int (*VPrintf)(const char *format, va_list args);                              /* 17 vprintf */
    void (*QSort)(void *base, size_t count, size_t size, int (*compare)(const void *, const void *)); /* 18 */
    int (*VSScanf)(const char *text, const char *format, va_list args); /* 19 vsscanf */
    double (*StrToD)(const char *text, char **end);                     /* 20 strtod (C locale) */
    long (*StrToL)(const char *text, char **end, int base);             /* 21 strtol */
    unsigned long (*StrToUL)(const char *text, char **end, int base);   /* 22 strtoul */
    int (*StriCmp)(const char *a, const char *b);                       /* 23 compare ignoring case */
    int (*StrniCmp)(const char *a, const char *b, size_t n);            /* 24 the same, at most n bytes */
    int (*ToLower)(int c);       /* 25 lower case of a character of the current text mode */
    int (*ToUpper)(int c);       /* 26 upper case of one character */
    char *(*StrLwr)(char *text); /* 27 lower-case a string in place; returns it */
    char *(*StrUpr)(char *text); /* 28 upper-case a string in place */
    int (*GetTimeOfDay)(struct timeval *tv, void *tz); /* 29 gettimeofday */
    time_t (*Time)(time_t *out);                       /* 30 time */
    long (*LRint)(double x);                           /* 31 lrint */
    qmPluginTm *(*LocalTime)(const time_t *t); /* 32 local time into a static record; null on failure */
    qmPluginTm *(*GmTime)(const time_t *t);    /* 33 UTC into its own static record; null on failure */
    char *(*AscTime)(const qmPluginTm *tm);    /* 34 asctime; null for a null record */
    char *(*CTime)(const time_t *t);           /* 35 ctime */
    time_t (*MkTime)(qmPluginTm *tm);          /* 36 mktime, normalised fields written back; -1 for null */
    size_t (*StrFTime)(char *buffer, size_t size, const char *format,
                       const qmPluginTm *tm);                   /* 37; 0 for null */
    clock_t (*Clock)(void);                                     /* 38 clock */
    void (*DiffTime)(time_t end, time_t start, double *result); /* 39 difftime through a pointer */
    void (*ClearErr)(FILE *file);                               /* 40 clearerr */
    int (*FileNo)(FILE *file);                                  /* 41 fileno */
    int (*FFlush)(FILE *file);                                  /* 42 fflush */
    int (*FStat)(int fd, qmPluginStat *st);          /* 43 fstat; the call's result, -1 for a null record */
    int (*Stat)(const char *path, qmPluginStat *st); /* 44 stat, name converted; likewise */
    int (*VFScanf)(FILE *file, const char *format, va_list args); /* 45 vfscanf */
    int (*UnGetC)(int c, FILE *file);                             /* 46 ungetc */
    int (*Rename)(const char *from, const char *to);              /* 47 rename, names converted */
    int (*Remove)(const char *name);                              /* 48 remove, name converted */
    int (*GetErrno)(void);                                        /* 49 read errno */
    void (*SetErrno)(int value);                                  /* 50 set errno */
    char *(*StrError)(int code);                                  /* 51 strerror */
    FILE *(*StdIn)(void);                                         /* 52 the standard input stream */
    FILE *(*StdOut)(void);                                        /* 53 the standard output stream */
    FILE *(*StdErr)(void);                                        /* 54 the standard error stream */
    int *(*ErrnoAddress)(void);                                   /* 55 address of errno */
    int (*FPutS)(const char *text, FILE *file);                   /* 56 fputs */
    char *(*FGetS)(char *buffer, int size, FILE *file);           /* 57 fgets */
    void (*FormatDouble)(double value, char *buffer);             /* 58 "%.17g" into 64 bytes */
} qmCRTAPI;

/* ------------------------------------------------------------------------------------------------ */
/* Table 1: host services.                                                                          */

typedef struct qmSysAPI {
    int (*GetSystemInfo)(qmTagItem *tags);    /* 0 QM_SYSINFO_ tags; returns how many it handled */
    int (*RegisterError)(const char *text);   /* 1 a new code (1671 up) for the text; 1000: no memory */
    void (*SetErrorString)(const char *text); /* 2 the "%s" argument of the next message */
    void (*SetErrorNumber)(int number);       /* 3 the "%d" argument of the next message */
    void (*GetErrorText)(int code, char *buffer, int size); /* 4 the message of a code, argument filled */
    void (*TimeNow)(qmPluginTimeVal *tv);                   /* 5 the steady clock now */
    void (*TimeSub)(qmPluginTimeVal *a, const qmPluginTimeVal *b);          /* 6 a -= b */
    void (*TimeAdd)(qmPluginTimeVal *a, const qmPluginTimeVal *b);          /* 7 a += b */
    int (*TimeCompare)(const qmPluginTimeVal *a, const qmPluginTimeVal *b); /* 8 -1, 0 or 1 */
    void (*Delay)(int ms);                                                  /* 9 sleep the calling thread */
    void (*DateText)(char *buffer, int size); /* 10 now as "01-Jan-2000 12:00:00" */
    void *(*Alloc)(int size, int flags);      /* 11 host memory; flags bit 0 zero-fills */
    void (*FreeMem)(void *block);             /* 12 frees host memory; null allowed */
    struct qmHook *(*AddHook)(int kind, qmPluginFunc callback,
                              void *user); /* 13 QM_HOOK_ kind; null on failure */
    int (*RegisterEventType)(const char *name, qmPluginEventFill fill);
    /* 14 above: a mode-0 event type; its id (34 up), or 0 for a handler name in use or no memory */
    int (*PostEvent)(int code, void *data); /* 15 qmPostedEvent input into the main state, any thread */
    int (*PostDisplayInput)(struct qmDisplayHook *hook, int type, const qmDisplayInput *event);
    /* 16 above: from any thread (another thread's input is recorded on the main thread); 0, 1344 for an
     * unknown hook, 1000, or 1528 when the queue is full */
    int (*RegisterObjectType)(void *reserved, const char *name, void *listhead, qmPluginObjectAttrFunc attr);
    /* 17 above: a named object type over the list whose head pointer is at listhead; its id, or 0 */
    void (*FreeObjectData)(struct qmVmState *L, void *object); /* 18 frees an object's user data */
    int (*AddFileType)(qmPluginInfo *info, int type, const char *name, const char *mimetype,
                       const char *extensions, int formatid, int flags); /* 19 1, or 0 when out of memory */
    int (*RunEventLoop)(struct qmVmState *L, int flags);
    /* 20 above: one pass: flag 2 shows pending video frames, then the pump; flag 1 dispatches the
     * script's events as CheckEvents; the first nonzero result (1003 for a quit request) */
    struct qmCallHook *(*NewCallHook)(void *reserved1, void *reserved2, qmPluginCallHookFunc call,
                                      qmPluginCallHookErrorFunc error, void *user); /* 21 null on failure */
    void (*FreeCallHook)(struct qmCallHook *hook);                                  /* 22 */
    int (*CallHookAddFunction)(struct qmCallHook *hook, qmPluginCommandFunc fn); /* 23 1, 0 out of memory */
    void (*SetCallHookError)(struct qmCallHook *hook, qmPluginCallHookErrorFunc error); /* 24 */
    qmPluginCallHookErrorFunc (*GetCallHookError)(struct qmCallHook *hook);             /* 25 */
    void (*SetCallHookDisabled)(struct qmCallHook *hook, int disabled);                 /* 26 */
    int (*PostEventState)(struct qmVmState *L, int code, void *data); /* 27 as 15 with a given state */
    int (*PumpEvents)(struct qmVmState *L, int flags, int *code);
    /* 28 above: 1 when the script must stop (code: why, 0 quit); flag 0x10 also dispatches events */
    int (*WaitEvent)(struct qmVmState *L, int flags); /* 29 blocks until a platform event; 0 or error */
    struct qmos_mutex *(*NewMutex)(void); /* 30 a recursive mutex; null when out of memory */
    void (*FreeMutex)(struct qmos_mutex *m);                          /* 31 null allowed */
    void (*LockMutex)(struct qmos_mutex *m);                          /* 32 */
    void (*UnlockMutex)(struct qmos_mutex *m);                        /* 33 */
    struct qmHook *(*DisableHook)(struct qmHook *hook, int disabled); /* 34 the hook, or null if unknown */
    void (*RemoveHook)(struct qmHook *hook);                          /* 35 */
    int (*RegisterEventTypeEx)(const char *name, int mode, const qmPluginEventCallbacks *callbacks,
                               int flags); /* 36 mode 0 or 1 type; flags bit 0: foreign code; as 14 */
    void (*VPrint)(const char *format, va_list args); /* 37 print to the console */
    int (*RunTimerHandler)(struct qmVmState *L, void *timer);
    /* 38 above: the timer adapter reports a firing of a timer its RegisterTimer made; handler's error */
    int (*SetTimerAdapter)(qmPluginInfo *info, uint32_t flags); /* 39 0, 1055, 1518 */
    void (*CurrentDate)(qmPluginDate *date); /* 40 the local date and time now */
    char *(*ConvertEncoding)(const char *text, int from, int to, const qmTagItem *tags);
    /* 41 above: ISO 8859-1 (0) <-> UTF-8 (1); tag 1 the source length; null on failure */
    void (*FreeConverted)(char *text);                                 /* 42 frees ConvertEncoding's result */
    int (*LoaderListAdd)(qmPluginInfo *info, uint32_t capability);     /* 43 0, 1055 or 1000 */
    void (*LoaderListRemove)(qmPluginInfo *info, uint32_t capability); /* 44 */
    int (*SetLoaderFlags)(qmPluginInfo *info, uint32_t capability, uint32_t flags); /* 45 */
    int (*DeliverEvent)(struct qmVmState *L, int type, void *data);
    /* 46 above: runs the type's handler at once, then frees data as a payload; handler's error or 0 */
    void (*GetPosition)(struct qmVmState *L, qmPluginPosition *out); /* 47 line and file for messages */
    int (*FindEventType)(const char *name, const qmTagItem *tags);
    /* 48 above: the handler reference of the named type, -1 none; tag 1 (int *) its user-data reference */
    int (*UTF8Mode)(qmTagItem *tags); /* 49 1 in UTF-8 mode; tag 1 (int *) the default encoding */
    int (*CallErrorHandler)(struct qmVmState *L, int code); /* 50 the error handler's result, or the code */
    int (*LocaleCompare)(const char *a, const char *b, int flags); /* 51 flags bit 0: case-sensitive */
    int (*RandomBytes)(void *buffer, int n);                       /* 52 1 when all n bytes were read */
    qmPluginFunc GetSystemDir;                           /* 53 int (kind, buffer, size): a special folder */
    int (*ObjectExists)(int type, const qmPluginId *id); /* 54 1 when such an object exists */
    int (*DisableEventType)(int type); /* 55 removes a plug-in event type: 1, or 0 when unknown */
    qmPluginFunc SetIPCAdapter;    /* 56 int (info, uint32_t flags): become the IPC adapter: 0, 1055, 1518 */
} qmSysAPI;

/* ------------------------------------------------------------------------------------------------ */
/* Table 2: files.                                                                                  */

/* Open flags of Open and OpenTags. */
#define QM_OPEN_WRITE 0x1      /* created or truncated */
#define QM_OPEN_READWRITE 0x2  /* else: read */
#define QM_OPEN_NOADAPTERS 0x8 /* file adapters are not asked */
#define QM_OPEN_EMULATESEEK 0x10
#define QM_OPEN_UTF8NAME 0x20 /* the name is UTF-8 whatever the text mode */
/* Open flags of OpenDir. */
#define QM_OPENDIR_WRITE 0x1
#define QM_OPENDIR_NOADAPTERS 0x4
/* Tags of OpenTags. */
#define QM_OPENTAG_ADAPTER 1 /* value: const char *, the loader chain of file adapters */
/* WriteFile flags. */
#define QM_WRITEFILE_DIRECT 0x1 /* write the system file itself, no adapters */

typedef struct qmDOSAPI {
    struct qmStream *(*Open)(const char *name, int flags);      /* 0 QM_OPEN_ flags; null on failure */
    int (*Close)(struct qmStream *stream);                      /* 1 */
    int (*Seek)(struct qmStream *stream, int offset, int mode); /* 2 previous position (-1 past 2 GB) */
    int64_t (*Read)(struct qmStream *stream, void *buffer, int64_t n);      /* 3 bytes read; -1 failed */
    int64_t (*Write)(struct qmStream *stream, const void *data, int64_t n); /* 4 bytes written */
    int (*ReadByte)(struct qmStream *stream);                               /* 5 0-255, -1 at the end */
    int (*WriteByte)(struct qmStream *stream, int c);                       /* 6 */
    int (*AtEnd)(struct qmStream *stream);                                  /* 7 */
    int (*DeleteFile)(const char *name);                                    /* 8 1 on success */
    struct qmDirHandle *(*OpenDir)(const char *name, int flags); /* 9 QM_OPENDIR_ flags; null on failure */
    void (*CloseDir)(struct qmDirHandle *dir);                   /* 10 */
    int (*GetDirPath)(struct qmDirHandle *dir, char *buffer, int size);  /* 11 the full path */
    int (*ExamineDir)(struct qmDirHandle *dir, qmPluginDirEntry *entry); /* 12 the object itself; 1 */
    int (*BeginScan)(struct qmDirHandle *dir, const char **token);       /* 13 0, or 1250 for no directory */
    void (*EndScan)(const char *token);                                  /* 14 */
    qmPluginDirEntry *(*NextEntry)(struct qmDirHandle *dir, const char *token, qmPluginDirEntry *entry);
    /* 15 above: fills and returns the entry; null at the end */
    int (*MakeDir)(const char *name);                /* 16 0, or 1084 */
    int (*Rename)(const char *from, const char *to); /* 17 1 on success */
    int (*GetCurrentDir)(char *buffer, int size);    /* 18 1, or 0 with an empty text */
    int (*TempFileName)(char *buffer);               /* 19 a new temporary file, named in 1024 bytes; 1 */
    int (*PathAddPart)(char *path, const char *name, int size); /* 20 */
    char *(*PathPart)(char *path);             /* 21 where the directory part of the path ends */
    const char *(*FilePart)(const char *path); /* 22 */
    int (*SplitVirtualName)(const char *name, int *offset, int *size, char *path, int pathsize);
    /* 23 above: a name of embedded data, 1 when it parsed; other names give -1, -1, the name and 1 */
    int (*ExamineFile)(const char *name, int flags, qmPluginFileInfo *info); /* 24 QM_EXAMINE_; 1 or 0 */
    int64_t (*Seek64)(struct qmStream *stream, int64_t offset, int mode);    /* 25 previous position or -1 */
    int (*AdapterFlags)(const struct qmStream *stream);                      /* 26 */
    int (*ExamineStream)(struct qmStream *stream, int flags, qmPluginFileInfo *info); /* 27 as 24 */
    int (*WriteFile)(const char *name, const void *data, int size, int flags);
    /* 28 above: 0, 1052 (cannot create), 1005 (short write) or 1000 */
    int (*DescribeVirtualName)(const char *name, qmPluginVirtualName *out); /* 29 1, or 0 for other names */
    int (*Flush)(struct qmStream *stream);                                  /* 30 */
    int (*TempFileName2)(char *buffer);                                     /* 31 as 19 */
    struct qmStream *(*OpenTags)(const char *name, int flags, const qmTagItem *tags); /* 32 as 0, with tags */
    int (*DeleteAtExit)(const char *name); /* 33 the file is deleted at shutdown; 1, or 0 */
    int (*MakeVirtualName)(char *buffer, int size, const void *block, unsigned length, int reference,
                           const char *name);
    /* 34 above: a ":::memory" name of the block (QM_MEMORY_NAME_SIZE bytes; the block must stay while
       the program runs), or with block null the name of the virtual file of that registry reference */
    int (*TempFileNameSize)(char *buffer, int size); /* 35 as 19, in size bytes */
    /* 36 a virtual file of the bytes (a copy when writable) in the main state: the record, its name
       written to out (1024 bytes); null when out of memory or the name does not fit */
    void *(*DefineVirtualFile)(const char *name, int writable, const void *data, int64_t length, char *out);
    /* 37 of a live record: its size and the address of its data; 1, or 0 for anything else */
    int (*VirtualFileInfo)(void *file, int64_t *size, const void **data);
    /* 38 frees a record of 36: its name stops working at once, the data goes when no stream reads it */
    void (*FreeVirtualFile)(void *file);
} qmDOSAPI;

/* ------------------------------------------------------------------------------------------------ */
/* Table 3: images and displays.                                                                     */

/* Tags of LockBitMap. */
#define QM_LOCKBITMAP_READONLY 1

/* Tags of SaveImage. */
#define QM_SAVEIMAGE_QUALITY 1
#define QM_SAVEIMAGE_BACKGROUND 2
#define QM_SAVEIMAGE_ALPHA 3       /* value: const uint8_t * */
#define QM_SAVEIMAGE_TRANSPARENT 4

/* Tags of LoadImage. */
#define QM_LOADIMAGE_ARGB 1  /* nonzero keeps 0xAARRGGBB; else 0xAABBGGRR, alpha 255 without alpha */
#define QM_LOADIMAGE_SCALE 2 /* value: const double *, a scale factor (0 or less fails) */
#define QM_LOADIMAGE_SMOOTH 3
#define QM_LOADIMAGE_ADAPTER 4 /* value: const char *, the file adapter */
#define QM_LOADIMAGE_LOADER 5  /* value: const char *, the loader chain (default "inbuilt") */

/* Tags of BitMapToARGB. */
#define QM_BITMAPARGB_X 1
#define QM_BITMAPARGB_Y 2
#define QM_BITMAPARGB_WIDTH 3
#define QM_BITMAPARGB_HEIGHT 4
#define QM_BITMAPARGB_PENS 5    /* nonzero: the bitmap holds 8-bit pens */
#define QM_BITMAPARGB_PALETTE 6 /* value: const uint32_t *, 256 colours 0xAARRGGBB (top byte unused) */
#define QM_BITMAPARGB_PEN 7     /* the transparent pen; -1 for none */

struct qmImageSource; /* a reference-counted source of pixels */

/* A vertex of FillPolygon (slot 31) and its tags. */
typedef struct qmPluginPoint {
    double x, y;
} qmPluginPoint;
#define QM_FILLPOLYGON_PIXFMT 1
#define QM_FILLPOLYGON_ANTIALIAS 2
#define QM_FILLPOLYGON_BUFFER 3 /* value: void *, the pixels */
#define QM_FILLPOLYGON_BYTESPERROW 4

typedef struct qmGfxAPI {
    int (*ProbeImage)(const char *name, int *width, int *height, int *alpha, const qmTagItem *tags);
    /* 0 above: probes a file with the built-in readers, then the native decoder; tag
     * QM_LOADIMAGE_ADAPTER names the file adapter. 1 when recognised (width, height, alpha flag out;
     * out pointers may be null), else 0. */
    struct qmImageSource *(*LoadImage)(const char *name, const qmTagItem *tags, int *width, int *height,
                                       int *alpha);
    /* 1 above: the picture through the loader chain, rows compact; null on failure */
    void *(*ImageSourcePixels)(struct qmImageSource *source); /* 2 the pixels of a source */
    void (*ImageSourceRelease)(struct qmImageSource *source); /* 3 drops a reference */
    qmPluginFunc LockBrush;
    /* 4 above: void *(qmPluginId brush, qmPluginBrushLock *lock, const qmTagItem *tags): locks a brush's
     * planes; tag 1 nonzero reads only, 2 accepts brushes of 8-bit pens, 3 reports the transparent pen.
     * The lock handle, or null (no such brush, no images, pens without tag 2) */
    qmPluginFunc UnLockBrush;        /* 5 void (void *handle) */
    qmPluginFunc GetBrushPixels;
    /* 6 above: uint32_t *(qmPluginId brush, const qmTagItem *tags): a new 0xAARRGGBB copy; tags 1, 2
     * (int *) receive width and height, 3 (int *) whether it has neither mask nor alpha; null on failure */
    qmPluginFunc FreeBrushPixels;    /* 7 void (uint32_t *pixels): frees what slot 6 gave */
    struct qmDisplayHook *(*AddDisplayHook)(qmPluginId display, qmDisplayHookFunc callback, void *user,
                                            const qmTagItem *tags);
    /* 8 above: null when the display is not found, its bgpic is transparent, it has a hardware double
     * buffer, a video is attached or recorded */
    void (*RemoveDisplayHook)(struct qmDisplayHook *hook);        /* 9 */
    int (*RefreshDisplayHook)(struct qmDisplayHook *hook);        /* 10 redraws for this hook only */
    int (*SizeDisplayHook)(struct qmDisplayHook *hook, int width, int height, const qmTagItem *tags);
    /* 11 above: the display's new size; tags 1, 2 the window size in scaled units */
    int (*BrushFromPixels)(qmPluginId *brush, int width, int height, const qmPluginPixelDesc *desc);
    /* 12 above: makes or replaces a brush: a number id frees the old brush first, an id of 0 with a
     * nonzero handle makes a brush named by its handle, written back. 0, 1000, 1055, 1149, 1152, 1522,
     * 1564, 1565 or 1648 */
    int (*SetDisplayAdapter)(qmPluginInfo *info, uint32_t flags, const qmTagItem *tags);
    /* 13 above: become the display adapter while start-up initialises required plug-ins (else 1518;
     * 1055 without PLUGINCAPS_DISPLAYADAPTER); tags 1 pixel format, 2 operations word, 3 word 16 */
    qmPluginFunc GetAppIcons;  /* 14 qmIconImage *(void): a copy of the application's icon images, or null */
    qmPluginFunc FreeAppIcons; /* 15 void (qmIconImage *list): frees what 14 or 32 returned */
    void *(*LockBitMap)(void *bitmap, qmPluginBitmapLock *lock, const qmTagItem *tags);
    /* 16 above: locks a bitmap that the host handed out (its inner record: an offscreen bitmap, an
     * alpha, mask or pen plane, or the display adapter's bitmap) and fills the lock; tag
     * QM_LOCKBITMAP_READONLY nonzero asks for reading only. The lock token, null on failure. */
    void (*UnLockBitMap)(void *token); /* 17 releases a lock of slot 16 */
    int (*GetDisplayAttrs)(void *key, const qmTagItem *tags);
    /* 18 above: key is the display's platform data, or with tag 10 nonzero a hook; tags answered through
     * their int pointers: 1, 2 size, 3, 4 bgpic size, 5 adapter display flags, 6, 7 scaled size, 8 smooth,
     * 9 ondropfile handler set, 11 scale factor (double *). Tags answered, or -1 */
    int (*RefreshDisplay)(void *platformdata); /* 19 redraws the display; 1344 when none has the data */
    void *(*MapDisplay)(qmPluginId *display, void *platformdata);
    /* 20 above: with platformdata null, the platform data of the display named by *display (null for a
     * missing display or one without a window yet); else the display that has it is written to *display
     * and platformdata returned (null when none has it; *display is left alone) */
    void (*BltPixels)(const void *src, int srcx, int srcy, void *dst, int dstx, int dsty, int width, int height,
                      int srcmodulo, int dstmodulo, int bytesperpixel);
    /* 21 above: copies a rectangle between raw pixel buffers (rows of modulo pixels) of 2 or 4 bytes per
     * pixel; other sizes copy nothing. Nothing is clipped. */
    void (*FillPixels)(void *pixels, int x, int y, int width, int height, uint32_t colour, int level, int modulo,
                       int pixfmt);
    /* 22 above: fills a rectangle with a 0x00RRGGBB colour at a level (255 opaque; below it the colour
     * is blended over the pixels); 24-bit and pen formats are left alone */
    uint32_t (*FillPixelsResult)(void *pixels, int x, int y, int width, int height, uint32_t colour, int level,
                                 int modulo, int pixfmt);
    /* 23 above: the same, returning the colour as a pixel value of the format */
    void (*LinePixels)(void *pixels, int x1, int y1, int x2, int y2, uint32_t colour, int level, int pixfmt,
                       int bytesperrow);
    /* 24 above: a one-pixel line, both end points drawn, into 2- or 4-byte pixels; the caller keeps it
     * inside the buffer */
    uint32_t *(*BitMapToARGB)(const void *bitmap, const void *mask, const void *alpha, const qmTagItem *tags);
    /* 25 above: a new 0xAARRGGBB copy (rows compact; free with FreeMem) of a rectangle of a bitmap handle
     * with its optional 1-bit mask and alpha channel (handles of the same size): alpha 255 where the mask
     * bit is set and 0 elsewhere, then the alpha channel's bytes; 255 without both. Tags
     * QM_BITMAPARGB_X, _Y (default 0), _WIDTH, _HEIGHT (default the rest of the bitmap); with
     * QM_BITMAPARGB_PENS nonzero the handle holds 8-bit pens, QM_BITMAPARGB_PALETTE their 256 colours
     * (required), QM_BITMAPARGB_PEN a transparent pen (alpha 0); mask and alpha are then not used.
     * Null for a missing handle or palette, a handle of the wrong kind, a rectangle that is empty or
     * leaves the bitmap, or no memory */
    int (*BitMapSize)(const void *bitmap, int which); /* 26 a bitmap handle's width (0) or height (1) */
    uint32_t (*ColorToPixel)(uint32_t colour, int pixfmt); /* 27 0x00RRGGBB to a pixel value of a format */
    uint32_t (*PixelToColor)(uint32_t pixel, int pixfmt);  /* 28 a pixel value back to 0x00RRGGBB */
    qmPluginFunc FreeBrush;          /* 29 int (qmPluginId brush): 0 or FreeBrush's error */
    void *(*MapHardwareBrush)(qmPluginId *brush, void *videobitmap);
    /* 30 above: with videobitmap null, the adapter bitmap of the hardware brush named by *brush (null for
     * a missing or memory brush); else the hardware brush whose bitmap it is is written to *brush and
     * videobitmap returned (null when none) */
    int (*FillPolygon)(const qmPluginPoint *points, int count, int width, int height, uint32_t colour,
                       uint32_t flags, const qmTagItem *tags);
    /* 31 above: fills the polygon of count points (2 or more, closed from the last to the first; pixels,
     * fractions kept) into the raw buffer of width x height pixels that tags QM_FILLPOLYGON_BUFFER and
     * QM_FILLPOLYGON_BYTESPERROW give, in the QM_FILLPOLYGON_PIXFMT format (default 10; 2 or 4 bytes per
     * pixel), anti-aliased with QM_FILLPOLYGON_ANTIALIAS nonzero. colour is 0x00RRGGBB with a
     * transparency level in the top byte (0 opaque). flags: reserved, pass 0. 0; 1055 for a missing
     * buffer, a bad size or format, or a vertex that is not finite or lies beyond 32,767 pixels; 1000 */
    qmPluginFunc GetIconImages; /* 32 qmIconImage *(const qmPluginId *icon, const qmTagItem *tags): tag 1
                                 * nonzero includes palette images; null on failure; free with 15 */
    qmPluginFunc GetIconImage;  /* 33 qmIconImage *(const qmPluginId *icon, const double *scale, int flags):
                                 * one image at the scale (null: the screen's); flags 1 selected, 2 nearest
                                 * entry at its own size, 4 exact size only, 8 smooth; null for a scale that
                                 * is not finite and above 0 or a result beyond the image size limit */
    qmPluginFunc FreeIconImage; /* 34 void (qmIconImage *image): frees what 33 returned */
    void *(*ScalePixels)(const void *pixels, int x, int y, int width, int height, void *target, int targetx,
                         int targety, int newwidth, int newheight, int modulo, int targetmodulo, int pixfmt,
                         int smooth);
    /* 35 above: scales a rectangle of raw pixels into target (or, with target null, into a new buffer of
     * newwidth x newheight pixels to be freed with FreeMem); the target, or null when memory ran out or a
     * size is refused. Pens (format 14) are never smoothed. */
    int (*SaveImage)(const char *name, const uint32_t *pixels, int width, int height, int format,
                     const qmTagItem *tags);
    /* 36 above: saves width x height 0xAARRGGBB pixels (rows compact) as an image file of a format id
     * (0 BMP, 1 PNG, 2 JPEG, 3 GIF, 4 ILBM, others a saver plug-in's). Tags: QM_SAVEIMAGE_QUALITY
     * (default 90); QM_SAVEIMAGE_BACKGROUND, a 0xRRGGBB colour the pixels are laid over by their
     * alpha, which then is not saved; QM_SAVEIMAGE_ALPHA, a buffer of width x height alpha bytes that
     * replaces the pixels' alpha and is saved where the format keeps alpha; QM_SAVEIMAGE_TRANSPARENT, a
     * 0xRRGGBB colour written in place of fully transparent pixels. 0 or an error code. */
    int (*QuantizePixels)(const uint32_t *pixels, int width, int height, int colours, int dither, uint8_t *pens,
                          uint32_t *palette, int *transparentpen);
    /* 37 above: reduces width x height 0xAARRGGBB pixels (rows compact) to at most colours (1 to 256)
     * pens, written to pens (width bytes per row), with their colours in palette (256 entries, 0x00RRGGBB).
     * dither nonzero diffuses the error (Floyd-Steinberg). A pixel whose alpha is at or below the
     * transparent threshold (128 unless the script set another) takes the transparent pen, which goes to
     * *transparentpen (-1 for none; the pointer may be null). 0; 1055 for a bad size, count or buffer; 1000 */
    qmPluginFunc ResolvePosition;
    /* 38 above: int (*)(int value, int size, int range, int vertical): a special x (vertical 0) or y
     * position (CENTER, LEFT, ... with offsets up to 4999) for an object of that size inside a range
     * of that size starting at 0, range 0 being the current output picture (or its active clip
     * region); other values come back unchanged */
} qmGfxAPI;

/* Tables 4 to 7: audio, requesters, font files and FreeType.                                        */

typedef struct qmAudioAPI {
    void *(*OpenSample)(const qmPluginId *id, int own, qmPluginSampleInfo *info); /* 0 see below */
    void (*CloseSample)(void *handle);                                             /* 1 see below */
    qmPluginFunc SetAudioAdapter; /* 2 become the audio adapter: qmSetAudioAdapterFunc */
} qmAudioAPI;

/* Slot 0: opens a sample (by id) as PCM and fills info. With own nonzero info's data is the sample's own
 * buffer (read it, change it in place); with own 0 it is a copy that slot 1 puts in place of the
 * sample's data (same length). Null when the sample does not exist or is playing. Slot 1 ends the
 * access and frees the handle. */

/* Slot 2: makes the plug-in the audio adapter. Tags {tag, value} end with tag 0: 1 buffer size
 * (default 2048), 2 channel count (default 8; 0 undoes the installation). Flags: bit 0 the adapter
 * cannot be replaced, bit 1 only update the buffer size when already installed. Only while the host
 * initialises plug-ins at start-up. Returns 0, 1055 without PLUGINCAPS_AUDIOADAPTER, or 1518. */
typedef int (*qmSetAudioAdapterFunc)(qmPluginInfo *info, uint32_t flags, const int *tags);

/* Audio adapter entry points. fill(handle, unused, buffer, frames wanted, channel record) returns the
 * frames it wrote; fewer than wanted means the sound ended. SetChannelAttributes tags: 1 volume 0..64,
 * 2 panning 0..255, 3 pitch in Hz, ended by 0. Format indices: 0 unsigned 8-bit mono, 1 unsigned 8-bit
 * stereo, 2 signed 8-bit mono, 3 signed 8-bit stereo, 4 signed 16-bit mono, 5 signed 16-bit stereo;
 * 16-bit data is native-endian. */
typedef int (*qmAudioFillFunc)(void *handle, void *unused, void *buffer, int frames, void *channel);
typedef void *(*qmOpenAudioFunc)(void *reserved1, void *reserved2);
typedef void (*qmCloseAudioFunc)(void *user);
typedef void *(*qmAllocAudioChannelFunc)(void *user, int format, int frequency, int volume, qmAudioFillFunc fill,
                                          void *reserved1, void *channel, void *reserved2);
typedef void (*qmFreeAudioChannelFunc)(void *user, void *handle);
typedef void (*qmSetChannelAttributesFunc)(void *user, void *handle, const int *tags);

/* Sound decoders (PLUGINCAPS_SOUND). OpenStream(name, open record) returns a handle or null;
 * StreamSamples(handle, read record); SeekStream(handle, frame); CloseStream(handle);
 * GetFormatName(handle) returns a text. */
#define QM_STREAMFLAG_BIGENDIAN 1
#define QM_STREAMFLAG_SIGNED 2
#define QM_STREAMFLAG_SEEKABLE 4
#define QM_STREAMFLAG_UNKNOWNLENGTH 8
typedef struct qmStreamOpenRecord {
    int frames;        /* out */
    int channels;      /* out: 1 or 2 */
    int bits;          /* out: 8 or 16 */
    int frequency;     /* out */
    uint32_t flags;    /* out: QM_STREAMFLAG_ */
    int subsong;       /* in: 0-based */
    int subsongs;      /* in/out, preset 1 */
    const char *adapter; /* in: the file-adapter loader string */
} qmStreamOpenRecord;
typedef struct qmStreamReadRecord {
    void *buffer;   /* in */
    int wanted;     /* in: frames */
    int read;       /* out: frames */
    int end;        /* out: nonzero at the end */
} qmStreamReadRecord;
typedef void *(*qmOpenStreamFunc)(const char *name, qmStreamOpenRecord *record);
typedef void (*qmStreamSamplesFunc)(void *handle, qmStreamReadRecord *record);
typedef void (*qmSeekStreamFunc)(void *handle, int frame);
typedef void (*qmCloseStreamFunc)(void *handle);
typedef const char *(*qmGetFormatNameFunc)(void *handle);

typedef struct qmReqAPI {
    qmPluginFunc SystemRequest;       /* 0 int (title, text, buttons): the chosen button */
    qmPluginFunc FileRequest;         /* 1 int (title, buffer, size): 1 with the chosen path */
    qmPluginFunc PathRequest;         /* 2 int (title, buffer, size): 1 with the chosen directory */
    qmPluginFunc SetRequesterAdapter; /* 3 int (info, flags): become the requester adapter */
} qmReqAPI;

typedef struct qmFontFileAPI {
    int (*FontToFile)(const char *name, const qmTagItem *tags, char *path, int size); /* 0 see below */
} qmFontFileAPI;

/* Slot 0: writes a face of the host's font list into a new temporary file that FreeType can open on its
 * own: the font file, a '.dfont' face's data or a member of a collection. Without tags the name is a
 * face's full name ("DejaVu Sans Bold"); with QM_FONTFILE_WEIGHT and QM_FONTFILE_SLANT it is a family
 * and they give its weight (80 regular, 200 bold) and slant (0 roman, 100 italic, 110 oblique). Returns
 * 1 with the file's name in path (size bytes), 0 when no face matches or the file cannot be written.
 * The host deletes the file at exit; the plug-in may delete it sooner. */
#define QM_FONTFILE_WEIGHT 1
#define QM_FONTFILE_SLANT 2

/* FreeType's functions of those names (FreeType 2 signatures): cast a slot to the function's own type
 * (include ft2build.h for it). A library the plug-in makes with slot 0 is its own: done with slot 1. */
typedef struct qmFTAPI {
    qmPluginFunc Init_FreeType;       /* 0 FT_Init_FreeType */
    qmPluginFunc Done_FreeType;       /* 1 FT_Done_FreeType */
    qmPluginFunc New_Face;            /* 2 FT_New_Face */
    qmPluginFunc New_Memory_Face;     /* 3 FT_New_Memory_Face */
    qmPluginFunc Load_Glyph;          /* 4 FT_Load_Glyph */
    qmPluginFunc Render_Glyph;        /* 5 FT_Render_Glyph */
    qmPluginFunc Get_Glyph;           /* 6 FT_Get_Glyph */
    qmPluginFunc Done_Glyph;          /* 7 FT_Done_Glyph */
    qmPluginFunc Outline_Transform;   /* 8 FT_Outline_Transform */
    qmPluginFunc Outline_Translate;   /* 9 FT_Outline_Translate */
    qmPluginFunc Outline_Get_Bitmap;  /* 10 FT_Outline_Get_Bitmap */
    qmPluginFunc Outline_Get_CBox;    /* 11 FT_Outline_Get_CBox */
    qmPluginFunc Outline_Decompose;   /* 12 FT_Outline_Decompose */
    qmPluginFunc Done_Face;           /* 13 FT_Done_Face */
    qmPluginFunc Get_Char_Index;      /* 14 FT_Get_Char_Index */
    qmPluginFunc Get_First_Char;      /* 15 FT_Get_First_Char */
    qmPluginFunc Get_Next_Char;       /* 16 FT_Get_Next_Char */
    qmPluginFunc Set_Transform;       /* 17 FT_Set_Transform */
    qmPluginFunc Set_Charmap;         /* 18 FT_Set_Charmap */
    qmPluginFunc Set_Pixel_Sizes;     /* 19 FT_Set_Pixel_Sizes */
    qmPluginFunc Set_Char_Size;       /* 20 FT_Set_Char_Size */
    qmPluginFunc MulFix;              /* 21 FT_MulFix */
    qmPluginFunc Vector_Transform;    /* 22 FT_Vector_Transform */
    qmPluginFunc Get_Kerning;         /* 23 FT_Get_Kerning */
    qmPluginFunc Get_Sfnt_Table;      /* 24 FT_Get_Sfnt_Table */
    qmPluginFunc Load_Sfnt_Table;     /* 25 FT_Load_Sfnt_Table */
    qmPluginFunc Get_X11_Font_Format; /* 26 FT_Get_X11_Font_Format */
    qmPluginFunc Get_Name_Index;      /* 27 FT_Get_Name_Index */
    qmPluginFunc Get_Glyph_Name;      /* 28 FT_Get_Glyph_Name */
    qmPluginFunc Select_Charmap;      /* 29 FT_Select_Charmap */
    qmPluginFunc Get_Advance;         /* 30 FT_Get_Advance */
    qmPluginFunc Library_Version;     /* 31 FT_Library_Version */
    qmPluginFunc Outline_Embolden;    /* 32 FT_Outline_Embolden */
    qmPluginFunc Stroker_New;         /* 33 FT_Stroker_New */
    qmPluginFunc Stroker_Set;         /* 34 FT_Stroker_Set */
    qmPluginFunc Stroker_Done;        /* 35 FT_Stroker_Done */
    qmPluginFunc Glyph_Stroke;        /* 36 FT_Glyph_Stroke */
    qmPluginFunc Glyph_To_Bitmap;     /* 37 FT_Glyph_To_Bitmap */
} qmFTAPI;

/* ------------------------------------------------------------------------------------------------ */
/* Table 8: the script engine's stack interface. Errors these raise unwind as the host's exceptions  */
/* through the plug-in's frames: build with -fexceptions.                                           */

/* Value types of Type and CheckType. */
#define QM_TYPE_NONE (-1)
#define QM_TYPE_NIL 0
#define QM_TYPE_BOOLEAN 1
#define QM_TYPE_LIGHTUSERDATA 2
#define QM_TYPE_NUMBER 3
#define QM_TYPE_STRING 4
#define QM_TYPE_TABLE 5
#define QM_TYPE_FUNCTION 6
#define QM_TYPE_USERDATA 7
#define QM_TYPE_THREAD 8
/* Pseudo-indices. */
#define QM_REGISTRY_INDEX (-10000)
#define QM_GLOBALS_INDEX (-10001)
#define QM_UPVALUE_INDEX(n) (QM_GLOBALS_INDEX - (n))

typedef struct qmScriptAPI {
    int (*GetTop)(struct qmVmState *L);                       /* 0 */
    void (*SetTop)(struct qmVmState *L, int idx);             /* 1 */
    void (*PushValue)(struct qmVmState *L, int idx);          /* 2 push a copy */
    void (*Remove)(struct qmVmState *L, int idx);             /* 3 */
    void (*Insert)(struct qmVmState *L, int idx);             /* 4 */
    void (*Replace)(struct qmVmState *L, int idx);            /* 5 */
    int (*IsCommand)(struct qmVmState *L, int idx);           /* 6 a native command */
    int (*IsNumber)(struct qmVmState *L, int idx);            /* 7 */
    int (*IsString)(struct qmVmState *L, int idx);            /* 8 */
    int (*IsUserdata)(struct qmVmState *L, int idx);          /* 9 full or light userdata */
    int (*Type)(struct qmVmState *L, int idx);                /* 10 QM_TYPE_ */
    int (*Equal)(struct qmVmState *L, int idx1, int idx2);    /* 11 with metamethods */
    int (*RawEqual)(struct qmVmState *L, int idx1, int idx2); /* 12 */
    int (*LessThan)(struct qmVmState *L, int idx1, int idx2, int case_sensitive);    /* 13 */
    double (*ToNumber)(struct qmVmState *L, int idx);                                /* 14 */
    const char *(*ToString)(struct qmVmState *L, int idx);                           /* 15 */
    size_t (*StrLen)(struct qmVmState *L, int idx);                                  /* 16 */
    qmPluginCommandFunc (*ToCommand)(struct qmVmState *L, int idx);                  /* 17 */
    void *(*ToUserdata)(struct qmVmState *L, int idx);                               /* 18 */
    const void *(*ToPointer)(struct qmVmState *L, int idx);                          /* 19 */
    void (*PushNil)(struct qmVmState *L);                                            /* 20 */
    void (*PushNumber)(struct qmVmState *L, double n);                               /* 21 */
    void (*PushBytes)(struct qmVmState *L, const char *s, size_t len);               /* 22 */
    void (*PushString)(struct qmVmState *L, const char *s);                          /* 23 */
    void (*PushLightUserdata)(struct qmVmState *L, void *p);                         /* 24 */
    void (*PushCommand)(struct qmVmState *L, qmPluginCommandFunc fn, int nupvalues); /* 25 */
    void (*GetTable)(struct qmVmState *L, int idx);       /* 26 t[key], key popped, value pushed */
    void (*RawGet)(struct qmVmState *L, int idx);         /* 27 */
    void (*RawGetI)(struct qmVmState *L, int idx, int n); /* 28 */
    void (*NewTable)(struct qmVmState *L);                /* 29 */
    void (*GetFEnv)(struct qmVmState *L, int idx);        /* 30 push a function's environment */
    void (*SetTable)(struct qmVmState *L, int idx);       /* 31 t[key] = value, both popped */
    void (*RawSet)(struct qmVmState *L, int idx);         /* 32 */
    void (*RawSetI)(struct qmVmState *L, int idx, int n); /* 33 */
    int (*SetFEnv)(struct qmVmState *L, int idx);         /* 34 set a function's environment */
    int (*PCall)(struct qmVmState *L, int nargs, int nresults, int errfunc); /* 35 0 or the error code */
    int (*Next)(struct qmVmState *L, int idx);                               /* 36 */
    void (*Concat)(struct qmVmState *L, int n);                              /* 37 */
    int (*PushUpvalues)(struct qmVmState *L); /* 38 the running command's upvalues; their count */
    const char *(*GetUpvalue)(struct qmVmState *L, int funcidx, int n); /* 39 */
    const char *(*SetUpvalue)(struct qmVmState *L, int funcidx, int n); /* 40 */
    void *(*NewUserdata)(struct qmVmState *L, size_t size);             /* 41 */
    int (*SetMetatable)(struct qmVmState *L, int idx);                  /* 42 */
    int (*GetMetatable)(struct qmVmState *L, int idx);                  /* 43 */
    void (*RaiseError)(struct qmVmState *L, int code); /* 44 raises the code; does not return */
    const char *(*CheckString)(struct qmVmState *L, int arg, size_t *len);                /* 45 */
    const char *(*OptString)(struct qmVmState *L, int arg, const char *def, size_t *len); /* 46 */
    double (*CheckNumber)(struct qmVmState *L, int arg);                                  /* 47 */
    double (*OptNumber)(struct qmVmState *L, int arg, double def);                        /* 48 */
    int (*CheckInteger)(struct qmVmState *L, int arg);                                    /* 49 */
    int (*OptInteger)(struct qmVmState *L, int arg, int def);                             /* 50 */
    int (*CheckTable)(struct qmVmState *L, int arg);                                      /* 51 */
    void (*CheckFunction)(struct qmVmState *L, int arg);                                  /* 52 */
    void (*CheckType)(struct qmVmState *L, int arg, int type); /* 53 else 1138, 1139, 1140, 1185, 1492 */
    int (*Ref)(struct qmVmState *L, int t);                    /* 54 */
    void (*Unref)(struct qmVmState *L, int t, int ref);        /* 55 */
    int64_t (*CheckId)(struct qmVmState *L, int arg, qmPluginId *out);
    /* 56 above: a number or a handle; returns the handle's address when set, else the id */
    int (*NewMetatable)(struct qmVmState *L, const char *tname);        /* 57 1 when new; pushed either way */
    void (*GetMetatableByName)(struct qmVmState *L, const char *tname); /* 58 */
    void *(*TestUserdata)(struct qmVmState *L, int idx, const char *tname); /* 59 null when not that type */
    void (*StrBufInit)(struct qmVmState *L, qmPluginStrBuf *b);             /* 60 */
    void (*StrBufFlush)(qmPluginStrBuf *b);                                 /* 61 */
    void (*StrBufAddBytes)(qmPluginStrBuf *b, const char *s, size_t n);     /* 62 */
    void (*StrBufAddString)(qmPluginStrBuf *b, const char *s);              /* 63 */
    void (*StrBufAddValue)(qmPluginStrBuf *b);                              /* 64 adds the value on the top */
    void (*StrBufFinish)(qmPluginStrBuf *b);                                /* 65 pushes the string */
    int (*StringListIndex)(const char *text, const char *const *list);      /* 66 -1 when absent */
    int (*CheckStack)(struct qmVmState *L, int n); /* 67 room for n pushes; 0 refused */
    const char *(*CheckFileName)(struct qmVmState *L, int arg, int font, int *redirected);
    /* 68 above: a file-name argument, names linked into the applet turned into virtual names */
    int64_t (*OptId)(struct qmVmState *L, int arg, qmPluginId *out);      /* 69 as 56; nil gives {0, null} */
    void (*PushBoolean)(struct qmVmState *L, int b);                      /* 70 */
    int (*ToBoolean)(struct qmVmState *L, int idx);                       /* 71 */
    void (*CreateTable)(struct qmVmState *L, int narray, int log2_nodes); /* 72 */
    const char *(*TypeName)(struct qmVmState *L, int type);               /* 73 */
    int (*Call)(struct qmVmState *L, int nargs, int nresults);            /* 74 */
    unsigned (*GCThreshold)(struct qmVmState *L);                         /* 75 in KB */
    unsigned (*GCCount)(struct qmVmState *L);                             /* 76 in KB */
    void (*SetGCThreshold)(struct qmVmState *L, unsigned kb);             /* 77 */
    int (*EvalConstant)(struct qmVmState *L, const char *name, double *number, const char **text);
    /* 78 above: "#NAME" to its number (text null) or text; 1 on success */
} qmScriptAPI;

/* ------------------------------------------------------------------------------------------------ */
/* Tables 9 to 15.                                                                                  */

/* The built-in TrueType faces (Bitstream Vera Sans, Sans Mono and Serif): the file bytes, which live as
 * long as the program (read only), and their sizes (65932, 49224, 60280). */
typedef struct qmFontDataAPI {
    const void *sans;       /* 0 */
    const void *monospaced; /* 1 */
    const void *serif;      /* 2 */
    size_t sanssize;        /* 3 */
    size_t monospacedsize;  /* 4 */
    size_t serifsize;       /* 5 */
} qmFontDataAPI;

/* zlib's functions of those names (zlib 1.2 signatures; include zlib.h for its types). */
typedef struct qmZlibAPI {
    int (*inflateInit_)(struct z_stream_s *strm, const char *version, int stream_size);            /* 0 */
    int (*inflate)(struct z_stream_s *strm, int flush);                                            /* 1 */
    int (*inflateEnd)(struct z_stream_s *strm);                                                    /* 2 */
    int (*deflateInit_)(struct z_stream_s *strm, int level, const char *version, int stream_size); /* 3 */
    int (*deflate)(struct z_stream_s *strm, int flush);                                            /* 4 */
    int (*deflateEnd)(struct z_stream_s *strm);                                                    /* 5 */
    int (*deflateReset)(struct z_stream_s *strm);                                                  /* 6 */
    int (*deflateParams)(struct z_stream_s *strm, int level, int strategy);                        /* 7 */
    int (*inflateReset)(struct z_stream_s *strm);                                                  /* 8 */
    int (*inflateSync)(struct z_stream_s *strm);                                                   /* 9 */
    int (*inflateInit2_)(struct z_stream_s *strm, int windowBits, const char *version,
                         int stream_size); /* 10 */
    int (*deflateInit2_)(struct z_stream_s *strm, int level, int method, int windowBits, int memLevel,
                         int strategy, const char *version, int stream_size);              /* 11 */
    unsigned long (*crc32)(unsigned long crc, const unsigned char *buf, unsigned int len); /* 12 */
    int (*compress)(unsigned char *dest, unsigned long *destLen, const unsigned char *source,
                    unsigned long sourceLen); /* 13 */
    int (*uncompress)(unsigned char *dest, unsigned long *destLen, const unsigned char *source,
                      unsigned long sourceLen); /* 14 */
} qmZlibAPI;

/* libjpeg: the functions of those names. Not available yet: every slot is null. */
typedef struct qmJPEGAPI {
    qmPluginFunc CreateDecompress;       /* 0 jpeg_CreateDecompress */
    qmPluginFunc finish_decompress;      /* 1 jpeg_finish_decompress */
    qmPluginFunc destroy_decompress;     /* 2 jpeg_destroy_decompress */
    qmPluginFunc std_error;              /* 3 jpeg_std_error */
    qmPluginFunc read_header;            /* 4 jpeg_read_header */
    qmPluginFunc read_scanlines;         /* 5 jpeg_read_scanlines */
    qmPluginFunc start_decompress;       /* 6 jpeg_start_decompress */
    qmPluginFunc resync_to_restart;      /* 7 jpeg_resync_to_restart */
    qmPluginFunc CreateCompress;         /* 8 jpeg_CreateCompress */
    qmPluginFunc finish_compress;        /* 9 jpeg_finish_compress */
    qmPluginFunc destroy_compress;       /* 10 jpeg_destroy_compress */
    qmPluginFunc start_compress;         /* 11 jpeg_start_compress */
    qmPluginFunc set_defaults;           /* 12 jpeg_set_defaults */
    qmPluginFunc write_scanlines;        /* 13 jpeg_write_scanlines */
    qmPluginFunc set_quality;            /* 14 jpeg_set_quality */
    qmPluginFunc set_colorspace;         /* 15 jpeg_set_colorspace */
    qmPluginFunc default_colorspace;     /* 16 jpeg_default_colorspace */
    qmPluginFunc destroy;                /* 17 jpeg_destroy */
    qmPluginFunc abort;                  /* 18 jpeg_abort */
    qmPluginFunc suppress_tables;        /* 19 jpeg_suppress_tables */
    qmPluginFunc write_raw_data;         /* 20 jpeg_write_raw_data */
    qmPluginFunc write_tables;           /* 21 jpeg_write_tables */
    qmPluginFunc read_raw_data;          /* 22 jpeg_read_raw_data */
    qmPluginFunc save_markers;           /* 23 jpeg_save_markers */
    qmPluginFunc calc_output_dimensions; /* 24 jpeg_calc_output_dimensions */
} qmJPEGAPI;

/* The plug-in list. */
typedef struct qmPlugUtilAPI {
    qmPluginListEntry *(*GetPluginList)(void);       /* 0 the bound plug-ins in list order; null for none */
    void (*FreePluginList)(qmPluginListEntry *list); /* 1 */
    void (*SetDisabled)(qmPluginInfo *info, int disabled);   /* 2 */
    void (*SetUserWord)(qmPluginInfo *info, intptr_t value); /* 3 */
    intptr_t (*GetUserWord)(qmPluginInfo *info);             /* 4 */
} qmPlugUtilAPI;

/* Data encodings. */
typedef struct qmUtilAPI {
    int (*Base64Encode)(const void *data, int length, char *out);
    /* 0 above: 4 * ((length + 2) / 3) characters into out, no NUL; returns their count */
    int (*Base64Decode)(const char *text, int length, void *out, int *count);
    /* 1 above: room for length / 4 * 3 bytes; blanks and line breaks skipped; 1, or 0 when malformed */
    unsigned int (*CRC32)(const void *data, int length);  /* 2 0xFFFFFFFF for a length of 0 or less */
    void (*MD5)(const void *data, int length, char *out); /* 3 32 hex digits and a NUL; nothing for 0 */
} qmUtilAPI;

/* UTF-8 and Unicode character classes. */
typedef struct qmUnicodeAPI {
    int (*CharCount)(const char *text);                        /* 0 characters, -1 when not UTF-8 */
    int (*Compare)(const char *a, const char *b);              /* 1 by code points */
    int (*CompareN)(const char *a, const char *b, size_t n);   /* 2 at most n bytes of each */
    uint32_t (*ToLower)(uint32_t c);                           /* 3 */
    uint32_t (*ToUpper)(uint32_t c);                           /* 4 */
    int (*IsAlnum)(uint32_t c);                                /* 5 */
    int (*IsAlpha)(uint32_t c);                                /* 6 */
    int (*IsCntrl)(uint32_t c);                                /* 7 */
    int (*IsDigit)(uint32_t c);                                /* 8 */
    int (*IsGraph)(uint32_t c);                                /* 9 */
    int (*IsLower)(uint32_t c);                                /* 10 */
    int (*IsPrint)(uint32_t c);                                /* 11 */
    int (*IsPunct)(uint32_t c);                                /* 12 */
    int (*IsSpace)(uint32_t c);                                /* 13 */
    int (*IsXDigit)(uint32_t c);                               /* 14 */
    int (*IsUpper)(uint32_t c);                                /* 15 */
    int (*Validate)(const char *text, size_t len, int *count); /* 16 1 when well-formed; *count chars */
    size_t (*OffsetOfChar)(const char *text, size_t index);    /* 17 byte offset of character index */
    size_t (*CountChars)(const char *text, size_t len);        /* 18 characters in len bytes */
    uint32_t (*NextChar)(const char *text, int *index);        /* 19 decodes at *index, advances it */
    char *(*PutChar)(char *buffer, uint32_t c);                /* 20 1-4 bytes and a NUL; the NUL's address */
} qmUnicodeAPI;

/* Language, time zone and catalogs. */
typedef struct qmLocaleAPI {
    int (*SystemLanguage)(void);                        /* 0 the language id */
    int (*SystemCountry)(void);                         /* 1 the country id */
    int (*TimeZone)(int *daylight);                     /* 2 minutes west of UTC (UTC+1 gives -60) */
    struct qmCatalog *(*OpenCatalog)(const char *name); /* 3 for the system language; null when none */
    void (*CloseCatalog)(struct qmCatalog *catalog);    /* 4 null allowed */
    const char *(*GetCatalogString)(struct qmCatalog *catalog, int id, const char *def);
    /* 5 above: a null catalog looks in the player's own */
} qmLocaleAPI;

/* ------------------------------------------------------------------------------------------------ */

/* The root record: the host version, then the sixteen tables in this order. */
typedef struct qmPluginAPI {
    int major; /* 9 */
    int minor; /* 1 */
    const struct qmCRTAPI *crt;
    const struct qmSysAPI *sys;
    const struct qmDOSAPI *dos;
    const struct qmGfxAPI *gfx;
    const struct qmAudioAPI *audio;
    const struct qmReqAPI *req;
    const struct qmFontFileAPI *fontfile;
    const struct qmFTAPI *ft;
    const struct qmScriptAPI *script;
    const struct qmFontDataAPI *fontdata;
    const struct qmZlibAPI *zlib;
    const struct qmJPEGAPI *jpeg;
    const struct qmPlugUtilAPI *plugutil;
    const struct qmUtilAPI *util;
    const struct qmUnicodeAPI *unicode;
    const struct qmLocaleAPI *locale;
} qmPluginAPI;

#ifdef __cplusplus
}
#endif

#endif
