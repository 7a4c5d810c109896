// The transition effect record that every front end fills and every step family draws with, the id
// table that maps effect ids to their step families, and the rules of effect choice, speed and step
// counts that all families share.
#pragma once
#include <cstdint>

#include "gfx/bitmap.h"
#include "objects/bgpic.h"
#include "runtime/objects.h"

struct qmVmState;
struct qmLayer;
struct qmBGPic;
struct qmEffect;

// Set-up (finished null), one frame, or a seek (phase 2); 0 or an error code.
using qmEffectStep = int (*)(qmEffect *effect, int *finished);
// Frees what the set-up hung on `priv` (not the block itself).
using qmEffectRelease = void (*)(qmEffect *effect, int final);

// Object kinds, numbered like object types.
enum : int {
    FXK_BGPIC = 1,
    FXK_BRUSH = 3,
    FXK_TEXTOBJECT = 8,
    FXK_BGPICPART = 13,
    FXK_LAYER = 22,
    FXK_HIDELAYER = 25,
    FXK_REMOVELAYER = 26,
};

enum : int { FX_EFFECT_COUNT = 140, FX_RANDOM = 140, FX_NO_POSITION = 200000 };

// Flags of fx_layer_blit and fx_layer_refresh.
enum : int {
    FXB_ADD = 1,       // a mask adds only its set bits; alpha blits in mode 1
    FXB_THROUGH = 2,   // pixels through the new image's mask or alpha
    FXB_ERASE = 4,     // clear the piece's transparency
    FXB_NOSHOW = 8,    // do not show the piece
    FXB_NOSECOND = 16, // leave the progress planes alone
    FXB_WHOLE = 32,    // show the re-composed region at once
    FXB_OPAQUE = 64,   // an erase makes opaque
};

struct qmEffect {
    qmVmState *state;
    qmLayer *layer;
    qmBitmap *target; // always none: steps draw to the current output device
    qmEffectStep step;
    qmEffectRelease release;
    int kind;
    int type;
    qmidinfo id;
    int x, y;
    int speed, givenspeed;
    int parameter;
    int width, height;
    int depth, olddepth;
    int dispwidth, dispheight;
    int undotype, undolevel;
    qmBitmap *bitmap;
    qmBitmap *oldbitmap, *oldchunky;
    qmBitmap *curbitmap, *curchunky;
    qmBitmap *mask, *alpha, *chunky;
    uint32_t *palette;
    uint32_t *oldpalette;
    int pen;
    int layerprepared;
    int savedoffset[2];
    int layerx, layery;
    int ownbitmap, ownmask, ownalpha, ownchunky, ownpalette;
    int partx, party;
    int layers;
    int reverse;
    int drawflags;
    int scaled;
    int async;
    int rerun;
    int sizechanged;
    int realtime;
    int forcerealtime;
    int hidelater, freelater;
    int *usecount;
    int bgx, bgy;
    int bgpicemu;
    qmidinfo emubgpic;
    void *priv; // the step family's private data
    qmBitmap *layermask, *layeralpha;
    int phase;
    int stepno, steps;
    int norefresh;
    int resetup;
    int finished;
    int layerstyled;
    int blend;
    int noborderfade;
    int fxblit;
    int waitasync;
    int scroll;
    int chunkyout;
    int emuwidth, emuheight;
    int cropped;
    int savedsize[2];
    int cropoffset[2];
    int croprestored, swapimages;
    int savedtransparency[2];
    int borderfx[2];
    int failed;
    // the engine's own bookkeeping beyond the record's words
    int wasvisible;      // the target layer's visibility before the effect
    int counterlowered;  // the lock counter was given back already
    int enginelayer;     // the engine made the target layer (objects shown as layers)
    qmImageSet savedset; // the layer's own transformed set, put back at the end
    uint32_t *savedpal;  // its palette
    qmBGPic *emupic;     // the emulated bgpic
    int emulocked;       // its lent counter was raised: it is not freed until the effect ends
    void *workstate;     // the target layer's state record that holds the work images
};

struct qmEffectRow {
    qmEffectStep step;
    qmEffectRelease release;
    bool seeks_directly;
    bool usable_for_objects;
};

// The row of an id from 0 to 139 (113 has no step: it is only drawn as a random choice); null outside.
const qmEffectRow *fx_effect_row(int id);
// Test families: when set, consulted before the table for the step and release of an id (a null step
// falls back to the table).
extern qmEffectRow (*fx_family_override)(int id);

bool fx_usable_for_objects(int id);
bool fx_seeks_directly(int id);
int fx_step_size(int speed, int size, int normal, int fast, int slow);
int fx_step_count(int distance, int step, int exact);
// drand48() * 141 truncated, repeated while 113, 140 or (restricted) not usable for objects.
int fx_random_effect(bool restricted);
// Rules 1 to 3 of the effect choice: a random id drawn, a not usable id replaced by 0 unless allowed,
// and the directions swapped for a hide. The id may still be out of range (the caller fails then).
int fx_choose_effect(int id, bool restricted, bool reverse);
// The blending effects 115 to 117 and 134 to 138.
bool fx_is_blending(int id);
bool fx_is_scroll(int id);
