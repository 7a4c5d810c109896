// The system calls of the file layer (walks, replacements, file handles), each made through one seam
// that a test can arm: the Nth call from the arming thread then fails with a chosen error, as if the
// system had answered it, and with `persistent` every call after it too. Disarmed, a call costs one
// thread-local look. Only the calling thread counts, so other threads' work never moves the count.
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

struct qmos_fault_plan {
    bool armed = false;
    bool persistent = false;
    long fail_at = 0;        // the call that fails, counted from 1 since the arming; 0 only counts
    long calls = 0;          // calls seen since the arming
    int error = 0;           // errno of the failing call
    const char *failed = ""; // the name of the call that failed last
};

// The plan of the calling thread.
qmos_fault_plan &qmos_fault_this_thread();
// Counts the calls from now on, and fails the call fail_at (1 is the next) with error; fail_at 0 only
// counts. Disarm ends both.
void qmos_fault_arm(long fail_at, int error, bool persistent = false);
void qmos_fault_disarm();
// The calls counted since the arming.
long qmos_fault_calls();
// Tests: while armed (fail_at 0 only counts), observer is called with each call's name before the call
// is made, and may change the file system as another program could at that very moment (a name given
// to a file between two calls). Null ends it; disarming ends it too.
void qmos_fault_observe(void (*observer)(const char *call, void *data), void *data);

