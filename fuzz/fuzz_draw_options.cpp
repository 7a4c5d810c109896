// Fuzz target for the standard draw option parser: a script-built option table of any shape goes
// through parse_draw_options and SetDrawTagsDefault. Checks: the name stays NUL-terminated and within
// its 255 bytes, a failed SetDrawTagsDefault leaves both templates as they were, and nothing reads
// past a buffer (the sanitizers).
// Input: a flags byte, a size byte, a layer-count byte, then the table as text:
// {key = value, value, ...} with numbers, "texts", true, false and nested tables; positional values
// take the keys 0, 1, 2, ... Malformed text builds whatever part of a table it describes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "draw/draw_options.h"
#include "engine/api.h"
#include "engine/vm.h"
#include "runtime/command.h"

namespace {

struct Input {
    const char *p, *end;
    int flags, size, layers;
};

int layers_now = 0;
int count_layers(qmVmState *) {
    return layers_now;
}
int find_layer(qmVmState *, const char *name) {
    return name[0] == 'L' ? 1 : 0;
}

bool stop_char(char c) {
    return c == ',' || c == '}' || c == '=' || c == '{' || c == '"' || c == ' ' || c == '\n';
}

void blanks(Input *in) {
    while (in->p < in->end && (*in->p == ' ' || *in->p == '\n'))
        in->p++;
}

std::string token(Input *in) {
    const char *start = in->p;
    while (in->p < in->end && !stop_char(*in->p))
        in->p++;
    return std::string(start, in->p);
}

void push_value(qmVmState *L, Input *in, int depth);

// Reads "{...}" (the "{" already consumed) and leaves the table on the stack.
void push_table(qmVmState *L, Input *in, int depth) {
    vm_new_table(L);
    for (int n = 0; n < 4096; n++) {
        blanks(in);
        if (in->p >= in->end) return;
        if (*in->p == '}') {
            in->p++;
            return;
        }
        if (!vm_check_stack(L, 4)) return;
        const char *save = in->p;
        std::string key = token(in);
        blanks(in);
        if (!key.empty() && in->p < in->end && *in->p == '=') {
            in->p++;
            vm_push_string(L, key.c_str());
        } else {
            in->p = save;
            vm_push_number(L, n);
        }
        push_value(L, in, depth + 1);
        vm_set_field(L, -3);
        blanks(in);
        if (in->p < in->end && *in->p == ',') in->p++;
        if (in->p == save) in->p++; // always make progress
    }
}

void push_value(qmVmState *L, Input *in, int depth) {
    blanks(in);
    if (in->p >= in->end) {
        vm_push_nil(L);
        return;
    }
    if (*in->p == '{') {
        in->p++;
        if (depth > 8) {
            vm_push_nil(L);
            return;
        }
        push_table(L, in, depth);
        return;
    }
    if (*in->p == '"') {
        const char *start = ++in->p;
        while (in->p < in->end && *in->p != '"')
            in->p++;
        vm_push_bytes(L, start, size_t(in->p - start));
        if (in->p < in->end) in->p++;
        return;
    }
    const std::string t = token(in);
    if (t == "true" || t == "false") {
        vm_push_boolean(L, t == "true");
        return;
    }
    vm_push_number(L, std::strtod(t.c_str(), nullptr));
}

// The templates before SetDrawTagsDefault, and whether it was running when an error was raised.
qmDrawOptions saved_options;
qmDrawTags saved_tags;
bool in_set = false;

bool templates_unchanged() {
    return std::memcmp(&saved_options, &draw_options_template(), sizeof saved_options) == 0 &&
           std::memcmp(&saved_tags, &draw_tags_template(), sizeof saved_tags) == 0;
}

void check(qmVmState *L, void *data) {
    Input *in = static_cast<Input *>(data);
    blanks(in);
    if (in->p < in->end && *in->p == '{') in->p++;
    push_table(L, in, 0);
    layers_now = in->layers;

    qmDrawOptions options;
    qmDrawTags tags;
    const int code = parse_draw_options(L, 1, in->size, in->size / 2, in->size & 1 ? 64 : 0, 0, 1, &options,
                                        &tags, in->flags | DOPT_FROM_TEMPLATES);
    if (code == 0 && std::memchr(tags.name, 0, sizeof tags.name) == nullptr) std::abort();

    saved_options = draw_options_template();
    saved_tags = draw_tags_template();
    in_set = true;
    const int set = set_draw_tags_default(L, 1);
    in_set = false;
    if (set != 0 && !templates_unchanged()) std::abort();
    if (set == 0 && draw_tags_template().name[0] != 0) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    draw_options_module_init();
    draw_options_layer_count = count_layers;
    command_find_layer = find_layer;
    Input in{reinterpret_cast<const char *>(data) + 3, reinterpret_cast<const char *>(data) + size,
             data[0] & 0x1F, data[1], data[2] % 8};
    qmVmState *L = vm_open();
    if (!L) return 0;
    in_set = false;
    const int code = vm_run_protected(L, check, &in);
    vm_close(L);
    // an error raised by a key reader inside SetDrawTagsDefault must leave the templates alone too
    if (code != 0 && in_set && !templates_unchanged()) std::abort();
    draw_options_module_shutdown();
    command_reset();
    return 0;
}
