// Console output of the player (loading lines and formatted text) and the developer exports of the
// command, constant and preprocessor vocabularies. Texts from catalogs are filled here by hand, never
// handed to printf as formats.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "attributes.h"
#include "charset/encoding.h"
#include "command.h"
#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "errors.h"
#include "services.h"

int console_force_flush = 0;

namespace {

constexpr size_t PROGRESS_MAX = 511;

// Writes plain text to standard output; outside UTF-8 mode the text is ISO 8859-1 and converted first
// (printed as it is when the conversion fails).
void console_write(const char *text, size_t len) {
    char *converted = !text_utf8_mode && len ? latin1_to_utf8(text, len) : nullptr;
    if (converted) {
        std::fputs(converted, stdout);
        std::free(converted);
    } else {
        std::fwrite(text, 1, len, stdout);
    }
    if (console_force_flush) std::fflush(stdout);
}

// Cuts a text to at most max bytes without splitting a UTF-8 sequence in UTF-8 mode.
void cut_text(std::string &s, size_t max) {
    if (s.size() <= max) return;
    size_t n = max;
    if (text_utf8_mode)
        while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
            n--;
    s.resize(n);
}

void print_word(int id, const char *fallback) {
    if (runtime_attrs.quiet) return;
    const char *word = message_text(id);
    std::string line = word ? word : fallback;
    line += '\n';
    console_write(line.data(), line.size());
}

// Lines of the exports go through a buffer of 128 bytes; a long name is cut but keeps its line break.
constexpr int EXPORT_LINE_SIZE = 128;

bool put_line(FILE *f, const char *prefix, const char *text) {
    char line[EXPORT_LINE_SIZE];
    const int room = EXPORT_LINE_SIZE - 2; // the line break and the NUL
    const int n = std::snprintf(line, size_t(room) + 1, "%s%s", prefix, text);
    const int len = n < 0 ? 0 : n > room ? room : n;
    line[len] = '\n';
    return std::fwrite(line, 1, size_t(len) + 1, f) == size_t(len) + 1;
}

FILE *open_export(const char *file_name) {
    FILE *f = file_name ? std::fopen(file_name, "w") : nullptr;
    if (!f) set_error_string(file_name);
    return f;
}

int close_export(FILE *f, bool ok, const char *file_name) {
    if (std::fclose(f) != 0) ok = false;
    if (ok) return 0;
    set_error_string(file_name);
    return ERR_WRITE;
}

bool is_platform_constant(const char *name) {
    for (const char *p : platform_constant_names)
        if (text_compare_nocase(p, name) == 0) return true;
    return false;
}

const char *const preprocessor_commands[] = {
    "BGPIC",      "BRUSH",   "ANIM",          "SPRITE",    "SAMPLE",    "MUSIC",        "FILE",
    "FONT",       "VIDEO",   "VERSION",       "APPTITLE",  "APPAUTHOR", "APPCOPYRIGHT", "APPDESCRIPTION",
    "APPVERSION", "APPICON", "BACKFILL",      "SCREEN",    "DISPLAY",   "INCLUDE",      "OPTIONS",
    "REQUIRE",    "MENU",    "APPIDENTIFIER", "WARNING",   "ERROR",     "IF",           "ELSEIF",
    "ELSE",       "ENDIF",   "ICON",          "DIRECTORY", "LINKER",    "PALETTE",      "CATALOG"};
static_assert(std::size(preprocessor_commands) == 35);

} // namespace

// --- console ---

void console_vprintf(const char *format, va_list ap) {
    char small[512];
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(small, sizeof small, format, ap);
    if (n < 0) {
        va_end(again);
        return;
    }
    if (size_t(n) < sizeof small) {
        console_write(small, size_t(n));
    } else if (char *big = static_cast<char *>(std::malloc(size_t(n) + 1))) {
        std::vsnprintf(big, size_t(n) + 1, format, again);
        console_write(big, size_t(n));
        std::free(big);
    } else {
        console_write(small, sizeof small - 1); // out of memory: what fitted
    }
    va_end(again);
}

void console_printf(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    console_vprintf(format, ap);
    va_end(ap);
}

void console_write_text(const char *text) {
    if (text) console_write(text, std::strlen(text));
}

void print_progress(const char *format, const char *name, int dots) {
    if (runtime_attrs.quiet) return;
    std::string line = format ? format : "";
    if (name) {
        // the one "%s" takes the name; every other "%" stays as it is
        const size_t at = line.find("%s");
        if (at != std::string::npos) line.replace(at, 2, file_part(name));
    }
    cut_text(line, PROGRESS_MAX);
    if (dots) line += "...";
    console_write(line.data(), line.size());
}

void print_done() {
    print_word(MSG_DONE, "done");
}

void print_failed() {
    print_word(MSG_FAILED, "failed");
}

// --- developer exports ---

int export_commands(const char *file_name) {
    FILE *f = open_export(file_name);
    if (!f) return ERR_WRITEFILE;
    bool ok = true;
    for (const qmLibraryRecord *lib = library_records(); lib && ok; lib = lib->next) {
        unsigned count = 0;
        for (const qmCommandEntry *e = lib->commands; e && e->name; e++)
            count++;
        char number[16];
        std::snprintf(number, sizeof number, "%u", count);
        ok = put_line(f, "::", lib->name) && put_line(f, "", number);
        for (const qmCommandEntry *e = lib->commands; ok && e && e->name; e++)
            ok = put_line(f, "", e->name);
    }
    ok = ok && put_line(f, "::", "end");
    return close_export(f, ok, file_name);
}

int export_constants(qmVmState *L, const char *file_name) {
    FILE *f = open_export(file_name);
    if (!f) return ERR_WRITEFILE;
    bool ok = true;
    vm_push_string(L, "constants");
    vm_direct_get(L, VM_REGISTRY_INDEX);
    if (vm_type(L, -1) == QM_TTABLE) {
        vm_push_nil(L);
        while (vm_next(L, -2)) {
            // only string keys: converting another key in place would break the traversal
            if (ok && vm_type(L, -2) == QM_TSTRING) {
                const char *name = vm_to_string(L, -2);
                if (!is_platform_constant(name)) ok = put_line(f, "", name);
            }
            vm_set_top(L, -2);
        }
    }
    vm_set_top(L, -2);
    for (const char *p : platform_constant_names) {
        char lower[AUX_NAME_SIZE];
        copy_string_bounded(lower, sizeof lower, p);
        text_lower_inplace(lower);
        if (ok) ok = put_line(f, "", lower);
    }
    return close_export(f, ok, file_name);
}

int export_preprocessor_commands(const char *file_name) {
    FILE *f = open_export(file_name);
    if (!f) return ERR_WRITEFILE;
    bool ok = true;
    for (const char *p : preprocessor_commands)
        if (ok) ok = put_line(f, "", p);
    return close_export(f, ok, file_name);
}
