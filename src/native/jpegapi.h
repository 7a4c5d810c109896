// libjpeg, opened on first use. The picture codecs, the anim codecs and the plug-ins' table call
// libjpeg's functions by their own names; the program links no libjpeg but defines those names here as
// forwarders into the library that the first call opens (jpegapi.cpp, forwarders.h), so that a start-up
// that reads and writes no JPEG picture does not map it.
// Every use of libjpeg begins with jpeg_std_error and then jpeg_CreateDecompress or jpeg_CreateCompress:
// without the library the error manager still works, and the creation ends through its error_exit as
// any failure of libjpeg does, so that the caller reports what it reports then.
#pragma once

// clang-format off
// Every libjpeg function the program calls, apart from those that begin or end a use.
#define QM_JPEG_FUNCTIONS(X)                                                                               \
    X(jpeg_abort) X(jpeg_calc_output_dimensions) X(jpeg_default_colorspace) X(jpeg_destroy)               \
    X(jpeg_finish_compress) X(jpeg_finish_decompress) X(jpeg_read_header) X(jpeg_read_raw_data)           \
    X(jpeg_read_scanlines) X(jpeg_resync_to_restart) X(jpeg_save_markers) X(jpeg_set_colorspace)          \
    X(jpeg_set_defaults) X(jpeg_set_quality) X(jpeg_start_compress) X(jpeg_start_decompress)              \
    X(jpeg_suppress_tables) X(jpeg_write_raw_data) X(jpeg_write_scanlines) X(jpeg_write_tables)
// Those checked for the library first.
#define QM_JPEG_CHECKED(X)                                                                                 \
    X(jpeg_std_error) X(jpeg_CreateCompress) X(jpeg_CreateDecompress) X(jpeg_destroy_compress)            \
    X(jpeg_destroy_decompress)
// clang-format on

// Opens the library once: false when it, or one of the functions, is missing.
bool jpeg_load();
// Tests: makes the checked functions answer as if the library were missing (true) or as they would
// (false).
void jpeg_pretend_missing(bool missing);
