// Fuzz target for the pixel kernels: random jobs in buffers of exactly the size each job needs (so
// AddressSanitizer sees any access outside them), run through the generic loops and the fast paths,
// which must agree bit for bit.
// Input: a kernel byte, a format byte, width, height and offset bytes, then the bytes that fill the
// source, alpha and target buffers (cycled when short).
#include <cstdint>
#include <cstring>
#include <vector>

#include "gfx/gradient.h"
#include "gfx/kernels.h"
#include "gfx/pixfmt.h"

namespace {

struct Input {
    const uint8_t *data;
    size_t size, pos = 0;
    uint8_t byte() { return size ? data[pos++ % size] : 0; }
    template <typename T> std::vector<T> fill(size_t n) {
        std::vector<T> v(n ? n : 1);
        for (auto &x : v) {
            T t = 0;
            for (size_t k = 0; k < sizeof(T); k++)
                t = T(t << 8 | byte());
            x = t;
        }
        return v;
    }
};

void agree(bool same) {
    if (!same) __builtin_trap();
}

// Runs job twice (generic, then fast) on copies of target and returns whether both gave the same.
template <typename T, typename Job> void both_paths(std::vector<T> &target, Job job) {
    std::vector<T> generic = target;
    gfx_set_fast_paths(false);
    job(generic);
    gfx_set_fast_paths(true);
    job(target);
    agree(generic == target);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 8) return 0;
    Input in{data, size};
    const int kernel = in.byte() % 11;
    const int f32 = 10 + in.byte() % 4;
    const int f16 = f32 - 10 + (in.byte() & 4);
    const int w = in.byte() % 70, h = in.byte() % 6 + 1;
    const int ox = in.byte() % 5, oy = in.byte() % 3;
    // every buffer holds exactly the rows the job touches: row length ox + w + pad, oy + h rows
    const int pad = in.byte() % 3;
    const int ppr = ox + w + pad;
    const size_t n = size_t(ppr) * size_t(oy + h);
    auto src = in.fill<uint32_t>(n);
    auto alpha = in.fill<uint8_t>(n);
    auto dst = in.fill<uint32_t>(n);
    switch (kernel) {
    case 0: // blend through alpha
        both_paths(dst, [&](std::vector<uint32_t> &d) {
            qmAlphaBlit b = {src.data(), ox, oy, ox,           oy,      ppr, d.data(), ox,  oy,
                             ppr,        w,  h,  alpha.data(), nullptr, ppr, 0,        f32, 0};
            alpha_blend_pixels32(&b);
        });
        break;
    case 1:
        both_paths(dst,
                   [&](std::vector<uint32_t> &d) { fill_pixels32(d.data(), ppr, ox, oy, w, h, src[0]); });
        break;
    case 2: {
        std::vector<uint16_t> d16(n ? n : 1);
        for (size_t i = 0; i < d16.size(); i++)
            d16[i] = uint16_t(dst[i]);
        both_paths(d16,
                   [&](std::vector<uint16_t> &d) { fill_pixels16(d.data(), ppr, ox, oy, w, h, src[0]); });
        break;
    }
    case 3:
        both_paths(dst, [&](std::vector<uint32_t> &d) {
            qmArgbStore st = {src.data(), d.data(), ox, oy, ox, oy, w, h, ppr, ppr, f32};
            argb_store_pixels32(&st);
        });
        break;
    case 4: { // export into a packed buffer of exactly w x h words
        std::vector<uint32_t> out(w > 0 ? size_t(w) * size_t(h) : 1, 0);
        both_paths(out, [&](std::vector<uint32_t> &o) {
            const qmRect4 r = {ox, oy, w, h};
            argb_export_pixels(src.data(), o.data(), &r, ppr, 4, f32);
        });
        std::vector<uint16_t> s16(n ? n : 1);
        for (size_t i = 0; i < s16.size(); i++) s16[i] = uint16_t(src[i]);
        both_paths(out, [&](std::vector<uint32_t> &o) {
            const qmRect4 r = {ox, oy, w, h};
            argb_export_pixels(s16.data(), o.data(), &r, ppr, 2, PIXFMT_RGB16);
        });
        break;
    }
    case 5:
        both_paths(dst, [&](std::vector<uint32_t> &d) {
            // invert the rectangle at its offset: the base moves, the row length stays
            invert_pixels32(d.data() + size_t(oy) * ppr + ox, w, h, ppr);
        });
        break;
    case 6: {
        std::vector<uint8_t> plane(n ? n : 1, 0);
        both_paths(plane, [&](std::vector<uint8_t> &p) {
            argb_alpha_to_plane(src.data() + size_t(oy) * ppr + ox, w, h, ppr,
                                p.data() + size_t(oy) * ppr + ox, ppr);
        });
        break;
    }
    case 7: { // the 16-bit and over kernels and the mixing blits have one path: memory safety only
        std::vector<uint16_t> s16(n ? n : 1), d16(n ? n : 1);
        for (size_t i = 0; i < s16.size(); i++)
            s16[i] = uint16_t(src[i]), d16[i] = uint16_t(dst[i]);
        std::vector<uint8_t> dalpha = alpha;
        qmAlphaBlit b = {s16.data(), ox,  oy,  ox,    oy, ppr,          d16.data(),
                         ox,         oy,  ppr, w,     h,  alpha.data(), dalpha.data(),
                         ppr,        ppr, f16, 0x1234};
        for (int k = 0; k < 3; k++)
            alpha_kernels16[k](&b);
        b.src = src.data(), b.dst = dst.data(), b.format = f32;
        for (int k = 0; k < 3; k++)
            alpha_kernels32[k](&b);
        qmMixBlit m = {};
        m.src_x = ox, m.src_y = oy, m.dst = dst.data(), m.dst_x = ox, m.dst_y = oy, m.dst_ppr = ppr,
        m.width = w;
        m.height = h, m.coverage = alpha.data(), m.dst_alpha = dalpha.data(), m.coverage_bpr = ppr;
        m.dst_alpha_bpr = ppr, m.format = f32, m.colour = src[0], m.level = alpha[0];
        std::vector<uint16_t> cov16 = s16;
        m.coverage16 = cov16.data(), m.coverage16_wpr = ppr, m.src = src.data(), m.src_ppr = ppr;
        for (int mode = 0; mode < 4; mode++) {
            m.mode = mode;
            m.dst = dst.data(), m.format = f32, m.src = src.data();
            mix_pixels32(&m);
            m.dst = d16.data(), m.format = f16, m.src = s16.data();
            mix_pixels16(&m);
        }
        break;
    }
    case 9: // copy where the alpha is not 0, from a source or of a colour
        both_paths(dst, [&](std::vector<uint32_t> &d) {
            qmAlphaBlit b = {alpha[0] & 1 ? src.data() : nullptr,
                             ox,
                             oy,
                             ox,
                             oy,
                             ppr,
                             d.data(),
                             ox,
                             oy,
                             ppr,
                             w,
                             h,
                             alpha.data(),
                             nullptr,
                             ppr,
                             0,
                             f32,
                             src[0]};
            alpha_copy_pixels32(&b);
        });
        break;
    case 10: { // mixing blits through coverage, the alpha-writing modes on a copy of the target alpha
        const int mode = alpha[0] % 4;
        std::vector<uint16_t> cov16(n ? n : 1);
        for (size_t i = 0; i < cov16.size(); i++)
            cov16[i] = uint16_t(src[i]);
        std::vector<uint8_t> dalpha(alpha.rbegin(), alpha.rend()), dalpha2 = dalpha;
        std::vector<uint32_t> generic = dst;
        auto run = [&](std::vector<uint32_t> &d, std::vector<uint8_t> &da) {
            qmMixBlit m = {};
            m.src_x = ox, m.src_y = oy, m.dst = d.data(), m.dst_x = ox, m.dst_y = oy, m.dst_ppr = ppr,
            m.width = w;
            m.height = h, m.coverage = alpha.data(), m.dst_alpha = da.data(), m.coverage_bpr = ppr;
            m.dst_alpha_bpr = ppr, m.format = f32, m.colour = src[0], m.mode = mode,
            m.level = alpha[1 % alpha.size()];
            m.coverage16 = cov16.data(), m.coverage16_wpr = ppr,
            m.src = alpha[2 % alpha.size()] & 1 ? src.data() : nullptr;
            m.src_ppr = ppr;
            mix_pixels32(&m);
        };
        gfx_set_fast_paths(false);
        run(generic, dalpha);
        gfx_set_fast_paths(true);
        run(dst, dalpha2);
        agree(generic == dst && dalpha == dalpha2);
        break;
    }
    default: { // gradients into exactly the rectangle's rows
        qmgradientinfo g = {};
        g.style = 2 + alpha[0] % 3;
        g.start_color = src[0], g.end_color = dst[0];
        g.stop_count = alpha[1 % alpha.size()] % 70;
        g.angle = int(int32_t(src[1 % src.size()]));
        for (int i = 0; i < GRADIENT_STOP_MAX; i++)
            g.stops[i] = {src[size_t(i) % src.size()], double(int8_t(dst[size_t(i) % dst.size()])) / 64.0};
        g.center_x = double(int8_t(alpha[2 % alpha.size()])) / 50.0;
        g.center_y = double(int8_t(alpha[3 % alpha.size()])) / 50.0;
        g.balance = double(alpha[4 % alpha.size()]) / 255.0;
        g.border = double(int8_t(alpha[5 % alpha.size()])) / 100.0;
        qmGradientJob job = {dst.data(), 4, f32, ox, oy, w, h, ppr, &g};
        make_gradient(&job);
        std::vector<uint16_t> d16(n ? n : 1);
        job.pixels = d16.data(), job.bytes_per_pixel = 2, job.format = f16;
        make_gradient(&job);
        break;
    }
    }
    return 0;
}
