// The icon loader chain: icon plug-ins (LoadIcon, GetIconImages, FreeIcon), the built-in container
// reader over the image loader chain, and no native icon reader.
#include <cstring>

#include <quillmere/qmplugin.h>

#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "objects/icon/icon.h"
#include "objects/icon/icon_plugin.h"
#include "os/qmos.h"
#include "plugins/image_source.h"
#include "plugins/plugins.h"
#include "runtime/streams.h"

namespace {

// The built-in reader: the picture as ARGB words, which must carry alpha and the marker.
int load_container(const char *loader, const char *file, const char *adapter, qmIconEntry **out) {
    qmImageLoadRequest req = {};
    req.loader = loader;
    req.adapter = adapter;
    req.flags = IMGREQ_ALPHA_OPTIONAL | IMGREQ_COMPACT;
    qmImageSource *source = nullptr;
    int w = 0, h = 0, row = 0, vector = 0;
    // A loader chain that reports success without a source counts as a failure too. The request's
    // palette is freed on both ways out, as the container needs none.
    if (load_image_chain(file, &req, &source, &w, &h, &row, &vector) || !source) {
        qmos_free(req.palette);
        return ERR_LOADICON;
    }
    qmos_free(req.palette);
    int rc = ERR_LOADICON;
    const auto *words = static_cast<const uint32_t *>(image_source_pixels(source));
    // The decoder finds row y at y * width, so the rows must follow each other without padding:
    // row has to equal w.
    if (!vector && req.alpha && words && row == w) rc = icon_container_decode(words, w, h, out);
    // Released after decoding because the words belong to the source; the entries hold copies of
    // their own.
    image_source_release(source);
    return rc;
}

char *copy_text(const char *text) {
    if (!text) return nullptr;
    const size_t n = std::strlen(text);
    auto *out = static_cast<char *>(qmos_alloc(int(n + 1), 0));
    if (out) std::memcpy(out, text, n + 1);
    return out;
}

// A picture of a plug-in's image: its pixels (one byte a pixel with a palette, else four) and palette.
int copy_picture(const qmIconImage *img, qmIconPicture *out) {
    const bool pens = img->palette != nullptr;
    const int64_t bytes = int64_t(img->width) * img->height * (pens ? 1 : 4);
    // Limits a picture to 2^30 bytes, which still fits the int passed to qmos_alloc.
    if (img->width < 1 || img->height < 1 || !img->pixels || bytes > (int64_t(1) << 30)) return ERR_LOADICON;
    out->pixels = qmos_alloc(int(bytes), 0);
    if (!out->pixels) return ERR_MEM;
    std::memcpy(out->pixels, img->pixels, size_t(bytes));
    // Without a palette the depth and pen the plug-in reports are ignored: such a picture is 32
    // bits deep and has no transparent pen.
    out->depth = pens ? img->depth : 32;
    out->pen = pens ? img->pen : -1;
    if (pens) {
        out->palette = static_cast<uint32_t *>(qmos_alloc(1024, 0));
        // The pixels stay in the picture here; the caller frees them with the entry.
        if (!out->palette) return ERR_MEM;
        std::memcpy(out->palette, img->palette, 1024);
    }
    return 0;
}

// One icon plug-in: 0 with the entries (and the properties when asked), else nonzero.
int load_plugin_icon(qmPluginInfo *info, const char *file, const char *adapter, qmIconEntry **out,
                     qmIconProperties *props) {
    // Starts blank, so properties the plug-in does not fill in read as 0 or null.
    qmIconPluginProps pp = {};
    if (props) *props = {};
    // The properties tag comes first so that it can be left out: without props the plug-in gets
    // tags + 1, which begins at the adapter tag.
    const qmTagItem tags[] = {{2, props ? intptr_t(&pp) : 0}, {1, intptr_t(adapter)}, {0, 0}};
    auto load = reinterpret_cast<IconLoadFn>(info->LoadIcon);
    auto images = reinterpret_cast<IconImagesFn>(info->GetIconImages);
    auto release = reinterpret_cast<IconFreeFn>(info->FreeIcon);
    void *handle = plugin_call(info, load, file, props ? tags : tags + 1);
    if (!handle) return ERR_LOADICON;
    qmIconEntry *list = nullptr;
    int rc = 0;
    for (const qmIconImage *img = plugin_call(info, images, handle, static_cast<void *>(nullptr)); img && !rc;
         img = img->next) {
        auto *e = static_cast<qmIconEntry *>(qmos_alloc(int(sizeof(qmIconEntry)), 1));
        if (!e) {
            rc = ERR_MEM;
            break;
        }
        e->width = img->width, e->height = img->height;
        e->standard = img->flags & 1;
        rc = copy_picture(img, &e->normal);
        // A selected image belongs to the normal image right before it. Moving img on here makes
        // the loop's own step pass over both; a pair of different sizes fails the whole icon.
        if (!rc && img->next && (img->next->flags & 2)) {
            img = img->next;
            if (img->width != e->width || img->height != e->height)
                rc = ERR_LOADICON;
            else
                rc = copy_picture(img, &e->selected);
        }
        // Inserted even when a copy failed, so that freeing the list below also frees what this
        // entry already holds.
        icon_entry_insert(&list, e);
    }
    // an icon without images is of no use to anything that takes icons
    if (!rc && !list) rc = ERR_LOADICON;
    if (!rc && props) {
        // viewall has no field of its own in the plug-in's record; it is bit 0 of flags.
        props->type = pp.type, props->viewmode = pp.viewmode, props->viewall = pp.flags & 1;
        props->iconx = pp.iconx, props->icony = pp.icony, props->drawerx = pp.drawerx;
        props->drawery = pp.drawery, props->drawerwidth = pp.drawerwidth,
        props->drawerheight = pp.drawerheight;
        props->stacksize = pp.stacksize;
        props->defaulttool = copy_text(pp.defaulttool);
        if (pp.tooltypes) {
            int n = 0;
            while (pp.tooltypes[n])
                n++;
            // One slot more than there are texts, for the ending null that icon_properties_free
            // stops at: three tool types take four pointers.
            props->tooltypes = static_cast<char **>(qmos_alloc(int(sizeof(char *)) * (n + 1), 1));
            for (int i = 0; props->tooltypes && i < n; i++)
                props->tooltypes[i] = copy_text(pp.tooltypes[i]);
        }
    }
    // The handle is given back on success and failure alike, but not before images, palettes and
    // texts are copied, as these are the plug-in's.
    plugin_call(info, release, handle);
    if (rc) {
        // The entries and properties gathered so far are dropped, so the next loader in the chain
        // starts from nothing.
        icon_entries_free(list);
        if (props) icon_properties_free(props);
        return rc;
    }
    *out = list;
    return 0;
}

} // namespace

