// Every writer of the player on a full file system, in one player run each: a file size limit of a few
// bytes (the player started with SIGXFSZ at its default action, which would end it: the player ignores
// it, so a write past the limit fails with EFBIG) and /dev/full (every write fails with ENOSPC). The data of
// most writers is small enough to stay in a buffer until the file is closed, so a writer that drops its close
// result reports success for an empty or cut file. The applet calls each writer through a catching call and
// prints its code; the table gives the code each must answer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "media/video/cdxl_file.h"
#include "qmapplet/qmapplet.h"
#include "startup/packed.h"
#include "test_util/applet.h"
#include "test_util/applet_calls.h"
#include "test_util/run_program.h"
#include "test_util/tempdir.h"

extern char **environ;

namespace {

using test_util::Arg;
using test_util::Call;
using test_util::emit;
using test_util::fields;
using test_util::quoted;

constexpr rlim_t FILE_LIMIT = 32; // bytes: every writer below writes more, none of them 4 KB

// 200 bytes that do not compress (so that a packed copy passes the limit too).
std::string noise(size_t n) {
    std::string s;
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        s += char('a' + x % 26);
    }
    return s;
}
const std::string TEXT = noise(200);

// --- the applet ---

// The objects the writers save; made before anything is written.
std::string objects() {
    std::string sample = "TABLE_NEW %r, 0, 0";
    for (int i = 0; i < 64; i++)
        sample += "\nINDEX_SET %r, " + std::to_string(i) + ", " + std::to_string(i * 3 - 96);
    const Arg icon = Arg::raw("TABLE_NEW %r, 0, 0\nTABLE_NEW %n, 0, 0\nINDEX_SET %n, \"image\", 1\n"
                              "INDEX_SET %r, 0, %n");
    std::string s;
    for (const Call &c : std::vector<Call>{
             {"createbrush", {1, 32, 32, 0xFF8040}},
             {"createbrush", {2, 64, 32, 0x4080FF}},
             {"createanim", {1, 2, 32, 32, 2, 2}},
             {"createsample", {1, Arg::raw(sample), 8000}},
             {"createpalette",
              {1, fields({{"0", "0"}, {"1", "16777215"}, {"2", "16711680"}, {"3", "65280"}})}},
             {"createicon", {1, icon}},
         })
        s += emit(c);
    return s;
}

struct Row {
    const char *label;
    std::vector<Call> before; // plain calls: a failure there stops the applet
    Call writer;
    int expected;
};

std::string applet_code(const std::vector<Row> &rows) {
    std::string s = ".function main\n.source \"@main.qws\"\n.line 1\n" + objects();
    for (const Row &row : rows) {
        for (const Call &c : row.before)
            s += emit(c);
        s += emit(row.writer, row.label);
    }
    return s + "RETURN r0, 1, 0\n.end\n";
}

// --- a server for DownloadFile ---

// Answers every request on loopback with the same small body, until destroyed.
class BodyServer {
  public:
    explicit BodyServer(std::string body) : body_(std::move(body)) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd_, 8) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~BodyServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    std::string url(const std::string &name) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
    }
    int port() const { return port_; }

  private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string request;
            char buffer[1024];
            while (request.find("\r\n\r\n") == std::string::npos) {
                pollfd q{c, POLLIN, 0};
                if (poll(&q, 1, 5000) <= 0) break;
                const ssize_t n = read(c, buffer, sizeof buffer);
                if (n <= 0) break;
                request.append(buffer, size_t(n));
            }
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                                       "\r\nConnection: close\r\n\r\n" + body_;
            for (size_t at = 0; at < answer.size();) {
                const ssize_t n = send(c, answer.data() + at, answer.size() - at, MSG_NOSIGNAL);
                if (n <= 0) break;
                at += size_t(n);
            }
            close(c);
        }
    }
    std::string body_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// --- the run ---

constexpr int CANNOT_LIMIT = 126;
constexpr int CANNOT_FILL = 125;

