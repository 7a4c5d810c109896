// Fuzzes the module replayer: whatever module_init accepts is rendered in slices, with position
// requests taken from the input's last bytes between them. Every read must stay inside the image.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "media/audio/modplayer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1 << 20) + 64) return 0;
    std::vector<uint8_t> image(data, data + size); // funk writes to the sample data
    const int64_t need = module_init(nullptr, image.data(), int(size), 48000);
    if (need <= 0) return 0;
    std::vector<uint64_t> mem(size_t(need + 7) / 8);
    auto *m = reinterpret_cast<qmModPlayer *>(mem.data());
    if (module_init(m, image.data(), int(size), 48000) != 1) std::abort();
    std::vector<int16_t> out(2 * 4096);
    for (int slice = 0; slice < 6; slice++) {
        if (slice && size > 1084 + size_t(slice)) {
            const uint8_t b = data[size - slice];
            if (b & 1) module_player_position(m, 0, b >> 1);
        }
        module_mix(m, out.data(), out.data() + 1, 4, 2000 + slice * 300);
        const int pos = module_player_position(m, 2, 0), row = module_player_position(m, 1, 0);
        if (pos < 0 || pos >= m->song_length || row < 0 || row > 63) std::abort();
    }
    m->~qmModPlayer();
    return 0;
}
