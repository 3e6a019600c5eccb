// A stand-in of the service's web application as the desktop app's Assets window shows it,
// over HTTPS on 127.0.0.1 with the run's own test certificate (for "localhost" and
// "127.0.0.1"): its Assets page (links, a download, an optional subframe; also at a project's
// and an asset's address), a frame page that reports what it could reach, files served as
// attachments, and a project's listing the test provides. Header only.
#pragma once

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "testkit/tls.h"

namespace testkit {

namespace webapp_detail {

inline std::string escape_attr(const std::string& s) {
    std::string out;
    for (const char c : s) {
        if (c == '"')
            out += "&quot;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '&')
            out += "&amp;";
        else
            out += c;
    }
    return out;
}

// The page: ?frame=<address> embeds a subframe; its reports gather in window.frameReports.
inline std::string assets_page(const httplib::Request& req) {
    std::string frame;
    if (req.has_param("frame"))
        frame =
            "<iframe id=\"f\" src=\"" + escape_attr(req.get_param_value("frame")) + "\"></iframe>";
    return R"(<!doctype html><html><head><meta charset="utf-8"><title>Assets</title>
<style>body{background:#101418;color:#e8e8e8;font:16px sans-serif;padding:24px}
a{color:#8cf;display:block;margin:8px 0}</style></head><body>
<h1>Assets</h1>
<p id="who">ORVEL web app stand-in</p>
<a id="mail" href="mailto:ana@example.com">mail</a>
<a id="plain" href="http://example.com/">plain http</a>
<a id="report" href="/webapp/file/report.pdf">report.pdf</a>
<a id="archive" href="/webapp/file/archive.tar.gz">archive.tar.gz</a>
)" + frame +
           R"(
<script>
window.frameReports = [];
window.uploaded = [];
addEventListener('message', (e) => window.frameReports.push(e.data));
addEventListener('orvel-tundro:uploaded', (e) => window.uploaded.push(e.detail));
</script></body></html>)";
}

// A frame that tries the bridge both ways and tells its parent what happened.
inline constexpr const char* kFramePage = R"(<!doctype html><html><body><p>frame</p><script>
const report = {bridge: typeof window.__TUNDRO__, orvel: typeof window.__ORVEL_TUNDRO__,
                answered: false, origin: location.origin};
document.addEventListener('tundro:answer', () => { report.answered = true; });
document.dispatchEvent(new CustomEvent('tundro:call',
  {detail: JSON.stringify({id: 1, cmd: 'tundro_hello', args: {}})}));
setTimeout(() => parent.postMessage(JSON.stringify(report), '*'), 1500);
</script></body></html>)";

}  // namespace webapp_detail

class WebAppServer {
  public:
    // Makes the certificate in `tls_dir`; valid() is false when the server could not start.
    explicit WebAppServer(const std::filesystem::path& tls_dir) {
        const auto files = ensure_certificate(tls_dir);
        if (!files) return;
        cert_ = files->cert;
        server_ = std::make_unique<httplib::SSLServer>(files->cert.c_str(), files->key.c_str());
        if (!server_->is_valid()) return;
        using namespace webapp_detail;
        server_->Get("/assets", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(assets_page(req), "text/html; charset=utf-8");
        });
        // A project's Assets page, as the app opens it for a project or one of its assets.
        server_->Get(R"(/projects/[0-9a-fA-F-]+/assets(/[0-9a-fA-F-]+)?)",
                     [](const httplib::Request& req, httplib::Response& res) {
                         res.set_content(assets_page(req), "text/html; charset=utf-8");
                     });
        // The project's files as the page lists them (set_listing), as JSON.
        server_->Get(R"(/webapp/projects/([0-9a-fA-F-]+)/listing)",
                     [this](const httplib::Request& req, httplib::Response& res) {
                         std::function<std::string(const std::string&)> listing;
                         {
                             const std::scoped_lock lock(mutex_);
                             listing = listing_;
                         }
                         if (!listing) {
                             res.status = 404;
                             return;
                         }
                         res.set_content(listing(req.matches[1]), "application/json");
                     });
        server_->Get("/webapp/frame", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(kFramePage, "text/html; charset=utf-8");
        });
        server_->Get(R"(/webapp/file/([A-Za-z0-9._-]+))", [](const httplib::Request& req,
                                                             httplib::Response& res) {
            const std::string name = req.matches[1];
            res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
            res.set_content("contents of " + name, "application/octet-stream");
        });
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) return;
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        while (!server_->is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~WebAppServer() {
        if (thread_.joinable()) {
            server_->stop();
            thread_.join();
        }
    }
    WebAppServer(const WebAppServer&) = delete;
    WebAppServer& operator=(const WebAppServer&) = delete;

    bool valid() const { return thread_.joinable(); }
    // What GET /webapp/projects/<id>/listing answers for a project id.
    void set_listing(std::function<std::string(const std::string& project_id)> listing) {
        const std::scoped_lock lock(mutex_);
        listing_ = std::move(listing);
    }
    int port() const { return port_; }
    const std::filesystem::path& cert() const { return cert_; }

  private:
    std::mutex mutex_;
    std::function<std::string(const std::string&)> listing_;
    std::unique_ptr<httplib::SSLServer> server_;
    std::filesystem::path cert_;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace testkit
