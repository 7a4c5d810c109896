// End-to-end runs of the built player with the test plug-ins beside it: the scan's loading lines for
// good and bad plug-ins, libraries, constants and savers used by an applet, plug-ins loaded on demand,
// the plug-in, catalog and object-data commands, the requirement errors, the information file, and a
// linked program whose appended plug-ins load from a private directory that is gone after the run.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qmapplet/qmapplet.h"
#include "startup/declared.h"
#include "test_util/run_program.h"

namespace {

namespace fs = std::filesystem;

const char banner[] = "QuillmerePlayer 9.1 [Linux] [64-bit]\n \n";
const std::string fixture_dir = QM_TEST_PLUGIN_DIR;

using test_util::Outcome;
using test_util::read_whole_file;

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Tables print with their address: "Table: 0x..." becomes "table".
std::string without_addresses(std::string text) {
    for (size_t at; (at = text.find("Table: 0x")) != std::string::npos;) {
        size_t end = at + 9;
        while (end < text.size() && std::isxdigit(static_cast<unsigned char>(text[end])))
            end++;
        text.replace(at, end - at, "table");
    }
    return text;
}

// Builds the main function of an applet step by step; each shown step prints one line with its label,
// the command's error code (0 when it succeeded) and its results. Operands are assembler constants
// ("\"text\"", "3", "nil"), or "@name" for a global.
class Steps {
  public:
    Steps &show(const std::string &label, const std::string &command, const std::vector<std::string> &args,
                int results) {
        code_ += "GLOBAL_GET r0, \"debugprint\"\nLOADCONST r1, \"" + label + "\"\n";
        callee(2, command);
        for (size_t i = 0; i < args.size(); i++)
            operand(3 + int(i), args[i]);
        code_ +=
            "CALL_CATCH r2, " + std::to_string(args.size() + 1) + ", " + std::to_string(results + 2) + "\n";
        code_ += "CALL r0, " + std::to_string(results + 3) + ", 1\n";
        return *this;
    }
    // The global gets the command's first result; a failure ends the script.
    Steps &keep(const std::string &global, const std::string &command, const std::vector<std::string> &args) {
        callee(2, command);
        for (size_t i = 0; i < args.size(); i++)
            operand(3 + int(i), args[i]);
        code_ += "CALL r2, " + std::to_string(args.size() + 1) + ", 2\nGLOBAL_SET r2, \"" + global + "\"\n";
        return *this;
    }
    // A global table of string keys and operands.
    Steps &table(const std::string &global, const std::vector<std::pair<std::string, std::string>> &fields) {
        code_ += "TABLE_NEW r2, 0, 0\n";
        for (const auto &[key, value] : fields) {
            operand(3, value);
            code_ += "INDEX_SET r2, \"" + key + "\", r3\n";
        }
        code_ += "GLOBAL_SET r2, \"" + global + "\"\n";
        return *this;
    }
    // Prints the label and global[key][key]...; keys are operands.
    Steps &field(const std::string &label, const std::string &global, const std::vector<std::string> &keys) {
        code_ += "GLOBAL_GET r0, \"debugprint\"\nLOADCONST r1, \"" + label + "\"\nGLOBAL_GET r2, \"" +
                 global + "\"\n";
        for (const std::string &k : keys)
            code_ += "INDEX_GET r2, r2, " + k + "\n";
        code_ += "CALL r0, 3, 1\n";
        return *this;
    }
    // A plain call whose error ends the script with the error report.
    Steps &fail(const std::string &command, const std::vector<std::string> &args) {
        code_ += ".line 99\n";
        callee(2, command);
        for (size_t i = 0; i < args.size(); i++)
            operand(3 + int(i), args[i]);
        code_ += "CALL r2, " + std::to_string(args.size() + 1) + ", 1\n";
        return *this;
    }
    std::string text() const {
        return ".function main\n.source \"@main.qws\"\n.line 1\n" + code_ + "RETURN r0, 1, 0\n.end\n";
    }

