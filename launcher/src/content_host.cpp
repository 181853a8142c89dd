#include "tessary/content_host.hpp"

#include "tessary/config.hpp"

namespace tessary {

ContentHostConfig ContentHostConfig::built_in() {
  return {config::content_base_url, {config::connect_timeout_s, config::low_speed_time_s}};
}

}  // namespace tessary
