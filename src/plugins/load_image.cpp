// The generic image loader and the picture probe: walk the image loader chain, ask plug-ins and the
// built-in readers in its order, then bring the picture to the wanted size and form (alpha channel,
// transparent pen, palette, compact rows) as the request asks.
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "os/qmos.h"
#include "plugins/image_source.h"
#include "plugins/plugins.h"
#include "runtime/services.h"
#include "runtime/streams.h"

namespace {

// Walks a loader chain until one loader takes the file, then fits its picture to the request. In
// load_image_chain, try_plugin or try_builtin fills a qmImageSource and a Delivered record;
// scaling, alpha and transparent pen checks and row compaction follow in that order, each working
// on the pixels the step before left. is_picture_chain makes the same kind of walk but keeps only
// the facts about the file. Built-in attempts within one walk share a ReaderStream.
constexpr int READER_STREAM_MODE = STREAM_READ | STREAM_ADAPTERS | STREAM_EMULATE_SEEK;
constexpr int FORMAT_PLUGIN = 7;
// Negative, so that the walk's test for r > 0 does not record it as an error.
constexpr int GO_ON = -1; // a loader passed without leaving a result

// Borrows the caller's file string, so it is set only around the LoadImage call in try_plugin.
const char *redirect_name = nullptr;

// The built-in readers share one stream per walk: opened at the first attempt, rewound for the others.
struct ReaderStream {
    // The stream opens at the first get, so a walk that a plug-in settles first never opens it.
    // The destructor closes it, so a copy of this structure would close it twice.
    const char *file;
    const char *adapter;
    qmStream *stream = nullptr;
    bool tried = false;
    qmStream *get() {
        // Kept apart from the stream pointer so that a failed open is remembered: later calls
        // return null without trying again.
        if (!tried) {
            tried = true;
            stream = open_stream(file, READER_STREAM_MODE, adapter);
        } else if (stream) {
            // The reader before may have left the position anywhere in the file.
            seek_stream(stream, 0, STREAM_SEEK_BEGINNING);
        }
        return stream;
    }
    ~ReaderStream() { close_stream(stream); }
};

// What the successful loader delivered.
struct Delivered {
    int width, height; // the pixels as they are
    // These differ from width and height only when a vector plug-in has already drawn at another
    // size; target_length starts from them.
    int natural_width, natural_height;
    int rowlength;
    int vector;
    bool builtin;
};

void free_decoded(void *image) {
    if (image && image_host_hooks.free_decoded) image_host_hooks.free_decoded(image);
}

// Writes to src only after the result has passed the checks, and frees the image on each failure,
// so the next loader in the chain finds src untouched.
int try_builtin(int kind, ReaderStream &rs, qmImageLoadRequest *req, qmImageSource *src, Delivered *d) {
    qmStream *stream = rs.get();
    if (!stream) return GO_ON;
    // The walk treats this code like a loader that passed: it goes on and keeps any more specific
    // error.
    if (!image_host_hooks.decode) return ERR_LOADPICTURE2;
    void *image = nullptr;
    int width = 0, height = 0;
    const int r = image_host_hooks.decode(stream, req, kind, &image, &width, &height);
    if (r) {
        free_decoded(image);
        return r;
    }
    void *pixels =
        image && image_host_hooks.decoded_pixels ? image_host_hooks.decoded_pixels(image) : nullptr;
    // a palette-only read hands back the colours alone (a palette file has no picture at all)
    const bool palette_only = (req->flags & IMGREQ_PALETTE_ONLY) && req->palette;
    if (!palette_only && (!pixels || width <= 0 || height <= 0)) {
        free_decoded(image);
        return ERR_LOADPICTURE2;
    }
    // The image stays as the handle and owns_pixels stays 0, so release frees the image and never
    // the pixels by themselves.
    src->handle = image;
    src->pixels = pixels;
    src->width = width;
    src->height = height;
    // A tag and not an address here: 1 for the native reader, null for the inbuilt one. Only
    // plug-ins store a real pointer, their info record.
    req->identity = reinterpret_cast<const void *>(uintptr_t(kind == LOADER_NATIVE ? 1 : 0));
    *d = {width, height, width, height, width, 0, true};
    return 0;
}

// The one plug-in that reads embedded data only under a name of its own form, older releases only.
bool needs_chunk_rename(const qmPluginInfo *info) {
    return info->modulename && std::strcmp(info->modulename, "vecpicture") == 0 && info->version == 1 &&
           info->revision <= 1;
}

// Loads, then fetches the pixels into the same record. Until src takes the handle near the end,
// each early return must free it itself.
int try_plugin(qmPluginInfo *info, const char *file, qmImageLoadRequest *req, qmImageSource *src,
               Delivered *d) {
    if (req->flags & IMGREQ_NO_PLUGINS) return GO_ON;
    qmPluginImageInfo ii = {};
    ii.wantedwidth = req->width;
    ii.wantedheight = req->height;
    ii.smooth = req->smooth;
    ii.adapter = req->adapter;
    ii.transparentpen = -1;
    // Only the palette and transparency wishes reach the plug-in: both give 4 | 2 = 6,
    // transparency alone gives 2, and an alpha request is not passed on.
    ii.flags = (req->flags & IMGREQ_PALETTE) ? 4 | (req->flags & IMGREQ_TRANSPARENCY)
                                             : (req->flags & IMGREQ_TRANSPARENCY);

    const char *name = file;
    // Declared outside the branch because name points into it during the LoadImage call.
    std::string renamed;
    if (needs_chunk_rename(info) && is_chunk_name(file)) {
        unsigned offset = 0, size = 0;
        std::string embedded, path;
        if (split_chunk_name(file, &offset, &size, &embedded, &path, nullptr)) {
            try {
                // Offset 100, size 2000, file part b.png and path c.exe give
                // ":::chunk100:2000*b.png/c.exe".
                renamed = ":::chunk" + std::to_string(offset) + ":" + std::to_string(size) + "*" +
                          file_part(embedded.c_str()) + "/" + path;
            } catch (const std::bad_alloc &) {
                // redirect_name is not set yet and no handle exists, so nothing needs undoing.
                return ERR_MEM;
            }
            name = renamed.c_str();
            redirect_name = file;
        }
    }
    void *handle = plugin_call(info, info->LoadImage, name, &ii);
    // Cleared before the result is looked at, so a failed load leaves no redirect behind.
    redirect_name = nullptr;
    if (!handle) return GO_ON;

    void *pixels = plugin_call(info, info->GetImage, handle, &ii);
    const int rowlength = ii.rowlength ? ii.rowlength : ii.width;
    // With both marks the record's size is the drawn one and the natural size comes separately. A
    // 100 x 100 vector picture drawn at 300 x 200 then needs no second rendering for a 300 x 200
    // request.
    const bool at_wanted = ii.type == 1 && (ii.flags & 1);
    const int natural_width = at_wanted ? ii.naturalwidth : ii.width;
    const int natural_height = at_wanted ? ii.naturalheight : ii.height;
    // A plug-in's record is trusted no further than its own numbers agree: a picture without pixels or
    // with rows shorter than its width is not taken.
    if (!pixels || ii.width <= 0 || ii.height <= 0 || rowlength < ii.width || natural_width <= 0 ||
        natural_height <= 0) {
        plugin_call(info, info->FreeImage, handle);
        return GO_ON;
    }
    if (req->flags & IMGREQ_PALETTE) {
        if (!ii.palette) {
            plugin_call(info, info->FreeImage, handle);
            // The walk remembers this code but still lets the later loaders try.
            return ERR_NOPALETTE;
        }
        auto *palette = static_cast<uint32_t *>(qmos_alloc(1024, 0));
        if (!palette) {
            plugin_call(info, info->FreeImage, handle);
            return ERR_MEM;
        }
        // 1024 bytes are 256 entries of 4. The copy is needed because the request's palette is
        // released with qmos_free and must outlive the plug-in's image.
        std::memcpy(palette, ii.palette, 1024);
        req->palette = palette;
    }
    req->depth = ii.depth;
    req->transparent_pen = ii.transparentpen;
    req->alpha = ii.alpha;
    // The plug-in can demand an alpha channel that the caller did not ask for; load_image_chain
    // reads the changed flags.
    if (ii.forcealpha) req->flags |= IMGREQ_ALPHA;
    req->identity = info;
    src->plugin = info;
    src->handle = handle;
    src->pixels = pixels;
    src->width = natural_width;
    src->height = natural_height;
    *d = {ii.width, ii.height, natural_width, natural_height, rowlength, ii.type == 1 ? 1 : 0, false};
    return 0;
}

// The target length of one side: a scale other than 0 and 1 wins, else a negative wish is a percentage
// and 0 the natural length. Never below 1; 0 when the result would not fit an int.
int target_length(int natural, double scale, int wanted) {
    double v;
    // Natural 200 with scale 1.5 gives 300 whatever was wanted; without a scale, a wish of -50
    // gives 200 * 50 / 100 = 100.
    if (scale != 0 && scale != 1)
        v = natural * scale;
    else if (wanted < 0)
        v = double(int64_t(natural) * -int64_t(wanted) / 100);
    else
        v = wanted == 0 ? natural : wanted;
    // Written as a negated comparison so that a NaN scale also ends at 1. A result of 0 is the
    // caller's sign to report ERR_MEM.
    if (!(v >= 1)) return 1;
    return v > INT_MAX ? 0 : int(v);
}

void *alloc_pixels(int width, int height, int bytes_per_pixel) {
    const int64_t bytes = int64_t(width) * height * bytes_per_pixel;
    return bytes > 0 && bytes <= INT_MAX ? qmos_alloc(int(bytes), 0) : nullptr;
}

// Only tells an unreadable file from an unknown format once the walk has failed.
bool file_opens(const char *file, const char *adapter) {
    qmStream *s = open_stream(file, STREAM_READ | STREAM_ADAPTERS, adapter);
    close_stream(s);
    return s != nullptr;
}

} // namespace

