// The "view" event's file lists: whole the first time and when their length changes, else only
// the entries that changed since the previous event.
#include <gtest/gtest.h>

#include "app/view/events.h"

namespace tundro::view::testing {
namespace {

using ojson = nlohmann::ordered_json;

// One file row as the View writes it. The size is fixed at 100, so a done of 100 gives "verified"
// and any other number "running".
ojson file(int n, std::uint64_t done) {
    return {{"path", "A" + std::to_string(n) + ".mov"},
            {"size", 100},
            {"bytes_done", done},
            {"state", done == 100 ? "verified" : "running"},
            {"error", nullptr}};
}

ojson transfer(const std::string& id, ojson files) {
    return {{"id", id}, {"title", id}, {"files", std::move(files)}, {"members_only", false}};
}

// The keys before and after the transfers are there so that a test can see their order survive.
ojson view_of(ojson transfers) {
    return {{"account", nullptr}, {"transfers", std::move(transfers)}, {"notice", nullptr}};
}

TEST(ViewEvents, FileListsGoAsTheirChangesOnceThePageHasThem) {
    // One object for the whole test: it remembers what it last sent, and each later event is
    // measured against that.
    ViewEvents events;
    // Four entries, where the first has its own progress. Changing one argument therefore changes
    // one entry, and changing both changes all four.
    const auto list = [](std::uint64_t first, std::uint64_t rest) {
        ojson files = ojson::array();
        files.push_back(file(0, first));
        for (int i = 1; i < 4; ++i)
            files.push_back(file(i, rest));
        return files;
    };
    const auto first =
        events.next(view_of({transfer("a", list(10, 0)), transfer("b", ojson::array())}));
    EXPECT_EQ(first["event_seq"], 1);
    EXPECT_EQ(first["transfers"][0]["files"], list(10, 0));
    EXPECT_EQ(first["transfers"][1]["files"], ojson::array());
    // Everything else of the View as built, in its order; the number comes last.
    std::vector<std::string> keys;
    for (const auto& [k, v] : first.items())
        keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"account", "transfers", "notice", "event_seq"}));
    std::vector<std::string> row_keys;
    for (const auto& [k, v] : first["transfers"][0].items())
        row_keys.push_back(k);
    EXPECT_EQ(row_keys, (std::vector<std::string>{"id", "title", "files", "members_only"}));

    // The steps build on each other, so their order matters. From (10, 0) to (20, 0) only entry 0
    // differs, and it goes as a pair of index and row. From (20, 0) to (30, 5) all four differ, so
    // the whole list goes. The last step adds a fifth entry.
    const struct {
        const char* name;
        ojson a_files;
        ojson want;
    } steps[] = {
        {"unchanged", list(10, 0), {{"changed", ojson::array()}}},
        {"one entry", list(20, 0), {{"changed", {{0, file(0, 20)}}}}},
        {"most entries: the whole list", list(30, 5), list(30, 5)},
        {"a longer list: whole",
         [&] {
             auto l = list(30, 5);
             l.push_back(file(4, 0));
             return l;
         }(),
         [&] {
             auto l = list(30, 5);
             l.push_back(file(4, 0));
             return l;
         }()},
    };
    // The event before the loop took number 1, so the steps expect 2 to 5.
    std::uint64_t seq = 1;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        const auto e =
            events.next(view_of({transfer("a", s.a_files), transfer("b", ojson::array())}));
        EXPECT_EQ(e["event_seq"], ++seq);
        EXPECT_EQ(e["transfers"][0]["files"], s.want);
        // Even an empty list goes whole only once; after that it is reported as having no changes.
        EXPECT_EQ(e["transfers"][1]["files"], (ojson{{"changed", ojson::array()}}));
    }
    // A transfer that left the View and comes back starts again with its whole list.
    events.next(view_of({transfer("b", ojson::array())}));
    const auto back = events.next(view_of({transfer("a", list(40, 5))}));
    EXPECT_EQ(back["transfers"][0]["files"], list(40, 5));
}

// What each transfer's files are in an event: W whole, L later, - unchanged, C changed entries.
std::string shapes(const ojson& event) {
    std::string out;
    for (const auto& t : event["transfers"]) {
        const auto& f = t["files"];
        // The order of the tests matters: "changed" is looked up last, because reading a key from
        // a const object requires that the key is there.
        out += f.is_array() ? 'W' : f.contains("later") ? 'L' : f["changed"].empty() ? '-' : 'C';
    }
    return out;
}

TEST(ViewEvents, WholeListsPastTheBudgetWaitTheLongestWaitingFirst) {
    constexpr std::size_t kList = 200;
    // How many lists of 200 entries fit into one event. The views below hold 10 more than that, so
    // some always have to wait when every list is due.
    constexpr std::size_t kFit = ViewEvents::kWholeFiles / kList;
    const auto view_at = [](std::uint64_t done) {
        ojson transfers = ojson::array();
        for (std::size_t t = 0; t < kFit + 10; ++t) {
            ojson files = ojson::array();
            for (std::size_t i = 0; i < kList; ++i)
                files.push_back(file(static_cast<int>(i), done));
            transfers.push_back(transfer("t" + std::to_string(t), std::move(files)));
        }
        return view_of(std::move(transfers));
    };
    // Spells out an expected shape as up to three runs of letters, in the order of the transfers;
    // the third run is empty unless it is given.
    const auto run = [](std::size_t w, char a, std::size_t x, char b, std::size_t y = 0,
                        char c = ' ') {
        return std::string(w, a) + std::string(x, b) + std::string(y, c);
    };
    // At done 1 every list changes, the first kFit go and the last 10 wait. At done 2 all have
    // changed again: those 10 go first and leave room for kFit - 10, taken from the front, so the
    // 10 in between now wait. The last step repeats done 2, so only they are still due. A waiting
    // list that the page already has shows as unchanged.
    const struct {
        const char* name;
        std::uint64_t done;
        std::string want;
    } steps[] = {
        {"the first event: lists the page may not have wait", 0, run(kFit, 'W', 10, 'L')},
        {"those go next", 0, run(kFit, '-', 10, 'W')},
        {"every list changed: those past the budget stay as the page has them", 1,
         run(kFit, 'W', 10, '-')},
        {"again: the waiting ones first", 2, run(kFit - 10, 'W', 10, '-', 10, 'W')},
        {"then the rest, from the list the page still has", 2,
         run(kFit - 10, '-', 10, 'W', 10, '-')},
    };
    ViewEvents events;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        auto v = view_at(s.done);
        // Copied before the view is moved into next. All transfers hold equal lists, so one copy
        // serves to check each of them.
        const auto whole = v["transfers"][0]["files"];
        const auto e = events.next(std::move(v));
        EXPECT_EQ(shapes(e), s.want);
        for (const auto& t : e["transfers"]) {
            // A list that goes late must carry the current rows, not those from the event in which
            // it had to wait.
            if (t["files"].is_array()) {
                EXPECT_EQ(t["files"], whole);
            }
        }
    }
}

}  // namespace
}  // namespace tundro::view::testing
