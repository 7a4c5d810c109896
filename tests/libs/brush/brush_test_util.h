// Helpers of the brush tests: commands called from a small assembled script (so that option tables
// can be passed), brushes by id, their pixels and planes read back, a colour pattern whose every pixel
// differs, a 4-bit palette for the palette hook, and a background picture with one layer that names
// a brush.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "gfx/blit.h"
#include "gfx/image_set.h"
#include "harness/harness.h"
#include "layers/layers.h"
#include "objects/bgpic.h"
#include "objects/brush.h"
#include "os/qmos.h"
#include "runtime/services.h"

using Options = std::vector<std::pair<std::string, std::string>>;

struct BrushScripts {
    qmh::Engine e;

    qmh::Result call(std::string_view name, std::initializer_list<qmh::Value> args = {}) {
        return e.call(name, args);
    }
    // name(args..., {table}) when the table is not empty; arguments and values are constants of the
    // assembler's text form ("nil", "3", "0xFF", "\"50%\"").
    qmh::Result command(std::string name, const std::vector<std::string> &args, const Options &table = {}) {
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
        std::string s = ".function main\nGLOBAL_GET r0, \"" + name + "\"\n";
        int n = 0;
        for (const std::string &a : args)
            s += "LOADCONST r" + std::to_string(++n) + ", " + a + "\n";
        if (!table.empty()) {
            const std::string t = "r" + std::to_string(++n);
            s += "TABLE_NEW " + t + ", 0, 0\n";
            for (const auto &[key, value] : table)
                s += "INDEX_SET " + t + ", \"" + key + "\", " + value + "\n";
        }
        s += "CALL r0, " + std::to_string(n + 1) + ", 3\nRETURN r0, 3, 0\n.end\n";
        return e.run(s);
    }

    static qmBrush *brush(int id) {
        qmBrush *b = nullptr;
        const qmidinfo i = {id, nullptr};
        find_brush(nullptr, &i, &b, FB_HARDWARE);
        return b;
    }
    static int count_brushes() {
        int n = 0;
        for (qmBrush *b = brush_list; b; b = b->next)
            n++;
        return n;
    }
    static std::vector<uint32_t> argb_of(qmBrush *b) {
        std::vector<uint32_t> v;
        uint32_t *out = nullptr;
        int format = 0;
        if (!b || read_bitmap_argb(b->bitmap, 0, 0, b->width, b->height, &format, &out) != 0) return v;
        v.assign(out, out + int64_t(b->width) * b->height);
        qmos_free(out);
        return v;
    }
    // The colours without the alpha byte, which RGB bitmaps keep without meaning.
    static std::vector<uint32_t> rgb_of(qmBrush *b) {
        std::vector<uint32_t> v = argb_of(b);
        for (uint32_t &p : v)
            p &= 0xFFFFFF;
        return v;
    }
    static std::vector<int> plane_bytes(qmBitmap *plane) {
        std::vector<int> v;
        uint8_t *base = nullptr;
        int bpr = 0;
        void *t = plane ? lock_plane(plane, &base, &bpr, 0) : nullptr;
        if (!t) return v;
        for (int y = 0; y < plane->height; ++y)
            for (int x = 0; x < plane->width; ++x)
                v.push_back(base[y * bpr + x]);
        unlock_plane(t);
        return v;
    }
    static std::vector<int> mask_bits(qmBrush *b) {
        std::vector<int> v;
        uint8_t *base = nullptr;
        int bpr = 0;
        void *t = b && b->mask ? lock_plane(b->mask, &base, &bpr, 0) : nullptr;
        if (!t) return v;
        for (int y = 0; y < b->height; ++y)
            for (int x = 0; x < b->width; ++x)
                v.push_back((base[y * bpr + (x >> 3)] >> (7 - (x & 7))) & 1);
        unlock_plane(t);
        return v;
    }
    static uint32_t gradient_colour(int x, int y) {
        return uint32_t(x & 0xFF) << 16 | uint32_t(y & 0xFF) << 8 | 0x40;
    }
    void make_gradient(int id, int width, int height) {
        ASSERT_TRUE(call("CreateBrush", {qmh::N(id), qmh::N(width), qmh::N(height)}).ok());
        qmBrush *b = brush(id);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                fill_bitmap_rect(b->bitmap, x, y, 1, 1, gradient_colour(x, y));
    }
    static int four_bit_palette(qmVmState *, const qmidinfo *, uint32_t colours[256], int *depth, int *pen,
                                qmCycleRange **ranges, int *range_count) {
        for (int i = 0; i < 256; ++i)
            colours[i] = 0xFF000000u | uint32_t(i * 0x111111);
        *depth = 4;
        *pen = -1;
        *ranges = nullptr;
        *range_count = 0;
        return 0;
    }
};

// A background picture whose one layer shows the brush with that number.
struct LayerStub {
    qmBGPic *pic = nullptr;
    qmLayer layer = {};
    bool linked = false;
    explicit LayerStub(int brush_id) {
        qmidinfo id = {900, nullptr};
        EXPECT_EQ(bgpic_create_filled(&id, 2, 2, 0, nullptr, 0, -1, nullptr, 0, &pic), 0);
        layer.content_type = OBJ_BRUSH;
        layer.source = {brush_id, nullptr};
        list_add_tail(&pic->layers, reinterpret_cast<qmos_Node *>(&layer));
        linked = true;
    }
    void remove() {
        if (linked) list_remove(reinterpret_cast<qmos_Node *>(&layer));
        linked = false;
    }
    ~LayerStub() {
        remove();
        bgpics_free_all(nullptr);
    }
};
