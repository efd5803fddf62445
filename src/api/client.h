#pragma once

// The agent's calls to the account server: sign-in, tokens, computers and contacts.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "api/records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/mutex.h"

namespace tavrin::api {

// Total time one request to the account server may take.
inline constexpr base::Duration kRequestTimeout = std::chrono::seconds(15);

// The agent's client for the account server. Safe for concurrent use: the base URL and the token
// may be replaced while other tasks send requests, and each request uses one consistent copy of
// both. No operation retries.
//
// Error texts are shown to the user as they are: the server's own "error" message when it gives
// one; otherwise "cannot reach server at BASE: CAUSE", "METHOD PATH: status N", "GET PATH: CAUSE"
// or "GET PATH: status N". Errors for a failing status are of kind kHttpStatus and carry it.
class Client {
 public:
  // base_url without a trailing slash; an empty token sends no Authorization header. The timeout
  // is shortened only by tests.
  Client(std::string base_url, std::string token, base::Duration timeout = kRequestTimeout);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  base::Status Register(const base::ContextPtr& ctx, const std::string& email, const std::string& password,
                        const std::string& display_name);
  base::Result<LoginResponse> Login(const base::ContextPtr& ctx, const std::string& email, const std::string& password);
  // The new access and refresh tokens.
  base::Result<Tokens> RefreshToken(const base::ContextPtr& ctx, const std::string& refresh_token);
  // Ends the sign-in on the server: the access token held and the given refresh token stop
  // working. Best effort for the caller; the answer's body is not read.
  base::Status Logout(const base::ContextPtr& ctx, const std::string& refresh_token);
  // A nonce to prove this computer's engine with (POST /devices/challenge); nullopt from a server
  // that answers 404, one from before proofs, which takes a registration without.
  base::Result<std::optional<std::string>> DeviceChallenge(const base::ContextPtr& ctx);
  // Registers this computer under the engine's device ID, with the proof when there is one; the
  // answer is the server's record of it.
  base::Result<Device> RegisterDevice(const base::ContextPtr& ctx, const std::string& syncthing_device_id,
                                      const std::optional<DeviceProof>& proof = std::nullopt);
  base::Result<std::vector<Device>> ListDevices(const base::ContextPtr& ctx);
  base::Status Heartbeat(const base::ContextPtr& ctx, const std::string& server_device_id);
  base::Result<std::vector<Contact>> ListContacts(const base::ContextPtr& ctx);
  // User IDs of the contacts that are online.
  base::Result<std::vector<std::string>> OnlineContacts(const base::ContextPtr& ctx);
  base::Status AddContact(const base::ContextPtr& ctx, const std::string& email);
  // The account's folders, owned and shared, each with the paths of its computers.
  base::Result<std::vector<Folder>> ListFolders(const base::ContextPtr& ctx);
  base::Result<Folder> GetFolder(const base::ContextPtr& ctx, const std::string& folder_id);
  // The signed-in user's invitations to other people's folders, in the order they were sent.
  base::Result<std::vector<FolderInvite>> ListFolderInvites(const base::ContextPtr& ctx);
  base::Result<std::vector<NasShare>> ListNas(const base::ContextPtr& ctx);
  // The share's SMB password; empty when the server holds none.
  base::Result<std::string> NasPassword(const base::ContextPtr& ctx, const std::string& nas_id);

  // The commands queued for this computer, named by its engine's device ID ("upgrade", ...).
  base::Result<std::vector<std::string>> PendingCommands(const base::ContextPtr& ctx,
                                                         const std::string& engine_device_id);

