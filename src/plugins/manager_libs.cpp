// What a bound plug-in contributes to the engine: its command libraries, method tables and constants,
// its saver formats with their format constants, and the file types it announces. Saver lists are read
// within the bounds of the plug-in's first answer, whatever it says the second time.
#include <cstddef>
#include <cstring>
#include <string>
#include <type_traits>

#include "charset/encoding.h"
#include "engine/api.h"
#include "engine/aux.h"
#include "os/qmos.h"
#include "plugins/manager_internal.h"
#include "runtime/command.h"
#include "runtime/services.h"

// The plug-in's command and constant entries are handed to the engine's registration as they are.
static_assert(sizeof(qmPluginCommand) == sizeof(qmCommandEntry) &&
              offsetof(qmPluginCommand, func) == offsetof(qmCommandEntry, func));
// setup_plugin_libraries casts the plug-in's constant array to the engine's type, so a field at
// another offset would make the engine read the wrong bytes.
static_assert(sizeof(qmPluginConstant) == sizeof(qmConstantEntry) &&
              offsetof(qmPluginConstant, string) == offsetof(qmConstantEntry, str) &&
              offsetof(qmPluginConstant, number) == offsetof(qmConstantEntry, num));
static_assert(std::is_same_v<qmPluginCommandFunc, qmCommandFunc>);

