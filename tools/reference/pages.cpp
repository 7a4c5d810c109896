// The Markdown pages of the reference: an index, the error codes, and one page per library that joins
// the library's tables with our notes.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "qmasm/text.h"
#include "reference.h"

namespace qmref {

namespace {

// Opens all three kinds of page. It holds nothing that varies between builds: a time of day here
// would make every page differ, and main would rewrite them all each time.
const char generated_line[] =
    "<!-- Made by tools/reference (qmref) from the player's command and constant tables at every build; "
    "edit the notes in tools/reference/commands/, not this file. -->\n\n";

// Changes ASCII letters only, whatever the locale. The keys of the notes are lowered by the same
// rule in notes.cpp; if one side changed alone, commands would no longer find their notes.
std::string lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// A table cell: bars and line breaks would end the cell or the row.
std::string cell(const std::string &s) {
    std::string out;
    bool quoted = false;
    for (char c : s) {
        if (c == '`') quoted = !quoted;
        if (c == '|' && !quoted)
            out += "\\|";
        else if (c == '\n')
            out += ' ';
        else
            out += c;
    }
    // Blank fields of the notes, such as the results of a command that returns nothing, get their
    // dash here, so callers need no test of their own.
    return out.empty() ? "—" : out;
}

std::string number_text(double v) {
    char buf[64];
    // Below 9.0e15 a double holds each whole number exactly, so %.0f prints it without rounding or
    // an exponent. Infinities and NaN fail isfinite and go to the %.14g line below, as do
    // fractions and larger numbers.
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9.0e15) {
        std::snprintf(buf, sizeof buf, "%.0f", v);
        std::string s = buf;
        // flags and colours read better in hexadecimal as well
        if (v >= 0x10000 && v <= 0xFFFFFFFFu) {
            std::snprintf(buf, sizeof buf, " ($%llX)", (unsigned long long)v);
            s += buf;
        }
        return s;
    }
    // Rounds to 14 significant digits: 3.14159265358979 is shown as 3.1415926535898.
    std::snprintf(buf, sizeof buf, "%.14g", v);
    return buf;
}

// A text constant as a listing writes it (LOADCONST rN, "...").
std::string constant_value(const Constant &c) {
    // quote runs first, so a line break in the text is already the two characters \n when cell
    // sees it, and the listing form survives in the table.
    return c.is_text ? cell(qmasm::detail::quote(c.text)) : number_text(c.number);
}

// The first sentence of the intro, for the index.
std::string summary(const std::string &intro) {
    size_t end = intro.size();
    // Takes the earliest stop of either kind and keeps its full stop: for "Draws text. More
    // follows." find gives 10, end becomes 11 and the result is "Draws text.". An intro with
    // neither stop is returned whole, since end starts at its size.
    for (const char *stop : {". ", ".\n"})
        end = std::min(end, intro.find(stop) == std::string::npos ? end : intro.find(stop) + 1);
    return intro.substr(0, end);
}

// "name: what it holds" pairs as one cell.
std::string field_cell(const std::vector<std::pair<std::string, std::string>> &fields) {
    std::string o;
    for (const auto &[name, what] : fields)
        o += (o.empty() ? "" : "; ") + ("`" + name + "`") + (what.empty() ? "" : ": " + what);
    return cell(o);
}

// Writes the blocks in the order of the notes file. Text and message rows come from the notes,
// while the key table comes from collect_keys and is the same for each library that asks for it.
std::string section(const NoteSection &sec, const Keys &keys) {
    std::string o = "## " + sec.title + "\n\n";
    for (const NoteBlock &b : sec.blocks) {
        if (b.kind == NoteBlock::TEXT) {
            // The text goes out as it is, since empty @text lines have already put blank lines
            // between its paragraphs.
            o += b.text + "\n\n";
        } else if (b.kind == NoteBlock::MESSAGES) {
            o += "| Handler | \"action\" | Fields | Only in some messages |\n|---|---|---|---|\n";
            for (const MessageRow &r : b.rows) {
                // Joins the actions into one cell, each in double quotes. A row without actions
                // leaves this empty, and cell turns it into a dash.
                std::string actions;
                for (const std::string &a : r.actions)
                    actions += (actions.empty() ? "" : ", ") + ("\"" + a + "\"");
                o += "| " + cell(r.handlers) + " | " + cell(actions) + " | " + field_cell(r.fields) + " | " +
                     field_cell(r.sometimes) + " |\n";
            }
            o += "\n";
        } else {
            // Any kind other than TEXT and MESSAGES ends up here, so a new kind of block needs a
            // branch of its own above.
            o += "| Key | `key` of OnKeyDown, OnKeyUp | `key` of OnRawKeyDown, OnRawKeyUp | Name for "
                 "`IsKeyDown`, `WaitKeyDown` |\n|---|---|---|---|\n";
            for (const KeyRow &k : keys.rows)
                o += "| " + cell(k.key) + " | " + cell(k.typed) + " | " + cell(k.raw) + " | " + cell(k.name) +
                     " |\n";
            o += "\n";
            // Names without a key have no row in the table, so they follow it as a sentence; with
            // none to list, the sentence is left out.
            if (!keys.unsent.empty()) {
                o += "The commands also take these names, which no key of the keyboard sends here:";
                for (size_t i = 0; i < keys.unsent.size(); i++)
                    o += std::string(i ? ", " : " ") + "`\"" + keys.unsent[i] + "\"`";
                o += ".\n\n";
            }
        }
    }
    return o;
}

// Joins one library's tables with its notes, which may be null. Mismatches are added to problems
// and never stop the page: a command without a note still gets its row, and it is main that
// decides whether problems are fatal. The checks run both ways, from commands to notes here and
// from notes to commands further down.
std::string library_page(const Library &lib, const LibraryNotes *notes, const Keys &keys,
                         std::vector<std::string> *problems) {
    std::string o = generated_line;
    o += "# The " + lib.name + " library\n\n";
    if (notes && !notes->intro.empty()) o += notes->intro + "\n\n";
    o += "[All libraries](README.md) · [Error codes](errors.md)\n\n";
    o += "## Commands\n\n";
    if (lib.commands.empty())
        o += "None.\n\n";
    else {
        // The example uses the library's first command; front() needs the list to be non-empty,
        // which the branch above has settled.
        o += "In compiled code a command is the global of its name in lower case (`GLOBAL_GET r0, \"" +
             lower(lib.commands.front()) + "\"`). ";
        o += "Arguments in brackets may be left out; `= x` gives the default. Errors are those beyond the "
             "argument checks every command makes (see [the "
             "index](README.md#errors-every-command-can-give)).\n\n";
        o += "| Command | Arguments | Results | Errors | What it does |\n|---|---|---|---|---|\n";
        for (const std::string &name : lib.commands) {
            // Points into the map of notes, which is const here, so the pointer stays valid for
            // the whole row. It stays null without a notes file or without a line for this
            // command.
            const CommandNote *n = nullptr;
            if (notes) {
                auto it = notes->notes.find(lower(name));
                if (it != notes->notes.end()) n = &it->second;
            }
            if (!n) problems->push_back(lib.name + ": " + name + " has no note");
            // the note's spelling: a table may register its names in lower case, and the pages write
            // every command as scripts do (the player matches names in any case)
            std::string shown = name;
            // at() finds the key because read_notes stores a command's note and its spelling under
            // the same lower-case name, and n is set only when the note exists.
            if (n) shown = notes->names.at(lower(name));
            o += "| `" + shown + "` | " + (n ? cell(n->arguments) : "—") + " | " +
                 (n ? cell(n->results) : "—") + " | " + (n ? cell(n->errors) : "—") + " | " +
                 (n ? cell(n->does) : "—") + " |\n";
        }
        o += "\n";
    }
    if (notes)
        for (const auto &[key, n] : notes->notes) {
            // Catches notes whose command is gone or misspelt. The notes' keys are lower case
            // already, so only the library's name is lowered for the comparison.
            bool known = false;
            for (const std::string &name : lib.commands)
                known = known || lower(name) == key;
            if (!known)
                problems->push_back(lib.name + ": line " + std::to_string(n.line) + " describes " + key +
                                    ", which the library does not have");
        }
    // The sections of the notes stand between the commands and the constants, in the order in
    // which the file gives them.
    if (notes)
        for (const NoteSection &sec : notes->sections)
            o += section(sec, keys);
    o += "## Constants\n\n";
    // A library without constants ends its page here, which also makes front() below valid.
    if (lib.constants.empty()) {
        o += "None of its own.\n";
        return o;
    }
    const Constant &first = lib.constants.front();
    std::string first_value = constant_value(first);
    // A large number such as "65536 ($10000)" is cut to "65536" to fit the LOADCONST example; one
    // without a space is kept whole, as substr then runs to the end. Text is left alone because it
    // may hold spaces of its own.
    if (!first.is_text) first_value = first_value.substr(0, first_value.find(' ')); // the decimal alone
    o += "A script writes a constant as `#NAME`; compiled code holds its value instead (`#" + first.name +
         "` is `LOADCONST rN, " + first_value + "`).\n\n";
    if (notes && !notes->constant_groups.empty()) {
        for (const std::string &g : notes->constant_groups) {
            // read_notes stores the rest of a @constants line uncut, so it is divided here. Only
            // the first bar counts: "MODE_ | how a file is opened" gives the prefix "MODE_" and
            // the text after it, and that text may hold more bars.
            const size_t bar = g.find('|');
            if (bar == std::string::npos) continue;
            std::string prefix = g.substr(0, bar), text = g.substr(bar + 1);
            // The blanks around the bar must go: with its trailing space the prefix "MODE_ " would
            // match no constant called MODE_WRITE.
            while (!prefix.empty() && prefix.back() == ' ')
                prefix.pop_back();
            while (!text.empty() && text.front() == ' ')
                text.erase(0, 1);
            bool used = false;
            // Searching backwards from position 0 can match only at the start of the name. The
            // comparison is exact in case and collect gives the names in upper case, so the notes
            // must write prefixes in upper case too.
            for (const Constant &c : lib.constants)
                used = used || c.name.rfind(prefix, 0) == 0;
            if (!used) problems->push_back(lib.name + ": no constant begins with " + prefix);
            o += "- `#" + prefix + "...`: " + text + "\n";
        }
        o += "\n";
    }
    o += "| Constant | Value |\n|---|---|\n";
    // collect takes the constants from a map keyed by lower-case name, so the rows come out
    // sorted, and the example above uses the first of them.
    for (const Constant &c : lib.constants)
        o += "| `#" + c.name + "` | " + constant_value(c) + " |\n";
    return o;
}

// Puts a fixed explanation before a table built from the player's error constants. The rows keep
// the order in which collect found them.
std::string errors_page(const Tables &t) {
    std::string o = generated_line;
    o += "# Error codes\n\n[All libraries](README.md)\n\n";
    // A raw literal: its line breaks, quotes and backslashes reach the page as typed, but a
    // closing parenthesis directly followed by a double quote would end it. The codes and messages
    // quoted in it are written by hand, unlike the table below, so a change of them in the player
    // has to be carried over here.
    o += R"(Every failed command ends with one of these codes; `%s` and `%d` in a message stand for the name
or number the failing command gives. Each code is also a constant (`#ERR_MEM` is 1000). How the code
reaches the script decides whether the script can catch it.

**Returned** errors: the command ran and failed, such as 1045 when `OpenFile` cannot read its file.
They are the codes in the Errors column of each command's line, 1055 among them. Unless the script
catches it, a returned error stops the applet and the player reports the message with the file and
line. Three ways catch it:

- a catching call (`CALL_CATCH` in a listing): the code becomes the call's first result (0 when the
  command succeeded) and the script goes on;
- `ExitOnError(False)`: a failure is only recorded, and `GetLastError()` right after the command gives
  its code (any other command in between sets it back to 0);
- `RaiseOnError(f)`: the function f is called with the code, the message, the command's name and the
  line, and the script goes on after the command (while `ExitOnError` is on, as it is at start).

```
GLOBAL_GET  r0, "openfile"          ; err = OpenFile(1, "missing.txt"), a catching call
LOADNUM     r1, 1, 0
LOADCONST   r2, "missing.txt"
CALL_CATCH  r0, 3, 2                ; r0 = 1045 ("Cannot read file missing.txt !"); the applet goes on
```

**Raised** errors: the checks that every command makes of its arguments before it does anything (too
few or too many arguments, an argument or an option field of the wrong type, a bad percentage:
1014, 1193, 1138, 1139, 1140, 1183, 1184, 1185, 1189, 1247, 1492, 1502, 1566, 1588, 1631, 1634, see
[the index](README.md#errors-every-command-can-give)) and the errors of the interpreter itself (1133
"Function %s not found!" for a name that holds no command or function, ...). None of the three ways
catches them: they stop the applet whichever is used, with the same report. A command may also
return one of these codes itself; its line then lists the code, and that case is caught like any
returned error.

```
GLOBAL_GET  r0, "openfile"          ; err = OpenFile("one", "missing.txt"), a catching call
LOADCONST   r1, "one"               ; the id is no number
LOADCONST   r2, "missing.txt"
CALL_CATCH  r0, 3, 2                ; stops the applet: "Number expected in argument 1!" (1138)
```

An error inside an event handler ends the handler, returned or raised alike (the error function is
not called there); the command that ran the handler (`WaitEvent`, `CheckEvent`, `CheckEvents`, ...)
then fails with that code, and the script can catch it there as a returned error.

)";
    o += "| Code | Constant | Message |\n|---|---|---|\n";
    // An empty message means that collect found no text for the code. It is tested before cell,
    // which would turn it into a bare dash.
    for (const ErrorCode &e : t.errors)
        o += "| " + std::to_string(e.code) + " | `" + e.name + "` | " +
             (e.message.empty() ? std::string("(the text the failing command gives)") : cell(e.message)) +
             " |\n";
    return o;
}

