// End-to-end runs of the built QuillmerePlayer on applets made by the applet builder: what it prints on
// standard output and standard error, and the exit status, for normal runs, start-up errors, option
// and configuration rules, packed and linked applets, script errors and the German catalog.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "os/qmos_locale.h"
#include "qmapplet/qmapplet.h"
#include "qmasm/qmasm.h"
#include "runtime/message_table.h"
#include "startup/startup.h"
#include "test_util/applet.h"
#include "test_util/ending.h"
#include "test_util/run_program.h"

namespace {

namespace fs = std::filesystem;

const char banner[] = "QuillmerePlayer 9.1 [Linux] [64-bit]\n \n";

using test_util::Outcome;
using test_util::player_path;
using test_util::read_whole_file;

void write_all(const fs::path &p, const std::string &data) {
    std::ofstream out(p, std::ios::binary);
    out << data;
}

class E2E : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qm-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        player = player_path();
        ASSERT_TRUE(fs::exists(player)) << "build QuillmerePlayer first: " << player;
    }
    void TearDown() override { fs::remove_all(dir); }

    // Runs the program with the arguments in the test's directory. env entries "NAME=value" are added,
    // "NAME" alone removes the variable.
    Outcome run(const std::vector<std::string> &args, const std::vector<std::string> &env = {},
                const std::string &program = {}) {
        return test_util::run_program(program.empty() ? player : program, args, dir, env);
    }

    // The main function around the body, named "@main.qws", whose lines map to main.qws one to one.
    static std::string script(const std::string &body, const std::string &more = {}) {
        return ".function main\n.source \"@main.qws\"\n" + body + "\nRETURN r0, 1, 0\n" + more + ".end\n";
    }
    static qmapplet::Applet applet_of(const std::string &qasm) { return test_util::main_applet(qasm); }
    std::string write_applet(const std::string &name, const qmapplet::Applet &a, bool packed = false) {
        write_all(dir / name, packed ? qmapplet::build_packed(a) : qmapplet::build(a));
        return (dir / name).string();
    }

    // Prints its arguments through DebugPrint, then ends.
    static std::string print(const std::string &text) {
        return script(".line 1\nGLOBAL_GET r0, \"debugprint\"\nLOADCONST r1, \"" + text +
                      "\"\nCALL r0, 2, 1");
    }

    fs::path dir;
    std::string player;
};

std::string printed_error(const std::string &message) {
    return "\nError: " + message + "\n";
}
std::string formatted_error(const std::string &message) {
    return "\n@_qmerror0:\"\"*" + message + "\n";
}

TEST_F(E2E, BannerLoadingLineAndOutput) {
    const std::string path = write_applet("hello.qma", applet_of(print("hello")));
    Outcome r = run({path});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, std::string(banner) + "Loading applet hello.qma...done\nPreparing display...done\nAnd Action!\nhello\n")
        << r;
    EXPECT_EQ(r.err, "");
}

TEST_F(E2E, QuietOptionAndQuietApplet) {
    qmapplet::Applet a = applet_of(print("hello"));
    Outcome r = run({"-QUIET", write_applet("a.qma", a)});
    EXPECT_EQ(r.out, "hello\n") << r;
    a.flags = APPLETFLAG_QUIET;
    r = run({write_applet("b.qma", a)});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "hello\n") << r;
}

