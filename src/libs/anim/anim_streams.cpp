// SaveAnim and the anim streams. Frames reach a writer either as palette pixels (GIF, IFF ANIM and
// savers that take them; true-colour frames are quantised first) or as ARGB words; a plug-in format
// opens its stream at the first frame, so an unknown format is reported there.
#include "libs/anim/anim_streams.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "anims/anim.h"
#include "display/positions.h"
#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "gfx/blit.h"
#include "gfx/image_set.h"
#include "gfx/pixfmt.h"
#include "imageops/imageops.h"
#include "media/anim/anim_codecs.h"
#include "media/image/image_export.h"
#include "objects/brush.h"
#include "os/qmos.h"
#include "plugins/plugins.h"
#include "runtime/command.h"
#include "runtime/errors.h"
#include "runtime/kept_names.h"

// The row index is the format number: 0 GIF, 1 AVI, 2 IFF ANIM. Each row has one add function and
// a null for the other, and this must agree with palette_frames, which is set for formats 0 and 2:
// write_frame picks the function by that flag without testing it for null.
qmAnimWriterRow anim_writers[3] = {
    {anim_gif_row_open, anim_gif_row_add, nullptr, anim_gif_row_close, anim_gif_row_discard},
    {anim_avi_row_open, nullptr, anim_avi_row_add, anim_avi_row_close, anim_avi_row_discard},
    {anim_iff_row_open, anim_iff_row_add, nullptr, anim_iff_row_close, anim_iff_row_discard},
};
// Open streams in the order they were begun, since new ones are added at the tail. A stream must
// be unlinked from here before finish_stream frees it.
qmAnimStream *anim_stream_list = nullptr;

