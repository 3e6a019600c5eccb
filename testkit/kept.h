// The stand-in's state kept in a folder across restarts, so a demo that is stopped and started
// again still knows the sessions it handed out, the uploads it took and what they made:
//   state.json   the model (every table), the access tokens, the store's uploads under way,
//                completed uploads and live signed addresses (store.h: kept())
//   objects/     the bytes of objects put since the seed
//   parts/       the parts of uploads under way, one file each, written as they arrive
// state.json is written whole to a temporary file and renamed over the last one, a moment after
// each change and once more when the Keeper ends. Removing the folder starts afresh.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>

namespace testkit {

class State;
class Store;

// Writes data to path through a temporary file beside it, flushed, then renamed over path.
std::expected<void, std::string> write_durably(const std::filesystem::path& path,
                                               std::string_view data);

// The kept state of a folder: null when it holds none yet.
std::expected<nlohmann::json, std::string> load_kept(const std::filesystem::path& dir);

// Writes the state of a State and its Store into the folder while they change.
class Keeper {
  public:
    Keeper(std::filesystem::path dir, const State& state, const Store& store);
    // Stops the writer and writes what changed since its last write.
    ~Keeper();
    Keeper(const Keeper&) = delete;
    Keeper& operator=(const Keeper&) = delete;

    // Writes state.json now.
    std::expected<void, std::string> save();

  private:
    void run();

    const std::filesystem::path dir_;
    const State& state_;
    const Store& store_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::mutex save_mu_;       // one write at a time
    std::uint64_t saved_ = 0;  // the change count the last write held; under save_mu_
    std::thread thread_;
};

}  // namespace testkit
