// The optional backend capabilities as small mix-ins over FakeBackend. A test composes
// the set it wants, and the runtime finds exactly those with dynamic_cast:
//   struct AuthAndDownloads : WithAccountAuthEvents, WithAttachmentDownload {};
// FakeBackend is a virtual base, so every mix-in shares one recorder and one script.
// FullFakeBackend offers every capability, as the real backend client does.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/concurrency/chan.h"
#include "support/fake_backend_recorder.h"
#include "workercore/backend_capabilities.h"
#include "workercore/ownership_claim_backend.h"

namespace testsupport {

// PollWithOwnershipClaims: recorded, then answered from the same queue as Poll.
class WithOwnershipClaims : public virtual FakeBackend, public workercore::OwnershipClaimBackend {
 public:
  base::Result<std::vector<workercore::Command>> PollWithOwnershipClaims(
      const base::Context& ctx, const std::string& workerID,
      const std::vector<std::string>& liveSessionIDs,
      const std::vector<std::string>& claimedSessionIDs) override;
};

// Account authentication without events. Starts unlocked at generation 0.
class WithAccountAuth : public virtual FakeBackend, public workercore::accountAuthBackend {
 public:
  void SetAccountAuthLocked(bool locked);
  bool AccountAuthLocked() override;

 protected:
  std::mutex authMu_;
  workercore::AccountAuthStatus state_;
};

// Account authentication with lock events; also offers the plain form, as the backend
// client does (compose this one, not both).
class WithAccountAuthEvents : public WithAccountAuth, public workercore::accountAuthEventBackend {
 public:
  WithAccountAuthEvents();
  // Locks the account: records the current generation as the lock's and signals the
  // lock queue without blocking (a full queue keeps its one signal).
  void LockAccountAuth();
  // A replacement token lifts the lock: the generation goes up by one, nothing is
  // signalled.
  void LiftAccountAuthLock();
  // The generation goes up by one without a lock being seen (a lock and its lifting
  // that the watcher never observed); nothing is signalled.
  void AdvanceAccountAuthGeneration();

  std::shared_ptr<base::Chan<workercore::AccountAuthLockSignal>> AccountAuthLockEvents() override;
  std::uint64_t AccountAuthLockGeneration() override;
  workercore::AccountAuthStatus AccountAuthState() override;

 private:
  std::uint64_t lockGeneration_ = 0;  // Guarded by authMu_.
  std::shared_ptr<base::Chan<workercore::AccountAuthLockSignal>> events_;
};

// RefreshAgentProfiles: recorded and scripted.
class WithProfileRefresh : public virtual FakeBackend,
                           public workercore::agentProfileRefreshBackend {
 public:
  base::Error RefreshAgentProfiles(const base::Context& ctx, const std::string& workerID,
                                   const std::vector<std::string>& profileIDs) override;
};

// DownloadAttachment: recorded and scripted; on success writes the file's content
// (SetAttachmentContent, else "content of <file id>") to the destination.
class WithAttachmentDownload : public virtual FakeBackend, public workercore::attachmentDownloader {
 public:
  void SetAttachmentContent(const std::string& fileID, std::string content);
  base::Error DownloadAttachment(const base::Context& ctx, const std::string& fileID,
                                 const std::filesystem::path& destination) override;

 private:
  std::mutex filesMu_;
  std::map<std::string, std::string> contents_;
};

// LocalGateFacts: answers the values set; not recorded (the control channel asks
// for it on every status request).
class WithLocalGate : public virtual FakeBackend, public workercore::localGateBackend {
 public:
  void SetLocalGateFacts(workercore::LocalGateStatus facts);
  workercore::LocalGateStatus LocalGateFacts() override;

 private:
  std::mutex gateMu_;
  workercore::LocalGateStatus facts_;
};

// The update cut-over steps: each recorded; ReconcileUpdateCutover and the digest are
// scripted; the facts and the digest are what the test set.
class WithUpdateCutover : public virtual FakeBackend, public workercore::updateCutoverBackend {
 public:
  void SetUpdateCutoverFacts(workercore::UpdateCutoverStatus facts);
  void SetJournalSHA256(std::string digest);

  base::Error ReconcileUpdateCutover(const base::Context& ctx) override;
  workercore::UpdateCutoverStatus UpdateCutoverFacts() override;
  base::Result<std::string> UpdateCutoverJournalSHA256() override;

 private:
  std::mutex cutoverMu_;
  workercore::UpdateCutoverStatus facts_;
  std::string digest_ = std::string(64, '0');
};

// IntermediateEventDeliveryDelay: the delay set for the session, else the default
// (zero unless set). Not recorded.
class WithDeliveryDelay : public virtual FakeBackend, public workercore::eventDeliveryDelayBackend {
 public:
  void SetDeliveryDelay(const std::string& sessionID, std::chrono::nanoseconds delay);
  void SetDefaultDeliveryDelay(std::chrono::nanoseconds delay);
  std::chrono::nanoseconds IntermediateEventDeliveryDelay(const std::string& sessionID) override;

 private:
  std::mutex delayMu_;
  std::map<std::string, std::chrono::nanoseconds> delays_;
  std::chrono::nanoseconds defaultDelay_{0};
};

// ReportWithEvent: recorded as one call carrying both, and scripted.
class WithReportWithEvent : public virtual FakeBackend, public workercore::reportWithEventBackend {
 public:
  base::Error ReportWithEvent(const base::Context& ctx, const workercore::Report& report,
                              const workercore::SessionEvent& event) override;
};

// CommitTerminalWithEvent: recorded as one call carrying the execution as passed in,
// the outcome, the report and the event. A scripted failure is the staging's (nothing
// committed); otherwise the commit succeeds and raises the handle's revision.
class WithTerminalCommitWithEvent : public virtual FakeBackend,
                                    public workercore::terminalCommitWithEventBackend {
 public:
  workercore::TerminalEventCommit CommitTerminalWithEvent(
      const base::Context& ctx, workercore::ExecutionHandle& execution, const std::string& outcome,
      const workercore::Report& report, const workercore::SessionEvent& event) override;
};

// AppendSessionEvents: each event recorded and scripted as an AppendSessionEvent call,
// in order, stopping at the first failure; the size of every group is kept.
class WithSessionEventGroups : public virtual FakeBackend,
                               public workercore::sessionEventGroupBackend {
 public:
  base::Error AppendSessionEvents(const base::Context& ctx, const std::string& sessionID,
                                  const std::vector<workercore::SessionEvent>& events) override;
  // Every event is taken as it is appended: none is ever left unsent.
  bool SessionEventsUnsent(const std::string&) override { return false; }
  // The number of events of each AppendSessionEvents call, in call order.
  std::vector<std::size_t> EventGroups() const;

 private:
  mutable std::mutex groupsMu_;
  std::vector<std::size_t> groups_;
};

// Every capability, as the backend client offers them.
class FullFakeBackend : public WithOwnershipClaims,
                        public WithAccountAuthEvents,
                        public WithProfileRefresh,
                        public WithAttachmentDownload,
                        public WithLocalGate,
                        public WithUpdateCutover,
                        public WithDeliveryDelay,
                        public WithReportWithEvent,
                        public WithTerminalCommitWithEvent,
                        public WithSessionEventGroups {};

}  // namespace testsupport
