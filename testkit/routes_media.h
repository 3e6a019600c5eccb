// Actions of the media function that a route group models for real. A static MediaAction in
// any testkit/routes_<group>.cpp adds one, the way a RouteGroup adds routes:
//
//   namespace {
//   const testkit::MediaAction sign{"download-url", [](testkit::MediaCall& m) {
//       if (!m.body.contains("mediaAssetId")) return false;   // not modelled: generic answer
//       m.call.json(200, {{"url", ...}});
//       return true;
//   }};
//   }  // namespace
//
// The media route runs the handler after its header checks, for a JSON object body whose
// "action" names it. A seeded answer for the action (free.media_answers) still wins, so tests
// can script any reply. A handler that returns false leaves the call to the generic answer.
// Handlers run on many connection threads at once; the registry itself is filled during
// static initialisation and only read afterwards.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "testkit/standin.h"

namespace testkit {

struct MediaCall {
    Call& call;
    const Principal& who;        // the signed-in caller
    const nlohmann::json& body;  // a JSON object, "action" included
};

// Answers the call and returns true, or returns false to leave it to the generic answer.
using MediaHandler = std::function<bool(MediaCall&)>;

class MediaAction {
  public:
    // A second handler for the same action is refused with a line on standard error; the first
    // one stays, as with routes.
    MediaAction(std::string action, MediaHandler handler);
    MediaAction(const MediaAction&) = delete;
    MediaAction& operator=(const MediaAction&) = delete;
};

// The handler registered for an action, or null.
const MediaHandler* media_action(std::string_view action);

}  // namespace testkit
