// Builders of IFF ANIM and AVI files for the anim codec tests: chunks assembled byte by byte, planar
// pictures, simple encoders of each delta method, and streams over the bytes for the readers.
#pragma once
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../image/codec_test_util.h"
#include "../image/lzw_code_writer.h"
#include "gfx/bitmap.h"

namespace animfiles {

using codec_test::Bytes;

inline void put_be16(Bytes &b, uint32_t v) {
    b.push_back(uint8_t(v >> 8)), b.push_back(uint8_t(v));
}
inline void put_be32(Bytes &b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(uint8_t(v >> s));
}
inline void put_le16(Bytes &b, uint32_t v) {
    b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8));
}
inline void put_le32(Bytes &b, uint32_t v) {
    for (int s = 0; s < 32; s += 8)
        b.push_back(uint8_t(v >> s));
}
inline void put_id(Bytes &b, const char *id) {
    b.insert(b.end(), id, id + 4);
}
inline void append(Bytes &b, const Bytes &more) {
    b.insert(b.end(), more.begin(), more.end());
}
inline uint32_t get_be32(const Bytes &b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
inline uint32_t get_be16(const Bytes &b, size_t at) {
    return uint32_t(b[at]) << 8 | b[at + 1];
}
inline uint32_t get_le32(const Bytes &b, size_t at) {
    return uint32_t(b[at + 3]) << 24 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 1]) << 8 | b[at];
}
inline uint32_t get_le16(const Bytes &b, size_t at) {
    return uint32_t(b[at + 1]) << 8 | b[at];
}

// A chunky bitmap holding the pens.
struct PenBitmap {
    qmBitmap *bm = nullptr;
    PenBitmap(const Bytes &pens, int w, int h) {
        bm = alloc_chunky(w, h, 1);
        uint8_t *base = nullptr;
        int bpr = 0;
        void *t = lock_plane(bm, &base, &bpr, 1);
        for (int y = 0; y < h; y++)
            std::memcpy(base + size_t(y) * bpr, &pens[size_t(y) * w], size_t(w));
        unlock_plane(t);
    }
    ~PenBitmap() { free_chunky(bm); }
    Bytes pens(int w, int h) const {
        uint8_t *base = nullptr;
        int bpr = 0;
        void *t = lock_plane(bm, &base, &bpr, 0);
        Bytes out;
        for (int y = 0; y < h; y++)
            out.insert(out.end(), base + size_t(y) * bpr, base + size_t(y) * bpr + w);
        unlock_plane(t);
        return out;
    }
};

// --- IFF ---

inline Bytes iff_chunk(const char *id, const Bytes &data) {
    Bytes b;
    put_id(b, id), put_be32(b, uint32_t(data.size()));
    append(b, data);
    if (data.size() & 1) b.push_back(0);
    return b;
}

inline Bytes iff_form(const char *type, const Bytes &content) {
    Bytes d;
    put_id(d, type);
    append(d, content);
    return iff_chunk("FORM", d);
}

inline Bytes bmhd(int w, int h, int planes, int masking = 0, int compression = 0, int tcolour = 0) {
    Bytes d;
    put_be16(d, w), put_be16(d, h), put_be16(d, 0), put_be16(d, 0);
    d.push_back(uint8_t(planes)), d.push_back(uint8_t(masking)), d.push_back(uint8_t(compression)),
        d.push_back(0);
    put_be16(d, tcolour), d.push_back(1), d.push_back(1), put_be16(d, w), put_be16(d, h);
    return iff_chunk("BMHD", d);
}

inline Bytes anhd(int method, uint32_t reltime, int interleave = 0, uint32_t bits = 0) {
    Bytes d;
    d.push_back(uint8_t(method)), d.push_back(0);
    for (int i = 0; i < 4; i++)
        put_be16(d, 0);
    put_be32(d, 0), put_be32(d, reltime);
    d.push_back(uint8_t(interleave)), d.push_back(0), put_be32(d, bits);
    d.resize(40, 0);
    return iff_chunk("ANHD", d);
}

inline Bytes cmap(const std::vector<uint32_t> &palette, int entries) {
    Bytes d;
    for (int i = 0; i < entries; i++)
        d.push_back(uint8_t(palette[i] >> 16)), d.push_back(uint8_t(palette[i] >> 8)),
            d.push_back(uint8_t(palette[i]));
    return iff_chunk("CMAP", d);
}

inline Bytes camg(uint32_t mode) {
    Bytes d;
    put_be32(d, mode);
    return iff_chunk("CAMG", d);
}

inline Bytes dpan(int frames) {
    Bytes d;
    put_be16(d, 4), put_be16(d, frames), put_be32(d, 0);
    return iff_chunk("DPAN", d);
}

