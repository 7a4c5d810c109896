// The folders of fuzz_commands (commands_files.h) and the hook that every command call passes. The
// named folder holds the shared names' files and a folder "tree" whose entries have names that are
// legal here but change meaning when a name read from the system is taken for a script's path: "..\"
// and names whose "\" turned into "/" lead into the second folder or the parent, next to names with a
// newline, bytes that are no UTF-8, a character ISO 8859-1 lacks and the "?" that stands for it. A
// command that reads such a name and acts on what it means as a path changes a file outside the named
// folder, and so does one that resolves a kept relative name again after ChangeDirectory moved into the
// second folder. The folders sit a few levels below a private temporary folder, so that even a walk
// that climbs through such names stays inside what the target made. A shared call of the input swaps a
// folder of the named tree for a link to the second folder and back: a command that acts by a path it
// joined before the swap, instead of through the folders it holds, then changes the second folder.
#include "commands_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/api.h"
#include "engine/errcodes.h"
#include "engine/vm.h"

namespace cmdfuzz {

namespace {

namespace fs = std::filesystem;

std::string top;       // the private temporary folder
std::string parent;    // top/up/up/up/parent: the named and the second folder, the sentinel files
std::string named;     // parent/named: the current folder of every call that names a file
std::string second;    // parent/second
std::string other_top; // the private folder on another file system, or empty
std::string other_dir; // other_top/up/up/up/other, linked as "other" in the named folder
std::string held;      // top/held: the swapped folders, on the named folder's file system

const bool tracing = std::getenv("QM_FUZZ_TRACE") != nullptr;

// --- the swaps ---

// A folder swapped now: its path below the named folder, and its name in the held folder.
struct Swap {
    std::string folder, aside;
};
std::vector<Swap> swaps;
int set_aside = 0;        // names given in the held folder during this input
bool swapped_any = false; // a folder was swapped during this input

bool same_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Whether a name, read from the named folder, reaches a folder swapped now on its way: its components
// in turn ("/" and "\" both taken for separators, letters in either case, "." and ".." as the system
// takes them), or after the named folder's own path.
bool through_swap_one(std::string_view t) {
    if (swaps.empty() || t.empty()) return false;
    if (t[0] == '/' || t[0] == '\\') {
        if (t.size() < named.size()) return false;
        for (size_t i = 0; i < named.size(); i++)
            if (t[i] != named[i] && !(t[i] == '\\' && named[i] == '/')) return false;
        t.remove_prefix(named.size());
        if (!t.empty() && t[0] != '/' && t[0] != '\\') return false;
    }
    std::string at;
    for (size_t start = 0;;) {
        const size_t end = t.find_first_of("/\\", start);
        const std::string_view part = t.substr(start, end == std::string_view::npos ? end : end - start);
        if (part == "..") {
            const size_t slash = at.rfind('/');
            at.erase(slash == std::string::npos ? 0 : slash);
        } else if (!part.empty() && part != ".") {
            if (!at.empty()) at += '/';
            at += part;
            for (const Swap &w : swaps)
                if (same_nocase(at, w.folder)) return true;
        }
        if (end == std::string_view::npos) return false;
        start = end + 1;
    }
}

bool through_swap(std::string_view t) {
    const size_t nul = t.find('\0');
    return through_swap_one(t) || (nul != std::string_view::npos && through_swap_one(t.substr(0, nul)));
}

// The folder that holds the last component of path (below the named folder), reached without following
// a link; -1 when some folder on the way is not there as a folder.
int open_folder_of(const std::string &path, std::string *last) {
    int dir = open(named.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    for (size_t start = 0; dir >= 0;) {
        const size_t slash = path.find('/', start);
        if (slash == std::string::npos) {
            *last = path.substr(start);
            break;
        }
        const int next = openat(dir, path.substr(start, slash - start).c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(dir);
        dir = next;
        start = slash + 1;
    }
    return dir;
}

std::string aside_name() {
    return held + "/" + std::to_string(++set_aside);
}

// The folder goes into the held folder and a link to the second folder takes its name.
const char *swap_out(const std::string &folder) {
    std::string last;
    const int dir = open_folder_of(folder, &last);
    if (dir < 0) return "not there";
    struct stat st {};
    const char *what = "not a folder";
    if (fstatat(dir, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        const std::string aside = aside_name();
        if (renameat(dir, last.c_str(), AT_FDCWD, aside.c_str()) != 0) {
            what = "not moved";
        } else if (symlinkat(second.c_str(), dir, last.c_str()) != 0) {
            what = renameat(AT_FDCWD, aside.c_str(), dir, last.c_str()) == 0 ? "no link" : "no link, gone";
        } else {
            swaps.push_back({folder, aside});
            swapped_any = true;
            what = "swapped";
        }
    }
    close(dir);
    return what;
}

// The link goes (or whatever a call put in its place goes aside) and the folder comes back: the folder a
// command held while it was away, with what the command did in it. It stays swapped while a folder above
// it is not there as a folder.
const char *swap_back(std::vector<Swap>::iterator w) {
    std::string last;
    const int dir = open_folder_of(w->folder, &last);
    if (dir < 0) return "not restored: a folder above it is not there";
    struct stat st {};
    if (fstatat(dir, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode))
            unlinkat(dir, last.c_str(), 0);
        else
            renameat(dir, last.c_str(), AT_FDCWD, aside_name().c_str());
    }
    const bool back = renameat(AT_FDCWD, w->aside.c_str(), dir, last.c_str()) == 0;
    close(dir);
    swaps.erase(w);
    return back ? "restored" : "link removed; the folder did not come back";
}

int swap_command(qmVmState *L) {
    const double pick = vm_is_number(L, 1) ? vm_to_number(L, 1) : 0;
    const size_t at = pick >= 0 && pick < 65536 ? size_t(pick) % swap_folder_count : 0;
    const std::string folder = swap_folders[at];
    const auto w =
        std::find_if(swaps.begin(), swaps.end(), [&](const Swap &x) { return x.folder == folder; });
    const char *what = w == swaps.end() ? swap_out(folder) : swap_back(w);
    if (tracing) std::fprintf(stderr, "(swap of %s): %s\n", folder.c_str(), what);
    return 0;
}

// --- the hook ---

int (*next_hook)(qmVmState *, qmCommandFunc, int *) = nullptr;
qmCommandFunc change_directory = nullptr;
bool away = false;    // a ChangeDirectory ran since the last return to the named folder
bool visited = false; // the input went into the second folder

constexpr int kScanDepth = 5;      // tables inside tables looked into
constexpr int kScanEntries = 4096; // entries looked at per call; past them the call is refused

bool starts_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); i++)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

// Whether the path stays at or below where it starts: no ".." above it.
bool no_climb(std::string_view path) {
    int depth = 0;
    size_t start = 0;
    for (;;) {
        const size_t end = path.find_first_of("/\\", start);
        const std::string_view part = path.substr(start, end == std::string_view::npos ? end : end - start);
        if (part == "..") {
            if (--depth < 0) return false;
        } else if (!part.empty() && part != ".") {
            depth++;
        }
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

// Whether a text, read as a file name from the named folder, stays inside it or the folder on the
// other file system: absolute only into those, no climb above them, not the program's folder.
bool stays_inside_one(std::string_view t) {
    if (t.find_first_of("/\\") == std::string_view::npos && t != ".." && !starts_nocase(t, "progdir:"))
        return true;
    if (starts_nocase(t, "progdir:")) return false;
    if (t[0] == '/' || t[0] == '\\') {
        for (const std::string *root : {&named, &other_dir}) {
            if (root->empty() || t.size() < root->size()) continue;
            bool same = true;
            for (size_t i = 0; i < root->size() && same; i++)
                same = t[i] == (*root)[i] || (t[i] == '\\' && (*root)[i] == '/');
            if (!same) continue;
            const std::string_view rest = t.substr(root->size());
            if (rest.empty() || rest[0] == '/' || rest[0] == '\\') return no_climb(rest);
        }
        return false;
    }
    return no_climb(t);
}

// A command sees a text up to its first NUL, or all of it: both must stay inside.
bool stays_inside(std::string_view t) {
    const size_t nul = t.find('\0');
    return stays_inside_one(t) && (nul == std::string_view::npos || stays_inside_one(t.substr(0, nul)));
}

struct Scan {
    bool names = false;   // a text or a number: the call may name a file
    bool refused = false; // a name that leaves the folders, or more than could be looked at
    bool through = false; // a name that leads through a folder swapped now
    int entries = 0;
    std::vector<const void *> seen;
};

void scan_value(qmVmState *L, int index, int depth, Scan &s) {
    switch (vm_type(L, index)) {
    case QM_TNUMBER: s.names = true; return;
    case QM_TSTRING: {
        s.names = true;
        const std::string_view t(vm_to_string(L, index), vm_string_length(L, index));
        if (!stays_inside(t)) s.refused = true;
        if (through_swap(t)) s.through = true;
        return;
    }
    case QM_TTABLE: break;
    default: return;
    }
    const void *table = vm_to_pointer(L, index);
    if (std::find(s.seen.begin(), s.seen.end(), table) != s.seen.end()) return;
    s.seen.push_back(table);
    if (depth >= kScanDepth || !vm_check_stack(L, 3)) {
        s.refused = true;
        return;
    }
    const int at = index < 0 ? vm_get_top(L) + index + 1 : index;
    vm_push_nil(L);
    while (vm_next(L, at)) {
        if (++s.entries > kScanEntries) s.refused = true;
        if (!s.refused) scan_value(L, -1, depth + 1, s);
        vm_set_top(L, -2); // the value
        if (s.refused) {
            vm_set_top(L, -2); // and the key: the walk ends here
            return;
        }
    }
}

// Every command call of the input: a name that would leave the folders, or (but for ChangeDirectory)
// lead through a folder swapped now, is refused before the command runs; ChangeDirectory finds the
// second folder by its shared name, or through a swapped folder; any other call given a text or a
// number starts in the named folder, so that only what a command kept from earlier can follow a
// ChangeDirectory or a swap (calls with handles alone, as ContinueAsyncOperation, stay where they are).
// The swap call itself passes as it is.
int call_hook(qmVmState *L, qmCommandFunc f, int *result) {
    if (files_unchecked || (f && f == swap_command)) return next_hook ? next_hook(L, f, result) : 0;
    const int top_before = vm_get_top(L);
    Scan s;
    for (int i = 1; i <= top_before && !s.refused; i++)
        scan_value(L, i, 0, s);
    vm_set_top(L, top_before);
    const bool cd = f && f == change_directory;
    if (s.refused || (s.through && !cd)) {
        *result = ERR_WRONGUSAGE;
        return 1;
    }
    if (cd) {
        if (s.through) visited = true;
        if (vm_type(L, 1) == QM_TSTRING &&
            std::string_view(vm_to_string(L, 1), vm_string_length(L, 1)) == "second") {
            vm_push_bytes(L, second.data(), second.size());
            vm_replace(L, 1);
            visited = true;
        }
        away = true;
    } else if (s.names && away) {
        // a call may have removed it: the command then finds no file, as in a folder that is gone
        if (chdir(named.c_str()) == 0) away = false;
    }
    return next_hook ? next_hook(L, f, result) : 0;
}

// --- the folders ---

void put(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Everything in the folder goes, even below folders a call made read-only.
void empty_folder(const fs::path &dir) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path p = it->path();
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            fs::permissions(p, fs::perms::owner_all, fs::perm_options::add, ec);
            empty_folder(p);
        }
        fs::remove_all(p, ec);
    }
}

void remove_tree(const std::string &dir) {
    if (dir.empty()) return;
    std::error_code ec;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    empty_folder(dir);
    rmdir(dir.c_str());
}

void remove_folders() {
    static bool done = false;
    if (done) return;
    done = true;
    if (chdir("/") != 0) return;
    remove_tree(top);
    remove_tree(other_top);
}

// n bytes of v, least significant first
std::string le(uint32_t v, int n) {
    std::string s;
    for (int i = 0; i < n; i++)
        s += char(v >> (8 * i));
    return s;
}

// A 4 x 3 picture of 24-bit pixels, bottom row first.
std::string small_bmp() {
    std::string pixels;
    for (int i = 0; i < 12; i++)
        pixels += std::string{char(i * 20), char(255 - i * 20), char(i * 7)};
    return "BM" + le(54 + 36, 4) + le(0, 4) + le(54, 4) + le(40, 4) + le(4, 4) + le(3, 4) + le(1, 2) +
           le(24, 2) + le(0, 4) + le(36, 4) + le(2835, 4) + le(2835, 4) + le(0, 4) + le(0, 4) + pixels;
}

// 64 unsigned 8-bit samples at 8000 Hz, mono.
std::string small_wave() {
    std::string samples;
    for (int i = 0; i < 64; i++)
        samples += char(128 + (i % 16 < 8 ? 60 : -60));
    return "RIFF" + le(36 + 64, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(8000, 4) +
           le(8000, 4) + le(1, 2) + le(8, 2) + "data" + le(64, 4) + samples;
}

// Names that a listing shows and that no script path can name as they are: a newline, a byte that is no
// UTF-8 (é in ISO 8859-1), the euro sign (no ISO 8859-1 character) and the "?" that stands for it there,
// and a backslash.
const char *const odd_names[] = {"line\nbreak.txt", "caf\xE9.txt", "\xE2\x82\xACuro.txt", "?uro.txt",
                                 "back\\slash.txt"};

// The named folder's "tree": each entry's name, with "\" taken for "/", names a file outside the tree,
// in the named folder, the parent or the second folder.
const char *const tree_names[] = {
    "..\\", "..\\a.txt", "..\\..\\a.txt", "..\\..\\second\\a.txt", "..\\..\\second\\sub\\", "a.txt"};

void fill_named() {
    std::error_code ec;
    fs::create_directories(named, ec);
    fs::permissions(named, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (chdir(named.c_str()) != 0) std::abort();
    empty_folder(named);
    fs::create_directory("sub", ec);
    fs::create_directories("tree/deep", ec);
    if (!other_dir.empty()) {
        fs::create_directories(other_dir, ec); // a call may have removed it through the link
        fs::permissions(other_dir, fs::perms::owner_all, fs::perm_options::replace, ec);
        empty_folder(other_dir);
        fs::create_directory_symlink(other_dir, "other", ec);
        put("other/a.txt", "on the other file system\n");
    }
    put("a.txt", "First line\nsecond line, a little longer\n\n\tlast line without an end");
    put("sub/a.txt", "1 2 3\n");
    put("p.bmp", small_bmp());
    put("s.wav", small_wave());
    for (const char *n : odd_names) {
        put(n, n);
        put(std::string("tree/") + n, n);
    }
    for (const char *n : tree_names)
        put(std::string("tree/") + n, n);
    put("tree/deep/..\\..\\..\\second\\b.bin", "deep");
}

// The second folder holds the names that a kept relative path most likely names.
void fill_second_and_parent() {
    std::error_code ec;
    fs::create_directories(second + "/sub", ec);
    fs::create_directories(second + "/tree", ec);
    for (const char *n : {"a.txt", "b.bin", "p.bmp", "s.wav", "sub/a.txt", "sub/b.bin", "tree/a.txt"})
        put(second + "/" + n, std::string("second folder: ") + n + "\n");
    put(parent + "/a.txt", "the parent's a.txt\n");
    put(parent + "/sentinel.txt", "the parent's sentinel\n");
    for (std::string up = parent; up.size() > top.size();) {
        up = fs::path(up).parent_path();
        put(up + "/sentinel.txt", "a sentinel above the parent\n");
    }
}

// The folders go when the process ends in any way: a child waits for the end of a pipe that only this
// process holds open and then removes them. (The sanitizers' death callback is libFuzzer's, which saves
// the input; a crash ends the process before any exit handler.) The child does nothing between the
// fork and the exec of rm, so that it needs no lock another thread may hold.
void start_janitor() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    const char *const argv[] = {
        "rm", "-rf", "--", top.c_str(), other_top.empty() ? top.c_str() : other_top.c_str(), nullptr};
    const pid_t pid = fork();
    if (pid == 0) {
        close(ends[1]);
        char byte;
        while (read(ends[0], &byte, 1) != 0) {
        }
        execv("/bin/rm", const_cast<char *const *>(argv));
        _exit(1);
    }
    close(ends[0]);
    if (pid < 0) close(ends[1]); // else held open, unread, until the process ends
}

// A private folder on another file system than the named folder's: the first of the usual memory file
// systems that is one, else a folder beside the first (moves then rename).
void make_other_folder() {
    struct stat here {};
    if (stat(top.c_str(), &here) != 0) return;
    std::vector<std::string> places = {"/dev/shm", "/run/shm", "/var/tmp"};
    if (const char *runtime = std::getenv("XDG_RUNTIME_DIR")) places.emplace_back(runtime);
    places.emplace_back("/tmp");
    for (const std::string &place : places) {
        std::string dir = place + "/qm_fuzz_other_XXXXXX";
        struct stat there {};
        if (!mkdtemp(dir.data())) continue;
        if (stat(dir.c_str(), &there) == 0 && (there.st_dev != here.st_dev || place == "/tmp")) {
            other_top = dir;
            other_dir = dir + "/up/up/up/other";
            put(dir + "/sentinel.txt", "a sentinel above the other folder\n");
            return;
        }
        rmdir(dir.c_str());
    }
}

// --- the comparison ---

struct Entry {
    mode_t mode = 0;
    std::string bytes; // a file's content, a link's target
    bool operator==(const Entry &o) const { return mode == o.mode && bytes == o.bytes; }
};
using Tree = std::map<std::string, Entry>;

// Everything below root but the folder skip and the held folder (and what lies below them), by path
// relative to root.
void record(const std::string &root, const std::string &rel, const std::string &skip, Tree *tree) {
    const std::string path = rel.empty() ? root : root + "/" + rel;
    DIR *dir = opendir(path.c_str());
    if (!dir) return;
    std::vector<std::string> names;
    while (const dirent *e = readdir(dir))
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.emplace_back(e->d_name);
    closedir(dir);
    for (const std::string &name : names) {
        const std::string r = rel.empty() ? name : rel + "/" + name, full = root + "/" + r;
        if (full == skip || full == held) continue;
        struct stat st {};
        if (lstat(full.c_str(), &st) != 0) continue;
        Entry e;
        e.mode = st.st_mode;
        if (S_ISREG(st.st_mode)) {
            std::ifstream in(full, std::ios::binary);
            e.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t n = readlink(full.c_str(), target, sizeof target);
            if (n > 0) e.bytes.assign(target, size_t(n));
        }
        (*tree)[r] = e;
        if (S_ISDIR(st.st_mode)) record(root, r, skip, tree);
    }
}

Tree first_top, first_other;

[[noreturn]] __attribute__((noinline)) void stop_followed_the_folder() {
    std::fprintf(stderr, "a name kept from before a ChangeDirectory was resolved in the second folder\n");
    std::abort();
}

[[noreturn]] __attribute__((noinline)) void stop_went_through_a_swapped_folder() {
    std::fprintf(stderr, "a command reached the second folder through a folder swapped for a link\n");
    std::abort();
}

[[noreturn]] __attribute__((noinline)) void stop_left_the_folder() {
    std::fprintf(stderr, "a name left the folder it was given in\n");
    std::abort();
}

Tree snapshot(const std::string &root, const std::string &skip) {
    Tree t;
    if (!root.empty()) record(root, "", skip, &t);
    return t;
}

// The differences of two records, one line each; empty when none.
std::string differences(const std::string &root, const Tree &before, const Tree &after) {
    std::string out;
    for (const auto &[path, e] : before) {
        const auto it = after.find(path);
        if (it == after.end())
            out += "  gone: " + root + "/" + path + "\n";
        else if (!(it->second == e))
            out += "  changed: " + root + "/" + path + "\n";
    }
    for (const auto &[path, e] : after)
        if (!before.count(path)) out += "  made: " + root + "/" + path + "\n";
    return out;
}

} // namespace

bool files_unchecked = false;

const char *const swap_folders[] = {"sub", "tree", "tree/deep", "sub/deep", "tree/sub"};
const size_t swap_folder_count = std::size(swap_folders);

const std::string &named_folder() {
    return named;
}

void files_start() {
    char dir[] = "/tmp/qm_fuzz_commands_XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    top = dir;
    parent = top + "/up/up/up/parent";
    named = parent + "/named";
    second = parent + "/second";
    held = top + "/held";
    make_other_folder();
    std::atexit(remove_folders);
    start_janitor();
    fill_second_and_parent();
    fs::create_directory(held);
    fill_named();
    first_top = snapshot(top, named);
    first_other = snapshot(other_top, other_dir);
    next_hook = vm_plugin_call_hook;
    vm_plugin_call_hook = call_hook;
}

void files_begin_input() {
    fill_named(); // and into it: every swap's link goes with the rest
    empty_folder(held);
    swaps.clear();
    set_aside = 0;
    away = visited = swapped_any = false;
}

void files_end_input() {
    const std::string found = differences(top, first_top, snapshot(top, named)) +
                              differences(other_top, first_other, snapshot(other_top, other_dir));
    if (found.empty()) return;
    std::fprintf(stderr, "==%d== files outside the named folder %s changed:\n%s", int(getpid()),
                 named.c_str(), found.c_str());
    remove_folders();
    // three kinds, each stopping in a function of its own so that their artifacts tell them apart: only
    // the second folder changed after a folder was swapped for a link to it (a path joined before the
    // swap was used after it), or after the input went there (a name kept from before followed the
    // folder), or anything else (a name left the folder it was given in)
    bool second_only = visited || swapped_any;
    for (size_t at = found.find(": "); second_only && at != std::string::npos; at = found.find(": ", at + 1))
        second_only = found.compare(at + 2, second.size() + 1, second + "/") == 0;
    if (second_only && swapped_any) stop_went_through_a_swapped_folder();
    if (second_only) stop_followed_the_folder();
    stop_left_the_folder();
}

void files_remove() {
    remove_folders();
}

void files_engine(qmVmState *L) {
    vm_push_string(L, "changedirectory");
    vm_get_field(L, VM_GLOBALS_INDEX);
    change_directory = vm_type(L, -1) == QM_TFUNCTION ? vm_to_command(L, -1) : nullptr;
    vm_set_top(L, -2);
    vm_push_string(L, swap_call);
    vm_push_command(L, swap_command, 0);
    vm_set_field(L, VM_GLOBALS_INDEX);
}

} // namespace cmdfuzz
