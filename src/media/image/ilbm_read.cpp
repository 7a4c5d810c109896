// The built-in ILBM/PBM picture reader: walks the chunks up to BODY, expands the palette, decodes the
// body and turns planes or pens into the shared pixel layout, with transparency and cycling ranges.
#include <cstdlib>
#include <cstring>

#include "engine/errcodes.h"
#include "gfx/palette_pen.h"
#include "media/image/codec_io.h"
#include "media/image/ilbm.h"
#include "os/qmos.h"

namespace {

constexpr uint32_t ID(const char (&s)[5]) {
    return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
           uint8_t(s[3]);
}

struct Header {
    int width = 0, height = 0;
    int planes = 0;  // nPlanes as stored
    int masking = 0; // 0 none, 1 mask plane, 2 transparent colour
    int compression = 0;
    int transparent = 0; // transparentColor
    int depth = 0;       // the depth reported to the caller
    bool ehb = false, ham6 = false, ham8 = false;
    int cmap_entries = 0;
    bool body = false;
};

// Bytes of data a body must hold at least, so that no buffer is sized from a header alone.
uint64_t least_body_bytes(const Header &h, bool pbm) {
    const uint64_t rb = uint64_t(ilbm_plane_row_bytes(h.width));
    const uint64_t even = uint64_t(h.width + (h.width & 1));
    const uint64_t mask = h.masking == 1 ? 1 : 0;
    auto coded = [&](uint64_t n) { return h.compression ? 2 * ((n + 127) / 128) : n; };
    if (pbm) return uint64_t(h.height) * coded(even);
    if (h.planes == 24 && h.compression) return uint64_t(h.height) * coded((24 + mask) * rb);
    return uint64_t(h.height) * (uint64_t(h.planes) + mask) * coded(rb);
}

// Walks the chunks from byte 12 up to BODY. 0, or 1358 when the file ends first (palette_only with
// colours read: 0 and no body) or when a 129th cycling range comes.
int walk_chunks(qmStream *stream, int flags, Header &h, uint32_t *palette, qmCycleRange *ranges,
                int *range_count) {
    if (seek_stream(stream, 12, STREAM_SEEK_BEGINNING) < 0) return ERR_LOADPICTURE2;
    for (;;) {
        uint8_t head[8];
        if (read_stream(stream, head, 8) != 8) {
            if ((flags & IMGREAD_PALETTE_ONLY) && h.cmap_entries > 0) return 0;
            return ERR_LOADPICTURE2;
        }
        const uint32_t name = be32(head), size = be32(head + 4);
        if (name == ID("BODY")) {
            h.body = true;
            return 0;
        }
        const int64_t start = seek_stream(stream, 0, STREAM_SEEK_CURRENT);
        if (start < 0) return ERR_LOADPICTURE2;
        if (name == ID("BMHD")) {
            uint8_t d[20] = {};
            if (read_stream(stream, d, 20) != 20) return ERR_LOADPICTURE2;
            h.width = be16(d);
            h.height = be16(d + 2);
            h.planes = d[8];
            h.masking = d[9];
            h.compression = d[10];
            h.transparent = be16(d + 12);
            h.depth = h.planes > 24 ? 24 : h.planes;
        } else if (name == ID("CMAP")) {
            const uint32_t entries = size / 3;
            for (uint32_t i = 0; i < entries; i++) {
                uint8_t rgb[3];
                if (read_stream(stream, rgb, 3) != 3) return ERR_LOADPICTURE2;
                if (i < 256) palette[i] = uint32_t(rgb[0]) << 16 | rgb[1] << 8 | rgb[2];
            }
            h.cmap_entries = entries > 256 ? 256 : int(entries);
        } else if (name == ID("CAMG")) {
            uint8_t d[4];
            if (read_stream(stream, d, 4) != 4) return ERR_LOADPICTURE2;
            const uint32_t mode = be32(d);
            if (mode & 0x80) h.ehb = true;
            if (mode & 0x800) {
                (h.planes < 7 ? h.ham6 : h.ham8) = true;
                h.depth = 24;
            }
        } else if (name == ID("CRNG")) {
            uint8_t d[8];
            if (read_stream(stream, d, 8) != 8) return ERR_LOADPICTURE2;
            if (ranges && range_count) {
                if (*range_count < 0 || *range_count >= IMAGE_MAX_CYCLE_RANGES) return ERR_LOADPICTURE2;
                ranges[*range_count] = {be16(d + 2), be16(d + 4), d[6], d[7]};
                ++*range_count;
            }
        }
        // Every chunk, known or not, ends at its size plus the pad byte: a CMAP of an odd entry count
        // or a short BMHD must not shift the walk.
        seek_stream(stream, start + int64_t(size) + (size & 1), STREAM_SEEK_BEGINNING);
    }
}

// A colour that no palette entry holds, for the caller to build the mask from.
uint32_t free_colour(const uint32_t *palette) {
    uint32_t c = 0xA8A8A8;
    for (;;) {
        bool used = false;
        for (int i = 0; i < 256 && !used; i++)
            used = palette[i] == c;
        if (!used) return c;
        c += 15;
    }
}

} // namespace

