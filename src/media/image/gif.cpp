// The built-in GIF87a/GIF89a reader. Frames are composed on a canvas the size of the logical screen as
// a viewer shows them (transparency, disposal); open decodes every frame once to validate the file and
// to note where each frame starts, so that any frame can be requested later by restarting at the
// nearest earlier frame that repaints the whole screen.
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "media/image/codec_io.h"
#include "media/image/gif_lzw.h"
#include "media/image/image_codec.h"
#include "os/qmos.h"

namespace {

constexpr int GIF_TRANSPARENCY = 0x2, GIF_PENS = 0x4, GIF_HEADER_ONLY = 0x80, GIF_PALETTE = 0x100,
              GIF_PALETTE_ONLY = 0x400, GIF_KEEP_STREAM = 0x4000;
constexpr int SCAN = -1;
// The canvas is the logical screen, which the header alone sets. Any screen up to SCREEN_FREE pixels
// gets one; a larger one only when a frame the file holds covers at least 1 / SCREEN_PER_FRAME of it
// and the file holds a byte for every SCREEN_PER_BYTE pixels of it: a screen far larger than every frame
// would be background nearly all over, and a file of a few bytes could ask for gigabytes a frame that
// way. A 12-bit LZW code stands for at most 4,096 pixels, so a flat frame that fills its screen has
// that many bytes and more (about one for 2,700 pixels), while one flat frame of a 64th of the screen
// is far from it.
constexpr int64_t SCREEN_FREE = int64_t(1) << 22, SCREEN_PER_FRAME = 64, SCREEN_PER_BYTE = 4096;

struct FrameEntry {
    uint32_t delay; // hundredths of a second
    bool full;      // repaints every pixel: decoding may start here
    int64_t position;
};

} // namespace

struct qmGifReader {
    qmStream *stream = nullptr;
    int screen_width = 0, screen_height = 0;
    int global_bits = 0, colour_bits = 0;
    int bytes_per_pixel = 4;
    uint32_t global_palette[256] = {}, local_palette[256] = {};
    const uint32_t *palette = global_palette;
    uint8_t *canvas = nullptr;
    uint8_t *saved = nullptr; // allocated when a frame first asks to be restored
    int background = 0;
    int transparent = -1;
    int frame_counter = -1;
    bool dispose_pending = false; // the frame on the canvas was lent out and awaits its disposal
    int frame_count = 0;
    int64_t largest_frame = 0; // pixels of the largest frame rectangle (its data decodes in full)
    int64_t first_position = 0;
    int64_t file_bytes = 0; // from the signature to where the scan stopped
    std::vector<FrameEntry> table;
    int flags = 0;
    int disposal = 0, left = 0, top = 0, width = 0, height = 0;
    bool interlaced = false;
    uint32_t delay = 0;
    uint32_t opaque[256]; // the current palette with alpha 0xFF, for drawn pixels
    GifLzw lzw;
    ByteSource *src = nullptr;
    ~qmGifReader() {
        delete src;
        std::free(canvas);
        std::free(saved);
    }
};

