// qmasm: assembles the text form into a compiled chunk, or prints a chunk in the text form.
//   qmasm in.qasm -o out.qmb [--bare] [--unverified]
//   qmasm -d in.qmb
// Unless --bare, a listing without .source or .line gets its file name and its own line numbers, so
// that the player names them in error reports; a chunk the player's verifier would refuse is an error
// (a warning with --unverified, for chunks made malformed on purpose), and a register read after a call
// overwrote it is a warning.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "qmasm/qmasm.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: qmasm <in.qasm> -o <out.qmb> [--bare] [--unverified]\n       qmasm -d <in.qmb>\n");
    return 2;
}

bool read_file(const char *path, std::string *out) {
    std::FILE *f = std::fopen(path, "rb");
    if (!f) return false;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out->append(buf, n);
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

bool write_file(const char *path, const std::string &data) {
    std::FILE *f = std::fopen(path, "wb");
    if (!f) return false;
    bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    return std::fclose(f) == 0 && ok;
}

} // namespace

int main(int argc, char **argv) {
    const char *in = nullptr, *out = nullptr;
    bool dis = false, bare = false, unverified = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "-d")
            dis = true;
        else if (a == "--bare")
            bare = true;
        else if (a == "--unverified")
            unverified = true;
        else if (a == "-o" && i + 1 < argc)
            out = argv[++i];
        else if (a.size() > 1 && a[0] == '-')
            return usage();
        else if (!in)
            in = argv[i];
        else
            return usage();
    }
    if (!in || dis == (out != nullptr)) return usage();

    std::string data, error;
    if (!read_file(in, &data)) {
        std::fprintf(stderr, "qmasm: cannot read %s: %s\n", in, std::strerror(errno));
        return 1;
    }
    if (dis) {
        std::string text = qmasm::disassemble(data, &error);
        if (text.empty()) {
            std::fprintf(stderr, "qmasm: %s: %s\n", in, error.c_str());
            return 1;
        }
        std::fwrite(text.data(), 1, text.size(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    qmasm::ListingDefaults defaults;
    if (!bare) defaults.source = std::string("@") + in;
    defaults.listing_lines = !bare;
    qmasm::Listing listing;
    std::string chunk;
    if (qmasm::parse_listing(data, defaults, &listing, &error)) chunk = qmasm::to_chunk(listing.main, &error);
    if (chunk.empty()) {
        std::fprintf(stderr, "qmasm: %s: %s\n", in, error.c_str());
        return 1;
    }
    qmasm::Refusal why;
    if (!qmasm::verify(listing.main, &why)) {
        std::fprintf(stderr, "qmasm: %s: %s%s\n", in, unverified ? "warning: " : "",
                     qmasm::refusal_text(listing, why).c_str());
        if (!unverified) return 1;
    } else {
        for (const std::string &w : qmasm::listing_warnings(listing))
            std::fprintf(stderr, "qmasm: %s: warning: %s\n", in, w.c_str());
    }
    if (!write_file(out, chunk)) {
        std::fprintf(stderr, "qmasm: cannot write %s: %s\n", out, std::strerror(errno));
        return 1;
    }
    return 0;
}
