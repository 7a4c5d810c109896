// The three built-in TrueType faces (Bitstream Vera Sans, Sans Mono and Serif), stored whole in the
// program at build time. The TrueType engine opens them from memory, the player's own dialogs paint
// with the sans face, and plug-ins receive them through their font data table.
#pragma once
#include <cstddef>

enum : int { BUILTIN_FACE_SANS = 0, BUILTIN_FACE_MONO = 1, BUILTIN_FACE_SERIF = 2, BUILTIN_FACE_COUNT = 3 };

// The face file's bytes (they live as long as the program) and their count; null for another index.
const unsigned char *builtin_face_data(int face, size_t *size);
// "Bitstream Vera Sans", "Bitstream Vera Sans Mono", "Bitstream Vera Serif"; null for another index.
const char *builtin_face_name(int face);