namespace {

size_t canvas_bytes(const qmGifReader *r) {
    return size_t(r->screen_width) * size_t(r->screen_height) * size_t(r->bytes_per_pixel);
}

// The frame rectangle clipped to the screen; false when nothing of it is on the screen.
bool clipped(const qmGifReader *r, int &x0, int &y0, int &x1, int &y1) {
    x0 = r->left < 0 ? 0 : r->left;
    y0 = r->top < 0 ? 0 : r->top;
    x1 = r->left + r->width > r->screen_width ? r->screen_width : r->left + r->width;
    y1 = r->top + r->height > r->screen_height ? r->screen_height : r->top + r->height;
    return x0 < x1 && y0 < y1;
}

void fill_rect(qmGifReader *r, int x0, int y0, int x1, int y1, int pen) {
    if (r->bytes_per_pixel == 1) {
        for (int y = y0; y < y1; y++)
            std::memset(r->canvas + size_t(y) * r->screen_width + x0, pen, size_t(x1 - x0));
    } else {
        const uint32_t colour = r->palette[pen & 255]; // alpha 0, as the table stores it
        for (int y = y0; y < y1; y++) {
            uint32_t *row = reinterpret_cast<uint32_t *>(r->canvas) + size_t(y) * r->screen_width;
            for (int x = x0; x < x1; x++)
                row[x] = colour;
        }
    }
}

void fill_background(qmGifReader *r) {
    const uint32_t *keep = r->palette;
    r->palette = r->global_palette;
    fill_rect(r, 0, 0, r->screen_width, r->screen_height, r->background);
    r->palette = keep;
}

// Copies the frame's rectangle between the canvas and the saved region.
void copy_rect(qmGifReader *r, bool to_saved) {
    int x0, y0, x1, y1;
    if (!clipped(r, x0, y0, x1, y1)) return;
    const size_t bpp = size_t(r->bytes_per_pixel), row = size_t(r->screen_width) * bpp;
    for (int y = y0; y < y1; y++) {
        const size_t at = size_t(y) * row + size_t(x0) * bpp;
        if (to_saved)
            std::memcpy(r->saved + at, r->canvas + at, size_t(x1 - x0) * bpp);
        else
            std::memcpy(r->canvas + at, r->saved + at, size_t(x1 - x0) * bpp);
    }
}

void dispose(qmGifReader *r) {
    if (r->disposal == 3 && r->saved) {
        copy_rect(r, false);
    } else if (r->disposal == 2) {
        int x0, y0, x1, y1;
        if (clipped(r, x0, y0, x1, y1))
            fill_rect(r, x0, y0, x1, y1, r->transparent >= 0 ? r->transparent : r->background);
    }
}

// One decoded row of the frame onto the canvas, clipped, transparent pixels left alone.
void compose_row(qmGifReader *r, int frame_row, const uint8_t *in) {
    const int y = r->top + frame_row;
    if (y < 0 || y >= r->screen_height) return;
    const int x0 = r->left < 0 ? -r->left : 0;
    const int x1 = r->left + r->width > r->screen_width ? r->screen_width - r->left : r->width;
    const int t = r->transparent;
    if (r->bytes_per_pixel == 1) {
        uint8_t *out = r->canvas + size_t(y) * r->screen_width;
        if (t < 0) {
            if (x1 > x0) std::memcpy(out + (r->left + x0), in + x0, size_t(x1 - x0));
        } else {
            for (int x = x0; x < x1; x++)
                if (in[x] != t) out[r->left + x] = in[x];
        }
    } else {
        uint32_t *out = reinterpret_cast<uint32_t *>(r->canvas) + size_t(y) * r->screen_width;
        const uint32_t *pal = r->opaque;
        if (t < 0) {
            for (int x = x0; x < x1; x++)
                out[r->left + x] = pal[in[x]];
        } else {
            for (int x = x0; x < x1; x++)
                if (in[x] != t) out[r->left + x] = pal[in[x]];
        }
    }
}

// Walks the rows of the frame in file order (four passes when interlaced).
struct RowOrder {
    int height, pass = 0, y = 0;
    bool interlaced;
    int next() {
        const int row = y;
        if (!interlaced) {
            y++;
        } else {
            static const int step[4] = {8, 8, 4, 2}, start[4] = {0, 4, 2, 1};
            y += step[pass];
            while (y >= height && pass < 3)
                y = start[++pass];
        }
        return row;
    }
};

struct RowTarget {
    qmGifReader *r;
    RowOrder rows;
};

void take_row(void *user, const uint8_t *pens) {
    auto *t = static_cast<RowTarget *>(user);
    compose_row(t->r, t->rows.next(), pens);
}

// Decodes the frame's image data. With compose the pixels go to the canvas; without, the codes are
// only checked and the pixels counted (the scan at open).
bool decode_pixels(qmGifReader *r, bool compose) {
    if (!compose) return gif_lzw_decode(*r->src, r->width, r->height, r->lzw, nullptr, nullptr);
    for (int i = 0; i < 256; i++)
        r->opaque[i] = r->palette[i] | 0xFF000000u;
    RowTarget target = {r, RowOrder{r->height, 0, 0, r->interlaced}};
    return gif_lzw_decode(*r->src, r->width, r->height, r->lzw, take_row, &target);
}

int read_table(ByteSource &src, uint32_t *palette, int bits) {
    uint8_t rgb[768];
    const int n = 1 << bits;
    if (!src.read(rgb, size_t(n) * 3)) return 0;
    for (int i = 0; i < n; i++)
        palette[i] = uint32_t(rgb[3 * i]) << 16 | rgb[3 * i + 1] << 8 | rgb[3 * i + 2];
    return 1;
}

// The block walk from the stream position up to the target frame (decoded on the canvas, its
// disposal pending), or through every frame (SCAN), or with GIF_PALETTE_ONLY up to the first image
// descriptor. False on a broken file.
bool walk(qmGifReader *r, int target) {
    ByteSource &src = *r->src;
    r->palette = r->global_palette;
    r->colour_bits = r->global_bits;
    int64_t frame_start = src.tell();
    for (;;) {
        r->delay = 0, r->transparent = -1, r->disposal = 0;
        for (;;) {
            const int b = src.get();
            if (b < 0 || b == 0x3B) return target == SCAN || (r->flags & GIF_PALETTE_ONLY);
            if (b == 0x2C) break;
            if (b != 0x21) continue;
            const int label = src.get();
            if (label < 0) return false;
            uint8_t block[256];
            for (;;) {
                const int n = src.get();
                if (n < 0) return false;
                if (n == 0) break;
                std::memset(block, 0, 4);
                if (!src.read(block, size_t(n))) return false;
                if (label == 0xF9) {
                    const int packed = block[0];
                    r->delay = le16(block + 1);
                    r->transparent = (packed & 1) ? block[3] : -1;
                    r->disposal = packed >> 2;
                }
            }
        }
        uint8_t d[9];
        if (!src.read(d, 9)) return false;
        r->left = int16_t(le16(d));
        r->top = int16_t(le16(d + 2));
        r->width = int16_t(le16(d + 4));
        r->height = int16_t(le16(d + 6));
        if (r->width < 0 || r->height < 0) return false;
        r->interlaced = d[8] & 0x40;
        if (target == SCAN) {
            const bool full = r->left == 0 && r->top == 0 && r->width == r->screen_width &&
                              r->height == r->screen_height && r->transparent < 0 && r->disposal != 3;
            try {
                if (r->table.size() == r->table.capacity()) r->table.reserve(r->table.size() + 4096);
                r->table.push_back({r->delay, full, frame_start});
            } catch (const std::bad_alloc &) {
                return false;
            }
            const int64_t area = int64_t(r->width) * r->height;
            if (area > r->largest_frame) r->largest_frame = area;
        }
        if (d[8] & 0x80) {
            r->colour_bits = (d[8] & 7) + 1;
            if (!read_table(src, r->local_palette, r->colour_bits)) return false;
            r->palette = r->local_palette;
        } else {
            r->colour_bits = r->global_bits;
        }
        if (r->flags & GIF_PALETTE_ONLY) return true;

        const bool compose = target != SCAN;
        if (compose) {
            if (r->disposal == 2 && r->transparent >= 0 && r->frame_counter == 0) {
                fill_rect(r, 0, 0, r->screen_width, r->screen_height, r->transparent);
            }
            if (r->disposal == 3) {
                if (!r->saved && !(r->saved = static_cast<uint8_t *>(std::malloc(canvas_bytes(r)))))
                    return false;
                copy_rect(r, true);
            }
        }
        if (!decode_pixels(r, compose)) return false;
        const int old = r->frame_counter++;
        if (target != SCAN && old == target) return true;
        if (compose) dispose(r);
        frame_start = src.tell();
        r->palette = r->global_palette;
        r->colour_bits = r->global_bits;
    }
}

void close_stream_unless_kept(qmStream *stream, int flags) {
    if (!(flags & GIF_KEEP_STREAM)) close_stream(stream);
}

} // namespace

