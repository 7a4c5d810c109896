// The sample editing commands (MixSample, InsertSample, CopySample) and CreateSample's file and memory
// sources: arguments are read here, the frame work is in sample_edit.cpp.
#include <cstring>
#include <new>

#include "engine/api.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "libs/dos/files.h"
#include "libs/memblock/memblock.h"
#include "media/sound/sound.h"
#include "media/sound/sound_commands.h"
#include "os/qmos.h"
#include "runtime/command.h"

namespace {

// Script formats MONO8, MONO16, STEREO8, STEREO16 and the format indices they stand for.
const int kScriptToIndex[4] = {FMT_S8, FMT_S16, FMT_S8S, FMT_S16S};

// Returns null when the lookup fails and leaves the error in code, so callers return that code as
// their own. The argument reader may raise instead of returning.
qmSample *sample_arg(qmVmState *L, int index, int *code) {
    const qmidinfo id = arg_check_id(L, index);
    return find_sample(&id, code);
}

// Clears the way for a sample about to take a script-chosen id. Automatic ids return at once
// because no existing sample is being replaced, and an id not in use is no error: the lookup's
// code is dropped.
void free_existing(qmVmState *L, int id, int automatic) {
    if (automatic) return;
    const qmidinfo old{id, nullptr};
    int unused = 0;
    if (qmSample *s = find_sample(&old, &unused)) sample_free(L, s);
}

// A new sample node for a block of signed data; pushes the handle for an automatic id.
int add_signed_sample(qmVmState *L, int id, int automatic, const std::vector<uint8_t> &data, int format,
                      int frequency) {
    // The pcm belongs to this function until sample_add succeeds, so the failure branch below has
    // to free it. The int casts of the size hold because the block was sized by
    // sample_block_bytes, which stops at 2^31 - 1.
    qmPcmSample *pcm = pcm_make(data.data(), int64_t(data.size()), format, frequency);
    if (!pcm) return ERR_MEM;
    qmSample *s = sample_add(id, automatic, pcm, int(data.size()), frequency, format);
    if (!s) {
        free_pcm_sample(pcm);
        return ERR_MEM;
    }
    return automatic ? push_object_id(L, &s->header.id) : 0;
}

// Swaps the bytes of each pair in place, so 12 34 becomes 34 12. The i + 1 bound leaves a lone
// last byte untouched and also copes with an empty block.
void swap16(std::vector<uint8_t> *data) {
    for (size_t i = 0; i + 1 < data->size(); i += 2) std::swap((*data)[i], (*data)[i + 1]);
}

} // namespace

void read_copy_options(qmVmState *L, int index, qmCopyOptions *opt) {
    if (vm_type(L, index) <= QM_TNIL) return;
    arg_check_table(L, index);
    int v = 0;
    if (opt_get_int(L, index, "loop", &v, nullptr)) opt->loop = v;
    if (opt_get_int(L, index, "offset", &v, nullptr)) opt->offset = v;
    if (opt_get_int(L, index, "start", &v, nullptr)) opt->start = v;
    if (opt_get_int(L, index, "end", &v, nullptr)) opt->end = v;
}

