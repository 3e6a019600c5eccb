// The helper's one broker for what it asks the app: numbered requests (project listings, file
// addresses, locks) and saves waiting for their upload result. It also owns the event writer,
// so every event line of the helper goes out through it.
//
//   auto request = link.ask({{"event", "need_url"}, {"project_id", p}, {"file_id", f}, ...});
//   auto answer = request.next(stop, std::chrono::seconds(20));   // the app's "url" operation
//   if (!answer) ... answer.error() is WaitEnd::timed_out, closed or cancelled
//
// A Request gives its number back (forget) when it goes out of scope, however the wait ended,
// so a late answer finds nobody waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>

#include "base/guarded.h"
#include "base/sync.h"
#include "drive/helper/clock.h"

namespace tundro::helper {

// Writes one event as one line at once; never fails visibly.
using EventWriter = std::function<void(const nlohmann::json& event)>;

using Answers = base::Queue<nlohmann::json>;

// Why a wait for an answer ended without one.
enum class WaitEnd { timed_out, closed, cancelled };

class Link;

// One outstanding numbered request: answers arrive on it until it is dropped.
class Request {
  public:
    Request(Request&& other) noexcept;
    Request& operator=(Request&& other) noexcept;
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
    ~Request();

    std::uint64_t number() const { return number_; }

    // The next answer (the app's whole answer operation) within `limit`, counted on the link's
    // clock; or why none came.
    std::expected<nlohmann::json, WaitEnd> next(std::stop_token stop,
                                                std::chrono::milliseconds limit);

    // Gives the number back now instead of at destruction.
    void forget();

  private:
    friend class Link;
    struct Shared;
    Request(std::shared_ptr<Shared> link, std::uint64_t number, std::shared_ptr<Answers> answers);

    std::shared_ptr<Shared> link_;
    std::uint64_t number_ = 0;
    std::shared_ptr<Answers> answers_;
};

// The upload result of one save ("upload_done"), waited for without a time limit.
using SaveSlot = base::Oneshot<nlohmann::json>;

class Link {
  public:
    // Waits are counted on `clock` (the real one by default; tests move a ManualClock).
    explicit Link(EventWriter writer, std::shared_ptr<Clock> clock = real_clock());
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Writes one event line.
    void emit(const nlohmann::json& event) const;

    // Numbers `event` (its "req" set, replacing any), registers the waiter, then writes the
    // event. Numbers start at 1 and are never reused.
    Request ask(nlohmann::json event);

    // Routes an answer operation to the request with that number: false when nobody waits.
    // The request stays registered (a listing arrives in several answers).
    bool answer(std::uint64_t number, nlohmann::json answer);

    // Removes the waiter of a number, if any; its answers queue is closed.
    void forget(std::uint64_t number);

    // Registers the waiter of a save before its "saved" event is written; an earlier waiter for
    // the same id is replaced and its slot closed. Keep the slot while waiting: a dropped slot
    // counts as nobody waiting.
    std::shared_ptr<SaveSlot> expect_save(const std::string& id);

    // Hands an upload result to the save with that id and retires it: false when nobody waits.
    bool upload_answer(const std::string& id, nlohmann::json answer);

    const std::shared_ptr<Clock>& clock() const { return clock_; }

  private:
    std::shared_ptr<Request::Shared> shared_;
    std::shared_ptr<Clock> clock_;
};

}  // namespace tundro::helper
