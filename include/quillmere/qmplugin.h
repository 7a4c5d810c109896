/* The plug-in interface of QuillmerePlayer 9.1: what a plug-in exports and the information record
 * through which it describes itself. A plug-in is an x86_64 ELF shared object named "<module>.qmp"
 * that exports InitPlugin, ClosePlugin and the entry points of every capability it declares, under
 * exactly the names given below. The host calls back only through the tables of qmhost.h.
 *
 * Layout rules: the record and the tables keep the order of their fields and slots for ever (new
 * slots are only ever appended). A field that holds a pointer is pointer-sized; the other words are
 * 32-bit ints. Build plug-ins as position-independent code with -fexceptions (the host unwinds its
 * script errors as C++ exceptions, which may pass through a plug-in's frames when it calls the
 * script-interface slots). Plug-ins built for other hosts or word sizes never load. */
#ifndef QUILLMERE_QMPLUGIN_H
#define QUILLMERE_QMPLUGIN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The host version a plug-in can require at most: 9.1. */
#define QM_HOST_VERSION 9
#define QM_HOST_REVISION 1

/* ------------------------------------------------------------------------------------------------ */
/* Common records                                                                                    */

/* A tag list item; lists end with tag 0. Tags a receiver does not know are skipped. */
#ifndef QM_TAGITEM_DEFINED
#define QM_TAGITEM_DEFINED
struct qmTagItem {
    int tag;
    intptr_t value;
};
#endif
typedef struct qmTagItem qmTagItem;

/* The script engine state of the calling command; opaque to plug-ins. */
struct qmVmState;
/* A script command: returns its result count, or an error code (1000 and up). */
typedef int (*qmPluginCommandFunc)(struct qmVmState *L);

/* An entry of a plug-in's command table; the table ends with a null name. */
typedef struct qmPluginCommand {
    const char *name;
    qmPluginCommandFunc func;
} qmPluginCommand;

/* An entry of a plug-in's constants table; a non-null string wins over the number. Ends with a null
 * name. */
typedef struct qmPluginConstant {
    const char *name;
    const char *string;
    double number;
} qmPluginConstant;

/* The two help strings of a command (its arguments and its results), parallel to the commands. */
typedef struct qmPluginHelp {
    const char *arguments;
    const char *results;
} qmPluginHelp;

/* A saver format, filled by the plug-in's Register...Saver entry point. The host calls that entry
 * point with the same record again and again while the flags it left contain the more-bit of the
 * capability (QM_MORE_IMAGESAVERS and the others); a format id of 0 ends the table. */
typedef struct qmPluginSaver {
    int flags;
    int formatid;
    const char *name;
} qmPluginSaver;
/* The second argument of an image saver's SaveImage (the first is the file name); it returns nonzero
 * on success. */
typedef struct qmPluginSaveImageArgs {
    void *pixels;      /* 0xAARRGGBB words, or the rows of 8-bit pens of a palette image */
    uint32_t *palette; /* 256 0xAARRGGBB entries for a palette image, else null */
    int width;
    int height;
    int bytesperrow;    /* width x 4 for ARGB */
    int palettemode;    /* 1 palette image, 0 ARGB */
    int quality;
    int colours;        /* 1 << depth for a palette image, else 0 */
    int transparentpen; /* palette image only */
    int flags;          /* bit 0: the ARGB pixels carry alpha; bit 1: the transparent pen is valid */
    int formatid;
} qmPluginSaveImageArgs;
#define QM_MORE_IMAGESAVERS 8
#define QM_MORE_ANIMSAVERS 16
#define QM_MORE_SAMPLESAVERS 1
#define QM_MORE_ICONSAVERS 1

/* What a script or the start-up options hand to RequirePlugin (the value of its tag 2): name and text
 * or number pairs, ended by an entry with a null name. */
typedef struct qmRequireTag {
    const char *name;
    const char *text; /* null: the value is the number */
    double number;
} qmRequireTag;
/* Tags of RequirePlugin's list. */
#define QM_REQUIRETAG_OUTWORD 1 /* value: int *, a word the plug-in may set for the caller */
#define QM_REQUIRETAG_ARGS 2    /* value: const qmRequireTag *, the caller's name/value pairs */

/* Kinds and flags of announced file types (the same values as the script constants of those names). */
#define FILETYPE_IMAGE 0
#define FILETYPE_ANIM 1
#define FILETYPE_SOUND 2
#define FILETYPE_VIDEO 3
#define FILETYPE_ICON 4
#define FILETYPEFLAGS_SAVE 1
#define FILETYPEFLAGS_ALPHA 2
#define FILETYPEFLAGS_QUALITY 4
#define FILETYPEFLAGS_FPS 8

