// Our output on SDL2 audio: one device, 32-bit float stereo at the device's own rate, whose callback
// is the mixer. Only the audio subsystem of SDL is started here. The stop handshake lives here too: it
// waits for the render that may not have seen a stop request, and falls back on the device lock.
#include <SDL2/SDL.h>
#include <time.h>

#include "engine/errcodes.h"
#include "media/audio/audio_internal.h"

namespace {

SDL_AudioDeviceID g_device = 0;
bool g_subsystem = false;
bool g_use_device = true;

void render_callback(void *, Uint8 *stream, int len) {
    audio_mix(reinterpret_cast<float *>(stream), len / int(2 * sizeof(float)));
}

} // namespace

void audio_use_device(int on) {
    g_use_device = on != 0;
}

int builtin_open() {
    if (g_device || !g_use_device) return 0;
    if (!g_subsystem) {
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return ERR_OPENAUDIO;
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
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        g_subsystem = false;
        return ERR_OPENAUDIO;
    }
    audio_set_output_rate(have.freq);
    SDL_PauseAudioDevice(g_device, 0);
    return 0;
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
