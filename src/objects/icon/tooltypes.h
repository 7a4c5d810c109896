// Tool types of desktop icons: texts "KEY=value", "(KEY=value)" for a disabled entry, or a bare key.
#pragma once

constexpr int TOOLTYPE_PART_MAX = 511; // bytes of a key or a value

// Splits one tool-type text: true with the key, the value and the enabled flag when it yields a key
// starting with a letter or underscore. key and value need TOOLTYPE_PART_MAX + 1 bytes each; parts
// longer than that are cut on a UTF-8 character boundary.
bool parse_tool_type(const char *text, char *key, char *value, int *enabled);
