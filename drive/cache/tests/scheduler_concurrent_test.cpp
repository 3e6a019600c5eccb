// The read scheduler against the stand-in: plans of reads, spans and their requests, hedging,
// read-ahead, cancellation, the link health, and many readers at once. Span tasks are threads,
// so all of it also runs under ThreadSanitizer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ranges>
#include <system_error>
#include <thread>

#include "drive/cache/tests/fixture.h"
#include "drive/cache/tests/reader.h"

namespace tundro::cache {
namespace {

using testing::read_through;

class SchedulerTest : public testing::Project {};

// The body pauses `ms` before its first byte, on the next `times` downloads (0: all).
testkit::Fault stall(std::int64_t ms, std::uint64_t times = 1) {
    return testing::download_fault(testkit::FaultKind::Stall, [&](testkit::Fault& f) {
        f.ms = ms;
        f.times = times;
    });
}

TEST_F(SchedulerTest, PlansOfReads) {
    Config c = testing::quick_config();
    c.head = kBlock;
    c.tail = 8 * kBlock;
    open({20 * kBlock, 3 * kBlock}, c);
    // The first read opens the file: the head comes after the read's own block, then the last
    // block and the rest of the tail.
    const auto p = sched_->note_read(0, 0, 100);
    EXPECT_EQ(p.extra, (std::vector<BlockRange>{{19, 20}, {12, 19}}));
    EXPECT_EQ(p.until, 4u);  // a seek reaches 4 MiB
    EXPECT_FALSE(p.ahead);
    EXPECT_EQ(stats_->opens, 1u);
    EXPECT_EQ(stats_->seeks, 1u);
    // Within 32 MiB of the stream's end it continues; one byte further is a seek.
    const auto q = sched_->note_read(0, 5 * kBlock, 5 * kBlock + 10);
    EXPECT_EQ(q.stream, p.stream);
    EXPECT_TRUE(q.extra.empty());
    // A file smaller than the tail: the tail starts at the end of the head.
    const auto small = sched_->note_read(1, 2 * kBlock, 2 * kBlock + 1);
    EXPECT_EQ(small.extra, (std::vector<BlockRange>{{0, 1}, {1, 2}}));
}

TEST_F(SchedulerTest, StreamsReachThirtyTwoMiB) {
    open({200 * kBlock});
    const auto a = sched_->note_read(0, 0, 100);
    const auto b = sched_->note_read(0, 100 + 32 * kBlock, 101 + 32 * kBlock);
    EXPECT_EQ(b.stream, a.stream);
    const auto c = sched_->note_read(0, 101 + 64 * kBlock + 1, 102 + 64 * kBlock + 1);
    EXPECT_NE(c.stream, a.stream);
    EXPECT_EQ(stats_->seeks, 2u);
}

TEST_F(SchedulerTest, TailOffOnlyHead) {
    Config c = testing::quick_config();
    c.head = kBlock;
    open({20 * kBlock, 4 * kBlock + 123}, c);
    EXPECT_EQ(sched_->note_read(0, 5 * kBlock, 5 * kBlock + 1).extra,
              (std::vector<BlockRange>{{0, 1}}));
    // Also when the last block is short.
    EXPECT_EQ(sched_->note_read(1, 2 * kBlock, 2 * kBlock + 1).extra,
              (std::vector<BlockRange>{{0, 1}}));
}

TEST_F(SchedulerTest, ReadComesThroughOneRangedGet) {
    open({4 * kBlock + 123});
    const auto got = read_through(*sched_, 0, 10, 2 * kBlock);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, expected(0, 10, 2 * kBlock));
    // The seek's span reaches 4 MiB: one request for blocks 0..3.
    const auto log = gets();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].header("Range"), "bytes=0-4194303");
    // Read again: from the cache, no request; the short last block too.
    EXPECT_EQ(read_through(*sched_, 0, 3 * kBlock, kBlock).value(),
              expected(0, 3 * kBlock, kBlock));
    ASSERT_EQ(read_through(*sched_, 0, 4 * kBlock, 1000).value(), expected(0, 4 * kBlock, 1000));
    EXPECT_EQ(gets().size(), 2u);
    EXPECT_EQ(read_through(*sched_, 0, 4 * kBlock + 123, 10).value(), "");
}

