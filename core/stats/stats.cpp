/*
 * Registry of open connections. Table::Add creates a Tracker under a random id, keeps only a weak
 * reference and returns the owning shared_ptr. That pointer's deleter removes the entry, so a
 * connection leaves the table when its last handle is released. Closing runs a closer the tracker
 * holds; Table::Close and CloseAll find trackers under the table mutex but run closers after
 * releasing it.
 */
#include "core/stats/stats.h"

#include <random>

#include "core/log/log.h"

namespace core::stats {
namespace {

std::string NewId() {
  // A random UUID (version 4) text; ids only need to be unique in this run.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  uint64_t a = rng(), b = rng();
  // The version nibble 4 goes into bits 12 to 15 of a, printed as the first digit of the third
  // group; b's top two bits become binary 10.
  a = (a & ~0xf000ULL) | 0x4000ULL;
  b = (b & ~(3ULL << 62)) | (2ULL << 62);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", uint32_t(a >> 32),
                uint32_t(a >> 16) & 0xffff, uint32_t(a) & 0xffff, uint32_t(b >> 48),
                static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return buf;
}

}  // namespace

void Tracker::AddUpload(std::size_t n) {
  upload += n;
  table_.total_up_ += n;
}

void Tracker::AddDownload(std::size_t n) {
  download += n;
  table_.total_down_ += n;
}

void Tracker::SetCloser(std::function<void()> closer) {
  std::lock_guard lock(mu_);
  closer_ = std::move(closer);
}

void Tracker::Close() {
  std::function<void()> closer;
  {
    std::lock_guard lock(mu_);
    closer = closer_;
  }
  // Running the closer outside mu_ lets it call SetCloser without deadlocking on the non-recursive
  // mutex.
  if (closer) closer();
}

std::shared_ptr<Tracker> Table::Add(const Metadata& md, std::string rule, std::string payload,
                                    std::vector<std::string> chains) {
  std::string id = NewId();
  // The deleter calls Remove on this table, so every handle must be released before the Table is
  // destroyed.
  auto tracker = std::shared_ptr<Tracker>(new Tracker(*this, id), [this](Tracker* t) {
    Remove(t->id());
    delete t;
  });
  tracker->metadata = md;
  tracker->rule = std::move(rule);
  tracker->rule_payload = std::move(payload);
  tracker->chains = std::move(chains);
  tracker->start = core::log::NowRfc3339();
  std::lock_guard lock(mu_);
  live_[id] = tracker;
  return tracker;
}

void Table::Remove(const std::string& id) {
  std::lock_guard lock(mu_);
  live_.erase(id);
}

std::vector<std::shared_ptr<Tracker>> Table::List() const {
  std::vector<std::shared_ptr<Tracker>> out;
  std::lock_guard lock(mu_);
  for (const auto& [id, weak] : live_) {
    if (auto t = weak.lock()) out.push_back(std::move(t));
  }
  return out;
}

bool Table::Close(const std::string& id) {
  std::shared_ptr<Tracker> t;
  {
    std::lock_guard lock(mu_);
    auto it = live_.find(id);
    if (it == live_.end()) return false;
    t = it->second.lock();
  }
  // Called outside mu_: a closer that drops the last handle runs the deleter, whose Remove takes
  // mu_ again.
  if (t) t->Close();
  return t != nullptr;
}

void Table::CloseAll() {
  for (auto& t : List()) t->Close();
}

std::size_t Table::size() const {
  std::lock_guard lock(mu_);
  return live_.size();
}

}  // namespace core::stats
