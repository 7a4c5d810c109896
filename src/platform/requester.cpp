// The requester dispatch: the requester adapter when it offers a requester, else the built-in one. What
// an adapter hands back is copied within bounds and handed back with its FreeRequest.
#include "platform/requester.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include <quillmere/qmplugin.h>

#include "display/display.h"
#include "display/display_backend.h"
#include "engine/errcodes.h"
#include "os/qmos.h"
#include "platform/dialog.h"
#include "platform/qmos_platform.h"
#include "runtime/errors.h"
#include "runtime/message_table.h"
#include "runtime/services.h"
#include "charset/encoding.h"

namespace {

// Longest path and text taken from an adapter; longer ones are cut.
constexpr size_t ADAPTER_PATH_MAX = 4096;
// Both bounds also keep the length plus its NUL well inside the int that qmos_alloc takes in
// copy_bounded.
constexpr size_t ADAPTER_TEXT_MAX = 1u << 20;

// The adapter when it is installed, runs native code and offers the requester.
qmPluginInfo *adapter_for(uint32_t bit, qmPluginFunc slot_of(qmPluginInfo *)) {
    qmPluginInfo *info = requester_adapter();
    if (!info || !(info->reqadapterflags & bit) || info->codekind == QM_CODEKIND_FOREIGN) return nullptr;
    // The flag bit alone is not enough: an adapter that sets it but leaves the slot null counts as
    // not offering the requester. Callers can therefore call the slot without testing it again.
    return slot_of(info) ? info : nullptr;
}

// Without a display the adapter gets a null first argument.
void *platform_data(displayarrayinfo *d) {
    return d ? d->platform_data : nullptr;
}

// The kind tells the adapter which requester the block came from: 0 file, 1 path, 2 string, 3
// font. A null result is skipped, so callers can pass on whatever the adapter left in the answer.
// An adapter without a FreeRequest keeps its block.
void free_result(qmPluginInfo *info, int kind, void *result) {
    if (result && info->FreeRequest) reinterpret_cast<qmReqFreeFunc>(info->FreeRequest)(kind, result);
}

// The built-in requesters need SDL's video; without it nothing can be shown, which is 1010 (a 0 would
// read as an answer).
bool builtin_ready(qmVmState *L) {
    return qmos_ensure_application(L) == 0;
}

// Back to the caller's window once a built-in requester closed.
void reactivate(displayarrayinfo *d) {
    if (d) display_activate(d, 1);
}

// A new block with at most max bytes of text (cut at a UTF-8 boundary), or null when out of memory.
char *copy_bounded(const char *text, size_t max) {
    // strnlen stops at max, so a text with no NUL within the bound is not read beyond it.
    size_t n = strnlen(text, max);
    // n == max means the text fills the bound or runs past it. A text of exactly max bytes that
    // ends in a whole sequence keeps its full length.
    if (n == max) n = utf8_cut(text, n);
    char *copy = static_cast<char *>(qmos_alloc(int(n + 1), 0));
    if (!copy) return nullptr;
    std::memcpy(copy, text, n);
    copy[n] = 0;
    return copy;
}

// An adapter's path: the directory before its last "/" ("/" for a file at the root) and a file name
// after it, which must not be empty.
bool split_adapter_path(const std::string &path, std::string *dir, std::string *name) {
    // "/a/b.txt" gives "/a" and "b.txt", "/b" gives "/" and "b", and a bare "b" gives an empty
    // directory. "/a/" gives an empty name and so false, with both outputs already written.
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        dir->clear();
        *name = path;
    } else {
        *dir = slash == 0 ? "/" : path.substr(0, slash);
        *name = path.substr(slash + 1);
    }
    return !name->empty();
}

bool same_nocase(const char *a, const std::string &b) {
    return text_compare_nocase(a, b.c_str()) == 0;
}

// The catalog's word for id, or the fallback when the catalog gives null or an empty text, so a
// button label made from it is not blank.
std::string word(int id, const char *fallback) {
    const char *w = message_text(id);
    return w && *w ? w : fallback;
}

} // namespace

