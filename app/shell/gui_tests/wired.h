// What the tests of the assembled application share: the demo workspace at the stand-in with
// a library the project browser can list, the app pointed at it, and the page driven through
// its own elements and commands.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/main/wire.h"
#include "app/shell/gui_tests/gui.h"
#include "engine/service/keychain.h"
#include "engine/service/session.h"
#include "testkit/service.h"
#include "testkit/standin.h"

namespace tundro::shell::wired {

using ojson = nlohmann::ordered_json;  // the View keeps its key order

// The demo workspace (testkit/seed/default.json): its user, workspace, project and the two
// media assets of its "Dailies" folder with their objects.
inline constexpr const char* kUser = "0b5e1f0c-6c1a-4a8e-9a57-2f1d3c4b5a01";
inline constexpr const char* kWorkspace = "1c6f2a1d-7d2b-4b9f-8b68-3a2e4d5c6b02";
inline constexpr const char* kProject = "2d7a3b2e-8e3c-4caf-9c79-4b3f5e6d7c03";
inline constexpr const char* kProjectName = "Harbour Lights";
inline constexpr const char* kDailies = "3e8b4c3f-9f4d-4dba-8d8a-5c4a6f7e8d04";
struct DemoAsset {
    const char* review_id;  // the project browser's asset
    const char* media_id;   // its media asset, whose object the store holds
    const char* name;
    const char* object;
    const char* kind;
    const char* type;
    std::uint64_t size;
};
inline constexpr DemoAsset kClip{"7c2f8a7d-d38b-41fe-8bce-9a8e0dbcc108",
                                 "4f9c5d4a-a05e-4ecb-9e9b-6d5b7a8f9e05",
                                 "A001_C002.mov",
                                 "files/ast-0001",
                                 "video",
                                 "video/quicktime",
                                 33554432};
inline constexpr DemoAsset kNotes{"8d3a9b8e-e49c-42af-9cdf-ab9f1ecdd209",
                                  "5a0d6e5b-b16f-4fdc-8fac-7e6c8b9aaf06",
                                  "notes.txt",
                                  "files/ast-0002",
                                  "document",
                                  "text/plain",
                                  12};

inline nlohmann::json demo_user() {
    return {{"id", kUser},
            {"email", "ada@example.com"},
            {"first_name", "Ada"},
            {"last_name", "Lovelace"}};
}

// The demo seed cut down to one folder, "Dailies", and its two review assets, whose newest
// versions are the seeded media assets.
inline nlohmann::json demo_seed() {
    std::ifstream in(TUNDRO_STANDIN_DEFAULT_SEED);
    auto seed = nlohmann::json::parse(in);
    seed["project_folders"] = {{{"id", kDailies},
                                {"project_id", kProject},
                                {"parent_folder_id", nullptr},
                                {"name", "Dailies"},
                                {"created_at", "2026-03-01T10:00:00Z"},
                                {"archived_at", nullptr}}};
    // Only these two assets, whatever else the demo seed's project holds: its other files' media
    // go too, or the web application's listing of the project would hold them.
    std::set<std::string> others;
    for (const auto& r : seed.value("deliverable_revisions", nlohmann::json::array())) {
        if (r.contains("media_asset_id") && r["media_asset_id"].is_string()) {
            others.insert(r["media_asset_id"].get<std::string>());
        }
    }
    for (const auto& a : {kClip, kNotes})
        others.erase(a.media_id);
    auto& media = seed["assets"];
    for (auto it = media.begin(); it != media.end();) {
        it = others.contains(it->value("id", "")) ? media.erase(it) : it + 1;
    }
    seed["review_assets"] = nlohmann::json::array();
    seed["deliverable_revisions"] = nlohmann::json::array();
    int position = 0;
    for (const auto& a : {kClip, kNotes}) {
        seed["review_assets"].push_back({{"id", a.review_id},
                                         {"project_id", kProject},
                                         {"folder_id", kDailies},
                                         {"name", a.name},
                                         {"kind", a.kind},
                                         {"position", ++position},
                                         {"created_at", "2026-03-01T10:00:00Z"},
                                         {"archived_at", nullptr},
                                         {"stacked_into_id", nullptr}});
        seed["deliverable_revisions"].push_back({{"asset_id", a.review_id},
                                                 {"version_number", 1},
                                                 {"file_url", nullptr},
                                                 {"file_bucket", nullptr},
                                                 {"file_type", a.type},
                                                 {"file_size", a.size},
                                                 {"poster_path", nullptr},
                                                 {"media_asset_id", a.media_id}});
    }
    return seed;
}

// The app against the stand-in, its secrets in memory; the Live drive's helper is the one
// built beside orvel-transfer.
inline app::Overrides overrides_for(const testkit::Standin& standin,
                                    std::shared_ptr<MemoryKeychain> keychain) {
    app::Overrides o;
    o.endpoints = testkit::endpoints_of(standin);
    o.workos =
        auth::WorkOs{standin.base_url(), "client_standin", "io.orvel.tundro://auth/callback"};
    o.keychain = std::move(keychain);
    o.executable = std::filesystem::path(ORVEL_TRANSFER);
    return o;
}

// A session an earlier run left in the keychain; the stand-in knows its refresh token.
inline void save_session(testkit::Standin& standin, const app::Overrides& o) {
    standin.state().write([](nlohmann::json& model) {
        model["free"]["workos"] = {
            {"user", demo_user()},
            {"refresh_tokens", {{{"token", "rt_saved"}, {"user", demo_user()}}}}};
    });
    ASSERT_TRUE(
        session::save(
            {*o.workos, o.keychain, {}},
            Stored{"rt_saved", {kUser, "ada@example.com", "Ada", "Lovelace"}, Flow::Browser, 1, 0})
            .has_value());
}

// A page command's answer: {"ok": value} or {"err": text}. The answer crosses as JSON text:
// an object handed back by WebKit does not keep its key order.
inline ojson call(App& app, const std::string& label, const std::string& cmd,
                  const ojson& args = ojson::object()) {
    const auto r = gui::eval(app, label,
                             "return await window.__TUNDRO__.invoke(" + ojson(cmd).dump() + ", " +
                                 args.dump() +
                                 ").then(v => JSON.stringify({ok: v}), "
                                 "e => JSON.stringify({err: e}));");
    if (!r) return ojson{{"eval", r.error()}};
    const auto text = ojson::parse(*r, nullptr, false);
    if (!text.is_string()) return ojson{{"eval", *r}};
    return ojson::parse(text.get<std::string>(), nullptr, false);
}

// Waits until the View the main window's page is answered satisfies `holds`; the last View
// read, or none on the guard.
template <class F>
std::optional<ojson> view_when(App& app, F&& holds,
                               std::chrono::milliseconds guard = std::chrono::seconds(120)) {
    ojson last;
    const bool ok = gui::wait_for(
        [&] {
            last = call(app, "main", "state");
            return last.contains("ok") && last["ok"].is_object() && holds(last["ok"]);
        },
        guard);
    if (!ok) {
        ADD_FAILURE() << "the View never held; last: " << last.dump().substr(0, 4000);
        return std::nullopt;
    }
    return last["ok"];
}

// Finds the element a user would click: the first matching `selector` whose text is `text`
// (any text when empty), one that takes room on screen before one that does not, brought
// into view as a user scrolls to it. Answers its centre in the page and the page's width, or
// {"why": ...}: what stops a user clicking it there (hidden, disabled, still moving, outside
// the window, or covered at its centre). Also starts listening for the click it is to get.
inline std::string aim_script(const std::string& selector, const std::string& text) {
    return "const sel = " + nlohmann::json(selector).dump() +
           ", want = " + nlohmann::json(text).dump() + ";" + R"js(
const name = (e) => {
  if (!e) return 'nothing';
  const s = e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') +
            [...e.classList].map((c) => '.' + c).join('');
  const t = (e.textContent || '').trim().replace(/\s+/g, ' ').slice(0, 60);
  return t ? s + ' "' + t + '"' : s;
};
const found = [...document.querySelectorAll(sel)]
  .filter((e) => !want || e.textContent.trim() === want);
if (found.length === 0)
  return JSON.stringify({why: 'the page shows no ' + sel + (want ? ' "' + want + '"' : '')});
const el = found.find((e) => e.getClientRects().length > 0) || found[0];
const why = (w) => JSON.stringify({why: name(el) + ' ' + w});
el.scrollIntoView({block: 'nearest', inline: 'nearest'});
const r = el.getBoundingClientRect();
if (r.width <= 0 || r.height <= 0) return why('takes no room on screen');
for (let e = el; e; e = e.parentElement) {
  const s = getComputedStyle(e);
  if (s.display === 'none' || s.opacity === '0')
    return why('does not show' + (e === el ? '' : ' (' + name(e) + ' is hidden)'));
}
if (getComputedStyle(el).visibility !== 'visible') return why('is hidden');
if (el.matches(':disabled') || el.closest('[aria-disabled="true"], [inert]'))
  return why('is disabled');
const moving = document.getAnimations().find((a) =>
  a.playState === 'running' && a.effect && a.effect.target && a.effect.target.contains(el) &&
  a.effect.getComputedTiming().endTime !== Infinity);
if (moving) return why('is still moving (' + name(moving.effect.target) + ')');
const x = r.left + r.width / 2, y = r.top + r.height / 2;
if (x < 0 || y < 0 || x >= innerWidth || y >= innerHeight) return why('is outside the window');
const hit = document.elementFromPoint(x, y);
if (!hit || !el.contains(hit)) {
  let cover = hit;
  while (cover && cover.parentElement && !cover.parentElement.contains(el))
    cover = cover.parentElement;
  return why('is covered at its centre by ' + name(cover) +
             (cover && cover !== hit ? ' (there: ' + name(hit) + ')' : ''));
}
window.__aimed = {el, sel, want, heard: []};
if (!window.__aimHeard) {
  window.__aimHeard = true;
  for (const type of ['click', 'dblclick']) {
    document.addEventListener(type, (e) => {
      const a = window.__aimed;
      if (!a) return;
      const t = e.target instanceof Element ? e.target : null;
      // A node the page put in the element's place while the button was down counts as it.
      const twin = t && !a.el.isConnected && t.closest(a.sel);
      const on = !!t && (a.el.contains(t) ||
                         (!!twin && (!a.want || twin.textContent.trim() === a.want)));
      a.heard.push({type, trusted: e.isTrusted, on, ctrl: e.ctrlKey, target: name(t)});
    }, true);
  }
}
return JSON.stringify({x, y, width: innerWidth, name: name(el)});)js";
}

