// The anim decoder dispatch: the loader chain's links turned into decoders, the sniff of the first 12
// bytes for the built-in readers, and one frame interface over every kind. Frame numbers are checked
// against the count here, so a reader never sees a frame it did not announce.
#include "media/anim/anim_decoder.h"

#include <cstring>

#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "media/anim/anim_codecs.h"
#include "media/image/image_codec.h"
#include "os/qmos.h"
#include "plugins/image_source.h"
#include "plugins/plugins.h"
#include "runtime/streams.h"

namespace {

// Opens an anim file by asking the links of the loader chain until one takes it, and records the
// outcome in a reference-counted handle whose kind decides where later calls go. IFF ANIM and AVI
// are reached through the anim_readers table, so an entry can be empty, while GIF and plug-ins are
// called directly. Load, view and delay calls test the frame number first and then go by kind. The
// last release closes the decoder by kind and frees the handle.
void *iff_open(qmStream *s, int deinterlace, int palette, int transparency, int *w, int *h, int *frames) {
    return anim_iff_reader_open(s, deinterlace, palette, transparency, w, h, frames);
}
void *iff_load(void *r, int n, uint32_t **palette, int *depth, int *pen) {
    return anim_iff_reader_load_frame(static_cast<qmAnimIffReader *>(r), n, palette, depth, pen);
}
int iff_delay(void *r, int n) {
    return anim_iff_reader_frame_delay(static_cast<qmAnimIffReader *>(r), n);
}
void iff_close(void *r) {
    anim_iff_reader_close(static_cast<qmAnimIffReader *>(r));
}
void *avi_open_reader(qmStream *s, int *w, int *h, int *frames) {
    return avi_reader_open(s, w, h, frames);
}
void *avi_load(void *r, int n) {
    return avi_reader_load_frame(static_cast<qmAviReader *>(r), n);
}
void avi_close_reader(void *r) {
    avi_reader_close(static_cast<qmAviReader *>(r));
}

} // namespace

// The initialisers are positional, so their order must follow the members of qmAnimReaderTable.
// The entries take void pointers where the readers take their own types, hence the small casting
// functions above.
qmAnimReaderTable anim_readers = {iff_open,        iff_load, iff_delay,       iff_close,
                                  avi_open_reader, avi_load, avi_close_reader};