namespace {

constexpr int METHOD_BASE_MAX = 63;
// A saver list longer than this is taken as a plug-in that never clears its more-bit.
constexpr int SAVERS_MAX = 4096;

const qmCommandEntry *as_commands(const qmPluginCommand *c) {
    return reinterpret_cast<const qmCommandEntry *>(c);
}

// The method table "module.qmp.base": __index is the table itself; commands carry copies of the nup
// values on the stack top.
int register_methods(qmVmState *L, const qmPluginInfo *info, const char *base, const qmPluginCommand *cmds,
                     int nup) {
    // The caller passes only a base that ends in ":", so the length is at least 1 and the
    // subtraction cannot wrap.
    const size_t len = std::strlen(base) - 1; // without the ":"
    if (len > METHOD_BASE_MAX) return ERR_INTERNAL;
    // Module "snd" with base "voice:" gives the table name "snd.qmp.voice".
    std::string name = info->modulename ? info->modulename : "";
    name += ".qmp.";
    name.append(base, len);
    // Taken before anything else is pushed: with the top at 7 and two values, they sit at 6 and 7,
    // and this index stays right while the stack grows.
    const int first_up = vm_get_top(L) - nup + 1;
    metatable_new(L, name.c_str());
    const int mt = vm_get_top(L);
    vm_push_string(L, "__index");
    vm_push_copy(L, mt);
    vm_set_field(L, mt);
    // The name and nup copies are on the stack together for each command.
    vm_check_stack(L, nup + 2);
    for (; cmds->name; cmds++) {
        // An entry without a function is passed over; only a null name ends the table.
        if (!cmds->func) continue;
        // Methods are stored in lower case, "SetPitch" as "setpitch", and names too long for the
        // buffer are cut.
        char lower[AUX_NAME_SIZE];
        copy_string_bounded(lower, sizeof lower, cmds->name);
        text_lower_inplace(lower);
        vm_push_string(L, lower);
        for (int i = 0; i < nup; i++)
            vm_push_copy(L, first_up + i);
        vm_push_command(L, cmds->func, nup);
        vm_set_field(L, mt);
    }
    return 0;
}

// One library's commands: the globals table and the plug-in's upvalues go on the stack first.
int register_commands(qmVmState *L, qmPluginInfo *info, const char *base, const qmPluginCommand *cmds) {
    // The old top is put back at the end on both paths, which drops the globals table and whatever
    // the plug-in pushed.
    const int top = vm_get_top(L);
    vm_push_copy(L, VM_GLOBALS_INDEX);
    int nup = info->PushUpvalues ? plugin_call(info, info->PushUpvalues, L) : 0;
    // a plug-in cannot make the host take values it did not push
    const int pushed = vm_get_top(L) - top - 1;
    // The globals table is not counted: from a top of 4, a plug-in that pushes two values brings
    // it to 7, and 7 - 4 - 1 = 2, so a claim of 5 is cut to 2.
    if (nup > pushed) nup = pushed;
    if (nup < 0) nup = 0;
    if (nup > 255) nup = 255;
    int rc = 0;
    const size_t len = base ? std::strlen(base) : 0;
    // A base that ends in ":" names a method table; any other, a null one included, goes to the
    // engine as a library, which is recorded only when register_library answers non-zero.
    if (len && base[len - 1] == ':') {
        rc = register_methods(L, info, base, cmds, nup);
    } else if (register_library(L, base, as_commands(cmds), nup)) {
        rc = record_library(as_commands(cmds), base ? base : "plugin");
    }
    vm_set_top(L, top);
    return rc;
}

// Calls the register function while it reports more entries; 0 when the more-bit never clears.
int count_savers(const qmPluginInfo *info, qmRegisterSaverFunc fn, int more, const char *prefix,
                 size_t *bytes) {
    qmPluginSaver rec{};
    int count = 0;
    *bytes = 0;
    // Runs at least once, so one entry is counted even without the more-bit. For each entry the
    // bytes grow by prefix, name and null: "imgfmt_" with "PNG" adds 7 + 3 + 1 = 11.
    do {
        if (count == SAVERS_MAX) break;
        plugin_call(info, fn, &rec);
        count++;
        *bytes += std::strlen(prefix) + (rec.name ? std::strlen(rec.name) : 0) + 1;
    } while (rec.flags & more);
    return count;
}

// Asks the plug-in for its savers twice, first to size the three blocks and then to fill them. The
// table stays in *slot for find_saver; the constant entries and their names are needed only until
// they are registered.
int collect_savers(qmVmState *L, qmPluginInfo *info, qmRegisterSaverFunc fn, const char *prefix, int more,
                   qmPluginSaver **slot) {
    // A filled slot means the savers were collected before, so registering the plug-in again does
    // not repeat it.
    if (!fn || *slot) return 0;
    size_t bytes = 0;
    const int count = count_savers(info, fn, more, prefix, &bytes);
    // The allocator is given its size as an int, so a larger sum could not be passed on.
    if (bytes > 0x7fffffff) return ERR_MEM;
    // One entry more than counted stays zeroed and ends the table; the constants get their end the
    // same way.
    auto *table = static_cast<qmPluginSaver *>(qmos_alloc(int(sizeof(qmPluginSaver)) * (count + 1), 1));
    auto *consts = static_cast<qmConstantEntry *>(qmos_alloc(int(sizeof(qmConstantEntry)) * (count + 1), 1));
    auto *names = static_cast<char *>(qmos_alloc(int(bytes), 1));
    if (!table || !consts || !names) {
        qmos_free(table);
        qmos_free(consts);
        qmos_free(names);
        return ERR_MEM;
    }
    // the second pass may say more than the first: only what the first pass sized is read
    qmPluginSaver rec{};
    size_t used = 0;
    bool naming = true;
    for (int i = 0; i < count; i++) {
        plugin_call(info, fn, &rec);
        table[i] = rec;
        if (naming && used < bytes) {
            char *p = names + used;
            // With 22 bytes sized and 11 used, 11 are left for this name and its null; a name that
            // is longer than in the first pass is cut to fit.
            const int room = int(bytes - used);
            copy_string_bounded(p, room, prefix);
            append_string_bounded(p, room, rec.name ? rec.name : "");
            used += std::strlen(p) + 1;
            // Going through uint32_t makes the constant non-negative: an id of -1 becomes
            // 4294967295.
            consts[i] = {p, nullptr, double(uint32_t(rec.formatid))};
        } else {
            naming = false; // a null name ends the constants table here
        }
        // If the second pass ends sooner than the first, the entries left over stay zeroed and end
        // the table early.
        if (!(rec.flags & more)) break;
    }
    register_constants(L, consts, 0);
    qmos_free(consts);
    qmos_free(names);
    *slot = table;
    return 0;
}

void free_file_types(qmPluginInfo *info) {
    qmFileTypeEntry *e = info->filetypes;
    info->filetypes = nullptr;
    while (e) {
        qmFileTypeEntry *next = e->next;
        qmos_free(e);
        e = next;
    }
}

} // namespace

int setup_plugin_libraries(qmVmState *L, qmPluginInfo *info, bool constants, bool commands) {
    // Once InitLibrary has been called only constants can still be added; a second round would
    // register the commands again.
    if (info->libinit) commands = false;
    if (!constants && !commands) return 0;
    const int count = info->GetLibraryCount ? plugin_call(info, info->GetLibraryCount) : 1;
    for (int i = 0; i < count; i++) {
        if (info->SetCurrentLibrary) plugin_call(info, info->SetCurrentLibrary, i);
        const char *base = plugin_call(info, info->GetBaseTable);
        const qmPluginCommand *cmds = plugin_call(info, info->GetCommands);
        const qmPluginConstant *consts = plugin_call(info, info->GetConstants);
        if (commands && cmds) {
            if (int rc = register_commands(L, info, base, cmds)) return rc;
        }
        if (constants && consts) register_constants(L, reinterpret_cast<const qmConstantEntry *>(consts), 0);
    }
    // InitLibrary belongs to the commands: it runs once, after those of every library are
    // registered, and not when only constants were asked for.
    if (!commands) return 0;
    const int top = vm_get_top(L);
    const int rc = plugin_call(info, info->InitLibrary, L);
    vm_set_top(L, top);
    // Set whatever InitLibrary returned, so free_plugin_libraries calls FreeLibrary even after an
    // error. If registering the commands fails earlier, it stays unset.
    info->libinit = 1;
    return rc;
}