/* A file type a plug-in announced through the host (qmhost.h, system table slot 19); the host keeps
 * the list in the plug-in's information record. */
typedef struct qmFileTypeEntry {
    struct qmFileTypeEntry *next;
    int type; /* FILETYPE_IMAGE 0, ANIM 1, SOUND 2, VIDEO 3, ICON 4 */
    const char *name;
    const char *mimetype; /* or null */
    const char *extensions;
    int formatid; /* set only with FILETYPEFLAGS_SAVE */
    int flags;    /* FILETYPEFLAGS_SAVE 1, ALPHA 2, QUALITY 4, FPS 8 */
} qmFileTypeEntry;

/* The record exchanged with image plug-ins; the host zeroes it before each use. */
typedef struct qmPluginImageInfo {
    int width;               /* out: pixel width as delivered */
    int height;              /* out */
    int rowlength;           /* out: pixels per row of the delivered buffer */
    int alpha;               /* out: the pixels carry alpha */
    int forcealpha;          /* out: nonzero switches the host's request to alpha mode; in the frame form
                                of anim sources this word is the alpha flag */
    int type;                /* out: 1 = vector image, re-rendered at any transform */
    int flags;               /* in: 2 transparency wanted, 4 palette wanted; out: 1 delivered at the wanted
                                size (natural size in naturalwidth/height); IsImage: 2 has a transparent pen */
    int wantedwidth;         /* in */
    int wantedheight;        /* in */
    int naturalwidth;        /* out */
    int naturalheight;       /* out */
    int smooth;              /* in */
    const char *adapter;     /* in: the file adapter name of the request */
    const uint32_t *palette; /* out: 256 ARGB entries, or null */
    int transparentpen;      /* in -1, out */
    int depth;               /* out */
} qmPluginImageInfo;

/* The transform handed to TransformImage: a 2x2 matrix (a, b, c, d) and an offset. */
typedef struct qmImageTransform {
    double matrix[4];
    double x;
    double y;
} qmImageTransform;

/* A local date, as file adapters report times. */
typedef struct qmPluginDate {
    int seconds;
    int minutes;
    int hours;
    int day;   /* of the month, 1 to 31 */
    int month; /* 0 = January */
    int year;  /* the full year */
} qmPluginDate;

/* What file and directory adapters report about a file (FStat, Stat, StatDir, NextDirEntry). */
typedef struct qmPluginFileStat {
    int type;     /* 1: a directory */
    int64_t size; /* -1: unknown */
    int flags;    /* protection: FILEATTR_ bits */
    qmPluginDate modified;
    qmPluginDate accessed;
    qmPluginDate changed;
    const char *fullpath; /* the adapter's text, or null */
    const char *comment;  /* the adapter's text, or null */
    int data[2];          /* the adapter's own words, passed through untouched */
} qmPluginFileStat;

/* Serialisation: the host hands every key and value of a table as a pair of items. */
typedef size_t (*qmWriteFunc)(void *user, const void *bytes, size_t size); /* returns bytes taken */
typedef size_t (*qmReadFunc)(void *user, void *buffer, size_t size);       /* 0 at the end */
enum { SER_KEY_NUMBER = 0, SER_KEY_STRING = 1 };
enum { SER_VALUE_NUMBER = 0, SER_VALUE_STRING = 1, SER_VALUE_TABLE = 2, SER_VALUE_FUNCTION = 3 };
/* Table flags on key items: the table is no pure 0-based list; one of its values is binary. */
enum { SER_FLAG_NOT_LIST = 1, SER_FLAG_BINARY = 2 };
/* Tags of InitSerializer: the encoding the text comes from and the one it goes to. */
enum { SER_TAG_SOURCE_ENCODING = 1, SER_TAG_TARGET_ENCODING = 2 };
typedef struct qmSerializeKey {
    int type;         /* SER_KEY_* */
    const void *data; /* the double, or the bytes */
    int length;       /* of the bytes */
    int table_flags;  /* SER_FLAG_* of the table the key belongs to; readers leave them 0 */
} qmSerializeKey;
typedef struct qmSerializeValue {
    int type;         /* SER_VALUE_* */
    const void *data; /* the double, the bytes or the compiled chunk; none for tables */
    int length;       /* bytes; for a table 1 at its start and 0 at its end */
} qmSerializeValue;

/* ------------------------------------------------------------------------------------------------ */
/* Capabilities: each bit obliges the plug-in to export the entry points listed with it.             */

