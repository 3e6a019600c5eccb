/*
 * Uploads requests in order on one worker thread. queue() appends and wakes the worker, run()
 * takes one request at a time, and process() stays with it until it is sent, fails, is locked or
 * the stop token fires. The waiting requests, the wake signal and the receiver of results sit in a
 * State that the Uploader and its worker share. After a sent or failed upload the receiver's
 * answer decides whether the snapshot file is deleted; without a receiver it is deleted after any
 * final result.
 */
#include "drive/drivefs/upload.h"

#include <algorithm>
#include <system_error>

namespace tundro::drivefs {

nlohmann::ordered_json to_json(const Replaces& r) {
    nlohmann::ordered_json j;
    j["path"] = r.path;
    j["version"] = r.version;
    if (r.asset_id) j["asset_id"] = *r.asset_id;
    return j;
}

std::optional<Replaces> read_replaces(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto path = value.find("path");
    const auto version = value.find("version");
    if (path == value.end() || !path->is_string() || version == value.end() ||
        !version->is_string()) {
        return std::nullopt;
    }
    Replaces r{path->get<std::string>(), version->get<std::string>(), std::nullopt};
    if (const auto a = value.find("asset_id"); a != value.end() && !a->is_null()) {
        // An "asset_id" of another type rejects the whole value; read as none, it would turn a
        // replaced asset into an original.
        if (!a->is_string()) return std::nullopt;
        r.asset_id = a->get<std::string>();
    }
    return r;
}

struct Uploader::State {
    struct Queue {
        std::deque<UploadRequest> waiting;
        // Stands for the request that has left `waiting`. It is set under the same lock as the
        // pop, so length() never misses a request in between.
        bool busy = false;
    };
    std::shared_ptr<UploadHook> hook;
    std::shared_ptr<Events> events;
    UploaderOptions options;
    base::Guarded<Queue> queue;
    base::Notify wake;
    base::Guarded<OutcomeFn> outcome;
};

std::shared_ptr<Uploader> Uploader::create(std::shared_ptr<UploadHook> hook,
                                           std::shared_ptr<Events> events,
                                           UploaderOptions options) {
    return std::make_shared<Uploader>(Key{}, std::move(hook), std::move(events),
                                      std::move(options));
}

Uploader::Uploader(Key, std::shared_ptr<UploadHook> hook, std::shared_ptr<Events> events,
                   UploaderOptions options)
    : state_(std::make_shared<State>()) {
    state_->hook = std::move(hook);
    state_->events = std::move(events);
    state_->options = std::move(options);
    // Started last, because the worker reads hook, events and options without a lock. The lambda
    // holds the State and not `this`.
    worker_ = std::jthread([state = state_](std::stop_token stop) { run(state, std::move(stop)); });
}

Uploader::~Uploader() {
    worker_.request_stop();
    // A jthread joins when destroyed, and a thread cannot join itself. On any other thread the
    // join stays, so destruction waits until the running upload has noticed the stop.
    if (worker_.get_id() == std::this_thread::get_id()) worker_.detach();
}

void Uploader::queue(UploadRequest request) {
    // Emitted before the push: the request is moved away there, and the worker could otherwise
    // report progress ahead of Queued.
    state_->events->emit(upload::Queued{request.replaces.has_value(), request.size,
                                        request.project_id, request.id, request.rel_path});
    state_->queue.lock()->waiting.push_back(std::move(request));
    state_->wake.notify();
}

void Uploader::on_outcome(OutcomeFn callback) {
    *state_->outcome.lock() = std::move(callback);
}

std::size_t Uploader::length() const {
    const auto q = state_->queue.lock();
    return q->waiting.size() + (q->busy ? 1 : 0);
}

void Uploader::run(const std::shared_ptr<State>& state, std::stop_token stop) {
    while (!stop.stop_requested()) {
        std::optional<UploadRequest> next;
        {
            auto q = state->queue.lock();
            if (!q->waiting.empty()) {
                // Moved out so that the upload runs without the lock; queue() and length() do not
                // wait for it.
                next = std::move(q->waiting.front());
                q->waiting.pop_front();
                q->busy = true;
            }
        }
        if (!next) {
            // A wake only sends the loop back to look at the queue, which is emptied before the
            // next wait, so one wake can serve several requests.
            if (!state->wake.wait(stop)) return;
            continue;
        }
        process(*state, *next, stop);
        state->queue.lock()->busy = false;
    }
}

namespace {

void delete_quietly(const std::filesystem::path& p) {
    std::error_code ec;
    std::filesystem::remove(p, ec);
}

}  // namespace

void Uploader::process(State& st, const UploadRequest& r, std::stop_token stop) {
    // Starts afresh for each request. With the default options the waits are 2, 4, 8, 16, 32, 64
    // and then 120 seconds each time.
    auto delay = st.options.base_delay;
    for (;;) {
        // Refers to the request by reference, so a hook must not keep a copy to call after
        // upload() has returned.
        const UploadHook::Progress progress = [&](std::uint64_t sent) {
            st.events->emit(upload::Progress{sent, r.size, r.project_id, r.id, r.rel_path});
        };
        auto result = st.hook->upload(r, progress, stop);
        // Checked before the result, so even a success that arrives together with the stop is
        // dropped: no event, no callback, and the snapshot stays.
        if (stop.stop_requested()) return;  // going: the journal brings the save back
        // Copied out so that the receiver runs without the guard held and may itself call
        // on_outcome().
        const OutcomeFn callback = *st.outcome.lock();
        if (result) {
            st.events->emit(
                upload::Sent{r.project_id, r.id, r.rel_path, result->asset_id, result->version_id});
            // The snapshot goes only once the outcome is on disk: a crash in between would find
            // the upload in flight without it and send the save again as a new file.
            if (!callback ||
                callback(r.id, Outcome{Outcome::Sent{result->asset_id, result->version_id}})) {
                delete_quietly(r.path);
            }
            return;
        }
        if (const auto* retry = std::get_if<UploadError::Retry>(&result.error().value)) {
            // Rounded down for the event only: a delay of 1500 ms is reported as 1 and still
            // waited in full.
            const auto secs = std::chrono::duration_cast<std::chrono::seconds>(delay).count();
            st.events->emit(upload::Retrying{static_cast<std::uint64_t>(secs), r.project_id, r.id,
                                             r.rel_path, retry->message});
            // The token ends the sleep when the delay is over or when the queue is stopped; the
            // year is only an upper bound. passed() tells the two apart, and a stop leaves without
            // a further attempt.
            const auto limit = st.options.clock->after(delay, stop);
            base::sleep_for(limit.token(), std::chrono::hours(24 * 365));
            if (!limit.passed()) return;
            delay = std::min(delay * 2, st.options.max_delay);
            continue;
        }
        if (const auto* fail = std::get_if<UploadError::Fail>(&result.error().value)) {
            st.events->emit(upload::Failed{r.project_id, r.id, r.rel_path, fail->message});
            if (!callback || callback(r.id, Outcome{Outcome::Failed{fail->message}})) {
                delete_quietly(r.path);
            }
            return;
        }
        // The other two alternatives have returned or looped by now. A new kind of UploadError
        // needs its own branch above, or this get throws.
        const auto& locked = std::get<UploadError::Locked>(result.error().value);
        if (callback) {
            // The return value is not used here: the receiver is given the snapshot's path and the
            // file stays in place whatever it answers.
            callback(r.id, Outcome{Outcome::Locked{locked.by, r.rel_path, r.path, r.size}});
        } else {
            delete_quietly(r.path);
        }
        return;
    }
}

}  // namespace tundro::drivefs