  private:
    // "library.command" or a global command.
    void callee(int reg, const std::string &command) {
        const size_t dot = command.find('.');
        const std::string r = "r" + std::to_string(reg);
        code_ += "GLOBAL_GET " + r + ", \"" + command.substr(0, dot) + "\"\n";
        if (dot != std::string::npos)
            code_ += "INDEX_GET " + r + ", " + r + ", \"" + command.substr(dot + 1) + "\"\n";
    }
    void operand(int reg, const std::string &value) {
        const std::string r = "r" + std::to_string(reg);
        if (value[0] == '@')
            code_ += "GLOBAL_GET " + r + ", \"" + value.substr(1) + "\"\n";
        else
            code_ += "LOADCONST " + r + ", " + value + "\n";
    }
    std::string code_;
};

class PluginE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qm-plugins-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // the player scans its own directory and, not being linked, its Plugins subdirectory
        fs::copy_file(QM_PLAYER_PATH, dir / "QuillmerePlayer");
        fs::create_directory(dir / "Plugins");
        fs::create_directory(dir / "tmp");
    }
    void TearDown() override { fs::remove_all(dir); }

    void plugin(const std::string &name, const fs::path &where) {
        fs::copy_file(fixture_dir + "/" + name + ".qmp", where);
    }

    std::string write_applet(const std::string &name, const Steps &steps,
                             const std::vector<qmapplet::Declared> &declared = {}) {
        std::string error;
        qmapplet::Applet a;
        a.code = qmapplet::assemble(steps.text(), &error);
        EXPECT_FALSE(a.code.empty()) << error;
        a.includes.push_back({27, 1, 100000, 0, "main.qws", "@main.qws"});
        a.declared = declared;
        EXPECT_TRUE(qmapplet::write_file((dir / name).string(), qmapplet::build(a)));
        return (dir / name).string();
    }

    // Runs a program in the test's directory.
    Outcome run(const std::string &program, const std::vector<std::string> &args) {
        return test_util::run_program(program, args, dir);
    }
    Outcome run_player(const std::vector<std::string> &args) {
        return run((dir / "QuillmerePlayer").string(), args);
    }

    fs::path dir;
};

