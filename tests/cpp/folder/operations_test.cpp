/*
 * Runs the blocking folder operations against real files, links and pipes in the FolderTree
 * fixture and checks both their answers and what is left on disk. Most refusals go through
 * outcome(), which turns an operation's result into one text, so that a table of cases can compare
 * unlike return types. Other tests call the operations directly to look at sizes, times and modes.
 * The later ones bring in outside conditions: a lowered file-size limit, a concurrent reader, and
 * a folder swapped for a link between two steps. Process-wide settings changed on the way, such as
 * the umask and the signal action, are put back before the results are checked.
 */
#include "folder/operations.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "fixture.hpp"
#include "folder/path_walk.hpp"

namespace orvela::folder {
namespace {

using testing::FolderTree;
namespace fs = std::filesystem;

// One operation's outcome as one text: the rendered error, "null", "ok", the
// entry's JSON, the names of a listing, or "bytes:" and the content.
enum class Op { list, stat, read, write, create, mkdir, remove, remove_recursive };

// Flattens a result so that tables can compare strings. An error becomes its rendered text
// whatever the operation, while success has a form of its own for list, stat and read and is plain
// "ok" for the rest.
std::string outcome(Op op, const std::string& root, const std::string& rel) {
    const auto err = [](const FolderError& e) { return render_folder_error(e); };
    switch (op) {
    case Op::list: {
        auto r = folder_list_blocking(root, rel);
        if (!r) return err(r.error());
        // Names are joined in the order the listing gave them, so the text also shows the sorting;
        // an empty folder gives "[]".
        std::string names;
        for (const auto& e : *r) names += (names.empty() ? "" : ",") + e.name;
        return "[" + names + "]";
    }
    case Op::stat: {
        auto r = folder_stat_blocking(root, rel);
        if (!r) return err(r.error());
        // There are two layers here: r holds an error or an answer, and the answer itself may be
        // empty, which means nothing to report at that path and is not an error.
        return *r ? (*r)->name + ":" + ((*r)->kind == FolderEntry::Kind::file ? "file" : "directory") : "null";
    }
    case Op::read: {
        auto r = folder_read_blocking(root, rel);
        return r ? "bytes:" + std::string(r->begin(), r->end()) : err(r.error());
    }
    case Op::write: {
        // The content is fixed at "new", so a refused write that did reach a file holding "old"
        // would show in its content.
        auto r = folder_write_blocking(root, rel, {'n', 'e', 'w'});
        return r ? "ok" : err(r.error());
    }
    case Op::create: {
        auto r = folder_create_file_blocking(root, rel);
        return r ? "ok" : err(r.error());
    }
    case Op::mkdir: {
        auto r = folder_mkdir_blocking(root, rel);
        return r ? "ok" : err(r.error());
    }
    case Op::remove:
    case Op::remove_recursive: {
        auto r = folder_remove_blocking(root, rel, op == Op::remove_recursive);
        return r ? "ok" : err(r.error());
    }
    }
    return "?";
}

// Starts with a space because it follows the closing quote of the path in the expected messages.
constexpr std::string_view LINK = " prowadzi przez dowiązanie poza folder";

TEST_F(FolderTree, EachOperationAnswersItsTextsForWhatIsThere) {
    put("f.txt", "old");
    folder("d");
    folder("hid");
    put("hid/.DS_Store", "");
    fs::create_symlink(outside, root / "l");
    link("ld", "d");  // a link that stays inside counts as a link too
    fs::create_symlink(outside, root / "d" / "in");
    fifo("p");
    struct Case {
        Op op;
        std::string rel, expected;
    };
    // All cases share one tree and run in order, so those that answer "ok" must leave it as it
    // was: they create a file or folder that is already there. The pairs show where operations
    // differ: a missing path is "null" for stat but NotFoundError for read, and a pipe is "null"
    // for stat, "not a regular file" for read and "not found" for create. For a path through a
    // link the message names the whole requested path, not the link.
    const Case cases[] = {
        {Op::list, "f.txt", "TypeMismatchError: „f.txt” to plik, nie folder"},
        {Op::list, "missing", "NotFoundError: nie ma: missing"},
        {Op::list, "l", "NotAllowedError: „l”" + std::string(LINK)},
        {Op::list, "ld/x", "NotAllowedError: „ld/x”" + std::string(LINK)},
        {Op::list, "f.txt/x", "NotReadableError: f.txt/x: Not a directory (os error 20)"},
        {Op::list, "d", "[]"},  // the link inside is left out
        {Op::stat, "d/in", "NotAllowedError: „d/in”" + std::string(LINK)},
        {Op::read, "d/in/x/y", "NotAllowedError: „d/in/x/y”" + std::string(LINK)},
        {Op::stat, "", "root:directory"},
        {Op::stat, "d", "d:directory"},
        {Op::stat, "missing/deeper/x", "null"},
        {Op::stat, "p", "null"},
        {Op::stat, "l", "NotAllowedError: „l”" + std::string(LINK)},
        {Op::read, "", "TypeMismatchError: „” to folder, nie plik"},
        {Op::read, "d", "TypeMismatchError: „d” to folder, nie plik"},
        {Op::read, "p", "NotAllowedError: „p” nie jest zwykłym plikiem"},
        {Op::read, "missing", "NotFoundError: nie ma: missing"},
        {Op::read, "l/outside.txt", "NotAllowedError: „l/outside.txt”" + std::string(LINK)},
        {Op::read, "f.txt", "bytes:old"},
        {Op::write, "", "TypeMismatchError: folder nie jest plikiem"},
        {Op::write, "d", "TypeMismatchError: „d” to folder, nie plik"},
        {Op::write, "missing/x", "NotFoundError: nie ma: folder nadrzędny"},
        {Op::write, "l/new.txt", "NotAllowedError: „l/new.txt”" + std::string(LINK)},
        {Op::write, "l", "NotAllowedError: „l”" + std::string(LINK)},
        {Op::create, "", "TypeMismatchError: folder nie jest plikiem"},
        {Op::create, "d", "TypeMismatchError: „d” to folder, nie plik"},
        {Op::create, "p", "NotFoundError: nie ma: p"},
        {Op::create, "missing/x", "NotFoundError: nie ma: missing/x"},
        {Op::create, "f.txt", "ok"},
        {Op::mkdir, "", "ok"},
        {Op::mkdir, "d", "ok"},
        {Op::mkdir, "f.txt", "TypeMismatchError: „f.txt” to plik, nie folder"},
        {Op::mkdir, "missing/x", "NotFoundError: nie ma: missing/x"},
        {Op::mkdir, "l/x", "NotAllowedError: „l/x”" + std::string(LINK)},
        {Op::remove, "", "NotAllowedError: nie usuwam całego wskazanego folderu"},
        {Op::remove, "missing", "NotFoundError: nie ma: missing"},
        {Op::remove, "l", "NotAllowedError: „l”" + std::string(LINK)},
        {Op::remove_recursive, "l/x", "NotAllowedError: „l/x”" + std::string(LINK)},
        {Op::remove, "hid", "InvalidModificationError: folder „hid” nie jest pusty"},
        {Op::remove, "/x", "TypeError: niepoprawna nazwa „”"},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports all the wrong cases; the
    // operation is printed as its number because an enum class has no stream output.
    for (const auto& c : cases)
        EXPECT_EQ(outcome(c.op, root_text(), c.rel), c.expected) << int(c.op) << " " << c.rel;
    // Nothing was changed by the refusals.
    EXPECT_EQ(content("f.txt"), "old");
    // is_symlink looks at the link itself, so this fails if the link was deleted or replaced by
    // what a write or mkdir made.
    EXPECT_TRUE(fs::is_symlink(root / "l"));
    EXPECT_TRUE(fs::exists(root / "hid/.DS_Store"));
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(temp_files_in(root), 0);
}

// Runs op as an unprivileged user (nobody) when the tests run as root, so the
// system's access checks apply.
std::string outcome_without_privileges(Op op, const std::string& root, const std::string& rel) {
    // Without root there is no privilege to give up, so the operation runs in this process as the
    // current user.
    if (::geteuid() != 0) return outcome(op, root, rel);
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    const pid_t child = ::fork();
    // A process that gives up root this way cannot take it back, so a child does it and the test
    // process keeps its rights for the clean-up. The child leaves through _exit, which skips the
    // exit handlers and stream flushing inherited from the test runner.
    if (child == 0) {
        ::close(fds[0]);
        // The group goes first, since setgid would be refused once the user is no longer root.
        std::string text = ::setgid(65534) == 0 && ::setuid(65534) == 0 ? outcome(op, root, rel) : "setuid failed";
        (void)!::write(fds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buf[512];
    // The parent has closed its own write end, so read returns 0 when the child exits; with that
    // end open the loop would wait for ever. Reading before waitpid also means that a text larger
    // than the pipe's buffer cannot leave both processes waiting for each other.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    ::waitpid(child, nullptr, 0);
    return text;
}

TEST_F(FolderTree, RefusedAccessIsNotAllowed) {
    // mkdtemp makes base with mode 0700, which would stop the other user before the entry under
    // test. With 0755 that user can enter and list both folders but cannot add or remove names in
    // them.
    for (const fs::path& p : {base, root}) ::chmod(p.c_str(), 0755);
    // Access needs search permission on the whole chain of folders above base as well. If one of
    // them is closed to others, the refusal would come from there and prove nothing, so the test
    // is skipped.
    for (fs::path p = base.parent_path(); p != p.root_path(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) GTEST_SKIP() << p << " is closed to others";
    }
    folder("locked");
    put("locked/f", "x");
    ::chmod((root / "locked").c_str(), 0700);
    put("secret", "x");
    ::chmod((root / "secret").c_str(), 0600);
    const std::string denied = "NotAllowedError: system nie pozwala na dostęp: ";
    // Each case meets a different missing right: reading locked, searching locked to reach f,
    // reading secret, and changing the names in root for the other four. Removing secret depends
    // on the mode of root, not on the 0600 of the file.
    const std::pair<Op, std::string> cases[] = {
        {Op::list, "locked"}, {Op::stat, "locked/f"}, {Op::read, "secret"}, {Op::write, "new.md"},
        {Op::create, "new.md"}, {Op::mkdir, "new"}, {Op::remove, "secret"},
    };
    for (const auto& [op, rel] : cases)
        EXPECT_EQ(outcome_without_privileges(op, root_text(), rel), denied + rel) << int(op);
    EXPECT_EQ(temp_files_in(root), 0);
    EXPECT_TRUE(fs::exists(root / "secret"));
    ::chmod((root / "locked").c_str(), 0755);
}

TEST_F(FolderTree, MissingOrReplacedRootAnswersTheRootCheck) {
    // The path is not created, so the root itself is missing. The message then speaks of the
    // chosen folder and not of the relative path, even when that path is "a".
    const std::string gone = (base / "gone").string();
    EXPECT_EQ(outcome(Op::list, gone, "a"), "NotFoundError: nie ma: wskazany folder");
    EXPECT_EQ(outcome(Op::stat, gone, ""), "NotFoundError: nie ma: wskazany folder");
    // A bad name is reported before the root is looked at.
    EXPECT_EQ(outcome(Op::list, gone, "a//b"), "TypeError: niepoprawna nazwa „”");
    // The unnamed stream is closed at the end of the statement, so the file is complete on disk
    // before it is used as a root.
    std::ofstream((base / "file")) << "x";
    EXPECT_EQ(outcome(Op::list, (base / "file").string(), ""), "NotFoundError: wskazany folder nie jest folderem");
}

TEST_F(FolderTree, ListingSortsByBytesAndLeavesOutWhatPagesCannotName) {
    // Each file gets 5 bytes, so that the size check below can tell a file from a folder, which
    // reports 0.
    for (const char* name : {"Zebra", "apple", "a", "a.md", "ą", ".hidden"}) put(name, "12345");
    folder("dir");
    // Names that may exist on disk but are left out: a backslash, a byte that is not UTF-8 and a
    // control character. The pipe and the link after them are left out for their type.
    put("back\\slash", "");
    put("bad\xFF", "");
    put("ctl\x01", "");
    fifo("pipe");
    link("link", "a");
    auto entries = folder_list_blocking(root_text(), "");
    ASSERT_TRUE(entries);
    std::vector<std::string> names;
    for (const auto& e : *entries) names.push_back(e.name);
    // Byte order puts "." (0x2E) before "Z" (0x5A), capitals before "a" (0x61), and "ą", which
    // starts with 0xC4, last. A name that is the beginning of another comes first, so "a" precedes
    // "a.md". The checks below rely on these positions: 1 is Zebra and 5 is dir.
    EXPECT_EQ(names, (std::vector<std::string>{".hidden", "Zebra", "a", "a.md", "apple", "dir", "ą"}));
    EXPECT_EQ((*entries)[1].size, 5u);
    EXPECT_EQ((*entries)[5].kind, FolderEntry::Kind::directory);
    EXPECT_EQ((*entries)[5].size, 0u);
}

TEST_F(FolderTree, ModificationTimesBeforeTheEpochAreZeroAndFractionsAreCut) {
    put("old", "");
    put("frac", "");
    // The first element is the access time, which UTIME_OMIT leaves alone; the second is the
    // modification time, here about a year before the epoch.
    const timespec before[2] = {{0, UTIME_OMIT}, {-86400 * 365, 500'000'000}};
    // 1 s and 999,900,000 ns are 1999.9 ms, so rounding would give 2000 where cutting gives 1999.
    const timespec fraction[2] = {{0, UTIME_OMIT}, {1, 999'900'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root / "old").c_str(), before, 0), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, (root / "frac").c_str(), fraction, 0), 0);
    EXPECT_EQ((*folder_stat_blocking(root_text(), "old"))->mtime, 0);
    EXPECT_EQ((*folder_stat_blocking(root_text(), "frac"))->mtime, 1999);
}

TEST_F(FolderTree, ReadAndWriteStopAtOneHundredMebibytes) {
    // One size is exactly at the limit and one is a byte over, so a comparison that is off by one
    // fails on one side or the other.
    for (auto [name, size] : {std::pair{"exact.bin", MAX_CORE_FILE_BYTES}, {"over.bin", MAX_CORE_FILE_BYTES + 1}}) {
        const int fd = ::open((root / name).c_str(), O_CREAT | O_WRONLY, 0644);
        // ftruncate sets the length without writing data, which gives files of this size quickly
        // and with little disk use.
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);  // sparse
        ::close(fd);
    }
    auto exact = folder_read_blocking(root_text(), "exact.bin");
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->size(), MAX_CORE_FILE_BYTES);
    // Releases the first large buffer before the test goes on to allocate another.
    exact = {};
    EXPECT_EQ(outcome(Op::read, root_text(), "over.bin"), "QuotaExceededError: „over.bin” ma ponad 100 MB");

