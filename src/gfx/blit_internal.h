// What the primitives share: scoped locks (every lock taken is released when the primitive returns)
// and the tests of the current output.
#pragma once
#include "gfx/bitmap.h"
#include "gfx/bitmap_locks.h"

namespace gfxb {

// The target is the current display's mask or alpha-channel output (not double-buffered).
bool output_plane(const qmBitmap *dst);
bool output_combo(const qmBitmap *dst);

} // namespace gfxb
