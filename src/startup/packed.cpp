// The packed container: the 8-byte header and one zlib stream, written and read through streams in
// constant memory. The stream has no length field; inflate finds its end, and whatever follows (an icon
// block, the rest of a linked program) is left for the caller, who learns where it starts.
#include "startup/packed.h"

#include <cstring>
#include <zlib.h>

#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "os/qmos.h"
#include "os/qmos_timer.h"
#include "runtime/services.h"
#include "runtime/streams.h"

namespace {

// The two work buffers and the streams of one call; whatever the call opened is closed on every path.
struct PackJob {
    unsigned char *in = nullptr;
    unsigned char *out = nullptr;
    qmStream *source = nullptr;
    qmStream *target = nullptr;
    bool own_source = false;
    bool own_target = false;

    int allocate() {
        in = static_cast<unsigned char *>(qmos_alloc(PACKED_BUFFER_SIZE, 0));
        out = static_cast<unsigned char *>(qmos_alloc(PACKED_BUFFER_SIZE, 0));
        return in && out ? 0 : ERR_MEM;
    }
    // A target file that cannot be closed may not hold what was written: that is a failed write.
    int finish(int rc) {
        if (own_source) close_stream(source);
        // a named target replaces the file of that name only when it is whole (finish_written_stream)
        if (own_target) rc = finish_written_stream(target, rc);
        qmos_free(in);
        qmos_free(out);
        return rc;
    }
};

// Set while a script's CompressFile or DecompressFile runs: the platform then handles its events
// between two blocks, so that the window's close ends a long one as a signal does.
qmVmState *g_pump_for = nullptr;

// Between two blocks: 0 to go on, or the code to stop with (1003 at a quit).
int between_blocks() {
    int code = 0;
    if (g_pump_for && qmos_pump_events(g_pump_for, 2, &code)) return code ? code : ERR_USERABORT;
    return qmos_quitting() ? ERR_USERABORT : 0;
}

// Marks a script's call for the length of one pack or unpack.
struct ScriptCall {
    qmVmState *const outer = g_pump_for;
    ScriptCall() { g_pump_for = program_main_state; }
    ~ScriptCall() { g_pump_for = outer; }
};

int init_error(int z) {
    switch (z) {
    case Z_OK: return 0;
    case Z_VERSION_ERROR: return ERR_ZLIBVERSION;
    case Z_BUF_ERROR: return ERR_UNKNOWN;
    case Z_MEM_ERROR: return ERR_MEM;
    case Z_DATA_ERROR: return ERR_ZLIBDATA;
    case Z_STREAM_ERROR: return ERR_ZLIBSTREAM;
    case Z_ERRNO: return ERR_ZLIBIO;
    default: return ERR_UNKNOWN;
    }
}

bool write_all(qmStream *s, const void *data, int64_t n) {
    return n == 0 || write_stream(s, data, n) == n;
}

// Runs deflate over the source until the call made with Z_FINISH; *written counts what reached the
// target.
int deflate_stream(PackJob &job, z_stream &zs, int64_t *written) {
    int flush;
    do {
        if (const int rc = between_blocks()) return rc;
        int64_t n = read_stream(job.source, job.in, PACKED_BUFFER_SIZE);
        if (n < 0) n = 0;
        const bool at_end = stream_at_end(job.source) != 0;
        // a short read before the end would drop data (and a read of nothing would never finish)
        if (n < PACKED_BUFFER_SIZE && !at_end) return ERR_READ;
        flush = at_end ? Z_FINISH : Z_NO_FLUSH;
        zs.next_in = job.in;
        zs.avail_in = unsigned(n);
        do {
            zs.next_out = job.out;
            zs.avail_out = PACKED_BUFFER_SIZE;
            if (deflate(&zs, flush) == Z_STREAM_ERROR) return ERR_ZLIBSTREAM;
            const int64_t have = PACKED_BUFFER_SIZE - zs.avail_out;
            if (!write_all(job.target, job.out, have)) return ERR_WRITE;
            *written += have;
        } while (zs.avail_out == 0);
    } while (flush != Z_FINISH);
    return 0;
}

} // namespace

int pack_file(const char *magic, const char *source, const char *target, qmStream *target_stream,
              int64_t *packed_size) {
    PackJob job;
    if (job.allocate()) return job.finish(ERR_MEM);
    job.source = open_stream(source, STREAM_READ | STREAM_ADAPTERS, nullptr);
    if (!job.source) {
        set_error_string(source);
        return job.finish(ERR_READFILE);
    }
    job.own_source = true;
    job.target = target_stream;
    if (!job.target) {
        job.target = open_stream(target, STREAM_WRITE | STREAM_ADAPTERS, nullptr);
        if (!job.target) {
            set_error_string(target);
            return job.finish(ERR_WRITEFILE);
        }
        job.own_target = true;
    }
    unsigned char header[PACKED_HEADER_SIZE] = {};
    std::memcpy(header, magic, 4);
    if (!write_all(job.target, header, PACKED_HEADER_SIZE)) return job.finish(ERR_WRITE);
    int64_t written = PACKED_HEADER_SIZE;

    z_stream zs{};
    int rc = init_error(deflateInit(&zs, Z_DEFAULT_COMPRESSION));
    if (rc) return job.finish(rc);
    rc = deflate_stream(job, zs, &written);
    deflateEnd(&zs);
    if (rc == 0 && packed_size) *packed_size = written;
    return job.finish(rc);
}

