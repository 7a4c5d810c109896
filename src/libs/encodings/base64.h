// Base64 with the standard alphabet and "=" padding: encoding into a buffer or through a write callback
// (with the 72-character lines of the text images) and the lenient decoder that skips blanks and line
// breaks. Knows nothing of the script engine.
#pragma once
#include <cstddef>
#include <quillmere/qmplugin.h>

// The read and write callbacks shared by the encodings are those of the plug-in interface (qmReadFunc:
// up to size bytes delivered, 0 at the end; qmWriteFunc: up to size bytes taken, returns how many).

constexpr int BASE64_LINE_LENGTH = 72;

// Characters of the encoding of len bytes, without line breaks: 4 * ((len + 2) / 3).
inline size_t base64_encoded_length(size_t len) {
    return (len + 2) / 3 * 4;
}
// Characters of the encoding of len bytes in lines of 72, with line ends of break_len bytes (1 or 2).
size_t base64_encoded_length_lines(size_t len, int break_len);
// Room base64_decode needs for a text of len bytes.
inline size_t base64_decoded_capacity(size_t len) {
    return len / 4 * 3;
}

// Encodes into out (room for base64_encoded_length(len) characters; no NUL is added). Returns the count.
size_t base64_encode_into(const void *data, size_t len, char *out);

// Encodes through the write callback. Unless no_line_breaks is set a line break ("\r\n" with crlf, else
// "\n") comes before a character when 72 already stand on the line, so no break follows the last line.
// *count (optional) grows by every character written, line breaks included. 0, or 1005 when the
// callback takes fewer bytes than offered.
int base64_encode_to(const void *data, size_t len, int no_line_breaks, int crlf, qmWriteFunc write,
                     void *user, size_t *count);

// Decodes text into out (room for base64_decoded_capacity(len) bytes); *count (optional) receives the
// number of bytes. Bytes below 33 are skipped anywhere; a group cut short or a byte outside the alphabet
// gives 1323, and a group padded with "=" ends the decoding (what follows is ignored). 0 on success.
int base64_decode(const char *text, size_t len, void *out, size_t *count);
