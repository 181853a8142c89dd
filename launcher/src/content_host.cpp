/*
 * Builds the host settings from config constants: the base URL plus the connect, low-speed and
 * JSON size limits.
 */
#include "tessary/content_host.hpp"

#include "tessary/config.hpp"

namespace tessary {

ContentHostConfig ContentHostConfig::built_in() {
  return {config::content_base_url,
          {config::connect_timeout_s, config::low_speed_time_s, config::low_speed_bytes_per_s, config::max_json_bytes}};
}

}  // namespace tessary