// Fills data with exactly frames x bytes_per_frame bytes from an open file or a memory block named
// by the table's "id". Data is only meaningful when 0 is returned: a failed read can leave it
// allocated and partly filled.
int create_sample_source_data(qmVmState *L, int table, bool from_file, int frames, int bytes_per_frame, int bits,
                              std::vector<uint8_t> *data) {
    if (frames <= 0) return ERR_WRONGUSAGE; // these sources need a frame count
    const int64_t bytes = sample_block_bytes(frames, bytes_per_frame);
    if (bytes < 0) return ERR_MEM;
    qmidinfo id{};
    int found = 0;
    // The id has no default, so found tells a missing field apart from an id that happens to be 0.
    opt_get_id(L, table, "id", &id, &found);
    if (!found) return ERR_WRONGUSAGE;
    int swap = 0;
    opt_get_int(L, table, "swap", &swap, nullptr);
    try {
        data->assign(size_t(bytes), 0);
    } catch (const std::bad_alloc &) {
        return ERR_MEM;
    }
    if (from_file) {
        qmFile *f = nullptr;
        if (int rc = find_file(&id, &f)) return rc;
        if (f->open_mode == MODE_WRITE) return ERR_WRITEONLY;
        // A short read is an error, not a shorter sample: the caller's frame count must be covered
        // in full.
        if (dos_read(f->stream, data->data(), bytes) != bytes) return ERR_READ;
    } else {
        int offset = 0;
        opt_get_int(L, table, "offset", &offset, nullptr);
        // Refused before the range test below, which only looks at the upper end and would let a
        // negative offset point before the block.
        if (offset < 0) return ERR_MEMRANGE;
        qmMemBlock *b = nullptr;
        if (int rc = find_memblock(&id, &b)) return rc;
        unsigned char *mem = nullptr;
        int64_t size = 0;
        memblock_view(b, &mem, &size);
        // a block of unknown size (0) is taken at its word, as the script asked
        if (size > 0 && int64_t(offset) + bytes > size) return ERR_MEMRANGE;
        if (!mem) return ERR_MEMRANGE;
        std::memcpy(data->data(), mem + offset, size_t(bytes));
    }
    // Swapping only has a meaning for two-byte values; with 8-bit data the option is ignored, as
    // it would exchange neighbouring frames or channels.
    if (swap && bits == 16) swap16(data);
    return 0;
}

// Takes the new id, frames, frequency and format, then pairs of a source sample and its option
// table. The options are gathered into qmMixSource entries, mix_samples renders them to one signed
// block, and that block becomes the new sample.
int cmd_mix_sample(qmVmState *L) {
    const int n = vm_get_top(L);
    check_args(L, 6, 0, 0, 0);
    int automatic = 0;
    const int id = arg_check_new_id(L, 1, &automatic);
    const int frames = arg_check_integer(L, 2);
    const int frequency = arg_check_integer(L, 3);
    const int script_format = arg_check_integer(L, 4);
    // Four fixed arguments plus whole pairs make an even count, so an odd n means a sample without
    // its table. With n = 8 the loop below reads pairs at 5 and 7.
    if (script_format < 0 || script_format > 3 || n % 2 || frames <= 0) return ERR_WRONGUSAGE;
    if (frequency < 256) return ERR_LOWFREQ;
    free_existing(L, id, automatic);
    std::vector<qmMixSource> sources;
    for (int i = 5; i < n; i += 2) {
        int code = 0;
        qmSample *s = sample_arg(L, i, &code);
        if (!s) return code;
        arg_check_table(L, i + 1);
        qmMixSource m;
        // Only borrowed: the source sample keeps its pcm, which has to live until mix_samples
        // returns.
        m.sample = s->pcm;
        // Without a "pitch" option a source plays at its own frequency, which keeps its speed
        // whatever the output frequency is.
        m.pitch = s->frequency;
        double d = 0;
        int v = 0;
        if (opt_get_number(L, i + 1, "pitch", &d, nullptr)) {
            // Written as a negated comparison so that a value that is no number is refused too;
            // the offset test below does the same.
            if (!(d >= 1)) return ERR_WRONGUSAGE;
            m.pitch = d;
        }
        if (opt_get_number(L, i + 1, "offset", &d, nullptr)) {
            if (!(d >= 0)) return ERR_SMPRANGE;
            m.offset = d;
        }
        if (opt_get_int(L, i + 1, "threshold", &v, nullptr)) m.threshold = v < 0 ? 0 : v;
        // A negative length becomes -1, the mixer's mark for no limit, while 0 is kept and makes
        // the source contribute nothing.
        if (opt_get_int(L, i + 1, "length", &v, nullptr)) m.length = v < 0 ? -1 : v;
        opt_get_int(L, i + 1, "loop", &m.loop, nullptr);
        opt_get_number(L, i + 1, "scale", &m.scale, nullptr);
        sources.push_back(m);
    }
    const int format = kScriptToIndex[script_format];
    std::vector<uint8_t> data;
    if (int rc = mix_samples(sources, frames, frequency, format, &data)) return rc;
    return add_signed_sample(L, id, automatic, data, format, frequency);
}

