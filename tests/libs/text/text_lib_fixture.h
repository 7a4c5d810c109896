// The text library's tests: the draw tests' 100 x 100 display of the in-memory back end (layers off
// unless a test turns them on) with the brush and draw libraries, the text library opened over it with
// the built-in default font, fontconfig pinned to the font tests' private faces, and a "dumpof" command
// that turns a command's result (tables nested) into one sorted text for comparisons.
#pragma once
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "charset/encoding.h"
#include "engine/api.h"
#include "events/event_loop.h"
#include "libs/draw/draw_fixture.h"
#include "libs/string/strfuncs.h"
#include "libs/text/text_commands.h"
#include "text/engine/text_objects.h"
#include "text/font8.h"
#include "text/fonts/fonts_fixture.h"

namespace textlib_test {

inline std::string value_text(qmVmState *L, int idx) {
    switch (vm_type(L, idx)) {
    case QM_TNIL: return "nil";
    case QM_TNUMBER: {
        char buf[VM_NUMBUF];
        return std::string(buf, size_t(vm_number_to_text(vm_to_number(L, idx), buf)));
    }
    case QM_TSTRING: return "\"" + std::string(vm_to_string(L, idx), vm_string_length(L, idx)) + "\"";
    case QM_TTABLE: {
        if (idx < 0) idx = vm_get_top(L) + idx + 1;
        std::map<std::string, std::string> fields;
        vm_push_nil(L);
        while (vm_next(L, idx)) {
            std::string key = vm_type(L, -2) == QM_TSTRING ? vm_to_string(L, -2) : value_text(L, -2);
            // numbers sort by value in the text when they are small and of equal width
            if (vm_type(L, -2) == QM_TNUMBER && key.size() < 4) key = std::string(4 - key.size(), ' ') + key;
            fields[key] = value_text(L, -1);
            vm_set_top(L, -2);
        }
        std::string out = "{";
        for (const auto &[k, v] : fields) {
            if (out.size() > 1) out += ",";
            size_t start = k.find_first_not_of(' ');
            out += k.substr(start == std::string::npos ? 0 : start) + "=" + v;
        }
        return out + "}";
    }
    default: return "?";
    }
}

// dumpof(name, args...): calls the global command of that name with the arguments and gives its first
// result as text.
inline int dump_of_command(qmVmState *L) {
    const int n = vm_get_top(L);
    std::string name = vm_to_string(L, 1);
    for (char &c : name)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    vm_push_string(L, name.c_str());
    vm_get_field(L, VM_GLOBALS_INDEX);
    vm_replace(L, 1);
    vm_call(L, n - 1, 1);
    const std::string s = value_text(L, -1);
    vm_push_bytes(L, s.data(), s.size());
    return 1;
}

// Whether the topaz glyph of c has its pixel (x, y) set; none outside its cell.
inline bool topaz_bit(unsigned char c, int x, int y) {
    const uint32_t loc = topaz_char_locations()[c >= 32 ? c - 32 : TOPAZ_LOCATIONS - 1];
    const int offset = int(loc >> 16), width = int(loc & 0xFFFF);
    if (x < 0 || y < 0 || y >= FONT8_HEIGHT || x >= width) return false;
    const int bit = offset + x;
    return topaz_char_data()[y * TOPAZ_MODULO + bit / 8] >> (7 - bit % 8) & 1;
}

} // namespace textlib_test

class TextLibTest : public DrawTest {
  protected:
    void SetUp() override {
        fonts_test::pinned_dir();
        char pattern[] = "/tmp/qmtextlibXXXXXX";
        dir = mkdtemp(pattern);
        DrawTest::SetUp();
        text_utf8_mode = 1;
        string_state_reset();
        ASSERT_EQ(open_text_library(e.state()), 0);
        ASSERT_EQ(text_init_default_font(1), 0);
        e.add_command("dumpof", textlib_test::dump_of_command);
        d->left_margin = 0, d->right_margin = 99;
        d->cursor_x = d->cursor_y = 0;
        d->tab_count = 0;
    }
    void TearDown() override {
        layers_free_all(nullptr, &pic, 0, 0);
        text_shutdown(e.state());
        string_state_reset();
        DrawTest::TearDown();
        fonts_test::fs::remove_all(dir);
    }
    // A file or folder in the test's private folder.
    std::string path(const std::string &name) const { return dir + "/" + name; }
    std::string dir;
    // name(args..., {table}) with one result turned into text; an error gives "error N".
    std::string dumped(const std::string &name, const std::vector<std::string> &args,
                       const Options &table = {}) {
        std::vector<std::string> all = {"\"" + name + "\""};
        all.insert(all.end(), args.begin(), args.end());
        const qmh::Result r = command("dumpof", all, table);
        event_set_end_flag(0); // with the runtime's error hooks an error ends the script
        if (!r.ok()) return "error " + std::to_string(r.code);
        return r.values.empty() ? "" : r.values[0].s;
    }
    // The code of a command call, 0 on success.
    int code(const std::string &name, const std::vector<std::string> &args, const Options &table = {}) {
        const int c = command(name, args, table).code;
        event_set_end_flag(0);
        return c;
    }
    double number(const std::string &name, const std::vector<std::string> &args = {}) {
        const qmh::Result r = command(name, args);
        event_set_end_flag(0);
        EXPECT_TRUE(r.ok()) << name << ": " << r;
        return r.ok() && !r.values.empty() ? r.values[0].n : -1;
    }
};
