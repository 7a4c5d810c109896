// Binding plug-in files: the checks and their errors over small test plug-ins, every capability's entry
// points landing in their slots, loader lists joined or left alone, names under other file names, and
// nothing left behind by a refused plug-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "charset/encoding.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "host/host.h"
#include "plugins/plugins.h"
#include "test_util/tempdir.h"

namespace {

// Path of a built test plug-in. QM_TEST_PLUGIN_DIR comes from the build, so "extonly" becomes that
// directory followed by "/extonly.qmp".
std::string fixture(const std::string &name) {
    return std::string(QM_TEST_PLUGIN_DIR) + "/" + name + ".qmp";
}

// Whole content of a file, or an empty string when it cannot be opened. A missing fixture
// therefore shows up later, as a copy that does not load.
std::string file_bytes(const std::string &path) {
    std::string data;
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        // The int keeps EOF apart from a 0xFF byte, which a library may well contain. Narrowing
        // before the comparison could end the read early.
        for (int c; (c = std::fgetc(f)) != EOF;)
            data += char(c);
        std::fclose(f);
    }
    return data;
}

// Holds a plug-in file open beside the binding, so that the counters it keeps outlive the binding's own
// dlclose.
struct Pinned {
    // Opening a file that is already mapped yields the same library with its reference count
    // raised, so the counters read here are the ones the binding's own calls change. The path must
    // be the one given to plugin_load_file: a copy is another library with counters of its own.
    explicit Pinned(const std::string &path) : library(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
    ~Pinned() {
        if (library) dlclose(library);
    }
    // Gives -1 when the library did not open or has no such symbol. Tests comparing with an
    // earlier count still fail then: -1 before and after is not -1 + 1.
    int counter(const char *name) const {
        const auto *word = library ? static_cast<const int *>(dlsym(library, name)) : nullptr;
        return word ? *word : -1;
    }
    void *library;
};

// What the test plug-ins' InitPlugin was handed.
struct InitSeen {
    // The layout must match the plug-in's own init_seen object, as init_seen() merely casts the
    // address dlsym finds.
    int hostversion;
    int hostrevision;
    const qmPluginAPI *api;
    char path[1100];
};
// The result points into the plug-in's own data, so it must be read before plugin_unload_file
// unless a Pinned keeps the library mapped. It is null when the plug-in exports no such symbol.
const InitSeen *init_seen(const pluginhandleinfo *handle) {
    return static_cast<const InitSeen *>(dlsym(handle->library, "init_seen"));
}

// The plug-ins a test plug-in's QMT_CAPS / QMT_EXT environment words pick.
struct EnvWords {
    // Writes the capabilities as bare hexadecimal, 0x820000 as "820000"; eight digits and the NUL
    // fit the buffer. The object must live across plugin_load_file, since the words are
    // process-wide environment variables. Without ext, QMT_EXT is left as it was.
    EnvWords(uint32_t caps, const char *ext = nullptr) {
        char text[16];
        std::snprintf(text, sizeof text, "%x", caps);
        setenv("QMT_CAPS", text, 1);
        if (ext) setenv("QMT_EXT", ext, 1);
    }
    // Unsets both words instead of restoring earlier values, so two of these objects must not
    // overlap.
    ~EnvWords() {
        unsetenv("QMT_CAPS");
        unsetenv("QMT_EXT");
    }
};

// The capabilities whose loader lists the tests below inspect, whether or not binding is expected
// to add an entry to them.
constexpr uint32_t LIST_CAPABILITIES[] = {PLUGINCAPS_FILEADAPTER,    PLUGINCAPS_DIRADAPTER, PLUGINCAPS_IMAGE,
                                          PLUGINCAPS_ANIM,           PLUGINCAPS_SOUND,      PLUGINCAPS_VIDEO,
                                          PLUGINCAPS_NETWORKADAPTER, PLUGINCAPS_ICON};

bool in_loader_list(const qmPluginInfo *info, uint32_t capability) {
    for (const qmLoaderNode *n = loader_list(capability); n; n = n->next)
        if (n->info == info) return true;
    return false;
}

// The pointers are copied in list order, so comparing two snapshots checks the order of the
// entries too. After an unload they may be compared but not followed.
std::vector<const qmPluginInfo *> loader_list_snapshot(uint32_t capability) {
    std::vector<const qmPluginInfo *> infos;
    for (const qmLoaderNode *n = loader_list(capability); n; n = n->next)
        infos.push_back(n->info);
    return infos;
}

// Reads slot n by its offset in the record, so that a loop can walk the slots by number. The
// memcpy takes the pointer's bytes without treating the field as another type.
void *slot(const qmPluginInfo *info, int n) {
    void *value;
    std::memcpy(&value, reinterpret_cast<const char *>(info) + QM_PLUGIN_SLOT_OFFSET(n), sizeof value);
    return value;
}

// The test plug-ins' entry points for the slot tables return their slot number.
int call_slot(const qmPluginInfo *info, int n) {
    // An empty slot gives -1, which no slot number equals. The cast suits just the test plug-ins,
    // whose functions can be called without arguments.
    auto *fn = reinterpret_cast<int (*)()>(slot(info, n));
    return fn ? fn() : -1;
}

// One refused plug-in. What argument holds depends on the code: the file name for ERR_LOADPLUGIN,
// the version required for ERR_NEWQMPLUGIN, the capability mask in hexadecimal for ERR_PLUGINTYPE
// and the absent entry point for ERR_PLUGINSYMBOL.
struct Refused {
    const char *file; // a test plug-in
    int code;
    const char *argument;
    int close_calls; // ClosePlugin is owed once InitPlugin succeeded
};

TEST(Binding, RefusedPluginsReportTheirCodeAndArgumentAndAreClosedOnceInitialised) {
    const Refused cases[] = {
        {"noinit", ERR_LOADPLUGIN, "noinit.qmp", 0},       {"initfails", ERR_LOADPLUGIN, "initfails.qmp", 0},
        {"wrongname", ERR_LOADPLUGIN, "wrongname.qmp", 1}, {"default", ERR_LOADPLUGIN, "default.qmp", 1},
        {"noname", ERR_LOADPLUGIN, "noname.qmp", 1},       {"needs92", ERR_NEWQMPLUGIN, "9.2", 1},
        {"needs100", ERR_NEWQMPLUGIN, "10.0", 1},          {"nocaps", ERR_PLUGINTYPE, "0", 1},
        {"nostatdir", ERR_PLUGINSYMBOL, "StatDir", 1},
    };
    for (const Refused &c : cases) {
        SCOPED_TRACE(c.file);
        // Must come before the load: a refused plug-in is closed again by the binding, and
        // close_calls would vanish with it.
        Pinned pin(fixture(c.file));
        ASSERT_NE(pin.library, nullptr) << dlerror();
        // Cleared so that a text left by the previous row cannot pass for this row's argument.
        set_error_string("");
        // A marker value: finding it unchanged afterwards shows that a refused load does not write
        // the mask.
        uint32_t mask = 0xDEAD;
        pluginhandleinfo *handle = nullptr;
        EXPECT_EQ(plugin_load_file(fixture(c.file).c_str(), &mask, &handle), c.code);
        EXPECT_STREQ(get_error_string(), c.argument);
        EXPECT_EQ(handle, nullptr);
        EXPECT_EQ(mask, 0xDEADu);
        EXPECT_EQ(pin.counter("close_calls"), c.close_calls);
    }
}

class BindingFiles : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override { make_dir("/tmp/qm_binding_XXXXXX"); }
    void TearDown() override { remove_dir(); }
    // A copy of a built test plug-in under another name.
    std::string copy(const std::string &plugin, const std::string &as) {
        // The copy is a file of its own, so the loader maps it separately from the fixture, and
        // the binding sees just the new file name.
        put(as, file_bytes(fixture(plugin)));
        return path(as);
    }
};