#define PLUGINCAPS_CONVERT 0x1
#define PLUGINCAPS_LIBRARY 0x2
#define PLUGINCAPS_IMAGE 0x4
#define PLUGINCAPS_ANIM 0x8
#define PLUGINCAPS_SOUND 0x10
#define PLUGINCAPS_VECTOR 0x20
#define PLUGINCAPS_VIDEO 0x40
#define PLUGINCAPS_SAVEIMAGE 0x80
#define PLUGINCAPS_SAVEANIM 0x100
#define PLUGINCAPS_SAVESAMPLE 0x200
#define PLUGINCAPS_REQUIRE 0x400
#define PLUGINCAPS_DISPLAYADAPTER 0x800
#define PLUGINCAPS_TIMERADAPTER 0x1000
#define PLUGINCAPS_REQUESTERADAPTER 0x2000
#define PLUGINCAPS_FILEADAPTER 0x4000
#define PLUGINCAPS_DIRADAPTER 0x8000
#define PLUGINCAPS_AUDIOADAPTER 0x10000
#define PLUGINCAPS_EXTENSION 0x20000
#define PLUGINCAPS_NETWORKADAPTER 0x40000
#define PLUGINCAPS_SERIALIZE 0x80000
#define PLUGINCAPS_ICON 0x100000
#define PLUGINCAPS_SAVEICON 0x200000
#define PLUGINCAPS_IPCADAPTER 0x400000

/* Extension flags (GetExtensions) with a meaning beyond optional exports:
 * - IMAGE, ANIM, SOUND, VIDEO, ICON, bit 1: the plug-in serves only loader chains that name it;
 * - LIBRARY, bit 1: GetLibraryCount and SetCurrentLibrary are exported; bit 2: the libraries are set
 *   up only when a script requires the plug-in; bit 4: GetHelpStrings; bit 8: PushUpvalues;
 * - ANIM bit 2: GetFrame, TransformFrame, FreeVectorFrame; DIRADAPTER bit 1: RewindDir, bit 2:
 *   StatDir; DISPLAYADAPTER bit 1: AdapterMainLoop, 2: SetPalette, 4: the menu entries, 8: SetTrayIcon.
 * Only the low byte of an extension word is ever tested. */
#define QM_EXT_OWNCHAIN 1
#define QM_EXT_LIBCOUNT 1
#define QM_EXT_LIBONREQUIRE 2
#define QM_EXT_LIBHELP 4
#define QM_EXT_LIBUPVALUES 8

/* codekind 2 would route every call through a foreign-call bridge, which this platform does not
 * have: such a plug-in's calls yield 0. Plug-ins leave codekind 0. */
#define QM_CODEKIND_FOREIGN 2

/* ------------------------------------------------------------------------------------------------ */
/* Entry points. Signatures the host uses today are typed; entry points of subsystems whose host side  */
/* is not released yet are qmPluginFunc slots: the host never calls them until a release fixes their  */
/* signatures here, but a plug-in declaring such a capability must still export them.                  */

struct qmPluginInfo;
struct qmPluginAPI;
typedef void (*qmPluginFunc)(void);

/* Fills the record, keeping hostversion/hostrevision at the lowest host it accepts; path is the
 * plug-in's absolute path in the script's text encoding. Returns 0 to refuse loading. */
typedef int (*qmInitPluginFunc)(struct qmPluginInfo *info, const struct qmPluginAPI *api, const char *path);
typedef void (*qmClosePluginFunc)(void);
/* The extension flags of one capability bit; the second argument is 0. */
typedef uint32_t (*qmGetExtensionsFunc)(uint32_t capability, uint32_t reserved);

/* Library. GetBaseTable: the library name (null: commands become globals; a name ending in ":" makes
 * a method table "modulename.qmp.name" whose commands are not globals). */
typedef const char *(*qmGetBaseTableFunc)(void);
typedef const qmPluginCommand *(*qmGetCommandsFunc)(void);
typedef const qmPluginConstant *(*qmGetConstantsFunc)(void);
typedef int (*qmInitLibraryFunc)(struct qmVmState *L); /* its result is the set-up's result */
typedef void (*qmFreeLibraryFunc)(struct qmVmState *L);
typedef int (*qmGetLibraryCountFunc)(void);
typedef void (*qmSetCurrentLibraryFunc)(int index);
typedef const qmPluginHelp *(*qmGetHelpStringsFunc)(void);
typedef int (*qmPushUpvaluesFunc)(struct qmVmState *L); /* returns how many values it pushed */

