// The system library's requester commands: they read and check their arguments, choose defaults, mark
// the current display while the requester runs, and turn the answers into script values. They also keep
// the last file and directory that a requester gave, where the next one starts.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "display/display.h"
#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "libs/system/requesters.h"
#include "libs/system/system_parts.h"
#include "os/qmos.h"
#include "platform/requester.h"
#include "runtime/command.h"
#include "runtime/kept_names.h"
#include "runtime/services.h"
#include "text/fonts/style_names.h"

namespace {

// Bounds a "filters" string, which is cut to 1023 bytes, and the two text fields read from an
// entry of a "filters" table; the pattern joined from such a table may grow longer.
constexpr int FILTER_SIZE = 1024;
// A flag carried in FileRequest's mode beside the mode number: 65537 is mode 1 with hide_icons
// set. It has to be taken out before the mode's range is checked.
constexpr int REQ_HIDEICONS = 65536;

// Shared between calls: cmd_file_request keeps the first, cmd_path_request the second, and neither
// looks at the other's. A cancelled or failed requester leaves them alone, while a new path too
// long for whole_path empties them.
std::string last_file_path, last_dir_path;

// The current display is marked while its requester runs; afterwards its input state starts afresh.
struct RequesterMark {
    // Taken once, so that the destructor clears the flag on the display that got it, even if
    // current_display has changed meanwhile. It is null when there is no display, and then nothing
    // is marked.
    displayarrayinfo *d = current_display;
    RequesterMark() {
        if (d) d->requester_open = 1;
    }
    ~RequesterMark() {
        if (!d) return;
        d->requester_open = 0;
        display_reset_input_state(d);
    }
    // A copy would clear the flag and reset the input state a second time, perhaps while the
    // requester still runs.
    RequesterMark(const RequesterMark &) = delete;
    RequesterMark &operator=(const RequesterMark &) = delete;
};

// Lets a unique_ptr own text that has to go back through qmos_free, as the answers of
// string_request and path_request do.
struct Freer {
    void operator()(void *p) const { qmos_free(p); }
};
using Block = std::unique_ptr<char, Freer>;

// An empty title becomes the applet's.
const char *title_or_applet(const char *title) {
    // The result is never null: without an applet title it is the empty string. The caller does
    // not own it and must not free it.
    if (title && *title) return title;
    const char *t = applet_text ? applet_text(APPLET_TEXT_TITLE) : nullptr;
    return t ? t : "";
}

void read_geometry(qmVmState *L, int table, qmReqGeometry *g) {
    opt_get_int(L, table, "x", &g->x, nullptr);
    opt_get_int(L, table, "y", &g->y, nullptr);
    opt_get_int(L, table, "width", &g->width, nullptr);
    opt_get_int(L, table, "height", &g->height, nullptr);
}

// The size counts the closing NUL, so 256 yields at most 255 bytes. A missing key gives an empty
// string.
std::string opt_string(qmVmState *L, int table, const char *key, int size) {
    std::string buffer(size_t(size), '\0');
    if (!opt_get_string(L, table, key, buffer.data(), size, nullptr)) return {};
    // Drops the zero bytes that filled the buffer; with them left in, size() would be the buffer's
    // size and empty() would be false even for an empty value.
    buffer.resize(std::strlen(buffer.c_str()));
    return buffer;
}

// A start place or a remembered place is kept whole; one past the longest path names no place at all
// (cut, it could name another), so the requester opens where it would without one.
std::string whole_path(std::string path) {
    // The size includes room for the NUL, so the longest path kept has QMOS_PATH_SIZE - 1 bytes.
    if (path.size() >= size_t(QMOS_PATH_SIZE)) return {};
    return path;
}

// A path option, whole, or none when it is past the longest path.
std::string opt_path(qmVmState *L, int table, const char *key) {
    // The extra byte makes an overlong path visible: it still fills QMOS_PATH_SIZE bytes after
    // being cut, and whole_path drops it. With a buffer one byte smaller the cut path would pass
    // for a whole one.
    return whole_path(opt_string(L, table, key, QMOS_PATH_SIZE + 1));
}

// Script paths use "/" alone.
void forward_slashes(std::string &path) {
    for (char &c : path)
        if (c == '\\') c = '/';
}

// "pics" and "a.png" give "pics/a.png", while "pics/" and "Work:" take the name directly. An empty
// directory adds no "/", which would turn a relative name into one at the root.
std::string join_path(const std::string &dir, const char *name) {
    if (dir.empty()) return name;
    const char last = dir.back();
    if (last == '/' || last == '\\' || last == ':') return dir + name;
    return dir + "/" + name;
}

int cmd_system_request(qmVmState *L) {
    check_args(L, 3, 4, 0, 0);
    const char *title = title_or_applet(arg_check_string(L, 1, nullptr));
    const char *body = arg_check_string(L, 2, nullptr);
    const char *buttons = arg_check_string(L, 3, nullptr);
    const int icon = arg_opt_integer(L, 4, 0);
    int chosen = 0;
    int rc;
    {
        // The block ends the mark as soon as the requester returns, so the display is released
        // before any result is pushed or error returned. The other requester commands use the same
        // pattern.
        RequesterMark mark;
        rc = system_request(L, mark.d, title, body, buttons, icon, 1, &chosen);
    }
    if (rc && rc != ERR_USERABORT) return rc; // a quit during the requester is no failure of it
    // After ERR_USERABORT this is still 0 unless the requester stored a choice. The other commands
    // here pass that code on as their result instead.
    vm_push_number(L, chosen);
    return 1;
}

int cmd_string_request(qmVmState *L) {
    check_args(L, 2, 6, 0, 0);
    const char *title = title_or_applet(arg_check_string(L, 1, nullptr));
    const char *body = arg_check_string(L, 2, nullptr);
    std::string text;
    int type = 0, maxlength = 0, password = 0;
    qmReqGeometry g;
    if (vm_type(L, 3) == QM_TTABLE) {
        if (vm_get_top(L) > 3) return ERR_TOOMANYARGS; // an options table ends the arguments
        opt_get_int(L, 3, "type", &type, nullptr);
        opt_get_int(L, 3, "maxlength", &maxlength, nullptr);
        opt_get_int(L, 3, "password", &password, nullptr);
        read_geometry(L, 3, &g);
        char *copy = nullptr;
        int length = 0, found = 0;
        opt_get_string_copy(L, 3, "text", 0, nullptr, &copy, &length, &found);
        // Tells a missing key, which leaves the text empty, from a text that was found but could
        // not be copied.
        if (found && !copy) return ERR_MEM;
        if (copy) text.assign(copy, size_t(length));
        qmos_free(copy);
    } else {
        text = arg_opt_string(L, 3, "", nullptr);
        type = arg_opt_integer(L, 4, 0);
        maxlength = arg_opt_integer(L, 5, 0);
        password = arg_opt_integer(L, 6, 0);
    }
    // Type 3 is the one that demands a number as its start text, checked below. A maxlength of 0
    // means the start text is not cut.
    if ((type != 0 && type != 3) || maxlength < 0) return ERR_WRONGUSAGE;
    if (maxlength > 0) {
        // the maximum length counts characters
        size_t i = 0;
        // Each round steps over one lead byte and the UTF-8 continuation bytes (10xxxxxx) after
        // it, so a character is never split. With maxlength 2, "aéb" (61 C3 A9 62) moves i to 1
        // and then to 3, which leaves "aé".
        for (int k = 0; k < maxlength && i < text.size(); k++)
            do
                i++;
            while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80);
        text.resize(i);
    }
    if (type == 3 && !text.empty()) {
        // The whole text must be a number: strtod reads "12.5" to its end but stops at the "a" of
        // "12a", which is refused. This runs after the cut, so "12a" with maxlength 2 passes as
        // "12".
        char *end = nullptr;
        std::strtod(text.c_str(), &end);
        if (end != text.c_str() + text.size()) return ERR_WRONGUSAGE;
    }
    char *answer = nullptr;
    int rc;
    {
        RequesterMark mark;
        rc = string_request(L, mark.d, title, body, text.c_str(), type, maxlength, password, &g, 1, &answer);
    }
    // Takes the answer over before rc is looked at, so it is freed on the error return as well as
    // after the push.
    Block hold(answer);
    if (rc) return rc;
    vm_push_string(L, answer ? answer : "");
    // The second result separates a requester that gave no answer ("" and 0) from one answered
    // with an empty text ("" and 1).
    vm_push_number(L, answer ? 1 : 0);
    return 2;
}

