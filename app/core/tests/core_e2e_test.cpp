// The core end to end against the stand-in: a review link behind a passphrase downloaded
// whole, and a project upload landing as assets.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/core/tests/core_fixture.h"
#include "engine/ledger/ledger.h"

namespace tundro::core::testing {
namespace {

constexpr const char* kE2eToken = "EndToEndLink_0001";

// The product is taken before the remainder: file 1 has 4,100 bytes, file 48 has 196,753, and file
// 49 wraps round to 852. Files 16 to 48 are larger than the fixture's range size of 65,536 bytes,
// so both sides of that limit are tried.
std::vector<std::uint64_t> sizes() {
    std::vector<std::uint64_t> out;
    for (std::uint64_t i = 0; i < 50; ++i)
        out.push_back(1 + i * 4099 % 200'000);  // 1 byte up to about 200 kB
    return out;
}

class EndToEnd : public CoreTest {
  protected:
    json tables() const override {
        return {
            {"review_links",
             {link_seed(kE2eToken, {{"requires_passphrase", true}, {"passphrase", "open sesame"}},
                        sizes())}},
            {"files", objects_of(kE2eToken, sizes())}};
    }
};

TEST_F(EndToEnd, AReviewLinkBehindAPassphraseDownloadsByteExact) {
    const auto id = open(kE2eToken);
    ASSERT_EQ(link_view(id)->state, LinkState::needs_passphrase);
    // A link still waiting for its passphrase refuses the download and lists no job.
    EXPECT_EQ(core_->download_all(id, dir_.path()).error(), "Open the link first.");

    // Storing the passphrase does not open the link; settle() then tries it.
    core_->update_link(id, [](LinkEntry& e) { e.passphrase = "open sesame"; });
    ASSERT_TRUE(core_->settle(id));
    const auto view = link_view(id).value();
    ASSERT_EQ(view.state, LinkState::ready);
    std::uint64_t total = 0;
    for (const auto s : sizes())
        total += s;
    // The 50 sizes add up to 4,821,325 bytes.
    EXPECT_EQ(view.files, (FilesSummary{50, total, false}));
    EXPECT_EQ(view.title, "Dailies");

    ASSERT_TRUE(core_->download_all(id, dir_.path()));
    const auto transfer_id = link_view(id)->transfer_id.value();
    // The id comes from the link and the final folder, which is the chosen one plus the link's
    // title.
    EXPECT_EQ(transfer_id, download::transfer_id(id, dir_.path() / "Dailies"));
    ASSERT_TRUE(eventually([&] {
        return !running(transfer_id) &&
               core_->transfer(transfer_id)->progress().state == transfer::TransferState::done;
    })) << transfer::word(core_->transfer(transfer_id)->progress().state);

    const auto s = sizes();
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto path = dir_.path() / "Dailies" / fmt::format("clip{:03}.mov", i);
        // File i was seeded with i + 1. The assertion stops at the first difference instead of
        // printing up to 50 files.
        ASSERT_EQ(read_file(path), bytes_of(i + 1, s[i])) << path;
    }
    auto ledger = Ledger::open(dir_.path() / "data");
    ASSERT_TRUE(ledger.has_value());
    // value() unwraps the ledger's answer; the optional that remains tells whether there is a row.
    const auto row = ledger->transfer(transfer_id).value();
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->link_id, id);
    EXPECT_EQ(row->state, "done");
    const auto files = ledger->files(transfer_id).value();
    ASSERT_EQ(files.size(), 50u);
    for (const auto& f : files)
        EXPECT_EQ(f.state, "verified") << f.path;

    const auto stored = stored_link(id).value();
    EXPECT_EQ(stored.view.state, LinkState::ready);
    EXPECT_EQ(stored.view.transfer_id, transfer_id);
    EXPECT_EQ(stored.view.files, view.files);
    EXPECT_FALSE(stored.forgotten);
    // The fixture makes a note for each finished row it is asked about, so one note means it was
    // asked once.
    EXPECT_EQ(shell_->notes.lock()->size(), 1u);
    EXPECT_EQ(core_->st()->notice, Notice::launch_at_login_ask());
}

TEST_F(EndToEnd, AProjectUploadLandsAsAssets) {
    const std::vector<send::Planned> none;
    // Nobody is signed in yet, and that is reported even though the file list is empty too.
    EXPECT_EQ(core_->upload_to_assets({}, none).error(), "Sign in to ORVEL Tundro to upload.");
    sign_in();

    std::vector<send::Planned> files;
    for (int i = 0; i < 3; ++i) {
        const auto name = fmt::format("shot{}.mov", i);
        const auto path = dir_.path() / "drop" / name;
        std::filesystem::create_directories(path.parent_path());
        // Seed and length both change with i, so no two files share their content or MD5.
        const auto bytes = bytes_of(100 + i, 50'000 + i);
        // The temporary stream is closed at the end of this statement, so the time read below is
        // that of the finished file.
        std::ofstream(path, std::ios::binary) << bytes;
        struct stat st {};
        ::stat(path.c_str(), &st);
        // The time is given in nanoseconds and must match the file on disk, since a send checks it
        // before each run.
        files.push_back({.local_path = path,
                         .rel_path = name,
                         .name = name,
                         .size = bytes.size(),
                         .mtime = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec});
    }
    AssetsUpload upload;
    upload.workspace_id = testkit::kOrg;
    upload.project_id = kProject;
    upload.project_name = "Feature";
    upload.display_name = "Feature";
    const auto id = core_->upload_to_assets(upload, files);
    ASSERT_TRUE(id.has_value()) << id.error();
    ASSERT_TRUE(eventually([&] {
        // The library hears of the upload last, after the job has ended.
        return !running(*id) &&
               core_->transfer(*id)->progress().state == transfer::TransferState::done &&
               !shell_->library.lock()->empty();
    })) <<
        [&] {
            // Built only if the wait fails, to show each file's own error.
            std::string errors;
            for (const auto& f : core_->transfer(*id)->progress().files)
                errors += f.path + ": " + f.error.value_or("") + "\n";
            return errors;
        }();

    // A multiset ignores the order in which uploads were recorded but still notices a missing or
    // doubled one.
    std::multiset<std::string> sent;
    for (const auto& u : standin().state().rows("send_uploads")) {
        EXPECT_TRUE(u.value("completed", false));
        // An object that is not in the store gives an empty string, which equals none of the
        // expected MD5s.
        sent.insert(standin().store().md5(u.value("key", "")).value_or(""));
    }
    std::multiset<std::string> expected;
    for (int i = 0; i < 3; ++i)
        expected.insert(testkit::md5_hex(bytes_of(100 + i, 50'000 + i)));
    EXPECT_EQ(sent, expected);
    // One entry for the whole job, not one for each file.
    EXPECT_EQ(*shell_->library.lock(), std::vector<std::string>{*id});
    const auto rows = core_->transfer_views();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].upload);
}

}  // namespace
}  // namespace tundro::core::testing
