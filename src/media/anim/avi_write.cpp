// The AVI writer: a silent 16-bit stereo PCM stream and a Motion JPEG video stream, with the OpenDML
// super and standard indexes that carry the file past 1 GB in further "AVIX" RIFFs, and the legacy
// "idx1" of the first RIFF, collected in a private temporary file until that RIFF is closed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <unistd.h>

#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "media/anim/anim_codecs.h"
#include "media/image/image_codec.h"
#include "media/image/write_io.h"
#include "runtime/streams.h"

namespace {

constexpr int SUPER_ENTRIES = 1022, STD_ENTRIES = 2044;
constexpr uint32_t INDX_DATA = 16376, IX_CHUNK = 16384;
constexpr int64_t FIRST_LIMIT = 1000000000, LATER_LIMIT = 2000000000;
int64_t first_limit = FIRST_LIMIT, later_limit = LATER_LIMIT;

const char SOFTWARE[] = "Quillmere by Varnholt Studios";
const char COMMENT[] = "Video written by the anim saver";

struct SuperEntry {
    uint64_t position;
    uint32_t size, duration;
};
struct StdEntry {
    uint32_t offset, size;
};

} // namespace

struct qmAviWriter {
    AnimOut movie;
    std::FILE *index = nullptr; // the legacy index, unlinked as soon as it is made
    int total = 0, frames_riff = 0;
    int width = 0, height = 0, fps = 0, quality = 0, usec = 0, rate = 0, spf = 0;
    int64_t video_total = 0;
    uint32_t video_riff = 0;
    int largest = 0;
    int64_t audio_total = 0;
    uint32_t audio_riff = 0;
    std::vector<uint8_t> audio;
    qmJpegMemory *last = nullptr;
    char title[1024] = {};
    int64_t riff_start = 0, movi_start = 0, limit = 0;
    bool legacy = true;
    SuperEntry super[2][SUPER_ENTRIES] = {};
    int super_count = 0;
    StdEntry entries[2][STD_ENTRIES] = {};
    int entry_count = 0, pairs_riff = 0;
    int64_t pair_base = 0; // the RIFF start of the last pair
    int pair_first = 0;    // the frame number at which the last pair began
};