/* Image loading. LoadImage returns a handle or null; GetImage the pixels (0xAARRGGBB words, or 8-bit
 * pens with a palette when asked), filling the row length; TransformImage re-renders a vector image
 * at width x height under the transform, 0 on failure. IsImage returns nonzero when it recognises the
 * file and fills the record. */
typedef int (*qmIsImageFunc)(const char *file, qmPluginImageInfo *info);
typedef void *(*qmLoadImageFunc)(const char *file, qmPluginImageInfo *info);
typedef void *(*qmGetImageFunc)(void *handle, qmPluginImageInfo *info);
typedef void (*qmFreeImageFunc)(void *handle);
typedef int (*qmTransformImageFunc)(void *handle, const qmImageTransform *transform, int width, int height);

/* Anim loading. OpenAnim returns the plug-in's handle (null: not recognised) and fills the open record;
 * LoadFrame returns the frame's pixels (0xAARRGGBB words, or 8-bit pens when the palette is wanted and
 * the record's palette is set), or for a vector anim a vector frame that GetFrame renders; the pixels go
 * back through FreeFrame, vector frames through FreeVectorFrame. GetFrameDelay answers milliseconds
 * (0: none). The host zeroes each record before it is handed over. */
#define QM_ANIMREQ_TRANSPARENCY 1
#define QM_ANIMREQ_PALETTE 2
typedef struct qmPluginAnimOpen {
    int width;            /* out */
    int height;           /* out */
    int reserved8;
    int frames;           /* out: frame count */
    int alpha;            /* out: the frames carry alpha */
    int reserved20;
    const char *adapter;  /* in: the file adapter chain of the request */
    int flags;            /* in: QM_ANIMREQ_ bits, set only when something is wanted */
    int reserved[3];
    int vector;           /* out: 1 when the frames are vector frames */
} qmPluginAnimOpen;
typedef struct qmPluginAnimFrame {
    int reserved0[4];
    int loadalpha;           /* in: the caller will load the alpha channel */
    int alpha;               /* out: the frame carries alpha */
    int reserved24;
    int flags;               /* in: QM_ANIMREQ_ bits (0 when neither is wanted) */
    const uint32_t *palette; /* out: 256 ARGB entries of a pen frame */
    int transparentpen;      /* out: preset to -1 */
    int depth;               /* out */
    int reserved[2];
} qmPluginAnimFrame;
typedef void *(*qmOpenAnimFunc)(const char *file, qmPluginAnimOpen *info);
typedef void *(*qmLoadFrameFunc)(void *handle, int frame, qmPluginAnimFrame *info);
typedef void (*qmFreeFrameFunc)(void *pixels);
typedef int (*qmGetFrameDelayFunc)(void *handle, int frame);
typedef void (*qmCloseAnimFunc)(void *handle);
/* A vector frame: rendered (pixels at the anim's size), re-rendered at width x height under the
 * transform (0 on failure), and freed. */
typedef void *(*qmGetFrameFunc)(void *vectorframe, qmPluginAnimFrame *info);
typedef int (*qmTransformFrameFunc)(void *vectorframe, const qmImageTransform *transform, int width, int height);
typedef void (*qmFreeVectorFrameFunc)(void *vectorframe);

/* Anim saving. BeginAnimStream returns the plug-in's stream handle (null: failure); WriteAnimFrame and
 * FinishAnimStream return nonzero on success. Saver flags (qmPluginSaver.flags) of anim formats:
 * 1 true-colour frames accepted, 2 palette frames accepted, 4 transparency supported. */
#define QM_ANIMSAVER_TRUECOLOR 1
#define QM_ANIMSAVER_PALETTE 2
#define QM_ANIMSAVER_ALPHA 4
typedef struct qmPluginAnimSaveFrame {
    const void *pixels;      /* 0xAARRGGBB words, or rows of 8-bit pens */
    const uint32_t *palette; /* 256 ARGB entries for pens, else null */
    int bytesperrow;
    int colours;             /* 1 << depth for pens, else 0 */
    int transparentpen;
    int delay;               /* milliseconds */
    int flags;               /* 1: the ARGB pixels carry alpha; 2: transparentpen is valid */
    int formatid;
} qmPluginAnimSaveFrame;
typedef void *(*qmBeginAnimStreamFunc)(const char *file, int width, int height, int palette, int quality,
                                       int fps);
typedef int (*qmWriteAnimFrameFunc)(void *stream, const qmPluginAnimSaveFrame *frame);
typedef int (*qmFinishAnimStreamFunc)(void *stream);

/* Savers: see qmPluginSaver. */
typedef void (*qmRegisterSaverFunc)(qmPluginSaver *saver);

