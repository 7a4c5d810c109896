// Fuzz target for what display adapters and plug-ins hand to the display code: monitor and mode
// arrays (read up to their terminator and at most 256 entries) and posted input with dropped-file
// names. The arrays are exactly 256 entries long, so AddressSanitizer sees any read past the limit.
// Input: a selector byte, then little-endian int32 words that fill the array (the rest stays as the
// fuzzer gave: nonzero words everywhere when the input is short and ends in 0xFF bytes).
#include <cstdint>
#include <cstring>
#include <vector>

#include "display/display.h"
#include "display/display_backend.h"
#include "display/monitors.h"
#include "layers/composite.h"
#include "runtime/events.h"

namespace {

std::vector<int> words;
int get_info(int, int, int **array, void *) {
    *array = words.data();
    return 0;
}
void free_info(int, int *) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool started = false;
    if (!started) {
        layers_install_display_content(); // the display module installs the composition
        display_module_init();
        init_runtime();
        started = true;
    }
    if (size < 1) return 0;
    const int selector = data[0] % 3;
    const uint8_t fill = size > 1 ? data[size - 1] : 0;
    data++, size--;

    static qmPluginInfo info;
    std::memset(&info, 0, sizeof info);
    info.capabilities = PLUGINCAPS_DISPLAYADAPTER;
    info.GetMonitorInfo = reinterpret_cast<qmPluginFunc>(get_info);
    info.FreeMonitorInfo = reinterpret_cast<qmPluginFunc>(free_info);
    display_adapter_window(1);
    install_display_adapter(&info, DISPADAPTER_MONITORS, nullptr);
    display_adapter_window(0);

    displayarrayinfo *d = nullptr;
    if (display_new({1, nullptr}, &d) != 0) return 0;
    display_append(d, {1, nullptr});

    const size_t entry = selector == 1 ? 3 : 4;
    words.assign(MONITOR_ARRAY_MAX * entry, fill == 0 ? 1 : int(fill));
    for (size_t i = 0; i + 4 <= size && i / 4 < words.size(); i += 4)
        words[i / 4] = int(uint32_t(data[i]) | uint32_t(data[i + 1]) << 8 | uint32_t(data[i + 2]) << 16 |
                           uint32_t(data[i + 3]) << 24);
    if (selector == 0) {
        (void)display_monitor_index(d);
        (void)display_overlapping_monitor(d);
        (void)display_is_fullscreen(d);
        int x, y, w, h;
        d->monitor = size ? data[0] : 0;
        (void)display_monitor_rect(d, &x, &y, &w, &h);
    } else if (selector == 1) {
        qmDisplayModeEntry *modes = nullptr;
        int n = 0;
        if (display_list_modes(d, &modes, &n) == 0) qmos_free(modes);
    } else {
        // dropped names: NUL-separated, ended by an empty name (the posting contract)
        std::vector<char> names(data, data + size);
        names.push_back(0);
        names.push_back(0);
        dispsatelliteinfo *s = add_display_satellite({1, nullptr}, nullptr, nullptr, nullptr, 0);
        qmSatelliteInput drop = {1, 2, intptr_t(names.data())};
        satellite_post_input(s, 7, &drop);
        qmSatelliteInput key = {size ? int(data[0]) * 3 - 100 : 0, 1, 0};
        satellite_post_input(s, 5, &key);
        satellite_post_input(s, 8, &key);
        drop_platform_events(nullptr, -1, 1);
    }
    display_adapters_reset();
    free_all_displays(nullptr);
    return 0;
}
