// FreeType's functions as forwarders into libfreetype.so.6, opened by the first call. Each forwarder is
// a jump through its slot; a slot still empty sends the call through a stub that opens the library and
// fills every slot (keeping the argument registers), then jumps on. FT_Init_FreeType, with which every
// use begins, checks first and answers an error when the library cannot be opened; a forwarder reached
// without it (the pure helpers) ends the program with a message when the library is missing.
#include "native/ftapi.h"

#include <iterator>

#include <ft2build.h>
#include FT_FREETYPE_H

#include "native/forwarders.h"

extern "C" {
#define QM_FT_SLOT(name) QM_FORWARD_SLOT_DEF(qm_ft_slot_, name)
QM_FT_FUNCTIONS(QM_FT_SLOT)
QM_FT_SLOT(FT_Init_FreeType)
#undef QM_FT_SLOT
QM_FORWARD_HIDDEN void qm_ft_resolve();
}

namespace {

#define QM_FT_ENTRY(name) QM_FORWARD_SLOT_ENTRY(qm_ft_slot_, name)
const qmForwardSlot slots[] = {QM_FT_FUNCTIONS(QM_FT_ENTRY) QM_FT_ENTRY(FT_Init_FreeType)};
#undef QM_FT_ENTRY
qmForwardedLibrary forwarded{"FreeType", "libfreetype.so.6", slots, std::size(slots)};

} // namespace

bool ft_load() {
    return forward_load(forwarded);
}

void ft_pretend_missing(bool missing) {
    forwarded.missing = missing;
}

extern "C" void qm_ft_resolve() {
    forward_resolve(forwarded);
}

extern "C" FT_Error FT_Init_FreeType(FT_Library *library) {
    if (!ft_load()) {
        if (library) *library = nullptr;
        return FT_Err_Cannot_Open_Resource;
    }
    return reinterpret_cast<FT_Error (*)(FT_Library *)>(qm_ft_slot_FT_Init_FreeType)(library);
}

QM_FORWARD_FIRST_CALL(qm_ft_first_call, qm_ft_resolve);

#define QM_FT_FORWARDER(name) QM_FORWARD_FUNCTION(qm_ft_slot_, qm_ft_first_call, name)
QM_FT_FUNCTIONS(QM_FT_FORWARDER)
#undef QM_FT_FORWARDER
