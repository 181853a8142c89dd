#pragma once
// Where the content lies and how long a transfer may stall.
#include <string>

namespace tessary {

struct ClientOptions {
  long connect_timeout_s = 0;  // abort a connect that takes longer
  long low_speed_time_s = 0;   // abort a transfer below 1 byte/s for this long
};

struct ContentHostConfig {
  std::string base_url;
  ClientOptions client;

  // The build's settings.
  static ContentHostConfig built_in();
};

}  // namespace tessary
