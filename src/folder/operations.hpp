// The blocking bodies of the folder commands: each takes the picked folder's
// path and the page's relative path, does its checks in a fixed order, works on
// the disk and answers a value or a FolderError. They run on the blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "folder/path_rules.hpp"

namespace orvela::folder {

FolderResult<std::vector<FolderEntry>> folder_list_blocking(std::string_view root, std::string_view rel);
FolderResult<std::optional<FolderEntry>> folder_stat_blocking(std::string_view root, std::string_view rel);
FolderResult<std::vector<std::uint8_t>> folder_read_blocking(std::string_view root, std::string_view rel);
FolderResult<FolderEntry> folder_write_blocking(std::string_view root, std::string_view rel,
                                                const std::vector<std::uint8_t>& bytes);
FolderResult<FolderEntry> folder_create_file_blocking(std::string_view root, std::string_view rel);
FolderResult<void> folder_mkdir_blocking(std::string_view root, std::string_view rel);
FolderResult<void> folder_remove_blocking(std::string_view root, std::string_view rel, bool recursive);

// Sorts entries by the bytes of their names (stable).
void sort_entries_by_name(std::vector<FolderEntry>& entries);

}  // namespace orvela::folder
