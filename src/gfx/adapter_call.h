// Calls into the display adapter's drawing slots from the primitives: a missing slot or a plug-in
// whose code needs the foreign-call bridge (none on this platform) gets no call.
#pragma once
#include <type_traits>

#include <quillmere/qmplugin.h>

#include "gfx/bitmap.h"

namespace gfxa {

template <typename F, typename... A> auto call(qmPluginFunc slot, A... args) {
    using R = std::invoke_result_t<F, A...>;
    const qmPluginInfo *ad = gfx_display_adapter();
    if (!ad || !slot || ad->codekind == QM_CODEKIND_FOREIGN) {
        if constexpr (std::is_void_v<R>)
            return;
        else
            return R{};
    }
    return reinterpret_cast<F>(slot)(args...);
}

inline uint32_t flags() {
    const qmPluginInfo *ad = gfx_display_adapter();
    return ad ? ad->dispadapterflags : 0;
}
// The target lives in the adapter's video memory.
inline bool video_target(const qmBitmap *bm) {
    return bm && bm->video && (flags() & DISPADAPTER_VIDEOBITMAPS);
}
inline bool all_bitmaps() {
    return flags() & DISPADAPTER_ALLBITMAPS;
}

} // namespace gfxa