// The pattern of a "filters" table: the filter texts joined with "|", all-files filters left out.
int filters_pattern(qmVmState *L, int options, std::string *pattern) {
    vm_push_string(L, "filters");
    vm_direct_get(L, options);
    // The slot of the looked-up value. The loop drops what lies above it after an entry, and the
    // end of the function drops the slot too, so the caller's stack is unchanged on success and on
    // error.
    const int at = vm_get_top(L);
    int rc = 0;
    if (vm_type(L, at) == QM_TSTRING) {
        *pattern = std::string(vm_to_string(L, at)).substr(0, FILTER_SIZE - 1);
    } else if (vm_type(L, at) == QM_TTABLE) {
        // Entries count from 0 and end at the first Nil, so a gap in the table hides what follows
        // it.
        for (int i = 0;; i++) {
            vm_direct_get_index(L, at, i);
            const int entry = vm_get_top(L);
            if (vm_type(L, entry) == QM_TNIL) {
                vm_set_top(L, at);
                break;
            }
            if (vm_type(L, entry) != QM_TTABLE) {
                rc = ERR_TABLEORNIL;
            } else {
                char description[FILTER_SIZE] = "", filter[FILTER_SIZE] = "";
                int hide = 0;
                // The description is required of every entry reached, though the filter text alone
                // goes into the pattern.
                if (!opt_get_string(L, entry, "description", description, sizeof description, nullptr)) {
                    set_error_string("Description");
                    rc = ERR_MISSINGFIELD;
                } else if (!opt_get_string(L, entry, "filter", filter, sizeof filter, nullptr)) {
                    set_error_string("filter");
                    rc = ERR_MISSINGFIELD;
                } else {
                    opt_get_int(L, entry, "hidefilter", &hide, nullptr);
                    if (!is_all_files_pattern(filter)) {
                        // The separator depends on what is already in the pattern, not on the
                        // index, so a skipped first entry leaves no leading "|". If all entries
                        // are skipped, the pattern stays empty.
                        if (!pattern->empty()) *pattern += "|";
                        *pattern += filter;
                    }
                }
            }
            vm_set_top(L, at);
            if (rc) break;
        }
    }
    vm_set_top(L, at - 1);
    return rc;
}

