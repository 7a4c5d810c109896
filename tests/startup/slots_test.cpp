// The records of function pointers through which lower folders reach higher ones, and the single slots
// of that kind: once start-up has run as the program runs it (options, libraries, plug-in scan, the
// applet with its display opened), every slot is filled, except the few that are empty by design, each
// listed below with its reason. The records and slots are found by reading the headers of src/, so a
// new record or slot must be listed here, and a new member of a record is walked at once.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "anims/anim.h"
#include "anims/anim_load.h"
#include "anims/anim_play.h"
#include "display/display.h"
#include "display/display_backend.h"
#include "display/display_options.h"
#include "display/display_size.h"
#include "display/double_buffer.h"
#include "display/menus.h"
#include "display/open_display.h"
#include "display/positions.h"
#include "display/video_seams.h"
#include "draw/clip_region.h"
#include "draw/draw_options.h"
#include "engine/vm.h"
#include "events/event_loop.h"
#include "events/event_posting.h"
#include "fx/effect.h"
#include "gfx/bitmap.h"
#include "gfx/blend.h"
#include "gfx/blit.h"
#include "gfx/kernels.h"
#include "gfx/video_bitmap.h"
#include "layers/async_draw.h"
#include "layers/composite.h"
#include "layers/damage.h"
#include "layers/layer_content.h"
#include "layers/layer_state.h"
#include "layers/layers.h"
#include "layers/render_object.h"
#include "libs/dos/dirs.h"
#include "libs/dos/programs.h"
#include "libs/encodings/images.h"
#include "libs/palette/palette_lib.h"
#include "libs/system/errorfuncs.h"
#include "libs/system/plugins_commands.h"
#include "libs/system/requesters.h"
#include "media/anim/anim_decoder.h"
#include "media/audio/audio.h"
#include "media/image/image_codec.h"
#include "objects/bgpic.h"
#include "objects/bgpic_images.h"
#include "objects/brush.h"
#include "objects/output.h"
#include "objects/palette.h"
#include "objects/palette_std.h"
#include "os/qmos_files.h"
#include "os/qmos_locale.h"
#include "os/qmos_sockets.h"
#include "platform/input.h"
#include "platform/qmos_events_sdl.h"
#include "platform/qmos_menu.h"
#include "platform/qmos_window.h"
#include "plugins/host_hooks.h"
#include "plugins/image_source.h"
#include "qmapplet/qmapplet.h"
#include "runtime/applet.h"
#include "runtime/command.h"
#include "runtime/dirhandles.h"
#include "runtime/errors.h"
#include "runtime/events.h"
#include "runtime/services.h"
#include "runtime/streams.h"
#include "shapes/border_image.h"
#include "shapes/outlines.h"
#include "shapes/renderer.h"
#include "sprites/move.h"
#include "sprites/sprite_video.h"
#include "startup/catalogs.h"
#include "startup/container.h"
#include "startup/declared.h"
#include "startup/options.h"
#include "startup/startup.h"
#include "startup_util.h"
#include "test_util/applet.h"
#include "text/fonts/fonts.h"

namespace {

namespace fs = std::filesystem;

// --- what the headers declare ---

// The text without comments and preprocessor lines (macros may spell declarations that are no
// variables of their own).
std::string without_comments(const std::string &text) {
    // Copies the text piece by piece and leaves out what must not be parsed. The branches are
    // tried in order at each position, and one that skips or copies a longer piece moves the index
    // past it, so a comment mark inside a string is never seen as a comment.
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        // A # opens a preprocessor line only when nothing but blanks precedes it on its line. This
        // is judged by what has been copied so far, so a # after a block comment at the start of a
        // line counts too.
        if (text[i] == '#' && (out.empty() || out.find_last_not_of(" \t") == std::string::npos ||
                               out[out.find_last_not_of(" \t")] == '\n')) {
            // A newline after a backslash continues the macro, so it is skipped as well. The
            // newline that ends the directive is left for the next round to copy; without it a
            // directive on the following line would not be seen as starting a line.
            while (i < text.size() && (text[i] != '\n' || text[i - 1] == '\\'))
                i++;
        } else if (text.compare(i, 2, "//") == 0) {
            // The newline stays in the text here too, so the words on both sides of it remain
            // apart.
            while (i < text.size() && text[i] != '\n')
                i++;
        } else if (text.compare(i, 2, "/*") == 0) {
            // A block comment that is never closed swallows the rest of the text.
            const size_t end = text.find("*/", i + 2);
            i = end == std::string::npos ? text.size() : end + 2;
        } else if (text[i] == '"') { // a string may hold "//" (an extern "C" block, a path)
            // Strings are copied whole, quotes included, because read_headers later recognises a
            // linkage block by its quoted "C".
            out += text[i++];
            while (i < text.size() && text[i] != '"')
                out += text[i++];
            if (i < text.size()) out += text[i++];
        } else {
            out += text[i++];
        }
    }
    return out;
}

