// Fuzz target for the expression evaluator: arbitrary texts with every combination of the switches,
// given variables and script variables. Nothing may read outside the text, nor nest past the stack.
// Input: flags (bit 0 nodeclare, bit 1 mapvariables, bit 2 given variables), then the expression.
#include <cstdint>
#include <cstring>
#include <vector>

#include "libs/string/eval.h"

namespace {

// Script variables: names starting with "n" are numbers, with "s" something else, others nil.
qmEvalVar lookup(void *, const char *name, size_t len, double *value) {
    if (len && name[0] == 'n') {
        *value = double(len);
        return qmEvalVar::Number;
    }
    return len && name[0] == 's' ? qmEvalVar::Other : qmEvalVar::Nil;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    static const char *const names[] = {"x", "Speed", "a_b!$", "x2"};
    static const size_t lens[] = {1, 5, 5, 2};
    static const double values[] = {2, -1e300, 0.5, 4294967296.0};
    qmEvalOptions opt;
    opt.nodeclare = data[0] & 1;
    opt.mapvariables = data[0] & 2;
    if (data[0] & 4) {
        opt.names = names;
        opt.name_lens = lens;
        opt.values = values;
        opt.count = 4;
    }
    opt.lookup = lookup;
    std::vector<char> text(data + 1, data + size); // exactly sized, without a NUL
    const char *t = text.empty() ? "" : text.data();
    double v;
    eval_text(t, text.size(), &opt, &v);
    eval_check_name(t, text.size());
    return 0;
}
