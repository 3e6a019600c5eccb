// A selection whose names come from outside ("..", "a/b", "/x", a climb of folders) downloaded
// from the stand-in: every file lands inside the chosen folder, under a name made safe.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "engine/download/assets.h"
#include "engine/download/download.h"
#include "testkit/service.h"
#include "testkit/support.h"

namespace tundro::download {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr const char* kMember = "at_demo_user";
constexpr const char* kProject = "2d7a3b2e-8e3c-4caf-9c79-4b3f5e6d7c03";

std::string landed_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Every regular file under `root`, as a path relative to it.
std::set<std::string> files_below(const fs::path& root) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) out.insert(fs::relative(e.path(), root).generic_string());
    }
    return out;
}

class AssetNamesTest : public testkit::StandinTest {
  protected:
    json seed() const override {
        auto seed = testkit::load_seed(TUNDRO_STANDIN_DEFAULT_SEED);
        EXPECT_TRUE(seed) << seed.error().message();
        return seed ? *seed : json::object();
    }

    // A media asset of the project whose service name is `name`, holding `bytes`.
    std::string media(int n, const std::string& name, const std::string& bytes) {
        const auto id = fmt::format("6b1e7f6c-c27a-4aed-9bcd-{:012}", n);
        const auto key = fmt::format("files/names-{}", n);
        standin().store().put_bytes(key, bytes);
        standin().state().insert("assets", {{"id", id},
                                            {"project_id", kProject},
                                            {"name", name},
                                            {"size", bytes.size()},
                                            {"file_key", key}});
        return id;
    }
    // A stored object of the project holding `bytes`; its path inside the bucket.
    std::string stored(int n, const std::string& bytes) {
        const auto path = fmt::format("{}/names/{}.bin", kProject, n);
        standin().store().put_bytes("media/" + path, bytes);
        return path;
    }
};

TEST_F(AssetNamesTest, NamesFromOutsideLandInsideTheFolderUnderSafeNames) {
    const struct {
        const char* name;
        bool media;              // else a stored file, named by the item alone
        const char* item_name;   // the selection's name (folders before the last "/")
        const char* asset_name;  // the service's name of a media asset
        const char* lands_at;    // relative to the chosen folder
    } cases[] = {
        {"dot dot", true, "..", "..", "file"},
        {"slash inside", true, "a/b", "a/b", "a/a_b"},
        {"leading slash", true, "/x", "/x", "_x"},
        {"a climb of folders", true, "../../escape.mov", "../../escape.mov", ".._.._escape.mov"},
        {"stored dot dot", false, "..", "", "file"},
        {"stored climb in the folders", false, "a/../../up.mov", "", "up.mov"},
        {"stored leading slash", false, "/etc/passwd", "", "etc/passwd"},
    };
    testkit::TempDir dir;
    const SendApi api(testkit::endpoints_of(standin()),
                      std::make_shared<testkit::FixedToken>(kMember));
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        const std::string bytes = fmt::format("bytes of case {}", n);
        std::vector<AssetItem> items;
        if (c.media) {
            items.push_back(AssetItem::media(media(n, c.asset_name, bytes), c.item_name).value());
        } else {
            items.push_back(AssetItem::stored("media", stored(n, bytes), c.item_name).value());
        }
        auto files = std::make_shared<AssetFiles>(AssetFiles::create(api, items).value());

        // The chosen folder sits two levels down, so a climb out of it would still be seen.
        const auto root = dir / fmt::format("case{}", n);
        const auto dest = root / "in" / "dest";
        DownloadOptions options;
        options.destination = dest;
        options.data_dir = root / "data";
        auto d = Download::for_assets(files, options);
        ASSERT_TRUE(d) << d.error().message();
        EXPECT_EQ(d->run().kind, Outcome::Kind::done);

        EXPECT_EQ(files_below(dest), std::set<std::string>{c.lands_at});
        EXPECT_EQ(landed_bytes(dest / c.lands_at), bytes);
        // Nothing beside the chosen folder or above it; the ledger stays in its own folder.
        EXPECT_EQ(files_below(root / "in"),
                  std::set<std::string>{"dest/" + std::string(c.lands_at)});
        for (const auto& e : fs::directory_iterator(root)) {
            const auto leaf = e.path().filename().string();
            EXPECT_TRUE(leaf == "in" || leaf == "data") << leaf;
        }
    }
    EXPECT_FALSE(fs::exists(dir / "escape.mov"));
    EXPECT_FALSE(fs::exists(dir / "up.mov"));
}

}  // namespace
}  // namespace tundro::download
