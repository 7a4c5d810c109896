// The command reference: what the player's own tables hold (each library's commands in table order and
// the constants its opener registers, with their values), the short notes we write for each command,
// and the Markdown pages made of both. qmref runs it at build time, so the pages follow the tables.
#pragma once
#include <map>
#include <string>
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

struct Tables {
    std::vector<Library> libraries; // in the order start-up opens them
    std::vector<ErrorCode> errors;  // every built-in code, in code order
};

// Opens every library in an engine of its own, as start-up does, and reads back what each registered.
// False with a message when an opener fails.
bool collect(Tables *out, std::string *error);

// What we write about one command: one line of its notes file.
struct CommandNote {
    std::string arguments, results, errors, does;
    int line = 0;
};

struct LibraryNotes {
    std::string intro;                        // the paragraph at the top of the page
    std::map<std::string, CommandNote> notes; // by lower-case command name
    std::vector<std::string> constant_groups; // "PREFIX_ | text" lines, in order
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