qmGifReader *gif_reader_open(qmStream *stream, int flags, int *width, int *height, int *colour_bits,
                             int *frame_count) {
    qmGifReader *r = new (std::nothrow) qmGifReader;
    if (!r || !(r->src = new (std::nothrow) ByteSource(stream))) {
        delete r;
        close_stream_unless_kept(stream, flags);
        return nullptr;
    }
    r->stream = stream;
    r->flags = flags;
    ByteSource &src = *r->src;
    const int64_t start = src.tell();
    uint8_t h[13];
    bool ok = src.read(h, 13) && (std::memcmp(h, "GIF87a", 6) == 0 || std::memcmp(h, "GIF89a", 6) == 0);
    if (ok) {
        r->screen_width = int16_t(le16(h + 6));
        r->screen_height = int16_t(le16(h + 8));
        r->global_bits = r->colour_bits = (h[10] & 7) + 1;
        r->background = h[11];
        if (flags & GIF_HEADER_ONLY) {
            if (width) *width = r->screen_width;
            if (height) *height = r->screen_height;
            if (colour_bits) *colour_bits = r->colour_bits;
            ok = false;
        } else if (!image_size_ok(r->screen_width, r->screen_height)) {
            ok = false; // a zero, negative or oversized screen
        }
    }
    if (ok && (h[10] & 0x80)) ok = read_table(src, r->global_palette, r->global_bits);
    // The canvas is made by the first frame request: the scan needs none, and a header alone does
    // not get a screen-sized buffer.
    r->bytes_per_pixel = (flags & GIF_PENS) ? 1 : 4;
    if (ok) {
        r->first_position = src.tell();
        r->frame_counter = 0;
        ok = walk(r, SCAN);
        const int64_t end = src.tell();
        // a stream that cannot tell where it is leaves the screen to the frames alone
        r->file_bytes = start >= 0 && end >= start ? end - start : INT64_MAX / SCREEN_PER_BYTE;
        src.release();
    }
    if (!ok) {
        src.forget();
        close_stream_unless_kept(stream, flags);
        delete r;
        return nullptr;
    }
    r->frame_count = (flags & GIF_PALETTE_ONLY) ? 0 : int(r->table.size());
    r->frame_counter = -1;
    if (width) *width = r->screen_width;
    if (height) *height = r->screen_height;
    if (colour_bits) *colour_bits = r->global_bits;
    if (frame_count) *frame_count = r->frame_count;
    return r;
}

