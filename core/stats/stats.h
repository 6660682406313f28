// The connection table: every open connection with its route and byte
// counts, plus the totals behind the traffic stream.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/net/metadata.h"

namespace core::stats {

class Table;

// One open connection. The tunnel counts bytes into it; the controller can
// close it.
class Tracker {
 public:
  Tracker(Table& table, std::string id) : table_(table), id_(std::move(id)) {}
  const std::string& id() const { return id_; }
  void AddUpload(std::size_t n);
  void AddDownload(std::size_t n);
  // Installs how to close this connection (both sides).
  void SetCloser(std::function<void()> closer);
  void Close();

  Metadata metadata;
  std::string rule, rule_payload;
  std::vector<std::string> chains;  // the proxy first, then the groups that led to it
  std::string start;                // RFC 3339
  std::atomic<uint64_t> upload{0}, download{0};

 private:
  Table& table_;
  std::string id_;
  std::mutex mu_;  // guards closer_
  std::function<void()> closer_;
};

struct Totals {
  uint64_t upload = 0, download = 0;
};

class Table {
 public:
  // Registers a connection; it leaves the table when the returned handle dies.
  std::shared_ptr<Tracker> Add(const Metadata& md, std::string rule, std::string payload,
                               std::vector<std::string> chains);
  std::vector<std::shared_ptr<Tracker>> List() const;
  // False when no connection has this id.
  bool Close(const std::string& id);
  void CloseAll();
  Totals totals() const { return {total_up_.load(), total_down_.load()}; }
  std::size_t size() const;

 private:
  friend class Tracker;
  void Remove(const std::string& id);

  mutable std::mutex mu_;  // guards live_
  std::map<std::string, std::weak_ptr<Tracker>> live_;
  std::atomic<uint64_t> total_up_{0}, total_down_{0};
};

}  // namespace core::stats
