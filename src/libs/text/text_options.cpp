// The option readers of text requests: tab stops, the list arrays and the word indices of a wrap table.
// The layers library reads the same keys when it restyles text layers.
#include <algorithm>
#include <string>
#include <vector>

#include "engine/api.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "libs/text/text_commands.h"
#include "libs/text/text_internal.h"
#include "runtime/command.h"
#include "text/engine/text_objects.h"

// Turns option tables of a script into fields of a text request. The two parsers fetch each key on
// the VM stack, check its type, and copy the values into the caller's arrays; tables of numbers go
// through read_number_list, which pops what it pushed on every return. Problems come back as error
// codes, so a request may be partly filled when a list option fails.
int read_number_list(qmVmState *L, int table, const char *key, int max, std::vector<int> *out, int *found) {
    out->clear();
    push_raw_field(L, table, key);
    const int type = vm_type(L, -1);
    if (type == QM_TNIL) {
        vm_set_top(L, -2);
        return 0;
    }
    if (found) *found = 1;
    if (type != QM_TTABLE) {
        vm_set_top(L, -2);
        return ERR_TABEXPECTED3;
    }
    for (int i = 0;; i++) {
        vm_direct_get_index(L, -1, i);
        const int t = vm_type(L, -1);
        if (t == QM_TNIL) {
            vm_set_top(L, -3);
            return 0;
        }
        if (t != QM_TNUMBER) {
            vm_set_top(L, -3);
            set_error_string(key);
            return ERR_NUMTABLEARG;
        }
        // Tested only once a further number has turned up, so a table of exactly max entries still
        // ends at its nil with 0. With max 31, the entry at index 31 is the one that fails.
        if (int(out->size()) >= max) {
            vm_set_top(L, -3);
            return ERR_INTERNAL;
        }
        out->push_back(number_to_int32(vm_to_number(L, -1)));
        // Pops the entry so that the table is on top again for the next index.
        vm_set_top(L, -2);
    }
}

void text_request_defaults(qmTextLayerStyle *r) {
    r->encoding = text_state()->encoding;
    r->align = TEXTALIGN_LEFT;
    r->frame_count = 1;
    r->framemode = FRAMEMODE_FULL;
}

int parse_tabs_option(qmVmState *L, int table, qmTextLayerStyle *r, int *found) {
    std::vector<int> tabs;
    int here = 0;
    if (int err = read_number_list(L, table, "tabs", TEXT_MAX_TABS - 1, &tabs, &here)) return err;
    if (!here) return 0;
    if (found) *found = 1;
    // The request is touched only after the whole table was read, so an error leaves its tabs as
    // they were. {80, 20, 50} becomes 20, 50, 80 with tab_count 3; duplicates stay, and an empty
    // table gives tab_count 0.
    std::sort(tabs.begin(), tabs.end());
    std::copy(tabs.begin(), tabs.end(), r->tabs);
    r->tab_count = int(tabs.size());
    return 0;
}

int parse_list_options(qmVmState *L, int table, qmTextLayerStyle *r, int fill, int *found) {
    struct Key {
        const char *def, *list;
        int *array;
        int start;
    };
    const Key keys[] = {{"deflistbullet", "listbullet", r->listbullet, BULLET_DASH},
                        {"deflistindent", "listindent", r->listindent, 4},
                        {"deflistoffset", "listoffset", r->listoffset, 0},
                        {"deflistspacing", "listspacing", r->listspacing, 0}};
    // Defaults go in before the lists, which then overwrite the front of each array: deflistindent
    // 6 with listindent {2, 3} gives 2, 3, 6, 6 and so on.
    for (const Key &k : keys) {
        int value = k.start, here = 0;
        opt_get_int(L, table, k.def, &value, &here);
        if (here && found) *found = 1;
        if (here && value < 0) return ERR_WRONGUSAGE;
        if (here || fill) std::fill(k.array, k.array + TEXT_MAX_LISTS, value);
    }
    std::vector<int> entries;
    for (const Key &k : keys) {
        int here = 0;
        const int err = read_number_list(L, table, k.list, TEXT_MAX_LISTS, &entries, &here);
        // more than 32 entries: the first 32 count
        if (err && err != ERR_INTERNAL) return err;
        if (!here) continue;
        if (found) *found = 1;
        const bool spacing = k.array == r->listspacing;
        for (size_t i = 0; i < entries.size(); i++) {
            // Entries ahead of the refused one are already stored by now.
            if (entries[i] < 0 && !spacing) return ERR_WRONGUSAGE;
            k.array[i] = entries[i];
        }
    }
    return 0;
}
