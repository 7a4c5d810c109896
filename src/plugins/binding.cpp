// Binding one plug-in file: open the shared object, let the plug-in describe itself in its information
// record, check its name and the host version it needs, and resolve the entry points of every capability
// it declares into the record's slots. Nothing of a failed binding stays behind.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "charset/encoding.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "os/qmos.h"
#include "os/qmos_files.h"
#include "plugins/elf_check.h"
#include "plugins/host_hooks.h"
#include "plugins/plugins.h"
#include "runtime/services.h"

namespace {

// --- the record's layout ---------------------------------------------------------------------------

// The 37 leading words: 32-bit, except those that hold a pointer (texts, the file-type list and the
// plug-in's own word), which are pointer-sized. Each sits at the next multiple of its own size.
constexpr bool word_holds_pointer(int word) {
    // These numbers must agree with the QM_WORD_AT list below: words 5 to 13 run from name to
    // helpfile, 15 is filetypes and 19 is userword. Where pointers are wider than 32 bits, a word
    // classed wrongly here shifts the expected offsets and the assertions stop the build.
    return (word >= 5 && word <= 13) || word == 15 || word == 19;
}
constexpr size_t word_size(int word) {
    return word_holds_pointer(word) ? sizeof(void *) : sizeof(uint32_t);
}
// The offset is found by replaying the layout from word 0, padding included, at compile time. With
// 8-byte pointers, words 0 to 4 end at byte 20, so word 5 starts at 24; words 5 to 13 fill 24 to
// 95, word 14 sits at 96, and word 15 moves from 100 up to 104.
constexpr size_t word_offset(int word) {
    size_t offset = 0;
    // The loop has no bound of its own: it ends when w reaches the word asked for, so word must
    // not be negative.
    for (int w = 0;; ++w) {
        // Rounds up to a multiple of the word's own size: offset 20 with size 8 gives (20 + 7) / 8
        // * 8 = 24, while an offset that is already a multiple stays as it is.
        offset = (offset + word_size(w) - 1) / word_size(w) * word_size(w);
        // Returning after the rounding but before the size is added gives the start of the word,
        // past the padding in front of it.
        if (w == word) return offset;
        offset += word_size(w);
    }
}

// Size is checked as well as offset because padding can hide a wrong width. With 8-byte pointers,
// codekind at 96 is followed by four bytes of padding; were it eight bytes wide, filetypes would
// still land at 104 and the offsets alone would not show the change.
#define QM_WORD_AT(field, word)                                                                              \
    static_assert(offsetof(qmPluginInfo, field) == word_offset(word) &&                                      \
                      sizeof(qmPluginInfo::field) == word_size(word),                                        \
                  "word " #word " (" #field ") is out of place")
// Plug-ins are built apart from the host and fill this record through its layout, so a field that
// is moved, inserted or resized would make the two sides read different bytes. These assertions
// turn such an edit into a build failure.
QM_WORD_AT(capabilities, 0);
QM_WORD_AT(version, 1);
QM_WORD_AT(revision, 2);
QM_WORD_AT(hostversion, 3);
QM_WORD_AT(hostrevision, 4);
QM_WORD_AT(name, 5);
QM_WORD_AT(modulename, 6);
QM_WORD_AT(author, 7);
QM_WORD_AT(description, 8);
QM_WORD_AT(copyright, 9);
QM_WORD_AT(url, 10);
QM_WORD_AT(date, 11);
QM_WORD_AT(settings, 12);
QM_WORD_AT(helpfile, 13);
QM_WORD_AT(codekind, 14);
QM_WORD_AT(filetypes, 15);
QM_WORD_AT(dispbitmapflags, 16);
QM_WORD_AT(disppixfmt, 17);
QM_WORD_AT(disabled, 18);
QM_WORD_AT(userword, 19);
QM_WORD_AT(dispextraflags, 20);
QM_WORD_AT(reserved21, 21);
QM_WORD_AT(audiobuffersize, 22);
QM_WORD_AT(audiochannels, 23);
QM_WORD_AT(dispadapterflags, 24);
QM_WORD_AT(reqadapterflags, 25);
QM_WORD_AT(timeradapterflags, 26);
QM_WORD_AT(audioadapterflags, 27);
// QM_WORD_AT takes one word per field, so this array of eight 32-bit words is checked by hand.
// With 8-byte pointers it covers bytes 168 to 199 and word 36 follows at 200.
static_assert(offsetof(qmPluginInfo, loaderflags) == word_offset(28) &&
                  sizeof(qmPluginInfo::loaderflags) == 8 * word_size(28) &&
                  word_offset(36) == word_offset(28) + 32,
              "words 28-35 are the loader flags");
QM_WORD_AT(ipcadapterflags, 36);
#undef QM_WORD_AT

// Slot 0 follows word 36, pointer-aligned; the record ends after slot 195.
static_assert(QM_PLUGIN_SLOT_OFFSET(0) ==
              (word_offset(36) + word_size(36) + sizeof(void *) - 1) / sizeof(void *) * sizeof(void *));
// Slot 196 would be the first one past the end. The record is allocated with sizeof(qmPluginInfo),
// so this equality is what keeps a store to slot 195 inside the allocation.
static_assert(sizeof(qmPluginInfo) == QM_PLUGIN_SLOT_OFFSET(196));
// One pointer-sized word for each possible capability bit, indexed by bit number; the loop over 32
// bits in plugin_load_file relies on this length.
static_assert(sizeof(qmPluginInfo::extflags) == 32 * sizeof(void *));

// The width matters as much as the place: store_slot copies a whole pointer to the slot's offset,
// and a narrower field there would let the copy run into its neighbour.
#define QM_SLOT_AT(field, slot)                                                                              \
    static_assert(offsetof(qmPluginInfo, field) == QM_PLUGIN_SLOT_OFFSET(slot) &&                            \
                      sizeof(qmPluginInfo::field) == sizeof(void *),                                         \
                  #field " is not slot " #slot)
// These ten fields stand outside the capability table, so their places are asserted one by one.
// plugin_load_file stores slots 35, 36 and 177 by number; the other seven are not filled from
// exports here.
QM_SLOT_AT(chainnamed, 32);
QM_SLOT_AT(libinit, 33);
QM_SLOT_AT(required, 34);
QM_SLOT_AT(InitPlugin, 35);
QM_SLOT_AT(ClosePlugin, 36);
QM_SLOT_AT(imagesavers, 87);
QM_SLOT_AT(animsavers, 92);
QM_SLOT_AT(samplesavers, 95);
QM_SLOT_AT(GetExtensions, 177);
QM_SLOT_AT(iconsavers, 192);

// --- the exports of each capability ----------------------------------------------------------------

// In the order of lookup: capabilities in the binding order, and within one its required names, then
// its optional groups (an extension flag value, 0 for required). The display adapter takes its names in
// an order of its own. X(capability, extension flag, export name, slot)
#define QM_CAPABILITY_EXPORTS(X)                                                                             \
    X(VECTOR, 0, GetPathExtents, 55)                                                                         \
    X(VECTOR, 0, DrawPath, 56)                                                                               \
    X(VECTOR, 0, TranslatePath, 57)                                                                          \
    X(VECTOR, 0, GetCurrentPoint, 58)                                                                        \
    X(VECTOR, 0, CreateVectorFont, 59)                                                                       \
    X(VECTOR, 0, FreeVectorFont, 60)                                                                         \
    X(VECTOR, 0, OpenFont, 61)                                                                               \
    X(VECTOR, 0, CloseFont, 62)                                                                              \
    X(VIDEO, 0, OpenVideo, 63)                                                                               \
    X(VIDEO, 0, CloseVideo, 64)                                                                              \
    X(VIDEO, 0, NextPacket, 65)                                                                              \
    X(VIDEO, 0, FreePacket, 66)                                                                              \
    X(VIDEO, 0, DecodeVideoFrame, 67)                                                                        \
    X(VIDEO, 0, DecodeAudioFrame, 68)                                                                        \
    X(VIDEO, 0, SeekVideo, 69)                                                                               \
    X(VIDEO, 0, FlushAudio, 70)                                                                              \
    X(VIDEO, 0, FlushVideo, 71)                                                                              \
    X(VIDEO, 0, GetVideoFrames, 72)                                                                          \
    X(VIDEO, 0, GetVideoFormat, 73)                                                                          \
    X(LIBRARY, 0, GetBaseTable, 74)                                                                          \
    X(LIBRARY, 0, GetCommands, 75)                                                                           \
    X(LIBRARY, 0, GetConstants, 76)                                                                          \
    X(LIBRARY, 0, InitLibrary, 77)                                                                           \
    X(LIBRARY, 0, FreeLibrary, 78)                                                                           \
    X(LIBRARY, 1, GetLibraryCount, 79)                                                                       \
    X(LIBRARY, 1, SetCurrentLibrary, 80)                                                                     \
    X(LIBRARY, 4, GetHelpStrings, 81)                                                                        \
    X(LIBRARY, 8, PushUpvalues, 82)                                                                          \
    X(CONVERT, 0, GetScript, 83)                                                                             \
    X(CONVERT, 0, FreeScript, 84)                                                                            \
    X(IMAGE, 0, IsImage, 37)                                                                                 \
    X(IMAGE, 0, LoadImage, 38)                                                                               \
    X(IMAGE, 0, GetImage, 39)                                                                                \
    X(IMAGE, 0, FreeImage, 40)                                                                               \
    X(IMAGE, 0, TransformImage, 41)                                                                          \
    X(ANIM, 0, OpenAnim, 42)                                                                                 \
    X(ANIM, 0, LoadFrame, 43)                                                                                \
    X(ANIM, 0, FreeFrame, 44)                                                                                \
    X(ANIM, 0, GetFrameDelay, 45)                                                                            \
    X(ANIM, 0, CloseAnim, 46)                                                                                \
    X(ANIM, 2, GetFrame, 47)                                                                                 \
    X(ANIM, 2, TransformFrame, 48)                                                                           \
    X(ANIM, 2, FreeVectorFrame, 49)                                                                          \
    X(SOUND, 0, OpenStream, 50)                                                                              \
    X(SOUND, 0, CloseStream, 51)                                                                             \
    X(SOUND, 0, SeekStream, 52)                                                                              \
    X(SOUND, 0, StreamSamples, 53)                                                                           \
    X(SOUND, 0, GetFormatName, 54)                                                                           \
    X(SAVEIMAGE, 0, RegisterImageSaver, 85)                                                                  \
    X(SAVEIMAGE, 0, SaveImage, 86)                                                                           \
    X(SAVEANIM, 0, RegisterAnimSaver, 88)                                                                    \
    X(SAVEANIM, 0, BeginAnimStream, 89)                                                                      \
    X(SAVEANIM, 0, WriteAnimFrame, 90)                                                                       \
    X(SAVEANIM, 0, FinishAnimStream, 91)                                                                     \
    X(SAVESAMPLE, 0, RegisterSampleSaver, 93)                                                                \
    X(SAVESAMPLE, 0, SaveSample, 94)                                                                         \
    X(REQUIRE, 0, RequirePlugin, 96)                                                                         \
    X(DISPLAYADAPTER, 0, HandleEvents, 97)                                                                   \
    X(DISPLAYADAPTER, 0, WaitEvents, 98)                                                                     \
    X(DISPLAYADAPTER, 0, ForceEventLoopIteration, 99)                                                        \
    X(DISPLAYADAPTER, 0, DetermineBorderSizes, 102)                                                          \
    X(DISPLAYADAPTER, 0, OpenDisplay, 103)                                                                   \
    X(DISPLAYADAPTER, 0, CloseDisplay, 104)                                                                  \
    X(DISPLAYADAPTER, 0, ChangeBufferSize, 105)                                                              \
    X(DISPLAYADAPTER, 0, ShowHideDisplay, 106)                                                               \
    X(DISPLAYADAPTER, 0, SizeMoveDisplay, 107)                                                               \
    X(DISPLAYADAPTER, 0, SetDisplayTitle, 108)                                                               \
    X(DISPLAYADAPTER, 0, ActivateDisplay, 109)                                                               \
    X(DISPLAYADAPTER, 0, SetDisplayAttributes, 110)                                                          \
    X(DISPLAYADAPTER, 0, CreatePointer, 111)                                                                 \
    X(DISPLAYADAPTER, 0, FreePointer, 112)                                                                   \
    X(DISPLAYADAPTER, 0, SetPointer, 113)                                                                    \
    X(DISPLAYADAPTER, 0, ShowHidePointer, 114)                                                               \
    X(DISPLAYADAPTER, 0, MovePointer, 115)                                                                   \
    X(DISPLAYADAPTER, 0, GetMousePos, 116)                                                                   \
    X(DISPLAYADAPTER, 0, GetQualifiers, 117)                                                                 \
    X(DISPLAYADAPTER, 0, BltBitMap, 118)                                                                     \
    X(DISPLAYADAPTER, 0, RectFill, 119)                                                                      \
    X(DISPLAYADAPTER, 0, WritePixel, 120)                                                                    \
    X(DISPLAYADAPTER, 0, Line, 121)                                                                          \
    X(DISPLAYADAPTER, 0, VWait, 101)                                                                         \
    X(DISPLAYADAPTER, 0, GetMonitorInfo, 122)                                                                \
    X(DISPLAYADAPTER, 0, FreeMonitorInfo, 123)                                                               \
    X(DISPLAYADAPTER, 0, GrabScreenPixels, 124)                                                              \
    X(DISPLAYADAPTER, 0, FreeGrabScreenPixels, 125)                                                          \
    X(DISPLAYADAPTER, 0, AllocVideoBitMap, 136)                                                              \
    X(DISPLAYADAPTER, 0, FreeVideoBitMap, 137)                                                               \
    X(DISPLAYADAPTER, 0, ReadVideoPixels, 138)                                                               \
    X(DISPLAYADAPTER, 0, FreeVideoPixels, 139)                                                               \
    X(DISPLAYADAPTER, 0, DoVideoBitMapMethod, 140)                                                           \
    X(DISPLAYADAPTER, 0, BeginDoubleBuffer, 132)                                                             \
    X(DISPLAYADAPTER, 0, EndDoubleBuffer, 133)                                                               \
    X(DISPLAYADAPTER, 0, Flip, 134)                                                                          \
    X(DISPLAYADAPTER, 0, Cls, 135)                                                                           \
    X(DISPLAYADAPTER, 0, AllocBitMap, 141)                                                                   \
    X(DISPLAYADAPTER, 0, FreeBitMap, 142)                                                                    \
    X(DISPLAYADAPTER, 0, LockBitMap, 143)                                                                    \
    X(DISPLAYADAPTER, 0, UnLockBitMap, 144)                                                                  \
    X(DISPLAYADAPTER, 0, GetBitMapAttr, 145)                                                                 \
    X(DISPLAYADAPTER, 0, Sleep, 100)                                                                         \
    X(DISPLAYADAPTER, 1, AdapterMainLoop, 126)                                                               \
    X(DISPLAYADAPTER, 2, SetPalette, 127)                                                                    \
    X(DISPLAYADAPTER, 4, SetMenuBar, 128)                                                                    \
    X(DISPLAYADAPTER, 4, SetMenuAttributes, 129)                                                             \
    X(DISPLAYADAPTER, 4, GetMenuAttributes, 130)                                                             \
    X(DISPLAYADAPTER, 8, SetTrayIcon, 131)                                                                   \
    X(TIMERADAPTER, 0, RegisterTimer, 146)                                                                   \
    X(TIMERADAPTER, 0, FreeTimer, 147)                                                                       \
    X(REQUESTERADAPTER, 0, SystemRequest, 148)                                                               \
    X(REQUESTERADAPTER, 0, FileRequest, 149)                                                                 \
    X(REQUESTERADAPTER, 0, PathRequest, 150)                                                                 \
    X(REQUESTERADAPTER, 0, StringRequest, 151)                                                               \
    X(REQUESTERADAPTER, 0, ListRequest, 152)                                                                 \
    X(REQUESTERADAPTER, 0, FontRequest, 153)                                                                 \
    X(REQUESTERADAPTER, 0, ColorRequest, 154)                                                                \
    X(REQUESTERADAPTER, 0, FreeRequest, 155)                                                                 \
    X(FILEADAPTER, 0, FOpen, 156)                                                                            \
    X(FILEADAPTER, 0, FClose, 157)                                                                           \
    X(FILEADAPTER, 0, FRead, 158)                                                                            \
    X(FILEADAPTER, 0, FGetC, 159)                                                                            \
    X(FILEADAPTER, 0, FWrite, 160)                                                                           \
    X(FILEADAPTER, 0, FPutC, 161)                                                                            \
    X(FILEADAPTER, 0, FSeek, 162)                                                                            \
    X(FILEADAPTER, 0, FFlush, 163)                                                                           \
    X(FILEADAPTER, 0, FEof, 164)                                                                             \
    X(FILEADAPTER, 0, FStat, 165)                                                                            \
    X(FILEADAPTER, 0, Stat, 166)                                                                             \
    X(DIRADAPTER, 0, OpenDir, 167)                                                                           \
    X(DIRADAPTER, 0, CloseDir, 168)                                                                          \
    X(DIRADAPTER, 0, NextDirEntry, 169)                                                                      \
    X(DIRADAPTER, 1, RewindDir, 170)                                                                         \
    X(DIRADAPTER, 2, StatDir, 171)                                                                           \
    X(AUDIOADAPTER, 0, OpenAudio, 172)                                                                       \
    X(AUDIOADAPTER, 0, CloseAudio, 173)                                                                      \
    X(AUDIOADAPTER, 0, AllocAudioChannel, 174)                                                               \
    X(AUDIOADAPTER, 0, FreeAudioChannel, 175)                                                                \
    X(AUDIOADAPTER, 0, SetChannelAttributes, 176)                                                            \
    X(NETWORKADAPTER, 0, OpenConnection, 178)                                                                \
    X(NETWORKADAPTER, 0, CloseConnection, 179)                                                               \
    X(NETWORKADAPTER, 0, GetConnectionInfo, 180)                                                             \
    X(NETWORKADAPTER, 0, ReceiveData, 181)                                                                   \
    X(NETWORKADAPTER, 0, SendData, 182)                                                                      \
    X(SERIALIZE, 0, InitSerializer, 183)                                                                     \
    X(SERIALIZE, 0, FreeSerializer, 184)                                                                     \
    X(SERIALIZE, 0, SerializeItem, 185)                                                                      \
    X(SERIALIZE, 0, DeserializeItem, 186)                                                                    \
    X(ICON, 0, LoadIcon, 187)                                                                                \
    X(ICON, 0, GetIconImages, 188)                                                                           \
    X(ICON, 0, FreeIcon, 189)                                                                                \
    X(SAVEICON, 0, RegisterIconSaver, 190)                                                                   \
    X(SAVEICON, 0, SaveIcon, 191)                                                                            \
    X(IPCADAPTER, 0, CreateIPCPort, 193)                                                                     \
    X(IPCADAPTER, 0, FreeIPCPort, 194)                                                                       \
    X(IPCADAPTER, 0, SendIPCMessage, 195)

// The name in a table row does double duty: it is the record field checked here and, turned into a
// string further down, the symbol asked of dlsym. A row therefore has to spell the field and the
// export alike, and a slot number that does not fit the field fails the build.
#define QM_EXPORT_SLOT_AT(cap, ext, name, slot) QM_SLOT_AT(name, slot);
QM_CAPABILITY_EXPORTS(QM_EXPORT_SLOT_AT)
#undef QM_EXPORT_SLOT_AT
#undef QM_SLOT_AT

struct CapabilityExport {
    // Exactly one bit, since capability_index turns it into an index and resolve_capabilities
    // tests it against the plug-in's mask.
    uint32_t capability;
    uint32_t extension; // 0: required; else the extension flag that asks for it
    const char *name;
    // Also decides where the symbol is written, through QM_PLUGIN_SLOT_OFFSET.
    int slot;
};

// Rows of one capability must stay next to each other. resolve_capabilities takes a change of
// capability in the following row as the end of a group, so a group split in two would join its
// loader list twice. table_is_sound does not check this order.
constexpr CapabilityExport capability_exports[] = {
#define QM_EXPORT_ENTRY(cap, ext, name, slot) {PLUGINCAPS_##cap, ext, #name, slot},
    QM_CAPABILITY_EXPORTS(QM_EXPORT_ENTRY)
#undef QM_EXPORT_ENTRY
};

// Every known capability but the extension bit has exports; the table names each slot once.
constexpr bool table_is_sound() {
    uint32_t seen = 0;
    bool slot_used[196] = {};
    for (const CapabilityExport &e : capability_exports) {
        // The range test comes first because it guards the index into slot_used. The lower bound
        // of 37 keeps table rows off the slots before it, among them InitPlugin at 35 and
        // ClosePlugin at 36, which plugin_load_file fills itself.
        if (e.slot < 37 || e.slot > 195 || slot_used[e.slot]) return false;
        slot_used[e.slot] = true;
        seen |= e.capability;
    }
    // Equality works both ways: a known capability without a row leaves a bit unset, and a row
    // with a bit above the low 23 sets one too many. A new capability thus needs its rows and a
    // wider mask together.
    return seen == (0x7FFFFFu & ~uint32_t(PLUGINCAPS_EXTENSION));
}
static_assert(table_is_sound());

// Capabilities whose plug-ins join that capability's loader list when bound.
constexpr uint32_t JOINING_CAPABILITIES =
    PLUGINCAPS_VIDEO | PLUGINCAPS_IMAGE | PLUGINCAPS_ANIM | PLUGINCAPS_SOUND | PLUGINCAPS_ICON;
// Every capability that has a loader list.
constexpr uint32_t LOADER_LIST_CAPABILITIES[] = {
    PLUGINCAPS_FILEADAPTER, PLUGINCAPS_DIRADAPTER, PLUGINCAPS_IMAGE,          PLUGINCAPS_ANIM,
    PLUGINCAPS_SOUND,       PLUGINCAPS_VIDEO,      PLUGINCAPS_NETWORKADAPTER, PLUGINCAPS_ICON};
// Extension flag of those capabilities: serve only loader chains that name the plug-in.
constexpr uint32_t EXT_OWN_CHAIN = QM_EXT_OWNCHAIN;
// The low 23 bits, 0 to 22. plugin_load_file refuses a plug-in that declares none of them; higher
// bits next to a known one are let through and match no row of the export table. The literal in
// table_is_sound has to change along with this one.
constexpr uint32_t KNOWN_CAPABILITIES = 0x7FFFFF;

// Compared without regard to case: Default.qmp is refused just like default.qmp, while
// _default.qmp with the module name "default" is accepted.
const char *const reserved_module_names[] = {"default",   "standard", "inbuilt",
                                             "quillmere", "system",   "native"};

// The bit number serves as the index into extflags: 0x10 gives 4. The argument must not be 0, for
// which __builtin_ctz has no defined result.
int capability_index(uint32_t bit) {
    return __builtin_ctz(bit);
}

// Reads what plugin_load_file stored from GetExtensions, so it gives useful flags only after that
// step. A stored word of 0x105 yields 0x05.
uint32_t extension_flags(const qmPluginInfo *info, uint32_t capability) {
    // Only the low byte of an extension word means anything.
    return uint32_t(info->extflags[capability_index(capability)]) & 0xFF;
}

// The slot number is not checked here, so callers must stay within 0 to 195. A null symbol is
// stored as a null function pointer, which plugin_load_file relies on when it tests InitPlugin and
// ClosePlugin after storing them.
void store_slot(qmPluginInfo *info, int slot, void *symbol) {
    // The slots are typed function pointers; a symbol's address is copied in as it stands.
    std::memcpy(reinterpret_cast<char *>(info) + QM_PLUGIN_SLOT_OFFSET(slot), &symbol, sizeof symbol);
}

bool same_nocase(const char *a, const char *b) {
    return text_compare_nocase(a, b) == 0;
}

// The file part of the absolute path without its last four characters (the ".qmp") must equal the
// module name, or be "_" and the module name; reserved names are refused unless underscored.
bool module_name_matches(const char *absolute, const char *modulename) {
    // The plug-in supplies this text during InitPlugin, and the record starts out zeroed, so it is
    // still null when the plug-in did not set it.
    if (!modulename) return false;
    const char *file = file_part(absolute);
    char stem[PLUGIN_PATH_SIZE];
    size_t n = std::strlen(file);
    // The cut goes by length and does not compare the four characters: "png.qmp" has 7 characters
    // and leaves "png". A file part of four characters or fewer leaves an empty stem.
    n = n > 4 ? n - 4 : 0;
    // One byte is kept for the terminator written after the copy, so a stem of exactly the
    // buffer's size is refused too.
    if (n >= sizeof stem) return false;
    std::memcpy(stem, file, n);
    stem[n] = 0;
    // This test stands before the reserved-name loop so that an underscored file skips it:
    // "_system.qmp" with the module name "system" passes here, while "system.qmp" passes the next
    // comparison and is then refused by the loop.
    if (stem[0] == '_' && same_nocase(stem + 1, modulename)) return true;
    if (!same_nocase(stem, modulename)) return false;
    for (const char *reserved : reserved_module_names)
        if (same_nocase(modulename, reserved)) return false;
    return true;
}

// What a failing binding has to undo, in reverse order of making.
struct Binding {
    // Binding has no destructor, so leaving the scope undoes nothing. Once one of these fields is
    // set, an error path has to go through fail; on success the handle takes over and the Binding
    // is simply dropped.
    pluginhandleinfo *handle = nullptr;
    // Kept here rather than in the handle until the binding has succeeded; handle->info is set at
    // the very end of plugin_load_file.
    qmPluginInfo *info = nullptr;
    void *library = nullptr;
    bool initialised = false; // InitPlugin succeeded: ClosePlugin is owed
    uint32_t joined = 0;      // loader lists the record was added to

    // Call it once and return its result straight away: the fields are not cleared, so a second
    // call would release the same things again. It hands the code back so that a caller can write
    // the undoing and the return as one statement. Each round of the loop takes the lowest set
    // bit: joined 0b1100 removes 0b0100, then 0b1000.
    int fail(int code) {
        for (uint32_t rest = joined; rest; rest &= rest - 1)
            loader_list_remove(info, rest & (~rest + 1));
        // ClosePlugin is code inside the library and works on the record, so it has to run before
        // dlclose and before the record is freed. It is skipped when InitPlugin was not reached or
        // failed.
        if (initialised) plugin_call(info, info->ClosePlugin);
        if (library) dlclose(library);
        // The record and the handle come from qmos_alloc, not from the library, so they are still
        // valid memory after dlclose.
        qmos_free(info);
        qmos_free(handle);
        return code;
    }
};

// For failures where the file itself is the answer: the error text is the file part of the path as
// the caller gave it, not of the absolute path. The path must not be null, which plugin_load_file
// ensures by replacing null with an empty string.
int fail_load(Binding &b, int code, const char *given_path) {
    set_error_string(file_part(given_path));
    return b.fail(code);
}

// Looks up the exports of every capability in the mask, joining loader lists on the way.
int resolve_capabilities(Binding &b, uint32_t mask) {
    qmPluginInfo *info = b.info;
    const size_t count = sizeof capability_exports / sizeof capability_exports[0];
    // A single pass over the table gives the lookup its fixed order, so with several exports
    // missing, the first one in table order is reported. On failure the Binding has already been
    // undone, and the caller just returns the code.
    for (size_t i = 0; i < count; ++i) {
        const CapabilityExport &e = capability_exports[i];
        if (!(mask & e.capability)) continue;
        // An optional group is looked up when its flag is set, and from then on its names are as
        // binding as required ones. A display adapter with flag 4 must export SetMenuBar,
        // SetMenuAttributes and GetMenuAttributes; without the flag, these lookups are skipped and
        // their slots left alone.
        if (!e.extension || (extension_flags(info, e.capability) & e.extension)) {
            void *symbol = dlsym(b.library, e.name);
            if (!symbol) {
                // The error text names the missing export, not the plug-in.
                set_error_string(e.name);
                return b.fail(ERR_PLUGINSYMBOL);
            }
            store_slot(info, e.slot, symbol);
        }
        // Evaluated even when the row's own lookup was skipped. The last ANIM row,
        // FreeVectorFrame, belongs to the optional group 2, and an animation plug-in without that
        // flag must still join its list here. The test for the table's end comes first, so the
        // next row is not read past the last one.
        const bool last_of_capability =
            i + 1 == count || capability_exports[i + 1].capability != e.capability;
        if (last_of_capability && (e.capability & JOINING_CAPABILITIES) &&
            !(extension_flags(info, e.capability) & EXT_OWN_CHAIN)) {
            // Joining waits until the capability's exports have been resolved, so the list does
            // not receive a record with required slots still empty.
            if (int rc = loader_list_add(info, e.capability)) return b.fail(rc);
            // Noted only after the list accepted the record, so fail takes back just what was
            // added. If a plug-in declares VIDEO and IMAGE but lacks LoadImage, it has already
            // joined the VIDEO list, and this bit is what gets it removed again.
            b.joined |= e.capability;
        }
    }
    return 0;
}

// Reader handed to elf_segments_fit, with the context pointing at the open descriptor. It answers
// true only for a complete read; an error or the end of the file before n bytes counts as failure.
bool read_at(void *context, uint64_t offset, void *buffer, size_t n) {
    const int fd = *static_cast<int *>(context);
    // The offset is tested first because off_t is signed: a value above INT64_MAX would turn
    // negative in the cast. pread takes its own offset and leaves the descriptor's position alone.
    return offset <= uint64_t(INT64_MAX) && pread(fd, buffer, n, off_t(offset)) == ssize_t(n);
}

// What the loader must not be given: anything but a regular file (a FIFO would hold its open until a
// writer came, at every start when it lies among the plug-ins) and a file it would map past the end
// (a plug-in cut short faults when touched). 0, or 1520 with a text in the loader's own words. A file
// that cannot be examined is left to the loader, which says why.
int refuse_unmappable(const char *system_path, const char *absolute) {
    // stat follows symbolic links, so a link to a regular file is judged by its target.
    struct stat st;
    if (stat(system_path, &st) != 0) return 0;
    // Tested before the file is opened, so that a device or FIFO found under this name is not even
    // opened here.
    if (!S_ISREG(st.st_mode)) {
        set_error_string((std::string(absolute) + ": not a regular file").c_str());
        return ERR_DLOPEN;
    }
    // O_NONBLOCK keeps this open from waiting should the name have become a FIFO since the stat
    // above; O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    int fd = open(system_path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return 0;
    // Starting from Other means that a failed fstat, or a file that is no longer regular, ends in
    // no refusal and leaves the verdict to dlopen.
    qmElfFit fit = qmElfFit::Other;
    // The opened file is examined anew, because the name may by now lead to another file than the
    // one stat saw. The size used for the check thus belongs to the same file that read_at reads.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        fit = elf_segments_fit(uint64_t(st.st_size), read_at, &fd);
    close(fd);
    // Only a file found to be cut short is refused here. Other results go on to dlopen, whose own
    // message then explains what is wrong.
    if (fit != qmElfFit::CutShort) return 0;
    set_error_string((std::string(absolute) + ": file too short").c_str());
    return ERR_DLOPEN;
}

} // namespace

// Returns 0, or an error code with whatever was made undone again. The order is fixed by need:
// InitPlugin fills the record, the name and version checks read it, GetExtensions supplies the
// flags, and the export lookup depends on them. Both mask and out may be null, and neither is
// written on failure.
int plugin_load_file(const char *path, uint32_t *mask, pluginhandleinfo **out) {
    Binding b;
    // The path is used again by the later fail_load calls, which take its file part, so null is
    // replaced once for the whole function.
    if (!path) path = "";
    b.handle = static_cast<pluginhandleinfo *>(qmos_alloc(int(sizeof(pluginhandleinfo)), 1));
    // Nothing else has been made yet, so this is the one error exit that needs no fail.
    if (!b.handle) return ERR_MEM;

    // The loader gets the absolute path in the system's encoding; a path too long for the buffer is
    // refused rather than cut, since a cut path could name another file.
    char absolute[PLUGIN_PATH_SIZE];
    // An empty result is treated like a failed one, and both report the same text.
    if (!qmos_full_path(path, absolute, int(sizeof absolute)) || !absolute[0]) {
        set_error_string("File name too long");
        return b.fail(ERR_DLOPEN);
    }
    // This copy does not belong to the Binding, so it is freed by hand both on refusal and after
    // dlopen.
    char *system_path = qmos_utf8_copy(absolute, 0);
    if (!system_path) return b.fail(ERR_MEM);
    if (int rc = refuse_unmappable(system_path, absolute)) {
        qmos_free(system_path);
        return b.fail(rc);
    }
    // RTLD_LOCAL keeps the plug-in's symbols from serving libraries loaded later, which matters
    // because plug-ins export the same names, such as InitPlugin. With RTLD_LAZY a function the
    // plug-in imports is resolved at its first call, so a missing one need not show up here.
    b.library = dlopen(system_path, RTLD_LAZY | RTLD_LOCAL);
    qmos_free(system_path);
    if (!b.library) {
        // dlerror clears its message when read and gives null when there is none, hence the single
        // call and the test.
        const char *why = dlerror();
        set_error_string(why ? why : "");
        return b.fail(ERR_DLOPEN);
    }

    // The record is the host's memory, handed to the plug-in to fill in, and has to last until
    // ClosePlugin has returned.
    b.info = static_cast<qmPluginInfo *>(qmos_alloc(int(sizeof(qmPluginInfo)), 1));
    if (!b.info) return b.fail(ERR_MEM);
    qmPluginInfo *info = b.info;
    // Both entry points are stored before either is tested, so that the check below can read them
    // through their typed fields. They are looked up outside the table because a plug-in needs
    // them whatever it can do.
    store_slot(info, 35, dlsym(b.library, "InitPlugin"));
    store_slot(info, 36, dlsym(b.library, "ClosePlugin"));
    if (!info->InitPlugin || !info->ClosePlugin) return fail_load(b, ERR_LOADPLUGIN, path);

    // The record is still zero here, so codekind cannot ask for the bridge: the call is direct.
    info->hostversion = QM_HOST_VERSION;
    // These two words serve both directions: InitPlugin sees the host's version in them, and
    // afterwards they are read as the version the plug-in needs. A plug-in that leaves them alone
    // therefore passes the version check.
    info->hostrevision = QM_HOST_REVISION;
    // Without a root table InitPlugin is not called at all, and the binding fails the same way as
    // when it returns false. The path passed on is a buffer on this function's stack, so a plug-in
    // that wants it later has to copy the text.
    if (!host_root_table || !info->InitPlugin(info, host_root_table, absolute))
        return fail_load(b, ERR_LOADPLUGIN, path);
    // Set right after success, before the first check that can fail, so that the failures below
    // call ClosePlugin and those above do not.
    b.initialised = true;

    // Can be checked only now, since the module name does not exist before InitPlugin has filled
    // the record. The absolute path is used, whose file part is the name actually opened.
    if (!module_name_matches(absolute, info->modulename)) return fail_load(b, ERR_LOADPLUGIN, path);

    // Read once: the handle's mask, the extension queries, the export lookup and the caller's mask
    // all work from this copy, even if later plug-in calls should change the word in the record.
    const uint32_t caps = info->capabilities;
    b.handle->mask = caps;

    // The revision counts only when the versions are equal. With a host at 3.2, a plug-in asking
    // for 3.3 or 4.0 is refused, while 3.2, 3.1 and 2.9 go on.
    if (info->hostversion > QM_HOST_VERSION ||
        (info->hostversion == QM_HOST_VERSION && info->hostrevision > QM_HOST_REVISION)) {
        char version[32];
        // Two 32-bit numbers take at most 11 characters each with their sign; with the dot and the
        // terminator that is 24 of the 32 bytes. The text tells which host version the plug-in
        // asks for.
        std::snprintf(version, sizeof version, "%d.%d", info->hostversion, info->hostrevision);
        set_error_string(version);
        return b.fail(ERR_NEWQMPLUGIN);
    }

    if (caps & PLUGINCAPS_EXTENSION) {
        // GetExtensions has no row in the table, so it is looked up here, and a plug-in that
        // declares the extension bit without exporting it is refused. This has to come before
        // resolve_capabilities, which reads the flags to decide which optional names to look up.
        void *symbol = dlsym(b.library, "GetExtensions");
        if (!symbol) {
            set_error_string("GetExtensions");
            return b.fail(ERR_PLUGINSYMBOL);
        }
        store_slot(info, 177, symbol);
        // One question for each declared bit, with the answer stored under the bit's number, where
        // extension_flags looks for it. The extension bit itself is left out, and undeclared
        // capabilities keep the word they had.
        for (int n = 0; n < 32; ++n) {
            const uint32_t bit = uint32_t(1) << n;
            if ((caps & bit) && bit != PLUGINCAPS_EXTENSION)
                info->extflags[n] = plugin_call(info, info->GetExtensions, bit, uint32_t(0));
        }
    }

    // resolve_capabilities has already called fail when it returns a code, so this must pass the
    // code on without calling fail again.
    if (int rc = resolve_capabilities(b, caps)) return rc;

    // With no known bit the lookup above matched no row, so nothing was joined. A mask of 0 ends
    // here too and is reported as "0".
    if (!(caps & KNOWN_CAPABILITIES)) {
        char text[16];
        // A 32-bit mask takes at most eight hexadecimal digits, so 16 bytes hold it with the
        // terminator.
        std::snprintf(text, sizeof text, "%x", caps);
        set_error_string(text);
        return b.fail(ERR_PLUGINTYPE);
    }

    // From here on the handle owns the record and the library, and plugin_unload_file is the way
    // to give them back. No step after this one can fail.
    b.handle->info = info;
    b.handle->library = b.library;
    if (mask) *mask = caps;
    // A caller that passes no out still learns the capability mask and gets 0 for a plug-in that
    // binds; the plug-in has then been initialised and closed again by the time this returns.
    if (out)
        *out = b.handle;
    else
        plugin_unload_file(b.handle); // nobody would own it
    return 0;
}

// Undoes a successful plugin_load_file, in the same order as Binding::fail. The handle and the
// record are gone afterwards, so callers must drop pointers to either, including one obtained from
// plugin_get_info.
void plugin_unload_file(pluginhandleinfo *handle) {
    if (!handle) return;
    if (qmPluginInfo *info = handle->info) {
        // A record freed while a loader list still held it would be walked by the next load.
        for (uint32_t capability : LOADER_LIST_CAPABILITIES)
            loader_list_remove(info, capability);
        // Runs after the record has left the loader lists and before dlclose unmaps the code it
        // calls. It needs no flag as in Binding, because plugin_load_file puts a record into the
        // handle only after InitPlugin has succeeded.
        plugin_call(info, info->ClosePlugin);
    }
    if (handle->library) dlclose(handle->library);
    // Freed after ClosePlugin, which is still called through the record.
    qmos_free(handle->info);
    qmos_free(handle);
}

// The record still belongs to the handle: the caller must not free it, and it is valid until
// plugin_unload_file. A null handle gives null.
qmPluginInfo *plugin_get_info(pluginhandleinfo *handle) {
    return handle ? handle->info : nullptr;
}