namespace {

constexpr int FILE_NAME_SIZE = int(sizeof qmAnimStream::file);

// A borrowed view of one frame's images; write_frame frees none of them. With chunky set the frame
// is palette pixels, and palette, depth and pen apply; otherwise it is a bitmap with an optional
// mask or alpha.
struct StreamFrame {
    qmBitmap *bitmap, *mask, *alpha, *chunky;
    const uint32_t *palette;
    int depth, pen, delay;
};

// The state of one output file. A null writer means that nothing is open yet, and a null plugin
// means a built-in format. The stream commands build it from the qmAnimStream for each call, so
// whatever opening a saver changes has to be copied back.
struct Writer {
    int format;
    void *writer;
    qmPluginInfo *plugin;
    int format_index;
    int palette_frames;
};

// Rounds up to the smallest depth that holds the colours: 16 gives 4, 17 gives 5, and 1 or less
// gives 1. The limit of 31 ends the loop before the shift would overflow an int.
int depth_for_colours(int colours) {
    int d = 0;
    while (d < 31 && (1 << d) < colours)
        d++;
    return d < 1 ? 1 : d;
}

// The format indexes the table directly, so callers must have checked that it lies in 0 to 2.
int open_builtin(const char *file, int format, int width, int height, int quality, int fps, Writer *w) {
    w->format = format;
    w->palette_frames = format == 0 || format == 2;
    if (!anim_writers[format].open) return 0; // reported at the first frame
    return anim_writers[format].open(file, width, height, quality, fps, &w->writer);
}

// Finishes the file: 0, or the writer's error (the end of the data reaches the file only now, so a
// full disk shows here), 1489 when a plug-in's FinishAnimStream fails.
int close_writer(Writer *w) {
    // With nothing opened there is nothing to finish. This is how saving an anim without frames in
    // a plug-in format ends with 0.
    if (!w->writer) return 0;
    int result = 0;
    if (w->plugin) {
        if (w->plugin->FinishAnimStream &&
            !reinterpret_cast<qmFinishAnimStreamFunc>(w->plugin->FinishAnimStream)(w->writer))
            result = ERR_SAVEANIM;
    } else if (w->format >= 0 && w->format <= 2 && anim_writers[w->format].close) {
        result = anim_writers[w->format].close(w->writer);
    }
    // Clearing the handle turns a later close or discard of the same Writer into a no-op.
    w->writer = nullptr;
    return result;
}

// Gives the file up: a built-in writer's file being replaced stays as it was. A plug-in's stream has no
// way to be given up: it is finished as it stands.
void discard_writer(Writer *w) {
    if (!w->writer) return;
    if (!w->plugin && w->format >= 0 && w->format <= 2 && anim_writers[w->format].discard) {
        anim_writers[w->format].discard(w->writer);
        w->writer = nullptr;
        return;
    }
    // The result is dropped, as the callers already have an earlier error to return.
    close_writer(w);
}

// Changes w only once the plug-in has returned a handle. After a failure the stream still counts
// as unopened, and the next frame tries again.
int open_saver_stream(const char *file, int format, int width, int height, int quality, int fps,
                      int palette_pixels, Writer *w) {
    int index = 0;
    qmPluginInfo *p = find_saver(format, PLUGINCAPS_SAVEANIM, &index);
    if (!p || !p->animsavers) return ERR_UNKNOWNANMOUT;
    const int flags = p->animsavers[index].flags;
    // The first frame decides the pixel form for the whole stream. A saver that takes both gets
    // palette pixels if that frame has them and ARGB otherwise; one without the true-colour flag
    // gets palette pixels in any case, and write_frame quantises for it.
    const int palette =
        (palette_pixels && (flags & QM_ANIMSAVER_PALETTE)) || !(flags & QM_ANIMSAVER_TRUECOLOR);
    if (!p->BeginAnimStream || p->codekind == QM_CODEKIND_FOREIGN) return ERR_SAVEANIM;
    void *h = reinterpret_cast<qmBeginAnimStreamFunc>(p->BeginAnimStream)(file, width, height, palette,
                                                                          quality, fps);
    if (!h) return ERR_SAVEANIM;
    w->writer = h;
    w->plugin = p;
    w->format_index = index;
    w->palette_frames = palette;
    return 0;
}

// Brings a frame into the form the writer was opened for. ARGB writers get a converted copy,
// palette writers get chunky pixels as they are, and true-colour frames are quantised first. The
// result then goes to a built-in row or to the plug-in.
int write_frame(Writer *w, const StreamFrame &f, int width, int height, const qmAnimSaveOptions &o) {
    if (!w->plugin && (w->format < 0 || w->format > 2 || !w->writer)) return ERR_UNKNOWNANMOUT;
    int depth = f.chunky ? f.depth : o.depth;
    int pen = f.chunky ? f.pen : -1;
    // Taken from the frame as it came in, before quantising can store a pen of its own in pen.
    const bool transparency = pen != -1 || f.mask || f.alpha;
    int optimize = 0;
    uint32_t *argb = nullptr;
    qmBitmap *pens = f.chunky;
    const uint32_t *palette = f.palette;
    qmBitmap *own_pens = nullptr;
    uint32_t *own_palette = nullptr;
    // Exits after this point go through done, which frees the temporary copies and leaves the
    // frame's own images to the caller.
    auto done = [&](int code) {
        qmos_free(argb);
        if (own_pens) free_chunky(own_pens);
        qmos_free(own_palette);
        return code;
    };
    if (!w->palette_frames) {
        argb = image_to_argb(f.bitmap, 0, 0, width, height, f.mask, f.alpha, f.chunky, f.palette, f.pen,
                             o.fill_colour, 0);
        if (!argb) return ERR_MEM;
    } else if (!f.chunky) {
        // Optimizing is limited to GIF frames without mask or alpha that are quantised here,
        // because the quantiser is then asked to reserve a pen for it. Frames that arrive as
        // palette pixels are written with optimize 0.
        optimize = o.optimize && !f.mask && !f.alpha && w->format == 0;
        qmQuantizeRequest q = {};
        q.bitmap = f.bitmap;
        q.width = width, q.height = height;
        // Depth 8 asks for 256 colours and depth 1 for 2. The same depth is later passed on with
        // the pens, so it must match the palette made here.
        q.count = 1 << depth;
        q.dither = o.dither;
        q.transparent_colour = o.fill_colour;
        q.wanted_pen = 0;
        q.mask = f.mask, q.alpha = f.alpha;
        q.reserve_pen = optimize;
        q.out_pens = &own_pens;
        q.out_palette = &own_palette;
        q.out_transparent_pen = &pen;
        q.alpha_threshold = -1;
        if (int err = quantize_to_palette_bitmap(&q)) return done(err);
        pens = own_pens;
        palette = own_palette;
    }
    if (!w->plugin) {
        const qmAnimWriterRow &row = anim_writers[w->format];
        if (w->palette_frames)
            return done(row.add_pens(w->writer, pens, palette, depth, pen, f.delay, optimize));
        return done(row.add_argb(w->writer, argb, width, height, f.delay));
    }
    const qmPluginSaver &entry = w->plugin->animsavers[w->format_index];
    // A saver that cannot store transparency refuses the frame instead of writing it opaque.
    if (transparency && !(entry.flags & QM_ANIMSAVER_ALPHA)) return done(ERR_SAVERALPHA);
    qmPluginAnimSaveFrame rec = {};
    void *token = nullptr;
    if (w->palette_frames) {
        uint8_t *base = nullptr;
        int bpr = 0;
        // The plane stays locked while the plug-in reads it and is unlocked before done, which may
        // free that very plane.
        if (!(token = lock_plane(pens, &base, &bpr, 0))) return done(ERR_LOCKBMAP);
        rec.pixels = base;
        rec.bytesperrow = bpr;
        rec.palette = palette;
        rec.colours = 1 << depth;
        // The record starts zeroed and 0 is a valid pen, so the flag is what tells a transparent
        // pen 0 from no pen at all.
        if (pen != -1) rec.transparentpen = pen, rec.flags |= 2;
    } else {
        rec.pixels = argb;
        // ARGB rows are packed with 4 bytes to a pixel, so a width of 320 gives 1280 bytes.
        rec.bytesperrow = width * 4;
        if (transparency) rec.flags |= 1;
    }
    rec.delay = f.delay;
    rec.formatid = entry.formatid;
    const int ok = w->plugin->WriteAnimFrame && w->plugin->codekind != QM_CODEKIND_FOREIGN &&
                   reinterpret_cast<qmWriteAnimFrameFunc>(w->plugin->WriteAnimFrame)(w->writer, &rec);
    if (token) unlock_plane(token);
    return done(ok ? 0 : ERR_SAVEANIM);
}

// Both halves of the id must match: numbered streams have a null handle, automatic ones have id 0
// and their own address. The handle is only compared, never followed, so one left over from a
// finished stream yields an error instead of a read of freed memory.
int find_stream(const qmidinfo *id, qmAnimStream **out) {
    for (qmAnimStream *s = anim_stream_list; s; s = s->next)
        if (s->header.id.id == id->id && s->header.id.handle == id->handle) {
            *out = s;
            return 0;
        }
    if (id->handle) return ERR_FINDARRAY;
    set_error_number(id->id);
    return ERR_FINDANIMSTREAM;
}

void unlink_stream(qmAnimStream *s) {
    // Walking the links rather than the nodes lets the head be removed like any other entry. The
    // stream itself is not freed.
    for (qmAnimStream **p = &anim_stream_list; *p; p = &(*p)->next)
        if (*p == s) {
            *p = s->next;
            return;
        }
}

// Closes the file and frees the stream even when closing fails, so the caller gets the error but
// must not touch s again. The stream has to be off the list by now.
int finish_stream(qmVmState *L, qmAnimStream *s) {
    Writer w = {s->format, s->writer, s->plugin, s->format_index, s->palette_frames};
    const int result = close_writer(&w);
    if (s->header.data) free_object_data(L, s->header.data);
    // The held name was made with new and the stream with qmos_alloc, so freeing the stream alone
    // would not run the name's destructor. It is null for streams whose file was opened at once.
    delete s->held;
    qmos_free(s);
    return result;
}

// The file name argument; null for a name too long to keep, with the name stored for the 1052 that the
// command returns.
const char *file_arg(qmVmState *L, int index) {
    const char *file = arg_check_file_name(L, index, 0, nullptr);
    if (std::strlen(file) >= FILE_NAME_SIZE) {
        set_error_string(file);
        return nullptr;
    }
    return file;
}

} // namespace

