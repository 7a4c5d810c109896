// The root record that every plug-in's InitPlugin receives, the host flags plug-ins set, and the checks
// that keep each table's slot count and order fixed: plug-ins are compiled against the positions, so a
// slot that moves or disappears breaks every plug-in built before.
#include <cstddef>

#include "host/host.h"
#include "plugins/image_source.h"
#include "plugins/plugins.h"

namespace {

const qmPluginAPI root = {
    9,
    1,
    &host_crt_table,
    &host_sys_table,
    &host_dos_table,
    &host_gfx_table,
    &host_audio_table,
    &host_req_table,
    &host_fontfile_table,
    &host_ft_table,
    &host_script_table,
    &host_fontdata_table,
    &host_zlib_table,
    &host_jpeg_table,
    &host_plugutil_table,
    &host_util_table,
    &host_unicode_table,
    &host_locale_table,
};

const char *load_override = nullptr;

constexpr size_t SLOT = sizeof(void *);

} // namespace

const qmPluginAPI *plugin_host_api() {
    return &root;
}

void host_set_load_override(const char *name) {
    load_override = name;
}

const char *host_load_override() {
    if (load_override) return load_override;
    return image_loader_redirect_name();
}

void host_reset() {
    host_flags = {};
    load_override = nullptr;
}

// Each table holds exactly its slots, and the named slots sit at their numbers.
#define QM_SLOTS(table, count) static_assert(sizeof(table) == (count)*SLOT, #table " has " #count " slots")
#define QM_SLOT_AT(table, field, n) static_assert(offsetof(table, field) == (n)*SLOT, #table "." #field)

static_assert(offsetof(qmPluginAPI, crt) == 8 && offsetof(qmPluginAPI, locale) == 8 + 15 * SLOT);
static_assert(sizeof(qmPluginAPI) == 8 + 16 * SLOT);

QM_SLOTS(qmCRTAPI, 59);
QM_SLOT_AT(qmCRTAPI, FOpen, 5);
QM_SLOT_AT(qmCRTAPI, StriCmp, 23);
QM_SLOT_AT(qmCRTAPI, LocalTime, 32);
QM_SLOT_AT(qmCRTAPI, FStat, 43);
QM_SLOT_AT(qmCRTAPI, StdIn, 52);
QM_SLOT_AT(qmCRTAPI, FormatDouble, 58);

QM_SLOTS(qmSysAPI, 57);
QM_SLOT_AT(qmSysAPI, RegisterError, 1);
QM_SLOT_AT(qmSysAPI, PostDisplayInput, 16);
QM_SLOT_AT(qmSysAPI, RegisterObjectType, 17);
QM_SLOT_AT(qmSysAPI, NewCallHook, 21);
QM_SLOT_AT(qmSysAPI, NewMutex, 30);
QM_SLOT_AT(qmSysAPI, VPrint, 37);
QM_SLOT_AT(qmSysAPI, LoaderListAdd, 43);
QM_SLOT_AT(qmSysAPI, UTF8Mode, 49);
QM_SLOT_AT(qmSysAPI, SetIPCAdapter, 56);

QM_SLOTS(qmDOSAPI, 39);
QM_SLOT_AT(qmDOSAPI, DeleteFile, 8);
QM_SLOT_AT(qmDOSAPI, OpenDir, 9);
QM_SLOT_AT(qmDOSAPI, NextEntry, 15);
QM_SLOT_AT(qmDOSAPI, SplitVirtualName, 23);
QM_SLOT_AT(qmDOSAPI, Flush, 30);
QM_SLOT_AT(qmDOSAPI, FreeVirtualFile, 38);

QM_SLOTS(qmGfxAPI, 39);
QM_SLOT_AT(qmGfxAPI, ImageSourceRelease, 3);
QM_SLOT_AT(qmGfxAPI, AddDisplayHook, 8);
QM_SLOT_AT(qmGfxAPI, SetDisplayAdapter, 13);
QM_SLOT_AT(qmGfxAPI, LockBitMap, 16);
QM_SLOT_AT(qmGfxAPI, RefreshDisplay, 19);
QM_SLOT_AT(qmGfxAPI, ResolvePosition, 38);
QM_SLOTS(qmAudioAPI, 3);
QM_SLOTS(qmReqAPI, 4);
QM_SLOTS(qmFontFileAPI, 1);
QM_SLOTS(qmFTAPI, 38);
QM_SLOT_AT(qmFTAPI, Glyph_To_Bitmap, 37);

QM_SLOTS(qmScriptAPI, 79);
QM_SLOT_AT(qmScriptAPI, LessThan, 13);
QM_SLOT_AT(qmScriptAPI, PushCommand, 25);
QM_SLOT_AT(qmScriptAPI, PCall, 35);
QM_SLOT_AT(qmScriptAPI, RaiseError, 44);
QM_SLOT_AT(qmScriptAPI, CheckId, 56);
QM_SLOT_AT(qmScriptAPI, StrBufInit, 60);
QM_SLOT_AT(qmScriptAPI, CheckFileName, 68);
QM_SLOT_AT(qmScriptAPI, EvalConstant, 78);

QM_SLOTS(qmFontDataAPI, 6);
QM_SLOTS(qmZlibAPI, 15);
QM_SLOT_AT(qmZlibAPI, crc32, 12);
QM_SLOTS(qmJPEGAPI, 25);
QM_SLOTS(qmPlugUtilAPI, 5);
QM_SLOTS(qmUtilAPI, 4);
QM_SLOTS(qmUnicodeAPI, 21);
QM_SLOT_AT(qmUnicodeAPI, Validate, 16);
QM_SLOT_AT(qmUnicodeAPI, PutChar, 20);
QM_SLOTS(qmLocaleAPI, 6);

// The records plug-ins share with the host keep the layout of the host's own.
static_assert(offsetof(qmPluginTm, gmtoff) == 40 && offsetof(qmPluginTm, zone) == 48);
static_assert(offsetof(qmPluginStat, size) == 8 && offsetof(qmPluginStat, ctime) == 24);
static_assert(offsetof(qmPluginListEntry, info) == SLOT);
