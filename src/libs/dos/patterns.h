// Wildcard patterns of MatchPattern and of the copy and delete filters: "?" one character, "#" one
// digit, "[set]" and "[!set]", "*" any run, anything else itself; alternatives separated by ";".
#pragma once
#include <cstddef>

// 1 when the whole text matches the pattern (byte by byte, case-sensitive), else 0. Runs in time
// proportional to the product of the lengths at worst, backtracking only to the last "*".
int match_wildcard(const char *pattern, size_t pattern_length, const char *text, size_t text_length);
// 1 when any alternative matches; an empty alternative ends the list, so an empty pattern matches
// nothing.
int match_pattern_list(const char *patterns, size_t length, const char *text, size_t text_length);
