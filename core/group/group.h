// Proxy groups: "select" (Selector), "url-test" (URLTest), "fallback"
// (Fallback) and "load-balance" (LoadBalance). A group is an outbound whose
// Next() names the member a connection takes; members may be groups.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/config/config.h"
#include "core/outbound/outbound.h"

namespace core::group {

using outbound::Outbound;

class Group : public Outbound {
 public:
  Group(const config::GroupConfig& cfg, std::string display_type);
  ~Group() override;

  // Set once, after every proxy and group of the profile exists.
  void SetMembers(std::vector<std::shared_ptr<Outbound>> members);
  const std::vector<std::shared_ptr<Outbound>>& members() const { return members_; }
  std::vector<std::string> All() const;
  // The member in use now (for LoadBalance: the first live member).
  virtual std::string Now() const;

  // Dials through the member Next() picks.
  awaitable<outbound::DialResult> DialTcp(const Metadata& md) override;
  awaitable<outbound::PacketResult> DialUdp(const Metadata& md) override;
  bool SupportsUdp() const override;

  const std::string& url() const { return url_; }
  // Tests every member in parallel, records each delay in the member's
  // history and lets the group choose again.
  awaitable<void> HealthCheck(std::chrono::milliseconds timeout, bool unified);
  // Starts periodic health checks on the executor when the group has an
  // interval; they stop when the group is gone.
  void StartHealthChecks(asio::any_io_executor ex, bool unified);

 protected:
  // Called after each health check.
  virtual void OnChecked() {}
  std::shared_ptr<Outbound> Find(const std::string& name) const;

  std::vector<std::shared_ptr<Outbound>> members_;
  std::string url_;
  int interval_ = 0;
  int tolerance_ = 0;

 private:
  std::shared_ptr<asio::steady_timer> health_timer_;
};

class Selector : public Group {
 public:
  explicit Selector(const config::GroupConfig& cfg) : Group(cfg, "Selector") {}
  std::shared_ptr<Outbound> Next(const Metadata& md) override;
  std::string Now() const override;
  // False when the name is not a member.
  bool Select(const std::string& name);

 private:
  std::string selected_;  // empty: the first member
};

// Tests every member of `members` in parallel; answers name -> delay for
// those that answered within the timeout.
awaitable<std::map<std::string, int>> TestMembers(
    const std::vector<std::shared_ptr<Outbound>>& members, const std::string& url,
    std::chrono::milliseconds timeout, bool unified);

// Builds a group from its profile entry (members are set later).
std::shared_ptr<Group> MakeGroup(const config::GroupConfig& cfg);

}  // namespace core::group
