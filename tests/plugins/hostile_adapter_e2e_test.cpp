// One run of the built player with a file adapter that answers wrongly (hostilefs.qmp: counts above the
// request, below 0, short, a read error half-way, nothing at all, sizes and positions that cannot be, a
// stream that cannot seek) and an audio adapter that becomes its output (audioexit.qmp). Every command
// that reads a whole file through the adapter either gives what the file holds, as through the player's
// own files, or fails with its read error and writes nothing; the run ends cleanly, the adapters'
// records untouched after they are unloaded (the player runs under AddressSanitizer).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "qmapplet/qmapplet.h"
#include "startup/declared.h"
#include "test_util/applet.h"
#include "test_util/applet_calls.h"
#include "test_util/run_program.h"
#include "test_util/tempdir.h"

namespace hostile_adapter_e2e {
namespace {

namespace fs = std::filesystem;
using test_util::Arg;
using test_util::Call;
using test_util::quoted;

const std::string fixture_dir = QM_TEST_PLUGIN_DIR;

std::string le(uint32_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; i++)
        s += char((v >> (8 * i)) & 0xFF);
    return s;
}

std::string noise(size_t n, uint32_t seed) {
    std::string s;
    for (size_t i = 0; i < n; i++) {
        seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
        s += char(seed);
    }
    return s;
}

// 8-bit mono PCM at 8000 Hz.
std::string wave(const std::string &pcm) {
    return "RIFF" + le(uint32_t(36 + pcm.size()), 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) +
           le(8000, 4) + le(8000, 4) + le(1, 2) + le(8, 2) + "data" + le(uint32_t(pcm.size()), 4) + pcm;
}

// A 24-bit picture of width x height (width a multiple of 4: rows need no padding).
std::string bmp(int width, int height, const std::string &pixels) {
    return "BM" + le(uint32_t(54 + pixels.size()), 4) + le(0, 4) + le(54, 4) + le(40, 4) +
           le(uint32_t(width), 4) + le(uint32_t(height), 4) + le(1, 2) + le(24, 2) + le(0, 4) +
           le(uint32_t(pixels.size()), 4) + le(2835, 4) + le(2835, 4) + le(0, 4) + le(0, 4) + pixels;
}

// The call, its error caught: prints the label, the code and, with shown, that result (1: the first).
std::string show(const std::string &label, const Call &c, int shown = 0) {
    std::string s = "GLOBAL_GET r1, " + quoted(c.command) + "\n";
    int r = 2;
    for (const Arg &a : c.args)
        s += test_util::registers(a.code, r++) + "\n";
    s += "CALL_CATCH r1, " + std::to_string(c.args.size() + 1) + ", " + std::to_string(shown + 2) + "\n";
    s += "GLOBAL_GET r20, \"debugprint\"\nLOADCONST r21, " + quoted(label) + "\nCOPY r22, r1\n";
    if (!shown) return s + "CALL r20, 3, 1\n";
    return s + "COPY r23, r" + std::to_string(1 + shown) + "\nCALL r20, 4, 1\n";
}

// What the commands print, by command: their code and, for FileToString, MD5 and CRC32, a result.
using Printed = std::map<std::string, std::string>;

// A loop over FileLines: prints the label, the code that ended it (0: the iterator's end) and the lines
// it gave, at most 1000 (an iterator that gave empty lines for ever would stop there). jump names the
// loop's places.
std::string lines_loop(const std::string &label, const std::string &jump, const std::string &name) {
    const std::string done = jump + "_done", loop = jump + "_loop";
    return "GLOBAL_GET r1, \"filelines\"\nLOADCONST r2, " + name +
           "\nCALL_CATCH r1, 2, 3\nCOPY r4, r1\nLOADNUM r3, 0, 0\nTESTEQ 0, r1, 0\nJUMP " + done + "\n" +
           loop + ":\nCOPY r5, r2\nCALL_CATCH r5, 1, 3\nCOPY r4, r5\nTESTEQ 0, r5, 0\nJUMP " + done +
           "\nTESTEQ 1, r6, nil\nJUMP " + done + "\nADD r3, r3, 1\nTESTLT 1, r3, 1000\nJUMP " + loop + "\n" +
           done + ":\nGLOBAL_GET r20, \"debugprint\"\nLOADCONST r21, " + quoted(label + " lines") +
           "\nCOPY r22, r4\nCOPY r23, r3\nCALL r20, 4, 1\n";
}

struct Mode {
    const char *label;
    int mode; // hostilefs's mask; -1 the player's own file
    long long amount;
    // For an adapter that delivers the file truly, however it counts: what differs from the player's own
    // file (a refusal is no fault). For any other: every command's answer.
    Printed printed;
    bool honest = true;
};

const char *const kCommands[] = {"string", "md5",    "crc32", "copy",  "pack",
                                 "bytes",  "sample", "brush", "write", "lines"};

class HostileAdapterE2e : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override { make_dir("/tmp/qm-hostile-adapter-e2e-XXXXXX"); }
    void TearDown() override { remove_dir(); }
};

