// Reading the player's tables back: each opener runs in a fresh engine in start-up's order, and what it
// added (its library record and the new entries of the registry's constants table) is its library's.
#include <algorithm>
#include <set>

#include "engine/api.h"
#include "engine/aux.h"
#include "reference.h"
#include "runtime/command.h"
#include "runtime/message_table.h"
#include "startup/startup.h"

namespace qmref {

namespace {

std::string upper(std::string s) {
    for (char &c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return s;
}

// The registry's constants table as it stands: lower-case name -> value.
std::map<std::string, Constant> constants_now(qmVmState *L) {
    std::map<std::string, Constant> out;
    vm_push_string(L, "constants");
    vm_direct_get(L, VM_REGISTRY_INDEX);
    if (vm_type(L, -1) == QM_TTABLE) {
        vm_push_nil(L);
        while (vm_next(L, -2)) {
            // only string keys: converting another key in place would break the traversal
            if (vm_type(L, -2) == QM_TSTRING) {
                Constant c;
                const char *name = vm_to_string(L, -2);
                c.name = upper(name);
                if (vm_type(L, -1) == QM_TSTRING) {
                    c.is_text = true;
                    c.text.assign(vm_to_string(L, -1), vm_string_length(L, -1));
                } else {
                    c.number = vm_to_number(L, -1);
                }
                out[name] = c;
            }
            vm_set_top(L, -2);
        }
    }
    vm_set_top(L, -2);
    return out;
}

} // namespace

bool collect(Tables *out, std::string *error) {
    qmVmState *L = vm_open();
    if (!L) {
        *error = "cannot open an engine";
        return false;
    }
    int count = 0;
    const qmLibraryOpener *openers = library_openers(&count);
    std::map<std::string, Constant> before = constants_now(L);
    bool ok = true;
    for (int i = 0; i < count && ok; i++) {
        const qmLibraryRecord *last = nullptr;
        for (const qmLibraryRecord *r = library_records(); r; r = r->next)
            last = r;
        vm_push_copy(L, VM_GLOBALS_INDEX);
        const int rc = openers[i].open(L);
        vm_set_top(L, 0);
        if (rc) {
            *error =
                std::string("the ") + openers[i].name + " library's opener failed with " + std::to_string(rc);
            ok = false;
            break;
        }
        Library lib;
        lib.name = openers[i].name;
        for (const qmLibraryRecord *r = last ? last->next : library_records(); r; r = r->next)
            for (const qmCommandEntry *e = r->commands; e && e->name; e++)
                if (e->func) lib.commands.push_back(e->name);
        std::map<std::string, Constant> after = constants_now(L);
        for (const auto &[key, c] : after)
            if (!before.count(key)) lib.constants.push_back(c);
        before = std::move(after);
        out->libraries.push_back(std::move(lib));
    }
    if (ok) {
        // the constants of other platforms go at start-up, as they do in the player
        remove_platform_constants(L);
        const std::map<std::string, Constant> kept = constants_now(L);
        for (Library &lib : out->libraries)
            std::erase_if(lib.constants, [&](const Constant &c) {
                std::string lower = c.name;
                for (char &ch : lower)
                    if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
                return !kept.count(lower);
            });
        for (const qmConstantEntry *e = error_constants; e->name; e++) {
            const int code = int(e->num);
            if (code < ERR_FIRST_BUILTIN || code > ERR_LAST_BUILTIN) continue;
            const int id = error_message_ids[code - ERR_FIRST_BUILTIN];
            const char *text = id >= 0 && id < MESSAGE_COUNT ? message_table[id] : nullptr;
            out->errors.push_back({code, e->name, text ? text : ""});
        }
    }
    out->keys = collect_keys();
    free_library_objects(L);
    free_library_records();
    vm_close(L);
    return ok;
}

} // namespace qmref