// Keys that are absent leave the values already in o. Depth and fps out of range are refused,
// while quality is pulled into 1 to 100, so 0 becomes 1 and 250 becomes 100.
int parse_anim_save_options(qmVmState *L, int t, qmAnimSaveOptions *o) {
    opt_get_int(L, t, "dither", &o->dither, nullptr);
    opt_get_int(L, t, "depth", &o->depth, nullptr);
    opt_get_int(L, t, "optimize", &o->optimize, nullptr);
    unsigned fill = 0;
    if (opt_get_uint(L, t, "fillcolor", &fill, nullptr)) o->fill_colour = int(fill);
    int colours = 0;
    // Read after depth, so colors wins when both are given. 16 colours set depth 4; 300 would need
    // depth 9 and fail the range check below.
    if (opt_get_int(L, t, "colors", &colours, nullptr)) o->depth = depth_for_colours(colours);
    opt_get_int(L, t, "quality", &o->quality, nullptr);
    opt_get_int(L, t, "fps", &o->fps, nullptr);
    opt_get_int(L, t, "delay", &o->delay, nullptr);
    opt_get_int(L, t, "x", &o->x, nullptr);
    opt_get_int(L, t, "y", &o->y, nullptr);
    if (o->depth < 1 || o->depth > 8) return ERR_DEPTHRANGE;
    if (o->fps < 1) return ERR_WRONGUSAGE;
    o->quality = o->quality < 1 ? 1 : o->quality > 100 ? 100 : o->quality;
    return 0;
}

