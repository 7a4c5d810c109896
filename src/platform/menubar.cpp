// The menu bar drawn in the window: one list of entries per display, made from the menu tree in the
// order of the tree, with the titles in a strip at the top of the window and pop-up lists that open
// below a title and beside a submenu item. Choosing an item follows the toggle and radio rules and
// posts event 26. Text is set in the built-in 8-pixel font. The layout of each open list (its box and
// the top of each row) is made once when the list opens and kept with the bar, so that hit tests and
// drawing cost what the rows near the pointer and on the window cost, however long the list.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/errcodes.h"
#include "platform/input.h"
#include "platform/menubar.h"
#include "platform/qmos_menu.h"
#include "platform/qmos_window.h"
#include "runtime/events.h"
#include "text/font8.h"

qmos_menutreeinfo *(*qmos_menu_tree_of)(displayarrayinfo *display) = nullptr;

namespace {

constexpr int kRow = 12;      // height of an item row, in window points
constexpr int kSepRow = 6;    // height of a separator row
constexpr int kTitlePad = 6;  // space either side of a title
constexpr int kCheckCol = 12; // the check-mark column of a pop-up list
constexpr int kMaxDepth = 4;  // pop-up lists open at once (titles, items, submenus, and spare)

struct Entry {
    qmos_menutreeinfo *node;
    int parent; // entry of the submenu holding it; -1 at top level
    int place;  // its place among its parent's children (or among the titles)
    bool top;   // a title of the bar
    bool checked;
    bool disabled;
    std::vector<int> children; // entries of its submenu, in order
};

struct Rect {
    int x, y, w, h;
    bool contains(int px, int py) const { return px >= x && px < x + w && py >= y && py < y + h; }
};

// An open pop-up list: its box and the top of each of its rows, one more for the bottom of the last.
struct ListLayout {
    Rect box{0, 0, 0, 0};
    std::vector<int> tops;
};

struct MenuBar {
    std::vector<Entry> entries;
    std::unordered_map<const qmos_menutreeinfo *, int> entry_of; // node -> entry
    std::vector<int> titles;                                     // entries shown in the strip
    std::vector<int> title_left; // x of each title, one more for the end of the last
    int open[kMaxDepth] = {};    // open[0] the open title, open[k] the submenu item open at level k
    ListLayout lists[kMaxDepth]; // the layout of each open list
    int depth = 0;               // pop-up lists open
    int hover = -1;              // entry under the pointer
    bool pressed = false;        // the menu bar took the button's press, so it takes the release too
    SDL_Scancode hot_key = SDL_SCANCODE_UNKNOWN; // the hot key held down, whose release is ours too
};

MenuBar *bar_of(qmPlatformWindow *w) {
    return w ? static_cast<MenuBar *>(w->menu_items) : nullptr;
}

int text_width(const char *s) {
    return s ? int(std::strlen(s)) * FONT8_WIDTH : 0;
}

// --- building ---

void build(MenuBar &bar, qmos_menutreeinfo *first, int parent) {
    qmos_menutreeinfo *head = nullptr; // first item of the radio group being built
    bool head_selected = false;
    for (qmos_menutreeinfo *n = first; n; n = n->next) {
        const bool radio = n->name && !n->child && (n->flags & MENUITEM_RADIO);
        if (!radio) head = nullptr;
        if (radio && !head) {
            // a new group: only its first selected item keeps the selection
            head = n;
            head_selected = false;
            for (qmos_menutreeinfo *m = n; m && m->name && !m->child && (m->flags & MENUITEM_RADIO);
                 m = m->next) {
                if (m->flags & MENUITEM_SELECTED) {
                    if (head_selected) m->flags &= ~MENUITEM_SELECTED;
                    head_selected = true;
                }
            }
        }
        if (radio) n->parent = head;
        if (parent < 0 && !n->child) continue; // the bar shows titles with lists only
        Entry e{};
        e.node = n;
        e.parent = parent;
        e.place = int(parent >= 0 ? bar.entries[parent].children.size() : bar.titles.size());
        e.top = parent < 0;
        e.disabled = n->flags & MENUITEM_DISABLED;
        e.checked = (n->flags & MENUITEM_SELECTED) || (radio && n == head && !head_selected);
        const int index = int(bar.entries.size());
        bar.entries.push_back(e);
        bar.entry_of.emplace(n, index);
        if (parent >= 0)
            bar.entries[parent].children.push_back(index);
        else
            bar.titles.push_back(index);
        if (n->child) build(bar, n->child, index);
    }
}

int find_entry(const MenuBar &bar, const qmos_menutreeinfo *node) {
    const auto it = bar.entry_of.find(node);
    return it == bar.entry_of.end() ? -1 : it->second;
}

// --- layout, in window points ---

// The titles' places in the strip, once for the bar.
void place_titles(MenuBar &bar) {
    bar.title_left.assign(1, 2);
    for (int t : bar.titles)
        bar.title_left.push_back(bar.title_left.back() + text_width(bar.entries[t].node->name) +
                                 2 * kTitlePad);
}

Rect title_rect(const MenuBar &bar, int entry) {
    const int i = bar.entries[entry].place;
    return {bar.title_left[size_t(i)], 0, bar.title_left[size_t(i) + 1] - bar.title_left[size_t(i)],
            MENUBAR_HEIGHT};
}

int row_height(const Entry &e) {
    return e.node->name ? kRow : kSepRow;
}

// The layout of the list that opens at the level for the entry (a title at level 0, a submenu item of
// the list at the level before), in one pass over its rows. The lists before it are laid out already.
void open_list(MenuBar &bar, int level, int owner) {
    bar.open[level] = owner;
    bar.depth = level + 1;
    for (int k = level + 1; k < kMaxDepth; k++)
        bar.open[k] = -1; // their layouts were made for another list

    ListLayout &l = bar.lists[level];
    const Entry &o = bar.entries[owner];
    int x = 0, y = MENUBAR_HEIGHT;
    if (level == 0) {
        x = title_rect(bar, owner).x;
    } else {
        const ListLayout &parent = bar.lists[level - 1];
        x = parent.box.x + parent.box.w - 2;
        y = parent.tops[size_t(o.place)];
    }
    l.tops.clear();
    l.tops.reserve(o.children.size() + 1);
    int width = 40, top = y + 1;
    for (int c : o.children) {
        const Entry &e = bar.entries[c];
        int w = text_width(e.node->name) + kCheckCol + 8;
        if (e.node->hotkey && *e.node->hotkey) w += text_width(e.node->hotkey) + 16;
        if (!e.children.empty()) w += 10;
        width = std::max(width, w);
        l.tops.push_back(top);
        top += row_height(e);
    }
    l.tops.push_back(top);
    l.box = {x, y, width, top - y + 1};
}

// The row of a list at a height, or -1.
int row_at(const ListLayout &l, int y) {
    const auto after = std::upper_bound(l.tops.begin(), l.tops.end(), y);
    if (after == l.tops.begin() || after == l.tops.end()) return -1;
    return int(after - l.tops.begin()) - 1;
}

Rect row_rect(const MenuBar &bar, int level, int row) {
    const ListLayout &l = bar.lists[level];
    return {l.box.x + 1, l.tops[size_t(row)], l.box.w - 2, l.tops[size_t(row) + 1] - l.tops[size_t(row)]};
}

Rect item_rect(const MenuBar &bar, int level, int entry) {
    return row_rect(bar, level, bar.entries[entry].place);
}

// The level and entry of an open list under the point, deepest list first; false when none.
bool hit_list(const MenuBar &bar, int x, int y, int *level, int *entry) {
    for (int k = bar.depth - 1; k >= 0; k--) {
        if (!bar.lists[k].box.contains(x, y)) continue;
        *level = k;
        *entry = -1;
        const int row = row_at(bar.lists[k], y);
        if (row >= 0 && row_rect(bar, k, row).contains(x, y))
            *entry = bar.entries[bar.open[k]].children[size_t(row)];
        return true;
    }
    return false;
}

int hit_title(const MenuBar &bar, int x, int y) {
    if (y < 0 || y >= MENUBAR_HEIGHT) return -1;
    const auto after = std::upper_bound(bar.title_left.begin(), bar.title_left.end(), x);
    if (after == bar.title_left.begin() || after == bar.title_left.end()) return -1;
    return bar.titles[size_t(after - bar.title_left.begin()) - 1];
}

void close_lists(qmPlatformWindow *w, MenuBar &bar) {
    bar.depth = 0;
    bar.hover = -1;
    platform_window_mark_changed(w);
}

// --- choosing ---

void choose(qmPlatformWindow *w, MenuBar &bar, int index) {
    Entry &e = bar.entries[index];
    displayarrayinfo *d = w->display;
    if (e.disabled || !e.node->name || !e.children.empty()) return;
    const unsigned flags = e.node->flags;
    if (flags & MENUITEM_TOGGLE) {
        e.checked = !e.checked;
        post_menu_select(d, e.node, e.checked ? 1 : 0);
    } else if (flags & MENUITEM_RADIO) {
        const bool was = e.checked;
        auto *head = static_cast<qmos_menutreeinfo *>(e.node->parent);
        for (qmos_menutreeinfo *m = head ? head : e.node; m && (m->flags & MENUITEM_RADIO); m = m->next) {
            const int i = find_entry(bar, m);
            if (i >= 0) bar.entries[i].checked = i == index;
        }
        if (!was) post_menu_select(d, e.node, 1);
    } else {
        post_menu_select(d, e.node, 0);
    }
    platform_window_mark_changed(w);
}

// A leaf whose hot key is the character c (compared lower-cased), or -1.
int find_hotkey(const MenuBar &bar, int c) {
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    for (size_t i = 0; i < bar.entries.size(); i++) {
        const qmos_menutreeinfo *n = bar.entries[i].node;
        if (!n->name || !bar.entries[i].children.empty() || !n->hotkey || !n->hotkey[0] || n->hotkey[1])
            continue;
        int h = static_cast<unsigned char>(n->hotkey[0]);
        if (h >= 'A' && h <= 'Z') h += 'a' - 'A';
        if (h == c) return int(i);
    }
    return -1;
}

// Opens the list of a submenu item at the level after `level`, closing deeper ones; the pointer moving
// over the item again keeps the list's layout.
void open_submenu(MenuBar &bar, int level, int entry) {
    if (level + 1 >= kMaxDepth) return;
    if (bar.open[level + 1] == entry) {
        bar.depth = level + 2;
        return;
    }
    open_list(bar, level + 1, entry);
}

bool mouse(qmPlatformWindow *w, MenuBar &bar, const SDL_Event &e) {
    const bool motion = e.type == SDL_MOUSEMOTION;
    const int x = motion ? e.motion.x : e.button.x;
    const int y = motion ? e.motion.y : e.button.y;
    const bool down = e.type == SDL_MOUSEBUTTONDOWN;
    int level = -1, entry = -1;
    const bool in_list = bar.depth && hit_list(bar, x, y, &level, &entry);
    if (motion) {
        if (!bar.depth) return false;
        if (y < MENUBAR_HEIGHT) { // sliding along the strip moves the open list
            const int t = hit_title(bar, x, y);
            if (t >= 0 && t != bar.open[0]) {
                open_list(bar, 0, t);
                platform_window_mark_changed(w);
            }
            return true;
        }
        if (!in_list) return false;
        if (entry != bar.hover) platform_window_mark_changed(w);
        bar.hover = entry;
        if (entry >= 0) {
            bar.depth = level + 1;
            if (!bar.entries[entry].children.empty() && !bar.entries[entry].disabled)
                open_submenu(bar, level, entry);
        }
        return true;
    }
    if (y >= 0 && y < MENUBAR_HEIGHT) {
        if (down) {
            const int t = hit_title(bar, x, y);
            if (t >= 0 && !(bar.depth && bar.open[0] == t)) {
                open_list(bar, 0, t);
                bar.hover = -1;
                platform_window_mark_changed(w);
            } else if (bar.depth) {
                close_lists(w, bar);
            }
        }
        return true;
    }
    if (!bar.depth) return false;
    if (!in_list) {
        if (down) close_lists(w, bar); // a click beside the lists only dismisses them
        return true;
    }
    if (entry < 0) return true;
    const Entry &item = bar.entries[entry];
    if (!item.children.empty()) {
        if (down && !item.disabled) open_submenu(bar, level, entry);
        platform_window_mark_changed(w);
        return true;
    }
    if (!down && item.node->name && !item.disabled) {
        close_lists(w, bar);
        choose(w, bar, entry);
    }
    return true;
}

// --- drawing ---

struct Painter {
    SDL_Renderer *r;
    double s; // pixels per window point

