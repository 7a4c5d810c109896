// The text library's tables and opener: the 34 commands, the 94 constants, the text state's start
// values and the object lists of text objects and font objects.
#include "libs/text/text_commands.h"

#include "charset/encoding.h"
#include "engine/api.h"
#include "engine/errcodes.h"
#include "libs/text/text_internal.h"
#include "runtime/command.h"
#include "runtime/objects.h"
#include "text/engine/text_layers.h"

namespace {

// Pairs each script name with the function that carries it out. The null pair marks the end, since
// the table is passed around without a length, so a new command has to go above it. The same table
// serves registration, record_library and text_command_table.
const qmCommandEntry text_commands[] = {
    {"SetFont", cmd_set_font},
    {"SetFontColor", cmd_set_font_color},
    {"TextHeight", cmd_text_height},
    {"TextWidth", cmd_text_width},
    {"ResetTabs", cmd_reset_tabs},
    {"AddTab", cmd_add_tab},
    {"Locate", cmd_locate},
    {"SetMargins", cmd_set_margins},
    {"SetFontStyle", cmd_set_font_style},
    {"Print", cmd_print},
    {"NPrint", cmd_nprint},
    {"TextOut", cmd_text_out},
    {"CreateTextObject", cmd_create_text_object},
    {"DisplayTextObject", cmd_display_text_object},
    {"FreeTextObject", cmd_free_text_object},
    {"InKeyStr", cmd_inkeystr},
    {"TextExtent", cmd_text_extent},
    {"ScaleTextObject", cmd_scale_text_object},
    {"CopyTextObject", cmd_copy_text_object},
    {"RotateTextObject", cmd_rotate_text_object},
    {"OpenFont", cmd_open_font},
    {"CloseFont", cmd_close_font},
    {"UseFont", cmd_use_font},
    {"GetAvailableFonts", cmd_get_available_fonts},
    {"FreeGlyphCache", cmd_free_glyph_cache},
    {"SetDefaultEncoding", cmd_set_default_encoding},
    {"AddFontPath", cmd_add_font_path},
    {"GetKerningPair", cmd_get_kerning_pair},
    {"GetDefaultEncoding", cmd_get_default_encoding},
    {"GetFontColor", cmd_get_font_color},
    {"GetFontStyle", cmd_get_font_style},
    {"GetCharMaps", cmd_get_char_maps},
    {"SetBulletColor", cmd_set_bullet_color},
    {"GetBulletColor", cmd_get_bullet_color},
    {nullptr, nullptr},
};

const qmConstantEntry text_constants[] = {
    {"NORMAL", nullptr, TEXTSTYLE_NORMAL},
    {"BOLD", nullptr, TEXTSTYLE_BOLD},
    {"ITALIC", nullptr, TEXTSTYLE_ITALIC},
    {"UNDERLINED", nullptr, TEXTSTYLE_UNDERLINED},
    {"ANTIALIAS", nullptr, TEXTSTYLE_ANTIALIAS},
    {"SHADOW", nullptr, TEXTSTYLE_SHADOW},
    {"BORDER", nullptr, TEXTSTYLE_BORDER},
    {"EDGE", nullptr, TEXTSTYLE_BORDER},
    {"ALL", nullptr, 0},
    {"ALPHANUMERICAL", nullptr, 1},
    {"ALPHABETICAL", nullptr, 2},
    {"NUMERICAL", nullptr, 3},
    {"HEXNUMERICAL", nullptr, 4},
    {"SHDWNORTH", nullptr, 0},
    {"SHDWNORTHEAST", nullptr, 1},
    {"SHDWEAST", nullptr, 2},
    {"SHDWSOUTHEAST", nullptr, 3},
    {"SHDWSOUTH", nullptr, 4},
    {"SHDWSOUTHWEST", nullptr, 5},
    {"SHDWWEST", nullptr, 6},
    {"SHDWNORTHWEST", nullptr, 7},
    {"BITMAP_DEFAULT", ":::default_bitmap", 0},
    {"TRUETYPE_DEFAULT", ":::default_truetype", 0},
    {"SANS", ":::default_sans", 0},
    {"SERIF", ":::default_serif", 0},
    {"MONOSPACE", ":::default_mono", 0},
    {"FONTENGINE_NATIVE", nullptr, FONTENGINE_NATIVE},
    {"FONTENGINE_INBUILT", nullptr, FONTENGINE_INBUILT},
    {"FONTWEIGHT_THIN", nullptr, 0},
    {"FONTWEIGHT_EXTRALIGHT", nullptr, 40},
    {"FONTWEIGHT_ULTRALIGHT", nullptr, 40},
    {"FONTWEIGHT_LIGHT", nullptr, 50},
    {"FONTWEIGHT_BOOK", nullptr, 75},
    {"FONTWEIGHT_NORMAL", nullptr, 80},
    {"FONTWEIGHT_REGULAR", nullptr, 80},
    {"FONTWEIGHT_MEDIUM", nullptr, 100},
    {"FONTWEIGHT_SEMIBOLD", nullptr, 180},
    {"FONTWEIGHT_DEMIBOLD", nullptr, 180},
    {"FONTWEIGHT_BOLD", nullptr, 200},
    {"FONTWEIGHT_EXTRABOLD", nullptr, 205},
    {"FONTWEIGHT_ULTRABOLD", nullptr, 205},
    {"FONTWEIGHT_HEAVY", nullptr, 210},
    {"FONTWEIGHT_BLACK", nullptr, 210},
    {"FONTWEIGHT_EXTRABLACK", nullptr, 215},
    {"FONTWEIGHT_ULTRABLACK", nullptr, 215},
    {"FONTSLANT_ROMAN", nullptr, 0},
    {"FONTSLANT_ITALIC", nullptr, 100},
    {"FONTSLANT_OBLIQUE", nullptr, 110},
    {"ENCODING_ISO8859_1", nullptr, ENCODING_ISO8859_1},
    {"ENCODING_RAW", nullptr, ENCODING_RAW},
    {"ENCODING_UTF8", nullptr, ENCODING_UTF8},
    {"ENCODING_AMIGA", nullptr, ENCODING_AMIGA},
    {"BULLET_NONE", nullptr, 0},
    {"BULLET_DASH", nullptr, 1},
    {"BULLET_CROSS", nullptr, 2},
    {"BULLET_CIRCLE", nullptr, 3},
    {"BULLET_BOX", nullptr, 4},
    {"BULLET_CHECKMARK", nullptr, 5},
    {"BULLET_ARROW", nullptr, 6},
    {"BULLET_DIAMOND", nullptr, 7},
    {"BULLET_NUMERIC", nullptr, 8},
    {"BULLET_NUMERICSINGLE", nullptr, 9},
    {"BULLET_NUMERICDOUBLE", nullptr, 10},
    {"BULLET_LALPHA", nullptr, 11},
    {"BULLET_LALPHASINGLE", nullptr, 12},
    {"BULLET_LALPHADOUBLE", nullptr, 13},
    {"BULLET_UALPHA", nullptr, 14},
    {"BULLET_UALPHASINGLE", nullptr, 15},
    {"BULLET_UALPHADOUBLE", nullptr, 16},
    {"BULLET_LROMAN", nullptr, 17},
    {"BULLET_LROMANSINGLE", nullptr, 18},
    {"BULLET_LROMANDOUBLE", nullptr, 19},
    {"BULLET_UROMAN", nullptr, 20},
    {"BULLET_UROMANSINGLE", nullptr, 21},
    {"BULLET_UROMANDOUBLE", nullptr, 22},
    {"BULLET_HOLLOWCIRCLE", nullptr, 23},
    {"FRAMEMODE_FULL", nullptr, FRAMEMODE_FULL},
    {"FRAMEMODE_SINGLE", nullptr, FRAMEMODE_SINGLE},
    {"FONTTYPE_BITMAP", nullptr, 0},
    {"FONTTYPE_COLOR", nullptr, 1},
    {"FONTTYPE_VECTOR", nullptr, 2},
    {"CHARMAP_DEFAULT", nullptr, CHARMAP_DEFAULT},
    {"CHARMAP_MSSYMBOL", nullptr, CHARMAP_MSSYMBOL},
    {"CHARMAP_UNICODE", nullptr, CHARMAP_UNICODE},
    {"CHARMAP_SJIS", nullptr, CHARMAP_SJIS},
    {"CHARMAP_BIG5", nullptr, CHARMAP_BIG5},
    {"CHARMAP_WANSUNG", nullptr, CHARMAP_WANSUNG},
    {"CHARMAP_JOHAB", nullptr, CHARMAP_JOHAB},
    {"CHARMAP_ADOBESTANDARD", nullptr, CHARMAP_ADOBESTANDARD},
    {"CHARMAP_ADOBEEXPERT", nullptr, CHARMAP_ADOBEEXPERT},
    {"CHARMAP_ADOBECUSTOM", nullptr, CHARMAP_ADOBECUSTOM},
    {"CHARMAP_ADOBELATIN1", nullptr, CHARMAP_ADOBELATIN1},
    {"CHARMAP_OLDLATIN2", nullptr, CHARMAP_OLDLATIN2},
    {"CHARMAP_APPLEROMAN", nullptr, CHARMAP_APPLEROMAN},
    {nullptr, nullptr, 0},
};

// The start values of the text state; the font stays as it is (start-up opens the default font).
void reset_text_state() {
    qmTextState *s = text_state();
    // The assignment below replaces the whole style, font pointer included, so the pointer is
    // saved first and put back as the last value.
    fontkindinfo *font = s->style.font;
    // The values are matched to the fields of qmTextStyle by position alone. Inserting or moving a
    // field there shifts the later values without necessarily causing a compile error, so this
    // line has to change along with the struct.
    s->style = qmTextStyle{TEXTSTYLE_NORMAL, 0xFFFFFF, 0, 0x0093DD, 0xFFFFFF, 1, 2, 3, 1, 4, 3, 2, font};
}

} // namespace

