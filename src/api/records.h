#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace tavrin::api {

// What the account server sends and receives. Fields keep the wire order: request records are
// encoded in this order. Response members the server leaves out read as empty, zero or false.

struct LoginRequest {
  std::string Email;        // "email"
  std::string Password;     // "password"
  std::string DeviceName;   // "device_name"
};

// The "user" member of a login answer.
struct LoginUser {
  std::string ID;           // "id"
  std::string Email;        // "email"
  std::string DisplayName;  // "display_name"
  bool TOTPEnabled = false; // "totp_enabled"
};

struct LoginResponse {
  std::string AccessToken;   // "access_token"
  std::string RefreshToken;  // "refresh_token"
  bool TOTPPending = false;  // "totp_pending"
  LoginUser User;            // "user"
};

struct RegisterDeviceRequest {
  std::string Name;               // "name"
  std::string Username;           // "username"
  std::string Platform;           // "platform"
  std::string SyncthingDeviceID;  // "syncthing_device_id"
  std::string AgentVersion;       // "agent_version"
};

struct Device {
  std::string ID;                 // "id"
  std::string UserID;             // "user_id"
  std::string Name;               // "name"
  std::string Username;           // "username"
  std::string Platform;           // "platform"
  std::string SyncthingDeviceID;  // "syncthing_device_id"
  std::string AgentVersion;       // "agent_version"
  // "last_seen_at": absent when the server has never heard from the device (null or missing).
  std::optional<std::chrono::system_clock::time_point> LastSeenAt;
};

struct Contact {
  std::string ID;                                // "id"
  std::string Email;                             // "email"
  std::string DisplayName;                       // "display_name"
  std::chrono::system_clock::time_point AddedAt; // "added_at"; the epoch when missing or null
  bool Mutual = false;                           // "mutual"
};

// A session's token pair, as issued by the server and kept in tokens.json.
struct Tokens {
  std::string Access;   // "access"
  std::string Refresh;  // "refresh"
};

}  // namespace tavrin::api