namespace {

struct Output {
    unsigned char *buffer; // or null
    int64_t capacity;
    int64_t limit;    // what the data can be at most
    int limit_error;  // what passing it is
    int64_t size = 0; // bytes delivered
};

// Hands inflated bytes on; true when a target buffer has become full.
int deliver(PackJob &job, Output &o, const unsigned char *data, int64_t n, bool *full) {
    if (n > o.limit - o.size) return o.limit_error;
    if (o.buffer) {
        const int64_t room = o.capacity - o.size;
        const int64_t take = n < room ? n : room;
        if (take > 0) std::memcpy(o.buffer + o.size, data, size_t(take));
        o.size += take;
        *full = o.size >= o.capacity;
        return 0;
    }
    if (job.target && !write_all(job.target, data, n)) return ERR_WRITE;
    o.size += n;
    return 0;
}

int inflate_stream(PackJob &job, z_stream &zs, Output &o) {
    for (;;) {
        if (const int rc = between_blocks()) return rc;
        int64_t n = read_stream(job.source, job.in, PACKED_BUFFER_SIZE);
        if (n < 0) n = 0;
        const bool at_end = stream_at_end(job.source) != 0;
        if (n < PACKED_BUFFER_SIZE && !at_end) return ERR_READ;
        if (n == 0) return ERR_ZLIBDATA; // the input ended before the zlib stream did
        zs.next_in = job.in;
        zs.avail_in = unsigned(n);
        do {
            zs.next_out = job.out;
            zs.avail_out = PACKED_BUFFER_SIZE;
            const int z = inflate(&zs, Z_NO_FLUSH);
            switch (z) {
            case Z_MEM_ERROR: return ERR_MEM;
            case Z_DATA_ERROR:
            case Z_NEED_DICT: return ERR_ZLIBDATA;
            case Z_STREAM_ERROR: return ERR_ZLIBSTREAM;
            default: break;
            }
            bool full = false;
            if (int rc = deliver(job, o, job.out, PACKED_BUFFER_SIZE - zs.avail_out, &full)) return rc;
            if (full || z == Z_STREAM_END) return 0;
        } while (zs.avail_out == 0);
    }
}

} // namespace

int unpack_file_limited(const char *magic, const char *source, const char *target, qmStream *source_stream,
                        int64_t source_offset, int64_t *unpacked_size, int64_t *consumed, void *target_buffer,
                        int64_t target_size, int64_t limit, int limit_error) {
    PackJob job;
    if (job.allocate()) return job.finish(ERR_MEM);
    job.source = source_stream;
    if (!job.source) {
        job.source = open_stream(source, STREAM_READ | STREAM_ADAPTERS, nullptr);
        if (!job.source) {
            set_error_string(source);
            return job.finish(ERR_READFILE);
        }
        job.own_source = true;
        if (seek_stream(job.source, source_offset, STREAM_SEEK_BEGINNING) < 0) return job.finish(ERR_READ);
    }
    unsigned char header[PACKED_HEADER_SIZE];
    if (read_stream(job.source, header, 4) != 4) return job.finish(ERR_READ);
    if (std::memcmp(header, magic, 4) != 0) return job.finish(ERR_PAKFORMAT);
    // bytes 4 to 7 are never examined; a source that ends inside them fails in inflate below, one
    // whose read fails fails here
    if (read_stream(job.source, header + 4, 4) < 0) return job.finish(ERR_READ);

    if (!target_buffer && target) {
        job.target = open_stream(target, STREAM_WRITE | STREAM_REPLACE | STREAM_ADAPTERS, nullptr);
        if (!job.target) {
            set_error_string(target);
            return job.finish(ERR_WRITEFILE);
        }
        job.own_target = true;
    }
    z_stream zs{};
    int rc = init_error(inflateInit(&zs));
    if (rc) return job.finish(rc);
    Output o{static_cast<unsigned char *>(target_buffer), target_buffer ? target_size : 0, limit,
             limit_error};
    rc = inflate_stream(job, zs, o);
    if (consumed) *consumed = int64_t(zs.total_in) + PACKED_HEADER_SIZE;
    inflateEnd(&zs);
    if (unpacked_size) *unpacked_size = o.size;
    return job.finish(rc);
}

int unpack_file(const char *magic, const char *source, const char *target, qmStream *source_stream,
                int64_t source_offset, int64_t *unpacked_size, int64_t *consumed, void *target_buffer,
                int64_t target_size) {
    return unpack_file_limited(magic, source, target, source_stream, source_offset, unpacked_size, consumed,
                               target_buffer, target_size, INT64_MAX, 0);
}

int script_pack_file(const char *magic, const char *source, const char *target, qmStream *target_stream,
                     int64_t *packed_size) {
    const ScriptCall call;
    return pack_file(magic, source, target, target_stream, packed_size);
}

int script_unpack_file(const char *magic, const char *source, const char *target, qmStream *source_stream,
                       int64_t source_offset, int64_t *unpacked_size, int64_t *consumed, void *target_buffer,
                       int64_t target_size) {
    const ScriptCall call;
    return unpack_file(magic, source, target, source_stream, source_offset, unpacked_size, consumed,
                       target_buffer, target_size);
}
