// The names CopyFile, MoveFile and DeleteFile hand their callbacks and put in their messages in the
// ISO 8859-1 mode, from a folder whose name that encoding cannot spell ("λλ") beside a decoy folder
// spelled as the encoding shows it ("??"): every name leads back to the object it stands for (through
// the folder held open, "/proc/self/fd/<n>/name"), never into the decoy; an object whose own name the
// encoding cannot spell is refused with 1303 where a callback would be handed it.
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "charset/encoding.h"
#include "fileops_fixture.h"
#include "os/qmos_files.h"
#include "test_util/child.h"

namespace dos_test {
namespace {

using Identity = std::pair<dev_t, ino_t>;

// What a name a script was handed leads to, as a script's open would take it (a held object's own name,
// "/proc/self/fd/<n>", leads to the object; a link at the end of any other is the link).
bool reached(const std::string &name, Identity *out, int follow = 1) {
    char native[PATH_MAX];
    struct stat st;
    const bool held = name.rfind("/proc/self/fd/", 0) == 0 && name.find('/', 14) == std::string::npos;
    if (!qmos_native_path(name.c_str(), native, sizeof native, 1) ||
        (follow || held ? ::stat(native, &st) : ::lstat(native, &st)) != 0)
        return false;
    *out = {st.st_dev, st.st_ino};
    return true;
}

// Every callback's text fields and what each led to when the callback ran: the object, or where it does
// not exist yet (a copy being written), its folder ("<field> folder").
std::vector<std::pair<std::string, Identity>> g_seen;
int reacher(qmVmState *L) {
    vm_push_nil(L);
    while (vm_next(L, 1)) {
        if (vm_type(L, -1) == QM_TSTRING && vm_type(L, -2) == QM_TSTRING) {
            const std::string key = vm_to_string(L, -2), value = vm_to_string(L, -1);
            Identity id{0, 0};
            if (reached(value, &id, 0))
                g_seen.emplace_back(key, id);
            else if (reached(value.substr(0, value.rfind('/')), &id))
                g_seen.emplace_back(key + " folder", id);
            else
                g_seen.emplace_back(key + " leads nowhere: " + value, id);
        }
        vm_set_top(L, -2);
    }
    vm_push_number(L, 2);
    return 1;
}

class EncodedCallbackNames : public FileOps {
  protected:
    void SetUp() override {
        FileOps::SetUp();
        e.add_command("reacher", reacher);
        g_seen.clear();
        // the real folder and the decoy a "?" spelling of it would name
        mkdir_("src");
        mkdir_("src/\xCE\xBB\xCE\xBB");
        mkdir_("src/?\?");
        put("src/\xCE\xBB\xCE\xBB/f.txt", "real");
        put("src/?\?/f.txt", "decoy");
        put("src/top.txt", "top");
        text_utf8_mode = 0;
    }
    void TearDown() override {
        text_utf8_mode = 1;
        FileOps::TearDown();
    }
    Identity id(const std::string &name) const {
        struct stat st {};
        EXPECT_EQ(lstat(path(name).c_str(), &st), 0) << name;
        return {st.st_dev, st.st_ino};
    }
    // The identities the callbacks' field led to.
    std::multiset<Identity> seen(const std::string &field) const {
        std::multiset<Identity> out;
        for (const auto &[key, identity] : g_seen)
            if (key == field) out.insert(identity);
        return out;
    }
    std::string nowhere() const {
        std::string out;
        for (const auto &[key, identity] : g_seen)
            if (!identity.second) out += key + "; ";
        return out;
    }
};

TEST_F(EncodedCallbackNames, CopySourcesAndDestinationsLeadBack) {
    ASSERT_TRUE(with_opts("copyfile", {q("src"), q("dst")}, {{"callback", "@reacher"}}).ok());
    EXPECT_EQ(nowhere(), "");
    // one progress call a file (each fits one block): each source once, the real one too, and each
    // copy's folder
    EXPECT_EQ(seen("source"), (std::multiset<Identity>{id("src/\xCE\xBB\xCE\xBB/f.txt"), id("src/?\?/f.txt"),
                                                       id("src/top.txt")}));
    EXPECT_EQ(seen("destination folder"),
              (std::multiset<Identity>{id("dst/\xCE\xBB\xCE\xBB"), id("dst/?\?"), id("dst")}));
    EXPECT_EQ(get("dst/\xCE\xBB\xCE\xBB/f.txt"), "real");
    EXPECT_EQ(get("dst/?\?/f.txt"), "decoy");
}

TEST_F(EncodedCallbackNames, DeletedNamesLeadBack) {
    const std::multiset<Identity> all{
        id("src"),    id("src/\xCE\xBB\xCE\xBB"), id("src/\xCE\xBB\xCE\xBB/f.txt"),
        id("src/?\?"), id("src/?\?/f.txt"),         id("src/top.txt")};
    // the status call of each object comes before it goes
    ASSERT_TRUE(with_opts("deletefile", {q("src")}, {{"callback", "@reacher"}}).ok());
    EXPECT_EQ(nowhere(), "");
    EXPECT_EQ(seen("file"), all);
    EXPECT_FALSE(there("src"));
}

TEST_F(EncodedCallbackNames, MovedNamesLeadBack) {
    const std::multiset<Identity> all{
        id("src"),    id("src/\xCE\xBB\xCE\xBB"), id("src/\xCE\xBB\xCE\xBB/f.txt"),
        id("src/?\?"), id("src/?\?/f.txt"),         id("src/top.txt")};
    const std::multiset<Identity> files{id("src/\xCE\xBB\xCE\xBB/f.txt"), id("src/?\?/f.txt"),
                                        id("src/top.txt")};
    mkdir_("other");
    const std::string complaints =
        test_util::on_private_tmpfs(path("other"), "size=8m", [&]() -> std::string {
            const Result r = with_opts("movefile", {q("src"), q("other/moved")}, {{"callback", "@reacher"}});
            std::string out = r.ok() ? "" : "answered " + std::to_string(r.code) + "; ";
            if (!nowhere().empty()) out += nowhere();
            if (seen("source") != files) out += "sources elsewhere; ";
            if (seen("file") != all) out += "deleted names elsewhere; ";
            if (get("other/moved/\xCE\xBB\xCE\xBB/f.txt") != "real") out += "the real file did not arrive; ";
            return out;
        });
    if (complaints.rfind("skip", 0) == 0) GTEST_SKIP() << complaints;
    EXPECT_EQ(complaints, "");
}

// An error's text leads back to what failed; an object whose own name the encoding cannot spell is
// refused where a callback would be handed it, and copied where none is.
TEST_F(EncodedCallbackNames, MessagesLeadBackOrTheNameIsRefused) {
    ASSERT_EQ(symlink("nowhere", path("src/\xCE\xBB\xCE\xBB/bad").c_str()), 0);
    const Result r = call("copyfile", {S(path("src")), S(path("dst"))});
    EXPECT_EQ(r.code, ERR_LOCK2);
    Identity failed;
    EXPECT_TRUE(reached(r.message, &failed, 0) && failed == id("src/\xCE\xBB\xCE\xBB/bad")) << r.message;

    mkdir_("two");
    put("two/\xCE\xBB.txt", "lambda");
    EXPECT_EQ(with_opts("copyfile", {q("two"), q("copy2")}, {{"callback", "@reacher"}}).code,
              ERR_TEXTCONVERT);
    EXPECT_FALSE(there("copy2/\xCE\xBB.txt"));
    EXPECT_EQ(code("copyfile", {S(path("two")), S(path("copy3"))}), 0);
    EXPECT_EQ(get("copy3/\xCE\xBB.txt"), "lambda");
    EXPECT_EQ(with_opts("deletefile", {q("two")}, {{"callback", "@reacher"}}).code, ERR_TEXTCONVERT);
    EXPECT_EQ(get("two/\xCE\xBB.txt"), "lambda");
}

} // namespace
} // namespace dos_test