TEST_F(HostileAdapterE2e, WholeFileReadersTellAFailedReadFromTheEnd) {
    fs::copy_file(QM_PLAYER_PATH, path("QuillmerePlayer"));
    for (const char *name : {"hostilefs", "audioexit"})
        fs::copy_file(fixture_dir + "/" + name + ".qmp", path(std::string(name) + ".qmp"));
    const std::string data = noise(100000, 2463534242u);
    put("data.bin", data);
    put("tone.wav", wave(noise(60000, 88172645u)));
    put("pic.bmp", bmp(200, 100, noise(60000, 123456789u)));
    std::string text_lines;
    for (int i = 0; i < 600; i++)
        text_lines += std::string(100, char('a' + i % 26)) + "\n";
    put("lines.txt", text_lines); // 495 whole lines before the half-way error

    // the half-way error comes after 50,000 bytes: within every file's data
    const Printed failed = {{"string", "1045 Nil"}, {"md5", "1045 Nil"}, {"crc32", "1045 Nil"},
                            {"copy", "1009"},       {"pack", "1009"},    {"bytes", "1009"}};
    auto with = [](Printed p, const Printed &more) {
        for (const auto &[k, v] : more)
            p[k] = v;
        return p;
    };
    // FileLines reads byte by byte (FGetC), which only "odd answers", "half-way" and "nothing" lie about
    const std::vector<Mode> modes = {
        {"plain", -1, 0, {}},
        {"true", 0, 0, {}},
        {"short", 3, 999, {{"pack", "1009"}}}, // the packer takes a short read before the end for a failure
        {"size beyond", 16, 1000, {{"copy", "1009"}}}, // the copy stops short of the size told
        {"size below", 32, 0, {}},
        {"no seek", 128, 0, {{"sample", "1357"}}},
        {"odd answers", 64, 1, {{"sample", "1357"}, {"brush", "1358"}, {"lines", "1009 0"}}},
        {"over", 1, 0,
         with(failed, {{"sample", "1357"}, {"brush", "1009"}, {"write", "1005"}, {"lines", "0 600"}}), false},
        {"far over", 1, 1LL << 40,
         with(failed, {{"sample", "1357"}, {"brush", "1009"}, {"write", "1005"}, {"lines", "0 600"}}), false},
        {"negative", 2, 0,
         with(failed, {{"sample", "1357"}, {"brush", "1009"}, {"write", "1005"}, {"lines", "0 600"}}), false},
        {"half-way", 4, 50000,
         with(failed, {{"sample", "1009"}, {"brush", "1358"}, {"write", "0"}, {"lines", "1009 495"}}), false},
        {"nothing", 5, 0,
         with(failed, {{"sample", "1357"}, {"brush", "1358"}, {"write", "1005"}, {"lines", "1009 0"}}),
         false},
    };
    std::string code;
    for (size_t i = 0; i < modes.size(); i++) {
        const Mode &m = modes[i];
        auto name = [&](const std::string &file) {
            return quoted(m.mode < 0 ? file
                                     : "hostile:" + std::to_string(m.mode) + ":" + std::to_string(m.amount) +
                                           ":" + file);
        };
        const std::string tag = std::to_string(i), l = m.label;
        code += show(l + " string", {"filetostring", {name("data.bin")}}, 2) +
                show(l + " md5", {"md5", {name("data.bin")}}, 1) +
                show(l + " crc32", {"crc32", {name("data.bin")}}, 1) +
                show(l + " copy", {"copyfile", {name("data.bin"), quoted("copy" + tag)}}) +
                show(l + " pack", {"compressfile", {name("data.bin"), quoted("pack" + tag + ".pak")}}) +
                test_util::emit({"openfile", {1, name("data.bin")}}) +
                show(l + " bytes", {"readbytes", {1}}) + test_util::emit({"closefile", {1}}) +
                show(l + " sample", {"loadsample", {1, name("tone.wav")}}) +
                show(l + " saved-sample", {"savesample", {1, quoted("sample" + tag + ".wav")}}) +
                show(l + " brush", {"loadbrush", {1, name("pic.bmp")}}) +
                show(l + " saved-brush",
                     {"savebrush",
                      {1, quoted("brush" + tag + ".bmp"), test_util::fields({{"\"format\"", "0"}})}}) +
                show(l + " write", {"stringtofile", {quoted("abc"), name("w" + tag + ".bin")}}) +
                lines_loop(l, "m" + tag, name("lines.txt"));
    }
    // an iterator left with its file open at the end: shutdown has the adapter close it
    code += "GLOBAL_GET r1, \"filelines\"\nLOADCONST r2, \"hostile:0:0:lines.txt\"\nCALL r1, 2, "
            "2\nGLOBAL_SET r1, "
            "\"left\"\nCALL r1, 1, 1\n";
    qmapplet::Applet a = test_util::main_applet(".function main\n.source \"@main.qws\"\n.line 1\n" + code +
                                                "RETURN r0, 1, 0\n.end\n");
    a.declared.push_back(qmapplet::Declared(DECLARED_PLUGIN, 1, "audioexit"));
    put("a.qma", qmapplet::build(a));
    const test_util::Outcome r = test_util::run_program(
        path("QuillmerePlayer"), {"-QUIET", "-PRINTERROR", path("a.qma")}, dir, {"SDL_AUDIODRIVER=dummy"});
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.err, "");

    Printed printed; // "label command": what followed it
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
        for (const Mode &m : modes)
            for (const char *what : kCommands)
                if (const std::string key = std::string(m.label) + " " + what; line.rfind(key + " ", 0) == 0)
                    printed[key] = line.substr(key.size() + 1);
    auto of = [&](const Mode &m, const char *what) { return printed[std::string(m.label) + " " + what]; };
    // the one regular file a copy into a folder made, "" when none
    auto copied = [&](const std::string &folder) {
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(path(folder), ec))
            if (e.is_regular_file()) return test_util::read_whole_file(e.path());
        return std::string();
    };
    const Mode &plain = modes[0];
    ASSERT_EQ(of(plain, "string"), "0 100000") << r;
    const std::string saved_sample = get("sample0.wav"), saved_brush = get("brush0.bmp");
    ASSERT_FALSE(saved_sample.empty() || saved_brush.empty()) << r;
    for (size_t i = 0; i < modes.size(); i++) {
        const Mode &m = modes[i];
        SCOPED_TRACE(m.label);
        const std::string tag = std::to_string(i);
        for (const char *what : kCommands) {
            const auto told = m.printed.find(what);
            const std::string expected = told != m.printed.end() ? told->second
                                         : m.honest              ? of(plain, what)
                                                                 : "0";
            EXPECT_EQ(of(m, what), expected) << what;
        }
        // what a command wrote is the file's whole, or nothing
        const bool copy_ok = of(m, "copy") == "0", pack_ok = of(m, "pack") == "0";
        EXPECT_TRUE(copy_ok ? copied("copy" + tag) == data : copied("copy" + tag).empty()) << "the copy";
        EXPECT_EQ(fs::exists(path("pack" + tag + ".pak")), pack_ok);
        if (of(m, "sample") == "0") {
            EXPECT_TRUE(get("sample" + tag + ".wav") == saved_sample) << "the sample";
        }
        if (of(m, "brush") == "0") {
            EXPECT_TRUE(get("brush" + tag + ".bmp") == saved_brush) << "the brush";
        }
        if (of(m, "write") == "0") {
            EXPECT_EQ(get("w" + tag + ".bin"), "abc");
        }
    }
}

} // namespace
} // namespace hostile_adapter_e2e
