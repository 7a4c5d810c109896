// What the files of the text library share: the command functions that the one table lists, and the
// small readers several of them use. Not for other libraries (they use text_commands.h).
#pragma once
#include <vector>

#include "engine/state.h"
#include "text/engine/text_objects.h"

// Font commands, encodings and measuring.
int cmd_set_font(qmVmState *L);
int cmd_open_font(qmVmState *L);
int cmd_close_font(qmVmState *L);
int cmd_use_font(qmVmState *L);
int cmd_get_available_fonts(qmVmState *L);
int cmd_free_glyph_cache(qmVmState *L);
int cmd_add_font_path(qmVmState *L);
int cmd_get_kerning_pair(qmVmState *L);
int cmd_get_char_maps(qmVmState *L);
int cmd_set_default_encoding(qmVmState *L);
int cmd_get_default_encoding(qmVmState *L);
int cmd_text_width(qmVmState *L);
int cmd_text_height(qmVmState *L);
int cmd_text_extent(qmVmState *L);

// Appearance, cursor, margins and tabs.
int cmd_set_font_color(qmVmState *L);
int cmd_get_font_color(qmVmState *L);
int cmd_set_bullet_color(qmVmState *L);
int cmd_get_bullet_color(qmVmState *L);
int cmd_set_font_style(qmVmState *L);
int cmd_get_font_style(qmVmState *L);
int cmd_locate(qmVmState *L);
int cmd_set_margins(qmVmState *L);
int cmd_reset_tabs(qmVmState *L);
int cmd_add_tab(qmVmState *L);

// Output and text objects.
int cmd_print(qmVmState *L);
int cmd_nprint(qmVmState *L);
int cmd_text_out(qmVmState *L);
int cmd_create_text_object(qmVmState *L);
int cmd_display_text_object(qmVmState *L);
int cmd_free_text_object(qmVmState *L);
int cmd_scale_text_object(qmVmState *L);
int cmd_rotate_text_object(qmVmState *L);
int cmd_copy_text_object(qmVmState *L);

// The line editor.
int cmd_inkeystr(qmVmState *L);

// The numbers of the table under key of the option table at index (a positive stack index), from
// index 0 up to the first nil, at most max of them. 0 (also when the key is absent), 1598 for a value
// that is no table, 1189 with the key for an entry that is no number, 1066 beyond max (the first max
// entries are in out).
int read_number_list(qmVmState *L, int table, const char *key, int max, std::vector<int> *out, int *found);
// Prints the text at the current display's text cursor as Print does (raw: brackets are no tags); the
// cursor moves behind it. 0, 1055 without a display, or render_text's error.
int text_print(qmVmState *L, const char *text, int raw);
// An optional encoding argument into *encoding: the default text encoding when absent. 0, or 1055 for
// a value other than 0 and 1, returned like every other command error.
int text_encoding_arg(qmVmState *L, int index, int *encoding);
// The current font made the style's font and the style reset to NORMAL.
void text_make_current(fontkindinfo *font);
