#include "folder/registry.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <regex>

#include "fixture.hpp"

namespace orvela::folder {
namespace {

namespace fs = std::filesystem;

TEST(PickRules, RefuseBroadSystemAndPrivateFolders) {
    const PickLimits anna{"/home/anna", "/data/xdg/pl.orvela.desktop"};
    const PickLimits homeless{std::nullopt, std::nullopt};
    // The XDG variables moved the settings, the data (and with it the app's own
    // folder) and the state out of the home folder.
    const PickLimits moved{"/home/anna", "/data/xdg/pl.orvela.desktop", {"/data/cfg", "/data/xdg", "/srv2/state"}};
    struct Case {
        std::string_view path;
        bool refused;
        const PickLimits* limits;
    };
    const Case cases[] = {
        {"/", true, &anna},
        {"/home", true, &anna},
        {"/home/anna", true, &anna},
        {"/home/anna/Documents/AI", false, &anna},
        {"/home/other/AI", false, &anna},
        {"/home/anna/.ssh", true, &anna},
        {"/home/anna/.aws/x", true, &anna},
        {"/home/anna/.config/x", true, &anna},
        {"/home/anna/.local/share/x", true, &anna},
        {"/home/anna/.gnupg", true, &anna},
        {"/home/anna/.pki/nssdb", true, &anna},
        {"/home/anna/AppData", true, &anna},
        {"/home/anna/Library/Application Support/x", true, &anna},
        {"/home/anna/Library/CloudStorage", true, &anna},
        {"/home/anna/Library/CloudStorage/Drive-anna", false, &anna},
        {"/home/anna/Library/Mobile Documents/x", false, &anna},
        {"/home/anna/.sshx", false, &anna},  // components, not characters
        {"/data/xdg/pl.orvela.desktop", true, &anna},
        {"/data/xdg", true, &anna},
        {"/data", true, &anna},
        {"/data/other", false, &anna},
        {"/usr", true, &anna},
        {"/usr/local/x", true, &anna},
        {"/usrx", false, &anna},
        {"/opt/x", true, &anna},
        {"/tmp/x", true, &anna},
        {"/var/lib/x", true, &anna},
        {"/etc", true, &anna},
        {"/root/x", true, &anna},
        {"/proc/1", true, &anna},
        {"/run/user/1000/x", true, &anna},
        {"/media", true, &anna},
        {"/media/anna", true, &anna},
        {"/media/anna/USB", true, &anna},
        {"/media/anna/USB/Work", false, &anna},
        {"/mnt", true, &anna},
        {"/mnt/USB", true, &anna},
        {"/mnt/USB/Work", false, &anna},
        {"/run/media/anna", true, &anna},
        {"/run/media/anna/USB", true, &anna},
        {"/run/media/anna/USB/Work", false, &anna},
        // The app's own folder holds the web view's storage and the sign-in token.
        {"/data/xdg/pl.orvela.desktop/WebKit", true, &anna},
        {"/data/xdg/pl.orvela.desktopx", false, &anna},
        {"/data/cfg", true, &moved},
        {"/data/cfg/autostart", true, &moved},
        {"/data/xdg/other-app/files", true, &moved},
        {"/data/xdg/pl.orvela.desktop/WebKit", true, &moved},
        {"/srv2/state/x", true, &moved},
        // A folder holding one of them gives the same reach into it (autostart
        // entries below the settings run at login).
        {"/srv2", true, &moved},
        {"/srv2/other", false, &moved},
        {"/data/cfgx", false, &moved},
        {"/data/work", false, &moved},
        {"/home/anna/Documents/AI", false, &moved},
        {"/home", false, &homeless},  // without a home folder the home rules are skipped
        {"/", true, &homeless},
        {"/usr/share", true, &homeless},
    };
    for (const auto& c : cases) EXPECT_EQ(is_refused_pick(c.path, *c.limits), c.refused) << c.path;
}

class PickedFolders : public testing::FolderTree {};

TEST_F(PickedFolders, CheckCanonicalisesAndJudgesTheTarget) {
    if (!check_picked_folder(base, std::nullopt, std::nullopt))
        GTEST_SKIP() << "the build folder lies in a system folder";
    folder("AI");
    link("via-link", root / "AI");
    put("file", "");
    EXPECT_EQ(check_picked_folder(root / "via-link", std::nullopt, std::nullopt), fs::canonical(root / "AI"));
    EXPECT_EQ(render_folder_error(check_picked_folder(root / "file", std::nullopt, std::nullopt).error()),
              "NotFoundError: to nie jest folder");
    EXPECT_EQ(render_folder_error(check_picked_folder(root / "missing", std::nullopt, std::nullopt).error()),
              "NotFoundError: nie ma: wskazany folder");
    // The home folder itself, given through a path that needs canonicalising.
    EXPECT_EQ(check_picked_folder(root / "AI/..", root, std::nullopt).error().kind, FolderErrorKind::NotAllowedError);
    // A home folder that does not exist is ignored.
    EXPECT_TRUE(check_picked_folder(root, root / "nobody", std::nullopt));
}

TEST_F(PickedFolders, RootExistsOnlyForAFolder) {
    folder("d");
    put("f", "");
    link("l", root / "d");
    EXPECT_TRUE(root_folder_exists((root / "d").string()));
    EXPECT_TRUE(root_folder_exists((root / "l").string()));
    EXPECT_FALSE(root_folder_exists((root / "f").string()));
    EXPECT_FALSE(root_folder_exists((root / "gone").string()));
}

struct Db {
    sqlite3* handle = nullptr;
    explicit Db(bool with_table = true) {
        sqlite3_open(":memory:", &handle);
        if (with_table)
            sqlite3_exec(handle,
                         "CREATE TABLE folder_roots (id TEXT PRIMARY KEY, path TEXT NOT NULL UNIQUE, "
                         "name TEXT NOT NULL, added_at INTEGER NOT NULL);",
                         nullptr, nullptr, nullptr);
    }
    ~Db() { sqlite3_close(handle); }
    std::int64_t added_at(const std::string& id) const {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(handle, "SELECT added_at FROM folder_roots WHERE id = ?1", -1, &s, nullptr);
        sqlite3_bind_text(s, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        std::int64_t v = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
        sqlite3_finalize(s);
        return v;
    }
};

TEST(Registry, RegistersAPathOnceUnderARandomVersionFourId) {
    Db db;
    auto first = register_folder_root(db.handle, "/home/anna/AI", "AI", 100);
    ASSERT_TRUE(first);
    EXPECT_TRUE(std::regex_match(*first, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"))) << *first;
    auto again = register_folder_root(db.handle, "/home/anna/AI", "AI2", 200);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(db.added_at(*first), 100);
    auto row = select_folder_root(db.handle, *first);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->path, "/home/anna/AI");
    EXPECT_EQ((*row)->name, "AI2");  // the name is written again at every pick
    auto other = register_folder_root(db.handle, "/home/anna/AI2", "AI2", 300);
    ASSERT_TRUE(other);
    EXPECT_NE(*other, *first);

    std::string upper = *first;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& id : {std::string(), upper}) {
        auto none = select_folder_root(db.handle, id);
        ASSERT_TRUE(none);
        EXPECT_FALSE(*none) << id;
    }
}

TEST(Registry, AMissingTableIsADatabaseError) {
    Db db(false);
    auto row = select_folder_root(db.handle, "x");
    ASSERT_FALSE(row);
    EXPECT_EQ(database_error_text(row.error()), "NotReadableError: baza aplikacji: no such table: folder_roots");
    EXPECT_FALSE(register_folder_root(db.handle, "/a", "a", 1));
}

}  // namespace
}  // namespace orvela::folder