const char *image_loader_redirect_name() {
    return redirect_name;
}

int load_image_chain(const char *file, qmImageLoadRequest *request, qmImageSource **out_source,
                     int *out_width, int *out_height, int *out_rowlength, int *out_vector) {
    if (out_source) *out_source = nullptr;
    if (!file) file = "";
    qmImageLoadRequest defaults = {};
    qmImageLoadRequest *req = request ? request : &defaults;
    // Set before the walk, so that a reader which reports no pen leaves "none" and not pen 0.
    req->transparent_pen = -1;
    // Lets fail tell a palette made during this load from one the caller had put there; only the
    // former is freed.
    uint32_t *const caller_palette = req->palette;
    auto *src = static_cast<qmImageSource *>(qmos_alloc(int(sizeof(qmImageSource)), 1));
    if (!src) return ERR_MEM;
    src->refcount = 1;

    void *alpha = nullptr;
    // The common way out once src exists: it frees the alpha channel, and releasing src returns
    // the handle and frees the scaled and compact buffers.
    auto fail = [&](int code, bool named) {
        if (named) set_error_string(file);
        if (req->palette != caller_palette) {
            qmos_free(req->palette);
            req->palette = caller_palette;
        }
        image_free_alpha(alpha);
        image_source_release(src);
        return code;
    };

    Delivered d = {};
    {
        // The enclosing block closes the shared stream before any scaling starts.
        ReaderStream rs{file, req->adapter};
        qmLoaderIter it;
        init_loader_iter(&it, req->loader, PLUGINCAPS_IMAGE, LOADER_MODE_DEFAULT);
        int result = 0;
        bool done = false;
        for (int kind; !done && (kind = next_loader(&it)) != LOADER_NONE;) {
            const int r = kind == LOADER_PLUGIN ? try_plugin(it.current->info, file, req, src, &d)
                                                : try_builtin(kind, rs, req, src, &d);
            // The latest specific error is kept while the walk goes on, and a later success
            // overrides it. An unknown format never replaces it.
            if (r == 0)
                done = true;
            else if (r > 0 && r != ERR_LOADPICTURE2)
                result = r;
        }
        if (!done) {
            if (!result)
                result = rs.stream || file_opens(file, req->adapter) ? ERR_LOADPICTURE2 : ERR_READFILE;
            return fail(result, true);
        }
    }

    const bool palette_mode = (req->flags & IMGREQ_PALETTE) != 0;
    const int bpp = palette_mode ? 1 : 4;
    int width = d.width, height = d.height, rowlength = d.rowlength;

    if (req->flags & IMGREQ_PALETTE_ONLY) {
        // A palette-only load skips scaling and all pixel checks, as src may hold no pixels at
        // all.
        if (!req->palette) return fail(ERR_NOPALETTE, true);
    } else {
        if (d.builtin && req->transparent_pen == -2) {
            // The reader found an alpha channel where a pen was possible, so the request changes
            // from transparency to alpha and the pen goes back to none.
            req->flags = (req->flags & ~(IMGREQ_ALPHA | IMGREQ_TRANSPARENCY)) | IMGREQ_ALPHA;
            req->transparent_pen = -1;
            req->alpha = 1;
        }
        const int tw = target_length(d.natural_width, req->scale, req->width);
        const int th = target_length(d.natural_height, req->scale, req->height);
        if (!tw || !th) return fail(ERR_MEM, false);

        // Compared with the size of the pixels at hand, not the natural size, because a vector
        // plug-in may already have drawn at the target.
        if (tw != width || th != height) {
            if (d.vector) {
                // The factors are relative to the natural size: 100 x 50 made 300 x 100 gives 3
                // and 2.
                const double matrix[4] = {double(tw) / d.natural_width, 0, 0, double(th) / d.natural_height};
                int rw = tw, rh = th, flag = 0, rl = 0;
                void *pixels = nullptr;
                const int r = image_source_transform(nullptr, src, matrix, 0, 0, &rw, &rh, nullptr, &pixels,
                                                     nullptr, &flag, nullptr, &rl);
                if (r) return fail(r, false);
                // The plug-in may answer with another size than asked; what it made is what counts
                // from here on.
                width = rw;
                height = rh;
                rowlength = rl;
            } else {
                void *scaled = alloc_pixels(tw, th, bpp);
                if (!scaled) return fail(ERR_MEM, false);
                image_scale_pixels(src->pixels, width, height, rowlength, bpp, scaled, tw, th, req->smooth);
                // Handing the buffer to src lets every later failure free it through the release.
                // The unscaled pixels stay in place.
                src->scaled = scaled;
                width = tw;
                height = th;
                rowlength = tw;
            }
        }

        const void *pixels = src->scaled ? src->scaled : src->pixels;
        // Done after scaling so that the channel has the size of the final picture.
        if (req->flags & IMGREQ_ALPHA) {
            // Pens carry no alpha bytes: a palette picture counts as one without an alpha channel.
            if (!req->alpha || palette_mode) {
                if (!(req->flags & IMGREQ_ALPHA_OPTIONAL)) return fail(ERR_NOALPHA, true);
            } else {
                const int r =
                    image_make_alpha(static_cast<const uint32_t *>(pixels), width, height, rowlength, &alpha);
                if (r) return fail(r, false);
            }
        } else if ((req->flags & IMGREQ_TRANSPARENCY) && req->transparent_pen == -1 &&
                   !(req->flags & IMGREQ_TRANSPARENCY_OPTIONAL)) {
            return fail(ERR_NOTRANSPARENCY, true);
        }

        // With width 3, row length 4 and 4 bytes per pixel, rows 16 bytes apart are copied to 12
        // apart. Rows that already fit are not copied.
        if ((req->flags & IMGREQ_COMPACT) && rowlength != width) {
            auto *compact = static_cast<unsigned char *>(alloc_pixels(width, height, bpp));
            if (!compact) return fail(ERR_MEM, false);
            const auto *from = static_cast<const unsigned char *>(pixels);
            for (int y = 0; y < height; ++y)
                std::memcpy(compact + int64_t(y) * width * bpp, from + int64_t(y) * rowlength * bpp,
                            size_t(width) * bpp);
            src->compact = compact;
            rowlength = width;
        }
    }

    // Overwrites the wanted size, so a percentage is gone after a load; a caller reusing the
    // request must set both again.
    req->width = width;
    req->height = height;
    if (req->flags & IMGREQ_KEEP_ALPHA) {
        // The channel now belongs to the caller, and is null when none was made. Without the flag
        // it is dropped, which leaves the alpha request as a mere check.
        req->alpha_plane = alpha;
    } else {
        image_free_alpha(alpha);
    }
    if (out_width) *out_width = width;
    if (out_height) *out_height = height;
    if (out_rowlength) *out_rowlength = rowlength;
    if (out_vector) *out_vector = d.vector;
    if (out_source)
        *out_source = src;
    else
        image_source_release(src);
    return 0;
}