TEST_F(E2E, StartupErrorsPrintedAndFormatted) {
    write_all(dir / "text.qma", "hello, this is no applet\n");
    qmapplet::Applet newer = applet_of(print("x"));
    newer.version = std::make_pair(9, 2);
    write_applet("newer.qma", newer);
    qmapplet::Applet unknown = applet_of(print("x"));
    unknown.raw_chunks.push_back({37, ""});
    write_applet("unknown.qma", unknown);
    const std::string whole = qmapplet::build(applet_of(print("x")));
    write_all(dir / "short.qma", whole.substr(0, 7)); // magic and the version chunk, then nothing
    qmapplet::Applet bad = applet_of(print("x"));
    bad.code = "this is no compiled chunk";
    write_applet("bad.qma", bad);

    const std::string missing = (dir / "missing.qma").string();
    struct Case {
        const char *file;
        std::string message;
    } cases[] = {
        {"text.qma", (dir / "text.qma").string() + " is no Quillmere applet!"},
        {"missing.qma", "File " + missing + " does not exist!"},
        {"newer.qma", "This applet requires at least Quillmere 9.2!"},
        {"unknown.qma", "Unknown section in applet!"},
        {"short.qma", "Unexpected end of file!"},
    };
    for (const Case &c : cases) {
        const std::string path = (dir / c.file).string();
        Outcome r = run({"-QUIET", "-PRINTERROR", path});
        EXPECT_EQ(r.status, 1) << c.file << r;
        EXPECT_EQ(r.out, printed_error(c.message)) << c.file << r;
        r = run({"-QUIET", "-PRINTERROR", "-FORMATERROR", path});
        EXPECT_EQ(r.out, formatted_error(c.message)) << c.file << r;
        r = run({"-QUIET", path});
        EXPECT_EQ(r.status, 1) << c.file << r;
        EXPECT_EQ(r.out, "") << c.file << r;
        EXPECT_EQ(r.err, "QuillmerePlayer: " + c.message + "\n") << c.file << r;
    }
    // code the engine refuses: reported like the others, with the loader's message
    Outcome r = run({"-QUIET", "-PRINTERROR", (dir / "bad.qma").string()});
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(r.out.rfind("\nError: ", 0), 0u) << r;
    r = run({"-QUIET", "-PRINTERROR", "-FORMATERROR", (dir / "bad.qma").string()});
    EXPECT_EQ(r.out.rfind("\n@_qmerror0:\"\"*", 0), 0u) << r;
}

TEST_F(E2E, OptionErrors) {
    const std::string path = write_applet("a.qma", applet_of(print("x")));
    struct Case {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"-FULLSCREEN", "-WINDOW", path}, "Invalid parameter for console argument!"},
        {{"-MONITOR", "0", path}, "Specified monitor is out of range!"},
        {{path, path}, "Wrong arguments specified!"},
        {{path, "-WINWIDTH"}, "Wrong arguments specified!"},
        {{"-WINWIDTH", "-FULLSCREEN", path}, "Wrong arguments specified!"},
    };
    for (const Case &c : cases) {
        Outcome r = run(c.args);
        EXPECT_EQ(r.status, 1) << c.message << r;
        EXPECT_EQ(r.err, std::string("QuillmerePlayer: ") + c.message + "\n") << r;
        EXPECT_EQ(r.out.find("x\n"), std::string::npos) << "the applet must not run" << r;
    }
    // PRINTERROR takes effect before the display mode is checked
    Outcome r = run({"-PRINTERROR", "-QUIET", "-FULLSCREEN", "-WINDOW", path});
    EXPECT_EQ(r.out, printed_error("Invalid parameter for console argument!")) << r;
}

TEST_F(E2E, NoAppletAndNoDisplay) {
    Outcome r = run({});
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_NE(r.err.find("no applet"), std::string::npos) << r;
}

TEST_F(E2E, ConfigurationFileRules) {
    const std::string path = write_applet("a.qma", applet_of(print("hi")));
    struct Case {
        const char *ini;
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {"QUIET=1\n", {}, 0, "hi\n"},
        {"# a comment\n[section]\n  QUIET = yes\n", {}, 0, "hi\n"},
        {"QUIET=off\n",
         {"-QUIET"},
         0,
         std::string(banner) + "Loading applet a.qma...done\nPreparing display...done\nAnd Action!\nhi\n"},
        {"quiet = \"on\"\r\nprinterror=true\nFULLSCREEN=1\nWINDOW=1\n",
         {},
         1,
         printed_error("Invalid parameter for console argument!")},
        {"FULLSCREEN=1\nWINDOW=0\nQUIET=1\n", {}, 0, "hi\n"},
        {"", {"-QUIET"}, 0, "hi\n"},
    };
    for (const Case &c : cases) {
        write_all(dir / "a.ini", c.ini);
        std::vector<std::string> args = c.args;
        args.push_back(path);
        Outcome r = run(args);
        EXPECT_EQ(r.status, c.status) << c.ini << r;
        EXPECT_EQ(r.out, c.out) << c.ini << r;
    }
    // a key of 128 characters, and text that is no entry
    for (const std::string &ini : {std::string(128, 'K') + "=1\n", std::string("QUIET\n")}) {
        write_all(dir / "a.ini", ini);
        Outcome r = run({"-QUIET", path});
        EXPECT_EQ(r.status, 1) << r;
        EXPECT_EQ(r.err, "QuillmerePlayer: Syntax error in configuration file!\n") << r;
    }
}