/* SaveSample: writes the sample to file in the format formatid (one of the plug-in's "smpfmt_" savers).
 * Returns nonzero on success, 0 on failure. */
typedef struct qmSampleSaveInfo {
    const void *data;
    int length; /* bytes */
    int frames;
    int channels; /* 1 or 2 */
    int bits;     /* 8 or 16 */
    int frequency;
    int flags; /* bit 1 signed data, bit 0 big-endian 16-bit data */
    int formatid;
} qmSampleSaveInfo;
typedef int (*qmSaveSampleFunc)(const char *file, qmSampleSaveInfo *info);

/* RequirePlugin: called once when a script requires the plug-in, with QM_REQUIRETAG_ tags. Returns 0
 * or an error code. */
typedef int (*qmRequirePluginFunc)(struct qmVmState *L, int version, int revision, uint32_t flags,
                                   const qmTagItem *tags);

/* File adapter. FOpen returns a handle or null; mode bits as the host's stream modes. FStat fills
 * the record (nonzero on success); Stat describes a name without opening it (nonzero when it did).
 * FRead and FWrite return the bytes moved, at most n (a short read before the end leaves FEof 0); the
 * host takes a count below 0 or above n for a failure, an FGetC answer outside -1..255 for none, an
 * FSeek answer below -1 for -1 and a size below -1 for unknown. */
typedef void *(*qmFOpenFunc)(const char *name, int mode, const qmTagItem *tags);
typedef int (*qmFCloseFunc)(void *handle);
typedef int64_t (*qmFReadFunc)(void *handle, void *buffer, int64_t n);
typedef int (*qmFGetCFunc)(void *handle); /* -1 at the end */
typedef int64_t (*qmFWriteFunc)(void *handle, const void *data, int64_t n);
typedef int (*qmFPutCFunc)(void *handle, int c);
typedef int64_t (*qmFSeekFunc)(void *handle, int64_t offset, int mode); /* previous position */
typedef int (*qmFFlushFunc)(void *handle);
typedef int (*qmFEofFunc)(void *handle);
typedef int (*qmFStatFunc)(void *handle, qmPluginFileStat *stat);
typedef int (*qmStatFunc)(const char *name, int flags, qmPluginFileStat *stat, void *reserved);

/* Directory adapter. The host calls OpenDir(name, 0, 0) and StatDir(handle, 0, stat, 0). NextDirEntry
 * returns nonzero while entries remain, with *name set to its own text; RewindDir and StatDir return 1
 * when done, 0 on failure. */
typedef void *(*qmOpenDirFunc)(const char *name, int flags, void *reserved);
typedef void (*qmCloseDirFunc)(void *handle);
typedef int (*qmNextDirEntryFunc)(void *handle, qmPluginFileStat *stat, const char **name);
typedef int (*qmRewindDirFunc)(void *handle);
typedef int (*qmStatDirFunc)(void *handle, int flags, qmPluginFileStat *stat, void *reserved);

/* Serializer: InitSerializer returns a handle or null; the others 1 for success, 0 for failure;
 * DeserializeItem sets *done at the end of the table. */
typedef void *(*qmInitSerializerFunc)(qmReadFunc read, qmWriteFunc write, void *user, const qmTagItem *tags);
typedef int (*qmFreeSerializerFunc)(void *handle);
typedef int (*qmSerializeItemFunc)(void *handle, const qmSerializeKey *key, const qmSerializeValue *value,
                                   void *reserved);
typedef int (*qmDeserializeItemFunc)(void *handle, qmSerializeKey *key, qmSerializeValue *value, int *done,
                                     void *reserved);

/* ------------------------------------------------------------------------------------------------ */
/* Vector engines (PLUGINCAPS_VECTOR, slots 55-62). The path command buffer is a run of records, each */
/* a 32-bit kind then its fields, packed without padding (doubles at any multiple of 4), ended by a   */
/* 0 word: 1 MoveTo and 2 LineTo {int rel; double x, y}; 3 CurveTo {int rel; double x1..y3}; 5        */
/* NewSubPath; 6 ClosePath; 7 Arc {double xc, yc, ra, rb, start, end; int clockwise}; 8 Box {double x,*/
/* y, width, height; int levels[4]}; 9 Text {uint32 font; int size; UTF-8, a NUL, then 1 to 4 filler */
/* bytes up to a multiple of 4}. A Text record's font word is the host's index of the vector font;    */
/* the host binds it to the drawing engine before DrawPath. The argument records below keep 4-byte    */
/* alignment; their pointers are pointer-sized. Extension flag 1: the engine measures and draws in    */
/* the layout described at qmPathDrawArgs.                                                            */
#pragma pack(push, 4)
typedef struct qmVectorStyle {
    int linejoin;         /* 0 miter, 1 round, 2 bevel */
    int linecap;          /* 0 butt, 1 round, 2 square */
    int fillrule;         /* 0 non-zero winding, 1 even-odd */
    int antialias;        /* 0 or 1 */
    double dashoffset;    /* +16 */
    const double *dashes; /* +24 */
    int dashcount;
    double miterlimit;
} qmVectorStyle;

