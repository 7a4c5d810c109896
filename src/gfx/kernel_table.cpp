// The fast-path table: generic loops at first, then the best vector paths this processor offers,
// unless QM_GFX_GENERIC=1 is set. Tests switch between the levels to compare them.
#include <cstdlib>
#include <cstring>

#include "gfx/kernels_internal.h"

namespace {

constexpr gfx_kernel_table generic_table = {
    alpha_blend_pixels32_generic, fill_pixels32_generic,       fill_pixels16_generic,
    argb_store_pixels32_generic,  argb_export_pixels_generic,  invert_pixels32_generic,
    argb_alpha_to_plane_generic,  alpha_copy_pixels32_generic, mix_pixels32_generic,
    scale_smooth32_generic,       dissolve_mask_generic,       strip_copy32_generic,
    strip_copy16_generic,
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

namespace {

// The levels in order; each adds its paths over the ones before it.
struct Level {
    const char *name;
    bool (*has)();
    void (*fill)(gfx_kernel_table *);
};
#if defined(__x86_64__) || defined(__i386__)
bool has_sse2() {
    return true;
}
bool has_avx2() {
    return __builtin_cpu_supports("avx2");
}
bool has_avx512() {
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl");
}
#endif
constexpr Level levels[] = {
#if defined(__x86_64__) || defined(__i386__)
    {"sse2", has_sse2, gfx_fill_sse2},
    {"avx2", has_avx2, gfx_fill_avx2},
    {"avx512", has_avx512, gfx_fill_avx512},
#endif
    {nullptr, nullptr, nullptr},
};

// Fills the table up to the named level (null: the best one the processor has).
bool fill_up_to(const char *name) {
    gfx_kernel_table t = generic_table;
    const char *reached = "generic";
    bool found = name && std::strcmp(name, "generic") == 0;
    for (const Level *l = levels; l->name; l++) {
        if (found || !l->has()) break;
        l->fill(&t);
        reached = l->name;
        found = name && std::strcmp(name, l->name) == 0;
    }
    if (name && !found) return false;
    gfx_kernels = t;
    level = reached;
    return true;
}

} // namespace

void gfx_set_fast_paths(bool on) {
    fill_up_to(on ? nullptr : "generic");
}

bool gfx_set_fast_path_level(const char *name) {
    return name && fill_up_to(name);
}

const char *gfx_fast_path_level() {
    return level;
}
