// A fixture that starts the platform layer and its application under SDL's offscreen video driver
// (set in the test's own environment) and stops both afterwards.
#pragma once
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdlib>

#include "platform/qmos_platform.h"

class OffscreenApp : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("SDL_VIDEODRIVER", "offscreen", 1);
        ASSERT_EQ(qmos_platform_init(), 0);
        ASSERT_EQ(qmos_start_application(nullptr), 0) << SDL_GetError();
    }
    void TearDown() override { qmos_platform_shutdown(); }
};