TEST_F(SchedulerTest, EmptyAndShortFiles) {
    open({0, 1000});
    EXPECT_EQ(read_through(*sched_, 0, 0, 10).value(), "");
    EXPECT_TRUE(gets().empty());
    EXPECT_EQ(read_through(*sched_, 1, 0, 4096).value(), expected(1, 0, 1000));
    ASSERT_EQ(gets().size(), 1u);
    EXPECT_EQ(gets()[0].header("Range"), "bytes=0-999");
}

TEST_F(SchedulerTest, PresentBlocksTakeNoWaiter) {
    open({2 * kBlock});
    ASSERT_TRUE(sched_->file(0).cache->put(0, expected(0, 0, kBlock)));
    EXPECT_FALSE(sched_->ensure(0, 0, 1));
    std::vector<std::pair<std::uint64_t, Waiter>> none;
    EXPECT_EQ(sched_->read(0, none, 1, Clock::now(), {}, Clock::now()), true);
    EXPECT_TRUE(gets().empty());
}

TEST_F(SchedulerTest, NeighbouringForegroundBlockJoinsASpanNotStarted) {
    Config c = testing::quick_config();
    c.gather = std::chrono::milliseconds(200);
    open({8 * kBlock}, c);
    auto a = sched_->ensure(0, 3, 4);
    auto b = sched_->ensure(0, 2, 3);  // joins at the front
    auto d = sched_->ensure(0, 4, 5);  // joins at the back
    ASSERT_TRUE(a && b && d);
    EXPECT_EQ(a->span(), b->span());
    EXPECT_EQ(a->span(), d->span());
    EXPECT_EQ(stats_->joins, 2u);
    std::vector<std::pair<std::uint64_t, Waiter>> waits;
    waits.emplace_back(2, std::move(*b));
    waits.emplace_back(3, std::move(*a));
    waits.emplace_back(4, std::move(*d));
    ASSERT_EQ(sched_->read(0, waits, 5, Clock::now(), {}, Clock::now() + std::chrono::seconds(5)),
              true);
    ASSERT_EQ(gets().size(), 1u);
    EXPECT_EQ(gets()[0].header("Range"), "bytes=2097152-5242879");
}

TEST_F(SchedulerTest, EnsureSplitsOnlyALongWait) {
    Config c = testing::quick_config();
    c.gather = std::chrono::milliseconds(300);  // nothing starts while the test looks
    open({32 * kBlock}, c);
    const auto spans = sched_->ensure_ahead(0, 0, 32, 32);
    ASSERT_EQ(spans.size(), 1u);
    // 5 MiB ahead of the reader at the starting rate is well under a second: no split.
    const auto near = sched_->ensure(0, 5, 6);
    ASSERT_TRUE(near);
    EXPECT_EQ(near->span(), spans[0]);
    // 30 MiB is more than a second: the block and what follows get a span of their own.
    const auto far = sched_->ensure(0, 30, 31);
    ASSERT_TRUE(far);
    EXPECT_NE(far->span(), spans[0]);
    EXPECT_EQ(spans[0]->end, 30u);
    EXPECT_EQ(far->span()->end, 32u);
    EXPECT_EQ(stats_->splits, 1u);
    // A block at the start of its span is never split off.
    const auto first = sched_->ensure(0, 0, 1);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->span(), spans[0]);
}

TEST_F(SchedulerTest, SpanOutcomes) {
    struct Case {
        std::string name;
        int status;
        bool ok;
        std::string error;
        std::uint64_t retries;
    };
    const Case cases[] = {
        {"503 once, then served", 503, true, "", 1},
        {"gone", 404, false, "gone (404)", 0},
        {"changed size", 416, false, "size changed (416)", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        sched_.reset();
        store_.reset();
        std::filesystem::remove_all(dir_.path() / "chunks");
        standin().clear_faults();
        stats_ = std::make_shared<Stats>();
        open({2 * kBlock});
        standin().add_fault(testing::download_answer(c.status));
        const auto got = read_through(*sched_, 0, 0, 10);
        EXPECT_EQ(got.has_value(), c.ok);
        if (!got) {
            EXPECT_EQ(got.error(), c.error);
        }
        EXPECT_EQ(stats_->http_retries, c.retries);
    }
}

TEST_F(SchedulerTest, StalledSpanIsHedged) {
    Config c = testing::quick_config();
    c.hedge_after = std::chrono::milliseconds(100);
    c.shed_after = std::chrono::milliseconds(300);
    open({kBlock}, c);
    standin().add_fault(stall(1000));
    const auto got = read_through(*sched_, 0, 0, 100);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, expected(0, 0, 100));
    // A slow machine may hedge the hedge too; at least one must have gone out.
    EXPECT_GE(stats_->hedges, 1u);
    EXPECT_GE(gets().size(), 2u);
    // The first transfer was stopped; the block was stored once.
    sched_->close();
    sched_->wait_idle();
    EXPECT_EQ(stats_->blocks_foreground + stats_->blocks_ahead, 1u);
}

