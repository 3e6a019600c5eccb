// The bridge's privileged half: a page's invoke is checked against the window's permissions,
// answered by the shell for its own commands and handed to the dispatcher otherwise; each
// reply is given once, on the main thread.
#include <webkit2/webkit2.h>

#include "app/shell/app_impl.h"

namespace tundro::shell {
namespace {

std::string dump(const nlohmann::ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// One reply to a page's invoke, given exactly once on the main thread.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* js;
    bool done = false;
    PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))) {}
    ~PendingReply() {
        if (!done) {
            webkit_script_message_reply_return_error_message(
                reply, "Something went wrong on ORVEL's side. Try again in a minute.");
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    void answer(const Answer& a) {
        if (done) return;
        done = true;
        if (a.ok) {
            const std::string text = dump(a.value);
            JSCValue* v = jsc_value_new_string(js, text.c_str());
            webkit_script_message_reply_return_value(reply, v);
            g_object_unref(v);
        } else {
            const std::string text =
                a.value.is_string() ? a.value.get<std::string>() : dump(a.value);
            webkit_script_message_reply_return_error_message(reply, text.c_str());
        }
    }
};

// The holder is released on the main thread, whichever thread answered.
Responder responder_for(std::shared_ptr<PendingReply> pending) {
    struct Once {
        std::shared_ptr<PendingReply> p;
        ~Once() {
            if (p) on_main([p = std::move(p)]() mutable { p.reset(); });
        }
    };
    auto once = std::make_shared<Once>(Once{std::move(pending)});
    return [once](Answer a) {
        on_main([once, a = std::move(a)] {
            if (once->p) once->p->answer(a);
        });
    };
}

}  // namespace

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
    auto* w = static_cast<WindowEntry*>(data);
    auto* impl = w->impl;
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    std::string text;
    if (jsc_value_is_string(value)) {
        char* s = jsc_value_to_string(value);
        text = s ? s : "";
        g_free(s);
    }
    const auto msg = nlohmann::json::parse(text, nullptr, false);
    std::string cmd;
    nlohmann::json args = nlohmann::json::object();
    // The calling frame as the bridge's own world saw it; the page cannot reach that world.
    std::string frame_origin;
    bool main_frame = false;
    if (msg.is_object()) {
        if (const auto it = msg.find("cmd"); it != msg.end() && it->is_string()) cmd = *it;
        if (const auto it = msg.find("args"); it != msg.end() && it->is_object()) args = *it;
        if (const auto it = msg.find("origin"); it != msg.end() && it->is_string())
            frame_origin = *it;
        if (const auto it = msg.find("top"); it != msg.end() && it->is_boolean()) main_frame = *it;
    }
    // The permission check comes first: a refused call never reaches the dispatcher.
    if (auto ok = admit(impl->ctx.commands, cmd, w->label, impl->origin_of(w->view)); !ok) {
        pending->answer(Answer::failure(ok.error()));
        return TRUE;
    }
    if (cmd == cmd_version) {
        pending->answer(Answer::result(std::string(app_version)));
    } else if (cmd == cmd_listen || cmd == cmd_unlisten) {
        pending->answer(Answer::result(nullptr));
    } else if (cmd == cmd_start_dragging) {
        GdkDisplay* display = gtk_widget_get_display(w->window);
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
        gint x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(GTK_WINDOW(w->window), 1, x, y, GDK_CURRENT_TIME);
        pending->answer(Answer::result(nullptr));
    } else if (is_assets_command(cmd)) {
        // The Assets window's commands need the calling frame; the shell answers them.
        const char* uri = webkit_web_view_get_uri(w->view);
        const Caller caller{w->label, uri ? uri : "", frame_origin, main_frame};
        if (impl->assets_page) {
            impl->assets_page->invoke(caller, cmd, args, responder_for(std::move(pending)));
        } else {
            pending->answer(Answer::failure(std::string(only_assets_window)));
        }
    } else {
        impl->opts.dispatcher->dispatch(Invocation{w->label, cmd, std::move(args)},
                                        responder_for(std::move(pending)));
    }
    return TRUE;
}
}  // namespace tundro::shell
