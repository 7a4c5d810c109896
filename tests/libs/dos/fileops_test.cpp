// CopyFile, MoveFile and DeleteFile on real trees: every callback table recorded, protection by mode
// bits, patterns, asynchronous runs and their cancelling from their own callbacks, ignored errors,
// moves across file systems, and the fixtures of the sound behaviour around links, self-copies, trees
// copied into themselves and over-long paths.
#include "fileops_fixture.h"

#include "charset/encoding.h"

namespace dos_test {
namespace {

// A missing file is no error unless "mustexist" asks for one, while an empty name is refused as
// wrong usage rather than taken for a missing file.
TEST_F(FileOps, DeleteMissingAndMustExist) {
    EXPECT_TRUE(call("deletefile", {S(path("none"))}).values.empty());
    EXPECT_EQ(with_opts("deletefile", {q("none")}, {{"mustexist", "1"}}).code, ERR_LOCK2);
    EXPECT_EQ(code("deletefile", {S("")}), ERR_WRONGUSAGE);
}

TEST_F(FileOps, DeleteTreeContentsPatternsAndStatusCallbacks) {
    tree();
    // With a pattern, a file that does not match is neither removed nor reported: b.tmp gives the
    // one recorded call, and a.txt gives none.
    ASSERT_TRUE(
        with_opts("deletefile", {q("src")}, {{"pattern", "\"*.tmp\""}, {"callback", "@recorder"}}).ok());
    EXPECT_TRUE(there("src/a.txt"));
    EXPECT_FALSE(there("src/b.tmp"));
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].action, 0);
    EXPECT_EQ(g_calls[0].text["file"], path("src/b.tmp"));

    // The slash at the end makes the difference: with it "src" itself stays and is emptied,
    // without it the directory goes too. That is why tree() runs again before the second delete.
    ASSERT_TRUE(call("deletefile", {S(path("src") + "/")}).ok()); // the contents only
    EXPECT_TRUE(there("src"));
    EXPECT_FALSE(there("src/sub"));
    tree();
    ASSERT_TRUE(call("deletefile", {S(path("src"))}).ok());
    EXPECT_FALSE(there("src"));
}

TEST_F(FileOps, StatusAnswerOneAbortsWithoutError) {
    tree();
    // g_answers is keyed by the callback's action number and holds the answers in the order they
    // are given. A 1 at the first status call stops the walk at once, so one call is recorded and
    // the result is still a success.
    g_answers[0] = {1};
    const Result r = with_opts("deletefile", {q("src")}, {{"callback", "@recorder"}, {"userdata", "\"u\""}});
    EXPECT_TRUE(r.ok()) << r;
    EXPECT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].text["userdata"], "u");
    EXPECT_TRUE(there("src"));
}

TEST_F(FileOps, ProtectedFilesByModeBits) {
    put("ro.txt", "x");
    // unlink() needs write permission on the directory, not on the file, so the system would let
    // this file go. The protection therefore has to come from deletefile looking at the mode bits
    // itself.
    ASSERT_EQ(chmod(path("ro.txt").c_str(), 0444), 0);
    EXPECT_TRUE(call("deletefile", {S(path("ro.txt"))}).ok());
    EXPECT_TRUE(there("ro.txt")); // left alone, no error
    // With a callback the decision moves to action 1, and the answer 0 keeps the file. The single
    // recorded call also shows that no status call follows for a file left alone.
    g_answers[1] = {0};
    EXPECT_TRUE(with_opts("deletefile", {q("ro.txt")}, {{"callback", "@recorder"}}).ok());
    EXPECT_TRUE(there("ro.txt"));
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].action, 1);
    EXPECT_TRUE(with_opts("deletefile", {q("ro.txt")}, {{"force", "1"}}).ok());
    EXPECT_FALSE(there("ro.txt"));
}

