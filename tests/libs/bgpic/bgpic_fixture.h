// An engine with the bgpic library opened and one display record as the current display (no window),
// a call helper that passes option tables, and pixel readers for pictures.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "display/display.h"
#include "draw/draw_options.h"
#include "engine/api.h"
#include "engine/errarg.h"
#include "gfx/image_set.h"
#include "harness/harness.h"
#include "layers/render_object.h"
#include "libs/bgpic/bgpic_commands.h"
#include "libs/brush/brush_commands.h"
#include "media/image/image_codec.h"
#include "objects/bgpic.h"
#include "objects/bgpic_images.h"
#include "objects/brush.h"
#include "objects/output.h"
#include "os/qmos.h"
#include "runtime/attributes.h"
#include "runtime/command.h"

namespace bgpic_test {

using qmh::N;
using qmh::NIL;
using qmh::Result;
using qmh::S;
using qmh::Value;

// An option table: named fields and elements from index 0 on.
struct Table {
    std::vector<std::pair<std::string, Value>> fields = {};
    std::vector<Value> items = {};
};
using Arg = std::variant<Value, Table>;

struct Fixture : ::testing::Test {
    qmh::Engine e;
    displayarrayinfo *display = nullptr;

    void SetUp() override {
        install_image_codecs();
        runtime_attrs.quiet = 1; // no loading lines among the test output
        display = static_cast<displayarrayinfo *>(qmos_alloc(sizeof(displayarrayinfo), 1));
        display->out_kind = OUTPUT_DISPLAY;
        display_list = current_display = display;
        output_settings_reset();
        bgpic_hooks = {};
        output_hooks = {};
        bgpic_brush_hooks = {};
        bgpic_display_hooks = {};
        draw_options_module_init(); // the standard draw options that DisplayBGPicPart draws with
        render_lookups.find = render_find_object; // the openers fill the brush and bgpic slots it asks
        ASSERT_EQ(open_brush_library(e.state()), 0);
        ASSERT_EQ(open_bgpic_library(e.state()), 0);
    }
    void TearDown() override {
        if (display->out_kind != OUTPUT_DISPLAY) end_output_selection(e.state(), display, 1);
        output_display_released(display);
        free_image_parts(&display->back_bitmap, nullptr, nullptr, &display->back_pens, nullptr);
        free_image_parts(&display->work_bitmap, nullptr, nullptr, &display->work_pens, nullptr);
        qmos_free(display->damage.rects);
        display->bgpic = nullptr;
        display_list = current_display = nullptr;
        qmos_free(display);
        bgpics_free_all(e.state());
        free_all_brushes(e.state());
        command_reset();
        runtime_attrs.quiet = 0;
    }

    void push(const Arg &a) {
        qmVmState *L = e.state();
        if (const Value *v = std::get_if<Value>(&a)) {
            e.push(*v);
            return;
        }
        const Table &t = std::get<Table>(a);
        vm_new_table(L);
        for (const auto &[key, v] : t.fields) {
            vm_push_string(L, key.c_str());
            e.push(v);
            vm_set_field(L, -3);
        }
        for (size_t i = 0; i < t.items.size(); i++) {
            e.push(t.items[i]);
            vm_direct_set_index(L, -2, int(i));
        }
    }

    // Calls the command with the arguments in a protected call: its results or its error code.
    Result call(const std::string &name, const std::vector<Arg> &args) {
        qmVmState *L = e.state();
        Result r;
        vm_set_top(L, 0);
        std::string key;
        for (char c : name)
            key += char(std::tolower(static_cast<unsigned char>(c)));
        const int raised = qmh::protect(L, [&] {
            vm_check_stack(L, int(args.size()) + 8);
            vm_push_string(L, key.c_str());
            vm_get_field(L, VM_GLOBALS_INDEX);
            for (const Arg &a : args)
                push(a);
            set_error_string("");
            r.code = vm_protected_call(L, int(args.size()), -1, 0);
            if (r.code != 0) r.message = get_error_string();
            if (r.code == 0)
                for (int i = 1; i <= vm_get_top(L); i++)
                    r.values.push_back(e.value_at(i));
        });
        if (raised) r.code = raised;
        vm_set_top(L, 0);
        return r;
    }
    int code(const std::string &name, const std::vector<Arg> &args) { return call(name, args).code; }

    qmBGPic *pic(int id) {
        const qmidinfo i = {id, nullptr};
        qmBGPic *p = nullptr;
        return find_bgpic(e.state(), &i, &p, 0) == 0 ? p : nullptr;
    }
};

// The RGB of every pixel, row by row.
inline std::vector<uint32_t> rgb_pixels(qmBitmap *bm, int w, int h) {
    uint32_t *px = nullptr;
    int fmt = 0;
    std::vector<uint32_t> out;
    if (read_bitmap_argb(bm, 0, 0, w, h, &fmt, &px) != 0) return out;
    for (int i = 0; i < w * h; i++)
        out.push_back(px[i] & 0xFFFFFF);
    qmos_free(px);
    return out;
}

// A private directory for files the tests write; removed with its contents.
struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/qm-bgpic-XXXXXX";
        path = mkdtemp(tmpl) ? tmpl : "";
    }
    ~TempDir() {
        if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
    }
    std::string file(const std::string &name) const { return path + "/" + name; }
};

// Writes 0xAARRGGBB pixels as an RGBA (alpha set) or RGB PNG.
inline int write_png(const std::string &file, const std::vector<uint32_t> &argb, int w, int h, int alpha) {
    qmPngWriteJob job = {};
    job.file = file.c_str();
    job.pixels = argb.data();
    job.pixel_bytes_per_row = w * 4;
    job.width = w, job.height = h;
    job.alpha = alpha;
    job.transparent_pen = -1;
    png_encode_file(&job);
    return job.result;
}

} // namespace bgpic_test
