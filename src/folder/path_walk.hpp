// Resolving a relative path inside the picked folder by descriptors: the root is
// opened once, and every component is opened relative to the folder before it,
// never following a link. The caller then works on the last component relative
// to the descriptor of its parent, so a link swapped in anywhere on the way
// after the check cannot take the work outside the picked folder.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "folder/path_rules.hpp"

namespace orvela::folder {

// An open file descriptor, closed when the owner goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset();

private:
    int fd_ = -1;
};

// Where a relative path leads.
struct ResolvedPath {
    UniqueFd parent;   // the folder that holds the target; the root itself for ""
    std::string name;  // the target's name inside parent; "" for the root itself
    // A folder on the way is missing: parent is then the last folder that exists
    // and the target is missing too.
    bool parent_missing = false;
    // The target's metadata, read without following links; nullopt when nothing
    // is there. For "" it is the root folder's own metadata.
    std::optional<struct stat> target;

    [[nodiscard]] bool is_root() const { return name.empty(); }
};

// Checks the relative path (length, names), opens the root (following links:
// the registered path itself may be a link) and walks to the target.
FolderResult<ResolvedPath> resolve_relative_path(std::string_view root, std::string_view rel);

// The target's metadata now, read again relative to its parent.
// nullopt when nothing is there; a link gives the link refusal.
FolderResult<std::optional<struct stat>> restat_target(const ResolvedPath& path, std::string_view rel);

// A folder or regular file as an entry; anything else (links, pipes, sockets,
// devices) as nullopt.
std::optional<FolderEntry> entry_from_metadata(std::string name, const struct stat& st);

// What is at a relative path now: its entry, nullopt, or the error.
FolderResult<std::optional<FolderEntry>> stat_entry(std::string_view root, std::string_view rel);

// Opens the target as a folder for reading its children (O_NOFOLLOW); -1 with
// errno on failure, ELOOP when a link stands there now.
int open_target_folder(const ResolvedPath& path);

}  // namespace orvela::folder
