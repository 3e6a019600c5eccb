// The two URI schemes: "tundro" serves the embedded page bundle, "tundro-thumb" the
// thumbnails from the core; and the navigation policy that keeps pages on the bundle.
#include <webkit2/webkit2.h>

#include "app/shell/app_impl.h"
#include "app/shell/thumbs.h"

namespace tundro::shell {
namespace {

// Answers a scheme request from memory. The body moves into a heap string that the GBytes points
// into without copying, and its free function deletes the string once the last reference is gone.
void finish_bytes(WebKitURISchemeRequest* request, int status, std::string body,
                  const std::vector<std::pair<std::string, std::string>>& headers,
                  std::string_view content_type) {
    auto* owned = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
        owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    if (!content_type.empty()) {
        webkit_uri_scheme_response_set_content_type(response, std::string(content_type).c_str());
    }
    // The response takes ownership of these headers when they are set, which is why they are not
    // released below with the other objects.
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [k, v] : headers)
        soup_message_headers_append(h, k.c_str(), v.c_str());
    webkit_uri_scheme_response_set_http_headers(response, h);
    webkit_uri_scheme_request_finish_with_response(request, response);
    // These drop only this function's own references; the request holds what it still needs while
    // WebKit reads the stream.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}  // namespace

void on_bundle_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<App::Impl*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const BundleAsset* asset = find_asset(impl->ctx.assets, path ? path : "/");
    // An address with no asset and an asset that fails to decode leave by the same error path,
    // both with code 404 and differing only in the text.
    auto bytes = asset ? decode_asset(*asset) : std::unexpected(std::string("no page shell"));
    if (!bytes) {
        GError* e = g_error_new_literal(g_quark_from_static_string("tundro-bundle"), 404,
                                        bytes.error().c_str());
        webkit_uri_scheme_request_finish_error(request, e);
        g_error_free(e);
        return;
    }
    std::vector<std::pair<std::string, std::string>> headers;
    if (asset->path.ends_with(".html"))
        headers.emplace_back("Content-Security-Policy", impl->ctx.csp_header);
    finish_bytes(request, 200, std::move(*bytes), headers, content_type_of(asset->path));
}

// Reads the thumbnail on the pool so the main thread stays free, then goes back to the main thread
// to finish the request, since WebKit's objects belong there.
void on_thumb_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<App::Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::string key = thumb_key(uri ? uri : "");
    // Keeps the request alive across both thread hops; the unref after finish_bytes pairs with it.
    g_object_ref(request);
    impl->pool.post([impl, request, key = std::move(key)] {
        std::optional<std::string> bytes;
        // A key that fails the check never reaches the core. Then, or without a core hook, bytes
        // stays empty and thumb_response chooses the status.
        if (thumb_key_ok(key) && impl->opts.core.thumb_bytes)
            bytes = impl->opts.core.thumb_bytes(key);
        on_main([request, answer = thumb_response(std::move(bytes))]() mutable {
            finish_bytes(request, answer.status, std::move(answer.body), answer.headers,
                         answer.status == 200 ? "image/jpeg" : "");
            g_object_unref(request);
        });
    });
}

// Pages stay on the embedded bundle: any other address, new windows and downloads are refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    // FALSE leaves the decision to WebKit's default handling; TRUE below says it was already made
    // here.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const std::string uri = webkit_uri_request_get_uri(req);
    // The added slash is part of the match: without it, an address whose host merely begins with
    // the bundle's would pass too.
    if (uri.starts_with(std::string(bundle_origin) + "/")) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}
}  // namespace tundro::shell
