// Shared between the brush library's files: the id reader of create commands, the commands that
// live in the load and geometry files, and the host services' installer.
#pragma once
#include <cstdint>

#include "os/qmos_id.h"

struct qmVmState;
struct qmBrush;
struct qmBitmap;

// A create command's id argument: a number, or for Nil an automatic handle request.
qmidinfo new_id_arg(qmVmState *L, int index);
// A size argument: a number, or a text "N%" of the current size (ScaleBrush, ScaleAnim).
int size_or_percent_arg(qmVmState *L, int index, int current);
// Replaces the brush's images by a scaled copy; the old ones stay when scaling fails. 0 or an error.
int brush_scale(qmVmState *L, qmBrush *brush, int width, int height, int smooth);
// Fills the graphics host table's brush slots and the image host's build hook.
void brush_install_host_services();
// convert_to_brush of a text object (its rendered images, size, depth and pen) and of an icon entry
// (1-based index; 1613 out of range; its selected image when asked, 1055 when missing). The old brush
// of a number id goes once the object is found. 0 or an error code; nothing is left on failure.
int text_object_to_brush(qmVmState *L, const qmidinfo *source, qmidinfo *id);
int icon_to_brush(qmVmState *L, const qmidinfo *source, qmidinfo *id, int index, int selected);

int cmd_load_brush(qmVmState *L);
int cmd_set_brush_transparency(qmVmState *L);
int cmd_delete_alpha_channel(qmVmState *L);
int cmd_delete_mask(qmVmState *L);
int cmd_invert_mask(qmVmState *L);
int cmd_invert_alpha_channel(qmVmState *L);
int cmd_crop_brush(qmVmState *L);
int cmd_trim_brush(qmVmState *L);
int cmd_flood_fill(qmVmState *L);

// The list search of commands that change a brush in place and allow palette brushes: the first
// record with the id; a vector brush 1388 and a hardware brush 1497 unless allowed, pending skipped,
// locked 1314; layers that show it get private copies. Not found: 1041 (handle) or 1174.
enum : int { EDIT_ANY_KIND = 1, EDIT_HARDWARE = 2 };
int brush_find_for_edit(qmVmState *L, const qmidinfo *id, int allow, qmBrush **out);
// 1149 for the brush that is the output target, then find_brush with flags 41 or, with palettes
// allowed, brush_find_for_edit.
int brush_find_for_change(qmVmState *L, const qmidinfo *id, int allow_palette, qmBrush **out);
// A level or threshold: a number, or a text "N%" of 255.
double level_arg(qmVmState *L, int index);
// The brush's 256 x 1 wrap of its palette, made on first use and aimed at the current palette; null
// when there is no palette or no memory.
qmBitmap *brush_palette_bitmap(qmBrush *brush);

// The matrix transform of RotateBrush and TransformBrush: 1055 for a singular or non-finite matrix,
// the allocation error for a result beyond the maximum image size. 0 or an error code.
int transform_brush(qmVmState *L, const qmidinfo *id, const double matrix[4], int smooth);
// New images of the image set distorted by the method and its numbers (see the distortion engine).
// 0 or an error code; nothing is handed out on failure.
int distort_image_set(qmBitmap *bitmap, qmBitmap *mask, qmBitmap *alpha, qmBitmap *pens, int width,
                      int height, int method, int count, const double *numbers, int alpha_flag,
                      int transparent_pen, qmBitmap **out_bitmap, qmBitmap **out_mask, qmBitmap **out_alpha,
                      qmBitmap **out_pens, int *out_width, int *out_height);

// brush_effects.cpp
int cmd_tint_brush(qmVmState *L);
int cmd_replace_colors(qmVmState *L);
int cmd_invert_brush(qmVmState *L);
int cmd_flip_brush(qmVmState *L);
int cmd_mix_brush(qmVmState *L);
int cmd_brush_to_gray(qmVmState *L);
int cmd_rasterize_brush(qmVmState *L);
int cmd_blur_brush(qmVmState *L);
int cmd_emboss_brush(qmVmState *L);
int cmd_edge_brush(qmVmState *L);
int cmd_sharpen_brush(qmVmState *L);
int cmd_solarize_brush(qmVmState *L);
int cmd_gamma_brush(qmVmState *L);
int cmd_contrast_brush(qmVmState *L);
int cmd_modulate_brush(qmVmState *L);
int cmd_sepia_tone_brush(qmVmState *L);
int cmd_charcoal_brush(qmVmState *L);
int cmd_swirl_brush(qmVmState *L);
int cmd_pixelate_brush(qmVmState *L);
int cmd_brush_to_monochrome(qmVmState *L);
int cmd_change_brush_transparency(qmVmState *L);
int cmd_water_ripple_brush(qmVmState *L);
int cmd_oil_paint_brush(qmVmState *L);
// brush_derived.cpp
int cmd_rotate_brush(qmVmState *L);
int cmd_transform_brush(qmVmState *L);
int cmd_create_shadow_brush(qmVmState *L);
int cmd_create_border_brush(qmVmState *L);
int cmd_perspective_distort_brush(qmVmState *L);
int cmd_arc_distort_brush(qmVmState *L);
int cmd_polar_distort_brush(qmVmState *L);
int cmd_barrel_distort_brush(qmVmState *L);
int cmd_create_gradient_brush(qmVmState *L);
int cmd_create_textured_brush(qmVmState *L);
// brush_pixels.cpp
int cmd_brush_to_rgb_array(qmVmState *L);
int cmd_rgb_array_to_brush(qmVmState *L);
int cmd_read_brush_pixel(qmVmState *L);
int cmd_write_brush_pixel(qmVmState *L);
int cmd_quantize_brush(qmVmState *L);
int cmd_reduce_alpha_channel(qmVmState *L);
int cmd_is_brush_empty(qmVmState *L);
int cmd_remap_brush(qmVmState *L);
int cmd_remove_brush_palette(qmVmState *L);
int cmd_set_brush_pen(qmVmState *L);
int cmd_get_brush_pen(qmVmState *L);
int cmd_set_brush_depth(qmVmState *L);
int cmd_set_brush_transparent_pen(qmVmState *L);
int cmd_set_brush_palette(qmVmState *L);
int cmd_brush_to_pen_array(qmVmState *L);
int cmd_pen_array_to_brush(qmVmState *L);
// brush_buffer.cpp
int cmd_begin_double_buffer(qmVmState *L);
int cmd_end_double_buffer(qmVmState *L);
int cmd_flip(qmVmState *L);
void brush_install_double_buffer();