inline int row_bytes(int w) {
    return ((w + 15) / 16) * 2;
}

// Pens (w bytes a row) as plane-major bitplanes.
inline Bytes to_planes(const Bytes &pens, int w, int h, int planes) {
    const int rb = row_bytes(w);
    Bytes out(size_t(rb) * h * planes, 0);
    for (int p = 0; p < planes; p++)
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                if (pens[size_t(y) * w + x] >> p & 1)
                    out[(size_t(p) * h + y) * rb + x / 8] |= uint8_t(0x80 >> (x % 8));
    return out;
}

// A raw BODY: each row's planes one after another.
inline Bytes body_raw(const Bytes &planar, int w, int h, int planes) {
    const int rb = row_bytes(w);
    Bytes d;
    for (int y = 0; y < h; y++)
        for (int p = 0; p < planes; p++)
            d.insert(d.end(), planar.begin() + long((size_t(p) * h + y) * rb),
                     planar.begin() + long((size_t(p) * h + y + 1) * rb));
    return iff_chunk("BODY", d);
}

// A DLTA from 16 offsets' worth of per-entry data (empty entries get offset 0).
inline Bytes dlta(const std::vector<Bytes> &lists) {
    Bytes table, data;
    uint32_t at = 64;
    for (int i = 0; i < 16; i++) {
        const bool used = i < int(lists.size()) && !lists[size_t(i)].empty();
        put_be32(table, used ? at : 0);
        if (used) append(data, lists[size_t(i)]), at += uint32_t(lists[size_t(i)].size());
    }
    append(table, data);
    return iff_chunk("DLTA", table);
}

// Per-plane delta data of each method that turns plane `ref` into `cur` (columns that differ are copied
// whole; rows step apart from first_row for fields).
struct PlaneView {
    const uint8_t *cur, *ref;
    int rb, h;
};

inline bool column_differs(const PlaneView &v, int at, int bytes, int first_row = 0, int step = 1) {
    for (int y = first_row; y < v.h; y += step)
        if (std::memcmp(v.cur + size_t(y) * v.rb + at, v.ref + size_t(y) * v.rb + at, size_t(bytes)))
            return true;
    return false;
}

inline void put_word(Bytes &b, uint32_t v, int bytes) {
    if (bytes == 4)
        put_be32(b, v);
    else
        put_be16(b, v);
}

inline uint32_t word_at(const uint8_t *p, int bytes) {
    return bytes == 4 ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
                      : uint32_t(p[0]) << 8 | p[1];
}

// Method 5: one unique op per changed column (height up to 127), values exclusive-or'ed when xor_mode.
inline Bytes method5(const PlaneView &v, bool xor_mode) {
    Bytes d;
    bool any = false;
    for (int c = 0; c < v.rb; c++) {
        if (!column_differs(v, c, 1)) {
            d.push_back(0);
            continue;
        }
        any = true;
        d.push_back(1), d.push_back(uint8_t(0x80 + v.h));
        for (int y = 0; y < v.h; y++) {
            const uint8_t now = v.cur[size_t(y) * v.rb + c];
            d.push_back(xor_mode ? uint8_t(now ^ v.ref[size_t(y) * v.rb + c]) : now);
        }
    }
    return any ? d : Bytes{};
}

// Method 7: op list and data list of words.
inline std::pair<Bytes, Bytes> method7(const PlaneView &v, int bytes) {
    Bytes ops, data;
    bool any = false;
    for (int c = 0; c + bytes <= v.rb; c += bytes) {
        if (!column_differs(v, c, bytes)) {
            ops.push_back(0);
            continue;
        }
        any = true;
        ops.push_back(1), ops.push_back(uint8_t(0x80 + v.h));
        for (int y = 0; y < v.h; y++)
            put_word(data, word_at(v.cur + size_t(y) * v.rb + c, bytes), bytes);
    }
    if (!any) return {};
    return {ops, data};
}

// Method 8: word columns (32-bit ones, then a 16-bit one for a leftover half), a skip then a copy.
inline Bytes method8(const PlaneView &v, bool wide) {
    Bytes d;
    bool any = false;
    auto column = [&](int c, int bytes) {
        if (!column_differs(v, c, bytes)) {
            put_word(d, 0, bytes);
            return;
        }
        any = true;
        put_word(d, 2, bytes);
        put_word(d, 0, bytes), put_word(d, 1, bytes), put_word(d, word_at(v.cur + c, bytes), bytes); // row 0
        put_word(d, (bytes == 4 ? 0x80000000u : 0x8000u) | uint32_t(v.h - 1), bytes);
        for (int y = 1; y < v.h; y++)
            put_word(d, word_at(v.cur + size_t(y) * v.rb + c, bytes), bytes);
    };
    const int bytes = wide ? 4 : 2;
    int c = 0;
    for (; c + bytes <= v.rb; c += bytes)
        column(c, bytes);
    if (wide && c < v.rb) column(c, 2);
    return any ? d : Bytes{};
}