// Builds the enlarged block beside the old one and swaps it in only after the copy has succeeded,
// so on an error return the destination is unchanged.
int cmd_insert_sample(qmVmState *L) {
    check_args(L, 3, 5, 0, 0);
    int code = 0;
    qmSample *src = sample_arg(L, 1, &code);
    if (!src) return code;
    qmSample *dst = sample_arg(L, 2, &code);
    if (!dst) return code;
    int64_t position = arg_check_integer(L, 3);
    const int count = arg_opt_integer(L, 4, 0);
    qmCopyOptions opt;
    read_copy_options(L, 5, &opt);
    if (src == dst) return ERR_WRONGUSAGE;
    // The data block is replaced and freed below, which must not happen while playback still reads
    // from it.
    if (audio_pcm_playing(dst->pcm)) return ERR_MODIFYPSMP;
    qmPcmSample *d = dst->pcm;
    // A count that is zero, negative or larger than the source means the source's full frame
    // count.
    const int64_t frames = count > 0 && count < src->pcm->frames ? count : src->pcm->frames;
    const int64_t have = d->frames;
    if (position < 0) position = 0;
    if (position > have) position = have; // beyond the end appends
    const int bpf = d->bytes_per_frame;
    const int64_t bytes = sample_block_bytes(have + frames, bpf);
    if (bytes < 0) return ERR_MEM;
    // An empty result still asks for one byte, so a null return can only mean that memory ran out.
    auto *block = static_cast<uint8_t *>(qmos_alloc(bytes > 0 ? int(bytes) : 1, 0));
    if (!block) return ERR_MEM;
    const auto *old = static_cast<const uint8_t *>(d->data);
    // Inserted frames are converted to the destination's own format, byte order included, since
    // one block can hold only one format.
    if (int rc = sample_copy_frames(src->pcm, frame_format_of(d), frames, opt, block + position * bpf)) {
        qmos_free(block);
        return rc;
    }
    // With 100 old frames, position 40 and 10 new ones, old frames 0-39 stay in place, the new
    // ones fill 40-49 and old frames 40-99 move to 50-109.
    std::memcpy(block, old, size_t(position * bpf));
    std::memcpy(block + (position + frames) * bpf, old + position * bpf, size_t((have - position) * bpf));
    qmos_free(d->data);
    d->data = block;
    d->frames = int(have + frames);
    // The size is kept twice, as frames in the pcm and as bytes in the sample node;
    // cmd_copy_sample sizes its copy by the latter, so both must change together.
    dst->bytes = int(bytes);
    return 0;
}

int cmd_copy_sample(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    int code = 0;
    qmSample *src = sample_arg(L, 1, &code);
    if (!src) return code;
    int automatic = 0;
    const int id = arg_check_new_id(L, 2, &automatic);
    // Copying a sample onto its own id would free the source in the next step, before its data is
    // read. A source with a handle has an automatic id and cannot clash with a plain number.
    if (!automatic && !src->header.id.handle && src->header.id.id == id) return ERR_WRONGUSAGE;
    free_existing(L, id, automatic);
    const qmPcmSample *p = src->pcm;
    auto *copy = static_cast<qmPcmSample *>(qmos_alloc(int(sizeof(qmPcmSample)), 1));
    if (!copy) return ERR_MEM;
    *copy = *p;
    // The struct copy above also took over the source's data pointer. It is replaced at once, so
    // that freeing the copy on a later failure cannot free the source's block.
    copy->data = qmos_alloc(src->bytes > 0 ? src->bytes : 1, 0);
    if (!copy->data) {
        qmos_free(copy);
        return ERR_MEM;
    }
    if (src->bytes > 0) std::memcpy(copy->data, p->data, size_t(src->bytes));
    objectdatainfo *data = nullptr;
    // Done before the node exists, so a failure here has only the copied pcm to undo.
    if (int rc = copy_object_data(L, src->header.data, &data)) {
        free_pcm_sample(copy);
        return rc;
    }
    qmSample *s = sample_add(id, automatic, copy, src->bytes, src->frequency, src->format);
    if (!s) {
        free_object_data(L, data);
        free_pcm_sample(copy);
        return ERR_MEM;
    }
    // From here the node owns the copied object data; until now the failure branch had to free it
    // separately.
    s->header.data = data;
    s->volume = src->volume;
    s->panning = src->panning;
    s->loader = src->loader;
    return automatic ? push_object_id(L, &s->header.id) : 0;
}
