// The font list: every face of the font directories (the added font paths, fontconfig's font
// directories, then "Fonts" in the current directory) with its family and style names, read out of
// TrueType and OpenType files, collections and '.dfont' files, and the Amiga bitmap fonts with their
// sizes. The TrueType engine finds faces by name in it, the text library lists it to scripts, and
// plug-ins get a face of it as a file of its own.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct qmStream;

struct qmFontListEntry {
    qmFontListEntry *next;
    std::string full_name; // the family, then each word of the style that the family lacks
    std::string family;
    std::string path;
    int weight;                 // 80 unless a style word says otherwise
    int slant;                  // 0 unless a style word says otherwise
    int64_t data_offset;        // a face inside a '.dfont' file: where its data starts
    int64_t data_length;        // and how long it is (0 otherwise)
    int64_t collection_offset;  // a member of a TrueType collection: its offset table (0 otherwise)
    int bitmap;                 // 1 for an Amiga bitmap font
    std::vector<uint8_t> sizes; // the sizes of an Amiga font, each once
};

// Scans the directories once (nothing when the list exists). With no_aliases 0 a face whose style is
// empty or a plain style word is listed under its family alone as well. A quit request that waits
// (qmos_end_request_pending) stops the scan and leaves the list empty and unbuilt.
void font_list_build(int no_aliases);
// Frees the list; the next use scans again.
void font_list_free();
// The first entry, null when the list is empty or not built.
const qmFontListEntry *font_list_first();

// Out-values of font_list_find.
struct qmFontFile {
    std::string path;        // the file, or a temporary file holding a collection member
    int64_t data_offset = 0; // a '.dfont' face: its data within the file
    int64_t data_length = 0; // 0: the whole file
    int temporary = 0;       // 1: path is a new temporary file that the caller deletes
};
// Scans first when needed. With weight -1 the face whose full name equals the name; otherwise the one
// whose family equals it with that weight and slant (all compared in any case). Bitmap fonts never
// match; with plain_files_only collection members and '.dfont' faces are skipped. A collection member
// is copied into a new temporary file. 1 and *file, or 0 (not found, or the copy failed).
int font_list_find(const char *name, int weight, int slant, int plain_files_only, qmFontFile *file);

// A face of the list (found as by font_list_find) written into a new temporary file of its own: the
// whole file, a '.dfont' face's data or a collection member. 1 with the file's name in the buffer (the
// caller deletes the file), or 0.
int extract_font_file(const char *name, int weight, int slant, char *path, int size);

// --- the readers, on open streams (also the fuzz targets' entry points) ---

// How many table-directory and name records the scan reads in one file, over all its faces: many times
// what the largest collections hold, while a file that lists its records over and over (members whose
// directories overlap, name tables of 65,535 records shared by every member) is read in a moment.
constexpr int64_t SFNT_RECORDS_PER_FILE = int64_t(1) << 17;

// The family (name id 1) and style (id 2) of the SFNT face whose offset table is at base: 1 when its
// 'name' table was read, 0 when the data is no SFNT face, its tables do not lie inside the stream or
// the budget ran out first. The buffers get NUL-terminated texts (empty when the table had none).
// Table offsets count from tables_base: the face's own base for a stand-alone face, the file's start
// (0) for a member of a collection; -1 stands for base. Every directory and name record read is taken
// off *budget (null: no bound), which the faces of one file share.
int sfnt_read_names(qmStream *stream, char *family, int family_size, char *style, int style_size,
                    int64_t base, int64_t tables_base = -1, int64_t *budget = nullptr);

// One face of a font file as the scan finds it.
struct qmFontFace {
    int64_t base;        // offset table of the face (SFNT), or of its data ('.dfont')
    int64_t data_length; // '.dfont' only
    bool collection;
};
// The faces of a font file by the kind its name ends in: ".ttf" and ".otf" one face at 0, ".ttc" the
// members that "ttcf" lists (a member listed again is left out), ".dfont" the records behind the
// resource data at 256. Faces that do not lie inside the file are left out.
std::vector<qmFontFace> font_file_faces(qmStream *stream, const char *file_name);
// The sizes of an Amiga ".font" contents file (each distinct size once) and whether it is a bitmap
// font; false when the magic is none of 0x0F00, 0x0F02, 0x0F03.
bool amiga_contents_sizes(qmStream *stream, std::vector<uint8_t> &sizes, int *bitmap);
// Writes the collection member whose offset table is at base into a new stream as a stand-alone font:
// its table directory with each table's offset (counted from the start of the collection) moved to where
// its data now follows; the tables' bytes and checksums stay as they are. 1, or 0 on any read or write
// failure or a table that does not lie inside the source.
int sfnt_copy_member(qmStream *source, int64_t base, qmStream *target);

// The weight and slant that the words of a style name stand for (the last word of each kind wins).
void style_weight_slant(const char *style, int *weight, int *slant);
