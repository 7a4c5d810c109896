// The one FreeType library instance that the font engines, the shape outlines and the vector paths
// share: made on first use on the main thread, destroyed once at program end.
#pragma once
#include <ft2build.h>
#include FT_FREETYPE_H

// The shared instance, made on first use; null when FreeType cannot start (callers answer 1000).
FT_Library ft_library();
// Destroys the instance when one exists; the next ft_library() makes a new one.
void ft_library_done();
