// Loader lists and chains: which loaders a chain string yields in which order (defaults, built-in words,
// "plugin", module names, plug-ins that serve only chains naming them, disabled and flagged plug-ins,
// cut and empty words), what loader_string_allows admits, and the loader-list operations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chains_fakes.h"
#include "engine/errcodes.h"
#include "plugins/plugins.h"

namespace {

using chains_test::fake_plugin;

// A 255-character module name; a chain word of 300 characters is cut to it.
const std::string kLongName(255, 'l');

class Chains : public ::testing::Test {
  protected:
    void SetUp() override { unload_all_plugins(); }
    void TearDown() override { unload_all_plugins(); }

    // alpha and Beta join the image list; own serves only chains naming it; off is disabled; flagged
    // has image loader flags that share the bit of mode 1; lib has no image capability.
    void make_plugins() {
        alpha = fake_plugin("alpha", PLUGINCAPS_IMAGE);
        beta = fake_plugin("Beta", PLUGINCAPS_IMAGE);
        own = fake_plugin("own", PLUGINCAPS_IMAGE | PLUGINCAPS_EXTENSION, false);
        own->extflags[2] = QM_EXT_OWNCHAIN;
        off = fake_plugin("off", PLUGINCAPS_IMAGE);
        off->disabled = 1;
        flagged = fake_plugin("flagged", PLUGINCAPS_IMAGE);
        set_loader_flags(flagged, PLUGINCAPS_IMAGE, 1);
        fake_plugin("lib", PLUGINCAPS_LIBRARY);
        fake_plugin(kLongName.c_str(), PLUGINCAPS_IMAGE);
    }

    static std::string walk(const char *chain, uint32_t capability = PLUGINCAPS_IMAGE,
                            int mode = LOADER_MODE_DEFAULT) {
        qmLoaderIter it;
        init_loader_iter(&it, chain, capability, mode);
        std::string seen;
        for (int n = 0; n < 50; ++n) {
            const int k = next_loader(&it);
            if (k == LOADER_NONE) return seen;
            if (!seen.empty()) seen += ",";
            if (k == LOADER_INBUILT) seen += "inbuilt";
            if (k == LOADER_NATIVE) seen += "native";
            if (k == LOADER_PLUGIN) {
                const std::string name = it.current->info->modulename;
                seen += name == kLongName ? "long" : name;
            }
        }
        return seen + ",...";
    }

    static std::string list_names(uint32_t capability) {
        std::string names;
        for (qmLoaderNode *n = loader_list(capability); n; n = n->next)
            names += std::string(names.empty() ? "" : ",") + n->info->modulename;
        return names;
    }

