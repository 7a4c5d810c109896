// The layers library's operations below its commands: swapping, inserting, copying, naming, removing
// and clearing layers, empty layers made from a size, the layer under a point, shadows and borders,
// the console dump, the move lists and the collision test. They read no script arguments, except
// where a layer or group argument is walked.
#pragma once
#include "layers/layers.h"

struct qmVmState;

// The layer (or every member of the group) at the argument, collected first (at most 256, else 1066),
// then freed with one merged redraw. 0, 1081, 1183, 1369, 1372 or 1066.
int layers_remove_arg(qmVmState *L, int index);
// Exchanges the list places of the layers at the two positions. 0 or 1081.
int layers_swap(qmVmState *L, int a, int b);

// insert_object_layer: a layer showing the object (brush, anim, text object, or a copy of the layer
// at the position id->id for OBJ_LAYER) at the list position. 0 or an error code.
int insert_object_layer(qmVmState *L, int position, int type, const qmidinfo *id, int x, int y, int no_redraw,
                        int hidden, int hidden_given, qmLayer **out);
// SetLayerName: position 0 or less names the front-most layer. 0, 1081, 1373, 1161 or 1000.
int layer_set_name(qmBGPic *pic, int position, const char *name);
// A name a layer may take: 0, 1373 or 1161.
int layer_name_check(qmBGPic *pic, const char *name, const qmLayer *except);

// FreeLayers (keep) and RemoveLayers. 0, 1372 or 1055.
int layers_clear(qmVmState *L, int keep);

// CreateLayer's empty content; the option table (or 0) gives the new layer's draw options.
struct qmEmptyLayer {
    int x, y, width, height;
    int alpha, mask, clear;
    uint32_t colour;
    int frames;
};
int create_empty_layer(qmVmState *L, const qmEmptyLayer *request, int option_index);

// The front-most layer whose shown rectangle holds the point: its position (0 none) and name.
int layer_at_pos(qmBGPic *pic, int x, int y, const char **name);

int layer_set_shadow(qmVmState *L, qmLayer *layer, int on, uint32_t colour, double radius, int distance,
                     int direction, double sigma);
int layer_set_border(qmVmState *L, qmLayer *layer, int on, uint32_t colour, int size);
// LayerToFront (front 1) and LayerToBack. 0 or 1081.
int layer_to_end(qmVmState *L, qmLayer *layer, int front, int swap);
// SetLayerZPos. 0, 1055 or 1081.
int layer_zpos(qmVmState *L, qmLayer *layer, int position);
// ModifyLayerFrames. 0, 1155 or the anim library's error.
int layer_modify_frames(qmVmState *L, qmLayer *layer, int count, int position);
// DumpLayers with the chosen state (0 source, 1 logical, 2 shown).
void dump_layers(qmBGPic *pic, int which);

// The output selection of a layer (SelectLayer): fills the output hooks' layer slots.
void layers_install_output_hooks();
// The layer content slots for brushes that layers make their own.
void layers_install_brush_slots();

// --- move lists (object type 51) ---

constexpr int MOVELIST_MAX = 512;
constexpr int MOVE_NO_DAMAGE = 10000;

struct qmMoveList {
    objectheaderinfo header; // type OBJ_MOVELIST
    qmMoveList *next;
    int kind[MOVELIST_MAX];
    qmidinfo object[MOVELIST_MAX];
    int x[MOVELIST_MAX];
    int y[MOVELIST_MAX];
    int done[MOVELIST_MAX];
    int extra[MOVELIST_MAX];
    int x1[MOVELIST_MAX], y1[MOVELIST_MAX], x2[MOVELIST_MAX], y2[MOVELIST_MAX];
    int count;
};
extern qmMoveList *move_lists;

// Appends one operation to the list with that id (made when missing; a handle that names no list is
// 1041). *made receives the new list of a nil id. 0, 1000, 1041 or 1066.
int move_list_add(const qmidinfo *id, int nil_id, int kind, const qmidinfo *object, int x, int y, int extra,
                  qmMoveList **made);
// 0, 1041 (handle) or 1182 (number, error number set).
int move_list_find(const qmidinfo *id, qmMoveList **out);
int move_list_clear(const qmidinfo *id);
int move_list_run(qmVmState *L, const qmidinfo *id);
void move_lists_free_all();

// --- collision ---

// One side of a collision test before its planes are looked up.
enum : int { COLLIDE_BOX = 0, COLLIDE_BRUSH = 1, COLLIDE_LAYER = 2, COLLIDE_SPRITE = 3 };
struct qmCollideSide {
    int kind;
    qmidinfo id;             // brush, sprite; for a layer id.id is its position
    int x, y, width, height; // box, or the position of a brush
};
// 0 with *hit, or the lookup's error (1078, 1081, 1174, 1220, 1325 ...).
int collide(qmVmState *L, const qmCollideSide &a, const qmCollideSide &b, int *hit);