// Prints the constants A and B through GetConstant.
std::string print_constants() {
    return ".line 1\n"
           "GLOBAL_GET r0, \"debugprint\"\n"
           "GLOBAL_GET r1, \"getconstant\"\n"
           "LOADCONST r2, \"#A\"\n"
           "CALL r1, 2, 2\n"
           "GLOBAL_GET r2, \"getconstant\"\n"
           "LOADCONST r3, \"#b\"\n"
           "CALL r2, 2, 2\n"
           "CALL r0, 3, 1";
}

TEST_F(E2E, SetConstants) {
    const std::string path = write_applet("a.qma", applet_of(script(print_constants())));
    Outcome r = run({"-QUIET", "-SETCONSTANTS", "a = $10 | B=[x]]y[[z]", path});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "16 x]y[z\n") << r;
    r = run({"-QUIET", "-SETCONSTANTS", "A|b=-2.5", path});
    EXPECT_EQ(r.out, "1 -2.5\n") << r;

    struct Case {
        const char *text;
        const char *message;
    } errors[] = {
        {"1A=5", "Wrong arguments specified!"},
        {"A=5|", "Wrong arguments specified!"},
        {"A=[open", "Wrong arguments specified!"},
        {"A=x", "Value expected!"},
        {"A=$", "General syntax error!"},
        {"ERR_MEM=1", "Constant #err_mem was already declared!"},
        {"A=1|a=2", "Constant #a was already declared!"},
    };
    // the name in the message may keep the letter case it was written in
    auto lower = [](std::string s) {
        for (char &ch : s)
            ch = char(std::tolower(static_cast<unsigned char>(ch)));
        return s;
    };
    for (const Case &c : errors) {
        r = run({"-QUIET", "-PRINTERROR", "-SETCONSTANTS", c.text, path});
        EXPECT_EQ(r.status, 1) << c.text << r;
        EXPECT_EQ(lower(r.out), lower(printed_error(c.message))) << c.text << r;
    }
}

TEST_F(E2E, PackedAppletRunsAndLeavesNoTemporaryFile) {
    const fs::path temp = dir / "temp";
    fs::create_directory(temp);
    const std::string path = write_applet("p.qma", applet_of(print("packed")), true);
    Outcome r = run({"-QUIET", "-TEMPDIR", temp.string(), path});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "packed\n") << r;
    EXPECT_TRUE(fs::is_empty(temp));

    // a start-up error after unpacking still deletes the copy
    qmapplet::Applet newer = applet_of(print("x"));
    newer.version = std::make_pair(9, 2);
    r = run({"-QUIET", "-TEMPDIR", temp.string(), write_applet("n.qma", newer, true)});
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_TRUE(fs::is_empty(temp));
}

// A packed applet may come close to deflate's own ratio (about 1,032 to 1) whatever its size: one
// whose code holds a text of 70 MiB of one byte packs to about 71 KB and prints its text whole.
TEST_F(E2E, PackedAppletOfDeflatesOwnRatioLoads) {
    const fs::path temp = dir / "temp";
    fs::create_directory(temp);
    qmasm::Function main;
    std::string error;
    ASSERT_TRUE(qmasm::from_chunk(qmapplet::assemble(print("@"), &error), &main, &error)) << error;
    const std::string text(size_t(70) << 20, 'x');
    for (qmasm::Const &k : main.k)
        if (k.kind == qmasm::Const::String && k.str == "@") k.str = text;
    qmapplet::Applet a = applet_of(print("@"));
    a.code = qmasm::to_chunk(main, &error);
    ASSERT_FALSE(a.code.empty()) << error;
    const std::string path = write_applet("big.qma", a, true);
    EXPECT_LT(fs::file_size(path), text.size() / 1000);
    Outcome r = run({"-QUIET", "-TEMPDIR", temp.string(), path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), text.size() + 1);
    EXPECT_EQ(r.out.find_first_not_of('x'), text.size());
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_TRUE(fs::is_empty(temp));
}

