#pragma once
// Where the content lies, how long a transfer may stall and how large a JSON document may be.
#include "tessary/config.hpp"

#include <cstdint>
#include <string>

namespace tessary {

struct ClientOptions {
  long connect_timeout_s = 0;  // abort a connect that takes longer
  long low_speed_time_s = 0;   // abort a transfer below low_speed_bytes_per_s for this long (0: never)
  long low_speed_bytes_per_s = config::low_speed_bytes_per_s;
  std::uint64_t max_json_bytes = config::max_json_bytes;  // a longer JSON body is refused
};

struct ContentHostConfig {
  std::string base_url;
  ClientOptions client;

  // The build's settings.
  static ContentHostConfig built_in();
};

}  // namespace tessary