// Runs a program inside a mount namespace of its own, on a file system that is full: a tmpfs of a few
// pages mounted over FULL gets the files of OLD, then a filler takes every page left. The program runs
// in FULL; afterwards what FULL holds is copied to AFTER, where the test can see it. Arguments: FULL,
// OLD, AFTER, the program and its arguments. Status CANNOT_FILL: no such file system could be made.
const char FULL_FS_SCRIPT[] = R"(full=$1 old=$2 after=$3
shift 3
mount -t tmpfs -o size=512k quillmere-full "$full" || exit 125
cp -a "$old/." "$full/" || exit 125
dd if=/dev/zero of="$full/.filler" bs=4096 2>/dev/null
cd "$full" || exit 125
"$@"
status=$?
cp -a "$full/." "$after/"
exit $status
)";

// Runs the player in dir with the file size limit (none when 0) and SIGXFSZ at its default, its output read
// through pipes (a limit must not cut what it prints); with a wrapper, that program runs the player (its
// path and arguments follow the wrapper's own). Status CANNOT_LIMIT: the limit could not be set.
test_util::Outcome run_limited(const std::vector<std::string> &args, const std::string &dir, rlim_t limit,
                               const std::vector<std::string> &wrapper = {}) {
    std::vector<std::string> vars;
    for (char **e = environ; *e; e++) {
        const std::string v = *e;
        bool keep = true;
        for (const char *name : {"LC_ALL=", "ASAN_OPTIONS=", "SDL_VIDEODRIVER=", "SDL_RENDER_DRIVER=",
                                 "SDL_AUDIODRIVER=", "XDG_DATA_HOME="})
            keep = keep && v.compare(0, std::strlen(name), name) != 0;
        if (keep) vars.push_back(v);
    }
    for (const char *v : {"LC_ALL=C.UTF-8", "ASAN_OPTIONS=exitcode=99", "SDL_VIDEODRIVER=offscreen",
                          "SDL_RENDER_DRIVER=software", "SDL_AUDIODRIVER=dummy"})
        vars.emplace_back(v);
    vars.push_back("XDG_DATA_HOME=" + dir); // the preferences go there
    std::vector<std::string> all = wrapper;
    all.push_back(test_util::player_path());
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv, envp;
    for (std::string &a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string &v : vars)
        envp.push_back(v.data());
    envp.push_back(nullptr);

    test_util::Outcome r;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipes";
        return r;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        const rlimit l{limit, limit};
        if (limit && setrlimit(RLIMIT_FSIZE, &l) != 0) _exit(CANNOT_LIMIT);
        for (int sig : {SIGHUP, SIGPIPE, SIGTERM, SIGXFSZ})
            signal(sig, SIG_DFL);
        const int in = open("/dev/null", O_RDONLY);
        if (in < 0 || dup2(in, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0 ||
            chdir(dir.c_str()) != 0)
            _exit(127);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(out[0]);
        close(err[0]);
        ADD_FAILURE() << "cannot fork";
        return r;
    }
    pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *into[2] = {&r.out, &r.err};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int open_pipes = 2; open_pipes > 0 && std::chrono::steady_clock::now() < deadline;) {
        if (poll(p, 2, 100) <= 0) continue;
        for (int i = 0; i < 2; i++) {
            if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP))) continue;
            char buffer[4096];
            const ssize_t n = read(p[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                into[i]->append(buffer, size_t(n));
            } else {
                close(p[i].fd);
                p[i].fd = -1;
                open_pipes--;
            }
        }
    }
    for (const pollfd &q : p)
        if (q.fd >= 0) close(q.fd);
    const int status = test_util::wait_program(pid);
    if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
    return r;
}