    qmPluginInfo *alpha = nullptr, *beta = nullptr, *own = nullptr, *off = nullptr, *flagged = nullptr;
};

TEST_F(Chains, WalkYieldsLoadersInChainOrder) {
    const std::string long_word = kLongName + std::string(45, 'x');
    struct Case {
        const char *chain;
        const char *loaders;
    } cases[] = {
        {nullptr, "alpha,Beta,long,inbuilt,native"},
        {"", "alpha,Beta,long,inbuilt,native"},
        {"default", "alpha,Beta,long,inbuilt,native"},
        {"DEFAULT", "alpha,Beta,long,inbuilt,native"},
        {"native|inbuilt", "native,inbuilt"},
        {"NATIVE", "native"},
        {"plugin", "alpha,Beta,long"},
        {"beta|ALPHA|inbuilt", "Beta,alpha,inbuilt"},
        {"plugin|alpha", "alpha,Beta,long,alpha"},
        // a plug-in named by the chain joins the list, and "plugin" still passes it over
        {"own", "own"},
        {"own|plugin|own", "own,alpha,Beta,long,own"},
        {"plugin|own", "alpha,Beta,long,own"},
        // disabled plug-ins are never tried, not even by name
        {"off|alpha", "alpha"},
        // loader flags sharing a bit with the mode keep a plug-in out until a script requires it
        {"flagged|inbuilt", "inbuilt"},
        {"lib|inbuilt", "inbuilt"},
        {"nosuch|native", "native"},
        {"inbuilt|native|nativex|inbuil", "inbuilt,native"},
        // empty words name nothing
        {"|inbuilt||native|", "inbuilt,native"},
        {"|", ""},
        {"||alpha", "alpha"},
        // the word "default" inside a chain admits any plug-in but yields only the first
        {"default|inbuilt", "alpha,inbuilt"},
        // words are cut to 255 characters before they are compared
        {long_word.c_str(), "long"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.chain ? c.chain : "(null)");
        unload_all_plugins();
        make_plugins();
        EXPECT_EQ(walk(c.chain), c.loaders);
    }
}

TEST_F(Chains, NamedPluginJoinsTheListOnceAndOnlyWithItsCapability) {
    make_plugins();
    EXPECT_EQ(list_names(PLUGINCAPS_IMAGE), "alpha,Beta,off,flagged," + kLongName);
    EXPECT_EQ(walk("own|lib|OWN"), "own,own");
    EXPECT_EQ(list_names(PLUGINCAPS_IMAGE), "alpha,Beta,off,flagged," + kLongName + ",own");
    EXPECT_EQ(own->chainnamed, 1);
    EXPECT_EQ(alpha->chainnamed, 0);
    EXPECT_EQ(walk("plugin"), "alpha,Beta,long");
    // naming it for a capability it lacks adds nothing
    EXPECT_EQ(walk("own", PLUGINCAPS_SOUND), "");
    EXPECT_EQ(loader_list(PLUGINCAPS_SOUND), nullptr);
}

TEST_F(Chains, LoaderFlagsAgainstModeAndRequired) {
    qmPluginInfo *file = fake_plugin("files", PLUGINCAPS_FILEADAPTER | PLUGINCAPS_IMAGE);
    set_loader_flags(file, PLUGINCAPS_FILEADAPTER, 2);
    set_loader_flags(file, PLUGINCAPS_IMAGE, 4);
    EXPECT_EQ(file->loaderflags[0], 2u);
    EXPECT_EQ(file->loaderflags[2], 4u);
    // file adapters walk with mode 2, every other chain with mode 1
    EXPECT_EQ(walk("plugin", PLUGINCAPS_FILEADAPTER, LOADER_MODE_FILEADAPTER), "");
    EXPECT_EQ(walk("files", PLUGINCAPS_FILEADAPTER, LOADER_MODE_DEFAULT), "files");
    EXPECT_EQ(walk("plugin", PLUGINCAPS_IMAGE, LOADER_MODE_DEFAULT), "files");
    file->required = 1;
    EXPECT_EQ(walk("plugin", PLUGINCAPS_FILEADAPTER, LOADER_MODE_FILEADAPTER), "files");
}

TEST_F(Chains, ListOperations) {
    qmPluginInfo *a = fake_plugin("a", 0);
    qmPluginInfo *b = fake_plugin("b", 0);
    EXPECT_EQ(loader_list_add(a, PLUGINCAPS_LIBRARY), ERR_WRONGUSAGE);
    EXPECT_EQ(loader_list_add(a, PLUGINCAPS_IMAGE | PLUGINCAPS_ANIM), ERR_WRONGUSAGE);
    EXPECT_EQ(loader_list_add(a, PLUGINCAPS_ICON), 0);
    EXPECT_EQ(loader_list_add(b, PLUGINCAPS_ICON), 0);
    EXPECT_EQ(loader_list_add(a, PLUGINCAPS_ICON), 0);
    EXPECT_EQ(list_names(PLUGINCAPS_ICON), "a,b");
    EXPECT_EQ(loader_list(PLUGINCAPS_LIBRARY), nullptr);

    loader_list_remove(a, PLUGINCAPS_LIBRARY);
    loader_list_remove(a, PLUGINCAPS_SOUND);
    EXPECT_EQ(list_names(PLUGINCAPS_ICON), "a,b");
    loader_list_remove(a, PLUGINCAPS_ICON);
    EXPECT_EQ(list_names(PLUGINCAPS_ICON), "b");

    // every loader capability has its own flag word, in the record's order
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(set_loader_flags(a, chains_test::kLoaderCaps[i], 0x100u + i), 0);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(a->loaderflags[i], 0x100u + i);
    EXPECT_EQ(set_loader_flags(a, PLUGINCAPS_LIBRARY, 7), 0);
    EXPECT_EQ(a->ipcadapterflags, 0u);

    free_loader_lists();
    EXPECT_EQ(loader_list(PLUGINCAPS_ICON), nullptr);
}

TEST(ChainStrings, LoaderStringAllows) {
    struct Case {
        const char *chain;
        const char *name;
        int flag;
        int admits;
    } cases[] = {
        {nullptr, "mod", 0, 1},
        {"", "mod", 0, 1},
        {"default", "mod", 0, 1},
        {"Default", "inbuilt", 0, 1},
        {"", "native", 0, 1},
        {"plugin", "mod", 1, 1},
        {"plugin", "mod", 0, 0},
        {"inbuilt|MOD", "mod", 0, 1},
        {"modx", "mod", 1, 0},
        {"mo", "mod", 0, 0},
        {"inbuilt|mod|", "mod", 0, 1},
        {"plugin|native", "inbuilt", 1, 0},
        {"native|INBUILT", "inbuilt", 0, 1},
        {"inbuiltx|native", "inbuilt", 0, 0},
        {"plugin", "plugin", 0, 1},
        {"mod", "plugin", 1, 0},
        {"default|mod", "inbuilt", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.chain ? c.chain : "(null)") + " / " + c.name);
        EXPECT_EQ(loader_string_allows(c.chain, c.name, c.flag), c.admits);
    }
}

TEST(ChainStrings, BuiltinNamesAndLoaderNames) {
    for (const char *name : {(const char *)nullptr, "", "default", "DEFAULT", "inbuilt", "Native"})
        EXPECT_TRUE(is_builtin_loader_name(name)) << (name ? name : "(null)");
    for (const char *name : {"plugin", "mod", "inbuilt|native", "nativex"})
        EXPECT_FALSE(is_builtin_loader_name(name)) << name;

    qmPluginInfo info = {};
    info.modulename = "loader";
    EXPECT_STREQ(loader_name(nullptr), "inbuilt");
    EXPECT_STREQ(loader_name(reinterpret_cast<const void *>(uintptr_t(1))), "native");
    EXPECT_STREQ(loader_name(&info), "loader");
}

} // namespace