// Clicks an element of the main window's page as a user does: once it shows, is enabled, has
// stopped moving and its centre is not covered (waiting up to `guard` for that), the pointer
// goes to its centre through the X server and the button is pressed there, twice for
// "dblclick", with Ctrl held when asked. The page must then hear that click on the element.
// An error says what a user would have met.
inline std::expected<void, std::string> user_click(
    App& app, const std::string& selector, const std::string& text = "", bool ctrl = false,
    const std::string& event = "click",
    std::chrono::milliseconds guard = std::chrono::seconds(60)) {
    const auto script = aim_script(selector, text);
    const auto aim = [&]() -> std::expected<nlohmann::json, std::string> {
        const auto r = gui::eval(app, "main", script);
        if (!r) return std::unexpected("the page did not answer: " + r.error());
        const auto answer = nlohmann::json::parse(*r, nullptr, false);
        if (!answer.is_string()) return std::unexpected("the page answered " + *r);
        auto at = nlohmann::json::parse(answer.get<std::string>(), nullptr, false);
        if (at.contains("why")) return std::unexpected(at["why"].get<std::string>());
        return at;
    };
    std::string why;
    nlohmann::json at;
    const bool aimed = gui::wait_for(
        [&] {
            auto first = aim();
            if (!first) {
                why = first.error();
                return false;
            }
            // Where the pointer arrives the element must still be, and still not covered (a
            // hover may bring something over it).
            if (auto moved = gui::point_page_at(app, "main", (*first)["x"].get<double>(),
                                                (*first)["y"].get<double>(),
                                                (*first)["width"].get<double>());
                !moved) {
                why = (*first)["name"].get<std::string>() + ": " + moved.error();
                return false;
            }
            auto second = aim();
            if (!second) {
                why = "with the pointer over it, " + second.error();
                return false;
            }
            if (std::abs((*second)["x"].get<double>() - (*first)["x"].get<double>()) > 0.5 ||
                std::abs((*second)["y"].get<double>() - (*first)["y"].get<double>()) > 0.5) {
                why = "it moved while the pointer went to it";
                return false;
            }
            at = *second;
            return true;
        },
        guard);
    if (!aimed) return std::unexpected(why);
    if (auto clicked =
            gui::click_page_at(app, "main", at["x"].get<double>(), at["y"].get<double>(),
                               at["width"].get<double>(), event == "dblclick" ? 2 : 1, ctrl);
        !clicked)
        return std::unexpected(at["name"].get<std::string>() + ": " + clicked.error());
    const auto aimed_at = at["name"].get<std::string>();
    nlohmann::json heard = nlohmann::json::array();
    const auto heard_it = [&] {
        const auto r = gui::eval(
            app, "main", "return JSON.stringify(window.__aimed ? window.__aimed.heard : []);");
        const auto answer = nlohmann::json::parse(r.value_or("null"), nullptr, false);
        if (answer.is_string())
            heard = nlohmann::json::parse(answer.get<std::string>(), nullptr, false);
        if (!heard.is_array()) heard = nlohmann::json::array();
        for (const auto& h : heard) {
            if (h["type"] == event) return true;
        }
        return false;
    };
    if (!gui::wait_for(heard_it, std::chrono::seconds(20)))
        return std::unexpected(aimed_at + ": the page heard no " + event +
                               " from the pointer; it heard " + heard.dump());
    for (const auto& h : heard) {
        if (h["type"] != event) continue;
        if (h["on"] != true)
            return std::unexpected(aimed_at + ": the " + event + " landed on " +
                                   h["target"].get<std::string>());
        if (h["trusted"] != true)
            return std::unexpected(aimed_at + ": the " + event + " was a script's");
        if (h["ctrl"] != ctrl)
            return std::unexpected(aimed_at + ": the " + event + (ctrl ? " lacked" : " had") +
                                   " Ctrl");
        break;
    }
    return {};
}