// Gives code outside this file read access to the table, which sits in an unnamed namespace. The
// table is static, so the pointer stays valid for the whole run, and a reader has to stop at the
// null pair.
const qmCommandEntry *text_command_table() {
    return text_commands;
}

// Sets the start state, then registers commands, constants and object lists in that order. Each
// object list can fail and ends the opening at once; what was registered before stays registered,
// as nothing is undone here.
int open_text_library(qmVmState *L) {
    // The style gets its start values before a command is registered, so no script call can meet
    // an unset style. Opening the library again also puts colours, shadow and border back to these
    // values, but leaves the font alone.
    reset_text_state();
    text_layers_install();
    // The globals table is pushed for the registration that follows, which gets no library name,
    // so the commands become plain global functions instead of members of a table.
    vm_push_copy(L, VM_GLOBALS_INDEX);
    register_library(L, nullptr, text_commands, 0);
    // Takes the pushed globals table off again, so that the opener leaves the stack as it found
    // it; a negative index counts from the top.
    vm_set_top(L, -2);
    register_constants(L, text_constants, 0);
    // The lists cover the two kinds of objects the commands create, text objects and opened fonts.
    // If the first fails, the second is not tried.
    if (int err = register_object_list(&text_object_list)) return err;
    if (int err = register_object_list(&font_object_list)) return err;
    // Comes last, so the library is recorded only when both object lists are in place. Its result
    // is also the result of the opener.
    return record_library(text_commands, "text");
}
