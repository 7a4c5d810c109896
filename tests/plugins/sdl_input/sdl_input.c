/* A test plug-in that feeds synthetic input to the player: the library "sdlinput" pushes SDL mouse
 * and key events and dropped files for the first shown window, as a window system would deliver
 * them, resizes that window as its user would, and attaches a virtual joystick whose stick, hat and
 * buttons it sets. SDL is the player's own copy, found at run time, so the plug-in links nothing. */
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
    char *(*strdup)(const char *);
    void (*set_size)(SDL_Window *, int, int);
    int (*init_sub)(Uint32);
    SDL_bool (*set_hint)(const char *, const char *);
    int (*attach)(SDL_JoystickType, int, int, int);
    SDL_JoystickID (*instance_of)(int);
    SDL_Joystick *(*from_instance)(SDL_JoystickID);
    int (*set_axis)(SDL_Joystick *, int, Sint16);
    int (*set_button)(SDL_Joystick *, int, Uint8);
    int (*set_hat)(SDL_Joystick *, int, Uint8);
} sdl;

static int resolve(void) {
    if (sdl.push) return 1;
    sdl.from_id = (SDL_Window * (*)(Uint32)) dlsym(RTLD_DEFAULT, "SDL_GetWindowFromID");
    sdl.flags = (Uint32(*)(SDL_Window *))dlsym(RTLD_DEFAULT, "SDL_GetWindowFlags");
    sdl.warp = (void (*)(SDL_Window *, int, int))dlsym(RTLD_DEFAULT, "SDL_WarpMouseInWindow");
    sdl.ticks = (Uint32(*)(void))dlsym(RTLD_DEFAULT, "SDL_GetTicks");
    sdl.strdup = (char *(*)(const char *))dlsym(RTLD_DEFAULT, "SDL_strdup");
    sdl.push = (int (*)(SDL_Event *))dlsym(RTLD_DEFAULT, "SDL_PushEvent");
    sdl.set_size = (void (*)(SDL_Window *, int, int))dlsym(RTLD_DEFAULT, "SDL_SetWindowSize");
    return sdl.push && sdl.from_id && sdl.flags && sdl.warp && sdl.ticks && sdl.strdup && sdl.set_size;
}

static int resolve_joystick(void) {
    if (sdl.set_hat) return 1;
    sdl.init_sub = (int (*)(Uint32))dlsym(RTLD_DEFAULT, "SDL_InitSubSystem");
    sdl.set_hint = (SDL_bool(*)(const char *, const char *))dlsym(RTLD_DEFAULT, "SDL_SetHint");
    sdl.attach = (int (*)(SDL_JoystickType, int, int, int))dlsym(RTLD_DEFAULT, "SDL_JoystickAttachVirtual");
    sdl.instance_of = (SDL_JoystickID(*)(int))dlsym(RTLD_DEFAULT, "SDL_JoystickGetDeviceInstanceID");
    sdl.from_instance = (SDL_Joystick * (*)(SDL_JoystickID)) dlsym(RTLD_DEFAULT, "SDL_JoystickFromInstanceID");
    sdl.set_axis = (int (*)(SDL_Joystick *, int, Sint16))dlsym(RTLD_DEFAULT, "SDL_JoystickSetVirtualAxis");
    sdl.set_button = (int (*)(SDL_Joystick *, int, Uint8))dlsym(RTLD_DEFAULT, "SDL_JoystickSetVirtualButton");
    sdl.set_hat = (int (*)(SDL_Joystick *, int, Uint8))dlsym(RTLD_DEFAULT, "SDL_JoystickSetVirtualHat");
    if (!(sdl.init_sub && sdl.set_hint && sdl.attach && sdl.instance_of && sdl.from_instance && sdl.set_axis &&
          sdl.set_button && sdl.set_hat)) {
        sdl.set_hat = 0;
        return 0;
    }
    return 1;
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

/* Keys that type nothing, by the names the tests give them. */
static const struct {
    const char *name;
    SDL_Scancode sc;
    SDL_Keycode sym;
} named_keys[] = {
    {"ESC", SDL_SCANCODE_ESCAPE, SDLK_ESCAPE},
    {"LSHIFT", SDL_SCANCODE_LSHIFT, SDLK_LSHIFT},
    {"F1", SDL_SCANCODE_F1, SDLK_F1},
    {"RETURN", SDL_SCANCODE_RETURN, SDLK_RETURN},
    {"LGUI", SDL_SCANCODE_LGUI, SDLK_LGUI},
};

/* Key(c [, phase]): key-down, its typed text and key-up of the key that types the ASCII letter or digit
 * c; or key-down and key-up of a key of named_keys. Phase 1 is the press alone (with the text), 0 the
 * release alone. */
static int cmd_key(struct qmVmState *L) {
    const Uint32 id = resolve() ? shown_window(0) : 0;
    const char *text = script->ToString(L, 1);
    if (!id || !text) return 0;
    const char c = text[0];
    SDL_Scancode sc = SDL_SCANCODE_UNKNOWN;
    SDL_Keycode sym = c;
    int types = text[1] == 0;
    if (!types) {
        for (size_t i = 0; i < sizeof named_keys / sizeof named_keys[0]; i++)
            if (strcmp(text, named_keys[i].name) == 0) sc = named_keys[i].sc, sym = named_keys[i].sym;
    } else if (c >= 'a' && c <= 'z') sc = (SDL_Scancode)(SDL_SCANCODE_A + (c - 'a'));
    else if (c >= '1' && c <= '9') sc = (SDL_Scancode)(SDL_SCANCODE_1 + (c - '1'));
    else if (c == '0') sc = SDL_SCANCODE_0;
    if (sc == SDL_SCANCODE_UNKNOWN) return 0;
    const int phase = script->GetTop(L) >= 2 ? (int)script->ToNumber(L, 2) : -1;
    SDL_Event e;
    int ok = 1;
    for (int step = 0; step < 3; step++) {
        if (step == 1 && !types) continue;
        if ((phase == 0 && step < 2) || (phase == 1 && step == 2)) continue;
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
            e.key.keysym.sym = sym;
        }
        ok &= sdl.push(&e) == 1;
    }
    script->PushNumber(L, ok);
    return 1;
}