// Turns each run of white space, newlines included, into one blank and drops it at both ends: "int
// (*\n  hook)(int)" becomes "int (* hook)(int)". The patterns in read_headers count on this, so
// they allow for one optional blank at most and work on declarations spread over several lines.
std::string squeeze(const std::string &s) {
    std::string out;
    for (char c : s) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += c;
        }
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    if (!out.empty() && out.front() == ' ') out.erase(0, 1);
    return out;
}

// Each declaration that starts with the keyword, up to its semicolon, squeezed.
std::vector<std::string> declarations_from(const std::string &text, const std::string &keyword) {
    // The keyword is passed with its trailing blank. The search goes on one character after each
    // hit, not after the end of the declaration, so declarations nested in a found one are
    // returned as entries of their own.
    std::vector<std::string> out;
    for (size_t at = text.find(keyword); at != std::string::npos; at = text.find(keyword, at + 1)) {
        // The keyword must be a whole word: a hit that is the tail of a longer identifier is
        // passed over.
        if (at > 0 && (std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '_'))
            continue;
        // Semicolons inside parentheses or braces do not end the declaration. A depth below zero
        // means that the scope around the declaration closes before any semicolon came, and the
        // text is cut there.
        int depth = 0;
        size_t end = at;
        for (; end < text.size(); end++) {
            if (text[end] == '(' || text[end] == '{') depth++;
            if (text[end] == ')' || text[end] == '}') depth--;
            if ((text[end] == ';' && depth == 0) || depth < 0) break;
        }
        out.push_back(squeeze(text.substr(at, end - at)));
    }
    return out;
}

// The statements of a text between top-level semicolons (parentheses and braces kept inside).
std::vector<std::string> statements(const std::string &body) {
    // Only a semicolon at depth zero closes a statement. A member function with a body has none
    // after its brace, so it runs together with the next member, and that joined text matches no
    // member pattern. Whatever follows the last semicolon is dropped.
    std::vector<std::string> out;
    std::string current;
    int depth = 0;
    for (char c : body) {
        if (c == '(' || c == '{' || c == '[') depth++;
        if (c == ')' || c == '}' || c == ']') depth--;
        if (c == ';' && depth == 0) {
            out.push_back(squeeze(current));
            current.clear();
        } else {
            current += c;
        }
    }
    return out;
}

// The result of read_headers, with names as keys so that both tests can compare it with the
// hand-written lists below.
struct Declarations {
    // records: type -> member names in order, one per pointer-sized word; only types whose members are
    // all function pointers or plain pointers (at least one function pointer) are records
    std::map<std::string, std::vector<std::string>> records;
    // While the headers are read, this takes in other plain extern variables too, an int for
    // example; the last pass of read_headers removes those whose type is not in records.
    std::map<std::string, std::string> instances; // record instance -> its type
    std::set<std::string> slots;                  // single function-pointer variables
    // Serves the failure messages only. Entries stay here even when their instance is removed from
    // the map above.
    std::map<std::string, std::string> where;     // instance or slot -> header
};

