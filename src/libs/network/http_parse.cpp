// Text rules of the HTTP/FTP client. Everything here works on bounded views and is fuzzed.
#include "libs/network/http_parse.h"

#include <cstring>
#include <strings.h>

#include "engine/errcodes.h"

namespace {

// Checks and rewrites the texts a transfer exchanges: URLs on the way out, reply lines and sizes
// on the way in, with no state kept between calls. A URL is escaped by url_encode, then cut by
// url_split into a qmUrlParts, which url_join and url_origin later read when a redirect is
// resolved or two origins are compared. The line readers share is_digit and hex_value and stop
// accumulating before a number can overflow. Failures come back as error codes, -1 or 0 depending
// on the reader, so a caller has to know which one applies.
bool starts_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The -1 doubles as the stop signal for loops that read hex digits, so callers test for >= 0
// before using the value.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr char kEscaped[] = "\"`<>%\\^[]+$,";

// Leaves 33 to 122 unescaped except for the listed characters. A zero byte is caught by c < 33;
// strchr alone would also match it, as it finds the terminator of kEscaped.
bool must_escape(unsigned char c) {
    return c < 33 || c > 122 || std::strchr(kEscaped, c);
}

} // namespace

// With encoded 0 a space (0x20) becomes "%20" and a "%" becomes "%25". With encoded 1 an escape is
// decoded if its character may stand plainly, so "%41" becomes "A", while "%20" stays. On an error
// *out holds the part converted so far.
int url_encode(std::string_view url, int encoded, std::string *out) {
    static const char digits[] = "0123456789abcdef";
    out->clear();
    out->reserve(url.size());
    for (size_t i = 0; i < url.size(); i++) {
        const unsigned char c = static_cast<unsigned char>(url[i]);
        if (!encoded) {
            if (must_escape(c) && c != 0) {
                out->push_back('%');
                out->push_back(digits[c >> 4]);
                out->push_back(digits[c & 15]);
            } else if (c == 0) {
                out->append("%00");
            } else {
                out->push_back(char(c));
            }
            continue;
        }
        if (c != '%') {
            out->push_back(char(c));
            continue;
        }
        int value = 0, n = 0;
        while (n < 2 && i + 1 + n < url.size() && hex_value(url[i + 1 + n]) >= 0)
            value = value * 16 + hex_value(url[i + 1 + n++]);
        // One hex digit is enough: "%2G" gives n = 1 and keeps "%2", and the "G" is then copied as
        // an ordinary character. A "%" with no hex digit after it is refused.
        if (n == 0) return ERR_WRONGUSAGE;
        if (value >= 33 && value <= 122 && !std::strchr(kEscaped, value)) {
            out->push_back(char(value));
        } else {
            out->push_back('%');
            // Copies the digits from the input, so an escape that stays keeps the letter case it
            // was written in.
            out->append(url.substr(i + 1, size_t(n)));
        }
        i += size_t(n);
    }
    return 0;
}

