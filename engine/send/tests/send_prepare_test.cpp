#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "engine/ledger/tests/ledger_testing.h"
#include "engine/send/tests/send_engine_support.h"

namespace tundro::send {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace testing;

constexpr const char* kRoot = "2a6b2c1e-8d3a-4e7f-a9b0-1c2d3e4f5a6b";

class Prepare : public testkit::StandinTest {
  protected:
    // Goes into the starting state through seed(). A test body that needs other values later edits
    // standin().state() instead.
    std::uint64_t remaining = 1000;
    json extra = json::object();

    json seed() const override {
        json s = seed_with({{"send_status",
                             {{{"organization_id", kOrg},
                               {"cap_reached", false},
                               {"remaining_bytes", remaining}}}}});
        // Replaces whole top-level keys, without merging into what seed_with put there.
        for (auto& [k, v] : extra.items())
            s[k] = v;
        return s;
    }

    testkit::TempDir dir;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();

    // A batch send of files in a, a/b, a/c and the root, 60 bytes in all.
    SendJob send(std::optional<std::string> root_folder = std::nullopt,
                 std::function<void(SendRow&)> change = {}, std::string id = "00000000000000aa") {
        std::vector<Planned> files;
        for (const auto* folder : {"a/b", "a/c", ""}) {
            const std::string f(folder);
            // The local path is a dummy: prepare works from the planned names and sizes and does
            // not need the file. Three files of 20 bytes make the 60 the allowance tests count on.
            files.push_back(Planned{.local_path = "/x",
                                    .rel_path = f.empty() ? "x.mov" : f + "/x.mov",
                                    .folder_path = f,
                                    .name = "x.mov",
                                    .size = 20});
        }
        auto job = SendJob::create_batch(api_of(standin()),
                                         Batch{.id = std::move(id),
                                               .ledger_dir = dir.path(),
                                               .watch_id = "w",
                                               .folder = dir.path(),
                                               .name = "Watched",
                                               .org_id = kOrg,
                                               .project_id = "p",
                                               .link_id = "link",
                                               .root_folder_id = std::move(root_folder),
                                               .tuning = fake_tuning(clock)},
                                         files);
        EXPECT_TRUE(job.has_value());
        // Saved before the send is handed back, so the first prepare already sees the changed row.
        if (change) (void)job->inner()->save_row(change);
        return std::move(*job);
    }

    std::vector<json> prepares() { return actions(standin(), "link-send-prepare"); }
};

TEST_F(Prepare, AsksOnceAndStoresTheAnswer) {
    auto job = send();
    // The empty stop token can never ask for a stop, so this call runs to its own end.
    auto answer = job.inner()->prepare({});
    ASSERT_TRUE(answer.has_value());
    const auto asked = prepares();
    ASSERT_EQ(asked.size(), 1u);
    // Parents are asked for too: "a" is in the list though no planned file has it as its
    // folder_path, and the root itself is not listed.
    EXPECT_EQ(asked[0]["paths"], json({"a", "a/b", "a/c"}));
    EXPECT_EQ(asked[0]["totalBytes"], 60);
    // An existing link is named by linkId alone. The project and settings go along when a new link
    // is wanted, as NewLinkBodyAndAnswer shows.
    EXPECT_EQ(asked[0]["linkId"], "link");
    EXPECT_FALSE(asked[0].contains("projectId"));
    EXPECT_FALSE(asked[0].contains("settings"));
    EXPECT_EQ(asked[0]["rootName"], "Watched");
    EXPECT_EQ(answer->folders.size(), 3u);

    // A stored answer makes no call, writes nothing and publishes nothing.
    standin().log().clear();
    const auto version = job.inner()->channel.version();
    auto again = job.inner()->prepare({});
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *answer);
    EXPECT_TRUE(standin().requests().empty());
    EXPECT_EQ(job.inner()->channel.version(), version);
    // And a send reopened from the ledger finds it too.
    auto reopened = SendJob::load(api_of(standin()), dir.path(), job.id(), fake_tuning(clock));
    ASSERT_TRUE(reopened.has_value());
    ASSERT_TRUE(reopened->inner()->prepare({}).has_value());
    EXPECT_TRUE(standin().requests().empty());
}

