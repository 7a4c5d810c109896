/* A test plug-in that feeds synthetic input to the player: the library "sdlinput" pushes SDL mouse
 * and key events for the first shown window, as a window system would deliver them. SDL is the
 * player's own copy, found at run time, so the plug-in links nothing. */
#include <dlfcn.h>
#include <stdint.h>
#include <string.h>

#include <SDL2/SDL.h>

#include <quillmere/qmhost.h>
#include <quillmere/qmplugin.h>

static const qmScriptAPI *script;

static struct {
    int (*push)(SDL_Event *);
    SDL_Window *(*from_id)(Uint32);
    Uint32 (*flags)(SDL_Window *);
    void (*warp)(SDL_Window *, int, int);
    Uint32 (*ticks)(void);
} sdl;

static int resolve(void) {
    if (sdl.push) return 1;
    sdl.from_id = (SDL_Window * (*)(Uint32)) dlsym(RTLD_DEFAULT, "SDL_GetWindowFromID");
    sdl.flags = (Uint32(*)(SDL_Window *))dlsym(RTLD_DEFAULT, "SDL_GetWindowFlags");
    sdl.warp = (void (*)(SDL_Window *, int, int))dlsym(RTLD_DEFAULT, "SDL_WarpMouseInWindow");
    sdl.ticks = (Uint32(*)(void))dlsym(RTLD_DEFAULT, "SDL_GetTicks");
    sdl.push = (int (*)(SDL_Event *))dlsym(RTLD_DEFAULT, "SDL_PushEvent");
    return sdl.push && sdl.from_id && sdl.flags && sdl.warp && sdl.ticks;
}

/* The id of the first shown window, 0 when there is none. */
static Uint32 shown_window(SDL_Window **out) {
    for (Uint32 id = 1; id < 256; id++) {
        SDL_Window *w = sdl.from_id(id);
        if (w && (sdl.flags(w) & SDL_WINDOW_SHOWN)) {
            if (out) *out = w;
            return id;
        }
    }
    return 0;
}

/* Move(x, y): the pointer goes to window pixel x, y. The warp makes SDL record the position; the
 * motion event for the window is what a window system sends with it. */
static int cmd_move(struct qmVmState *L) {
    SDL_Window *w = 0;
    const Uint32 id = resolve() ? shown_window(&w) : 0;
    if (!id) return 0;
    const int x = (int)script->ToNumber(L, 1), y = (int)script->ToNumber(L, 2);
    sdl.warp(w, x, y);
    SDL_Event e;
    memset(&e, 0, sizeof e);
    e.type = SDL_MOUSEMOTION;
    e.motion.timestamp = sdl.ticks();
    e.motion.windowID = id;
    e.motion.x = x;
    e.motion.y = y;
    script->PushNumber(L, sdl.push(&e) == 1);
    return 1;
}

static int push_button(Uint32 window, int x, int y, int button, int down) {
    SDL_Event e;
    memset(&e, 0, sizeof e);
    e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    e.button.timestamp = sdl.ticks();
    e.button.windowID = window;
    e.button.button = (Uint8)button;
    e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.button.clicks = 1;
    e.button.x = x;
    e.button.y = y;
    return sdl.push(&e) == 1;
}

/* Click(x, y [, button]): press and release of a mouse button (1 left, 2 middle, 3 right) at x, y. */
static int cmd_click(struct qmVmState *L) {
    const Uint32 id = resolve() ? shown_window(0) : 0;
    if (!id) return 0;
    const int x = (int)script->ToNumber(L, 1), y = (int)script->ToNumber(L, 2);
    const int button = script->GetTop(L) >= 3 ? (int)script->ToNumber(L, 3) : SDL_BUTTON_LEFT;
    const int ok = push_button(id, x, y, button, 1) && push_button(id, x, y, button, 0);
    script->PushNumber(L, ok);
    return 1;
}

/* Key(c): key-down, its typed text and key-up of the key that types the ASCII letter or digit c. */
static int cmd_key(struct qmVmState *L) {
    const Uint32 id = resolve() ? shown_window(0) : 0;
    const char *text = script->ToString(L, 1);
    if (!id || !text) return 0;
    const char c = text[0];
    SDL_Scancode sc;
    if (c >= 'a' && c <= 'z') sc = (SDL_Scancode)(SDL_SCANCODE_A + (c - 'a'));
    else if (c >= '1' && c <= '9') sc = (SDL_Scancode)(SDL_SCANCODE_1 + (c - '1'));
    else if (c == '0') sc = SDL_SCANCODE_0;
    else return 0;
    SDL_Event e;
    int ok = 1;
    for (int step = 0; step < 3; step++) {
        memset(&e, 0, sizeof e);
        if (step == 1) {
            e.type = SDL_TEXTINPUT;
            e.text.timestamp = sdl.ticks();
            e.text.windowID = id;
            e.text.text[0] = c;
        } else {
            e.type = step == 0 ? SDL_KEYDOWN : SDL_KEYUP;
            e.key.timestamp = sdl.ticks();
            e.key.windowID = id;
            e.key.state = step == 0 ? SDL_PRESSED : SDL_RELEASED;
            e.key.keysym.scancode = sc;
            e.key.keysym.sym = c;
        }
        ok &= sdl.push(&e) == 1;
    }
    script->PushNumber(L, ok);
    return 1;
}

static const qmPluginCommand commands[] = {{"Move", cmd_move}, {"Click", cmd_click}, {"Key", cmd_key}, {0, 0}};
static const qmPluginConstant constants[] = {{0, 0, 0}};

QM_EXPORT int InitPlugin(qmPluginInfo *info, const qmPluginAPI *api, const char *path) {
    (void)path;
    script = api->script;
    info->capabilities = PLUGINCAPS_LIBRARY;
    info->version = 1;
    info->revision = 0;
    info->name = "sdlinput";
    info->modulename = "sdlinput";
    info->author = "Quillmere tests";
    info->description = "Synthetic input for the end-to-end tests";
    info->copyright = "none";
    return 1;
}
QM_EXPORT void ClosePlugin(void) {}
QM_EXPORT const char *GetBaseTable(void) {
    return "sdlinput";
}
QM_EXPORT const qmPluginCommand *GetCommands(void) {
    return commands;
}
QM_EXPORT const qmPluginConstant *GetConstants(void) {
    return constants;
}
QM_EXPORT int InitLibrary(struct qmVmState *L) {
    (void)L;
    return 0;
}
QM_EXPORT void FreeLibrary(struct qmVmState *L) {
    (void)L;
}
