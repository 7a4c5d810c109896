// The font files as the font list reads them: the names of an SFNT face, the faces of a collection or a
// '.dfont' file, the sizes of an Amiga contents file, and a collection member copied out as a font of
// its own. Every count, offset and length is checked against the file (in 64 bits) before it is used.
#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "charset/encoding.h"
#include "runtime/streams.h"
#include "text/fonts/font_engines.h"
#include "text/fonts/font_list.h"

namespace {

constexpr int NAME_STRING_MAX = 511;

// The stream's size, or INT64_MAX when it cannot tell (short reads then end the walk).
int64_t known_size(qmStream *s) {
    const int64_t n = get_stream_size(s);
    return n >= 0 ? n : INT64_MAX;
}

bool inside(int64_t offset, int64_t length, int64_t total) {
    return offset >= 0 && length >= 0 && offset <= total && length <= total - offset;
}

bool read_at(qmStream *s, int64_t offset, void *buffer, int64_t n) {
    return seek_stream(s, offset, STREAM_SEEK_BEGINNING) >= 0 && read_stream(s, buffer, n) == n;
}

bool english_windows(int language) {
    switch (language) {
    case 0x0409:
    case 0x0809:
    case 0x0C09:
    case 0x1009:
    case 0x1409:
    case 0x1809:
    case 0x1C09:
    case 0x4009: return true;
    default: return false;
    }
}

// Walks a run of fixed-size records a block at a time: a seek and a read per record would make a long
// run of them cost its length in calls, and every record taken counts against the file's budget.
class RecordWalk {
  public:
    RecordWalk(qmStream *s, int64_t offset, int count, int size, int64_t *budget)
        : s_(s), at_(offset), left_(count), size_(size), budget_(budget) {}

    // The next record; null after the last one, on a short read, or once the budget is spent.
    const uint8_t *next() {
        if (pos_ == have_) {
            const int per_block = int(sizeof block_) / size_;
            int n = left_ < per_block ? left_ : per_block;
            if (budget_ && *budget_ < n) n = int(*budget_);
            if (n <= 0 || !read_at(s_, at_, block_, int64_t(n) * size_)) return nullptr;
            at_ += int64_t(n) * size_;
            left_ -= n;
            if (budget_) *budget_ -= n;
            have_ = n, pos_ = 0;
        }
        return block_ + (pos_++) * size_;
    }

  private:
    qmStream *s_;
    int64_t at_;
    int left_, size_;
    int64_t *budget_;
    uint8_t block_[4080]; // a whole number of records of 12 and of 16 bytes
    int have_ = 0, pos_ = 0;
};

} // namespace

int sfnt_read_names(qmStream *s, char *family, int family_size, char *style, int style_size, int64_t base,
                    int64_t tables_base, int64_t *budget) {
    if (family_size > 0) family[0] = 0;
    if (style_size > 0) style[0] = 0;
    if (tables_base < 0) tables_base = base;
    const int64_t total = known_size(s);
    uint8_t head[12];
    if (!inside(base, 12, total) || !read_at(s, base, head, 12)) return 0;
    const uint32_t version = be32(head);
    if (version != 0x00010000u && std::memcmp(head, "OTTO", 4) != 0 && std::memcmp(head, "true", 4) != 0)
        return 0;
    const int tables = be16(head + 4);
    if (!inside(base + 12, int64_t(tables) * 16, total)) return 0;
    int64_t name_offset = -1, name_length = 0;
    RecordWalk directory(s, base + 12, tables, 16, budget);
    for (int i = 0; i < tables; i++) {
        const uint8_t *record = directory.next();
        if (!record) return 0;
        if (text_compare_nocase_len(reinterpret_cast<const char *>(record), "name", 4) == 0) {
            name_offset = tables_base + int64_t(be32(record + 8));
            name_length = be32(record + 12);
            break;
        }
    }
    if (name_offset < 0 || name_length < 6 || !inside(name_offset, name_length, total)) return 0;
    uint8_t header[6];
    if (!read_at(s, name_offset, header, 6)) return 0;
    const int count = be16(header + 2);
    const int64_t strings = be16(header + 4);
    if (!inside(6, int64_t(count) * 12, name_length)) return 0;

    bool have[2] = {false, false};
    RecordWalk records(s, name_offset + 6, count, 12, budget);
    for (int i = 0; i < count && !(have[0] && have[1]); i++) {
        const uint8_t *r = records.next();
        if (!r) return 0;
        const int platform = be16(r), language = be16(r + 4), id = be16(r + 6);
        const int length = be16(r + 8), offset = be16(r + 10);
        if ((id != 1 && id != 2) || have[id - 1]) continue;
        if ((platform == 1 && language != 0) || (platform == 3 && !english_windows(language))) continue;
        if (length > NAME_STRING_MAX) return 0;
        if (!inside(strings + offset, length, name_length)) continue; // a record outside its table
        uint8_t text[NAME_STRING_MAX];
        if (!read_at(s, name_offset + strings + offset, text, length)) return 0;
        char *out = id == 1 ? family : style;
        const int size = id == 1 ? family_size : style_size;
        int n = 0;
        // dropping the zero bytes keeps the low byte of each character of two-byte text
        for (int k = 0; k < length; k++)
            if (text[k] && n < size - 1) out[n++] = char(text[k]);
        if (size > 0) out[n] = 0;
        have[id - 1] = true;
    }
    return 1;
}