// Works in two passes over all headers: first the names of function-pointer types, then structs
// and extern variables. A struct may use an alias from another header, and the directory walk
// promises no order, so the aliases must be complete before any struct is judged.
Declarations read_headers(const fs::path &src) {
    // The stripped texts are kept because both passes need them; the paths are relative to src for
    // the messages.
    std::vector<std::pair<std::string, std::string>> headers; // path, text
    for (const auto &entry : fs::recursive_directory_iterator(src))
        if (entry.is_regular_file() && entry.path().extension() == ".h") {
            std::ifstream in(entry.path());
            std::stringstream ss;
            ss << in.rdbuf();
            headers.emplace_back(fs::relative(entry.path(), src).string(), without_comments(ss.str()));
        }
    // Matches "using Hook = int (*)(int)" and captures Hook; the next pattern does the same for
    // "typedef int (*Hook)(int)".
    const std::regex alias_using(R"(^using (\w+) = [^(]*\( ?\* ?\) ?\(.*)");
    const std::regex alias_typedef(R"(^typedef [^(]*\( ?\* ?(\w+) ?\) ?\(.*)");
    // From "void (*draw[4])(int)" this captures draw and 4; without brackets the second group
    // stays unmatched. The array size must be written in digits, since a named constant does not
    // match and makes the struct no record.
    const std::regex fn_member(R"(^[^(]*\( ?\* ?(\w+) ?(?:\[ ?(\d+) ?\])? ?\) ?\(.*)");
    // Fits "Hook draw" but just as well "int count", so a match counts only together with a look
    // into the aliases.
    const std::regex typed_member(R"(^(?:const )?(\w+) (\w+)$)");
    // Fits "const char *name". The name must end the statement: a plain pointer with an
    // initialiser, an array of pointers or two pointers in one declaration does not match, and the
    // struct is then no record.
    const std::regex pointer_member(R"(^[\w ]*?\*+ ?(\w+)$)");
    // Exactly a type and a name, with an optional "struct" before them. A variable of an alias
    // type has the same spelling, so it is caught here and sorted out at the end.
    const std::regex extern_instance(R"(^extern (?:struct )?(\w+) (\w+)$)");
    const std::regex extern_slot(R"(^extern [^(]*\( ?\* ?(\w+) ?\) ?\(.*)");

    std::set<std::string> aliases;
    for (const auto &[path, text] : headers) {
        std::smatch m;
        for (const std::string &s : declarations_from(text, "using "))
            if (std::regex_match(s, m, alias_using)) aliases.insert(m[1]);
        for (const std::string &s : declarations_from(text, "typedef "))
            if (std::regex_match(s, m, alias_typedef)) aliases.insert(m[1]);
    }
    Declarations d;
    for (const auto &[path, text] : headers) {
        for (size_t at = text.find("struct "); at != std::string::npos; at = text.find("struct ", at + 7)) {
            // Again only the whole word counts, not the end of a longer identifier.
            if (at > 0 && (std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '_'))
                continue;
            size_t i = at + 7;
            const size_t name_start = i;
            while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_'))
                i++;
            const std::string name = text.substr(name_start, i - name_start);
            while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
                i++;
            // Only a name followed directly by an opening brace is a definition. Forward
            // declarations, uses such as "struct Item *next", structs without a name and those
            // with a base class are passed over.
            if (name.empty() || i >= text.size() || text[i] != '{') continue;
            // Finds the brace that closes the struct, stepping over nested ones; the text between
            // the two is its body.
            int depth = 0;
            size_t end = i;
            for (; end < text.size(); end++) {
                if (text[end] == '{') depth++;
                if (text[end] == '}' && --depth == 0) break;
            }
            std::vector<std::string> members;
            // One member that fits none of the patterns is enough to clear this, since the words
            // of such a struct could no longer be matched with names one to one.
            bool record = true;
            int functions = 0;
            for (const std::string &s : statements(text.substr(i + 1, end - i - 1))) {
                if (s.empty()) continue;
                std::smatch m;
                if (std::regex_match(s, m, fn_member)) {
                    // An array takes one word per element, so it is spread out: draw[4] gives the
                    // four names draw[0] to draw[3]. This keeps the index in the member list equal
                    // to the index of the word in memory.
                    const int n = m[2].matched ? std::stoi(m[2]) : 1;
                    for (int k = 0; k < n; k++)
                        members.push_back(m[2].matched ? std::string(m[1]) + "[" + std::to_string(k) + "]"
                                                       : std::string(m[1]));
                    functions++;
                } else if (std::regex_match(s, m, typed_member) && aliases.count(m[1])) {
                    members.push_back(m[2]);
                    functions++;
                } else if (std::regex_match(s, m, pointer_member)) {
                    // A plain pointer takes up a word and is walked like the others, but it does
                    // not make the struct a record by itself.
                    members.push_back(m[1]);
                } else {
                    record = false;
                }
            }
            if (record && functions > 0) d.records[name] = members;
        }
        for (const std::string &s : declarations_from(text, "extern ")) {
            std::smatch m;
            // A linkage block comes back as one long text that fits no variable. Nothing is lost
            // by skipping it, because the search also returns the extern declarations inside it
            // one by one.
            if (s.rfind("extern \"C\"", 0) == 0) continue;
            if (std::regex_match(s, m, extern_instance)) {
                d.instances[m[2]] = m[1];
                d.where[m[2]] = path;
            } else if (std::regex_match(s, m, extern_slot)) {
                d.slots.insert(m[1]);
                d.where[m[1]] = path;
            }
        }
    }
    // instances of types that are no records are no concern here; those of function-pointer aliases are
    // single slots
    for (auto it = d.instances.begin(); it != d.instances.end();) {
        // Must come before the erase: an alias is no record type, so the entry is about to be
        // removed from the instances.
        if (aliases.count(it->second)) d.slots.insert(it->first);
        if (!d.records.count(it->second))
            it = d.instances.erase(it);
        else
            ++it;
    }
    return d;
}

