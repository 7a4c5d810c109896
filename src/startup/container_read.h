// The applet container loader's reader: big-endian fields, texts and counted texts read from a stream
// through one buffer, with the absolute file position kept. A read past the end sets a sticky error
// and yields zeros, so loops over counts check ok() and stop at once on data cut short.
#pragma once
#include <cstdint>
#include <string>

#include "engine/errcodes.h"
#include "startup/container.h"

struct qmStream;

namespace container {

class Reader {
  public:
    // Reads from the stream's current position, which is absolute position start in its file.
    Reader(qmStream *stream, int64_t start, int64_t file_size);

    bool ok() const { return error_ == 0; }
    int error() const { return error_; }
    // The first error stays; later ones are dropped.
    void fail(int code) {
        if (!error_) error_ = code;
    }
    // The code for data cut short: 1198 unless a caller asks for another (1009 for code and names).
    void set_short_code(int code) { short_code_ = code; }

    int64_t tell() const { return pos_; }
    int64_t size() const { return size_; } // -1 when unknown
    // Bytes known to follow; a very large number when the size is unknown.
    int64_t remaining() const;
    bool seek(int64_t absolute);
    // Skips n bytes; fails with the short code when they are not there.
    void skip(int64_t n);
    // 1 at the end of the data; the sticky error is not set by this probe.
    bool at_end();

    bool bytes(void *out, int64_t n);
    // n bytes into a new block (qmos_alloc) with a zero byte added. Memory is taken only for data that
    // is there: against the file size, or step by step when the size is unknown. 0, 1000 or the short
    // code (the sticky error is set too).
    int block(int64_t n, char **out);
    int u8();
    int s16();
    uint32_t u32();
    int s32() { return int32_t(u32()); }
    double f64();
    // A text up to its zero byte (the zero not kept).
    std::string text();
    // Each stored byte b stands for 255 - b; the stored byte 255 ends the text.
    std::string inverted_text();
    // A 16-bit length and that many bytes.
    std::string counted();

  private:
    bool fill();
    int next_byte(); // -1 at the end

    qmStream *stream_;
    int64_t pos_;  // absolute position of the next byte handed out
    int64_t size_; // of the whole file; -1 unknown
    int error_ = 0;
    int short_code_ = ERR_UNEXPECTEDEOF;
    int have_ = 0; // bytes in the buffer
    int at_ = 0;   // next byte in the buffer
    bool eof_ = false;
    unsigned char buf_[8192];
};

// Copies the text into a field of size bytes (at most size - 1 bytes and a NUL); a UTF-8 text is cut at
// a character boundary so that no broken sequence is left at the end.
void copy_cut(char *field, int size, const std::string &text);

// One load in progress: the reader, where its offsets count from, and what the chunks fill.
struct Load {
    qmVmState *L;
    qmAppletInfo *applet;
    Reader &r;
    const qmContainerSource *source;
    int *keep_declared_displays;
    qmDisplayConfig *legacy_display = nullptr; // made by the first legacy display chunk
    bool legacy_mode = false;

    // The applet's version is at least major.minor (as far as the chunks read so far tell).
    bool at_least(int major, int minor) const {
        return applet->major > major || (applet->major == major && applet->minor >= minor);
    }
};

// Chunk 2: the declared-object records, appended to the applet record's list.
int read_declared_objects(Load &ld);
// The backfill record of chunk 17 and of a display declaration.
void read_backfill(Load &ld, qmos_backfillstyle *b);

} // namespace container
