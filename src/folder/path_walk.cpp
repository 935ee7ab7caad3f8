/*
 * Resolves a relative path below the picked folder one component at a time, holding each folder by
 * descriptor, so that no link met on the way is followed. The result carries the parent
 * descriptor, the last name and the target's metadata if it exists, and the other functions work
 * from that result. An absent target or parent is recorded in the result and is not an error,
 * which leaves the decision to the caller. Links are allowed only in the root path itself.
 */
#include "folder/path_walk.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace orvela::folder {

// Marks the descriptor as gone, so a second call does nothing and cannot close a number the system
// has since given to another file.
void UniqueFd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

namespace {

// The root, opened as a folder. The registered path may be a link to a folder.
FolderResult<UniqueFd> open_root(std::string_view root) {
    // A string_view need not end in a null byte, which open requires.
    const std::string path(root);
    // O_PATH gives a descriptor that serves only as a starting point for further calls, so the
    // folder itself need not be readable.
    UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (fd) return fd;
    const int err = errno;
    struct stat st {};
    // After a failed open, stat finds the most telling reason: its own error, a path that is not a
    // folder, or else the error of the open.
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(map_io_error(errno, ROOT_CONTEXT));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(root_not_a_folder());
    return std::unexpected(map_io_error(err, ROOT_CONTEXT));
}

}  // namespace

// The path rules are checked before the root is opened, so a malformed path is refused without
// touching the disk.
FolderResult<ResolvedPath> resolve_relative_path(std::string_view root, std::string_view rel) {
    auto pieces = split_relative_path(rel);
    if (!pieces) return std::unexpected(pieces.error());
    auto root_fd = open_root(root);
    if (!root_fd) return std::unexpected(root_fd.error());

    ResolvedPath out;
    out.parent = std::move(*root_fd);
    // For "" the root descriptor stands in as parent, the name stays empty, and the target is the
    // root itself.
    if (pieces->empty()) {
        struct stat st {};
        if (::fstat(out.parent.get(), &st) != 0) return std::unexpected(map_io_error(errno, ROOT_CONTEXT));
        out.target = st;
        return out;
    }

    const std::size_t last = pieces->size() - 1;
    for (std::size_t i = 0; i < last; ++i) {
        const std::string piece((*pieces)[i]);
        // Opening a whole path at once would follow links in its middle, since O_NOFOLLOW covers
        // only the last component. Together with O_PATH it opens a link itself, which the check
        // below then refuses.
        UniqueFd next(::openat(out.parent.get(), piece.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            if (errno == ENOENT) {
                // For "a/b/c.txt" without "b", parent stays at "a" and name is "c.txt". Callers
                // must test parent_missing before they create anything through parent.
                out.parent_missing = true;
                out.name = std::string((*pieces)[last]);
                return out;
            }
            return std::unexpected(map_io_error(errno, rel));
        }
        struct stat st {};
        if (::fstat(next.get(), &st) != 0) return std::unexpected(map_io_error(errno, rel));
        if (S_ISLNK(st.st_mode)) return std::unexpected(leads_through_link(rel));
        // Below a file: what the system answers for a path that goes on below one.
        if (!S_ISDIR(st.st_mode)) return std::unexpected(map_io_error(ENOTDIR, rel));
        out.parent = std::move(next);
    }

    out.name = std::string((*pieces)[last]);
    auto target = restat_target(out, rel);
    if (!target) return std::unexpected(target.error());
    out.target = *target;
    return out;
}

// An empty value means nothing is there, while a link is an error. It can be called again after a
// change, because it uses the stored parent descriptor.
FolderResult<std::optional<struct stat>> restat_target(const ResolvedPath& path, std::string_view rel) {
    if (path.parent_missing) return std::optional<struct stat>{};
    struct stat st {};
    // The root has no name within its parent descriptor, so it is addressed as ".".
    const char* name = path.is_root() ? "." : path.name.c_str();
    if (::fstatat(path.parent.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::optional<struct stat>{};
        return std::unexpected(map_io_error(errno, rel));
    }
    if (S_ISLNK(st.st_mode)) return std::unexpected(leads_through_link(rel));
    return std::optional<struct stat>(st);
}

std::optional<FolderEntry> entry_from_metadata(std::string name, const struct stat& st) {
    FolderEntry entry;
    if (S_ISDIR(st.st_mode)) {
        entry.kind = FolderEntry::Kind::directory;
        entry.size = 0;
    } else if (S_ISREG(st.st_mode)) {
        entry.kind = FolderEntry::Kind::file;
        entry.size = static_cast<std::uint64_t>(st.st_size);
    } else {
        // Pipes, sockets, devices and links have no entry; callers must handle the empty value.
        return std::nullopt;
    }
    entry.name = std::move(name);
    entry.mtime = mtime_millis(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    return entry;
}

FolderResult<std::optional<FolderEntry>> stat_entry(std::string_view root, std::string_view rel) {
    auto path = resolve_relative_path(root, rel);
    if (!path) return std::unexpected(path.error());
    if (!path->target) return std::optional<FolderEntry>{};
    return entry_from_metadata(entry_display_name(root, rel), *path->target);
}

// Returns a readable descriptor that the caller must close, or -1 with errno set. The parent was
// opened with O_PATH and cannot be listed, so even the root is opened again through ".".
int open_target_folder(const ResolvedPath& path) {
    const char* name = path.is_root() ? "." : path.name.c_str();
    const int fd = ::openat(path.parent.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOTDIR) {
        // With O_DIRECTORY a link swapped in after the walk fails as "not a
        // folder", not as a link: answer what is there now.
        struct stat st {};
        if (::fstatat(path.parent.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) errno = ELOOP;
        else errno = ENOTDIR;
    }
    return fd;
}

}  // namespace orvela::folder
