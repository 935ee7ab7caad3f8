/*
 * Runs the folder commands as the window would call them and compares the complete answers, Polish
 * error texts included. Each test gets a temporary folder tree, a fake engine whose folder picker
 * is scripted, and an in-memory database with the table of registered folders. call() sends an
 * invocation and waits for its answer, which text_of() flattens into one string with a prefix for
 * its kind. A folder has to be registered, by a pick or by registered_root(), before its id works
 * in the other commands. Several tests pass two faults at once to fix the order of the checks.
 */
#include "folder/folder_commands.hpp"

#include <sqlite3.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "fixture.hpp"
#include "folder/registry.hpp"
#include "platform/fake/fake_engine.hpp"

namespace orvela::folder {
namespace {

namespace fs = std::filesystem;
using platform::fake::NextPick;

// Hands the answer over to the waiting test, also from another thread. A promise takes one value,
// so a second answer to the same call would throw.
class Capture final : public platform::AnswerSink {
public:
    void deliver(platform::Answer answer) override { promise.set_value(std::move(answer)); }
    std::promise<platform::Answer> promise;
};

// An answer as one text: "json:...", "error:..." or "bytes:...".
std::string text_of(const platform::Answer& answer) {
    if (auto* j = std::get_if<platform::JsonAnswer>(&answer)) return "json:" + j->text;
    if (auto* e = std::get_if<platform::ErrorAnswer>(&answer)) return "error:" + e->text;
    // std::get throws if the answer is of yet another kind, so a new one can't pass as bytes.
    const auto& b = std::get<platform::BytesAnswer>(answer).bytes;
    return "bytes:" + std::string(b.begin(), b.end());
}

using Command = void (*)(core::App&, platform::Invocation);

// Builds the app around a private HOME and data folder, so that the rules for refused folders
// apply to paths inside the fixture and not to the real ones of the user.
class FolderCommands : public testing::FolderTree {
protected:
    void SetUp() override {
        // The base class has to run first, since the paths below are built from its base folder.
        FolderTree::SetUp();
        home = base / "home";
        fs::create_directories(home / "AI");
        fs::create_directories(base / "data" / "pl.orvela.desktop");
        // The text is copied before setenv, which may invalidate the pointer that getenv returned.
        saved_home = getenv("HOME") ? std::optional<std::string>(getenv("HOME")) : std::nullopt;
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
        engine = std::make_unique<platform::fake::FakeEngine>(platform::fake::FakeSinks{
            .picker_shown = [this](const std::string& title) {
                // The picker may be shown from a thread other than the test's, so the titles are
                // written under the lock.
                std::lock_guard lock(mutex);
                titles.push_back(title);
            }});
        app = std::make_unique<core::App>(*engine);
        sqlite3* db = nullptr;
        sqlite3_open(":memory:", &db);
        sqlite3_exec(db,
                     "CREATE TABLE folder_roots (id TEXT PRIMARY KEY, path TEXT NOT NULL UNIQUE, "
                     "name TEXT NOT NULL, added_at INTEGER NOT NULL);",
                     nullptr, nullptr, nullptr);
        // The state must be in place before the first command runs, because the commands look up
        // folder ids in its database.
        app->manage(std::make_unique<core::AppState>(core::Database(db), nullptr));
    }
    void TearDown() override {
        // The app was built on a reference to the engine, so it has to go first.
        app.reset();
        engine.reset();
        if (saved_home) setenv("HOME", saved_home->c_str(), 1);
        unsetenv("XDG_DATA_HOME");
        FolderTree::TearDown();
    }

    // Turns an answer that comes later into a return value. The sink is shared with the reply, so
    // one that arrives after the 20 seconds still finds a living object. A command that never
    // answers gives "no answer" and fails the comparison instead of hanging the run.
    std::string call(Command command, std::string name, platform::Payload payload) {
        auto sink = std::make_shared<Capture>();
        // The future is taken before the command starts, as the answer may be delivered during the
        // call itself.
        auto answer = sink->promise.get_future();
        command(*app, platform::Invocation{std::move(name), std::move(payload), platform::Reply(sink), engine->page()});
        if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return "no answer";
        return text_of(answer.get());
    }
    std::string call(Command command, std::string name, nlohmann::json args) {
        return call(command, std::move(name), platform::Payload(std::move(args)));
    }
    std::string pick(NextPick next) {
        // The scripted choice has to be set before the command opens the picker.
        engine->set_next_pick(std::move(next));
        return call(folder_pick, "folder_pick", nlohmann::json::object());
    }
    // Registers the fixture root directly, as a pick would.
    std::string registered_root() {
        // The lock lasts until the return, so the commands that follow can take the database
        // themselves.
        auto db = app->state()->database.lock();
        return *register_folder_root(db->handle(), root_text(), "root", 1);
    }
    // A raw payload has no named arguments; the folder and the path travel in the headers and the
    // body is the file content.
    platform::Payload raw(std::vector<platform::Header> headers, std::string body = "") {
        return platform::RawBody{std::vector<std::uint8_t>(body.begin(), body.end()), std::move(headers)};
    }
    // Whether home/AI may be picked depends on where the fixture's base folder lies. Tests ask
    // here first, so a build inside a refused system folder doesn't count as a failure.
    bool picks_allowed() { return bool(check_picked_folder(home / "AI", std::nullopt, std::nullopt)); }

