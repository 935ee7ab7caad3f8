/*
 * Carries out listing, stat, reading, writing, creating and removing inside one picked folder with
 * blocking system calls. The relative path is first resolved to an open parent descriptor, a last
 * name and the target's metadata, and the work is then done relative to that parent, so the path
 * is not walked a second time. Because the disk can change after that walk, opens refuse links and
 * several results are checked again. The low-level helpers hand back errno numbers, which the
 * operations turn into a FolderError, as only they know the relative path. No state is kept
 * between calls.
 */
#include "folder/operations.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <expected>

#include "folder/path_walk.hpp"
#include "folder/random_id.hpp"

namespace orvela::folder {
namespace {

std::string in_quotes(std::string_view text) { return "\u201E" + std::string(text) + "\u201D"; }

FolderError is_a_file(std::string_view rel) {
    return {FolderErrorKind::TypeMismatchError, in_quotes(rel) + " to plik, nie folder"};
}
FolderError is_a_folder(std::string_view rel) {
    return {FolderErrorKind::TypeMismatchError, in_quotes(rel) + " to folder, nie plik"};
}
FolderError not_a_regular_file(std::string_view rel) {
    return {FolderErrorKind::NotAllowedError, in_quotes(rel) + " nie jest zwykłym plikiem"};
}
FolderError file_over_limit(std::string_view rel) {
    return {FolderErrorKind::QuotaExceededError, in_quotes(rel) + " ma ponad 100 MB"};
}
FolderError root_is_not_a_file() { return {FolderErrorKind::TypeMismatchError, "folder nie jest plikiem"}; }
FolderError body_over_limit() { return {FolderErrorKind::QuotaExceededError, "plik ma ponad 100 MB"}; }
// Uses the ENOENT mapping, so a target found absent by the walk reads the same as one a system
// call reports missing.
FolderError not_found(std::string_view rel) { return map_io_error(ENOENT, rel); }
FolderError folder_not_empty(std::string_view rel) {
    return {FolderErrorKind::InvalidModificationError, "folder " + in_quotes(rel) + " nie jest pusty"};
}
FolderError removing_the_root() {
    return {FolderErrorKind::NotAllowedError, "nie usuwam całego wskazanego folderu"};
}

// An open of the last component that met a link (O_NOFOLLOW) is refused like
// any link on the way.
FolderError open_failure(int err, std::string_view rel) {
    if (err == ELOOP) return leads_through_link(rel);
    return map_io_error(err, rel);
}

// Returns -1 with errno as the last try left it, so callers must read errno before making another
// call. The mode matters only when flags contain O_CREAT.
int open_retrying(int dir, const char* name, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::openat(dir, name, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The entry of the target as it is now, after a write or a creation.
FolderResult<FolderEntry> entry_after_work(const ResolvedPath& path, std::string_view root, std::string_view rel) {
    // Looks through the parent descriptor that is already open, so the answer describes the same
    // folder the work was done in.
    auto st = restat_target(path, rel);
    if (!st) return std::unexpected(st.error());
    if (!*st) return std::unexpected(not_found(rel));
    auto entry = entry_from_metadata(entry_display_name(root, rel), **st);
    // A target that is neither a file nor a folder, such as a pipe that was already there, has no
    // entry and is answered as not found.
    if (!entry) return std::unexpected(not_found(rel));
    return *entry;
}

// The names of a folder's children (without "." and ".."), read in full before
// anything is changed. Takes over fd.
std::expected<std::vector<std::string>, int> read_child_names(int fd) {
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        // A failed fdopendir leaves fd with this function, and close may overwrite errno, so the
        // number is saved first.
        const int err = errno;
        ::close(fd);
        return std::unexpected(err);
    }
    std::vector<std::string> names;
    while (true) {
        // readdir returns null both at the end and on failure. Only errno tells them apart, so it
        // must be zero before every call.
        errno = 0;
        const dirent* child = ::readdir(dir);
        if (!child) {
            const int err = errno;
            ::closedir(dir);
            if (err != 0) return std::unexpected(err);
            return names;
        }
        // Without this skip a recursive removal would act on the folder itself and on its parent.
        if (std::strcmp(child->d_name, ".") == 0 || std::strcmp(child->d_name, "..") == 0) continue;
        names.emplace_back(child->d_name);
    }
}

// Removes the entry name of the folder dir with everything below it. Links are
// removed as links, never followed. Returns 0 or the error number.
int remove_tree_at(int dir, const char* name) {
    // One open decides what the name is: it succeeds only for a real folder, so no separate check
    // can go stale before the folder is read.
    const int fd = open_retrying(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOTDIR && errno != ELOOP) return errno;
        // Not a folder (a file, a link, a special file): remove the entry itself.
        if (::unlinkat(dir, name, 0) == 0) return 0;
        return errno;
    }
    // read_child_names takes over fd and has closed it by the time it returns, so a duplicate must
    // be made beforehand.
    UniqueFd keep(::dup(fd));  // the children are removed relative to this one
    if (!keep) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    auto names = read_child_names(fd);
    if (!names) return names.error();
    for (const auto& child : *names) {
        // Plain removal is tried first, so files and links go in one call and only EISDIR leads to
        // recursion. For a folder with file x and subfolder b, x is unlinked at once, while b
        // answers EISDIR, is emptied and removed by the nested call, and then the folder itself
        // goes.
        if (::unlinkat(keep.get(), child.c_str(), 0) == 0) continue;
        // The child vanished after the names were read, which is the wanted outcome.
        if (errno == ENOENT) continue;
        if (errno != EISDIR) return errno;
        // Every level keeps its own descriptor open while the deeper ones run, so nesting depth
        // costs descriptors as well as stack. The first error stops the work and leaves the rest
        // in place.
        if (int err = remove_tree_at(keep.get(), child.c_str()); err != 0) return err;
    }
    // An entry added since the names were read makes this call fail instead of being deleted
    // unseen.
    if (::unlinkat(dir, name, AT_REMOVEDIR) != 0) return errno;
    return 0;
}

// Puts bytes at target (inside dir) through the temporary file temp: a new file
// with 0666 less the umask, or the given mode when it replaces a file; synced to
// disk before the rename, and the folder synced after it.
std::expected<void, int> write_atomic(int dir, const std::string& temp, const std::vector<std::uint8_t>& bytes,
                                      const std::string& target, std::optional<mode_t> keep_mode) {
    // O_EXCL makes a name that already exists an error, so the bytes cannot end up in another file
    // or behind a link.
    UniqueFd fd(open_retrying(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) return std::unexpected(errno);
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take fewer bytes than offered. With 10 bytes and a first write of 6, done
        // becomes 6 and the next call offers the remaining 4.
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    // The umask cuts the mode given at creation but not the one given to fchmod, so the old mode
    // is restored exactly. It happens before the rename, so the target never shows up with a
    // passing mode.
    if (keep_mode && ::fchmod(fd.get(), *keep_mode) != 0) return std::unexpected(errno);
    // The data must be on disk before the name points to it, otherwise a crash after the rename
    // could leave the target empty or cut short.
    while (::fsync(fd.get()) != 0) {
        if (errno != EINTR) return std::unexpected(errno);
    }
    fd.reset();
    // The rename replaces the target in one step: a reader opening the name gets either the whole
    // old file or the whole new one.
    if (::renameat(dir, temp.c_str(), dir, target.c_str()) != 0) return std::unexpected(errno);
    // The rename itself reaches the disk only with the folder.
    UniqueFd folder(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // When the folder cannot be opened for syncing, the step is skipped and the write still counts
    // as done.
    if (folder) {
        while (::fsync(folder.get()) != 0) {
            if (errno == EINTR) continue;
            if (errno == EINVAL) break;  // the file system keeps no folder data to sync
            return std::unexpected(errno);
        }
    }
    return {};
}

}  // namespace

// Upper case sorts before lower case and accented letters come last: "Z" (0x5A), "a" (0x61), "ą"
// (0xC4 0x85).
void sort_entries_by_name(std::vector<FolderEntry>& entries) {
    // std::string compares as unsigned bytes, so this is the order of UTF-8 bytes.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
}

// Lists one level, with "" meaning the picked folder itself. A child that cannot be described is
// left out without failing the call, while a failure to read the folder fails it as a whole.
FolderResult<std::vector<FolderEntry>> folder_list_blocking(std::string_view root, std::string_view rel) {
    auto path = resolve_relative_path(root, rel);
    if (!path) return std::unexpected(path.error());
    if (!path->target) return std::unexpected(not_found(rel));
    if (!S_ISDIR(path->target->st_mode)) return std::unexpected(is_a_file(rel));

    // The metadata from the walk may be out of date by now, so the open itself refuses a link or a
    // non-folder.
    const int fd = open_target_folder(*path);
    if (fd < 0) return std::unexpected(open_failure(errno, rel));
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(map_io_error(err, rel));
    }
    std::vector<FolderEntry> entries;
    while (true) {
        errno = 0;
        const dirent* child = ::readdir(dir);
        if (!child) {
            const int err = errno;
            // A read error part way discards what was gathered, so a partial list is never passed
            // off as complete.
            if (err != 0) {
                ::closedir(dir);
                return std::unexpected(map_io_error(err, rel));
            }
            break;
        }
        const std::string_view name(child->d_name);
        if (name == "." || name == "..") continue;
        // split_relative_path would reject such a name when it came back in a path, so an entry
        // for it could not be used.
        if (!is_valid_utf8(name) || !check_entry_name(name)) continue;
        struct stat st {};
        // Without following links, a link is seen as a link and entry_from_metadata gives no entry
        // for it. A child removed since readdir fails here and is skipped.
        if (::fstatat(::dirfd(dir), child->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (auto entry = entry_from_metadata(std::string(name), st)) entries.push_back(std::move(*entry));
    }
    ::closedir(dir);
    sort_entries_by_name(entries);
    return entries;
}

// An absent target is an empty value here, not an error as in the other reading operations. A
// special file gives an empty value too.
FolderResult<std::optional<FolderEntry>> folder_stat_blocking(std::string_view root, std::string_view rel) {
    return stat_entry(root, rel);
}

// Checks kind and size twice: on the walk's metadata, which avoids opening a pipe or device at
// all, and on the opened descriptor, which is what is really read.
FolderResult<std::vector<std::uint8_t>> folder_read_blocking(std::string_view root, std::string_view rel) {
    auto path = resolve_relative_path(root, rel);
    if (!path) return std::unexpected(path.error());
    if (!path->target) return std::unexpected(not_found(rel));
    const auto& st = *path->target;
    if (S_ISDIR(st.st_mode)) return std::unexpected(is_a_folder(rel));
    if (!S_ISREG(st.st_mode)) return std::unexpected(not_a_regular_file(rel));
    if (static_cast<std::uint64_t>(st.st_size) > MAX_CORE_FILE_BYTES) return std::unexpected(file_over_limit(rel));

    // O_NONBLOCK: a pipe swapped in after the check must not hang the read.
    UniqueFd fd(open_retrying(path->parent.get(), path->name.c_str(),
                              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::unexpected(open_failure(errno, rel));
    // The name may point to a different file than during the walk. From here on the descriptor
    // decides, and it cannot be swapped.
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) return std::unexpected(map_io_error(errno, rel));
    if (S_ISDIR(opened.st_mode)) return std::unexpected(is_a_folder(rel));
    if (!S_ISREG(opened.st_mode)) return std::unexpected(not_a_regular_file(rel));
    if (static_cast<std::uint64_t>(opened.st_size) > MAX_CORE_FILE_BYTES)
        return std::unexpected(file_over_limit(rel));

    // Read at most one byte over the limit, so a file that grows is caught
    // without reading it all.
    constexpr std::size_t limit = MAX_CORE_FILE_BYTES + 1;
    // The spare byte lets the end of the file be seen without growing the buffer. A 5-byte file
    // gets 6 bytes: the first read fills 5, the next finds one free and returns 0.
    std::vector<std::uint8_t> bytes(std::min<std::size_t>(static_cast<std::size_t>(opened.st_size) + 1, limit));
    std::size_t got = 0;
    while (true) {
        // A full buffer means the file grew after fstat. It must be enlarged before reading,
        // because a read of 0 bytes returns 0 and would look like the end of the file.
        if (got == bytes.size()) {
            if (bytes.size() >= limit) break;
            bytes.resize(std::min(limit, bytes.size() * 2));
        }
        const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(map_io_error(errno, rel));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // Reaching the extra byte proves the file is over the limit. A file of exactly 104857600 bytes
    // stops one short of it and passes.
    if (got > MAX_CORE_FILE_BYTES) return std::unexpected(file_over_limit(rel));
    bytes.resize(got);
    return bytes;
}

// The empty path and the body size are checked before the disk is touched. The target is replaced
// whole through a temporary file, never written in place.
FolderResult<FolderEntry> folder_write_blocking(std::string_view root, std::string_view rel,
                                                const std::vector<std::uint8_t>& bytes) {
    if (rel.empty()) return std::unexpected(root_is_not_a_file());
    if (bytes.size() > MAX_CORE_FILE_BYTES) return std::unexpected(body_over_limit());
    auto path = resolve_relative_path(root, rel);
    if (!path) return std::unexpected(path.error());
    std::optional<mode_t> keep_mode;
    if (path->target) {
        if (S_ISDIR(path->target->st_mode)) return std::unexpected(is_a_folder(rel));
        // Only the nine permission bits carry over: 0640 stays 0640, while 04755 becomes 0755.
        if (S_ISREG(path->target->st_mode)) keep_mode = path->target->st_mode & 0777;
    }
    // With a missing parent, path->parent is the deepest folder that was found, not the one asked
    // for. Going on would put the file in the wrong place.
    if (path->parent_missing) return std::unexpected(map_io_error(ENOENT, PARENT_CONTEXT));

    // The temporary file lies in the target's own folder because a rename cannot cross file
    // systems.
    const std::string temp = temp_file_name(entry_display_name(root, rel), random_uuid_hex());
    // After a failure the temporary name is removed on a best-effort basis: the result is ignored,
    // since the file may not have been created or may already have been renamed.
    if (auto written = write_atomic(path->parent.get(), temp, bytes, path->name, keep_mode); !written) {
        ::unlinkat(path->parent.get(), temp.c_str(), 0);
        return std::unexpected(map_io_error(written.error(), rel));
    }
    return entry_after_work(*path, root, rel);
}

// Creates an empty file, or answers the entry of what is already there without changing its
// content.
FolderResult<FolderEntry> folder_create_file_blocking(std::string_view root, std::string_view rel) {
    if (rel.empty()) return std::unexpected(root_is_not_a_file());
    auto path = resolve_relative_path(root, rel);
    if (!path) return std::unexpected(path.error());
    if (path->target) {
        if (S_ISDIR(path->target->st_mode)) return std::unexpected(is_a_folder(rel));
        // Something is there already: it stays as it is.
    } else {
        if (path->parent_missing) return std::unexpected(not_found(rel));
        UniqueFd fd(open_retrying(path->parent.get(), path->name.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        // EEXIST means the name was taken after the walk. That is treated like a file found by the
        // walk, and the entry is read afresh below.
        if (!fd && errno != EEXIST) return std::unexpected(map_io_error(errno, rel));
    }
    return entry_after_work(*path, root, rel);
}

// Creates only the last component, never missing parents. A folder that already exists is a
// success, which includes the root for "".
FolderResult<void> folder_mkdir_blocking(std::string_view root, std::string_view rel) {
    auto path = resolve_relative_path(root, rel);
    if (!path) return std::unexpected(path.error());
    if (path->target) {
        if (S_ISDIR(path->target->st_mode)) return {};
        return std::unexpected(is_a_file(rel));
    }
    if (path->parent_missing) return std::unexpected(not_found(rel));
    if (::mkdirat(path->parent.get(), path->name.c_str(), 0777) == 0) return {};
    const int err = errno;
    // Something took the name after the walk. If it is a folder, the wanted state is reached;
    // otherwise the EEXIST saved above is reported, as fstatat may have changed errno.
    if (err == EEXIST) {
        struct stat st {};
        if (::fstatat(path->parent.get(), path->name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode)) return {};
    }
    return std::unexpected(map_io_error(err, rel));
}

// Never removes the picked folder itself. A folder with content goes only when recursive is set;
// for anything else the flag makes no difference.
FolderResult<void> folder_remove_blocking(std::string_view root, std::string_view rel, bool recursive) {
    if (rel.empty()) return std::unexpected(removing_the_root());
    auto path = resolve_relative_path(root, rel);
    if (!path) return std::unexpected(path.error());
    if (!path->target) return std::unexpected(not_found(rel));
    const int dir = path->parent.get();
    const char* name = path->name.c_str();

    if (!S_ISDIR(path->target->st_mode)) {
        if (::unlinkat(dir, name, 0) != 0) return std::unexpected(map_io_error(errno, rel));
        return {};
    }
    if (recursive) {
        if (int err = remove_tree_at(dir, name); err != 0) return std::unexpected(map_io_error(err, rel));
        return {};
    }
    // The folder is listed before removal so that a non-empty one gets its own error kind instead
    // of a general system error.
    const int fd = open_target_folder(*path);
    if (fd < 0) return std::unexpected(open_failure(errno, rel));
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(map_io_error(err, rel));
    }
    bool has_child = false;
    while (true) {
        errno = 0;
        const dirent* child = ::readdir(listing);
        if (!child) {
            has_child = errno != 0;  // a failed read counts as a child
            break;
        }
        if (std::strcmp(child->d_name, ".") != 0 && std::strcmp(child->d_name, "..") != 0) {
            has_child = true;
            break;
        }
    }
    ::closedir(listing);
    if (has_child) return std::unexpected(folder_not_empty(rel));
    // The system refuses to remove a non-empty folder, so a child added after the listing is not
    // lost.
    if (::unlinkat(dir, name, AT_REMOVEDIR) != 0) return std::unexpected(map_io_error(errno, rel));
    return {};
}

}  // namespace orvela::folder