int icon_file_load(const char *loader, const char *file, const char *adapter, qmIconEntry **entries,
                   void **loader_used, qmIconProperties *props) {
    *entries = nullptr;
    if (loader_used) *loader_used = nullptr;
    if (props) *props = {};
    // Null, an empty text and "default" all select the standard chain, in which plug-ins come
    // before the built-in reader.
    const char *chain =
        loader && loader[0] && std::strcmp(loader, "default") ? loader : "plugin|inbuilt|native";
    qmLoaderIter it = {};
    init_loader_iter(&it, chain, PLUGINCAPS_ICON, LOADER_MODE_DEFAULT);
    // The first loader that succeeds ends the walk. A kind that is neither built in nor a plug-in
    // is passed over, which is how "native" in the standard chain has no effect.
    for (int kind; (kind = next_loader(&it)) != LOADER_NONE;) {
        if (kind == LOADER_INBUILT) {
            // The same chain text goes on to the image loaders, which read the picture. Properties
            // and loader_used stay blank, as a container has neither.
            if (icon_container_decode_file(chain, file, adapter, entries) == 0) return 0;
        } else if (kind == LOADER_PLUGIN) {
            if (load_plugin_icon(it.current->info, file, adapter, entries, props) == 0) {
                if (loader_used) *loader_used = it.current->info;
                return 0;
            }
        }
    }
    // The file name is kept for the message of either error: a file that can be read was refused
    // by the loaders, any other could not be opened at all.
    set_error_string(file);
    return file_readable(file, adapter) ? ERR_LOADICON : ERR_READFILE;
}

int icon_container_decode_file(const char *chain, const char *file, const char *adapter, qmIconEntry **out) {
    // Gives code outside this unit the reader without the plug-in walk. *out is not touched when
    // the picture itself fails to load, so callers set it beforehand.
    return load_container(chain, file, adapter, out);
}