    fs::path home;
    std::optional<std::string> saved_home;
    std::unique_ptr<platform::fake::FakeEngine> engine;
    std::unique_ptr<core::App> app;
    // Guards titles.
    std::mutex mutex;
    std::vector<std::string> titles;
};

TEST_F(FolderCommands, PickRegistersAFolderOnceAndAnswersCancelAndGone) {
    if (!picks_allowed()) GTEST_SKIP() << "the build folder lies in a system folder";
    const std::string first = pick({NextPick::Kind::path, home / "AI"});
    ASSERT_EQ(first.substr(0, 12), "json:{\"id\":\"") << first;
    // The part before the id, json:{"id":", is 12 characters long and the id takes the next 32. It
    // differs between runs, so it is cut out and put into the expected text.
    const std::string id = first.substr(12, 32);
    EXPECT_EQ(first, "json:{\"id\":\"" + id + "\",\"name\":\"AI\"}");
    fs::create_directory_symlink(home / "AI", base / "ai-link");
    // Picking the same folder again gives the same id, so ids already held by the page stay valid.
    EXPECT_EQ(pick({NextPick::Kind::path, home / "AI"}), first);
    EXPECT_EQ(pick({NextPick::Kind::path, base / "ai-link"}), first);  // the link's target
    EXPECT_EQ(pick({NextPick::Kind::cancel, {}}), "json:null");
    EXPECT_EQ(pick({NextPick::Kind::gone, {}}), "error:AbortError: okno wyboru zamknięte");
    // The home folder itself is refused although home/AI inside it was accepted.
    EXPECT_EQ(pick({NextPick::Kind::path, home}),
              "error:NotAllowedError: Ten folder jest za duży albo systemowy. Wskaż swój folder AI albo nowy, "
              "pusty folder.");
    EXPECT_EQ(pick({NextPick::Kind::path, base / "data"}),  // the app-data folder's parent
              "error:NotAllowedError: Ten folder jest za duży albo systemowy. Wskaż swój folder AI albo nowy, "
              "pusty folder.");
    std::ofstream(home / "file.txt") << "x";
    EXPECT_EQ(pick({NextPick::Kind::path, home / "file.txt"}), "error:NotFoundError: to nie jest folder");
    EXPECT_EQ(pick({NextPick::Kind::path, home / "gone"}), "error:NotFoundError: nie ma: wskazany folder");
    fs::create_directory(home / "z\xFF");  // a name that is not UTF-8 can't be registered
    EXPECT_EQ(pick({NextPick::Kind::path, home / "z\xFF"}),
              "error:TypeError: nazwa folderu ma znaki, których aplikacja nie obsługuje");
    std::lock_guard lock(mutex);
    // ASSERT, because front() on an empty list would be undefined.
    ASSERT_FALSE(titles.empty());
    EXPECT_EQ(titles.front(), "Wskaż folder dla czatu orvela");
}

// known depends on the registry alone and exists on what is now at the stored path. The name also
// comes from the registry, so it is still given after the folder is gone.
TEST_F(FolderCommands, RootStatusFollowsTheRegisteredPath) {
    const std::string id = registered_root();
    const auto status = [&](const std::string& root) {
        return call(folder_root, "folder_root", nlohmann::json{{"root", root}});
    };
    EXPECT_EQ(status(id), R"(json:{"known":true,"exists":true,"name":"root"})");
    EXPECT_EQ(status(""), R"(json:{"known":false,"exists":false,"name":null})");
    fs::rename(root, base / "moved");
    EXPECT_EQ(status(id), R"(json:{"known":true,"exists":false,"name":"root"})");
    // A link left at the old path counts as existing as long as it leads to a folder; a plain file
    // at the same path, further down, does not.
    fs::create_directory_symlink(base / "moved", root);
    EXPECT_EQ(status(id), R"(json:{"known":true,"exists":true,"name":"root"})");
    fs::remove(root);
    std::ofstream(root) << "now a file";
    EXPECT_EQ(status(id), R"(json:{"known":true,"exists":false,"name":"root"})");
    EXPECT_EQ(call(folder_root, "folder_root", nlohmann::json::object()),
              "error:invalid args `root` for command `folder_root`: command folder_root missing required key root");
}

// With several faults in one call the first check decides the answer, so the order is part of what
// the page sees.
TEST_F(FolderCommands, JsonCommandsCheckArgumentsThenTheIdThenThePath) {
    const std::string id = registered_root();
    put("f.md", "x");
    const std::string unknown = "error:NotFoundError: aplikacja nie zna tego folderu, wskaż go ponownie";
    EXPECT_EQ(call(folder_list, "folder_list", nlohmann::json::object()),
              "error:invalid args `root` for command `folder_list`: command folder_list missing required key root");
    EXPECT_EQ(call(folder_stat, "folder_stat", nlohmann::json{{"root", id}}),
              "error:invalid args `path` for command `folder_stat`: command folder_stat missing required key path");
    // Both the id and the path a//b are bad here, and the answer is about the id.
    EXPECT_EQ(call(folder_list, "folder_list", nlohmann::json{{"root", "nope"}, {"path", "a//b"}}), unknown);
    // An id without its first character is unknown: ids match as a whole, not by their ending.
    EXPECT_EQ(call(folder_mkdir, "folder_mkdir", nlohmann::json{{"root", id.substr(1)}, {"path", "x"}}), unknown);
    const std::string bad_recursive =
        call(folder_remove, "folder_remove", nlohmann::json{{"root", id}, {"path", "f.md"}, {"recursive", "true"}});
    EXPECT_EQ(bad_recursive.rfind("error:invalid args `recursive` for command `folder_remove`: ", 0), 0u)
        << bad_recursive;
    EXPECT_EQ(call(folder_remove, "folder_remove", nlohmann::json{{"root", id}, {"path", "f.md"}}),
              "error:invalid args `recursive` for command `folder_remove`: command folder_remove missing required "
              "key recursive");
    // Neither refused removal may have touched the file; a missing recursive flag is an error, not
    // a silent false.
    EXPECT_TRUE(fs::exists(root / "f.md"));
    EXPECT_EQ(call(folder_read, "folder_read", raw({})),
              "error:invalid args `root` for command `folder_read`: command folder_read expected a value for key "
              "root but the IPC call used a bytes payload");
}

TEST_F(FolderCommands, AnswersEntriesBytesAndNulls) {
    const std::string id = registered_root();
    const auto args = [&](const std::string& path) { return nlohmann::json{{"root", id}, {"path", path}}; };
    put("a\"b.md", "1");
    put("empty", "");
    folder("Dir ż");
    // Omitting the first entry leaves the access time alone. The modification time of 1734690000 s
    // and 123456789 ns is 1734690000123.456789 ms and is expected as 1734690000123.0, with the
    // rest of the millisecond cut off.
    const timespec t[2] = {{0, UTIME_OMIT}, {1734690000, 123'456'789}};
    for (const char* name : {"a\"b.md", "empty", "Dir ż"}) ::utimensat(AT_FDCWD, (root / name).c_str(), t, 0);
    // Compared as one text, so the order of entries, the order of keys, the escaped quote and the
    // .0 after the time all count. A folder reports size 0.
    EXPECT_EQ(call(folder_list, "folder_list", args("")),
              "json:[{\"name\":\"Dir ż\",\"kind\":\"directory\",\"size\":0,\"mtime\":1734690000123.0},"
              "{\"name\":\"a\\\"b.md\",\"kind\":\"file\",\"size\":1,\"mtime\":1734690000123.0},"
              "{\"name\":\"empty\",\"kind\":\"file\",\"size\":0,\"mtime\":1734690000123.0}]");
    EXPECT_EQ(call(folder_list, "folder_list", args("Dir ż")), "json:[]");
    // A path with nothing there is an answer of null for stat, not an error.
    EXPECT_EQ(call(folder_stat, "folder_stat", args("nothing")), "json:null");
    EXPECT_EQ(call(folder_stat, "folder_stat", args("empty")),
              R"(json:{"name":"empty","kind":"file","size":0,"mtime":1734690000123.0})");
    EXPECT_EQ(call(folder_read, "folder_read", args("a\"b.md")), "bytes:1");
    EXPECT_EQ(call(folder_read, "folder_read", args("empty")), "bytes:");
    EXPECT_EQ(call(folder_mkdir, "folder_mkdir", args("new")), "json:null");
    EXPECT_TRUE(fs::is_directory(root / "new"));
    const std::string created = call(folder_create_file, "folder_create_file", args("new/c.md"));
    // The time of a file created just now can't be known beforehand, so the comparison stops in
    // front of it.
    EXPECT_EQ(created.rfind(R"(json:{"name":"c.md","kind":"file","size":0,"mtime":)", 0), 0u) << created;
    EXPECT_EQ(call(folder_remove, "folder_remove", nlohmann::json{{"root", id}, {"path", "new"}, {"recursive", true}}),
              "json:null");
    EXPECT_FALSE(fs::exists(root / "new"));
    // A folder can be listed but not read; the refusal names it.
    EXPECT_EQ(call(folder_read, "folder_read", args("Dir ż")), "error:TypeMismatchError: „Dir ż” to folder, nie plik");
}

// Each row passes the checks of the rows before it and fails at the next one. Header values that
// are not plain ASCII are treated as missing, which is why paths arrive percent-encoded.
TEST_F(FolderCommands, WriteChecksBodyThenHeadersThenPathThenId) {
    const std::string id = registered_root();
    const std::string unknown = "error:NotFoundError: aplikacja nie zna tego folderu, wskaż go ponownie";
    struct Case {
        platform::Payload payload;
        std::string expected;
    };
    std::vector<Case> cases;
    cases.push_back({nlohmann::json::object(), "error:TypeError: treść pliku musi być bajtami"});
    cases.push_back({raw({}), "error:TypeError: brak folderu"});
    cases.push_back({raw({{"x-orvela-root", id}}), "error:TypeError: brak ścieżki"});
    cases.push_back({raw({{"x-orvela-root", "ż"}, {"x-orvela-path", "a"}}), "error:TypeError: brak folderu"});
    cases.push_back({raw({{"x-orvela-root", id}, {"x-orvela-path", "ż.md"}}), "error:TypeError: brak ścieżki"});
    // Two faults at once: the id is unknown and %G1 is no valid escape. The path error wins, so
    // decoding happens before the registry is asked.
    cases.push_back({raw({{"x-orvela-root", "nope"}, {"x-orvela-path", "%G1"}}), "error:TypeError: zła ścieżka"});
    cases.push_back({raw({{"x-orvela-root", ""}, {"x-orvela-path", "a"}}), unknown});
    // An empty path means the registered folder itself, which can't be written as a file.
    cases.push_back({raw({{"x-orvela-root", id}, {"x-orvela-path", ""}}),
                     "error:TypeMismatchError: folder nie jest plikiem"});
    for (auto& c : cases) EXPECT_EQ(call(folder_write, "folder_write", std::move(c.payload)), c.expected);

    folder("sub");
    // %2F becomes a slash, %C5%BC the letter ż and %20 a blank, while + stays a plus sign, so the
    // file is sub/ż a+b.md. The root header is found despite its capitals. The size is 7 because ś
    // and ć take two bytes each: 3 + 2 + 2.
    const std::string answer = call(folder_write, "folder_write",
                                    raw({{"X-Orvela-Root", id}, {"x-orvela-path", "sub%2F%C5%BC%20a+b.md"}}, "treść"));
    EXPECT_EQ(answer.rfind(R"(json:{"name":"ż a+b.md","kind":"file","size":7,"mtime":)", 0), 0u) << answer;
    EXPECT_EQ(content("sub/ż a+b.md"), "treść");
}

TEST_F(FolderCommands, AMissingRegistryTableIsReportedByEveryCommand) {
    {
        // The inner block releases the database before the commands below need it.
        auto db = app->state()->database.lock();
        sqlite3_exec(db->handle(), "DROP TABLE folder_roots;", nullptr, nullptr, nullptr);
    }
    // The part after the second colon is SQLite's own message, passed on unchanged.
    const std::string failure = "error:NotReadableError: baza aplikacji: no such table: folder_roots";
    EXPECT_EQ(call(folder_list, "folder_list", nlohmann::json{{"root", "x"}, {"path", ""}}), failure);
    EXPECT_EQ(call(folder_root, "folder_root", nlohmann::json{{"root", "x"}}), failure);
    EXPECT_EQ(call(folder_write, "folder_write", raw({{"x-orvela-root", "x"}, {"x-orvela-path", "a"}})), failure);
    // Where home/AI itself may not be picked, the answer could be that refusal instead of the
    // database error.
    if (picks_allowed()) {
        EXPECT_EQ(pick({NextPick::Kind::path, home / "AI"}), failure);
    }
}

}  // namespace
}  // namespace orvela::folder
