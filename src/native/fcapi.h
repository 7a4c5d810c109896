// fontconfig, opened on first use: the font requester's family list, the font list's system folders
// and the system font engine's matches reach it through one table filled with dlsym. Without it those
// paths find no system fonts.
#pragma once

#include <fontconfig/fontconfig.h>

#include "native/lazy_lib.h"

// clang-format off
#define QM_FC_FUNCTIONS(X)                                                                                 \
    X(FcInitLoadConfigAndFonts) X(FcConfigDestroy) X(FcConfigGetFontDirs) X(FcConfigSubstitute)            \
    X(FcDefaultSubstitute) X(FcFontList) X(FcFontMatch) X(FcFontSetDestroy) X(FcObjectSetBuild)            \
    X(FcObjectSetDestroy) X(FcPatternCreate) X(FcPatternDestroy) X(FcPatternAddInteger)                    \
    X(FcPatternAddString) X(FcPatternGetInteger) X(FcPatternGetString) X(FcStrListNext) X(FcStrListDone)
// clang-format on

struct FcApi {
    QM_FC_FUNCTIONS(QM_LAZY_SLOT)
};

// Opens fontconfig once: false when it or one of its functions is missing. Every path asks this first.
bool fc_load();
// The table after a successful fc_load.
const FcApi *fc_table();

namespace fc {
#define QM_FC_FORWARD(name) QM_LAZY_FORWARD(fc_table, name)
QM_FC_FUNCTIONS(QM_FC_FORWARD)
#undef QM_FC_FORWARD
} // namespace fc