    SDL_Rect px(const Rect &b) const {
        return {int(b.x * s), int(b.y * s), int((b.x + b.w) * s) - int(b.x * s),
                int((b.y + b.h) * s) - int(b.y * s)};
    }
    void fill(const Rect &b, uint32_t rgb) const {
        SDL_SetRenderDrawColor(r, rgb >> 16 & 0xFF, rgb >> 8 & 0xFF, rgb & 0xFF, 255);
        const SDL_Rect p = px(b);
        SDL_RenderFillRect(r, &p);
    }
    // Text with its cell's top left at (x, y) in window points, one window point per font pixel.
    void text(int x, int y, const char *s8, uint32_t rgb) const {
        std::vector<SDL_Rect> dots;
        for (const char *c = s8; c && *c; c++, x += FONT8_WIDTH) {
            const uint8_t *g = font8_glyph(static_cast<unsigned char>(*c));
            for (int row = 0; row < FONT8_HEIGHT; row++)
                for (int col = 0; col < FONT8_WIDTH; col++)
                    if (g[row] & (0x80 >> col)) dots.push_back(px({x + col, y + row, 1, 1}));
        }
        if (dots.empty()) return;
        SDL_SetRenderDrawColor(r, rgb >> 16 & 0xFF, rgb >> 8 & 0xFF, rgb & 0xFF, 255);
        SDL_RenderFillRects(r, dots.data(), int(dots.size()));
    }
};

constexpr uint32_t kBar = 0xE4E4E4, kList = 0xF2F2F2, kEdge = 0x808080, kText = 0x000000, kGrey = 0x9A9A9A,
                   kHi = 0x3366CC, kHiText = 0xFFFFFF;

// The list's box and the rows that show between the heights top and bottom (window points).
void draw_list(const Painter &p, const MenuBar &bar, int level, int top, int bottom) {
    const ListLayout &l = bar.lists[level];
    const Rect box = l.box;
    const int y0 = std::max(box.y, top), y1 = std::min(box.y + box.h, bottom);
    if (y1 <= y0) return;
    p.fill({box.x, y0, box.w, y1 - y0}, kEdge);
    p.fill({box.x + 1, std::max(box.y + 1, y0), box.w - 2,
            std::min(box.y + box.h - 1, y1) - std::max(box.y + 1, y0)},
           kList);
    const std::vector<int> &children = bar.entries[bar.open[level]].children;
    const int first = std::max(row_at(l, y0), 0);
    for (size_t i = size_t(first); i < children.size() && l.tops[i] < y1; i++) {
        const int c = children[i];
        const Entry &e = bar.entries[c];
        const Rect r = row_rect(bar, level, int(i));
        if (!e.node->name) {
            p.fill({r.x + 2, r.y + r.h / 2, r.w - 4, 1}, kEdge);
            continue;
        }
        const bool hi =
            !e.disabled && (c == bar.hover || (level + 1 < bar.depth && bar.open[level + 1] == c));
        if (hi) p.fill(r, kHi);
        const uint32_t ink = e.disabled ? kGrey : hi ? kHiText : kText;
        const int ty = r.y + (r.h - FONT8_HEIGHT) / 2 + 1;
        if (e.checked && (e.node->flags & (MENUITEM_TOGGLE | MENUITEM_RADIO)))
            p.text(r.x + 2, ty, (e.node->flags & MENUITEM_RADIO) ? "*" : "x", ink);
        p.text(r.x + kCheckCol, ty, e.node->name, ink);
        if (!e.children.empty())
            p.text(r.x + r.w - FONT8_WIDTH - 2, ty, ">", ink);
        else if (e.node->hotkey && *e.node->hotkey)
            p.text(r.x + r.w - text_width(e.node->hotkey) - 4, ty, e.node->hotkey, ink);
    }
}

void draw_bar(qmPlatformWindow *w, SDL_Renderer *r) {
    const MenuBar *bar = bar_of(w);
    if (!bar || !w->menu_strip) return;
    SDL_Rect viewport;
    SDL_RenderGetViewport(r, &viewport);
    const SDL_bool clipped = SDL_RenderIsClipEnabled(r);
    SDL_Rect clip;
    SDL_RenderGetClipRect(r, &clip);
    SDL_RenderSetViewport(r, nullptr);
    SDL_RenderSetClipRect(r, nullptr);

    const Painter p{r, w->pixel_scale > 0 ? w->pixel_scale : 1.0};
    int ow = 0, oh = 0;
    SDL_GetRendererOutputSize(r, &ow, &oh);
    p.fill({0, 0, int(ow / p.s) + 1, MENUBAR_HEIGHT}, kBar);
    for (int t : bar->titles) {
        const Rect tr = title_rect(*bar, t);
        const bool open = bar->depth && bar->open[0] == t;
        if (open) p.fill(tr, kHi);
        p.text(tr.x + kTitlePad, 2, bar->entries[t].node->name,
               bar->entries[t].disabled ? kGrey
               : open                   ? kHiText
                                        : kText);
    }
    for (int k = 0; k < bar->depth; k++)
        draw_list(p, *bar, k, 0, int(oh / p.s) + 1);

    SDL_RenderSetViewport(r, &viewport);
    SDL_RenderSetClipRect(r, clipped ? &clip : nullptr);
}

int closed_error(displayarrayinfo *display, qmPlatformWindow **w) {
    *w = platform_window_of(display);
    if (!display || !display->open || !*w || !(*w)->window) return ERR_CLOSEDDISPLAY;
    return 0;
}

} // namespace

