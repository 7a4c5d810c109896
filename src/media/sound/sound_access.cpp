// How the rest of the program reads samples and music: the runtime attribute getter behind
// GetAttribute (the caller hands the object's qmidinfo and gets the answer written over it), and the
// sample access of the plug-in audio table (a sample opened as PCM, its own buffer or a copy).
#include <cstring>

#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "media/sound/sound.h"
#include "os/qmos.h"
#include "plugins/host_hooks.h"
#include "plugins/plugins.h"

namespace {

// Format index to the script's format constant (MONO8 0, MONO16 1, STEREO8 2, STEREO16 3).
int script_format(int index) {
    // The script constants do not tell signed from unsigned, so both 8-bit stereo indices give 2.
    // Every index not named here, FMT_S8 among them, gives 0.
    switch (index) {
    case FMT_U8S:
    case FMT_S8S: return 2;
    case FMT_S16: return 1;
    case FMT_S16S: return 3;
    default: return 0;
    }
}

qmSample *lookup_sample(const qmidinfo *id) {
    // Both halves of the id must match, so number 0 does not find an automatic sample, whose
    // number is 0 too but whose handle is set. Unlike find_sample this neither holds the sample
    // nor stores an error argument.
    for (qmSample *s = sound_state.samples; s; s = s->next)
        if (s->header.id.id == id->id && s->header.id.handle == id->handle) return s;
    return nullptr;
}

qmMusic *lookup_music(const qmidinfo *id) {
    for (qmMusic *m = sound_state.musics; m; m = m->next)
        if (m->header.id.id == id->id && m->header.id.handle == id->handle) return m;
    return nullptr;
}

bool is_sample_tag(int tag) {
    // This list has to agree with the cases of sample_attr, and must not overlap is_music_tag:
    // sound_attr_getter picks the list to search by it before any attribute is read.
    return tag == 7 || tag == 8 || tag == 9 || tag == 16 || tag == 24 || tag == 30 || tag == 31;
}

bool is_music_tag(int tag) {
    return tag == 14 || tag == 15 || tag == 17 || (tag >= 19 && tag <= 21) || (tag >= 25 && tag <= 29) ||
           tag == 32;
}

void put_words(qmSoundAttrOut *out, int a, int b = 0) {
    // Both words are written even for a single answer, so nothing of the id that the caller left
    // in the union shows through in the second one.
    out->words[0] = a;
    out->words[1] = b;
}

int sample_attr(int tag, const qmSample *s, qmSoundAttrOut *out) {
    const qmPcmSample *p = s->pcm;
    switch (tag) {
    case 7: put_words(out, script_format(s->format)); return 1;
    case 8: {
        // Widened before multiplying, since frames times 1000 can exceed an int. 44100 frames at
        // 22050 give 2000 ms; a frequency of 0 gives 0 instead of a division by zero.
        const int64_t ms = s->frequency > 0 ? int64_t(p->frames) * 1000 / s->frequency : 0;
        put_words(out, ms > 0x7FFFFFFF ? 0x7FFFFFFF : int(ms));
        return 1;
    }
    case 9: put_words(out, s->frequency); return 1;
    case 24: put_words(out, p->frames); return 1;
    case 16: {
        if (!sound_state.open) return 0;
        // Both words answer -1 unless audio_sample_position fills them in.
        int ms = -1, pass = -1;
        audio_reap_channels();
        audio_sample_position(p, &ms, &pass);
        put_words(out, ms, pass);
        return 1;
    }
    case 30:
        if (!sound_state.open) return 0;
        // Finished channels keep their place until they are reaped, so this goes before the
        // question whether the sample plays.
        audio_reap_channels();
        put_words(out, audio_pcm_playing(p));
        return 1;
    case 31: out->text = loader_name(s->loader); return 1;
    default: return 0;
    }
}

int music_attr(int tag, qmMusic *m, qmSoundAttrOut *out) {
    switch (tag) {
    case 14: put_words(out, music_stream_info(0, m->kind, m->what, nullptr)); return 1;
    case 15: {
        // the stopwatch where the stream cannot tell (modules)
        const int ms = m->kind == MUSIC_MODULE ? -1 : music_stream_info(1, m->kind, m->what, nullptr);
        put_words(out, ms >= 0 ? ms : music_watch_ms(m));
        return 1;
    }
    case 17: {
        const char *name = nullptr;
        music_stream_info(2, m->kind, m->what, &name);
        out->text = name ? name : "";
        return 1;
    }
    case 19: put_words(out, music_stream_info(5, m->kind, m->what, nullptr)); return 1;
    case 20: put_words(out, music_stream_info(4, m->kind, m->what, nullptr)); return 1;
    case 21: put_words(out, script_format(music_stream_info(3, m->kind, m->what, nullptr))); return 1;
    case 25: put_words(out, m->can_seek ? 1 : 0); return 1;
    case 26: put_words(out, m->subsongs); return 1;
    case 27: put_words(out, m->subsong); return 1;
    case 28: put_words(out, m->state == MUSIC_PLAYING); return 1;
    case 29: put_words(out, m->state == MUSIC_PAUSED); return 1;
    case 32: out->text = loader_name(m->loader); return 1;
    default: return 0;
    }
}

// --- the plug-in audio table's sample slots ---

struct OpenedSample {
    qmidinfo id;
    void *copy; // null when the plug-in was handed the sample's own buffer
    int bytes;
};

void *open_sample_slot(const qmPluginId *pid, int own, qmPluginSampleInfo *info) {
    if (!pid || !info) return nullptr;
    const qmidinfo id{pid->id, pid->handle};
    int format = 0, bytes = 0, frequency = 0;
    qmPcmSample *pcm = nullptr;
    // A playing sample is refused, because the plug-in may get the very buffer the mixer would be
    // reading. The lookup stands first so that pcm is set by the time it is tested.
    if (!sample_get_data_info(&id, &format, &pcm, &bytes, &frequency) || sample_is_busy(pcm)) return nullptr;
    auto *h = static_cast<OpenedSample *>(qmos_alloc(int(sizeof(OpenedSample)), 1));
    if (!h) return nullptr;
    // The handle keeps the id rather than a pointer to the sample, so closing can look it up again
    // and notice that it was freed in between.
    h->id = id;
    h->bytes = bytes;
    void *data = pcm->data;
    if (!own) {
        // Without own the plug-in works on a private copy, which close_sample_slot later puts in
        // place of the sample's data. At least one byte is asked for, so null means no memory.
        h->copy = qmos_alloc(bytes > 0 ? bytes : 1, 0);
        if (!h->copy) {
            qmos_free(h);
            return nullptr;
        }
        if (bytes > 0) std::memcpy(h->copy, pcm->data, size_t(bytes));
        data = h->copy;
    }
    *info = {data, bytes, pcm->frames, pcm->channels, pcm->bits, frequency, pcm->flags & SNDFLAG_SIGNED ? 2 : 0};
    return h;
}

void close_sample_slot(void *handle) {
    auto *h = static_cast<OpenedSample *>(handle);
    if (!h) return;
    // the copy, edited or not, becomes the sample's data; a sample freed meanwhile drops it
    if (h->copy) sample_replace_data(nullptr, &h->id, h->copy, h->bytes);
    // Only the handle is left to free: sample_replace_data took the copy over, whether it
    // succeeded or not.
    qmos_free(h);
}

} // namespace