// --- what the program holds ---

struct RecordEntry {
    // For a record with no type given, this is the key into the instances read from the headers,
    // so it must be the variable's exact name. It is also the first half of the "record.member"
    // names in empty_by_design.
    const char *name;
    const char *type; // only for records that no header declares as a variable
    // Points at the live record, so the words are read when the walk runs and not when the list is
    // built.
    const void *address;
    size_t size;
};
// Spells the name from the same token that gives the address and size, so the three cannot drift
// apart.
#define RECORD(r)                                                                                            \
    RecordEntry {                                                                                            \
#r, nullptr, &r, sizeof r                                                                            \
    }

// Slots have different function types, so each entry brings its own small test instead of an
// address. It looks at the variable when called, which lets the list be built at any time.
struct SlotEntry {
    const char *name;
    bool (*filled)();
};
// The lambda captures nothing, which is what lets it turn into a plain function pointer; the slot
// must therefore be a variable of static storage.
#define SLOT(s)                                                                                              \
    SlotEntry {                                                                                              \
#s, [] { return s != nullptr; }                                                                      \
    }

// Built anew on each call. This matters for the entry at the end, whose address is asked from the
// platform at that moment: the start-up test calls this after player_start.
std::vector<RecordEntry> records() {
    return {
        RECORD(anim_play_clock),
        RECORD(anim_readers),
        RECORD(asyncdraw_services),
        RECORD(audio_hooks),
        RECORD(bgpic_brush_hooks),
        RECORD(bgpic_display_hooks),
        RECORD(bgpic_hooks),
        RECORD(brush_hooks),
        RECORD(clip_region_hooks),
        RECORD(composite_services),
        RECORD(container_services),
        RECORD(declared_services),
        RECORD(dir_adapter_calls),
        RECORD(display_backend),
        RECORD(display_content),
        RECORD(display_option_services),
        RECORD(display_services),
        RECORD(display_size_services),
        RECORD(dos_pack_hooks),
        RECORD(dos_startup_hooks),
        RECORD(double_buffer_hooks),
        RECORD(draw_hooks),
        RECORD(gfx_kernels),
        RECORD(host_brush_hooks),
        RECORD(host_icon_hooks),
        RECORD(image_codecs),
        RECORD(image_host_hooks),
        RECORD(image_native_decoder),
        RECORD(layer_content_services),
        RECORD(layer_services),
        RECORD(menu_backend),
        RECORD(move_clock),
        RECORD(network_event_services),
        RECORD(open_display_services),
        RECORD(output_hooks),
        RECORD(palette_hooks),
        RECORD(program_facts),
        RECORD(redraw_services),
        RECORD(render_lookups),
        RECORD(run_services),
        RECORD(sound_event_hooks),
        RECORD(sprite_build_hooks),
        RECORD(startup_hooks),
        RECORD(stream_adapter_calls),
        RECORD(video_seams),
        // kept by the platform behind its setter (the OS layer's event hooks, also behind a setter, put
        // defaults in every empty member and need no walk)
        RecordEntry{"pump_services", "qmos_pump_services", qmos_pump_services_in_use(),
                    sizeof(qmos_pump_services)},
    };
}