// One run of a player with good and bad plug-ins in both of its directories: the scan's lines, the
// plug-ins an applet requires (one of them bound on demand), libraries, constants and savers in use,
// the plug-in, object-data and catalog commands, and the information file.
TEST_F(PluginE2E, ScanLibrariesAndCommands) {
    plugin("mylib", dir / "mylib.qmp");
    plugin("savers", dir / "savers.qmp");
    plugin("objtype", dir / "Plugins" / "objtype.qmp");
    plugin("_ondemand", dir / "Plugins" / "_ondemand.qmp");
    plugin("needs100", dir / "Plugins" / "needs100.qmp");
    plugin("nocaps", dir / "Plugins" / "nocaps.qmp");
    plugin("noinit", dir / "Plugins" / "noinit.qmp");

    Steps s;
    s.show("add", "mylib.add", {"2", "3"}, 1)
        .show("answer", "getconstant", {"\"#MYLIB_ANSWER\""}, 1)
        .show("savers", "getconstant", {"\"#IMGFMT_PNGX\""}, 1)
        .show("anim", "getconstant", {"\"#anmfmt_anmb\""}, 1)
        .show("ping", "ondemand.ping", {}, 1)
        .keep("plugins", "getplugins", {})
        .show("loaded", "listitems", {"@plugins"}, 1)
        .show("have", "haveplugin", {"\"MyLib.qmp\"", "2", "1"}, 2)
        .show("newer", "haveplugin", {"\"mylib\"", "2", "2"}, 2)
        .show("again", "loadplugin", {"\"mylib\""}, 0)
        .table("inner", {})
        .table("bad", {{"x", "@inner"}})
        .show("options", "loadplugin", {"\"mylib\"", "@bad"}, 0)
        .show("disable", "disableplugin", {"\"SAVERS.QMP\""}, 0)
        .show("enable", "enableplugin", {"\"savers\""}, 0)
        .show("unknown", "disableplugin", {"\"nosuch\""}, 0)
        .keep("type", "objtype.typeid", {})
        .keep("object", "objtype.create", {"nil", "7"})
        .show("isobject", "getobjecttype", {"@object"}, 1)
        .show("count", "getobjects", {"@type"}, 2)
        .show("set", "setobjectdata", {"@type", "@object", "\"Key\"", "\"value\""}, 0)
        .show("get", "getobjectdata", {"@type", "@object", "\"KEY\""}, 1)
        .show("missing", "getobjectdata", {"@type", "@object", "\"other\""}, 0)
        .show("raise", "objtype.raise", {"\"boom\""}, 0)
        .show("message", "geterrorname", {"1671"}, 1)
        .show("catalog", "opencatalog", {"\"missing.catalog\""}, 0)
        .show("text", "getcatalogstring", {"3", "\"fallback\""}, 1)
        .show("arguments", "getcommandline", {}, 2)
        .fail("disableplugin", {"\"gone.qmp\""});
    const std::string applet =
        write_applet("main.qma", s, {qmapplet::Declared(DECLARED_PLUGIN, 1, "ondemand")});

    const Outcome r =
        run_player({"-GLOBALPLUGINS", "-REQUIREPLUGINS", "mylib", "-REQUIRETAGS", "mylib [a = 1]",
                    "-PRINTERROR", applet, "-PLUGININFOHELP", "info.txt", "-user", "arg"});
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(r.err, "");
    // the scan: every file once, in the order the directories yield them
    const std::string out = without_addresses(r.out);
    ASSERT_EQ(out.rfind(banner, 0), 0u) << r;
    const size_t applet_line = out.find("Loading applet main.qma...done\n");
    ASSERT_NE(applet_line, std::string::npos) << r;
    std::vector<std::string> scan =
        lines_of(out.substr(sizeof banner - 1, applet_line - (sizeof banner - 1)));
    std::vector<std::string> expected_scan{
        "Loading plugin mylib.qmp...done",
        "Loading plugin savers.qmp...done",
        "Loading plugin objtype.qmp...done",
        "Loading plugin needs100.qmp...failed",
        "(Reason: This plugin requires at least Quillmere 10.0!)",
        "Loading plugin nocaps.qmp...failed",
        "(Reason: Plugin type not recognized! (0))",
        "Loading plugin noinit.qmp...failed",
        "(Reason: Error loading plugin \"noinit.qmp\"!)",
    };
    // a reason follows its failed line directly
    for (size_t i = 0; i < scan.size(); i++)
        if (scan[i].rfind("(Reason", 0) == 0) {
            ASSERT_GT(i, 0u);
            EXPECT_NE(scan[i - 1].find("failed"), std::string::npos) << scan[i - 1];
            scan[i - 1] += "\n" + scan[i];
            scan[i].clear();
        }
    std::erase(scan, "");
    for (size_t i = 0; i + 1 < expected_scan.size(); i++)
        if (expected_scan[i + 1].rfind("(Reason", 0) == 0) {
            expected_scan[i] += "\n" + expected_scan[i + 1];
            expected_scan[i + 1].clear();
        }
    std::erase(expected_scan, "");
    std::sort(scan.begin(), scan.end());
    std::sort(expected_scan.begin(), expected_scan.end());
    EXPECT_EQ(scan, expected_scan) << r;

    EXPECT_EQ(out.substr(applet_line),
              "Loading applet main.qma...done\n"
              "\nLoading plugin ondemand.qmp...done\n" // the applet's declared requirement, on demand
              "Preparing display...done\n"
              "And Action!\n" // quiet from here on: the catalog's progress line is not shown
              "add 0 5\n"
              "answer 0 42\n"
              "savers 0 101\n"
              "anim 0 202\n"
              "ping 0 pong\n"
              "loaded 0 4\n"
              "have 0 1 1\n"
              "newer 0 0 0\n"
              "again 1532\n" // required by REQUIREPLUGINS already
              "options 1055\n"
              "disable 0\n"
              "enable 0\n"
              "unknown 1531\n"
              "isobject 0 63\n"
              "count 0 table 1\n"
              "set 0\n"
              "get 0 value\n"
              "missing 1496\n"
              "raise 1671\n" // the plug-in's own error code
              "message 0 Objtype failed: boom\n"
              "catalog 0\n"
              "text 0 fallback\n"
              "arguments 0 table 1\n" // "-user arg": the information option is no user argument
              "\nmain.qws:99: Cannot find plugin gone!\n")
        << r;

    const std::string info = read_whole_file(dir / "info.txt");
    EXPECT_EQ(info.rfind("::plugin\n2.1\n0x00020402\nmylib\nQuillmere tests\n", 0), 0u) << info;
    EXPECT_NE(info.find("::commands\nmylib.Add\na, b\nsum\n"), std::string::npos) << info;
    EXPECT_NE(info.find("::constants\nMYLIB_ANSWER\n"), std::string::npos) << info;
    EXPECT_EQ(info.find("ondemand"), std::string::npos) << "only bound plug-ins: " << info;
    EXPECT_TRUE(info.ends_with("::end\n")) << info;
}

