// DownloadFile and UploadFile: a transfer is prepared from the URL and the options, connected, taken
// through the HTTP request and response (with redirects) or the FTP dialogue, and then its body is
// moved by transfer_step, one piece per call, until it is done.
#include "libs/network/http_client.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "engine/vm.h"
#include "libs/encodings/base64.h"
#include "libs/network/http_parse.h"
#include "libs/network/http_transfer.h"
#include "libs/network/net_adapter.h"
#include "libs/network/net_io.h"
#include "os/qmos.h"
#include "os/qmos_files.h"
#include "os/qmos_timer.h"
#include "plugins/plugins.h"
#include "runtime/command.h"
#include "runtime/errors.h"
#include "runtime/kept_names.h"
#include "runtime/services.h"
#include "runtime/streams.h"

namespace {

// A transfer begins in transfer_url, which builds one qmTransfer, fills it from the options and
// the callback arguments and calls transfer_connect. That enters connect_rounds, which loops once
// per URL: it takes the URL apart, opens the control connection, then holds the FTP dialogue or
// sends the HTTP request and reads the response head, going round again for a redirect. The steps
// share what they learn through the qmTransfer: status, length, and current, the connection the
// body uses. A connected transfer, or one still looking up its host, passes to transfer_run; after
// a failure the object is destroyed with what it holds.
constexpr int kLineSize = 1024;
constexpr int kHeaderLineSize = 32768;
// Once this many redirects have been followed, a further 301 or 302 is taken as an ordinary
// response and its body becomes the download.
constexpr int kMaxRedirects = 5;
// A response head (status and header lines, those of 100 responses included) or an FTP reply (its
// continuation lines) is read whole before anything else: past this many bytes it is the peer's fault,
// where a peer that went on sending would hold the transfer for as long as it liked.
constexpr int64_t kMaxHead = int64_t(1) << 20;
constexpr const char *kAnonymousPassword = "guest@quillmere.invalid";

// Every send of the client: 0 or the code the step fails with.
int send_checked(qmTransfer *t, qmVmState *L, qmConnection *c, const char *data, int64_t length) {
    int64_t sent = 0;
    int error = 0;
    const int rc = net_send_all(c, L, nullptr, data, length, &sent, &error);
    // The end of the script is looked at first, so it is reported as a user abort even when the
    // send failed as well.
    if (script_end_flag) return ERR_USERABORT;
    if (error) return error;
    // Codes from 1000 up are the program's own and pass unchanged; any other nonzero result is
    // treated as a socket error and gets its text.
    if (rc == ERR_USERABORT || (rc >= 1000)) return rc;
    if (rc) {
        set_error_string(qmos_sock_error_text(rc));
        return ERR_SOCKET;
    }
    // A send that reports no error can still have moved too little, so the count decides.
    if (sent < length) return ERR_SENDDATA;
    (void)t;
    return 0;
}

int send_text(qmTransfer *t, qmVmState *L, qmConnection *c, const std::string &text) {
    return send_checked(t, L, c, text.data(), int64_t(text.size()));
}

} // namespace

int transfer_read_line(qmConnection *c, qmVmState *L, char *buffer, int size, int64_t *length, int fault_code,
                       int fault_number) {
    const int ref = c->status_ref;
    // The status callback is switched off for the read and put back before the result is looked
    // at, so it is restored after a failed read too.
    c->status_ref = -1;
    const int rc = net_read_line(c, L, buffer, size, length);
    c->status_ref = ref;
    // into a fixed buffer with no status callback, 1000 means only that the line did not fit
    if (rc == ERR_MEM) {
        set_error_number(fault_number);
        return fault_code;
    }
    return rc;
}

// ---- HTTP

