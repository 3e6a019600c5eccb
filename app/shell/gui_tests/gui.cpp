#include "app/shell/gui_tests/gui.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace tundro::shell::gui {

int run_app(RunOptions options, std::function<void(App&)> body) {
    options.on_ready = [body](App& app) {
        auto* boxed = new std::function<void()>([&app, body] {
            body(app);
            app.request_exit(0);
        });
        g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE,
            [](gpointer p) -> gboolean {
                (*static_cast<std::function<void()>*>(p))();
                return G_SOURCE_REMOVE;
            },
            boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    };
    char arg0[] = "orvel-transfer";
    char* argv[] = {arg0, nullptr};
    return run(1, argv, std::move(options));
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds guard) {
    const auto until = std::chrono::steady_clock::now() + guard;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        g_main_context_iteration(nullptr, FALSE);
        if (!g_main_context_pending(nullptr)) g_usleep(2000);
    }
    return true;
}

std::expected<std::string, std::string> eval(App& app, const std::string& label,
                                             const std::string& body,
                                             std::chrono::milliseconds guard) {
    // Shared with the callback: an answer that comes after the guard must land somewhere alive.
    auto result = std::make_shared<std::optional<std::expected<std::string, std::string>>>();
    app.evaluate(label, body,
                 [result](std::expected<std::string, std::string> r) { *result = std::move(r); });
    if (!wait_for([&] { return result->has_value(); }, guard))
        return std::unexpected("no answer in time");
    return **result;
}

bool page_ready(App& app, const std::string& label) {
    return wait_for([&] {
        const auto r =
            eval(app, label, "return document.readyState === 'complete' && !!window.__TUNDRO__;");
        return r && *r == "true";
    });
}

bool drawn(App& app, const std::string& label, const std::string& selector) {
    const std::string probe = "const el = document.querySelector(" +
                              nlohmann::json(selector).dump() +
                              ");"
                              "return !!el && el.getBoundingClientRect().height > 0 &&"
                              "  document.getAnimations().every((a) => a.playState !== 'running');";
    return wait_for([&] {
        const auto r = eval(app, label, probe);
        return r && *r == "true";
    });
}

std::filesystem::path save_snapshot(App& app, const std::string& label, const std::string& name) {
    const auto dir = std::filesystem::current_path() / "shell-screenshots";
    std::filesystem::create_directories(dir);
    const auto path = dir / (name + ".png");
    std::optional<bool> ok;
    app.snapshot(label, path, [&](bool r) { ok = r; });
    wait_for([&] { return ok.has_value(); });
    return ok.value_or(false) ? path : std::filesystem::path();
}

StderrCapture::StderrCapture() {
    file_ = std::filesystem::temp_directory_path() /
            ("shell-stderr-" + std::to_string(::getpid()) + "-" +
             std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
}

StderrCapture::~StderrCapture() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    std::error_code ec;
    std::filesystem::remove(file_, ec);
}

std::string StderrCapture::text() {
    std::fflush(stderr);
    std::ifstream in(file_);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace tundro::shell::gui
