// Fuzz target for URLs: escaping in both modes, splitting (scheme, credentials, port, FTP type), the
// proxy text and joining a Location. Input: the URL, a NUL, then the Location.
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/errcodes.h"
#include "libs/network/http_parse.h"

// Each input is escaped once per mode, and every accepted result is split with capable off and on;
// successful splits go on to url_join, while proxy_split gets the unescaped text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string all(reinterpret_cast<const char *>(data), size);
    const size_t nul = all.find('\0');
    // Without a NUL, find gives npos, so raw takes the whole input and location stays empty; "ab",
    // NUL, "/c" gives "ab" and "/c".
    const std::string raw = all.substr(0, nul),
                      location = nul == std::string::npos ? "" : all.substr(nul + 1);
    for (int encoded = 0; encoded < 2; encoded++) {
        std::string url;
        const int rc = url_encode(raw, encoded, &url);
        if (rc != 0 && rc != ERR_WRONGUSAGE) __builtin_trap();
        if (rc) continue;
        if (!encoded)
            for (char c : url)
                if (static_cast<unsigned char>(c) < 33 || static_cast<unsigned char>(c) > 122)
                    __builtin_trap();
        for (int capable = 0; capable < 2; capable++) {
            // url_split takes a pointer and may rewrite its string, so each pass starts from a
            // fresh copy of url.
            std::string u = url;
            qmUrlParts parts;
            const int split = url_split(&u, capable, &parts);
            if (split != 0 && split != ERR_UNKPROTOCOL && split != ERR_BADURL) __builtin_trap();
            if (split == 0 && parts.mode != 'u') {
                if (parts.path.empty() || parts.path[0] != '/') __builtin_trap();
                if (parts.port < 0 || parts.port > 65535) __builtin_trap();
                url_join(u, parts, location);
            }
        }
    }
    std::string host;
    int port = 0;
    // Host and port are checked only after success; port 0 then counts as a failure.
    if (proxy_split(raw, &host, &port) == 0 && (port < 1 || port > 65535 || host.empty())) __builtin_trap();
    return 0;
}