namespace {

// Counts a line (and its line end) of a head against kMaxHead: false past it.
bool head_within(int64_t *head, int64_t n) {
    *head += n + 2;
    // The sum runs over the whole head, blank lines included at 2 bytes each, so an endless row of
    // small 100 responses reaches the limit just as one huge header does.
    return *head <= kMaxHead;
}

// Reads header lines until the blank one and keeps the few that matter for the body or a redirect.
// The caller passes the same head counter for every block of one response, and location is emptied
// first so that one from an earlier block or response is not followed.
int http_read_headers(qmTransfer *t, qmVmState *L, int64_t *head) {
    t->location.clear();
    for (;;) {
        int64_t n = 0;
        if (const int rc = transfer_read_line(t->control, L, t->header_line.get(), kHeaderLineSize, &n,
                                              ERR_HTTPERROR, HTTP_LINE_TOO_LONG))
            return rc;
        if (!head_within(head, n)) {
            set_error_number(HTTP_LINE_TOO_LONG);
            return ERR_HTTPERROR;
        }
        // The blank line ends the block; it has already been counted above.
        if (n == 0) return 0;
        std::string_view value;
        switch (http_header_kind(std::string_view(t->header_line.get(), size_t(n)), &value)) {
        case HEADER_LENGTH: {
            const int64_t length = parse_length(value);
            // a length that cannot be read means: read until the server closes
            t->length = length < 0 ? 0 : length;
            t->length_given = length >= 0;
            break;
        }
        case HEADER_ENCODING:
            // The size is tested first because the view has no terminating null. Only the start is
            // compared, without regard to case: "Chunked" passes, while "gzip, chunked" is refused
            // with ERR_HTTPTE, as no other coding is undone here.
            if (value.size() >= 7 && !strncasecmp(value.data(), "chunked", 7))
                t->chunked = 1;
            else if (!(value.size() >= 8 && !strncasecmp(value.data(), "identity", 8)))
                return ERR_HTTPTE;
            break;
        // The text is copied because value points into header_line, which the next line read
        // overwrites.
        case HEADER_LOCATION: t->location.assign(value.substr(0, kHeaderLineSize - 1)); break;
        default: break;
        }
    }
}

int http_read_status(qmTransfer *t, qmVmState *L, int64_t *head) {
    char line[kLineSize];
    int64_t n = 0;
    if (const int rc =
            transfer_read_line(t->control, L, line, sizeof line, &n, ERR_HTTPERROR, HTTP_LINE_TOO_LONG))
        return rc;
    if (!head_within(head, n)) {
        set_error_number(HTTP_LINE_TOO_LONG);
        return ERR_HTTPERROR;
    }
    // A nonzero result is the reason the line was not accepted and becomes the error number beside
    // ERR_HTTPERROR.
    const int bad = http_status_line(std::string_view(line, size_t(n)), &t->status);
    if (bad) {
        set_error_number(bad);
        return ERR_HTTPERROR;
    }
    return 0;
}

} // namespace

// 0 with t->redirect_to set when a redirect is to be followed.
int http_read_response(qmTransfer *t, qmVmState *L) {
    // The same qmTransfer serves every redirect round, so what the previous response left must be
    // cleared; an old redirect_to would make connect_rounds go round again.
    t->redirect_to.clear();
    t->length = 0;
    t->chunked = 0;
    t->until_close = 0;
    t->length_given = 0;
    int64_t head = 0;
    // Each 100 response is read through its own blank line and thrown away, so that the next line
    // read is the status line of the response that follows it.
    for (;;) {
        if (const int rc = http_read_status(t, L, &head)) return rc;
        if (t->status != 100) break;
        if (const int rc = http_read_headers(t, L, &head)) return rc;
    }
    // Without credentials a 401 ends here, before its headers are read. If credentials were sent,
    // it goes on like another response and its body can be fetched.
    if (t->status == 401 && !t->parts.auth) return ERR_REQAUTH;
    if (t->status == 404 && t->fail404) {
        set_error_string(t->parts.path.c_str());
        return ERR_FILENOTFOUND;
    }
    if (const int rc = http_read_headers(t, L, &head)) return rc;
    // Only 301 and 302 are followed, and only with a Location. Codes such as 303 or 307 go on
    // below as ordinary responses.
    if ((t->status == 301 || t->status == 302) && !t->location.empty() && t->redirects < kMaxRedirects &&
        t->redirect) {
        t->redirect_to = t->location;
        return 0;
    }
    // These responses carry no body by the HTTP rules, so there is nothing to download and the
    // status itself becomes the error number.
    if ((t->status >= 100 && t->status <= 199) || t->status == 204 || t->status == 304) {
        set_error_number(t->status);
        return ERR_HTTPERROR;
    }
    // Without chunks and without a positive length the end of the body is the close of the
    // connection. A Content-Length of 0 also comes here; length_given still tells it from a length
    // that was missing or unreadable.
    if (!t->chunked && t->length <= 0) {
        t->length = 16384;
        t->until_close = 1;
    }
    return 0;
}

namespace {

// Builds the request line and headers up to the blank line, without a body. It relies on
// take_url_apart having set parts, use_auth and request_headers for the current URL.
std::string http_request_text(qmTransfer *t) {
    const bool post = t->upload || t->post;
    std::string r = post ? "POST " : "GET ";
    // A proxy needs the full URL to know where to go; a server asked directly gets the path alone.
    r += t->proxy.empty() ? t->parts.path : t->url;
    r += " HTTP/1.1\r\nTE: trailers\r\nConnection: close, TE\r\nHost: ";
    if (t->proxy.empty()) {
        // A colon in the host means an IPv6 address, which needs brackets: ::1 is sent as [::1].
        r += t->parts.host.find(':') != std::string::npos ? "[" + t->parts.host + "]" : t->parts.host;
    } else {
        // Credentials in the authority must not go into the Host line. The last @ is the divider,
        // so user:pw@host:8080 gives host:8080.
        const size_t at = t->parts.authority.rfind('@');
        r += at == std::string::npos ? t->parts.authority : t->parts.authority.substr(at + 1);
    }
    r += "\r\nUser-Agent: " + t->user_agent + "\r\n";
    if (t->use_auth) {
        const std::string pair = t->auth_user + ":" + t->auth_password;
        // The string is first made as long as the encoder may need and then cut to the length it
        // really wrote.
        std::string encoded(base64_encoded_length(pair.size()), '\0');
        encoded.resize(base64_encode_into(pair.data(), pair.size(), encoded.data()));
        r += "Authorization: Basic " + encoded + "\r\n";
    }
    if (post) {
        char length[32];
        // An upload announces the size worked out for the form or the file, a POST that of its
        // text; the server reads exactly this many bytes as the body.
        snprintf(length, sizeof length, "%lld", (long long)(t->upload ? t->upload_size : t->post_size));
        r += "Content-Type: " + (t->upload ? t->content_type : t->post_type) +
             "\r\nContent-Length: " + length + "\r\n";
    }
    r += t->request_headers;
    r += "\r\n";
    return r;
}

// ---- FTP

} // namespace