size_t utf8_cut(const char *text, size_t n) {
    // back over continuation bytes, then over the lead byte whose sequence would not be whole
    size_t k = n;
    while (k > 0 && (static_cast<unsigned char>(text[k - 1]) & 0xC0) == 0x80)
        k--;
    // Nothing but continuation bytes, or n was 0: there is no lead byte to keep.
    if (k == 0) return 0;
    const unsigned char lead = static_cast<unsigned char>(text[k - 1]);
    size_t need = 1;
    if (lead >= 0xF0)
        need = 4;
    else if (lead >= 0xE0)
        need = 3;
    else if (lead >= 0xC0)
        need = 2;
    // k - 1 is the index of the last lead byte, so n - (k - 1) bytes of its sequence are present.
    // For the bytes 61 C3 A9 and n = 2 the lead C3 needs 2 bytes and has 1, so the result is 1;
    // with n = 3 it has both and the result stays 3.
    return n - (k - 1) >= need ? n : k - 1;
}

// Clearing the pointers and the count leaves no dangling blocks in the record, so it can be filled
// again. The chosen field keeps its value.
void free_file_result(qmFileResult *r) {
    if (!r) return;
    qmos_free(r->directory);
    qmos_free(r->names);
    r->directory = r->names = nullptr;
    r->count = 0;
}

bool is_all_files_pattern(const char *p) {
    return !p || !*p || std::strcmp(p, "*") == 0 || std::strcmp(p, "#?") == 0;
}

// The whole text is compared, once with the English words and once with the catalog's, so an order
// such as "Cancel|OK" falls through to REQBUTTONS_OWN. So does an empty text, because only null
// stands for OK.
uint32_t button_set_of(const char *b) {
    if (!b) return REQBUTTONS_OK;
    const std::string ok = word(MSG_OK, "OK"), cancel = word(MSG_CANCEL, "Cancel"), yes = word(MSG_YES, "Yes"),
                      no = word(MSG_NO, "No");
    if (same_nocase(b, "OK") || same_nocase(b, ok)) return REQBUTTONS_OK;
    if (same_nocase(b, "OK|Cancel") || same_nocase(b, ok + "|" + cancel)) return REQBUTTONS_OKCANCEL;
    if (same_nocase(b, "Yes|No") || same_nocase(b, yes + "|" + no)) return REQBUTTONS_YESNO;
    if (same_nocase(b, "Yes|No|Cancel") || same_nocase(b, yes + "|" + no + "|" + cancel))
        return REQBUTTONS_YESNOCANCEL;
    return REQBUTTONS_OWN;
}

uint32_t icon_flag_of(int icon) {
    // Icon 0 gives 0x20 and icon 4 gives 0x200. These bits lie above the REQBUTTONS_ values, which
    // end at 16, so system_request can join both in one flags word.
    return icon >= 0 && icon <= 4 ? 0x20u << icon : 0;
}

uint32_t string_type_bits(int type, int hidden) {
    // Types 1 to 4 become the bits 1, 2, 4 and 8, and other types set none. Type 3 with hidden
    // gives 4 | 0x10 = 0x14.
    const uint32_t bits = type >= 1 && type <= 4 ? 1u << (type - 1) : 0;
    return bits | (hidden ? 0x10u : 0);
}

bool is_number_text(const char *t, size_t n) {
    if (n == 0) return false;
    // These have no digit yet but are the beginnings of a number, so they must pass while the user
    // is still typing.
    if ((n == 1 && (t[0] == '-' || t[0] == '.')) || (n == 2 && t[0] == '-' && t[1] == '.')) return true;
    size_t i = t[0] == '-' ? 1 : 0;
    if (i == n) return false;
    int dots = 0;
    // At most one dot may appear, at any place, so "1.", ".5" and "-1.5" pass. "1.2.3" fails at
    // its second dot and "1-" at the sign, which is accepted only in front.
    for (; i < n; i++) {
        if (t[i] == '.') {
            if (++dots > 1) return false;
        } else if (t[i] < '0' || t[i] > '9') {
            return false;
        }
    }
    return true;
}

