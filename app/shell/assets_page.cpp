/*
 * Answers the commands of the Assets page. AssetsPage::invoke tests the caller and hands the
 * command to one method, which reads its arguments at once and answers through `respond`; work
 * that may block goes to host_.post. A drop has to come before an upload: drop() stores the files
 * it found in drops_, and upload() fetches them by drop_id and picks from them by index. Posted
 * jobs hold copies and shared pointers instead of `this`, so they don't depend on the page object
 * still being there.
 */
#include "app/shell/assets_page.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "app/shell/context.h"
#include "app/shell/log.h"

namespace tundro::shell {
namespace {

using ojson = nlohmann::ordered_json;

// The same names are tested one by one in AssetsPage::invoke. A name added here alone would count
// as an Assets command but be answered with the only_assets_window failure.
constexpr std::array<std::string_view, 4> kCommands = {"tundro_hello", "tundro_drop",
                                                       "tundro_upload", "tundro_download"};
constexpr const char* kDropAgain = "Drop the files again.";

// The dispatcher's words for an argument it cannot read.
std::string bad_arg(std::string_view command, std::string_view key, std::string_view why) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, why);
}
// The key is named twice in the result, as in "invalid args `items` for command `tundro_drop`:
// command tundro_drop missing required key items".
std::string missing(std::string_view command, std::string_view key) {
    return bad_arg(command, key, fmt::format("command {} missing required key {}", command, key));
}
// Names the JSON type and not the value: 5 where a text belongs gives "invalid type: number,
// expected a string".
std::string wrong_type(std::string_view command, std::string_view key, const nlohmann::json& v,
                       std::string_view want) {
    return bad_arg(command, key, fmt::format("invalid type: {}, expected {}", v.type_name(), want));
}

// A required key that is absent or null: the dispatcher reads both as missing.
bool absent(const nlohmann::json& object, std::string_view key) {
    // find() on a value that isn't an object gives end(), so arguments of the wrong shape are
    // answered as missing keys.
    const auto it = object.find(key);
    return it == object.end() || it->is_null();
}

// A text or null; absent counts as null.
std::expected<std::optional<std::string>, std::string> optional_text(std::string_view command,
                                                                     const nlohmann::json& object,
                                                                     std::string_view key) {
    // There are two layers to the result: the outer one fails when the value has the wrong type,
    // the inner one is empty when there is no value. Callers test the outer one first.
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) return std::unexpected(wrong_type(command, key, *it, "a string"));
    return it->get<std::string>();
}

std::expected<std::string, std::string> required_text(std::string_view command,
                                                      const nlohmann::json& object,
                                                      std::string_view key) {
    const auto it = object.find(key);
    // `it` may be end(), so absent() has to be tested before it is dereferenced. An empty text
    // counts as present.
    if (absent(object, key)) return std::unexpected(missing(command, key));
    if (!it->is_string()) return std::unexpected(wrong_type(command, key, *it, "a string"));
    return it->get<std::string>();
}

// Stops at the first bad entry, so a caller gets all choices or an error. An empty array is
// accepted here and refused later by group_uploads.
std::expected<std::vector<UploadChoice>, std::string> choices_from(const nlohmann::json& files) {
    constexpr std::string_view cmd = "tundro_upload";
    if (!files.is_array()) return std::unexpected(wrong_type(cmd, "files", files, "a sequence"));
    std::vector<UploadChoice> out;
    for (const auto& f : files) {
        if (!f.is_object())
            return std::unexpected(wrong_type(cmd, "files", f, "struct UploadFile"));
        const auto index = f.find("index");
        if (index == f.end())
            return std::unexpected(bad_arg(cmd, "files", "missing field `index`"));
        // Negative numbers, fractions and null fail here, so the conversion to size_t below can't
        // wrap. The upper bound is tested in group_uploads, which knows the drop.
        if (!index->is_number_unsigned())
            return std::unexpected(wrong_type(cmd, "files", *index, "usize"));
        auto folder = optional_text(cmd, f, "folder_id");
        if (!folder) return std::unexpected(bad_arg(cmd, "files", "invalid type for `folder_id`"));
        auto deliverable = optional_text(cmd, f, "deliverable_id");
        if (!deliverable)
            return std::unexpected(bad_arg(cmd, "files", "invalid type for `deliverable_id`"));
        out.push_back({index->get<std::size_t>(), std::move(*folder), std::move(*deliverable)});
    }
    return out;
}

}  // namespace

bool is_assets_command(std::string_view name) {
    return std::ranges::find(kCommands, name) != kCommands.end();
}

