// The body of a transfer, moved one piece per step: multipart parts of an HTTP upload, FTP uploads,
// bodies by length, until close or in chunks, and whole transfers that an adapter plug-in took over.
// The synchronous runner calls the steps until done and waits only after a step that moved nothing.
#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <quillmere/qmplugin.h>

#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "engine/vm.h"
#include "libs/dos/async_ops.h"
#include "libs/network/http_transfer.h"
#include "libs/network/net_adapter.h"
#include "os/qmos.h"
#include "os/qmos_timer.h"
#include "runtime/errors.h"
#include "runtime/streams.h"

namespace {

// Drives a prepared transfer from its first body step to the values pushed for the script.
// transfer_run wraps the qmTransfer in an async operation whose callback goes through
// transfer_step to body_step, which completes the connection, sends a form if there is one, then
// moves data according to mode and body kind until done leads to finish. Progress lives in the
// qmTransfer between calls: offset and sent for uploads, step.received for downloads, moved for
// whether this step got anywhere. Return values from 1000 up are errors, and transfer_step keeps
// the first one.
constexpr int kPiece = 8192;
constexpr int64_t kFirstBlockMax = 1 << 20; // a server's length is believed only as data comes
constexpr int kAdapterPiece = 262144;

// Starts a new progress phase on the current connection with its counters at zero. A form upload
// goes through here twice: with action 0 for the parts, then from begin_body with action 1 for the
// response.
void attach_status(qmTransfer *t, int action, int64_t total) {
    qmConnection *c = t->current;
    c->status_ref = t->callback_ref;
    c->userdata_ref = t->userdata_ref;
    c->action = action;
    c->count = 0;
    c->total = total;
    c->reported = 0;
}

// Sends the next piece of a body from a stream or memory. *complete when the body is out.
int send_body(qmTransfer *t, qmVmState *L, qmStream *stream, const char *data, int64_t size, bool main_upload,
              bool *complete) {
    *complete = false;
    qmConnection *c = t->current;
    // A stream is read forward piece by piece and its own position marks the progress; a body in
    // memory resumes at t->offset instead.
    if (stream) {
        char buffer[kPiece];
        const int64_t n = read_stream(stream, buffer, kPiece);
        // the body ends at the end of the stream only: a failed read, or nothing short of the end, would
        // send part of the file as all of it (a short piece before the end is sent, and reading goes on)
        const bool at_end = n >= 0 && n < kPiece && stream_at_end(stream);
        if (n < 0 || (n == 0 && !at_end)) return ERR_READ;
        if (n > 0) {
            int64_t sent = 0;
            int error = 0;
            // The buffer is local to this call and the stream has already advanced, so a piece
            // that is not sent whole cannot be resumed. No stepping state is passed, and a short
            // send ends in ERR_SENDDATA below.
            const int rc = c->adapter ? 0 : net_send_all(c, L, nullptr, buffer, n, &sent, &error);
            if (c->adapter) {
                int s = 0;
                const int r = adapter_send(c->adapter, c->handle, buffer, int(n), &s);
                sent = s;
                if (r == -1)
                    *complete = true;
                else if (r)
                    return r;
            } else {
                if (script_end_flag) return ERR_USERABORT;
                if (error) return error;
                if (rc) {
                    // Codes from 1000 up are the engine's own errors and pass through; a smaller
                    // one is a socket error, whose text is stored for ERR_SOCKET.
                    if (rc >= 1000) return rc;
                    set_error_string(qmos_sock_error_text(rc));
                    return ERR_SOCKET;
                }
            }
            if (sent < n) return ERR_SENDDATA;
            t->sent += sent;
            t->moved = 1;
        }
        if (at_end) *complete = true;
    } else {
        const int64_t rest = size - t->offset;
        if (rest > 0) {
            int64_t sent = 0;
            int error = 0;
            int rc = 0;
            if (c->adapter) {
                int s = 0;
                // The adapter gets at most kPiece bytes per step, which also keeps the count
                // within int. Its -1 means that it takes no more data and is treated as
                // completion, not as an error.
                rc = adapter_send(c->adapter, c->handle, data + t->offset, int(rest < kPiece ? rest : kPiece),
                                  &s);
                sent = s;
                if (rc == -1) {
                    *complete = true;
                    rc = 0;
                }
            } else {
                rc = net_send_all(c, L, &t->step, data + t->offset, rest, &sent, &error);
                if (script_end_flag) return ERR_USERABORT;
                if (error) return error;
                if (rc && rc != -1) {
                    if (rc >= 1000) return rc;
                    set_error_string(qmos_sock_error_text(rc));
                    return ERR_SOCKET;
                }
            }
            if (rc) return rc;
            t->offset += sent;
            t->sent += sent;
            if (sent) t->moved = 1;
        }
        // Also true at once for an empty body, where nothing is sent.
        if (t->offset >= size) *complete = true;
    }
    // Compares what went out with the announced size: if 100 bytes were announced and the file
    // ended after 90, the upload fails though each send worked. A stream of unknown size
    // (upload_size below 0) only has to reach its end. Form parts and adapter bodies pass
    // main_upload false and skip this.
    if (*complete && main_upload) {
        if (stream && t->upload_size < 0) {
            if (!stream_at_end(stream)) return ERR_SENDDATA;
        } else if (t->sent != t->upload_size) {
            return ERR_SENDDATA;
        }
    }
    return 0;
}

// Sends form framing in one call. It leaves t->sent and t->offset alone, so they count body data
// without part headers and boundaries.
int send_text(qmTransfer *t, qmVmState *L, const std::string &text) {
    int64_t sent = 0;
    int error = 0;
    const int rc = net_send_all(t->current, L, nullptr, text.data(), int64_t(text.size()), &sent, &error);
    if (script_end_flag) return ERR_USERABORT;
    if (error) return error;
    if (rc) {
        if (rc >= 1000) return rc;
        set_error_string(qmos_sock_error_text(rc));
        return ERR_SOCKET;
    }
    return sent < int64_t(text.size()) ? ERR_SENDDATA : 0;
}

// item, header_sent and offset hold the position between steps. With two parts, finishing the
// first sets item to 1 and returns; finishing the second sets it to 2 and goes on in the same step
// to the closing boundary and the response. An empty list goes straight to the closing boundary.
int multipart_step(qmVmState *L, qmTransfer *t) {
    if (!t->upload_started) {
        t->upload_started = 1;
        t->item = 0;
        attach_status(t, 0, t->upload_size);
    }
    if (t->item < t->parts_list.size()) {
        qmFormPart &p = t->parts_list[t->item];
        if (!t->header_sent) {
            std::string h = t->boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
            if (p.has_mime)
                h += "; filename=\"" + p.file_name + "\"\r\nContent-Type: " + p.mime_type + "\r\n";
            else
                h += "\r\n";
            // The header lines already end with CR LF; this second one makes the empty line that
            // separates a part's headers from its data.
            h += "\r\n";
            if (const int rc = send_text(t, L, h)) return rc;
            t->header_sent = 1;
            // send_body resumes data in memory at this offset, so a value left from the previous
            // part would skip the start of this one.
            t->offset = 0;
            t->moved = 1;
        }
        bool complete = false;
        if (const int rc = send_body(t, L, p.stream, p.data.data(), p.size, false, &complete)) return rc;
        if (!complete) return 0;
        t->item++;
        t->header_sent = 0;
        if (const int rc = send_text(t, L, "\r\n")) return rc;
        if (t->item < t->parts_list.size()) return 0;
    }
    // From here on body_step no longer routes to this function.
    t->all_sent = 1;
    if (const int rc = send_text(t, L, t->boundary + "--\r\n")) return rc;
    t->current->status_ref = -1;
    if (const int rc = http_read_response(t, L)) return rc;
    // A redirect that arrives after the form was sent is not followed; the transfer ends with
    // ERR_INTERNAL.
    if (!t->redirect_to.empty()) return ERR_INTERNAL;
    // Turns the transfer into a download: the next step runs begin_body for the response body, and
    // transfer_wait polls for reading.
    t->upload = 0;
    return 0;
}

// The first step of a body: status callback, destination, first block.
int begin_body(qmTransfer *t) {
    // Set before anything can fail, so the destination is opened at most once.
    t->initialised = 1;
    const bool ftp_upload = t->upload && t->mode == 'f';
    attach_status(t, t->http_upload ? 1 : 0,
                  ftp_upload                                         ? t->upload_size
                  : t->mode == 'h' && (t->chunked || t->until_close) ? 0
                                                                     : t->length);
    if (t->upload) return 0;
    if (!t->file.empty()) {
        // the file the download replaces stays whole until the body is
        t->stream =
            open_stream(t->file_path.name().c_str(), STREAM_WRITE | STREAM_REPLACE | STREAM_ADAPTERS, nullptr);
        if (!t->stream) {
            set_error_string(t->file.c_str());
            return ERR_WRITEFILE;
        }
        return 0;
    }
    // A length of 5000000 reserves 1048576 bytes and a length of 500 reserves 500. Chunked bodies
    // reserve nothing because their size is not known yet.
    int64_t first = t->mode == 'u' ? kPiece : t->chunked ? 0 : t->length;
    if (first > kFirstBlockMax) first = kFirstBlockMax;
    if (first > 0 && net_block_grow(t->L, &t->result, first)) return ERR_MEM;
    return 0;
}

// Relies on begin_body having opened t->stream for a download to a file; without it the bytes go
// to t->result. The sink only points at these, and t goes on owning them.
qmNetSink body_sink(qmTransfer *t) {
    qmNetSink sink;
    if (t->stream) {
        sink.stream = t->stream;
    } else {
        sink.growable = &t->result;
    }
    return sink;
}

// One receive in stepping mode into the body's sink.
int receive_piece(qmVmState *L, qmTransfer *t, int mode, int64_t count) {
    qmNetSink sink = body_sink(t);
    // step.received is the running total of the body, so comparing it before and after shows
    // whether this call brought data. The count handed to net_receive with RECEIVEBYTES is
    // likewise a total to reach, not the size of one piece.
    const int64_t before = t->step.received;
    int64_t received = 0;
    const int rc = net_receive(t->current, L, &t->step, mode, count, 1, sink, &received);
    if (t->step.received != before) t->moved = 1;
    return rc;
}

int adapter_step(qmVmState *L, qmTransfer *t) {
    qmConnection *c = t->current;
    if (t->upload) {
        bool complete = false;
        if (const int rc = send_body(t, L, t->stream, t->data_text.data(), int64_t(t->data_text.size()),
                                     false, &complete))
            return rc;
        if (complete) t->done = 1;
    } else {
        // in memory a piece is at most what the body's bound leaves; at the bound one byte is asked for,
        // which only a body that goes on past it brings
        const int64_t room = net_memory_body_limit - t->step.received;
        // With 100 bytes left below the limit the piece is 100. With none left it is one byte into
        // past, and receiving that byte means ERR_MEM.
        const int piece = t->stream || room >= kAdapterPiece ? kAdapterPiece : room > 0 ? int(room) : 1;
        // The block has to grow before its data pointer is taken in the next statement, so that
        // the pointer belongs to the grown block.
        if (!t->stream && room > 0 && net_block_grow(L, &t->result, t->step.received + piece)) return ERR_MEM;
        char past;
        char *into = t->stream  ? static_cast<char *>(malloc(kAdapterPiece))
                     : room > 0 ? vm_string_build_data(&t->result) + t->step.received
                                : &past;
        if (!into) return ERR_MEM;
        int n = 0;
        const int rc = adapter_receive(c->adapter, c->handle, into, piece, &n);
        if (n > 0 && !t->stream && room <= 0) return ERR_MEM;
        if (n > 0) {
            if (t->stream && write_stream(t->stream, into, n) != n) {
                free(into);
                return ERR_WRITE;
            }
            // Received bytes are counted before rc is looked at, so data that comes together with
            // the end mark -1 still belongs to the body.
            t->step.received += n;
            t->moved = 1;
        }
        if (t->stream) free(into);
        if (rc == -1)
            t->done = 1;
        else if (rc)
            return rc;
    }
    // adapter_info gets the addresses of these variables in a list closed by a zero tag. They
    // start at 0, so a value the adapter does not fill in is reported as 0.
    int64_t v5 = 0, v7 = 0, v8 = 0;
    const qmTagItem tags[] = {{5, reinterpret_cast<intptr_t>(&v5)},
                              {7, reinterpret_cast<intptr_t>(&v7)},
                              {8, reinterpret_cast<intptr_t>(&v8)},
                              {0, 0}};
    adapter_info(c->adapter, c->handle, tags);
    if (t->upload) {
        c->count = t->sent;
        c->total = v7;
    } else if (t->adapter_form && t->step.received == 0) {
        // a form upload the plug-in sends itself: its progress until the response starts
        c->count = v8;
        c->total = v7;
    } else {
        // The first response byte ends the sending phase of a form, and progress switches to
        // action 1 with the received bytes.
        if (t->adapter_form) c->action = 1;
        c->count = t->step.received;
        c->total = v5;
    }
    return net_report_status(L, c);
}

// The end: FTP's closing replies, then the results.
int finish(qmVmState *L, qmTransfer *t) {
    t->current->status_ref = -1;
    if (t->mode == 'f') {
        // The data connection is closed before the final reply is awaited: in FTP's stream mode
        // that close is what tells the server an uploaded file has ended.
        connection_free(t->data);
        t->data = nullptr;
        t->current = t->control;
        // A 1xx status such as 150 is preliminary (150 / 100 is 1), so the final reply is still to
        // be read. A 226 then passes, while a 550 gives ERR_FTPERROR.
        if (t->status / 100 == 1) {
            if (const int rc = ftp_read_reply(t, L, nullptr)) return rc;
            if (t->status / 100 != 2) {
                set_error_number(0);
                return ERR_FTPERROR;
            }
        }
        // The results of this send are ignored because the outcome of the transfer is already
        // decided.
        int64_t sent = 0;
        int error = 0;
        net_send_all(t->control, L, nullptr, "quit\r\n", 6, &sent, &error);
    }
    // A plain upload pushes no values. An HTTP form gets past this line because multipart_step
    // cleared t->upload, and it returns its response like a download.
    if (t->upload && (t->mode == 'u' || !t->http_upload)) return 0;
    if (t->stream && !t->upload) {
        // the end of a small body waits in the buffer until the close
        const int closed = close_written_stream(t->stream);
        // Cleared before the error return, so the closed stream cannot be reached through t again.
        t->stream = nullptr;
        if (closed) return closed;
        vm_push_string(L, "");
    } else {
        // The block may have been reserved larger than the data, so the string length comes from
        // the received count.
        vm_string_build_push(L, &t->result, size_t(t->step.received));
    }
    vm_push_number(L, double(t->step.received));
    return 2;
}

// Waits up to 1 ms for the body's connection to become ready.
void transfer_wait(qmTransfer *t) {
    qmSocket *s = t->current ? connection_socket(t->current) : nullptr;
    if (!s || s->descriptor < 0) {
        // Without a descriptor there is nothing to poll, so a short sleep keeps the loop from
        // spinning.
        qmos_delay(1);
        return;
    }
    pollfd p{s->descriptor, short(t->upload ? POLLOUT : POLLIN), 0};
    // The result does not matter: after a timeout or an interruption the next step simply tries
    // again.
    poll(&p, 1, 1);
}

int body_step(qmVmState *L, qmTransfer *t, int *done) {
    t->moved = 0;
    if (t->connecting) {
        const int rc = transfer_connect(t, L);
        // While the name lookup is running the step reports success with nothing moved, which lets
        // the runner wait and call again. Once connected, the same step goes on to the body.
        if (rc) return rc == TRANSFER_LOOKING_UP ? 0 : rc;
    }
    if (t->mode == 'h' && t->upload && !t->all_sent) return multipart_step(L, t);
    if (!t->initialised)
        if (const int rc = begin_body(t)) return rc;
    if (t->mode == 'u') {
        if (const int rc = adapter_step(L, t)) return rc;
    } else if (t->upload) {
        bool complete = false;
        if (const int rc = send_body(t, L, t->stream, t->data_text.data(), int64_t(t->data_text.size()), true,
                                     &complete))
            return rc;
        if (complete) t->done = 1;
    } else if (t->chunked && t->mode == 'f') {
        // An FTP body taken this way has no length to count to, so the closing of the data
        // connection is its normal end.
        const int rc = receive_piece(L, t, RECEIVEALL, 0);
        if (rc == ERR_RECVCLOSED || (rc == 0 && t->step.done))
            t->done = 1;
        else if (rc)
            return rc;
        // a binary body is the file byte for byte: one that ends short of its SIZE was cut
        if (t->done && t->ftp_size >= 0 && t->type_letter == 'i' && t->step.received < t->ftp_size)
            return ERR_RECVCLOSED;
    } else if (t->chunked) {
        // A negative chunk_end means that a size line comes next. With 0 bytes received, "1a" sets
        // chunk_end to 26; after those bytes and the line end behind them it returns to -1, and a
        // following "5" sets it to 31. A size of 0 ends the body.
        if (t->chunk_end < 0) {
            char line[1024];
            int64_t n = 0;
            if (const int rc = transfer_read_line(t->current, L, line, sizeof line, &n, ERR_HTTPERROR, 3000))
                return rc;
            const int64_t size = parse_chunk_size(std::string_view(line, size_t(n)));
            // The second test keeps received + size within 63 bits when chunk_end is computed
            // below.
            if (size < 0 || size > INT64_MAX - t->step.received) {
                set_error_number(3000);
                return ERR_HTTPERROR;
            }
            if (size == 0) {
                t->done = 1;
            } else {
                t->chunk_end = t->step.received + size;
                t->step.done = 0;
            }
        }
        if (!t->done) {
            const int rc = receive_piece(L, t, RECEIVEBYTES, t->chunk_end);
            if (rc) return rc;
            if (t->step.done) {
                char line[1024];
                int64_t n = 0;
                if (const int rc2 =
                        transfer_read_line(t->current, L, line, sizeof line, &n, ERR_HTTPERROR, 3000))
                    return rc2;
                t->chunk_end = -1;
                // step.done was set for this chunk alone; left standing, it would make the next
                // one look complete.
                t->step.done = 0;
            }
        }
    } else if (t->until_close) {
        const int rc = receive_piece(L, t, RECEIVEALL, 0);
        // a body without a length ends when the server closes, even when it was empty
        if (rc == ERR_RECVCLOSED || (rc == 0 && t->step.done))
            t->done = 1;
        else if (rc)
            return rc;
    } else if (t->length_given && t->length == 0) {
        // Finishes without a receive call, since no byte will arrive to complete it.
        t->done = 1;
    } else {
        const int rc = receive_piece(L, t, RECEIVEBYTES, t->length);
        if (rc) return rc;
        if (t->step.done) t->done = 1;
    }
    if (!t->done) return 0;
    *done = 1;
    return finish(L, t);
}

} // namespace

