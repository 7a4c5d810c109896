// The command reference: what the player's own tables hold (each library's commands in table order and
// the constants its opener registers, with their values), the short notes we write for each command,
// and the Markdown pages made of both. qmref runs it at build time, so the pages follow the tables.
#pragma once
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qmref {

struct Constant {
    std::string name; // upper case, as scripts write it after "#"
    bool is_text = false;
    std::string text;
    double number = 0;
};

struct Library {
    std::string name;
    std::vector<std::string> commands; // as the command table spells them
    std::vector<Constant> constants;   // sorted by name
};

struct ErrorCode {
    int code = 0;
    std::string name; // ERR_...
    std::string message;
};

// One key of the keyboard as the event code reports it: what OnKeyDown and OnKeyUp give as "key",
// what OnRawKeyDown and OnRawKeyUp give, and the name IsKeyDown and WaitKeyDown take for it.
struct KeyRow {
    std::string key;   // the key, as SDL names it ("Up", "Keypad 1", "Left Shift")
    std::string typed; // OnKeyDown's "key", or a description in words
    std::string raw;   // OnRawKeyDown's "key", or a description in words
    std::string name;  // what IsKeyDown takes for it
};

struct Keys {
    std::vector<KeyRow> rows;
    std::vector<std::string> unsent; // names the key-name table has but no key of the keyboard sends
};

struct Tables {
    std::vector<Library> libraries; // in the order start-up opens them
    std::vector<ErrorCode> errors;  // every built-in code, in code order
    Keys keys;                      // the keys, from the event code's key names and the keyboard map
};

// Opens every library in an engine of its own, as start-up does, and reads back what each registered.
// False with a message when an opener fails.
bool collect(Tables *out, std::string *error);
// The key table: every key of the keyboard map with the texts its events carry (keys.cpp).
Keys collect_keys();

// What we write about one command: one line of its notes file.
struct CommandNote {
    std::string arguments, results, errors, does;
    int line = 0;
};

// A row of a message table: the handlers, the "action" texts, the fields every such message has and
// those only some have; each field is {name, what it holds}.
struct MessageRow {
    std::string handlers;
    std::vector<std::string> actions;
    std::vector<std::pair<std::string, std::string>> fields, sometimes;
    int line = 0;
};

// A part of a section: a paragraph, a table of messages, or the generated key table.
struct NoteBlock {
    enum Kind { TEXT, MESSAGES, KEYS } kind = TEXT;
    std::string text;
    std::vector<MessageRow> rows;
};

// A section of its own after the command table ("@section Title").
struct NoteSection {
    std::string title;
    std::vector<NoteBlock> blocks;
};

struct LibraryNotes {
    std::string intro;                        // the paragraph at the top of the page
    std::map<std::string, CommandNote> notes; // by lower-case command name
    std::map<std::string, std::string> names; // by lower-case command name: the name as the note writes it
    std::vector<std::string> constant_groups; // "PREFIX_ | text" lines, in order
    std::vector<NoteSection> sections;
};

// Reads a notes file (see README.md for its form). False with "file:line: message".
bool read_notes(const std::string &path, LibraryNotes *out, std::string *error);

// The pages, by file name: README.md (the index), errors.md and one page per library. Problems found
// while joining notes and tables (a note for a command the library lacks, a command without a note)
// are appended to *problems.
std::map<std::string, std::string> pages(const Tables &tables,
                                         const std::map<std::string, LibraryNotes> &notes,
                                         std::vector<std::string> *problems);

} // namespace qmref
