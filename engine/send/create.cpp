// The three ways a send comes into being, and writing a new send to the ledger.
#include <set>

#include "engine/send/content.h"
#include "engine/send/email.h"
#include "engine/send/inner.h"
#include "engine/text/unicode_text.h"

namespace tundro::send {
namespace {

constexpr std::uint64_t kMaxVideoBytes = 274'877'906'944;  // 256 GiB
constexpr std::size_t kMaxRecipients = 10;

SendError unexpected(std::string text) {
    return SendError::Unexpected{std::move(text)};
}

// The count includes the first item, so three items named after "A" become "A and 2 more".
std::string title_of(std::string_view first_name, std::size_t items) {
    std::string name(first_name);
    if (items > 1) return name + " and " + std::to_string(items - 1) + " more";
    return name;
}

// All parameters are strings, so arguments in the wrong order still compile. Note that
// project_name comes before link_title here, while the row has them the other way round.
SendRow base_row(std::string id, std::string title, std::string org_id, std::string project_id,
                 std::string project_name, std::string link_title, std::string destination) {
    return SendRow{.id = std::move(id),
                   .title = std::move(title),
                   .org_id = std::move(org_id),
                   .project_id = std::move(project_id),
                   .link_title = std::move(link_title),
                   .project_name = std::move(project_name),
                   .destination = std::move(destination),
                   .started_at = now_unix(),
                   .state = "queued"};
}

std::vector<std::string> folder_paths_of(std::span<const Planned> files) {
    std::vector<std::string> out;
    for (const auto& f : files) {
        if (!f.folder_path.empty()) out.push_back(f.folder_path);
    }
    return out;
}

}  // namespace

// Checks the recipients, then plans the dropped paths, and only then hands over to
// create_planned(), which writes the ledger. A refusal up to that point leaves no send behind.
std::expected<SendJob, SendError> SendJob::create(SendApi api, SendOptions options) {
    std::vector<SendRecipientRow> people;
    std::set<std::string, std::less<>> seen;
    for (const auto& r : options.to) {
        if (!is_email(r.email)) return std::unexpected(SendError::BadEmail{});
        std::string address = normalize_email(r.email);
        // Repeats are found by normalized address, and the first entry wins, along with its name
        // and user id.
        if (!seen.insert(address).second) continue;
        std::string name(unicode::trim_white_space(r.name));
        if (name.empty()) name = address;
        people.push_back(SendRecipientRow{.user_id = r.user_id,
                                          .name = std::move(name),
                                          .email = std::move(address),
                                          .state = "pending"});
    }
    // Counted after repeats are dropped: twelve entries with three repeats make nine people and
    // pass.
    if (people.size() > kMaxRecipients) return std::unexpected(SendError::TooManyRecipients{});

    auto plan = plan_drop(options.paths);
    if (!plan) return std::unexpected(std::move(plan.error()));

    const auto& first = options.paths.front();
    // The title counts the dropped paths and not the planned files, so a single folder with many
    // files is titled by its own name alone.
    SendRow row = base_row(
        new_id(), title_of(transfer::lossy_utf8(name_of(first)), options.paths.size()),
        std::move(options.org_id), std::move(options.project_id), std::move(options.project_name),
        std::move(options.link_title), transfer::lossy_utf8(first.string()));
    if (const auto* e = std::get_if<LinkChoice::Existing>(&options.link.choice)) {
        row.link_id = e->id;
    } else {
        // std::get throws if the choice holds neither alternative, so a new kind of link choice
        // needs its own branch here.
        row.new_link_title = std::get<LinkChoice::New>(options.link.choice).title;
    }
    row.root_name = plan->root_name;
    row.members_only = options.members_only;
    return create_planned(std::move(api), options.ledger_dir, std::move(row), plan->files,
                          std::move(people), std::move(options.tz), std::move(options.tuning));
}

// Takes files that are already planned and folders that already have ids. Everything is checked
// before the row is built, so one unsuitable file refuses the whole send.
std::expected<SendJob, SendError> SendJob::create_library(SendApi api, LibraryOptions options,
                                                          std::span<const Planned> files) {
    if (files.empty()) return std::unexpected(SendError::NothingToUpload{});
    for (const auto& f : files) {
        // Stricter than create_planned(), which would send such a file as a plain one. A file of
        // exactly kMaxVideoBytes is still allowed.
        if (!video_type(f.name) || f.size > kMaxVideoBytes) {
            return std::unexpected(SendError::TypeNotAllowed{});
        }
    }
    for (const auto& f : files) {
        // A file with a folder path needs an entry for that path in options.folders; files without
        // one need none.
        if (!f.folder_path.empty() && !options.folders.contains(f.folder_path)) {
            return std::unexpected(SendError::BadFolderName{});
        }
    }
    if (options.asset_id && files.size() > 1) {
        return std::unexpected(unexpected("a new version is one file"));
    }
    // Optional ids may be absent but must be well formed when given. The project id is required,
    // so it is checked directly.
    const auto bad_id = [](const std::optional<std::string>& id) { return id && !is_uuid(*id); };
    if (!is_uuid(options.project_id) || bad_id(options.asset_id) ||
        bad_id(options.deliverable_id) || bad_id(options.root_folder_id) ||
        std::ranges::any_of(options.folders, [](const auto& e) { return !is_uuid(e.second); })) {
        return std::unexpected(unexpected("a folder id"));
    }

    // Stored as text in the row, so the folder ids and library target are kept in the ledger with
    // the send. The values are copied out of options here, before the moves below.
    Prepared prepared{.root_folder_id = options.root_folder_id.value_or(""),
                      .folders = options.folders,
                      .link_id = "",
                      .library = Library{.deliverable_id = options.deliverable_id,
                                         .asset_id = options.asset_id,
                                         .device_id = options.device_id}};
    SendRow row = base_row(new_id(), title_of(files.front().name, files.size()),
                           std::move(options.org_id), std::move(options.project_id),
                           std::move(options.project_name), std::move(options.link_title),
                           transfer::lossy_utf8(files.front().local_path.parent_path().string()));
    row.prepared = prepared.to_text();

    // The caller's files are read-only, so growing is cleared on copies; each file of a library
    // send is treated as having its final size.
    std::vector<Planned> copies(files.begin(), files.end());
    for (auto& f : copies)
        f.growing = false;
    return create_planned(std::move(api), options.ledger_dir, std::move(row), copies, {},
                          std::nullopt, std::move(options.tuning));
}

std::expected<SendJob, SendError> SendJob::create_batch(SendApi api, Batch batch,
                                                        std::span<const Planned> files) {
    if (files.empty()) return std::unexpected(SendError::NothingToUpload{});
    // Only non-empty folder paths are collected, and a bad one refuses the batch before anything
    // is written.
    const auto folders = folder_set(folder_paths_of(files));
    if (auto ok = check_folders(folders); !ok) return std::unexpected(ok.error());

    // The id comes from the caller here, not from new_id(). The batch name is copied and not moved
    // because root_name is derived from it below.
    SendRow row =
        base_row(std::move(batch.id), batch.name, std::move(batch.org_id),
                 std::move(batch.project_id), std::move(batch.project_name),
                 std::move(batch.link_title), transfer::lossy_utf8(batch.folder.string()));
    row.link_id = std::move(batch.link_id);
    // The name is cleaned and cut to 255 characters. If nothing remains, root_name is left unset
    // instead of being stored empty.
    if (std::string root(first_chars(clean_segment(batch.name), 255)); !root.empty()) {
        row.root_name = std::move(root);
    }
    row.watch_id = std::move(batch.watch_id);
    row.root_folder_id = std::move(batch.root_folder_id);
    return create_planned(std::move(api), batch.ledger_dir, std::move(row), files, {},
                          std::move(batch.tz), std::move(batch.tuning));
}

// The shared last step of all three ways to create a send: turn the planned files into rows, write
// them with the send and its recipients, and build the job on the same open ledger.
std::expected<SendJob, SendError> SendJob::create_planned(
    SendApi api, const std::filesystem::path& ledger_dir, SendRow row,
    std::span<const Planned> files, std::vector<SendRecipientRow> recipients,
    std::optional<std::string> tz, SendTuning tuning) {
    std::vector<SendFileRow> rows;
    rows.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& f = files[i];
        const auto video = video_type(f.name);
        // A video above the limit is sent as a plain file: a 300 GiB "a.mov" gets video false, the
        // type application/octet-stream and growing false, whatever the plan said.
        const bool is_video = video.has_value() && f.size <= kMaxVideoBytes;
        // Keys follow the position in the list, so the third file is "f2". They are unique within
        // one send only and must be used together with its id.
        rows.push_back(SendFileRow{
            .file_key = "f" + std::to_string(i),
            .local_path = f.local_path.string(),  // read by its own bytes, never shown
            .rel_path = f.rel_path,
            .folder_path = f.folder_path,
            .size = static_cast<std::int64_t>(f.size),
            .mtime = f.mtime,
            .video = is_video,
            .content_type = is_video ? std::string(*video) : std::string(file_type(f.name)),
            .state = "queued",
            .growing = f.growing && is_video,
        });
    }
    auto ledger = Ledger::open(ledger_dir);
    if (!ledger) return std::unexpected(unexpected("the ledger: " + ledger.error().message()));
    // The job is built only after this succeeds, so a running send has its rows in the ledger from
    // the start.
    if (auto done = ledger->create_send(row, rows, recipients); !done) {
        return std::unexpected(unexpected("the ledger: " + done.error().message()));
    }
    return with(std::move(api), std::move(*ledger), std::move(row), std::move(tz),
                std::move(tuning));
}

}  // namespace tundro::send