TEST_F(SchedulerTest, NoHedgeWhenHedgingIsOff) {
    Config c = testing::quick_config();
    c.hedge_after = Duration::zero();
    open({kBlock}, c);
    standin().add_fault(stall(600));
    ASSERT_TRUE(read_through(*sched_, 0, 0, 100));
    EXPECT_EQ(stats_->hedges, 0u);
    EXPECT_EQ(gets().size(), 1u);
}

// A system out of threads for fetch workers: the waiting span fails with an error to try
// again, not a crash; a worker that comes on a later try still serves the read.
TEST_F(SchedulerTest, AWorkerThatCannotBeMadeFailsTheSpanToTryAgain) {
    struct Case {
        const char* name;
        int refusals;  // worker starts refused before they succeed; -1: all
        bool ok;
    };
    const Case cases[] = {{"never a thread", -1, false}, {"a thread on the next try", 1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        sched_.reset();
        store_.reset();
        std::filesystem::remove_all(dir_.path() / "chunks");
        Config conf = testing::quick_config();
        auto tries = std::make_shared<std::atomic<int>>(0);
        conf.start_worker = [tries, limit = c.refusals](std::function<void()> body) {
            if (const int n = tries->fetch_add(1); limit < 0 || n < limit)
                throw std::system_error(EAGAIN, std::generic_category(), "no thread");
            return std::thread(std::move(body));
        };
        open({2 * kBlock}, conf);
        const auto got = read_through(*sched_, 0, 0, 100);
        EXPECT_EQ(got.has_value(), c.ok);
        if (got) {
            EXPECT_EQ(*got, expected(0, 0, 100));
        } else {
            EXPECT_EQ(got.error(), "no thread for the transfer; try again");
        }
        EXPECT_GE(tries->load(), c.ok ? 2 : 1);
    }
}

// A reader waiting on a span that makes no progress sleeps until something changes or a hedge
// or split may be due, instead of waking to look every few milliseconds.
TEST_F(SchedulerTest, AReaderOfAStalledSpanDoesNotPoll) {
    Config c = testing::quick_config();
    c.hedge_after = std::chrono::seconds(60);
    c.split_wait = std::chrono::seconds(60);
    c.shed_after = std::chrono::seconds(60);
    open({2 * kBlock}, c);
    standin().add_fault(stall(20000, 0));
    std::atomic<pid_t> tid = 0;
    std::stop_source stop;
    std::jthread reader([&] {
        tid = ::gettid();
        (void)read_through(*sched_, 0, 0, 100, stop.get_token());
    });
    const auto switches = [&] {
        std::ifstream in("/proc/self/task/" + std::to_string(tid.load()) + "/status");
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("voluntary_ctxt_switches:"))
                return std::stoull(line.substr(line.find(':') + 1));
        }
        return 0ULL;
    };
    // Wait until the reader waits on a span whose ranged GET is on its way.
    for (int i = 0; i < 1000; ++i) {
        if (tid != 0 && !gets().empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(gets().empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto before = switches();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto after = switches();
    // Polling every 100 ms wakes it about ten times in this second.
    EXPECT_LE(after - before, 3u);
    stop.request_stop();
}

TEST_F(SchedulerTest, SequentialReaderEarnsGrowingReadAhead) {
    open({96 * kBlock});
    for (std::uint64_t off = 0; off < 96 * kBlock; off += kBlock) {
        const auto got = read_through(*sched_, 0, off, kBlock);
        ASSERT_TRUE(got) << off << ": " << got.error();
        ASSERT_EQ(got->size(), kBlock);
    }
    EXPECT_EQ(read_through(*sched_, 0, 95 * kBlock, kBlock).value(),
              expected(0, 95 * kBlock, kBlock));
    EXPECT_GT(stats_->blocks_ahead, 0u);
    EXPECT_GT(stats_->ahead_used, 0u);
    // Fewer requests than blocks, and later ones cover more than the first window of 4 MiB.
    const auto log = gets();
    EXPECT_LT(log.size(), 48u);
    std::uint64_t largest = 0;
    for (const auto& e : log) {
        const auto r = parse_content_range("bytes " + e.header("Range").substr(6) + "/*");
        ASSERT_TRUE(r);
        largest = std::max(largest, std::get<1>(*r) - std::get<0>(*r) + 1);
    }
    EXPECT_GT(largest, 4 * kBlock);
}

TEST_F(SchedulerTest, IdleStreamLosesItsReadAhead) {
    Config c = testing::quick_config();
    c.ahead_idle = std::chrono::milliseconds(50);
    open({64 * kBlock}, c);
    // The reader's own blocks are here; read-ahead crawls.
    for (std::uint64_t b = 0; b < 3; ++b) {
        ASSERT_TRUE(sched_->file(0).cache->put(b, expected(0, b * kBlock, kBlock)));
    }
    standin().add_fault(
        testing::download_fault(testkit::FaultKind::Bandwidth, [](testkit::Fault& f) {
            f.times = 0;
            f.bytes_per_second = 256 * 1024;
        }));
    for (std::uint64_t b = 0; b < 3; ++b)
        ASSERT_TRUE(read_through(*sched_, 0, b * kBlock, kBlock));
    // The read-ahead those reads started is cut once idle: on a slow machine it may be cut
    // before a look at the in-flight map could see it, so only its cut is waited for.
    for (int i = 0; i < 100 && stats_->ahead_idle_cut == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GT(stats_->ahead_idle_cut, 0u);
    // Every idle cut is a cancelled read-ahead (a slow machine may shed more besides).
    EXPECT_GE(stats_->ahead_cancelled, stats_->ahead_idle_cut);
}

// Threads of this process now.
std::size_t threads() {
    return static_cast<std::size_t>(
        std::ranges::distance(std::filesystem::directory_iterator("/proc/self/task"),
                              std::filesystem::directory_iterator{}));
}

// Many files read at once while the app grants no address: spans wait on a bounded pool of
// workers instead of a thread each, and still all end at a close.
TEST_F(SchedulerTest, SpansOfManyFilesShareABoundedPool) {
    Config c = testing::quick_config();
    c.max_lanes = 4;
    open(std::vector<std::uint64_t>(200, kBlock), c);
    app_->hold_ = true;
    const auto before = threads();
    std::vector<Waiter> waits;
    for (std::size_t f = 0; f < 200; ++f) {
        auto w = sched_->ensure(f, 0, 1);
        ASSERT_TRUE(w);
        waits.push_back(std::move(*w));
    }
    EXPECT_LE(threads(), before + 2 * c.max_lanes + 2);
    waits.clear();
    sched_->close();
    sched_->wait_idle();
}

// The head and tail fetched for a file just opened go with its stream once it is idle.
TEST_F(SchedulerTest, IdlePrefetchOfAnOpenedFileIsReaped) {
    Config c = testing::quick_config();
    c.head = 2 * kBlock;
    c.tail = 2 * kBlock;
    c.ahead_idle = std::chrono::milliseconds(50);
    open({64 * kBlock}, c);
    app_->hold_ = true;  // nothing arrives
    const auto plan = sched_->note_read(0, 20 * kBlock, 20 * kBlock + 4096);
    ASSERT_FALSE(plan.extra.empty());
    sched_->start_ahead(0, plan);
    sched_->stream_done(0, plan.stream);
    EXPECT_FALSE(sched_->in_flight(0).empty());
    // The reaper counts its cuts after making them: wait for the count, not the empty map.
    for (int i = 0; i < 250 && stats_->ahead_idle_cut == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GT(stats_->ahead_idle_cut, 0u);
    EXPECT_TRUE(sched_->in_flight(0).empty());
}

// A reader that gives up lets go of its pin and its claim on the span.
TEST_F(SchedulerTest, CancelledReadReleasesPinsAndWaiters) {
    open({2 * kBlock});
    auto& cache = *sched_->file(0).cache;
    ASSERT_TRUE(cache.put(0, expected(0, 0, kBlock)));
    standin().add_fault(stall(3000, 0));
    std::stop_source stop;
    std::jthread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop.request_stop();
    });
    EXPECT_FALSE(read_through(*sched_, 0, 0, 2 * kBlock, stop.get_token()));
    EXPECT_EQ(cache.evict(0), kBlock);  // no pin left
    for (const auto b : sched_->in_flight(0)) {
        EXPECT_EQ(sched_->file(0).spans.lock()->at(b)->waiters, 0u);
    }
}

TEST_F(SchedulerTest, LinkHealthGoesOfflineAndBack) {
    open({2 * kBlock});
    std::vector<std::string> events;
    std::mutex m;
    sched_->set_events("project-1", [&](const std::string& project, std::string_view state,
                                        std::string_view detail) {
        const std::scoped_lock l(m);
        events.push_back(project + " " + std::string(state) + " " + std::string(detail));
    });
    // The app says the service cannot be reached, for the read and the probes that confirm it.
    for (int i = 0; i < 8; ++i)
        app_->then({{"op", "url"}, {"error", "no network"}, {"code", "offline"}});
    const auto failed = read_through(*sched_, 0, 0, 10);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "no network");
    EXPECT_EQ(sched_->health(), Health::offline);
    EXPECT_EQ(stats_->health, 1u);
    // Missing blocks now fail at once.
    EXPECT_EQ(read_through(*sched_, 0, 0, 10).error(), "offline");
    EXPECT_EQ(stats_->fast_fails, 1u);
    // Once the app grants addresses again the probe brings the link back.
    for (int i = 0; i < 200 && sched_->health() != Health::online; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(sched_->health(), Health::online);
    EXPECT_EQ(read_through(*sched_, 0, 0, 10).value(), expected(0, 0, 10));
    const std::scoped_lock l(m);
    EXPECT_EQ(events, (std::vector<std::string>{"project-1 offline no network",
                                                "project-1 online the server answered"}));
}

TEST_F(SchedulerTest, RefusedGrantSignsOut) {
    open({kBlock});
    app_->then({{"op", "url"}, {"error", "session ended"}, {"code", "signed_out"}});
    for (int i = 0; i < 50; ++i)
        app_->then({{"op", "url"}, {"error", "session ended"}, {"code", "signed_out"}});
    const auto failed = read_through(*sched_, 0, 0, 10);
    ASSERT_FALSE(failed);
    EXPECT_EQ(sched_->health(), Health::signed_out);
}

TEST_F(SchedulerTest, ManyReadersOfOneBlockMakeOneGet) {
    open({4 * kBlock, 4 * kBlock});
    std::atomic<int> ok{0};
    {
        std::vector<std::jthread> readers;
        for (int i = 0; i < 12; ++i) {
            readers.emplace_back([&, i] {
                const auto off = static_cast<std::uint64_t>(i) * 1000;
                const auto got = testing::read_through(*sched_, 0, off, 100);
                if (got && *got == expected(0, off, 100)) ++ok;
            });
        }
    }
    EXPECT_EQ(ok, 12);
    EXPECT_EQ(gets().size(), 1u);
    // How far that one GET reads ahead depends on when the readers are seen as a stream.
    const auto blocks = stats_->blocks_foreground + stats_->blocks_ahead;
    EXPECT_GE(blocks, 1u);
    EXPECT_LE(blocks, 4u);
}

TEST_F(SchedulerTest, ReadersAllOverTwoFiles) {
    open({9 * kBlock + 7, 5 * kBlock});
    std::atomic<int> ok{0};
    {
        std::vector<std::jthread> readers;
        for (int i = 0; i < 16; ++i) {
            readers.emplace_back([&, i] {
                const std::size_t file = i % 2;
                const auto size = file == 0 ? 9 * kBlock + 7 : 5 * kBlock;
                const auto off = (static_cast<std::uint64_t>(i) * 700'001) % size;
                const auto got = testing::read_through(*sched_, file, off, 300'000);
                if (got && *got == expected(file, off, 300'000)) ++ok;
            });
        }
    }
    EXPECT_EQ(ok, 16);
    // No block was fetched twice.
    EXPECT_LE(stats_->blocks_foreground + stats_->blocks_ahead, 15u);
}

}  // namespace
}  // namespace tundro::cache