std::vector<SlotEntry> slots() {
    return {
        SLOT(anim_streams_shutdown),
        SLOT(applet_text),
        SLOT(catalog_linked_resolve),
        SLOT(command_find_layer),
        SLOT(command_redirect_linked_file),
        SLOT(draw_options_layer_count),
        SLOT(error_print_hook),
        SLOT(error_requester_hook),
        SLOT(event_builtin_handle),
        SLOT(event_builtin_wait),
        SLOT(event_can_switch_mode),
        SLOT(event_checks_suspended),
        SLOT(event_quit_key),
        SLOT(event_shutting_down),
        SLOT(font_close_hook),
        SLOT(fx_family_override),
        SLOT(gfx_blend_remap_service),
        SLOT(gfx_display_adapter_data),
        SLOT(gfx_remap_service),
        SLOT(gfx_video_allocator),
        SLOT(host_audio_adapter_hook),
        SLOT(host_fill_polygon_hook),
        SLOT(host_image_to_argb_hook),
        SLOT(host_ipc_adapter_hook),
        SLOT(host_probe_image_hook),
        SLOT(host_register_temp_file),
        SLOT(host_sample_close_hook),
        SLOT(host_sample_open_hook),
        SLOT(host_save_image_hook),
        SLOT(image_plugin_serializer),
        SLOT(install_line_hook),
        SLOT(layer_object_data_list),
        SLOT(layer_render_content_slot),
        SLOT(layers_free_move_lists),
        SLOT(line_based_shapes_source),
        SLOT(message_catalog_hook),
        SLOT(palette_object_lookup),
        SLOT(palette_text_pen_hook),
        SLOT(platform_event_free_payload),
        SLOT(platform_event_size_ignored),
        SLOT(platform_housekeeping_hook),
        SLOT(platform_menu_bar_draw),
        SLOT(position_container),
        SLOT(qmos_can_switch_mode),
        SLOT(qmos_error_string_hook),
        SLOT(qmos_getaddrinfo_call),
        SLOT(qmos_held_for_writing_hook),
        SLOT(qmos_menu_tree_of),
        SLOT(refresh_hold_command),
        SLOT(select_applet_hook),
        SLOT(shape_layer_data),
        SLOT(shown_video_image),
        SLOT(sprite_frame),
        SLOT(started_from_shell),
        SLOT(system_free_deferred_objects),
        SLOT(user_argument_at),
        SLOT(vm_capture_error_context),
        SLOT(vm_command_error_handler),
        SLOT(vm_command_prelude),
        SLOT(vm_console_write),
        SLOT(vm_get_last_error_command),
        SLOT(vm_invoke_error_function),
        SLOT(vm_plugin_call_hook),
        SLOT(vm_plugin_hook_error),
    };
}

// Slots that stay empty in a running program by design ("record.member" or a single slot's name).
const std::map<std::string, std::string> empty_by_design = {
    {"display_backend.menu_bar_height", "no system menu bar: menus are drawn inside the windows here"},
    {"startup_hooks.splash", "no start-up splash on this platform"},
    {"startup_hooks.progress", "no start-up progress window on this platform"},
    {"startup_hooks.shutdown", "the platform has nothing to do when shutdown begins"},
    {"message_catalog_hook", "set only while a player catalog of a language other than English is open"},
    {"display_content.held_flush", "set only while refreshes are held back for the holding command"},
    {"vm_command_prelude", "set only while refreshes are held back for the holding command"},
    {"draw_hooks.shape_as_path", "set only while the vector library routes shapes through paths"},
    {"video_seams.recording", "no video recorder in this player: empty means no recording runs"},
    {"bgpic_display_hooks.recording", "no video recorder in this player: empty means no recording runs"},
    {"fx_family_override", "a seam for tests: the effect table serves the program"},
    {"bgpic_hooks.is_displayed", "a seam: empty, the output selection's displays answer"},
    {"bgpic_display_hooks.apply", "a seam: empty, the display's attributes are applied directly"},
    {"layer_render_content_slot", "a seam: empty, the layer engine renders the content itself"},
    {"layer_services.shadow_hard_edged", "a seam: empty, the layer engine's own test answers"},
    {"render_lookups.insert_layer", "a seam: empty, the generic layer creation serves"},
    {"bgpic_hooks.current_output", "read by nothing: drawing takes its picture from the output selection"},
    {"open_display_services.start_timer_thread",
     "read by nothing: the main chunk's run starts the timer thread"},
    {"open_display_services.stop_timer_thread",
     "read by nothing: the main chunk's run stops the timer thread"},
};

