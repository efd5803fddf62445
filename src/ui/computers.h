#pragma once

// The account's computers and the commands sent to them, the user's contacts, and pairing with a
// contact or a device.

#include "ui/http.h"
#include "ui/provider.h"

namespace tavrin::ui {

class ComputersArea {
 public:
  explicit ComputersArea(StateProvider& provider) : provider_(provider) {}

  void HandleDevices(Request& r, ResponseWriter& w);
  void HandleContacts(Request& r, ResponseWriter& w);
  void HandleContactAdd(Request& r, ResponseWriter& w);
  void HandleDeviceCommand(Request& r, ResponseWriter& w);
  void HandlePair(Request& r, ResponseWriter& w);
  void HandlePairManual(Request& r, ResponseWriter& w);

 private:
  StateProvider& provider_;
};

}  // namespace tavrin::ui
