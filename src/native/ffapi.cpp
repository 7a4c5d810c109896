// The FFmpeg table: each library by the soname of the major version our headers describe (a library of
// another major version has another ABI and is not taken), filled once, on the first thread that asks.
#include "native/ffapi.h"

#include <atomic>

namespace {

#define QM_STR2(x) #x
#define QM_STR(x) QM_STR2(x)

FfApi g_api;
const FfApi *g_table = nullptr;
std::atomic<bool> g_missing{false};

bool open_all() {
    struct Lib {
        const char *soname;
        void *handle;
    } libs[] = {
        {"libavutil.so." QM_STR(LIBAVUTIL_VERSION_MAJOR), nullptr},
        {"libavcodec.so." QM_STR(LIBAVCODEC_VERSION_MAJOR), nullptr},
        {"libavformat.so." QM_STR(LIBAVFORMAT_VERSION_MAJOR), nullptr},
        {"libswscale.so." QM_STR(LIBSWSCALE_VERSION_MAJOR), nullptr},
        {"libswresample.so." QM_STR(LIBSWRESAMPLE_VERSION_MAJOR), nullptr},
    };
    for (Lib &l : libs)
        if (!(l.handle = lazy_open(l.soname))) return false;
    bool ok = true;
#define QM_FILL_UTIL(name) QM_LAZY_FILL(g_api, libs[0].handle, ok, name)
#define QM_FILL_CODEC(name) QM_LAZY_FILL(g_api, libs[1].handle, ok, name)
#define QM_FILL_FORMAT(name) QM_LAZY_FILL(g_api, libs[2].handle, ok, name)
#define QM_FILL_SCALE(name) QM_LAZY_FILL(g_api, libs[3].handle, ok, name)
#define QM_FILL_RESAMPLE(name) QM_LAZY_FILL(g_api, libs[4].handle, ok, name)
    QM_FF_AVUTIL(QM_FILL_UTIL)
    QM_FF_AVCODEC(QM_FILL_CODEC)
    QM_FF_AVFORMAT(QM_FILL_FORMAT)
    QM_FF_SWSCALE(QM_FILL_SCALE)
    QM_FF_SWRESAMPLE(QM_FILL_RESAMPLE)
    if (!ok) return false;
    g_api.av_log_set_level(AV_LOG_QUIET);
    return true;
}

} // namespace

bool ff_load() {
    static const bool loaded = [] {
        if (!open_all()) return false;
        g_table = &g_api;
        return true;
    }();
    return loaded && !g_missing.load(std::memory_order_relaxed);
}

const FfApi *ff_table() {
    return g_table;
}

void ff_pretend_missing(bool missing) {
    g_missing = missing;
}
