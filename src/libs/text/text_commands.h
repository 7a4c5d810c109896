// The text library: fonts, encodings and measuring, the text state with its styles, Print, NPrint and
// TextOut, text objects and the InKeyStr line editor. Also the readers of text options that the layers
// library shares when it restyles text layers.
#pragma once
#include "engine/aux.h"
#include "engine/state.h"
#include "text/engine/text_request.h"

// The command table, ended by an entry with a null name; recorded under the name "text".
const qmCommandEntry *text_command_table();
// Start-up: the text state's defaults, the text layers' services, the commands and constants, the
// lists of text objects (8) and font objects (43). 0 or 1000.
int open_text_library(qmVmState *L);

// Shadow and border sizes limited to 1..64; a shadow direction outside 0..7 becomes south-east (3).
void text_style_clamp(qmTextStyle *style);
// The request's defaults of a text command: default text encoding, align LEFT, frame count 1, framemode 0.
void text_request_defaults(qmTextLayerStyle *request);
// "tabs" of the option table at index: ascending positions (from index 0 up to the first nil), at most
// 31. 0, 1598 (no table), 1189 (an entry that is no number, with "tabs") or 1066 (too many).
int parse_tabs_option(qmVmState *L, int table, qmTextLayerStyle *request, int *found);
// "deflistbullet", "deflistindent", "deflistoffset", "deflistspacing" (each fills all 32 entries when
// present, or always with fill set) and the tables "listbullet", "listindent", "listoffset",
// "listspacing" of up to 32 numbers. 0, 1598, 1189 with the key, or 1055 for a negative value (list
// spacing entries may be negative).
int parse_list_options(qmVmState *L, int table, qmTextLayerStyle *request, int fill, int *found);