int is_picture_chain(const char *file, const char *chain, const char *adapter, int *vector, int *format,
                     int *width, int *height, int *depth, int *alpha, int *transparency) {
    // Facts are gathered here and copied out only on success; the outputs are zeroed first, so a
    // failed probe leaves zeros. The order must match outs and both f arrays.
    int facts[7] = {};
    int *outs[7] = {vector, format, width, height, depth, alpha, transparency};
    for (int *o : outs)
        if (o) *o = 0;
    if (!file) return 0;
    ReaderStream rs{file, adapter};
    qmLoaderIter it;
    init_loader_iter(&it, chain, PLUGINCAPS_IMAGE, LOADER_MODE_DEFAULT);
    bool found = false;
    for (int kind; !found && (kind = next_loader(&it)) != LOADER_NONE;) {
        if (kind == LOADER_PLUGIN) {
            qmPluginInfo *info = it.current->info;
            qmPluginImageInfo ii = {};
            ii.adapter = adapter;
            if (!plugin_call(info, info->IsImage, file, &ii)) continue;
            const int f[7] = {ii.type == 1 ? 1 : 0, FORMAT_PLUGIN,         ii.width, ii.height, ii.depth,
                              ii.alpha ? 1 : 0,     (ii.flags & 2) ? 1 : 0};
            std::memcpy(facts, f, sizeof facts);
            found = true;
        } else {
            qmStream *stream = rs.get();
            if (!stream || !image_host_hooks.decode) continue;
            // A fresh request for each reader keeps one reader's findings from showing up in the
            // next one's.
            qmImageLoadRequest probe = {};
            probe.adapter = adapter;
            probe.flags = IMGREQ_HEADER_ONLY;
            probe.transparent_pen = -1;
            void *image = nullptr;
            int w = 0, h = 0;
            const int r = image_host_hooks.decode(stream, &probe, kind, &image, &w, &h);
            // Image and palette are released before the result is tested, so a failing reader
            // leaks nothing it handed back.
            free_decoded(image);
            qmos_free(probe.palette);
            if (r) continue;
            const int f[7] = {0, probe.format, w, h, probe.depth, probe.alpha, probe.transparency};
            std::memcpy(facts, f, sizeof facts);
            found = true;
        }
    }
    if (!found) return 0;
    for (int i = 0; i < 7; ++i)
        if (outs[i]) *outs[i] = facts[i];
    return 1;
}
