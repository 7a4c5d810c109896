// Applets for the end-to-end tests: one assembled chunk whose lines all map to "main.qws".
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "qmapplet/qmapplet.h"

namespace test_util {

// A failed assembly fails the test and leaves the applet without code.
inline qmapplet::Applet main_applet(const std::string &qasm) {
    std::string error;
    qmapplet::Applet a;
    a.code = qmapplet::assemble(qasm, &error);
    EXPECT_FALSE(a.code.empty()) << error;
    a.includes.push_back({27, 1, 100000, 0, "main.qws", "@main.qws"});
    return a;
}

} // namespace test_util