static int push_drop(Uint32 type, Uint32 window, const char *file) {
    SDL_Event e;
    memset(&e, 0, sizeof e);
    e.type = type;
    e.drop.timestamp = sdl.ticks();
    e.drop.windowID = window;
    /* the receiver frees the name with SDL_free */
    if (file && !(e.drop.file = sdl.strdup(file))) return 0;
    return sdl.push(&e) == 1;
}

/* Drop(name, ...): the files dropped on the window in one drag. */
static int cmd_drop(struct qmVmState *L) {
    const Uint32 id = resolve() ? shown_window(0) : 0;
    if (!id) return 0;
    int ok = push_drop(SDL_DROPBEGIN, id, 0);
    for (int i = 1; i <= script->GetTop(L); i++) {
        const char *name = script->ToString(L, i);
        ok &= name && push_drop(SDL_DROPFILE, id, name);
    }
    ok &= push_drop(SDL_DROPCOMPLETE, id, 0);
    script->PushNumber(L, ok);
    return 1;
}

/* Resize(width, height): the window takes the size as when the user drags its edge, and the resize
 * event a window system sends with it follows (a second one from the window system itself changes
 * nothing). */
static int cmd_resize(struct qmVmState *L) {
    SDL_Window *w = 0;
    const Uint32 id = resolve() ? shown_window(&w) : 0;
    if (!id) return 0;
    const int width = (int)script->ToNumber(L, 1), height = (int)script->ToNumber(L, 2);
    sdl.set_size(w, width, height);
    SDL_Event e;
    memset(&e, 0, sizeof e);
    e.type = SDL_WINDOWEVENT;
    e.window.timestamp = sdl.ticks();
    e.window.windowID = id;
    e.window.event = SDL_WINDOWEVENT_RESIZED;
    e.window.data1 = width;
    e.window.data2 = height;
    script->PushNumber(L, sdl.push(&e) == 1);
    return 1;
}

/* JoyAttach(): attaches a virtual stick of two axes, eight buttons and one hat; its device index,
 * which is its joystick number once the player has discovered it, or -1. */
static int cmd_joy_attach(struct qmVmState *L) {
    if (!resolve_joystick()) return 0;
    /* only the virtual device: no real or HID device may take its number */
    sdl.set_hint(SDL_HINT_JOYSTICK_HIDAPI, "0");
    if (sdl.init_sub(SDL_INIT_JOYSTICK) != 0) return 0;
    script->PushNumber(L, sdl.attach(SDL_JOYSTICK_TYPE_ARCADE_STICK, 2, 8, 1));
    return 1;
}

/* JoySet(index, x, y, buttons, hat): the stick's axes (-32768 to 32767), pressed buttons (bit 0 the
 * first) and hat (SDL_HAT_ bits) of the attached device, which the player must have opened. */
static int cmd_joy_set(struct qmVmState *L) {
    if (!resolve_joystick()) return 0;
    SDL_Joystick *j = sdl.from_instance(sdl.instance_of((int)script->ToNumber(L, 1)));
    if (!j) return 0;
    const unsigned buttons = (unsigned)script->ToNumber(L, 4);
    int ok = sdl.set_axis(j, 0, (Sint16)script->ToNumber(L, 2)) == 0;
    ok &= sdl.set_axis(j, 1, (Sint16)script->ToNumber(L, 3)) == 0;
    for (int b = 0; b < 8; b++) ok &= sdl.set_button(j, b, (Uint8)((buttons >> b) & 1)) == 0;
    ok &= sdl.set_hat(j, 0, (Uint8)script->ToNumber(L, 5)) == 0;
    script->PushNumber(L, ok);
    return 1;
}

static const qmPluginCommand commands[] = {{"Move", cmd_move},
                                           {"Click", cmd_click},
                                           {"Key", cmd_key},
                                           {"Drop", cmd_drop},
                                           {"Resize", cmd_resize},
                                           {"JoyAttach", cmd_joy_attach},
                                           {"JoySet", cmd_joy_set},
                                           {0, 0}};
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