namespace {

constexpr int GIF_TRANSPARENCY = 0x2, GIF_PALETTE = 0x104;

bool foreign(const qmPluginInfo *p) {
    return p->codekind == QM_CODEKIND_FOREIGN; // no bridge on this platform: such calls yield nothing
}

// The built-in readers: 1 when one of them took the file (h filled), else 0 (stream closed).
int open_inbuilt(const char *file, const char *adapter, int deinterlace, animhandleinfo *h) {
    // The stream changes hands: until a reader is called this function closes it on each way out,
    // afterwards the reader does.
    qmStream *s = open_stream(file, STREAM_READ | STREAM_ADAPTERS, adapter);
    if (!s) return 0;
    uint8_t head[12];
    // Twelve bytes reach past the size field of a FORM or RIFF to the type word at offset 8. The
    // stream is then set back to its start for the reader, so one that cannot seek is refused, as
    // is a file shorter than 12 bytes.
    if (stream_is_noseek(s) || read_stream(s, head, 12) != 12 ||
        seek_stream(s, 0, STREAM_SEEK_BEGINNING) < 0) {
        close_stream(s);
        return 0;
    }
    int w = 0, hgt = 0, frames = 0;
    if (!std::memcmp(head, "FORM", 4) && !std::memcmp(head + 8, "ANIM", 4)) {
        // With no reader to hand the stream to, it is closed here and the next link gets its
        // chance.
        if (!anim_readers.iff_open) return close_stream(s), 0;
        h->state = anim_readers.iff_open(s, deinterlace, h->palette_wanted, h->transparency_wanted, &w, &hgt,
                                         &frames);
        h->kind = ANIMDEC_IFF;
    } else if (!std::memcmp(head, "GIF87a", 6) || !std::memcmp(head, "GIF89a", 6)) {
        // the whole signature: a sixth byte of anything else is no GIF (the image loader asks the same)
        int flags = h->palette_wanted ? GIF_PALETTE : 0;
        if (h->transparency_wanted) flags |= GIF_TRANSPARENCY;
        int bits = 0;
        h->state = gif_reader_open(s, flags, &w, &hgt, &bits, &frames);
        h->kind = ANIMDEC_GIF;
    } else if (!std::memcmp(head, "RIFF", 4) && !std::memcmp(head + 8, "AVI ", 4)) {
        if (!anim_readers.avi_open) return close_stream(s), 0;
        h->state = anim_readers.avi_open(s, &w, &hgt, &frames);
        h->kind = ANIMDEC_AVI;
    } else {
        close_stream(s);
        return 0;
    }
    if (!h->state) return 0; // the reader closed the stream
    h->width = w, h->height = hgt, h->frames = frames;
    return 1;
}

// Fills h only after OpenAnim has returned a handle, so a refusal leaves the record as it was for
// the next link. rec carries the adapter and the request flags in, and the size, frame count,
// vector and alpha marks out.
int open_plugin(const char *file, const char *adapter, qmPluginInfo *p, animhandleinfo *h, int *alpha) {
    if (!p->OpenAnim || foreign(p)) return 0;
    qmPluginAnimOpen rec = {};
    rec.adapter = adapter;
    const int req =
        (h->transparency_wanted ? QM_ANIMREQ_TRANSPARENCY : 0) | (h->palette_wanted ? QM_ANIMREQ_PALETTE : 0);
    if (req) rec.flags = req;
    void *state = reinterpret_cast<qmOpenAnimFunc>(p->OpenAnim)(file, &rec);
    if (!state) return 0;
    h->state = state;
    h->kind = ANIMDEC_PLUGIN;
    h->width = rec.width, h->height = rec.height, h->frames = rec.frames;
    h->vector = rec.vector == 1;
    h->plugin = p;
    *alpha = rec.alpha != 0;
    return 1;
}

// Closes what state refers to and leaves the handle itself to the caller. Besides the last
// release, anim_decoder_open needs it for a file that opened with unusable sizes.
void close_decoder(animhandleinfo *h) {
    switch (h->kind) {
    case ANIMDEC_GIF: gif_reader_close(static_cast<qmGifReader *>(h->state)); break;
    case ANIMDEC_AVI:
        if (anim_readers.avi_close) anim_readers.avi_close(h->state);
        break;
    case ANIMDEC_IFF:
        if (anim_readers.iff_close) anim_readers.iff_close(h->state);
        break;
    case ANIMDEC_PLUGIN:
        if (h->plugin->CloseAnim && !foreign(h->plugin))
            reinterpret_cast<qmCloseAnimFunc>(h->plugin->CloseAnim)(h->state);
        break;
    default: break;
    }
}

// A vector frame wrapped as an image source: the plug-in renders and frees it.
struct VectorFrame {
    // The image source callbacks get a single user pointer but need the plug-in's functions as
    // well as its frame, so both are kept together.
    qmPluginInfo *plugin;
    void *frame;
};

void vector_free(void *user) {
    auto *v = static_cast<VectorFrame *>(user);
    if (v->plugin->FreeVectorFrame)
        reinterpret_cast<qmFreeVectorFrameFunc>(v->plugin->FreeVectorFrame)(v->frame);
    qmos_free(v);
}

int vector_transform(void *user, const qmImageTransform *t, int width, int height) {
    auto *v = static_cast<VectorFrame *>(user);
    if (!v->plugin->TransformFrame) return 0;
    return reinterpret_cast<qmTransformFrameFunc>(v->plugin->TransformFrame)(v->frame, t, width, height);
}

void *vector_get(void *user, qmPluginImageInfo *info) {
    auto *v = static_cast<VectorFrame *>(user);
    if (!v->plugin->GetFrame) return nullptr;
    qmPluginAnimFrame rec = {};
    rec.transparentpen = -1;
    void *pixels = reinterpret_cast<qmGetFrameFunc>(v->plugin->GetFrame)(v->frame, &rec);
    if (info) info->alpha = rec.alpha != 0;
    return pixels;
}

// For a raster anim LoadFrame returns the pixels themselves. For a vector anim it returns a frame
// object, and the pixels come from a second call, GetFrame.
void *load_plugin_frame(animhandleinfo *h, int n, int load_alpha, uint32_t **palette, int *depth, int *pen,
                        qmImageSource **source) {
    qmPluginInfo *p = h->plugin;
    if (!p->LoadFrame || foreign(p)) return nullptr;
    qmPluginAnimFrame rec = {};
    rec.loadalpha = load_alpha;
    rec.flags =
        (h->transparency_wanted ? QM_ANIMREQ_TRANSPARENCY : 0) | (h->palette_wanted ? QM_ANIMREQ_PALETTE : 0);
    rec.transparentpen = -1;
    void *got = reinterpret_cast<qmLoadFrameFunc>(p->LoadFrame)(h->state, n, &rec);
    // An alpha channel wins over a transparent pen: -2 says the transparency lies in the pixels.
    // rec is captured by reference, so for a vector anim the values come from GetFrame, which
    // refills it below.
    auto report = [&] {
        if (depth) *depth = rec.depth;
        if (pen) *pen = rec.alpha ? -2 : rec.transparentpen;
    };
    if (!got) {
        report();
        return nullptr;
    }
    void *pixels = got;
    qmImageSource *src = nullptr;
    if (h->vector) {
        auto *v = static_cast<VectorFrame *>(qmos_alloc(sizeof(VectorFrame), 1));
        if (v) *v = {p, got};
        src = v ? image_source_new_custom(v, vector_get, vector_free, vector_transform, nullptr, h->width,
                                          h->height, 0, 1)
                : nullptr;
        // If v exists, vector_free drops both the record and the frame. If its allocation failed,
        // the frame has no wrapper and goes straight back to the plug-in.
        if (!src) {
            if (v)
                vector_free(v);
            else if (p->FreeVectorFrame)
                reinterpret_cast<qmFreeVectorFrameFunc>(p->FreeVectorFrame)(got);
            return nullptr;
        }
        // The frame belongs to the source from here on, so a failure releases src and not got. rec
        // is cleared so that nothing LoadFrame reported is taken for GetFrame's answer.
        rec = {};
        rec.transparentpen = -1;
        pixels = p->GetFrame ? reinterpret_cast<qmGetFrameFunc>(p->GetFrame)(got, &rec) : nullptr;
        if (!pixels) {
            image_source_release(src);
            return nullptr;
        }
    }
    // Undoes a load that fails late. Only raster pixels go to FreeFrame; vector pixels belong to
    // the frame that src holds.
    auto give_back = [&] {
        image_source_release(src);
        if (!h->vector && p->FreeFrame) reinterpret_cast<qmFreeFrameFunc>(p->FreeFrame)(pixels);
        return nullptr;
    };
    if (h->palette_wanted) {
        if (!rec.palette) return give_back();
        if (palette) {
            *palette = static_cast<uint32_t *>(qmos_alloc(1024, 0));
            if (!*palette) return give_back();
            std::memcpy(*palette, rec.palette, 1024);
        }
    }
    report();
    if (source)
        *source = src;
    else
        image_source_release(src);
    return pixels;
}

} // namespace

