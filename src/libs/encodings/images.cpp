// Table and function images: what the writer (images_write.cpp) and the reader (images_read.cpp) share,
// the choice of format by adapter name, the serializer look-up and the opening of a serializer handle,
// the buffer growth and the depth check of nested tables.
#include "images.h"

#include <new>
#include <string>

#include "engine/api.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "libs/encodings/images_internal.h"
#include "libs/encodings/json.h"

const qmSerializerFuncs *(*image_plugin_serializer)(const char *name) = plugin_serializer;

// --- formats and serializers ---

int is_inbuilt_adapter(const char *name) {
    return !name || !*name || text_compare_nocase(name, "inbuilt") == 0;
}

int find_serializer(const char *name, const qmSerializerFuncs **out) {
    const qmSerializerFuncs *s = nullptr;
    if (name && text_compare_nocase(name, "default") == 0)
        s = get_inbuilt_serializer();
    else if (image_plugin_serializer && name)
        s = image_plugin_serializer(name);
    if (!s) {
        set_error_string(name);
        return ERR_FINDPLUGIN;
    }
    *out = s;
    return 0;
}

// --- shared by the writer and the reader ---

namespace imagebits {

bool resize(std::string *s, size_t n) {
    try {
        s->resize(n);
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

int enter_table(qmVmState *L, int depth) {
    if (depth >= IMAGE_MAX_DEPTH || !vm_check_stack(L, 4)) return ERR_STACK;
    return 0;
}

int open_serializer(HandleGuard *g, const char *adapter, qmReadFunc read, qmWriteFunc write, void *user,
                    const qmTagItem *tags) {
    const qmSerializerFuncs *ser;
    if (int rc = find_serializer(adapter, &ser)) return rc;
    static const qmTagItem no_tags[] = {{0, 0}};
    g->ser = ser;
    g->handle = ser->init(read, write, user, tags ? tags : no_tags);
    return g->handle ? 0 : ERR_SERIALIZE;
}

} // namespace imagebits
