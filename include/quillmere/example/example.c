/* An example plug-in: the command library "example" with one command, example.Clamp(value, low, high),
 * and one constant, #EXAMPLE_VERSION. It uses nothing but the two plug-in headers; build it with
 *     gcc -shared -fPIC -fexceptions -fvisibility=hidden -I<include dir> -o example.qmp example.c
 * and put example.qmp beside the player or into its Plugins folder. */
#include <quillmere/qmhost.h>
#include <quillmere/qmplugin.h>

/* The host's tables, kept from InitPlugin: the only way back into the player. */
static const qmPluginAPI *host;

/* Clamp(value, low, high): the value kept within low and high. A missing or wrong argument raises the
 * host's argument error through CheckNumber, which does not return. */
static int clamp_command(struct qmVmState *L) {
    const double value = host->script->CheckNumber(L, 1);
    const double low = host->script->CheckNumber(L, 2);
    const double high = host->script->CheckNumber(L, 3);
    host->script->PushNumber(L, value < low ? low : value > high ? high : value);
    return 1; /* one result */
}

static const qmPluginCommand commands[] = {
    {"Clamp", clamp_command},
    {0, 0},
};

static const qmPluginConstant constants[] = {
    {"EXAMPLE_VERSION", 0, 1},
    {0, 0, 0},
};

QM_EXPORT int InitPlugin(qmPluginInfo *info, const qmPluginAPI *api, const char *path) {
    (void)path;
    /* The record arrives with hostversion 9 and hostrevision 1; keep them unless a newer host is needed. */
    if (api->major < QM_HOST_VERSION) return 0;
    host = api;
    info->capabilities = PLUGINCAPS_LIBRARY;
    info->version = 1;
    info->revision = 0;
    info->name = "Example";
    info->modulename = "example"; /* the file must be example.qmp (letter case aside) */
    info->author = "The Quillmere developers";
    info->description = "A command library with one command and one constant";
    info->copyright = "Public domain";
    return 1;
}

QM_EXPORT void ClosePlugin(void) {
    host = 0;
}

/* The library's table name: scripts call example.Clamp. */
QM_EXPORT const char *GetBaseTable(void) {
    return "example";
}

QM_EXPORT const qmPluginCommand *GetCommands(void) {
    return commands;
}

QM_EXPORT const qmPluginConstant *GetConstants(void) {
    return constants;
}

/* Called once the commands are registered; 0 lets the set-up succeed, an error code fails it. */
QM_EXPORT int InitLibrary(struct qmVmState *L) {
    (void)L;
    return 0;
}

/* Called at shutdown for a library whose InitLibrary was called. */
QM_EXPORT void FreeLibrary(struct qmVmState *L) {
    (void)L;
}