    // One byte over the limit; removing that byte further down gives the largest content that is
    // accepted.
    std::vector<std::uint8_t> too_big(MAX_CORE_FILE_BYTES + 1);
    // The size is judged before the path, but the empty path before the size.
    EXPECT_EQ(render_folder_error(folder_write_blocking(root_text(), "a//b", too_big).error()),
              "QuotaExceededError: plik ma ponad 100 MB");
    EXPECT_EQ(render_folder_error(folder_write_blocking(root_text(), "", too_big).error()),
              "TypeMismatchError: folder nie jest plikiem");
    too_big.pop_back();
    auto written = folder_write_blocking(root_text(), "big.bin", too_big);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->size, MAX_CORE_FILE_BYTES);
}

TEST_F(FolderTree, WriteReplacesTheFileWholeAndKeepsItsMode) {
    // The old text is longer than the new one, so writing over it in place without cutting it
    // would leave a tail behind "new".
    put("notes.md", "a much longer old content");
    ::chmod((root / "notes.md").c_str(), 0640);
    auto entry = folder_write_blocking(root_text(), "notes.md", {'n', 'e', 'w'});
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->name, "notes.md");
    EXPECT_EQ(entry->size, 3u);
    EXPECT_GT(entry->mtime, 0);
    EXPECT_EQ(content("notes.md"), "new");
    // 0640 differs from the 0644 expected of a fresh file below, so this tells a kept mode from a
    // default one.
    EXPECT_EQ(fs::status(root / "notes.md").permissions() & fs::perms::all, fs::perms(0640));

    // The umask belongs to the whole process and varies between users. It is fixed at 022, under
    // which a requested 0666 becomes 0644, and put back before any assertion can leave the test.
    const mode_t old_mask = ::umask(022);
    // Empty content is a valid write: it makes a file of size 0.
    entry = folder_write_blocking(root_text(), "fresh.md", {});
    ::umask(old_mask);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->size, 0u);
    EXPECT_EQ(fs::status(root / "fresh.md").permissions() & fs::perms::all, fs::perms(0644));
    EXPECT_EQ(temp_files_in(root), 0);
}

