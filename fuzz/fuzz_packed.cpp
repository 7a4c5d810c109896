// Fuzzes the packed container's reader on data in memory. The first byte picks: 0 the data as a
// container unpacked into a small buffer and into nothing, 1 the data as a zlib stream behind a valid
// header, 2 the data packed and unpacked again, which must give it back unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "runtime/streams.h"
#include "startup/packed.h"

namespace {

int unpack_memory(const std::string &bytes, void *buffer, int64_t size, int64_t *got) {
    qmMemoryName name{};
    if (!make_memory_name(&name, bytes.data(), uint32_t(bytes.size()))) return -1;
    const int rc = unpack_file(PACKED_MAGIC_FILE, reinterpret_cast<const char *>(&name), nullptr, nullptr, 0,
                               got, nullptr, buffer, size);
    release_memory_name(&name);
    return rc;
}

std::string target;
void remove_target() {
    std::remove(target.c_str());
}

void round_trip(const std::string &data) {
    if (target.empty()) {
        char t[] = "/tmp/qmfuzzpack.XXXXXX";
        const int fd = mkstemp(t);
        if (fd < 0) std::abort();
        close(fd);
        target = t;
        std::atexit(remove_target);
    }
    qmMemoryName name{};
    if (!make_memory_name(&name, data.data(), uint32_t(data.size()))) return;
    const int rc =
        pack_file(PACKED_MAGIC_FILE, reinterpret_cast<const char *>(&name), target.c_str(), nullptr, nullptr);
    release_memory_name(&name);
    if (rc) std::abort();
    std::vector<char> back(data.size() + 1);
    int64_t got = -1;
    if (unpack_file(PACKED_MAGIC_FILE, target.c_str(), nullptr, nullptr, 0, &got, nullptr, back.data(),
                    int64_t(back.size())) != 0)
        std::abort();
    if (got != int64_t(data.size()) || std::memcmp(back.data(), data.data(), data.size()) != 0) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const int mode = data[0] % 3;
    const std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    if (mode == 2) {
        round_trip(rest);
        return 0;
    }
    const std::string container = mode == 0 ? rest : std::string("QMPK\0\0\0\0", 8) + rest;
    char small[64];
    int64_t got = -1;
    unpack_memory(container, small, sizeof small, &got);
    if (got > int64_t(sizeof small)) std::abort();
    unpack_memory(container, nullptr, 0, &got);
    return 0;
}