TEST_F(FileOps, DeleteFailedAndCopyUnprotectCallbacks) {
    mkdir_("d");
    mkdir_("d/keep.tmp");
    put("d/keep.tmp/inner.txt", "x"); // the directory matches but is not empty: removing it fails
    // inner.txt does not match the pattern and stays, which is what keeps the matching directory
    // from being removed. With "failonerror" at 0 the failure reaches the callback as action 2 and
    // the call itself succeeds.
    ASSERT_TRUE(with_opts("deletefile", {q("d")},
                          {{"pattern", "\"*.tmp\""}, {"failonerror", "0"}, {"callback", "@recorder"}})
                    .ok());
    bool failed = false;
    for (Call &c : g_calls)
        failed |= c.action == 2 && c.text["file"] == path("d/keep.tmp");
    EXPECT_TRUE(failed);
    EXPECT_TRUE(there("d/keep.tmp/inner.txt"));

    // The checks below use fixed positions in g_calls, so the calls recorded by the delete have to
    // go first.
    g_calls.clear();
    put("s.txt", "new");
    mkdir_("t");
    put("t/s.txt", "old");
    ASSERT_EQ(chmod(path("t/s.txt").c_str(), 0444), 0);
    g_answers[2] = {1}; // unprotect it
    ASSERT_TRUE(with_opts("copyfile", {q("s.txt"), q("t")}, {{"callback", "@recorder"}}).ok());
    std::vector<int> actions;
    for (Call &c : g_calls)
        actions.push_back(c.action);
    // The order is the contract: 1 asks about overwriting, 2 asks about lifting the protection,
    // and 0 reports progress once both have let the copy go on.
    EXPECT_EQ(actions, (std::vector<int>{1, 2, 0}));
    EXPECT_EQ(g_calls[1].text["destination"], path("t/s.txt"));
    // count() is used because operator[] would add an empty entry, and an absent field would then
    // look like an empty one.
    EXPECT_EQ(g_calls[1].text.count("source"), 0u);
    EXPECT_EQ(get("t/s.txt"), "new");
}

TEST_F(FileOps, Latin1ModeWalksNamesWithoutConvertingThemTwice) {
    mkdir_("l");
    put("l/\xC3\xA4.txt", "umlaut"); // "ä.txt" as the system spells it
    // The mode is a global, so both calls run before it is set back and before any ASSERT, which
    // would leave the test early and pass mode 0 on to later tests.
    text_utf8_mode = 0;
    const Result r = with_opts("copyfile", {q("l"), q("m")}, {{"callback", "@recorder"}});
    const Result d = call("deletefile", {S(path("l"))});
    text_utf8_mode = 1;
    ASSERT_TRUE(r.ok()) << r;
    ASSERT_TRUE(d.ok()) << d;
    EXPECT_EQ(get("m/\xC3\xA4.txt"), "umlaut");
    ASSERT_FALSE(g_calls.empty());
    // The letter is the two bytes C3 A4 on disk and the single byte E4 in Latin-1. The callback
    // must see the short form while the copied file keeps the long one.
    EXPECT_EQ(g_calls[0].text["destination"], path("m") + "/\xE4.txt"); // the program's own encoding
    EXPECT_FALSE(there("l"));
}

TEST_F(FileOps, ALinkLeadingOutSurvivesARecursiveDelete) {
    mkdir_("outside");
    put("outside/keep.txt", "keep");
    mkdir_("doomed");
    // The delete has to remove the link as an entry of its own and not walk through it. The
    // dangling link checks the other side: it has no target to look at, yet if it stayed, "doomed"
    // could not be removed.
    ASSERT_EQ(symlink(path("outside").c_str(), path("doomed/link").c_str()), 0);
    ASSERT_EQ(symlink(path("nowhere").c_str(), path("doomed/dangling").c_str()), 0);
    ASSERT_TRUE(call("deletefile", {S(path("doomed"))}).ok());
    EXPECT_FALSE(there("doomed"));
    EXPECT_EQ(get("outside/keep.txt"), "keep");
}

