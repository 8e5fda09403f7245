// A RequestState for request-core tests: the client's authentication facts in one
// locked record, and the effects the request routine had on them.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "workerhttp/request/request.h"

namespace workerhttp::testing_support {

// Holds one token, one polling credential, a worker id and at most one rejection under a single
// mutex, and appends each lock and credential rejection that the code under test reports.
class RecordingRequestState final : public RequestState {
 public:
  struct Effects {
    std::vector<std::string> Locks;  // Tokens named by LockAccountAuthentication.
    std::vector<std::string> RejectedCredentials;
  };

  // The defaults give the token "account-token" and an empty credential, which the shared
  // fixture's state_ relies on.
  explicit RecordingRequestState(std::string token = "account-token", std::string credential = "")
      : token_(std::move(token)), credential_(std::move(credential)) {}

  Authentication ReadAuthentication() const override {
    std::lock_guard lock(mu_);
    return {token_, rejection_};
  }
  std::string PollingCredential() const override {
    std::lock_guard lock(mu_);
    return credential_;
  }
  std::string WorkerID() const override {
    std::lock_guard lock(mu_);
    return workerID_;
  }
  void LockAccountAuthentication(const std::string& token) override {
    std::lock_guard lock(mu_);
    effects_.Locks.push_back(token);
  }
  void RecordCredentialRejection(const std::string& credential,
                                 const base::Error& rejection) override {
    std::lock_guard lock(mu_);
    effects_.RejectedCredentials.push_back(credential);
    // Only the first rejection of the current credential becomes what ReadAuthentication returns;
    // a rejection of any other credential is recorded but changes nothing.
    if (credential == credential_ && !rejection_) rejection_ = rejection;
  }

  void SetWorkerID(std::string id) {
    std::lock_guard lock(mu_);
    workerID_ = std::move(id);
  }
  void SetRejection(base::Error rejection) {
    std::lock_guard lock(mu_);
    rejection_ = std::move(rejection);
  }
  // Returns a copy taken under the lock, so a test can read it while other threads are still
  // recording.
  Effects effects() const {
    std::lock_guard lock(mu_);
    return effects_;
  }

 private:
  mutable std::mutex mu_;
  std::string token_;
  std::string credential_;
  std::string workerID_;
  base::Error rejection_;
  Effects effects_;
};

}  // namespace workerhttp::testing_support
