// AppShell: the desktop as the core reaches it, from any of its threads; each operation is
// carried out on the main thread.
#include "app/shell/app_impl.h"

namespace tundro::shell {

void AppShell::on_app(std::function<void(App&)> fn) {
    on_main([live = live_, fn = std::move(fn)] {
        if (App* app = *live) fn(*app);
    });
}

void AppShell::view_changed(const nlohmann::ordered_json& view) {
    // The View keeps the key order the core wrote; the page reads it as written.
    on_app([payload = view](App& app) {
        app.emit("main", "view", payload);
        app.emit("popover", "view", payload);
    });
}

void App::Impl::notify(const std::string& title, const std::string& body) {
    // The last few only: tests read them back.
    if (notifications.size() >= 20) notifications.erase(notifications.begin());
    notifications.emplace_back(title, body);
    GNotification* n = g_notification_new(title.c_str());
    g_notification_set_body(n, body.c_str());
    g_application_send_notification(G_APPLICATION(gtk), nullptr, n);
    g_object_unref(n);
}

void AppShell::notify(std::string_view title_text, std::string_view body_text) {
    on_app([title = std::string(title_text), body = std::string(body_text)](App& app) {
        app.impl().notify(title, body);
    });
}

void AppShell::show(const std::optional<nlohmann::json>& request) {
    on_app([request](App& app) { app.show_window(request); });
}

void AppShell::library_done(std::string_view transfer_id) {
    on_app([id = std::string(transfer_id)](App& app) {
        // The project browser's folders were read before the upload made its assets.
        app.emit("main", "uploaded", nlohmann::ordered_json{{"transfer_id", id}});
        auto& impl = app.impl();
        auto* w = impl.window(assets_label);
        if (!w) return;
        // Only the web application's own page hears of it, not a page the window went on to.
        const char* uri = webkit_web_view_get_uri(w->view);
        if (!uri || origin_of(uri) != impl.ctx.web_app_origin) return;
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&b, "{sv}", "id", g_variant_new_string(id.c_str()));
        webkit_web_view_call_async_javascript_function(
            w->view,
            "window.dispatchEvent(new CustomEvent('orvel-tundro:uploaded', "
            "{ detail: { transfer_id: id } }));",
            -1, g_variant_builder_end(&b), nullptr, nullptr, nullptr, nullptr, nullptr);
    });
}

void AppShell::awake(bool on) {
    on_app([on](App& app) { app.awake().set(on); });
}

std::expected<void, std::string> AppShell::open_uri(std::string_view uri) {
    return app_.open_uri(std::string(uri));
}

void AppShell::exit(int code) {
    on_app([code](App& app) { app.request_exit(code); });
}
}  // namespace tundro::shell