int qmos_build_menu_bar(displayarrayinfo *display, qmos_menutreeinfo *tree) {
    qmPlatformWindow *w = platform_window_of(display);
    if (!w) return 0;
    qmos_free_menu_bar(w);
    if (tree && !display->fullscreen) {
        auto *bar = new (std::nothrow) MenuBar;
        if (bar) {
            try {
                build(*bar, tree, -1);
                place_titles(*bar);
                w->menu_items = bar;
            } catch (const std::bad_alloc &) {
                delete bar; // no menu bar rather than half of one
            }
        }
    }
    platform_menu_bar_draw = draw_bar;
    const MenuBar *bar = bar_of(w);
    platform_window_set_menu_strip(w, bar && !bar->titles.empty() ? MENUBAR_HEIGHT : 0);
    platform_window_mark_changed(w);
    return 0;
}

int qmos_set_menu_bar(displayarrayinfo *display) {
    qmos_menutreeinfo *tree =
        display && display->menu && qmos_menu_tree_of ? qmos_menu_tree_of(display) : nullptr;
    return qmos_build_menu_bar(display, tree);
}

void qmos_free_menu_bar(qmPlatformWindow *window) {
    if (!window) return;
    delete bar_of(window);
    window->menu_items = nullptr;
}

int qmos_set_menu_item_state(displayarrayinfo *display, qmos_menutreeinfo *node, unsigned set,
                             unsigned clear) {
    qmPlatformWindow *w;
    if (const int rc = closed_error(display, &w)) return rc;
    MenuBar *bar = bar_of(w);
    const int i = bar ? find_entry(*bar, node) : -1;
    if (i < 0) return 0;
    Entry &e = bar->entries[i];
    if (set & MENUITEM_SELECTED) e.checked = true;
    if (clear & MENUITEM_SELECTED) e.checked = false;
    if (set & MENUITEM_DISABLED) e.disabled = true;
    if (clear & MENUITEM_DISABLED) e.disabled = false;
    platform_window_mark_changed(w);
    return 0;
}