TEST_F(FileOps, AnOverLongPathDeletesNothing) {
    tree();
    // past the system's limit: cut anywhere, it could name "src" itself
    const std::string long_path = path("src") + "/" + std::string(QMOS_PATH_SIZE, 'x') + "/../../src";
    // Read as plain text, the two ".." steps undo the long name and then "src", so the whole path
    // leads back to "src". Refusing it is what keeps the tree.
    EXPECT_EQ(code("deletefile", {S(long_path)}), ERR_WRONGUSAGE);
    // A pattern made of stars matches any name, so working with a shortened copy of it would empty
    // the directory.
    EXPECT_EQ(with_opts("deletefile", {q("src")}, {{"pattern", "\"" + std::string(300, '*') + "\""}}).code,
              ERR_WRONGUSAGE);
    EXPECT_TRUE(there("src/a.txt"));
}

TEST_F(FileOps, CopyFileIntoADirectoryWithProgressEveryBlock) {
    put("ten.txt", "0123456789");
    // Ten bytes through a buffer of four go out as 4, 4 and 2, so the running totals in the
    // callback are 4, 8 and 10. The test does not create "dest"; the copy has to.
    const Result r = with_opts("copyfile", {q("ten.txt"), q("dest")},
                               {{"buffersize", "4"}, {"callback", "@recorder"}, {"newname", "\"b.txt\""}});
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(get("dest/b.txt"), "0123456789");
    std::vector<double> copied;
    for (Call &c : g_calls) {
        EXPECT_EQ(c.action, 0);
        EXPECT_EQ(c.number["filesize"], 10);
        EXPECT_EQ(c.text["source"], path("ten.txt"));
        EXPECT_EQ(c.text["destination"], path("dest/b.txt"));
        copied.push_back(c.number["copied"]);
    }
    EXPECT_EQ(copied, (std::vector<double>{4, 8, 10}));
    g_calls.clear();
    g_answers[1] = {0}; // overwrite? no
    ASSERT_TRUE(with_opts("copyfile", {q("ten.txt"), q("dest")},
                          {{"callback", "@recorder"}, {"newname", "\"b.txt\""}})
                    .ok());
    // After the refusal no progress call may follow, so the question is the sole record.
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].action, 1);
    // A pattern selects entries of a directory, so giving one with a single file as the source is
    // an error, even though "*" would match its name.
    EXPECT_EQ(with_opts("copyfile", {q("ten.txt"), q("dest")}, {{"pattern", "\"*\""}}).code,
              ERR_NODIRPATTERN);
}

TEST_F(FileOps, CopyTreeWithPatternAndAbort) {
    tree();
    ASSERT_TRUE(call("copyfile", {S(path("src")), S(path("copy"))}).ok());
    EXPECT_EQ(get("copy/sub/c.txt"), "gamma");
    EXPECT_EQ(get("copy/a.txt"), "alpha");
    // With "matchdir" at 0 the pattern is not applied to directories: "sub" does not match *.txt
    // but is still entered, and sub/c.txt arrives.
    ASSERT_TRUE(
        with_opts("copyfile", {q("src"), q("txt")}, {{"pattern", "\"*.txt\""}, {"matchdir", "0"}}).ok());
    EXPECT_TRUE(there("txt/a.txt"));
    EXPECT_FALSE(there("txt/b.tmp"));
    EXPECT_TRUE(there("txt/sub/c.txt"));
    g_answers[0] = {1};
    EXPECT_TRUE(with_opts("copyfile", {q("src/a.txt"), q("aborted")}, {{"callback", "@recorder"}}).ok());
    EXPECT_FALSE(there("aborted/a.txt")); // the half-written file goes
}

TEST_F(FileOps, ALinkLoopCopiesAndEnds) {
    tree();
    // The link points back to the top of the tree, so following it would give
    // src/sub/loop/sub/loop and so on without end.
    ASSERT_EQ(symlink(path("src").c_str(), path("src/sub/loop").c_str()), 0);
    ASSERT_TRUE(call("copyfile", {S(path("src")), S(path("copy"))}).ok());
    EXPECT_EQ(get("copy/sub/c.txt"), "gamma");
    EXPECT_FALSE(there("copy/sub/loop"));
}

