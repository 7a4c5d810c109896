// A fixture for display tests: the display module started, the in-memory back end installed, and
// displays made the way CreateDisplay makes them; everything is freed afterwards.
#pragma once
#include <gtest/gtest.h>

#include "display/display.h"
#include "display/display_backend.h"
#include "layers/composite.h"
#include "memory_backend.h"

class DisplayTest : public ::testing::Test {
protected:
    void SetUp() override {
        layers_install_display_content(); // the display module installs the composition
        ASSERT_EQ(display_module_init(), 0);
        membackend::install();
    }
    void TearDown() override {
        // the back end, not an adapter, made the windows here: it frees them
        display_adapters_reset();
        free_all_displays(nullptr);
        display_module_reset();
        membackend::uninstall();
    }
    // A display with the id (or, for id 0, the record itself as handle) in the list.
    displayarrayinfo *make(int id, int width = 640, int height = 480) {
        displayarrayinfo *d = nullptr;
        EXPECT_EQ(display_new(qmidinfo{id, nullptr}, &d), 0);
        if (!d) return nullptr;
        d->width = width;
        d->height = height;
        display_append(d, qmidinfo{id, id ? nullptr : d});
        return d;
    }
};
