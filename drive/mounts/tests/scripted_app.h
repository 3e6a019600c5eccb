// The app's side of a real tundro-drive, for tests and benchmarks: answers the helper's
// requests as they come (the listing, file addresses signed by the stand-in, empty lock lists,
// granted locks and, when asked, every save as uploaded) and keeps every event for the caller.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testkit/fake_app.h"
#include "testkit/standin.h"

namespace tundro::mounts::testing {

class ScriptedApp {
  public:
    using json = nlohmann::json;

    // `keep_uploaded`: each uploaded save's bytes are kept in its event, as "uploaded".
    ScriptedApp(testkit::FakeApp& program, testkit::Standin& standin, json tree,
                bool saves_uploaded = false, bool keep_uploaded = false)
        : program_(program),
          standin_(standin),
          tree_(std::move(tree)),
          saves_uploaded_(saves_uploaded),
          keep_uploaded_(keep_uploaded) {
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    ~ScriptedApp() {
        thread_.request_stop();
        thread_.join();
    }
    ScriptedApp(const ScriptedApp&) = delete;
    ScriptedApp& operator=(const ScriptedApp&) = delete;

    // The next kept event with that name matching `pred`; earlier ones are passed over.
    std::optional<json> next(std::string_view name, std::function<bool(const json&)> pred = {},
                             std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return next_where(
            [&](const json& e) { return e.value("event", "") == name && (!pred || pred(e)); },
            limit);
    }
    // The next kept event named one of `names`.
    std::optional<json> next_of(const std::vector<std::string>& names,
                                std::chrono::milliseconds limit) {
        return next_where(
            [&](const json& e) {
                return std::find(names.begin(), names.end(), e.value("event", "")) != names.end();
            },
            limit);
    }
    void send(const json& op) { program_.send(op.dump()); }
    // Lists `entry` too from now on ("files" or "folders"), as the service lists an uploaded
    // save and its folders.
    void list_also(json entry, const char* kind = "files") {
        const std::scoped_lock l(mutex_);
        tree_[kind].push_back(std::move(entry));
    }

  private:
    std::optional<json> next_where(const std::function<bool(const json&)>& match,
                                   std::chrono::milliseconds limit) {
        std::unique_lock l(mutex_);
        std::optional<json> found;
        cv_.wait_for(l, limit, [&] {
            for (; cursor_ < events_.size(); ++cursor_) {
                if (match(events_[cursor_])) {
                    found = events_[cursor_++];
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    void run(std::stop_token stop) {
        using namespace std::chrono_literals;
        while (!stop.stop_requested()) {
            auto e = program_.next_event(100ms);
            if (!e) continue;
            const auto name = e->value("event", "");
            const auto req = e->value("req", json());
            if (name == "need_tree") {
                json answer;
                {
                    const std::scoped_lock l(mutex_);
                    answer = tree_;
                }
                answer["op"] = "tree";
                answer["req"] = req;
                answer["done"] = true;
                send(answer);
            } else if (name == "need_url") {
                send({{"op", "url"},
                      {"req", req},
                      {"url", standin_.sign((*e)["file_id"].get<std::string>())}});
            } else if (name == "need_locks") {
                send({{"op", "locks"}, {"req", req}, {"locks", json::array()}});
            } else if (name == "need_lock") {
                send({{"op", "lock"}, {"req", req}, {"ok", true}});
            } else if (name == "saved" && saves_uploaded_) {
                if (keep_uploaded_) {
                    // What went up: the snapshot as it was when the app took it.
                    std::ifstream in((*e).value("path", ""), std::ios::binary);
                    (*e)["uploaded"] = std::string{std::istreambuf_iterator<char>(in), {}};
                }
                send({{"op", "upload_done"}, {"id", (*e)["id"]}, {"ok", true}, {"asset_id", "a"}});
            }
            {
                std::scoped_lock l(mutex_);
                events_.push_back(std::move(*e));
            }
            cv_.notify_all();
        }
    }

    testkit::FakeApp& program_;
    testkit::Standin& standin_;
    json tree_;  // under mutex_
    const bool saves_uploaded_;
    const bool keep_uploaded_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<json> events_;
    std::size_t cursor_ = 0;
    std::jthread thread_;
};

}  // namespace tundro::mounts::testing
