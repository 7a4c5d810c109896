// Starting programs: the argument splitter's table, documents through a fake opener on PATH, shell
// commands with awkward program names, direct starts with redirection and a directory, and runner
// threads reporting output and exit codes through the notification queue.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/errcodes.h"
#include "os/qmos.h"
#include "os/qmos_locale.h"
#include "os/qmos_programs.h"
#include "test_util/signs.h"
#include "test_util/tempdir.h"

namespace {

struct SplitCase {
    const char *text;
    int code;
    std::vector<std::string> args; // after the program
    const char *redirect;
};

TEST(QmosProgramsSplit, Table) {
    std::string many;
    for (int i = 0; i < 130; i++) many += "w ";
    std::string most;
    for (int i = 0; i < 126; i++) most += "w ";
    const SplitCase cases[] = {
        {"-a \"b c\" d", 0, {"-a", "b c", "d"}, ""},
        {"x >out.txt", 0, {"x"}, "out.txt"},
        {"x > out.txt y", 0, {"x", "y"}, "out.txt"},
        {"", 0, {}, ""},
        {"   ", 0, {}, ""},
        {"\"\"", 0, {""}, ""},
        {"\"open", ERR_WRONGUSAGE, {}, ""},
        {"x >", ERR_WRONGUSAGE, {}, ""},
        {many.c_str(), ERR_WRONGUSAGE, {}, ""},
    };
    for (const SplitCase &c : cases) {
        std::vector<std::string> argv;
        std::string redirect;
        EXPECT_EQ(qmos_split_arguments("prog", c.text, &argv, &redirect), c.code) << c.text;
        if (c.code) continue;
        std::vector<std::string> want{"prog"};
        want.insert(want.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(argv, want) << c.text;
        EXPECT_EQ(redirect, c.redirect) << c.text;
    }
    std::vector<std::string> argv;
    std::string redirect;
    EXPECT_EQ(qmos_split_arguments("prog", most.c_str(), &argv, &redirect), 0);
    EXPECT_EQ(argv.size(), 127u); // with the closing null: 128
    EXPECT_EQ(qmos_split_arguments("prog", (most + "w").c_str(), &argv, &redirect), ERR_WRONGUSAGE);
}

TEST(QmosProgramsSplit, ShellQuote) {
    EXPECT_EQ(qmos_shell_quote("my prog"), "'my prog'");
    EXPECT_EQ(qmos_shell_quote("it's"), "'it'\\''s'");
}

class QmosPrograms : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override {
        make_dir("/tmp/qm_prog_XXXXXX");
        ASSERT_EQ(qmos_init_event_queue(), 0);
        old_path = getenv("PATH") ? getenv("PATH") : "";
        setenv("PATH", (dir + ":" + old_path).c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", old_path.c_str(), 1);
        qmos_free_event_queue();
        remove_dir();
    }
    void script(const std::string &name, const std::string &body) {
        put(name, "#!/bin/sh\n" + body);
        chmod(path(name).c_str(), 0755);
    }
    // Waits up to 10 s for a file to have content (with want, that content: a program may still be
    // writing it).
    std::string wait_for(const std::string &name, const std::string &want = "") {
        std::string s;
        for (int i = 0; i < 1000; i++) {
            s = get(name);
            if (want.empty() ? !s.empty() : s == want) return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return s;
    }
    std::string old_path;
};

TEST_F(QmosPrograms, DocumentGoesToTheOpener) {
    script("xdg-open", "echo \"$#:$1\" > \"" + path("opened") + "\"\n");
    EXPECT_EQ(qmos_run_command("readme.txt", nullptr, nullptr, 0), 0);
    EXPECT_EQ(wait_for("opened"), "1:readme.txt\n");
    // with bit 1 and bit 0 the name is executed: here it does not exist
    EXPECT_EQ(qmos_run_command("readme.txt", nullptr, nullptr, QMOS_RUN_DIRECT | QMOS_RUN_FORCE), ERR_EXECUTE);
    script("readme.txt", "echo ran > \"" + path("ran") + "\"\n");
    EXPECT_EQ(qmos_run_command("readme.txt", nullptr, nullptr, QMOS_RUN_DIRECT | QMOS_RUN_FORCE), 0);
    EXPECT_EQ(wait_for("ran"), "ran\n");
}

TEST_F(QmosPrograms, ShellCommandQuotesTheProgram) {
    for (const char *name : {"my prog", "a;b"}) {
        script(name, "echo \"$*\" > \"" + path("out") + "\"\n");
        EXPECT_EQ(qmos_run_command(path(name).c_str(), "-x \"y z\"", nullptr, QMOS_RUN_FORCE), 0) << name;
        EXPECT_EQ(get("out"), "-x y z\n") << name; // Execute waits
        unlink(path("out").c_str());
    }
    // the argument text is shell text; a nonzero exit is no error
    EXPECT_EQ(qmos_run_command("sh", "-c 'exit 3'", nullptr, 0), 0);
}

TEST_F(QmosPrograms, DirectStartRedirectsAndChangesDirectory) {
    mkdir(path("sub").c_str(), 0700);
    script("show", "pwd; echo \"$@\"\n");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    const std::string args = "x >" + path("out.txt");
    EXPECT_EQ(qmos_run_command("show", args.c_str(), path("sub").c_str(), QMOS_RUN_DIRECT), 0);
    EXPECT_EQ(wait_for("out.txt", path("sub") + "\nx\n"), path("sub") + "\nx\n");
    char after[4096];
    ASSERT_NE(getcwd(after, sizeof after), nullptr);
    EXPECT_STREQ(cwd, after);
    EXPECT_EQ(qmos_run_command("no-such-program-qm", nullptr, nullptr, QMOS_RUN_DIRECT), ERR_EXECUTE);
    EXPECT_EQ(qmos_run_command("show", nullptr, path("missing").c_str(), QMOS_RUN_DIRECT), ERR_EXECUTE);
}

// Starts a runner on the program with its output wanted; the state is its own owner.
int start_with_output(qmos_RunState *r, const char *program) {
    r->program = program;
    r->want_output = 1;
    r->owner = r;
    return qmos_run_async_program(r);
}

// Runs a state to its end, collecting output notifications (and each piece when asked, after which
// on_piece is called); returns the exit code of notification 10.
int run_to_end(qmos_RunState *r, std::string *output, int *output_events,
               std::vector<std::string> *pieces = nullptr, const std::function<void()> &on_piece = {}) {
    *output_events = 0;
    for (int i = 0; i < 1000; i++) {
        int type, value, count;
        qmidinfo obj;
        while (qmos_next_event(&type, &obj, &value, &count)) {
            if (type == QMOS_EVENT_RUN_OUTPUT) {
                auto *o = static_cast<qmos_RunOutput *>(obj.handle);
                EXPECT_EQ(o->owner, r->owner);
                output->append(o->text, size_t(o->length));
                if (pieces) pieces->emplace_back(o->text, size_t(o->length));
                if (on_piece) on_piece();
                (*output_events)++;
                qmos_free(o);
            } else if (type == QMOS_EVENT_RUN_EXITED) {
                EXPECT_EQ(obj.handle, r->owner);
                return value;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

TEST_F(QmosPrograms, RunnerReportsOutputThenExit) {
    script("three", "echo one; echo two; echo three; exit 7\n");
    qmos_RunState r;
    ASSERT_EQ(start_with_output(&r, "three"), 0);
    std::string out;
    int events = 0;
    EXPECT_EQ(run_to_end(&r, &out, &events), 7);
    EXPECT_EQ(out, "one\ntwo\nthree\n");
    EXPECT_GE(events, 1);
    EXPECT_EQ(r.exit_code.load(), 7);
    qmos_stop_run_thread(&r);
}

TEST_F(QmosPrograms, ACharacterCutBetweenWritesArrivesWhole) {
    // the program writes the rest only once the test has its first piece: the writes are certain to come
    // apart, and the piece ends before the cut character
    test_util::Gate gate(path("gate"));
    ASSERT_TRUE(gate.made());
    struct Case {
        const char *name, *body;
        std::string output;
        const char *first; // the first piece, when the case knows it
    } cases[] = {
        {"UTF-8 cut between two writes", "printf 'a\\303'; : < gate; printf '\\244b\\n'\n",
         "a\xC3\xA4"
         "b\n",
         "a"},
        {"a lead byte at the very end still comes", "printf 'caf\\351'\n", "caf\xE9", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        script("cut", "cd \"" + dir + "\"\n" + c.body);
        qmos_RunState r;
        ASSERT_EQ(start_with_output(&r, "cut"), 0);
        std::string out;
        std::vector<std::string> pieces;
        int events = 0;
        EXPECT_EQ(run_to_end(&r, &out, &events, &pieces, [&] { gate.open(); }), 0);
        EXPECT_EQ(out, c.output);
        for (const std::string &p : pieces)
            EXPECT_NE(static_cast<unsigned char>(p.back()), 0xC3) << "a piece ends inside a character";
        if (c.first) {
            ASSERT_FALSE(pieces.empty());
            EXPECT_EQ(pieces[0], c.first);
        }
        qmos_stop_run_thread(&r);
    }
}

TEST_F(QmosPrograms, AFastWriterWaitsUntilItsOutputIsTaken) {
    qmos_RunState r;
    ASSERT_EQ(start_with_output(&r, "yes"), 0);
    // the first notification has come; nothing is taken for a while after it: it waits alone, and the
    // program waits for it (a runner that went on reading would post more meanwhile)
    ASSERT_TRUE(test_util::wait_until([] { return qmos_event_queue_length(0) > 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto take = [&](size_t *largest) {
        int n = 0, type, value, count;
        qmidinfo obj;
        while (qmos_next_event(&type, &obj, &value, &count)) {
            EXPECT_EQ(type, QMOS_EVENT_RUN_OUTPUT);
            auto *o = static_cast<qmos_RunOutput *>(obj.handle);
            if (largest && size_t(o->length) > *largest) *largest = size_t(o->length);
            qmos_free(o);
            n++;
        }
        return n;
    };
    size_t largest = 0;
    EXPECT_EQ(take(&largest), 1);
    EXPECT_GT(largest, 0u);
    EXPECT_LE(largest, 65536u);
    // once it is taken the next one follows
    int more = 0;
    EXPECT_TRUE(test_util::wait_until([&] { return (more = take(nullptr)) > 0; }));
    EXPECT_EQ(more, 1);
    qmos_stop_run_thread(&r); // returns: the runner is never stuck reading
    take(nullptr);
}

TEST_F(QmosPrograms, RunnerReportsSignalAndMissingProgram) {
    qmos_RunState r;
    r.program = "sh";
    r.arguments = "-c \"kill -9 $$\"";
    r.owner = &r;
    ASSERT_EQ(qmos_run_async_program(&r), 0);
    std::string out;
    int events = 0;
    EXPECT_EQ(run_to_end(&r, &out, &events), 137);
    qmos_stop_run_thread(&r);

    qmos_RunState missing;
    missing.program = "no-such-program-qm";
    EXPECT_EQ(qmos_run_async_program(&missing), ERR_THREAD);
    qmos_stop_run_thread(&missing);
}

TEST_F(QmosPrograms, StoppingALiveRunnerReturns) {
    qmos_RunState r;
    r.program = "sleep";
    r.arguments = "0.3";
    r.want_output = 1;
    ASSERT_EQ(qmos_run_async_program(&r), 0);
    qmos_stop_run_thread(&r);
    EXPECT_FALSE(r.runner.joinable());
}

TEST_F(QmosPrograms, TempFileSuffix) {
    qmos_set_temp_dir(dir.c_str());
    std::string a, b, c;
    ASSERT_EQ(qmos_temp_file_with_suffix(".sh", &a), 1);
    ASSERT_EQ(qmos_temp_file_with_suffix("../x", &b), 1);
    ASSERT_EQ(qmos_temp_file_with_suffix(nullptr, &c), 1);
    EXPECT_EQ(a.substr(a.size() - 3), ".sh");
    EXPECT_EQ(b.find(".."), std::string::npos);
    EXPECT_NE(a, c);
    struct stat st;
    ASSERT_EQ(stat(a.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(a.rfind(dir + "/quillmere.", 0), 0u);
    qmos_set_temp_dir(nullptr);
}

} // namespace
