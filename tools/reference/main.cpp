// qmref: writes the command reference from the player's tables and our notes.
//   qmref --notes tools/reference/commands --out docs/reference [--strict]
// A page is rewritten only when its text changed, and pages of libraries that are gone are removed.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "reference.h"

namespace fs = std::filesystem;

namespace {

int usage() {
    std::fputs("usage: qmref --notes DIR --out DIR [--strict]\n", stderr);
    return 2;
}

// Reads raw bytes with no newline translation, so the comparison in write_if_changed is exact. A
// file that cannot be opened reads as empty text, which differs from a page and so leads to a
// rewrite.
std::string read_all(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Through a temporary file and a rename, so that two builds writing the same folder never leave half a
// page behind.
bool write_if_changed(const fs::path &p, const std::string &text) {
    std::error_code ec;
    if (fs::exists(p, ec) && read_all(p) == text) return true;
    // The process id keeps the temporary files of two runs apart, and staying in the same folder
    // keeps the rename within one file system.
    const fs::path tmp = p.string() + ".tmp" + std::to_string(getpid());
    {
        std::ofstream out(tmp, std::ios::binary);
        out << text;
        // The flush brings out write errors, such as a full disk, before the rename. A failed open
        // shows here too, since the stream stays in its failed state.
        if (!out.flush()) return false;
    }
    fs::rename(tmp, p, ec);
    if (ec) fs::remove(tmp, ec);
    return !ec;
}

} // namespace

int main(int argc, char **argv) {
    std::string notes_dir, out_dir;
    bool strict = false;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        // An option given last, with no value after it, fails this test and falls through to the
        // usage message.
        if (a == "--notes" && i + 1 < argc)
            notes_dir = argv[++i];
        else if (a == "--out" && i + 1 < argc)
            out_dir = argv[++i];
        else if (a == "--strict")
            strict = true;
        else
            return usage();
    }
    if (notes_dir.empty() || out_dir.empty()) return usage();

    std::map<std::string, qmref::LibraryNotes> notes;
    std::error_code ec;
    for (const fs::directory_entry &e : fs::directory_iterator(notes_dir, ec)) {
        if (e.path().extension() != ".txt") continue;
        std::string error;
        // The file's stem is the key that pages looks up by library name, case included: draw.txt
        // holds the notes of a library called draw.
        if (!qmref::read_notes(e.path().string(), &notes[e.path().stem().string()], &error)) {
            std::fprintf(stderr, "qmref: %s\n", error.c_str());
            return 1;
        }
    }
    if (ec) {
        std::fprintf(stderr, "qmref: cannot read %s: %s\n", notes_dir.c_str(), ec.message().c_str());
        return 1;
    }

    qmref::Tables tables;
    std::string error;
    if (!qmref::collect(&tables, &error)) {
        std::fprintf(stderr, "qmref: %s\n", error.c_str());
        return 1;
    }
    std::vector<std::string> problems;
    const std::map<std::string, std::string> pages = qmref::pages(tables, notes, &problems);
    for (const std::string &p : problems)
        std::fprintf(stderr, "qmref: %s%s\n", strict ? "" : "warning: ", p.c_str());
    // Strict mode stops before the output folder is touched, so the old pages stay as they were.
    if (strict && !problems.empty()) return 1;

    fs::create_directories(out_dir, ec);
    for (const auto &[name, text] : pages)
        if (!write_if_changed(fs::path(out_dir) / name, text)) {
            std::fprintf(stderr, "qmref: cannot write %s/%s\n", out_dir.c_str(), name.c_str());
            return 1;
        }
    // Reached only when each page is written or already current. Other .md files directly in this
    // folder are removed, hand-written ones too, so keep nothing else of that kind here.
    for (const fs::directory_entry &e : fs::directory_iterator(out_dir, ec))
        if (e.path().extension() == ".md" && !pages.count(e.path().filename().string()))
            fs::remove(e.path(), ec);
    return 0;
}