// SIGTERM while a packed applet is unpacked at start-up ends the player at once, through shutdown:
// the applet's first chunk skips 4,080 MiB of zeros, 16 MiB blocks of one deflate block each (made
// once and repeated), so the unpacking would take seconds; it is cut short once it has begun.
TEST_F(E2E, QuitRequestEndsAnUnpackAtStartUp) {
    const fs::path temp = dir / "temp";
    fs::create_directory(temp);
    const std::string plain = qmapplet::build(applet_of(print("never")));
    constexpr int64_t block = int64_t(16) << 20, blocks = 255;
    const int64_t zeros = block * blocks;
    const std::string head =
        plain.substr(0, 4) + '\0' + char(zeros >> 24) + char(zeros >> 16) + char(zeros >> 8) + char(zeros);
    z_stream zs{};
    ASSERT_EQ(deflateInit(&zs, Z_DEFAULT_COMPRESSION), Z_OK);
    auto deflated = [&](const std::string &in) {
        std::string out(size_t(deflateBound(&zs, uLong(in.size()))) + 64, '\0');
        zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
        zs.avail_in = uInt(in.size());
        zs.next_out = reinterpret_cast<Bytef *>(out.data());
        zs.avail_out = uInt(out.size());
        EXPECT_EQ(deflate(&zs, Z_FULL_FLUSH), Z_OK);
        out.resize(out.size() - zs.avail_out);
        return out;
    };
    std::string packed = "QMZ" + std::string(5, '\0') + deflated(head);
    const std::string repeated = deflated(std::string(size_t(block), '\0'));
    deflateEnd(&zs);
    for (int64_t i = 0; i < blocks; i++)
        packed += repeated;
    write_all(dir / "slow.qma", packed);

    auto unpacked = [&] {
        uintmax_t n = 0;
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(temp, ec))
            n += fs::file_size(e.path(), ec);
        return n;
    };
    // Nothing holds an unpack, so the player is stopped (SIGSTOP) once its unpacked copy grows: then it
    // is certain to be inside the unpack when SIGTERM comes, and goes on (SIGCONT) with the request
    // pending. A run whose unpack ran to its end before it was stopped (a machine that held the test for
    // seconds) is started again.
    pid_t pid = -1;
    bool inside = false;
    for (int attempt = 0; attempt < 3 && !inside; attempt++) {
        const int out = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid = test_util::start_program(player, {"-QUIET", "-TEMPDIR", temp.string(), "slow.qma"}, dir, {},
                                       out, dir / "err");
        close(out);
        ASSERT_GT(pid, 0);
        test_util::wait_until([&] { return unpacked() > 0 || waitpid(pid, nullptr, WNOHANG) == pid; });
        kill(pid, SIGSTOP);
        inside = waitpid(pid, nullptr, WNOHANG) == 0 && unpacked() > 0 && unpacked() < uintmax_t(zeros);
        if (!inside) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            fs::remove_all(temp);
            fs::create_directory(temp);
        }
    }
    ASSERT_TRUE(inside) << read_whole_file(dir / "err");
    kill(pid, SIGTERM);
    // a second asked, with room for a loaded machine
    const test_util::Ended e = test_util::end_program(pid, SIGCONT, 5);
    EXPECT_EQ(e.how, "status 0") << read_whole_file(dir / "err");
    EXPECT_EQ(read_whole_file(dir / "out"), "");
    EXPECT_TRUE(fs::is_empty(temp));
}

TEST_F(E2E, AppletPackedByPythonZlibLoads) {
    if (std::system("python3 -c 'import zlib' 2>/dev/null") != 0) GTEST_SKIP() << "no python3 with zlib";
    write_applet("plain.qma", applet_of(print("from python")));
    const std::string cmd = "cd '" + dir.string() +
                            "' && python3 -c \"import zlib; d=open('plain.qma','rb').read(); "
                            "open('py.qma','wb').write(b'QMZ\\0' + bytes(4) + zlib.compress(d, 9))\"";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    Outcome r = run({"-QUIET", (dir / "py.qma").string()});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "from python\n") << r;
}