TEST_F(BindingFiles, FilesThatAreNoLibraryFailWithTheLoadersText) {
    put("junk.qmp", "not a shared object at all");
    // Three kinds of failure: a file with the wrong content, no file, and a directory. All three
    // paths contain dir, which is what the message is searched for.
    for (const std::string &file : {path("junk.qmp"), path("missing.qmp"), dir}) {
        SCOPED_TRACE(file);
        set_error_string("");
        uint32_t mask = 0;
        pluginhandleinfo *handle = nullptr;
        EXPECT_EQ(plugin_load_file(file.c_str(), &mask, &handle), ERR_DLOPEN);
        EXPECT_NE(std::string(get_error_string()).find(dir), std::string::npos) << get_error_string();
        EXPECT_EQ(handle, nullptr);
    }
}

// A plug-in cut short would be mapped past its end (a fault when touched) and a FIFO would hold the
// open: both are refused before the loader sees them, in its own words.
TEST_F(BindingFiles, FilesTheLoaderMustNotMapAreRefusedFirst) {
    // The first 4096 bytes keep the start of the library, so the file still looks like a plug-in
    // until its length is checked.
    put("cut.qmp", file_bytes(QM_EXAMPLE_PLUGIN).substr(0, 4096));
    // Nothing ever writes to this FIFO, so a plain open for reading would wait forever and hang
    // the test.
    ASSERT_EQ(mkfifo(path("fifo.qmp").c_str(), 0600), 0);
    const struct {
        std::string file, why;
    } cases[] = {{path("cut.qmp"), ": file too short"}, {path("fifo.qmp"), ": not a regular file"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        pluginhandleinfo *handle = nullptr;
        // Passing null for the mask also covers callers that do not want it.
        EXPECT_EQ(plugin_load_file(c.file.c_str(), nullptr, &handle), ERR_DLOPEN);
        EXPECT_EQ(get_error_string(), c.file + c.why);
        EXPECT_EQ(handle, nullptr);
    }
    // the whole file binds
    put("example.qmp", file_bytes(QM_EXAMPLE_PLUGIN));
    pluginhandleinfo *handle = nullptr;
    ASSERT_EQ(plugin_load_file(path("example.qmp").c_str(), nullptr, &handle), 0) << get_error_string();
    plugin_unload_file(handle);
}

// One leading underscore is ignored, then the name before the extension must equal the module name
// in any case. "_ExtOnly.QMP" leaves "ExtOnly" and matches "extonly"; "__extonly.qmp" leaves
// "_extonly" and does not. A mere prefix such as "ext" is refused as well.
TEST_F(BindingFiles, TheModuleNameMatchesTheFileNameInAnyCaseOrAfterAnUnderscore) {
    struct {
        const char *plugin, *file;
        int code;
    } cases[] = {
        {"extonly", "EXTONLY.qmp", 0},
        {"extonly", "_extonly.qmp", 0},
        {"extonly", "_ExtOnly.QMP", 0},
        {"default", "_default.qmp", 0}, // reserved names are refused only without the underscore
        {"extonly", "other.qmp", ERR_LOADPLUGIN},
        {"extonly", "__extonly.qmp", ERR_LOADPLUGIN},
        {"extonly", "extonly_.qmp", ERR_LOADPLUGIN},
        {"default", "DEFAULT.qmp", ERR_LOADPLUGIN},
        {"extonly", "ext.qmp", ERR_LOADPLUGIN},
        {"extonly", "x", ERR_LOADPLUGIN}, // a name shorter than the extension
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const std::string file = copy(c.plugin, c.file);
        set_error_string("");
        uint32_t mask = 0;
        pluginhandleinfo *handle = nullptr;
        ASSERT_EQ(plugin_load_file(file.c_str(), &mask, &handle), c.code);
        if (c.code) {
            // The argument is the bare file name, although the plug-in was loaded by its full
            // path.
            EXPECT_STREQ(get_error_string(), c.file);
            continue;
        }
        EXPECT_EQ(mask, uint32_t(PLUGINCAPS_EXTENSION));
        plugin_unload_file(handle);
    }
}

TEST_F(BindingFiles, InitPluginGetsTheAbsolutePathInTheScriptsEncoding) {
    // The directory exists on disk under its UTF-8 name alone. In the second row the script's path
    // has the single byte E9 for the same letter, so the load succeeds only if the path is
    // converted for the file system, while InitPlugin must still see E9.
    ASSERT_EQ(mkdir(path("caf\xc3\xa9").c_str(), 0700), 0);
    copy("extonly", "caf\xc3\xa9/extonly.qmp");
    // text_utf8_mode is global to the process, so the value found here is put back at the end for
    // the tests that follow.
    const int saved_mode = text_utf8_mode;
    struct {
        int utf8;
        std::string given, absolute;
    } cases[] = {
        {1, dir + "/caf\xc3\xa9/../caf\xc3\xa9/extonly.qmp", dir + "/caf\xc3\xa9/extonly.qmp"},
        {0, dir + "/caf\xe9/extonly.qmp", dir + "/caf\xe9/extonly.qmp"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.utf8);
        text_utf8_mode = c.utf8;
        uint32_t mask = 0;
        pluginhandleinfo *handle = nullptr;
        ASSERT_EQ(plugin_load_file(c.given.c_str(), &mask, &handle), 0) << get_error_string();
        const InitSeen *seen = init_seen(handle);
        ASSERT_NE(seen, nullptr);
        EXPECT_EQ(std::string(seen->path), c.absolute);
        plugin_unload_file(handle);
    }
    text_utf8_mode = saved_mode;
}

TEST(Binding, AnExtensionOnlyPluginBindsWithTheHostsPresetsAndRootTable) {
    Pinned pin(fixture("extonly"));
    // Starting values, so that the checks below measure what this one load and unload add.
    const int asked = pin.counter("extension_calls"), closed = pin.counter("close_calls");
    uint32_t mask = 0;
    pluginhandleinfo *handle = nullptr;
    ASSERT_EQ(plugin_load_file(fixture("extonly").c_str(), &mask, &handle), 0) << get_error_string();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(mask, uint32_t(PLUGINCAPS_EXTENSION));
    EXPECT_EQ(handle->mask, mask);
    qmPluginInfo *info = plugin_get_info(handle);
    ASSERT_EQ(info, handle->info);
    EXPECT_STREQ(info->modulename, "extonly");

    const InitSeen *seen = init_seen(handle);
    // The host presents itself as 9.1, which is why needs92 and needs100 are refused in the first
    // test.
    EXPECT_EQ(seen->hostversion, 9);
    EXPECT_EQ(seen->hostrevision, 1);
    EXPECT_EQ(seen->api, plugin_host_api());

    // GetExtensions is never asked about the extension bit itself.
    EXPECT_NE(info->GetExtensions, nullptr);
    EXPECT_EQ(pin.counter("extension_calls"), asked);
    for (uintptr_t flags : info->extflags)
        EXPECT_EQ(flags, 0u);

    plugin_unload_file(handle);
    // Readable after the unload because pin still holds the library.
    EXPECT_EQ(pin.counter("close_calls"), closed + 1);
}

// Loads one plug-in declaring 23 capabilities twice. Bit 0 of the extension flags is the whole
// difference: 0xFE lacks it, 0xFF has it.
TEST(Binding, EveryCapabilitysEntryPointsLandInTheirSlots) {
    // With extension flags 0xFE every optional group but those of flag 1 is resolved, and the loader
    // capabilities join their lists; with 0xFF everything is resolved and no list is joined.
    const int flag1_slots[] = {79, 80, 126, 170};
    // Slots left out of the check by number, since the loop calls what it finds in a slot as a
    // function.
    const int table_slots[] = {87, 92, 95, 177, 192};
    // The expected members of LIST_CAPABILITIES that gain an entry at binding; the file, directory
    // and network adapters are absent because they join no list then.
    const uint32_t joining =
        PLUGINCAPS_IMAGE | PLUGINCAPS_ANIM | PLUGINCAPS_SOUND | PLUGINCAPS_VIDEO | PLUGINCAPS_ICON;
    for (const char *ext : {"FE", "FF"}) {
        SCOPED_TRACE(ext);
        const bool flag1 = std::strcmp(ext, "FF") == 0;
        EnvWords env(0x7FFFFF, ext);
        uint32_t mask = 0;
        pluginhandleinfo *handle = nullptr;
        ASSERT_EQ(plugin_load_file(fixture("allcaps").c_str(), &mask, &handle), 0) << get_error_string();
        EXPECT_EQ(mask, 0x7FFFFFu);
        const qmPluginInfo *info = handle->info;
        EXPECT_NE(info->InitPlugin, nullptr);
        EXPECT_NE(info->ClosePlugin, nullptr);
        EXPECT_NE(info->GetExtensions, nullptr);
        for (int n = 37; n <= 195; ++n) {
            SCOPED_TRACE(n);
            if (std::find(std::begin(table_slots), std::end(table_slots), n) != std::end(table_slots))
                continue;
            const bool gated =
                std::find(std::begin(flag1_slots), std::end(flag1_slots), n) != std::end(flag1_slots);
            if (gated && !flag1)
                EXPECT_EQ(slot(info, n), nullptr);
            else
                EXPECT_EQ(call_slot(info, n), n);
        }
        // extflags is indexed by capability bit. The mask 0x7FFFFF fills bits 0 to 22; bit 17 is
        // the extension capability itself, about which GetExtensions is not asked, so its entry
        // stays 0 like those from 23 up.
        for (int n = 0; n < 32; ++n)
            EXPECT_EQ(info->extflags[n], n < 23 && n != 17 ? (flag1 ? 0xFFu : 0xFEu) : 0u) << "bit " << n;
        for (uint32_t capability : LIST_CAPABILITIES)
            EXPECT_EQ(in_loader_list(info, capability), !flag1 && (capability & joining) != 0) << capability;

        // Unbinding takes the record out of every loader list before freeing it.
        const std::vector<const qmPluginInfo *> images = loader_list_snapshot(PLUGINCAPS_IMAGE);
        plugin_unload_file(handle);
        std::vector<const qmPluginInfo *> expected = images;
        // Removes the entry in the FE round and nothing in the FF round, where the plug-in never
        // joined. The record is already freed, so info serves as an address to compare and is not
        // followed.
        std::erase(expected, info);
        EXPECT_EQ(loader_list_snapshot(PLUGINCAPS_IMAGE), expected);
    }
}

TEST(Binding, CapabilitiesResolveInTheirOrderAndAFailureLeavesNoLoaderListEntry) {
    // The test plug-in lacks one entry point of each capability (none of the image loader, Sleep and VWait
    // of the display adapter). Each row declares one capability and all that follow it in the binding's
    // order, so the first missing name tells which was resolved first.
    const struct {
        uint32_t capability;
        const char *missing;
    } order[] = {
        {PLUGINCAPS_VECTOR, "CloseFont"},
        {PLUGINCAPS_VIDEO, "GetVideoFormat"},
        {PLUGINCAPS_LIBRARY, "FreeLibrary"},
        {PLUGINCAPS_CONVERT, "FreeScript"},
        {PLUGINCAPS_IMAGE, nullptr},
        {PLUGINCAPS_ANIM, "CloseAnim"},
        {PLUGINCAPS_SOUND, "GetFormatName"},
        {PLUGINCAPS_SAVEIMAGE, "SaveImage"},
        {PLUGINCAPS_SAVEANIM, "FinishAnimStream"},
        {PLUGINCAPS_SAVESAMPLE, "SaveSample"},
        {PLUGINCAPS_REQUIRE, "RequirePlugin"},
        {PLUGINCAPS_DISPLAYADAPTER, "VWait"},
        {PLUGINCAPS_TIMERADAPTER, "FreeTimer"},
        {PLUGINCAPS_REQUESTERADAPTER, "FreeRequest"},
        {PLUGINCAPS_FILEADAPTER, "Stat"},
        {PLUGINCAPS_DIRADAPTER, "NextDirEntry"},
        {PLUGINCAPS_AUDIOADAPTER, "SetChannelAttributes"},
        {PLUGINCAPS_NETWORKADAPTER, "SendData"},
        {PLUGINCAPS_SERIALIZE, "DeserializeItem"},
        {PLUGINCAPS_ICON, "FreeIcon"},
        {PLUGINCAPS_SAVEICON, "SaveIcon"},
        {PLUGINCAPS_IPCADAPTER, "SendIPCMessage"},
    };
    const size_t rows = sizeof order / sizeof order[0];
    // One pin spans all rows, so close_calls keeps growing and each row takes its own starting
    // count.
    const Pinned pin(fixture("gaps"));
    for (size_t i = 0; i < rows; ++i) {
        uint32_t mask = 0;
        const char *missing = nullptr;
        // Builds the mask from row i to the end and takes the first name that is not null. For the
        // PLUGINCAPS_IMAGE row that is "CloseAnim" from the row after it: the image loader
        // resolves fully before the load fails, and its list must still end up unchanged. The last
        // row has a name, so missing is never null here.
        for (size_t j = i; j < rows; ++j) {
            mask |= order[j].capability;
            if (!missing) missing = order[j].missing;
        }
        SCOPED_TRACE(missing);
        EnvWords env(mask);
        std::vector<std::vector<const qmPluginInfo *>> before;
        for (uint32_t capability : LIST_CAPABILITIES)
            before.push_back(loader_list_snapshot(capability));
        const int closed = pin.counter("close_calls");

        set_error_string("");
        uint32_t out_mask = 0;
        pluginhandleinfo *handle = nullptr;
        EXPECT_EQ(plugin_load_file(fixture("gaps").c_str(), &out_mask, &handle), ERR_PLUGINSYMBOL);
        EXPECT_STREQ(get_error_string(), missing);
        EXPECT_EQ(handle, nullptr);
        EXPECT_EQ(pin.counter("close_calls"), closed + 1);
        for (size_t k = 0; k < before.size(); ++k)
            EXPECT_EQ(loader_list_snapshot(LIST_CAPABILITIES[k]), before[k]) << LIST_CAPABILITIES[k];
    }
}

TEST(Binding, ExtensionFlagsDecideOptionalEntryPointsAndLoaderLists) {
    uint32_t mask = 0;
    pluginhandleinfo *handle = nullptr;
    // The required entry points are bound, and the optional RewindDir and StatDir stay null
    // without failing the load, in contrast to nostatdir in the first test.
    ASSERT_EQ(plugin_load_file(fixture("nostatdirok").c_str(), &mask, &handle), 0) << get_error_string();
    EXPECT_EQ(mask, uint32_t(PLUGINCAPS_DIRADAPTER | PLUGINCAPS_EXTENSION));
    const qmPluginInfo *dirs = handle->info;
    EXPECT_NE(dirs->OpenDir, nullptr);
    EXPECT_NE(dirs->NextDirEntry, nullptr);
    EXPECT_EQ(dirs->RewindDir, nullptr);
    EXPECT_EQ(dirs->StatDir, nullptr);
    EXPECT_FALSE(in_loader_list(dirs, PLUGINCAPS_DIRADAPTER)); // adapters join no list when bound
    plugin_unload_file(handle);

    // An image loader with extension flag 1 binds but serves only chains that name it.
    ASSERT_EQ(plugin_load_file(fixture("imgown").c_str(), &mask, &handle), 0) << get_error_string();
    const qmPluginInfo *images = handle->info;
    // Index 2 is the bit number of the image capability.
    EXPECT_EQ(images->extflags[2], uintptr_t(QM_EXT_OWNCHAIN));
    EXPECT_NE(images->LoadImage, nullptr);
    EXPECT_NE(images->TransformImage, nullptr);
    EXPECT_FALSE(in_loader_list(images, PLUGINCAPS_IMAGE));
    plugin_unload_file(handle);
}

// 0x800000 is bit 23, the first above the 23 bits of 0x7FFFFF. Alone it is refused, with the mask
// as the argument; 0x820000 adds bit 17, the extension capability, and binds.
TEST(Binding, UnknownCapabilityBitsAloneAreNoPluginType) {
    struct {
        uint32_t caps;
        int code;
        const char *argument;
    } cases[] = {
        {0x800000, ERR_PLUGINTYPE, "800000"},
        {0x80000000, ERR_PLUGINTYPE, "80000000"},
        {0x820000, 0, ""}, // the extension bit counts; GetExtensions is asked about the unknown bit too
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.argument);
        EnvWords env(c.caps);
        set_error_string("");
        uint32_t mask = 0;
        pluginhandleinfo *handle = nullptr;
        ASSERT_EQ(plugin_load_file(fixture("allcaps").c_str(), &mask, &handle), c.code);
        EXPECT_STREQ(get_error_string(), c.argument);
        if (c.code) continue;
        // EnvWords got no ext here, so 0xFE is the plug-in's own default answer.
        EXPECT_EQ(handle->info->extflags[23], 0xFEu);
        plugin_unload_file(handle);
    }
}

