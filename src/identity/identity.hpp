// The stored device identity (device.json): the credentials the control plane issued at pairing.
#pragma once

#include <string>

#include "base/error.hpp"
#include "base/time.hpp"

namespace ztv::identity {

struct Identity {
  std::string DeviceID;
  std::string Token;  // a credential: never logged
  std::string WorkerURL;
  Time PairedAt;
};

extern const Error ErrIncomplete;  // "identity file incomplete"

// Load reads device.json from stateDir; a missing, unreadable, undecodable or incomplete file fails.
Result<Identity> Load(const std::string& stateDir);
// Save creates stateDir (0750) when missing and replaces device.json (0600) in one step.
Done Save(const std::string& stateDir, const Identity& id);
// Clear removes device.json; a file that is already gone is no error.
Done Clear(const std::string& stateDir);

}  // namespace ztv::identity
