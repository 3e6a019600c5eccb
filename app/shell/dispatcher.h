// The edge between the shell and the command dispatcher: an admitted invocation is handed over
// with its window, name and arguments, and exactly one answer comes back, a JSON value or the
// user's sentence. Answers may come from any thread; the shell delivers them on its own.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace tundro::shell {

struct Invocation {
    std::string window;  // "main", "popover", "assets"
    std::string name;
    nlohmann::json args = nlohmann::json::object();
};

struct Answer {
    bool ok = true;
    nlohmann::ordered_json value;  // the result, or the sentence as a JSON string
    static Answer result(nlohmann::ordered_json v) { return {true, std::move(v)}; }
    static Answer failure(std::string sentence) { return {false, std::move(sentence)}; }
};

using Responder = std::function<void(Answer)>;

class Dispatcher {
  public:
    virtual ~Dispatcher() = default;
    // Handles the invocation and calls `respond` exactly once, now or later.
    virtual void dispatch(Invocation invocation, Responder respond) = 0;
};

}  // namespace tundro::shell