// One try at a user's click (see user_click), with no wait; false when a user could not.
inline bool click(App& app, const std::string& selector, const std::string& text = "",
                  bool ctrl = false, const char* event = "click") {
    return user_click(app, selector, text, ctrl, event, std::chrono::milliseconds(0)).has_value();
}

// A user's click (see user_click) once the element can take it; a failure of the test saying
// why not otherwise.
inline bool click_when_shown(App& app, const std::string& selector, const std::string& text = "",
                             bool ctrl = false, const char* event = "click") {
    const auto clicked = user_click(app, selector, text, ctrl, event);
    if (!clicked) {
        ADD_FAILURE() << "a user could not " << event << " " << selector
                      << (text.empty() ? "" : " \"" + text + "\"") << ": " << clicked.error();
    }
    return clicked.has_value();
}

// Whether the page shows an element matching `selector` whose text contains `text`.
inline bool shows(App& app, const std::string& selector, const std::string& text) {
    const auto r =
        gui::eval(app, "main",
                  "return [...document.querySelectorAll(" + nlohmann::json(selector).dump() +
                      ")].some((e) => e.getBoundingClientRect().height > 0 &&"
                      " e.textContent.includes(" +
                      nlohmann::json(text).dump() + "));");
    return r && *r == "true";
}

// The download row of the View, if any.
inline std::optional<ojson> download_of(const ojson& view) {
    for (const auto& t : view["transfers"]) {
        if (t["kind"] == "download") return t;
    }
    return std::nullopt;
}

// The transfer row with this title (this session's rows, whatever an earlier run left).
inline std::optional<ojson> titled(const ojson& view, const std::string& title) {
    for (const auto& t : view["transfers"]) {
        if (t["title"] == title) return t;
    }
    return std::nullopt;
}

inline bool ended(const std::optional<ojson>& t) {
    return t && ((*t)["state"] == "done" || (*t)["state"] == "failed");
}

// Every regular file named `name` under `root`.
inline std::vector<std::filesystem::path> files_named(const std::filesystem::path& root,
                                                      const std::string& name) {
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file() && it->path().filename() == name) found.push_back(it->path());
    }
    return found;
}

inline std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace tundro::shell::wired
