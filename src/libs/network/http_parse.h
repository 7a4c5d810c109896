// The text rules of the HTTP/FTP client, free of any connection: URL escaping and splitting, status
// lines, header lines, chunk sizes, FTP reply codes, PASV replies and the length in a 150 reply. Every
// reader takes a bounded text and never reads past its end.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// Percent-encodes the URL (encoded 0), or normalises its existing escapes (encoded 1). 0 or 1055.
int url_encode(std::string_view url, int encoded, std::string *out);

struct qmUrlParts {
    char mode = 0; // 'h' HTTP, 'f' FTP, 'u' adapter
    int tls = 0;
    std::string scheme;    // "http://" and so on as written (empty in mode 'u')
    std::string authority; // between "//" and the next "/", as written
    std::string host;      // without user, password and port
    int port = 0;
    std::string path; // from the first "/" after the authority
    std::string user, password;
    int auth = 0;         // user and password came from the URL
    char type_letter = 0; // FTP ";type=" letter, lower case, 0 when none
};

// Splits the URL (steps of scheme, path, ";type=", user and password, port). adapter_capable lets an
// unknown scheme through as mode 'u'. 0, 1416 or 1417. The URL gets "/" appended when it has no path.
int url_split(std::string *url, int adapter_capable, qmUrlParts *out);

// The host and port of a proxy text "http://host[:port]": 0 or 1055.
int proxy_split(std::string_view proxy, std::string *host, int *port);

// A status line: 0 with the code, or the HTTP error number 1001, 1002 or 1003.
int http_status_line(std::string_view line, int *code);

enum : int { HEADER_OTHER = 0, HEADER_LENGTH = 1, HEADER_ENCODING = 2, HEADER_LOCATION = 3 };
// Which header the line is and its value (spaces after the separator skipped).
int http_header_kind(std::string_view line, std::string_view *value);
// A decimal length; -1 when there are no digits or the number needs more than 63 bits.
int64_t parse_length(std::string_view text);
// A hexadecimal chunk size; -1 when there are no digits or it needs more than 63 bits.
int64_t parse_chunk_size(std::string_view text);

// The number at the start of an FTP reply line (0 when none).
int ftp_reply_code(std::string_view line);
// The address and port of a PASV reply: 0, or 2 when it cannot be read.
int ftp_parse_pasv(std::string_view reply, unsigned char numbers[6]);
// The length in a 150 reply ("... 1234 bytes)"), 0 when none.
int64_t ftp_parse_150(std::string_view reply);

// Resolves a Location against the current URL.
std::string url_join(const std::string &current, const qmUrlParts &parts, std::string_view location);

// The URL's origin as one text: scheme and host in lower case, and the port.
std::string url_origin(const qmUrlParts &parts);
// The header lines without those that carry credentials (Authorization, Cookie and, unless kept for a
// proxy, Proxy-Authorization) and their continuation lines; the other lines stay byte for byte.
std::string headers_without_credentials(std::string_view headers, bool keep_proxy);