int cmd_file_request(qmVmState *L) {
    check_args(L, 1, 5, 0, 0);
    // Unlike the system, string, list and colour requesters, this one passes an empty title on as
    // it is; so do the path and font requesters.
    const char *title = arg_check_string(L, 1, nullptr);
    std::string pattern, path, file;
    int mode = 0;
    qmReqGeometry g;
    if (vm_type(L, 2) == QM_TTABLE) {
        if (vm_get_top(L) > 2) return ERR_TOOMANYARGS; // an options table ends the arguments
        opt_get_int(L, 2, "mode", &mode, nullptr);
        read_geometry(L, 2, &g);
        path = opt_path(L, 2, "path");
        file = opt_path(L, 2, "file");
        if (const int rc = filters_pattern(L, 2, &pattern)) return rc;
    } else {
        pattern = arg_opt_string(L, 2, "", nullptr);
        mode = arg_opt_integer(L, 3, 0);
        path = whole_path(arg_opt_string(L, 4, "", nullptr));
        file = whole_path(arg_opt_string(L, 5, "", nullptr));
    }
    const int hide_icons = (mode & REQ_HIDEICONS) ? 1 : 0;
    mode &= ~REQ_HIDEICONS;
    forward_slashes(path);
    // The remembered file serves only when neither place is given, so a caller's path is never
    // paired with an old file name. A place dropped as too long counts as not given.
    // "/home/u/a.png" splits into "/home/u" and "a.png".
    if (path.empty() && file.empty() && !last_file_path.empty()) {
        const size_t slash = last_file_path.rfind('/');
        path = slash == std::string::npos ? "" : last_file_path.substr(0, slash);
        file = slash == std::string::npos ? last_file_path : last_file_path.substr(slash + 1);
    }
    if (mode < 0 || mode > 2) return ERR_WRONGUSAGE;
    qmFileResult result;
    int rc;
    {
        RequesterMark mark;
        rc = file_request(L, mark.d, title, pattern.c_str(), mode, path.empty() ? nullptr : path.c_str(),
                          file.empty() ? nullptr : file.c_str(), nullptr, hide_icons, &g, 1, &result);
    }
    // Frees the result on every return below, the error one included; the names and directory are
    // used from it until then.
    struct Hold {
        qmFileResult *r;
        ~Hold() { free_file_result(r); }
    } hold{&result};
    if (rc) return rc;
    const std::string dir = result.chosen && result.directory ? result.directory : "";
    // Mode 1 returns a table from index 0 closed by an empty string: directory "/p" with names "a"
    // and "b" gives "/p/a", "/p/b", "". After a cancel the table holds just the empty string.
    if (mode == 1) {
        vm_new_table(L);
        int n = 0;
        if (result.chosen && result.names) {
            const char *name = result.names;
            // The names lie back to back, each with its own NUL, so the step is the length plus
            // one, and count tells where to stop.
            for (int i = 0; i < result.count; i++, name += std::strlen(name) + 1) {
                vm_push_string(L, join_path(dir, name).c_str());
                vm_direct_set_index(L, -2, n++);
            }
        }
        vm_push_string(L, "");
        vm_direct_set_index(L, -2, n);
    } else {
        vm_push_string(L, result.chosen && result.names ? join_path(dir, result.names).c_str() : "");
    }
    // remembered by its full path: the next requester starts there whatever folder is current by then
    if (result.chosen && result.names && result.count > 0)
        last_file_path = whole_path(join_path(fixed_file_name(L, dir.c_str(), KEPT_EXISTING), result.names));
    return 1;
}

