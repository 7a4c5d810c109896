// CompressFile and DecompressFile over the program's packed container, and ApplyPatch, which XORs a
// source file with a patch file in blocks (the complement once the patch runs out). None of them writes
// into a file it reads.
#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "libs/dos/async_ops.h"
#include "libs/dos/dos_internal.h"
#include "libs/dos/files.h"
#include "libs/dos/programs.h"
#include "runtime/command.h"
#include "runtime/streams.h"

qmDosPackHooks dos_pack_hooks = {};

namespace {

constexpr char MAGIC_FILE[5] = "QMPK"; // the packed container's magic of files that scripts compress

// A target that is its own source would be cut before it is read.
int same_source_and_target(const char *source, const char *target) {
    return names_same_file(source, target) ? ERR_WRONGUSAGE : 0;
}

} // namespace

int cmd_compress_file(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    int redirected = 0;
    const std::string source = arg_check_file_name(L, 1, 0, &redirected);
    const char *target = arg_check_string(L, 2, nullptr);
    int64_t size = 0;
    if (!dos_pack_hooks.pack) return ERR_MEM;
    if (int rc = same_source_and_target(source.c_str(), target)) return rc;
    // the source's error comes first, as the packer would give it
    if (!file_readable(source.c_str(), nullptr)) {
        set_error_string(source.c_str());
        return ERR_READFILE;
    }
    // the file the packed data replaces stays whole until the data is
    qmStream *out = open_stream(target, STREAM_WRITE | STREAM_REPLACE | STREAM_ADAPTERS, nullptr);
    if (!out) {
        set_error_string(target);
        return ERR_WRITEFILE;
    }
    if (int rc =
            finish_written_stream(out, dos_pack_hooks.pack(MAGIC_FILE, source.c_str(), target, out, &size)))
        return rc;
    vm_push_number(L, double(size));
    return 1;
}

int cmd_decompress_file(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    int redirected = 0;
    const std::string source = arg_check_file_name(L, 1, 0, &redirected);
    const char *target = arg_check_string(L, 2, nullptr);
    int64_t size = 0, consumed = 0;
    if (!dos_pack_hooks.unpack) return ERR_MEM;
    if (int rc = same_source_and_target(source.c_str(), target)) return rc;
    if (int rc = dos_pack_hooks.unpack(MAGIC_FILE, source.c_str(), target, nullptr, 0, &size, &consumed, nullptr, 0))
        return rc;
    vm_push_number(L, double(size));
    return 1;
}

namespace {

constexpr int64_t PATCH_BLOCK = 65536;

// The three files of a patch, looked up by their ids (which holds them: the progress function can
// neither close nor replace them while the patch runs).
struct PatchFiles {
    qmidinfo ids[3];
    qmStream *source = nullptr, *patch = nullptr, *destination = nullptr;
    bool patch_is_source = false; // one stream: each byte is patched with itself

    int find() {
        qmFile *files[3];
        for (int i = 0; i < 3; i++)
            if (int rc = find_file(&ids[i], &files[i])) return rc;
        source = files[0]->stream, patch = files[1]->stream, destination = files[2]->stream;
        // bytes written to a file that is also read would be read back instead of the file's own
        if (streams_same_file(destination, source) || streams_same_file(destination, patch))
            return ERR_WRONGUSAGE;
        patch_is_source = source == patch;
        return 0;
    }
};

} // namespace

int cmd_apply_patch(qmVmState *L) {
    check_args(L, 3, 4, 0, 0);
    PatchFiles files;
    for (int i = 0; i < 3; i++)
        files.ids[i] = arg_check_id(L, i + 1);
    if (int rc = files.find()) return rc;
    int callback = -1;
    if (vm_get_top(L) >= 4 && vm_type(L, 4) != QM_TNIL) {
        arg_check_function(L, 4);
        vm_push_copy(L, 4);
        callback = ref_create(L, VM_REGISTRY_INDEX);
    }
    struct Ref {
        qmVmState *L;
        int ref;
        ~Ref() {
            if (ref != -1) ref_release(L, VM_REGISTRY_INDEX, ref);
        }
    } holder{L, callback};
    const int64_t n = get_stream_size(files.source);
    if (n <= 0) return 0;
    std::vector<unsigned char> in(PATCH_BLOCK), pat(PATCH_BLOCK), out(PATCH_BLOCK);
    bool patch_left = true;
    const double step = 100.0 / double(n);
    double percent = 0;
    int shown = 0;
    for (int64_t done = 0; done < n;) {
        const int64_t want = std::min<int64_t>(PATCH_BLOCK, n - done);
        const int64_t got = dos_read(files.source, in.data(), want);
        if (got < 0) return ERR_READ; // a byte that failed to come is no end of the source
        if (got == 0) break;
        int64_t pgot = 0;
        if (files.patch_is_source) {
            std::copy(in.begin(), in.begin() + got, pat.begin());
            pgot = got;
        } else if (patch_left) {
            pgot = dos_read(files.patch, pat.data(), got);
            if (pgot < 0) return ERR_READ; // nor of the patch
            if (pgot < got) patch_left = false;
        }
        int64_t written = 0;
        for (int64_t i = 0; i < got; i++) {
            out[size_t(i)] = i < pgot ? in[size_t(i)] ^ pat[size_t(i)] : static_cast<unsigned char>(255 - in[size_t(i)]);
            percent += step;
            const int now = int(std::floor(percent));
            if (now != shown) {
                shown = now;
                if (callback != -1) {
                    // the callback sees the destination as far as it has been written
                    dos_write(files.destination, out.data() + written, i + 1 - written);
                    written = i + 1;
                    double result = 0;
                    vm_check_stack(L, 3);
                    vm_direct_get_index(L, VM_REGISTRY_INDEX, callback);
                    vm_new_table(L);
                    table_put_int(L, "progress", now);
                    if (int rc = async_callback_finish(L, &result)) return rc;
                }
            }
        }
        if (got > written) dos_write(files.destination, out.data() + written, got - written);
        done += got;
        // the platform gets its events once per block (at most 64 KB apart)
        if (int rc = async_pump_events(L)) return rc;
        if (got < want) break;
    }
    return 0;
}