typedef struct qmPathExtentsArgs {
    const void *path;
    const qmVectorStyle *style;
    int filled;    /* 1 the filled path, 0 the path stroked */
    int linewidth; /* pixels */
    double dx, dy; /* added to absolute coordinates */
    double x1, y1, x2, y2; /* out: left, top, right, bottom */
    const double *matrix;  /* {m0, m1, m2, m3}: (x, y) -> (m0 x + m2 y, m1 x + m3 y) */
} qmPathExtentsArgs;

typedef struct qmPathDrawArgs {
    const void *path;
    const qmVectorStyle *style;
    int filled;
    int linewidth;
    int reserved0;
    unsigned char *pixels; /* an 8-bit plane: coverage 0 to 255 */
    int bytesperrow;
    int width, height;
    int reserved1;
    double x1, y1; /* first offset pair: 0, 0 with extension flag 1 */
    double x2, y2; /* second pair: the point of path space that goes to the plane's origin */
    const double *matrix;
} qmPathDrawArgs;

typedef struct qmPathTranslateArgs {
    void *path; /* changed in place */
    int reserved;
    double dx, dy;
} qmPathTranslateArgs;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(qmVectorStyle) == 44 && offsetof(qmVectorStyle, dashoffset) == 16 &&
                  offsetof(qmVectorStyle, dashes) == 24 && offsetof(qmVectorStyle, miterlimit) == 36,
              "qmVectorStyle layout");
static_assert(sizeof(qmPathExtentsArgs) == 80 && offsetof(qmPathExtentsArgs, dx) == 24 &&
                  offsetof(qmPathExtentsArgs, x1) == 40 && offsetof(qmPathExtentsArgs, matrix) == 72,
              "qmPathExtentsArgs layout");
static_assert(sizeof(qmPathDrawArgs) == 92 && offsetof(qmPathDrawArgs, pixels) == 28 &&
                  offsetof(qmPathDrawArgs, x1) == 52 && offsetof(qmPathDrawArgs, x2) == 68 &&
                  offsetof(qmPathDrawArgs, matrix) == 84,
              "qmPathDrawArgs layout");
static_assert(sizeof(qmPathTranslateArgs) == 28 && offsetof(qmPathTranslateArgs, dx) == 12,
              "qmPathTranslateArgs layout");
#endif

typedef int (*qmGetPathExtentsFunc)(qmPathExtentsArgs *args);
typedef int (*qmDrawPathFunc)(qmPathDrawArgs *args); /* nonzero on success */
typedef int (*qmTranslatePathFunc)(qmPathTranslateArgs *args);
typedef int (*qmGetCurrentPointFunc)(const void *path, const qmVectorStyle *style, double *x, double *y);
typedef void *(*qmCreateVectorFontFunc)(void *face); /* a TrueType font's FT_Face; null on failure */
typedef void (*qmFreeVectorFontFunc)(void *vectorfont);
typedef void *(*qmOpenFontFunc)(const void *memory, int size);
typedef int (*qmCloseFontFunc)(void *face);

/* ------------------------------------------------------------------------------------------------ */
/* The information record. The host allocates it zero-filled, presets hostversion 9 and hostrevision */
/* 1 and hands it to InitPlugin; the fields marked "host" are the host's (read them, never write).   */
/* The entry-point slots are filled by the host from the plug-in's exports: plug-ins never set them.  */