// An unbound node gives 0 and nothing is registered. Libraries marked QM_EXT_LIBONREQUIRE are left
// for require_plugin, but the savers of such a plug-in are collected here.
int register_plugin(qmVmState *L, qmPluginNode *node) {
    if (!node || !node->handle) return 0;
    qmPluginInfo *info = node->handle->info;
    const uint32_t mask = node->mask;
    if ((mask & PLUGINCAPS_LIBRARY) && !(info->extflags[1] & QM_EXT_LIBONREQUIRE)) {
        if (int rc = setup_plugin_libraries(L, info, true, true)) return rc;
    }
    // One row per saver kind; slot points into the info record, so collect_savers stores its table
    // there directly.
    struct Kind {
        uint32_t bit;
        qmRegisterSaverFunc fn;
        const char *prefix;
        int more;
        qmPluginSaver **slot;
    };
    const Kind kinds[] = {
        {PLUGINCAPS_SAVEIMAGE, info->RegisterImageSaver, "imgfmt_", QM_MORE_IMAGESAVERS, &info->imagesavers},
        {PLUGINCAPS_SAVEANIM, info->RegisterAnimSaver, "anmfmt_", QM_MORE_ANIMSAVERS, &info->animsavers},
        {PLUGINCAPS_SAVESAMPLE, info->RegisterSampleSaver, "smpfmt_", QM_MORE_SAMPLESAVERS,
         &info->samplesavers},
        {PLUGINCAPS_SAVEICON, info->RegisterIconSaver, "icnfmt_", QM_MORE_ICONSAVERS, &info->iconsavers},
    };
    for (const Kind &k : kinds) {
        if (!(mask & k.bit)) continue;
        if (int rc = collect_savers(L, info, k.fn, k.prefix, k.more, k.slot)) return rc;
    }
    return 0;
}

// Stops at the first error; the plug-ins before it stay registered.
int register_all_plugins(qmVmState *L) {
    for (qmPluginNode *n = plugin_list(); n; n = n->next)
        if (int rc = register_plugin(L, n)) return rc;
    return 0;
}

// Has to run before unload_all_plugins, which empties the list walked here. Plug-ins whose
// InitLibrary was never called are passed over.
void free_plugin_libraries(qmVmState *L) {
    for (qmPluginNode *n = plugin_list(); n; n = n->next) {
        if (!n->handle) continue;
        qmPluginInfo *info = n->handle->info;
        if (info->libinit && info->FreeLibrary) plugin_call(info, info->FreeLibrary, L);
    }
}

// Returns 1 when the type was added, 0 for a null info record or when memory fails. A null name or
// extension list becomes an empty text, while a null MIME type stays null in the entry.
int add_file_type(qmPluginInfo *info, int type, const char *name, const char *mimetype,
                  const char *extensions, int formatid, int flags) {
    if (!info) return 0;
    if (!name) name = "";
    if (!extensions) extensions = "";
    const size_t n1 = std::strlen(name) + 1, n2 = mimetype ? std::strlen(mimetype) + 1 : 0,
                 n3 = std::strlen(extensions) + 1;
    // The entry and its texts share one block, so free_file_types frees both with one call.
    // "Wave", "audio/wav" and "wav" take 5 + 10 + 4 = 19 bytes behind the entry.
    const size_t total = sizeof(qmFileTypeEntry) + n1 + n2 + n3;
    if (total > 0x7fffffff) return 0;
    auto *e = static_cast<qmFileTypeEntry *>(qmos_alloc(int(total), 1));
    if (!e) return 0;
    char *p = reinterpret_cast<char *>(e + 1);
    std::memcpy(p, name, n1);
    e->name = p;
    p += n1;
    if (mimetype) {
        std::memcpy(p, mimetype, n2);
        e->mimetype = p;
        p += n2;
    }
    std::memcpy(p, extensions, n3);
    e->extensions = p;
    e->type = type;
    e->formatid = (flags & 1) ? formatid : 0; // FILETYPEFLAGS_SAVE
    e->flags = flags;
    // Appending at the end keeps the types in the order the plug-in announced them.
    qmFileTypeEntry **tail = &info->filetypes;
    while (*tail)
        tail = &(*tail)->next;
    *tail = e;
    return 1;
}

void free_plugin_contributions(qmPluginInfo *info) {
    if (!info) return;
    free_file_types(info);
    // A slot set back to null is what collect_savers takes as not collected yet.
    for (qmPluginSaver **slot :
         {&info->imagesavers, &info->animsavers, &info->samplesavers, &info->iconsavers}) {
        qmos_free(*slot);
        *slot = nullptr;
    }
}
