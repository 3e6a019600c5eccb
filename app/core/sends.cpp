// Sends from the app to a review link: the checks, the recipients, the members-only rule; the
// workspace reads the send screens need (targets, people, status); recipient e-mails owed.
#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "app/core/core.h"
#include "base/hash.h"
#include "base/log.h"
#include "engine/send/content.h"
#include "engine/send/email.h"
#include "engine/send/inner.h"
#include "engine/text/unicode_text.h"

namespace tundro::core {
namespace {

constexpr std::string_view kSignIn = "Sign in to ORVEL Tundro to keep going.";
constexpr std::string_view kMaxRecipients = "Up to 10 people.";
constexpr std::size_t kRecipientsAtMost = 10;

// One wording for both refusals: an outside address in recipients, and an existing open link in
// send.
std::string outside_text(const send::People& people) {
    return fmt::format("{} doesn't send outside the team.", people.org_name);
}

// Absolute, without "..", and its metadata readable (links followed).
bool readable_path(const std::string& text) {
    const std::filesystem::path path(text);
    if (!path.is_absolute()) return false;
    for (const auto& part : path) {
        // Whole components are compared, so a name such as "a..b" passes while "/a/../b" is
        // refused.
        if (part == "..") return false;
    }
    struct stat info {};
    // This asks for metadata and opens nothing: a link with no target fails, but a file whose
    // contents the user may not read still passes and can fail later in the send.
    return ::stat(text.c_str(), &info) == 0;
}

}  // namespace

std::expected<To, std::string> read_to(const nlohmann::json& value) {
    if (value.is_object()) {
        if (const auto id = value.find("user_id"); id != value.end() && id->is_string()) {
            return To{id->get<std::string>(), {}};
        }
        if (const auto email = value.find("email"); email != value.end() && email->is_string()) {
            return To{std::nullopt, email->get<std::string>()};
        }
    }
    return std::unexpected(std::string("data did not match any variant of untagged enum To"));
}

// Resolves each entry in order: by member id, by member e-mail, as the sender, then as an outside
// address. The first entry that fails ends the call with its message, so the caller gets the full
// list or none of it.
std::expected<std::vector<send::Recipient>, std::string> Core::recipients(
    const send::People& people, const std::optional<Sender>& sender, const std::vector<To>& to) {
    // Entries are counted before they are resolved: 10 pass, 11 are refused.
    if (to.size() > kRecipientsAtMost) return std::unexpected(std::string(kMaxRecipients));
    std::vector<send::Recipient> out;
    for (const auto& entry : to) {
        if (entry.user_id) {
            const auto* person = people.by_id(*entry.user_id);
            // An id can be missing when the picker showed an older list of people than the one
            // used here.
            if (person == nullptr) return std::unexpected(std::string("Pick the people again."));
            out.push_back({person->name, person->email, person->id});
            continue;
        }
        if (!send::is_email(entry.email)) {
            return std::unexpected(SendError(SendError::BadEmail{}).message());
        }
        // Members are looked up before the sender and outside rules, so a typed address of a
        // member gets the listed name and id just as a picked one does.
        if (const auto* person = people.by_email(entry.email)) {
            out.push_back({person->name, person->email, person->id});
            continue;
        }
        const std::string address = send::normalize_email(entry.email);
        // The sender may be absent from the list of people. This step comes before the outside
        // rule, so sending to oneself works even where the team allows no outside addresses. Both
        // sides are normalized, or a difference in spelling would make the sender an outsider.
        if (sender && send::normalize_email(sender->email) == address) {
            std::string name(unicode::trim_white_space(sender->name));
            out.push_back({name.empty() ? address : std::move(name), address, std::nullopt});
            continue;
        }
        if (!people.outside_allowed) return std::unexpected(outside_text(people));
        // Nothing but the address is known of an outside person, so it also stands in for the
        // name, and there is no user id.
        out.push_back({address, address, std::nullopt});
    }
    return out;
}

// Checks the input, finds the destination in the cached targets, settles recipients and the
// members-only rule, then creates the job and starts it. A refusal on the way returns before a
// transfer is listed. The targets must have been read by send_targets first, since this method
// doesn't fetch them.
std::expected<void, std::string> Core::send(std::vector<std::string> paths,
                                            std::optional<std::string> link_id,
                                            std::optional<std::string> project_id,
                                            std::optional<std::string> new_link_title,
                                            std::vector<To> to) {
    if (!st()->account) return std::unexpected(std::string(kSignIn));
    // Such text is not an absolute path, so readable_path would refuse it too, with a message that
    // fits less well. That is why this test comes first.
    if (std::ranges::any_of(paths, [](const auto& p) { return p.starts_with("orvel:"); })) {
        return std::unexpected(std::string("Pick files on this computer to send."));
    }
    // all_of is true for an empty list, so the check below would let it through.
    if (paths.empty()) return std::unexpected(std::string("Add files or a folder first."));
    if (!std::ranges::all_of(paths, readable_path)) {
        return std::unexpected(std::string("ORVEL Tundro can't read one of those files."));
    }

    std::string workspace_id;
    send::TargetProject project;
    send::LinkChoice destination;
    std::string link_title;
    // Set only for an existing link, and so it also tells the two kinds of destination apart
    // further down.
    std::optional<bool> members_only;
    {
        // hit and p point into the cached targets, so what the send needs is copied out while s is
        // held. The block ends before send_people, which takes the state itself.
        const auto s = st();
        // A link id decides alone: project_id and new_link_title are then ignored, and the project
        // is the one the link was found in.
        if (link_id) {
            bool found = false;
            for (const auto& [workspace, targets] : s->targets) {
                if (auto hit = targets.link(*link_id)) {
                    if (!hit->second->transfer_on) {
                        return std::unexpected(SendError(SendError::TransferOff{}).message());
                    }
                    workspace_id = workspace;
                    project = *hit->first;
                    destination.choice = send::LinkChoice::Existing{hit->second->id};
                    link_title = hit->second->title;
                    members_only = hit->second->members_only;
                    found = true;
                    break;
                }
            }
            if (!found) return std::unexpected(std::string("Pick the link again."));
        } else if (!project_id) {
            return std::unexpected(std::string("Pick a link to send to."));
        } else {
            bool found = false;
            for (const auto& [workspace, targets] : s->targets) {
                if (const auto* p = targets.project(*project_id)) {
                    workspace_id = workspace;
                    project = *p;
                    found = true;
                    break;
                }
            }
            if (!found) return std::unexpected(std::string("Pick the project again."));
            link_title = std::string(unicode::trim_white_space(new_link_title.value_or("")));
            // The title is tested after trimming, so one of spaces alone counts as missing, as
            // does no title at all.
            if (link_title.empty()) return std::unexpected(std::string("Name the new link."));
            destination.choice = send::LinkChoice::New{link_title};
        }
    }
    const bool existing = members_only.has_value();

    std::optional<send::People> people;
    {
        const auto s = st();
        if (const auto it = s->people.find(workspace_id); it != s->people.end()) {
            people = it->second;
        }
    }
    // A cached list is used as it is. Without one, recipients can't be resolved, so a failed read
    // ends the send. With no recipients, the list is wanted only for the outside rule on an open
    // existing link, and a failed read is not an error here.
    if (!people) {
        if (!to.empty()) {
            auto read = send_people(workspace_id);
            if (!read) return std::unexpected(read.error());
            people = std::move(*read);
        } else if (existing && !*members_only) {
            if (auto read = send_people(workspace_id)) people = std::move(*read);
        }
    }

    std::optional<Sender> sender;
    {
        const auto s = st();
        if (s->account) sender = Sender{s->account->name, s->account->email};
    }
    std::vector<send::Recipient> to_send;
    // The list can be missing here only when `to` is empty, so skipping this step drops no
    // recipient.
    if (people) {
        auto made = recipients(*people, sender, to);
        if (!made) return std::unexpected(made.error());
        to_send = std::move(*made);
    }

    // This applies even with no recipients: the link itself is open to people outside, whoever is
    // e-mailed.
    if (people && existing && !*members_only && !people->outside_allowed) {
        return std::unexpected(outside_text(*people));
    }
    // An existing link keeps its own setting. A new one is members-only when the list of people is
    // known and bars outside sends; with no list at hand it is false.
    const bool only_members =
        existing ? *members_only : (people.has_value() && !people->outside_allowed);

    send::SendOptions options;
    options.link = std::move(destination);
    options.ledger_dir = data_dir_;
    options.paths.assign(paths.begin(), paths.end());
    options.org_id = workspace_id;
    options.project_id = project.id;
    options.project_name = project.name;
    options.link_title = link_title;
    options.to = std::move(to_send);
    options.tz = send::local_tz();
    options.tuning = send_tuning_;
    options.members_only = only_members;

    auto api = send_api();
    if (!api) return std::unexpected(api.error());
    auto made = send::SendJob::create(std::move(*api), std::move(options));
    if (!made) return std::unexpected(send_error_text(made.error()));

    const Job job(std::move(*made));
    // The entry goes in before spawn_run, which is given only the id and not the job.
    st()->transfers.push_back(TransferEntry{job, {}, std::nullopt, std::nullopt, false});
    base::log("send {} started", job.id());
    spawn_run(job.id());
    return {};
}

// The text goes back to the caller in every case; NotOnServer also raises the app's notice line.
// set_notice takes the state, so callers must not be holding it.
std::string Core::send_read_error(const SendError& error) {
    std::string text = send_error_text(error);
    if (error.is<SendError::NotOnServer>()) set_notice(Notice{"error", text, std::nullopt});
    return text;
}

// A successful read replaces the workspace's cached targets, which send later searches by link or
// project id. A failed one leaves the earlier entry in place.
std::expected<send::Targets, std::string> Core::send_targets(const std::string& workspace_id) {
    if (!workspace_known(workspace_id)) return std::unexpected(std::string(kSignIn));
    auto api = send_api();
    if (!api) return std::unexpected(api.error());
    // A malformed id ends here as a 400 refusal, without a request being made.
    if (!base::is_uuid(workspace_id)) {
        return std::unexpected(send_read_error(SendError(SendError::Refused{400, "bad_request"})));
    }
    auto targets = send::targets(*api, workspace_id, tasks_->token());
    if (!targets) return std::unexpected(send_read_error(targets.error()));
    st()->targets[workspace_id] = *targets;
    return std::move(*targets);
}

// Follows the same steps as send_targets and fills the cache that send looks in before it reads
// for itself. Calling this again is what refreshes the outside rule and the members used there.
std::expected<send::People, std::string> Core::send_people(const std::string& workspace_id) {
    if (!workspace_known(workspace_id)) return std::unexpected(std::string(kSignIn));
    auto api = send_api();
    if (!api) return std::unexpected(api.error());
    if (!base::is_uuid(workspace_id)) {
        return std::unexpected(send_read_error(SendError(SendError::Refused{400, "bad_request"})));
    }
    auto answer = api->rpc("send_people", {{"p_organization_id", workspace_id}}, tasks_->token());
    if (!answer) return std::unexpected(send_read_error(answer.error()));
    auto people = send::People::from_answer(send::single_record(*answer));
    st()->people[workspace_id] = people;
    return people;
}

// Reads the month's usage first, then asks about storage only if the transfer cap isn't reached.
// The view carries at most one reason, and the cap takes precedence.
std::expected<send::StatusView, std::string> Core::send_status(const std::string& workspace_id) {
    if (!workspace_known(workspace_id)) return std::unexpected(std::string(kSignIn));
    auto api = send_api();
    if (!api) return std::unexpected(api.error());
    auto status = send::send_status(*api, workspace_id, tasks_->token());
    if (!status) return std::unexpected(send_read_error(status.error()));
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    send::StatusView view{
        .used_bytes = status->month_bytes > kMax - status->in_flight_bytes
                          ? kMax
                          : status->month_bytes + status->in_flight_bytes,
        .cap_bytes = status->cap_bytes,
        .reason = std::nullopt,
    };
    if (status->cap_reached) {
        view.reason = "transfer_cap_reached";
        return view;
    }
    // One more byte: a refusal for good leaves the status without a reason, but a sign-in or
    // a passing trouble is the answer.
    auto room = api->rpc("check_storage_quota", {{"p_org_id", workspace_id}, {"p_file_size", 1}},
                         tasks_->token());
    if (!room) {
        if (room.error().retryable() || room.error().is<SendError::SignInNeeded>()) {
            return std::unexpected(send_read_error(room.error()));
        }
        return view;
    }
    const auto& record = send::single_record(*room);
    if (record.is_object()) {
        const auto allowed = record.find("allowed");
        // Only an explicit false means full. A missing or non-boolean "allowed" leaves the view
        // without a reason.
        if (allowed != record.end() && allowed->is_boolean() && !allowed->get<bool>()) {
            view.reason = "storage_full";
        }
    }
    return view;
}

// Accepts only a send that has reached done, then returns at once; success here means the retry
// was handed to a task, not that mail went out.
std::expected<void, std::string> Core::retry_emails(const std::string& transfer_id) {
    auto job = transfer(transfer_id);
    if (!job) return std::unexpected(job.error());
    const auto* sent = job->send();
    if (sent == nullptr) return std::unexpected(std::string("Only a send emails people."));
    if (sent->snapshot().state != transfer::TransferState::done) {
        return std::unexpected(std::string("Wait for the send to finish."));
    }
    // The task holds the core and its own copy of the send, so both last until the e-mails have
    // been tried, even if the transfer leaves the list meanwhile.
    tasks_->spawn([core = shared_from_this(), job = *sent](std::stop_token) {
        job.retry_emails();
        core->wake_view();
    });
    return {};
}

// Works in two passes: pick and mark the jobs under one hold of the state, then give each its own
// task. Running jobs and those already marked are passed over, so repeated calls don't e-mail for
// the same job side by side.
void Core::send_pending_emails() {
    std::vector<Job> owed;
    {
        auto s = st();
        for (const auto& e : s->transfers) {
            const auto* sent = e.job.send();
            if (e.running || sent == nullptr || s->emailing.contains(e.job.id())) continue;
            if (!sent->emails_pending()) continue;
            owed.push_back(e.job);
        }
        // Marked before the state is let go; otherwise a second call could pick the same jobs
        // before their tasks begin.
        for (const auto& job : owed)
            s->emailing.insert(job.id());
    }
    for (auto& job : owed) {
        tasks_->spawn([core = shared_from_this(), job = std::move(job)](std::stop_token) {
            // Only the recipients still owed; a failed address waits for the user's retry.
            const auto& inner = job.send()->inner();
            {
                // Held only while e-mailing, and released before the state is taken below, so the
                // two are not held together.
                const std::scoped_lock running(inner->run_lock);
                inner->email(false);
            }
            {
                auto s = core->st();
                // The mark is cleared before finished is called, so the job can be picked again if
                // it still owes e-mails.
                if (const auto it = s->emailing.find(job.id()); it != s->emailing.end()) {
                    s->emailing.erase(it);
                }
            }
            core->finished(job.snapshot());
            core->wake_view();
        });
    }
}

}  // namespace tundro::core