namespace qmos_sys {

// True (errno set) when the call named is to fail.
bool fault_taken(const char *call);
inline bool fails(const char *call) {
    return __builtin_expect(qmos_fault_this_thread().armed, 0) && fault_taken(call);
}

inline int open(const char *path, int flags, mode_t mode = 0) {
    return fails("open") ? -1 : ::open(path, flags, mode);
}
inline int openat(int at, const char *path, int flags, mode_t mode = 0) {
    return fails("openat") ? -1 : ::openat(at, path, flags, mode);
}
// The descriptor is closed whatever the answer: only the answer is the seam's.
inline int close(int fd) {
    if (!fails("close")) return ::close(fd);
    ::close(fd);
    errno = qmos_fault_this_thread().error;
    return -1;
}
inline int fstat(int fd, struct stat *st) {
    return fails("fstat") ? -1 : ::fstat(fd, st);
}
inline int fstatat(int at, const char *path, struct stat *st, int flags) {
    return fails("fstatat") ? -1 : ::fstatat(at, path, st, flags);
}
inline int fstatfs(int fd, struct statfs *st) {
    return fails("fstatfs") ? -1 : ::fstatfs(fd, st);
}
inline int statx(int at, const char *path, int flags, unsigned mask, struct statx *st) {
    return fails("statx") ? -1 : ::statx(at, path, flags, mask, st);
}
inline int mkdirat(int at, const char *path, mode_t mode) {
    return fails("mkdirat") ? -1 : ::mkdirat(at, path, mode);
}
inline int unlinkat(int at, const char *path, int flags) {
    return fails("unlinkat") ? -1 : ::unlinkat(at, path, flags);
}
inline int renameat(int from, const char *old_name, int to, const char *new_name) {
    return fails("renameat") ? -1 : ::renameat(from, old_name, to, new_name);
}
inline int renameat2(int from, const char *old_name, int to, const char *new_name, unsigned flags) {
    return fails("renameat2") ? -1 : ::renameat2(from, old_name, to, new_name, flags);
}
inline int linkat(int from, const char *old_name, int to, const char *new_name, int flags) {
    return fails("linkat") ? -1 : ::linkat(from, old_name, to, new_name, flags);
}
inline int symlinkat(const char *text, int at, const char *name) {
    return fails("symlinkat") ? -1 : ::symlinkat(text, at, name);
}
inline ssize_t readlinkat(int at, const char *name, char *buffer, size_t size) {
    return fails("readlinkat") ? -1 : ::readlinkat(at, name, buffer, size);
}
inline int faccessat(int at, const char *name, int mode, int flags) {
    return fails("faccessat") ? -1 : ::faccessat(at, name, mode, flags);
}
inline int fchmod(int fd, mode_t mode) {
    return fails("fchmod") ? -1 : ::fchmod(fd, mode);
}
inline int fchmodat(int at, const char *name, mode_t mode, int flags) {
    return fails("fchmodat") ? -1 : ::fchmodat(at, name, mode, flags);
}
inline int fchown(int fd, uid_t uid, gid_t gid) {
    return fails("fchown") ? -1 : ::fchown(fd, uid, gid);
}
inline int futimens(int fd, const struct timespec times[2]) {
    return fails("futimens") ? -1 : ::futimens(fd, times);
}
inline int fsync(int fd) {
    return fails("fsync") ? -1 : ::fsync(fd);
}
inline int fdatasync(int fd) {
    return fails("fdatasync") ? -1 : ::fdatasync(fd);
}
inline int ftruncate(int fd, off_t size) {
    return fails("ftruncate") ? -1 : ::ftruncate(fd, size);
}
inline int fallocate(int fd, int mode, off_t at, off_t size) {
    return fails("fallocate") ? -1 : ::fallocate(fd, mode, at, size);
}
inline ssize_t read(int fd, void *buffer, size_t n) {
    return fails("read") ? -1 : ::read(fd, buffer, n);
}
inline ssize_t write(int fd, const void *data, size_t n) {
    return fails("write") ? -1 : ::write(fd, data, n);
}
inline ssize_t pread(int fd, void *buffer, size_t n, off_t at) {
    return fails("pread") ? -1 : ::pread(fd, buffer, n, at);
}
inline ssize_t pwrite(int fd, const void *data, size_t n, off_t at) {
    return fails("pwrite") ? -1 : ::pwrite(fd, data, n, at);
}
inline off_t lseek(int fd, off_t at, int whence) {
    return fails("lseek") ? -1 : ::lseek(fd, at, whence);
}
inline int dup_cloexec(int fd) {
    return fails("fcntl") ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}
inline int ioctl(int fd, unsigned long request, void *arg) {
    return fails("ioctl") ? -1 : ::ioctl(fd, request, arg);
}
inline ssize_t flistxattr(int fd, char *buffer, size_t size) {
    return fails("flistxattr") ? -1 : ::flistxattr(fd, buffer, size);
}
inline ssize_t fgetxattr(int fd, const char *name, void *buffer, size_t size) {
    return fails("fgetxattr") ? -1 : ::fgetxattr(fd, name, buffer, size);
}
inline int fsetxattr(int fd, const char *name, const void *value, size_t size, int flags) {
    return fails("fsetxattr") ? -1 : ::fsetxattr(fd, name, value, size, flags);
}
inline int fremovexattr(int fd, const char *name) {
    return fails("fremovexattr") ? -1 : ::fremovexattr(fd, name);
}
inline DIR *fdopendir(int fd) {
    return fails("fdopendir") ? nullptr : ::fdopendir(fd);
}
// A listing that fails says so with errno, as the system's does.
inline dirent *readdir(DIR *d) {
    return fails("readdir") ? nullptr : ::readdir(d);
}
inline FILE *fdopen(int fd, const char *mode) {
    return fails("fdopen") ? nullptr : ::fdopen(fd, mode);
}
// A failed read or write of a C stream comes back short, without the stream's end.
inline size_t fread(void *buffer, size_t size, size_t n, FILE *f) {
    return fails("fread") ? 0 : std::fread(buffer, size, n, f);
}
inline size_t fwrite(const void *data, size_t size, size_t n, FILE *f) {
    return fails("fwrite") ? 0 : std::fwrite(data, size, n, f);
}
inline int fflush(FILE *f) {
    return fails("fflush") ? EOF : std::fflush(f);
}
// The stream is closed whatever the answer.
inline int fclose(FILE *f) {
    if (!fails("fclose")) return std::fclose(f);
    std::fclose(f);
    errno = qmos_fault_this_thread().error;
    return EOF;
}

} // namespace qmos_sys

namespace sys = qmos_sys;
