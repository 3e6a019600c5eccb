// The media function, "/functions/v1/media", as far as the generic client needs it: the
// gateway's header checks (publishable key, a live user token), the client header, and an
// answer per action.
//
// Seed: free.media_answers {"<action>": {"status": 200, "body": any JSON}}; an action without
// an entry is answered 200 with {"action": the action, "received": the body}. A body that is
// not JSON is answered 400 {"error": "bad_json"}.
#include "testkit/standin.h"

namespace testkit {
namespace {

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
    if (!require_user(c, Api::Functions)) return;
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
    c.json(200, {{"action", action}, {"received", *body}});
}

const RouteGroup group{"media", [](Routes& r) { r.post("/functions/v1/media", media); }};

}  // namespace
}  // namespace testkit