// Reads one whole reply, sets status to its code and gives back its last line in text. Zero means
// only that a reply was read: whether the code is a good one is left to the caller.
int ftp_read_reply(qmTransfer *t, qmVmState *L, std::string *text) {
    char line[kLineSize];
    int64_t n = 0;
    if (const int rc = transfer_read_line(t->control, L, line, sizeof line, &n, ERR_FTPERROR, 0)) return rc;
    const int code = ftp_reply_code(std::string_view(line, size_t(n)));
    int64_t head = n + 2;
    // A dash after the code announces another line: "230-Welcome" goes on, "230 Done" ends the
    // reply. The test of n keeps line[3] inside what was read.
    while (n >= 4 && line[3] == '-') {
        if (const int rc = transfer_read_line(t->control, L, line, sizeof line, &n, ERR_FTPERROR, 1))
            return rc;
        // Every further line must begin with the code of the first, and the lines together must
        // stay within kMaxHead.
        if (!head_within(&head, n) || ftp_reply_code(std::string_view(line, size_t(n))) != code) {
            set_error_number(1);
            return ERR_FTPERROR;
        }
    }
    t->status = code;
    if (text) text->assign(line, size_t(n));
    return 0;
}

namespace {

int ftp_fail(int number = 0) {
    set_error_number(number);
    return ERR_FTPERROR;
}

// A refusal by the server still returns 0 here, so the caller has to look at t->status after each
// command.
int ftp_command(qmTransfer *t, qmVmState *L, const std::string &command, std::string *reply = nullptr) {
    if (const int rc = send_text(t, L, t->control, command)) return rc;
    return ftp_read_reply(t, L, reply);
}

// Follows the order the protocol asks for: greeting, login, passive mode, data connection,
// transfer type, size, and last the command that starts the body. Connections opened on the way
// belong to the qmTransfer, so an early return leaves them for its destructor.
int ftp_dialogue(qmTransfer *t, qmVmState *L) {
    if (const int rc = ftp_read_reply(t, L, nullptr)) return rc;
    // A greeting in the 100s, such as 120, only says that the server will be ready later; the real
    // one follows.
    if (t->status / 100 == 1)
        if (const int rc = ftp_read_reply(t, L, nullptr)) return rc;
    if (t->status / 100 != 2) return ftp_fail();
    const std::string user = t->parts.auth ? t->parts.user : "anonymous";
    if (const int rc = ftp_command(t, L, "user " + user + "\r\n")) return rc;
    // 331 asks for a password. A server that answers 230 to the user name has already logged the
    // client in, and no password is sent.
    if (t->status == 331) {
        const std::string pass = t->parts.auth ? t->parts.password : kAnonymousPassword;
        if (const int rc = ftp_command(t, L, "pass " + pass + "\r\n")) return rc;
        if (t->status == 530) return ERR_FTPAUTH;
    }
    if (t->status / 100 != 2) return ftp_fail();
    std::string reply;
    if (const int rc = ftp_command(t, L, "pasv\r\n", &reply)) return rc;
    if (t->status / 100 != 2) return ftp_fail();
    unsigned char n[6];
    if (ftp_parse_pasv(reply, n)) return ftp_fail(2);
    // the data connection goes to the control connection's peer: a reply naming another host is not
    // followed (the server could aim the client at any machine)
    std::string host;
    if (qmSocket *s = connection_socket(t->control)) {
        sockaddr_storage a;
        socklen_t length = sizeof a;
        char text[NI_MAXHOST];
        if (getpeername(s->descriptor, reinterpret_cast<sockaddr *>(&a), &length) == 0 &&
            getnameinfo(reinterpret_cast<sockaddr *>(&a), length, text, sizeof text, nullptr, 0,
                        NI_NUMERICHOST) == 0)
            host = text;
    }
    // Only when the peer's address cannot be had, for instance because the connection has no
    // socket, is the address in the reply used.
    if (host.empty()) {
        char text[32];
        snprintf(text, sizeof text, "%d.%d.%d.%d", n[0], n[1], n[2], n[3]);
        host = text;
    }
    // The last two numbers of the reply are the high and low byte of the port: 19 and 137 give 19
    // * 256 + 137 = 5001.
    if (const int rc = open_connection(host.c_str(), n[4] * 256 + n[5], L, t->protocol, t->adapter.c_str(),
                                       nullptr, 0, &t->data))
        return rc;
    t->data->no_pump = 1;
    char type[16];
    snprintf(type, sizeof type, "type %c\r\n", t->type_letter);
    if (const int rc = ftp_command(t, L, type)) return rc;
    if (t->status != 200) return ftp_fail();
    if (!t->upload) {
        if (const int rc = ftp_command(t, L, "size " + t->parts.path + "\r\n", &reply)) return rc;
        // "213 5000" gives 5000 from its fifth character on. Another status is no error, since not
        // every server knows the command; the length then stays as it was.
        if (t->status == 213 && reply.size() > 4) {
            const int64_t v = parse_length(std::string_view(reply).substr(4));
            // length becomes 0 when the number is unreadable, but ftp_size keeps the negative
            // value.
            t->length = v < 0 ? 0 : v;
            t->ftp_size = v;
        }
    }
    if (const int rc =
            ftp_command(t, L, std::string(t->upload ? "stor " : "retr ") + t->parts.path + "\r\n", &reply))
        return rc;
    if (t->status == 550) {
        set_error_string(t->parts.path.c_str());
        return t->upload ? ERR_UPLOADFORBIDDEN : ERR_FILENOTFOUND;
    }
    if (t->status < 100 || t->status > 299) return ftp_fail();
    // Used only if the size command gave no length: the 150 reply may state one in its text.
    if (t->status == 150 && !t->upload && t->length == 0) t->length = ftp_parse_150(reply);
    // From here the body runs over the data connection, while control stays open beside it.
    t->current = t->data;
    if (!t->upload) t->chunked = 1;
    return 0;
}

// ---- preparation

int read_options(qmTransfer *t, qmVmState *L) {
    // With no second argument the transfer keeps its defaults; if there is one, it must be a
    // table.
    if (vm_get_top(L) < 2) return 0;
    if (vm_type(L, 2) != QM_TTABLE) {
        set_error_number(2);
        return ERR_TABEXPECTED;
    }
    int mode = 105, flag = 0;
    opt_get_int(L, 2, "transfermode", &mode, nullptr);
    // The two accepted numbers are the character codes of a and i, the letters sent later in the
    // FTP type command.
    if (mode != 97 && mode != 105) return ERR_WRONGUSAGE;
    t->type_letter = char(mode);
    char text[1024];
    if (opt_get_string(L, 2, "file", text, sizeof text, nullptr)) {
        t->file = text;
        // the download's file is opened at its first body step: bound now to the folder the applet named,
        // it is made there whatever the folder's path or the current folder lead to by then
        if (!t->upload) t->file_path.hold(L, t->file.c_str());
    }
    if (opt_get_int(L, 2, "encoded", &flag, nullptr)) t->encoded = flag != 0;
    opt_get_int(L, 2, "protocol", &t->protocol, nullptr);
    if (opt_get_int(L, 2, "ssl", &flag, nullptr)) t->ssl = flag != 0;
    if (opt_get_int(L, 2, "async", &flag, nullptr)) t->async = flag != 0;
    if (opt_get_int(L, 2, "verbose", &flag, nullptr)) t->verbose = flag != 0;
    if (opt_get_string(L, 2, "adapter", text, sizeof text, nullptr)) t->adapter = text;
    if (opt_get_string(L, 2, "proxy", text, sizeof text, nullptr)) t->proxy = text;
    if (opt_get_int(L, 2, "silentfail", &flag, nullptr)) t->silent = flag != 0;
    char *copy = nullptr;
    int length = 0, found = 0;
    // The value is taken with its length as a separate copy, which has to be freed once the string
    // has its own.
    if (opt_get_string_copy(L, 2, "customheaders", 0, nullptr, &copy, &length, &found) && copy) {
        t->custom_headers.assign(copy, size_t(length));
        qmos_free(copy);
    }
    if (!t->upload) {
        if (opt_get_int(L, 2, "fail404", &flag, nullptr)) t->fail404 = flag != 0;
        if (opt_get_int(L, 2, "redirect", &flag, nullptr)) t->redirect = flag != 0;
        found = 0;
        if (opt_get_string_copy(L, 2, "post", 0, nullptr, &copy, &length, &found) && copy) {
            t->data_text.assign(copy, size_t(length));
            qmos_free(copy);
        }
        // found tells an option that was given from one that was left out: an empty post is an
        // error, a missing one leaves the request a GET.
        if (found) {
            if (t->data_text.empty()) return ERR_WRONGUSAGE;
            t->post = 1;
            t->post_size = int64_t(t->data_text.size());
        }
        char small[256];
        if (opt_get_string(L, 2, "posttype", small, sizeof small, nullptr)) t->post_type = small;
        if (opt_get_string(L, 2, "useragent", small, sizeof small, nullptr)) {
            t->user_agent = small;
            t->user_agent_given = 1;
        }
    } else {
        found = 0;
        if (opt_get_string_copy(L, 2, "data", 0, nullptr, &copy, &length, &found) && copy) {
            t->data_text.assign(copy, size_t(length));
            qmos_free(copy);
        }
        if (found) {
            // The body of an upload comes from either the text or a file, so naming both is
            // refused, and so is empty text.
            if (t->data_text.empty() || !t->file.empty()) return ERR_WRONGUSAGE;
            t->has_data = 1;
            t->upload_size = int64_t(t->data_text.size());
        }
        if (!t->file.empty()) {
            // An upload's file is opened at once, so a missing file fails before any connection is
            // made and the size is known in advance.
            t->stream = open_stream(t->file.c_str(), STREAM_READ | STREAM_ADAPTERS, nullptr);
            if (!t->stream) {
                set_error_string(t->file.c_str());
                return ERR_READFILE;
            }
            t->upload_size = get_stream_size(t->stream);
        }
    }
    // A named adapter that is not one of the built-in loader names loosens later checks: an HTTP
    // upload may then come without form data. It also rules out a proxy.
    if (!t->adapter.empty() && !is_builtin_loader_name(t->adapter.c_str())) t->adapter_capable = 1;
    return 0;
}

// Reads the "formdata" option into the item list; the multipart length becomes the upload size.
int read_form_data(qmTransfer *t, qmVmState *L) {
    if (vm_get_top(L) < 2) return ERR_WRONGUSAGE;
    push_raw_field(L, 2, "formdata");
    const int list = vm_get_top(L);
    // Without a form table only a transfer with a capable adapter may go on, and its parts list
    // stays empty.
    if (vm_type(L, list) != QM_TTABLE) {
        vm_set_top(L, -2);
        return t->adapter_capable ? 0 : ERR_WRONGUSAGE;
    }
    int64_t total = 0;
    int index = 0;
    // Items are read from index 0 up to the first Nil, so entries after a gap are not seen.
    for (;; index++) {
        vm_direct_get_index(L, list, index);
        const int item = vm_get_top(L);
        if (vm_type(L, item) == QM_TNIL) {
            vm_set_top(L, -2);
            break;
        }
        if (vm_type(L, item) != QM_TTABLE) {
            set_error_string("formdata");
            return ERR_TABEXPECTED2;
        }
        qmFormPart part;
        // the part's file is closed on every way out unless the list takes it over
        struct PartStream {
            qmStream *&s;
            ~PartStream() {
                if (s) close_stream(s);
            }
        } holder{part.stream};
        // Fetches one text field of the item and takes its value off the stack again. A missing
        // field is not an error; present is cleared, and the caller decides. Numbers are accepted
        // and turned into text.
        auto field = [&](const char *key, std::string *out, int *present) -> int {
            push_raw_field(L, item, key);
            const int type = vm_type(L, -1);
            *present = type != QM_TNIL;
            if (*present) {
                if (type != QM_TSTRING && type != QM_TNUMBER) {
                    vm_set_top(L, -2);
                    return ERR_STRINGEXPECTED;
                }
                size_t n = 0;
                const char *s = arg_check_string(L, vm_get_top(L), &n);
                // Copied by length before the value leaves the stack, so embedded null bytes
                // survive.
                out->assign(s, n);
            }
            vm_set_top(L, -2);
            return 0;
        };
        int has_name = 0, has_file = 0, has_data = 0, has_mime = 0, has_alias = 0;
        std::string file, alias;
        if (const int rc = field("name", &part.name, &has_name)) return rc;
        if (!has_name) {
            set_error_string("Name");
            return ERR_MISSINGFIELD;
        }
        if (part.name.empty()) return ERR_WRONGUSAGE;
        if (part.name.size() > 255) part.name.resize(255);
        if (const int rc = field("file", &file, &has_file)) return rc;
        if (const int rc = field("data", &part.data, &has_data)) return rc;
        if (const int rc = field("mimetype", &part.mime_type, &has_mime)) return rc;
        if (const int rc = field("filealias", &alias, &has_alias)) return rc;
        if (has_file) {
            if (has_data) return ERR_WRONGUSAGE;
            part.stream = open_stream(file.c_str(), STREAM_READ | STREAM_ADAPTERS, nullptr);
            if (!part.stream) {
                set_error_string(file.c_str());
                return ERR_READFILE;
            }
            part.file_name = file_part(file.c_str());
            part.size = get_stream_size(part.stream);
            // Every part needs a known, positive size, because the total is announced before any
            // of the body is sent.
            if (part.size == 0) return ERR_WRONGUSAGE;
            if (part.size < 0) return ERR_FILESIZE;
            if (!has_mime) {
                part.mime_type = "application/octet-stream";
                has_mime = 1;
            }
        } else if (has_data) {
            if (part.data.empty()) return ERR_WRONGUSAGE;
            part.size = int64_t(part.data.size());
        } else {
            set_error_string("Data");
            return ERR_MISSINGFIELD;
        }
        if (has_mime && part.mime_type.empty()) return ERR_WRONGUSAGE;
        // An alias only makes sense with a MIME type. For a file it replaces the name taken from
        // the path.
        if (has_alias) {
            if (!has_mime) {
                set_error_string("MIMEType");
                return ERR_MISSINGFIELD;
            }
            part.file_name = alias;
        }
        part.has_mime = has_mime;
        // A data part with a MIME type has no path to take a name from, so it must bring an alias.
        if (has_mime && part.file_name.empty()) {
            set_error_string("FileAlias");
            return ERR_MISSINGFIELD;
        }
        // For a boundary of 36 characters, a part named "a" with 10 bytes adds 36 + 47 + 1 + 10 =
        // 94. A type of 10 characters and a file name of 5 add 29 + 10 + 5 = 44 more. The total
        // goes out as Content-Length and must match the bytes sent.
        total += int64_t(t->boundary.size()) + 47 + int64_t(part.name.size()) + part.size;
        if (has_mime) total += 29 + int64_t(part.file_name.size() + part.mime_type.size());
        vm_set_top(L, -2);
        // The copy in the list shares the stream pointer, so the local one must be cleared next or
        // the holder would close the file under it.
        t->parts_list.push_back(part);
        part.stream = nullptr; // the transfer closes it now
    }
    vm_set_top(L, -2);
    if (t->parts_list.empty()) return ERR_WRONGUSAGE;
    t->upload_size = total + int64_t(t->boundary.size()) + 4;
    // In a multipart body each delimiter is two dashes and then the boundary. The stored string
    // includes those two, and the header must name it without them.
    t->content_type = "multipart/form-data; boundary=" + t->boundary.substr(2);
    return 0;
}

// Takes the current URL (the applet's or a redirect's) apart: its mode, the credentials and header lines
// that go with it, an HTTP upload's form, and where the control connection goes.
int take_url_apart(qmTransfer *t, qmVmState *L) {
    std::string url = t->url;
    if (const int rc = url_split(&url, t->adapter_capable, &t->parts)) return rc;
    t->url = url;
    // A type letter in the URL wins over the transfermode option.
    if (t->parts.type_letter) t->type_letter = t->parts.type_letter;
    t->mode = t->parts.mode;
    // credentials belong to the scheme, host and port of the URL that carried them
    const std::string origin = url_origin(t->parts);
    if (t->parts.auth) {
        t->use_auth = 1;
        t->auth_user = t->parts.user;
        t->auth_password = t->parts.password;
        t->auth_origin = origin;
    } else {
        // A redirect without credentials of its own gets the earlier ones again only if it leads
        // to the origin they came with; parts.auth is set to match, since later steps look at
        // that.
        t->use_auth = !t->auth_origin.empty() && t->auth_origin == origin;
        t->parts.auth = t->use_auth;
    }
    // and the applet's own credential lines and POST body to the origin it named: a redirect elsewhere
    // goes without them (the POST as a GET), one on the same scheme, host and port sends them again
    if (t->first_origin.empty()) t->first_origin = origin;
    if (origin == t->first_origin) {
        t->request_headers = t->custom_headers;
    } else {
        t->request_headers = headers_without_credentials(t->custom_headers, !t->proxy.empty());
        // The body is gone for good: if a later redirect leads back to the first origin, the
        // applet's header lines return but the request stays a GET.
        t->post = 0;
        t->post_size = 0;
        t->data_text.clear();
    }
    // The form is read at most once, even if the list stays empty because an adapter does without
    // it.
    if (t->upload && t->mode == 'h' && t->parts_list.empty() && !t->form_read) {
        t->form_read = 1;
        if (const int rc = read_form_data(t, L)) return rc;
        t->http_upload = !t->parts_list.empty();
        // The nodes only point into the strings and streams of parts_list, so that list must not
        // change while form_items is in use.
        t->form_nodes.clear();
        for (qmFormPart &p : t->parts_list)
            t->form_nodes.push_back({nullptr, p.has_mime ? p.mime_type.data() : nullptr, p.name.data(),
                                     p.has_mime ? p.file_name.data() : nullptr,
                                     p.stream ? nullptr : p.data.data(), p.stream, p.size});
        // The links are set after the last node is in place, because a growing vector moves its
        // elements and would leave earlier links dangling.
        for (size_t i = 0; i + 1 < t->form_nodes.size(); i++)
            t->form_nodes[i].next = &t->form_nodes[i + 1];
        t->form_items = t->form_nodes.empty() ? nullptr : t->form_nodes.data();
    }
    t->connect_host = t->parts.host;
    t->connect_port = t->parts.port;
    // Only the place to connect to is replaced. The URL and its parts still name the real server,
    // and the request is built from them.
    if (!t->proxy.empty()) {
        if (t->mode != 'h' || t->adapter_capable) return ERR_WRONGUSAGE;
        if (proxy_split(t->proxy, &t->connect_host, &t->connect_port)) return ERR_WRONGUSAGE;
    }
    if (t->mode == 'u') {
        t->connect_host = t->url;
        t->connect_port = 0;
    } else if (t->parts.tls) {
        t->connect_host = t->parts.scheme + t->connect_host + "/";
    }
    return 0;
}

// An asynchronous transfer does not wait for the name of its host: the lookup runs while the script goes
// on, and each step looks whether it has answered. TRANSFER_LOOKING_UP until then; 0 with the answer in
// *answer (the caller frees its list), or with *have false when no lookup could be started (the
// connection then looks the name up itself).
int lookup_without_waiting(qmTransfer *t, qmNetAnswer *answer, bool *have) {
    *have = false;
    // The first call starts the lookup; the later ones find it in the transfer and only ask for
    // the answer.
    if (!t->lookup) {
        addrinfo hints{};
        hints.ai_family = protocol_to_family(t->protocol);
        hints.ai_socktype = SOCK_STREAM;
        const std::string service = std::to_string(t->connect_port);
        t->lookup = qmos_start_getaddrinfo(t->connect_host.c_str(), service.c_str(), &hints);
        if (!t->lookup) return 0;
    }
    if (!qmos_lookup_answer(t->lookup, &answer->rc, &answer->list)) return TRANSFER_LOOKING_UP;
    qmos_lookup_free(t->lookup);
    // The handle is cleared so that a redirect to another host starts a lookup of its own.
    t->lookup = nullptr;
    *have = true;
    return 0;
}

// Can be left with TRANSFER_LOOKING_UP and entered again later. url_ready then keeps the URL from
// being taken apart a second time, and the pending lookup is picked up where it was.
int connect_rounds(qmTransfer *t, qmVmState *L) {
    for (;;) {
        if (!t->url_ready) {
            if (const int rc = take_url_apart(t, L)) return rc;
            t->url_ready = 1;
        }
        // TLS and other schemes go to an adapter plug-in, which finds its host itself
        qmNetAnswer answer{0, nullptr};
        bool have = false;
        if (t->async && !t->parts.tls && t->mode != 'u')
            if (const int rc = lookup_without_waiting(t, &answer, &have)) return rc;
        // The request borrows pointers from the transfer's strings, so these must not change
        // before open_connection returns. Absent options go as null rather than as empty text.
        qmNetRequest request{t->url.c_str(),
                             t->parts.auth ? t->auth_user.c_str() : nullptr,
                             t->parts.auth ? t->auth_password.c_str() : nullptr,
                             t->proxy.empty() ? nullptr : t->proxy.c_str(),
                             t->user_agent_given ? t->user_agent.c_str() : nullptr,
                             t->request_headers.empty() ? nullptr : t->request_headers.c_str(),
                             t->post ? t->data_text.c_str() : nullptr,
                             t->post ? t->post_type.c_str() : nullptr,
                             int(t->post_size),
                             t->upload_size,
                             t->form_items};
        unsigned flags = (t->ssl ? NETFLAG_SSL : 0) | (t->redirect ? NETFLAG_REDIRECT : 0) |
                         (t->upload ? NETFLAG_UPLOAD : 0) | (t->type_letter == 'a' ? NETFLAG_ASCII : 0) |
                         (t->verbose ? NETFLAG_VERBOSE : 0) | (t->fail404 ? NETFLAG_FAIL404 : 0) |
                         (t->encoded ? NETFLAG_ENCODED : 0) |
                         (t->parts.tls || t->mode == 'u' ? NETFLAG_ADAPTER_ONLY : 0);
        const int opened =
            open_connection(t->connect_host.c_str(), t->connect_port, L, t->protocol, t->adapter.c_str(),
                            &request, flags, &t->control, have ? &answer : nullptr);
        // The address list is freed before the result is looked at, so a failed connection does
        // not leak it.
        if (answer.list) freeaddrinfo(answer.list);
        if (opened) return opened;
        // no TLS of our own: a TLS scheme needs an adapter that took the connection
        if ((t->parts.tls || t->mode == 'u') && !t->control->adapter) return ERR_UNKPROTOCOL;
        t->control->no_pump = 1;
        t->current = t->control;
        // The adapter has dealt with the request itself, so no HTTP or FTP exchange follows. A
        // form it was handed is no longer sent as an upload by the client.
        if (t->control->adapter_handled) {
            t->mode = 'u';
            if (t->upload && !t->parts_list.empty()) {
                t->upload = 0;
                t->adapter_form = 1;
            }
            return 0;
        }
        if (t->mode == 'f') return ftp_dialogue(t, L);
        if (t->mode == 'u') return 0;
        if (const int rc = send_text(t, L, t->control, http_request_text(t))) return rc;
        // An upload has sent only its request head so far. The response cannot be read yet,
        // because the server answers after the body.
        if (t->upload) return 0;
        if (t->post) {
            if (const int rc =
                    send_checked(t, L, t->control, t->data_text.data(), int64_t(t->data_text.size())))
                return rc;
            if (const int rc = send_text(t, L, t->control, "\r\n")) return rc;
        }
        if (const int rc = http_read_response(t, L)) return rc;
        if (t->redirect_to.empty()) return 0;
        // Makes the next round take the new URL apart. The old connection is freed and its
        // pointers cleared first, so that the destructor cannot free it again if that round fails.
        t->url_ready = 0;
        t->redirects++;
        connection_free(t->control);
        t->control = t->current = nullptr;
        // A relative redirect is resolved against the old URL and its parts, so this must run
        // before take_url_apart replaces them.
        t->url = url_join(t->url, t->parts, t->redirect_to);
    }
}

} // namespace