TEST_F(FolderTree, WriteTakesLongNamesWhoseTemporaryNameWouldNotFit) {
    // The name itself fits the usual limit of 255 bytes for one component, but the temporary name
    // adds 45 bytes around it, and 252 + 45 = 297 would be refused by the file system.
    std::string emoji;
    for (int i = 0; i < 63; ++i) emoji += "😀";  // 252 bytes
    const std::string long_ascii(200, 'n');
    folder("sub");
    for (const std::string& name : {emoji, long_ascii}) {
        auto entry = folder_write_blocking(root_text(), "sub/" + name, {'x'});
        ASSERT_TRUE(entry) << render_folder_error(entry.error());
        EXPECT_EQ(entry->name, name);
        EXPECT_EQ(content(fs::path("sub") / name), "x");
    }
    // temp_files_in does not descend, so the check has to name sub itself.
    EXPECT_EQ(temp_files_in(root / "sub"), 0);
}

TEST_F(FolderTree, FailedWriteLeavesTheOldFileAndNoTemporaryFile) {
    put("big.bin", "old content");
    // The file-size limit makes the write of the temporary file fail half-way.
    struct sigaction ignore {}, previous {};
    // The default action of SIGXFSZ ends the process. With the signal ignored, a write beyond the
    // limit fails with EFBIG instead, which is error 27 in the message below.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &previous);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // Only the soft limit is lowered, because a process without privileges could not raise a
    // lowered hard limit again.
    small.rlim_cur = 1000;
    ::setrlimit(RLIMIT_FSIZE, &small);
    // 5000 bytes against a limit of 1000. The result is kept and examined after the limit and the
    // signal action are restored, since a failed assertion leaves the test at once and the limit
    // would also apply to other files the process writes.
    auto result = folder_write_blocking(root_text(), "big.bin", std::vector<std::uint8_t>(5000, 'z'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &previous, nullptr);
    ASSERT_FALSE(result);
    EXPECT_EQ(render_folder_error(result.error()), "NotReadableError: big.bin: File too large (os error 27)");
    EXPECT_EQ(content("big.bin"), "old content");
    EXPECT_EQ(temp_files_in(root), 0);
}

TEST_F(FolderTree, CreateLeavesAnExistingFileAlone) {
    put("a.md", "keep");
    auto entry = folder_create_file_blocking(root_text(), "a.md");
    ASSERT_TRUE(entry);
    // For a file that is already there the call succeeds and describes it as it is: 4 bytes, the
    // length of "keep".
    EXPECT_EQ(entry->size, 4u);
    EXPECT_EQ(content("a.md"), "keep");
    entry = folder_create_file_blocking(root_text(), "b.md");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->size, 0u);
    EXPECT_TRUE(fs::is_regular_file(root / "b.md"));
}

