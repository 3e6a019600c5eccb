// Helpers for tests that use the stand-in: a running Standin, and the scratch folder.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "testkit/scratch.h"
#include "testkit/standin.h"

namespace testkit {

// Starts a stand-in on a free port, or fails the calling test.
inline std::unique_ptr<Standin> start_standin(Options options = {}) {
    auto s = Standin::start(std::move(options));
    if (!s) {
        ADD_FAILURE() << "stand-in: " << s.error().message();
        return nullptr;
    }
    return std::move(*s);
}

inline std::unique_ptr<Standin> start_standin(nlohmann::json seed) {
    Options options;
    options.seed = std::move(seed);
    return start_standin(std::move(options));
}

// A fixture with one stand-in per test; override seed() to change what it starts with.
class StandinTest : public ::testing::Test {
  protected:
    virtual nlohmann::json seed() const { return nlohmann::json::object(); }
    void SetUp() override {
        standin_ = start_standin(seed());
        ASSERT_NE(standin_, nullptr);
    }
    Standin& standin() { return *standin_; }

    std::unique_ptr<Standin> standin_;
};

}  // namespace testkit
