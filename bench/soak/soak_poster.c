/* The posting plug-in of the memory soak: once the script loads it (LoadPlugin), a thread of its own
 * posts a user message and an event of its type "OnSoakEvent" every 2 ms until the plug-in closes. An
 * event's payload is a heap block of the plug-in's, freed by the type's free callback on the main
 * thread, as a plug-in that hands data to its handler does. SOAK_KINDS in the environment may narrow
 * the posts to the messages (1) or the events (2). */
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <quillmere/qmhost.h>
#include <quillmere/qmplugin.h>

static const qmSysAPI *sys;
static int event_type;
static pthread_t thread;
static int running;
static atomic_int stopping;

QM_EXPORT int InitPlugin(qmPluginInfo *info, const qmPluginAPI *api, const char *path) {
    (void)path;
    sys = api->sys;
    info->capabilities = PLUGINCAPS_REQUIRE;
    info->version = 1;
    info->revision = 0;
    info->name = "soakposter";
    info->modulename = "soakposter";
    info->author = "Quillmere benchmarks";
    info->description = "Posts a user message and an event every 2 ms from a thread of its own";
    info->copyright = "none";
    return 1;
}

static int push_nothing(struct qmVmState *L, int type, void *data) {
    (void)L, (void)type, (void)data;
    return 0; /* the handler runs with no arguments */
}

static void free_payload(struct qmVmState *L, int type, void *data) {
    (void)L, (void)type;
    free(data);
}

static void *run(void *arg) {
    (void)arg;
    static const char message[] = "soak tick";
    const struct timespec step = {0, 2 * 1000 * 1000};
    const char *env = getenv("SOAK_KINDS");
    const int kinds = env ? atoi(env) : 3;
    while (!atomic_load(&stopping)) {
        qmPostedEvent e = {0};
        e.bytes = message;
        e.length = sizeof message - 1;
        if (kinds & 1) sys->PostEvent(15, &e);
        char *payload = (kinds & 2) ? malloc(48) : 0;
        if (payload) {
            memset(payload, 'p', 48);
            if (sys->PostEvent(event_type, payload) != 0) free(payload); /* refused: still ours */
        }
        nanosleep(&step, 0);
    }
    return 0;
}

QM_EXPORT int RequirePlugin(struct qmVmState *L, int version, int revision, uint32_t flags,
                            const qmTagItem *tags) {
    (void)L, (void)version, (void)revision, (void)flags, (void)tags;
    if (running) return 1;
    qmPluginEventCallbacks cb = {0, push_nothing, 0, free_payload};
    event_type = sys->RegisterEventTypeEx("OnSoakEvent", 1, &cb, 0);
    if (!event_type) return 0;
    atomic_store(&stopping, 0);
    if (pthread_create(&thread, 0, run, 0) != 0) return 0;
    running = 1;
    return 1;
}

QM_EXPORT void ClosePlugin(void) {
    if (!running) return;
    atomic_store(&stopping, 1);
    pthread_join(thread, 0);
    running = 0;
}