int split_multiselect(const char *list, size_t size, std::string *directory, std::vector<std::string> *names) {
    if (!list) return ERR_WRONGUSAGE;
    size = size < MULTISELECT_MAX_BYTES ? size : MULTISELECT_MAX_BYTES;
    std::vector<std::string> out;
    size_t pos = 0;
    for (;;) {
        if (pos >= size) return ERR_WRONGUSAGE; // the list has no end within its bound
        const size_t n = strnlen(list + pos, size - pos);
        // strnlen returning all the remaining bytes means that no NUL was found, so this path is
        // not terminated within the bound.
        if (pos + n >= size) return ERR_WRONGUSAGE;
        if (n == 0) break;
        // Tested before adding, so a list of exactly MULTISELECT_MAX_NAMES paths is still
        // accepted.
        if (int(out.size()) >= MULTISELECT_MAX_NAMES) return ERR_WRONGUSAGE;
        out.emplace_back(list + pos, n);
        pos += n + 1;
    }
    if (out.empty()) return ERR_WRONGUSAGE;
    // The outputs are not touched until the whole list has been read. A path without a file name
    // can still stop the loop below halfway, so callers use the outputs only when the result is 0.
    names->clear();
    for (size_t i = 0; i < out.size(); i++) {
        std::string dir, name;
        if (!split_adapter_path(out[i], &dir, &name)) return ERR_WRONGUSAGE;
        // "/a/x" followed by "/a/y" gives the directory "/a" and the names "x" and "y". The
        // directories of later paths are dropped, not compared with the first.
        if (i == 0) *directory = dir;
        names->push_back(std::move(name));
    }
    return 0;
}

int parse_font_result(const char *text, size_t size, uint32_t flags, qmFontResult *out) {
    if (!text) return ERR_WRONGUSAGE;
    const size_t n = strnlen(text, size);
    const char *end = text + n;
    const char *bar1 = static_cast<const char *>(std::memchr(text, '|', n));
    if (!bar1) return ERR_WRONGUSAGE;
    // The search covers only the bytes between the first bar and the end, which may be none.
    const char *bar2 = static_cast<const char *>(std::memchr(bar1 + 1, '|', size_t(end - bar1 - 1)));
    if (!bar2) return ERR_WRONGUSAGE;
    // decimal numbers with nothing else in their fields, in range
    auto number = [](const char *from, const char *to, long max, long *value) {
        // At most 12 digits, so leading zeros are allowed up to that length. An empty field fails.
        if (from == to || to - from > 12) return false;
        long v = 0;
        for (const char *p = from; p < to; p++) {
            if (*p < '0' || *p > '9') return false;
            v = v * 10 + (*p - '0');
            // Checking after each digit keeps v at or below max before the next multiplication.
            // With the largest max, 0xFFFFFF, v reaches at most 167772159, which fits a 32-bit
            // long.
            if (v > max) return false;
        }
        *value = v;
        return true;
    };
    long fsize, colour;
    // Both numbers are checked before the first write to out, which keeps the record unchanged on
    // an error. The colour field runs to the end of the text, so a third bar fails as a non-digit.
    if (!number(bar1 + 1, bar2, 10000, &fsize) || !number(bar2 + 1, end, 0xFFFFFF, &colour)) return ERR_WRONGUSAGE;
    size_t flen = size_t(bar1 - text);
    if (flen > sizeof out->family - 1) flen = utf8_cut(text, sizeof out->family - 1);
    std::memcpy(out->family, text, flen);
    out->family[flen] = 0;
    out->size = int(fsize);
    out->color = unsigned(colour);
    // Bit i of the flags selects entry i, and the lowest set bit wins: 0x10 is bit 4 and gives 80.
    // With none of the eleven bits set the caller's preset weight stays.
    static const int weights[] = {0, 40, 50, 75, 80, 100, 180, 200, 205, 210, 215};
    for (int i = 0; i < 11; i++)
        if (flags & (1u << i)) {
            out->weight = weights[i];
            break;
        }
    // The slant bits follow the weight bits: 0x800 gives 0, 0x1000 gives 100 and 0x2000 gives 110.
    // With none set the preset slant stays.
    static const int slants[] = {0, 100, 110};
    for (int i = 0; i < 3; i++)
        if (flags & (0x800u << i)) {
            out->slant = slants[i];
            break;
        }
    // Unlike weight and slant, these four are written in either case, so a clear bit overwrites a
    // preset with 0.
    out->underline = (flags & 0x4000) ? 1 : 0;
    out->strikeout = (flags & 0x8000) ? 1 : 0;
    out->bold = (flags & 0x10000) ? 1 : 0;
    out->italic = (flags & 0x20000) ? 1 : 0;
    return 0;
}

// --- the requesters ---

