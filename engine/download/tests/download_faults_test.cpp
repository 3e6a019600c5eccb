// Downloads that meet a system without threads to spare, a ledger that refuses a write, and
// listings whose names or checksums need care: every file still ends as it should.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <new>
#include <system_error>

#include "engine/download/tests/download_fixture.h"
#include "engine/ledger/tests/ledger_testing.h"

namespace tundro::download {
namespace {

using namespace testing;
using transfer::FileState;
using transfer::TransferState;

bool final_state(FileState s) {
    return s == FileState::verified || s == FileState::unchecked || s == FileState::failed;
}

// Two files checked by MD5 and one without, several ranges each.
const std::vector<FileSeed> three_files = {
    {"r1", "a.mov", 3 * 65536}, {"r2", "b.mov", 1000, false}, {"r3", "c.mov", 70000}};

TEST_F(DownloadTest, ThreadsThatCannotBeHadLeaveNoFileUnfinished) {
    struct Case {
        const char* name;
        std::function<bool(ThreadFor)> refuse;
        bool bad_alloc;  // the refusal is an unexpected exception, not a lack of threads
        Outcome::Kind outcome;
        const char* md5_files_error;  // a.mov and c.mov; none when they verify
        const char* other_error;      // b.mov, which has no MD5
    };
    const auto any = [](ThreadFor) { return true; };
    const auto only = [](ThreadFor which) { return [which](ThreadFor w) { return w == which; }; };
    auto every_other = [n = std::make_shared<std::atomic<int>>(0)](ThreadFor) {
        return n->fetch_add(1) % 2 == 0;
    };
    const std::vector<Case> cases = {
        {"no thread at all", any, false, Outcome::Kind::done, nullptr, nullptr},
        {"no thread for ranges", only(ThreadFor::range), false, Outcome::Kind::done, nullptr,
         nullptr},
        {"no second file worker", only(ThreadFor::file), false, Outcome::Kind::done, nullptr,
         nullptr},
        {"no read-back thread", only(ThreadFor::read_back), false, Outcome::Kind::done, nullptr,
         nullptr},
        {"no ticker", only(ThreadFor::ticker), false, Outcome::Kind::done, nullptr, nullptr},
        {"no report thread", only(ThreadFor::report), false, Outcome::Kind::done, nullptr, nullptr},
        {"every other thread", every_other, false, Outcome::Kind::done, nullptr, nullptr},
        {"a range task that throws", only(ThreadFor::range), true, Outcome::Kind::failed,
         "The download stopped unexpectedly.", "The download stopped unexpectedly."},
        {"a read-back that throws", only(ThreadFor::read_back), true, Outcome::Kind::failed,
         "Checking the file stopped unexpectedly.", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sub_ = c.name;
        start(three_files);
        auto e = env();
        e.spawn = [&c](ThreadFor what, std::function<void(std::stop_token)> body) {
            if (c.refuse(what)) {
                if (c.bad_alloc) throw std::bad_alloc();
                throw std::system_error(EAGAIN, std::generic_category(), "no thread");
            }
            return std::jthread(std::move(body));
        };
        auto d = Download::create(link_, options(), e);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->run().kind, c.outcome);
        const auto t = d->snapshot();
        ASSERT_EQ(t.files.size(), 3u);
        for (const auto& f : t.files) {
            SCOPED_TRACE(f.path);
            EXPECT_TRUE(final_state(f.state));
            const char* error = f.path == "b.mov" ? c.other_error : c.md5_files_error;
            if (error) {
                EXPECT_EQ(f.state, FileState::failed);
                EXPECT_EQ(f.error, std::optional<std::string>(error));
            } else {
                EXPECT_EQ(f.state, f.path == "b.mov" ? FileState::unchecked : FileState::verified);
                expect_file(f.path);
            }
        }
    }
}

// A full disk under the ledger: the run cannot end done, and the next run, with the fault gone,
// finishes every file without being refused by what the first one left.
TEST_F(DownloadTest, ALedgerWriteThatFailsFailsTheRunAndTheNextRunFinishes) {
    struct Case {
        const char* name;
        const char* trigger;
        bool renamed;  // the files got their final names before the refusal
    };
    const std::vector<Case> cases = {
        {"the finished state is refused",
         "CREATE TRIGGER refuse BEFORE UPDATE OF state ON files WHEN NEW.state IN "
         "('verified', 'unchecked') BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END",
         true},
        {"finished ranges are refused",
         "CREATE TRIGGER refuse BEFORE INSERT ON ranges BEGIN SELECT RAISE(ABORT, 'database or "
         "disk is full'); END",
         false},
    };
    for (const auto& c : cases) {
        for (const bool with_md5 : {true, false}) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(with_md5 ? "with an MD5" : "without an MD5");
            sub_ = std::string(c.name) + (with_md5 ? " md5" : "");
            start({{"r1", "a.mov", 3 * 65536, with_md5}});
            {
                auto d = make();
                testing_ledger::RawDb raw(root() / "data" / ledger::file_name);
                raw.exec(c.trigger);
                EXPECT_EQ(d.run().kind, Outcome::Kind::failed);
                const auto t = d.snapshot();
                EXPECT_EQ(t.state, TransferState::failed);
                EXPECT_EQ(t.error, std::optional<std::string>(
                                       "the download ledger: database or disk is full"));
                ASSERT_EQ(t.files.size(), 1u);
                EXPECT_EQ(t.files[0].state, FileState::queued);
                EXPECT_EQ(std::filesystem::exists(root() / "dest/a.mov"), c.renamed);
                raw.exec("DROP TRIGGER refuse");
            }
            // As after a restart of the application.
            const auto fetched = gets();
            auto again = make();
            EXPECT_EQ(again.run().kind, Outcome::Kind::done);
            const auto t = again.snapshot();
            ASSERT_EQ(t.files.size(), 1u);
            EXPECT_EQ(t.files[0].state, with_md5 ? FileState::verified : FileState::unchecked);
            expect_file("a.mov");
            EXPECT_FALSE(std::filesystem::exists(root() / "dest/a.mov.orvelpart"));
            // A file already whole on disk is recognised, not fetched again.
            if (c.renamed) {
                EXPECT_EQ(gets(), fetched);
            }
        }
    }
}

// Two rows never share a final path or a partial file.
TEST_F(DownloadTest, EveryFileOfADownloadHasAPathOfItsOwn) {
    {
        SCOPED_TRACE("one revision listed twice");
        sub_ = "twice";
        start({{"r1", "a.mov", 3 * 65536, false}});
        standin_->state().write([](json& s) {
            auto& files = s["review_links"][0]["files"];
            auto again = files[0];
            again["path"] = "b.mov";
            again["name"] = "b.mov";
            files.push_back(again);
        });
        auto d = make();
        EXPECT_EQ(d.run().kind, Outcome::Kind::done);
        const auto t = d.snapshot();
        ASSERT_EQ(t.files.size(), 1u);
        EXPECT_EQ(t.files[0].path, "a.mov");
        expect_file("a.mov");
        EXPECT_FALSE(std::filesystem::exists(root() / "dest/b.mov"));
        EXPECT_EQ(gets(), 3u);  // each range once
    }
    {
        // A file left out of the listing is recorded as failed under its name, "file" when the
        // link does not name it; planned again later, it must not share the other's path.
        SCOPED_TRACE("a failed file recorded under another's name");
        sub_ = "recorded";
        start({{"r1", "file", 3 * 65536, false}, {"r2", "other", 2 * 65536, false}});
        standin_->state().write([](json& s) { s["review_links"][0]["files"][1]["skip"] = "gone"; });
        standin_->add_fault(status(410));  // r1 fails in the first run too
        auto d = make();
        EXPECT_EQ(d.run().kind, Outcome::Kind::failed);
        auto t = d.snapshot();
        ASSERT_EQ(t.files.size(), 2u);
        EXPECT_EQ(t.files[0].path, "file");
        EXPECT_EQ(t.files[1].path, "file");

        standin_->state().write([](json& s) { s["review_links"][0]["files"][1].erase("skip"); });
        EXPECT_EQ(d.run().kind, Outcome::Kind::done);
        t = d.snapshot();
        ASSERT_EQ(t.files.size(), 2u);
        EXPECT_EQ(t.files[0].path, "file");
        EXPECT_EQ(t.files[1].path, "other");
        for (const auto& f : t.files)
            EXPECT_EQ(f.state, FileState::unchecked) << f.path;
        EXPECT_EQ(read_file(root() / "dest/file"), bytes_of(1, 3 * 65536));
        EXPECT_EQ(read_file(root() / "dest/other"), bytes_of(2, 2 * 65536));
    }
}

// A name that meets a folder: a file of the link named like one of its folders, or a file
// already on disk where the link needs a folder. What comes second is numbered (the folder for
// all of its files), and the file that was on disk stays as it was.
TEST_F(DownloadTest, ANameThatMeetsAFolderIsNumbered) {
    struct Case {
        const char* name;
        std::vector<FileSeed> files;
        std::map<std::string, std::string> on_disk;  // before the run: path → content
        std::map<std::string, std::string> saved;    // the link's path → where it is saved
    };
    const std::vector<Case> cases = {
        {"a file named like a folder of the link",
         {{"r1", "clip", 1000},
          {"r2", "clip/a.txt", 2000},
          {"r3", "ascmhl", 3000},
          {"r4", "ascmhl/inner.txt", 4000},
          {"r5", "later/b.txt", 5000},
          {"r6", "later", 6000}},
         {},
         {{"clip", "clip (2)"},
          {"clip/a.txt", "clip/a.txt"},
          {"ascmhl", "ascmhl (3)"},
          {"ascmhl/inner.txt", "ascmhl (2)/inner.txt"},
          {"later/b.txt", "later/b.txt"},
          {"later", "later (2)"}}},
        {"a file on disk where the link needs a folder",
         {{"r1", "clip/a.txt", 2000}, {"r2", "clip/b.txt", 3000}, {"r3", "c.txt", 1000}},
         {{"clip", "mine"}},
         {{"clip/a.txt", "clip (2)/a.txt"}, {"clip/b.txt", "clip (2)/b.txt"}, {"c.txt", "c.txt"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sub_ = c.name;
        start(c.files);
        std::filesystem::create_directories(root() / "dest");
        for (const auto& [path, text] : c.on_disk)
            testkit::write_file(root() / "dest" / path, text);
        auto d = make();
        EXPECT_EQ(d.run().kind, Outcome::Kind::done);
        const auto t = d.snapshot();
        std::map<std::string, FileState> states;
        for (const auto& f : t.files)
            states[f.path] = f.state;
        std::map<std::string, FileState> want;
        for (const auto& [_, to] : c.saved)
            want[to] = FileState::verified;
        EXPECT_EQ(states, want);
        for (std::size_t i = 0; i < c.files.size(); ++i) {
            const auto& to = c.saved.at(c.files[i].path);
            EXPECT_EQ(read_file(root() / "dest" / to), bytes_of(i + 1, c.files[i].size)) << to;
            EXPECT_FALSE(std::filesystem::exists(root() / "dest" / (to + ".orvelpart"))) << to;
        }
        for (const auto& [path, text] : c.on_disk)
            EXPECT_EQ(read_file(root() / "dest" / path), text) << path;
        EXPECT_TRUE(t.mhl_path.has_value());
    }
}

TEST_F(DownloadTest, AnUpperCaseChecksumVerifiesTheFileAndListsIt) {
    start({{"r1", "clip.mov", 3 * 65536}});
    standin_->state().write([](json& s) {
        auto& md5 = s["review_links"][0]["files"][0]["md5"];
        auto text = md5.get<std::string>();
        for (auto& ch : text)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        md5 = text;
    });
    auto d = make();
    EXPECT_EQ(d.run().kind, Outcome::Kind::done);
    const auto t = d.snapshot();
    ASSERT_EQ(t.files.size(), 1u);
    EXPECT_EQ(t.files[0].state, FileState::verified);
    expect_file("clip.mov");
    ASSERT_TRUE(t.mhl_path.has_value());
    EXPECT_NE(read_file(*t.mhl_path).find(testkit::md5_hex(bytes_of(1, 3 * 65536))),
              std::string::npos);
}

// A hash list this run could not write reads as not written, in the record and in the ledger,
// never as the one an earlier run wrote; the run's outcome stays what its files made it.
TEST_F(DownloadTest, AHashListThatCannotBeWrittenIsNotWritten) {
    start({{"r1", "clip.mov", 3 * 65536}});
    auto d = make();
    ASSERT_EQ(d.run().kind, Outcome::Kind::done);
    ASSERT_TRUE(d.snapshot().mhl_path.has_value());

    // The hash-list folder is a file now: the next generation cannot be written.
    std::filesystem::rename(root() / "dest/ascmhl", root() / "kept ascmhl");
    testkit::write_file(root() / "dest/ascmhl", "not a folder");
    EXPECT_EQ(d.run().kind, Outcome::Kind::done);
    const auto t = d.snapshot();
    EXPECT_EQ(t.state, TransferState::done);
    EXPECT_FALSE(t.mhl_path.has_value());
    const auto rows = saved_transfers(root() / "data");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_FALSE(rows->front().mhl_path.has_value());
}

}  // namespace
}  // namespace tundro::download
