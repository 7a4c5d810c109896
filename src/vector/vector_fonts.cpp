// The host table of vector-font nodes and the binding of open fonts to vector engines.
#include "vector/vector_fonts.h"

#include <vector>

#include "engine/errcodes.h"
#include "os/qmos.h"
#include "plugins/plugins.h"
#include "text/fonts/fonts.h"

namespace {

std::vector<qmVectorFontNode *> &table() {
    static std::vector<qmVectorFontNode *> nodes;
    return nodes;
}

void drop(qmVectorFontNode *n) {
    release_vector_font(n);
    // The slot is emptied rather than erased: erasing would shift every later node and make the
    // indexes already held in text records name the wrong font.
    if (n->index && n->index <= table().size()) table()[n->index - 1] = nullptr;
    qmos_free(n);
}

} // namespace

int vector_font_bind(fontkindinfo *font, const qmPluginInfo *engine, uint32_t *index) {
    // The walk ends on the null link that closes the list, so storing n through it appends the new
    // node, also when the list was empty.
    qmVectorFontNode **at = &font->vector_fonts;
    for (; *at; at = &(*at)->next)
        if ((*at)->engine == engine) {
            *index = (*at)->index;
            return 0;
        }
    auto *n = static_cast<qmVectorFontNode *>(qmos_alloc(sizeof(qmVectorFontNode), 1));
    if (!n) return ERR_MEM;
    n->engine = engine, n->font = font;
    if (engine->codekind != QM_CODEKIND_FOREIGN && engine->CreateVectorFont)
        n->handle = engine->CreateVectorFont(font_ft_face(font));
    if (!n->handle) {
        qmos_free(n);
        return ERR_VFONT;
    }
    try {
        // Entered in the table before it is linked into the font's list, so a failed push_back
        // leaves the list unchanged and only the handle and node to undo.
        table().push_back(n);
    } catch (...) {
        release_vector_font(n);
        qmos_free(n);
        return ERR_MEM;
    }
    n->index = uint32_t(table().size());
    *at = n;
    *index = n->index;
    return 0;
}

qmVectorFontNode *vector_font_node(uint32_t index) {
    // Index 0 is tested first, since index - 1 would wrap round to a huge value.
    return index && index <= table().size() ? table()[index - 1] : nullptr;
}

fontkindinfo *font_of_vector_font(uint32_t handle) {
    const qmVectorFontNode *n = vector_font_node(handle);
    return n ? n->font : nullptr;
}

void release_vector_font(qmVectorFontNode *n) {
    if (n->handle && n->engine->codekind != QM_CODEKIND_FOREIGN && n->engine->FreeVectorFont)
        n->engine->FreeVectorFont(n->handle);
    n->handle = nullptr;
}

void free_vector_fonts() {
    for (qmVectorFontNode *n : table())
        if (n) {
            n->font->vector_fonts = nullptr;
            release_vector_font(n);
            qmos_free(n);
        }
    table().clear();
}

void vector_fonts_forget(fontkindinfo *font) {
    while (qmVectorFontNode *n = font->vector_fonts) {
        // Unlinked first, because drop frees n and its next with it.
        font->vector_fonts = n->next;
        drop(n);
    }
}
