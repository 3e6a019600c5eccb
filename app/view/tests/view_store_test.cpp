// The app store on a real ledger file: its tables, link order, strict reading of stored rows,
// the forgotten flag, settings and paused ids.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "app/view/rows.h"
#include "app/view/store.h"
#include "testkit/scratch.h"

namespace tundro::view::testing {
namespace {

// Exercises the store on a real SQLite file in a scratch folder, writing through Store and reading
// back through it or through a second connection. That second connection can plant rows the store
// would not write itself and count rows that links() leaves out. The file and its tables come from
// opening the store, so a test opens it before using raw SQL. Links made here carry their id in
// the title and address too, so a mixed-up row shows in a comparison.
core::LinkView link(std::string id, core::LinkState state = core::LinkState::ready) {
    core::LinkView l;
    l.id = id;
    l.title = "Dailies " + id;
    l.studio = "Northlight";
    l.url = "https://share.orvel.io/" + id;
    l.state = state;
    return l;
}

class StoreTest : public ::testing::Test {
  protected:
    std::unique_ptr<Store> open() {
        auto store = Store::open(dir_.path() / "data");
        // A failure is reported here with its message and the caller gets null, so the caller
        // still has to stop before using the pointer.
        EXPECT_TRUE(store.has_value()) << (store ? "" : store.error());
        return store ? std::move(*store) : nullptr;
    }

    // Runs SQL on a connection of its own, as another owner of the file would.
    void sql(const std::string& text) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir_.path() / "data" / "tundro-ledger.sqlite").c_str(), &db),
                  SQLITE_OK);
        char* error = nullptr;
        const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &error);
        EXPECT_EQ(rc, SQLITE_OK) << (error != nullptr ? error : "");
        // SQLite allocates the message, so it goes back through sqlite3_free, which accepts null
        // when there was no error.
        sqlite3_free(error);
        sqlite3_close(db);
    }

    int count(const std::string& table) {
        sqlite3* db = nullptr;
        sqlite3_open((dir_.path() / "data" / "tundro-ledger.sqlite").c_str(), &db);
        sqlite3_stmt* stmt = nullptr;
        // A table name cannot be bound as a parameter, so it is joined into the text; the callers
        // pass fixed names.
        sqlite3_prepare_v2(db, ("SELECT count(*) FROM " + table).c_str(), -1, &stmt, nullptr);
        sqlite3_step(stmt);
        const int n = sqlite3_column_int(stmt, 0);
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        return n;
    }

    static std::vector<std::string> ids(const std::vector<core::StoredLink>& links) {
        std::vector<std::string> out;
        for (const auto& l : links)
            out.push_back(l.view.id);
        return out;
    }

    testkit::TempDir dir_;
};

TEST_F(StoreTest, OpensOnAnEmptyFolderAndKeepsRowsAcrossOpenings) {
    {
        // The block closes this store before the next one opens, so the checks below read what
        // reached the file.
        auto store = open();
        ASSERT_NE(store, nullptr);
        ASSERT_TRUE(store->put_setting("default_folder", "/home/ana/Downloads"));
        ASSERT_TRUE(store->add_paused("0123456789abcdef"));
        // Adding the same id again succeeds and changes nothing: one entry is read back below, and
        // one removal empties the list.
        ASSERT_TRUE(store->add_paused("0123456789abcdef"));
        ASSERT_TRUE(store->put_link(link("a"), 100, false));
    }
    EXPECT_EQ(count("transfers"), 0);  // the ledger's own tables are there too
    auto store = open();
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->setting("default_folder").value(), "/home/ana/Downloads");
    // A setting that was never written is a successful read of nothing, not an error.
    EXPECT_EQ(store->setting("workspace_id").value(), std::nullopt);
    EXPECT_EQ(store->paused().value(), std::vector<std::string>{"0123456789abcdef"});
    ASSERT_TRUE(store->remove_paused("0123456789abcdef"));
    EXPECT_TRUE(store->paused().value().empty());
    ASSERT_TRUE(store->delete_setting("default_folder"));
    EXPECT_EQ(store->setting("default_folder").value(), std::nullopt);
    EXPECT_EQ(store->links().value().at(0).view, link("a"));
}