TEST_F(FolderTree, RecursiveRemovalDeletesLinksWithoutFollowingThem) {
    std::ofstream(outside / "precious.txt") << "keep";
    folder("tree/deep/deeper");
    put("tree/deep/deeper/x", "1");
    put("tree/.hidden", "");
    // One link leads to a folder and one to a file, as following either would do a different harm:
    // emptying outside or deleting precious.txt.
    fs::create_symlink(outside, root / "tree/deep/to-outside");
    fs::create_symlink(outside / "precious.txt", root / "tree/file-link");
    fifo("tree/pipe");
    EXPECT_EQ(outcome(Op::remove_recursive, root_text(), "tree"), "ok");
    // symlink_status does not follow links, so a link left under this name would still count as
    // existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "tree")));
    EXPECT_EQ(slurp(outside / "precious.txt"), "keep");

    // A hidden file counts as content: plain removal refuses the folder and recursive removal
    // takes it.
    folder("only-hidden");
    put("only-hidden/.x", "");
    EXPECT_EQ(outcome(Op::remove, root_text(), "only-hidden"),
              "InvalidModificationError: folder „only-hidden” nie jest pusty");
    EXPECT_EQ(outcome(Op::remove_recursive, root_text(), "only-hidden"), "ok");
    folder("empty");
    put("file", "");
    EXPECT_EQ(outcome(Op::remove, root_text(), "empty"), "ok");
    EXPECT_EQ(outcome(Op::remove, root_text(), "file"), "ok");
    // With everything removed, root must be empty; this also catches temporary entries left by the
    // removals.
    EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(FolderTree, ReaderSeesTheWholeOldOrTheWholeNewFile) {
    // Each content is one repeated letter and the lengths differ, so a mixed or cut read equals
    // neither of the two.
    const std::vector<std::uint8_t> a(300'000, 'a'), b(700'000, 'b');
    ASSERT_TRUE(folder_write_blocking(root_text(), "f", a));
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0}, reads{0};
    std::thread reader([&] {
        while (!stop) {
            auto got = folder_read_blocking(root_text(), "f");
            // A failed read counts as torn too, because the name has to stay readable while the
            // file is being replaced.
            if (!got) {
                ++torn;
                continue;
            }
            ++reads;
            if (*got != a && *got != b) ++torn;
        }
    });
    // The file starts as a, and i = 0 writes b, so each of the 30 writes really changes the
    // content.
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(folder_write_blocking(root_text(), "f", i % 2 ? a : b));
    stop = true;
    reader.join();
    EXPECT_EQ(torn, 0);
    // Without a single successful read, the zero in torn would say nothing.
    EXPECT_GT(reads, 0);
    EXPECT_EQ(temp_files_in(root), 0);
}

