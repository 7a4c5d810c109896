// Execute, Run and GetTempFileName on real programs (small shell scripts in the test's directory), with
// the event and display slots holding fakes; CompressFile, DecompressFile and ApplyPatch on real files.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "dos_fixture.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "libs/dos/files.h"
#include "libs/dos/programs.h"
#include "os/qmos.h"
#include "os/qmos_locale.h"
#include "runtime/services.h"
#include "startup/packed.h"

namespace dos_test {
namespace {

// Drives the commands through the VM against scripts and files in the fixture's directory, and
// checks return codes, file contents and the library's own run list. The fixture puts fakes in the
// service slots; they answer from, or count into, the globals here, which SetUp resets for each
// test. Execute has finished its program when it returns, so its results are read at once. Run
// returns earlier, so its results are polled for, through a file, the event queue or the run
// record.
std::vector<double> g_progress;
// Expects a table as first argument. The lookup replaces the pushed key with the field's value,
// which is why it is read at -1; returning 0 lets the patch go on.
int progress_recorder(qmVmState *L) {
    vm_push_string(L, "progress");
    vm_get_field(L, 1);
    g_progress.push_back(vm_to_number(L, -1));
    return 0;
}

// closer: a progress function that closes file g_close_id, as CloseFile would, and fails as it would
int g_close_id;
// The code of a failed lookup or a refused close is returned as the function's own error, which is
// what makes ApplyPatch stop.
int closer(qmVmState *L) {
    const qmidinfo id{g_close_id, nullptr};
    qmFile *file = nullptr;
    if (int rc = find_file(&id, &file)) return rc;
    return close_file_object(L, file);
}

// What the fake handler_installed answers; a test sets them before calling Run, which decides by
// them whether to keep a record.
bool g_finished_handler, g_output_handler;
int g_resets;

class Programs : public DosTest {
  protected:
    void SetUp() override {
        DosTest::SetUp();
        ASSERT_EQ(qmos_init_event_queue(), 0);
        g_finished_handler = g_output_handler = false;
        g_resets = 0;
        g_progress.clear();
        // Any name other than "runfinished" gets the answer meant for the output handler.
        run_services.handler_installed = [](qmVmState *, const char *name) {
            return int(std::string(name) == "runfinished" ? g_finished_handler : g_output_handler);
        };
        run_services.display_reset_input_state = [](qmVmState *) { g_resets++; };
        e.add_command("recorder", progress_recorder);
        e.add_command("closer", closer);
        // Temporary files and copies of linked programs then land in the test's directory, where
        // their names can be checked.
        qmos_set_temp_dir(dir.c_str());
        dos_pack_hooks = {pack_file, unpack_file};
    }
    // The base class goes first: its shutdown stops runners still at work, which may post events
    // until then. Only after that are the slots cleared and the queue freed.
    void TearDown() override {
        DosTest::TearDown();
        run_services = {};
        qmos_set_temp_dir(nullptr);
        qmos_free_event_queue();
    }
    void script(const std::string &name, const std::string &body) {
        put(name, "#!/bin/sh\n" + body);
        chmod(path(name).c_str(), 0755);
    }
    // Makes a string literal for with_opts, which takes its arguments as source text, while S()
    // passes a value as it is. Nothing is escaped, so the text must not hold a quote.
    static std::string q(const std::string &text) { return "\"" + text + "\""; }
    // Polls for up to ten seconds (1000 times 10 ms) and returns an empty string on timeout, so
    // the caller's comparison fails. Any content ends the wait, so a script should write its file
    // in one go.
    std::string wait_for(const std::string &name) {
        for (int i = 0; i < 1000; i++) {
            const std::string s = get(name);
            if (!s.empty()) return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return "";
    }
};

TEST_F(Programs, ExecuteQuotesTheProgramAndWaits) {
    // Unquoted, a shell would split the first name at the space and end the command at the
    // semicolon in the second.
    for (const char *name : {"my prog", "a;b"}) {
        script(name, "echo \"$@\" > \"" + path("out") + "\"\n");
        const std::string command = "\"" + path(name) + "\" -x";
        EXPECT_EQ(code("execute", {S(command)}), 0) << name;
        EXPECT_EQ(get("out"), "-x\n") << name;
        unlink(path("out").c_str());
        // With a second argument the first is the program's path as a whole, so its space needs no
        // quotes.
        EXPECT_EQ(code("execute", {S(path(name)), S("1 2")}), 0);
        EXPECT_EQ(get("out"), "1 2\n") << name;
    }
    // Two names, each executed in two forms, make four resets of the input state.
    EXPECT_EQ(g_resets, 4);
    // The quote is never closed, so no program name can be taken from the string.
    EXPECT_EQ(code("execute", {S("\"" + path("my prog") + " -x")}), ERR_WRONGUSAGE);
    EXPECT_EQ(code("execute", {S("")}), ERR_WRONGUSAGE);
    EXPECT_EQ(with_opts("execute", {q(path("my prog")), q("")}, {{"directory", q(path("none"))}}).code, ERR_LOCK2);
    EXPECT_EQ(code("execute", {S(path("a;b")), B(false)}), 0);
    // Still four: neither the three refused calls nor the one given false added a reset.
    EXPECT_EQ(g_resets, 4);
}

TEST_F(Programs, RunWithoutHandlersStartsWithoutARecord) {
    script("w", "echo \"$@\" > \"" + path("out") + "\"\n");
    EXPECT_EQ(code("run", {S(path("w")), S("a \"b c\"")}), 0);
    EXPECT_EQ(wait_for("out"), "a b c\n");
    EXPECT_EQ(run_list, nullptr);
    // Without handlers a program that can't be started gives ERR_EXECUTE; with a RunFinished
    // handler, tested below, the same name gives ERR_THREAD.
    EXPECT_EQ(code("run", {S("no-such-program-qm")}), ERR_EXECUTE);
    // only a RunOutput handler, and it is ignored
    g_output_handler = true;
    unlink(path("out").c_str());
    // Ignoring the only installed handler has the same effect as having none: the program runs but
    // no record is kept.
    EXPECT_EQ(with_opts("run", {q(path("w")), q("x")}, {{"ignorehandlers", q("RunOutput")}}).code, 0);
    EXPECT_EQ(run_list, nullptr);
    EXPECT_EQ(wait_for("out"), "x\n");
}

TEST_F(Programs, RunWithHandlersKeepsARecordAndReportsTheEnd) {
    script("three", "echo one; echo two; echo three; exit 7\n");
    g_output_handler = true;
    // returncode without a RunFinished handler is not passed on
    ASSERT_EQ(with_opts("run", {q(path("three")), q("")}, {{"returncode", "1"}}).code, 0);
    ASSERT_NE(run_list, nullptr);
    EXPECT_EQ(run_list->run_flags & RUN_RETURNCODE, 0);
    EXPECT_EQ(run_list->ignore_finished, 1);
    std::string out;
    int exit_code = -1;
    // Output can arrive in several pieces, so the text is joined. -1 stands for no exit seen yet;
    // the event carrying 7 ends the outer loop once the queue is drained, so all output must have
    // been queued by then.
    for (int i = 0; i < 1000 && exit_code < 0; i++) {
        int type, value, count;
        qmidinfo obj;
        while (qmos_next_event(&type, &obj, &value, &count)) {
            if (type == QMOS_EVENT_RUN_OUTPUT) {
                auto *o = static_cast<qmos_RunOutput *>(obj.handle);
                EXPECT_EQ(o->owner, run_list);
                out += o->text;
                // Whoever takes an output event from the queue owns its block and frees it, after
                // the last use of its text.
                qmos_free(o);
            } else if (type == QMOS_EVENT_RUN_EXITED) {
                EXPECT_EQ(obj.handle, run_list);
                exit_code = value;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(out, "one\ntwo\nthree\n");
    EXPECT_EQ(exit_code, 7);
    // Nothing here handles the exit event as the player would, so the record is released by hand.
    free_run_object(e.state(), run_list);
    EXPECT_EQ(run_list, nullptr);

    g_finished_handler = true;
    // A sleeping program is sure to be still running when the test ends.
    ASSERT_EQ(with_opts("run", {q("sleep"), q("1")}, {{"returncode", "1"}, {"userdata", q("u")}}).code, 0);
    ASSERT_NE(run_list, nullptr);
    EXPECT_EQ(run_list->run_flags & RUN_RETURNCODE, RUN_RETURNCODE);
    EXPECT_NE(run_list->user_data, -1);
    EXPECT_EQ(code("run", {S("no-such-program-qm")}), ERR_THREAD);
    // shutdown stops the runner of a program still running (the fixture's TearDown)
}

TEST_F(Programs, EventSlotsReadAndFreeOnlyLiveRuns) {
    script("seven", "exit 7\n");
    g_finished_handler = true;
    ASSERT_EQ(with_opts("run", {q(path("seven")), q("a b")}, {{"returncode", "1"}, {"userdata", q("u")}}).code, 0);
    qmRunRecord *rec = run_list;
    ASSERT_NE(rec, nullptr);
    ASSERT_NE(run_services.run_info, nullptr) << "the opener fills the slots";
    qmRunInfo info{};
    ASSERT_EQ(run_services.run_info(rec, &info), 1);
    EXPECT_STREQ(info.program, path("seven").c_str());
    EXPECT_STREQ(info.arguments, "a b");
    EXPECT_NE(info.user_data, -1);
    EXPECT_EQ(info.no_notice, 0);
    // The runner sets the flag from outside this thread, hence the atomic load. The info is asked
    // for again afterwards, because the first one was filled before the exit was known.
    for (int i = 0; i < 1000 && !rec->os.exited.load(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(run_services.run_info(rec, &info), 1);
    EXPECT_EQ(info.exit_code_known, 1);
    EXPECT_EQ(info.exit_code, 7);

    int dummy = 0;
    // The slots must look the pointer up among the live runs before reading through it: dummy is a
    // plain int, and rec dangles after the first free.
    EXPECT_EQ(run_services.run_info(&dummy, &info), 0) << "not a run of ours";
    run_services.free_run(e.state(), &dummy);
    run_services.free_run(e.state(), rec);
    EXPECT_EQ(run_list, nullptr);
    EXPECT_EQ(run_services.run_info(rec, &info), 0) << "a freed run is no longer read";
    run_services.free_run(e.state(), rec); // a second free is ignored
}

TEST_F(Programs, ALinkedProgramRunsFromOnePrivateCopy) {
    const std::string body = "#!/bin/sh\necho \"$0\" >> \"" + path("log") + "\"\n";
    put("app.bin", "HEAD" + body + "TAIL");
    qmLinkedFile linked{};
    std::strcpy(linked.name, "tool.sh");
    // Skips the four bytes of "HEAD"; the size stops before "TAIL", so the copy must hold just the
    // script.
    linked.offset = 4;
    linked.size = uint32_t(body.size());
    streams_init();
    set_linked_files(&linked, nullptr, 0, path("app.bin").c_str());
    // The script appends its own path ($0) to the log, so two equal lines show that the second
    // call reused the first copy.
    for (int i = 0; i < 2; i++) EXPECT_EQ(with_opts("execute", {q("tool.sh"), q("")}, {{"forceexe", "1"}}).code, 0);
    const std::string log = get("log");
    const std::string first = log.substr(0, log.find('\n'));
    EXPECT_EQ(log, first + "\n" + first + "\n"); // the same copy both times
    EXPECT_EQ(first.rfind(dir + "/quillmere.", 0), 0u) << first;
    // The copy keeps the extension of the linked name.
    EXPECT_EQ(first.substr(first.size() - 3), ".sh");
    struct stat st;
    ASSERT_EQ(stat(first.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Called ahead of TearDown so that the copy's removal can be checked while the directory still
    // exists.
    dos_shutdown(e.state());
    EXPECT_NE(access(first.c_str(), F_OK), 0);
    // The record is a local of this test, so it is withdrawn before it goes out of scope.
    set_linked_files(nullptr, nullptr, 0, "");
}

TEST_F(Programs, TempFilesAreDistinctEmptyPrivateAndGoAtShutdown) {
    // The command creates the file as well as naming it, which is why stat finds both.
    const std::string a = one("gettempfilename").s, b = one("gettempfilename").s;
    EXPECT_NE(a, b);
    for (const std::string &p : {a, b}) {
        struct stat st;
        ASSERT_EQ(stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_size, 0);
    }
    dos_shutdown(e.state());
    EXPECT_NE(access(a.c_str(), F_OK), 0);
    EXPECT_NE(access(b.c_str(), F_OK), 0);
}

TEST_F(Programs, CompressAndDecompress) {
    put("empty", "");
    EXPECT_EQ(one("compressfile", {S(path("empty")), S(path("empty.qmpk"))}), N(16));
    // 8 header bytes and zlib's 8-byte stream for empty input make 16. The explicit length is
    // needed because the literal holds zero bytes.
    EXPECT_EQ(get("empty.qmpk"), std::string("QMPK\0\0\0\0\x78\x9c\x03\0\0\0\0\x01", 16));
    std::string text;
    for (int i = 0; i < 5000; i++) text += "line " + std::to_string(i) + "\n";
    put("text", text);
    ASSERT_EQ(code("compressfile", {S(path("text")), S(path("text.qmpk"))}), 0);
    EXPECT_EQ(one("decompressfile", {S(path("text.qmpk")), S(path("back"))}), N(double(text.size())));
    EXPECT_EQ(get("back"), text);
    // an independent inflater reads the stream after the 8 header bytes
    const std::string py = "python3 -c \"import sys,zlib;d=open(sys.argv[1],'rb').read();"
                           "sys.exit(0 if zlib.decompress(d[8:])==open(sys.argv[2],'rb').read() else 1)\" '" +
                           path("text.qmpk") + "' '" + path("text") + "'";
    // Where python3 can't be run, this cross-check is skipped instead of failing.
    if (std::system("python3 -c 1 2>/dev/null") == 0) {
        EXPECT_EQ(std::system(py.c_str()), 0);
    }
    const std::string packed = get("text.qmpk");
    // Half the file still has its whole header, so the error comes from the zlib stream ending
    // early; the changed magic below is refused as a wrong format.
    put("cut", packed.substr(0, packed.size() / 2));
    EXPECT_EQ(code("decompressfile", {S(path("cut")), S(path("o"))}), ERR_ZLIBDATA);
    put("magic", "XXXX" + packed.substr(4));
    EXPECT_EQ(code("decompressfile", {S(path("magic")), S(path("o"))}), ERR_PAKFORMAT);
    EXPECT_EQ(code("compressfile", {S(path("none")), S(path("o"))}), ERR_READFILE);
}

TEST_F(Programs, ApplyPatchXorsThenComplementsWithProgress) {
    put("src", std::string("\x00\xff\x10\x20", 4));
    put("patch", "\xff\xff");
    open(1, "src");
    open(2, "patch");
    open(3, "dst", 1006);
    const Result r = run("GLOBAL_GET r0, \"applypatch\"\nLOADCONST r1, 1\nLOADCONST r2, 2\nLOADCONST r3, 3\n"
                         "GLOBAL_GET r4, \"recorder\"\nCALL r0, 5, 1\nRETURN r0, 1, 0\n");
    ASSERT_TRUE(r.ok()) << r;
    // Closing comes before reading, so that no written byte is still held in a buffer.
    EXPECT_EQ(code("closefile", {N(3)}), 0);
    // The first two bytes are XORed with the patch (00^ff = ff, ff^ff = 00), the two beyond its
    // end complemented (10 to ef, 20 to df). Each of the four bytes adds 25 percent.
    EXPECT_EQ(get("dst"), std::string("\xff\x00\xef\xdf", 4));
    EXPECT_EQ(g_progress, (std::vector<double>{25, 50, 75, 100}));
}

// A file that is both read and written: as source and destination, as patch and destination (one object,
// or two objects over one file on disk) the patch is refused before a byte is written; source and patch
// may be one object, which patches each byte with itself.
TEST_F(Programs, ApplyPatchNeverWritesAFileItReads) {
    const std::string data("\x01\x02\x03\x04\x05", 5);
    put("src", data);
    put("patch", "\xff");
    open(1, "src");
    open(2, "patch");
    open(4, "src", 1004); // the source's file again, not cut
    // In order: the source as destination, the patch as destination, then the source's file
    // reached through a second object, in both directions.
    for (const auto &[source, patch, destination] :
         std::vector<std::array<int, 3>>{{1, 2, 1}, {1, 2, 2}, {1, 2, 4}, {4, 2, 1}})
        EXPECT_EQ(code("applypatch", {N(source), N(patch), N(destination)}), ERR_WRONGUSAGE)
            << source << " " << patch << " " << destination;
    EXPECT_EQ(get("src"), data);
    open(3, "dst", 1006);
    ASSERT_EQ(code("applypatch", {N(1), N(1), N(3)}), 0);
    EXPECT_EQ(code("closefile", {N(3)}), 0);
    // x^x is 0 for each byte, and the patch is as long as the source, so none is complemented.
    EXPECT_EQ(get("dst"), std::string(5, '\0'));
}

// A progress function cannot close one of the three files: the patch holds them, and the close's
// refusal ends the patch with the files still open.
TEST_F(Programs, ApplyPatchWhoseProgressClosesAFileStops) {
    // With 100 bytes, the first one already makes one percent, so the progress function runs after
    // it. That byte is 0x61^0x70 = 0x11.
    put("src", std::string(100, 'a'));
    put("patch", "pp");
    for (g_close_id = 1; g_close_id <= 3; g_close_id++) {
        open(1, "src");
        open(2, "patch");
        open(3, "dst", 1006);
        const Result r = run("GLOBAL_GET r0, \"applypatch\"\nLOADCONST r1, 1\nLOADCONST r2, 2\n"
                             "LOADCONST r3, 3\nGLOBAL_GET r4, \"closer\"\nCALL r0, 5, 1\nRETURN r0, 1, 0\n");
        EXPECT_EQ(r.code, ERR_NOCALLBACK) << g_close_id;
        // Each close succeeding proves that the file was still open, and frees the number for the
        // next round.
        for (int id = 1; id <= 3; id++)
            EXPECT_EQ(code("closefile", {N(id)}), 0) << id;
    }
    // the first byte reached the destination before the progress function ran
    EXPECT_EQ(get("dst"), std::string(1, char('a' ^ 'p')));
}

// Packing or unpacking a file onto itself would cut it before it is read: refused, whatever the name.
TEST_F(Programs, CompressAndDecompressRefuseTheirOwnFile) {
    const std::string text(100000, 'q');
    put("data.txt", text);
    ASSERT_EQ(symlink(path("data.txt").c_str(), path("alias").c_str()), 0);
    // The same file by its own name, by another spelling and through a symlink; comparing names
    // would miss the last two.
    for (const std::string &target : {path("data.txt"), dir + "/./data.txt", path("alias")})
        EXPECT_EQ(code("compressfile", {S(path("data.txt")), S(target)}), ERR_WRONGUSAGE) << target;
    EXPECT_EQ(get("data.txt"), text);
    ASSERT_EQ(code("compressfile", {S(path("data.txt")), S(path("data.qmpk"))}), 0);
    const std::string packed = get("data.qmpk");
    EXPECT_EQ(code("decompressfile", {S(path("data.qmpk")), S(path("data.qmpk"))}), ERR_WRONGUSAGE);
    // Unchanged contents show that the refusal came before the target was cut.
    EXPECT_EQ(get("data.qmpk"), packed);
}

} // namespace
} // namespace dos_test
