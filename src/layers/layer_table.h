// The positions and names of one picture's layers, kept between commands: the list lookups by position,
// name and record go through it. Every change of a layer list (a layer made, freed, moved) or of a
// layer's name calls layer_list_changed, which lets the table go.
#pragma once
#include "layers/layers.h"

struct qmLayerTable;

void layer_list_changed();
// The layer was just linked in front of the picture's others (its name set): it joins the table in
// place, so that a run of layers made in front keeps it.
void layer_list_appended(qmBGPic *pic, qmLayer *layer);
// The table of the picture's layers, built when it is not current, valid until the next change; null
// when memory ran out (the caller walks the list then).
const qmLayerTable *layer_table(qmBGPic *pic);
// The table when it is current, else null (for lookups that a short walk serves as well).
const qmLayerTable *layer_table_if_current(qmBGPic *pic);
int layer_table_count(const qmLayerTable *t);
// The layer at a 1-based position from the back, null outside.
qmLayer *layer_table_at(const qmLayerTable *t, int position);
// The 1-based position of the layer, 0 when it is not in the picture.
int layer_table_position(const qmLayerTable *t, const qmLayer *layer);
// The position of the first layer other than except with that name (case-insensitive as text
// comparison is), 0 for none.
int layer_table_find_name(const qmLayerTable *t, const char *name, const qmLayer *except = nullptr);

// Another layer than except has the name, or some layer has it as its group name.
bool layer_name_taken(qmBGPic *pic, const char *name, const qmLayer *except);