// Methods 100 and 101: an entry per changed word column, copying the rows from first_row step apart.
inline Bytes method_offsets(const PlaneView &v, bool wide, int first_row, int step) {
    const int bytes = wide ? 4 : 2;
    Bytes entries;
    uint32_t count = 0;
    for (int c = 0; c + bytes <= v.rb; c += bytes) {
        if (!column_differs(v, c, bytes, first_row, step)) continue;
        count++;
        const int rows = (v.h - first_row + step - 1) / step;
        put_word(entries, uint32_t(-rows), bytes);
        put_be32(entries, uint32_t(first_row * v.rb + c) | 0xAB000000u); // high byte must be ignored
        for (int y = first_row; y < v.h; y += step)
            put_word(entries, word_at(v.cur + size_t(y) * v.rb + c, bytes), bytes);
    }
    if (!count) return {};
    Bytes d;
    put_word(d, count, bytes);
    append(d, entries);
    return d;
}

inline Bytes random_pens(std::mt19937 &rng, int w, int h, int planes) {
    Bytes p(size_t(w) * h);
    for (auto &b : p)
        b = uint8_t(rng() & ((1u << planes) - 1));
    return p;
}

inline std::vector<uint32_t> random_palette(std::mt19937 &rng) {
    std::vector<uint32_t> pal(256);
    for (auto &c : pal)
        c = rng() & 0xFFFFFF;
    return pal;
}

// --- RIFF (AVI) ---

inline Bytes riff_chunk(const char *id, const Bytes &data) {
    Bytes b;
    put_id(b, id), put_le32(b, uint32_t(data.size()));
    append(b, data);
    if (data.size() & 1) b.push_back(0);
    return b;
}

inline Bytes riff_list(const char *type, const Bytes &content) {
    Bytes d;
    put_id(d, type);
    append(d, content);
    return riff_chunk("LIST", d);
}

inline Bytes avih(int frames, int streams, int w, int h) {
    Bytes d(56, 0);
    auto set = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++)
            d[at + size_t(i)] = uint8_t(v >> (8 * i));
    };
    set(0, 40000), set(16, uint32_t(frames)), set(24, uint32_t(streams)), set(32, uint32_t(w)),
        set(36, uint32_t(h));
    return riff_chunk("avih", d);
}

inline Bytes strh(const char *type, const char *handler, int size = 56) {
    Bytes d;
    put_id(d, type);
    d.insert(d.end(), handler, handler + 4);
    d.resize(size_t(size), 0);
    return riff_chunk("strh", d);
}

inline Bytes strf_vids(int w, int h, int bits, const char *compression) {
    Bytes d;
    put_le32(d, 40), put_le32(d, uint32_t(w)), put_le32(d, uint32_t(h)), put_le16(d, 1), put_le16(d, bits);
    d.insert(d.end(), compression, compression + 4);
    d.resize(40, 0);
    return riff_chunk("strf", d);
}

inline Bytes strf_auds(int tag) {
    Bytes d;
    put_le16(d, tag), put_le16(d, 2), put_le32(d, 44100), put_le32(d, 176400), put_le16(d, 4),
        put_le16(d, 16);
    return riff_chunk("strf", d);
}

// The bottom-up BGR bytes of ARGB pixels.
inline Bytes to_dib(const std::vector<uint32_t> &argb, int w, int h) {
    Bytes d;
    for (int y = h - 1; y >= 0; y--)
        for (int x = 0; x < w; x++) {
            const uint32_t c = argb[size_t(y) * w + x];
            d.push_back(uint8_t(c)), d.push_back(uint8_t(c >> 8)), d.push_back(uint8_t(c >> 16));
        }
    return d;
}

struct AviSpec {
    int w = 8, h = 4;
    const char *handler = "DIB ";
    const char *compression = "\0\0\0\0";
    int bits = 24;
    std::vector<Bytes> frames; // chunk data of "00db" (or "00dc" when mjpeg)
    bool audio = false;        // a PCM stream 1 whose chunks "01wb" sit between the frames
    int audio_tag = 1;
    int index = 1;               // 0 none, 1 offsets from the movi list, 2 absolute positions
    bool palette_change = false; // an "00pc" entry in the index
    int extra_streams = 0;       // further "txts" stream headers
    int vids_w_delta = 0;        // a "vids" width that differs from the main header's
};

