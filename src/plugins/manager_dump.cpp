// The plug-in information file that start-up writes on request: every bound plug-in's version,
// capabilities and texts, the commands of its libraries (with their help strings when asked) and the
// names of its constants, in sections marked by "::" lines.
#include <cstdio>
#include <string>

#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "plugins/manager_internal.h"
#include "runtime/streams.h"

namespace {

// Builds the text of one bound plug-in at a time in a string and writes it to the stream before
// starting the next. dump_plugin_info puts down the version, capabilities and texts, then
// dump_libraries asks the plug-in itself for its commands and constants, so the plug-ins must
// still be loaded. A null text becomes an empty line, which keeps every later line in its place.
void add_line(std::string &out, const char *text) {
    if (text) out += text;
    out += '\n';
}

struct Library {
    const char *base;
    const qmPluginCommand *commands;
    const qmPluginConstant *constants;
    const qmPluginHelp *help;
};

// The library has to be chosen before the Get calls, whose answers may depend on it. Without
// GetHelpStrings the help pointer stays null.
Library select_library(const qmPluginInfo *info, int i) {
    if (info->SetCurrentLibrary) plugin_call(info, info->SetCurrentLibrary, i);
    Library lib{};
    lib.base = plugin_call(info, info->GetBaseTable);
    lib.commands = plugin_call(info, info->GetCommands);
    lib.constants = plugin_call(info, info->GetConstants);
    if (info->GetHelpStrings) lib.help = plugin_call(info, info->GetHelpStrings);
    return lib;
}

void dump_libraries(std::string &out, const qmPluginInfo *info, bool with_help) {
    // A plug-in without GetLibraryCount counts as having one library.
    const int count = info->GetLibraryCount ? plugin_call(info, info->GetLibraryCount) : 1;
    bool heading = false;
    for (int i = 0; i < count; i++) {
        const Library lib = select_library(info, i);
        if (!lib.commands) continue;
        if (!heading) out += "::commands\n";
        heading = true;
        std::string prefix;
        if (lib.base && lib.base[0]) {
            prefix = lib.base;
            // Base "snd" gives "snd.play", "snd:" gives "snd:play"; without a base the name stands
            // alone.
            if (prefix.back() != ':') prefix += '.';
        }
        for (int c = 0; lib.commands[c].name; c++) {
            out += prefix;
            add_line(out, lib.commands[c].name);
            if (!with_help) continue;
            // The help entries run parallel to the commands. With help on, each command takes
            // three lines, empty ones where there is no text.
            add_line(out, lib.help ? lib.help[c].arguments : nullptr);
            add_line(out, lib.help ? lib.help[c].results : nullptr);
        }
    }
    // A second walk puts the constants of all libraries into one section after all the commands,
    // so each library is selected again.
    heading = false;
    for (int i = 0; i < count; i++) {
        const Library lib = select_library(info, i);
        if (!lib.constants) continue;
        if (!heading) out += "::constants\n";
        heading = true;
        for (int c = 0; lib.constants[c].name; c++)
            add_line(out, lib.constants[c].name);
    }
}

} // namespace

int dump_plugin_info(const char *file_name, int with_help) {
    if (!file_name) return 0;
    qmStream *stream = open_stream(file_name, STREAM_WRITE, nullptr);
    if (!stream) {
        set_error_string(file_name);
        return ERR_WRITEFILE;
    }
    std::string out;
    bool written = true;
    for (qmPluginNode *n = plugin_list(); n; n = n->next) {
        if (!n->handle) continue;
        const qmPluginInfo *info = n->handle->info;
        // The longest version line needs 25 bytes: two numbers of up to 11 characters, the dot,
        // the line break and the null.
        char word[32];
        out += "::plugin\n";
        std::snprintf(word, sizeof word, "%d.%d\n", info->version, info->revision);
        out += word;
        std::snprintf(word, sizeof word, "0x%.8x\n", info->capabilities);
        out += word;
        for (const char *text : {info->name, info->author, info->description, info->copyright, info->url,
                                 info->date, info->settings, info->helpfile})
            add_line(out, text);
        if (n->mask & PLUGINCAPS_LIBRARY) dump_libraries(out, info, with_help != 0);
        // After one failed or short write nothing more is written.
        written = written && write_stream(stream, out.data(), int64_t(out.size())) == int64_t(out.size());
        out.clear();
    }
    written = written && write_stream(stream, "::end\n", 6) == 6;
    // The stream is closed even after a failed write; that failure then outranks the result of the
    // close.
    const int closed = close_written_stream(stream);
    return written ? closed : ERR_WRITE;
}
