// A folder's pages through FolderPages, which reads the pages ahead and later version chunks on
// threads of its own: the same pages as items() one call after another, errors met on those
// threads answered in their place, at most two pages read ahead, and stops that reach a read in
// flight.
#include <gtest/gtest.h>

#include <thread>

#include "engine/library/items.h"
#include "engine/library/tests/library_fixture.h"

namespace tundro::library {
namespace {

using testing::kProject;
using testing::uuid;
using json = nlohmann::json;

// Everything a page holds, as text to compare.
std::string described(const ItemsPage& page) {
    json out = {{"next", page.next_cursor ? json(*page.next_cursor) : json(nullptr)}};
    for (const auto& f : page.folders)
        out["folders"].push_back({f.id, f.name, f.created});
    for (const auto& a : page.assets) {
        out["assets"].push_back({a.id, a.name, to_string(a.kind),
                                 a.size ? json(*a.size) : json(nullptr),
                                 a.duration ? json(*a.duration) : json(nullptr), a.created,
                                 a.poster ? json(*a.poster) : json(nullptr), a.file.has_value()});
    }
    return out.dump();
}

// What a walk gave: each page described, then the error that ended it, if any.
std::vector<std::string> walked(FolderPages pages) {
    std::vector<std::string> out;
    while (auto page = pages.next()) {
        out.push_back(*page ? described(**page) : "error: " + page->error().message());
    }
    return out;
}

class FolderPagesTest : public testing::LibraryStandin {
  protected:
    // 250 folders, 700 assets with one to three versions and some durations, 30 documents:
    // five pages. The second holds the last folders and the first 150 assets (one chunk of
    // versions), the third and fourth 200 assets each (two chunks), the last the rest.
    void fill() {
        folders(250);
        assets(700);
        documents(30);
        for (int i = 0; i < 700; ++i) {
            for (int v = 1; v <= 1 + i % 3; ++v) {
                add("deliverable_revisions",
                    {{"asset_id", uuid('a', i)},
                     {"version_number", v},
                     {"file_size", 1000 * v + i},
                     {"poster_path", fmt::format("p/{}-{}.jpg", i, v)},
                     {"media_asset_id", i % 4 == 0 ? json(uuid('e', i)) : json(nullptr)}});
            }
            if (i % 4 == 0) add("media_assets", {{"id", uuid('e', i)}, {"duration_seconds", i}});
        }
    }

