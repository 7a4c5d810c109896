// The shared FreeType library instance. Faces made from it must be freed before ft_library_done.
#include "draw/ft_library.h"

namespace {
FT_Library g_library = nullptr;
} // namespace

FT_Library ft_library() {
    if (!g_library && FT_Init_FreeType(&g_library) != 0) g_library = nullptr;
    return g_library;
}

void ft_library_done() {
    if (!g_library) return;
    FT_Done_FreeType(g_library);
    g_library = nullptr;
}