int qmos_menu_item_state(displayarrayinfo *display, qmos_menutreeinfo *node, int *state) {
    qmPlatformWindow *w;
    if (const int rc = closed_error(display, &w)) return rc;
    const MenuBar *bar = bar_of(w);
    const int i = bar ? find_entry(*bar, node) : -1;
    *state = 0;
    if (i < 0) return 0;
    const Entry &e = bar->entries[i];
    if (e.checked && (node->flags & (MENUITEM_TOGGLE | MENUITEM_RADIO))) *state |= MENUITEM_SELECTED;
    if (e.disabled) *state |= MENUITEM_DISABLED;
    return 0;
}

void post_menu_select(displayarrayinfo *display, qmos_menutreeinfo *node, int state) {
    const char *id = node->id ? node->id : "";
    const size_t n = std::strlen(id) + 1;
    char *copy = static_cast<char *>(qmos_alloc(int(n), 0));
    if (!copy) return;
    std::memcpy(copy, id, n);
    qmos_post_input(display, PLATFORM_EVENT_MENU, 0, 0, state, copy);
}

bool qmos_menu_item_rect(qmPlatformWindow *window, qmos_menutreeinfo *node, int *x, int *y, int *width,
                         int *height) {
    const MenuBar *bar = bar_of(window);
    const int i = bar ? find_entry(*bar, node) : -1;
    if (i < 0) return false;
    Rect r{0, 0, 0, 0};
    if (bar->entries[i].top) {
        r = title_rect(*bar, i);
    } else {
        for (int k = 0; k < bar->depth; k++)
            if (bar->open[k] == bar->entries[i].parent) r = item_rect(*bar, k, i);
    }
    if (!r.w) return false;
    *x = r.x, *y = r.y, *width = r.w, *height = r.h;
    return true;
}

