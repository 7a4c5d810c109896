// The font list's scan (font_list_build) over 200 face files, copies of the Bitstream Vera and DejaVu
// faces in one folder, beside fontconfig's own scanner, fc-scan, on the same folder in the same run.
// fontconfig is pinned to a configuration without folders, so that the list holds only that folder.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "text/fonts/font_list.h"
#include "text/fonts/fonts.h"

namespace fs = std::filesystem;

namespace {

constexpr int FACE_FILES = 200;

const std::string &faces_dir() {
    static const std::string dir = [] {
        char pattern[] = "/tmp/qmbenchfontsXXXXXX";
        const std::string d = mkdtemp(pattern);
        std::vector<fs::path> sources;
        for (const char *folder :
             {"/usr/share/fonts/truetype/ttf-bitstream-vera", "/usr/share/fonts/truetype/dejavu"})
            for (const auto &e : fs::directory_iterator(folder))
                if (e.path().extension() == ".ttf") sources.push_back(e.path());
        if (sources.empty()) std::abort();
        fs::create_directories(d + "/faces");
        for (int i = 0; i < FACE_FILES; i++) {
            const fs::path &src = sources[size_t(i) % sources.size()];
            fs::copy_file(src, d + "/faces/" + std::to_string(i) + "-" + src.filename().string());
        }
        std::FILE *conf = std::fopen((d + "/fonts.conf").c_str(), "w");
        std::fprintf(conf, "<?xml version=\"1.0\"?><fontconfig><cachedir>%s/cache</cachedir></fontconfig>",
                     d.c_str());
        std::fclose(conf);
        setenv("FONTCONFIG_FILE", (d + "/fonts.conf").c_str(), 1);
        static const std::string *const removed = new std::string(d);
        std::atexit([] { fs::remove_all(*removed); });
        return d;
    }();
    return dir;
}

void BM_FontListBuild(benchmark::State &state) {
    const std::string dir = faces_dir() + "/faces";
    font_path_add(dir.c_str());
    int entries = 0;
    for (auto _ : state) {
        font_list_free();
        font_list_build(1);
        entries = 0;
        for (const qmFontListEntry *e = font_list_first(); e; e = e->next)
            entries++;
        benchmark::DoNotOptimize(entries);
    }
    state.counters["faces"] = entries; // distinct full names among the copies
    state.SetItemsProcessed(int64_t(state.iterations()) * FACE_FILES);
    font_list_free();
    font_paths_free();
}
BENCHMARK(BM_FontListBuild)->Unit(benchmark::kMillisecond);

void BM_FcScan(benchmark::State &state) {
    const std::string command = "fc-scan --format '%{family}\\n' '" + faces_dir() + "/faces' > /dev/null";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("fc-scan failed");
    state.SetItemsProcessed(int64_t(state.iterations()) * FACE_FILES);
}
BENCHMARK(BM_FcScan)->Unit(benchmark::kMillisecond);

} // namespace
