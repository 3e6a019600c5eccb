// Opening the ledger file: schema, migrations, the integrity check and setting aside.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "engine/ledger/ledger.h"
#include "engine/ledger/tests/ledger_testing.h"

namespace tundro {
namespace {

using testing_ledger::RawDb;
using testing_ledger::ScratchDir;

// Gives one line of text for a whole table: each column as name|type|notnull|default|pk, the
// columns joined by ", ", so that one comparison covers order, types, nullability, defaults and
// keys. The last figure is the column's place in the primary key, counted from 1, and 0 outside
// it. A table that doesn't exist has no columns and gives an empty string.
std::string columns_of(RawDb& db, std::string_view table) {
    std::string out;
    // The column notnull is quoted because NOTNULL is a keyword of SQLite's. The table name is
    // spliced in between single quotes, so it must not hold one itself.
    for (const std::string& row :
         db.rows(std::string("SELECT name, type, \"notnull\", dflt_value, pk FROM "
                             "pragma_table_info('") +
                 std::string(table) + "')")) {
        if (!out.empty()) out += ", ";
        out += row;
    }
    return out;
}

// Replaces what the file held, since an ofstream opened this way truncates. The stream closes on
// return, so the bytes are there for whatever opens the path next.
void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// A file that is missing or can't be opened reads as an empty string, not as an error. Checks that
// some bytes are gone therefore pass for an absent file too.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The order in which a directory is walked is unspecified, so the names are sorted to be
// comparable with a fixed list. Subdirectories are listed but not entered.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// "tundro-ledger.corrupt-" + digits [+ "-" + digits] + ".sqlite" + suffix
bool is_set_aside_name(std::string_view name, std::string_view suffix) {
    constexpr std::string_view head = "tundro-ledger.corrupt-";
    // The suffix comes after ".sqlite": an empty one matches the database file alone, "-shm" its
    // sibling. "tundro-ledger.corrupt-12.sqlite-shm" doesn't match the empty suffix, because it
    // doesn't end in ".sqlite".
    const std::string tail = ".sqlite" + std::string(suffix);
    if (!name.starts_with(head) || !name.ends_with(tail)) return false;
    // The head ends in a dash and the tail starts with a dot, and the two can't overlap in a name
    // that passed the check above, so the subtraction can't wrap.
    // "tundro-ledger.corrupt-1700-2.sqlite" leaves "1700-2".
    const std::string_view middle =
        name.substr(head.size(), name.size() - head.size() - tail.size());
    // The permitted characters include the dash, so both ends are checked separately: "1700-2"
    // passes, while "-2" and "1700-" don't.
    return !middle.empty() && middle.find_first_not_of("0123456789-") == std::string_view::npos &&
           middle.front() != '-' && middle.back() != '-';
}

// Whole seconds since the Unix epoch, the fraction cut off. The test for earlier set-aside files
// builds their names from it.
std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST(LedgerFile, FreshDirectoryGetsTheWholeSchemaInWalMode) {
    ScratchDir scratch;
    // Neither level exists yet, so the open has to create the parent as well as the folder itself.
    const auto dir = scratch.path() / "nested" / "data";
    {
        // The inner scope ends the ledger before the raw connection looks, so what is checked
        // below is what stayed on disk.
        auto ledger = Ledger::open(dir);
        ASSERT_TRUE(ledger) << ledger.error().message();
    }
    ASSERT_TRUE(std::filesystem::exists(dir / "tundro-ledger.sqlite"));
    RawDb db(dir / "tundro-ledger.sqlite");
    // WAL mode is recorded in the database file, so a later connection reports it as well.
    EXPECT_EQ(db.one("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(db.one("PRAGMA quick_check(1)"), "ok");
    // Names starting with sqlite_ belong to SQLite, such as the automatic indexes behind the
    // primary keys. In a fresh file rowid order is the order of creation, so the list fixes that
    // too.
    EXPECT_EQ(db.rows("SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE "
                      "'sqlite_%' ORDER BY rowid"),
              (std::vector<std::string>{
                  "table transfers", "table files", "table ranges", "table partial_ranges",
                  "table sends", "table send_files", "table send_recipients", "table send_parts",
                  "table watch_folders", "table watch_files", "index watch_files_send"}));

    // Written the way columns_of prints them. In watch_files, "size|INTEGER|1|NULL|3" is a NOT
    // NULL column without a default, third in the primary key. A plain TEXT PRIMARY KEY such as
    // transfers.id shows notnull as 0, because SQLite doesn't imply NOT NULL there. A column added
    // to the schema must be added here at the same place.
    const std::pair<std::string_view, std::string_view> tables[] = {
        {"transfers",
         "id|TEXT|0|NULL|1, link_id|TEXT|1|NULL|0, folder|TEXT|1|NULL|0, title|TEXT|1|NULL|0, "
         "started_at|INTEGER|1|NULL|0, finished_at|INTEGER|0|NULL|0, state|TEXT|1|NULL|0, "
         "mhl_path|TEXT|0|NULL|0"},
        {"files",
         "transfer_id|TEXT|1|NULL|1, file_key|TEXT|1|NULL|2, path|TEXT|1|NULL|0, "
         "size|INTEGER|1|NULL|0, range_bytes|INTEGER|1|NULL|0, etag|TEXT|0|NULL|0, "
         "md5|TEXT|0|NULL|0, md5_at|TEXT|0|NULL|0, state|TEXT|1|NULL|0, "
         "attempts|INTEGER|1|0|0, error|TEXT|0|NULL|0, position|INTEGER|1|0|0"},
        {"ranges", "transfer_id|TEXT|1|NULL|1, file_key|TEXT|1|NULL|2, idx|INTEGER|1|NULL|3"},
        {"partial_ranges",
         "transfer_id|TEXT|1|NULL|1, file_key|TEXT|1|NULL|2, idx|INTEGER|1|NULL|3, "
         "bytes|INTEGER|1|NULL|0"},
        {"sends",
         "id|TEXT|0|NULL|1, title|TEXT|1|NULL|0, org_id|TEXT|1|NULL|0, "
         "project_id|TEXT|1|NULL|0, link_id|TEXT|0|NULL|0, new_link_title|TEXT|0|NULL|0, "
         "link_title|TEXT|1|NULL|0, project_name|TEXT|1|NULL|0, root_name|TEXT|0|NULL|0, "
         "destination|TEXT|1|NULL|0, started_at|INTEGER|1|NULL|0, "
         "finished_at|INTEGER|0|NULL|0, state|TEXT|1|NULL|0, error|TEXT|0|NULL|0, "
         "prepared|TEXT|0|NULL|0, watch_id|TEXT|0|NULL|0, root_folder_id|TEXT|0|NULL|0, "
         "members_only|INTEGER|1|0|0"},
        {"send_files",
         "send_id|TEXT|1|NULL|1, file_key|TEXT|1|NULL|2, position|INTEGER|1|NULL|0, "
         "local_path|TEXT|1|NULL|0, rel_path|TEXT|1|NULL|0, folder_path|TEXT|1|NULL|0, "
         "size|INTEGER|1|NULL|0, mtime|INTEGER|1|NULL|0, video|INTEGER|1|NULL|0, "
         "content_type|TEXT|1|NULL|0, state|TEXT|1|NULL|0, error|TEXT|0|NULL|0, "
         "upload_id|TEXT|0|NULL|0, send_ref|TEXT|0|NULL|0, mode|TEXT|0|NULL|0, "
         "part_size|INTEGER|1|0|0, part_count|INTEGER|1|0|0, growing|INTEGER|1|0|0"},
        {"send_recipients",
         "send_id|TEXT|1|NULL|1, position|INTEGER|1|NULL|0, user_id|TEXT|0|NULL|0, "
         "name|TEXT|1|NULL|0, email|TEXT|1|NULL|2, state|TEXT|1|NULL|0, error|TEXT|0|NULL|0"},
        {"send_parts",
         "send_id|TEXT|1|NULL|1, file_key|TEXT|1|NULL|2, part|INTEGER|1|NULL|3, "
         "etag|TEXT|0|NULL|0, size|INTEGER|1|NULL|0"},
        {"watch_folders",
         "id|TEXT|0|NULL|1, path|TEXT|1|NULL|0, org_id|TEXT|1|NULL|0, "
         "project_id|TEXT|1|NULL|0, project_name|TEXT|1|NULL|0, link_id|TEXT|1|NULL|0, "
         "link_title|TEXT|1|NULL|0, root_folder_id|TEXT|0|NULL|0, state|TEXT|1|NULL|0, "
         "confirmed|INTEGER|1|NULL|0, created_at|INTEGER|1|NULL|0"},
        {"watch_files",
         "watch_id|TEXT|1|NULL|1, rel_path|TEXT|1|NULL|2, size|INTEGER|1|NULL|3, "
         "mtime_ns|INTEGER|1|NULL|4, state|TEXT|1|NULL|0, send_id|TEXT|0|NULL|0, "
         "at|INTEGER|1|NULL|0, exact_name|INTEGER|1|0|0"},
    };
    for (const auto& [table, expected] : tables) {
        EXPECT_EQ(columns_of(db, table), expected) << table;
    }
    // The rows come in the order of the index's columns, and that order matters: with watch_id
    // first, the index also serves lookups by watch_id alone.
    EXPECT_EQ(db.rows("SELECT name FROM pragma_index_info('watch_files_send')"),
              (std::vector<std::string>{"watch_id", "send_id"}));
}

// Permission bits of a path, or -1.
int mode_of(const std::filesystem::path& path) {
    // lstat looks at a symbolic link itself instead of following it. The mask drops the file type
    // but keeps the setuid, setgid and sticky bits, so a result equal to 0700 also says that none
    // of those is set. The -1 equals no expected mode, so a missing file fails the comparison.
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

// Sets the process's umask for the life of the value.
class Umask {
  public:
    // umask sets the new mask and returns the old one in a single call. The mask belongs to the
    // whole process, so files made by other threads in the meantime are affected too.
    explicit Umask(mode_t mask) : before_(::umask(mask)) {}
    ~Umask() { ::umask(before_); }
    // A copy would put the old mask back when the first of the two is destroyed, while the other
    // is still meant to hold the new one.
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

  private:
    mode_t before_;
};

// The ledger holds review-link addresses, e-mail addresses and local paths: no other user of the
// computer may read it, whatever the umask lets through.
TEST(LedgerFile, TheFolderAndItsFilesAreThisUsersAlone) {
    // Under this mask a plain mkdir gives 0755 and a plainly created file 0644, so the stricter
    // modes found below can't come from the environment the test runs in.
    const Umask common(022);
    ScratchDir scratch;
    const auto dir = scratch.path() / "share" / "io.orvel.tundro";
    auto ledger = Ledger::open(dir);
    ASSERT_TRUE(ledger) << ledger.error().message();
    // The write makes sure there is a -wal and a -shm file to look at. The ledger must stay open
    // during the checks, as SQLite normally removes both when the last connection closes.
    ASSERT_TRUE(ledger->put_watch_files(
        "w1", std::vector<WatchFileRow>{{"clip.mov", 5, 7, "sent", "s1", 101}}));
    EXPECT_EQ(mode_of(dir), 0700);
    for (const char* name :
         {"tundro-ledger.sqlite", "tundro-ledger.sqlite-wal", "tundro-ledger.sqlite-shm"}) {
        EXPECT_EQ(mode_of(dir / name), 0600) << name;
    }
}

// What an earlier version left open to others is taken back: the folder when the app starts
// (which notes the mode it had), and folder and files whenever the ledger is opened.
TEST(LedgerFile, WhatAnEarlierVersionLeftOpenIsTightened) {
    const Umask common(022);
    ScratchDir scratch;
    const auto dir = scratch.path() / "io.orvel.tundro";
    // 0755 has no bit in common with the mask 022, so the folder really gets the mode asked for.
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    // The mode it had, once; nothing once it is private.
    const auto kept = [](const std::filesystem::path& folder) {
        const auto result = ledger::keep_private(folder);
        EXPECT_TRUE(result.has_value());
        return result.value_or(std::nullopt);
    };
    EXPECT_EQ(kept(dir), std::optional<unsigned>(0755));
    EXPECT_EQ(mode_of(dir), 0700);
    EXPECT_EQ(kept(dir), std::nullopt);
    // Here the folder and its parent are both missing: it is created private, and there is no
    // earlier mode to hand back.
    const auto fresh = scratch.path() / "fresh" / "io.orvel.tundro";
    EXPECT_EQ(kept(fresh), std::nullopt);
    EXPECT_EQ(mode_of(fresh), 0700);

    // Opened up again, so that the tightening seen below is the work of Ledger::open and not of
    // the keep_private calls above.
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    // This connection stays open until the test ends. With its write in WAL mode it keeps the -wal
    // and -shm files on disk, so that the ledger meets all three files already there.
    RawDb old(dir / ledger::file_name);
    old.exec("PRAGMA journal_mode = WAL");
    old.exec("CREATE TABLE kept (x); INSERT INTO kept VALUES (1)");
    const char* const names[] = {"tundro-ledger.sqlite", "tundro-ledger.sqlite-wal",
                                 "tundro-ledger.sqlite-shm"};
    // chmod isn't subject to the umask, so the mode is exactly 0644. It fails on a missing path,
    // so this also proves that all three files exist.
    for (const char* name : names)
        ASSERT_EQ(::chmod((dir / name).c_str(), 0644), 0) << name;
    auto ledger = Ledger::open(dir);
    ASSERT_TRUE(ledger) << ledger.error().message();
    EXPECT_EQ(mode_of(dir), 0700);
    for (const char* name : names)
        EXPECT_EQ(mode_of(dir / name), 0600) << name;
}

TEST(LedgerFile, OlderFileGainsTheAddedColumnsOnce) {
    ScratchDir scratch;
    {
        RawDb old(scratch.file());
        // The tables as they were before some columns came: sends lacks watch_id, root_folder_id
        // and members_only, send_files lacks growing, and watch_files lacks exact_name. Each has a
        // row, so the test sees what existing data reads as after the migration. char(65533) is
        // U+FFFD, the replacement character.
        old.exec(R"sql(
            CREATE TABLE sends (id TEXT PRIMARY KEY, title TEXT NOT NULL, org_id TEXT NOT NULL,
                project_id TEXT NOT NULL, link_id TEXT, new_link_title TEXT,
                link_title TEXT NOT NULL, project_name TEXT NOT NULL, root_name TEXT,
                destination TEXT NOT NULL, started_at INTEGER NOT NULL, finished_at INTEGER,
                state TEXT NOT NULL, error TEXT, prepared TEXT);
            CREATE TABLE send_files (send_id TEXT NOT NULL, file_key TEXT NOT NULL,
                position INTEGER NOT NULL, local_path TEXT NOT NULL, rel_path TEXT NOT NULL,
                folder_path TEXT NOT NULL, size INTEGER NOT NULL, mtime INTEGER NOT NULL,
                video INTEGER NOT NULL, content_type TEXT NOT NULL, state TEXT NOT NULL,
                error TEXT, upload_id TEXT, send_ref TEXT, mode TEXT,
                part_size INTEGER NOT NULL DEFAULT 0, part_count INTEGER NOT NULL DEFAULT 0,
                PRIMARY KEY (send_id, file_key));
            INSERT INTO sends VALUES ('s1', 'Title', 'o', 'p', NULL, NULL, 'Link', 'Project',
                NULL, 'dest', 100, NULL, 'paused', NULL, NULL);
            INSERT INTO send_files VALUES ('s1', 'f0', 0, '/a', 'a', '', 5, 7, 1, 'video/mp4',
                'queued', NULL, 'u1', NULL, 'multipart', 5, 1);
            CREATE TABLE watch_files (watch_id TEXT NOT NULL, rel_path TEXT NOT NULL,
                size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, state TEXT NOT NULL,
                send_id TEXT, at INTEGER NOT NULL,
                PRIMARY KEY (watch_id, rel_path, size, mtime_ns));
            INSERT INTO watch_files VALUES ('w1', 'clip' || char(65533) || '.mov', 5, 7, 'sent',
                's1', 100);
        )sql");
    }
    // Opens a connection of its own for each call, so it can look at the file while a ledger is
    // open on it.
    const auto send_columns_after = [&] {
        RawDb db(scratch.file());
        return columns_of(db, "sends") + " / " + columns_of(db, "send_files");
    };
    std::string first_columns;
    {
        auto ledger = Ledger::open(scratch.path());
        ASSERT_TRUE(ledger) << ledger.error().message();
        auto send = ledger->send("s1");
        // Two layers again: the read worked, and it found a row.
        ASSERT_TRUE(send && *send);
        // The old row has no values for the added columns. The nullable ones read as absent, and
        // members_only takes its default of 0.
        EXPECT_EQ((*send)->watch_id, std::nullopt);
        EXPECT_EQ((*send)->root_folder_id, std::nullopt);
        EXPECT_FALSE((*send)->members_only);
        EXPECT_EQ((*send)->title, "Title");
        auto files = ledger->send_files("s1");
        ASSERT_TRUE(files && files->size() == 1);
        EXPECT_FALSE(files->front().growing);
        EXPECT_EQ(files->front().upload_id, "u1");
        // The earlier version's row holds its name as shown; rows written now hold the bytes.
        ASSERT_TRUE(ledger->put_watch_files(
            "w1", std::vector<WatchFileRow>{{"clip\xff.mov", 5, 7, "sent", "s1", 101}}));
        // Size and modification time are the same in both rows, but the name is part of the
        // primary key: "clip\xef\xbf\xbd.mov" and "clip\xff.mov" differ in bytes, so the second
        // row joins the first instead of replacing it. The byte 0xff can't occur in valid UTF-8,
        // which makes it a name that no text form can hold exactly.
        auto watched = ledger->watch_files("w1");
        ASSERT_TRUE(watched && watched->size() == 2);
        EXPECT_EQ((*watched)[0].rel_path, "clip\xef\xbf\xbd.mov");
        EXPECT_FALSE((*watched)[0].exact_name);
        EXPECT_EQ((*watched)[1].rel_path, "clip\xff.mov");
        EXPECT_TRUE((*watched)[1].exact_name);
        first_columns = send_columns_after();
    }
    // Added columns stand at the end of their table, in the order they were added. The NOT NULL
    // ones need their default of 0: SQLite refuses to add a NOT NULL column without a default
    // other than NULL.
    EXPECT_TRUE(first_columns.ends_with(
        "watch_id|TEXT|0|NULL|0, root_folder_id|TEXT|0|NULL|0, members_only|INTEGER|1|0|0 / "
        "send_id|TEXT|1|NULL|1, file_key|TEXT|1|NULL|2, position|INTEGER|1|NULL|0, "
        "local_path|TEXT|1|NULL|0, rel_path|TEXT|1|NULL|0, folder_path|TEXT|1|NULL|0, "
        "size|INTEGER|1|NULL|0, mtime|INTEGER|1|NULL|0, video|INTEGER|1|NULL|0, "
        "content_type|TEXT|1|NULL|0, state|TEXT|1|NULL|0, error|TEXT|0|NULL|0, "
        "upload_id|TEXT|0|NULL|0, send_ref|TEXT|0|NULL|0, mode|TEXT|0|NULL|0, "
        "part_size|INTEGER|1|0|0, part_count|INTEGER|1|0|0, growing|INTEGER|1|0|0"))
        << first_columns;

    // The second open meets a file that already has the columns. Adding one again would be a
    // duplicate column error in SQLite, so the open must notice that they exist.
    auto again = Ledger::open(scratch.path());
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(send_columns_after(), first_columns);
}

// Fills a table of the test's own and damages one of its pages: the schema still reads, so
// only the integrity check notices.
void damage_behind_the_schema(const std::filesystem::path& file) {
    std::int64_t page = 0;
    std::int64_t page_size = 0;
    {
        RawDb db(file);
        db.exec("CREATE TABLE filler (x TEXT)");
        // 200 rows of 500 characters are 100,000 bytes, more than the largest page SQLite allows
        // (65,536), so the table spreads over several pages. The precision in '%.500c' repeats the
        // character 500 times.
        db.exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
            "INSERT INTO filler SELECT printf('%.500c', 'x') FROM n");
        page = std::stoll(db.one("SELECT rootpage FROM sqlite_master WHERE name = 'filler'"));
        page_size = std::stoll(db.one("PRAGMA page_size"));
        // In WAL mode the new pages may still be in the log alone. The checkpoint moves them into
        // the main file and empties the log. Without it the garbage could be hidden or overwritten
        // by the log's copy of the page.
        db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    // Opening for reading and writing together keeps the contents. Opening for writing alone would
    // empty the file.
    std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    // Pages count from 1: with a page size of 4096, page 12 starts at 11 * 4096 = 45056. The 64
    // bytes cover the page's header, whose first byte gives the kind of page, and 0xff is none of
    // the kinds SQLite knows. The schema table is rooted in page 1 and isn't touched.
    out.seekp((page - 1) * page_size);
    const std::string garbage(64, '\xff');
    out.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

TEST(LedgerFile, IntegrityCheckRunsOncePerDirectoryAndAgainAfterAFailure) {
    ScratchDir scratch;
    // The ledger returned here is closed again at the end of the statement, before the file is
    // damaged. What remains is the note that this directory has been checked.
    ASSERT_TRUE(Ledger::open(scratch.path()));
    damage_behind_the_schema(scratch.file());

    // Already checked in this process: the damage goes unnoticed.
    {
        auto second = Ledger::open_checked(scratch.path());
        ASSERT_TRUE(second) << second.error().message();
    }

    ledger::forget_checked(scratch.path());
    // The second round shows that a failed check isn't remembered as done: if it were, the damaged
    // file would open this time. The file must also still be in place, since open_checked reports
    // the damage and leaves the setting aside to Ledger::open.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto checked = Ledger::open_checked(scratch.path());
        ASSERT_FALSE(checked) << "attempt " << attempt;
        EXPECT_EQ(checked.error().code, SQLITE_CORRUPT);
        // "ok" is what SQLite's check answers for a sound file. The error has to carry what the
        // check found instead.
        EXPECT_NE(checked.error().message(), "ok");
        EXPECT_TRUE(std::filesystem::exists(scratch.file()));
    }

    // Ledger::open sets the damaged file aside and starts afresh.
    testing::internal::CaptureStderr();
    auto fresh = Ledger::open(scratch.path());
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(fresh) << fresh.error().message();
    EXPECT_NE(log.find("the ledger was unreadable ("), std::string::npos) << log;
    auto sends = fresh->sends();
    ASSERT_TRUE(sends);
    EXPECT_TRUE(sends->empty());
    RawDb db(scratch.file());
    // The filler table was in the damaged file, so its absence shows that this is a new file and
    // not the old one repaired.
    EXPECT_EQ(db.rows("SELECT name FROM sqlite_master WHERE name = 'filler'").size(), 0u);
}

TEST(LedgerFile, UnreadableFileIsSetAsideWithWhateverSiblingsItHas) {
    // SQLite itself drops a WAL it cannot use when the failed connection closes; what is still
    // beside the file when it is set aside follows it.
    struct Case {
        const char* name;
        bool wal;
        bool shm;
    };
    // Each case gets a scratch directory of its own, so files set aside in one can't be found by
    // the next.
    for (const Case c : {Case{"alone", false, false}, Case{"with shm", false, true},
                         Case{"with wal and shm", true, true}}) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        // It doesn't begin with the header of an SQLite database, which is what leads to the "file
        // is not a database" text in the log line below.
        const std::string junk = "this is not an SQLite database, just bytes";
        write_file(scratch.file(), junk);
        const auto live_wal = scratch.path() / "tundro-ledger.sqlite-wal";
        const auto live_shm = scratch.path() / "tundro-ledger.sqlite-shm";
        if (c.wal) write_file(live_wal, "wal bytes");
        if (c.shm) write_file(live_shm, "shm bytes");

        testing::internal::CaptureStderr();
        auto ledger = Ledger::open(scratch.path());
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(ledger) << ledger.error().message();

        std::string aside;
        for (const std::string& name : names_in(scratch.path())) {
            if (is_set_aside_name(name, "")) aside = name;
        }
        ASSERT_FALSE(aside.empty());
        const auto aside_path = scratch.path() / aside;
        EXPECT_EQ(read_file(aside_path), junk);
        // The whole captured text is compared, so a second line or any other output would fail.
        // The path is the full one, directory included.
        EXPECT_EQ(log,
                  "[orvel-tundro] the ledger was unreadable (file is not a database); set "
                  "aside as " +
                      aside_path.string() + "\n");
        // With both siblings present neither branch runs. What SQLite leaves of them is its own
        // matter, so for that case there are just the checks below.
        if (c.shm && !c.wal) {
            EXPECT_EQ(read_file(aside_path.string() + "-shm"), "shm bytes");
        } else if (!c.shm) {
            EXPECT_FALSE(std::filesystem::exists(aside_path.string() + "-shm"));
        }
        // Nothing of the old file stays beside the fresh one.
        EXPECT_NE(read_file(live_wal), "wal bytes");
        EXPECT_NE(read_file(live_shm), "shm bytes");

        // A write and a read show that the fresh file is usable, not merely present.
        ASSERT_TRUE(ledger->put_transfer(TransferRow{.id = "t",
                                                     .link_id = "l",
                                                     .folder = "/d",
                                                     .title = "T",
                                                     .started_at = 1,
                                                     .state = "running"}));
        auto listed = ledger->transfers();
        ASSERT_TRUE(listed);
        EXPECT_EQ(listed->size(), 1u);
    }
}

TEST(LedgerFile, SettingAsideNeverOverwritesAnEarlierSetAsideFile) {
    ScratchDir scratch;
    // Earlier set-aside files for every second this test can run in.
    const std::int64_t now = now_seconds();
    // If now is 1000, this takes the names for 999 to 1030. Setting aside within that span finds
    // the plain name for the second in use and has to choose another.
    for (std::int64_t t = now - 1; t <= now + 30; ++t) {
        write_file(scratch.path() / ("tundro-ledger.corrupt-" + std::to_string(t) + ".sqlite"),
                   "earlier " + std::to_string(t));
    }
    // The second round overwrites the fresh ledger of the first with junk. By then the file set
    // aside in the first round is in the way as well, so the second must not land on that either.
    for (const std::string_view junk : {"first junk", "second junk"}) {
        write_file(scratch.file(), junk);
        write_file(scratch.path() / "tundro-ledger.sqlite-shm", std::string(junk) + " shm");
        testing::internal::CaptureStderr();
        auto ledger = Ledger::open(scratch.path());
        // The text isn't needed, but the capture has to be ended: googletest allows one capture of
        // stderr at a time, and the next round starts another.
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(ledger) << ledger.error().message();
    }
    for (std::int64_t t = now - 1; t <= now + 30; ++t) {
        EXPECT_EQ(
            read_file(scratch.path() / ("tundro-ledger.corrupt-" + std::to_string(t) + ".sqlite")),
            "earlier " + std::to_string(t));
    }
    std::vector<std::string> junk_kept;
    for (const std::string& name : names_in(scratch.path())) {
        // The names chosen can't be known beforehand, so the files are recognised by pattern and
        // then told apart by content. Both rounds must have kept the database and its -shm file.
        if (!is_set_aside_name(name, "") && !is_set_aside_name(name, "-shm")) continue;
        const std::string bytes = read_file(scratch.path() / name);
        if (!bytes.starts_with("earlier")) junk_kept.push_back(bytes);
    }
    std::sort(junk_kept.begin(), junk_kept.end());
    EXPECT_EQ(junk_kept, (std::vector<std::string>{"first junk", "first junk shm", "second junk",
                                                   "second junk shm"}));
}

TEST(LedgerFile, FileThatCannotBeMovedStaysAndTheOpenFails) {
    if (::geteuid() == 0) GTEST_SKIP() << "root may rename in a read-only directory";
    ScratchDir scratch;
    write_file(scratch.file(), "not a database");
    // Renaming needs write permission on the directory, not on the file. Without it the file can
    // still be read and found unreadable as a database, but not moved. The test relies on the open
    // leaving this mode, already closed to others, as it is.
    std::filesystem::permissions(
        scratch.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec,
        std::filesystem::perm_options::replace);
    testing::internal::CaptureStderr();
    auto ledger = Ledger::open(scratch.path());
    const std::string log = testing::internal::GetCapturedStderr();
    // Put back before the first ASSERT, which returns from the test when it fails and would leave
    // behind a directory whose files can't be deleted.
    std::filesystem::permissions(scratch.path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    ASSERT_FALSE(ledger);
    // The caller gets the reason the file couldn't be used. The failed move shows up in the log
    // alone.
    EXPECT_EQ(ledger.error().code, SQLITE_NOTADB);
    EXPECT_EQ(read_file(scratch.file()), "not a database");
    EXPECT_NE(log.find("and couldn't be set aside: "), std::string::npos) << log;
}

TEST(LedgerFile, DirectoryThatCannotBeCreatedFailsWithoutSettingAside) {
    ScratchDir scratch;
    write_file(scratch.path() / "plain", "a file, not a directory");
    // A component of the path is a regular file, so the directory can't be made. There is no
    // database to set aside, and the listing below shows that nothing was created or renamed.
    auto ledger = Ledger::open(scratch.path() / "plain" / "data");
    ASSERT_FALSE(ledger);
    EXPECT_EQ(ledger.error().code, SQLITE_CANTOPEN);
    EXPECT_EQ(names_in(scratch.path()), std::vector<std::string>{"plain"});
}

TEST(LedgerFile, BusyFileIsNotSetAside) {
    ScratchDir scratch;
    RawDb holder(scratch.file());
    // Outside WAL mode an exclusive transaction keeps readers out as well. In WAL mode they could
    // go on reading, and the open might not be refused at all.
    holder.exec("PRAGMA journal_mode = DELETE");
    holder.exec("CREATE TABLE held (x)");
    holder.exec("BEGIN EXCLUSIVE");
    holder.exec("INSERT INTO held VALUES (1)");

    auto ledger = Ledger::open(scratch.path());
    ASSERT_FALSE(ledger);
    // A lock says nothing about the contents. Treating it like damage would move a database away
    // from the connection that is using it.
    EXPECT_EQ(ledger.error().code, SQLITE_BUSY);
    // The commit also deletes the rollback journal, which would otherwise appear in the listing
    // below next to the database.
    holder.exec("COMMIT");
    EXPECT_EQ(names_in(scratch.path()), std::vector<std::string>{"tundro-ledger.sqlite"});
}

}  // namespace
}  // namespace tundro