int ilbm_decode(qmStream *stream, int flags, int pbm, const uint32_t *caller_palette, int colour_key,
                int *pen, int *width, int *height, int *depth, void **pixels, uint32_t **out_palette,
                qmCycleRange *ranges, int *range_count) {
    uint32_t palette[256] = {};
    Header h;
    int r = walk_chunks(stream, flags, h, palette, ranges, range_count);
    if (r) return r;
    const bool palette_only = !h.body;

    if (flags & IMGREAD_PROBE) {
        *width = h.width;
        *height = h.height;
        *depth = h.depth;
        return 0;
    }
    if (h.ehb) ilbm_expand_ehb(palette, h.depth);

    // A transparent colour that names no entry of the palette is ignored.
    const int pens_in_file = h.planes >= 1 && h.planes <= 8 ? 1 << h.planes : 256;
    const bool transparent_ok = h.transparent < 256 && h.transparent < pens_in_file;
    const bool ham = h.ham6 || h.ham8;
    int the_pen = -1;
    uint8_t *pens = nullptr;
    uint32_t *words = nullptr;

    if (flags & IMGREAD_PALETTE) {
        if (h.depth > 8) return ERR_NOPALETTE;
        if ((flags & IMGREAD_TRANSPARENCY) && h.masking == 2 && transparent_ok) the_pen = h.transparent;
        if ((flags & IMGREAD_PALETTE_ONLY) && h.depth == 0) h.depth = palette_depth_for(h.cmap_entries);
    }
    if (!((flags & IMGREAD_PALETTE) && (flags & IMGREAD_PALETTE_ONLY))) {
        if (palette_only) return ERR_LOADPICTURE2;
        if (!image_size_ok(h.width, h.height)) return ERR_LOADPICTURE2;
        // Only 1 to 8 planes (pens) and 24 planes (true colour) are pictures; PBM bodies are pens.
        if (pbm ? h.planes > 8 : (h.planes > 8 && h.planes != 24)) return ERR_LOADPICTURE2;
        if (!stream_can_hold(stream, least_body_bytes(h, pbm))) return ERR_LOADPICTURE2;

        const size_t count = size_t(h.width) * size_t(h.height);
        const size_t rb = size_t(ilbm_plane_row_bytes(h.width));
        const size_t planar_size = pbm ? 0 : rb * size_t(h.planes) * size_t(h.height);
        uint8_t *planar = nullptr;
        if (!(flags & IMGREAD_PALETTE)) words = static_cast<uint32_t *>(std::malloc(count * 4));
        if (!pbm) planar = static_cast<uint8_t *>(std::calloc(planar_size ? planar_size : 1, 1));
        pens = static_cast<uint8_t *>(std::calloc(count, 1));
        if ((!(flags & IMGREAD_PALETTE) && !words) || (!pbm && !planar) || !pens) {
            std::free(words), std::free(planar), std::free(pens);
            return ERR_MEM;
        }
        uint8_t *target = pbm ? pens : planar;
        int ok;
        if (h.compression == 0)
            ok = ilbm_body_read_raw(stream, target, h.width, h.height, h.planes, h.masking, pbm);
        else if (!pbm && h.planes == 24)
            ok = ilbm_body_read_byterun1_24(stream, target, h.width, h.height, h.masking);
        else
            ok = ilbm_body_read_byterun1(stream, target, h.width, h.height, h.planes, h.masking, pbm);
        if (!ok) {
            std::free(words), std::free(planar), std::free(pens);
            return ERR_LOADPICTURE2;
        }

        if (h.planes >= 9) { // 24 planes: R, G, B in planes 0-7, 8-15, 16-23
            planar_to_chunky(planar, h.width, h.height, 24, int(rb), words, h.width * 4);
            for (size_t i = 0; i < count; i++)
                words[i] = __builtin_bswap32(words[i]);
            the_pen = -1;
        } else {
            if (!pbm) planar_to_chunky(planar, h.width, h.height, h.planes, int(rb), pens, h.width);
            if (flags & IMGREAD_PALETTE) {
                // the pens are the pixels
            } else if (ham) {
                (h.ham6 ? ham6_decode : ham8_decode)(pens, words, palette, h.width, h.height);
                the_pen = -1;
            } else {
                const bool wanted = flags & (IMGREAD_TRANSPARENCY | IMGREAD_KEY_PEN);
                if (caller_palette) {
                    // Both tables end up holding the same colours; the caller's table is its own
                    // writable one (the request's palette), handed here as read-only by the dispatch.
                    uint32_t *shared = const_cast<uint32_t *>(caller_palette);
                    int i = 0;
                    for (; i < 256 && caller_palette[i] != 0xFFFFFFFFu; i++)
                        palette[i] = caller_palette[i];
                    for (; i < 256; i++)
                        shared[i] = palette[i];
                } else if ((wanted || colour_key != -1) && (h.masking == 2 || h.planes == 1) &&
                           transparent_ok) {
                    if (h.planes == 1 && !(flags & IMGREAD_TRANSPARENCY)) {
                        the_pen = int(palette[h.transparent]);
                        if (colour_key != -1) palette[h.transparent ^ 1] = uint32_t(colour_key);
                    } else if (wanted) {
                        const uint32_t c = free_colour(palette);
                        palette[h.transparent] = c;
                        the_pen = int(c);
                    }
                }
                chunky_to_argb(pens, words, palette, h.width, h.height);
            }
        }
        std::free(planar);
        if (!(flags & IMGREAD_PALETTE)) {
            std::free(pens);
            pens = nullptr;
        }
    }

    uint32_t *copy = nullptr;
    if (out_palette && (flags & IMGREAD_PALETTE_COPY) && h.depth <= 8) {
        copy = static_cast<uint32_t *>(qmos_alloc(1024, 0));
        if (!copy) {
            std::free(words), std::free(pens);
            return ERR_MEM;
        }
        std::memcpy(copy, palette, 1024);
    }
    *pixels = (flags & IMGREAD_PALETTE) ? static_cast<void *>(pens) : static_cast<void *>(words);
    *width = h.width;
    *height = h.height;
    *depth = h.depth;
    if (pen) *pen = the_pen;
    if (out_palette) *out_palette = copy;
    return 0;
}