// The service made the link and the root folder, but its answer never arrived (or the app
// died waiting for it): asked again for the same send, it gives the same ones back instead of
// making more.
TEST_F(Prepare, AnAnswerLostOnTheWayMakesNoSecondLinkOrFolder) {
    auto job = send(std::nullopt, [](SendRow& r) {
        // Clearing the link and giving a title turns the fixture's send into one that asks for a
        // new link.
        r.link_id.reset();
        r.new_link_title = "Fresh";
    });
    const auto folders = standin().state().rows("folders").size();
    auto lost = fault(testkit::FaultKind::CloseAfterBytes, "POST", "/functions/v1/media");
    // Zero bytes means the connection closes before any of the answer gets through, though the
    // service has already done the work.
    lost.bytes = 0;
    standin().add_fault(lost);
    const auto answer = job.inner()->prepare({});
    ASSERT_TRUE(answer.has_value());
    const auto asked = prepares();
    // The repeat happens inside the single prepare call. Both requests carry the send's id as the
    // key, which lets the service recognise the second one.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0]["idempotencyKey"], job.id());
    EXPECT_EQ(asked[1]["idempotencyKey"], job.id());
    const auto links = standin().state().rows("review_links");
    EXPECT_EQ(std::ranges::count_if(links, [](const json& l) { return l["name"] == "Fresh"; }), 1);
    EXPECT_EQ(standin().state().rows("folders").size(), folders + 1);
    EXPECT_EQ(job.inner()->row.lock()->link_id, answer->link_id);
}

// The service made a new link, but the ledger would not take the answer: nothing goes into
// the link before the ledger holds it (loaded again without it, the send would ask for another
// link, and a service that ignores the idempotency key would make one). The send's next run
// reuses the answer it kept, without asking, and records it.
TEST_F(Prepare, ANewLinkIsUsedOnlyOnceTheLedgerHoldsIt) {
    auto job = send(std::nullopt, [](SendRow& r) {
        r.link_id.reset();
        r.new_link_title = "Fresh";
    });
    // A second connection to the same ledger file, used to break writes and to read what is really
    // stored.
    testing_ledger::RawDb raw(dir.path() / ledger::file_name);
    // Refusing both INSERT and UPDATE covers either way of saving the row. The triggers have to
    // come after send(), because creating the send writes its row. The text in RAISE is what shows
    // up in brackets in the error below.
    for (const char* when : {"INSERT", "UPDATE"}) {
        raw.exec(
            fmt::format("CREATE TRIGGER refuse_{0} BEFORE {0} ON sends "
                        "BEGIN SELECT RAISE(ABORT, 'disk full'); END",
                        when));
    }
    EXPECT_EQ(job.run(), SendOutcome::Failed);
    EXPECT_EQ(job.snapshot().error, "ORVEL Tundro couldn't write its ledger (disk full).");
    // The service was asked and answered, yet no upload began and the stored row still has no
    // answer.
    ASSERT_EQ(prepares().size(), 1u);
    EXPECT_TRUE(actions(standin(), "create-upload").empty());
    EXPECT_EQ(raw.one("SELECT prepared IS NULL FROM sends"), "1");

    raw.exec("DROP TRIGGER refuse_INSERT");
    raw.exec("DROP TRIGGER refuse_UPDATE");
    job.run();  // its files are not on disk; what counts is the link they would go to
    EXPECT_EQ(prepares().size(), 1u);
    const auto link = job.inner()->row.lock()->link_id;
    ASSERT_TRUE(link.has_value());
    // Memory and ledger have to name the same link, or a reopened send would upload somewhere
    // else.
    EXPECT_EQ(raw.one("SELECT link_id FROM sends"), *link);
    auto reopened = SendJob::load(api_of(standin()), dir.path(), job.id(), fake_tuning(clock));
    ASSERT_TRUE(reopened.has_value());
    ASSERT_TRUE(reopened->inner()->prepare({}).has_value());
    EXPECT_EQ(prepares().size(), 1u);
    const auto links = standin().state().rows("review_links");
    EXPECT_EQ(std::ranges::count_if(links, [](const json& l) { return l["name"] == "Fresh"; }), 1);
}

