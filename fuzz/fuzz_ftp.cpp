// Fuzz target for FTP replies as the client reads them from its control connection (single and
// multi-line replies), and for the PASV, SIZE and 150 texts it takes numbers from.
#include <cstdint>
#include <string>

#include "engine/errcodes.h"
#include "fuzz_net_util.h"
#include "libs/network/http_parse.h"
#include "libs/network/http_transfer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    qmVmState *L = fuzz::fuzz_state();
    fuzz::MemoryPeer peer{data, size};
    qmTransfer t(L, 0);
    t.mode = 'f';
    t.control = t.current = fuzz::memory_connection(&peer);
    for (size_t replies = 0; replies <= size; replies++) {
        std::string text;
        const int rc = ftp_read_reply(&t, L, &text);
        if (rc) {
            if (rc < 1000) __builtin_trap();
            break;
        }
        unsigned char numbers[6];
        const int pasv = ftp_parse_pasv(text, numbers);
        if (pasv != 0 && pasv != 2) __builtin_trap();
        if (ftp_parse_150(text) < 0) __builtin_trap();
        if (text.size() > 4) parse_length(std::string_view(text).substr(4));
    }
    return 0;
}