int cmd_path_request(qmVmState *L) {
    check_args(L, 1, 3, 0, 0);
    const char *title = arg_check_string(L, 1, nullptr);
    int mode = 0;
    std::string path;
    qmReqGeometry g;
    if (vm_type(L, 2) == QM_TTABLE) {
        if (vm_get_top(L) > 2) return ERR_TOOMANYARGS; // an options table ends the arguments
        opt_get_int(L, 2, "mode", &mode, nullptr);
        read_geometry(L, 2, &g);
        path = opt_path(L, 2, "path");
    } else {
        mode = arg_opt_integer(L, 2, 0);
        path = whole_path(arg_opt_string(L, 3, "", nullptr));
    }
    // Lets through 0 and 2 alone: 1 and 3 both leave bit 0 set, and a negative mode leaves high
    // bits.
    if (mode & ~2) return ERR_WRONGUSAGE;
    forward_slashes(path);
    if (path.empty()) path = last_dir_path;
    char *answer = nullptr;
    int rc;
    {
        RequesterMark mark;
        rc = path_request(L, mark.d, title, mode, path.empty() ? nullptr : path.c_str(), &g, 1, &answer);
    }
    Block hold(answer);
    if (rc) return rc;
    // The script gets the answer as the requester gave it, while the remembered copy goes through
    // fixed_file_name first. No answer keeps the old directory.
    if (answer) last_dir_path = whole_path(fixed_file_name(L, answer, KEPT_EXISTING));
    vm_push_string(L, answer ? answer : "");
    return 1;
}

int cmd_font_request(qmVmState *L) {
    check_args(L, 1, 3, 0, 0);
    const char *title = arg_check_string(L, 1, nullptr);
    std::string font;
    int size = 0;
    qmReqGeometry g;
    if (vm_type(L, 2) == QM_TTABLE) {
        if (vm_get_top(L) > 2) return ERR_TOOMANYARGS; // an options table ends the arguments
        opt_get_int(L, 2, "size", &size, nullptr);
        read_geometry(L, 2, &g);
        font = opt_string(L, 2, "font", 256);
    } else {
        font = std::string(arg_opt_string(L, 2, "", nullptr)).substr(0, 255);
        size = arg_opt_integer(L, 3, 0);
    }
    qmFontResult r{};
    // Copies the NUL too. There is no length check here: both argument forms limit the name to 255
    // bytes, so at most 256 are written, and a larger limit above would need a larger family
    // field.
    std::memcpy(r.family, font.c_str(), font.size() + 1);
    r.size = size;
    // The neutral weight, the same 80 that the name loop below skips; change both together.
    r.weight = 80;
    int rc;
    {
        RequesterMark mark;
        rc = font_request(L, mark.d, title, font.c_str(), size, &g, 1, &r);
    }
    if (rc) return rc;
    std::string name = r.family;
    // Kind 0 is the weight and kind 1 the slant, so a weight's name comes before a slant's. The
    // neutral values, 80 and 0, add nothing, and a value without an entry in style_names shows up
    // in the numeric fields alone.
    for (int kind = 0; kind < 2; kind++) {
        const int value = kind == 0 ? r.weight : r.slant;
        if (value == (kind == 0 ? 80 : 0)) continue;
        for (const qmStyleName &s : style_names)
            if (s.kind == kind && s.value == value) name += std::string(" ") + s.name;
    }
    vm_new_table(L);
    table_put_string(L, "name", name.c_str());
    table_put_string(L, "family", r.family);
    table_put_int(L, "size", r.size);
    table_put_int(L, "weight", r.weight);
    table_put_int(L, "slant", r.slant);
    table_put_int(L, "underline", r.underline);
    table_put_int(L, "strikeout", r.strikeout);
    table_put_int(L, "bold", r.bold);
    table_put_int(L, "italic", r.italic);
    table_put_number(L, "color", r.color);
    return 1;
}