// The ledger goes on refusing the send's row: the answer kept from the first run is not used by
// the next one either, so no file goes into a link the ledger never held; each run fails with
// the same sentence, shown even though the ledger cannot hold it. Once the ledger takes the row,
// the kept answer is written first and used.
TEST_F(Prepare, ALinkTheLedgerNeverHeldGetsNoFile) {
    fs::create_directory(dir / "media");
    write_file(dir / "media/a.mov", 40);
    // Goes through create with a real 40-byte file, since this send has to upload and finish once
    // the ledger recovers.
    auto job = SendJob::create(api_of(standin()), SendOptions{.link = {LinkChoice::New{"Fresh"}},
                                                              .ledger_dir = dir.path(),
                                                              .paths = {dir / "media/a.mov"},
                                                              .org_id = kOrg,
                                                              .project_id = "p",
                                                              .tuning = fake_tuning(clock)});
    ASSERT_TRUE(job.has_value()) << job.error().message();
    testing_ledger::RawDb raw(dir.path() / ledger::file_name);
    for (const char* when : {"INSERT", "UPDATE"}) {
        raw.exec(
            fmt::format("CREATE TRIGGER refuse_{0} BEFORE {0} ON sends "
                        "BEGIN SELECT RAISE(ABORT, 'disk full'); END",
                        when));
    }
    // The second run starts with the answer kept from the first, which is the case where a file
    // could slip into an unrecorded link.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(job->run(), SendOutcome::Failed);
        // The failed end cannot be stored either, so it is reported on stderr. The reason appears
        // twice: once for the refused write of the end, once inside the error the send ended with.
        EXPECT_NE(::testing::internal::GetCapturedStderr().find(fmt::format(
                      "send {}: the ledger didn't take its end (disk full); it ended failed: ORVEL "
                      "Tundro couldn't write its ledger (disk full).",
                      job->id())),
                  std::string::npos);
        // The snapshot comes from memory, so it shows the failure even while the table refuses it.
        const auto t = job->snapshot();
        EXPECT_EQ(t.state, transfer::TransferState::failed);
        EXPECT_EQ(t.error, "ORVEL Tundro couldn't write its ledger (disk full).");
        // Checks each trace a file would leave: its registration with the link, the creation of an
        // upload and the PUT of its bytes.
        EXPECT_TRUE(actions(standin(), "link-send-file").empty());
        EXPECT_TRUE(actions(standin(), "create-upload").empty());
        EXPECT_TRUE(puts(standin()).empty());
    }
    // One request over both runs: the second reused the kept answer.
    EXPECT_EQ(prepares().size(), 1u);
    EXPECT_EQ(raw.one("SELECT prepared IS NULL FROM sends"), "1");

    raw.exec("DROP TRIGGER refuse_INSERT");
    raw.exec("DROP TRIGGER refuse_UPDATE");
    EXPECT_EQ(job->run(), SendOutcome::Done);
    EXPECT_EQ(prepares().size(), 1u);
    const auto link = job->inner()->row.lock()->link_id;
    ASSERT_TRUE(link.has_value());
    EXPECT_EQ(raw.one("SELECT link_id FROM sends"), *link);
    EXPECT_EQ(raw.one("SELECT state FROM sends"), "done");
}

TEST_F(Prepare, UnknownRootFolderAsksOnceMoreWithoutIt) {
    auto job = send("3a6b2c1e-8d3a-4e7f-a9b0-1c2d3e4f5a6b");
    ASSERT_TRUE(job.inner()->prepare({}).has_value());
    const auto asked = prepares();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0]["rootFolderId"], "3a6b2c1e-8d3a-4e7f-a9b0-1c2d3e4f5a6b");
    EXPECT_FALSE(asked[1].contains("rootFolderId"));
}

TEST_F(Prepare, FolderNotFoundWithoutARootFolderIsFinal) {
    auto job = send();
    standin().add_fault(
        status_fault("POST", "/functions/v1/media", 404, R"({"error":"folder_not_found"})"));
    // Without a root folder there is nothing to leave out of a second request, so the same refusal
    // ends the attempt. A fourth request below would mean a pointless repeat.
    const auto answer = job.inner()->prepare({});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), FileErr::failed("ORVEL refused the upload (folder_not_found)."));
    EXPECT_EQ(standin().requests().size(), 3u);  // status, storage, one prepare
}