int sample_get_data_info(const qmidinfo *id, int *format, qmPcmSample **pcm, int *bytes, int *frequency) {
    const qmSample *s = lookup_sample(id);
    if (!s) {
        // Only a numbered id has something to store for the message. The output arguments stay
        // untouched on this path.
        if (!id->handle) set_error_number(id->id);
        return 0;
    }
    if (format) *format = s->format;
    if (pcm) *pcm = s->pcm;
    if (bytes) *bytes = s->bytes;
    if (frequency) *frequency = s->frequency;
    return 1;
}

int sample_is_busy(const qmPcmSample *pcm) {
    // With the device closed nothing can be playing, and the audio code is not asked.
    return sound_state.open && audio_pcm_playing(pcm);
}

int sample_replace_data(qmVmState *, const qmidinfo *id, void *block, int bytes) {
    qmSample *s = lookup_sample(id);
    // The new block must be exactly as long as the old one, because frames and bytes are not
    // recomputed here. The block is freed on each failing path, so the caller must not touch it
    // after the call.
    if (!s || bytes != s->bytes) {
        qmos_free(block);
        if (s) return ERR_WRONGUSAGE;
        if (id->handle) return ERR_FINDARRAY;
        set_error_number(id->id);
        return ERR_FINDSAMPLE;
    }
    if (sound_state.open) audio_pcm_stop(s->pcm, -1); // the mixer must not read the old block
    qmos_free(s->pcm->data);
    s->pcm->data = block;
    return 0;
}

int sound_attr_getter(qmVmState *, int tag, unsigned *out) {
    const bool sample = is_sample_tag(tag);
    if ((!sample && !is_music_tag(tag)) || !out) return 0;
    auto *o = reinterpret_cast<qmSoundAttrOut *>(out);
    // Copied out before anything is answered: the id lies in the same memory that put_words
    // overwrites.
    const qmidinfo id = o->id;
    if (sample) {
        if (const qmSample *s = lookup_sample(&id)) return sample_attr(tag, s, o);
    } else if (qmMusic *m = lookup_music(&id)) {
        return music_attr(tag, m, o);
    }
    if (!id.handle) set_error_number(id.id);
    return 0;
}

void sound_install_host_slots() {
    host_sample_open_hook = open_sample_slot;
    host_sample_close_hook = close_sample_slot;
}
