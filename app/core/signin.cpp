// Sign-in: the browser flow (PKCE, its callback arriving as a deep link) and the device flow
// (a code the user confirms elsewhere while the app polls WorkOS), both ending in signed_in.
#include <condition_variable>
#include <mutex>

#include "app/core/core.h"
#include "base/log.h"
#include "base/url.h"

namespace tundro::core {

bool opens_on_workos(std::string_view address, std::string_view workos_url, bool local_http) {
    // Only plain printable text: a parser and the browser must not read it differently.
    for (const char c : address) {
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f ||
            c == '\\')
            return false;
    }
    const auto target = base::parse_url(address);
    const auto workos = base::parse_url(workos_url);
    if (!target || !workos || target->host.empty()) return false;
    const bool loopback =
        target->host == "127.0.0.1" || target->host == "localhost" || target->host == "[::1]";
    const bool secure =
        target->scheme == "https" || (target->scheme == "http" && local_http && loopback);
    if (!secure) return false;
    // User info in the address would make the host hard to read for the user and some openers.
    base::UrlHandle handle(curl_url());
    if (!handle ||
        curl_url_set(handle.get(), CURLUPART_URL, std::string(address).c_str(), 0) != CURLUE_OK)
        return false;
    if (base::url_part(handle.get(), CURLUPART_USER)) return false;
    return target->origin() == workos->origin();
}

bool pause_on(const Clock& clock, std::chrono::milliseconds duration, std::stop_token stop) {
    if (&clock != system_clock().get()) {
        clock.sleep(duration);
        return !stop.stop_requested();
    }
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    (void)cv.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
}

auth::PkceAttempt Core::start_browser_sign_in() {
    auto attempt = auth::start_pkce(session_context_.workos);
    auto s = st();
    if (s->sign_in_task) {
        s->sign_in_task->request_stop();
        s->sign_in_task.reset();
    }
    s->pkce = attempt;
    s->signing_in = SigningIn{};
    return attempt;
}

void Core::on_callback(std::string url) {
    std::optional<auth::PkceAttempt> attempt;
    {
        auto s = st();
        attempt = std::move(s->pkce);
        s->pkce.reset();
    }
    if (!attempt) {
        base::log("a sign-in callback arrived with no browser sign-in in flight; ignored");
        return;
    }
    // Never aborted: a cancel after the callback does not stop the exchange under way.
    tasks_->spawn([core = shared_from_this(), url = std::move(url),
                   attempt = std::move(*attempt)](std::stop_token) {
        const auto& workos = core->session_context_.workos;
        // A callback that is not this attempt's (its state differs) is never exchanged.
        auto code = auth::parse_callback(workos, url, attempt.state);
        if (!code) {
            core->signed_in(std::unexpected(std::move(code.error())), Flow::Browser);
            return;
        }
        core->signed_in(auth::exchange_code(workos, *code, attempt.verifier), Flow::Browser);
    });
}

std::expected<void, std::string> Core::sign_in_with_code() {
    const auto& workos = session_context_.workos;
    auto start = auth::start_device(workos, tasks_->token());
    if (!start) {
        base::log("device sign-in didn't start: {}", start.error().message());
        return std::unexpected(std::string(kSignInFailed));
    }
    // Both addresses come from the network, and the page shows one of them: a sign-in that
    // would send the user anywhere but WorkOS's own pages does not start.
    const bool local_http = endpoints_ && endpoints_->allow_local_http;
    for (const auto* address : {&start->verification_uri_complete, &start->verification_uri}) {
        if (!opens_on_workos(*address, workos.api_url, local_http)) {
            base::log("device sign-in didn't start: {} is not a WorkOS page",
                      base::redact_url(*address));
            return std::unexpected(std::string(kSignInFailed));
        }
    }
    // Opened first, so that the code is never shown with a sentence about a page that did not
    // open; the poll starts right after.
    const auto opened = shell_->open_uri(start->verification_uri_complete);
    if (!opened) base::log("the browser didn't open: {}", opened.error());
    start_device_sign_in(std::move(*start), opened.has_value());
    wake_view();
    return {};
}

void Core::start_device_sign_in(auth::DeviceStart start, bool browser_opened) {
    std::stop_source own;
    SigningIn shown{true, start.user_code, start.verification_uri, browser_opened};
    {
        auto s = st();
        if (s->sign_in_task) s->sign_in_task->request_stop();
        s->sign_in_task = own;
        s->pkce.reset();
        s->signing_in = std::move(shown);
    }
    // A weak handle: polling for a day must not keep the core alive. The group's stop (the
    // core going away) ends the poll as a cancel does.
    tasks_->spawn([weak = weak_from_this(), own, start = std::move(start),
                   workos = session_context_.workos,
                   clock = clock_](std::stop_token group) mutable {
        const std::stop_callback forward(group, [own]() mutable { own.request_stop(); });
        const auto stop = own.get_token();
        auth::DeviceClock device_clock;
        if (clock != system_clock()) {
            device_clock.now = [clock] { return clock->now(); };
            device_clock.sleep = [clock, stop](std::chrono::seconds d) {
                clock->sleep(std::chrono::duration_cast<std::chrono::milliseconds>(d));
                return !stop.stop_requested();
            };
        }
        auto outcome = auth::wait_for_device(workos, start, stop, device_clock);
        if (stop.stop_requested()) return;  // cancelled or replaced: nothing to report
        if (const auto core = weak.lock()) core->signed_in(std::move(outcome), Flow::Device);
    });
}

void Core::cancel_sign_in() {
    auto s = st();
    if (s->sign_in_task) {
        s->sign_in_task->request_stop();
        s->sign_in_task.reset();
    }
    s->pkce.reset();
    s->signing_in.reset();
}

void Core::signed_in(std::expected<auth::Authenticated, Error> outcome, Flow flow) {
    const std::string_view flow_name = flow == Flow::Browser ? "Browser" : "Device";
    std::unique_lock held(session_->lock);
    std::expected<Session, Error> made = std::unexpected(Error::Message{""});
    if (outcome) {
        made = Session::from_sign_in(session_context_, *outcome, flow);
    } else {
        made = std::unexpected(std::move(outcome.error()));
    }

    if (!made) {
        held.unlock();
        base::log("{} sign-in didn't finish: {}", flow_name, made.error().message());
        {
            auto s = st();
            s->signing_in.reset();
            s->sign_in_task.reset();
            s->notice = Notice{"error", std::string(kSignInFailed), std::nullopt};
        }
        wake_view();
        return;
    }
    base::log("signed in by {}; the refresh token is in the Keychain", flow_name);
    session_->session = std::move(*made);
    held.unlock();
    {
        auto s = st();
        s->signing_in.reset();
        s->sign_in_task.reset();
        // An earlier attempt's failure is over once an attempt succeeds.
        if (s->notice && s->notice->text == kSignInFailed) s->notice.reset();
    }
    refresh_account();
    resume_sends_waiting_for_sign_in();
    shell_->show(std::nullopt);
    wake_view();
}

}  // namespace tundro::core