int url_split(std::string *url, int adapter_capable, qmUrlParts *out) {
    *out = qmUrlParts{};
    struct Scheme {
        const char *prefix;
        char mode;
        int tls;
        int port;
    } static const schemes[] = {
        {"http://", 'h', 0, 80}, {"https://", 'h', 1, 443}, {"ftp://", 'f', 0, 21}, {"ftps://", 'f', 1, 21}};
    // The prefixes exclude each other because "://" is part of them, so at most one entry matches
    // and the loop needs no break.
    for (const Scheme &s : schemes) {
        if (starts_nocase(*url, s.prefix)) {
            out->mode = s.mode;
            out->tls = s.tls;
            out->port = s.port;
            out->scheme = url->substr(0, std::strlen(s.prefix));
        }
    }
    if (!out->mode) {
        if (!adapter_capable) return ERR_UNKPROTOCOL;
        out->mode = 'u';
        return 0;
    }
    if (out->tls && !adapter_capable) return ERR_UNKPROTOCOL;
    const size_t start = url->find("//") + 2;
    size_t slash = url->find('/', start);
    if (slash == std::string::npos) {
        url->push_back('/');
        slash = url->size() - 1;
    }
    out->authority = url->substr(start, slash - start);
    out->path = url->substr(slash);
    // The suffix takes 7 characters and the path keeps at least its "/", hence the minimum of 8.
    // For "/a;type=I" n is 9, the letter is folded to 'i' by the 0x20 bit, and the path shrinks to
    // "/a". The URL itself keeps the suffix.
    if (out->mode == 'f' && out->path.size() >= 8) {
        const size_t n = out->path.size();
        if (starts_nocase(std::string_view(out->path).substr(n - 7), ";type=")) {
            const char letter = char(out->path[n - 1] | 0x20);
            if (letter != 'a' && letter != 'i') return ERR_BADURL;
            out->type_letter = letter;
            out->path.resize(n - 7);
        }
    }
    std::string host = out->authority;
    // The last "@" ends the credentials and the first ":" splits them, so "u:p@x:y@h" gives user
    // "u", password "p@x:y" and host "h". An empty user or password is refused.
    const size_t at = host.rfind('@');
    if (at != std::string::npos) {
        const std::string creds = host.substr(0, at);
        const size_t colon = creds.find(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 == creds.size()) return ERR_BADURL;
        out->user = creds.substr(0, colon).substr(0, 255);
        out->password = creds.substr(colon + 1).substr(0, 255);
        out->auth = 1;
        host = host.substr(at + 1);
    }
    size_t colon = std::string::npos;
    if (!host.empty() && host[0] == '[') {
        // an IPv6 literal keeps its colons inside the brackets
        const size_t close = host.find(']');
        if (close == std::string::npos) return ERR_BADURL;
        if (close + 1 < host.size()) {
            if (host[close + 1] != ':') return ERR_BADURL;
            colon = close + 1;
        }
        // For "[a:b]:81" close is 4, so the host is "a:b" without brackets and colon is 5, where
        // the port check below picks it up.
        out->host = host.substr(1, close - 1);
    } else {
        colon = host.find(':');
        out->host = host.substr(0, colon);
    }
    if (colon != std::string::npos) {
        if (colon + 1 >= host.size() || !is_digit(host[colon + 1])) return ERR_BADURL;
        long port = 0;
        for (size_t i = colon + 1; i < host.size() && is_digit(host[i]); i++) {
            port = port * 10 + (host[i] - '0');
            // Tested after each digit, so a long run of digits is refused before port can
            // overflow.
            if (port > 65535) return ERR_BADURL;
        }
        out->port = int(port);
    }
    return 0;
}

int proxy_split(std::string_view proxy, std::string *host, int *port) {
    if (!starts_nocase(proxy, "http://")) return ERR_WRONGUSAGE;
    std::string_view rest = proxy.substr(7);
    rest = rest.substr(0, rest.find('/'));
    const size_t colon = rest.rfind(':');
    *port = 80;
    if (colon != std::string_view::npos) {
        long p = 0;
        for (size_t i = colon + 1; i < rest.size() && is_digit(rest[i]) && p <= 65535; i++)
            p = p * 10 + (rest[i] - '0');
        if (p < 1 || p > 65535) return ERR_WRONGUSAGE;
        *port = int(p);
        rest = rest.substr(0, colon);
    }
    if (rest.empty()) return ERR_WRONGUSAGE;
    *host = std::string(rest);
    return 0;
}

// For "HTTP/1.1 200 OK" the version runs from index 5 to 7, the space is at 8 and the code is 200.
// The errors follow that order: 1001 for the prefix, 1002 for a version that does not start with a
// digit, 1003 for the missing space. Without digits after the space the result is 0 with code 0.
int http_status_line(std::string_view line, int *code) {
    *code = 0;
    if (line.substr(0, 5) != "HTTP/") return 1001;
    size_t i = 5;
    const size_t digits_start = i;
    while (i < line.size() && (is_digit(line[i]) || line[i] == '.'))
        i++;
    if (i == digits_start || !is_digit(line[digits_start])) return 1002;
    if (i >= line.size() || line[i] != ' ') return 1003;
    i++;
    int value = 0;
    for (; i < line.size() && is_digit(line[i]) && value < 100000; i++)
        value = value * 10 + (line[i] - '0');
    *code = value;
    return 0;
}

// *value is a view into the line, so it is valid only as long as the caller's line buffer is
// unchanged.
int http_header_kind(std::string_view line, std::string_view *value) {
    struct Name {
        const char *text;
        int kind;
    } static const names[] = {{"content-length: ", HEADER_LENGTH},
                              {"transfer-encoding: ", HEADER_ENCODING},
                              {"location: ", HEADER_LOCATION}};
    for (const Name &n : names) {
        if (starts_nocase(line, n.text)) {
            std::string_view v = line.substr(std::strlen(n.text));
            while (!v.empty() && v[0] == ' ')
                v.remove_prefix(1);
            *value = v;
            return n.kind;
        }
    }
    *value = {};
    return HEADER_OTHER;
}

int64_t parse_length(std::string_view text) {
    int64_t v = 0;
    size_t i = 0;
    for (; i < text.size() && is_digit(text[i]); i++) {
        // Leaves room for one more digit: at the limit v * 10 + 9 still fits in 63 bits.
        if (v > (INT64_MAX - 9) / 10) return -1;
        v = v * 10 + (text[i] - '0');
    }
    return i == 0 ? -1 : v;
}