// Checks and groups in one pass. A bad choice returns an error and discards the groups built so
// far, so a caller never sees part of them. Groups stand in the order their deliverable first
// appears.
std::expected<std::vector<UploadGroup>, std::string> group_uploads(
    std::span<const DropFile> drop, std::span<const UploadChoice> choices, const VideoRule& video) {
    std::vector<bool> seen(drop.size(), false);
    std::vector<UploadGroup> groups;
    for (const auto& c : choices) {
        // This test has to precede the use of `seen`, which has one slot for each file of the
        // drop.
        if (c.index >= drop.size()) return std::unexpected(std::string(kDropAgain));
        // The first choice of a file wins. Indexes 2, 0, 2 for deliverables A, none, B give a
        // group A with file 2 and a group without deliverable with file 0; B gets no group.
        if (seen[c.index]) continue;
        seen[c.index] = true;
        const DropFile& d = drop[c.index];
        if (!is_video(d.name, d.size, video)) {
            return std::unexpected(
                std::string("ORVEL Tundro uploads the videos; the page uploads everything else."));
        }
        // The page's folder_id serves as folder_path and, below, as both key and value in
        // `folders`. The folders on disk go into rel_path instead: a dir of "day1", "cam" and the
        // name "a.mov" give "day1/cam/a.mov".
        const std::string folder = c.folder_id.value_or("");
        std::string rel;
        for (const auto& part : d.dir)
            rel += part + "/";
        rel += d.name;
        send::Planned planned{.local_path = d.path,
                              .rel_path = rel,
                              .folder_path = folder,
                              .name = d.name,
                              .size = d.size,
                              .mtime = static_cast<std::int64_t>(d.modified),
                              .growing = false};
        // Two empty optionals compare equal, so files without a deliverable share one group. An
        // empty text is a different value and gets a group of its own.
        auto group = std::ranges::find_if(
            groups, [&](const UploadGroup& g) { return g.deliverable_id == c.deliverable_id; });
        if (group == groups.end()) {
            groups.push_back({c.deliverable_id, {}, {}});
            // push_back may move the groups, so the iterator is taken anew from the end.
            group = std::prev(groups.end());
        }
        if (!folder.empty()) group->folders[folder] = folder;
        group->files.push_back(std::move(planned));
    }
    // Reached without a group just when `choices` is empty, as the first choice that passes makes
    // one.
    if (groups.empty()) return std::unexpected(std::string("Drop some videos first."));
    return groups;
}

AssetsPage::AssetsPage(AssetsHost host) : host_(std::move(host)) {
    // The name test keeps its own shared pointer to the core, because drops_ is shared with posted
    // jobs and may outlive this object. Without a core no name counts as a video.
    drops_ = std::make_shared<Drops>(
        [core = host_.core](std::string_view name) { return core && core->video_name(name); });
}

void AssetsPage::invoke(const Caller& caller, const std::string& name, const nlohmann::json& args,
                        Responder respond) {
    // Tested before the name is looked at, so a caller from elsewhere gets the same answer for
    // known and unknown commands.
    if (auto ok = from_assets(caller, host_.web_origin); !ok) {
        respond(Answer::failure(ok.error()));
        return;
    }
    if (name == "tundro_hello") {
        hello(std::move(respond));
    } else if (name == "tundro_drop") {
        drop(args, std::move(respond));
    } else if (name == "tundro_upload") {
        upload(args, std::move(respond));
    } else if (name == "tundro_download") {
        download(args, std::move(respond));
    } else {
        respond(Answer::failure(std::string(only_assets_window)));
    }
}

void AssetsPage::hello(Responder respond) {
    log("Assets window: hello");
    // Being signed out, or having no core, is a normal answer here: signed_in is false and email
    // is null.
    const auto email = host_.core ? host_.core->account_email() : std::nullopt;
    ojson out;
    out["app"] = std::string(product_name);
    out["version"] = std::string(app_version);
    out["signed_in"] = email.has_value();
    out["email"] = email ? ojson(*email) : ojson(nullptr);
    respond(Answer::result(std::move(out)));
}

void AssetsPage::drop(const nlohmann::json& args, Responder respond) {
    const auto it = args.find("items");
    if (absent(args, "items")) {
        respond(Answer::failure(missing("tundro_drop", "items")));
        return;
    }
    auto items = dropped_from_json(*it);
    if (!items) {
        respond(Answer::failure(bad_arg("tundro_drop", "items", items.error())));
        return;
    }
    // The paths are read now, on the main thread, and moved into the job; a later drag can replace
    // the window's list without touching this drop.
    auto paths = host_.drag_paths ? host_.drag_paths() : std::vector<std::filesystem::path>{};
    log("Assets window: a drop of {} item(s); the drag pasteboard has {}", items->size(),
        paths.size());
    host_.post([drops = drops_, items = std::move(*items), paths = std::move(paths), respond] {
        // Null tells the page that the drag's paths don't fit its items or that they held no
        // files; neither is a failure.
        if (!matches_drop(paths, items)) {
            respond(Answer::result(nullptr));
            return;
        }
        std::vector<DropFile> files;
        for (const auto& p : paths)
            walk_one(p, {}, files);
        if (files.empty()) {
            respond(Answer::result(nullptr));
            return;
        }
        respond(Answer::result(to_json(drops->add(std::move(files)))));
    });
}