TEST_F(E2E, LinkedExecutableRunsItsOwnAppletAndExtractsPluginsSafely) {
    std::string image, linked, error;
    ASSERT_TRUE(qmapplet::read_file(player, &image));
    for (bool packed : {false, true}) {
        // the module chunk behind the plug-ins: its files go into the same directory, and are removed too
        const std::string chunk =
            qmapplet::plugin_chunk(
                {{"good", "plug-in bytes"}, {"../evil", "x"}, {".hidden", "y"}, {"a/b", "z"}}, packed) +
            qmapplet::module_chunk({{"quillmere-masks.so", "module bytes"}, {"../evil.so", "x"}});
        ASSERT_TRUE(
            qmapplet::link(image, chunk + qmapplet::build(applet_of(print("linked"))), &linked, &error))
            << error;
        const fs::path exe = dir / "linked";
        ASSERT_TRUE(qmapplet::write_file(exe.string(), linked, 0755));
        const fs::path temp = dir / "temp";
        fs::create_directories(temp);
        for (const bool named : {false, true}) {
            std::vector<std::string> args{"-TEMPDIR", temp.string()};
            if (named) args.push_back((dir / "other.qma").string());
            Outcome r = run(args, {}, exe.string());
            EXPECT_EQ(r.status, 0) << r;
            EXPECT_EQ(r.out, "linked\n") << "a linked program is quiet and runs its own applet" << r;
        }
        EXPECT_TRUE(fs::is_empty(temp)) << "the plug-in directory is removed";
        EXPECT_FALSE(fs::exists(dir / "evil.qmp"));
        EXPECT_FALSE(fs::exists(fs::path("/tmp") / "evil.qmp"));
        EXPECT_FALSE(fs::exists(dir / "evil.so"));
        fs::remove(exe);
    }
}

// GetProgramInfo: an applet run by the player gives its type, its path and the player's; a linked
// program gives PRGTYPE_PROGRAM and its own path only.
TEST_F(E2E, ProgramInfoTellsALinkedProgramFromAnApplet) {
    const std::string body = ".line 1\n"
                             "GLOBAL_GET r0, \"getprograminfo\"\n"
                             "CALL r0, 1, 4\n"
                             "GLOBAL_GET r3, \"debugprint\"\n"
                             "COPY r4, r0\n"
                             "COPY r5, r1\n"
                             "COPY r6, r2\n"
                             "CALL r3, 4, 1";
    const qmapplet::Applet a = applet_of(script(body));
    const std::string path = write_applet("a.qma", a);
    Outcome r = run({"-QUIET", path});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "1 " + path + " " + fs::canonical(player).string() + "\n") << r;

    std::string image, linked, error;
    ASSERT_TRUE(qmapplet::read_file(player, &image));
    ASSERT_TRUE(qmapplet::link(image, qmapplet::build(a), &linked, &error)) << error;
    const fs::path exe = dir / "linked";
    ASSERT_TRUE(qmapplet::write_file(exe.string(), linked, 0755));
    r = run({}, {}, exe.string());
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "2 " + exe.string() + " Nil\n") << r;
}