int system_request(qmVmState *L, displayarrayinfo *d, const char *title, const char *body, const char *buttons,
                   int icon, int tagword, int *chosen) {
    const uint32_t set = button_set_of(buttons);
    if (qmPluginInfo *ad = adapter_for(REQADAPTER_SYSTEM, [](qmPluginInfo *i) { return i->SystemRequest; })) {
        // The zero entries end the tag list, so an unused slot 1 already serves as its end.
        qmTagItem tags[3] = {{1, tagword}, {0, 0}, {0, 0}};
        // Only a custom set needs its text sent, as the flags word describes the others. The text
        // is not null here, because button_set_of turns null into REQBUTTONS_OK.
        if (set == REQBUTTONS_OWN) tags[1] = {2, reinterpret_cast<intptr_t>(buttons)};
        return reinterpret_cast<qmReqSystemFunc>(ad->SystemRequest)(platform_data(d), title, body,
                                                                     set | icon_flag_of(icon), chosen, tags);
    }
    // Checked only once no adapter has taken the request, so the adapter route does not depend on
    // SDL's video.
    if (!builtin_ready(L)) return ERR_WINDOW;
    // the buttons left to right; their results: the last 0, the others 1, 2, ... from the left
    std::vector<std::string> labels;
    std::vector<int> results;
    auto add = [&](const std::string &label, int result) {
        labels.push_back(label);
        results.push_back(result);
    };
    switch (set) {
    case REQBUTTONS_OK: add(word(MSG_OK, "OK"), 0); break;
    case REQBUTTONS_OKCANCEL:
        add(word(MSG_OK, "OK"), 1);
        add(word(MSG_CANCEL, "Cancel"), 0);
        break;
    case REQBUTTONS_YESNO:
        add(word(MSG_YES, "Yes"), 1);
        add(word(MSG_NO, "No"), 0);
        break;
    case REQBUTTONS_YESNOCANCEL:
        add(word(MSG_YES, "Yes"), 1);
        add(word(MSG_NO, "No"), 2);
        add(word(MSG_CANCEL, "Cancel"), 0);
        break;
    default: {
        // Splits at each bar and keeps empty labels, so "A||B" makes three buttons. A text without
        // a bar makes one.
        std::string all(buttons);
        size_t start = 0;
        for (;;) {
            const size_t bar = all.find('|', start);
            labels.push_back(all.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
            if (bar == std::string::npos) break;
            start = bar + 1;
        }
        // "Save|Discard|Cancel" gives the results 1, 2 and 0. A single button is also the last one
        // and gives 0.
        for (size_t i = 0; i < labels.size(); i++)
            results.push_back(i + 1 == labels.size() ? 0 : int(i + 1));
    }
    }
    *chosen = 0;
    const int rc = message_box(title ? title : "", body ? body : "", icon, labels, results, chosen);
    reactivate(d);
    return rc;
}

int file_request(qmVmState *L, displayarrayinfo *d, const char *title, const char *pattern, int mode,
                 const char *path, const char *file, const qmFileFilter *filters, int hide_icons,
                 const qmReqGeometry *geometry, int tagword, qmFileResult *result) {
    (void)hide_icons;
    // Reset first, so each early return reads as nothing chosen. The two pointers are left alone,
    // so the caller must pass a record that owns no blocks.
    result->chosen = 0;
    result->count = 0;
    if (qmPluginInfo *ad = adapter_for(REQADAPTER_FILE, [](qmPluginInfo *i) { return i->FileRequest; })) {
        std::vector<qmTagItem> tags{{1, tagword}};
        // The adapter gets its own array of filter nodes, not the caller's list. The pattern and
        // description pointers in them are still the caller's, and the array must live until the
        // call returns.
        std::vector<qmFileFilter> copy;
        try {
            for (const qmFileFilter *f = filters; f; f = f->next)
                copy.push_back(*f);
        } catch (const std::bad_alloc &) {
            return ERR_MEM;
        }
        // Linked only after the last push_back, because a growing vector moves its elements and
        // would leave earlier links dangling.
        for (size_t i = 0; i < copy.size(); i++)
            copy[i].next = i + 1 < copy.size() ? &copy[i + 1] : nullptr;
        // A filter list takes precedence over the pattern. A pattern that matches all files is not
        // sent at all.
        if (!copy.empty())
            tags.push_back({5, reinterpret_cast<intptr_t>(copy.data())});
        else if (!is_all_files_pattern(pattern))
            tags.push_back({2, reinterpret_cast<intptr_t>(pattern)});
        if (path) tags.push_back({3, reinterpret_cast<intptr_t>(path)});
        if (file) tags.push_back({4, reinterpret_cast<intptr_t>(file)});
        tags.push_back({0, 0});
        char *answer = nullptr;
        const int rc = reinterpret_cast<qmReqFileFunc>(ad->FileRequest)(platform_data(d), title, mode, &answer,
                                                                         tags.data());
        // An adapter may fail and still hand back a block, so it is freed here too.
        if (rc) {
            free_result(ad, 0, answer);
            return rc;
        }
        if (!answer) return 0;
        std::string dir;
        std::vector<std::string> names;
        int code = 0;
        // Mode 1 is the multiselect mode, where the answer is a list of paths. In other modes it
        // is a single path.
        if (mode == 1) {
            code = split_multiselect(answer, MULTISELECT_MAX_BYTES, &dir, &names);
        } else {
            std::string name;
            if (split_adapter_path(std::string(answer, strnlen(answer, ADAPTER_PATH_MAX)), &dir, &name))
                names.push_back(std::move(name));
            else
                code = ERR_WRONGUSAGE;
        }
        // dir and names hold their own copies by now. Freeing before the code is tested covers the
        // failed parse as well.
        free_result(ad, 0, answer);
        if (code) return code;
        // Each name counts with its NUL: "x.txt" and "y" make 6 + 2 = 8 bytes. The bounds on the
        // answer keep this sum within an int.
        size_t total = 0;
        for (const std::string &n : names)
            total += n.size() + 1;
        result->directory = copy_bounded(dir.c_str(), ADAPTER_PATH_MAX);
        result->names = static_cast<char *>(qmos_alloc(int(total + 1), 1));
        // One of the two blocks may have been allocated, so the record is released as a whole
        // before the error is returned.
        if (!result->directory || !result->names) {
            free_file_result(result);
            return ERR_MEM;
        }
        char *w = result->names;
        for (const std::string &n : names) {
            std::memcpy(w, n.c_str(), n.size() + 1);
            w += n.size() + 1;
        }
        result->count = int(names.size());
        result->chosen = 1;
        return 0;
    }
    if (!builtin_ready(L)) return ERR_WINDOW;
    // The filter list and the tag word go only to an adapter; the built-in dialog gets the
    // pattern.
    const int rc = file_dialog(title, pattern, mode, path, file, geometry, result);
    reactivate(d);
    return rc;
}

int path_request(qmVmState *L, displayarrayinfo *d, const char *title, int mode, const char *path,
                 const qmReqGeometry *geometry, int tagword, char **result) {
    *result = nullptr;
    if (qmPluginInfo *ad = adapter_for(REQADAPTER_PATH, [](qmPluginInfo *i) { return i->PathRequest; })) {
        qmTagItem tags[3] = {{1, tagword}, {0, 0}, {0, 0}};
        if (path) tags[1] = {2, reinterpret_cast<intptr_t>(path)};
        char *answer = nullptr;
        // The adapter takes a save flag instead of a mode: mode 2 becomes 1 and any other becomes
        // 0.
        const int rc = reinterpret_cast<qmReqPathFunc>(ad->PathRequest)(platform_data(d), title, mode == 2 ? 1 : 0,
                                                                         &answer, tags);
        if (rc || !answer) {
            free_result(ad, 1, answer);
            return rc;
        }
        *result = copy_bounded(answer, ADAPTER_PATH_MAX);
        free_result(ad, 1, answer);
        // The answer was not null, so a null copy can only mean that memory ran out.
        return *result ? 0 : ERR_MEM;
    }
    if (!builtin_ready(L)) return ERR_WINDOW;
    const int rc = path_dialog(title, path, geometry, result);
    reactivate(d);
    return rc;
}

int string_request(qmVmState *L, displayarrayinfo *d, const char *title, const char *body, const char *initial,
                   int type, int maxlength, int hidden, const qmReqGeometry *geometry, int tagword, char **result) {
    *result = nullptr;
    if (qmPluginInfo *ad = adapter_for(REQADAPTER_STRING, [](qmPluginInfo *i) { return i->StringRequest; })) {
        qmTagItem tags[4] = {{1, tagword}, {0, 0}, {0, 0}, {0, 0}};
        // t is the next free slot, so a skipped tag leaves no gap that would end the list early.
        // At most slots 1 and 2 are filled, and slot 3 stays as the end.
        int t = 1;
        if (initial) tags[t++] = {2, reinterpret_cast<intptr_t>(initial)};
        if (maxlength) tags[t++] = {3, maxlength};
        char *answer = nullptr;
        const int rc = reinterpret_cast<qmReqStringFunc>(ad->StringRequest)(
            platform_data(d), title, body, string_type_bits(type, hidden), &answer, tags);
        if (rc || !answer) {
            free_result(ad, 2, answer);
            return rc;
        }
        *result = copy_bounded(answer, ADAPTER_TEXT_MAX);
        free_result(ad, 2, answer);
        return *result ? 0 : ERR_MEM;
    }
    if (!builtin_ready(L)) return ERR_WINDOW;
    const int rc = string_dialog(title, body, initial, type, maxlength, hidden, geometry, result);
    reactivate(d);
    return rc;
}

int list_request(qmVmState *L, displayarrayinfo *d, const char *title, const char *body, const char *entries,
                 int active, const qmReqGeometry *geometry, int tagword, int *chosen) {
    if (qmPluginInfo *ad = adapter_for(REQADAPTER_LIST, [](qmPluginInfo *i) { return i->ListRequest; })) {
        qmTagItem tags[3] = {{1, tagword}, {0, 0}, {0, 0}};
        // -1 means that no entry is preset. 0 is a real value and is sent.
        if (active != -1) tags[1] = {2, active};
        return reinterpret_cast<qmReqListFunc>(ad->ListRequest)(platform_data(d), title, body, entries, 0, chosen,
                                                                 tags);
    }
    if (!builtin_ready(L)) return ERR_WINDOW;
    std::vector<std::string> items;
    // The entries are NUL-terminated texts one after another, closed by an empty one: "a", "b" and
    // an empty text give two items. An empty entry therefore cannot appear inside the list. A null
    // list gives no items.
    for (const char *e = entries; e && *e; e += std::strlen(e) + 1)
        items.emplace_back(e);
    const int rc = list_dialog(title, body, items, active, geometry, chosen);
    reactivate(d);
    return rc;
}

int font_request(qmVmState *L, displayarrayinfo *d, const char *title, const char *name, int size,
                 const qmReqGeometry *geometry, int tagword, qmFontResult *result) {
    if (qmPluginInfo *ad = adapter_for(REQADAPTER_FONT, [](qmPluginInfo *i) { return i->FontRequest; })) {
        qmTagItem tags[4] = {{1, tagword}, {0, 0}, {0, 0}, {0, 0}};
        int t = 1;
        if (name && *name) tags[t++] = {2, reinterpret_cast<intptr_t>(name)};
        if (size) tags[t++] = {3, size};
        char *answer = nullptr;
        uint32_t flags = 0;
        const int rc = reinterpret_cast<qmReqFontFunc>(ad->FontRequest)(platform_data(d), title, 0, &answer, &flags,
                                                                         tags);
        // A cancelled request returns 0 here with the record as the caller preset it.
        if (rc || !answer) {
            free_result(ad, 3, answer);
            return rc;
        }
        const int code = parse_font_result(answer, ADAPTER_TEXT_MAX, flags, result);
        // The family was copied into the record, so nothing in it points into the adapter's block
        // any more.
        free_result(ad, 3, answer);
        return code;
    }
    if (!builtin_ready(L)) return ERR_WINDOW;
    const int rc = font_dialog(title, name, size, geometry, result);
    reactivate(d);
    return rc;
}

int color_request(qmVmState *L, displayarrayinfo *d, const char *title, int initial, const qmReqGeometry *geometry,
                  int tagword, int *colour) {
    if (qmPluginInfo *ad = adapter_for(REQADAPTER_COLOR, [](qmPluginInfo *i) { return i->ColorRequest; })) {
        qmTagItem tags[3] = {{1, tagword}, {0, 0}, {0, 0}};
        // Only -1 stands for no initial colour; 0 is a colour and is sent.
        if (initial != -1) tags[1] = {2, initial};
        return reinterpret_cast<qmReqColorFunc>(ad->ColorRequest)(platform_data(d), title, 0, colour, tags);
    }
    if (!builtin_ready(L)) return ERR_WINDOW;
    const int rc = color_dialog(title, initial, geometry, colour);
    reactivate(d);
    return rc;
}