int anim_decoder_open(const char *file, const char *loader, const char *adapter, int deinterlace, int palette,
                      int transparency, animhandleinfo **out, int *width, int *height, int *frames,
                      int *alpha, int *vector, void **origin) {
    *out = nullptr;
    auto *h = static_cast<animhandleinfo *>(qmos_alloc(sizeof(animhandleinfo), 1));
    if (!h) return ERR_MEM;
    h->palette_wanted = palette != 0;
    h->transparency_wanted = transparency != 0;
    int has_alpha = 0;
    bool found = false;
    qmLoaderIter it;
    init_loader_iter(&it, loader, PLUGINCAPS_ANIM, LOADER_MODE_DEFAULT);
    for (int l; !found && (l = next_loader(&it)) != LOADER_NONE;) {
        if (l == LOADER_INBUILT)
            found = open_inbuilt(file, adapter, deinterlace, h);
        else if (l == LOADER_PLUGIN && it.current)
            found = open_plugin(file, adapter, it.current->info, h, &has_alpha);
        // LOADER_NATIVE: this platform has no native anim loader
    }
    // A decoder that took the file but reports no area or a negative frame count fails the whole
    // open, and no later link is tried. A count of 0 passes, and then every frame number is out of
    // range.
    if (!found || h->width <= 0 || h->height <= 0 || h->frames < 0) {
        if (found) close_decoder(h);
        qmos_free(h);
        set_error_string(file);
        // Separates a file that can be read but that no link decodes from one that cannot be read
        // at all.
        return file_readable(file, adapter) ? ERR_OPENANIM2 : ERR_READFILE;
    }
    h->refcount = 1;
    *out = h;
    if (width) *width = h->width;
    if (height) *height = h->height;
    if (frames) *frames = h->frames;
    if (alpha) *alpha = has_alpha;
    if (vector) *vector = h->vector;
    if (origin) *origin = h->plugin;
    return 0;
}

