#pragma once

// The records of the account server's answers and requests, with their JSON member names.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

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

// That this computer holds the key of the engine it registers: its certificate and a signature
// over the server's nonce and the engine's ID (see identity::ProofMessage).
struct DeviceProof {
  std::string certificate;  // "certificate": PEM
  std::string nonce;        // "nonce": from POST /devices/challenge
  std::string signature;    // "signature": hex
};

struct RegisterDeviceRequest {
  std::string name;                  // "name"
  std::string username;              // "username"
  std::string platform;              // "platform"
  std::string syncthing_device_id;   // "syncthing_device_id"
  std::string agent_version;         // "agent_version"
  std::optional<DeviceProof> proof;  // its members follow, when there is one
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

// One computer's entry in a folder's "device_paths". The server lists the signed-in user's own
// computers with their paths, then the other members' computers (their name, no path).
struct FolderPath {
  std::string device_id;   // "device_id": the server's ID of the computer
  std::string local_path;  // "local_path"; empty for another member's computer
  // "syncthing_device_id": absent from servers that do not list the members' computers.
  std::optional<std::string> syncthing_device_id;
  std::string name;       // "name": given for another member's computer
  std::string user_name;  // "user_name": the other member's display name
  // "permission": what the computer's user may do with the folder ("owner", "readwrite",
  // "readonly"); empty from servers that do not say.
  std::string permission;
};

// A sync folder of the account, owned or shared with the user.
struct Folder {
  std::string id;                        // "id": the server's ID
  std::string label;                     // "label"
  std::string syncthing_id;              // "syncthing_id": the engine's folder ID
  std::string permission;                // "permission": "owner", "readwrite" or "readonly"
  std::vector<FolderPath> device_paths;  // "device_paths"

  // The server gives each entry's engine device ID: it lists every member's computers, so a device
  // on the folder that it does not list has lost its share.
  bool KnowsMembers() const {
    for (const auto& p : device_paths) {
      if (p.syncthing_device_id) return true;
    }
    return false;
  }
};

// A pending or answered invitation of the signed-in user to another person's folder.
struct FolderInvite {
  std::string share_id;      // "share_id"
  std::string folder_id;     // "folder_id"
  std::string folder_label;  // "folder_label"
  std::string owner_name;    // "owner_name"
  std::string owner_email;   // "owner_email"
  std::string permission;    // "permission"
  std::string status;        // "status": "pending", "accepted" or "rejected"
};

// A network share of the account, without its password (that has a request of its own).
struct NasShare {
  std::string id;            // "id"
  std::string name;          // "name"
  std::string host;          // "host"
  std::string share;         // "share"
  std::string smb_username;  // "smb_username"
  std::string mount_point;   // "mount_point"
};

// A JSON value passed through unread, in its encoding: what the page sends for the server, or the
// object the server answers for the page.
struct Document {
  std::string json;
};

// The account server's answer to a call the page makes, kept for the page as the server gave it:
// the object it answered, re-encoded with sorted keys; none when it answered something else. An
// answer without a body (204) is the empty object.
struct Answer {
  std::optional<Document> object;

  bool Empty() const { return !object || object->json == "{}"; }
};

// A folder the page created: the answer for the page, and the folder as the agent reads it.
struct CreatedFolder {
  Answer answer;
  Folder folder;
};

// An invitation answered: the answer for the page, and the folder that an accepted one joined
// ("folder_id"; empty when the answer names none).
struct AnsweredInvite {
  Answer answer;
  std::string folder_id;
};

// A session's token pair, as issued by the server and kept in tokens.json.
struct Tokens {
  std::string access;   // "access"
  std::string refresh;  // "refresh"
};

}  // namespace tavrin::api
