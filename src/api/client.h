#pragma once

// The agent's calls to the account server: sign-in, tokens, computers and contacts.

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "api/records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"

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
  // Registers this computer under the engine's device ID; the answer is the server's record of it.
  base::Result<Device> RegisterDevice(const base::ContextPtr& ctx, const std::string& syncthing_device_id);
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

  mutable std::mutex mu_;
  std::string base_;        // guarded by mu_
  std::string auth_token_;  // guarded by mu_
  base::HttpClient http_;
};

// The user name of this session: the first non-empty of $USERNAME, $USER, $LOGNAME, else "".
std::string OsUsername();

}  // namespace tavrin::api