// One thread keeps swapping a folder inside the root for a link to a folder
// outside it; another works through that folder. Nothing outside may change.
// The moment of the race made still: a folder passes the walk, then a link or a
// file takes its place before it is opened for listing.
TEST_F(FolderTree, OpeningAFolderThatTurnedIntoALinkOrFileAfterTheWalk) {
    struct Case {
        const char* replacement;
        // The errno expected from opening: ELOOP for a link, whatever it points at, and ENOTDIR
        // for a plain file.
        int err;
    };
    for (const Case& c : {Case{"link to a folder", ELOOP}, Case{"link to a file", ELOOP}, Case{"file", ENOTDIR}}) {
        SCOPED_TRACE(c.replacement);
        folder("d");
        // path keeps what the walk saw, including a target with folder mode. The changes below
        // happen behind its back, so the opening has to notice them by itself.
        auto path = resolve_relative_path(root_text(), "d");
        ASSERT_TRUE(path && path->target && S_ISDIR(path->target->st_mode));
        fs::remove(root / "d");
        if (std::string_view(c.replacement) == "file") put("d", "x");
        else fs::create_symlink(std::string_view(c.replacement) == "link to a file" ? outside / "f" : outside, root / "d");
        std::ofstream(outside / "f") << "outside";
        // Cleared so that a value left by an earlier call cannot pass for the expected one.
        errno = 0;
        EXPECT_EQ(open_target_folder(*path), -1);
        EXPECT_EQ(errno, c.err);
        // Removes the link and not its target, so the name is free for the next round and outside
        // stays in place.
        fs::remove(root / "d");
    }
}