int transfer_connect(qmTransfer *t, qmVmState *L) {
    const int rc = connect_rounds(t, L);
    // Tells whether the connection is still to be finished by another call; a final result, good
    // or bad, clears it.
    t->connecting = rc == TRANSFER_LOOKING_UP;
    return rc;
}

// The header buffer may be null after a failed allocation, which the creator has to check before
// use. The boundary takes its variable part from the clock, as two numbers of at least 8 hex
// digits: 255 microseconds give 000000ff.
qmTransfer::qmTransfer(qmVmState *state, int up)
    : L(state), upload(up), http_upload(0), header_line(new (std::nothrow) char[kHeaderLineSize]) {
    protocol = net_state.protocol;
    qmos_timeval now;
    qmos_time_now(&now);
    char text[128];
    snprintf(text, sizeof text, "-----------Quillmere%.8x%.8x", now.seconds, now.microseconds);
    boundary = text;
}

// Releases all the transfer owns, at whatever stage it ended.
qmTransfer::~qmTransfer() {
    for (qmFormPart &p : parts_list)
        if (p.stream) close_stream(p.stream);
    // a download that did not finish leaves no cut file (and the one it would replace whole)
    if (stream) discard_stream(stream);
    // Both pointers may name the same connection, which must be freed only once.
    if (data != control) connection_free(data);
    connection_free(control);
    qmos_lookup_free(lookup);
    if (callback_ref != -1) ref_release(L, VM_REGISTRY_INDEX, callback_ref);
    if (userdata_ref != -1) ref_release(L, VM_REGISTRY_INDEX, userdata_ref);
    vm_string_build_free(L, &result);
}