typedef struct qmPluginInfo {
    /* words 0-36 */
    uint32_t capabilities;      /* 0: PLUGINCAPS_ bits */
    int version;                /* 1 */
    int revision;               /* 2 */
    int hostversion;            /* 3: lowest host version accepted (host presets 9) */
    int hostrevision;           /* 4: lowest revision within it (host presets 1) */
    const char *name;           /* 5: display name */
    const char *modulename;     /* 6: must equal the file name without ".qmp" (letter case aside) */
    const char *author;         /* 7 */
    const char *description;    /* 8 */
    const char *copyright;      /* 9 */
    const char *url;            /* 10: or null */
    const char *date;           /* 11: or null */
    const char *settings;       /* 12: or null */
    const char *helpfile;       /* 13: or null */
    int codekind;               /* 14: leave 0 */
    qmFileTypeEntry *filetypes; /* 15 host: the file types announced */
    uint32_t dispbitmapflags;   /* 16 host */
    int disppixfmt;             /* 17 host */
    int disabled;               /* 18 host: the plug-in is passed over by loader chains and look-ups */
    intptr_t userword;          /* 19: the plug-in's own word, through the host tables */
    uint32_t dispextraflags;    /* 20 host */
    int reserved21;             /* 21 */
    int audiobuffersize;        /* 22 host */
    int audiochannels;          /* 23 host */
    uint32_t dispadapterflags;  /* 24 host */
    uint32_t reqadapterflags;   /* 25 host */
    uint32_t timeradapterflags; /* 26 host */
    uint32_t audioadapterflags; /* 27 host */
    /* 28-35: loader flags of file adapter, directory adapter, image, anim, sound, video, network
     * adapter, icon; set through the host tables. A loader whose flags share a bit with a chain's mode
     * is passed over until a script requires the plug-in. */
    uint32_t loaderflags[8];
    uint32_t ipcadapterflags; /* 36 host */

    /* pointer-sized slots 0-195 */
    uintptr_t extflags[32];        /* 0-31 host: extension flags of capability bit n */
    intptr_t chainnamed;           /* 32 host */
    intptr_t libinit;              /* 33 host */
    intptr_t required;             /* 34 host */
    qmInitPluginFunc InitPlugin;   /* 35 */
    qmClosePluginFunc ClosePlugin; /* 36 */
    /* 37-41 PLUGINCAPS_IMAGE */
    qmIsImageFunc IsImage;
    qmLoadImageFunc LoadImage;
    qmGetImageFunc GetImage;
    qmFreeImageFunc FreeImage;
    qmTransformImageFunc TransformImage;
    /* 42-49 PLUGINCAPS_ANIM (47-49 with extension bit 2) */
    qmPluginFunc OpenAnim, LoadFrame, FreeFrame, GetFrameDelay, CloseAnim, GetFrame, TransformFrame,
        FreeVectorFrame;
    /* 50-54 PLUGINCAPS_SOUND */
    qmPluginFunc OpenStream, CloseStream, SeekStream, StreamSamples, GetFormatName;
    /* 55-62 PLUGINCAPS_VECTOR */
    qmGetPathExtentsFunc GetPathExtents;
    qmDrawPathFunc DrawPath;
    qmTranslatePathFunc TranslatePath;
    qmGetCurrentPointFunc GetCurrentPoint;
    qmCreateVectorFontFunc CreateVectorFont;
    qmFreeVectorFontFunc FreeVectorFont;
    qmOpenFontFunc OpenFont;
    qmCloseFontFunc CloseFont;
    /* 63-73 PLUGINCAPS_VIDEO */
    qmPluginFunc OpenVideo, CloseVideo, NextPacket, FreePacket, DecodeVideoFrame, DecodeAudioFrame, SeekVideo,
        FlushAudio, FlushVideo, GetVideoFrames, GetVideoFormat;
    /* 74-82 PLUGINCAPS_LIBRARY */
    qmGetBaseTableFunc GetBaseTable;
    qmGetCommandsFunc GetCommands;
    qmGetConstantsFunc GetConstants;
    qmInitLibraryFunc InitLibrary;
    qmFreeLibraryFunc FreeLibrary;
    qmGetLibraryCountFunc GetLibraryCount;     /* extension bit 1 */
    qmSetCurrentLibraryFunc SetCurrentLibrary; /* extension bit 1 */
    qmGetHelpStringsFunc GetHelpStrings;       /* extension bit 4 */
    qmPushUpvaluesFunc PushUpvalues;           /* extension bit 8 */
    /* 83-84 PLUGINCAPS_CONVERT */
    qmPluginFunc GetScript, FreeScript;
    /* 85-86 PLUGINCAPS_SAVEIMAGE, 87 host: its saver table */
    qmRegisterSaverFunc RegisterImageSaver;
    qmPluginFunc SaveImage;
    qmPluginSaver *imagesavers;
    /* 88-91 PLUGINCAPS_SAVEANIM, 92 host: its saver table */
    qmRegisterSaverFunc RegisterAnimSaver;
    qmPluginFunc BeginAnimStream, WriteAnimFrame, FinishAnimStream;
    qmPluginSaver *animsavers;
    /* 93-94 PLUGINCAPS_SAVESAMPLE, 95 host: its saver table */
    qmRegisterSaverFunc RegisterSampleSaver;
    qmSaveSampleFunc SaveSample;
    qmPluginSaver *samplesavers;
    /* 96 PLUGINCAPS_REQUIRE */
    qmRequirePluginFunc RequirePlugin;
    /* 97-145 PLUGINCAPS_DISPLAYADAPTER (126-131 with extension bits 1, 2, 4, 8) */
    qmPluginFunc HandleEvents, WaitEvents, ForceEventLoopIteration, Sleep, VWait, DetermineBorderSizes,
        OpenDisplay, CloseDisplay, ChangeBufferSize, ShowHideDisplay, SizeMoveDisplay, SetDisplayTitle,
        ActivateDisplay, SetDisplayAttributes, CreatePointer, FreePointer, SetPointer, ShowHidePointer,
        MovePointer, GetMousePos, GetQualifiers, BltBitMap, RectFill, WritePixel, Line, GetMonitorInfo,
        FreeMonitorInfo, GrabScreenPixels, FreeGrabScreenPixels, AdapterMainLoop, SetPalette, SetMenuBar,
        SetMenuAttributes, GetMenuAttributes, SetTrayIcon, BeginDoubleBuffer, EndDoubleBuffer, Flip, Cls,
        AllocVideoBitMap, FreeVideoBitMap, ReadVideoPixels, FreeVideoPixels, DoVideoBitMapMethod, AllocBitMap,
        FreeBitMap, LockBitMap, UnLockBitMap, GetBitMapAttr;
    /* 146-147 PLUGINCAPS_TIMERADAPTER */
    qmPluginFunc RegisterTimer, FreeTimer;
    /* 148-155 PLUGINCAPS_REQUESTERADAPTER */
    qmPluginFunc SystemRequest, FileRequest, PathRequest, StringRequest, ListRequest, FontRequest,
        ColorRequest, FreeRequest;
    /* 156-166 PLUGINCAPS_FILEADAPTER */
    qmFOpenFunc FOpen;
    qmFCloseFunc FClose;
    qmFReadFunc FRead;
    qmFGetCFunc FGetC;
    qmFWriteFunc FWrite;
    qmFPutCFunc FPutC;
    qmFSeekFunc FSeek;
    qmFFlushFunc FFlush;
    qmFEofFunc FEof;
    qmFStatFunc FStat;
    qmStatFunc Stat;
    /* 167-171 PLUGINCAPS_DIRADAPTER (170 with extension bit 1, 171 with bit 2) */
    qmOpenDirFunc OpenDir;
    qmCloseDirFunc CloseDir;
    qmNextDirEntryFunc NextDirEntry;
    qmRewindDirFunc RewindDir;
    qmStatDirFunc StatDir;
    /* 172-176 PLUGINCAPS_AUDIOADAPTER */
    qmPluginFunc OpenAudio, CloseAudio, AllocAudioChannel, FreeAudioChannel, SetChannelAttributes;
    /* 177 PLUGINCAPS_EXTENSION */
    qmGetExtensionsFunc GetExtensions;
    /* 178-182 PLUGINCAPS_NETWORKADAPTER */
    qmPluginFunc OpenConnection, CloseConnection, GetConnectionInfo, ReceiveData, SendData;
    /* 183-186 PLUGINCAPS_SERIALIZE */
    qmInitSerializerFunc InitSerializer;
    qmFreeSerializerFunc FreeSerializer;
    qmSerializeItemFunc SerializeItem;
    qmDeserializeItemFunc DeserializeItem;
    /* 187-189 PLUGINCAPS_ICON */
    qmPluginFunc LoadIcon, GetIconImages, FreeIcon;
    /* 190-191 PLUGINCAPS_SAVEICON, 192 host: its saver table */
    qmRegisterSaverFunc RegisterIconSaver;
    qmPluginFunc SaveIcon;
    qmPluginSaver *iconsavers;
    /* 193-195 PLUGINCAPS_IPCADAPTER */
    qmPluginFunc CreateIPCPort, FreeIPCPort, SendIPCMessage;
} qmPluginInfo;

/* Byte offset of slot n of the record (slot n is word 37 + n of the interface). */
#define QM_PLUGIN_SLOT_OFFSET(n) (offsetof(qmPluginInfo, extflags) + (size_t)(n) * sizeof(void *))

/* Exports, for plug-in sources: mark InitPlugin, ClosePlugin and every entry point with QM_EXPORT. */
#define QM_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
}
#endif

#endif