std::string index_page(const Tables &t, const std::map<std::string, LibraryNotes> &notes) {
    std::string o = generated_line;
    // The totals are summed in a pass of their own because the sentence that quotes them stands
    // before the table.
    size_t commands = 0, constants = 0;
    for (const Library &lib : t.libraries) {
        commands += lib.commands.size();
        constants += lib.constants.size();
    }
    o += "# Command reference\n\n";
    o += "Every command and constant of the player's " + std::to_string(t.libraries.size()) + " libraries (" +
         std::to_string(commands) + " commands, " + std::to_string(constants) +
         " constants), one page per library, and the [error codes](errors.md). The build writes these "
         "pages from the player's own tables, so a name or value found here is one the player has.\n\n";
    o += "| Library | Commands | Constants | What it offers |\n|---|---|---|---|\n";
    for (const Library &lib : t.libraries) {
        auto it = notes.find(lib.name);
        // The link must match the key under which pages stores the library's page, its name
        // followed by .md.
        o += "| [" + lib.name + "](" + lib.name + ".md) | " + std::to_string(lib.commands.size()) + " | " +
             std::to_string(lib.constants.size()) + " | " +
             (it == notes.end() ? std::string("—") : cell(summary(it->second.intro))) + " |\n";
    }
    // The library pages and the error page link to the heading "Errors every command can give" by
    // its anchor, so renaming it breaks those links. The codes in its table are typed by hand and
    // listed again in errors_page, so change both places together.
    o += R"(
## Reading a command's line

- **Arguments**: in order; `[x]` may be left out, `x = 3` is the default taken then, `...` repeats.
  An id is a number, or Nil where the command makes a new object and hands its handle back as a
  result. `table` is an option table whose keys are lower case. An option is a key present in the
  table itself: option tables (and the data tables a command reads, such as points or entries) are
  read raw, so a metatable's `__index` or other metamethods never run while a command reads them.
- **Results**: what the command returns, in order; — when it returns nothing.
- **Errors**: the codes the command returns beyond the checks below; "loader errors" and the like
  name a group that the library's intro explains.

## Objects in use while script code runs

Some commands run script code before they are done: a progress or status function, a comparator, an
event handler asked inside the command (FillMusicBuffer inside `CreateMusic`, `PlayMusic` and
`FlushMusicBuffer`), a `__tostring` metamethod. Every object such a command has found stays held until it
returns: freeing, closing or replacing it from that script code fails with 1478 (`ERR_NOCALLBACK`), and
the command goes on with its object. Asynchronous operations and network objects are not held: freed
inside their own callback, they are released once the command is done with them.

## Errors every command can give

Before it does anything, every command checks its arguments with the player's shared argument
readers, which raise these errors: they stop the applet even in a catching call, after
`ExitOnError(False)` or with an error function installed (see [the error codes](errors.md)). The
codes in a command's Errors column are returned instead, and a script can catch them.

| Code | Constant | When |
|---|---|---|
| 1014 | `ERR_MISSINGPARAMTR` | fewer arguments than the command needs |
| 1193 | `ERR_TOOMANYARGS` | more arguments than it takes |
| 1138 | `ERR_NUMEXPECTED` | an argument that must be a number (or a text holding one) is not one |
| 1139 | `ERR_STREXPECTED` | an argument that must be a string (or a number) is not one |
| 1140 | `ERR_TABEXPECTED` | a table was expected |
| 1185 | `ERR_FUNCEXPECTED` | a function was expected |
| 1492 | `ERR_UDEXPECTED` | a handle (userdata) was expected |
| 1634 | `ERR_THREADEXPECTED` | a coroutine was expected |
| 1183 | `ERR_STRORNUM` | a string or number was expected |
| 1184 | `ERR_PERCENTFORMAT` | a percentage ("50%") is malformed, negative or above 100 |
| 1588 | `ERR_INVALIDUTF8ARG` | a text argument is not valid UTF-8 (in UTF-8 mode) |
| 1189 | `ERR_NUMTABLEARG` | a field of an option table that must be a number is not one |
| 1247 | `ERR_STRTABLEARG` | a field of an option table that must be a string is not one |
| 1502 | `ERR_PERCENTFORMATSTR` | a percentage in an option table is malformed |
| 1631 | `ERR_FUNCTABLEARG` | a field of an option table that must be a function is not one |
| 1566 | `ERR_OLDAPPLET` | the applet was made for an older version than the command needs |

1055 `ERR_WRONGUSAGE` ("Wrong usage/parameters for this command!") is the command's own answer to an
argument of the right type but a value it does not take (a wrong constant, for example): it is
returned.

## Calling commands from compiled code

The player runs compiled chunks; the assembler (`tools/qmasm`) writes them. A command is the global
of its lower-case name: load it into a register, its arguments into the registers after it, and call
with B = arguments + 1 and C = results + 1:

```
GLOBAL_GET  r0, "openfile"          ; OpenFile(1, "out.txt", #MODE_WRITE)
LOADNUM     r1, 1, 0
LOADCONST   r2, "out.txt"
LOADCONST   r3, 1006                ; #MODE_WRITE
CALL        r0, 4, 1                ; three arguments, no result kept
```

`GLOBAL_GET r0, "OpenFile"` finds nothing: the player registers every command in lower case, and the
call then stops the applet with "Function OpenFile() not found!".
)";
    return o;
}

} // namespace