TEST_F(FileOps, NothingIsCopiedOntoItself) {
    put("a.txt", "whole");
    ASSERT_EQ(chdir(dir.c_str()), 0);
    // Both names are relative and differ as text, yet they lead to the same file. Opening the
    // destination for writing would cut the source to nothing before it was read, hence the check
    // of its content.
    EXPECT_EQ(code("copyfile", {S("a.txt"), S(".")}), ERR_WRONGUSAGE);
    EXPECT_EQ(get("a.txt"), "whole");
    tree();
    // A copy into its own subtree could meet its own output while walking, so it is refused before
    // any file is written there. A move has the same limit.
    EXPECT_EQ(code("copyfile", {S(path("src")), S(path("src/sub/deeper"))}), ERR_WRONGUSAGE);
    EXPECT_FALSE(there("src/sub/deeper/a.txt"));
    EXPECT_EQ(code("movefile", {S(path("src")), S(path("src/sub/moved"))}), ERR_WRONGUSAGE);
    EXPECT_TRUE(there("src/a.txt"));
}

TEST_F(FileOps, MoveRenamesAndRefusesAnExistingDestination) {
    put("m.txt", "move");
    put("taken.txt", "here");
    // rename() silently replaces an existing file, so the refusal has to be movefile's own. The
    // source must survive it, as the next move uses the same file.
    EXPECT_EQ(code("movefile", {S(path("m.txt")), S(path("taken.txt"))}), ERR_WRONGUSAGE);
    ASSERT_TRUE(call("movefile", {S(path("m.txt")), S(path("n.txt"))}).ok());
    EXPECT_EQ(get("n.txt"), "move");
    EXPECT_FALSE(there("m.txt"));
}