// Writes the frames in order through one Writer. A built-in format opens its file before the loop,
// while a plug-in's saver is opened inside it, because its pixel form depends on the first frame.
int cmd_save_anim(qmVmState *L) {
    check_args(L, 2, 4, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    const char *file = file_arg(L, 2);
    if (!file) return ERR_WRITEFILE;
    const int format = arg_opt_integer(L, 3, 0);
    qmAnimSaveOptions o;
    if (vm_get_top(L) >= 4) {
        if (vm_type(L, 4) != QM_TTABLE) return ERR_TABEXPECTED;
        if (int err = parse_anim_save_options(L, 4, &o)) return err;
    }
    qmAnim *a = nullptr;
    if (int err = find_anim(L, &id, &a, 0)) return err;
    Writer w = {format, nullptr, nullptr, 0, format == 0 || format == 2};
    if (format >= 0 && format <= 2)
        if (int err = open_builtin(file, format, a->width, a->height, o.quality, o.fps, &w)) return err;
    int err = 0;
    for (int i = 0; i < a->frame_count && !err; i++) {
        qmFrameImages im;
        // Leaves the loop at once, since no images were delivered that would need freeing.
        if ((err = anim_frame_images(L, a, i, 0, 0, 0, &im))) break;
        if (!w.writer && !(format >= 0 && format <= 2))
            err = open_saver_stream(file, format, a->width, a->height, o.quality, o.fps, im.chunky != nullptr,
                                    &w);
        if (!err) {
            const StreamFrame f = {im.bitmap,  im.mask,  im.alpha, im.chunky,
                                   im.palette, im.depth, im.pen,   anim_frame_delay(a, i)};
            err = write_frame(&w, f, a->width, a->height, o);
        }
        // Runs whether or not the frame was written, so a failed write does not leak the images of
        // its frame.
        frame_images_free(&im);
    }
    // a frame that failed for any reason leaves no cut anim in place of the file there was
    if (err) {
        discard_writer(&w);
        return err;
    }
    return close_writer(&w);
}

int cmd_begin_anim_stream(qmVmState *L) {
    check_args(L, 4, 6, 0, 0);
    int automatic = 0;
    const int n = arg_check_new_id(L, 1, &automatic);
    const char *file = file_arg(L, 2);
    if (!file) return ERR_WRITEFILE;
    const int width = arg_check_integer(L, 3), height = arg_check_integer(L, 4);
    const int format = arg_opt_integer(L, 5, 0);
    qmAnimSaveOptions o;
    if (vm_get_top(L) >= 6 && vm_type(L, 6) == QM_TTABLE)
        if (int err = parse_anim_save_options(L, 6, &o)) return err;
    if (width <= 0 || height <= 0 || !*file) return ERR_WRONGUSAGE;
    if (!image_size_ok(width, height)) return ERR_WRONGUSAGE;
    // A numbered stream that is still open under this id is finished first, so its file is closed
    // before the new one is opened, which matters if both have the same name. An error from that
    // finish is not reported.
    if (!automatic) {
        const qmidinfo old = {n, nullptr};
        qmAnimStream *s = nullptr;
        if (!find_stream(&old, &s)) {
            unlink_stream(s);
            finish_stream(L, s);
        }
    }
    Writer w = {format, nullptr, nullptr, 0, format == 0 || format == 2};
    if (format >= 0 && format <= 2)
        if (int err = open_builtin(file, format, width, height, o.quality, o.fps, &w)) return err;
    // The next and plugin fields are not set below, and held only sometimes, so the block has to
    // come zeroed: the list walk and finish_stream rely on those nulls.
    auto *s = static_cast<qmAnimStream *>(qmos_alloc(sizeof(qmAnimStream), 1));
    if (!s) {
        discard_writer(&w);
        return ERR_MEM;
    }
    s->header.type = OBJ_ANIMSTREAM;
    s->header.id = automatic ? qmidinfo{0, s} : qmidinfo{n, nullptr};
    s->width = width, s->height = height, s->format = format;
    s->palette_frames = w.palette_frames;
    s->writer = w.writer;
    s->quality = o.quality, s->fps = o.fps;
    // a plug-in's saver opens the file at the first frame: the one named now, in the folder named now,
    // whatever folder is current or the folder's path leads to by then
    const std::string kept = fixed_file_name(L, file, KEPT_TO_MAKE);
    // If the fixed name does not fit the field, the name as given is kept; file_arg has already
    // made sure that one fits.
    std::strcpy(s->file, kept.size() < sizeof s->file ? kept.c_str() : file);
    // Only a file still to be opened needs its name held. When the allocation fails, the first
    // frame falls back to s->file.
    if (!s->writer) {
        s->held = new (std::nothrow) HeldFileName;
        if (s->held) s->held->hold(L, file);
    }
    qmAnimStream **p = &anim_stream_list;
    while (*p)
        p = &(*p)->next;
    *p = s;
    return automatic ? push_object_id(L, &s->header.id) : 0;
}

// Writes a brush as the next frame of a stream. Position, fill colour, delay, depth, dither and
// optimize are taken from this call's table, but quality and fps stay as they were when the stream
// began.
int cmd_write_anim_frame(qmVmState *L) {
    check_args(L, 2, 3, 0, 0);
    const qmidinfo sid = arg_check_id(L, 1);
    const qmidinfo bid = arg_check_id(L, 2);
    qmAnimSaveOptions o;
    if (vm_get_top(L) >= 3 && vm_type(L, 3) == QM_TTABLE)
        if (int err = parse_anim_save_options(L, 3, &o)) return err;
    qmAnimStream *s = nullptr;
    if (int err = find_stream(&sid, &s)) return err;
    qmBrush *b = nullptr;
    if (int err = find_brush(L, &bid, &b, 0)) return err;
    const int x = resolve_x(o.x, b->width, s->width, 0), y = resolve_y(o.y, b->height, s->height, 0);
    const int pen = b->chunky ? int(b->transparent_colour) : -1;
    StreamFrame f = {b->bitmap, b->mask, b->alpha, b->chunky, b->palette, b->depth, pen, o.delay};
    qmImageSet made = {};
    // Frees only the images made here. The brush's own planes may also be in f, and they must
    // survive the command.
    auto done = [&](int code) {
        free_image_parts(&made.bitmap, &made.mask, &made.alpha, &made.chunky, nullptr);
        return code;
    };
    // A brush of exactly the stream's size at 0,0 is written directly. Any other is first copied
    // onto an image of the frame's size, because the writer was opened for one fixed size.
    if (x || y || b->width != s->width || b->height != s->height) {
        if (b->chunky) {
            if (!(made.chunky = alloc_chunky(s->width, s->height, 1))) return done(ERR_ALLOCCHUNKY);
        } else {
            if (!(made.bitmap = alloc_bitmap(s->width, s->height, 0, nullptr))) return done(ERR_BITMAP);
            fill_bitmap_rect(made.bitmap, 0, 0, s->width, s->height,
                             o.fill_colour == -1 ? 0 : uint32_t(o.fill_colour) & 0xFFFFFF);
            // Alpha takes precedence: a mask is made only for a brush without alpha, so the frame
            // never carries both.
            if (b->alpha && !(made.alpha = alloc_alpha(s->width, s->height, 1, nullptr, 0)))
                return done(ERR_ALLOCALPHA);
            if (!b->alpha && b->mask &&
                !(made.mask = alloc_mask(made.bitmap, s->width, s->height, 1, nullptr, 0)))
                return done(ERR_ALLOCMASK);
        }
        // the part of the brush that lies inside the frame (clipped in 64 bits: a place near the int
        // limits must not wrap into the frame)
        int sx = 0, sy = 0, dx = x, dy = y, w = b->width, h = b->height;
        // A brush 100 wide at x -20 in a frame 64 wide is cut to sx 20, dx 0 and w 64. If nothing
        // of it lies inside, the copy is skipped and the frame is written with the background
        // alone.
        clip_blit_rect(nullptr, &sx, &sy, &dx, &dy, &w, &h, b->width, b->height, s->width, s->height, 0);
        if (w > 0 && h > 0) {
            blit_rect_copy(b->bitmap, b->chunky, sx, sy, made.bitmap, made.chunky, dx, dy, w, h);
            if (made.alpha) blit_plane(b->alpha, sx, sy, made.alpha, dx, dy, w, h, 0, 0);
            if (made.mask) blit_mask(b->mask, sx, sy, made.mask, dx, dy, w, h, 2, nullptr, 0);
        }
        // Only the planes are exchanged; palette, depth and pen remain the brush's, which the
        // copied pixels still refer to.
        f.bitmap = made.bitmap, f.mask = made.mask, f.alpha = made.alpha, f.chunky = made.chunky;
    }
    Writer w = {s->format, s->writer, s->plugin, s->format_index, s->palette_frames};
    if (!w.writer && !(s->format >= 0 && s->format <= 2)) {
        if (int err = open_saver_stream(s->held && s->held->held() ? s->held->plugin_name().c_str() : s->file,
                                        s->format, s->width, s->height, s->quality, s->fps,
                                        f.chunky != nullptr, &w))
            return done(err);
        // w is a local copy, so without storing these back the next frame would open the file a
        // second time.
        s->writer = w.writer, s->plugin = w.plugin, s->format_index = w.format_index;
        s->palette_frames = w.palette_frames;
    }
    // A failed write leaves the stream open and on the list, so it still has to be finished by the
    // script or at shutdown.
    return done(write_frame(&w, f, s->width, s->height, o));
}

// The stream is gone after this even if an error comes back: that error says the file could not be
// completed, and a second call would no longer find the stream.
int cmd_finish_anim_stream(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    const qmidinfo id = arg_check_id(L, 1);
    qmAnimStream *s = nullptr;
    if (int err = find_stream(&id, &s)) return err;
    unlink_stream(s);
    return finish_stream(L, s);
}

int anim_streams_register() {
    return register_object_list(&anim_stream_list);
}

void anim_streams_free_all(qmVmState *L) {
    while (qmAnimStream *s = anim_stream_list) {
        // The head moves on before finish_stream frees s, which also ends the loop. The file name
        // is copied for the same reason, as the message below needs it after the stream is gone.
        anim_stream_list = s->next;
        // nobody is left to hear that an anim could not be finished but the user
        const std::string file = s->file;
        if (const int err = finish_stream(L, s)) {
            char text[ERROR_TEXT_SIZE];
            get_error_text(err, text, sizeof text);
            std::fprintf(stderr, "QuillmerePlayer: %s: %s\n", file.c_str(), text);
        }
    }
}
