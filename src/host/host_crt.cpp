// Table 0 of the host functions: the C library as plug-ins get it. Most slots are the library's own
// functions; the adapters below convert file names from the script's text encoding and move times and
// file status through the plug-in records, whose layout is fixed whatever the C library's is.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <sys/time.h>

#include "charset/encoding.h"
#include "host/host.h"
#include "os/qmos_dates.h"
#include "os/qmos_files.h"

namespace {

FILE *crt_fopen(const char *name, const char *mode) {
    return qmos_fopen(name, mode, 0);
}

// Negative values, EOF among them, pass through unchanged: cast to unsigned, -1 would be looked up
// as character 4294967295. crt_to_upper keeps the same rule.
int crt_to_lower(int c) {
    return c < 0 ? c : int(char_to_lower(uint32_t(c)));
}
int crt_to_upper(int c) {
    return c < 0 ? c : int(char_to_upper(uint32_t(c)));
}

int crt_gettimeofday(struct timeval *tv, void *) {
    return gettimeofday(tv, nullptr);
}

long crt_lrint(double x) {
    return std::lrint(x);
}

// The values keep the C library's counting, months from 0 and years from 1900: March 2024 goes out
// as mon 2, year 124.
void tm_to_plugin(const struct tm &t, qmPluginTm *out) {
    out->size = QM_PLUGIN_TM_SIZE;
    out->sec = t.tm_sec;
    out->min = t.tm_min;
    out->hour = t.tm_hour;
    out->mday = t.tm_mday;
    out->mon = t.tm_mon;
    out->year = t.tm_year;
    out->wday = t.tm_wday;
    out->yday = t.tm_yday;
    out->isdst = t.tm_isdst;
    out->gmtoff = t.tm_gmtoff;
    // the C library keeps the zone names for the life of the process
    out->zone = const_cast<char *>(t.tm_zone ? t.tm_zone : "");
}

// Starts from a zeroed struct so that members not set here hold no garbage. The zone text is
// borrowed, not copied, so the result must not outlive the plug-in's string.
struct tm tm_from_plugin(const qmPluginTm *in) {
    struct tm t = {};
    t.tm_sec = in->sec;
    t.tm_min = in->min;
    t.tm_hour = in->hour;
    t.tm_mday = in->mday;
    t.tm_mon = in->mon;
    t.tm_year = in->year;
    t.tm_wday = in->wday;
    t.tm_yday = in->yday;
    t.tm_isdst = in->isdst;
    t.tm_gmtoff = in->gmtoff;
    t.tm_zone = in->zone ? in->zone : "";
    return t;
}

// The record is static, so the next call overwrites it, from whatever thread. crt_gmtime has a
// record of its own, so a local and a UTC result can be held side by side.
qmPluginTm *crt_localtime(const time_t *t) {
    static qmPluginTm record;
    struct tm fields;
    if (!t || !qmos_local_fields(*t, &fields)) return nullptr;
    tm_to_plugin(fields, &record);
    return &record;
}

qmPluginTm *crt_gmtime(const time_t *t) {
    static qmPluginTm record;
    struct tm fields;
    if (!t || !qmos_utc_fields(*t, &fields)) return nullptr;
    tm_to_plugin(fields, &record);
    return &record;
}

char *crt_asctime(const qmPluginTm *tm) {
    static char text[64];
    if (!tm) return nullptr;
    const struct tm t = tm_from_plugin(tm);
    return asctime_r(&t, text);
}

// On success the fields go back into the caller's record with whatever the conversion changed in
// them; after a failure the record is as it was.
time_t crt_mktime(qmPluginTm *tm) {
    if (!tm) return time_t(-1);
    struct tm t = tm_from_plugin(tm);
    time_t result = time_t(-1);
    if (!qmos_local_to_time(&t, &result)) return time_t(-1);
    tm_to_plugin(t, tm);
    return result;
}

// 0 stands for a missing argument and, as in strftime itself, for a text that does not fit; the
// buffer's contents are then not to be used.
size_t crt_strftime(char *buffer, size_t size, const char *format, const qmPluginTm *tm) {
    if (!tm || !buffer || !format) return 0;
    const struct tm t = tm_from_plugin(tm);
    return strftime(buffer, size, format, &t);
}

void crt_difftime(time_t end, time_t start, double *result) {
    if (result) *result = difftime(end, start);
}

// Translates bit by bit, so the QM_STAT values need not match the system's. A directory of mode
// 0755 gets all three owner flags, read and execute for group and others, and QM_STAT_DIRECTORY.
int stat_flags(mode_t mode) {
    int flags = 0;
    if (mode & S_IRUSR) flags |= QM_STAT_READ_USR;
    if (mode & S_IWUSR) flags |= QM_STAT_WRITE_USR;
    if (mode & S_IXUSR) flags |= QM_STAT_EXECUTE_USR;
    if (mode & S_IRGRP) flags |= QM_STAT_READ_GRP;
    if (mode & S_IWGRP) flags |= QM_STAT_WRITE_GRP;
    if (mode & S_IXGRP) flags |= QM_STAT_EXECUTE_GRP;
    if (mode & S_IROTH) flags |= QM_STAT_READ_OTH;
    if (mode & S_IWOTH) flags |= QM_STAT_WRITE_OTH;
    if (mode & S_IXOTH) flags |= QM_STAT_EXECUTE_OTH;
    if (S_ISDIR(mode)) flags |= QM_STAT_DIRECTORY;
    return flags;
}

// The record's times are 32-bit: dates past 2038 are cut to the largest they can hold.
int stat_time(time_t t) {
    // Clamped at both ends, since a plain cast would typically wrap 2147483648 round to a date in
    // 1901.
    return t > INT_MAX ? INT_MAX : t < INT_MIN ? INT_MIN : int(t);
}

void stat_to_plugin(const struct stat &st, qmPluginStat *out) {
    out->flags = stat_flags(st.st_mode);
    out->size = int64_t(st.st_size);
    out->atime = stat_time(st.st_atime);
    out->mtime = stat_time(st.st_mtime);
    out->ctime = stat_time(st.st_ctime);
}

int crt_fstat(int fd, qmPluginStat *out) {
    if (!out) return -1;
    struct stat st;
    const int result = fstat(fd, &st);
    if (result == 0) stat_to_plugin(st, out);
    return result;
}

int crt_stat(const char *path, qmPluginStat *out) {
    if (!out) return -1;
    char native[QMOS_PATH_SIZE];
    // A failed conversion is reported as ENAMETOOLONG whatever its cause; other errno values come
    // from the stat call below.
    if (!qmos_native_path(path, native, int(sizeof native), 1)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    struct stat st;
    const int result = stat(native, &st);
    if (result == 0) stat_to_plugin(st, out);
    return result;
}

int crt_rename(const char *from, const char *to) {
    char a[QMOS_PATH_SIZE], b[QMOS_PATH_SIZE];
    // Both names are converted before anything is renamed, so a second name that fails leaves the
    // first file alone.
    if (!qmos_native_path(from, a, int(sizeof a), 1) || !qmos_native_path(to, b, int(sizeof b), 1)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return rename(a, b);
}

int crt_remove(const char *name) {
    char native[QMOS_PATH_SIZE];
    if (!qmos_native_path(name, native, int(sizeof native), 1)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return remove(native);
}

int crt_get_errno() {
    return errno;
}
void crt_set_errno(int value) {
    errno = value;
}
// Each thread has its own errno, so the address serves the calling thread only.
int *crt_errno_address() {
    return &errno;
}

FILE *crt_stdin() {
    return stdin;
}
FILE *crt_stdout() {
    return stdout;
}
FILE *crt_stderr() {
    return stderr;
}

void crt_format_double(double value, char *buffer) {
    // 17 significant digits bring a finite double back unchanged when read again: 0.1 is written
    // as 0.10000000000000001. No size is passed, so the caller's buffer must have 64 bytes.
    if (buffer) snprintf(buffer, 64, "%.17g", value);
}

} // namespace

// Filled by position. The compiler notices two swapped entries only if their types differ:
// crt_localtime and crt_gmtime would change places silently.
const qmCRTAPI host_crt_table = {
    malloc,
    calloc,
    realloc,
    free,
    strdup,
    crt_fopen,
    fclose,
    fseek,
    ftell,
    fread,
    fwrite,
    fgetc,
    fputc,
    ferror,
    feof,
    vfprintf,
    vsnprintf,
    vprintf,
    qsort,
    vsscanf,
    strtod,
    strtol,
    strtoul,
    text_compare_nocase,
    text_compare_nocase_n,
    crt_to_lower,
    crt_to_upper,
    text_lower_inplace,
    text_upper_inplace,
    crt_gettimeofday,
    time,
    crt_lrint,
    crt_localtime,
    crt_gmtime,
    crt_asctime,
    ctime,
    crt_mktime,
    crt_strftime,
    clock,
    crt_difftime,
    clearerr,
    fileno,
    fflush,
    crt_fstat,
    crt_stat,
    vfscanf,
    ungetc,
    crt_rename,
    crt_remove,
    crt_get_errno,
    crt_set_errno,
    strerror,
    crt_stdin,
    crt_stdout,
    crt_stderr,
    crt_errno_address,
    fputs,
    fgets,
    crt_format_double,
};