// In the ISO 8859-1 mode, asked for by the applet, from folders whose names that encoding spells
// ("café") and cannot ("ŝ", "日本"): the paths of the applet (GetProgramInfo, GetFileArgument as written
// and made absolute) and of a linked program (GetProgramInfo, GetProgramDirectory, GetSystemInfo's
// "appbundle") are given as the system names them, or refused with 1303 where "?" would stand for what
// the encoding lacks (GetSystemInfo's table leaves the folder out instead, as RawGet shows); before,
// each was handed out spelled with "?".
TEST_F(E2E, PathsOfTheProgramInTheEightBitModeNameTheirFilesOrAreRefused) {
    struct Query {
        const char *what;
        std::string call; // leaves the path in r0
        bool linked;
        std::string (*expected)(const fs::path &folder);
        bool left_out = false; // an unspelled path is left out of a table (Nil), not refused
    };
    const Query queries[] = {
        {"applet's GetProgramInfo", "GLOBAL_GET r0, \"getprograminfo\"\nCALL r0, 1, 4\nCOPY r0, r1\n", false,
         [](const fs::path &f) { return (f / "a.qma").string(); }},
        {"GetFileArgument as written", "GLOBAL_GET r0, \"getfileargument\"\nCALL r0, 1, 2\n", false,
         [](const fs::path &f) { return (f.filename() / "a.qma").string(); }},
        {"GetFileArgument made absolute",
         "GLOBAL_GET r0, \"getfileargument\"\nLOADNUM r1, 1, 0\nCALL r0, 2, 2\n", false,
         [](const fs::path &f) { return (f / "a.qma").string(); }},
        {"linked program's GetProgramInfo", "GLOBAL_GET r0, \"getprograminfo\"\nCALL r0, 1, 3\nCOPY r0, r1\n",
         true, [](const fs::path &f) { return (f / "linked").string(); }},
        {"GetProgramDirectory", "GLOBAL_GET r0, \"getprogramdirectory\"\nCALL r0, 1, 2\n", true,
         [](const fs::path &f) { return f.string(); }},
        {"GetSystemInfo's appbundle",
         "GLOBAL_GET r0, \"getsysteminfo\"\nCALL r0, 1, 2\nCOPY r1, r0\nGLOBAL_GET r0, \"rawget\"\n"
         "LOADCONST r2, \"appbundle\"\nCALL r0, 3, 2\n",
         true, [](const fs::path &f) { return f.string(); }, true},
    };
    std::string image;
    ASSERT_TRUE(qmapplet::read_file(player, &image));
    for (const char *name : {"caf\xc3\xa9", "\xc5\x9d", "\xe6\x97\xa5\xe6\x9c\xac"}) {
        const fs::path folder = dir / name;
        fs::create_directories(folder);
        const bool spelled = std::string(name) == "caf\xc3\xa9";
        for (const Query &q : queries) {
            SCOPED_TRACE(std::string(q.what) + " in " + name);
            qmapplet::Applet a = applet_of(
                script(".line 1\n" + q.call + "GLOBAL_GET r1, \"debugprint\"\nCOPY r2, r0\nCALL r1, 2, 1"));
            a.encoding = 0; // the applet asks for the 8-bit mode
            Outcome r;
            if (q.linked) {
                std::string linked, error;
                ASSERT_TRUE(qmapplet::link(image, qmapplet::build(a), &linked, &error)) << error;
                ASSERT_TRUE(qmapplet::write_file((folder / "linked").string(), linked, 0755));
                r = run({}, {}, (folder / "linked").string());
            } else {
                write_all(folder / "a.qma", qmapplet::build(a));
                r = run({"-QUIET", (fs::path(name) / "a.qma").string()});
            }
            if (spelled) {
                EXPECT_EQ(r.status, 0) << r;
                EXPECT_EQ(r.out, q.expected(folder) + "\n") << r;
            } else if (q.left_out) {
                EXPECT_EQ(r.status, 0) << r;
                EXPECT_EQ(r.out, "Nil\n") << r;
            } else {
                EXPECT_EQ(r.status, 1) << r;
                EXPECT_EQ(r.out, "") << r;
                EXPECT_NE(r.err.find("Error converting text to Unicode!"), std::string::npos) << r;
            }
        }
        fs::remove(folder / "linked");
    }
}

TEST_F(E2E, EndGivesTheExitStatus) {
    const std::string body =
        ".line 1\nGLOBAL_GET r0, \"end\"\nLOADNUM r1, 5, 0\nCALL r0, 2, 1\n"
        ".line 2\nGLOBAL_GET r0, \"debugprint\"\nLOADCONST r1, \"not reached\"\nCALL r0, 2, 1";
    Outcome r = run({"-QUIET", write_applet("end.qma", applet_of(script(body)))});
    EXPECT_EQ(r.status, 5) << r;
    EXPECT_EQ(r.out, "") << r;
    EXPECT_EQ(r.err, "") << r;
    const std::string zero = ".line 1\nGLOBAL_GET r0, \"end\"\nCALL r0, 1, 1";
    r = run({"-QUIET", write_applet("end0.qma", applet_of(script(zero)))});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.err, "") << r;
}

// Raises Error("boom") at line 3.
const char raise_boom[] = ".line 3\nGLOBAL_GET r0, \"error\"\nLOADCONST r1, \"boom\"\nCALL r0, 2, 1";

TEST_F(E2E, UnhandledErrorIsReportedWithItsPosition) {
    const std::string path = write_applet("err.qma", applet_of(script(raise_boom)));
    Outcome r = run({"-QUIET", "-PRINTERROR", path});
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(r.out, "\nmain.qws:3: boom\n") << r;
    r = run({"-QUIET", "-PRINTERROR", "-FORMATERROR", path});
    EXPECT_EQ(r.out, "\n@_qmerror3:main.qws*boom\n") << r;
    r = run({"-QUIET", path});
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_NE(r.err.find("boom"), std::string::npos) << r;
    EXPECT_NE(r.err.find("3"), std::string::npos) << r;
}

TEST_F(E2E, ErrorLinesMapThroughIncludeRecords) {
    qmapplet::Applet a =
        applet_of(script(".line 12\nGLOBAL_GET r0, \"error\"\nLOADCONST r1, \"inside\"\nCALL r0, 2, 1"));
    a.includes.clear();
    a.includes.push_back({27, 1, 9, 0, "main.qws", "@main.qws"});
    a.includes.push_back({33, 10, 20, 100, "lib/helpers.qws", "@main.qws"});
    Outcome r = run({"-QUIET", "-PRINTERROR", "-FORMATERROR", write_applet("inc.qma", a)});
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(r.out, "\n@_qmerror103:lib/helpers.qws*inside\n") << r;
}

