// Helpers the font engines share: glyph clipping, bounded whole-file reads and the text of a call as
// 8-bit characters or code points.
#include <algorithm>
#include <cstring>

#include "charset/encoding.h"
#include "gfx/blit.h"
#include "runtime/streams.h"
#include "text/fonts/font_engines.h"

bool clip_glyph(qmGlyphBlock &b, const qmClipRect *clip, int target_width, int target_height) {
    int64_t x0 = b.dx, y0 = b.dy, x1 = int64_t(b.dx) + b.w, y1 = int64_t(b.dy) + b.h;
    int64_t cx0 = 0, cy0 = 0, cx1 = target_width, cy1 = target_height;
    if (clip) {
        cx0 = std::max<int64_t>(cx0, clip->x);
        cy0 = std::max<int64_t>(cy0, clip->y);
        cx1 = std::min<int64_t>(cx1, int64_t(clip->x) + clip->width);
        cy1 = std::min<int64_t>(cy1, int64_t(clip->y) + clip->height);
    }
    const int64_t nx0 = std::max(x0, cx0), ny0 = std::max(y0, cy0);
    const int64_t nx1 = std::min(x1, cx1), ny1 = std::min(y1, cy1);
    if (nx0 >= nx1 || ny0 >= ny1) return false;
    b.sx += int(nx0 - x0);
    b.sy += int(ny0 - y0);
    b.dx = int(nx0);
    b.dy = int(ny0);
    b.w = int(nx1 - nx0);
    b.h = int(ny1 - ny0);
    return true;
}

bool ends_with_nocase(const char *text, const char *ending) {
    const size_t n = std::strlen(text), m = std::strlen(ending);
    return n >= m && text_compare_nocase(text + n - m, ending) == 0;
}

int is_plain_style(const char *style) {
    for (const char *plain : {"regular", "plain", "normal", "book", "roman"})
        if (text_compare_nocase(style, plain) == 0) return 1;
    return 0;
}

namespace {

// A region named by a ":::chunk" name must lie inside its container: its size comes from outside data
// and must never decide an allocation by itself.
bool region_inside_container(const char *name) {
    unsigned offset = 0, size = 0;
    std::string path;
    qmVirtualFile *memory = nullptr;
    if (!split_chunk_name(name, &offset, &size, nullptr, &path, &memory)) return false;
    if (memory) return true; // a virtual file in memory: its size is its data's
    if (path.empty()) return false;
    qmStream *container = open_stream(path.c_str(), STREAM_READ, nullptr);
    if (!container) return false;
    const int64_t total = get_stream_size(container);
    close_stream(container);
    return total >= 0 && int64_t(offset) + int64_t(size) <= total;
}

} // namespace

bool read_small_file(const char *name, int64_t max, std::vector<uint8_t> &out) {
    out.clear();
    if (!name || (is_chunk_name(name) && !region_inside_container(name))) return false;
    qmStream *s = open_stream(name, STREAM_READ | STREAM_ADAPTERS, nullptr);
    if (!s) return false;
    bool ok = true;
    const int64_t size = get_stream_size(s);
    try {
        if (size >= 0) {
            ok = size <= max;
            if (ok) {
                out.resize(size_t(size));
                ok = read_stream(s, out.data(), size) == size;
            }
        } else {
            // the size is unknown (a pipe or an adapter that cannot tell): read until the end or the bound
            uint8_t block[16384];
            for (;;) {
                const int64_t got = read_stream(s, block, sizeof block);
                if (got <= 0) {
                    ok = got == 0 && stream_at_end(s); // a failed read is no end of the data
                    break;
                }
                if (int64_t(out.size()) + got > max) {
                    ok = false;
                    break;
                }
                out.insert(out.end(), block, block + got);
            }
        }
    } catch (const std::bad_alloc &) {
        ok = false;
    }
    close_stream(s);
    if (!ok) out.clear();
    return ok;
}

bool text_as_latin1(const char *text, int length, int encoding, std::vector<char> &out) {
    try {
        out.assign(size_t(std::max(length, 0)) + 1, 0);
    } catch (const std::bad_alloc &) {
        return false;
    }
    if (length <= 0) {
        out.resize(0);
        return true;
    }
    if (encoding == ENCODING_UTF8) {
        out.resize(utf8_to_latin1_into(text, out.data(), size_t(length)));
    } else {
        std::memcpy(out.data(), text, size_t(length));
        out.resize(size_t(length));
    }
    return true;
}

bool text_as_codepoints(const char *text, int length, int encoding, std::vector<uint32_t> &out) {
    out.clear();
    if (length <= 0) return true;
    try {
        out.resize(size_t(length));
    } catch (const std::bad_alloc &) {
        return false;
    }
    uint32_t *array = nullptr;
    int count = 0, allocated = 0;
    if (text_to_codepoints(text, length, encoding == ENCODING_UTF8, out.data(), out.size() * 4, &array,
                           &count, &allocated) == 0) {
        out.resize(size_t(count));
        return true;
    }
    for (int i = 0; i < length; i++)
        out[size_t(i)] = static_cast<unsigned char>(text[i]);
    return true;
}
