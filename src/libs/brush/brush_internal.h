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
// New palette pixels from the width x height pens at x, y of rows row_length bytes apart: 0, 1648 or 1152.
int copy_pens(const uint8_t *pens, int row_length, int x, int y, int width, int height, qmBitmap **out);
// Fills the graphics host table's brush slots and the image host's build hook.
void brush_install_host_services();

int cmd_load_brush(qmVmState *L);
int cmd_set_brush_transparency(qmVmState *L);
int cmd_delete_alpha_channel(qmVmState *L);
int cmd_delete_mask(qmVmState *L);
int cmd_invert_mask(qmVmState *L);
int cmd_invert_alpha_channel(qmVmState *L);
int cmd_crop_brush(qmVmState *L);
int cmd_trim_brush(qmVmState *L);
int cmd_flood_fill(qmVmState *L);
