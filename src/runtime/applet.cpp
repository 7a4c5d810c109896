// The program facts, the linked directory trees' release and the slot that hands one to a command, and
// the application icon table (runtime/applet.h).
#include "runtime/applet.h"

#include "os/qmos.h"

// Keeps global state, without locks: the program facts, a slot for one tree and a fixed icon
// table. A tree passes through the slot as a bare pointer, and its final owner releases it with
// free_dir_tree. Icon lookups give an index into the table, where only the paths are freed.
qmProgramFacts program_facts = {};

qmDirTreeNode *declared_tree = nullptr;

// Emptying the slot means a second call gets null, not the same tree again.
qmDirTreeNode *take_declared_tree() {
    qmDirTreeNode *tree = declared_tree;
    declared_tree = nullptr;
    return tree;
}

void free_dir_tree(qmDirTreeNode *node) {
    while (node) {
        // Read before the node is freed; recursion deepens only with nesting.
        qmDirTreeNode *next = node->next;
        free_dir_tree(node->child);
        qmos_free(node->name);
        qmos_free(node);
        node = next;
    }
}

namespace {
constexpr int icon_sizes[APP_ICON_SIZES] = {16, 24, 32, 48, 64, 96, 128, 256, 512, 1024};
constexpr const char *icon_names[APP_ICON_COUNT] = {
    "ic16x16",   "ic24x24",   "ic32x32",     "ic48x48",    "ic64x64",    "ic96x96",     "ic128x128",
    "ic256x256", "ic512x512", "ic1024x1024", "ic16x16s",   "ic24x24s",   "ic32x32s",    "ic48x48s",
    "ic64x64s",  "ic96x96s",  "ic128x128s",  "ic256x256s", "ic512x512s", "ic1024x1024s"};

constexpr qmAppIcon icon_entry(int i) {
    // The remainder repeats the sizes for the selected half: entry 13 is "ic48x48s" with size 48.
    return {nullptr, icon_names[i], icon_sizes[i % APP_ICON_SIZES], icon_sizes[i % APP_ICON_SIZES], 0};
}
} // namespace

qmAppIcon app_icon_table[APP_ICON_COUNT] = {
    icon_entry(0),  icon_entry(1),  icon_entry(2),  icon_entry(3),  icon_entry(4),
    icon_entry(5),  icon_entry(6),  icon_entry(7),  icon_entry(8),  icon_entry(9),
    icon_entry(10), icon_entry(11), icon_entry(12), icon_entry(13), icon_entry(14),
    icon_entry(15), icon_entry(16), icon_entry(17), icon_entry(18), icon_entry(19),
};

int app_icon_index(int width, int height, int selected) {
    if (width != height) return -1;
    for (int i = 0; i < APP_ICON_SIZES; i++)
        if (icon_sizes[i] == width) return selected ? i + APP_ICON_SIZES : i;
    return -1;
}

void free_app_icons() {
    for (qmAppIcon &e : app_icon_table) {
        qmos_free(e.path);
        // Nulling the path keeps a repeated call from freeing it twice.
        e.path = nullptr;
        e.standard = 0;
    }
}
