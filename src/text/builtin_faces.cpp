// The built-in faces come into the program with the assembler's .incbin; the build names the three
// files (Debian's ttf-bitstream-vera) and checks their sizes, so each is stored exactly once.
#include "text/builtin_faces.h"

#if !defined(QM_VERA_SANS_PATH) || !defined(QM_VERA_MONO_PATH) || !defined(QM_VERA_SERIF_PATH)
#error "the build names the three Vera face files"
#endif

// Places one file in .rodata between the labels symbol_data and symbol_end. The zero byte comes
// after the end label, so it is not counted in the size but keeps that label on a byte of its own.
// .previous returns to the section that was current before; without it whatever the compiler emits
// next would land in .rodata. The declarations are extern "C" because a mangled name would not
// match the labels.
#define QM_EMBED_FACE(symbol, path)                                                                          \
    __asm__(".section .rodata\n"                                                                             \
            ".balign 16\n"                                                                                   \
            ".global " #symbol "_data\n" #symbol "_data:\n"                                                  \
            ".incbin \"" path "\"\n"                                                                         \
            ".global " #symbol "_end\n" #symbol "_end:\n"                                                    \
            ".byte 0\n"                                                                                      \
            ".previous\n");                                                                                  \
    extern "C" const unsigned char symbol##_data[];                                                          \
    extern "C" const unsigned char symbol##_end[];

QM_EMBED_FACE(qm_vera_sans, QM_VERA_SANS_PATH)
QM_EMBED_FACE(qm_vera_mono, QM_VERA_MONO_PATH)
QM_EMBED_FACE(qm_vera_serif, QM_VERA_SERIF_PATH)

namespace {

struct Face {
    const unsigned char *begin, *end;
    const char *name;
};
// The order must follow the BUILTIN_FACE_ values, since the index is the face number: 0 sans, 1
// mono, 2 serif. open_font_cached spells the same three names in its own table.
const Face faces[BUILTIN_FACE_COUNT] = {
    {qm_vera_sans_data, qm_vera_sans_end, "Bitstream Vera Sans"},
    {qm_vera_mono_data, qm_vera_mono_end, "Bitstream Vera Sans Mono"},
    {qm_vera_serif_data, qm_vera_serif_end, "Bitstream Vera Serif"},
};

} // namespace

const unsigned char *builtin_face_data(int face, size_t *size) {
    if (face < 0 || face >= BUILTIN_FACE_COUNT) {
        if (size) *size = 0;
        return nullptr;
    }
    // The labels enclose exactly the file's bytes, so their distance is the file size. Callers
    // that don't need it may pass a null size.
    if (size) *size = size_t(faces[face].end - faces[face].begin);
    return faces[face].begin;
}

const char *builtin_face_name(int face) {
    return face >= 0 && face < BUILTIN_FACE_COUNT ? faces[face].name : nullptr;
}
