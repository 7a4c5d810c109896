// The record of one DownloadFile/UploadFile transfer, shared by the preparation (http_client.cpp) and
// the steps that move its body (http_steps.cpp).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/state.h"
#include "libs/network/http_parse.h"
#include "libs/network/net_io.h"
#include "libs/network/net_objects.h"
#include "runtime/kept_names.h"

struct qmStream;

// One part of a multipart upload.
struct qmFormPart {
    std::string name, mime_type, file_name, data;
    qmStream *stream = nullptr;
    int64_t size = 0;
    int has_mime = 0;
};

struct qmTransfer {
    qmTransfer(qmVmState *state, int up);
    ~qmTransfer();
    qmTransfer(const qmTransfer &) = delete;
    qmTransfer &operator=(const qmTransfer &) = delete;

    qmVmState *L;
    int upload;      // 1 while a body goes up
    int http_upload; // an HTTP upload: its results are the response
    char mode = 0;   // 'h', 'f' or 'u'
    std::string url, file, adapter, proxy, custom_headers, data_text;
    HeldFileName file_path;      // a download's file: its folder held from the command's call
    std::string first_origin;    // of the URL the applet named
    std::string request_headers; // the custom headers as this request sends them
    std::string post_type = "application/x-www-form-urlencoded";
    std::string user_agent = "Quillmere 9.1";
    std::string content_type, boundary, location, redirect_to;
    std::string auth_user, auth_password, auth_origin;
    qmUrlParts parts;
    std::unique_ptr<char[]> header_line;

    qmConnection *control = nullptr, *data = nullptr, *current = nullptr;
    // Where the control connection goes for the current URL (the applet's or a redirect's), once that URL
    // is taken apart; the name lookup an asynchronous transfer leaves running meanwhile, whose steps then
    // make the connection and the request or dialogue (connecting set).
    std::string connect_host;
    int connect_port = 0, url_ready = 0, connecting = 0;
    qmos_lookup *lookup = nullptr;
    std::vector<qmFormPart> parts_list;
    std::vector<qmFormItem> form_nodes; // the parts as adapters see them
    qmFormItem *form_items = nullptr;
    size_t item = 0;
    int header_sent = 0, all_sent = 0, upload_started = 0;

    qmStream *stream = nullptr; // the "file" option's stream
    qmStringBuild result;       // a download into memory

    char type_letter = 'i';
    int encoded = 0, protocol, ssl = 0, async = 0, verbose = 0, silent = 0, fail404 = 0, redirect = 1;
    int post = 0, has_data = 0, user_agent_given = 0, adapter_capable = 0, form_read = 0, use_auth = 0;
    int64_t post_size = 0, upload_size = 0, length = 0, sent = 0, offset = 0;
    int64_t ftp_size = -1; // an FTP download's size as the server's SIZE gave it, -1 when not given
    int adapter_form = 0;  // an adapter took a form upload over: its response is the download
    int length_given = 0, chunked = 0, until_close = 0, initialised = 0, done = 0, status = 0, redirects = 0;
    int callback_ref = -1, userdata_ref = -1;
    int64_t chunk_end = -1; // received count at which the current chunk ends; -1: a size line is due
    int moved = 0;          // the last step moved bytes
    // The first error of a step (0 none) with its message's text and number: every later step answers
    // it again, since a transfer that failed has lost bytes or its destination and cannot go on.
    int failed = 0, failed_number = 0;
    std::string failed_text;
    qmNetStep step{};
};

// HTTP error number of a response line longer than its buffer (status line or header line), and of a
// response head longer than the client reads (a megabyte).
constexpr int HTTP_LINE_TOO_LONG = 1004;

// Reads one line of the server's (status callback paused): 0 or an error code. A line longer than the
// buffer is the server's fault: fault_code with fault_number as the error number.
int transfer_read_line(qmConnection *c, qmVmState *L, char *buffer, int size, int64_t *length, int fault_code,
                       int fault_number);
// Response and reply readers of the control connection: 0 or an error code.
int http_read_response(qmTransfer *t, qmVmState *L);
int ftp_read_reply(qmTransfer *t, qmVmState *L, std::string *text);

// What transfer_connect answers while an asynchronous transfer's name is looked up (no error).
constexpr int TRANSFER_LOOKING_UP = -1;
// Opens the control connection for the current URL and runs the HTTP request (following redirects) or
// the FTP dialogue: 0 once that is done, an error code, or, for an asynchronous transfer,
// TRANSFER_LOOKING_UP while the name is being looked up (its next step calls it again).
int transfer_connect(qmTransfer *t, qmVmState *L);
// Runs the prepared transfer (freeing it) and returns the command's result count or an error.
int transfer_run(qmVmState *L, qmTransfer *t);
// One step: 0 to continue, the number of results pushed when done (*done set), or an error code. After
// an error every later step answers that error again.
int transfer_step(qmVmState *L, qmTransfer *t, int *done);