TEST_F(FolderTree, SwappedLinksNeverLetWorkReachOutside) {
    std::ofstream(outside / "f") << "outside";
    std::ofstream(outside / "g") << "outside";
    fs::create_directory(outside / "d");
    std::ofstream(outside / "d" / "inner") << "outside";
    folder("sub");
    fs::create_symlink(outside, root / "swap");

    std::atomic<bool> stop{false};
    // RENAME_EXCHANGE swaps the two names in one step, so sub is at any moment either the real
    // folder or the link and is not missing in between.
    std::thread swapper([&] {
        const fs::path a = root / "sub", b = root / "swap";
        while (!stop) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    });
    const std::string r = root_text();
    // Counts the writes and creations that got through. The other results are dropped, since
    // success and refusal are both right answers depending on the moment of the swap.
    int succeeded = 0;
    for (int i = 0; i < 300; ++i) {
        succeeded += bool(folder_write_blocking(r, "sub/f", {'i', 'n'}));
        (void)folder_read_blocking(r, "sub/f");
        succeeded += bool(folder_create_file_blocking(r, "sub/g"));
        (void)folder_mkdir_blocking(r, "sub/d");
        (void)folder_write_blocking(r, "sub/d/inner", {'i', 'n'});
        (void)folder_list_blocking(r, "sub/d");
        (void)folder_remove_blocking(r, "sub/d", true);
        (void)folder_remove_blocking(r, "sub/f", false);
        (void)folder_remove_blocking(r, "sub/g", false);
    }
    stop = true;
    swapper.join();
    EXPECT_GT(succeeded, 0);  // the swap did not simply block every call
    EXPECT_EQ(slurp(outside / "f"), "outside");
    EXPECT_EQ(slurp(outside / "g"), "outside");
    EXPECT_EQ(slurp(outside / "d" / "inner"), "outside");
    // The four are f, g, d and d/inner. The contents were compared above; the count also catches
    // something new created outside, such as a temporary file.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(outside)) ++entries;
    EXPECT_EQ(entries, 4);
}

}  // namespace
}  // namespace orvela::folder