TEST_F(E2E, RaiseOnErrorHandlerGetsCodeMessageFunctionAndLine) {
    const std::string body = ".line 1\n"
                             "GLOBAL_GET r0, \"raiseonerror\"\n"
                             "MAKECLOSURE r1, handler\n"
                             "CALL r0, 2, 1\n" +
                             std::string(raise_boom) +
                             "\n.line 4\n"
                             "GLOBAL_GET r0, \"debugprint\"\n"
                             "LOADCONST r1, \"after\"\n"
                             "CALL r0, 2, 1";
    const std::string handler = ".function handler\n.params 4\n.line 20\n"
                                "GLOBAL_GET r4, \"debugprint\"\n"
                                "COPY r5, r0\nCOPY r6, r1\nCOPY r7, r2\nCOPY r8, r3\n"
                                "CALL r4, 5, 1\n"
                                "RETURN r0, 1, 0\n.end\n";
    Outcome r = run({"-QUIET", write_applet("h.qma", applet_of(script(body, handler)))});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "1239 boom Error 3\nafter\n") << r;
}

TEST_F(E2E, DeclaredObjectsAreCreatedBeforeTheFirstLine) {
    // ConsolePrint is no debug command: NODEBUG leaves it alone
    qmapplet::Applet a = applet_of(
        script(".line 1\nGLOBAL_GET r0, \"consoleprint\"\nLOADCONST r1, \"running\"\nCALL r0, 2, 1"));
    a.declared.emplace_back(DECLARED_WARNING, 0, "old format");
    const std::string path = write_applet("w.qma", a);
    Outcome r = run({"-QUIET", path});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "*** WARNING old format ***\nrunning\n") << r;
    r = run({"-QUIET", "-NODEBUG", path});
    EXPECT_EQ(r.out, "running\n") << r;
    a.flags = APPLETFLAG_NODEBUG;
    r = run({"-QUIET", write_applet("n.qma", a)});
    EXPECT_EQ(r.out, "running\n") << r;

    // a declared brush is loaded before the first line: a missing file stops start-up
    qmapplet::Applet b = applet_of(print("running"));
    b.declared.emplace_back(DECLARED_BRUSH, 1, "missing_brush.png");
    r = run({"-QUIET", write_applet("b.qma", b)});
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(r.out, "") << r;
    EXPECT_NE(r.err.find("missing_brush.png"), std::string::npos) << r;
    // and a picture that is there loads, its pixels made once the displays are set up
    write_all(dir / "ok.pam", std::string("P7\nWIDTH 2\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n") +
                                  std::string("\x10\x20\x30\x40\x50\x60", 6));
    ASSERT_EQ(std::system(("pamtopng " + (dir / "ok.pam").string() + " > " + (dir / "ok.png").string()).c_str()), 0);
    b.declared.back().file_name = "ok.png";
    r = run({"-QUIET", write_applet("b2.qma", b)});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "running\n") << r;

    // a required plug-in that is nowhere to be found stops start-up
    qmapplet::Applet p = applet_of(print("running"));
    p.declared.emplace_back(DECLARED_PLUGIN, 0, "parrot");
    p.declared.back().transparency = 0; // no version asked for
    r = run({"-QUIET", "-PRINTERROR", write_applet("p.qma", p)});
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_NE(r.out.find("This program requires parrot.qmp!"), std::string::npos) << r;
    r = run({"-QUIET", "-PRINTERROR", "-REQUIREPLUGINS", "owl|parrot", path});
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_NE(r.out.find("This program requires owl.qmp!"), std::string::npos) << r;
}

// A text catalog whose line n is message n: the English texts, with "Fehler" for "Error".
std::string german_catalog() {
    std::string text;
    for (int id = 0; id <= MSG_ERROR; id++) {
        const char *m = id == MSG_ERROR ? "Fehler" : message_table[id];
        std::string line;
        for (const char *p = m ? m : ""; *p; p++) {
            if (*p == '\n')
                line += "\\n";
            else if (*p == '\\' || *p == ';')
                line += std::string("\\") + *p;
            else
                line += *p;
        }
        if (line.find_first_not_of(" \t") == std::string::npos) line = "-";
        text += line + "\n";
    }
    return text;
}

