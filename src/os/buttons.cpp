// The four standard button sets of requesters. A script's button text that names one of them is shown
// with the system's own buttons of that set; any other text becomes the script's own buttons.
#include "os/qmos_locale.h"

#include "charset/encoding.h"

namespace {

constexpr struct {
    const char *text;
    int kind;
} kSets[] = {
    {"OK", QMOS_BUTTONS_OK},
    {"OK|Cancel", QMOS_BUTTONS_OKCANCEL},
    {"Yes|No", QMOS_BUTTONS_YESNO},
    {"Yes|No|Cancel", QMOS_BUTTONS_YESNOCANCEL},
};

} // namespace

int qmos_parse_button_set(const char **buttons, int *kind) {
    if (!buttons || !*buttons) return 0;
    for (const auto &set : kSets) {
        if (text_compare_nocase(*buttons, set.text) == 0) {
            if (kind) *kind = set.kind;
            *buttons = nullptr;
            return 1;
        }
    }
    return 0;
}
