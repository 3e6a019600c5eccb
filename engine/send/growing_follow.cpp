// Following a growing file: each full part goes out as soon as the file holds it; once the file
// is quiet the parts sent are checked against its final bytes, the rest (with the shorter last
// part) is sent and the upload completed.
#include <algorithm>
#include <map>
#include <thread>

#include "engine/send/inner.h"

namespace tundro::send {
namespace {

constexpr std::uint32_t kMaxRepairs = 3;

using PartResult = std::pair<std::uint64_t, std::expected<void, FileErr>>;

// Wakes the follower's wait when a part task ends.
class Waker {
  public:
    // Makes the wait's source current; a part that ended before this still finds it.
    void arm(std::stop_source source) { *current_.lock() = std::move(source); }
    void disarm() { current_.lock()->reset(); }
    // Does nothing when no wait is armed. The ended part has queued its result by then, so the
    // follower still finds it.
    void wake() {
        auto c = current_.lock();
        if (*c) c->value().request_stop();
    }

  private:
    base::Guarded<std::optional<std::stop_source>> current_;
};

}  // namespace

std::expected<Followed, FileErr> Inner::follow(const std::shared_ptr<FileUpload>& upload,
                                               const std::string& path, std::stop_token stop) {
    const std::string key = upload->key;
    // Holds parts recorded or handed to a task, not just those that arrived. A number is never
    // taken out, because a failed part ends the following.
    std::set<std::uint64_t> done;
    {
        auto l = ledger.lock();
        auto parts = l->send_parts(id, key);
        if (!parts) return std::unexpected(ledger_err(parts.error()));
        for (const auto& [n, part] : *parts)
            done.insert(n);
    }
    // Counts each recorded part as full, since a part goes out here only once the file holds all
    // of it.
    set_file_bytes(key, upload->part_size * done.size());

    std::uint64_t last_size = 0;
    growing::Quiet quiet;
    // Gives follow its own way to stop the parts without touching the caller's token. The callback
    // passes the caller's stop on, at once if it was already requested.
    std::stop_source child;
    const std::stop_callback parent(stop, [&] { child.request_stop(); });
    base::Queue<PartResult> ended;
    Waker waker;
    std::map<std::uint64_t, std::jthread> tasks;  // declared last: joined before the rest goes

    // Joins the tasks whose results arrived; the first failure among them, if any.
    const auto collect = [&](PartResult r) -> std::optional<FileErr> {
        // Erasing the jthread joins it. Its result is already queued, so the wait is at most for
        // the rest of its wake call.
        tasks.erase(r.first);
        if (!r.second) return std::move(r.second.error());
        return std::nullopt;
    };
    // Ends following: with `cancel`, the running parts are stopped and their results dropped;
    // otherwise each is awaited and the first failure kept.
    const auto drain = [&](bool cancel) -> std::optional<FileErr> {
        if (cancel) child.request_stop();
        std::optional<FileErr> first;
        // Each task was put in the map before its result can be popped here and queues one result
        // when it ends, so the map empties once all have reported.
        while (!tasks.empty()) {
            auto r = ended.pop({});
            if (!r) continue;
            auto e = collect(std::move(*r));
            if (!cancel && e && !first) first = std::move(e);
        }
        return first;
    };
    const auto fail = [&](FileErr e) -> std::expected<Followed, FileErr> {
        drain(true);
        return std::unexpected(std::move(e));
    };

    for (;;) {
        if (stop.stop_requested()) return fail(FileErr::stopped());
        const auto now = growing::stat(path);
        if (!now) return fail(now.error());
        // A file that got smaller was rewritten, not just added to, so following ends and the
        // caller gets Shrank.
        if (now->size < last_size) {
            drain(true);
            return Shrank{};
        }
        if (now->size > last_size) {
            last_size = now->size;
            upload->known_size = now->size;
            set_file_size(key, now->size);
        }
        // A 20-byte file in parts of 8 has 2 full parts; the last 4 bytes wait. Growth past
        // part_count isn't sent here, and finish_growing refuses such a file.
        const std::uint64_t full = std::min(now->size / upload->part_size, upload->part_count);
        for (std::uint64_t n = 1; n <= full; ++n) {
            if (done.contains(n)) continue;
            // With no permit free the round ends without waiting. The part isn't in `done` yet, so
            // a later round tries it again.
            if (!inflight.try_acquire()) break;
            done.insert(n);
            upload->pending.lock()->insert(n);
            try {
                // The task owns its copies of the upload pointer, path and token. It refers to
                // `ended` and `waker`, which outlive it because the tasks are joined first.
                tasks.emplace(
                    n, spawn(SendThread::part, [this, upload, n, path, token = child.get_token(),
                                                &ended, &waker](std::stop_token) {
                        // The result must be queued before the wake, or the follower could wake,
                        // find nothing and sleep again.
                        ended.push({n, part_task(*upload, token, path, n)});
                        waker.wake();
                    }));
            } catch (const std::system_error&) {
                // No thread to be had: the part goes out on this one, beside those running.
                if (auto sent = part_task(*upload, child.get_token(), path, n); !sent)
                    return fail(std::move(sent.error()));
            }
        }

        if (quiet.done(tuning, path, *now)) {
            // Running parts are allowed to finish, so the final check finds none in flight. A
            // caller's stop still reaches them through `child`.
            if (auto e = drain(false)) return std::unexpected(std::move(*e));
            return StoppedGrowing{*now};
        }

        std::stop_source wake;
        // Armed before the queue is looked at: a part that ended earlier is found by try_pop, and
        // one that ends later cuts the sleep short. The other order would leave a gap where a wake
        // is lost.
        waker.arm(wake);
        auto r = ended.try_pop();
        if (!r) {
            const std::stop_callback forward(stop, [&] { wake.request_stop(); });
            sleep(tuning.grow_poll, wake.get_token());
            r = ended.try_pop();
        }
        waker.disarm();
        std::optional<FileErr> failed;
        // Empties the queue before acting on a failure, so each ended task is joined and the first
        // error is the one kept.
        for (; r; r = ended.try_pop()) {
            auto e = collect(std::move(*r));
            if (e && !failed) failed = std::move(e);
        }
        // Tested before `failed`, so that parts that broke off because of the stop aren't reported
        // as the file's failure.
        if (stop.stop_requested()) return fail(FileErr::stopped());
        if (failed) return fail(std::move(*failed));
    }
}

// Settles a quiet file: drops recorded parts that no longer match, sends what is lacking and
// completes. `follow_again` means the file changed before the first completion, and `give_up` that
// too much would have to be resent.
std::expected<Finished, FileErr> Inner::finish_growing(const FileUpload& upload, SendFileRow& row,
                                                       growing::Stat last, std::stop_token stop) {
    const std::uint64_t size = last.size;
    const std::uint64_t part_size = upload.part_size;
    // Rounds up: 20 bytes in parts of 8 give 2 + 1 = 3 parts and 16 bytes give 2. An empty file
    // still counts as one part.
    const std::uint64_t parts =
        std::max<std::uint64_t>(1, size / part_size + (size % part_size != 0 ? 1 : 0));
    if (parts > upload.part_count) {
        return std::unexpected(
            FileErr::failed("This file is bigger than ORVEL takes in one upload."));
    }
    SendPartMap recorded;
    {
        auto l = ledger.lock();
        auto got = l->send_parts(id, upload.key);
        if (!got) return std::unexpected(ledger_err(got.error()));
        recorded = std::move(*got);
    }
    const auto check = growing::check_parts(row.local_path, part_size, size, parts, recorded, 0,
                                            [this](std::function<void(std::stop_token)> body) {
                                                return spawn(SendThread::hash, std::move(body));
                                            });
    // Any hashing error, a short file or a stopped thread included, is shown as a changed file.
    if (!check) return std::unexpected(FileErr::failed(kFileChanged));
    // Too much to send again: the growing upload is given up.
    if (2 * static_cast<unsigned __int128>(check->bytes) > size) {
        return Finished::give_up;
    }
    if (!check->parts.empty()) {
        auto l = ledger.lock();
        // The ledger must stop counting these parts as sent before put_parts runs, or their old
        // bytes could stay in the upload.
        if (auto ok = l->remove_send_parts(id, upload.key, check->parts); !ok) {
            return std::unexpected(ledger_err(ok.error()));
        }
    }

    // Keeps the upload id and part size, but takes the final part count and size instead of those
    // it was followed with.
    const auto final_upload =
        growing::growing_upload(row, upload.upload_id, part_size, parts, size, size);
    set_file_size(upload.key, size);
    for (std::uint32_t repairs = 0;;) {
        if (auto ok = put_parts(final_upload, row, stop); !ok) return std::unexpected(ok.error());
        const auto now = growing::stat(row.local_path);
        if (!now) return std::unexpected(now.error());
        if (*now != last) {
            // Following again is possible only before the final size is stored; after a repair
            // round the ledger already holds it, so a change fails the file.
            if (repairs == 0) return Finished::follow_again;
            return std::unexpected(FileErr::failed(kFileChanged));
        }
        if (repairs == 0) {
            {
                auto l = ledger.lock();
                // Stored before complete() is called, so the ledger has the final size and part
                // count if the run ends during that call. Repairs don't change the values, so one
                // write is enough.
                if (auto ok =
                        l->set_send_file_size(id, upload.key, static_cast<std::int64_t>(size),
                                              last.mtime, static_cast<std::int64_t>(parts), true);
                    !ok) {
                    return std::unexpected(ledger_err(ok.error()));
                }
            }
            // The row follows only after the ledger took the values, so the two agree.
            row.size = static_cast<std::int64_t>(size);
            row.mtime = last.mtime;
            row.part_count = static_cast<std::int64_t>(parts);
        }
        auto completed = complete(*final_upload, stop);
        if (completed) return Finished::done;
        if (completed.error().kind != FileErr::Kind::missing) {
            return std::unexpected(std::move(completed.error()));
        }
        // The fourth answer that parts are missing finds repairs at 3 and fails the file.
        if (repairs >= kMaxRepairs) return std::unexpected(FileErr::failed(kMissingParts));
        ++repairs;
    }
}

}  // namespace tundro::send