    // The walk through items(), one call after another, from `from` on.
    std::vector<std::string> one_by_one(Cursor from = {}) {
        std::vector<std::string> out;
        std::optional<Cursor> at = from;
        while (at) {
            const auto page = items(api(), kProject, std::nullopt, *at);
            if (!page) {
                out.push_back("error: " + page.error().message());
                break;
            }
            out.push_back(described(*page));
            at = page->next_cursor ? std::optional(*Cursor::parse(*page->next_cursor))
                                   : std::nullopt;
        }
        return out;
    }
};

TEST_F(FolderPagesTest, GivesThePagesOfItemsInTurnAndResumesFromACursor) {
    fill();
    const auto want = one_by_one();
    ASSERT_EQ(want.size(), 5u);
    ASSERT_TRUE(std::ranges::none_of(want, [](const auto& p) { return p.starts_with("error"); }));
    const auto requests = standin().requests().size();
    standin().log().clear();
    EXPECT_EQ(walked(FolderPages(api(), kProject, std::nullopt)), want);
    // The same requests, none more.
    EXPECT_EQ(standin().requests().size(), requests);

    const auto resumed = one_by_one(Cursor{1, 200});
    ASSERT_EQ(resumed.size(), 3u);
    EXPECT_EQ(walked(FolderPages(api(), kProject, std::nullopt, Cursor{1, 200})), resumed);

    // A folder id that is not a UUID: refused before any request, then nothing more.
    standin().log().clear();
    EXPECT_EQ(walked(FolderPages(api(), kProject, "x&archived_at=not.is.null")),
              std::vector<std::string>{"error: Unexpected answer from ORVEL: an id"});
    EXPECT_TRUE(standin().requests().empty());
}

// A failure on a helper thread (a page read ahead, a later chunk of versions) is
// answered where items() one call after another would have met it, and ends the walk.
TEST_F(FolderPagesTest, AFailureReadAheadIsAnsweredInItsPlace) {
    fill();
    const auto pages = one_by_one();
    struct Case {
        const char* name;
        const char* path;
        std::uint64_t nth;
        std::size_t good_pages;
    };
    // The two chunks of a page go out at once, so either may meet the fault.
    const std::vector<Case> cases = {
        {"the third page's first read, read while the second is built", "/rest/v1/review_assets", 2,
         2},
        {"a chunk of the third page's versions", "/rest/v1/deliverable_revisions", 2, 2},
        {"a chunk of the fourth page's versions", "/rest/v1/deliverable_revisions", 5, 3},
        {"the last page's documents, read while the fourth is built", "/rest/v1/project_documents",
         1, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A read the last walk sent ahead and then dropped may reach the stand-in late: it must
        // not meet this case's fault.
        ASSERT_TRUE(standin().log().settle());
        standin().clear_faults();
        standin().add_fault(testkit::Fault{.kind = testkit::FaultKind::Status,
                                           .method = "GET",
                                           .path = c.path,
                                           .nth = c.nth,
                                           .status = 503});
        auto want = std::vector<std::string>(pages.begin(), pages.begin() + c.good_pages);
        FolderPages walk(api(), kProject, std::nullopt);
        for (const auto& page : want) {
            const auto got = walk.next();
            ASSERT_TRUE(got && *got) << (got ? got->error().message() : "no page");
            EXPECT_EQ(described(**got), page);
        }
        const auto failed = walk.next();
        ASSERT_TRUE(failed);
        ASSERT_FALSE(*failed);
        EXPECT_TRUE(failed->error().is<SendError::ServiceTrouble>()) << failed->error().message();
        EXPECT_FALSE(walk.next());
    }
}

// While the caller holds a page, the two pages after it are read, and no further: a caller that
// stops early has sent at most those reads for nothing.
TEST_F(FolderPagesTest, ReadsAheadTwoPagesAndNoMore) {
    fill();
    standin().log().clear();
    const auto page_reads = [&] {
        return standin().log().find("GET", "/rest/v1/review_assets").size() +
               standin().log().find("GET", "/rest/v1/project_documents").size();
    };
    // Until `n` reads of the second stage and later have come, and the stand-in has had
    // nothing more to answer for a while.
    const auto settles_at = [&](std::size_t n) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (page_reads() < n) {
            ASSERT_LT(std::chrono::steady_clock::now(), limit) << "no read ahead";
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(standin().log().settle());
        EXPECT_EQ(page_reads(), n);
    };
    FolderPages walk(api(), kProject, std::nullopt);
    // Holding the first page (folders only): the second and third are read.
    ASSERT_TRUE(walk.next());
    settles_at(2);
    // Holding the second: the fourth too.
    ASSERT_TRUE(walk.next());
    settles_at(3);
    // Holding the third: the last, with its documents; then the walk ends with no read more.
    ASSERT_TRUE(walk.next());
    settles_at(5);
    ASSERT_TRUE(walk.next());
    ASSERT_TRUE(walk.next());
    EXPECT_FALSE(walk.next());
    EXPECT_EQ(page_reads(), 5u);
}

// The stand-in holds the next page's first read; a stop, or dropping the walk, ends it without
// waiting for the answer.
TEST_F(FolderPagesTest, AStopReachesTheReadAhead) {
    fill();
    const auto held = [&] {
        standin().clear_faults();
        standin().add_fault(testkit::Fault{.kind = testkit::FaultKind::Latency,
                                           .method = "GET",
                                           .path = "/rest/v1/review_assets",
                                           .nth = 2,
                                           .ms = 120'000});
        standin().log().clear();
    };
    // Until the read ahead of the third page has reached the stand-in.
    const auto wait_for_read_ahead = [&] {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (standin().log().find("GET", "/rest/v1/review_assets").size() < 2) {
            ASSERT_LT(std::chrono::steady_clock::now(), limit) << "no read ahead";
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    const std::string cancelled =
        send::network(base::HttpError{.kind = base::HttpErrorKind::cancelled}).message();

    held();
    std::stop_source stop;
    FolderPages walk(api(), kProject, std::nullopt, {}, stop.get_token());
    for (int page = 0; page < 2; ++page) {
        const auto got = walk.next();
        ASSERT_TRUE(got && *got);
    }
    wait_for_read_ahead();
    stop.request_stop();
    const auto stopped = walk.next();
    ASSERT_TRUE(stopped);
    ASSERT_FALSE(*stopped);
    EXPECT_EQ(stopped->error().message(), cancelled);
    EXPECT_FALSE(walk.next());

    // A stop before the walk began: no page, no request.
    standin().log().clear();
    EXPECT_EQ(walked(FolderPages(api(), kProject, std::nullopt, {}, stop.get_token())),
              std::vector<std::string>{"error: " + cancelled});
    EXPECT_TRUE(standin().requests().empty());

    held();
    {
        FolderPages dropped(api(), kProject, std::nullopt);
        ASSERT_TRUE(dropped.next());
        ASSERT_TRUE(dropped.next());
        wait_for_read_ahead();
    }
    // The walk is gone and the stand-in still holds its read: the next calls are not held up.
    standin().clear_faults();
    EXPECT_EQ(walked(FolderPages(api(), kProject, std::nullopt)), one_by_one());
}

}  // namespace
}  // namespace tundro::library