int cmd_list_request(qmVmState *L) {
    check_args(L, 3, 4, 0, 0);
    const char *title = title_or_applet(arg_check_string(L, 1, nullptr));
    const char *body = arg_check_string(L, 2, nullptr);
    arg_check_table(L, 3);
    int active = -1;
    qmReqGeometry g;
    // No ERR_TOOMANYARGS test as in the other commands: the table is already the last argument
    // that check_args allows.
    if (vm_type(L, 4) == QM_TTABLE) {
        opt_get_int(L, 4, "active", &active, nullptr);
        read_geometry(L, 4, &g);
    } else {
        active = arg_opt_integer(L, 4, -1);
    }
    std::string block;
    int count = 0;
    // The count is also the index, from 0, and the first Nil ends the list. Numbers are accepted
    // and entered as their text.
    for (;; count++) {
        vm_direct_get_index(L, 3, count);
        const int t = vm_type(L, -1);
        if (t == QM_TNIL) {
            vm_set_top(L, -2);
            break;
        }
        if (t != QM_TSTRING && t != QM_TNUMBER) {
            vm_set_top(L, -2);
            return ERR_STRINGEXPECTED;
        }
        const char *entry = vm_to_string(L, -1);
        block += *entry ? entry : " "; // an empty entry would end the list
        block += '\0';
        vm_set_top(L, -2);
    }
    if (count == 0) return ERR_WRONGUSAGE;
    // A second NUL marks the end of the list: "a", "" and "b" become "a", " ", "b", each with its
    // NUL, then one more.
    block += '\0';
    // An index outside the list is no error but means no active entry: with 3 entries, 3 becomes
    // -1.
    if (active < -1 || active >= count) active = -1;
    int chosen = -1;
    int rc;
    {
        RequesterMark mark;
        rc = list_request(L, mark.d, title, body, block.data(), active, &g, 1, &chosen);
    }
    if (rc) return rc;
    vm_push_number(L, chosen);
    return 1;
}

int cmd_color_request(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    const char *title = title_or_applet(arg_check_string(L, 1, nullptr));
    int initial = -1;
    qmReqGeometry g;
    if (vm_type(L, 2) == QM_TTABLE) {
        opt_get_int(L, 2, "color", &initial, nullptr);
        read_geometry(L, 2, &g);
    } else {
        initial = arg_opt_integer(L, 2, -1);
    }
    // The script sees -1 when the requester succeeds without storing a colour.
    int colour = -1;
    int rc;
    {
        RequesterMark mark;
        rc = color_request(L, mark.d, title, initial, &g, 1, &colour);
    }
    if (rc) return rc;
    vm_push_number(L, colour);
    return 1;
}

} // namespace

// After this a FileRequest or PathRequest without a start place passes none on, as before the
// first answer.
void system_requesters_reset() {
    last_file_path.clear();
    last_dir_path.clear();
}

// Ties the script names to the functions above, which are local to this file; the null pair marks
// the end and must stay last.
const qmCommandEntry system_requester_commands[] = {
    {"SystemRequest", cmd_system_request},
    {"StringRequest", cmd_string_request},
    {"FileRequest", cmd_file_request},
    {"PathRequest", cmd_path_request},
    {"FontRequest", cmd_font_request},
    {"ListRequest", cmd_list_request},
    {"ColorRequest", cmd_color_request},
    {nullptr, nullptr},
};
