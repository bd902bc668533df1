// The media cache as the local server's source of cached files: the server names an entry
// "/media/<name>" and serves it as the origin described it.
#pragma once

#include <memory>

#include "local/media.hpp"
#include "media/cache.hpp"

namespace ztv::agent {

std::shared_ptr<local::MediaSource> servedFrom(std::shared_ptr<media::Cache> cache);

}  // namespace ztv::agent
