// Vector fonts: each open TrueType font keeps one node per vector engine that drew its text, holding
// that engine's handle. Text records name a node by its index in one host table, so that a record
// never carries a pointer and a stale index is recognised instead of used.
#pragma once
#include <cstdint>

struct fontkindinfo;
struct qmPluginInfo;

struct qmVectorFontNode {
    qmVectorFontNode *next; // the font's list
    const qmPluginInfo *engine;
    void *handle;       // the engine's vector font
    fontkindinfo *font; // the font that owns the node
    uint32_t index;     // in the host table, from 1
};

// The node of the engine in the font's list, made (through the engine's CreateVectorFont with the
// font's face) when there is none. 0 with its index; 1000, or 1396 when the engine gives no font.
int vector_font_bind(fontkindinfo *font, const qmPluginInfo *engine, uint32_t *index);
// The node an index names, or null (0, past the table, or released).
qmVectorFontNode *vector_font_node(uint32_t index);
// The font whose list holds the node that the handle (an index) names; null when none.
fontkindinfo *font_of_vector_font(uint32_t handle);
// Calls the engine's FreeVectorFont (native code, handle set) and clears the handle.
void release_vector_font(qmVectorFontNode *node);
// Releases and frees every node; the fonts' lists become empty.
void free_vector_fonts();
// The font is being closed: its nodes are released and their indexes name nothing from now on.
void vector_fonts_forget(fontkindinfo *font);