std::vector<qmFontFace> font_file_faces(qmStream *s, const char *file_name) {
    std::vector<qmFontFace> faces;
    if (ends_with_nocase(file_name, ".ttf") || ends_with_nocase(file_name, ".otf")) {
        faces.push_back({0, 0, false});
        return faces;
    }
    const int64_t total = known_size(s);
    if (ends_with_nocase(file_name, ".ttc")) {
        uint8_t head[12];
        if (!read_at(s, 0, head, 12) || std::memcmp(head, "ttcf", 4) != 0) return faces;
        const int64_t count = be32(head + 8);
        if (!inside(12, count * 4, total)) return faces;
        // members listed again (at an offset already listed) are one face: each is read once
        std::unordered_set<int64_t> listed;
        for (int64_t i = 0; i < count; i++) {
            uint8_t word[4];
            if (read_stream(s, word, 4) != 4) break;
            const int64_t offset = be32(word);
            if (inside(offset, 12, total) && listed.insert(offset).second) faces.push_back({offset, 0, true});
        }
        return faces;
    }
    if (ends_with_nocase(file_name, ".dfont")) {
        // the resource data: {32-bit length, data} records from offset 256 to the end of the file
        if (total == INT64_MAX) return faces;
        for (int64_t at = 256; inside(at, 4, total);) {
            uint8_t word[4];
            if (!read_at(s, at, word, 4)) break;
            const int64_t length = be32(word);
            if (!inside(at + 4, length, total)) break;
            faces.push_back({at + 4, length, false});
            at += 4 + length;
        }
    }
    return faces;
}

bool amiga_contents_sizes(qmStream *s, std::vector<uint8_t> &sizes, int *bitmap) {
    sizes.clear();
    uint8_t head[4];
    if (!read_at(s, 0, head, 4)) return false;
    const int magic = be16(head);
    if (magic != 0x0F00 && magic != 0x0F02 && magic != 0x0F03) return false;
    *bitmap = magic != 0x0F03;
    if (magic == 0x0F03) return true;
    const int count = be16(head + 2);
    for (int i = 0; i < count; i++) {
        uint8_t entry[260];
        if (read_stream(s, entry, 260) != 260) break; // entries past the end of the file are not there
        const uint8_t size = entry[257];              // the low byte of the 16-bit size
        if (std::find(sizes.begin(), sizes.end(), size) == sizes.end()) sizes.push_back(size);
    }
    return true;
}

int sfnt_copy_member(qmStream *source, int64_t base, qmStream *target) {
    const int64_t total = known_size(source);
    uint8_t head[12];
    if (!inside(base, 12, total) || !read_at(source, base, head, 12)) return 0;
    const int tables = be16(head + 4);
    const int64_t directory = 12 + int64_t(tables) * 16;
    if (!inside(base, directory, total)) return 0;
    std::vector<uint8_t> dir(size_t(directory), 0);
    std::memcpy(dir.data(), head, 12);
    if (tables > 0 && read_stream(source, dir.data() + 12, directory - 12) != directory - 12) return 0;
    // The directory and the tables it lists are distinct parts of the file, shared as they may be with
    // other members: a member that adds up to more than the file lists its data over again, and its
    // copy would grow with the count of its entries (thousands over the whole file make gigabytes).
    // Nothing is written for it.
    int64_t size = directory;
    for (int i = 0; i < tables; i++) {
        size += be32(dir.data() + 12 + i * 16 + 12);
        if (size > total) return 0;
    }
    if (write_stream(target, dir.data(), directory) != directory) return 0;

    int64_t position = directory;
    uint8_t block[16384];
    for (int i = 0; i < tables; i++) {
        uint8_t *record = dir.data() + 12 + i * 16;
        const int64_t offset = be32(record + 8), length = be32(record + 12);
        if (!inside(offset, length, total) || position > int64_t(UINT32_MAX)) return 0;
        if (seek_stream(source, offset, STREAM_SEEK_BEGINNING) < 0) return 0;
        for (int64_t left = length; left > 0;) {
            const int64_t n = std::min<int64_t>(left, sizeof block);
            if (read_stream(source, block, n) != n || write_stream(target, block, n) != n) return 0;
            left -= n;
        }
        const auto at = uint32_t(position);
        record[8] = uint8_t(at >> 24), record[9] = uint8_t(at >> 16), record[10] = uint8_t(at >> 8);
        record[11] = uint8_t(at);
        position += length;
    }
    if (seek_stream(target, 0, STREAM_SEEK_BEGINNING) < 0) return 0;
    return write_stream(target, dir.data(), directory) == directory ? 1 : 0;
}
