// The board description, read once at startup.
#pragma once

#include "cloud/records.hpp"

namespace ztv::telemetry {

cloud::Hardware Hardware();

}  // namespace ztv::telemetry
