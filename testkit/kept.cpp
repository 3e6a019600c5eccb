/*
 * Saves the state of a State and a Store as one JSON file and reads it back at the next start. A
 * Keeper's thread wakes every 200 ms, compares the summed change counts with those of the last
 * write, and calls save when they differ. save goes through write_durably, which replaces the file
 * in one step. mu_ guards the stop flag, while save_mu_ guards the write and its count.
 */
#include "testkit/kept.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <system_error>

#include "base/fd.h"
#include "testkit/state.h"
#include "testkit/store.h"

namespace testkit {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr int kVersion = 1;
// How soon after a change the state is written.
constexpr std::chrono::milliseconds kSettle{200};

std::string failed(std::string_view what, const fs::path& path) {
    return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

}  // namespace

// The rename swaps the file in one step, so a reader finds either the old content or the new, not
// a half-written file. Failures after the open remove the temporary file and leave the old one in
// place.
std::expected<void, std::string> write_durably(const fs::path& path, std::string_view data) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected("cannot make " + path.parent_path().string());
    // Writers of the same file at once each have their own temporary file.
    const fs::path temp = path.string() + "." + random_token() + ".tmp";
    {
        const base::Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!fd) return std::unexpected(failed("cannot write", temp));
        for (std::size_t done = 0; done < data.size();) {
            const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
            // A signal may interrupt the write before any byte went out; the same piece is tried
            // again. A short write just advances done.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // The message is built before the removal, which could overwrite errno.
                const auto error = failed("cannot write", temp);
                fs::remove(temp, ec);
                return std::unexpected(error);
            }
            done += static_cast<std::size_t>(n);
        }
        // Flushed before the rename, or a crash could leave the final name on a file whose data
        // had not reached the disk.
        if (::fsync(fd.get()) != 0) {
            const auto error = failed("cannot flush", temp);
            fs::remove(temp, ec);
            return std::unexpected(error);
        }
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const auto error = failed("cannot rename", temp);
        fs::remove(temp, ec);
        return std::unexpected(error);
    }
    return {};
}

std::expected<json, std::string> load_kept(const fs::path& dir) {
    const auto file = dir / "state.json";
    std::error_code ec;
    if (!fs::exists(file, ec)) return json();
    std::ifstream in(file);
    auto kept = json::parse(in, nullptr, false);
    // The order matters: value() throws on anything but an object, so each level is checked before
    // the next is read. Parsing here yields a discarded value instead of throwing.
    if (kept.is_discarded() || !kept.is_object() || !kept.value("state", json()).is_object() ||
        !kept["state"].value("model", json()).is_object()) {
        return std::unexpected(file.string() + " is not the stand-in's kept state (remove " +
                               dir.string() + " to start afresh)");
    }
    if (kept.value("version", 0) != kVersion) {
        return std::unexpected(file.string() +
                               " was written by another version of the stand-in (remove " +
                               dir.string() + " to start afresh)");
    }
    return kept;
}

// The thread starts in the initialiser list and uses the other members at once, so thread_ has to
// stay the last one declared.
Keeper::Keeper(fs::path dir, const State& state, const Store& store)
    : dir_(std::move(dir)), state_(state), store_(store), thread_([this] { run(); }) {}

Keeper::~Keeper() {
    {
        const std::scoped_lock lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    // Joined before the last save, so the writer is done by then. That save runs even when the
    // counts have not moved.
    thread_.join();
    if (auto saved = save(); !saved) std::cerr << "orvel-standin: " << saved.error() << "\n";
}

std::expected<void, std::string> Keeper::save() {
    const std::scoped_lock lock(save_mu_);
    // Read before the state is copied: a change made during the copying leaves the count higher
    // than saved_, so the next round writes again. Read afterwards, such a change could be missed.
    const auto changes = state_.changes() + store_.changes();
    // The model first: what it names of the store is then there too, as the store only grows
    // ahead of the model (an upload opens in the store before its row is made).
    json kept = {{"version", kVersion}, {"state", state_.kept()}};
    kept["store"] = store_.kept();
    if (auto written = write_durably(dir_ / "state.json", kept.dump()); !written) return written;
    // Set only after a successful write, so the thread retries a failed one at its next wake-up.
    saved_ = changes;
    return {};
}

void Keeper::run() {
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, kSettle, [this] { return stop_; })) {
        // Released during the write, so the destructor can set stop_ without waiting for the disk.
        lock.unlock();
        bool changed = false;
        {
            // Held just for the comparison, because save locks the same non-recursive mutex
            // itself.
            const std::scoped_lock saving(save_mu_);
            changed = state_.changes() + store_.changes() != saved_;
        }
        if (changed) {
            if (auto saved = save(); !saved)
                std::cerr << "orvel-standin: " << saved.error() << "\n";
        }
        lock.lock();
    }
}

}  // namespace testkit
