// Whole new contents for files, their close: the complete hidden file takes the target's name by a rename
// where a new file can be all the old one was, checked last just before the rename (after the fsync);
// where it cannot, its bytes are copied into the very file the open examined, and into no other. Any
// other file that took the name meanwhile is replaced by the rename, which leaves its other names as
// they were, or the new content is refused.
#include "os/qmos.h"
#include "os/qmos_files.h"
#include "os/qmos_locale.h"
#include "os/qmos_sys.h"
#include "os/replacement_checks.h"
#include "os/replacement_state.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using qmos_replace::give_old_properties;
using qmos_replace::Held;
using qmos_replace::no_room;
using qmos_replace::remove_new_file;
using qmos_replace::replace_or_keep;

namespace {

// Looks at a name that another program keeps changing before the new content is refused.
constexpr int kLooks = 8;

// What the system answers for a file whose mode and times only its owner gives.
bool not_permitted(int error) {
    return error == EPERM || error == EACCES;
}

// The caller's mode and times for the file it made. On the player's own new file every failure counts;
// on an old file written in place, what the system does not let the player give (another user's file)
// stays as it was. False with errno.
bool give_attributes(int fd, const qmos_made_attributes *a, bool own) {
    if (!a) return true;
    if (a->give_mode && sys::fchmod(fd, mode_t(a->mode & 07777)) != 0 && (own || !not_permitted(errno)))
        return false;
    if (a->give_times) {
        const timespec times[2] = {{time_t(a->access_seconds), long(a->access_nanoseconds)},
                                   {time_t(a->modify_seconds), long(a->modify_nanoseconds)}};
        if (sys::futimens(fd, times) != 0 && (own || !not_permitted(errno))) return false;
    }
    return true;
}

enum class Placed {
    renamed,  // the new file has the name
    written,  // its bytes are in the old file
    refused,  // whole, but the name cannot be given it nor the old file written
    cut_short // the bytes did not all reach the disk: the old file is as it was
};

bool full(int error) {
    return no_room(error) || error == EFBIG;
}

bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool changed(const struct stat &now, const struct stat &then) {
    return !same_file(now, then) || now.st_ctim.tv_sec != then.st_ctim.tv_sec ||
           now.st_ctim.tv_nsec != then.st_ctim.tv_nsec;
}

// Copies the whole new file into the old one in place. Room for all of it is asked first, so that a full
// disk leaves the old file as it was; only a failing disk can leave it cut after that.
Placed copy_in_place(int from, int to, const qmos_made_attributes *a) {
    struct stat made {
    }, old{};
    if (sys::fstat(from, &made) != 0 || sys::fstat(to, &old) != 0 || !S_ISREG(old.st_mode))
        return Placed::refused;
    const off_t size = made.st_size;
    // a file system without reservations still takes the bytes, and tells a full disk at the write
    if (size > old.st_size && sys::fallocate(to, FALLOC_FL_KEEP_SIZE, old.st_size, size - old.st_size) != 0 &&
        full(errno))
        return Placed::cut_short;
    static thread_local char buffer[65536];
    for (off_t at = 0; at < size;) {
        const ssize_t got = sys::pread(from, buffer, sizeof buffer, at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return Placed::cut_short;
        for (ssize_t put = 0; put < got;) {
            const ssize_t n = sys::pwrite(to, buffer + put, size_t(got - put), at + put);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return Placed::cut_short;
            put += n;
        }
        at += got;
    }
    if (size < old.st_size && sys::ftruncate(to, size) != 0) return Placed::cut_short;
    if (!give_attributes(to, a, false)) return Placed::refused;
    return sys::fdatasync(to) == 0 || errno == EINVAL ? Placed::written : Placed::cut_short;
}

// Opens the entry of the held folder for a copy in place, links not followed; a FIFO put there does not
// hold the player.
int open_target(const qmos_replacement &r, int extra) {
    return sys::openat(r.folder, r.target.c_str(),
                       O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | extra,
                       mode_t(r.old.st_mode & 07777));
}

Placed copied(int from, int to, const qmos_made_attributes *a) {
    if (to < 0) return Placed::refused;
    const Placed placed = copy_in_place(from, to, a);
    // a close that fails may not have kept what was written
    if (sys::close(to) != 0 && placed == Placed::written) return Placed::cut_short;
    return placed;
}

// Copies the new content into the very file the open examined, opened by its name now. *moved tells that
// another object has the name by now (the copy was not begun: the name is looked at again).
Placed write_examined(const qmos_replacement &r, int staged, const qmos_made_attributes *a, bool *moved) {
    *moved = false;
    const int to = open_target(r, 0);
    if (to < 0) {
        *moved = errno == ENOENT || errno == ELOOP || errno == EISDIR || errno == ENXIO;
        return Placed::refused;
    }
    struct stat st {};
    const bool seen = sys::fstat(to, &st) == 0;
    if (!seen || !same_file(st, r.old)) {
        *moved = seen;
        sys::close(to);
        return Placed::refused;
    }
    return copied(staged, to, a);
}

// The new bytes wait in an unnamed file of the temporary directory: they can only be copied into the old
// file, the very one examined at the open, or into a new file where nothing has the name any more.
Placed place_waiting(qmos_replacement *r, int staged, const qmos_made_attributes *a) {
    for (int look = 0; look < kLooks; look++) {
        struct stat st {};
        if (sys::fstatat(r->folder, r->target.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return Placed::refused;
            // the old file went meanwhile: a new file of the old one's mode
            const int made = open_target(*r, O_CREAT | O_EXCL);
            if (made < 0 && errno == EEXIST) continue;
            return copied(staged, made, a);
        }
        if (!S_ISREG(st.st_mode) || !same_file(st, r->old)) return Placed::refused;
        if (replace_or_keep(r->folder, r->target, st) < 0) return Placed::refused;
        bool moved = false;
        const Placed placed = write_examined(*r, staged, a, &moved);
        if (!moved) return placed;
    }
    return Placed::refused;
}

// Puts the whole new file (staged, a hidden file beside the target) in the target's place: what the open
// checked is checked again now, and the last look at the name comes after the new file is on the disk,
// just before the rename.
Placed place_beside(qmos_replacement *r, int staged, const qmos_made_attributes *a) {
    if (!give_attributes(staged, a, true)) return Placed::refused;
    // the file whose owner, group, attributes and permissions the new file has: the old one, where the
    // open could give them
    bool given = r->existed && !r->in_place;
    struct stat given_of = r->old;
    bool synced = false;
    for (int look = 0; look < kLooks; look++) {
        struct stat st {};
        const bool there = sys::fstatat(r->folder, r->target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (!there && errno != ENOENT) return Placed::refused;
        if (there && S_ISREG(st.st_mode)) {
            const bool examined = r->existed && same_file(st, r->old);
            const int answer = replace_or_keep(r->folder, r->target, st);
            if (answer < 0) return Placed::refused;
            bool in_place = examined && answer == 0;
            // a new file is all the file that has the name only once it has that file's properties
            if (!in_place && (!given || changed(st, given_of))) {
                if (give_old_properties(staged, r->folder, r->target, st)) {
                    if (!give_attributes(staged, a, true)) return Placed::refused;
                    given = true;
                    given_of = st;
                    synced = false;
                    continue;
                }
                // another file took the name, and a new one cannot be all it is: it is never written
                if (!examined) return Placed::refused;
                in_place = true;
            }
            if (in_place) {
                bool moved = false;
                const Placed placed = write_examined(*r, staged, a, &moved);
                if (moved) continue;
                return placed;
            }
        } else if (there && !S_ISLNK(st.st_mode)) {
            return Placed::refused; // a folder or a device took the name meanwhile
        }
        // the new data is on the disk before it takes the name of a file, so that a crash leaves one of
        // the two whole; the name is looked at once more after that, and renamed over at once
        if ((there || r->existed) && !synced) {
            if (sys::fsync(staged) != 0) return Placed::cut_short;
            synced = true;
            continue;
        }
        if (there)
            return sys::renameat(r->folder, r->temp.c_str(), r->folder, r->target.c_str()) == 0
                       ? Placed::renamed
                       : Placed::refused;
        // nothing has the name, so the rename takes none from anything that comes meanwhile
        if (sys::renameat2(r->folder, r->temp.c_str(), r->folder, r->target.c_str(), RENAME_NOREPLACE) == 0)
            return Placed::renamed;
        if (errno == EEXIST) continue;
        // a file system that knows no such rename
        if (errno == EINVAL && sys::renameat(r->folder, r->temp.c_str(), r->folder, r->target.c_str()) == 0)
            return Placed::renamed;
        return Placed::refused;
    }
    return Placed::refused;
}

Placed place(qmos_replacement *r, int staged, const qmos_made_attributes *a) {
    // a file reached through a link of /proc: only the file the descriptor holds
    if (r->reached >= 0)
        return copied(staged,
                      sys::open(("/proc/self/fd/" + std::to_string(r->reached)).c_str(),
                                O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC),
                      a);
    return r->temp.empty() ? place_waiting(r, staged, a) : place_beside(r, staged, a);
}

} // namespace

int qmos_finish_replacement(qmos_filehandle *handle, qmos_replacement *replacement, int keep, int *not_placed,
                            const qmos_made_attributes *attributes) {
    if (not_placed) *not_placed = 0;
    if (!replacement) {
        // written in place from the start: the attributes go to the file itself, after its last byte
        bool given = true;
        if (keep && attributes && handle && handle->file && !handle->standard_stream &&
            sys::fflush(handle->file) == 0)
            given = give_attributes(fileno(handle->file), attributes, false);
        const int closed = qmos_close_file(handle);
        if (closed && !given && not_placed) *not_placed = 1;
        return closed && given ? 1 : 0;
    }
    Held r(replacement);
    int staged = -1;
    if (keep && handle && handle->file && sys::fflush(handle->file) == 0 && !std::ferror(handle->file))
        staged = sys::dup_cloexec(fileno(handle->file));
    const int closed = qmos_close_file(handle);
    const Placed placed = staged >= 0 && closed ? place(r.get(), staged, attributes) : Placed::cut_short;
    if (staged >= 0) sys::close(staged);
    if (placed == Placed::renamed)
        qmos_forget_registered(r->removal);
    else
        remove_new_file(r.get());
    if (placed == Placed::refused && not_placed) *not_placed = 1;
    return placed == Placed::renamed || placed == Placed::written ? 1 : 0;
}

int qmos_close_replacement(qmos_filehandle *handle, qmos_replacement *replacement, int keep) {
    return qmos_finish_replacement(handle, replacement, keep, nullptr);
}
