// Deep links: what a URL of the application's scheme asks for (route_url, project_link), and
// App::on_url, which acts on it: the sign-in callback, a project link, or a logged refusal.
#include "app/shell/deeplink.h"

#include <algorithm>

#include "app/shell/app_impl.h"
#include "app/shell/log.h"
#include "base/hash.h"
#include "base/url.h"

namespace tundro::shell {
namespace {

// The pieces routing looks at. A part libcurl can't give becomes an empty string, but a missing
// query stays nullopt, which project_link refuses at once.
struct Parts {
    std::string scheme;
    std::string host;
    std::string path;
    std::optional<std::string> query;
};

std::optional<Parts> split(std::string_view url) {
    const base::UrlHandle h(curl_url());
    if (!h) return std::nullopt;
    const std::string text(url);
    // libcurl rejects schemes it has no support for unless told otherwise, and the application's
    // own is one of them. PATH_AS_IS keeps dot segments, so "/x/../callback" isn't folded into the
    // "/callback" that route_url compares with.
    if (curl_url_set(h.get(), CURLUPART_URL, text.c_str(),
                     CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK) {
        return std::nullopt;
    }
    Parts p;
    p.scheme = base::url_part(h.get(), CURLUPART_SCHEME).value_or("");
    p.host = base::url_part(h.get(), CURLUPART_HOST).value_or("");
    p.path = base::url_part(h.get(), CURLUPART_PATH).value_or("");
    p.query = base::url_part(h.get(), CURLUPART_QUERY);
    return p;
}

// Schemes compare without regard to ASCII case.
bool same_scheme(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

int form_hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes one form-encoded key or value in a single pass: "%2B" gives 2 * 16 + 11 = 43, a "+", and
// "%2520" gives "%20", not a space. A cut-off or non-hex escape such as "%4" or "%zz" is kept as
// it stands.
std::string form_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out.push_back(' ');
        } else if (s[i] == '%' && i + 2 < s.size() && form_hex(s[i + 1]) >= 0 &&
                   form_hex(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(form_hex(s[i + 1]) * 16 + form_hex(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Finds the first pair whose decoded key matches. Splitting comes before decoding, so an encoded
// "%26" stays inside its value. A key without "=" yields an empty string, which differs from the
// nullopt of an absent key.
std::optional<std::string> value(std::string_view query, std::string_view key) {
    std::size_t start = 0;
    // For "a=1&b=2" (size 7) start goes 0, 4, 8 and the loop ends. After a trailing "&" start
    // equals the size, which substr still accepts; the empty pair is skipped.
    while (start <= query.size()) {
        const std::size_t end = std::min(query.find('&', start), query.size());
        const std::string_view pair = query.substr(start, end - start);
        const std::size_t eq = pair.find('=');
        const std::string k = form_decode(pair.substr(0, eq));
        if (!pair.empty() && k == key) {
            return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
        }
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace

// Looks at the query alone; scheme and host are route_url's to check, so call this directly only
// for a URL already known to be an "open" link.
std::optional<ProjectLink> project_link(std::string_view url) {
    const auto parts = split(url);
    if (!parts || !parts->query) return std::nullopt;
    auto org = value(*parts->query, "org");
    auto project = value(*parts->query, "project");
    if (!org || !project) return std::nullopt;
    auto folder = value(*parts->query, "folder");
    // Emptied before the UUID test, so "folder=" means the root, while a non-empty folder that
    // isn't a UUID refuses the whole link.
    if (folder && folder->empty()) folder.reset();
    if (!base::is_uuid(*org) || !base::is_uuid(*project)) return std::nullopt;
    if (folder && !base::is_uuid(*folder)) return std::nullopt;
    return ProjectLink{std::move(*org), std::move(*project), std::move(folder)};
}

UrlRoute route_url(std::string_view url, std::string_view scheme) {
    const auto parts = split(url);
    if (!parts || !same_scheme(parts->scheme, scheme)) return {};
    if (parts->host == "auth" && parts->path == "/callback") return {UrlKind::sign_in_callback, {}};
    // The path plays no part for "open" links; the query alone decides between project and
    // review_link.
    if (parts->host == "open") {
        auto link = project_link(url);
        if (!link) return {UrlKind::review_link, {}};
        return {UrlKind::project, std::move(link)};
    }
    return {};
}

// Acts on a routed URL through the core's hooks, each of which may be unset and is then skipped.
// The log lines name only the kind of link, not the URL.
void App::on_url(const std::string& url) {
    const auto route = route_url(url, impl_->ctx.identifier);
    auto& core = impl_->opts.core;
    switch (route.kind) {
        case UrlKind::sign_in_callback:
            log("opened by the sign-in callback");
            if (core.on_callback) core.on_callback(url);
            return;
        case UrlKind::review_link:
            log("opened by a review link; review links open in the browser, ignored");
            return;
        case UrlKind::project: {
            log("opened by a project link");
            // Set whenever the kind is project, as route_url returns that kind only with a link.
            const auto& link = *route.link;
            // The workspace is switched before the window is told which project to show. With no
            // hook set, the default-constructed expected counts as success and the project is
            // shown.
            const auto switched = core.set_workspace ? core.set_workspace(link.org)
                                                     : std::expected<void, std::string>{};
            if (switched) {
                nlohmann::json p;
                p["place"] = "project";
                p["project_id"] = link.project;
                // An explicit null stands for the project's root, so the key is present either
                // way.
                p["folder_id"] =
                    link.folder ? nlohmann::json(*link.folder) : nlohmann::json(nullptr);
                show_window(p);
            } else {
                // The project isn't opened when the switch fails: the error becomes the notice,
                // and the window shows the projects place instead.
                if (core.set_error_notice) core.set_error_notice(switched.error());
                show_window(nlohmann::json{{"place", "projects"}});
            }
            return;
        }
        case UrlKind::unknown:
            log("opened by a URL ORVEL Tundro doesn't know; ignored");
            return;
    }
}

}  // namespace tundro::shell
