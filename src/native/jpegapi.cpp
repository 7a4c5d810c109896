// libjpeg's functions as forwarders into libjpeg.so.62, opened by the first call (forwarders.h). The
// functions that begin and end a use check first: without the library jpeg_std_error fills the error
// manager with handlers of its own, a creation ends through the error manager's error_exit, and a
// destruction does nothing; a forwarder reached without them ends the program with a message.
#include "native/jpegapi.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include <jpeglib.h>

#include "native/forwarders.h"

extern "C" {
#define QM_JPEG_SLOT(name) QM_FORWARD_SLOT_DEF(qm_jpeg_slot_, name)
QM_JPEG_FUNCTIONS(QM_JPEG_SLOT)
QM_JPEG_CHECKED(QM_JPEG_SLOT)
#undef QM_JPEG_SLOT
QM_FORWARD_HIDDEN void qm_jpeg_resolve();
}

namespace {

#define QM_JPEG_ENTRY(name) QM_FORWARD_SLOT_ENTRY(qm_jpeg_slot_, name)
const qmForwardSlot slots[] = {QM_JPEG_FUNCTIONS(QM_JPEG_ENTRY) QM_JPEG_CHECKED(QM_JPEG_ENTRY)};
#undef QM_JPEG_ENTRY
qmForwardedLibrary forwarded{"libjpeg", "libjpeg.so.62", slots, std::size(slots)};

// The error manager's handlers without the library: callers replace error_exit with their own jump.
[[noreturn]] void missing_exit(j_common_ptr) {
    forward_missing(forwarded);
}
void missing_output(j_common_ptr) {}
void missing_emit(j_common_ptr, int) {}
void missing_format(j_common_ptr, char *buffer) {
    std::snprintf(buffer, JMSG_LENGTH_MAX, "%s (%s) cannot be opened", forwarded.what, forwarded.soname);
}
void missing_reset(j_common_ptr cinfo) {
    cinfo->err->num_warnings = 0;
    cinfo->err->msg_code = 0;
}

template <typename F> F slot_as(void *slot) {
    return reinterpret_cast<F>(slot);
}

} // namespace

bool jpeg_load() {
    return forward_load(forwarded);
}

void jpeg_pretend_missing(bool missing) {
    forwarded.missing = missing;
}

extern "C" void qm_jpeg_resolve() {
    forward_resolve(forwarded);
}

extern "C" struct jpeg_error_mgr *jpeg_std_error(struct jpeg_error_mgr *err) {
    if (jpeg_load()) return slot_as<jpeg_error_mgr *(*)(jpeg_error_mgr *)>(qm_jpeg_slot_jpeg_std_error)(err);
    std::memset(err, 0, sizeof *err);
    err->error_exit = missing_exit;
    err->emit_message = missing_emit;
    err->output_message = missing_output;
    err->format_message = missing_format;
    err->reset_error_mgr = missing_reset;
    return err;
}

extern "C" void jpeg_CreateCompress(j_compress_ptr cinfo, int version, size_t structsize) {
    if (jpeg_load())
        return slot_as<void (*)(j_compress_ptr, int, size_t)>(qm_jpeg_slot_jpeg_CreateCompress)(
            cinfo, version, structsize);
    cinfo->err->error_exit(reinterpret_cast<j_common_ptr>(cinfo));
}

extern "C" void jpeg_CreateDecompress(j_decompress_ptr cinfo, int version, size_t structsize) {
    if (jpeg_load())
        return slot_as<void (*)(j_decompress_ptr, int, size_t)>(qm_jpeg_slot_jpeg_CreateDecompress)(
            cinfo, version, structsize);
    cinfo->err->error_exit(reinterpret_cast<j_common_ptr>(cinfo));
}

extern "C" void jpeg_destroy_compress(j_compress_ptr cinfo) {
    if (jpeg_load()) slot_as<void (*)(j_compress_ptr)>(qm_jpeg_slot_jpeg_destroy_compress)(cinfo);
}

extern "C" void jpeg_destroy_decompress(j_decompress_ptr cinfo) {
    if (jpeg_load()) slot_as<void (*)(j_decompress_ptr)>(qm_jpeg_slot_jpeg_destroy_decompress)(cinfo);
}

QM_FORWARD_FIRST_CALL(qm_jpeg_first_call, qm_jpeg_resolve);

#define QM_JPEG_FORWARDER(name) QM_FORWARD_FUNCTION(qm_jpeg_slot_, qm_jpeg_first_call, name)
QM_JPEG_FUNCTIONS(QM_JPEG_FORWARDER)
#undef QM_JPEG_FORWARDER
