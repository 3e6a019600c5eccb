// The View reads a job through a capped snapshot: it must hold the rows the
// whole record would have after the cap, with the counters of the whole record.
#include <gtest/gtest.h>

#include "app/view/rows.h"
#include "app/view/tests/view_fixture.h"
#include "engine/send/inner.h"

namespace tundro::view::testing {
namespace {

using transfer::FileState;

// Fixture that builds real upload jobs, so a test can compare two ways of reading one job: whole
// and then cut, or capped while it is read.
class CappedSnapshot : public ViewTest {
  protected:
    // A project upload of `count` files, not started.
    core::Job upload_of(int count) {
        std::vector<send::Planned> planned;
        for (int i = 0; i < count; ++i) {
            const auto rel = fmt::format("day/clip{:04}.mov", i);
            planned.push_back({.local_path = dir_.path() / rel,
                               .rel_path = rel,
                               .name = fmt::format("clip{:04}.mov", i),
                               .size = 1000});
        }
        auto made = send::SendJob::create_library(
            testkit::api_of(standin()),
            send::LibraryOptions{.ledger_dir = dir_.path() / "data",
                                 .org_id = testkit::kOrg,
                                 .project_id = core::testing::kProject,
                                 .project_name = "Feature"},
            planned);
        EXPECT_TRUE(made.has_value()) << made.error().message();
        return core::Job(std::move(*made));
    }
};

TEST_F(CappedSnapshot, HoldsWhatTheCapKeeps) {
    struct Case {
        const char* name;
        int files;
        std::vector<std::pair<int, FileState>> states;  // file index → state
    };
    const std::vector<Case> cases = {
        {"fewer than the cap", 150, {{3, FileState::running}}},
        {"exactly the cap", 200, {}},
        {"in flight early, newest others",
         700,
         {{10, FileState::running}, {11, FileState::failed}, {12, FileState::verifying}}},
        {"more in flight than the cap", 260, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto job = upload_of(c.files);
        {
            auto m = job.send()->inner()->model.lock();
            auto& files = m->transfer.files;
            // A fatal check, because the writes below index this list directly, up to entry 12 in
            // the third case.
            ASSERT_EQ(files.size(), static_cast<std::size_t>(c.files));
            for (const auto& [i, state] : c.states)
                files[static_cast<std::size_t>(i)].state = state;
            // Only the last case gets here, with no listed states and 260 files. Entries 5 to 259
            // are set running, which makes 255 in flight, more than the 200 that can be kept, so
            // the cap has to drop some running files too.
            if (c.states.empty() && c.files > 200) {
                for (std::size_t i = 5; i < files.size(); ++i)
                    files[i].state = FileState::running;
            }
            // The states were written straight into the rows, so the counters have to be rebuilt
            // before anything reads them.
            m->transfer.recount();
        }
        // Not const, because cap_files cuts this copy in place further down. It then serves as the
        // reference for the capped snapshot.
        auto whole = job.snapshot();
        const auto capped = job.snapshot(kMaxFileRows);
        EXPECT_EQ(whole.transfer.files.size(), static_cast<std::size_t>(c.files));
        cap_files(whole, kMaxFileRows);
        EXPECT_EQ(capped.transfer, whole.transfer);
        // The total still counts the dropped rows: the third case must report 700 although its
        // list was cut.
        EXPECT_EQ(capped.transfer.files_total, static_cast<std::uint64_t>(c.files));
        EXPECT_EQ(to_json(capped), to_json(whole));
    }
}

}  // namespace
}  // namespace tundro::view::testing