class Slots : public ::testing::Test {
  protected:
    // Has to happen before player_start, so that SDL picks drivers that need neither a screen nor
    // a sound device. The values replace any already set in the environment.
    void SetUp() override {
        setenv("SDL_VIDEODRIVER", "offscreen", 1);
        setenv("SDL_RENDER_DRIVER", "software", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
    }
    startup_test::TempDir dir{"qm-slots"};
};

// Compares the lists with the headers in both directions: a listed name must be declared, and a
// declared one must be listed. It needs no running player.
TEST_F(Slots, EveryRecordAndSlotOfTheHeadersIsListed) {
    const Declarations d = read_headers(fs::path(QM_SOURCE_DIR) / "src");
    // Guards against passing on nothing: with a wrong source path or a pattern that stopped
    // matching, the loops over the declared names would have little or nothing to check.
    ASSERT_GT(d.instances.size(), 20u) << "the headers were not read";
    std::set<std::string> listed;
    for (const RecordEntry &r : records()) {
        listed.insert(r.name);
        // The type written in the entry wins, then the one from the header. An empty result means
        // that neither knows it, and is reported on the next line.
        const std::string type = r.type ? r.type : (d.instances.count(r.name) ? d.instances.at(r.name) : "");
        EXPECT_FALSE(type.empty()) << r.name << " is listed but no header declares it as a record";
        if (type.empty() || !d.records.count(type)) continue;
        // Three members must make 24 bytes where a pointer has 8. A difference means that the
        // header was read wrongly, and the start-up test would then give words the wrong names.
        EXPECT_EQ(d.records.at(type).size() * sizeof(void *), r.size)
            << r.name << ": its members as read from the header do not fill the record word by word";
    }
    for (const SlotEntry &s : slots()) {
        listed.insert(s.name);
        EXPECT_TRUE(d.slots.count(s.name)) << s.name << " is listed but no header declares it as a slot";
    }
    for (const auto &[name, type] : d.instances)
        EXPECT_TRUE(listed.count(name))
            << "the record " << name << " (" << type << ", " << d.where.at(name) << ") is not walked here";
    for (const std::string &name : d.slots)
        EXPECT_TRUE(listed.count(name))
            << "the slot " << name << " (" << d.where.at(name) << ") is not walked here";
}

// Starts the player in this process, notes which words and slots are null, finishes it, and only
// then compares the notes with empty_by_design.
TEST_F(Slots, StartUpFillsEverySlotNotEmptyByDesign) {
    const Declarations d = read_headers(fs::path(QM_SOURCE_DIR) / "src");
    const std::string applet = dir.file("a.qma");
    ASSERT_TRUE(qmapplet::write_file(
        applet, qmapplet::build(test_util::main_applet(
                    ".function main\n.source \"@main.qws\"\n.line 1\nRETURN r0, 1, 0\n.end\n"))));
    // These strings own the characters that argv points to, so the vector must not change or go
    // away while the player uses them.
    std::vector<std::string> args{"QuillmerePlayer", "-QUIET", applet};
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    // The closing null that argv has by convention; the count passed to player_start leaves it
    // out.
    argv.push_back(nullptr);
    qmPlayerRun run;
    ASSERT_EQ(player_start(int(args.size()), argv.data(), &run), 0);

    std::set<std::string> empty;
    for (const RecordEntry &r : records()) {
        // The lookups with at() throw for a name or type that the headers do not have, which fails
        // this test; the listing test above names the culprit.
        const std::string type = r.type ? r.type : d.instances.at(r.name);
        const std::vector<std::string> &members = d.records.at(type);
        // Stops the test before the walk, since a member count too high for the record would read
        // past its end.
        ASSERT_EQ(members.size() * sizeof(void *), r.size) << r.name;
        // Treats the record as an array of pointer-sized words, function pointers included. The
        // size check just made is what allows it: word i belongs to member i.
        const auto *words = static_cast<void *const *>(r.address);
        for (size_t i = 0; i < members.size(); i++)
            if (!words[i]) empty.insert(std::string(r.name) + "." + members[i]);
    }
    for (const SlotEntry &s : slots())
        if (!s.filled()) empty.insert(s.name);
    // The walk is over by now, so nothing that finishing does to the slots can change the result.
    EXPECT_EQ(player_finish(&run, 0), 0);

    // Checked both ways, so the list cannot go stale: an empty slot without an entry fails, and so
    // does an entry such as "startup_hooks.splash" once something fills it.
    for (const std::string &name : empty)
        EXPECT_TRUE(empty_by_design.count(name)) << name << " is empty after start-up";
    for (const auto &[name, reason] : empty_by_design)
        EXPECT_TRUE(empty.count(name))
            << name << " is filled now: take it off the list of slots empty by design";
}

} // namespace