TEST_F(Prepare, KnownRootFolderIsSent) {
    // The row must exist before prepare runs. With it the first request succeeds and the id comes
    // back unchanged.
    standin().state().insert("folders", {{"id", kRoot}});
    auto job = send(kRoot);
    const auto answer = job.inner()->prepare({});
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->root_folder_id, kRoot);
    EXPECT_EQ(prepares().size(), 1u);
}

// One row of the table: what the service says is left, and what prepare must do with the 60-byte
// send.
struct Allowance {
    std::uint64_t remaining;
    std::optional<json> quota;  // the storage answer, when scripted
    // None means that prepare has to succeed.
    std::optional<FileErr> refusal;
};

// A readable case name: without it the test names hold the bytes of the struct, addresses
// included, and differ from build to build.
void PrintTo(const Allowance& a, std::ostream* os) {
    *os << a.remaining << " left, quota " << (a.quota ? a.quota->dump() : "unscripted")
        << (a.refusal ? ", refused" : "");
}

class PrepareAllowance : public Prepare, public ::testing::WithParamInterface<Allowance> {
  protected:
    void SetUp() override {
        remaining = GetParam().remaining;
        if (GetParam().quota)
            extra["free"] = {{"rpc_answers", {{"check_storage_quota", *GetParam().quota}}}};
        Prepare::SetUp();
    }
};

TEST_P(PrepareAllowance, Checks) {
    auto job = send();
    const auto answer = job.inner()->prepare({});
    if (GetParam().refusal) {
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), *GetParam().refusal);
        // The checks come before the request, so a send that is refused leaves no link or folder
        // behind, and its row holds no answer.
        EXPECT_TRUE(prepares().empty());
        EXPECT_FALSE(job.inner()->row.lock()->prepared.has_value());
    } else {
        EXPECT_TRUE(answer.has_value());
    }
}

// Exactly 60 bytes left is enough for 60, and 59 is not. The storage check refuses on a plain
// false: an empty array or object, null and the string "no" all let the send through. In an array
// of rows one false is enough, even next to a true.
INSTANTIATE_TEST_SUITE_P(
    Table, PrepareAllowance,
    ::testing::Values(
        Allowance{60, std::nullopt, std::nullopt},
        Allowance{
            59, std::nullopt,
            FileErr::halt(Stop::failed("That's more than this month's Tundro limit has left."))},
        Allowance{60, json::array(), std::nullopt}, Allowance{60, json::object(), std::nullopt},
        Allowance{60, json{{"allowed", nullptr}}, std::nullopt},
        Allowance{60, json{{"allowed", "no"}}, std::nullopt},
        Allowance{60, json::array({{{"allowed", true}}, {{"allowed", false}}}),
                  FileErr::halt(Stop::failed("This workspace is out of storage."))},
        Allowance{60, json{{"allowed", false}},
                  FileErr::halt(Stop::failed("This workspace is out of storage."))}));

TEST_F(Prepare, CapReachedStopsTheSend) {
    // The remaining bytes stay at 1000, so the refusal can come just from the flag.
    standin().state().write([](json& m) { m["send_status"][0]["cap_reached"] = true; });
    auto job = send();
    const auto answer = job.inner()->prepare({});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(),
              FileErr::halt(Stop::failed("This workspace reached this month's Tundro limit.")));
}

TEST_F(Prepare, NewLinkBodyAndAnswer) {
    auto job = send(std::nullopt, [](SendRow& r) {
        r.link_id.reset();
        // Trimmed first, then cut to 255. The other order would keep the two leading spaces in the
        // cut and leave 253 characters after trimming.
        r.new_link_title = "  " + std::string(300, 'x') + " ";
        r.members_only = true;
    });
    ASSERT_TRUE(job.inner()->prepare({}).has_value());
    const auto asked = prepares();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["projectId"], "p");
    EXPECT_EQ(asked[0]["settings"], json({{"name", std::string(255, 'x')}, {"membersOnly", true}}));
    const auto row = *job.inner()->row.lock();
    ASSERT_TRUE(row.link_id.has_value());
    // The row takes over the name that was sent, not the longer title that was typed.
    EXPECT_EQ(row.link_title, std::string(255, 'x'));

    auto blank = send(
        std::nullopt,
        [](SendRow& r) {
            r.link_id.reset();
            // A title that trims to nothing is not sent as an empty name; the settings are left
            // out as a whole.
            r.new_link_title = "   ";
        },
        "00000000000000ab");
    ASSERT_TRUE(blank.inner()->prepare({}).has_value());
    EXPECT_FALSE(prepares().back().contains("settings"));
}

