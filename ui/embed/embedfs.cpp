/*
 * Builds an in-memory, read-only file tree from path and data pairs. The constructor cleans each
 * path, stores its data view in files_ and records every ancestor folder in dirs_. Stat, ReadFile
 * and ReadDir match names exactly, without cleaning them. ReadDir finds a folder's entries by
 * scanning all folders and files for those whose parent is that folder. Walk recurses through
 * ReadDir, and Sub copies the entries under one prefix with that prefix removed.
 */
#include "ui/embed/embedfs.h"

#include <utility>

namespace embedfs {
namespace {

// "a/b" gives "a", while a top-level name such as "a" gives ".".
std::string ParentOf(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? "." : std::string(path.substr(0, slash));
}

// "a/b" gives "b". A name without a slash is returned whole, so "." stays ".".
std::string BaseOf(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Top-level entries are joined without a "./" prefix, so they match the stored keys.
std::string Join(const std::string& dir, std::string_view name) {
  return dir == "." ? std::string(name) : dir + "/" + std::string(name);
}

}  // namespace

// Splits the path on '/', drops empty and "." parts, and lets ".." pop the previous part; a ".."
// at the top is dropped. For example, "/a//b/../c" keeps a, then b, pops b, and ends as "a/c".
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    auto slash = path.find('/');
    auto part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return ".";
  std::string out;
  for (auto part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

FS::FS(const std::vector<File>& files) {
  dirs_.insert(".");
  for (const auto& file : files) {
    std::string path = CleanPath(file.path);
    // Only the view is stored, so the file data must outlive the FS. A later file with the same
    // clean path overwrites an earlier one.
    files_[path] = file.data;
    // "dist/assets/a.css" adds "dist/assets" and then "dist", and stops at ".", which is already
    // present.
    for (std::string dir = ParentOf(path); dir != "."; dir = ParentOf(dir)) dirs_.insert(dir);
  }
}

std::optional<FileInfo> FS::Stat(std::string_view name) const {
  // Files are checked before folders, and "dist/" or "./dist" match nothing because names are not
  // cleaned here.
  if (auto it = files_.find(name); it != files_.end()) {
    return FileInfo{BaseOf(name), false, it->second.size()};
  }
  if (dirs_.contains(name)) return FileInfo{BaseOf(name), true, 0};
  return std::nullopt;
}

std::optional<std::string_view> FS::ReadFile(std::string_view name) const {
  auto it = files_.find(name);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::vector<FileInfo>> FS::ReadDir(std::string_view name) const {
  if (!dirs_.contains(name)) return std::nullopt;
  std::map<std::string, FileInfo> entries;
  auto collect = [&](const std::string& path, bool is_dir, std::size_t size) {
    // "." is nobody's child, so it is skipped. The map keyed by base name gives lexical order.
    // Folders are collected first, so a file with the same name overwrites the folder's entry.
    if (path == "." || ParentOf(path) != name) return;
    entries[BaseOf(path)] = FileInfo{BaseOf(path), is_dir, size};
  };
  for (const auto& dir : dirs_) collect(dir, true, 0);
  for (const auto& [path, data] : files_) collect(path, false, data.size());
  std::vector<FileInfo> out;
  for (auto& [_, info] : entries) out.push_back(std::move(info));
  return out;
}

std::optional<FS> FS::Sub(std::string_view dir) const {
  std::string top = CleanPath(dir);
  if (!dirs_.contains(top)) return std::nullopt;
  // Narrowing to "." returns a copy of the whole set.
  if (top == ".") return *this;
  std::string prefix = top + "/";
  FS sub;
  sub.dirs_.insert(".");
  for (const auto& [path, data] : files_) {
    // The prefix ends in '/', so "distx/..." is not taken for "dist". "dist/index.html" becomes
    // "index.html" and shares the same data view.
    if (path.starts_with(prefix)) sub.files_[path.substr(prefix.size())] = data;
  }
  for (const auto& d : dirs_) {
    if (d.starts_with(prefix)) sub.dirs_.insert(d.substr(prefix.size()));
  }
  return sub;
}

void FS::Walk(const std::function<void(const std::string&, bool)>& visit) const {
  visit(".", true);
  WalkDir(".", visit);
}

void FS::WalkDir(const std::string& dir,
                 const std::function<void(const std::string&, bool)>& visit) const {
  // WalkDir only receives "." or paths listed as folders by ReadDir, so the result is present
  // whenever it is dereferenced.
  const auto entries = ReadDir(dir);  // kept: the loop must not borrow a temporary
  for (const auto& entry : *entries) {
    std::string path = Join(dir, entry.name);
    visit(path, entry.is_dir);
    if (entry.is_dir) WalkDir(path, visit);
  }
}

}  // namespace embedfs