namespace {

uint32_t audio_chunk_bytes(const qmAviWriter *w) {
    return uint32_t(4 * w->spf);
}

void write_super_index(AnimOut &o, const qmAviWriter *w, int stream) {
    o.id("indx"), o.le32(INDX_DATA);
    o.le16(4), o.byte(0), o.byte(0), o.le32(uint32_t(w->super_count));
    o.id(stream == 0 ? "00wb" : "01dc");
    o.le32(0), o.le32(0), o.le32(0);
    for (const SuperEntry &e : w->super[stream])
        o.le64(e.position), o.le32(e.size), o.le32(e.duration);
}

uint32_t info_name_bytes(const qmAviWriter *w) {
    const uint32_t n = uint32_t(std::strlen(w->title)) + 1;
    return n + (n & 1);
}

// Everything from byte 12 up to the movi list: written at open and again with the final counts.
void write_headers(qmAviWriter *w) {
    AnimOut &o = w->movie;
    o.id("LIST"), o.le32(4 + 64 + 16484 + 16508 + 24), o.id("hdrl");
    o.id("avih"), o.le32(56);
    o.le32(uint32_t(w->usec));
    o.le32(w->total ? uint32_t((w->video_total / w->total) * 1000000 / w->usec) : 0);
    o.le32(0), o.le32(0x10), o.le32(uint32_t(w->total)), o.le32(0), o.le32(2), o.le32(0);
    o.le32(uint32_t(w->width)), o.le32(uint32_t(w->height));
    o.le32(0), o.le32(0), o.le32(0), o.le32(0);
    // stream 0: audio
    o.id("LIST"), o.le32(16476), o.id("strl");
    o.id("strh"), o.le32(56), o.id("auds"), o.le32(0), o.le32(0), o.le16(0), o.le16(0), o.le32(0);
    o.le32(4), o.le32(uint32_t(4 * w->rate)), o.le32(0), o.le32(uint32_t(w->audio_total));
    o.le32(audio_chunk_bytes(w)), o.le32(0xFFFFFFFF), o.le32(4);
    o.le16(0), o.le16(0), o.le16(0), o.le16(0);
    o.id("strf"), o.le32(16), o.le16(1), o.le16(2), o.le32(uint32_t(w->rate)), o.le32(uint32_t(4 * w->rate));
    o.le16(4), o.le16(16);
    write_super_index(o, w, 0);
    // stream 1: video
    o.id("LIST"), o.le32(16500), o.id("strl");
    o.id("strh"), o.le32(56), o.id("vids"), o.id("MJPG"), o.le32(0), o.le16(0), o.le16(0), o.le32(0);
    o.le32(uint32_t(w->usec)), o.le32(1000000), o.le32(0), o.le32(uint32_t(w->total));
    o.le32(uint32_t(w->largest)), o.le32(0), o.le32(0);
    o.le16(0), o.le16(0), o.le16(uint32_t(w->width)), o.le16(uint32_t(w->height));
    o.id("strf"), o.le32(40), o.le32(40), o.le32(uint32_t(w->width)), o.le32(uint32_t(w->height));
    o.le16(1), o.le16(24), o.id("MJPG"), o.le32(uint32_t(uint64_t(w->width) * w->height * 3));
    o.le32(0), o.le32(0), o.le32(0), o.le32(0);
    write_super_index(o, w, 1);
    o.id("LIST"), o.le32(16), o.id("odml"), o.id("dmlh"), o.le32(4), o.le32(uint32_t(w->total));
    // INFO
    const uint32_t name = info_name_bytes(w);
    o.id("LIST"), o.le32(4 + 8 + name + 8 + sizeof SOFTWARE + 8 + sizeof COMMENT), o.id("INFO");
    const uint8_t zero[2] = {};
    o.id("INAM"), o.le32(uint32_t(std::strlen(w->title)) + 1),
        o.put(w->title, int64_t(std::strlen(w->title)));
    o.put(zero, name - std::strlen(w->title));
    o.id("ISFT"), o.le32(sizeof SOFTWARE), o.put(SOFTWARE, sizeof SOFTWARE);
    o.id("ICMT"), o.le32(sizeof COMMENT), o.put(COMMENT, sizeof COMMENT);
}

// An "ix00" or "ix01" chunk at the stream position.
void write_std_index(AnimOut &o, const qmAviWriter *w, int stream, int used, int64_t base) {
    o.id(stream == 0 ? "ix00" : "ix01"), o.le32(INDX_DATA);
    o.le16(2), o.byte(0), o.byte(1), o.le32(uint32_t(used));
    o.id(stream == 0 ? "00wb" : "01dc");
    o.le64(uint64_t(base)), o.le32(0);
    for (int i = 0; i < STD_ENTRIES; i++)
        o.le32(i < used ? w->entries[stream][i].offset : 0),
            o.le32(i < used ? w->entries[stream][i].size : 0);
}

// The last pair of standard index chunks, rewritten in place with their entries, and their durations.
void finish_pair(qmAviWriter *w) {
    AnimOut &o = w->movie;
    const int64_t end = o.tell();
    const int pair = w->super_count - 1;
    for (int s = 0; s < 2; s++) {
        o.seek(int64_t(w->super[s][pair].position));
        write_std_index(o, w, s, w->entry_count, w->pair_base);
        const uint32_t frames = uint32_t(w->total - w->pair_first);
        w->super[s][pair].duration = s == 0 ? frames * uint32_t(w->spf) : frames;
    }
    o.seek(end);
    w->entry_count = 0;
}

int start_pair(qmAviWriter *w) {
    if (w->super_count >= SUPER_ENTRIES) return ERR_INTERNAL;
    AnimOut &o = w->movie;
    for (int s = 0; s < 2; s++) {
        const int64_t at = o.tell();
        w->super[s][w->super_count] = {uint64_t(at), IX_CHUNK, uint32_t(w->total)};
        write_std_index(o, w, s, 0, w->riff_start);
    }
    w->super_count++;
    w->pairs_riff++;
    w->pair_base = w->riff_start;
    w->pair_first = w->total;
    return o.error;
}

// The legacy index behind the first RIFF's movi list.
void append_legacy(qmAviWriter *w) {
    AnimOut &o = w->movie;
    std::FILE *f = w->index;
    const uint32_t size = uint32_t(w->total) * 32;
    const uint8_t le[4] = {uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16), uint8_t(size >> 24)};
    if (std::fflush(f) || std::fseek(f, 4, SEEK_SET) || std::fwrite(le, 1, 4, f) != 4 || std::fflush(f) ||
        std::fseek(f, 0, SEEK_SET)) {
        o.error = o.error ? o.error : ERR_WRITE;
        return;
    }
    uint8_t block[16384];
    size_t n;
    while ((n = std::fread(block, 1, sizeof block, f)) > 0)
        if (!o.put(block, int64_t(n))) return;
    if (std::ferror(f) && !o.error) o.error = ERR_WRITE;
}