// Checks the arguments, connects and hands over the running transfer. Until the release at the end
// the unique_ptr owns the object, so each error return frees its files, connections and
// references.
int transfer_url(qmVmState *L, int upload) {
    size_t url_length = 0;
    const char *url = arg_check_string(L, 1, &url_length);
    if (const int rc = net_init_sockets()) return rc;
    std::unique_ptr<qmTransfer> t(new (std::nothrow) qmTransfer(L, upload));
    if (!t || !t->header_line) return ERR_MEM;
    int rc = read_options(t.get(), L);
    if (rc == 0 && vm_get_top(L) >= 3 && vm_type(L, 3) > QM_TNIL) {
        if (vm_type(L, 3) != QM_TFUNCTION) {
            set_error_number(3);
            rc = ERR_FUNCEXPECTED;
        } else {
            // ref_create works on the value at the top of the stack, so a copy is pushed and the
            // argument keeps its place. The reference keeps the function alive after this call has
            // returned.
            vm_push_copy(L, 3);
            t->callback_ref = ref_create(L, VM_REGISTRY_INDEX);
            if (vm_get_top(L) >= 4) {
                vm_push_copy(L, 4);
                t->userdata_ref = ref_create(L, VM_REGISTRY_INDEX);
            }
        }
    }
    if (rc == 0) rc = url_encode(std::string_view(url, url_length), t->encoded, &t->url);
    if (rc == 0) rc = transfer_connect(t.get(), L);
    // an asynchronous transfer whose name is being looked up connects in its steps
    if (rc == 0 || rc == TRANSFER_LOOKING_UP) return transfer_run(L, t.release());
    // With silentfail, codes above 999 become two results for the script, the error text and -1,
    // instead of an error. A user abort is still passed on, since it has to end the script.
    if (t->silent && rc > 999 && rc != ERR_USERABORT) {
        char text[ERROR_TEXT_SIZE];
        get_error_text(rc, text, sizeof text);
        vm_push_string(L, text);
        vm_push_number(L, -1);
        return 2;
    }
    return rc;
}
