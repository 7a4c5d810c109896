// Loader lists and loader chains: one list of plug-ins per loadable capability, and the walk of a chain
// string ("plugin|inbuilt|native", module names) that decides which plug-ins and built-in readers are
// tried, in which order, for one load.
#include <cstring>

#include "engine/errcodes.h"
#include "os/qmos.h"
#include "plugins/plugins.h"

namespace {

constexpr int WORD_SIZE = 256; // chain words are cut to 255 characters
constexpr const char *DEFAULT_CHAIN = "plugin|inbuilt|native";
constexpr int LIST_COUNT = 8;

// Indexed like the loaderflags words of the information record.
qmLoaderNode *lists[LIST_COUNT];

int list_index(uint32_t capability) {
    switch (capability) {
    case PLUGINCAPS_FILEADAPTER: return 0;
    case PLUGINCAPS_DIRADAPTER: return 1;
    case PLUGINCAPS_IMAGE: return 2;
    case PLUGINCAPS_ANIM: return 3;
    case PLUGINCAPS_SOUND: return 4;
    case PLUGINCAPS_VIDEO: return 5;
    case PLUGINCAPS_NETWORKADAPTER: return 6;
    case PLUGINCAPS_ICON: return 7;
    default: return -1;
    }
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool same_word(const char *a, const char *b) {
    if (!a || !b) return false;
    while (*a && lower(*a) == lower(*b))
        ++a, ++b;
    return *a == *b;
}

// Copies the word at p (up to "|" or the end, cut to 255 characters) into word; returns where the word
// ended, on its "|" or the terminating zero.
const char *take_word(const char *p, char *word) {
    int n = 0;
    for (; *p && *p != '|'; ++p)
        if (n < WORD_SIZE - 1) word[n++] = *p;
    word[n] = 0;
    return p;
}

bool is_default_chain(const char *chain) {
    return !chain || !*chain || same_word(chain, "default");
}

bool in_list(const qmPluginInfo *info, int index) {
    for (qmLoaderNode *n = lists[index]; n; n = n->next)
        if (n->info == info) return true;
    return false;
}

bool eligible(const qmLoaderIter *it, const qmLoaderNode *node, const char *word, int index) {
    const qmPluginInfo *info = node->info;
    if (info->disabled) return false;
    if ((info->loaderflags[index] & uint32_t(it->mode)) && !info->required) return false;
    const bool own_name = same_word(word, info->modulename);
    if (info->chainnamed) return own_name;
    return own_name || same_word(word, "plugin") || same_word(word, "default");
}

qmLoaderNode *first_eligible(const qmLoaderIter *it, qmLoaderNode *from, const char *word, int index) {
    for (qmLoaderNode *n = from; n; n = n->next)
        if (eligible(it, n, word, index)) return n;
    return nullptr;
}

} // namespace

void init_loader_iter(qmLoaderIter *it, const char *chain, uint32_t capability, int mode) {
    *it = {};
    it->capability = capability;
    it->mode = mode;
    if (is_default_chain(chain)) {
        std::memcpy(it->default_buffer, DEFAULT_CHAIN, std::strlen(DEFAULT_CHAIN) + 1);
        it->position = it->default_buffer;
    } else {
        it->position = chain;
    }
}

int next_loader(qmLoaderIter *it) {
    const int index = list_index(it->capability);
    for (;;) {
        if (it->resume) {
            qmLoaderNode *node = first_eligible(it, it->resume, "plugin", index);
            it->resume = node ? node->next : nullptr;
            if (node) {
                it->current = node;
                return LOADER_PLUGIN;
            }
        }
        if (it->exhausted || !it->position) return LOADER_NONE;

        char word[WORD_SIZE];
        const char *end = take_word(it->position, word);
        if (*end) {
            it->position = end + 1;
        } else {
            it->position = end;
            it->exhausted = 1;
        }
        // An empty word (two "|" in a row, or a leading or trailing "|") names nothing: it is skipped.
        if (!word[0]) continue;
        if (same_word(word, "inbuilt")) return LOADER_INBUILT;
        if (same_word(word, "native")) return LOADER_NATIVE;
        if (index < 0) continue;

        if (!same_word(word, "default")) {
            // A plug-in that declined the list at binding joins it once a chain names it, and from then
            // on answers only to its own name.
            qmPluginInfo *named = find_plugin_by_module(word, 1);
            if (named && (named->capabilities & it->capability) && !in_list(named, index) &&
                loader_list_add(named, it->capability) == 0)
                named->chainnamed = 1;
        }
        qmLoaderNode *node = first_eligible(it, lists[index], word, index);
        if (!node) continue;
        it->current = node;
        // Only "plugin" walks on through the list; "default" and a module name yield one plug-in.
        if (same_word(word, "plugin")) it->resume = node->next;
        return LOADER_PLUGIN;
    }
}

int loader_string_allows(const char *chain, const char *name, int plugin_word_admits) {
    if (is_default_chain(chain)) return 1;
    const bool plugin_name = !is_builtin_loader_name(name) && !same_word(name, "plugin");
    char word[WORD_SIZE];
    for (const char *p = chain;;) {
        p = take_word(p, word);
        if (name && same_word(word, name)) return 1;
        if (plugin_name && plugin_word_admits && same_word(word, "plugin")) return 1;
        if (!*p) return 0;
        ++p;
    }
}

int is_builtin_loader_name(const char *name) {
    return is_default_chain(name) || same_word(name, "inbuilt") || same_word(name, "native");
}

const char *loader_name(const void *identity) {
    if (!identity) return "inbuilt";
    if (identity == reinterpret_cast<const void *>(uintptr_t(1))) return "native";
    return static_cast<const qmPluginInfo *>(identity)->modulename;
}

int loader_list_add(qmPluginInfo *info, uint32_t capability) {
    const int index = list_index(capability);
    if (index < 0 || !info) return ERR_WRONGUSAGE;
    // A plug-in that adds itself again keeps its one place: a second node would be tried twice.
    if (in_list(info, index)) return 0;
    auto *node = static_cast<qmLoaderNode *>(qmos_alloc(int(sizeof(qmLoaderNode)), 1));
    if (!node) return ERR_MEM;
    node->info = info;
    qmLoaderNode **tail = &lists[index];
    while (*tail)
        tail = &(*tail)->next;
    *tail = node;
    return 0;
}

void loader_list_remove(qmPluginInfo *info, uint32_t capability) {
    const int index = list_index(capability);
    if (index < 0) return;
    for (qmLoaderNode **link = &lists[index]; *link;) {
        qmLoaderNode *n = *link;
        if (n->info == info) {
            *link = n->next;
            qmos_free(n);
        } else {
            link = &n->next;
        }
    }
}

int set_loader_flags(qmPluginInfo *info, uint32_t capability, uint32_t value) {
    const int index = list_index(capability);
    if (index >= 0 && info) info->loaderflags[index] = value;
    return 0;
}

qmLoaderNode *loader_list(uint32_t capability) {
    const int index = list_index(capability);
    return index < 0 ? nullptr : lists[index];
}

void free_loader_lists() {
    for (qmLoaderNode *&head : lists) {
        while (head) {
            qmLoaderNode *next = head->next;
            qmos_free(head);
            head = next;
        }
    }
}
