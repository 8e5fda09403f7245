// The fake backend's registrations: worker ids, the polling credentials it seals
// to each worker's polling key, the proof it requires on the next registration,
// the agent profiles it lists, and every registration body it received.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace base {
class Clock;
}

namespace fakebackend {

// How the fake answers a registration that proves the credential it sealed.
enum class ProofMode {
  Accept,         // The worker's id and "poll_credential_required" false.
  StillRequired,  // The worker's id, but "poll_credential_required" stays true.
  OtherWorker,    // Names another worker ("other-worker").
  WrongKey,       // Seals every envelope to a key the worker does not hold.
};

// Safe for the server's threads and the test's thread at once.
class RegistrationState {
 public:
  struct Reply {
    int Status = 200;
    nlohmann::json Body{};
  };

  void SetProofMode(ProofMode mode);
  // The profiles listed in every reply to workerID (JSON objects).
  void SetAgentProfiles(const std::string& workerID, nlohmann::json profiles);
  // How long an issued credential lasts (its "exp" claim): a day by default, well
  // beyond the worker's renewal lead, so that only tests that shorten it see a
  // renewal.
  void SetCredentialLifetime(std::chrono::seconds lifetime);
  // The clock that issued credentials' "exp" counts from (the real one when null);
  // it must outlive the state.
  void SetClock(const base::Clock* clock);
  // The raw 32-byte polling key the worker registered with; nullopt for an unknown
  // worker.
  std::optional<std::string> PollPublicKey(const std::string& workerID) const;

  // Answers POST /worker/register. A body that is not an object, or whose
  // "poll_public_key" is not 32 bytes of padded base64, gets 400. The worker id is
  // the body's "worker_id", else the one already given to that polling key, else a
  // new "worker-N". A request carrying the credential last sealed to the worker (or
  // already proven) is answered as the proof mode says; any other, and a proven one
  // presented within its last hour (a renewal), gets a fresh credential sealed to
  // the key, with "poll_credential_required" true.
  Reply Register(const std::string& body, const std::string& credentialHeader);

  // A fresh credential for a known worker, which then counts as proven (a handoff's
  // reporting credential); nullopt for an unknown worker.
  std::optional<std::string> IssueProvenCredential(const std::string& workerID);

  // Every registration body received, parsed, in order.
  std::vector<nlohmann::json> Bodies() const;
  // The credential the worker proved; empty when none.
  std::string ProvenCredential(const std::string& workerID) const;
  // {"workers":{id:{"poll_public_key","proven"}}}.
  nlohmann::json ToJSON() const;

 private:
  struct worker {
    std::string pollPublicKey;
    std::string sealed;  // The credential last sealed to it, awaiting proof.
    std::string proven;  // The credential it proved.
    std::chrono::system_clock::time_point sealedExpiry{};
    std::chrono::system_clock::time_point provenExpiry{};
  };
  std::chrono::system_clock::time_point now() const;

  std::string workerIDFor(const nlohmann::json& body, const std::string& pollPublicKey);
  std::string issueCredential(const std::string& workerID,
                              std::chrono::system_clock::time_point expiry) const;
  Reply proofReply(const std::string& workerID) const;

  mutable std::mutex mu_;
  ProofMode mode_ = ProofMode::Accept;
  std::chrono::seconds lifetime_ = std::chrono::hours(24);
  const base::Clock* clock_ = nullptr;
  std::map<std::string, worker> workers_;
  std::map<std::string, nlohmann::json> profiles_;
  std::vector<nlohmann::json> bodies_;
  int nextWorker_ = 1;
};

// An unsigned three-piece token whose payload is `claims` (URL-safe base64
// without padding), as the fake issues them and as tests build account tokens.
std::string UnsignedToken(const nlohmann::json& claims);

// A sealed box (crypto_box_seal) of text to the raw 32-byte key, in padded base64.
std::string SealedEnvelope(const std::string& text, const std::string& publicKey);

}  // namespace fakebackend
