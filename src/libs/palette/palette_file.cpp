// The palette file: an IFF ILBM with a picture header, a colour map and one CRNG chunk per cycle range
// and no picture data, written byte for byte; and the palette-only load through the loader chain.
#include "libs/palette/palette_lib.h"

#include <algorithm>

#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "media/image/image_codec.h"
#include "os/qmos.h"
#include "plugins/image_source.h"
#include "runtime/streams.h"

namespace {

void put32(std::vector<uint8_t> &out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(uint8_t(v >> shift));
}
void put16(std::vector<uint8_t> &out, unsigned v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}
void put_id(std::vector<uint8_t> &out, const char *id) {
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(id[i]));
}

} // namespace

std::vector<uint8_t> palette_file_bytes(const qmPalette *p) {
    const uint32_t n = 1u << p->depth, k = uint32_t(p->cycle_count);
    std::vector<uint8_t> out;
    out.reserve(48 + 3 * n + 16 * k);
    put_id(out, "FORM");
    put32(out, 40 + 3 * n + 16 * k);
    put_id(out, "ILBM");
    put_id(out, "BMHD");
    put32(out, 20);
    put16(out, 0); // width
    put16(out, 0); // height
    put16(out, 0); // x
    put16(out, 0); // y
    out.push_back(uint8_t(p->depth));
    out.push_back(p->transparent_pen != -1 ? 2 : 0); // masking: transparent colour
    out.push_back(0);                                // compression
    out.push_back(0);                                // pad
    put16(out, p->transparent_pen != -1 ? unsigned(p->transparent_pen) & 0xFFFF : 0);
    out.push_back(0); // x aspect
    out.push_back(0); // y aspect
    put16(out, 0);    // page width
    put16(out, 0);    // page height
    put_id(out, "CMAP");
    put32(out, 3 * n);
    for (uint32_t i = 0; i < n; i++) {
        out.push_back(uint8_t(p->colours[i] >> 16));
        out.push_back(uint8_t(p->colours[i] >> 8));
        out.push_back(uint8_t(p->colours[i]));
    }
    for (uint32_t i = 0; i < k; i++) {
        const qmCycleRange &r = p->cycle_ranges[i];
        put_id(out, "CRNG");
        put32(out, 8);
        put16(out, 0);
        put16(out, r.rate);
        put16(out, r.flags);
        out.push_back(r.low);
        out.push_back(r.high);
    }
    return out;
}

int palette_save_file(const qmPalette *p, const char *file) {
    const std::vector<uint8_t> bytes = palette_file_bytes(p);
    qmStream *s = open_stream(file, STREAM_WRITE | STREAM_REPLACE | STREAM_ADAPTERS, nullptr);
    if (!s) {
        set_error_string(file);
        return ERR_WRITEFILE;
    }
    // a short write or a failing close (a full disk) must not pass for a saved palette: the codes of
    // the other savers
    const bool written = write_stream(s, bytes.data(), int64_t(bytes.size())) == int64_t(bytes.size());
    return finish_saved_stream(s, written ? 0 : ERR_WRITE);
}

int palette_load_file(const char *file, const char *loader, const char *adapter, qmLoadedPalette *out) {
    *out = {};
    qmImageLoadRequest req = {};
    req.loader = loader && *loader ? loader : nullptr;
    req.adapter = adapter && *adapter ? adapter : nullptr;
    req.flags = IMGREQ_PALETTE_ONLY | 0x100 | IMGREQ_PALETTE | IMGREQ_TRANSPARENCY;
    req.transparent_pen = -1;
    if (int err = load_image_chain(file, &req, nullptr, nullptr, nullptr, nullptr, nullptr)) {
        qmos_free(req.palette);
        return err;
    }
    if (!req.palette) {
        set_error_string(file);
        return ERR_NOPALETTE;
    }
    for (int i = 0; i < 256; i++)
        out->colours[i] = req.palette[i] & 0xFFFFFF;
    qmos_free(req.palette);
    if (req.depth < 1 || req.depth > 8) {
        set_error_string(file);
        return ERR_NOPALETTE;
    }
    out->depth = req.depth;
    out->transparent_pen =
        req.transparent_pen >= 0 && req.transparent_pen < (1 << req.depth) ? req.transparent_pen : -1;
    const int count = std::min(*image_request_cycle_count(&req), int(IMAGE_MAX_CYCLE_RANGES));
    const qmCycleRange *ranges = image_request_cycle_ranges(&req);
    for (int i = 0; i < count; i++)
        out->ranges.push_back(ranges[i]);
    out->loader = req.identity;
    return 0;
}
