// Deep links: what a URL of the application's own scheme asks for (the sign-in callback, a
// project link, or something the application does not know), and App::on_url, defined beside
// route_url, which acts on it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tundro::shell {

struct ProjectLink {
    std::string org;
    std::string project;
    std::optional<std::string> folder;  // none: the project's root
    bool operator==(const ProjectLink&) const = default;
};

// "open" links: org, project and an optional folder, each a UUID; the first pair of a key wins,
// "+" reads as a space, an empty folder means the root.
std::optional<ProjectLink> project_link(std::string_view url);

enum class UrlKind {
    sign_in_callback,  // host "auth", path exactly "/callback"
    project,           // host "open" with a valid project link
    review_link,       // host "open" without one: logged and ignored
    unknown,
};

struct UrlRoute {
    UrlKind kind = UrlKind::unknown;
    std::optional<ProjectLink> link;
};

// Only URLs of `scheme` (the application's identifier, any case) are routed; any other is
// unknown, whatever its host and path.
UrlRoute route_url(std::string_view url, std::string_view scheme);

}  // namespace tundro::shell
