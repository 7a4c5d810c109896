// The style words of font names with the weight or slant each stands for. The font list reads a face's
// weight and slant from the words of its style name, and the font requester builds a name from a weight
// and a slant with them.
#pragma once

enum : int { STYLE_WEIGHT = 0, STYLE_SLANT = 1 };
constexpr int STYLE_WEIGHT_REGULAR = 80; // a face without a weight word
constexpr int STYLE_SLANT_ROMAN = 0;     // a face without a slant word

struct qmStyleName {
    const char *name;
    int kind; // STYLE_WEIGHT or STYLE_SLANT
    int value;
};

inline constexpr qmStyleName style_names[] = {
    {"Thin", 0, 0},          {"Extralight", 0, 40},  {"Extra-light", 0, 40},  {"Ultralight", 0, 40},
    {"Ultra-light", 0, 40},  {"Light", 0, 50},       {"Book", 0, 75},         {"Normal", 0, 80},
    {"Regular", 0, 80},      {"Medium", 0, 100},     {"Semibold", 0, 180},    {"Semi-bold", 0, 180},
    {"Semi", 0, 180},        {"Demibold", 0, 180},   {"Demi-bold", 0, 180},   {"Demi", 0, 180},
    {"Bold", 0, 200},        {"Extrabold", 0, 205},  {"Extra-bold", 0, 205},  {"Ultrabold", 0, 205},
    {"Ultra-bold", 0, 205},  {"Heavy", 0, 210},      {"Black", 0, 210},       {"Extrablack", 0, 215},
    {"Extra-black", 0, 215}, {"Ultrablack", 0, 215}, {"Ultra-black", 0, 215}, {"Roman", 1, 0},
    {"Italic", 1, 100},      {"Oblique", 1, 110},
};
static_assert(sizeof style_names / sizeof style_names[0] == 30);
