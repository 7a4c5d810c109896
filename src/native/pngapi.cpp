// libpng's functions as forwarders into libpng16.so.16, opened by the first call (forwarders.h). The two
// functions with which every use begins check first and answer null when the library cannot be opened;
// a forwarder reached without them ends the program with a message when the library is missing.
#include "native/pngapi.h"

#include <iterator>

#include <png.h>

#include "native/forwarders.h"

extern "C" {
#define QM_PNG_SLOT(name) QM_FORWARD_SLOT_DEF(qm_png_slot_, name)
QM_PNG_FUNCTIONS(QM_PNG_SLOT)
QM_PNG_SLOT(png_create_read_struct)
QM_PNG_SLOT(png_create_write_struct)
#undef QM_PNG_SLOT
QM_FORWARD_HIDDEN void qm_png_resolve();
}

namespace {

#define QM_PNG_ENTRY(name) QM_FORWARD_SLOT_ENTRY(qm_png_slot_, name)
const qmForwardSlot slots[] = {QM_PNG_FUNCTIONS(QM_PNG_ENTRY) QM_PNG_ENTRY(png_create_read_struct)
                                   QM_PNG_ENTRY(png_create_write_struct)};
#undef QM_PNG_ENTRY
qmForwardedLibrary forwarded{"libpng", "libpng16.so.16", slots, std::size(slots)};

using CreateFn = png_structp (*)(png_const_charp, png_voidp, png_error_ptr, png_error_ptr);

} // namespace

bool png_load() {
    return forward_load(forwarded);
}

void png_pretend_missing(bool missing) {
    forwarded.missing = missing;
}

extern "C" void qm_png_resolve() {
    forward_resolve(forwarded);
}

extern "C" png_structp png_create_read_struct(png_const_charp version, png_voidp error_ptr,
                                              png_error_ptr error_fn, png_error_ptr warn_fn) {
    if (!png_load()) return nullptr;
    return reinterpret_cast<CreateFn>(qm_png_slot_png_create_read_struct)(version, error_ptr, error_fn,
                                                                          warn_fn);
}

extern "C" png_structp png_create_write_struct(png_const_charp version, png_voidp error_ptr,
                                               png_error_ptr error_fn, png_error_ptr warn_fn) {
    if (!png_load()) return nullptr;
    return reinterpret_cast<CreateFn>(qm_png_slot_png_create_write_struct)(version, error_ptr, error_fn,
                                                                           warn_fn);
}

QM_FORWARD_FIRST_CALL(qm_png_first_call, qm_png_resolve);

#define QM_PNG_FORWARDER(name) QM_FORWARD_FUNCTION(qm_png_slot_, qm_png_first_call, name)
QM_PNG_FUNCTIONS(QM_PNG_FORWARDER)
#undef QM_PNG_FORWARDER
