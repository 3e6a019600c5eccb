/*
 * Lets the helper run and answer ops without a block cache or a real mount. The store keeps its
 * limit and keep list in memory, so both are lost when the process ends. The mount step talks to
 * the app through the helper it refers to: a mount announces itself, obtains the listing and ends
 * in an error, while an unmount is simply confirmed. The mount tools fail whatever they are given.
 */
#include "drive/main/interim.h"

#include <set>
#include <system_error>

#include "base/guarded.h"
#include "base/log.h"
#include "drive/helper/events.h"
#include "drive/helper/listing.h"

namespace tundro::drive_main {
namespace {

using helper::CacheStore;
using nlohmann::json;

class InterimStore : public CacheStore {
  public:
    explicit InterimStore(std::optional<std::uint64_t> limit) : limit_(limit) {}

    void set_cap(std::optional<std::uint64_t> limit) override { *limit_.lock() = limit; }
    std::uint64_t used() const override { return 0; }
    // No limit reads as 0 here, so a caller can't tell "no cap" from a cap of zero. over_cap stays
    // false either way, because used is 0.
    std::uint64_t cap() const override { return limit_.lock()->value_or(0); }
    bool over_cap() const override { return false; }
    std::expected<void, std::string> clear() override { return {}; }
    // Repeating a call changes nothing: a second "on" finds the id in the set, and an "off" for an
    // unknown id erases nothing. It never reports an error.
    std::expected<void, std::string> set_kept(const std::string& project_id, bool on) override {
        auto kept = kept_.lock();
        if (on) {
            kept->insert(project_id);
        } else {
            kept->erase(project_id);
        }
        return {};
    }
    bool is_kept(const std::string& project_id) const override {
        return kept_.lock()->contains(project_id);
    }

  private:
    // The limit and the keep list have separate locks, and no method takes both, so they can't
    // deadlock against each other.
    base::Guarded<std::optional<std::uint64_t>> limit_;
    base::Guarded<std::set<std::string, std::less<>>> kept_;
};

class InterimMounts : public helper::Mounts {
  public:
    // Holds a plain reference, so the helper must outlive this object.
    explicit InterimMounts(helper::Helper& helper) : helper_(helper) {}

    void mount(const helper::MountOp& op, std::stop_token stop) override {
        // Sent before the listing is obtained, so the app sees "mounting" ahead of any need_tree
        // question for this project.
        helper_.emit(json{{"event", "mounting"},
                          {"req", helper::req_json(op.req)},
                          {"project_id", op.project_id}});
        auto tree = helper::obtain_listing(helper_.link(), helper_.tree_file(op.project_id),
                                           op.project_id, op.name, stop);
        // Must come before the check of tree: a listing cut short by the stop would otherwise be
        // reported to the app as a "tree" error.
        if (stop.stop_requested()) return;  // the helper is going; its shutdown reports
        if (!tree) {
            helper_.error(op.req, op.project_id, "tree", tree.error());
            return;
        }
        // The log line gives the cause, while the app gets a message fit to show to the user.
        base::log("mount failed: this build has no mount step");
        helper_.error(op.req, op.project_id, "mount_failed",
                      "The drive didn't mount. Restart ORVEL Tundro and try again.");
    }

    // Doesn't check whether the project was mounted, since none ever is here. Every reason other
    // than quit is reported as "ejected".
    void unmount(const helper::UnmountOp& op, std::stop_token) override {
        helper_.emit(
            json{{"event", "unmounted"},
                 {"req", helper::req_json(op.req)},
                 {"project_id", op.project_id},
                 {"reason", op.reason == helper::UnmountReason::quit ? "quit" : "ejected"}});
    }

    void status(std::optional<std::uint64_t>) override {}
    // Emits nothing and ignores its arguments; the false it returns is all the caller learns.
    bool pin(std::optional<std::uint64_t>, const std::string&, const std::vector<std::string>&,
             bool) override {
        return false;
    }
    std::vector<std::string> mounted() override { return {}; }
    void upkeep(std::stop_token stop) override {
        // Nobody else can reach this local Notify, so it is the stop token that ends the wait.
        // Upkeep has no work to do and simply lasts as long as the helper runs.
        base::Notify never;
        (void)never.wait(stop);
    }

  private:
    helper::Helper& helper_;
};

}  // namespace

helper::StoreOpener interim_store() {
    return [](const std::filesystem::path& root, const helper::StoreOptions& options)
               -> std::expected<std::shared_ptr<CacheStore>, std::string> {
        std::error_code ec;
        // A folder that already exists is no error, so a restart can reuse the same cache root.
        // Any other failure comes back as text and no store is made.
        std::filesystem::create_directories(root, ec);
        if (ec) return std::unexpected(ec.message());
        return std::make_shared<InterimStore>(options.limit);
    };
}

std::unique_ptr<helper::Mounts> interim_mounts(helper::Helper& helper) {
    return std::make_unique<InterimMounts>(helper);
}

helper::MountTools interim_mount_tools() {
    // Takes any number of arguments of any type, so one lambda can stand for both tools despite
    // their signatures.
    const auto refuse = [](auto&&...) -> std::expected<void, std::string> {
        return std::unexpected(std::string("this build has no mount tool"));
    };
    return helper::MountTools{refuse, refuse};
}

}  // namespace tundro::drive_main
