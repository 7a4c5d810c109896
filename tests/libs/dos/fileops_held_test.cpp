// DeleteFile, CopyFile and MoveFile act through the folders they hold: whatever another program (here
// the operation's own callback, or a step between asynchronous steps, running the swap through
// Execute("sh", ...)) swaps while they run (a folder for a link to a victim folder, a folder moved away,
// a bind mount of the victim), nothing outside the named tree changes, and a command that meets a
// swapped folder answers an error. Attributes and unprotection go to the objects the commands examined
// or made; an operation whose last step failed answers that end to every later step. Each case compares
// the whole folder (every entry's bytes, mode, times and inode) with what it should be.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <map>

#include "fileops_fixture.h"
#include "test_util/child.h"
#include "tree_snapshot.h"

namespace dos_test {
namespace {

// What the callback does: at the at-th call with the action, it runs the swap (a shell command, "@" the
// case's folder) through Execute and gives the answer; every other call goes on.
struct Swap {
    int action = -1, at = 1;
    int after_steps = -1; // or, asynchronously: after that many steps
    std::string shell;
    double answer = 2;
};
Swap g_swap;
std::string g_base;
int g_calls_seen = 0;

std::string expand(std::string text) {
    for (size_t at; (at = text.find('@')) != std::string::npos;)
        text.replace(at, 1, g_base);
    return text;
}

// Execute("sh", "-c \"<swap>\""), as an applet would run it.
void run_swap(qmVmState *L) {
    vm_push_string(L, "execute");
    vm_get_field(L, VM_GLOBALS_INDEX);
    vm_push_string(L, "sh");
    vm_push_string(L, ("-c \"" + expand(g_swap.shell) + "\"").c_str());
    vm_call(L, 2, 0);
}

int swapper(qmVmState *L) {
    vm_push_string(L, "action");
    vm_get_field(L, 1);
    const int action = int(vm_to_number(L, -1));
    vm_set_top(L, -2);
    double answer = 2;
    if (action == g_swap.action && ++g_calls_seen == g_swap.at) {
        run_swap(L);
        answer = g_swap.answer;
    }
    vm_push_number(L, answer);
    return 1;
}

enum class Where { here, other_fs, private_mounts };

struct Case {
    const char *name;
    std::string command;
    std::vector<std::string> args; // "@" is the case's folder
    std::vector<std::pair<std::string, std::string>> opts;
    Swap swap;
    int code; // the command's answer, or the first failing step's
    std::function<void(Snap &)> expect;
    Where where = Where::here;
    std::string undo = "";    // a shell command run before the folder is compared (an unmount)
    std::string prepare = ""; // a shell command run before the folder is taken as it was
};

class HeldFolders : public FileOps {
  protected:
    void SetUp() override {
        FileOps::SetUp();
        e.add_command("swapper", swapper);
    }
    // tree/sub/{f1,f2}, victim/{f1 (private), f2}, dst/; files dated in the past.
    void layout(const std::string &base) {
        for (const char *d : {"", "/tree", "/tree/sub", "/victim", "/dst"})
            mkdir_(base + d);
        const std::pair<const char *, const char *> files[] = {{"/tree/sub/f1", "one"},
                                                                {"/tree/sub/f2", "two"},
                                                                {"/victim/f1", "victim one"},
                                                                {"/victim/f2", "victim two"}};
        long long when = 1000000000;
        for (const auto &[name, data] : files) {
            put(base + name, data);
            const timespec times[2] = {{time_t(when), 0}, {time_t(when), 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, path(base + name).c_str(), times, 0), 0);
            when += 1000;
        }
        ASSERT_EQ(chmod(path(base + "/tree/sub/f2").c_str(), 0640), 0);
        ASSERT_EQ(chmod(path(base + "/victim/f1").c_str(), 0600), 0);
    }
    bool cancel_op() {
        return run("GLOBAL_GET r0, \"cancelasyncoperation\"\nGLOBAL_GET r1, \"op\"\nCALL r0, 2, 1\n"
                   "RETURN r0, 1, 0\n")
            .ok();
    }
    void shell(const std::string &command) {
        const Result r = call("execute", {S("sh"), S("-c \"" + expand(command) + "\"")});
        ASSERT_TRUE(r.ok()) << r;
    }
    // Runs the case in its folder: "" when the folder is as it should be and the answer right.
    std::string run_case(const Case &c) {
        if (!c.prepare.empty()) shell(c.prepare);
        const Snap before = snapshot(g_base);
        g_swap = c.swap;
        g_calls_seen = 0;
        std::vector<std::string> args;
        for (const std::string &a : c.args)
            args.push_back("\"" + expand(a) + "\"");
        auto opts = c.opts;
        const bool async = c.swap.after_steps >= 0;
        opts.push_back(async ? std::make_pair(std::string("async"), std::string("1"))
                             : std::make_pair(std::string("callback"), std::string("@swapper")));
        const Result r = with_opts(c.command, args, opts);
        int code = r.code;
        std::string later_answers;
        if (async && r.ok()) {
            for (int step = 0;; step++) {
                if (step == c.swap.after_steps) shell(c.swap.shell);
                const Result s = run("GLOBAL_GET r0, \"continueasyncoperation\"\nGLOBAL_GET r1, \"op\"\n"
                                     "CALL r0, 2, 2\nRETURN r0, 2, 0\n");
                if (!s.ok() || s.values.at(0) == B(true) || step > 100) {
                    code = s.code;
                    // a failed step is answered alike by the steps after it, never on a freed walk
                    for (int again = 0; again < 2 && !s.ok(); again++) {
                        const Result later = run("GLOBAL_GET r0, \"continueasyncoperation\"\n"
                                                 "GLOBAL_GET r1, \"op\"\nCALL r0, 2, 2\nRETURN r0, 2, 0\n");
                        if (later.code != s.code || later.message != s.message)
                            later_answers += "a later step answered " + std::to_string(later.code) + " " +
                                             later.message + "; ";
                    }
                    break;
                }
            }
            run("GLOBAL_GET r0, \"cancelasyncoperation\"\nGLOBAL_GET r1, \"op\"\nCALL r0, 2, 1\nRETURN r0, 1, "
                "0\n");
        }
        std::string out = later_answers;
        if (code != c.code) out += "answered " + std::to_string(code) + "; ";
        if (!c.undo.empty()) shell(c.undo);
        Snap want = before;
        c.expect(want);
        return out + differences(want, snapshot(g_base));
    }
    void run_table(const std::vector<Case> &cases) {
        int n = 0;
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            const std::string base = "c" + std::to_string(n++);
            ASSERT_NO_FATAL_FAILURE(layout(base));
            g_base = path(base);
            std::string complaints;
            if (c.where == Where::here) {
                complaints = run_case(c);
            } else {
                if (c.where == Where::other_fs) mkdir_(base + "/other");
                complaints = test_util::in_child(
                    [&]() -> std::string {
                        if (!test_util::private_mounts().empty()) return "skip: no private mounts";
                        if (c.where == Where::other_fs &&
                            mount("qmtest", (g_base + "/other").c_str(), "tmpfs", 0, "size=8m") != 0)
                            return "skip: no private tmpfs";
                        return "";
                    },
                    [&] { return run_case(c); });
                if (complaints.rfind("skip", 0) == 0) {
                    std::printf("[ SKIPPED  ] %s: %s\n", c.name, complaints.c_str());
                    continue;
                }
            }
            EXPECT_EQ(complaints, "");
        }
    }
};

// The swap the cases share: sub goes away and a link to the victim takes its name.
const char *const kSubForLink = "mv @/tree/sub @/away && ln -s ../victim @/tree/sub";

TEST_F(HeldFolders, WalkersStayInTheNamedTree) {
    const std::vector<Case> cases = {
        {"delete, in its callback: sub moved away and linked to the victim",
         "deletefile", {"@/tree"}, {}, {0, 1, -1, kSubForLink}, ERR_DELETEFILE,
         [](Snap &s) {
             erased(s, "/tree/sub/f1");
             erased(s, "/tree/sub/f2");
             moved(s, "/tree/sub", "/away");
             linked(s, "/tree/sub", "../victim");
         }},
        {"delete, between steps: sub linked to the victim before it is opened",
         "deletefile", {"@/tree"}, {}, {-1, 1, 1, kSubForLink}, ERR_LOCK2,
         [](Snap &s) {
             moved(s, "/tree/sub", "/away");
             linked(s, "/tree/sub", "../victim");
         }},
        {"delete, between steps: the victim bound over sub before it is opened",
         "deletefile", {"@/tree"}, {}, {-1, 1, 1, "mount --bind @/victim @/tree/sub"}, ERR_LOCK2,
         [](Snap &) {}, Where::private_mounts, "umount @/tree/sub"},
        {"delete, in its callback: the victim bound over sub",
         "deletefile", {"@/tree"}, {}, {0, 1, -1, "mount --bind @/victim @/tree/sub"}, ERR_DELETEFILE,
         [](Snap &s) { erased(s, "/tree/sub/f1"); erased(s, "/tree/sub/f2"); },
         Where::private_mounts, "umount @/tree/sub"},
        {"delete a file, before the first step: its folder linked to the victim",
         "deletefile", {"@/tree/sub/f1"}, {}, {-1, 1, 0, kSubForLink}, 0,
         [](Snap &s) {
             erased(s, "/tree/sub/f1");
             moved(s, "/tree/sub", "/away");
             linked(s, "/tree/sub", "../victim");
         }},
        {"delete a file, before the first step: the file swapped for a link to the victim's",
         "deletefile", {"@/tree/sub/f1"}, {}, {-1, 1, 0, "mv @/tree/sub/f1 @/f1 && ln -s ../../victim/f1 @/tree/sub/f1"},
         ERR_DELETEFILE,
         [](Snap &s) {
             moved(s, "/tree/sub/f1", "/f1");
             linked(s, "/tree/sub/f1", "../../victim/f1");
         }},
        // what the destination holds when the walk reaches it is the user's: a link there is followed
        {"copy, between steps: a link put at the destination's sub before the walk reaches it",
         "copyfile", {"@/tree", "@/dst"}, {}, {-1, 1, 1, "ln -s ../victim @/dst/sub"}, 0,
         [](Snap &s) {
             copied(s, "/tree/sub", "/victim");
             linked(s, "/dst/sub", "../victim");
         }},
        {"copy, between steps: the destination's sub moved away and linked to the victim once made",
         "copyfile", {"@/tree", "@/dst"}, {}, {-1, 1, 2, "mv @/dst/sub @/away && ln -s ../victim @/dst/sub"}, 0,
         [](Snap &s) {
             copied(s, "/tree/sub", "/away");
             linked(s, "/dst/sub", "../victim");
         }},
        {"copy, between steps: the source's sub linked to the victim before it is opened",
         "copyfile", {"@/tree", "@/dst"}, {}, {-1, 1, 1, kSubForLink}, ERR_LOCK2,
         [](Snap &s) {
             moved(s, "/tree/sub", "/away");
             linked(s, "/tree/sub", "../victim");
         }},
        {"copy, in its callback: the victim bound over the destination's sub",
         "copyfile", {"@/tree", "@/dst"}, {}, {0, 1, -1, "mount --bind @/victim @/dst/sub"}, 0,
         [](Snap &s) { copied(s, "/tree/sub", "/dst/sub"); }, Where::private_mounts, "umount @/dst/sub"},
        {"move a file, before the first step: its folder linked to the victim",
         "movefile", {"@/tree/sub/f1", "@/moved"}, {}, {-1, 1, 0, kSubForLink}, 0,
         [](Snap &s) {
             moved(s, "/tree/sub/f1", "/moved");
             moved(s, "/tree/sub", "/away");
             linked(s, "/tree/sub", "../victim");
         }},
        {"move across file systems, in its callback: sub moved away and linked to the victim",
         "movefile", {"@/tree", "@/other/moved"}, {}, {1, 1, -1, kSubForLink}, ERR_DELETEFILE,
         [](Snap &s) {
             folder(s, "/other/moved");
             copied(s, "/tree/sub", "/other/moved/sub");
             erased(s, "/tree/sub/f1");
             erased(s, "/tree/sub/f2");
             moved(s, "/tree/sub", "/away");
             linked(s, "/tree/sub", "../victim");
         },
         Where::other_fs},
        {"move across file systems, between steps: sub linked to the victim before it is opened",
         "movefile", {"@/tree", "@/other/moved"}, {}, {-1, 1, 1, kSubForLink}, ERR_LOCK2,
         [](Snap &s) {
             folder(s, "/other/moved");
             moved(s, "/tree/sub", "/away");
             linked(s, "/tree/sub", "../victim");
         },
         Where::other_fs},
        {"move a file across file systems, before the first step: its folder linked to the victim",
         "movefile", {"@/tree/sub/f1", "@/other/f1"}, {}, {-1, 1, 0, kSubForLink}, 0,
         [](Snap &s) {
             copied(s, "/tree/sub/f1", "/other/f1");
             erased(s, "/tree/sub/f1");
             moved(s, "/tree/sub", "/away");
             linked(s, "/tree/sub", "../victim");
         },
         Where::other_fs},
    };
    run_table(cases);
}

TEST_F(HeldFolders, AttributesAndUnprotectionGoToTheObjectsExamined) {
    const std::vector<Case> cases = {
        {"copy, between blocks: the destination moved away and a private folder put in its place",
         "copyfile", {"@/tree/sub/f2", "@/dst"}, {{"buffersize", "1"}},
         {-1, 1, 1, "mv @/dst @/dst.away && mkdir -m 700 @/dst && echo private > @/dst/f2 && chmod 600 @/dst/f2"},
         0,
         [](Snap &s) {
             moved(s, "/dst", "/dst.away");
             copied(s, "/tree/sub/f2", "/dst.away/f2");
             folder(s, "/dst", 0700);
             file(s, "/dst/f2", "private\n", 0600);
         }},
        {"copy, between steps: a made subfolder moved away and a private folder put in its place",
         "copyfile", {"@/tree", "@/dst"}, {}, {-1, 1, 2, "mv @/dst/sub @/away && mkdir -m 700 @/dst/sub"}, 0,
         [](Snap &s) {
             copied(s, "/tree/sub", "/away");
             folder(s, "/dst/sub", 0700);
         },
         Where::here, "", "chmod 750 @/tree/sub"},
        {"delete, at the protection question: the file swapped for a link to the victim's private file",
         "deletefile", {"@/tree/sub/f2"}, {}, {1, 1, -1, "mv @/tree/sub/f2 @/f2 && ln -s ../../victim/f1 @/tree/sub/f2"},
         ERR_DELETEFILE,
         [](Snap &s) {
             moved(s, "/tree/sub/f2", "/f2");
             s["/f2"].mode = 0644; // the file asked about, unprotected
             linked(s, "/tree/sub/f2", "../../victim/f1");
         },
         Where::here, "", "chmod 444 @/tree/sub/f2"},
        {"copy, at the protection question: the destination swapped for a link to the victim's private file",
         "copyfile", {"@/tree/sub/f2", "@/dst"}, {}, {2, 1, -1, "mv @/dst/f2 @/old && ln -s ../victim/f1 @/dst/f2", 1},
         ERR_WRITEFILE,
         [](Snap &s) {
             moved(s, "/dst/f2", "/old");
             linked(s, "/dst/f2", "../victim/f1");
         },
         Where::here, "", "echo old > @/dst/f2 && chmod 444 @/dst/f2"},
    };
    run_table(cases);
}

// The step that ends an operation with an error frees its walk; every later step answers that error
// (the runner asks twice more), where it read the emptied walk.
TEST_F(HeldFolders, AStepAfterTheEndAnswersTheEnd) {
    const std::vector<Case> cases = {
        {"delete: the named folder moved away before its last step",
         "deletefile", {"@/tree/sub"}, {}, {-1, 1, 2, "mv @/tree/sub @/away"}, ERR_DELETEFILE,
         [](Snap &s) {
             erased(s, "/tree/sub/f1");
             erased(s, "/tree/sub/f2");
             moved(s, "/tree/sub", "/away");
         }},
        {"move across file systems: the source folder moved away before its last step",
         "movefile", {"@/tree/sub", "@/other/moved"}, {}, {-1, 1, 4, "mv @/tree/sub @/away"}, ERR_DELETEFILE,
         [](Snap &s) {
             copied(s, "/tree/sub", "/other/moved");
             erased(s, "/tree/sub/f1");
             erased(s, "/tree/sub/f2");
             moved(s, "/tree/sub", "/away");
         },
         Where::other_fs},
        // a failed first step ends the operation, where the next step took the end of a walk never begun
        {"move a folder, before the first step: the destination's name taken",
         "movefile", {"@/tree/sub", "@/moved"}, {}, {-1, 1, 0, "mkdir @/moved && echo mine > @/moved/f1"},
         ERR_MOVEFILE,
         [](Snap &s) {
             folder(s, "/moved");
             file(s, "/moved/f1", "mine\n", 0644);
         }},
        {"move a folder, before the first step: the source moved away",
         "movefile", {"@/tree/sub", "@/moved"}, {}, {-1, 1, 0, "mv @/tree/sub @/away"}, ERR_MOVEFILE,
         [](Snap &s) { moved(s, "/tree/sub", "/away"); }},
        // a move never replaces anything, nor merges into a folder put at its name
        {"move a folder across file systems, before the first step: a folder put at the destination's name",
         "movefile", {"@/tree/sub", "@/other/moved"}, {},
         {-1, 1, 0, "mkdir @/other/moved && echo mine > @/other/moved/f1"}, ERR_MOVEFILE,
         [](Snap &s) {
             folder(s, "/other/moved");
             file(s, "/other/moved/f1", "mine\n", 0644);
         },
         Where::other_fs},
        {"move a file across file systems, before the first step: its name taken",
         "movefile", {"@/tree/sub/f1", "@/other/f1"}, {}, {-1, 1, 0, "echo mine > @/other/f1"}, ERR_MOVEFILE,
         [](Snap &s) { file(s, "/other/f1", "mine\n", 0644); }, Where::other_fs},
        {"move a file across file systems, between blocks: its name taken",
         "movefile", {"@/tree/sub/f1", "@/other/f1"}, {{"buffersize", "1"}}, {-1, 1, 2, "echo mine > @/other/f1"},
         ERR_MOVEFILE, [](Snap &s) { file(s, "/other/f1", "mine\n", 0644); }, Where::other_fs},
        // the copies go with a destination detached meanwhile: no source is deleted
        {"move across file systems, between steps: the destination's file system detached",
         "movefile", {"@/tree", "@/other/moved"}, {}, {-1, 1, 2, "umount -l @/other"}, ERR_WRITEFILE,
         [](Snap &s) { folder(s, "/other"); }, Where::other_fs},
    };
    run_table(cases);
}

// A destination folder the walk left for one below it is found again when the walk comes back: through
// the ".." of the folder below where that is still its parent (wherever both were moved), else from the
// top through the names the walk took; another folder put in its place is refused.
TEST_F(HeldFolders, AFolderLeftIsFoundAgainOrRefused) {
    const char *deeper = "mkdir @/tree/sub/deep && mv @/tree/sub/f1 @/tree/sub/f2 @/tree/sub/deep/";
    const std::vector<Case> cases = {
        {"the made sub moved away while the walk copies into its sub-folder",
         "copyfile", {"@/tree", "@/dst"}, {}, {0, 1, -1, "mv @/dst/sub @/away && mkdir @/dst/sub"}, 0,
         [](Snap &s) {
             copied(s, "/tree/sub", "/away");
             folder(s, "/dst/sub");
         },
         Where::here, "", deeper},
        {"the made sub-folder moved away while the walk copies into it",
         "copyfile", {"@/tree", "@/dst"}, {}, {0, 1, -1, "mv @/dst/sub/deep @/deep_away"}, 0,
         [](Snap &s) {
             copied(s, "/tree/sub", "/dst/sub");
             moved(s, "/dst/sub/deep", "/deep_away");
         },
         Where::here, "", deeper},
        {"both moved away and another folder put at the made sub's name",
         "copyfile", {"@/tree", "@/dst"}, {},
         {0, 1, -1, "mv @/dst/sub/deep @/deep_away && mv @/dst/sub @/sub_away && mkdir -m 700 @/dst/sub"},
         ERR_CREATEDIR,
         [](Snap &s) {
             copied(s, "/tree/sub/deep", "/deep_away");
             folder(s, "/sub_away");
             folder(s, "/dst/sub", 0700);
         },
         Where::here, "", deeper},
    };
    run_table(cases);
}

// A quit request on the event pump between the steps of a synchronous run, once it has pumped this often.
int g_quit_at = 0, g_pumped = 0;
int quitting_pump(qmVmState *, int, int, int *code) {
    *code = 0;
    return ++g_pumped >= g_quit_at;
}

// A copy onto a file that must be written in place (another hard link to it, a file the script holds
// open for writing) takes its place only whole: cut short, the old file stays as it was; whole, its new
// bytes and the source's protection and dates are in that file (its inode, seen through every link); and
// a whole copy that can take the file's place neither way names it (1052).
TEST_F(HeldFolders, ACopyWrittenInPlaceIsNeverLeftCut) {
    enum Hold { hard_link, open_file };
    enum Cut { none, read_error, quit, name_taken };
    const struct {
        const char *name;
        Hold hold;
        Cut cut;
        int code;
    } cases[] = {
        {"hard link, whole", hard_link, none, 0},
        {"hard link, the source shrinks", hard_link, read_error, ERR_READ},
        {"hard link, a quit", hard_link, quit, ERR_USERABORT},
        {"hard link, a folder takes the name", hard_link, name_taken, ERR_WRITEFILE},
        {"open file, whole", open_file, none, 0},
        {"open file, the source shrinks", open_file, read_error, ERR_READ},
        {"open file, a quit", open_file, quit, ERR_USERABORT},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string base = "p" + std::to_string(n++);
        ASSERT_NO_FATAL_FAILURE(layout(base));
        g_base = path(base);
        put(base + "/dst/f2", "old content");
        ASSERT_EQ(chmod(path(base + "/dst/f2").c_str(), 0600), 0);
        if (c.hold == hard_link) {
            ASSERT_EQ(link(path(base + "/dst/f2").c_str(), path(base + "/dst/f2.link").c_str()), 0);
        } else {
            open(1, base + "/dst/f2", 1004);
        }
        const Snap before = snapshot(g_base);
        std::vector<std::pair<std::string, std::string>> opts{{"buffersize", "1"}};
        if (c.cut == read_error || c.cut == name_taken) opts.push_back({"async", "1"});
        if (c.cut == quit) {
            g_quit_at = 2;
            g_pumped = 0;
            qmos_event_hooks hooks{};
            hooks.pump_events = quitting_pump;
            qmos_set_event_hooks(&hooks);
        }
        const Result r = with_opts("copyfile", {q(base + "/tree/sub/f2"), q(base + "/dst")}, opts);
        qmos_set_event_hooks(nullptr);
        int answer = r.code;
        std::string message = r.message;
        if (r.ok() && (c.cut == read_error || c.cut == name_taken)) {
            EXPECT_EQ(continue_code(), 0);
            shell(c.cut == read_error ? "truncate -s 0 @/tree/sub/f2" : "rm @/dst/f2 && mkdir @/dst/f2");
            Result step;
            for (int i = 0; i < 10 && step.ok(); i++) {
                step = run("GLOBAL_GET r0, \"continueasyncoperation\"\nGLOBAL_GET r1, \"op\"\n"
                           "CALL r0, 2, 2\nRETURN r0, 2, 0\n");
                if (step.ok() && step.values.at(0) == B(true)) break;
            }
            answer = step.code;
            message = step.message;
            EXPECT_TRUE(cancel_op());
        }
        if (c.hold == open_file) {
            EXPECT_EQ(code("closefile", {N(1)}), 0);
        }
        EXPECT_EQ(answer, c.code);
        Snap want = before;
        if (c.cut == read_error) want["/tree/sub/f2"] = snapshot(g_base).at("/tree/sub/f2");
        if (c.cut == none) {
            for (const char *at : {"/dst/f2", "/dst/f2.link"}) {
                if (!want.count(at)) continue;
                want[at].data = "two";
                want[at].mode = 0640;
                want[at].mtime = before.at("/tree/sub/f2").mtime;
            }
        }
        if (c.cut == name_taken) {
            EXPECT_EQ(message, g_base + "/dst/f2");
            folder(want, "/dst/f2");
            want["/dst/f2.link"].nlink = 1; // its other name went with the folder's arrival
        }
        EXPECT_EQ(differences(want, snapshot(g_base)), "");
    }
}

} // namespace
} // namespace dos_test
