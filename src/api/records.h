#pragma once

// The records of the account server's answers and requests, with their JSON member names.

#include <chrono>
#include <optional>
#include <string>

namespace tavrin::api {

// What the account server sends and receives. Fields keep the wire order: request records are
// encoded in this order. Response members the server leaves out read as empty, zero or false.

struct LoginRequest {
  std::string email;        // "email"
  std::string password;     // "password"
  std::string device_name;  // "device_name"
};

// The "user" member of a login answer.
struct LoginUser {
  std::string id;             // "id"
  std::string email;          // "email"
  std::string display_name;   // "display_name"
  bool totp_enabled = false;  // "totp_enabled"
};

struct LoginResponse {
  std::string access_token;   // "access_token"
  std::string refresh_token;  // "refresh_token"
  bool totp_pending = false;  // "totp_pending"
  LoginUser user;             // "user"
};

struct RegisterDeviceRequest {
  std::string name;                 // "name"
  std::string username;             // "username"
  std::string platform;             // "platform"
  std::string syncthing_device_id;  // "syncthing_device_id"
  std::string agent_version;        // "agent_version"
};

struct Device {
  std::string id;                   // "id"
  std::string user_id;              // "user_id"
  std::string name;                 // "name"
  std::string username;             // "username"
  std::string platform;             // "platform"
  std::string syncthing_device_id;  // "syncthing_device_id"
  std::string agent_version;        // "agent_version"
  // "last_seen_at": absent when the server has never heard from the device (null or missing).
  std::optional<std::chrono::system_clock::time_point> last_seen_at;
};

struct Contact {
  std::string id;                                  // "id"
  std::string email;                               // "email"
  std::string display_name;                        // "display_name"
  std::chrono::system_clock::time_point added_at;  // "added_at"; the epoch when missing or null
  bool mutual = false;                             // "mutual"
};

// A session's token pair, as issued by the server and kept in tokens.json.
struct Tokens {
  std::string access;   // "access"
  std::string refresh;  // "refresh"
};

}  // namespace tavrin::api