// Builds the whole reference in memory, keyed by file name, and writes nothing itself. main writes
// these entries and removes .md files whose names are not among the keys, so leaving a page out
// here also deletes it from the folder. Library names must differ from README and errors, whose
// keys are taken by the two common pages.
std::map<std::string, std::string> pages(const Tables &tables,
                                         const std::map<std::string, LibraryNotes> &notes,
                                         std::vector<std::string> *problems) {
    std::map<std::string, std::string> out;
    out["README.md"] = index_page(tables, notes);
    out["errors.md"] = errors_page(tables);
    for (const Library &lib : tables.libraries) {
        auto it = notes.find(lib.name);
        // The page is still made, with a null pointer for the notes. library_page then reports
        // each command as well, so a library with three commands and no notes file gives four
        // problems.
        if (it == notes.end()) problems->push_back(lib.name + ": no notes file");
        out[lib.name + ".md"] =
            library_page(lib, it == notes.end() ? nullptr : &it->second, tables.keys, problems);
    }
    for (const auto &[name, n] : notes) {
        // The opposite check: a notes file whose stem equals no library name, case included, is
        // reported. Its text appears on no page.
        bool known = false;
        for (const Library &lib : tables.libraries)
            known = known || lib.name == name;
        if (!known) problems->push_back(name + ": a notes file for a library the player does not have");
    }
    return out;
}

} // namespace qmref