// The RIFF and movi sizes of the current RIFF; the counters of the RIFF start again.
void close_riff(qmAviWriter *w) {
    AnimOut &o = w->movie;
    const int64_t end = o.tell();
    const uint64_t movi = 4ull * w->audio_riff + 32768ull * uint64_t(w->pairs_riff) + w->video_riff +
                          16ull * w->frames_riff + 4;
    o.seek(w->riff_start + 4), o.le32(uint32_t(end - w->riff_start - 8));
    o.seek(w->movi_start + 4), o.le32(uint32_t(movi));
    o.seek(end);
    w->audio_riff = w->video_riff = 0;
    w->frames_riff = w->pairs_riff = 0;
}

void free_writer(qmAviWriter *w) {
    if (w->index) std::fclose(w->index);
    jpeg_memory_free(w->last);
    delete w;
}

} // namespace

void avi_writer_set_riff_limit(int64_t first, int64_t later) {
    first_limit = first > 0 ? first : FIRST_LIMIT;
    later_limit = later > 0 ? later : LATER_LIMIT;
}

int avi_open(const char *file, int fps, int width, int height, int quality, const char *title,
             qmAviWriter **out) {
    *out = nullptr;
    // the audio rate is the largest multiple of the frame rate F that is not above 44,100: above
    // 44,100 frames a second (a frame of 22 microseconds or less) there is none, and a stream of
    // rate 0 is no stream a player reads
    if (fps < 1 || fps > 44100 || 1000000 / (1000000 / fps) > 44100) return ERR_WRONGUSAGE;
    if (!anim_frame_size_ok(width, height)) return ERR_WRONGUSAGE;
    auto *w = new (std::nothrow) qmAviWriter;
    if (!w) return ERR_MEM;
    w->fps = fps, w->width = width, w->height = height, w->quality = quality;
    w->usec = 1000000 / fps;
    const int f = 1000000 / w->usec;
    w->rate = 44100 % f == 0 ? 44100 : 44100 / f * f;
    w->spf = w->rate / f;
    std::snprintf(w->title, sizeof w->title, "%s", title ? title : "");
    try {
        w->audio.assign(audio_chunk_bytes(w), 0);
    } catch (const std::bad_alloc &) {
        delete w;
        return ERR_MEM;
    }
    if (int err = w->movie.open(file, STREAM_WRITE | STREAM_REPLACE)) {
        free_writer(w);
        return err;
    }
    const char *dir = std::getenv("TMPDIR");
    std::string name = std::string(dir && *dir ? dir : "/tmp") + "/qm-aviidx-XXXXXX";
    const int fd = mkstemp(name.data());
    if (fd >= 0) {
        unlink(name.c_str()); // private and gone whatever happens to this process
        if (!(w->index = fdopen(fd, "w+b"))) close(fd);
    }
    if (!w->index) {
        w->movie.discard();
        free_writer(w);
        set_error_string(name.c_str());
        return ERR_WRITEFILE;
    }
    AnimOut &o = w->movie;
    o.id("RIFF"), o.le32(0), o.id("AVI ");
    write_headers(w);
    w->movi_start = o.tell();
    o.id("LIST"), o.le32(0), o.id("movi");
    w->limit = first_limit;
    // a device that takes nothing fails here, not at the first frame
    if (!o.flush() || std::fwrite("idx1\0\0\0\0", 1, 8, w->index) != 8) {
        const int err = o.error ? o.error : ERR_WRITE;
        o.discard();
        free_writer(w);
        return err;
    }
    *out = w;
    return 0;
}

