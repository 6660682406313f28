// A read-only file set compiled into the program: files keyed by clean,
// slash-separated relative paths ("dist/assets/index.js"); folders are implied
// by the paths. Names given to the accessors are clean relative paths, "."
// being the top. Built by the embedding step of the build (embed.cmake).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace embedfs {

struct File {
  std::string_view path;
  std::string_view data;
};

struct FileInfo {
  std::string name;  // last path element ("." for the top)
  bool is_dir = false;
  std::size_t size = 0;
};

class FS {
 public:
  FS() = default;
  explicit FS(const std::vector<File>& files);

  // Absent when nothing of that name exists.
  std::optional<FileInfo> Stat(std::string_view name) const;
  std::optional<std::string_view> ReadFile(std::string_view name) const;
  // The folder's entries in lexical order; absent when `name` is no folder.
  std::optional<std::vector<FileInfo>> ReadDir(std::string_view name) const;
  // The set narrowed to one folder; absent when `name` is no folder.
  std::optional<FS> Sub(std::string_view dir) const;
  // Every folder and file, the top (".") first, then depth-first in lexical
  // order of the entries of each folder.
  void Walk(const std::function<void(const std::string& path, bool is_dir)>& visit) const;

 private:
  void WalkDir(const std::string& dir,
               const std::function<void(const std::string&, bool)>& visit) const;
  std::map<std::string, std::string_view, std::less<>> files_;
  std::set<std::string, std::less<>> dirs_;  // always holds "."
};

// "a/./b/" -> "a/b", "/" or "" -> ".", "a/../b" -> "b", "../x" -> "x".
std::string CleanPath(std::string_view path);

}  // namespace embedfs