bool qmos_menubar_event(qmPlatformWindow *window, const SDL_Event &e) {
    MenuBar *bar = bar_of(window);
    if (!bar || bar->titles.empty()) return false;
    switch (e.type) {
    case SDL_MOUSEMOTION: return mouse(window, *bar, e);
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
        // the strip is the window's border, not the display: no button there reaches the script
        if (e.button.button != SDL_BUTTON_LEFT) return bar->depth != 0 || e.button.y < MENUBAR_HEIGHT;
        const bool was_pressed = bar->pressed;
        const bool taken = mouse(window, *bar, e);
        bar->pressed = e.type == SDL_MOUSEBUTTONDOWN && taken;
        return taken || (e.type == SDL_MOUSEBUTTONUP && was_pressed);
    }
    case SDL_KEYUP:
        if (e.key.keysym.scancode != bar->hot_key || bar->hot_key == SDL_SCANCODE_UNKNOWN) return false;
        bar->hot_key = SDL_SCANCODE_UNKNOWN;
        return true;
    case SDL_KEYDOWN:
        if (bar->depth && e.key.keysym.scancode == SDL_SCANCODE_ESCAPE) {
            close_lists(window, *bar);
            return true;
        }
        if ((e.key.keysym.mod & KMOD_GUI) && e.key.keysym.sym > 0 && e.key.keysym.sym < 128) {
            const int i = find_hotkey(*bar, int(e.key.keysym.sym));
            if (i < 0 || bar->entries[i].disabled) return false;
            if (!e.key.repeat) choose(window, *bar, i);
            bar->hot_key = e.key.keysym.scancode;
            return true;
        }
        return false;
    default: return false;
    }
}