void AssetsPage::upload(const nlohmann::json& args, Responder respond) {
    constexpr std::string_view cmd = "tundro_upload";
    auto drop_id = required_text(cmd, args, "drop_id");
    // A failed drop_id is copied into project_id, so the one test below reports whichever of the
    // two failed first.
    auto project_id = drop_id ? required_text(cmd, args, "project_id") : drop_id;
    if (!project_id) {
        respond(Answer::failure(project_id.error()));
        return;
    }
    // The positions matter: the job below reads 0 as the organization, 1 as the project's name and
    // 2 as the folder's name, with an empty text for none.
    std::optional<std::string> texts[3];
    const char* keys[3] = {"organization_id", "project_name", "folder_name"};
    for (int i = 0; i < 3; ++i) {
        auto t = optional_text(cmd, args, keys[i]);
        if (!t) {
            respond(Answer::failure(t.error()));
            return;
        }
        texts[i] = std::move(*t);
    }
    const auto files = args.find("files");
    if (absent(args, "files")) {
        respond(Answer::failure(missing(cmd, "files")));
        return;
    }
    auto choices = choices_from(*files);
    if (!choices) {
        respond(Answer::failure(choices.error()));
        return;
    }
    const auto drop = drops_->get(*drop_id);
    if (!drop) {
        respond(Answer::failure(kDropAgain));
        return;
    }
    auto groups = group_uploads(*drop, *choices, [this](std::string_view name) {
        return host_.core && host_.core->video_name(name);
    });
    if (!groups) {
        respond(Answer::failure(groups.error()));
        return;
    }
    log("Assets window: upload {} video(s)", choices->size());
    if (!host_.core) {
        respond(Answer::failure("Sign in to ORVEL Tundro to upload."));
        return;
    }
    host_.post([core = host_.core, groups = std::move(*groups), project = *project_id,
                org = texts[0].value_or(""), project_name = texts[1].value_or(""),
                folder_name = texts[2].value_or(""), respond] {
        ojson ids = ojson::array();
        for (const auto& g : groups) {
            auto id = core->upload(AssetsUpload{org, project, project_name, folder_name, g});
            // Of three groups with the second failing, the first runs on, the third is never
            // started, and the page gets the error without the first one's identifier.
            if (!id) {
                // Groups started before this one keep running.
                respond(Answer::failure(id.error()));
                return;
            }
            ids.push_back(*id);
        }
        respond(Answer::result(std::move(ids)));
    });
}

void AssetsPage::download(const nlohmann::json& args, Responder respond) {
    const auto it = args.find("items");
    if (absent(args, "items")) {
        respond(Answer::failure(missing("tundro_download", "items")));
        return;
    }
    if (!host_.core) {
        respond(Answer::failure("Sign in to ORVEL Tundro to download."));
        return;
    }
    // Counting comes before a folder is chosen, so a selection that can't be read is refused
    // without showing the picker.
    const auto count = host_.core->count_items(*it);
    if (!count) {
        respond(Answer::failure(count.error()));
        return;
    }
    log("Assets window: download {} file(s)", *count);
    // `args` is a reference that may be gone when this runs, so the items are copied. Both ways to
    // a folder below call it through post, off the main thread.
    auto start = [core = host_.core, items = *it, respond](const std::filesystem::path& folder) {
        auto id = core->download(items, folder);
        respond(id ? Answer::result(*id) : Answer::failure(id.error()));
    };
    if (const auto folder = host_.core->default_folder()) {
        host_.post([start, f = std::filesystem::path(*folder)] { start(f); });
        return;
    }
    if (!host_.choose_folder) {
        respond(Answer::result(nullptr));
        return;
    }
    // The picker answers later, so the callback carries its own copy of post. A cancelled picker
    // gives null, as does a host without one, and no download starts.
    host_.choose_folder(
        [post = host_.post, start, respond](std::optional<std::filesystem::path> chosen) {
            if (!chosen) {
                respond(Answer::result(nullptr));
                return;
            }
            post([start, f = std::move(*chosen)] { start(f); });
        });
}

}  // namespace tundro::shell
