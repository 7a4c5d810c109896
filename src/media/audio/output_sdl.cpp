// Our output on SDL2 audio: one device, 32-bit float stereo at the device's own rate, whose callback
// is the mixer. Only the audio subsystem of SDL is started here. The stop handshake lives here too: it
// waits for the render that may not have seen a stop request, and falls back on the device lock.
#include <SDL2/SDL.h>
#include <dlfcn.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "engine/errcodes.h"
#include "media/audio/audio_internal.h"

namespace {

SDL_AudioDeviceID g_device = 0;
bool g_subsystem = false;
bool g_use_device = true;
std::string g_failure; // why the last opening failed, as SDL says it

void drop_alsa_message(const char *, int, const char *, int, const char *, ...) {}

// Where there is no sound card (or no configuration for one), libasound reports on standard error what
// it could not find, eight lines before SDL goes on without it. Its own error handler takes those lines
// when it is set in the library that SDL loads: the same library, loaded here by the same name, and
// kept loaded (the handler with it) while SDL loads and unloads it. No link to it is needed.
void quiet_alsa() {
    static bool tried = false;
    if (tried) return;
    tried = true;
    const char *drivers = SDL_GetHint(SDL_HINT_AUDIODRIVER);
    if (drivers && *drivers && !SDL_strcasestr(drivers, "alsa")) return;
    void *alsa = dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
    if (!alsa) return;
    using handler = void (*)(const char *, int, const char *, int, const char *, ...);
    auto set = reinterpret_cast<int (*)(handler)>(dlsym(alsa, "snd_lib_error_set_handler"));
    if (set)
        set(drop_alsa_message);
    else
        dlclose(alsa);
}

int failed_open() {
    g_failure = SDL_GetError();
    return ERR_OPENAUDIO;
}

void render_callback(void *, Uint8 *stream, int len) {
    audio_mix(reinterpret_cast<float *>(stream), len / int(2 * sizeof(float)));
}

} // namespace

void audio_use_device(int on) {
    g_use_device = on != 0;
}

int builtin_open() {
    if (g_device || !g_use_device) return 0;
    quiet_alsa();
    if (!g_subsystem) {
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return failed_open();
        g_subsystem = true;
    }
    SDL_AudioSpec want = {}, have = {};
    want.freq = 48000;
    want.format = AUDIO_F32SYS;
    want.channels = 2;
    want.samples = 1024;
    want.callback = render_callback;
    g_device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
    if (!g_device) {
        const int rc = failed_open();
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        g_subsystem = false;
        return rc;
    }
    audio_set_output_rate(have.freq);
    SDL_PauseAudioDevice(g_device, 0);
    return 0;
}

void audio_tell_no_device() {
    static std::atomic<bool> told{false};
    if (told.exchange(true)) return;
    if (g_failure.empty())
        std::fputs("QuillmerePlayer: no sound: the audio device did not open\n", stderr);
    else
        std::fprintf(stderr, "QuillmerePlayer: no sound: the audio device did not open (%s)\n",
                     g_failure.c_str());
}

void builtin_close() {
    if (g_device) {
        SDL_CloseAudioDevice(g_device);
        g_device = 0;
    }
    if (g_subsystem) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        g_subsystem = false;
    }
}

void builtin_lock_device(int lock) {
    if (!g_device) return;
    if (lock)
        SDL_LockAudioDevice(g_device);
    else
        SDL_UnlockAudioDevice(g_device);
}

int builtin_device_running() {
    return g_device && SDL_GetAudioDeviceStatus(g_device) == SDL_AUDIO_PLAYING;
}

void builtin_channel_stop(audiochannelinfo *ch) {
    const int st = ch->state.load();
    if (st == CHAN_FREE || st == CHAN_FINISHED) return; // the mixer no longer reads it
    ch->stop_request.store(1);
    const uint64_t epoch = audio_state.epoch.load();
    if (!(epoch & 1)) return; // no render running: every later one sees the request
    const int64_t deadline = audio_now_us() + 250000;
    while (audio_state.epoch.load() == epoch) {
        if (audio_now_us() > deadline) {
            // a stuck render: the device's own lock waits for its callback to return
            builtin_lock_device(1);
            builtin_lock_device(0);
            break;
        }
        const timespec pause = {0, 1000};
        nanosleep(&pause, nullptr);
    }
}