// The requirements of the options and of the applet, each ending start-up with its error: a plug-in
// nobody has, a version too new for the plug-in there, and a tag list that does not parse.
TEST_F(PluginE2E, RequirementErrors) {
    plugin("mylib", dir / "mylib.qmp");
    plugin("_ondemand", dir / "Plugins" / "_ondemand.qmp");
    const std::string plain = write_applet("plain.qma", Steps().show("never", "mylib.add", {"1", "1"}, 1));
    qmapplet::Declared newer(DECLARED_PLUGIN, 1, "mylib");
    newer.transparency = 3; // the version asked for
    newer.load_flags = 0;   // and its revision
    const std::string too_new = write_applet("newer.qma", Steps(), {newer});
    const struct {
        std::vector<std::string> args;
        std::string loading, error;
    } cases[] = {
        // skipped plug-ins are only registered: the scan prints nothing, requiring binds them
        {{"-SKIPPLUGINS", "*", "-REQUIREPLUGINS", "ondemand|nosuch", plain},
         "Loading applet plain.qma...done\n\nLoading plugin ondemand.qmp...done\n",
         "This program requires nosuch.qmp!"},
        {{"-SKIPPLUGINS", "mylib|ondemand", too_new},
         "Loading applet newer.qma...done\n\nLoading plugin mylib.qmp...done\n",
         "This program requires mylib.qmp 3.0!"},
        {{"-REQUIREPLUGINS", "mylib", "-REQUIRETAGS", "mylib [x]", plain},
         "Loading plugin mylib.qmp...done\nLoading applet plain.qma...done\n",
         "Syntax error in tag format!"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "-PRINTERROR");
        const Outcome r = run_player(args);
        EXPECT_EQ(r.status, 1) << r;
        EXPECT_EQ(r.out, banner + c.loading + "\nError: " + c.error + "\n") << r;
        EXPECT_EQ(r.err, "") << r;
    }
}

