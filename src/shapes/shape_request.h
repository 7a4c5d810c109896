// The shape request that the draw library's builders fill and the outline, coverage and compositing
// code reads: kinds, the draw state every shape takes a private copy of, and outline points.
#pragma once
#include <cstdint>

#include "gfx/gradient.h"
#include "runtime/objects.h"

struct qmDrawOptions;
struct qmDrawTags;

// Shape kinds; also the content types of shape layers.
enum : int {
    SHAPE_BOX = 14,
    SHAPE_CIRCLE = 15,
    SHAPE_ELLIPSE = 16,
    SHAPE_LINE = 17,
    SHAPE_PLOT = 18,
    SHAPE_POLYGON = 27,
    SHAPE_ARC = 31,
};

// Form style bits.
enum : int { FORM_NORMAL = 1, FORM_ANTIALIAS = 16, FORM_SHADOW = 32, FORM_BORDER = 64 };

// An outline vertex in 16.16 units (a pixel coordinate times 65536) kept in doubles.
struct qmOutlinePoint {
    double x, y;
};

// Outline buffers hold at most this many points: a polygon of up to 999 vertices, its closing point
// and room to spare.
constexpr int SHAPE_POINT_CAPACITY = 1001;

// The program-wide draw state; every drawn shape works on a private copy.
struct qmDrawState {
    int fillstyle; // FILL_NONE .. FILL_TEXTURE
    int formstyle; // FORM_ bits
    int drawpen;
    qmgradientinfo gradient;
    qmidinfo texturebrush;
    int bordersize;
    uint32_t bordercolor; // 0xAARRGGBB, top byte a transparency level
    int borderpen;
    int shadowsize;
    int shadowdir;
    uint32_t shadowcolor;
    int shadowpen;
    int linewidth;
    int texturex, texturey;
};

struct qmShapeRequest {
    int kind;
    int usepoints; // 1: point outlines; 0: a plain box, or a curve drawn by the vector back end
    int x, y;
    int areax, areay;
    int shapex, shapey;
    int outlinedx, outlinedy;
    int outlineminx, outlineminy;
    int linex1, liney1, linex2, liney2;
    int width, height;
    int outlinewidth, outlineheight;
    int boxwidth, boxheight;
    int areawidth, areaheight;
    int radiusx, radiusy;
    int startangle, endangle;
    int corners[4];
    const qmOutlinePoint *points; // pixels, relative to the shape box, first point repeated at the end
    int pointcount;
    int thickness, arrowhead;
    int fillstyle;
    int alpha;
    int hasborder;
    int borderalpha;
    int bordersize;
    int hasshadow;
    int shadowalpha;
    int shadowsize;
    int shadowdir;
    int keepcolors;
    uint32_t color;
    uint32_t bordercolor, shadowcolor;
    int antialias;
    int clockwise;
    int palettemode;
    const qmDrawState *drawstate;
    const qmDrawOptions *drawoptions;
    qmDrawTags *drawtags;
    int redrawpos;
    void *redrawlayer;
    int insertpos;
};
