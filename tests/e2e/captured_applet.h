// An applet with one declared black display of a given size, run by the capture player, whose windows'
// pixels the test then reads.
#pragma once

#include <string>
#include <vector>

#include "e2e/e2e_util.h"
#include "qmapplet/qmapplet.h"
#include "startup/declared.h"
#include "test_util/applet.h"
#include "test_util/run_program.h"
#include "test_util/tempdir.h"

namespace e2e {

// The code that calls the global command name with the arguments (constants as the assembler writes
// them) and keeps one result in r0.
inline std::string qasm_call(const std::string &name, const std::vector<std::string> &args) {
    std::string s = "GLOBAL_GET r0, \"" + name + "\"\n";
    for (size_t i = 0; i < args.size(); i++)
        s += "LOADCONST r" + std::to_string(i + 1) + ", " + args[i] + "\n";
    return s + "CALL r0, " + std::to_string(args.size() + 1) + ", 1\n";
}

class CapturedApplet : protected test_util::TempDir {
  protected:
    // "NAME=value" entries that replace those of the offscreen environment
    std::vector<std::string> env_override;
    // flags of the declared display (DISPFLAG_LAYERS for a display with layers)
    int display_flags = 0;
    // runs main's code (without its RETURN) with the capture file in the temporary directory; the
    // further declarations follow the display's
    test_util::Outcome run(const std::string &code, int width, int height,
                           const std::vector<qmapplet::Declared> &more = {}) {
        qmapplet::Applet a = test_util::main_applet(".function main\n.source \"@main.qws\"\n.line 1\n" +
                                                    code + "RETURN r0, 1, 0\n.end\n");
        a.declared.insert(a.declared.end(), more.begin(), more.end());
        return run_applet(a, width, height);
    }
    // the same for an applet the test made (its own declarations kept), run by the given player
    test_util::Outcome run_applet(qmapplet::Applet a, int width, int height,
                                  const std::string &player = QM_CAPTURE_PLAYER) {
        qmapplet::Declared d(DECLARED_DISPLAY, 1);
        d.display.width = width;
        d.display.height = height;
        d.display.color = 0x000000;
        d.display.flags |= display_flags;
        a.declared.insert(a.declared.begin(), d);
        put("a.qma", qmapplet::build(a));
        std::vector<std::string> env = offscreen_env();
        for (const std::string &o : env_override) {
            const std::string key = o.substr(0, o.find('=') + 1);
            std::erase_if(env, [&](const std::string &e) { return e.compare(0, key.size(), key) == 0; });
            env.push_back(o);
        }
        env.push_back("QMT_CAPTURE=" + path("capture"));
        return test_util::run_program(player, {"-QUIET", "-PRINTERROR", path("a.qma")}, dir, env);
    }
    std::vector<Window> windows() { return read_capture(path("capture")); }
    // the code that saves the display's snapshot n as s<n>.png in the temporary directory
    std::string snap(int n) {
        return qasm_call("savesnapshot", {"\"" + path("s" + std::to_string(n) + ".png") + "\"", "0", "1"});
    }
};

} // namespace e2e
