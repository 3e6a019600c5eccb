// The media function, "/functions/v1/media": the gateway's header checks (publishable key, a
// live user token), the client header, and an answer per action.
//
// Which answer, first match wins:
//   1. Seed: free.media_answers {"<action>": {"status": 200, "body": any JSON}}.
//   2. A handler that a route group registered for the action (routes_media.h).
//   3. 200 with {"action": the action, "received": the body}.
// A body that is not JSON is answered 400 {"error": "bad_json"}.
#include "testkit/routes_media.h"

#include <cstdio>
#include <map>
#include <optional>

namespace testkit {
namespace {

using Registry = std::map<std::string, MediaHandler, std::less<>>;

// Built on first use, so registrars in other files may run before this file's statics.
Registry& registry() {
    static Registry actions;
    return actions;
}

std::optional<json> scripted(const State& state, const std::string& action) {
    return state.read([&](const json& model) -> std::optional<json> {
        const auto free = model.find("free");
        if (free == model.end() || !free->is_object()) return std::nullopt;
        const auto answers = free->find("media_answers");
        if (answers == free->end() || !answers->is_object() || !answers->contains(action)) {
            return std::nullopt;
        }
        return (*answers)[action];
    });
}

void media(Call& c) {
    const auto who = require_user(c, Api::Functions);
    if (!who) return;
    if (!client_header(c)) return c.json(400, {{"error", "missing_client"}});
    const auto body = c.body_json();
    if (!body) return c.json(400, {{"error", "bad_json"}});
    const std::string action =
        body->is_object() && (*body).contains("action") && (*body)["action"].is_string()
            ? (*body)["action"].get<std::string>()
            : std::string();
    if (const auto answer = scripted(c.state(), action)) {
        return c.json(answer->value("status", 200), answer->value("body", json(nullptr)));
    }
    if (const auto* handler = media_action(action); handler != nullptr && body->is_object()) {
        MediaCall call{c, *who, *body};
        if ((*handler)(call)) return;
    }
    c.json(200, {{"action", action}, {"received", *body}});
}

const RouteGroup group{"media", [](Routes& r) { r.post("/functions/v1/media", media); }};

}  // namespace

MediaAction::MediaAction(std::string action, MediaHandler handler) {
    auto& actions = registry();
    if (actions.contains(action)) {
        std::fprintf(stderr, "stand-in: media action \"%s\" registered twice; keeping the first\n",
                     action.c_str());
        return;
    }
    actions.emplace(std::move(action), std::move(handler));
}

const MediaHandler* media_action(std::string_view action) {
    const auto& actions = registry();
    const auto it = actions.find(action);
    return it == actions.end() ? nullptr : &it->second;
}

}  // namespace testkit
