// Listing pieces of the applets about scaled displays: calls with an option table, the sdlinput
// plug-in's user actions, attributes printed, waits for the window and for a handler's end.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "e2e/captured_applet.h"

namespace e2e {

// GetAttribute(#DISPLAY, 0, attribute)
constexpr int ATTR_DISPLAY = 21, ATTRWIDTH = 0, ATTRHEIGHT = 1, ATTRSCALEMODE = 43, ATTRRAWWIDTH = 67;

// The code that prints GetAttribute(#DISPLAY, 0, attribute).
inline std::string print_attribute(int attribute) {
    std::string call =
        qasm_call("getattribute", {std::to_string(ATTR_DISPLAY), "0", std::to_string(attribute)});
    call.replace(call.rfind(", 1\n"), 4, ", 2\n");
    return call + "GLOBAL_GET r1, \"debugprint\"\nCOPY r2, r0\nCALL r1, 2, 1\n";
}

// name(args..., {fields}), the table built in the register after the arguments.
inline std::string call_with_table(const std::string &name, const std::vector<std::string> &args,
                                   const std::vector<std::pair<std::string, std::string>> &fields) {
    std::string s = "GLOBAL_GET r0, \"" + name + "\"\n";
    for (size_t i = 0; i < args.size(); i++)
        s += "LOADCONST r" + std::to_string(i + 1) + ", " + args[i] + "\n";
    const std::string t = "r" + std::to_string(args.size() + 1);
    s += "TABLE_NEW " + t + ", 0, 0\n";
    for (const auto &[key, value] : fields)
        s += "INDEX_SET " + t + ", \"" + key + "\", " + value + "\n";
    return s + "CALL r0, " + std::to_string(args.size() + 2) + ", 1\n";
}

// sdlinput.<command>(args...)
inline std::string input(const std::string &command, const std::vector<std::string> &args) {
    std::string s = "GLOBAL_GET r0, \"sdlinput\"\nINDEX_GET r0, r0, \"" + command + "\"\n";
    for (size_t i = 0; i < args.size(); i++)
        s += "LOADCONST r" + std::to_string(i + 1) + ", " + args[i] + "\n";
    return s + "CALL r0, " + std::to_string(args.size() + 1) + ", 1\n";
}

// InstallEventHandler({event = function})
inline std::string handle(const std::string &event, const std::string &function) {
    return "GLOBAL_GET r0, \"installeventhandler\"\nTABLE_NEW r1, 0, 0\nMAKECLOSURE r2, " + function +
           "\nINDEX_SET r1, \"" + event + "\", r2\nCALL r0, 2, 1\n";
}

// Waits until the window is the width wide (a scaled display tells its script no size events); label
// names the loop, unique in its function.
inline std::string wait_for_window_width(int width, const std::string &label = "resized") {
    std::string get =
        qasm_call("getattribute", {std::to_string(ATTR_DISPLAY), "0", std::to_string(ATTRRAWWIDTH)});
    get.replace(get.rfind(", 1\n"), 4, ", 2\n");
    return label + ":\n" + qasm_call("wait", {"1"}) + get + "TESTEQ 0, r0, " + std::to_string(width) +
           "\nJUMP " + label + "\n";
}

// Waits until the file exists (the test's go-ahead); label names the loop.
inline std::string wait_for_file(const std::string &file, const std::string &label) {
    std::string exists = qasm_call("exists", {"\"" + file + "\""});
    exists.replace(exists.rfind(", 1\n"), 4, ", 2\n");
    return label + ":\n" + qasm_call("wait", {"1"}) + exists + "TEST r0, r0, 0\nJUMP " + label + "\n";
}

// A loop of WaitEvent that a handler ends.
inline std::string wait_for_end() {
    return "wait:\nGLOBAL_GET r0, \"waitevent\"\nCALL r0, 1, 1\nJUMP wait\n";
}

// A handler that runs the code and ends the script.
inline std::string ending_handler(const std::string &name, const std::string &code) {
    return ".function " + name + "\n.params 1\n" + code + qasm_call("end", {}) + "RETURN r0, 1, 0\n.end\n";
}

} // namespace e2e
