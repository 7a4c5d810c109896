// A fresh engine per test, closed afterwards, with a helper that runs code in a protected run.
#pragma once
#include <gtest/gtest.h>

#include <functional>

#include "engine/vm.h"

struct EngineTest : ::testing::Test {
    qmVmState *L = nullptr;
    void SetUp() override {
        L = vm_open();
        ASSERT_NE(L, nullptr);
    }
    void TearDown() override {
        if (L) vm_close(L);
    }
    // Runs fn protected; returns 0 or the error code that unwound it.
    int run(const std::function<void()> &fn) {
        auto thunk = [](qmVmState *, void *d) { (*static_cast<const std::function<void()> *>(d))(); };
        return vm_run_protected(L, thunk, const_cast<std::function<void()> *>(&fn));
    }
};