// A linked program with a plug-in appended: it is written out into a private directory, loaded from
// there in preference to a copy beside the program, and the directory is gone after the run.
// Among the plug-ins, the example cut at 4,096 bytes (it ended every start with SIGBUS) and a FIFO
// named like a plug-in (it held every start): the scan passes over both with its failure line, the
// applet runs, and LoadPlugin of the cut file is the same catchable 1520.
TEST_F(PluginE2E, DamagedPluginFilesArePassedOver) {
    const std::string plugins = (dir / "Plugins").string();
    ASSERT_TRUE(
        qmapplet::write_file(plugins + "/example.qmp", read_whole_file(QM_EXAMPLE_PLUGIN).substr(0, 4096)));
    ASSERT_EQ(mkfifo((plugins + "/jam.qmp").c_str(), 0600), 0);
    const std::string applet =
        write_applet("main.qma", Steps().show("load", "loadplugin", {"\"Plugins/example\""}, 0));
    const Outcome r = run_player({applet});
    EXPECT_EQ(r.status, 0) << r;
    std::vector<std::string> lines = lines_of(r.out);
    std::sort(lines.begin(), lines.end());
    const std::string wanted[] = {
        "Loading plugin example.qmp...failed",
        "(Reason: Cannot load plugin: " + plugins + "/example.qmp: file too short)",
        "Loading plugin jam.qmp...failed",
        "(Reason: Cannot load plugin: " + plugins + "/jam.qmp: not a regular file)",
        "load 1520",
    };
    for (const std::string &line : wanted)
        EXPECT_TRUE(std::binary_search(lines.begin(), lines.end(), line)) << line << "\n" << r;
}

TEST_F(PluginE2E, LinkedProgramLoadsAppendedPlugins) {
    fs::create_directory(dir / "app");
    plugin("oldlib", dir / "app" / "mylib.qmp"); // a stale copy beside the program: known already, skipped
    // the program's configuration file puts its temporary files where the test can watch them
    std::ofstream(dir / "app" / "linked.ini") << "TEMPDIR = " << (dir / "tmp").string() << "\n";
    Steps s;
    s.show("add", "mylib.add", {"20", "22"}, 1)
        .keep("plugins", "getplugins", {})
        .show("loaded", "listitems", {"@plugins"}, 1)
        .field("version", "plugins", {"0", "\"version\""})
        .field("path", "plugins", {"0", "\"path\""});
    std::string error, player, plugin_bytes, linked;
    qmapplet::Applet a;
    a.code = qmapplet::assemble(s.text(), &error);
    ASSERT_FALSE(a.code.empty()) << error;
    ASSERT_TRUE(qmapplet::read_file(QM_PLAYER_PATH, &player));
    ASSERT_TRUE(qmapplet::read_file(fixture_dir + "/mylib.qmp", &plugin_bytes));
    ASSERT_TRUE(qmapplet::link(player,
                               qmapplet::plugin_chunk({{"mylib", plugin_bytes}}, true) + qmapplet::build(a),
                               &linked, &error))
        << error;
    const fs::path program = dir / "app" / "linked";
    ASSERT_TRUE(qmapplet::write_file(program.string(), linked, 0755));

    const Outcome r = run(program.string(), {});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.err, "");
    // linked programs are quiet: no loading lines
    const std::vector<std::string> out = lines_of(r.out);
    ASSERT_EQ(out.size(), 4u) << r;
    EXPECT_EQ(out[0], "add 0 42");
    EXPECT_EQ(out[1], "loaded 0 1");
    EXPECT_EQ(out[2], "version 2");
    const fs::path loaded_from = out[3].substr(5);
    EXPECT_EQ(loaded_from.filename(), "mylib.qmp") << r;
    EXPECT_EQ(loaded_from.parent_path().parent_path(), dir / "tmp") << r;
    // the private directory and everything in it are gone
    EXPECT_TRUE(fs::exists(dir / "tmp"));
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

// A display adapter with a main loop of its own runs the applet's main chunk inside it: the adapter's
// lines come before and after the applet's, with the chunk's result (0) handed back through the loop.
TEST_F(PluginE2E, DisplayAdapterRunsTheMainChunkInItsOwnLoop) {
    plugin("loopadapter", dir / "Plugins" / "loopadapter.qmp");
    Steps s;
    s.show("main", "isunicode", {}, 1);
    const std::string applet =
        write_applet("main.qma", s, {qmapplet::Declared(DECLARED_PLUGIN, 1, "loopadapter")});
    const Outcome r = run_player({"-QUIET", applet});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.err, "") << r;
    EXPECT_EQ(r.out, "loop in with the state\nmain 0 1\nloop out 0\n") << r;
}

} // namespace