void avi_discard(qmAviWriter *w) {
    if (!w) return;
    w->movie.discard();
    free_writer(w);
}

int avi_write_frame(qmAviWriter *w, const uint32_t *argb, int pixels_per_row) {
    AnimOut &o = w->movie;
    if (o.error) return o.error;
    // the picture first: a frame that does not compress leaves nothing in the file
    // the last frame's block takes this one's data, so frames after the first allocate nothing
    qmJpegEncodeJob job = {};
    job.reuse = w->last;
    w->last = nullptr;
    job.pixels = argb;
    job.bytes_per_row = pixels_per_row * 4;
    job.width = w->width, job.height = w->height, job.quality = w->quality;
    jpeg_encode_memory(&job);
    if (job.result) return job.result;
    w->last = job.memory;
    uint8_t *jpeg = w->last->data;
    const uint32_t jsize = uint32_t(w->last->size);
    if (jsize >= 10) std::memcpy(jpeg + 6, "AVI1", 4);

    bool new_riff = false;
    if (o.tell() - w->riff_start > w->limit) {
        if (w->legacy) append_legacy(w), w->legacy = false;
        close_riff(w);
        w->riff_start = o.tell();
        o.id("RIFF"), o.le32(0), o.id("AVIX");
        w->movi_start = o.tell();
        o.id("LIST"), o.le32(0), o.id("movi");
        w->limit = later_limit;
        new_riff = true;
    }
    const bool finished = w->total > 0 && (w->entry_count == STD_ENTRIES || new_riff);
    if (finished) finish_pair(w);
    if (finished || w->frames_riff == 0)
        if (int err = start_pair(w)) return err;
    const int64_t audio_at = o.tell();
    o.id("00wb"), o.le32(audio_chunk_bytes(w)), o.put(w->audio.data(), int64_t(w->audio.size()));
    const int64_t video_at = o.tell();
    o.id("01dc"), o.le32(jsize), o.put(jpeg, jsize);
    if (jsize & 1) o.byte(0);
    if (o.error) return o.error;
    w->entries[0][w->entry_count] = {uint32_t(audio_at + 8 - w->riff_start), audio_chunk_bytes(w)};
    w->entries[1][w->entry_count] = {uint32_t(video_at + 8 - w->riff_start), jsize};
    w->entry_count++;
    if (int(jsize) > w->largest) w->largest = int(jsize);
    if (w->legacy) {
        uint8_t e[32];
        auto put32 = [&](uint8_t *p, uint32_t v) {
            p[0] = uint8_t(v), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v >> 16), p[3] = uint8_t(v >> 24);
        };
        std::memcpy(e, "00wb", 4), put32(e + 4, 0x10), put32(e + 8, uint32_t(audio_at));
        put32(e + 12, audio_chunk_bytes(w));
        std::memcpy(e + 16, "01dc", 4), put32(e + 20, 0x10), put32(e + 24, uint32_t(video_at)),
            put32(e + 28, jsize);
        if (std::fwrite(e, 1, 32, w->index) != 32) return o.error = ERR_WRITE;
    }
    w->total++, w->frames_riff++;
    w->video_total += jsize + (jsize & 1), w->video_riff += jsize + (jsize & 1);
    w->audio_total += w->spf, w->audio_riff += uint32_t(w->spf);
    return 0;
}

int avi_close(qmAviWriter *w) {
    if (!w) return 0;
    AnimOut &o = w->movie;
    if (w->total > 0) finish_pair(w);
    if (w->legacy) append_legacy(w);
    close_riff(w);
    o.seek(12);
    write_headers(w);
    const int err = o.close();
    free_writer(w);
    return err;
}
