#include "platform/sim/image_config.h"

namespace sim {
ImageConfig loadImageConfig(const std::filesystem::path& dir) {
  ImageConfig c;
  c.dir = dir;
  return c;
}
}  // namespace sim