// After a failure, later calls return the same code and restore its error text and number, which
// other code may have overwritten meanwhile, and they do not touch the connection again.
int transfer_step(qmVmState *L, qmTransfer *t, int *done) {
    *done = 0;
    if (t->failed) {
        set_error_string(t->failed_text.c_str());
        set_error_number(t->failed_number);
        return t->failed;
    }
    const int rc = body_step(L, t, done);
    if (rc >= 1000) {
        t->failed = rc;
        t->failed_text = get_error_string();
        t->failed_number = get_error_number();
    }
    return rc;
}

namespace {

int async_transfer_step(qmVmState *L, qmAsyncOp *op, int *done) {
    auto *t = static_cast<qmTransfer *>(op->payload);
    const int rc = transfer_step(L, t, done);
    // In silent mode an error becomes two ordinary results, its text and -1, in the places where
    // finish puts the body and its size. A user abort is still returned as an error.
    if (rc > 999 && rc != ERR_USERABORT && t->silent) {
        char text[ERROR_TEXT_SIZE];
        get_error_text(rc, text, sizeof text);
        vm_push_string(L, text);
        vm_push_number(L, -1);
        *done = 1;
        return 2;
    }
    // a synchronous run waits only when the step moved nothing, so arriving data ends the wait at once
    if (rc == 0 && !*done && !t->moved && !t->async) transfer_wait(t);
    return rc;
}

// The operation owns the transfer, and this is where it is destroyed; the null payload makes a
// repeated call harmless.
void async_transfer_free(qmVmState *, qmAsyncOp *op) {
    delete static_cast<qmTransfer *>(op->payload);
    op->payload = nullptr;
}

} // namespace

// Takes ownership of t in each case: it is deleted here if no operation can be created, otherwise
// by async_transfer_free. Callers must not use t afterwards.
int transfer_run(qmVmState *L, qmTransfer *t) {
    qmAsyncOp *op = new_async_op(async_transfer_step, async_transfer_free, t);
    if (!op) {
        delete t;
        return ERR_MEM;
    }
    op->delay = 0;
    return run_async_op(L, op, t->async);
}