TEST_F(Prepare, AnswersThatDoNotRead) {
    struct Case {
        json answer;
        std::optional<std::string> link_title;  // none: refused
    };
    // A missing or non-text linkId makes the answer unusable, since there would be no link to send
    // to. Folders may be absent, as the last three cases show. A link name is stored as it came,
    // spaces included, but a blank or non-text one leaves the row's own title "L" in place.
    const Case cases[] = {
        {{{"rootFolderId", "r"}, {"folders", json::object()}}, std::nullopt},
        {{{"rootFolderId", "r"}, {"folders", json::object()}, {"linkId", 5}}, std::nullopt},
        {{{"rootFolderId", "r"}, {"linkId", "l"}, {"linkName", " Dailies "}}, " Dailies "},
        {{{"rootFolderId", "r"}, {"linkId", "l"}, {"linkName", "   "}}, "L"},
        {{{"rootFolderId", "r"}, {"linkId", "l"}, {"linkName", 3}}, "L"},
    };
    int n = 0;
    for (const auto& c : cases) {
        standin().state().write([&](json& m) {
            m["free"]["media_answers"]["link-send-prepare"] = {{"status", 200}, {"body", c.answer}};
        });
        // Each case needs its own send, because a stored answer would keep the next one from
        // asking. The ids end in b0 to b4 and stay 16 characters long.
        auto job = send(
            std::nullopt, [](SendRow& r) { r.link_title = "L"; },
            "00000000000000b" + std::to_string(n++));
        const auto answer = job.inner()->prepare({});
        const auto row = *job.inner()->row.lock();
        if (!c.link_title) {
            ASSERT_FALSE(answer.has_value()) << c.answer;
            EXPECT_EQ(answer.error(), FileErr::failed("ORVEL's answer to the send didn't read."));
            // With nothing stored, an unreadable answer is not mistaken for a usable one later.
            EXPECT_FALSE(row.prepared.has_value());
        } else {
            ASSERT_TRUE(answer.has_value()) << c.answer;
            EXPECT_EQ(row.link_title, *c.link_title);
        }
    }
}

TEST_F(Prepare, PauseDuringABackOffEndsIt) {
    standin().add_fault(status_fault("", "/rest/v1/rpc/transfer_send_status", 503, {}, 1, 0));
    // The count starts at zero: the first two waits pass at once and the third is held, so the
    // stop reliably arrives in the middle of a back-off.
    clock->hold_from(2);
    auto job = send();
    std::stop_source stop;
    // Declared before the thread that writes it, so it outlives that thread, and read only after
    // the join.
    std::expected<Prepared, FileErr> answer;
    std::jthread t([&] { answer = job.inner()->prepare(stop.get_token()); });
    // Polls in real time, because the fake clock does not move while it holds the third wait.
    while (clock->waits().size() < 3)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(job.inner()->model.lock()->offline_waiters, 1u);
    stop.request_stop();
    t.join();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), FileErr::stopped());
    // The back-off doubles from one second. The interrupted wait is logged with its full 4
    // seconds, and no further wait follows it.
    EXPECT_EQ(in_seconds(clock->waits()),
              (std::vector<std::chrono::seconds>{std::chrono::seconds(1), std::chrono::seconds(2),
                                                 std::chrono::seconds(4)}));
    // The waiter count has to be given back on the stop path as well, or the send would go on
    // counting as waiting offline after the pause.
    EXPECT_EQ(job.inner()->model.lock()->offline_waiters, 0u);
}

}  // namespace
}  // namespace tundro::send
