// Whole trees compared entry by entry for the file operation tests: every entry's kind, bytes (a link's
// text), permission bits, modification time, inode and link count, and the changes an operation makes
// to a snapshot (moved, copied, erased, a link, a folder or a file put somewhere).
#pragma once
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace dos_test {
namespace {

// An entry as lstat sees it: 'f' a file with its bytes, 'd' a folder, 'l' a link with its text.
struct Obj {
    char kind = 0;
    std::string data;
    unsigned mode = 0;
    long long mtime = -1;       // -1 in what is wanted: any (a link the swap made)
    unsigned long long ino = 0; // 0 in what is wanted: any (a copy is a new file)
    unsigned nlink = 0;         // 0 in what is wanted: any
};
using Snap = std::map<std::string, Obj>;

inline void snap_below(const std::string &root, const std::string &rel, Snap *into) {
    // the names first: a deep tree is not held open a folder a level
    std::vector<std::string> names;
    if (DIR *d = opendir((root + rel).c_str())) {
        while (const dirent *e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
        closedir(d);
    }
    for (const std::string &name : names) {
        const std::string key = rel + "/" + name, full = root + key;
        struct stat st;
        if (lstat(full.c_str(), &st) != 0) continue;
        Obj o;
        o.mode = st.st_mode & 07777;
        o.mtime = st.st_mtim.tv_sec;
        o.ino = st.st_ino;
        if (S_ISDIR(st.st_mode)) {
            o.kind = 'd';
        } else if (S_ISLNK(st.st_mode)) {
            o.kind = 'l';
            char target[PATH_MAX];
            const ssize_t n = readlink(full.c_str(), target, sizeof target);
            o.data.assign(target, size_t(n < 0 ? 0 : n));
            o.mode = 0;
        } else {
            o.kind = 'f';
            o.nlink = unsigned(st.st_nlink);
            if (FILE *f = std::fopen(full.c_str(), "rb")) {
                for (int c; (c = std::fgetc(f)) != EOF;)
                    o.data += char(c);
                std::fclose(f);
            }
        }
        (*into)[key] = o;
        if (o.kind == 'd') snap_below(root, key, into);
    }
}

inline Snap snapshot(const std::string &root) {
    Snap s;
    snap_below(root, "", &s);
    return s;
}

// The differences, "" when got is what was wanted. A folder's time counts only below fixed (a tree that
// must not change at all); the named trees' folders change their times as entries come and go.
inline std::string differences(const Snap &want, const Snap &got, const std::string &fixed = "/victim") {
    std::string out;
    for (const auto &[key, w] : want) {
        const auto it = got.find(key);
        if (it == got.end()) {
            out += "missing " + key + "; ";
            continue;
        }
        const Obj &g = it->second;
        const bool times = w.mtime != -1 && (w.kind != 'd' || key.rfind(fixed, 0) == 0);
        if (g.kind != w.kind || g.data != w.data || g.mode != w.mode || (times && g.mtime != w.mtime) ||
            (w.ino && g.ino != w.ino) || (w.nlink && g.nlink != w.nlink))
            out += key + " differs (" + std::string(1, g.kind) + " \"" + g.data + "\" " +
                   std::to_string(g.mode) + " t" + std::to_string(g.mtime) + " i" + std::to_string(g.ino) +
                   " l" + std::to_string(g.nlink) + "); ";
    }
    for (const auto &entry : got)
        if (!want.count(entry.first)) out += "unexpected " + entry.first + "; ";
    return out;
}

// Changes to a snapshot: what lies at from (and below) is now at to, and the like.
inline void moved(Snap &s, const std::string &from, const std::string &to) {
    Snap out;
    for (auto &[key, o] : s)
        if (key == from || key.rfind(from + "/", 0) == 0)
            out[to + key.substr(from.size())] = o;
        else
            out[key] = o;
    s = out;
}
inline void erased(Snap &s, const std::string &prefix) {
    for (auto it = s.begin(); it != s.end();)
        it = it->first == prefix || it->first.rfind(prefix + "/", 0) == 0 ? s.erase(it) : std::next(it);
}
// A copy: the same bytes, protection and times in new objects of one link each.
inline void copied(Snap &s, const std::string &from, const std::string &to) {
    Snap add;
    for (const auto &[key, o] : s)
        if (key == from || key.rfind(from + "/", 0) == 0) {
            Obj c = o;
            c.ino = 0;
            if (c.kind == 'f') c.nlink = 1;
            add[to + key.substr(from.size())] = c;
        }
    for (auto &[key, o] : add)
        s[key] = o;
}
inline void linked(Snap &s, const std::string &at, const std::string &target) {
    Obj o;
    o.kind = 'l';
    o.data = target;
    s[at] = o;
}
inline void folder(Snap &s, const std::string &at, unsigned mode = 0755) {
    Obj o;
    o.kind = 'd';
    o.mode = mode;
    s[at] = o;
}
inline void file(Snap &s, const std::string &at, const std::string &data, unsigned mode) {
    Obj o;
    o.kind = 'f';
    o.data = data;
    o.mode = mode;
    s[at] = o;
}

} // namespace
} // namespace dos_test
