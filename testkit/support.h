// Helpers for tests that use the stand-in: a temporary folder and a running Standin.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "testkit/standin.h"

namespace testkit {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
  public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tundro-test-XXXXXX";
        if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

  private:
    std::filesystem::path path_;
};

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