TEST_F(E2E, GermanCatalogReplacesErrorAndEnglishIgnoresIt) {
    const char *german = qmos_language_english_name(qmos_language_id_of("de"));
    ASSERT_NE(german, nullptr);
    fs::create_directories(dir / "Catalogs" / german);
    write_all(dir / "Catalogs" / german / "Quillmere.catalog", german_catalog());
    const std::string missing = (dir / "missing.qma").string();
    const std::vector<std::string> args{"-QUIET", "-PRINTERROR", missing};
    Outcome r = run(args, {"LC_ALL", "LANGUAGE", "LC_MESSAGES", "LANG=de_DE.UTF-8"});
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(r.out, "\nFehler: File " + missing + " does not exist!\n") << r;
    r = run(args, {"LC_ALL", "LANGUAGE", "LC_MESSAGES", "LANG=en_US.UTF-8"});
    EXPECT_EQ(r.out, printed_error("File " + missing + " does not exist!")) << r;
}

} // namespace

// GetCommandLine: the user arguments in the order met (command line, then the configuration file),
// their count and the started-from-shell flag.
// The plug-in information file is the user's own request: a configuration file that ships beside an
// applet, or beside a linked program, never names a file for the player to overwrite.
TEST_F(E2E, OnlyTheCommandLineAsksForThePluginInformationFile) {
    const fs::path notes = dir / "notes.txt", more = dir / "more.txt";
    write_all(notes, "precious");
    write_all(more, "precious too");
    const std::string ini = "PLUGININFO = " + notes.string() + "\nPLUGININFOHELP = " + more.string() + "\n";
    auto untouched = [&] {
        return read_whole_file(notes) == "precious" && read_whole_file(more) == "precious too";
    };

    const std::string path = write_applet("a.qma", applet_of(print("hi")));
    write_all(dir / "a.ini", ini);
    Outcome r = run({"-QUIET", path});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "hi\n") << r;
    EXPECT_TRUE(untouched());

    std::string image, linked, error;
    ASSERT_TRUE(qmapplet::read_file(player, &image));
    ASSERT_TRUE(qmapplet::link(image, qmapplet::build(applet_of(print("linked"))), &linked, &error)) << error;
    const fs::path exe = dir / "linked";
    ASSERT_TRUE(qmapplet::write_file(exe.string(), linked, 0755));
    write_all(dir / "linked.ini", ini);
    r = run({}, {}, exe.string());
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "linked\n") << r;
    EXPECT_TRUE(untouched());

    for (const std::string &program : {player, exe.string()}) {
        fs::remove(dir / "info.txt");
        r = run({"-QUIET", path, "-PLUGININFO", "info.txt"}, {}, program);
        EXPECT_EQ(r.status, 0) << program << r;
        EXPECT_TRUE(read_whole_file(dir / "info.txt").ends_with("::end\n")) << program;
    }
    // a file the user asked for that cannot be made is said, and the applet runs all the same
    r = run({"-QUIET", path, "-PLUGININFO", "no/such/info.txt"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "hi\n") << r;
    EXPECT_EQ(r.err, "QuillmerePlayer: Cannot write to file no/such/info.txt !\n") << r;
}

TEST_F(E2E, UserArgumentsReachTheScript) {
    const std::string body = ".line 1\n"
                             "GLOBAL_GET r0, \"getcommandline\"\n"
                             "CALL r0, 1, 4\n"
                             "GLOBAL_GET r3, \"debugprint\"\n"
                             "COPY r4, r1\n"
                             "COPY r5, r2\n"
                             "INDEX_GET r12, r0, 0\n"
                             "INDEX_GET r6, r12, \"arg\"\n"
                             "INDEX_GET r7, r12, \"param\"\n"
                             "INDEX_GET r12, r0, 1\n"
                             "INDEX_GET r8, r12, \"arg\"\n"
                             "INDEX_GET r9, r12, \"param\"\n"
                             "INDEX_GET r12, r0, 2\n"
                             "INDEX_GET r10, r12, \"arg\"\n"
                             "INDEX_GET r11, r12, \"param\"\n"
                             "CALL r3, 9, 1";
    const std::string path = write_applet("a.qma", applet_of(script(body)));
    write_all(dir / "a.ini", "inikey=fromini\n");
    Outcome r = run({"-QUIET", path, "-foo", "bar", "-flag"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "3 1 foo bar flag  inikey fromini\n") << r;
}
