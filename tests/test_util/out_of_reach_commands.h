// Commands that a run over every command with made-up arguments leaves out, one reason each: they end
// the run, reach other programs, the desktop, the machine's name service, serial ports or the user's
// preferences, or load shared objects. The command fuzzer and the sweep of hostile numbers share it.
#pragma once

#include <algorithm>
#include <iterator>
#include <string_view>

inline constexpr const char *out_of_reach_commands[] = {
    "end",              // ends the program
    "exitonerror",      // would let the first failing call end the program, and so every later one
    "execute",          // runs other programs
    "run",              // runs other programs
    "openurl",          // opens the desktop's viewer
    "openamigaguide",   // opens the desktop's viewer
    "runrexxscript",    // talks to other programs through their message ports
    "sendrexxcommand",  // talks to other programs through their message ports
    "createrexxport",   // a message port other programs may send to
    "createport",       // a message port other programs may send to
    "sendmessage",      // talks to other programs through their message ports
    "shownotification", // the desktop's notification service
    "resolvehostname",  // the machine's name service, which may ask another machine
    "tohostname",       // the machine's name service, which may ask another machine
    "toip",             // the machine's name service, which may ask another machine
    "openserialport",   // the machine's serial ports
    "loadplugin",       // loads shared objects from outside the folder of the run
    "saveprefs",        // writes the user's preferences folder
    "deleteprefs",      // deletes in the user's preferences folder
    "writeregistrykey", // writes the user's preferences folder
};

inline bool out_of_reach_command(std::string_view name) {
    return std::find(std::begin(out_of_reach_commands), std::end(out_of_reach_commands), name) !=
           std::end(out_of_reach_commands);
}
