// libpng, opened on first use. The picture codecs, the image encoder and the anim codecs call libpng's
// functions by their own names; the program links no libpng but defines those names here as forwarders
// into the library that the first call opens (pngapi.cpp, forwarders.h), so that a start-up that reads
// and writes no PNG picture does not map it.
// Every use of libpng begins with png_create_read_struct or png_create_write_struct: without the
// library they answer null, as when libpng cannot allocate, and their callers report what they report
// then.
#pragma once

// clang-format off
// Every libpng function the program calls, the two that begin a use apart.
#define QM_PNG_FUNCTIONS(X)                                                                                \
    X(png_create_info_struct) X(png_destroy_read_struct) X(png_destroy_write_struct) X(png_error)         \
    X(png_get_IHDR) X(png_get_PLTE) X(png_get_color_type) X(png_get_io_ptr) X(png_get_rowbytes)           \
    X(png_get_tRNS) X(png_get_valid) X(png_longjmp) X(png_read_end) X(png_read_info) X(png_read_row)      \
    X(png_read_update_info) X(png_set_IHDR) X(png_set_PLTE) X(png_set_bgr)                                \
    X(png_set_expand_gray_1_2_4_to_8) X(png_set_filler) X(png_set_gray_to_rgb)                            \
    X(png_set_interlace_handling) X(png_set_longjmp_fn) X(png_set_packing) X(png_set_palette_to_rgb)      \
    X(png_set_read_fn) X(png_set_strip_16) X(png_set_swap_alpha) X(png_set_tRNS) X(png_set_tRNS_to_alpha) \
    X(png_set_user_limits) X(png_set_write_fn) X(png_write_end) X(png_write_info) X(png_write_row)
// clang-format on

// Opens the library once: false when it, or one of the functions, is missing.
bool png_load();
// Tests: makes the two creating functions answer as if the library were missing (true) or as they
// would (false).
void png_pretend_missing(bool missing);