class FullDisk : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(make_dir("/tmp/qm-full-disk-XXXXXX"));
        ASSERT_TRUE(std::filesystem::exists(test_util::player_path())) << "build QuillmerePlayer first";
        ASSERT_GT(server.port(), 0);
    }
    void TearDown() override { remove_dir(); }

    // Runs the rows in one applet (in where, dir by default) and checks each printed code against the
    // table; a row that expects 0 only has to fail.
    void check(const std::vector<Row> &rows, rlim_t limit, const std::vector<std::string> &wrapper = {},
               const std::string &where = "") {
        qmapplet::Applet a = test_util::main_applet(applet_code(rows));
        a.identifier = "org.example.fulldisk"; // names the preferences file
        put("full.qma", qmapplet::build(a));
        std::vector<std::string> args{"-QUIET", "-PRINTERROR", path("full.qma")};
        if (!where.empty()) args.insert(args.begin(), "-NOCHDIR"); // the names are where's, not the applet's
        const test_util::Outcome r = run_limited(args, where.empty() ? dir : where, limit, wrapper);
        if (r.status == CANNOT_LIMIT) GTEST_SKIP() << "cannot set a file size limit here";
        if (r.status == CANNOT_FILL) GTEST_SKIP() << "cannot mount a small file system here: " << r.err;
        EXPECT_EQ(r.status, 0) << r;
        std::map<std::string, int> codes;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            const size_t space = line.rfind(' ');
            if (space != std::string::npos)
                codes[line.substr(0, space)] = std::atoi(line.c_str() + space + 1);
        }
        for (const Row &row : rows) {
            const auto it = codes.find(row.label);
            if (it == codes.end()) {
                ADD_FAILURE() << row.label << ": no code printed\n" << r;
                continue;
            }
            EXPECT_NE(it->second, 0) << row.label << " reported success";
            if (row.expected) {
                EXPECT_EQ(it->second, row.expected) << row.label;
            }
        }
        if (HasFailure()) ADD_FAILURE() << "the whole run: " << r;
    }

    BodyServer server{TEXT};
};

Arg text() {
    return Arg(quoted(TEXT));
}

TEST_F(FullDisk, EveryWriterReportsAFileSizeLimit) {
    put("plain.txt", TEXT);
    put("s.txt", "old"); // replaced whole by StringToFile: under a hidden name until the rename
    ASSERT_EQ(
        pack_file(PACKED_MAGIC_FILE, path("plain.txt").c_str(), path("packed.bin").c_str(), nullptr, nullptr),
        0);
    const std::vector<Row> rows = {
        {"StringToFile", {}, {"stringtofile", {text(), "\"s.txt\""}}, 1005},
        {"CloseFile after WriteLine",
         {{"openfile", {1, "\"w.txt\"", 1006}}, {"writeline", {1, text()}}},
         {"closefile", {1}},
         1005},
        {"FlushFile",
         {{"openfile", {2, "\"f.txt\"", 1006}}, {"writestring", {2, text()}}},
         {"flushfile", {2}},
         1005},
        {"CloseFile after a failed FlushFile", {}, {"closefile", {2}}, 1005},
        {"CloseFile after WriteTable",
         {{"openfile", {3, "\"t.bin\"", 1006}}, {"writetable", {3, fields({{"\"a\"", quoted(TEXT)}})}}},
         {"closefile", {3}},
         1005},
        {"DownloadFile",
         {},
         {"downloadfile", {quoted(server.url("body")), fields({{"\"file\"", "\"d.bin\""}})}},
         1005},
        {"SaveAnim GIF", {}, {"saveanim", {1, "\"a.gif\"", 0}}, 1530},
        {"SaveAnim AVI", {}, {"saveanim", {1, "\"a.avi\"", 1}}, 1005},
        {"SaveAnim IFF", {}, {"saveanim", {1, "\"a.iff\"", 2}}, 1005},
        {"FinishAnimStream GIF",
         {{"beginanimstream", {1, "\"s.gif\"", 32, 32, 0}}, {"writeanimframe", {1, 1}}},
         {"finishanimstream", {1}},
         1530},
        // the AVI writer puts out its headers at once: a full disk fails the stream's start
        {"BeginAnimStream AVI", {}, {"beginanimstream", {2, "\"s.avi\"", 32, 32, 1}}, 1005},
        // the IFF writer seeks back to each frame's sizes, which puts the frame out at once
        {"WriteAnimFrame IFF",
         {{"beginanimstream", {3, "\"s.iff\"", 32, 32, 2}}},
         {"writeanimframe", {3, 1}},
         1005},
        {"FinishAnimStream IFF after a failed frame", {}, {"finishanimstream", {3}}, 1005},
        {"SaveBrush BMP", {}, {"savebrush", {1, "\"b.bmp\"", fields({{"\"format\"", "0"}})}}, 1005},
        {"SaveBrush PNG", {}, {"savebrush", {1, "\"b.png\"", fields({{"\"format\"", "1"}})}}, 1530},
        {"SaveBrush JPEG", {}, {"savebrush", {1, "\"b.jpg\"", fields({{"\"format\"", "2"}})}}, 1530},
        {"SaveBrush GIF", {}, {"savebrush", {1, "\"b.gif\"", fields({{"\"format\"", "3"}})}}, 1530},
        {"SaveBrush ILBM", {}, {"savebrush", {1, "\"b.iff\"", fields({{"\"format\"", "4"}})}}, 1005},
        {"SaveSnapshot", {}, {"savesnapshot", {"\"snap.bmp\"", 1}}, 1005},
        {"SaveSample", {}, {"savesample", {1, "\"smp.wav\""}}, 1005},
        {"SavePalette", {}, {"savepalette", {1, "\"p.iff\""}}, 1530},
        {"SaveIcon", {}, {"saveicon", {1, "\"i.png\""}}, 1530},
        {"SavePrefs", {}, {"saveprefs", {fields({{"\"a\"", quoted(TEXT)}})}}, 1005},
        {"CompressFile", {}, {"compressfile", {"\"plain.txt\"", "\"c.pak\""}}, 1005},
        {"DecompressFile", {}, {"decompressfile", {"\"packed.bin\"", "\"u.txt\""}}, 1005},
        {"CopyFile", {}, {"copyfile", {"\"plain.txt\"", "\"copies\""}}, 1005},
        // each frame a BMP file and the sound a WAVE file: the frames' saver gives its own code
        {"DumpVideo", {{"openvideo", {1, "\"v.cdxl\""}}}, {"dumpvideo", {1, 0, 0, "\"dump\"", 0}}, 1005},
    };
    put("v.cdxl", cdxl_test::make_cdxl({}, {}));
    check(rows, FILE_LIMIT);
    EXPECT_EQ(get("s.txt"), "old");
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        EXPECT_NE(entry.path().filename().string().rfind(".s.txt.", 0), 0u) << "left: " << entry.path();
}

