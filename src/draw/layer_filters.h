// The filter block of layers and draw tags: 21 slots in a fixed order, each with its enabled flag,
// priority and arguments, and the reader that fills it from the "filters" key of an option table.
// Running the filters belongs to the layer renderer.
#pragma once
#include <cstdint>

struct qmVmState;

enum qmFilterId : int {
    FILTER_BLUR = 0,
    FILTER_CHARCOAL = 1,
    FILTER_CONTRAST = 2,
    FILTER_EDGE = 3,
    FILTER_EMBOSS = 4,
    FILTER_GAMMA = 5,
    FILTER_GRAYSCALE = 6,
    FILTER_INVERT = 7,
    FILTER_MODULATE = 8,
    FILTER_MONOCHROME = 9,
    FILTER_OILPAINT = 10,
    FILTER_PIXELATE = 11,
    FILTER_SEPIATONE = 12,
    FILTER_SHARPEN = 13,
    FILTER_SOLARIZE = 14,
    FILTER_SWIRL = 15,
    FILTER_TINT = 16,
    FILTER_WATERRIPPLE = 17,
    FILTER_XFLIP = 18,
    FILTER_YFLIP = 19,
    FILTER_QUANTIZE = 20,
    FILTER_COUNT = 21
};

// One slot. Integer arguments (levels and colours included) fill args from index 0 in the filter's
// argument order, float arguments fill fargs likewise. The tint slot holds its colour in args[0] and
// its level in args[1].
struct qmFilterSlot {
    uint8_t reserved[2];
    uint8_t enabled;
    uint8_t priority; // 0..255; higher runs first, equal priorities in slot order
    int32_t args[4];
    float fargs[4];
};

struct qmFilterBlock {
    qmFilterSlot slot[FILTER_COUNT];
};

// The script name of a slot ("blur" .. "quantize"); null outside 0..20.
const char *filter_name(int id);
// The slot of a name compared case-insensitively; -1 when none.
int filter_find(const char *name);
// Puts the slot's default arguments into it; enabled and priority are left alone.
void filter_set_defaults(qmFilterSlot *slot, int id);

// 1 when any slot is enabled.
int filters_any_on(const qmFilterBlock *block);
// 1 when a slot other than pixelate, swirl, waterripple, xflip and yflip is enabled.
int filters_any_pixel_on(const qmFilterBlock *block);
// 1 when one of the geometric filters (pixelate, swirl, waterripple, xflip, yflip) is enabled.
int filters_any_geometric_on(const qmFilterBlock *block);

// Reads the "filters" key of the option table at the stack index into the block. Returns 1 when the
// key was present and parsed (*found set to 1 when found is given), 0 otherwise: absent (*error 0,
// nothing changed) or refused (*error 1446, 1445, 1444 or 1247 with the error text set). Bad numbers
// (1189) and an "args" value that is no table (1140) are raised by the key readers. On an error the
// block may be partly written.
int parse_layer_filters(qmVmState *L, int index, qmFilterBlock *block, int *found, int *error);

// --- readers shared with the draw option parser ---

// A level at stack index value (a field of the option table at stack index table): a number truncated
// toward zero, or a text "N" or "N%" (N percent of 255, N from 0 to 100), read the same in every
// locale; clamped to 0..255. Raises 1183 for another type and 1184 for a bad text, naming the table's
// argument.
int read_level_at(qmVmState *L, int table, int value, const char *key);
// A flag field: a boolean, or a number that is not 0. Raises 1189 for anything else.
int read_flag_at(qmVmState *L, int value, const char *key);
