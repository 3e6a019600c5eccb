/*
 * Gathers what the shell needs at start into one Context, from the build settings and the
 * generated bundle. build_context_on_thread runs the builder its caller passes in on a larger
 * stack, and turns a failed thread start or a failed build into one message. The caller blocks
 * until that thread ends, so it gets a whole Context or an error, not a partly filled one.
 */
#include "app/shell/context.h"

#include <pthread.h>

#include "app/shell/assets_window.h"
#include "base/build_settings.h"

namespace tundro::shell {

std::string web_origin_of(std::string_view address) {
    return origin_of(address);
}

Context build_context() {
    Context c;
    c.identifier = std::string(base::settings::app_identifier);
    c.windows = {
        {"main", "index.html", 1180, 760, std::pair{900, 600}, true, true, false, false},
        {"popover", "index.html?surface=popover", 320, 420, std::nullopt, false, false, true, true},
    };
    c.csp_header = csp_header(content_policy, bundle_script_hashes());
    c.assets = bundle_assets();
    // Set before the command table, which is made from this origin.
    c.web_app_origin = web_origin_of(base::settings::web_app_url);
    c.commands = command_table(c.web_app_origin);
    return c;
}

std::expected<Context, std::string> build_context_on_thread(
    const std::function<std::expected<Context, std::string>()>& build) {
    // Lives on the waiting caller's stack; the join below ends the thread's use of it before the
    // result is read and the frame goes away.
    struct Job {
        const std::function<std::expected<Context, std::string>()>* build;
        std::optional<std::expected<Context, std::string>> result;
    } job{&build, std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            auto* j = static_cast<Job*>(p);
            pthread_setname_np(pthread_self(), "context-build");
            j->result = (*j->build)();
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) return std::unexpected("unable to create thread with 8MiB stack");
    pthread_join(thread, nullptr);
    if (!job.result || !*job.result) {
        const std::string why = job.result ? job.result->error() : "no result";
        return std::unexpected("the generated application context failed during its creation: " +
                               why);
    }
    return std::move(**job.result);
}

}  // namespace tundro::shell