namespace {

// Frame n decoded on the canvas, its disposal still to come; false on a broken file.
bool decode_to_canvas(qmGifReader *r, int n, bool palette_only) {
    if (r->dispose_pending) {
        r->dispose_pending = false;
        // frame n follows the lent one in order; any other frame positions itself afresh below
        if (n == r->frame_counter) dispose(r);
    }
    if (!palette_only && !r->canvas) {
        const int64_t screen = int64_t(r->screen_width) * r->screen_height;
        if (screen > SCREEN_FREE &&
            (screen > SCREEN_PER_FRAME * r->largest_frame || screen > SCREEN_PER_BYTE * r->file_bytes))
            return false;
        // Left unfilled: the positioning below fills it unless it starts at a full frame.
        if (!(r->canvas = static_cast<uint8_t *>(std::malloc(canvas_bytes(r))))) return false;
        r->frame_counter = -1;
    }
    if (palette_only || n != r->frame_counter) { // palette only: always the first descriptor's table
        int k = palette_only ? -1 : n;
        while (k >= 0 && !r->table[size_t(k)].full)
            k--;
        r->src->release();
        if (k >= 0) {
            r->frame_counter = k;
            seek_stream(r->stream, r->table[size_t(k)].position, STREAM_SEEK_BEGINNING);
        } else {
            if (!palette_only) fill_background(r);
            r->frame_counter = 0;
            seek_stream(r->stream, r->first_position, STREAM_SEEK_BEGINNING);
        }
    }
    if (!walk(r, n)) {
        r->frame_counter = -2; // the next request positions itself afresh
        return false;
    }
    return true;
}

int frame_pen(const qmGifReader *r) {
    if (r->transparent >= 0 && (r->flags & GIF_TRANSPARENCY))
        return (r->flags & GIF_PENS) ? r->transparent : -2;
    return -1;
}

} // namespace

void *gif_reader_load_frame(qmGifReader *r, int n, uint32_t **palette, int *colour_bits, int *pen) {
    if (!r || n < 0) return nullptr;
    const bool palette_only = r->flags & GIF_PALETTE_ONLY;
    if (!palette_only && n >= r->frame_count) return nullptr;
    if (!decode_to_canvas(r, n, palette_only)) return nullptr;
    void *pixels = nullptr;
    if (!palette_only && n == r->frame_count - 1) {
        // Nothing follows the last frame: the canvas itself goes to the caller (a still picture
        // costs one screen buffer), and the next request starts afresh.
        pixels = r->canvas;
        r->canvas = nullptr;
        r->frame_counter = -1;
    } else if (!palette_only) {
        pixels = std::malloc(canvas_bytes(r));
        if (!pixels) {
            r->frame_counter = -2; // the disposal is still pending: start afresh next time
            return nullptr;
        }
        std::memcpy(pixels, r->canvas, canvas_bytes(r));
        dispose(r);
    }
    if (palette) {
        *palette = nullptr;
        if (r->flags & GIF_PALETTE) {
            *palette = static_cast<uint32_t *>(qmos_alloc(1024, 0));
            if (*palette) std::memcpy(*palette, r->palette, 1024);
        }
    }
    if (colour_bits) *colour_bits = r->colour_bits;
    if (pen) *pen = frame_pen(r);
    return palette_only ? nullptr : pixels;
}

const void *gif_reader_view_frame(qmGifReader *r, int n, int *pen) {
    if (!r || n < 0 || (r->flags & GIF_PALETTE_ONLY) || n >= r->frame_count) return nullptr;
    if (!decode_to_canvas(r, n, false)) return nullptr;
    r->dispose_pending = true;
    if (pen) *pen = frame_pen(r);
    return r->canvas;
}

int gif_reader_frame_delay(qmGifReader *r, int n) {
    if (!r || n < 0 || size_t(n) >= r->table.size()) return 0;
    return int(r->table[size_t(n)].delay) * 10;
}

void gif_reader_close(qmGifReader *r) {
    if (!r) return;
    if (r->flags & GIF_KEEP_STREAM) r->src->release();
    r->src->forget();
    close_stream_unless_kept(r->stream, r->flags);
    delete r;
}
