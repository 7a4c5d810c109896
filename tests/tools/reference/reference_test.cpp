// The command reference in docs/reference: every command each library registers has its line, with
// arguments and what it does, on that library's page; every constant the player knows is on a page with
// its value; every error code on the errors page; and the pages are exactly what the generator writes
// now from the notes, with no command left undescribed. The option keys are held against the code in
// reference_keys_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "engine/api.h"
#include "engine/aux.h"
#include "harness/harness.h"
#include "runtime/command.h"
#include "runtime/message_table.h"
#include "startup/startup.h"
#include "test_util/run_program.h"
#include "test_util/tempdir.h"
#include "tools/reference/reference_page.h"

namespace {

namespace fs = std::filesystem;

using refpage::page;
using refpage::row;
using refpage::upper;

TEST(Reference, EveryRegisteredCommandAndConstantHasItsLine) {
    qmh::Engine e;
    ASSERT_EQ(open_libraries(e.state()), 0);
    remove_platform_constants(e.state());

    int commands = 0;
    for (const qmLibraryRecord *lib = library_records(); lib; lib = lib->next) {
        const std::string text = page(std::string(lib->name) + ".md");
        ASSERT_FALSE(text.empty()) << "no page for the " << lib->name << " library";
        for (const qmCommandEntry *c = lib->commands; c && c->name; c++) {
            if (!c->func) continue;
            commands++;
            const std::vector<std::string> cells = row(text, c->name, true);
            ASSERT_EQ(cells.size(), 5u) << lib->name << ": " << c->name << " has no line";
            EXPECT_NE(cells[1], "—") << c->name << ": no arguments described";
            EXPECT_NE(cells[4], "—") << c->name << ": not described";
        }
    }
    EXPECT_GT(commands, 900);

    // the constants, wherever their library put them, each with its value
    std::string all;
    for (const fs::directory_entry &f : fs::directory_iterator(QM_REFERENCE_DIR))
        all += test_util::read_whole_file(f.path());
    qmVmState *L = e.state();
    vm_push_string(L, "constants");
    vm_direct_get(L, VM_REGISTRY_INDEX);
    ASSERT_EQ(vm_type(L, -1), QM_TTABLE);
    int constants = 0;
    vm_push_nil(L);
    while (vm_next(L, -2)) {
        if (vm_type(L, -2) == QM_TSTRING) {
            constants++;
            const std::string name = "#" + upper(vm_to_string(L, -2));
            const std::vector<std::string> cells = row(all, name);
            if (cells.size() != 2) {
                ADD_FAILURE() << name << " has no line";
            } else if (vm_type(L, -1) == QM_TNUMBER) {
                const double v = vm_to_number(L, -1);
                if (std::isfinite(v) && v == std::floor(v)) {
                    char want[32];
                    std::snprintf(want, sizeof want, "%.0f", v);
                    EXPECT_EQ(cells[1].substr(0, cells[1].find(' ')), want) << name;
                }
            }
        }
        vm_set_top(L, -2);
    }
    vm_set_top(L, -2);
    EXPECT_GT(constants, 1800);

    const std::string errors = page("errors.md");
    for (const qmConstantEntry *c = error_constants; c->name; c++) {
        if (c->num < ERR_FIRST_BUILTIN) continue;
        EXPECT_NE(errors.find("| " + std::to_string(int(c->num)) + " | `" + c->name + "` |"),
                  std::string::npos)
            << c->name;
    }
    free_library_objects(e.state());
    free_library_records();
}

class ReferenceFiles : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override { make_dir("/tmp/qm-reference-XXXXXX"); }
    void TearDown() override { remove_dir(); }
};

TEST_F(ReferenceFiles, AreWhatTheGeneratorWritesWithEveryCommandDescribed) {
    const test_util::Outcome r =
        test_util::run_program(QM_QMREF, {"--strict", "--notes", QM_REFERENCE_NOTES, "--out", dir}, dir);
    ASSERT_EQ(r.status, 0) << r;
    auto names = [](const fs::path &d) {
        std::vector<std::string> out;
        for (const fs::directory_entry &f : fs::directory_iterator(d))
            if (f.path().extension() == ".md") out.push_back(f.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    };
    const std::vector<std::string> written = names(dir);
    EXPECT_EQ(written, names(QM_REFERENCE_DIR));
    for (const std::string &name : written)
        EXPECT_EQ(test_util::read_whole_file(fs::path(dir) / name), page(name))
            << name << " in docs/reference differs from what the generator writes";
}

} // namespace