animhandleinfo *anim_decoder_retain(animhandleinfo *h) {
    if (h) h->refcount++;
    return h;
}

void anim_decoder_release(animhandleinfo *h) {
    if (!h || --h->refcount > 0) return;
    close_decoder(h);
    qmos_free(h);
}

void *anim_decoder_load_frame(animhandleinfo *h, int n, int load_alpha, uint32_t **palette, int *depth,
                              int *pen, qmImageSource **source) {
    // Set before the checks, so a null result leaves them defined. An AVI frame, whose reader
    // reports none of them, keeps palette null, depth 0 and pen -1.
    if (palette) *palette = nullptr;
    if (depth) *depth = 0;
    if (pen) *pen = -1;
    if (source) *source = nullptr;
    if (!h || n < 0 || n >= h->frames) return nullptr;
    switch (h->kind) {
    case ANIMDEC_GIF:
        return gif_reader_load_frame(static_cast<qmGifReader *>(h->state), n, palette, depth, pen);
    case ANIMDEC_AVI: return anim_readers.avi_load_frame ? anim_readers.avi_load_frame(h->state, n) : nullptr;
    case ANIMDEC_IFF:
        return anim_readers.iff_load_frame ? anim_readers.iff_load_frame(h->state, n, palette, depth, pen)
                                           : nullptr;
    case ANIMDEC_PLUGIN: return load_plugin_frame(h, n, load_alpha, palette, depth, pen, source);
    default: return nullptr;
    }
}

// The lent frame is made of ARGB words, so a GIF opened for pens must go through
// anim_decoder_load_frame.
int anim_decoder_can_view(const animhandleinfo *h) {
    return h && h->kind == ANIMDEC_GIF && !h->palette_wanted;
}

const uint32_t *anim_decoder_view_frame(animhandleinfo *h, int n, int *pen) {
    if (pen) *pen = -1;
    if (!anim_decoder_can_view(h) || n < 0 || n >= h->frames) return nullptr;
    return static_cast<const uint32_t *>(gif_reader_view_frame(static_cast<qmGifReader *>(h->state), n, pen));
}

// Raster plug-in pixels go back through FreeFrame and those of built-in readers through qmos_free.
// Vector pixels are left alone, since they belong to the plug-in's frame object. A null h is taken
// for a built-in reader.
void anim_decoder_free_frame(animhandleinfo *h, void *pixels) {
    if (!pixels) return;
    if (h && h->kind == ANIMDEC_PLUGIN) {
        if (!h->vector && h->plugin->FreeFrame && !foreign(h->plugin))
            reinterpret_cast<qmFreeFrameFunc>(h->plugin->FreeFrame)(pixels);
        return;
    }
    qmos_free(pixels);
}

// AVI has no case here and gives 0. An IFF ANIM delay is known only once the frame's header has
// been read, so ask after loading the frame.
int anim_decoder_frame_delay(animhandleinfo *h, int n) {
    if (!h || n < 0 || n >= h->frames) return 0;
    switch (h->kind) {
    case ANIMDEC_GIF: return gif_reader_frame_delay(static_cast<qmGifReader *>(h->state), n);
    case ANIMDEC_IFF: return anim_readers.iff_frame_delay ? anim_readers.iff_frame_delay(h->state, n) : 0;
    case ANIMDEC_PLUGIN:
        if (!h->plugin->GetFrameDelay || foreign(h->plugin)) return 0;
        return reinterpret_cast<qmGetFrameDelayFunc>(h->plugin->GetFrameDelay)(h->state, n);
    default: return 0;
    }
}

// Opens the file in full, with neither palette nor transparency wanted, and closes it again. For
// kinds other than GIF a successful open is enough, so a one-frame AVI answers 1.
int anim_decoder_is_anim(const char *file, const char *loader, const char *adapter) {
    animhandleinfo *h = nullptr;
    int frames = 0;
    if (anim_decoder_open(file, loader, adapter, 0, 0, 0, &h, nullptr, nullptr, &frames, nullptr, nullptr,
                          nullptr))
        return 0;
    const int answer = h->kind != ANIMDEC_GIF || frames > 1;
    anim_decoder_release(h);
    return answer;
}

int anim_decoder_is_iff_anim(const animhandleinfo *h) {
    return h && h->kind == ANIMDEC_IFF;
}
