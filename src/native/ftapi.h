// FreeType, opened on first use. Fonts, shape outlines, vector paths, the requesters and the plug-in
// tables call FreeType's functions by their own names; the program links no FreeType but defines those
// names here as small forwarders into the library that the first call opens (ftapi.cpp), so that a
// program that opens no TrueType or system font and draws no shape, path or requester maps neither
// FreeType nor what it depends on (libpng, brotli): the default font, "topaz", needs none of them.
// Every use of FreeType begins with FT_Init_FreeType: without the library it answers the error that
// FreeType gives when it cannot start, and its callers report what they report then.
#pragma once

// clang-format off
// Every FreeType function the program calls or hands to plug-ins, FT_Init_FreeType apart.
#define QM_FT_FUNCTIONS(X)                                                                                 \
    X(FT_Activate_Size) X(FT_Done_Face) X(FT_Done_FreeType) X(FT_Done_Glyph) X(FT_Done_Size)              \
    X(FT_Get_Advance) X(FT_Get_Char_Index) X(FT_Get_First_Char) X(FT_Get_Glyph) X(FT_Get_Glyph_Name)      \
    X(FT_Get_Kerning) X(FT_Get_Name_Index) X(FT_Get_Next_Char) X(FT_Get_Sfnt_Table)                       \
    X(FT_Get_X11_Font_Format) X(FT_GlyphSlot_Embolden) X(FT_Glyph_Stroke) X(FT_Glyph_To_Bitmap)           \
    X(FT_Library_Version) X(FT_Load_Char) X(FT_Load_Glyph) X(FT_Load_Sfnt_Table) X(FT_MulFix)             \
    X(FT_New_Face) X(FT_New_Memory_Face) X(FT_New_Size) X(FT_Open_Face) X(FT_Outline_Decompose)           \
    X(FT_Outline_Done) X(FT_Outline_Embolden) X(FT_Outline_Get_Bitmap) X(FT_Outline_Get_CBox)             \
    X(FT_Outline_New) X(FT_Outline_Transform) X(FT_Outline_Translate) X(FT_Render_Glyph)                  \
    X(FT_Select_Charmap) X(FT_Set_Char_Size) X(FT_Set_Charmap) X(FT_Set_Pixel_Sizes) X(FT_Set_Transform)  \
    X(FT_Stroker_BeginSubPath) X(FT_Stroker_CubicTo) X(FT_Stroker_Done) X(FT_Stroker_EndSubPath)          \
    X(FT_Stroker_Export) X(FT_Stroker_ExportBorder) X(FT_Stroker_GetBorderCounts) X(FT_Stroker_GetCounts) \
    X(FT_Stroker_LineTo) X(FT_Stroker_New) X(FT_Stroker_ParseOutline) X(FT_Stroker_Set)                   \
    X(FT_Vector_Transform)
// clang-format on

// Opens the library once: false when it, or one of the functions, is missing.
bool ft_load();
// Tests: makes FT_Init_FreeType answer as if the library were missing (true) or as it would (false).
void ft_pretend_missing(bool missing);