TEST_F(FileOps, MoveAcrossFileSystems) {
    struct stat shm, tmp;
    // rename() cannot cross file systems, so this move has to copy and then delete. On a single
    // device that path would not run, and the test would prove nothing.
    if (stat("/dev/shm", &shm) != 0 || stat(dir.c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev)
        GTEST_SKIP() << "/dev/shm is on the same device";
    tree();
    ASSERT_EQ(chmod(path("src/a.txt").c_str(), 0444), 0); // asks before the source goes
    char other[] = "/dev/shm/qm_dos_XXXXXX";
    ASSERT_NE(mkdtemp(other), nullptr);
    const std::string target = std::string(other) + "/moved";
    const Result r = with_opts("movefile", {q("src"), "\"" + target + "\""},
                               {{"callback", "@recorder"}, {"buffersize", "2"}});
    EXPECT_TRUE(r.ok()) << r;
    EXPECT_FALSE(there("src"));
    FILE *f = std::fopen((target + "/sub/c.txt").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // The buffer is zeroed and longer than the five bytes read, so it ends in a null byte for the
    // string comparison.
    char buffer[16] = {};
    EXPECT_EQ(std::fread(buffer, 1, sizeof buffer, f), 5u);
    std::fclose(f);
    EXPECT_STREQ(buffer, "gamma");
    bool progress = false, deletes = false, unprotect = false;
    // The action numbers belong to the command: for movefile 0 is the protection question, 1 the
    // progress and 2 the delete, unlike in copyfile and deletefile.
    for (const Call &c : g_calls) {
        progress |= c.action == 1;
        deletes |= c.action == 2;
        unprotect |= c.action == 0;
    }
    EXPECT_TRUE(progress && deletes && unprotect);
    std::system(("rm -rf " + std::string(other)).c_str());
}

TEST_F(FileOps, ContinueFalseThenTrueThen1041) {
    put("ten.txt", "0123456789");
    // Ten bytes in blocks of eight need two steps, 8 and then 2. Both answer false, and the third
    // call finds nothing left and answers true. After that the handle is gone, so a further call
    // fails.
    const Result r = with_opts("copyfile", {q("ten.txt"), q("d")}, {{"async", "1"}, {"buffersize", "8"}});
    ASSERT_TRUE(r.ok()) << r;
    // The counts in CALL and RETURN are one more than the number of values: 2 stands for one
    // argument or one result, 1 for none.
    const std::string cont = "GLOBAL_GET r0, \"continueasyncoperation\"\nGLOBAL_GET r1, \"op\"\n"
                             "CALL r0, 2, 2\nRETURN r0, 2, 0\n";
    Values flags;
    for (int i = 0; i < 3; i++)
        flags.push_back(run(cont).values.at(0));
    EXPECT_EQ(flags, (Values{B(false), B(false), B(true)}));
    EXPECT_EQ(run(cont).code, ERR_FINDARRAY);
    EXPECT_EQ(get("d/ten.txt"), "0123456789");
    EXPECT_EQ(code("cancelasyncoperation", {N(7)}), ERR_FINDASYNCOBJ);
}

TEST_F(FileOps, CancelLeavesWhatFinishedStepsWrote) {
    put("ten.txt", "0123456789");
    ASSERT_TRUE(with_opts("copyfile", {q("ten.txt"), q("d")}, {{"async", "1"}, {"buffersize", "4"}}).ok());
    const std::string cont = "GLOBAL_GET r0, \"continueasyncoperation\"\nGLOBAL_GET r1, \"op\"\n"
                             "CALL r0, 2, 2\nRETURN r0, 2, 0\n";
    EXPECT_EQ(run(cont).values.at(0), B(false));
    EXPECT_TRUE(run("GLOBAL_GET r0, \"cancelasyncoperation\"\nGLOBAL_GET r1, \"op\"\nCALL r0, 2, 1\nRETURN "
                    "r0, 1, 0\n")
                    .ok());
    // One step wrote one block of four bytes, and the cancel keeps it. This differs from a
    // callback answering 1, which removes the half-written file.
    EXPECT_EQ(get("d/ten.txt"), "0123");
    EXPECT_EQ(async_op_list, nullptr);
}

TEST_F(FileOps, FailedCopyCallbackAndIgnoredErrors) {
    mkdir_("src");
    put("src/ok.txt", "fine");
    put("src/locked.txt", "x");
    mkdir_("dst");
    mkdir_("dst/locked.txt"); // a directory where the file should go: it cannot be written
    const Result r =
        with_opts("copyfile", {q("src"), q("dst")}, {{"failonerror", "0"}, {"callback", "@recorder"}});
    EXPECT_TRUE(r.ok()) << r;
    EXPECT_EQ(get("dst/ok.txt"), "fine");
    bool failed = false;
    // The failure call must name both files, so that a callback can tell which copy went wrong.
    for (const Call &c : g_calls)
        if (c.action == 3) failed = c.text.count("source") && c.text.count("destination");
    EXPECT_TRUE(failed);
    // The same copy without "failonerror" at 0 and without a callback stops with the write error.
    EXPECT_EQ(code("copyfile", {S(path("src")), S(path("dst"))}), ERR_WRITEFILE);
}

TEST_F(FileOps, CancelFromTheOperationsOwnCallback) {
    struct Case {
        const char *name;
        std::string command, source, dest;
        std::vector<std::pair<std::string, std::string>> opts;
        int action;                // the callback that cancels
        std::string kept, content; // a file the cancel leaves as it is, and its content
    } cases[] = {
        {"copy, asked to overwrite", "copyfile", "ten.txt", "old", {}, 1, "old/ten.txt", "old"},
        {"copy, progress", "copyfile", "ten.txt", "part", {{"buffersize", "4"}}, 0, "part/ten.txt", "0123"},
        {"copy, failed", "copyfile", "ten.txt", "blocked", {}, 3, "ten.txt", "0123456789"},
        {"delete, status of the directory", "deletefile", "doomed", "", {}, 0, "doomed", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each round builds its files anew and clears calls and answers, since the case before may
        // have changed them.
        put("ten.txt", "0123456789");
        mkdir_("old");
        put("old/ten.txt", "old");
        mkdir_("blocked");
        mkdir_("blocked/ten.txt"); // where the copy should go: it cannot be written
        mkdir_("doomed");
        put("doomed/f.txt", "f");
        g_calls.clear();
        g_answers.clear();
        // the delete goes on for the file inside and cancels at the directory's own status
        g_answers[c.action] =
            c.command == "deletefile" ? std::vector<double>{2, kCancel} : std::vector<double>{kCancel};
        auto opts = c.opts;
        opts.push_back({"async", "1"});
        opts.push_back({"callback", "@recorder"});
        // Without this option the failed write would end the operation with an error instead of
        // going to callback 3.
        if (c.action == 3) opts.push_back({"failonerror", "0"});
        std::vector<std::string> args{q(c.source)};
        if (!c.dest.empty()) args.push_back(q(c.dest));
        ASSERT_TRUE(with_opts(c.command, args, opts).ok());
        EXPECT_TRUE(continue_until_done());
        EXPECT_EQ(continue_code(), ERR_FINDARRAY) << "the handle went with the cancel";
        EXPECT_EQ(async_op_list, nullptr);
        ASSERT_FALSE(g_calls.empty());
        // The last recorded call being the one that cancelled shows that the operation did not
        // touch its callback again.
        EXPECT_EQ(g_calls.back().action, c.action) << "no callback after the cancel";
        EXPECT_TRUE(there(c.kept));
        // The delete case keeps a directory, which has no content to compare.
        if (!c.content.empty()) {
            EXPECT_EQ(get(c.kept), c.content);
        }
    }
}

// The start value tells a callback that never ran from one whose inner call succeeded with 0.
int g_inner_code = -1;
// A callback that tries to continue the operation it is called from.
int continue_inside(qmVmState *L) {
    vm_push_string(L, "continueasyncoperation");
    vm_get_field(L, VM_GLOBALS_INDEX);
    vm_push_string(L, "op");
    vm_get_field(L, VM_GLOBALS_INDEX);
    // The protected call turns the inner error into a code, so it does not break off the outer
    // copy. The 2 returned afterwards lets that copy go on.
    g_inner_code = vm_protected_call(L, 1, 0, 0);
    vm_push_number(L, 2);
    return 1;
}

TEST_F(FileOps, ACallbackCannotContinueItsOwnOperation) {
    put("ten.txt", "0123456789");
    e.add_command("continueinside", continue_inside);
    ASSERT_TRUE(with_opts("copyfile", {q("ten.txt"), q("d")},
                          {{"async", "1"}, {"buffersize", "4"}, {"callback", "@continueinside"}})
                    .ok());
    EXPECT_TRUE(continue_until_done());
    EXPECT_EQ(g_inner_code, ERR_WRONGUSAGE);
    EXPECT_EQ(get("d/ten.txt"), "0123456789");
}

TEST_F(FileOps, AnUnopenableDirectoryIsGivenUpWhenErrorsAreIgnored) {
    tree();
    mkdir_("src/shut");
    put("src/shut/x.txt", "x");
    ASSERT_EQ(chmod(path("src/shut").c_str(), 0), 0);
    {
        NoAccessOverride no_override;
        if (!NoAccessOverride::works(path("src/shut"))) {
            // The mode is set back before the skip as well, so that the directory can be opened
            // again for clean-up.
            chmod(path("src/shut").c_str(), 0755);
            GTEST_SKIP() << "the directory opens all the same";
        }
        ASSERT_TRUE(with_opts("copyfile", {q("src"), q("dst")},
                              {{"failonerror", "0"}, {"async", "1"}, {"callback", "@recorder"}})
                        .ok());
        EXPECT_TRUE(continue_until_done()) << "the walk must not retry the directory for ever";
    }
    ASSERT_EQ(chmod(path("src/shut").c_str(), 0755), 0);
    EXPECT_EQ(get("dst/a.txt"), "alpha");
    EXPECT_EQ(get("dst/sub/c.txt"), "gamma");
    EXPECT_FALSE(there("dst/shut/x.txt"));
    // The failure is counted once and for the directory itself: x.txt is never reached, so it must
    // not be reported.
    int failed = 0;
    for (Call &c : g_calls)
        if (c.action == 3) {
            failed++;
            EXPECT_EQ(c.text["source"], path("src/shut"));
        }
    EXPECT_EQ(failed, 1);
}

} // namespace
} // namespace dos_test
