// The platform's part of a remembered window placement: the "osdata" text that the display code keeps
// in the preferences under "__placement". It comes back from a file the user can edit, so it is read
// as bounded data (never as a path or a format) and every number is range-checked.
#pragma once
#include <cstddef>
#include <string>

struct qmPlacement {
    int x, y, width, height;
    int maximized; // 0 or 1
};

// Longest placement text read.
constexpr size_t PLACEMENT_TEXT_MAX = 64;
// "x y width height maximized": decimal ints separated by single blanks, within size bytes (a NUL ends
// it earlier); x and y within +-131072, width and height 1 to 32767, maximized 0 or 1. 0, or 1055 with
// the record untouched.
int parse_placement_text(const char *text, size_t size, qmPlacement *out);
// The text parse_placement_text reads back.
std::string placement_text(const qmPlacement &p);
