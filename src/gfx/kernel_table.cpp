// The fast-path table: generic loops at first, then the best vector paths this processor offers,
// unless QM_GFX_GENERIC=1 is set. Tests switch between both to compare them.
#include <cstdlib>
#include <cstring>

#include "gfx/kernels_internal.h"

namespace {

constexpr gfx_kernel_table generic_table = {
    alpha_blend_pixels32_generic, fill_pixels32_generic,       fill_pixels16_generic,
    argb_store_pixels32_generic,  argb_export_pixels_generic,  invert_pixels32_generic,
    argb_alpha_to_plane_generic,  alpha_copy_pixels32_generic, mix_pixels32_generic,
    scale_smooth32_generic,
};

const char *level = "generic";

bool env_generic() {
    const char *v = std::getenv("QM_GFX_GENERIC");
    return v && std::strcmp(v, "1") == 0;
}

struct startup_choice {
    startup_choice() { gfx_set_fast_paths(!env_generic()); }
};

} // namespace

gfx_kernel_table gfx_kernels = generic_table;

static startup_choice choose_at_startup;

void gfx_set_fast_paths(bool on) {
    gfx_kernels = generic_table;
    level = "generic";
    if (!on) return;
#if defined(__x86_64__) || defined(__i386__)
    gfx_fill_sse2(&gfx_kernels);
    level = "sse2";
    if (__builtin_cpu_supports("avx2")) {
        gfx_fill_avx2(&gfx_kernels);
        level = "avx2";
    }
#endif
}

const char *gfx_fast_path_level() {
    return level;
}