// Every writer that writes a file whole over an older file, on a file system with no room left: each
// call fails, and the older file is there as it was, with nothing of the new one beside it.
TEST_F(FullDisk, ReplacedFilesSurviveAFullFileSystem) {
    if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "unshare(1) is not installed";
    const std::string prefs = "VarnholtStudios/Quillmere/Preferences/org.example.fulldisk";
    const std::vector<std::pair<Row, std::vector<std::string>>> writers = {
        {{"StringToFile", {}, {"stringtofile", {text(), "\"s.txt\""}}, 0}, {"s.txt"}},
        {{"SaveBrush BMP", {}, {"savebrush", {1, "\"b.bmp\"", fields({{"\"format\"", "0"}})}}, 0}, {"b.bmp"}},
        {{"SaveBrush PNG", {}, {"savebrush", {1, "\"b.png\"", fields({{"\"format\"", "1"}})}}, 0}, {"b.png"}},
        {{"SaveBrush JPEG", {}, {"savebrush", {1, "\"b.jpg\"", fields({{"\"format\"", "2"}})}}, 0},
         {"b.jpg"}},
        {{"SaveBrush GIF", {}, {"savebrush", {1, "\"b.gif\"", fields({{"\"format\"", "3"}})}}, 0}, {"b.gif"}},
        {{"SaveBrush ILBM", {}, {"savebrush", {1, "\"b.iff\"", fields({{"\"format\"", "4"}})}}, 0},
         {"b.iff"}},
        {{"SaveSnapshot", {}, {"savesnapshot", {"\"snap.bmp\"", 1}}, 0}, {"snap.bmp"}},
        {{"SaveAnim GIF", {}, {"saveanim", {1, "\"a.gif\"", 0}}, 0}, {"a.gif"}},
        {{"SaveAnim AVI", {}, {"saveanim", {1, "\"a.avi\"", 1}}, 0}, {"a.avi"}},
        {{"SaveAnim IFF", {}, {"saveanim", {1, "\"a.iff\"", 2}}, 0}, {"a.iff"}},
        {{"FinishAnimStream GIF",
          {{"beginanimstream", {1, "\"s.gif\"", 32, 32, 0}}, {"writeanimframe", {1, 1}}},
          {"finishanimstream", {1}},
          0},
         {"s.gif"}},
        {{"BeginAnimStream AVI", {}, {"beginanimstream", {2, "\"s.avi\"", 32, 32, 1}}, 0}, {"s.avi"}},
        {{"SaveSample", {}, {"savesample", {1, "\"smp.wav\""}}, 0}, {"smp.wav"}},
        {{"SavePalette", {}, {"savepalette", {1, "\"p.iff\""}}, 0}, {"p.iff"}},
        {{"SaveIcon", {}, {"saveicon", {1, "\"i.png\""}}, 0}, {"i.png"}},
        {{"SavePrefs", {}, {"saveprefs", {fields({{"\"a\"", quoted(TEXT)}})}}, 0}, {prefs}},
        {{"CompressFile", {}, {"compressfile", {"\"plain.txt\"", "\"c.pak\""}}, 0}, {"c.pak"}},
        {{"DecompressFile", {}, {"decompressfile", {"\"packed.bin\"", "\"u.txt\""}}, 0}, {"u.txt"}},
        {{"DownloadFile",
          {},
          {"downloadfile", {quoted(server.url("body")), fields({{"\"file\"", "\"d.bin\""}})}},
          0},
         {"d.bin"}},
        {{"DumpVideo", {{"openvideo", {1, "\"v.cdxl\""}}}, {"dumpvideo", {1, 0, 0, "\"dump\"", 0}}, 0},
         {"dump.wav", "dump0.bmp"}},
    };
    for (const char *folder : {"old", "full", "after", "old/VarnholtStudios", "old/VarnholtStudios/Quillmere",
                               "old/VarnholtStudios/Quillmere/Preferences"})
        ASSERT_EQ(mkdir(path(folder).c_str(), 0700), 0) << folder;
    std::vector<Row> rows;
    std::vector<std::string> all{".filler", "VarnholtStudios", "plain.txt", "packed.bin", "v.cdxl"};
    put("old/plain.txt", TEXT);
    ASSERT_EQ(pack_file(PACKED_MAGIC_FILE, path("old/plain.txt").c_str(), path("old/packed.bin").c_str(), nullptr,
                        nullptr),
              0);
    put("old/v.cdxl", cdxl_test::make_cdxl({}, {}));
    for (const auto &[row, targets] : writers) {
        rows.push_back(row);
        for (const std::string &t : targets) {
            put("old/" + t, "the older " + t);
            if (t.find('/') == std::string::npos) all.push_back(t);
        }
    }
    check(rows, 0,
          {"/usr/bin/unshare", geteuid() == 0 ? "-m" : "-rm", "/bin/sh", "-c", FULL_FS_SCRIPT, "sh",
           path("full"), path("old"), path("after")},
          path("full"));
    for (const auto &[row, targets] : writers)
        for (const std::string &t : targets)
            EXPECT_EQ(get("after/" + t), "the older " + t) << row.label;
    std::vector<std::string> left;
    for (const auto &e : std::filesystem::directory_iterator(path("after")))
        left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(left, all) << "the new files' names are gone with them";
    std::vector<std::string> prefs_left;
    for (const auto &e :
         std::filesystem::directory_iterator(path("after/VarnholtStudios/Quillmere/Preferences")))
        prefs_left.push_back(e.path().filename().string());
    EXPECT_EQ(prefs_left, std::vector<std::string>{"org.example.fulldisk"});
}

TEST_F(FullDisk, WritersIntoDevFullReportIt) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "/dev/full is not there to write to";
    const std::vector<Row> rows = {
        {"StringToFile", {}, {"stringtofile", {text(), "\"/dev/full\""}}, 1005},
        {"CloseFile after WriteLine",
         {{"openfile", {1, "\"/dev/full\"", 1006}}, {"writeline", {1, text()}}},
         {"closefile", {1}},
         1005},
        {"DownloadFile",
         {},
         {"downloadfile", {quoted(server.url("body")), fields({{"\"file\"", "\"/dev/full\""}})}},
         1005},
        {"SaveAnim GIF", {}, {"saveanim", {1, "\"/dev/full\"", 0}}, 1530},
        {"SaveBrush PNG", {}, {"savebrush", {1, "\"/dev/full\"", fields({{"\"format\"", "1"}})}}, 1530},
        {"SaveSample", {}, {"savesample", {1, "\"/dev/full\""}}, 1530},
    };
    check(rows, 0);
}

} // namespace
