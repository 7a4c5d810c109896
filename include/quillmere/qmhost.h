/* The host functions of QuillmerePlayer 9.1 as plug-ins reach them: the root record that InitPlugin
 * receives and its sixteen tables. Slot order is the interface; tables only ever grow at their end. */
#ifndef QUILLMERE_QMHOST_H
#define QUILLMERE_QMHOST_H

#include "qmplugin.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qmCRTAPI;
struct qmSysAPI;
struct qmDOSAPI;
struct qmGfxAPI;
struct qmAudioAPI;
struct qmReqAPI;
struct qmFontFileAPI;
struct qmFTAPI;
struct qmScriptAPI;
struct qmFontDataAPI;
struct qmZlibAPI;
struct qmJPEGAPI;
struct qmPlugUtilAPI;
struct qmUtilAPI;
struct qmUnicodeAPI;
struct qmLocaleAPI;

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