// Reading stops at the first character that is no hex digit, so "1A;x=y" gives 26 and a chunk
// extension is ignored.
int64_t parse_chunk_size(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        i++;
    int64_t v = 0;
    const size_t start = i;
    for (; i < text.size() && hex_value(text[i]) >= 0; i++) {
        if (v > (INT64_MAX >> 4)) return -1;
        v = v * 16 + hex_value(text[i]);
    }
    return i == start ? -1 : v;
}

int ftp_reply_code(std::string_view line) {
    int v = 0;
    for (size_t i = 0; i < line.size() && is_digit(line[i]) && v < 100000; i++)
        v = v * 10 + (line[i] - '0');
    return v;
}

// Starts behind the three-digit code and its separator so that the code is not taken for an
// address number. Each number is followed by a skip to the next comma, which passes over a closing
// bracket or text. Fewer than six numbers, or a seventh after a comma, give 2.
int ftp_parse_pasv(std::string_view reply, unsigned char numbers[6]) {
    if (reply.size() <= 4) return 2;
    size_t i = 4;
    int count = 0;
    while (i < reply.size()) {
        if (!is_digit(reply[i])) {
            i++;
            continue;
        }
        if (count == 6) return 2;
        int v = 0;
        while (i < reply.size() && is_digit(reply[i])) {
            if (v < 100000) v = v * 10 + (reply[i] - '0');
            i++;
        }
        numbers[count++] = static_cast<unsigned char>(v);
        while (i < reply.size() && reply[i] != ',')
            i++;
    }
    return count == 6 ? 0 : 2;
}

// Searches backwards for the last run of digits and accepts it if " bytes" follows. In "150 a (12
// bytes)" end stops at 9 and start at 7, giving 12. Index 5 is the floor for both loops, which
// keeps the reply code out. A number too large for parse_length counts as no length.
int64_t ftp_parse_150(std::string_view reply) {
    if (reply.size() < 6) return 0;
    size_t end = reply.size();
    while (end > 5 && !is_digit(reply[end - 1]))
        end--;
    if (end <= 5) return 0;
    size_t start = end;
    while (start > 5 && is_digit(reply[start - 1]))
        start--;
    if (!starts_nocase(reply.substr(end), " bytes")) return 0;
    const int64_t v = parse_length(reply.substr(start, end - start));
    return v < 0 ? 0 : v;
}

std::string url_join(const std::string &current, const qmUrlParts &parts, std::string_view location) {
    if (location.find("://") != std::string_view::npos) return std::string(location);
    const size_t scheme_end = current.find("//");
    const size_t path_start =
        scheme_end == std::string::npos ? std::string::npos : current.find('/', scheme_end + 2);
    const std::string base = path_start == std::string::npos ? current : current.substr(0, path_start);
    if (!location.empty() && location[0] == '/') return base + std::string(location);
    // relative to the directory of the current path
    std::string dir = parts.path.substr(0, parts.path.find('?'));
    // The query was cut off first, so a "/" inside it cannot pass for a directory. With path
    // "/a/b?x=1/2" and location "c" the directory is "/a/" and the result ends in "/a/c".
    dir = dir.substr(0, dir.rfind('/') + 1);
    if (dir.empty()) dir = "/";
    return base + dir + std::string(location);
}

std::string url_origin(const qmUrlParts &parts) {
    std::string origin;
    for (const char c : parts.scheme + parts.host)
        origin.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
    return origin + ":" + std::to_string(parts.port);
}

std::string headers_without_credentials(std::string_view headers, bool keep_proxy) {
    std::string out;
    bool dropping = false;
    size_t at = 0;
    while (at < headers.size()) {
        // a line ends at CR LF, or at a CR or LF alone, which some servers take as a line end as well
        size_t end = headers.find_first_of("\r\n", at);
        if (end == std::string_view::npos)
            end = headers.size();
        else
            end += headers[end] == '\r' && end + 1 < headers.size() && headers[end + 1] == '\n' ? 2 : 1;
        // The line keeps its terminator, so kept lines are appended unchanged. As end is at least
        // one past at, the line is not empty and line[0] exists.
        const std::string_view line = headers.substr(at, end - at);
        at = end;
        // a line that starts with a space or tab continues the header before it
        if (line[0] != ' ' && line[0] != '\t') {
            std::string_view name = line.substr(0, line.find(':'));
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
                name.remove_suffix(1);
            // Compares whole names, so "Cookie2" does not count as "Cookie"; spaces before the
            // colon were removed above, so "Cookie :" does.
            auto is = [&](std::string_view wanted) {
                return name.size() == wanted.size() && starts_nocase(name, wanted);
            };
            dropping = is("authorization") || is("cookie") || (!keep_proxy && is("proxy-authorization"));
        }
        if (!dropping) out.append(line);
    }
    return out;
}