TEST_F(StoreTest, OpeningFailsWithTheLedgersError) {
    // A plain file takes the place of the data folder, so the folder cannot be made and opening
    // has to return an error.
    testkit::write_file(dir_.path() / "data", "a file where the folder should be");
    const auto store = Store::open(dir_.path() / "data");
    ASSERT_FALSE(store.has_value());
    EXPECT_FALSE(store.error().empty());
}

TEST_F(StoreTest, LinksComeNewestOpenedFirstThenNewestRow) {
    auto store = open();
    ASSERT_TRUE(store->put_link(link("never-timed"), std::nullopt, false));
    ASSERT_TRUE(store->put_link(link("old"), 100, false));
    ASSERT_TRUE(store->put_link(link("tie-1"), 200, false));
    ASSERT_TRUE(store->put_link(link("tie-2"), 200, false));
    ASSERT_TRUE(store->put_link(link("new"), 300, false));
    // An update without a time keeps the place; one with a time moves it.
    ASSERT_TRUE(store->put_link(link("new", core::LinkState::gone), std::nullopt, false));
    ASSERT_TRUE(store->put_link(link("old"), 250, false));
    const auto links = store->links().value();
    // The times are now 300 for new, 250 for old after its move from 100, and 200 for both ties,
    // where the later row comes first. A link without a time goes last. The untimed update of new
    // replaced its state and kept its 300.
    EXPECT_EQ(ids(links),
              (std::vector<std::string>{"new", "old", "tie-2", "tie-1", "never-timed"}));
    EXPECT_EQ(links[0].view.state, core::LinkState::gone);
}

TEST_F(StoreTest, UnreadableRowsAreSkippedAndKept) {
    auto store = open();
    ASSERT_TRUE(store->put_link(link("good-1"), 100, false));
    ASSERT_TRUE(store->put_link(link("good-2"), 300, false));
    auto extra = to_json(link("extra"));
    extra["colour"] = "blue";
    // The two unreadable rows have times 250 and 200, between the good links at 300 and 100.
    // Skipping them must therefore not end the read early.
    sql("INSERT INTO app_links (id, url, view, opened_at) VALUES "
        "('bad-state', 'u', '{\"id\":\"bad-state\",\"title\":\"t\",\"studio\":\"s\",\"url\":\"u\","
        "\"state\":\"open\"}', 200),"
        "('trailing', 'u', '" +
        to_json(link("trailing")).dump() +
        " x', 250),"
        "('extra', 'u', '" +
        extra.dump() + "', 150)");
    const auto links = store->links().value();
    EXPECT_EQ(ids(links), (std::vector<std::string>{"good-2", "extra", "good-1"}));
    // The unknown colour key is ignored, so the row equals the plain link.
    EXPECT_EQ(links[1].view, link("extra"));
    // Two links from the store and three planted rows: what links() skips is not deleted.
    EXPECT_EQ(count("app_links"), 5);
}

TEST_F(StoreTest, OnlyOpeningALinkAgainClearsItsForgottenFlag) {
    auto store = open();
    ASSERT_TRUE(store->put_link(link("a"), 100, false));
    ASSERT_TRUE(store->forget_link("a"));
    // Forgetting marks the row and does not remove it, so links() still returns it and the reader
    // has to look at the flag.
    EXPECT_TRUE(store->links().value().at(0).forgotten);

    // A late change of the link (a download ending, a settle) writes without a time.
    ASSERT_TRUE(store->put_link(link("a", core::LinkState::gone), std::nullopt, false));
    auto links = store->links().value();
    // The new state is stored while the flag stays, so an untimed write does not bring the link
    // back.
    EXPECT_TRUE(links.at(0).forgotten);
    EXPECT_EQ(links.at(0).view.state, core::LinkState::gone);

    // Opening it again passes a time and brings it back.
    ASSERT_TRUE(store->put_link(link("a"), 500, false));
    links = store->links().value();
    EXPECT_FALSE(links.at(0).forgotten);
}

}  // namespace
}  // namespace tundro::view::testing