  // The calls the page makes through the dashboard. Each answers the server's answer for the page
  // (see Answer), not a record, and fails in the dashboard's own words: "server URL not configured"
  // without a base URL, the cause alone when no answer came, else the server's "error" text or
  // "HTTP N". Bodies go as given, with "Content-Type: application/json"; without a token a request
  // goes unauthorized and that is logged. No time limit of their own: the caller's context bounds
  // them.
  base::Result<Answer> ShowMe(const base::ContextPtr& ctx);
  base::Result<Answer> ShowFolders(const base::ContextPtr& ctx);
  base::Result<Answer> ShowFolder(const base::ContextPtr& ctx, const std::string& folder_id);
  base::Result<CreatedFolder> CreateFolder(const base::ContextPtr& ctx, const Document& body);
  base::Result<Answer> UpdateFolder(const base::ContextPtr& ctx, const std::string& folder_id, const Document& body);
  base::Result<Answer> DeleteFolder(const base::ContextPtr& ctx, const std::string& folder_id);
  // device_id is the server's ID of the computer.
  base::Result<Answer> SetFolderPath(const base::ContextPtr& ctx, const std::string& folder_id,
                                     const std::string& device_id, const std::string& local_path);
  base::Result<Answer> RemoveFolderPath(const base::ContextPtr& ctx, const std::string& folder_id,
                                        const std::string& device_id);
  base::Result<Answer> ShowFolderShares(const base::ContextPtr& ctx, const std::string& folder_id);
  base::Result<Answer> ShareFolder(const base::ContextPtr& ctx, const std::string& folder_id, const Document& body);
  base::Result<Answer> RevokeShare(const base::ContextPtr& ctx, const std::string& folder_id,
                                   const std::string& share_id);
  base::Result<Answer> ShowFolderInvites(const base::ContextPtr& ctx);
  base::Result<AnsweredInvite> AnswerFolderInvite(const base::ContextPtr& ctx, const std::string& share_id,
                                                  bool accept);
  // device_id is the server's ID of the computer the command is for.
  base::Result<Answer> SendDeviceCommand(const base::ContextPtr& ctx, const std::string& device_id,
                                         const Document& body);
  base::Result<Answer> ShowNas(const base::ContextPtr& ctx);
  base::Result<Answer> AddNas(const base::ContextPtr& ctx, const Document& body);
  base::Result<Answer> ChangeNas(const base::ContextPtr& ctx, const std::string& nas_id, const Document& body);
  base::Result<Answer> RemoveNas(const base::ContextPtr& ctx, const std::string& nas_id);

  std::string BaseURL() const;
  void SetBaseURL(std::string url);
  void SetToken(std::string token);

 private:
  struct Snapshot {
    std::string base;
    std::string token;
  };
  Snapshot TakeSnapshot() const;

  // Plain GET on a path of the account server; the body is decoded into result when it is set
  // and not read otherwise.
  base::Status Get(const base::ContextPtr& ctx, const std::string& path, nlohmann::json* result = nullptr);
  // GET with "Authorization: Bearer TOKEN" even when the token is empty, "Content-Type:
  // application/json" and one extra header. The body is decoded into result when it is set.
  base::Status GetJSONWithHeader(const base::ContextPtr& ctx, const std::string& path, const std::string& header_name,
                                 const std::string& header_value, nlohmann::json* result);

  // POST/PUT with a JSON body (empty for none); decodes a successful answer into result when set.
  base::Status JsonRequest(const base::ContextPtr& ctx, const std::string& method, const std::string& path,
                           const std::string& body, nlohmann::json* result);
  base::Status GetWith(const base::ContextPtr& ctx, const std::string& path, const base::HttpHeaders& extra,
                       bool always_authorize, nlohmann::json* result);

  // One call the page makes; body null for none. The object answered, decoded, or null.
  base::Result<nlohmann::json> PageCall(const base::ContextPtr& ctx, const std::string& method, const std::string& path,
                                        const Document* body);
  base::Result<Answer> PageAnswer(const base::ContextPtr& ctx, const std::string& method, const std::string& path,
                                  const Document* body);

  mutable base::Mutex mu_;
  std::string base_ GUARDED_BY(mu_);
  std::string auth_token_ GUARDED_BY(mu_);
  base::HttpClient http_;
  // The page's calls, bounded by the page's request alone: through any configured proxy, and
  // direct for a server on this computer.
  base::HttpClient page_http_;
  base::HttpClient page_direct_;
};

// The user name of this session: the first non-empty of $USERNAME, $USER, $LOGNAME, else "".
std::string OsUsername();

}  // namespace tavrin::api
