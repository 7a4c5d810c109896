// The coverage-mask module (native/masks), opened on the first mask: fill_coverage reaches OpenCV's
// drawing routines through it, so that a start-up that draws no shape maps neither OpenCV nor TBB,
// LAPACK and BLAS. Without the module, masks fail with the error of masks_open.
#pragma once

#include "native/lazy_lib.h"
#include "native/masks/mask_module.h"

#define QM_MASK_FUNCTIONS(X) X(qm_mask_draw_v1)

struct MaskApi {
    QM_MASK_FUNCTIONS(QM_LAZY_SLOT)
};

// The module's file name: carried by a linked program, beside the program, or in lib/quillmere of an
// installed tree.
constexpr const char *MASK_MODULE_NAME = "quillmere-masks.so";

// Opens the module once: 0, or 1025 ("Cannot open library %s!") with the module's name and the loader's
// reason as the error text, on every call while it is missing. Nothing is printed: the error report is
// the one message. Every path into the module asks this first.
int masks_open();
// The table after a successful masks_open.
const MaskApi *masks_table();
// Tests: makes masks_open answer as if the module were missing (true) or as it would (false).
void masks_pretend_missing(bool missing);

namespace masks {
#define QM_MASK_FORWARD(name) QM_LAZY_FORWARD(masks_table, name)
QM_MASK_FUNCTIONS(QM_MASK_FORWARD)
#undef QM_MASK_FORWARD
} // namespace masks