TEST(Binding, ForeignCodeIsNeverCalledAfterInitPlugin) {
    Pinned pin(fixture("foreign"));
    uint32_t mask = 0;
    pluginhandleinfo *handle = nullptr;
    ASSERT_EQ(plugin_load_file(fixture("foreign").c_str(), &mask, &handle), 0) << get_error_string();
    const qmPluginInfo *info = handle->info;
    EXPECT_EQ(info->codekind, QM_CODEKIND_FOREIGN);
    // GetExtensions went through the bridge, which calls nothing and yields 0.
    EXPECT_EQ(pin.counter("extension_calls"), 0);
    EXPECT_EQ(info->extflags[10], 0u);
    // The entry point is still resolved into its slot; it is plugin_call that returns 0 without
    // entering it.
    ASSERT_NE(info->RequirePlugin, nullptr);
    EXPECT_EQ(plugin_call(info, info->RequirePlugin, nullptr, 1, 0, 0u, nullptr), 0);
    EXPECT_EQ(pin.counter("require_calls"), 0);
    plugin_unload_file(handle);
    // Unbinding skips ClosePlugin too, unlike for extonly, where the count rises by one.
    EXPECT_EQ(pin.counter("close_calls"), 0);

    // A plug-in of ordinary code is called directly.
    Pinned direct(fixture("extonly"));
    ASSERT_EQ(plugin_load_file(fixture("extonly").c_str(), &mask, &handle), 0) << get_error_string();
    const int asked = direct.counter("extension_calls");
    // The counterpart of the foreign case: the same plugin_call now reaches the function, seen
    // both in its answer 0xFF and in the counter going up by one.
    EXPECT_EQ(plugin_call(handle->info, handle->info->GetExtensions, uint32_t(PLUGINCAPS_IMAGE), 0u), 0xFFu);
    EXPECT_EQ(direct.counter("extension_calls"), asked + 1);
    plugin_unload_file(handle);
}

} // namespace