inline Bytes make_avi(const AviSpec &s) {
    const int streams = 1 + (s.audio ? 1 : 0) + s.extra_streams;
    Bytes hdrl;
    append(hdrl, avih(int(s.frames.size()), streams, s.w, s.h));
    Bytes strl;
    append(strl, strh("vids", s.handler));
    append(strl, strf_vids(s.w + s.vids_w_delta, s.h, s.bits, s.compression));
    append(hdrl, riff_list("strl", strl));
    if (s.audio) {
        Bytes a;
        append(a, strh("auds", "\0\0\0\0"));
        append(a, strf_auds(s.audio_tag));
        append(hdrl, riff_list("strl", a));
    }
    for (int i = 0; i < s.extra_streams; i++)
        append(hdrl, riff_list("strl", strh("txts", "\0\0\0\0", 64)));
    Bytes file;
    put_id(file, "RIFF"), put_le32(file, 0), put_id(file, "AVI ");
    append(file, riff_list("hdrl", hdrl));
    const size_t movi_list = file.size();
    Bytes movi;
    std::vector<std::pair<std::string, std::pair<uint32_t, uint32_t>>> entries; // id, offset in movi, size
    const bool mj = s.handler[0] == 'M' || s.handler[0] == 'm';
    for (size_t i = 0; i < s.frames.size(); i++) {
        if (s.audio) {
            Bytes silence(16, 0);
            entries.push_back({"01wb", {uint32_t(movi.size() + 4), 16}});
            append(movi, riff_chunk("01wb", silence));
        }
        entries.push_back({mj ? "00dc" : "00db", {uint32_t(movi.size() + 4), uint32_t(s.frames[i].size())}});
        append(movi, riff_chunk(mj ? "00dc" : "00db", s.frames[i]));
    }
    append(file, riff_list("movi", movi));
    if (s.index) {
        Bytes idx;
        if (s.palette_change) entries.insert(entries.begin(), {"00pc", {4, 0}});
        for (auto &e : entries) {
            put_id(idx, e.first.c_str());
            put_le32(idx, 0x10);
            // movi-relative offsets count from the "movi" type; absolute ones are file positions
            put_le32(idx, s.index == 1 ? e.second.first : uint32_t(movi_list + 8 + e.second.first));
            put_le32(idx, e.second.second);
        }
        append(file, riff_chunk("idx1", idx));
    }
    const uint32_t riff = uint32_t(file.size() - 8);
    for (int i = 0; i < 4; i++)
        file[4 + size_t(i)] = uint8_t(riff >> (8 * i));
    return file;
}

// A 232-byte AVI of a 16384 x 16384 DIB whose one "00db" chunk announces a whole picture,
// 805,306,368 bytes, and holds none of it.
inline Bytes avi_chunk_beyond_file() {
    AviSpec s;
    s.w = s.h = 16384, s.index = 0, s.frames = {Bytes{}};
    Bytes f = make_avi(s);
    const uint32_t announced = 16384u * 16384u * 3u;
    for (int i = 0; i < 4; i++)
        f[f.size() - 4 + size_t(i)] = uint8_t(announced >> (8 * i));
    return f;
}

// A GIF whose signature is given, with the logical screen that the bytes "IF89" make as its width and
// height (17,993 x 14,648: a gigabyte of ARGB) and two 3 x 2 frames of literal LZW codes; what a file
// read from its sixth byte on as a header makes of "GIF89GIF89a..." (the signature "GIF89a" makes a
// true GIF of the same screen).
inline Bytes gif_screen_beyond_frames(const char *signature) {
    Bytes f(signature, signature + 6);
    const char *rest = "IF89";
    f.insert(f.end(), rest, rest + 4);
    f.insert(f.end(), {0x61, 0, 0}); // no global table, 2 colour bits, background, aspect
    for (int frame = 0; frame < 2; frame++) {
        f.push_back(0x2C);
        put_le16(f, uint32_t(frame * 5)), put_le16(f, uint32_t(frame * 5)), put_le16(f, 3), put_le16(f, 2);
        f.push_back(0x81); // a local table of 4 colours
        for (int i = 0; i < 12; i++)
            f.push_back(uint8_t(i * 21));
        // minimum code size 2: clear (4), two pens of 1, and a clear again before the codes widen
        codec_test::LzwCodeWriter w;
        for (int pair = 0; pair < 3; pair++)
            w.put(4, 3), w.put(1, 3), w.put(1, 3);
        w.put(5, 3);
        f.push_back(2);
        append(f, w.blocks());
    }
    f.push_back(0x3B);
    return f;
}

} // namespace animfiles
